// runtime/typecode_cdr.cc - TypeCodes on the wire: writing a record's
// standard encoding, and resolving a received encoding back to a record.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <zel/codec.h>
#include <zel/types.h>

#include "runtime/codec_impl.h"
#include "runtime/internal.h"

namespace zel::rt::cdr {
namespace {

// Stands where a kind word would and announces a signed offset back to an earlier TypeCode.
constexpr uint32_t kIndirection = 0xffffffffu;
// Sent for TC_Object and for object references without a name; objref() maps it straight back to
// TC_Object without a lookup.
constexpr std::string_view kObjectId = "IDL:omg.org/CORBA/Object:1.0";
constexpr std::string_view kObjectName = "Object";

// "A::B::C" -> "IDL:A/B/C:1.0"; an empty name stays empty.
std::string to_wire_id(std::string_view name) {
  if (name.empty()) return {};
  std::string id = "IDL:";
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Only a doubled colon becomes a slash; a lone one is copied as it is.
    if (name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      id += '/';
      ++i;
    } else {
      id += name[i];
    }
  }
  id += ":1.0";
  return id;
}

// The last component of "A::B::C".
std::string_view simple_name(std::string_view name) {
  std::size_t cut = name.rfind("::");
  return cut == std::string_view::npos ? name : name.substr(cut + 2);
}

// "IDL:A/B/C:1.0" -> "A::B::C"; ids of other forms are looked up unchanged.
std::string from_wire_id(std::string_view id) {
  if (id.substr(0, 4) != "IDL:") return std::string(id);
  std::string_view body = id.substr(4);
  // Cutting at the last colon drops the version, so ids that differ only in version resolve to the
  // same name.
  std::size_t version = body.rfind(':');
  if (version != std::string_view::npos) body = body.substr(0, version);
  std::string name;
  name.reserve(body.size() + 8);
  for (char c : body) {
    if (c == '/') {
      name += "::";
    } else {
      name += c;
    }
  }
  return name;
}

// ---- encoding ----------------------------------------------------------------

// An encapsulation being written: its length word is patched when it closes.
class Encapsulation {
 public:
  // Reserves the length word with a zero, then makes the byte after it the origin for inner
  // alignment. The order byte 1 marks the contents as little-endian and counts towards the length.
  explicit Encapsulation(Writer &outer) : b_(outer.b) {
    outer.put(uint32_t{0});
    length_at_ = b_->count;
    inner_ = Writer{b_, b_->count};
    inner_.put(uint8_t{1});
  }
  Writer &writer() { return inner_; }
  // Call this after the last inner write; until then the length word holds zero, which open()
  // refuses on reading.
  void close() {
    if (b_->error != RT_CODEC_OK) return;
    // length_at_ is the offset just past the length word. With that word at 8, length_at_ is 12,
    // and closing at a count of 30 stores 18 at offset 8.
    uint32_t length = b_->count - length_at_;
    if constexpr (!kHostLittle) length = bswap(length);
    std::memcpy(b_->bytes + length_at_ - 4, &length, 4);
  }

 private:
  rt_buffer *b_;
  uint32_t length_at_ = 0;
  Writer inner_{nullptr, 0};
};

// put_string takes a C string, while a view may end in the middle of a longer one, hence the copy.
void put_name(Writer &w, std::string_view text) {
  std::string copy(text);
  w.put_string(copy.c_str());
}

void write_typecode(Writer &w, Session &s, const rt_typecode *tc);

void write_sequence(Writer &w, Session &s, const rt_typecode *tc) {
  w.put(static_cast<uint32_t>(RT_TK_SEQUENCE));
  Encapsulation e(w);
  write_typecode(e.writer(), s, tc_element(tc));
  // The bound follows the element type; zero means unbounded.
  e.writer().put(uint32_t{0});
  e.close();
}

// Writes the kinds whose parameters sit in an encapsulation. It goes through write_typecode for
// nested types, so they get the same checks and caching; the caller has already aligned the buffer
// and completed tc.
void write_complex(Writer &w, Session &s, const rt_typecode *tc) {
  switch (tc->tc_kind) {
    case RT_TK_OBJREF: {
      std::string_view name = tc_repository_name(tc);
      w.put(static_cast<uint32_t>(RT_TK_OBJREF));
      Encapsulation e(w);
      if (tc == &TC_Object || name.empty()) {
        put_name(e.writer(), kObjectId);
        put_name(e.writer(), kObjectName);
      } else {
        put_name(e.writer(), to_wire_id(name));
        put_name(e.writer(), simple_name(name));
      }
      e.close();
      return;
    }
    case RT_TK_STRUCT:
    case RT_TK_EXCEPT: {
      std::string_view name = tc_repository_name(tc);
      w.put(static_cast<uint32_t>(tc->tc_kind));
      Encapsulation e(w);
      Writer &in = e.writer();
      put_name(in, to_wire_id(name));
      put_name(in, simple_name(name));
      uint32_t count = tc_member_count(tc);
      in.put(count);
      // The loop ends at the first write error instead of walking the remaining members.
      for (uint32_t i = 0; i < count && in.ok(); ++i) {
        in.put_string(tc_member_name(tc, i));
        write_typecode(in, s, tc_member_type(tc, i));
      }
      e.close();
      return;
    }
    case RT_TK_SEQUENCE: {
      // A sequence TypeCode has no field for a name, so a named one is wrapped in an alias that
      // carries it. The repository alias is preferred over the record's own name, and with neither
      // the bare sequence is written.
      std::string_view name = alias_name(tc);
      if (name.empty()) name = tc_repository_name(tc);
      if (name.empty()) {
        write_sequence(w, s, tc);
        return;
      }
      w.put(static_cast<uint32_t>(RT_TK_ALIAS));
      Encapsulation e(w);
      put_name(e.writer(), to_wire_id(name));
      put_name(e.writer(), simple_name(name));
      write_sequence(e.writer(), s, tc);
      e.close();
      return;
    }
    default: set_error(w.b, RT_CODEC_UNSUPPORTED); return;
  }
}

// Validates the record, aligns, and then writes a plain kind directly or replays or builds a
// complex one. An error already set on the buffer makes the call do nothing, so callers can check
// once after several writes.
void write_typecode(Writer &w, Session &s, const rt_typecode *tc) {
  if (!w.ok()) return;
  DepthGuard depth(w.b);
  if (!depth.ok()) return;
  tc = complete(tc);
  if (tc == nullptr) {
    set_error(w.b, RT_CODEC_NULL);
    return;
  }
  const int32_t kind = tc->tc_kind;
  // The range check also keeps negative kinds from being cast to large unsigned words further
  // down.
  if (kind < 0 || kind > RT_TK_ULONGLONG) {
    set_error(w.b, RT_CODEC_UNSUPPORTED);
    return;
  }
  // Padding is written before start is taken below, so the cached bytes contain none and can be
  // replayed at any 4-aligned position.
  if (!w.align(4)) return;
  if (kind == RT_TK_STRING) {
    w.put(static_cast<uint32_t>(RT_TK_STRING));
    w.put(uint32_t{0});
    return;
  }
  if (kind != RT_TK_OBJREF && kind != RT_TK_STRUCT && kind != RT_TK_EXCEPT &&
      kind != RT_TK_SEQUENCE) {
    if (kind == RT_TK_ALIAS || kind == RT_TK_UNION || kind == RT_TK_ENUM || kind == RT_TK_ARRAY) {
      set_error(w.b, RT_CODEC_UNSUPPORTED);
      return;
    }
    w.put(static_cast<uint32_t>(kind));
    return;
  }
  // A complex TypeCode starts 4-aligned and everything inside it is aligned
  // from its own encapsulations, so its bytes do not depend on where they
  // land: encode once per call, copy afterwards.
  // A list's entries mostly repeat the TypeCode of the entry before.
  if (tc == s.last_tc) {
    w.put_bytes(s.last_bytes->data(), static_cast<uint32_t>(s.last_bytes->size()));
    return;
  }
  if (auto hit = s.memo.find(tc); hit != s.memo.end()) {
    s.last_tc = tc;
    s.last_bytes = &hit->second;
    w.put_bytes(hit->second.data(), static_cast<uint32_t>(hit->second.size()));
    return;
  }
  const uint32_t start = w.b->count;
  write_complex(w, s, tc);
  // Only a complete encoding is cached; a failed one would leave partial bytes to be replayed for
  // the same record.
  if (w.ok()) {
    const auto added = s.memo.emplace(
        tc, std::string(reinterpret_cast<const char *>(w.b->bytes + start), w.b->count - start));
    // Nested complex types have moved this shortcut to themselves while being written, so it is
    // set back to the outer type.
    s.last_tc = tc;
    s.last_bytes = &added.first->second;
  }
}

// ---- decoding ---------------------------------------------------------------------

int32_t family(int32_t kind) { return kind == RT_TK_EXCEPT ? RT_TK_STRUCT : kind; }

// Whether a value laid out as wire can be held in a record of type record.
bool fits(const rt_typecode *wire, const rt_typecode *record, int depth = 0) {
  wire = complete(wire);
  record = complete(record);
  if (wire == record) return true;
  // The depth limit ends the comparison of types that contain themselves; beyond it the answer is
  // a mismatch.
  if (wire == nullptr || record == nullptr || depth > kMaxNesting) return false;
  if (family(wire->tc_kind) != family(record->tc_kind)) return false;
  switch (family(wire->tc_kind)) {
    case RT_TK_SEQUENCE: return fits(tc_element(wire), tc_element(record), depth + 1);
    // Structures match by member count and by the types in order; type and member names play no
    // part.
    case RT_TK_STRUCT: {
      uint32_t n = tc_member_count(wire);
      if (n != tc_member_count(record)) return false;
      for (uint32_t i = 0; i < n; ++i) {
        if (!fits(tc_member_type(wire, i), tc_member_type(record, i), depth + 1)) return false;
      }
      return true;
    }
    // The remaining kinds match on the kind alone, so any two object references fit each other
    // here.
    default: return true;
  }
}

// Covers the kinds that consist of the kind word alone. String is left out because a bound follows
// it, so callers test for it separately.
const rt_typecode *simple_record(uint32_t kind) {
  switch (kind) {
    case RT_TK_NULL: return &TC_null;
    case RT_TK_VOID: return &TC_void;
    case RT_TK_SHORT: return &TC_short;
    case RT_TK_LONG: return &TC_long;
    case RT_TK_USHORT: return &TC_ushort;
    case RT_TK_ULONG: return &TC_ulong;
    case RT_TK_FLOAT: return &TC_float;
    case RT_TK_DOUBLE: return &TC_double;
    case RT_TK_BOOLEAN: return &TC_boolean;
    case RT_TK_CHAR: return &TC_char;
    case RT_TK_OCTET: return &TC_octet;
    case RT_TK_ANY: return &TC_any;
    case RT_TK_LONGLONG: return &TC_longlong;
    case RT_TK_ULONGLONG: return &TC_ulonglong;
    default: return nullptr;
  }
}

// Maps received TypeCodes onto records that already exist; it builds no new ones. The marks live
// in the session, so an indirection can reach TypeCodes read by earlier calls that share it.
class TypeCodeReader {
 public:
  TypeCodeReader(rt_buffer *b, Session &s) : b_(b), s_(s) {}

  // expected: the record the enclosing known type holds at this place, if
  // any; it lets anonymous or unregistered members resolve to it.
  const rt_typecode *read(Reader &r, const rt_typecode *expected) {
    if (!r.ok()) return nullptr;
    DepthGuard depth(b_);
    if (!depth.ok() || !r.align(4)) return nullptr;
    // Taken after alignment, so it is the position of the kind word itself, which is what
    // indirections point at.
    const uint32_t start = r.pos;
    uint32_t kind = 0;
    if (!r.get(kind)) return nullptr;
    if (kind == kIndirection) return indirection(r);
    // Marked before its parameters are read: starts then come in increasing
    // order, so indirections find their target by binary search. A target
    // still being read (a recursive type) has no record yet and is refused.
    const std::size_t slot = s_.marks.size();
    s_.marks.push_back(TcMark{start, nullptr});
    const rt_typecode *tc = nullptr;
    switch (kind) {
      case RT_TK_STRING: {
        // The bound is read to move past it and then dropped: bounded and unbounded strings both
        // resolve to TC_string.
        uint32_t bound = 0;
        if (r.get(bound)) tc = &TC_string;
        break;
      }
      case RT_TK_OBJREF: tc = objref(r); break;
      case RT_TK_STRUCT:
      case RT_TK_EXCEPT: tc = structure(r, expected); break;
      case RT_TK_SEQUENCE: tc = sequence(r, expected); break;
      case RT_TK_ALIAS: tc = alias(r, expected); break;
      default:
        tc = simple_record(kind);
        if (tc == nullptr) fail(RT_CODEC_BAD_TYPECODE);
        break;
    }
    if (tc == nullptr || !r.ok()) return nullptr;
    // The slot number is needed because nested reads append their own marks, so this one may no
    // longer be the last. After a failure it stays null, and indirections to it are refused.
    s_.marks[slot].tc = tc;
    return tc;
  }

 private:
  const rt_typecode *fail(int32_t code) {
    set_error(b_, code);
    return nullptr;
  }

  // The offset counts from its own word, not from the marker before it. With the offset word at
  // 104, a value of -24 refers to the TypeCode at 80.
  const rt_typecode *indirection(Reader &r) {
    const uint32_t at = r.pos;
    uint32_t raw = 0;
    if (!r.get(raw)) return nullptr;
    // Adding in 64 bits keeps a large negative offset from wrapping round to a valid-looking
    // position.
    const int64_t target = int64_t{at} + static_cast<int32_t>(raw);
    // An offset of -4 would point at the indirection marker itself, and anything above that into
    // or past the offset word.
    if (static_cast<int32_t>(raw) >= -4 || target < 0) return fail(RT_CODEC_BAD_TYPECODE);
    auto it = std::lower_bound(s_.marks.begin(), s_.marks.end(), target,
                               [](const TcMark &m, int64_t pos) { return m.pos < pos; });
    // Plain TypeCodes read by decode_typecode are noted through mark_plain and not in marks, so
    // they are looked for separately and their kind is read again from the buffer.
    if (it == s_.marks.end() || it->pos != target) {
      if (is_plain_mark(s_, target)) return plain_at(static_cast<uint32_t>(target));
      return fail(RT_CODEC_BAD_TYPECODE);
    }
    if (it->tc == nullptr) return fail(RT_CODEC_BAD_TYPECODE);
    return it->tc;
  }

  // The plain TypeCode whose kind word a top-level any left at pos: top-level
  // TypeCodes are in the buffer's own byte order.
  const rt_typecode *plain_at(uint32_t pos) {
    uint32_t kind = 0;
    std::memcpy(&kind, b_->bytes + pos, sizeof kind);
    // The word is swapped exactly when the buffer's byte order differs from the host's.
    if ((b_->little_endian != 0) != (std::endian::native == std::endian::little)) {
      kind = __builtin_bswap32(kind);
    }
    if (kind == RT_TK_STRING) return &TC_string;
    const rt_typecode *tc = simple_record(kind);
    return tc != nullptr ? tc : fail(RT_CODEC_BAD_TYPECODE);
  }

  // Opens the encapsulation that follows a complex kind.
  bool open(Reader &r, Reader &inner) {
    uint32_t length = 0;
    if (!r.get(length)) return false;
    // The length includes the order byte, so zero is malformed; a length past the outer reader's
    // end is refused before anything is read from it.
    if (length == 0 || length > r.left()) {
      fail(RT_CODEC_BAD_TYPECODE);
      return false;
    }
    const uint8_t order = r.data[r.pos];
    if (order > 1) {
      fail(RT_CODEC_BAD_TYPECODE);
      return false;
    }
    // The inner reader begins after the order byte but aligns from it, matching Encapsulation.
    // With the length word at 8 and a length of 20, the order byte is at 12, the contents run from
    // 13 up to 32, and r resumes at 32.
    inner = Reader{r.data, r.pos + 1, r.pos + length, r.pos, order == 1, true, r.error};
    // The outer reader steps over the whole encapsulation now, so contents the inner reader leaves
    // unread do not disturb what follows.
    r.pos += length;
    return true;
  }

  // An interface that is not registered degrades to TC_Object instead of failing, whereas a name
  // registered for another kind is a mismatch.
  const rt_typecode *objref(Reader &r) {
    Reader in{};
    std::string_view id, name;
    if (!open(r, in) || !in.get_string_view(id) || !in.get_string_view(name)) return nullptr;
    if (id == kObjectId) return &TC_Object;
    const rt_typecode *found = complete(lookup_type(from_wire_id(id)));
    if (found == nullptr) return &TC_Object;
    if (found->tc_kind != RT_TK_OBJREF) return fail(RT_CODEC_TYPE_MISMATCH);
    return found;
  }

  // Finds the record by id and then checks every wire member against it, so a registered type with
  // a different layout is not accepted on its name alone.
  const rt_typecode *structure(Reader &r, const rt_typecode *expected) {
    Reader in{};
    std::string_view id, name;
    uint32_t count = 0;
    if (!open(r, in) || !in.get_string_view(id) || !in.get_string_view(name) || !in.get(count)) {
      return nullptr;
    }
    // A member takes at least a name (5 bytes) and a kind (4).
    if (count > in.left() / 9) return fail(RT_CODEC_BAD_TYPECODE);
    const std::string local = from_wire_id(id);
    const rt_typecode *found = complete(lookup_type(local));
    // A type missing from the repositories can still be resolved when the enclosing record holds
    // one of the same name at this place.
    if (found == nullptr) {
      expected = complete(expected);
      if (expected != nullptr && !local.empty() && tc_repository_name(expected) == local) {
        found = expected;
      }
    }
    if (found == nullptr) return fail(RT_CODEC_UNKNOWN_TYPE);
    // Equal counts are required before the loop, which uses the wire's count to index the record's
    // members.
    if (family(found->tc_kind) != RT_TK_STRUCT || tc_member_count(found) != count) {
      return fail(RT_CODEC_TYPE_MISMATCH);
    }
    for (uint32_t i = 0; i < count; ++i) {
      std::string_view member;
      // The member name is read only to get past it; a differing name is not an error.
      if (!in.get_string_view(member)) return nullptr;
      const rt_typecode *want = tc_member_type(found, i);
      const rt_typecode *got = read(in, want);
      if (got == nullptr) return nullptr;
      if (!fits(got, want)) return fail(RT_CODEC_TYPE_MISMATCH);
    }
    return found;
  }

  // Tries the expected record first, then the fixed list types, then the registered sequences. The
  // element is resolved before the choice because each of these steps depends on it.
  const rt_typecode *sequence(Reader &r, const rt_typecode *expected) {
    Reader in{};
    if (!open(r, in)) return nullptr;
    expected = complete(expected);
    const bool want_sequence = expected != nullptr && expected->tc_kind == RT_TK_SEQUENCE;
    const rt_typecode *element = read(in, want_sequence ? tc_element(expected) : nullptr);
    uint32_t bound = 0;
    if (element == nullptr || !in.get(bound)) return nullptr;
    // Returning the expected record keeps a member's own sequence type, even where its elements
    // would also match one of the general lists below.
    if (want_sequence && fits(element, tc_element(expected))) return expected;
    switch (complete(element)->tc_kind) {
      case RT_TK_OCTET: return &rt_tc_OctetList;
      case RT_TK_STRING: return &rt_tc_StringList;
      case RT_TK_ANY: return &rt_tc_MsgContext;
      default: break;
    }
    // Among several matches, find_sequence_of prefers one with an alias and otherwise takes the
    // first in lookup order.
    const rt_typecode *found = find_sequence_of(element);
    if (found != nullptr) return found;
    // Where a known type expected another sequence, the layouts disagree.
    return fail(want_sequence ? RT_CODEC_TYPE_MISMATCH : RT_CODEC_UNKNOWN_TYPE);
  }

  // An unregistered alias is transparent and yields its content. A registered one yields its own
  // record, but only if the content received fits it.
  const rt_typecode *alias(Reader &r, const rt_typecode *expected) {
    Reader in{};
    std::string_view id, name;
    if (!open(r, in) || !in.get_string_view(id) || !in.get_string_view(name)) return nullptr;
    const rt_typecode *found = complete(lookup_type(from_wire_id(id)));
    // Passing the named record down lets the anonymous sequence inside resolve to it directly.
    const rt_typecode *content = read(in, found != nullptr ? found : expected);
    if (content == nullptr) return nullptr;
    if (found == nullptr) return content;
    return fits(content, found) ? found : fail(RT_CODEC_TYPE_MISMATCH);
  }

  rt_buffer *b_;
  Session &s_;
};

}  // namespace

// True for the TypeCodes that encode without an encapsulation: a lone kind word, or a string's
// kind and bound. Null gives false.
bool is_plain_typecode(const rt_typecode *tc) {
  tc = complete(tc);
  return tc != nullptr &&
         (tc->tc_kind == RT_TK_STRING || simple_record(static_cast<uint32_t>(tc->tc_kind)) != nullptr);
}

// Entry point for writing. Plain kinds bypass the depth guard and the cache; a null record falls
// through to write_typecode, which reports RT_CODEC_NULL.
void encode_typecode(rt_buffer *b, Session &s, const rt_typecode *tc) {
  Writer w{b, 0};
  // Most anys hold primitives: their TypeCode is one or two words.
  const rt_typecode *t = complete(tc);
  if (t != nullptr && simple_record(static_cast<uint32_t>(t->tc_kind)) != nullptr) {
    w.put(static_cast<uint32_t>(t->tc_kind));
    return;
  }
  if (t != nullptr && t->tc_kind == RT_TK_STRING) {
    w.put(static_cast<uint32_t>(RT_TK_STRING));
    w.put(uint32_t{0});
    return;
  }
  write_typecode(w, s, tc);
}

// Entry point for reading. The buffer's position moves only on success, so after a failure it
// still stands where the TypeCode began.
const rt_typecode *decode_typecode(rt_buffer *b, Session &s) {
  Reader r = top_reader(b);
  if (!r.align(4)) return nullptr;
  const uint32_t start = r.pos;
  uint32_t kind = 0;
  if (!r.get(kind)) return nullptr;
  const rt_typecode *simple = simple_record(kind);
  if (simple == nullptr && kind == RT_TK_STRING) {
    uint32_t bound = 0;
    if (!r.get(bound)) return nullptr;
    simple = &TC_string;
  }
  if (simple != nullptr) {
    // A later indirection may refer to this TypeCode, and TypeCodeReader, which keeps the other
    // marks, has not seen it.
    mark_plain(s, start, simple);
    b->position = r.pos;
    return simple;
  }
  // The kind was only peeked at, so reading starts over and read() can mark the TypeCode at its
  // kind word. An indirection at top level takes this path too.
  r = top_reader(b);
  TypeCodeReader reader(b, s);
  const rt_typecode *tc = reader.read(r, nullptr);
  if (tc == nullptr || b->error != RT_CODEC_OK) return nullptr;
  b->position = r.pos;
  return tc;
}

}  // namespace zel::rt::cdr

// runtime/codec.cc - the binary codec: buffers, primitives, strings,
// sequences, structures and anys. TypeCodes are in typecode_cdr.cc, object
// references in object.cc.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <zel/codec.h>
#include <zel/memory.h>
#include <zel/types.h>

#include "runtime/codec_impl.h"
#include "runtime/internal.h"

namespace zel::rt::cdr {
namespace {

// initial-exec, as the allocator cache's: one load instead of a call per use.
[[gnu::tls_model("initial-exec")]] thread_local Session *tls_session = nullptr;

// The C library's allocator merges every small block it holds freed when it
// is asked for a large one, and serves the small requests that follow by
// splitting what it merged. A list of n entries is n records in one large
// buffer and two or three small blocks per record: decoding a list right
// after releasing another, the way lists are read, replaced and read again,
// would pay for that merge and those splits on every entry. So the buffer
// is the last block a decode asks for and the first one a release gives
// back, with the records parked here meanwhile; the small blocks then go
// back and forth through the allocator's fast per-size lists.
//
// The area lives as long as its thread. Values released after that (by
// destructors of static objects, which run after the main thread's
// thread-local ones) find it busy and go without. The state has no
// destructor of its own: stores a destructor makes to its own object are
// dead to the compiler once the object's life ends, and may never happen.
struct Staging {
  uint8_t *bytes;
  bool busy;
};

[[gnu::tls_model("initial-exec")]] constinit thread_local Staging tls_staging = {nullptr, false};

// Gives the area back when its thread ends; armed by the first allocation.
struct StagingEnd {
  bool armed = false;
  ~StagingEnd() {
    std::free(tls_staging.bytes);
    tls_staging.bytes = nullptr;
    tls_staging.busy = true;
  }
};
thread_local StagingEnd tls_staging_end;

// Positions of the TypeCodes of one call outlive it here, so that a list of
// anys does not grow a large vector (a large request, see above) while its
// entries take small blocks. Kept up to this many.
constexpr std::size_t kMarksKept = 4096;
thread_local std::vector<TcMark> tls_marks;
constexpr std::size_t kPlainKept = 8192;  // 64 KiB, inputs up to 2 MiB
thread_local std::vector<uint64_t> tls_plain;
// Set as the thread's thread-local objects go, before the two vectors
// above (armed after them, it ends before them): calls made after that, by
// the destructors of static objects, start with empty vectors of their own.
[[gnu::tls_model("initial-exec")]] constinit thread_local bool tls_vectors_gone = false;
struct VectorsEnd {
  bool armed = false;
  ~VectorsEnd() { tls_vectors_gone = true; }
};
thread_local VectorsEnd tls_vectors_end;

constexpr uint32_t kInitialCapacity = 256;

bool is_encoding(const rt_buffer *b) { return b->direction == RT_ENCODE; }

// ---- primitives in both directions ------------------------------------------

template <typename T>
void code_prim(rt_buffer *b, T *v) {
  if (is_encoding(b)) {
    Writer{b, 0}.put(*v);
  } else {
    Reader r = top_reader(b);
    if (r.get(*v)) b->position = r.pos;
  }
}

// Values of kinds without a natural unsigned form travel as their bits.
template <typename Bits, typename T>
void code_bits(rt_buffer *b, T *v) {
  static_assert(sizeof(Bits) == sizeof(T));
  Bits bits;
  if (is_encoding(b)) {
    std::memcpy(&bits, v, sizeof bits);
    Writer{b, 0}.put(bits);
  } else {
    Reader r = top_reader(b);
    if (r.get(bits)) {
      std::memcpy(v, &bits, sizeof bits);
      b->position = r.pos;
    }
  }
}

void code_boolean(rt_buffer *b, uint8_t *v) {
  if (is_encoding(b)) {
    Writer{b, 0}.put(static_cast<uint8_t>(*v != 0));
    return;
  }
  Reader r = top_reader(b);
  uint8_t octet = 0;
  if (!r.get(octet)) return;
  if (octet > 1) {
    set_error(b, RT_CODEC_BAD_VALUE);
    return;
  }
  *v = octet;
  b->position = r.pos;
}

// Top-level decoding reads straight from the buffer: alignment counts from
// the byte-order octet at 0, and a fault is never a TypeCode's.

// Whether any of the n bytes at p is NUL. Keys and short texts, the common
// case, are tested a word at a time (the last word overlapping the one
// before it) rather than through a library call.
template <typename Word>
bool word_has_nul(const char *p) {
  constexpr Word kLow = static_cast<Word>(0x0101010101010101ull);
  constexpr Word kHigh = static_cast<Word>(0x8080808080808080ull);
  Word w;
  std::memcpy(&w, p, sizeof w);
  return ((w - kLow) & ~w & kHigh) != 0;
}

bool has_nul(const char *p, uint32_t n) {
  if (n >= 8) {
    if (n > 64) return std::memchr(p, '\0', n) != nullptr;
    for (uint32_t i = 0; i + 8 < n; i += 8) {
      if (word_has_nul<uint64_t>(p + i)) return true;
    }
    return word_has_nul<uint64_t>(p + n - 8);
  }
  if (n >= 4) return word_has_nul<uint32_t>(p) || word_has_nul<uint32_t>(p + n - 4);
  for (uint32_t i = 0; i < n; ++i) {
    if (p[i] == '\0') return true;
  }
  return false;
}

// The 4-aligned ulong at the position, or false with TRUNCATED set.
bool take_ulong(rt_buffer *b, uint32_t &pos, uint32_t &out) {
  const uint64_t at = uint64_t{pos} + ((0u - pos) & 3u);
  if (at + 4 > b->count) {
    set_error(b, RT_CODEC_TRUNCATED);
    return false;
  }
  uint32_t v;
  std::memcpy(&v, b->bytes + at, 4);
  if ((b->little_endian != 0) != kHostLittle) v = bswap(v);
  out = v;
  pos = static_cast<uint32_t>(at + 4);
  return true;
}

// The text of a string at the position, its NUL included (size >= 1), still
// inside the input; nullptr with the error set. A string is valid when its
// first NUL is its last byte, so one scan checks both rules.
const char *take_string(rt_buffer *b, uint32_t &pos, uint32_t &size) {
  uint32_t n = 0;
  if (!take_ulong(b, pos, n)) return nullptr;
  if (n == 0) {
    set_error(b, RT_CODEC_BAD_STRING);
    return nullptr;
  }
  if (n > b->count - pos) {
    set_error(b, RT_CODEC_BAD_LENGTH);
    return nullptr;
  }
  const auto *text = reinterpret_cast<const char *>(b->bytes + pos);
  if (text[n - 1] != '\0' || has_nul(text, n - 1)) {
    set_error(b, RT_CODEC_BAD_STRING);
    return nullptr;
  }
  pos += n;
  size = n;
  return text;
}

// A heap copy of the n bytes at text (n >= 1).
char *copy_text(const char *text, uint32_t n) {
  auto *copy = static_cast<char *>(rt_malloc(n));
  copy_bytes(copy, text, n);
  return copy;
}

void code_string(rt_buffer *b, char **v) {
  if (is_encoding(b)) {
    Writer{b, 0}.put_string(*v);
    return;
  }
  uint32_t pos = b->position;
  uint32_t n = 0;
  const char *text = take_string(b, pos, n);
  if (text == nullptr) return;
  *v = copy_text(text, n);
  b->position = pos;
}

// ---- sequences ---------------------------------------------------------------

const uint32_t *sequence_bound(const rt_typecode *tc) {
  return tc->param_count >= 2 ? tc->params[1].bound : nullptr;
}

template <typename T>
void put_array(Writer &w, const void *src, uint32_t n) {
  if (!w.align(sizeof(T))) return;
  uint64_t bytes = uint64_t{n} * sizeof(T);
  if (bytes > std::numeric_limits<uint32_t>::max()) {
    set_error(w.b, RT_CODEC_TOO_LARGE);
    return;
  }
  uint8_t *p = w.take(static_cast<uint32_t>(bytes));
  if (p == nullptr) return;
  if constexpr (kHostLittle) {
    std::memcpy(p, src, bytes);
  } else {
    const auto *in = static_cast<const T *>(src);
    for (uint32_t i = 0; i < n; ++i) {
      T v = bswap(in[i]);
      std::memcpy(p + i * sizeof(T), &v, sizeof(T));
    }
  }
}

template <typename T>
void get_array(Reader &r, void *dst, uint32_t n) {
  if (n == 0 || !r.align(sizeof(T))) return;
  uint64_t bytes = uint64_t{n} * sizeof(T);
  if (bytes > r.left()) {
    r.fail(RT_CODEC_TRUNCATED);
    return;
  }
  std::memcpy(dst, r.data + r.pos, bytes);
  if (r.little != kHostLittle) {
    auto *out = static_cast<T *>(dst);
    for (uint32_t i = 0; i < n; ++i) out[i] = bswap(out[i]);
  }
  r.pos += static_cast<uint32_t>(bytes);
}

// The fixed-width unsigned type a primitive kind travels as; 0 when none.
int prim_width(int32_t kind) {
  switch (kind) {
    case RT_TK_SHORT:
    case RT_TK_USHORT: return 2;
    case RT_TK_LONG:
    case RT_TK_ULONG:
    case RT_TK_FLOAT: return 4;
    case RT_TK_LONGLONG:
    case RT_TK_ULONGLONG:
    case RT_TK_DOUBLE: return 8;
    case RT_TK_CHAR:
    case RT_TK_OCTET: return 1;
    default: return 0;
  }
}

void encode_keyed_anys(rt_buffer *b, const KeyedAny *entries, uint32_t n);

void encode_sequence(rt_buffer *b, const rt_seq *seq, const rt_typecode *tc) {
  const rt_typecode *elem = complete(tc_element(tc));
  if (elem == nullptr) {
    set_error(b, RT_CODEC_NULL);
    return;
  }
  uint32_t n = seq->length;
  if (n > 0 && seq->buffer == nullptr) {
    set_error(b, RT_CODEC_NULL);
    return;
  }
  const uint32_t *bound = sequence_bound(tc);
  if (bound != nullptr && *bound != 0 && n > *bound) {
    set_error(b, RT_CODEC_BAD_LENGTH);
    return;
  }
  Writer w{b, 0};
  if (!w.put(n) || n == 0) return;
  const auto stride = static_cast<std::size_t>(elem->value_size);
  const int width = prim_width(elem->tc_kind);
  switch (static_cast<std::size_t>(width) == stride ? width : 0) {
    case 1: w.put_bytes(seq->buffer, n); return;
    case 2: put_array<uint16_t>(w, seq->buffer, n); return;
    case 4: put_array<uint32_t>(w, seq->buffer, n); return;
    case 8: put_array<uint64_t>(w, seq->buffer, n); return;
    default: break;
  }
  auto *p = static_cast<uint8_t *>(seq->buffer);
  // Entries add a structure's and an any's level; where either would pass a
  // bound, the member walk below reports it.
  if (b->depth + 2 <= kMaxNesting && b->value_depth + 1 <= RT_CODEC_MAX_DEPTH && is_keyed_any(elem)) {
    encode_keyed_anys(b, reinterpret_cast<const KeyedAny *>(p), n);
    return;
  }
  for (uint32_t i = 0; i < n && b->error == RT_CODEC_OK; ++i) code_value(b, elem, p + i * stride);
}

// Clears one element about to be decoded; the sizes of property entries,
// anys and sequences get stores of a known width.
void zero_element(uint8_t *slot, std::size_t size) {
  switch (size) {
    case 16: std::memset(slot, 0, 16); return;
    case 24: std::memset(slot, 0, 24); return;
    case 32: std::memset(slot, 0, 32); return;
    default: std::memset(slot, 0, size); return;
  }
}

inline bool decode_plain_any(rt_buffer *b, Session &s, rt_any *any);
void code_any(rt_buffer *b, Session *s, rt_any *any);

// Decodes n KeyedAny records into p in one loop: the key, then the any, a
// string or a primitive read in place and anything else through code_any.
// The caller has checked that the two levels an entry adds (the structure
// and its any) stay within the nesting bounds, and that s is b's session;
// everything else is checked as the member walk checks it, in the same
// order and with the same errors. Each record is zeroed and counted in
// reached before anything of it is allocated.
void decode_keyed_anys(rt_buffer *b, Session &s, uint8_t *p, uint32_t n, uint32_t &reached) {
  auto *entries = reinterpret_cast<KeyedAny *>(p);
  for (uint32_t i = 0; i < n && b->error == RT_CODEC_OK; ++i) {
    KeyedAny &entry = entries[i];
    entry = KeyedAny{nullptr, rt_any{nullptr, nullptr}};
    reached = i + 1;
    uint32_t pos = b->position;
    uint32_t size = 0;
    const char *key = take_string(b, pos, size);
    if (key == nullptr) return;
    entry.key = copy_text(key, size);
    b->position = pos;
    if (decode_plain_any(b, s, &entry.value)) continue;
    ++b->depth;  // the structure's level, as its member walk counts it
    code_any(b, &s, &entry.value);
    --b->depth;
  }
}

void decode_sequence(rt_buffer *b, rt_seq *seq, const rt_typecode *tc) {
  const rt_typecode *elem = complete(tc_element(tc));
  if (elem == nullptr) {
    set_error(b, RT_CODEC_NULL);
    return;
  }
  Reader r = top_reader(b);
  uint32_t n = 0;
  if (!r.get(n)) return;
  const uint32_t *bound = sequence_bound(tc);
  if ((bound != nullptr && *bound != 0 && n > *bound) || n > r.left() / min_wire_size(elem)) {
    set_error(b, RT_CODEC_BAD_LENGTH);
    return;
  }
  b->position = r.pos;
  *seq = rt_seq{0, 0, nullptr};
  if (n == 0) return;
  const auto stride = static_cast<std::size_t>(elem->value_size);
  if (stride == 0) {
    // Elements without storage still take their place on the wire.
    for (uint32_t i = 0; i < n && b->error == RT_CODEC_OK; ++i) code_value(b, elem, nullptr);
    seq->length = n;
    return;
  }
  const int width = static_cast<std::size_t>(prim_width(elem->tc_kind)) == stride
                        ? prim_width(elem->tc_kind)
                        : 0;
  if (width != 0) {
    // n was bounded by the bytes left, so the product cannot overflow.
    void *buffer = rt_malloc(stride * n);
    *seq = rt_seq{n, n, buffer};
    switch (width) {
      case 1: get_array<uint8_t>(r, buffer, n); break;
      case 2: get_array<uint16_t>(r, buffer, n); break;
      case 4: get_array<uint32_t>(r, buffer, n); break;
      default: get_array<uint64_t>(r, buffer, n); break;
    }
    if (b->error != RT_CODEC_OK) {
      rt_free(buffer);
      *seq = rt_seq{0, 0, nullptr};
      return;
    }
    b->position = r.pos;
    return;
  }
  const rt_codec_fn own = (elem->tc_kind == RT_TK_STRUCT || elem->tc_kind == RT_TK_EXCEPT) &&
                                  elem->codec != &rt_code_placeholder
                              ? elem->codec
                              : nullptr;
  Session *session = tls_session != nullptr && tls_session->buf == b ? tls_session : nullptr;
  const bool keyed = session != nullptr && b->depth + 2 <= kMaxNesting &&
                     b->value_depth + 1 <= RT_CODEC_MAX_DEPTH && is_keyed_any(elem);
  const auto decode_into = [&](uint8_t *p, uint32_t &reached) {
    if (keyed) {
      decode_keyed_anys(b, *session, p, n, reached);
      return;
    }
    for (uint32_t i = 0; i < n && b->error == RT_CODEC_OK; ++i) {
      uint8_t *slot = p + i * stride;
      zero_element(slot, stride);
      reached = i + 1;
      if (own != nullptr) {
        own(b, slot);
      } else {
        code_value(b, elem, slot);
      }
    }
  };
  if (stride <= kStagingLimit / n) {
    if (uint8_t *staged = acquire_staging(stride * n)) {
      // Until the buffer exists the records are nobody's but this frame's:
      // whatever way it ends, it releases what they own.
      uint32_t reached = 0;
      const auto release = [&] {
        for (uint32_t i = 0; i < reached; ++i) rt_free_generic(staged + i * stride, elem);
        release_staging();
      };
      try {
        decode_into(staged, reached);
        if (b->error == RT_CODEC_OK) {
          // Records are plain memory: they move with their bytes.
          void *buffer = rt_malloc(stride * n);
          std::memcpy(buffer, staged, stride * n);
          *seq = rt_seq{n, n, buffer};
          release_staging();
          return;
        }
      } catch (...) {
        release();
        throw;
      }
      release();
      return;
    }
  }
  // Only a malformed record's size can overflow the product; rt_calloc
  // refuses that.
  void *buffer = stride > SIZE_MAX / n ? rt_calloc(n, stride) : rt_malloc(stride * n);
  // Each element is zeroed just before it is decoded and counted before it
  // is started, so that releasing the sequence, after a fault or a raise,
  // releases exactly the elements reached and never reads the others.
  *seq = rt_seq{n, 0, buffer};
  decode_into(static_cast<uint8_t *>(buffer), seq->length);
  if (b->error != RT_CODEC_OK) {
    rt_free_generic(seq, tc);
    *seq = rt_seq{0, 0, nullptr};
  }
}

void code_sequence(rt_buffer *b, rt_seq *seq, const rt_typecode *tc) {
  DepthGuard depth(b);
  if (!depth.ok()) return;
  if (is_encoding(b)) {
    encode_sequence(b, seq, tc);
  } else {
    decode_sequence(b, seq, tc);
  }
}

// ---- anys ----------------------------------------------------------------------

bool carries_value(const rt_typecode *tc) {
  return tc->tc_kind != RT_TK_NULL && tc->tc_kind != RT_TK_VOID;
}

// An any whose TypeCode needs no session (null or a primitive).
bool plain_any(const rt_buffer *b, const rt_any *any) {
  return is_encoding(b) && (any->type == nullptr || is_plain_typecode(any->type));
}

// The standard record of a kind whose value is a primitive travelling at its
// natural width, with that width; {nullptr, 0} for the other kinds.
struct PlainKind {
  const rt_typecode *tc;
  uint32_t width;
};

// Indexed by kind: a table rather than a switch, so that the lookup of
// every decoded any is one load.
constexpr auto kPlainKinds = [] {
  std::array<PlainKind, RT_TK_ULONGLONG + 1> table{};
  table[RT_TK_SHORT] = {&TC_short, 2};
  table[RT_TK_USHORT] = {&TC_ushort, 2};
  table[RT_TK_LONG] = {&TC_long, 4};
  table[RT_TK_ULONG] = {&TC_ulong, 4};
  table[RT_TK_FLOAT] = {&TC_float, 4};
  table[RT_TK_LONGLONG] = {&TC_longlong, 8};
  table[RT_TK_ULONGLONG] = {&TC_ulonglong, 8};
  table[RT_TK_DOUBLE] = {&TC_double, 8};
  table[RT_TK_BOOLEAN] = {&TC_boolean, 1};
  table[RT_TK_CHAR] = {&TC_char, 1};
  table[RT_TK_OCTET] = {&TC_octet, 1};
  return table;
}();

PlainKind plain_kind(uint32_t kind) {
  return kind < kPlainKinds.size() ? kPlainKinds[kind] : PlainKind{nullptr, 0};
}

// Decodes an any whose TypeCode is a primitive or a string kind, the common
// case of every property list, without the TypeCode reader: the value is
// read and checked first, so a fault allocates nothing, and the block gets
// every byte written instead of being zeroed. false (nothing consumed, no
// error) when the kind is another one; true when it was handled, whether
// it succeeded or set the error.
[[gnu::always_inline]] inline bool decode_plain_any(rt_buffer *b, Session &s, rt_any *any) {
  uint32_t pos = b->position;
  uint32_t kind = 0;
  if (!take_ulong(b, pos, kind)) return true;
  const uint32_t start = pos - 4;
  if (kind == RT_TK_STRING) {
    uint32_t bound = 0;
    uint32_t n = 0;
    if (!take_ulong(b, pos, bound)) return true;
    const char *text = take_string(b, pos, n);
    if (text == nullptr) return true;
    mark_plain(s, start, &TC_string);
    // The holder is in the any before the text is allocated: should that
    // raise, releasing the value releases the holder.
    auto *holder = static_cast<char **>(rt_malloc(sizeof(char *)));
    *holder = nullptr;
    *any = rt_any{&TC_string, holder};
    *holder = copy_text(text, n);
    b->position = pos;
    return true;
  }
  const PlainKind plain = plain_kind(kind);
  if (plain.tc == nullptr || plain.tc->value_size != static_cast<int32_t>(plain.width)) {
    return false;
  }
  const uint64_t at = uint64_t{pos} + ((0u - pos) & (plain.width - 1));
  if (at + plain.width > b->count) {
    set_error(b, RT_CODEC_TRUNCATED);
    return true;
  }
  uint64_t bits = 0;
  const uint8_t *src = b->bytes + at;
  switch (plain.width) {
    case 1:
      bits = src[0];
      if (kind == RT_TK_BOOLEAN && bits > 1) {
        set_error(b, RT_CODEC_BAD_VALUE);
        return true;
      }
      break;
    case 2: {
      uint16_t v;
      std::memcpy(&v, src, 2);
      if ((b->little_endian != 0) != kHostLittle) v = bswap(v);
      bits = v;
      break;
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, src, 4);
      if ((b->little_endian != 0) != kHostLittle) v = bswap(v);
      bits = v;
      break;
    }
    default: {
      uint64_t v;
      std::memcpy(&v, src, 8);
      if ((b->little_endian != 0) != kHostLittle) v = bswap(v);
      bits = v;
      break;
    }
  }
  mark_plain(s, start, plain.tc);
  void *block = rt_malloc(plain.width);
  switch (plain.width) {
    case 1: *static_cast<uint8_t *>(block) = static_cast<uint8_t>(bits); break;
    case 2: {
      const auto v = static_cast<uint16_t>(bits);
      std::memcpy(block, &v, 2);
      break;
    }
    case 4: {
      const auto v = static_cast<uint32_t>(bits);
      std::memcpy(block, &v, 4);
      break;
    }
    default: std::memcpy(block, &bits, 8); break;
  }
  *any = rt_any{plain.tc, block};
  b->position = static_cast<uint32_t>(at + plain.width);
  return true;
}

// Stores v at p in the wire's byte order (always little-endian when writing).
template <typename T>
inline void store(uint8_t *p, T v) {
  if constexpr (!kHostLittle) v = bswap(v);
  std::memcpy(p, &v, sizeof v);
}

// Writes one entry whose any is empty or holds a string or a primitive,
// the way the member walk writes it, with one capacity check: false, with
// nothing written, for any other entry.
[[gnu::always_inline]] inline bool put_plain_entry(rt_buffer *b, const KeyedAny &entry) {
  const rt_any &any = entry.value;
  const rt_typecode *tc = complete(any.type);
  uint32_t kind = RT_TK_NULL;
  uint32_t width = 0;
  const char *text = "";
  std::size_t text_length = 0;
  if (tc != nullptr) {
    if (any.value == nullptr) return false;
    kind = static_cast<uint32_t>(tc->tc_kind);
    if (tc->tc_kind == RT_TK_STRING) {
      if (tc->value_size != static_cast<int32_t>(sizeof(char *))) return false;
      if (const char *held = *static_cast<char *const *>(any.value)) text = held;
      text_length = std::strlen(text);
    } else {
      const PlainKind plain = plain_kind(kind);
      if (plain.tc == nullptr || tc->value_size != static_cast<int32_t>(plain.width)) return false;
      width = plain.width;
    }
  }
  const char *key = entry.key != nullptr ? entry.key : "";
  const std::size_t key_length = std::strlen(key);
  // The most the entry can take: the key's length word after up to 3 bytes
  // of padding, its bytes and NUL, the kind word after padding, then a
  // string's bound, length word and bytes, or a primitive after padding.
  const uint64_t most = 3 + 4 + uint64_t{key_length} + 1 + 3 + 4 +
                        (kind == RT_TK_STRING ? 4 + 4 + uint64_t{text_length} + 1 : 7 + 8);
  // An entry that would pass 4 GiB is left to the member walk, which says so.
  if (uint64_t{b->count} + most > std::numeric_limits<uint32_t>::max()) return false;
  if (!Writer{b, 0}.reserve(most)) return true;
  uint8_t *out = b->bytes;
  uint32_t at = b->count;
  const auto pad = [&](uint32_t alignment) {
    while (at % alignment != 0) out[at++] = 0;
  };
  const auto put_text = [&](const char *bytes, std::size_t length) {
    pad(4);
    store(out + at, static_cast<uint32_t>(length + 1));
    copy_bytes(out + at + 4, bytes, length);
    out[at + 4 + length] = 0;
    at += static_cast<uint32_t>(length + 5);
  };
  put_text(key, key_length);
  pad(4);
  store(out + at, kind);
  at += 4;
  if (kind == RT_TK_STRING) {
    store(out + at, uint32_t{0});  // the bound
    at += 4;
    put_text(text, text_length);
  } else if (width != 0) {
    pad(width);
    const auto *value = static_cast<const uint8_t *>(any.value);
    switch (width) {
      case 1: out[at] = kind == RT_TK_BOOLEAN ? static_cast<uint8_t>(value[0] != 0) : value[0]; break;
      case 2: {
        uint16_t v;
        std::memcpy(&v, value, 2);
        store(out + at, v);
        break;
      }
      case 4: {
        uint32_t v;
        std::memcpy(&v, value, 4);
        store(out + at, v);
        break;
      }
      default: {
        uint64_t v;
        std::memcpy(&v, value, 8);
        store(out + at, v);
        break;
      }
    }
    at += width;
  }
  b->count = at;
  return true;
}

// Writes n KeyedAny records in one loop, with the bytes and errors of the
// member walk: entries of the common kinds in place, anything else as the
// walk would, one structure level down. The caller has checked that the
// levels an entry adds stay within the nesting bounds.
void encode_keyed_anys(rt_buffer *b, const KeyedAny *entries, uint32_t n) {
  for (uint32_t i = 0; i < n && b->error == RT_CODEC_OK; ++i) {
    const KeyedAny &entry = entries[i];
    if (put_plain_entry(b, entry)) continue;
    if (!Writer{b, 0}.put_string(entry.key)) return;
    ++b->depth;
    code_value(b, &TC_any, const_cast<rt_any *>(&entry.value));
    --b->depth;
  }
}

// Writes the value of a plain any whose TypeCode has just been written,
// without going back through code_value; false for a kind it leaves to it.
bool encode_plain_value(rt_buffer *b, const rt_typecode *tc, const void *value) {
  Writer w{b, 0};
  const auto bits_of = [value](auto bits) {
    std::memcpy(&bits, value, sizeof bits);
    return bits;
  };
  if (tc->tc_kind == RT_TK_STRING) {
    if (tc->value_size != static_cast<int32_t>(sizeof(char *))) return false;
    w.put_string(*static_cast<char *const *>(value));
    return true;
  }
  const PlainKind plain = plain_kind(static_cast<uint32_t>(tc->tc_kind));
  if (plain.tc == nullptr || tc->value_size != static_cast<int32_t>(plain.width)) return false;
  switch (plain.width) {
    case 1: {
      const uint8_t octet = *static_cast<const uint8_t *>(value);
      w.put(static_cast<uint8_t>(tc->tc_kind == RT_TK_BOOLEAN ? octet != 0 : octet));
      return true;
    }
    case 2: w.put(bits_of(uint16_t{})); return true;
    case 4: w.put(bits_of(uint32_t{})); return true;
    default: w.put(bits_of(uint64_t{})); return true;
  }
}

// s may be NULL for a plain_any.
void code_any(rt_buffer *b, Session *s, rt_any *any) {
  DepthGuard depth(b, DepthGuard::kAny);
  if (!depth.ok()) return;
  if (is_encoding(b)) {
    const rt_typecode *tc = complete(any->type);
    if (tc == nullptr) {
      Writer{b, 0}.put(static_cast<uint32_t>(RT_TK_NULL));
      return;
    }
    if (s == nullptr) {
      Writer w{b, 0};
      w.put(static_cast<uint32_t>(tc->tc_kind));
      if (tc->tc_kind == RT_TK_STRING) w.put(uint32_t{0});
    } else {
      encode_typecode(b, *s, tc);
    }
    if (b->error != RT_CODEC_OK || !carries_value(tc)) return;
    if (any->value == nullptr && tc->value_size > 0) {
      set_error(b, RT_CODEC_NULL);
      return;
    }
    if (s == nullptr && encode_plain_value(b, tc, any->value)) return;
    code_value(b, tc, any->value);
    return;
  }
  if (decode_plain_any(b, *s, any)) return;
  const rt_typecode *tc = decode_typecode(b, *s);
  if (tc == nullptr) return;
  tc = complete(tc);
  if (!carries_value(tc) || tc->value_size <= 0) {
    if (carries_value(tc)) code_value(b, tc, nullptr);
    if (b->error == RT_CODEC_OK) *any = rt_any{tc, nullptr};
    return;
  }
  void *block = rt_calloc(1, static_cast<std::size_t>(tc->value_size));
  *any = rt_any{tc, block};
  code_value(b, tc, block);
  if (b->error != RT_CODEC_OK) {
    rt_free_generic(block, tc);
    rt_free(block);
    *any = rt_any{nullptr, nullptr};
  }
}

// ---- structures -------------------------------------------------------------------

void code_struct_members(rt_buffer *b, const rt_typecode *tc, void *value) {
  DepthGuard depth(b);
  if (!depth.ok()) return;
  auto *base = static_cast<uint8_t *>(value);
  uint32_t count = tc_member_count(tc);
  for (uint32_t i = 0; i < count && b->error == RT_CODEC_OK; ++i) {
    code_value(b, tc_member_type(tc, i), base + tc_member_offset(tc, i));
  }
}

}  // namespace

// ---- shared pieces --------------------------------------------------------------------

namespace {

bool describes_keyed_any(const rt_typecode *elem) {
  if (elem->tc_kind != RT_TK_STRUCT || elem->value_size != static_cast<int32_t>(sizeof(KeyedAny)) ||
      tc_member_count(elem) != 2) {
    return false;
  }
  const rt_typecode *key = complete(tc_member_type(elem, 0));
  const rt_typecode *value = complete(tc_member_type(elem, 1));
  return key != nullptr && value != nullptr && key->tc_kind == RT_TK_STRING &&
         key->value_size == static_cast<int32_t>(sizeof(char *)) && value->tc_kind == RT_TK_ANY &&
         value->value_size == static_cast<int32_t>(sizeof(rt_any)) && tc_member_offset(elem, 0) == 0 &&
         tc_member_offset(elem, 1) == offsetof(KeyedAny, value);
}

// The answer for the TypeCode asked about last. TypeCodes are records that
// outlive every value of theirs; the parameters are part of the key so that
// a record rebuilt in the same place is looked at again.
struct KeyedAnswer {
  const rt_typecode *tc = nullptr;
  const rt_tc_param *params = nullptr;
  int32_t param_count = 0;
  bool keyed = false;
};
[[gnu::tls_model("initial-exec")]] thread_local KeyedAnswer tls_keyed;

}  // namespace

bool is_keyed_any(const rt_typecode *elem) {
  KeyedAnswer &last = tls_keyed;
  if (last.tc == elem && last.params == elem->params && last.param_count == elem->param_count) {
    return last.keyed;
  }
  const bool keyed = describes_keyed_any(elem);
  last = KeyedAnswer{elem, elem->params, elem->param_count, keyed};
  return keyed;
}

bool Writer::grow(uint64_t n) {
  uint64_t need = uint64_t{b->count} + n;
  if (need > std::numeric_limits<uint32_t>::max()) {
    set_error(b, RT_CODEC_TOO_LARGE);
    return false;
  }
  if (need <= b->capacity) return true;
  uint64_t cap = b->capacity < kInitialCapacity ? kInitialCapacity : b->capacity;
  while (cap < need) cap *= 2;
  if (cap > std::numeric_limits<uint32_t>::max()) cap = std::numeric_limits<uint32_t>::max();
  b->bytes = static_cast<uint8_t *>(rt_realloc(b->bytes, cap));
  b->capacity = static_cast<uint32_t>(cap);
  return true;
}

bool Writer::put_string(const char *text) {
  std::size_t len = text == nullptr ? 0 : std::strlen(text);
  if (len >= std::numeric_limits<uint32_t>::max() - 8) {
    set_error(b, RT_CODEC_TOO_LARGE);
    return false;
  }
  const auto n = static_cast<uint32_t>(len);
  const uint32_t pad = (4 - (b->count - base) % 4) % 4;
  if (!reserve(uint64_t{pad} + n + 5)) return false;
  uint8_t *p = b->bytes + b->count;
  for (uint32_t i = 0; i < pad; ++i) p[i] = 0;
  p += pad;
  uint32_t wire = n + 1;
  if constexpr (!kHostLittle) wire = bswap(wire);
  std::memcpy(p, &wire, 4);
  copy_bytes(p + 4, text, n);
  p[4 + n] = 0;
  b->count += pad + n + 5;
  return true;
}

bool Reader::get_string_view(std::string_view &out) {
  uint32_t n = 0;
  if (!get(n)) return false;
  if (n == 0) return fail(RT_CODEC_BAD_STRING);
  if (n > left()) return fail(RT_CODEC_BAD_LENGTH);
  const auto *text = reinterpret_cast<const char *>(data + pos);
  if (text[n - 1] != '\0' || std::memchr(text, '\0', n - 1) != nullptr) {
    return fail(RT_CODEC_BAD_STRING);
  }
  out = std::string_view(text, n - 1);
  pos += n;
  return true;
}

SessionScope::SessionScope(rt_buffer *b) : previous_(tls_session), active_(&own_) {
  if (previous_ != nullptr && previous_->buf == b) {
    active_ = previous_;
    return;
  }
  own_.buf = b;
  tls_session = &own_;
  installed_ = true;
  if (previous_ == nullptr && !tls_vectors_gone) {
    own_.marks.swap(tls_marks);
    own_.plain.swap(tls_plain);
    tls_vectors_end.armed = true;
    borrowed_ = true;
  }
}

SessionScope::~SessionScope() {
  if (!installed_) return;
  tls_session = previous_;
  if (!borrowed_ || tls_vectors_gone) return;
  if (own_.marks.capacity() <= kMarksKept) {
    own_.marks.clear();
    own_.marks.swap(tls_marks);
  }
  if (own_.plain.capacity() <= kPlainKept) {
    own_.plain.clear();
    own_.plain.swap(tls_plain);
  }
}

void mark_plain_first(Session &s, uint32_t pos, const rt_typecode *tc) {
  if (pos % 4 != 0) {
    s.marks.push_back(TcMark{pos, tc});
    return;
  }
  const std::size_t word = pos / 256;
  if (s.plain.size() <= word) {
    // Positions never pass the end of the input.
    const std::size_t words = s.buf != nullptr ? s.buf->count / 256 + 1 : 0;
    s.plain.resize(words > word ? words : word + 1, 0);
  }
  s.plain[word] |= uint64_t{1} << (pos / 4 % 64);
}

uint8_t *acquire_staging(std::size_t bytes) {
  Staging &staging = tls_staging;
  if (staging.busy || bytes > kStagingLimit) return nullptr;
  if (staging.bytes == nullptr) {
    // The area is the runtime's own and never handed out.
    staging.bytes = static_cast<uint8_t *>(std::malloc(kStagingLimit));
    if (staging.bytes == nullptr) return nullptr;
    tls_staging_end.armed = true;  // registers the thread-exit destructor
  }
  staging.busy = true;
  return staging.bytes;
}

void release_staging() { tls_staging.busy = false; }

uint32_t min_wire_size(const rt_typecode *tc) {
  struct Walk {
    static uint64_t size(const rt_typecode *t, int depth) {
      t = complete(t);
      if (t == nullptr || depth > kMaxNesting) return 0;
      switch (t->tc_kind) {
        case RT_TK_STRING: return 5;           // length and the NUL
        case RT_TK_ANY:
        case RT_TK_SEQUENCE: return 4;         // kind or count
        case RT_TK_OBJREF: return 9;           // "" and no profiles
        case RT_TK_BOOLEAN: return 1;
        case RT_TK_STRUCT:
        case RT_TK_EXCEPT: {
          uint64_t sum = 0;
          uint32_t n = tc_member_count(t);
          for (uint32_t i = 0; i < n && sum < 1024; ++i) sum += size(tc_member_type(t, i), depth + 1);
          return sum;
        }
        default: return static_cast<uint64_t>(prim_width(t->tc_kind));
      }
    }
  };
  uint64_t n = Walk::size(tc, 0);
  return n == 0 ? 1 : static_cast<uint32_t>(n > 1024 ? 1024 : n);
}

void code_value(rt_buffer *b, const rt_typecode *tc, void *value) {
  if (b->error != RT_CODEC_OK) return;
  tc = complete(tc);
  if (tc == nullptr) {
    set_error(b, RT_CODEC_NULL);
    return;
  }
  if (value == nullptr && tc->value_size > 0 && carries_value(tc)) {
    set_error(b, RT_CODEC_NULL);
    return;
  }
  switch (tc->tc_kind) {
    case RT_TK_NULL:
    case RT_TK_VOID: return;
    case RT_TK_SHORT:
    case RT_TK_USHORT: code_prim(b, static_cast<uint16_t *>(value)); return;
    case RT_TK_LONG:
    case RT_TK_ULONG: code_prim(b, static_cast<uint32_t *>(value)); return;
    case RT_TK_LONGLONG:
    case RT_TK_ULONGLONG: code_prim(b, static_cast<uint64_t *>(value)); return;
    case RT_TK_FLOAT: code_bits<uint32_t>(b, static_cast<float *>(value)); return;
    case RT_TK_DOUBLE: code_bits<uint64_t>(b, static_cast<double *>(value)); return;
    case RT_TK_BOOLEAN: code_boolean(b, static_cast<uint8_t *>(value)); return;
    case RT_TK_CHAR:
    case RT_TK_OCTET: code_prim(b, static_cast<uint8_t *>(value)); return;
    case RT_TK_STRING: code_string(b, static_cast<char **>(value)); return;
    case RT_TK_ANY: {
      if (plain_any(b, static_cast<rt_any *>(value))) {
        code_any(b, nullptr, static_cast<rt_any *>(value));
        return;
      }
      if (tls_session != nullptr && tls_session->buf == b) {
        code_any(b, tls_session, static_cast<rt_any *>(value));
        return;
      }
      SessionScope scope(b);
      code_any(b, &scope.session(), static_cast<rt_any *>(value));
      return;
    }
    case RT_TK_OBJREF: rt_code_object(b, value); return;
    case RT_TK_SEQUENCE: code_sequence(b, static_cast<rt_seq *>(value), tc); return;
    case RT_TK_STRUCT:
    case RT_TK_EXCEPT:
      if (tc->codec != nullptr && tc->codec != &rt_code_placeholder) {
        tc->codec(b, value);
      } else {
        code_struct_members(b, tc, value);
      }
      return;
    default: set_error(b, RT_CODEC_UNSUPPORTED); return;
  }
}

}  // namespace zel::rt::cdr

using namespace zel::rt::cdr;

namespace {

// The common entry of the exported operations: NULL buffers and values, and
// a buffer already in error, do nothing.
bool usable(rt_buffer *buf, const void *value) {
  if (buf == nullptr) return false;
  if (buf->error != RT_CODEC_OK) return false;
  if (value == nullptr) {
    set_error(buf, RT_CODEC_NULL);
    return false;
  }
  return true;
}

int32_t result(const rt_buffer *buf) { return buf == nullptr ? RT_CODEC_NULL : buf->error; }

}  // namespace

extern "C" {

ZEL_API rt_buffer *rt_encode_buffer_new(void) {
  auto *buf = static_cast<rt_buffer *>(rt_calloc(1, sizeof(rt_buffer)));
  buf->bytes = static_cast<uint8_t *>(rt_malloc(kInitialCapacity));
  buf->capacity = kInitialCapacity;
  buf->bytes[0] = 1;
  buf->count = 1;
  buf->position = 1;
  buf->little_endian = 1;
  buf->direction = RT_ENCODE;
  return buf;
}

ZEL_API rt_buffer *rt_decode_buffer_new(const void *bytes, uint32_t count) {
  auto *buf = static_cast<rt_buffer *>(rt_calloc(1, sizeof(rt_buffer)));
  buf->bytes = static_cast<uint8_t *>(const_cast<void *>(bytes));
  buf->count = count;
  buf->capacity = count;
  buf->direction = RT_DECODE;
  buf->little_endian = 1;
  if (count == 0) {
    buf->error = RT_CODEC_TRUNCATED;
  } else if (bytes == nullptr) {
    buf->error = RT_CODEC_NULL;
  } else if (buf->bytes[0] > 1) {
    buf->error = RT_CODEC_BAD_ORDER;
  } else {
    buf->little_endian = buf->bytes[0];
    buf->position = 1;
  }
  return buf;
}

ZEL_API void rt_buffer_free(rt_buffer *buf) {
  if (buf == nullptr) return;
  if (buf->direction == RT_ENCODE) rt_free(buf->bytes);
  rt_free(buf);
}

ZEL_API int32_t rt_marshal_item(rt_buffer *buf, const rt_typecode *tc, void *value) {
  if (!usable(buf, value)) return result(buf);
  tc = zel::rt::complete(tc);
  if (tc == nullptr) return set_error(buf, RT_CODEC_NULL);
  SessionScope scope(buf);
  const bool decoding = buf->direction == RT_DECODE;
  const int32_t depth = buf->depth;
  const int32_t value_depth = buf->value_depth;
  auto discard = [&] {
    rt_free_generic(value, tc);
    if (tc->value_size > 0) std::memset(value, 0, static_cast<std::size_t>(tc->value_size));
  };
  try {
    code_value(buf, tc, value);
  } catch (...) {
    buf->depth = depth;
    buf->value_depth = value_depth;
    if (decoding) discard();
    throw;
  }
  if (decoding && buf->error != RT_CODEC_OK) discard();
  return buf->error;
}

ZEL_API int32_t rt_code_struct_begin(rt_buffer *buf) {
  if (buf == nullptr || buf->error != RT_CODEC_OK) return result(buf);
  if (++buf->depth > kMaxNesting) set_error(buf, RT_CODEC_TOO_DEEP);
  return buf->error;
}

ZEL_API int32_t rt_code_struct_end(rt_buffer *buf) {
  if (buf == nullptr || buf->error != RT_CODEC_OK) return result(buf);
  if (buf->depth > 0) --buf->depth;
  return buf->error;
}

ZEL_API int32_t rt_code_string(rt_buffer *buf, char **value) {
  if (usable(buf, value)) code_string(buf, value);
  return result(buf);
}

ZEL_API int32_t rt_code_long(rt_buffer *buf, int32_t *value) {
  if (usable(buf, value)) code_prim(buf, reinterpret_cast<uint32_t *>(value));
  return result(buf);
}

ZEL_API int32_t rt_code_ulong(rt_buffer *buf, uint32_t *value) {
  if (usable(buf, value)) code_prim(buf, value);
  return result(buf);
}

ZEL_API int32_t rt_code_short(rt_buffer *buf, int16_t *value) {
  if (usable(buf, value)) code_prim(buf, reinterpret_cast<uint16_t *>(value));
  return result(buf);
}

ZEL_API int32_t rt_code_boolean(rt_buffer *buf, uint8_t *value) {
  if (usable(buf, value)) code_boolean(buf, value);
  return result(buf);
}

ZEL_API int32_t rt_code_octet(rt_buffer *buf, uint8_t *value) {
  if (usable(buf, value)) code_prim(buf, value);
  return result(buf);
}

ZEL_API int32_t rt_code_any(rt_buffer *buf, rt_any *value) {
  if (!usable(buf, value)) return result(buf);
  if (plain_any(buf, value)) {
    code_any(buf, nullptr, value);
  } else if (tls_session != nullptr && tls_session->buf == buf) {
    code_any(buf, tls_session, value);
  } else {
    SessionScope scope(buf);
    code_any(buf, &scope.session(), value);
  }
  return buf->error;
}

ZEL_API int32_t rt_code_sequence(rt_buffer *buf, rt_seq *value, const rt_typecode *tc) {
  if (!usable(buf, value)) return result(buf);
  tc = zel::rt::complete(tc);
  if (tc == nullptr) return set_error(buf, RT_CODEC_NULL);
  if (tc->tc_kind != RT_TK_SEQUENCE) return set_error(buf, RT_CODEC_UNSUPPORTED);
  code_sequence(buf, value, tc);
  return result(buf);
}

ZEL_API int32_t rt_code_XOpenMessage(rt_buffer *buf, rt_XOpenMessage *value) {
  return rt_code_sequence(buf, value, &rt_tc_XOpenMessage);
}

ZEL_API int32_t rt_code_placeholder(rt_buffer *buf, void *) {
  if (buf == nullptr) return RT_CODEC_NULL;
  return set_error(buf, RT_CODEC_UNSUPPORTED);
}

ZEL_API int32_t rt_typecode_encode(const rt_typecode *tc, uint8_t **bytes, uint32_t *count) {
  if (tc == nullptr || bytes == nullptr || count == nullptr) return RT_CODEC_NULL;
  struct Free {
    void operator()(rt_buffer *b) const noexcept { rt_buffer_free(b); }
  };
  const std::unique_ptr<rt_buffer, Free> buf(rt_encode_buffer_new());
  {
    SessionScope scope(buf.get());
    // After the order octet and its padding, where the TypeCode of a
    // top-level any goes.
    Writer{buf.get(), 0}.align(4);
    encode_typecode(buf.get(), scope.session(), tc);
  }
  if (buf->error != RT_CODEC_OK) return buf->error;
  *count = buf->count - 4;
  *bytes = static_cast<uint8_t *>(rt_malloc(*count));
  std::memcpy(*bytes, buf->bytes + 4, *count);
  return RT_CODEC_OK;
}

ZEL_API const char *rt_codec_strerror(int32_t code) {
  switch (code) {
    case RT_CODEC_OK: return "no error";
    case RT_CODEC_TRUNCATED: return "input truncated";
    case RT_CODEC_BAD_LENGTH: return "length or count exceeds the input";
    case RT_CODEC_BAD_STRING: return "malformed string";
    case RT_CODEC_BAD_TYPECODE: return "malformed or unsupported TypeCode";
    case RT_CODEC_UNKNOWN_TYPE: return "unknown type id";
    case RT_CODEC_TOO_DEEP: return "nesting too deep";
    case RT_CODEC_BAD_ORDER: return "bad byte-order octet";
    case RT_CODEC_BAD_VALUE: return "value out of range for its type";
    case RT_CODEC_UNSUPPORTED: return "kind not supported by the codec";
    case RT_CODEC_NULL: return "NULL buffer, TypeCode or value";
    case RT_CODEC_TOO_LARGE: return "encoding larger than 4 GiB";
    case RT_CODEC_TYPE_MISMATCH: return "type id known with a different layout";
    default: return "unknown codec error";
  }
}

}  // extern "C"

// runtime/codec_impl.h - what the codec's source files share: the byte
// reader and writer, nesting guards and the per-call session that carries
// TypeCode positions (for indirections) and encoded TypeCodes (memo).
#ifndef ZEL_RUNTIME_CODEC_IMPL_H
#define ZEL_RUNTIME_CODEC_IMPL_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <zel/codec.h>
#include <zel/types.h>

namespace zel::rt::cdr {

inline int32_t set_error(rt_buffer *b, int32_t code) {
  if (b->error == RT_CODEC_OK) b->error = code;
  return b->error;
}

constexpr bool kHostLittle = std::endian::native == std::endian::little;

inline uint8_t bswap(uint8_t v) { return v; }
inline uint16_t bswap(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t bswap(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t bswap(uint64_t v) { return __builtin_bswap64(v); }

// Copies n bytes. Keys and short texts are a few bytes long: two
// overlapping words copy them without a library call.
inline void copy_bytes(void *dst, const void *src, std::size_t n) {
  if (n >= 8 && n <= 16) {
    uint64_t head, tail;
    std::memcpy(&head, src, 8);
    std::memcpy(&tail, static_cast<const char *>(src) + n - 8, 8);
    std::memcpy(dst, &head, 8);
    std::memcpy(static_cast<char *>(dst) + n - 8, &tail, 8);
  } else if (n != 0) {
    std::memcpy(dst, src, n);
  }
}

// Appends at b->count. Alignment is counted from base, the position of the
// byte-order octet of the encapsulation being written (0 at top level).
struct Writer {
  rt_buffer *b;
  uint32_t base;

  bool ok() const { return b->error == RT_CODEC_OK; }
  // Room for n more bytes; the buffer doubles so appends stay amortised O(1).
  bool reserve(uint64_t n) {
    if (b->error != RT_CODEC_OK) return false;
    return uint64_t{b->count} + n <= b->capacity || grow(n);
  }
  bool grow(uint64_t n);
  uint8_t *take(uint32_t n) {
    if (!reserve(n)) return nullptr;
    uint8_t *p = b->bytes + b->count;
    b->count += n;
    return p;
  }
  bool align(uint32_t n) {
    uint32_t pad = (n - (b->count - base) % n) % n;
    if (pad == 0) return ok();
    uint8_t *p = take(pad);
    if (p == nullptr) return false;
    std::memset(p, 0, pad);
    return true;
  }
  // T is one of the unsigned integer types. Padding and value share one
  // capacity check: this is the hot path of every encoding.
  template <typename T>
  bool put(T v) {
    const uint32_t pad = (sizeof(T) - (b->count - base) % sizeof(T)) % sizeof(T);
    if (!reserve(uint64_t{pad} + sizeof(T))) return false;
    uint8_t *p = b->bytes + b->count;
    for (uint32_t i = 0; i < pad; ++i) p[i] = 0;
    if constexpr (!kHostLittle) v = bswap(v);
    std::memcpy(p + pad, &v, sizeof(T));
    b->count += pad + static_cast<uint32_t>(sizeof(T));
    return true;
  }
  bool put_bytes(const void *src, uint32_t n) {
    if (n == 0) return ok();
    uint8_t *p = take(n);
    if (p == nullptr) return false;
    std::memcpy(p, src, n);
    return true;
  }
  // A NULL text travels as "".
  bool put_string(const char *text);
};

// Reads a window [pos, end) of data. Inside a TypeCode encapsulation every
// structural fault is reported as a malformed TypeCode.
struct Reader {
  const uint8_t *data;
  uint32_t pos;
  uint32_t end;
  uint32_t base;
  bool little;
  bool in_typecode;
  int32_t *error;

  bool ok() const { return *error == RT_CODEC_OK; }
  bool fail(int32_t code) {
    if (*error == RT_CODEC_OK) *error = in_typecode ? RT_CODEC_BAD_TYPECODE : code;
    return false;
  }
  uint32_t left() const { return end - pos; }
  bool need(uint32_t n) { return ok() && (left() >= n || fail(RT_CODEC_TRUNCATED)); }
  bool align(uint32_t n) {
    uint32_t pad = (n - (pos - base) % n) % n;
    if (!need(pad)) return false;
    pos += pad;
    return true;
  }
  template <typename T>
  bool get(T &out) {
    if (!align(sizeof(T)) || !need(sizeof(T))) return false;
    T v;
    std::memcpy(&v, data + pos, sizeof(T));
    pos += sizeof(T);
    if (little != kHostLittle) v = bswap(v);
    out = v;
    return true;
  }
  // A string's bytes without its NUL, still inside the input.
  bool get_string_view(std::string_view &out);
};

inline Reader top_reader(rt_buffer *b) {
  return Reader{b->bytes, b->position, b->count, 0, b->little_endian != 0, false, &b->error};
}

// Nesting is bounded twice. Values held in anys nest at most
// RT_CODEC_MAX_DEPTH deep: that is what a user counts, a property list in an
// entry of a property list being one level down. The structures, sequences,
// object references and TypeCodes in between add levels of their own (three
// per property-list level, a few more for a TypeCode being written); all of
// them together are bounded by kMaxNesting, which keeps the recursion short
// for values made only of sequences or TypeCodes. It stays below the depth
// the copy, free and equality walks accept (generic.cc), so whatever decodes
// can be copied, compared and released.
inline constexpr int32_t kMaxNesting = 3 * RT_CODEC_MAX_DEPTH + 8;

// Counts one level of nesting for as long as it lives; an any's level also
// counts towards RT_CODEC_MAX_DEPTH.
class DepthGuard {
 public:
  enum Kind { kStructure, kAny };
  explicit DepthGuard(rt_buffer *b, Kind kind = kStructure) : b_(b), any_(kind == kAny) {
    if (++b_->depth > kMaxNesting) set_error(b_, RT_CODEC_TOO_DEEP);
    if (any_ && ++b_->value_depth > RT_CODEC_MAX_DEPTH) set_error(b_, RT_CODEC_TOO_DEEP);
  }
  ~DepthGuard() {
    --b_->depth;
    if (any_) --b_->value_depth;
  }
  DepthGuard(const DepthGuard &) = delete;
  DepthGuard &operator=(const DepthGuard &) = delete;
  bool ok() const { return b_->error == RT_CODEC_OK; }

 private:
  rt_buffer *b_;
  bool any_;
};

// State kept for one top-level rt_marshal_item call (or one lone rt_code_any).
struct TcMark {
  uint32_t pos;  // absolute position of the TypeCode's kind word
  const rt_typecode *tc;
};
struct Session {
  rt_buffer *buf = nullptr;
  std::vector<TcMark> marks;                                 // decoding
  // Decoding: the top-level TypeCodes of plain kinds (a primitive or a
  // string, one per entry of a list of anys) as one bit per 4-byte position
  // rather than a 16-byte mark each, which would cost up to four times the
  // input; an indirection to one re-reads its kind word.
  std::vector<uint64_t> plain;
  std::unordered_map<const rt_typecode *, std::string> memo; // encoding
  // The memo entry used last (entries of a map never move).
  const rt_typecode *last_tc = nullptr;
  const std::string *last_bytes = nullptr;
};

// Records a top-level TypeCode of a plain kind read at pos. The bits are
// sized for the whole input on the first mark of a call, so every later
// mark is one test and one store.
void mark_plain_first(Session &s, uint32_t pos, const rt_typecode *tc);
inline void mark_plain(Session &s, uint32_t pos, const rt_typecode *tc) {
  const std::size_t word = pos / 256;
  if (pos % 4 != 0 || word >= s.plain.size()) [[unlikely]] {
    mark_plain_first(s, pos, tc);
    return;
  }
  s.plain[word] |= uint64_t{1} << (pos / 4 % 64);
}

inline bool is_plain_mark(const Session &s, int64_t pos) {
  if (pos < 0 || pos % 4 != 0) return false;
  const auto word = static_cast<std::size_t>(pos / 256);
  return word < s.plain.size() && (s.plain[word] >> (pos / 4 % 64) & 1) != 0;
}

// Installs a session for b unless one for b is already active on this thread.
class SessionScope {
 public:
  explicit SessionScope(rt_buffer *b);
  ~SessionScope();
  SessionScope(const SessionScope &) = delete;
  SessionScope &operator=(const SessionScope &) = delete;
  Session &session() { return *active_; }

 private:
  Session own_;
  Session *previous_;
  Session *active_;
  bool installed_ = false;
  bool borrowed_ = false;  // own_ holds the thread's kept vectors
};

// codec.cc
void code_value(rt_buffer *b, const rt_typecode *tc, void *value);

// A structure of a string and an any, as a C compiler lays it out: the
// entry of a property list.
struct KeyedAny {
  char *key;
  rt_any value;
};

// Whether elem describes KeyedAny records, which the codec, the copy and the
// release walk in loops of their own. A structure's own codec, where it has
// one, is not asked: whatever it is, it must code the members in order, as
// a peer decodes a structure held in an any by its members alone.
bool is_keyed_any(const rt_typecode *elem);

// A per-thread area for the element records of one list, the largest being
// kStagingLimit bytes: lists are decoded and copied into it before their
// buffer is allocated, and moved into it before their buffer is released
// (see codec.cc). NULL when the records do not fit or the area is in use (a
// list inside a list); a non-NULL area is given back with release_staging.
constexpr std::size_t kStagingLimit = 64 * 1024;
uint8_t *acquire_staging(std::size_t bytes);
void release_staging();
// The fewest bytes a value of tc can take on the wire (at least 1), used to
// bound counts before allocating.
uint32_t min_wire_size(const rt_typecode *tc);

// typecode_cdr.cc: whether tc travels as its kind word alone (or with a
// string's bound), needing no session.
bool is_plain_typecode(const rt_typecode *tc);
// The TypeCode of an any at the buffer's position.
void encode_typecode(rt_buffer *b, Session &s, const rt_typecode *tc);
// The record the wire TypeCode resolves to, or NULL with the error set.
const rt_typecode *decode_typecode(rt_buffer *b, Session &s);

}  // namespace zel::rt::cdr

#endif  // ZEL_RUNTIME_CODEC_IMPL_H

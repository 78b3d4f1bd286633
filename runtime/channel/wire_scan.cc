/*
 * Walks the encoded bytes with a single forward cursor and hands out views into them, so the input
 * must outlive what was read. The reads build on one another: align and ulong move the cursor,
 * string and type rest on ulong, and value needs the kind and width that type has just found. A
 * failed check sets bad_, which nothing clears, and later word reads then fail as well.
 */
#include "runtime/channel/wire_scan.h"

#include <algorithm>
#include <cstring>

namespace zel::wire::scan {
namespace {

// TypeCode kinds (<zel/types.h>): the scan needs the numbers only.
enum : uint32_t {
  kNull = 0, kVoid = 1, kShort = 2, kLong = 3, kUshort = 4, kUlong = 5, kFloat = 6,
  kDouble = 7, kBoolean = 8, kChar = 9, kOctet = 10, kObjref = 14, kStruct = 15,
  kUnion = 16, kEnum = 17, kString = 18, kSequence = 19, kArray = 20, kAlias = 21,
  kExcept = 22, kLongLong = 23, kULongLong = 24,
};

// The kinds whose parameters are one encapsulation (a length, then that
// many bytes): the only complex ones a known type can be.
bool encapsulated(uint32_t kind) {
  switch (kind) {
    case kObjref: case kStruct: case kUnion: case kEnum: case kSequence: case kArray:
    case kAlias: case kExcept:
      return true;
    default:
      return false;
  }
}

}  // namespace

Reader::Reader(std::span<const uint8_t> input, std::span<const KnownType> types)
    : data_(input.data()), size_(static_cast<uint32_t>(input.size())), types_(types) {
  // Inputs of 4 GiB or more are not codec encodings.
  if (input.empty() || input.size() > UINT32_MAX || data_[0] > 1) {
    bad_ = true;
    return;
  }
  little_ = data_[0] == 1;
}

bool Reader::align(uint32_t n) {
  // Padding counts from the byte-order octet at position 0: from 5, aligning to 4 skips 3 bytes;
  // from 8, the outer remainder makes it 0.
  const uint32_t pad = (n - pos_ % n) % n;
  if (pad > left()) return fail();
  pos_ += pad;
  return true;
}

bool Reader::ulong(uint32_t &out) {
  if (bad_ || !align(4) || left() < 4) return fail();
  uint32_t v = 0;
  std::memcpy(&v, data_ + pos_, 4);
  if (little_ != (std::endian::native == std::endian::little)) v = __builtin_bswap32(v);
  pos_ += 4;
  out = v;
  return true;
}

bool Reader::string(std::string_view &out) {
  uint32_t n = 0;
  if (!ulong(n) || n == 0 || n > left()) return fail();
  const auto *text = reinterpret_cast<const char *>(data_ + pos_);
  // The count includes the closing NUL, so "abc" has n = 4 and an empty string n = 1. An earlier
  // NUL is refused because the view and a C string at the same place would differ in length.
  if (text[n - 1] != '\0' || std::memchr(text, '\0', n - 1) != nullptr) return fail();
  out = std::string_view(text, n - 1);
  pos_ += n;
  return true;
}

bool Reader::type(Value &v, uint32_t &width) {
  if (!align(4)) return false;
  // Taken after aligning, so that the comparison below starts at the kind word and not in padding.
  const uint32_t at = pos_;
  uint32_t kind = 0;
  if (!ulong(kind)) return false;
  v = Value{};
  width = 0;
  switch (kind) {
    case kNull: case kVoid: v.kind = Kind::kEmpty; return true;
    case kLong: v.kind = Kind::kLong; width = 4; return true;
    case kBoolean: v.kind = Kind::kBoolean; width = 1; return true;
    case kShort: case kUshort: v.kind = Kind::kOther; width = 2; return true;
    case kUlong: case kFloat: v.kind = Kind::kOther; width = 4; return true;
    case kDouble: case kLongLong: case kULongLong: v.kind = Kind::kOther; width = 8; return true;
    case kChar: case kOctet: v.kind = Kind::kOther; width = 1; return true;
    case kString: {
      uint32_t bound = 0;  // not looked at, as in the decoder
      v.kind = Kind::kString;
      return ulong(bound);
    }
    default: break;
  }
  uint32_t length = 0;
  if (!encapsulated(kind) || !ulong(length) || length > left()) return fail();
  // Spans kind word, length word and encapsulation. With the kind at 20, the cursor is now at 28;
  // a length of 40 gives 28 + 40 - 20 = 48 bytes to compare.
  const std::span<const uint8_t> bytes(data_ + at, pos_ + length - at);
  for (const KnownType &t : types_) {
    if (t.bytes.size() == bytes.size() && std::memcmp(t.bytes.data(), bytes.data(), bytes.size()) == 0) {
      v.kind = t.kind;
      pos_ += length;
      return true;
    }
  }
  return fail();
}

bool Reader::value(Value &v, uint32_t width) {
  switch (v.kind) {
    case Kind::kEmpty:
      return true;
    case Kind::kString:
      return string(v.text);
    case Kind::kOctets: {
      uint32_t n = 0;
      if (!ulong(n) || n > left()) return fail();
      v.octets = std::span<const uint8_t>(data_ + pos_, n);
      pos_ += n;
      return true;
    }
    case Kind::kLong: {
      uint32_t bits = 0;
      if (!ulong(bits)) return false;
      v.number = static_cast<int32_t>(bits);
      return true;
    }
    case Kind::kBoolean:
      if (left() < 1 || data_[pos_] > 1) return fail();
      v.number = data_[pos_++];
      return true;
    case Kind::kOther:
      // Noted for wide(): such a value's padding depends on its position modulo 8, so moving the
      // bytes by 4 would break it.
      if (width == 8) wide_ = true;
      if (!align(width) || left() < width) return fail();
      pos_ += width;
      return true;
    // Lists are read by the on_list callback of properties, so one arriving here is a failure.
    case Kind::kList:
      break;
  }
  return fail();
}

uint32_t Reader::entries_ahead() const {
  const uint32_t at = pos_ + (4 - pos_ % 4) % 4;
  // Testing at against size_ first keeps the unsigned subtraction from wrapping. The cursor stays
  // put, and a claimed count of 1000000 with 3200 bytes left yields 100.
  if (bad_ || at > size_ || size_ - at < 4) return 0;
  uint32_t n = 0;
  std::memcpy(&n, data_ + at, 4);
  if (little_ != (std::endian::native == std::endian::little)) n = __builtin_bswap32(n);
  return std::min(n, (size_ - at) / 32);
}

}  // namespace zel::wire::scan

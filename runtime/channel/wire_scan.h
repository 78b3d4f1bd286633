// runtime/channel/wire_scan.h - reading an encoded table of contents in
// place: the keys of a list of property lists and the values of the kinds a
// table holds, as views into the bytes, without decoding the lists.
//
// A gateway reads every entry of a table of contents twice per method, once
// from its toc file and once from the table the method sends back, but
// needs only a few fields of each; decoding tens of thousands of entries
// into lists (a block per key and per value) and releasing them is most of
// the time before the first block goes out.
//
// The scan is a fast path, never a judge. It reads the common form of the
// codec's bytes (docs/codec.md): byte-order octet first, values of the
// primitive kinds and strings, and values whose TypeCode is byte for byte
// one of the complex types it is given. Whatever else it meets (another
// TypeCode, an indirection, a malformed string, a count larger than the
// input, a boolean that is not 0 or 1), it answers false, and the caller
// decodes the bytes as before, which accepts or refuses them in its own
// words. Every input the scan accepts decodes, with the values it read.
#ifndef ZEL_RUNTIME_CHANNEL_WIRE_SCAN_H
#define ZEL_RUNTIME_CHANNEL_WIRE_SCAN_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zel::wire::scan {

// What a value is, as far as the scan reads it.
enum class Kind : uint8_t {
  kEmpty,    // a null or void any: no value
  kLong,     // a long: number
  kBoolean,  // number is 0 or 1
  kString,   // text
  kOther,    // another primitive (short, double, ...), skipped
  kOctets,   // octets: a sequence of octets (a known type)
  kList,     // a list of property lists (a known type): list_at, list_end
};

struct Value {
  Kind kind = Kind::kEmpty;
  int32_t number = 0;
  std::string_view text;  // a NUL follows it in the input
  std::span<const uint8_t> octets;
  // A list's first byte (its count word) and the position after its last.
  uint32_t list_at = 0, list_end = 0;
};

struct Property {
  std::string_view key;  // a NUL follows it in the input
  Value value;
};

// A complex TypeCode the scan knows: the bytes an any carries for it (the
// kind word, the encapsulation's length and the encapsulation, as
// rt_typecode_encode gives them), and what its value is (kOctets or kList).
struct KnownType {
  std::span<const uint8_t> bytes;
  Kind kind;
};

class Reader {
 public:
  // Reads the byte-order octet of input; bad() when it is not one.
  Reader(std::span<const uint8_t> input, std::span<const KnownType> types);

  bool bad() const { return bad_; }
  uint32_t position() const { return pos_; }
  // Whether a value aligned to 8 bytes was read (a double, a long long):
  // bytes holding none can be moved to any position that is 4-aligned.
  bool wide() const { return wide_; }

  // One property list at the position: its properties into out. A value
  // that is a list of property lists is handed to on_list
  // (bool(std::string_view key, Reader &)) at its first byte, which must
  // read it (entries) or answer false; its bounds are then in the value.
  template <typename L>
  bool properties(std::vector<Property> &out, L &&on_list) {
    out.clear();
    uint32_t n = 0;
    if (!ulong(n) || n > left() / 8) return fail();
    for (uint32_t i = 0; i < n; ++i) {
      Property &p = out.emplace_back();
      uint32_t width = 0;
      if (!string(p.key) || !type(p.value, width)) return fail();
      if (p.value.kind != Kind::kList) {
        if (!value(p.value, width)) return fail();
        continue;
      }
      if (!align(4)) return fail();
      p.value.list_at = pos_;
      if (!on_list(p.key, *this) || bad_) return fail();
      p.value.list_end = pos_;
    }
    return true;
  }

  // The list of property lists at the position: each entry's properties
  // are handed to entry (bool(std::span<const Property>)) in turn, which
  // may stop the scan by answering false. An entry holding a list itself
  // is not read (false).
  template <typename F>
  bool entries(F &&entry) {
    uint32_t count = 0;
    if (!ulong(count) || count > left() / 4) return fail();
    const auto no_lists = [](std::string_view, Reader &) { return false; };
    for (uint32_t i = 0; i < count; ++i)
      if (!properties(entry_, no_lists) || !entry(std::span<const Property>(entry_))) return fail();
    return true;
  }

  // How many entries the list at the position says it holds, but no more
  // than one for every 32 bytes left: for sizing what they are read into.
  uint32_t entries_ahead() const;

 private:
  bool fail() {
    bad_ = true;
    return false;
  }
  uint32_t left() const { return size_ - pos_; }
  bool align(uint32_t n);
  bool ulong(uint32_t &out);
  bool string(std::string_view &out);
  // The TypeCode of an any: the value's kind, and the width of a
  // primitive. value then reads the value of any kind but a list.
  bool type(Value &v, uint32_t &width);
  bool value(Value &v, uint32_t width);

  const uint8_t *data_;
  uint32_t size_;
  uint32_t pos_ = 1;
  bool little_ = true;
  bool bad_ = false;
  bool wide_ = false;
  std::span<const KnownType> types_;
  std::vector<Property> entry_;
};

}  // namespace zel::wire::scan

#endif  // ZEL_RUNTIME_CHANNEL_WIRE_SCAN_H

// Property values in their JSON form, and back: the form is documented in
// docs/tools.md. The text for people is value_render.cc.
#include "values.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include <strings.h>

#include "common.h"
#include "value_types.h"

namespace tolva_cli {
namespace {

// Converts property values to JSON and back, guided by the type code that goes with each value.
// Outward, entries_to_json passes each entry through typed_to_json, which adds the type name, to
// value_to_json; inward, entries_from_json treats the whole list as one sequence value and
// descends through entry_from_json and typed_from_json. Both directions recurse for anys and
// sequences. The inward path fills the caller's memory in place and reports bad input by throwing
// a Failure, so whatever was built before the throw stays with the caller to release.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Marked as not returning so that get_integer and get_real can end in a call of it without a
// return value. where is a path that grows on the way down, for instance by "[2]" and then
// ".value", and leads the message.
[[noreturn]] void bad(const std::string &where, const std::string &what) {
  throw Failure(where + ": " + what);
}

std::vector<uint8_t> from_hex(const Json &j, const std::string &where) {
  if (!j.is_string()) bad(where, "expected a string of hex digits");
  const auto &s = j.get_ref<const std::string &>();
  // Checked before the size is halved, which would otherwise drop the last digit silently. Each
  // pair is one byte, high half first: "4f" gives 4 * 16 + 15 = 79.
  if (s.size() % 2 != 0) bad(where, "an odd number of hex digits");
  std::vector<uint8_t> out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hex_digit(s[2 * i]), lo = hex_digit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) bad(where, "not a hex digit in \"" + s + "\"");
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return out;
}

// Reverses text_to_json: a string is taken as it is, and {"hex": "61ff"} gives the two bytes 0x61
// 0xff, which are not valid UTF-8 and so have no plain string form.
std::string text_from_json(const Json &j, const std::string &where) {
  std::string s;
  if (j.is_string()) {
    s = j.get<std::string>();
  } else if (j.is_object() && j.size() == 1 && j.contains("hex")) {
    auto bytes = from_hex(j["hex"], where + ".hex");
    s.assign(bytes.begin(), bytes.end());
  } else {
    bad(where, "expected a string (or {\"hex\": ...})");
  }
  // The callers copy the result through c_str(), which would cut the text at the first NUL.
  if (s.find('\0') != std::string::npos) bad(where, "a text cannot hold a NUL byte");
  return s;
}

// The range is checked in the 64-bit type the number is held in, before the cast to T, so nothing
// wraps: 70000 for an int16_t is refused and does not become 4464. A real such as 1.0 is refused
// too, since it is not held as an integer.
template <typename T>
T get_integer(const Json &j, const std::string &where, const char *type) {
  auto range = [&] {
    return std::string("expected an integer from ") +
           std::to_string(std::numeric_limits<T>::min()) + " to " +
           std::to_string(std::numeric_limits<T>::max()) + " (" + type + ")";
  };
  if (j.is_number_unsigned()) {
    auto u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) bad(where, range());
    return static_cast<T>(u);
  }
  // This also holds for unsigned numbers, which is why they are tested first: one above the
  // int64_t maximum would turn negative when fetched as an int64_t.
  if (j.is_number_integer()) {
    auto i = j.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) bad(where, range());
      if (static_cast<uint64_t>(i) > std::numeric_limits<T>::max()) bad(where, range());
    } else {
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<int64_t>(std::numeric_limits<T>::max()))
        bad(where, range());
    }
    return static_cast<T>(i);
  }
  bad(where, range());
}

// The three names are those double_text gives to values that JSON numbers cannot express, so such
// values survive the way out and back. Integers are accepted as reals.
double get_real(const Json &j, const std::string &where) {
  if (j.is_number()) return j.get<double>();
  if (j.is_string()) {
    const auto &s = j.get_ref<const std::string &>();
    if (s == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (s == "inf") return std::numeric_limits<double>::infinity();
    if (s == "-inf") return -std::numeric_limits<double>::infinity();
  }
  bad(where, "expected a number, \"nan\", \"inf\" or \"-inf\"");
}

// ---- to JSON --------------------------------------------------------------

Json value_to_json(const rt_typecode *tc, const void *v);

Json typed_to_json(const rt_typecode *tc, const void *v) {
  Json out;
  if (tc == nullptr) {
    out["type"] = "null";
    out["value"] = nullptr;
    return out;
  }
  tc = complete(tc);
  out["type"] = type_name(tc);
  // The entry still shows its type and the reason, with null for the value. typed_from_json
  // refuses an object with an "unsupported" member, so this null cannot be written back as if it
  // were the value.
  if (!supported(tc)) {
    out["value"] = nullptr;
    out["unsupported"] = unsupported_text(tc);
    return out;
  }
  out["value"] = value_to_json(tc, v);
  return out;
}

Json entry_to_json(const Property &p) {
  Json out;
  out["key"] = text_to_json(p.key);
  Json typed = typed_to_json(p.value.type, p.value.value);
  // The typed members are laid beside the key, not nested below it: {"key": "n", "type": "long",
  // "value": 5}. entry_from_json depends on this when it passes the whole entry object to
  // typed_from_json.
  for (auto &[k, val] : typed.items()) out[k] = val;
  return out;
}

// Expects a completed type that supported() has accepted: tc_kind is read directly, and a
// structure inside a sequence is taken to be a Property without another check.
Json value_to_json(const rt_typecode *tc, const void *v) {
  switch (tc->tc_kind) {
    case RT_TK_NULL: case RT_TK_VOID: return nullptr;
    case RT_TK_SHORT: return *static_cast<const int16_t *>(v);
    case RT_TK_USHORT: return *static_cast<const uint16_t *>(v);
    case RT_TK_LONG: return *static_cast<const int32_t *>(v);
    case RT_TK_ULONG: return *static_cast<const uint32_t *>(v);
    case RT_TK_LONGLONG: return *static_cast<const int64_t *>(v);
    case RT_TK_ULONGLONG: return *static_cast<const uint64_t *>(v);
    case RT_TK_BOOLEAN: return *static_cast<const uint8_t *>(v) != 0;
    case RT_TK_OCTET: case RT_TK_CHAR: return *static_cast<const uint8_t *>(v);
    case RT_TK_FLOAT: case RT_TK_DOUBLE: {
      double d = tc->tc_kind == RT_TK_FLOAT ? *static_cast<const float *>(v)
                                            : *static_cast<const double *>(v);
      if (std::isfinite(d)) return d;
      return double_text(d);
    }
    case RT_TK_STRING: return text_to_json(*static_cast<char *const *>(v));
    case RT_TK_OBJREF: return object_text(*static_cast<const rt_Object *>(v));
    case RT_TK_ANY: {
      const auto *any = static_cast<const rt_any *>(v);
      return typed_to_json(any->type, any->value);
    }
    case RT_TK_SEQUENCE: {
      const auto *seq = static_cast<const rt_seq *>(v);
      const rt_typecode *elem = element_of(tc);
      const auto *bytes = static_cast<const uint8_t *>(seq->buffer);
      if (elem->tc_kind == RT_TK_OCTET) return to_hex(bytes, seq->length);
      Json out = Json::array();
      for (uint32_t i = 0; i < seq->length; ++i) {
        const void *e = bytes + static_cast<size_t>(i) * static_cast<size_t>(elem->value_size);
        // Entries carry their own types. Other elements share the one in the sequence's type, so
        // they go out as bare values: two longs give [1, 2].
        if (elem->tc_kind == RT_TK_STRUCT)
          out.push_back(entry_to_json(*static_cast<const Property *>(e)));
        else
          out.push_back(value_to_json(elem, e));
      }
      return out;
    }
    default:
      return nullptr;  // refused by supported()
  }
}

// ---- from JSON ------------------------------------------------------------

void value_from_json(const rt_typecode *tc, const Json &j, void *v, const std::string &where);

// Fills an any, which the caller has zeroed and will release on failure.
void typed_from_json(const Json &j, rt_any *any, const std::string &where) {
  if (!j.is_object()) bad(where, "expected {\"type\": ..., \"value\": ...}");
  if (!j.contains("type") || !j["type"].is_string()) bad(where, "\"type\" is missing");
  const std::string name = j["type"].get<std::string>();
  if (j.contains("unsupported"))
    bad(where, "values of type " + name + " cannot be written: " +
                   j["unsupported"].get<std::string>());
  const rt_typecode *tc = type_by_name(name);
  if (tc == nullptr) bad(where + ".type", "unknown type \"" + name + "\"");
  if (!supported(tc))
    bad(where + ".type", "values of type " + name + " cannot be written: " + unsupported_text(tc));
  if (!j.contains("value")) bad(where, "\"value\" is missing");
  // Type and memory are attached to the any before the value is read, so a throw from further down
  // leaves both where the caller's release finds them.
  any->type = tc;
  if (tc->value_size > 0) {
    any->value = rt_calloc(1, static_cast<size_t>(tc->value_size));
    value_from_json(tc, j["value"], any->value, where + ".value");
  } else if (!j["value"].is_null()) {
    // A type of size 0 gets no memory, so anything but null is refused here instead of being lost
    // without a message.
    bad(where + ".value", "expected null (a " + name + " has no value)");
  }
}

void entry_from_json(const Json &j, Property *p, const std::string &where) {
  if (!j.is_object() || !j.contains("key"))
    bad(where, "expected {\"key\": ..., \"type\": ..., \"value\": ...}");
  // The entry holds its key before the typed part is read, so a failure there leaves no loose copy
  // behind.
  p->key = rt_strdup(text_from_json(j["key"], where + ".key").c_str());
  typed_from_json(j, &p->value, where);
}

// Expects v to be zeroed: a null or nil reference and an empty sequence return without writing,
// and the zeros are then the result.
void value_from_json(const rt_typecode *tc, const Json &j, void *v, const std::string &where) {
  switch (tc->tc_kind) {
    case RT_TK_NULL: case RT_TK_VOID: return;
    case RT_TK_SHORT: *static_cast<int16_t *>(v) = get_integer<int16_t>(j, where, "short"); return;
    case RT_TK_USHORT: *static_cast<uint16_t *>(v) = get_integer<uint16_t>(j, where, "ushort"); return;
    case RT_TK_LONG: *static_cast<int32_t *>(v) = get_integer<int32_t>(j, where, "long"); return;
    case RT_TK_ULONG: *static_cast<uint32_t *>(v) = get_integer<uint32_t>(j, where, "ulong"); return;
    case RT_TK_LONGLONG: *static_cast<int64_t *>(v) = get_integer<int64_t>(j, where, "longlong"); return;
    case RT_TK_ULONGLONG: *static_cast<uint64_t *>(v) = get_integer<uint64_t>(j, where, "ulonglong"); return;
    case RT_TK_OCTET: *static_cast<uint8_t *>(v) = get_integer<uint8_t>(j, where, "octet"); return;
    // Read as 0 to 255, the form value_to_json writes, because a plain char may be signed: 200 is
    // accepted and stored as the byte 0xc8.
    case RT_TK_CHAR: *static_cast<char *>(v) = static_cast<char>(get_integer<uint8_t>(j, where, "char")); return;
    case RT_TK_BOOLEAN:
      if (!j.is_boolean()) bad(where, "expected true or false");
      *static_cast<uint8_t *>(v) = j.get<bool>() ? 1 : 0;
      return;
    case RT_TK_FLOAT: {
      const double d = get_real(j, where);
      // A finite number such as 1e39 does not fit a float and must not reach the cast. NaN and the
      // infinities have float forms, so they pass.
      if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
        bad(where, "out of the range of a float");
      *static_cast<float *>(v) = static_cast<float>(d);
      return;
    }
    case RT_TK_DOUBLE: *static_cast<double *>(v) = get_real(j, where); return;
    case RT_TK_STRING:
      *static_cast<char **>(v) = rt_strdup(text_from_json(j, where).c_str());
      return;
    case RT_TK_OBJREF: {
      // The nil reference parses to NULL, as a malformed text does, so nil
      // is recognised by its text.
      static const std::string nil = object_text(nullptr);
      if (j.is_null()) return;
      if (!j.is_string()) bad(where, "expected an \"IOR:...\" text");
      const auto &s = j.get_ref<const std::string &>();
      // The equal length makes this a match of the whole text, ignoring case. strncasecmp alone,
      // limited to the size of s, would also accept a shorter text that is just the beginning of
      // nil's.
      if (s.size() == nil.size() && strncasecmp(s.c_str(), nil.c_str(), s.size()) == 0) return;
      rt_Object obj = rt_object_from_string(s.c_str());
      if (obj == nullptr) bad(where, "not an object reference: \"" + s + "\"");
      *static_cast<rt_Object *>(v) = obj;
      return;
    }
    case RT_TK_ANY:
      typed_from_json(j, static_cast<rt_any *>(v), where);
      return;
    case RT_TK_SEQUENCE: {
      auto *seq = static_cast<rt_seq *>(v);
      const rt_typecode *elem = element_of(tc);
      const auto size = static_cast<size_t>(elem->value_size);
      if (elem->tc_kind == RT_TK_OCTET) {
        auto bytes = from_hex(j, where);
        // With no bytes the sequence keeps its null buffer and length 0, and no allocation of size
        // 0 is asked for.
        if (bytes.empty()) return;
        seq->buffer = rt_malloc(bytes.size());
        std::memcpy(seq->buffer, bytes.data(), bytes.size());
        seq->maximum = seq->length = static_cast<uint32_t>(bytes.size());
        return;
      }
      if (!j.is_array()) bad(where, "expected an array");
      if (j.empty()) return;
      // length and maximum have 32 bits. Past 4294967295 elements the cast below would cut the
      // count while the loop still filled j.size() elements, leaving some that the sequence does
      // not know of.
      if (j.size() > std::numeric_limits<uint32_t>::max()) bad(where, "too many elements");
      // Zeroed elements are valid empty values, so the whole sequence can be
      // released however far the filling got.
      seq->buffer = rt_calloc(j.size(), size);
      seq->maximum = seq->length = static_cast<uint32_t>(j.size());
      auto *bytes = static_cast<uint8_t *>(seq->buffer);
      for (size_t i = 0; i < j.size(); ++i) {
        void *e = bytes + i * size;
        const std::string at = where + "[" + std::to_string(i) + "]";
        if (elem->tc_kind == RT_TK_STRUCT)
          entry_from_json(j[i], static_cast<Property *>(e), at);
        else
          value_from_json(elem, j[i], e, at);
      }
      return;
    }
    default:
      bad(where, "unsupported type");
  }
}

}  // namespace

Json entries_to_json(const Properties *list) {
  Json out = Json::array();
  for (const Property &p : entries(list)) out.push_back(entry_to_json(p));
  return out;
}

void entries_from_json(const Json &j, Properties *list, const std::string &where) {
  // The list must come in zeroed: an empty array leaves it untouched, and a filled one overwrites
  // its buffer pointer without releasing what was there.
  value_from_json(complete(&TC_ZEL_Tolva2__sequence_Property_Properties), j, list, where);
}

// Goes through c_str(), so a text with a NUL byte inside ends there.
Json text_to_json(const std::string &text) { return text_to_json(text.c_str()); }


// A JSON string has to be UTF-8, so any other text goes out whole as hex: the bytes 0x61 0xff
// become {"hex": "61ff"}. A null pointer counts as an empty text.
Json text_to_json(const char *text) {
  std::string_view s = text != nullptr ? text : "";
  if (valid_utf8(s)) return std::string(s);
  Json out;
  out["hex"] = to_hex(reinterpret_cast<const uint8_t *>(s.data()), static_cast<uint32_t>(s.size()));
  return out;
}

}  // namespace tolva_cli

// What the tool knows of value types: their names, which kinds it handles,
// and the texts of values shared by its JSON and its text for people.
#include "value_types.h"

#include <cmath>
#include <string>

#include "common.h"
#include "json_parse.h"
#include "values.h"

namespace tolva_cli {
namespace {

struct NamedType {
  const char *name;
  const rt_typecode *tc;
};

// The names people use for the types property files commonly hold. Other
// types go by their ids, which the runtime's repositories resolve.
const NamedType kNamedTypes[] = {
    {"string", &TC_string},
    {"long", &TC_long},
    {"ulong", &TC_ulong},
    {"short", &TC_short},
    {"ushort", &TC_ushort},
    {"longlong", &TC_longlong},
    {"ulonglong", &TC_ulonglong},
    {"boolean", &TC_boolean},
    {"octet", &TC_octet},
    {"char", &TC_char},
    {"float", &TC_float},
    {"double", &TC_double},
    {"any", &TC_any},
    {"object", &TC_Object},
    {"null", &TC_null},
    {"void", &TC_void},
    {"OctetList", &rt_tc_OctetList},
    {"StringList", &rt_tc_StringList},
    {"properties", &TC_ZEL_Tolva2__sequence_Property_Properties},
    {"properties_list", &TC_ZEL_Tolva2__sequence_Properties_PropertiesList},
};

const char *kind_name(int32_t kind) {
  switch (kind) {
    case RT_TK_STRUCT: return "structure";
    case RT_TK_EXCEPT: return "exception";
    case RT_TK_UNION: return "union";
    case RT_TK_ENUM: return "enum";
    case RT_TK_ARRAY: return "array";
    case RT_TK_ALIAS: return "alias";
    case RT_TK_TYPECODE: return "TypeCode";
    case RT_TK_PRINCIPAL: return "principal";
    case RT_TK_SEQUENCE: return "sequence";
    default: return "unknown";
  }
}

}  // namespace

const rt_typecode *complete(const rt_typecode *tc) {
  return tc == nullptr ? nullptr : rt_tc_complete(tc);
}

const rt_typecode *property_tc() { return complete(&TC_ZEL_Tolva2_Property); }

const rt_typecode *element_of(const rt_typecode *seq) {
  return complete(seq->params[0].tc);
}

bool is_entry_struct(const rt_typecode *tc) {
  return tc == property_tc() || rt_typecode_equal(tc, nullptr, property_tc()) != 0;
}

// Kinds the tool reads and writes. Structures other than a property entry
// (exception records, message entries) would need their C layout, which a
// TypeCode does not describe.
bool supported(const rt_typecode *tc) {
  if (tc == nullptr) return true;  // an any without a type: "null"
  tc = complete(tc);
  switch (tc->tc_kind) {
    case RT_TK_NULL: case RT_TK_VOID: case RT_TK_SHORT: case RT_TK_LONG:
    case RT_TK_USHORT: case RT_TK_ULONG: case RT_TK_LONGLONG: case RT_TK_ULONGLONG:
    case RT_TK_FLOAT: case RT_TK_DOUBLE: case RT_TK_BOOLEAN: case RT_TK_CHAR:
    case RT_TK_OCTET: case RT_TK_ANY: case RT_TK_STRING: case RT_TK_OBJREF:
      return true;
    case RT_TK_SEQUENCE:
      return supported(element_of(tc));
    case RT_TK_STRUCT:
      return is_entry_struct(tc);
    default:
      return false;
  }
}

std::string unsupported_text(const rt_typecode *tc) {
  if (tc->tc_kind == RT_TK_SEQUENCE)
    return "its elements are " + type_name(element_of(tc)) + ", " +
           unsupported_text(element_of(tc));
  return std::string(kind_name(tc->tc_kind)) + " values are not supported";
}

const rt_typecode *type_by_name(const std::string &name) {
  for (const auto &n : kNamedTypes)
    if (name == n.name) return complete(n.tc);
  return complete(rt_lookup_type(name.c_str()));
}

std::string to_hex(const uint8_t *bytes, uint32_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * static_cast<size_t>(count));
  for (uint32_t i = 0; i < count; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

std::string double_text(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  return Json(d).dump();
}

std::string object_text(rt_Object obj) {
  RtText text(rt_object_to_string(obj));
  return text ? std::string(text.get()) : std::string();
}

std::string type_name(const rt_typecode *tc) {
  if (tc == nullptr) return "null";
  tc = complete(tc);
  for (const auto &n : kNamedTypes)
    if (complete(n.tc) == tc) return n.name;
  // Records are compared by address: the runtime's equality would also
  // match a named sequence of the same elements (a StreamKey is not an
  // OctetList on the wire).
  if (tc->type_id == nullptr) return "?";
  // A sequence is listed under its plain name too ("M::_sequence_octet_StreamKey"
  // as "M::StreamKey"); the plain name is the one people know.
  const std::string id = tc->type_id;
  const auto seq = id.find("::_sequence_");
  const auto last = id.rfind('_');
  if (seq != std::string::npos && last != std::string::npos && last + 1 < id.size()) {
    const std::string plain = id.substr(0, seq + 2) + id.substr(last + 1);
    if (complete(rt_lookup_type(plain.c_str())) == tc) return plain;
  }
  return id;
}

}  // namespace tolva_cli

// Property values for people: one line per entry, nested lists indented.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "common.h"
#include "value_types.h"
#include "values.h"

namespace tolva_cli {
namespace {

// Turns typed values into indented text by mutual recursion: render_list_entries puts out a line
// per entry and hands the value to render, which comes back to it for a nested list. Both append
// to the caller's string, and a new line begins with its line feed instead of ending in one, so a
// value continues the line its key or index began. render_entries starts the recursion and drops
// the line feed in front of the first entry.
void render(std::string &out, const rt_typecode *tc, const void *v, int indent);

void render_list_entries(std::string &out, const Properties *list, int indent) {
  for (const Property &p : entries(list)) {
    out += '\n';
    out.append(static_cast<size_t>(indent), ' ');
    out += quote_key(p.key);
    out += ": ";
    render(out, p.value.type, p.value.value, indent);
  }
}

void render(std::string &out, const rt_typecode *tc, const void *v, int indent) {
  if (tc == nullptr) {
    out += "null";
    return;
  }
  // unsupported_text and the switch read tc_kind straight from the record, so it has to be the
  // completed one from here on.
  tc = complete(tc);
  out += type_name(tc);
  if (!supported(tc)) {
    out += " (not shown: " + unsupported_text(tc) + ")";
    return;
  }
  // The cases that fill buf break out to the append after the switch; the others write to out
  // themselves and return. The longest integer needs a space and 20 characters (the smallest
  // int64_t).
  char buf[64];
  switch (tc->tc_kind) {
    case RT_TK_NULL: case RT_TK_VOID: return;
    case RT_TK_SHORT: std::snprintf(buf, sizeof buf, " %d", *static_cast<const int16_t *>(v)); break;
    case RT_TK_USHORT: std::snprintf(buf, sizeof buf, " %u", *static_cast<const uint16_t *>(v)); break;
    case RT_TK_LONG: std::snprintf(buf, sizeof buf, " %" PRId32, *static_cast<const int32_t *>(v)); break;
    case RT_TK_ULONG: std::snprintf(buf, sizeof buf, " %" PRIu32, *static_cast<const uint32_t *>(v)); break;
    case RT_TK_LONGLONG: std::snprintf(buf, sizeof buf, " %" PRId64, *static_cast<const int64_t *>(v)); break;
    case RT_TK_ULONGLONG: std::snprintf(buf, sizeof buf, " %" PRIu64, *static_cast<const uint64_t *>(v)); break;
    case RT_TK_BOOLEAN:
      std::snprintf(buf, sizeof buf, " %s", *static_cast<const uint8_t *>(v) ? "true" : "false");
      break;
    case RT_TK_OCTET: case RT_TK_CHAR:
      std::snprintf(buf, sizeof buf, " 0x%02x", *static_cast<const uint8_t *>(v));
      break;
    case RT_TK_FLOAT:
      out += " " + double_text(*static_cast<const float *>(v));
      return;
    case RT_TK_DOUBLE:
      out += " " + double_text(*static_cast<const double *>(v));
      return;
    case RT_TK_STRING: {
      const char *s = *static_cast<char *const *>(v);
      out += " " + quote(s != nullptr ? s : "");
      return;
    }
    case RT_TK_OBJREF: {
      rt_Object obj = *static_cast<const rt_Object *>(v);
      out += obj == nullptr ? " nil" : " " + object_text(obj);
      return;
    }
    // The name of the any is already out and its content follows on the same line: an any holding
    // the long 5 reads "any long 5", one without a type "any null".
    case RT_TK_ANY: {
      const auto *any = static_cast<const rt_any *>(v);
      out += ' ';
      render(out, any->type, any->value, indent);
      return;
    }
    case RT_TK_SEQUENCE: {
      const auto *seq = static_cast<const rt_seq *>(v);
      const rt_typecode *elem = element_of(tc);
      const auto *bytes = static_cast<const uint8_t *>(seq->buffer);
      if (elem->tc_kind == RT_TK_OCTET) {
        out += seq->length == 0 ? " (empty)" : " " + to_hex(bytes, seq->length);
        return;
      }
      // A property entry is the one structure supported() lets through, so the sequence can be
      // walked as a property list.
      if (elem->tc_kind == RT_TK_STRUCT) {
        out += " (" + std::to_string(seq->length) + (seq->length == 1 ? " entry)" : " entries)");
        render_list_entries(out, seq, indent + 2);
        return;
      }
      // The last piece closes the parenthesis with or without an "s": two property lists read "(2
      // lists)", a single string "(1 element)".
      const bool lists = elem == complete(&TC_ZEL_Tolva2__sequence_Property_Properties);
      out += " (" + std::to_string(seq->length) + (lists ? " list" : " element") +
             (seq->length == 1 ? ")" : "s)");
      for (uint32_t i = 0; i < seq->length; ++i) {
        out += '\n';
        out.append(static_cast<size_t>(indent + 2), ' ');
        out += "[" + std::to_string(i) + "] ";
        render(out, elem, bytes + static_cast<size_t>(i) * static_cast<size_t>(elem->value_size),
               indent + 2);
      }
      return;
    }
    default:
      return;
  }
  out += buf;
}

}  // namespace

std::string render_entries(const Properties *list, int indent) {
  std::string out;
  render_list_entries(out, list, indent);
  if (!out.empty()) out.erase(0, 1);  // the leading line feed
  return out;
}

}  // namespace tolva_cli

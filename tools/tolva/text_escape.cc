// Texts made safe for a terminal: escape_text and printable.
#include "text_escape.h"

#include <cstdio>

#include "common.h"

namespace tolva_cli {

namespace {

// The length of the UTF-8 sequence at text[i] when it is well-formed and
// names a printable character, else 0.
size_t printable_sequence(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7f) return 0;
  if (c < 0x80) return 1;
  const size_t n = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
  if (n == 0 || i + n > text.size() || !valid_utf8(text.substr(i, n))) return 0;
  // C1 controls (U+0080 to U+009F) steer terminals as C0 ones do.
  if (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) return 0;
  return n;
}

}  // namespace

std::string escape_text(std::string_view text, bool quoted) {
  std::string out = quoted ? "\"" : "";
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (quoted && (c == '"' || c == '\\')) {
      out += '\\';
      out += c;
      ++i;
    } else if (quoted && c == '\n') {
      out += "\\n";
      ++i;
    } else if (quoted && c == '\t') {
      out += "\\t";
      ++i;
    } else if (const size_t n = printable_sequence(text, i); n != 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
      out += buf;
      ++i;
    }
  }
  if (quoted) out += '"';
  return out;
}

std::string printable(std::string_view text) { return escape_text(text, false); }

}  // namespace tolva_cli

// Texts made safe for a terminal.
#pragma once

#include <string>
#include <string_view>

namespace tolva_cli {

// Text for a terminal: what is not printable (control bytes, C1 controls,
// bytes that are not UTF-8) as \xNN, the rest as it is. quoted adds the
// double quotes and escapes '"' and '\', with \n and \t for line feeds
// and tabs.
std::string escape_text(std::string_view text, bool quoted);
// escape_text(text, false): for paths and other texts in messages.
std::string printable(std::string_view text);

}  // namespace tolva_cli

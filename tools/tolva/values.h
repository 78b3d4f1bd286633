// Property values for people (indented text) and for scripts (JSON), and
// back from JSON. The JSON form is documented in docs/tools.md.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tolva/tolva.h>

namespace tolva_cli {

using Json = nlohmann::ordered_json;

// The name a TypeCode has in both forms: "long", "properties", ... for the
// common types, else its id ("ZEL_Types::MsgContext").
std::string type_name(const rt_typecode *tc);

// One line per entry ("key: type value"), nested lists indented by two
// blanks per level; indent is the first level's.
std::string render_entries(const Properties *list, int indent);

// [{"key": ..., "type": ..., "value": ...}, ...]
Json entries_to_json(const Properties *list);
// The other direction, into an empty list; throws Failure naming the place
// of the first bad value ("entries[2].value: ...").
void entries_from_json(const Json &j, Properties *list, const std::string &where);

// Text for JSON: a string when it is valid UTF-8, else {"hex": "..."}, so
// that every byte survives the trip.
Json text_to_json(const char *text);
Json text_to_json(const std::string &text);

// Text for a terminal: what is not printable (control bytes, C1 controls,
// bytes that are not UTF-8) as \xNN, the rest as it is. quoted adds the
// double quotes and escapes '"' and '\', with \n and \t for line feeds
// and tabs.
std::string escape_text(std::string_view text, bool quoted);
// escape_text(text, false): for paths and other texts in messages.
std::string printable(std::string_view text);

// Parses JSON in one linear pass. Refused, with a Failure naming the place:
// a member name twice in one object, anything that is not JSON; nesting
// deeper than max_depth arrays and objects, with the text too_deep. Text
// that is not JSON is named as name ("standard input", a quoted path), with
// the line, the byte in it, what was expected there and what was found.
Json parse_json(const std::string &text, int max_depth, const std::string &too_deep,
                const std::string &name = "the input");

// The document as one text; never throws for a text that is not UTF-8
// (text_to_json keeps those out, so this is only a last resort).
std::string json_text(const Json &document);

}  // namespace tolva_cli

// Property values for people (indented text) and for scripts (JSON), and
// back from JSON. The JSON form is documented in docs/tools.md.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tolva/tolva.h>

#include "json_parse.h"
#include "text_escape.h"

namespace tolva_cli {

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

}  // namespace tolva_cli

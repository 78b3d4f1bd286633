// JSON documents in and out.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tolva_cli {

using Json = nlohmann::ordered_json;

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

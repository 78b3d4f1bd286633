// The tool's command line beyond what the parser does itself: the version,
// where the documentation is, and naming the word it did not understand.
#pragma once

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

namespace tolva_cli {

// "tolva 0.1.0", with the library's version when it differs from the one
// the tool was built with.
std::string version_text();

// The help footer: where the documentation of the tool lies.
std::string docs_footer();

// The first word of argv that names no command at a level that needs one
// ("prop" in "tolva prop show x"), with the command read so far; nothing
// when every level that needs a command got one.
struct UnknownWord {
  std::string command;  // "tolva props"
  std::string word;
};
std::optional<UnknownWord> unknown_word(CLI::App &app, int argc, char **argv);

// Checks a message number: a whole number from 1 to last.
CLI::Validator message_number(int last);

}  // namespace tolva_cli

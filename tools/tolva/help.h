// tolva help: any command's help, its manual page, and the bash completion,
// all from the command-line definitions themselves.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace tolva_cli {

struct HelpArgs {
  std::vector<std::string> words;  // the command: "depot add"
  bool man = false;                // print its manual page (roff)
  bool completion = false;         // print the bash completion
  std::string man_dir;             // write every manual page here (the build)
  std::string completion_file;     // write the bash completion here (the build)
};
int help_command(const CLI::App &root, const HelpArgs &args);

// The manual page of app, whose command words are path ("tolva", "depot",
// "add"): tolva-depot-add(1).
std::string man_page(const CLI::App &app, const std::vector<std::string> &path);
// A bash completion script for the whole command tree.
std::string bash_completion(const CLI::App &root);

}  // namespace tolva_cli

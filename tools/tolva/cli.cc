#include "cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string_view>
#include <vector>

#include <tolva/version.h>

#include "common.h"

namespace tolva_cli {

std::string version_text() {
  std::string text = "tolva " TOLVA_VERSION_STRING;
  const std::string_view running = tolva_version();
  if (running != TOLVA_VERSION_STRING) text += " (libtolva " + std::string(running) + ")";
  return text;
}

namespace {

bool is_directory(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The directory of the running program, from /proc (empty when unknown).
std::string program_directory() {
  std::vector<char> buf(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  std::string path(buf.data(), static_cast<size_t>(n));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string{} : path.substr(0, slash);
}

}  // namespace

std::string docs_footer() {
  // Installed, the documentation lies at a fixed place relative to bin/;
  // run from a build tree, the source tree's docs are the ones that fit.
  std::string docs;
  const std::string bin = program_directory();
  if (!bin.empty() && is_directory(bin + "/" TOLVA_DOC_FROM_BIN)) {
    docs = bin + "/" TOLVA_DOC_FROM_BIN;
    if (char *real = ::realpath(docs.c_str(), nullptr)) {
      docs = real;
      ::free(real);
    }
  } else if (is_directory(TOLVA_SOURCE_DOCS)) {
    docs = TOLVA_SOURCE_DOCS;
  }
  if (docs.empty()) return "The tool is described in tools.md of the Tolva documentation.";
  return "The tool is described in " + docs + "/tools.md.";
}

std::optional<UnknownWord> unknown_word(CLI::App &app, int argc, char **argv) {
  CLI::App *at = &app;
  std::string command = at->get_name();
  for (int i = 1; i < argc; ++i) {
    // Only the levels that need a command are read here: their arguments
    // are commands and the help and version flags.
    if (at->get_require_subcommand_min() == 0) return std::nullopt;
    const std::string word = argv[i];
    if (word == "-h" || word == "--help" || word == "--version") return std::nullopt;
    CLI::App *next = nullptr;
    for (CLI::App *sub : at->get_subcommands([](CLI::App *) { return true; }))
      if (sub->check_name(word)) next = sub;
    if (next == nullptr) return UnknownWord{command, word};
    at = next;
    command += " " + at->get_name();
  }
  return std::nullopt;
}

CLI::Validator message_number(int last) {
  return CLI::Validator(
      [last](std::string &text) -> std::string {
        int n = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size())
          return quote(text) + " is not a number; messages are numbered 1 to " +
                 std::to_string(last);
        if (ec == std::errc::result_out_of_range || n < 1 || n > last)
          return "there is no message " + text + "; messages are numbered 1 to " +
                 std::to_string(last);
        return {};
      },
      "1.." + std::to_string(last));
}

}  // namespace tolva_cli

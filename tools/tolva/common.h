// Shared pieces of the tolva command: ownership of the library's records,
// failures of the tool's own, and the subcommands' entry points.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <tolva/tolva.h>

#include "properties/owned_list.h"

namespace tolva_cli {

// A failure found by the tool itself rather than raised by the library; it
// is shown as "tolva: TEXT" and gives exit status 1.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A command line that cannot be right, found after parsing: shown as
// "tolva SUB: TEXT" with the hint to its help, exit status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Exit statuses scripts can rely on.
inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

struct RtFree {
  void operator()(void *block) const noexcept { rt_free(block); }
};
// A text from the runtime's allocator.
using RtText = std::unique_ptr<char, RtFree>;

struct PathnameDelete {
  void operator()(char *p) const noexcept { pathname_delete(p); }
};
using Pathname = std::unique_ptr<char, PathnameDelete>;

struct DirDelete {
  void operator()(dir *d) const noexcept { dir_delete(d); }
};
using Dir = std::unique_ptr<dir, DirDelete>;

struct EnumDelete {
  void operator()(dir_entry_enum *e) const noexcept { dir_entry_enum_delete(e); }
};
using DirEnum = std::unique_ptr<dir_entry_enum, EnumDelete>;

// Releases a file record, closing it if still open. A destructor must not
// raise, so a failed close is dropped here: files written to are closed with
// file_close first, where the failure is reported.
struct FileDelete {
  void operator()(file *f) const noexcept {
    try {
      file_delete(f);
    } catch (...) {
    }
  }
};
using File = std::unique_ptr<file, FileDelete>;

using List = tolva::OwnedList;

// The entries of a list, for range-for.
inline std::span<const Property> entries(const Properties *list) {
  if (list == nullptr || list->length == 0) return {};
  return {static_cast<const Property *>(list->buffer), list->length};
}

// "error N: TEXT (REASON)" for a raised error; the catalogued texts end in
// a line feed, which is not doubled. The reason spells out a code the text
// carries (an errno, a codec error), else what is wrong with the file the
// message names; reason, when given, is what the tool knows besides.
std::string error_line(const zel::Exception &e, std::string_view reason = {});
// What the code in argument list of catalogued message number means: the
// system's text for an errno, the codec's for its code; "" when the message
// carries no code.
std::string code_reason(int number, const std::vector<std::string> &arguments);
// Prints what(): one line, without doubling the final line feed.
std::string strip_newline(std::string_view text);

// The last component of a path, as the depot lookup derives a data file
// name from a "location": after the last "/", else the whole text.
std::string_view base_name(std::string_view path);

// A directory as given, without its trailing separators (a lone "/" stays),
// trimmed by the library's path names.
std::string without_trailing_separators(const std::string &dir);

// Whether text is well-formed UTF-8 (no overlong forms, no surrogates).
bool valid_utf8(std::string_view text);

// Quoted for people: control bytes escaped, other bytes as they are.
std::string quote(std::string_view text);
// A key or name bare, or quoted when blanks or punctuation would make the
// line ambiguous.
std::string quote_key(const char *key);

// Refuses a path that names a directory where a file is wanted, and an
// empty path, which the library would read as ".": "tolva: "x" is a
// directory".
void require_file_path(const std::string &path);

// A file to read that may be standard input ("-"): standard input is copied
// to a scratch file, removed again at the end, so that it is read exactly
// as a file is.
class InputFile {
 public:
  explicit InputFile(const std::string &path);
  ~InputFile();
  InputFile(const InputFile &) = delete;
  InputFile &operator=(const InputFile &) = delete;
  // The path to give the library.
  const std::string &path() const noexcept { return path_; }
  // The name to show people: the path quoted, or "standard input".
  const std::string &shown() const noexcept { return shown_; }

 private:
  std::string path_;
  std::string shown_;
  bool scratch_ = false;
};

// The columns a text takes on a terminal (UTF-8: wide characters count
// two, combining ones none); bytes that are not UTF-8 count one each.
size_t display_width(std::string_view text);

// Columns padded to their widest cell, by display width; the first row is
// the heading.
void print_table(const std::vector<std::vector<std::string>> &rows);

// ---- subcommands --------------------------------------------------------

struct PropsShowArgs {
  std::string file;  // "-": standard input
  bool json = false;
  uint64_t max_bytes = 0;  // 0: the default cap
};
int props_show(const PropsShowArgs &args);

struct PropsNewArgs {
  std::string out;
  std::string input = "-";
  bool with_length = false;
  bool without_length = false;
};
int props_new(const PropsNewArgs &args);

struct StatusArgs {
  std::string dir;  // empty: the runtime's status directory
  std::string id;   // for "status show"
  bool json = false;
  bool dry_run = false;  // for "status clean"
};
int status_list(const StatusArgs &args);
int status_clean(const StatusArgs &args);
int status_show(const StatusArgs &args);
// The status directory the library uses: <work dir>/mstat.
std::string default_status_dir();

struct DepotAddArgs {
  std::string dir;
  std::string id;
  std::string version;
  std::string file;
  bool force = false;
  bool json = false;
};
int depot_add(const DepotAddArgs &args);

struct DepotListArgs {
  std::string dir;
  bool json = false;
};
int depot_list(const DepotListArgs &args);

struct ExplainArgs {
  int number = 0;
  std::vector<std::string> arguments;
  bool json = false;
};
int explain(const ExplainArgs &args);

}  // namespace tolva_cli

// tolva status: the status files of the distributions an endpoint received.
//
// The files are only read: listing must not create the status directory
// (as mstat_new would) nor choose or rename a status file.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>
#include <optional>
#include <utility>

#include "common.h"
#include "values.h"

namespace tolva_cli {
namespace {


struct StatusFile {
  std::string name;  // as stored: ID.mds
  std::string path;
  std::string id;    // the name without its suffix
  bool finished = false;
  bool alternate = false;
  int64_t mtime_ns = 0;  // when it was last written
  // Read from the file.
  std::string error_line;  // set when the file could not be read
  std::optional<std::string> msid;
  std::optional<std::string> total_text, received_text;
  std::optional<uint64_t> total, received;
  bool err = false, closed = false;
  std::optional<std::string> err_msg;
  std::optional<std::string> target;  // where the receive wrote, when recorded
  std::vector<std::string> replaced;  // open files this finished one supersedes
  // Of a signed distribution: the version accepted last (ID.ver beside the
  // status file) and the key that signed it (ID.signer).
  std::optional<std::string> version, signer;
};

// Suffixes while open and once finished, plain and alternate records.
bool classify(const std::string &name, StatusFile &f) {
  static constexpr struct {
    const char *suffix;
    bool finished, alternate;
  } kSuffixes[] = {{"." MSTAT_SUFFIX_OPEN, false, false},
                   {"." MSTAT_SUFFIX_DONE, true, false},
                   {"." MSTAT_SUFFIX_ALTERNATE_OPEN, false, true},
                   {"." MSTAT_SUFFIX_ALTERNATE_DONE, true, true}};
  for (const auto &s : kSuffixes) {
    const size_t n = std::strlen(s.suffix);
    if (name.size() > n && name.compare(name.size() - n, n, s.suffix) == 0) {
      f.id = name.substr(0, name.size() - n);
      f.finished = s.finished;
      f.alternate = s.alternate;
      return true;
    }
  }
  return false;
}

// "t_len" and "c_len" are decimal texts ending in a line feed.
std::optional<uint64_t> parse_length(const std::optional<std::string> &text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

std::optional<std::string> optional_string(const Properties *list, const char *key) {
  const char *s = properties_get_string2(list, key, nullptr);
  if (s == nullptr) return std::nullopt;
  return std::string(s);
}

struct MstatFree {
  void operator()(mstat *m) const noexcept { mstat_free(m); }
};

// Through the library's read-only access: nothing is created or renamed.
// The name an open status file takes once its receive has finished.
std::string finished_name(const std::string &path) {
  std::string out = path;
  out[out.size() - 1] = 'f';  // ".mds" -> ".mdf", ".ads" -> ".adf"
  return out;
}

enum class Read { kRead, kGone };

// The first line of a small record file beside the status file; nullopt
// when it is missing or not a plain line.
std::optional<std::string> record_line(const std::string &path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::fopen(path.c_str(), "re"), std::fclose);
  if (!file) return std::nullopt;
  char line[64];
  if (std::fgets(line, sizeof line, file.get()) == nullptr) return std::nullopt;
  std::string text = line;
  if (text.empty() || text.back() != '\n') return std::nullopt;
  text.pop_back();
  return text;
}

// What the signature check recorded for the distribution.
void read_signed(StatusFile &f) {
  const std::string id = f.msid ? *f.msid : f.id;
  if (id.empty() || id.find('/') != std::string::npos) return;
  const size_t slash = f.path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : f.path.substr(0, slash + 1);
  f.version = record_line(dir + id + ".ver");
  f.signer = record_line(dir + id + ".signer");
}

Read read_status(StatusFile &f, List &list) {
  // A receive that finishes between the listing and here renames its open
  // file to the finished name: that one is read instead.
  if (!f.finished && ::access(f.path.c_str(), F_OK) != 0 && errno == ENOENT) {
    const std::string done = finished_name(f.path);
    if (::access(done.c_str(), F_OK) != 0) return Read::kGone;
    f.path = done;
    f.name = f.name.substr(0, f.name.size() - 1) + "f";
    f.finished = true;
  }
  try {
    std::unique_ptr<mstat, MstatFree> record(mstat_load_path(f.path.c_str()));
    if (!record) {
      // The name was classified already: only a path beyond a pathname's
      // length gets here.
      f.error_line = "the path is too long for a status file";
      return Read::kRead;
    }
    std::swap(*list.get(), *record->properties);
    f.msid = optional_string(list.get(), MSTAT_ID_KEY);
    f.err = properties_get_boolean2(list.get(), MSTAT_ERR_KEY, 0) != 0;
    f.closed = properties_get_boolean2(list.get(), MSTAT_CLOSE_KEY, 0) != 0;
    f.err_msg = optional_string(list.get(), MSTAT_ERR_MSG_KEY);
    f.total_text = optional_string(list.get(), MSTAT_TOTAL_KEY);
    f.received_text = optional_string(list.get(), MSTAT_COUNT_KEY);
    f.total = parse_length(f.total_text);
    f.received = parse_length(f.received_text);
    f.target = optional_string(list.get(), MSTAT_TARGET_KEY);
    read_signed(f);
  } catch (const zel::Exception &e) {
    // Gone since the listing (removed, or renamed after the check above).
    if (::access(f.path.c_str(), F_OK) != 0 && errno == ENOENT) return Read::kGone;
    f.error_line = error_line(e);
  }
  return Read::kRead;
}

// A total of 0 bytes (an empty distribution) counts as complete.
std::optional<uint64_t> percent(const StatusFile &f) {
  if (!f.total || !f.received) return std::nullopt;
  if (*f.total == 0) return 100;
  return *f.received * 100 / *f.total;
}

// "finished" once the file has its finished name; "interrupted" when the
// receive closed its stream without finishing (running it again resumes);
// "open" while a receive has it open (or died without closing it).
std::string state_word(const StatusFile &f) {
  if (f.finished) return "finished";
  return f.closed && f.error_line.empty() ? "interrupted" : "open";
}

std::string state_of(const StatusFile &f) {
  std::string s = state_word(f);
  if (f.alternate) s += ",alt";
  return s;
}

Json to_json(const StatusFile &f) {
  Json out;
  out["id"] = text_to_json(f.id.c_str());
  out["file"] = text_to_json(f.path.c_str());
  out["state"] = state_word(f);
  out["alternate"] = f.alternate;
  if (!f.error_line.empty()) {
    out["unreadable"] = text_to_json(f.error_line);
    return out;
  }
  auto text = [](const std::optional<std::string> &s) {
    return s ? text_to_json(s->c_str()) : Json(nullptr);
  };
  auto number = [](const std::optional<uint64_t> &n) { return n ? Json(*n) : Json(nullptr); };
  out["msid"] = text(f.msid);
  out["total"] = number(f.total);
  out["received"] = number(f.received);
  out["percent"] = number(percent(f));
  out["error"] = f.err;
  out["error_text"] = text(f.err_msg);
  out["closed"] = f.closed;
  out["version"] = text(f.version);
  out["key_id"] = text(f.signer);
  out["target"] = text(f.target);
  return out;
}

std::string length_cell(const std::optional<uint64_t> &n, const std::optional<std::string> &text) {
  if (n) return std::to_string(*n);
  return text ? quote(*text) : "-";
}

// One row per distribution and record kind: the file written last stands
// for it (a new receive of a finished distribution opens a new file beside
// the finished one; a finished receive renames its open file), and the
// older files beside it are what it replaced.
std::vector<StatusFile> current_rows(std::vector<StatusFile> files) {
  std::vector<StatusFile> rows;
  for (auto &f : files) {
    auto same = std::find_if(rows.begin(), rows.end(), [&](const StatusFile &r) {
      return r.id == f.id && r.alternate == f.alternate;
    });
    if (same == rows.end()) {
      rows.push_back(std::move(f));
      continue;
    }
    // On a tie the open file is the later one: it cannot be older than
    // the rename that made the finished one.
    const bool newer = f.mtime_ns > same->mtime_ns ||
                       (f.mtime_ns == same->mtime_ns && !f.finished && same->finished);
    if (newer) {
      f.replaced = std::move(same->replaced);
      f.replaced.push_back(same->path);
      *same = std::move(f);
    } else {
      same->replaced.push_back(f.path);
    }
  }
  return rows;
}

std::vector<StatusFile> find_status_files(const std::string &dir_path) {
  if (dir_is_directory(dir_path.c_str()) == 0)
    throw Failure("there is no status directory " + printable(dir_path));
  Dir d(dir_new(dir_path.c_str()));
  DirEnum e(dir_entry_enum_new(d.get(), "*"));
  if (!e)
    throw Failure("cannot read the directory " + printable(dir_path) + ": " +
                  std::strerror(errno));
  std::vector<StatusFile> files;
  while (dir_entry_enum_has_more_elements(e.get()) != 0) {
    StatusFile f;
    f.name = dir_entry_enum_stored_name(e.get());
    if (!classify(f.name, f)) continue;
    f.path = dir_path + "/" + f.name;
    struct stat st {};
    if (::stat(f.path.c_str(), &st) == 0)
      f.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    files.push_back(std::move(f));
  }
  std::sort(files.begin(), files.end(),
            [](const StatusFile &a, const StatusFile &b) { return a.name < b.name; });
  return files;
}

}  // namespace

std::string default_status_dir() {
  RtText work(rt_work_dir());
  const char *base = work ? work.get() : os_tmpdir();
  RtText normal(rt_correct_path(base, 1));
  Pathname path(pathname_clone(normal.get()));
  pathname_append(path.get(), MSTAT_DIRECTORY_NAME);
  return path.get();
}

namespace {

// DIR may name the status directory or a work directory that holds one.
std::string status_dir(const std::string &given) {
  if (given.empty()) return default_status_dir();
  const std::string dir = without_trailing_separators(given);
  const std::string inner = (dir == "/" ? "" : dir) + "/mstat";
  return dir_is_directory(inner.c_str()) != 0 ? inner : dir;
}

}  // namespace

namespace {

// The rows to show: every file read, the ones gone since the listing
// dropped, then one row per distribution. Unreadable files are reported on
// stderr and make the status 1.
std::vector<StatusFile> read_rows(const std::string &dir_path, int &status) {
  std::vector<StatusFile> files;
  for (auto &f : find_status_files(dir_path)) {
    List list;
    if (read_status(f, list) == Read::kGone) continue;
    if (!f.error_line.empty()) {
      std::fprintf(stderr, "tolva: %s: %s\n", printable(f.path).c_str(),
                   printable(f.error_line).c_str());
      status = kFailed;
    }
    files.push_back(std::move(f));
  }
  std::sort(files.begin(), files.end(),
            [](const StatusFile &a, const StatusFile &b) { return a.name < b.name; });
  return current_rows(std::move(files));
}

}  // namespace

int status_list(const StatusArgs &args) {
  const std::string dir_path = status_dir(args.dir);
  if (args.json && dir_is_directory(dir_path.c_str()) == 0) {
    // Nothing to list is still a list for a script.
    std::printf("[]\n");
    std::fprintf(stderr, "tolva: there is no status directory %s\n", printable(dir_path).c_str());
    return kFailed;
  }
  int status = kOk;
  const auto files = read_rows(dir_path, status);
  if (args.json) {
    Json out = Json::array();
    for (const auto &f : files) out.push_back(to_json(f));
    std::printf("%s\n", json_text(out).c_str());
    return status;
  }
  if (files.empty()) {
    std::printf("no status files in %s\n", printable(dir_path).c_str());
    return status;
  }
  std::vector<std::vector<std::string>> rows = {
      {"ID", "STATE", "RECEIVED", "TOTAL", "PERCENT", "ERROR", "TARGET", "VERSION", "KEY",
       "MESSAGE"}};
  for (const auto &f : files) {
    const std::string id = f.msid ? *f.msid : f.id;
    if (!f.error_line.empty()) {
      rows.push_back({quote_key(f.id.c_str()), state_of(f), "-", "-", "-", "-", "-", "-", "-",
                      "unreadable (see above)"});
      continue;
    }
    auto p = percent(f);
    rows.push_back({quote_key(id.c_str()), state_of(f), length_cell(f.received, f.received_text),
                    length_cell(f.total, f.total_text), p ? std::to_string(*p) + "%" : "-",
                    f.err ? "yes" : "no", f.target ? quote_key(f.target->c_str()) : "-",
                    f.version ? *f.version : "-", f.signer ? *f.signer : "-",
                    f.err_msg ? quote(*f.err_msg) : "-"});
  }
  print_table(rows);
  return status;
}

int status_clean(const StatusArgs &args) {
  const std::string dir_path = status_dir(args.dir);
  int status = kOk;
  size_t removed = 0;
  for (const auto &f : read_rows(dir_path, status)) {
    // Older files are gone with the row that replaced them; an open or
    // interrupted receive keeps its file (running it again resumes).
    std::vector<std::string> paths = f.replaced;
    if (f.finished) paths.push_back(f.path);
    for (const auto &path : paths) {
      if (!args.dry_run && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
        std::fprintf(stderr, "tolva: cannot remove %s: %s\n", printable(path).c_str(),
                     std::strerror(errno));
        status = kFailed;
        continue;
      }
      std::printf("%s %s\n", args.dry_run ? "would remove" : "removed", printable(path).c_str());
      ++removed;
    }
  }
  if (removed == 0) std::printf("nothing to remove in %s\n", printable(dir_path).c_str());
  return status;
}

int status_show(const StatusArgs &args) {
  Pathname name(distid_get_filename(args.id.c_str()));
  if (!name)
    throw Failure(quote(args.id) +
                  " cannot be a distribution id with a status file (empty, \".\", \"..\", or "
                  "holding \"/\", \"\\\" or a control character)");
  const std::string dir_path = status_dir(args.dir);
  auto files = find_status_files(dir_path);
  std::erase_if(files, [&](const StatusFile &f) { return f.id != name.get(); });
  if (files.empty())
    throw Failure("no status file for distribution " + quote_key(args.id.c_str()) + " in " +
                  printable(dir_path));

  int status = kOk;
  Json out = Json::array();
  bool first = true;
  for (auto &f : files) {
    List list;
    if (read_status(f, list) == Read::kGone) continue;
    if (!f.error_line.empty()) {
      std::fprintf(stderr, "tolva: %s: %s\n", printable(f.path).c_str(),
                   printable(f.error_line).c_str());
      status = kFailed;
    }
    if (args.json) {
      Json j = to_json(f);
      if (f.error_line.empty()) j["entries"] = entries_to_json(list.get());
      out.push_back(std::move(j));
      continue;
    }
    if (!first) std::printf("\n");
    first = false;
    std::printf("%s\n", printable(f.path).c_str());
    if (!f.error_line.empty()) continue;
    auto p = percent(f);
    std::printf("  distribution: %s\n", f.msid ? quote(*f.msid).c_str() : "(no msid)");
    std::printf("  state:        %s\n", state_of(f).c_str());
    std::printf("  received:     %s of %s bytes%s\n",
                length_cell(f.received, f.received_text).c_str(),
                length_cell(f.total, f.total_text).c_str(),
                p ? (" (" + std::to_string(*p) + "%)").c_str() : "");
    std::printf("  error:        %s%s\n", f.err ? "yes" : "no",
                f.err_msg ? (", " + quote(*f.err_msg)).c_str() : "");
    std::printf("  closed:       %s\n", f.closed ? "yes" : "no");
    std::printf("  target:       %s\n", f.target ? quote(*f.target).c_str() : "(not recorded)");
    if (f.version)
      std::printf("  signed:       version %s, key %s\n", f.version->c_str(),
                  f.signer ? f.signer->c_str() : "(not recorded)");
    std::printf("  entries:\n%s\n", render_entries(list.get(), 4).c_str());
  }
  if (args.json) std::printf("%s\n", json_text(out).c_str());
  return status;
}

}  // namespace tolva_cli

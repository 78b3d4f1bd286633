// status/mstat.cc - the per-distribution status record and its file.
//
// The id of a distribution arrives from outside and becomes a file name, so
// it is checked before it names anything: an id that is not one plain
// file-name component would put the status file somewhere else (or
// nowhere sensible), and gets no file at all. A status file that belongs to
// another id is never overwritten.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tolva/fs.h>
#include <tolva/properties.h>
#include <tolva/status.h>
#include <zel/log.h>
#include <zel/memory.h>
#include <zel/os.h>
#include <zel/except.h>
#include <zel/types.h>

#include "frame/raise.h"
#include "fs/file.h"

namespace tolva::status {
namespace {

constexpr const char *kMsidKey = "msid";
constexpr const char *kDirectoryName = "mstat";
// Owner only: the directory tells what each distribution did on this
// endpoint, which concerns nobody but the endpoint method's user.
constexpr mode_t kDirectoryMode = 0700;
constexpr std::size_t kSuffixLength = 3;

struct BlockFree {
  void operator()(void *block) const noexcept { rt_free(block); }
};
using Text = std::unique_ptr<char, BlockFree>;

struct PathFree {
  void operator()(char *p) const noexcept { pathname_delete(p); }
};
using Path = std::unique_ptr<char, PathFree>;

// A property list with its record, from properties_new.
struct ListFree {
  void operator()(Properties *list) const noexcept {
    properties_delete(list);
    rt_free(list);
  }
};
using List = std::unique_ptr<Properties, ListFree>;

struct RecordFree {
  void operator()(mstat *m) const noexcept {
    pathname_delete(m->file_path);
    pathname_delete(m->dir_path);
    rt_free(m->msid);
    if (m->properties != nullptr) {
      ListFree()(m->properties);
    }
    rt_free(m);
  }
};
using Record = std::unique_ptr<mstat, RecordFree>;

bool fits(std::size_t length) {
  return length < static_cast<std::size_t>(pathname_max_length());
}

// One plain file-name component: it names a file in the status directory
// and nothing else.
bool is_plain_component(std::string_view id) {
  if (id.empty() || id == "." || id == "..") {
    return false;
  }
  for (const char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F) {
      return false;
    }
  }
  return true;
}

// The status directory: the work directory, else the temporary one,
// normalised, then "mstat". Empty when neither is known or the result does
// not fit a pathname.
Path directory_path() {
  Text base(rt_work_dir());
  if (base == nullptr) {
    const char *temporary = os_tmpdir();
    if (temporary == nullptr) {
      return nullptr;
    }
    base.reset(rt_strdup(temporary));
  }
  Text normalised(rt_correct_path(base.get(), 1));
  if (normalised == nullptr) {
    return nullptr;
  }
  const std::string_view text(normalised.get());
  const bool needs_separator = text.empty() || text.back() != '/';
  if (!fits(text.size() + (needs_separator ? 1 : 0) +
            std::strlen(kDirectoryName))) {
    return nullptr;
  }
  Path path(pathname_clone(normalised.get()));
  pathname_append(path.get(), kDirectoryName);
  return path;
}

// Only a missing directory is made, and only its last component; anything
// else that goes wrong here shows up as a failed save later, where the
// caller is told.
void ensure_directory(const char *path) {
  struct stat status {};
  if (::lstat(path, &status) != 0 && errno == ENOENT) {
    ::mkdir(path, kDirectoryMode);
  }
}

// The status directory is a private area: a real directory (not a link to
// one elsewhere) of this user. Anything else gets no status file written
// into it.
bool is_private_directory(const char *path) {
  struct stat status {};
  return ::lstat(path, &status) == 0 && S_ISDIR(status.st_mode) &&
         status.st_uid == ::geteuid();
}

void log_refused_directory(const char *path) {
  rt_log("tolva: the status directory %s is not a private directory of this user "
         "(a link, another kind of file or another user's); no status file is kept there\n",
         path);
}

// dir_path/name.suffix, or nothing when it does not fit.
Path candidate_path(const char *dir_path, const char *name,
                    const char *suffix) {
  const std::string_view dir_text(dir_path);
  const bool needs_separator = dir_text.empty() || dir_text.back() != '/';
  const std::size_t length = dir_text.size() + (needs_separator ? 1 : 0) +
                             std::strlen(name) + 1 + std::strlen(suffix);
  if (!fits(length)) {
    return nullptr;
  }
  Path candidate(pathname_clone(dir_path));
  pathname_append(candidate.get(), name);
  std::strcat(candidate.get(), ".");
  std::strcat(candidate.get(), suffix);
  return candidate;
}

struct FileClose {
  void operator()(file *f) const noexcept { file_delete(f); }
};

// Whether the regular file at path holds id's status. A file of another id
// is someone else's record: it is left alone.
bool belongs_to(const char *path, const char *id) {
  int error = 0;
  const std::unique_ptr<file, FileClose> f(tolva::fs::try_open_regular(path, O_NOFOLLOW, &error));
  if (f == nullptr) {
    return false;
  }
  List held(properties_new());
  properties_read_without_len(held.get(), f.get());
  const char *stored = properties_get_string(held.get(), kMsidKey);
  return stored != nullptr && std::strcmp(stored, id) == 0;
}

// What a status file's name holds for a record: no file, the id's own
// file, or something that is not the id's (another id's file, or not a
// regular file at all).
enum class Occupant { none, own, other };

// A link in the status directory is never followed: whatever it points
// at is not a status file of ours.
Occupant occupant_of(const char *path, const char *id) {
  struct stat status {};
  if (::lstat(path, &status) != 0) {
    return errno == ENOENT ? Occupant::none : Occupant::other;
  }
  if (!S_ISREG(status.st_mode)) {
    rt_log("tolva: the status file %s is not a regular file (a link, a FIFO or the like); "
           "it is left alone\n",
           path);
    return Occupant::other;
  }
  return belongs_to(path, id) ? Occupant::own : Occupant::other;
}

// The status file for msid: a path where no file is yet, or where the file
// is msid's own; nothing when no name can be used.
Path find_path(const char *dir_path, const char *msid, const char *suffix) {
  Path name(distid_get_filename(msid));
  while (name != nullptr) {
    Path candidate = candidate_path(dir_path, name.get(), suffix);
    if (candidate == nullptr) {
      return nullptr;
    }
    if (occupant_of(candidate.get(), msid) != Occupant::other) {
      return candidate;
    }
    name.reset(distid_get_next_filename(msid, name.get()));
  }
  return nullptr;
}

// Moves the file to its finished name unless another id's file is there.
// Where the name is free it is taken with RENAME_NOREPLACE, so a file that
// another process puts there meanwhile is not replaced either.
bool rename_to_final(const char *from, const char *to, const char *id) {
  Occupant occupant = Occupant::other;
  try {
    occupant = occupant_of(to, id);
  } catch (const zel::Exception &) {
    // A damaged file or one without "msid" is nobody's we could tell, so
    // it is not ours to replace; mstat_done reports nothing.
  }
  if (occupant == Occupant::other) {
    return false;
  }
  if (occupant == Occupant::none && std::strcmp(from, to) != 0) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
      return true;
    }
    if (errno == EEXIST) {
      return false;
    }
    if (errno != EINVAL && errno != ENOSYS) {
      // No file yet (never saved): the record still moves to the name.
      return true;
    }
  }
  // The id's own file, or a file system without RENAME_NOREPLACE.
  (void)std::rename(from, to);
  return true;
}

// Chooses the record's file on first need; false when it has none, or
// when the status directory is not (or no longer) a private one.
bool choose_file(mstat *m) {
  if (!is_private_directory(m->dir_path)) {
    return false;
  }
  if (m->file_path == nullptr) {
    m->file_path = find_path(m->dir_path, m->msid, m->suffix).release();
  }
  return m->file_path != nullptr;
}

bool has_string_msid(const Properties *list) {
  const int32_t at = properties_get_property_index(list, kMsidKey);
  if (at < 0) {
    return false;
  }
  const auto *entries = static_cast<const Property *>(list->buffer);
  const rt_typecode *type = entries[at].value.type;
  return type != nullptr && rt_typecode_equal(type, nullptr, &TC_string) != 0;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() &&
         text.substr(text.size() - tail.size()) == tail;
}

}  // namespace
}  // namespace tolva::status

namespace st = tolva::status;

TOLVA_API mstat *mstat_new(const char *id, int16_t alternate) {
  if (id == nullptr) {
    return nullptr;
  }
  st::Record m(static_cast<mstat *>(rt_calloc(1, sizeof(mstat))));
  st::Path dir_path = st::directory_path();
  if (dir_path == nullptr) {
    return nullptr;
  }
  st::ensure_directory(dir_path.get());
  if (!st::is_private_directory(dir_path.get())) {
    st::log_refused_directory(dir_path.get());
  }
  m->dir_path = dir_path.release();
  m->msid = rt_strdup(id);
  std::snprintf(m->suffix, sizeof m->suffix, "%s",
                alternate != 0 ? "ads" : "mds");
  m->file_path = nullptr;
  m->properties = properties_new();
  return m.release();
}

TOLVA_API Properties *mstat_get_properties(mstat *status) {
  return status != nullptr ? status->properties : nullptr;
}

TOLVA_API int32_t mstat_save(mstat *status) {
  if (status == nullptr) {
    return -1;
  }
  if (!st::has_string_msid(status->properties)) {
    properties_put_string_dup(status->properties, st::kMsidKey, status->msid);
  }
  if (!st::choose_file(status)) {
    return -1;
  }
  properties_save_without_len(status->properties, status->file_path);
  return 0;
}

TOLVA_API int32_t mstat_load(mstat *status) {
  if (status == nullptr || !st::choose_file(status)) {
    return -1;
  }
  // Read into a list of its own: a file that fails to load leaves the
  // record's values as they were.
  st::List loaded(properties_new());
  properties_load_without_len(loaded.get(), status->file_path);
  std::swap(*loaded, *status->properties);
  return 0;
}

TOLVA_API void mstat_done(mstat *status) {
  if (status == nullptr || !st::choose_file(status)) {
    return;
  }
  st::Path final_path(pathname_clone(status->file_path));
  const std::string_view text(final_path.get());
  if (std::strlen(status->suffix) != st::kSuffixLength ||
      !st::ends_with(text, status->suffix)) {
    rt_log_msg(1, nullptr, 0, -1, "Error: Invalid pathname %1$s",
               final_path.get());
    return;
  }
  char *letters = final_path.get() + text.size() - st::kSuffixLength;
  // Only the two open suffixes have a final form; any other is kept.
  if (std::strcmp(letters, "ads") == 0 || std::strcmp(letters, "mds") == 0) {
    letters[2] = 'f';
  }
  // A record never saved has no file to rename; it still moves on to the
  // final name, where a later save writes, unless that name belongs to
  // another id.
  if (!st::rename_to_final(status->file_path, final_path.get(), status->msid)) {
    return;
  }
  std::memcpy(status->file_path, final_path.get(), text.size() + 1);
  std::memcpy(status->suffix, letters, st::kSuffixLength);
  status->suffix[st::kSuffixLength] = '\0';
}

TOLVA_API void mstat_free(mstat *status) {
  if (status != nullptr) {
    st::RecordFree()(status);
  }
}

TOLVA_API mstat *mstat_load_path(const char *path) {
  if (path == nullptr) {
    return nullptr;
  }
  const std::string_view text(path);
  const auto slash = text.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? text : text.substr(slash + 1);
  // id.suffix with one of the four suffixes and an id before it.
  if (name.size() <= st::kSuffixLength + 1 ||
      name[name.size() - st::kSuffixLength - 1] != '.' ||
      !st::fits(text.size())) {
    return nullptr;
  }
  const std::string_view suffix = name.substr(name.size() - st::kSuffixLength);
  if (suffix != "mds" && suffix != "ads" && suffix != "mdf" && suffix != "adf") {
    return nullptr;
  }
  const std::string_view id = name.substr(0, name.size() - st::kSuffixLength - 1);
  std::string directory;
  if (slash == std::string_view::npos) {
    directory = ".";
  } else if (slash == 0) {
    directory = "/";
  } else {
    directory = text.substr(0, slash);
  }
  st::Record m(static_cast<mstat *>(rt_calloc(1, sizeof(mstat))));
  m->dir_path = pathname_clone(directory.c_str());
  m->msid = rt_strdup(std::string(id).c_str());
  std::memcpy(m->suffix, suffix.data(), st::kSuffixLength);
  m->suffix[st::kSuffixLength] = '\0';
  m->file_path = pathname_clone(path);
  m->properties = properties_new();
  properties_load_without_len(m->properties, path);
  return m.release();
}

TOLVA_API pathname distid_get_filename(const char *id) {
  if (id == nullptr) {
    tolva::raise(32);
  }
  const std::string_view text(id);
  if (!st::is_plain_component(text) || !st::fits(text.size())) {
    return nullptr;
  }
  return pathname_clone(id);
}

TOLVA_API pathname distid_get_next_filename(const char *id,
                                            const char *previous) {
  (void)id;
  (void)previous;
  return nullptr;
}

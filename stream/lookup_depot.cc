// stream/lookup_depot.cc - finding segment data files in one depot
// directory, and the directories that stand for CD-ROM drives.
//
// A depot directory holds, per segment, a depot file "*.toc" (a property
// file without length whose "segment" list names "id", "version" and
// "location") and beside it the data file named by the last component of
// "location". Every depot file of a searched directory is loaded, so a bad
// one fails the lookup whichever segments are still missing; data files
// are never opened, only their status is read. Both are named relative to
// the directory, opened once, so that each file costs one open, one fstat
// and one read (its depot file) and one status read (its data file).

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tolva/fs.h>
#include <tolva/properties.h>
#include <tolva/records.h>
#include <tolva/stream.h>
#include <zel/except.h>
#include <zel/log.h>
#include <zel/memory.h>
#include <zel/os.h>
#include <zel/types.h>

#include "frame/raise.h"
#include "properties/load_at.h"
#include "stream/core.h"
#include "stream/lookup.h"
#include "stream/lookup_mounts.h"

namespace tolva::stream::lookup {
namespace {

constexpr const char *kDepotPattern = "*.toc";
constexpr const char *kSegmentKey = "segment";
constexpr const char *kRootsVariable = "TOLVA_CDROM_ROOTS";
constexpr const char *kMountTable = "/proc/self/mountinfo";

struct DirFree {
  void operator()(dir *d) const noexcept { dir_delete(d); }
};
struct EnumFree {
  void operator()(dir_entry_enum *e) const noexcept { dir_entry_enum_delete(e); }
};

// A depot file's list, released as soon as the file has been examined.
class DepotList {
 public:
  DepotList() noexcept { properties_init(&list_); }
  ~DepotList() { properties_delete(&list_); }
  DepotList(const DepotList &) = delete;
  DepotList &operator=(const DepotList &) = delete;
  Properties *get() noexcept { return &list_; }

 private:
  Properties list_;
};

bool ends_in_separator(std::string_view text) {
  return !text.empty() && (text.back() == '/' || text.back() == '\\');
}

bool is_directory(const std::string &path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The searched directory, open for the lookups relative to it; AT_FDCWD
// (and whole paths) when it cannot be opened.
class DirectoryFd {
 public:
  explicit DirectoryFd(const std::string &path) noexcept
      : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~DirectoryFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirectoryFd(const DirectoryFd &) = delete;
  DirectoryFd &operator=(const DirectoryFd &) = delete;
  int get() const noexcept { return fd_ >= 0 ? fd_ : AT_FDCWD; }
  // What to open for name, whose whole path is path.
  const char *name_for(std::string_view name, const std::string &path) const noexcept {
    return fd_ >= 0 ? name.data() : path.c_str();
  }

 private:
  int fd_;
};

bool is_regular_file(const DirectoryFd &d, std::string_view name, const std::string &path,
                     struct stat &status) {
  return ::fstatat(d.get(), d.name_for(name, path), &status, 0) == 0 && S_ISREG(status.st_mode);
}

// The data file's name: the last component of location. A name that would
// leave the depot directory (or name it) finds nothing.
std::string_view data_file_name(std::string_view location) {
  const std::size_t slash = location.rfind('/');
  std::string_view name =
      slash == std::string_view::npos ? location : location.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    return {};
  }
  return name;
}

// The unfound segments of a toc by id and version, each in TOC order, so
// that a depot file is matched without walking the whole TOC. An open
// addressed table of hashes, with each key's texts copied side by side
// into one pool: a lookup reads one slot and, on a matching hash, one run
// of the pool, rather than a node, a bucket and two texts spread over the
// TOC. Segments with the same id and version are chained through next_.
class Unfound {
 public:
  explicit Unfound(const toc *t) : next_(static_cast<std::size_t>(t->count > 0 ? t->count : 0), -1) {
    std::size_t slots = 16;
    while (slots < 2 * next_.size()) slots *= 2;
    slots_.assign(slots, Slot{});
    std::vector<int32_t> last(next_.size(), -1);
    for (int32_t i = 0; i < t->count; ++i) {
      const segment *seg = t->segments[i];
      if (seg == nullptr || seg->found != 0) {
        continue;
      }
      const std::string_view id = text(seg->id);
      const std::string_view version = text(seg->version);
      const uint64_t h = hash(id, version);
      Slot &slot = probe(h, id, version);
      if (slot.first >= 0) {
        const auto head = static_cast<std::size_t>(slot.first);
        next_[static_cast<std::size_t>(last[head])] = i;
        last[head] = i;
        continue;
      }
      slot = Slot{h, i, static_cast<uint32_t>(pool_.size()), static_cast<uint32_t>(id.size()),
                  static_cast<uint32_t>(version.size())};
      pool_.append(id).append(version);
      last[static_cast<std::size_t>(i)] = i;
      empty_ = false;
    }
  }
  bool empty() const noexcept { return empty_; }
  // The first unfound segment with id and version, or -1.
  int32_t first(const char *id, const char *version) const {
    const std::string_view i = text(id);
    const std::string_view v = text(version);
    return slots_[find(hash(i, v), i, v)].first;
  }
  // The one after i with the same id and version, or -1.
  int32_t next(int32_t i) const noexcept { return next_[static_cast<std::size_t>(i)]; }

 private:
  struct Slot {
    uint64_t hash = 0;
    int32_t first = -1;  // -1: free
    uint32_t key = 0;    // the id's offset in pool_, the version right after it
    uint32_t id_size = 0;
    uint32_t version_size = 0;
  };
  static std::string_view text(const char *t) noexcept { return t != nullptr ? t : ""; }
  static uint64_t hash(std::string_view id, std::string_view version) noexcept {
    const uint64_t h = std::hash<std::string_view>{}(id);
    return h ^ (std::hash<std::string_view>{}(version) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
  }
  // The index of the slot holding id and version, or of the free slot
  // where they would go.
  std::size_t find(uint64_t h, std::string_view id, std::string_view version) const {
    const std::size_t mask = slots_.size() - 1;
    const std::string_view pool(pool_);
    for (std::size_t at = h & mask;; at = (at + 1) & mask) {
      const Slot &slot = slots_[at];
      if (slot.first < 0 ||
          (slot.hash == h && slot.id_size == id.size() && slot.version_size == version.size() &&
           pool.substr(slot.key, id.size()) == id &&
           pool.substr(slot.key + slot.id_size, version.size()) == version)) {
        return at;
      }
    }
  }
  Slot &probe(uint64_t h, std::string_view id, std::string_view version) {
    return slots_[find(h, id, version)];
  }
  std::vector<Slot> slots_;  // at least twice the segments: never full
  std::string pool_;
  std::vector<int32_t> next_;
  bool empty_ = true;
};

void add_found_path(rt_StringList *found, const std::string &path) {
  if (found == nullptr) {
    return;
  }
  Owned<char> copy(rt_strdup(path.c_str()));
  char *element = copy.get();
  rt_seq_add(found, &element, sizeof element);
  copy.release();
}

// Gives every unfound entry of t with the depot file's id and version the
// data file beside the depot file.
void take_depot_file(toc *t, const Unfound &unfound, const std::string &directory,
                     const DirectoryFd &d, Properties *depot, rt_StringList *found) {
  const Properties *described = properties_get_properties(depot, kSegmentKey);
  const char *id = properties_get_string(described, SEGMENT_ID_KEY);
  const char *version = properties_get_string(described, SEGMENT_VERSION_KEY);
  for (int32_t i = unfound.first(id, version); i >= 0; i = unfound.next(i)) {
    segment *seg = t->segments[i];
    if (seg == nullptr || seg->found != 0) {
      continue;
    }
    const char *location = properties_get_string(described, SEGMENT_LOCATION_KEY);
    const std::string_view name = data_file_name(location);
    std::string data_path;
    if (name.empty() || !join_path(directory, name, data_path)) {
      continue;
    }
    struct stat status {};
    // name ends the location, a NUL-terminated text: it is a C string too.
    if (!is_regular_file(d, name, data_path, status)) {
      continue;
    }
    // The stream's file list is comma-separated: such a path would be read
    // as two other files.
    if (data_path.find(',') != std::string::npos) {
      rt_log("tolva: %s cannot stand in a file list (it holds a comma); not taken\n",
             data_path.c_str());
      continue;
    }
    if (status.st_size > INT32_MAX) {
      tolva::raise(24, data_path);
    }
    properties_put_string_dup(seg->properties, SEGMENT_DATA_PATH_KEY, data_path.c_str());
    properties_put_string_dup(seg->properties, SEGMENT_DAT_FILE_KEY, data_path.c_str());
    properties_put_long_dup(seg->properties, SEGMENT_SIZE_KEY,
                            static_cast<int32_t>(status.st_size));
    add_found_path(found, data_path);
    seg->found = 1;
    ++t->found_count;
  }
}

}  // namespace

std::size_t max_path_length() {
  return static_cast<std::size_t>(pathname_max_length()) - 1;
}

bool join_path(std::string_view directory, std::string_view name, std::string &out) {
  const std::size_t length = directory.size() + (ends_in_separator(directory) ? 0 : 1) + name.size();
  if (length > max_path_length()) {
    return false;
  }
  out.assign(directory);
  if (!ends_in_separator(directory)) {
    out.push_back('/');
  }
  out.append(name);
  return true;
}

std::vector<std::string> cdrom_roots() {
  std::vector<std::string> roots;
  if (const char *setting = os_getenv(kRootsVariable); setting != nullptr) {
    for (const std::string_view item : mounts::split(setting, ':')) {
      if (!item.empty()) {
        roots.emplace_back(item);
      }
    }
    return roots;
  }
  std::ifstream table(kMountTable, std::ios::binary);
  if (!table) {
    return roots;
  }
  const std::string text((std::istreambuf_iterator<char>(table)), std::istreambuf_iterator<char>());
  return cdrom_mount_points(text);
}

}  // namespace tolva::stream::lookup

TOLVA_API void net_stream_search_endpoint_depot(toc *t, const char *directory,
                                                rt_StringList *found) {
  namespace lookup = tolva::stream::lookup;
  if (t == nullptr || directory == nullptr) {
    return;
  }
  std::string path(directory);
  if (path.size() > 1 && lookup::ends_in_separator(path)) {
    path.pop_back();
  }
  // A directory that does not fit a path buffer is not searched: a cut
  // copy would name another directory.
  if (path.size() > lookup::max_path_length()) {
    return;
  }
  if (!lookup::is_directory(path)) {
    path.push_back('/');
    if (path.size() > lookup::max_path_length() || !lookup::is_directory(path)) {
      return;
    }
  }
  std::unique_ptr<dir, lookup::DirFree> d(dir_new(path.c_str()));
  std::unique_ptr<dir_entry_enum, lookup::EnumFree> entries(dir_entries(d.get(), lookup::kDepotPattern));
  if (entries == nullptr) {
    return;
  }
  const lookup::Unfound unfound(t);
  const lookup::DirectoryFd directory_fd(path);
  std::string depot_path;
  std::vector<uint8_t> bytes;
  while (dir_entry_enum_has_more_elements(entries.get()) != 0) {
    // The enumerator hands out upper-cased names; on a file system that
    // tells case apart only the stored name opens the file.
    const char *stored = dir_entry_enum_stored_name(entries.get());
    if (!lookup::join_path(path, stored, depot_path)) {
      continue;
    }
    lookup::DepotList depot;
    // A subdirectory named like a depot file is not one; anything else
    // that does not load fails the lookup.
    if (tolva::props::load_without_len_at(directory_fd.get(),
                                          directory_fd.name_for(stored, depot_path),
                                          depot_path.c_str(), depot.get(), bytes) ==
        tolva::props::LoadAt::kDirectory) {
      continue;
    }
    lookup::take_depot_file(t, unfound, path, directory_fd, depot.get(), found);
  }
}

TOLVA_API void net_stream_search_cd_drives(toc *t, rt_StringList *found) {
  if (t == nullptr) {
    return;
  }
  // The first root is searched even when nothing is missing; after each
  // root the search ends once every segment is found.
  for (const std::string &root : tolva::stream::lookup::cdrom_roots()) {
    net_stream_search_endpoint_depot(t, root.c_str(), found);
    if (t->found_count >= t->count) {
      return;
    }
  }
}

// stream/lookup_depot.cc - finding segment data files in one depot
// directory, and the paths the lookup builds.
//
// A depot directory holds, per segment, a depot file "*.toc" (a property
// file without length whose "segment" list names "id", "version" and
// "location") and beside it the data file named by the last component of
// "location". Every depot file of a searched directory is loaded, so a bad
// one fails the lookup whichever segments are still missing; data files
// are never opened, only their status is read.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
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
#include "stream/core.h"
#include "stream/lookup.h"

namespace tolva::stream::lookup {
namespace {

constexpr const char *kDepotPattern = "*.toc";
constexpr const char *kSegmentKey = "segment";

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

bool is_regular_file(const std::string &path, struct stat &status) {
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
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
// that a depot file is matched without walking the whole TOC.
class Unfound {
 public:
  explicit Unfound(const toc *t) {
    for (int32_t i = 0; i < t->count; ++i) {
      const segment *seg = t->segments[i];
      if (seg != nullptr && seg->found == 0) {
        index_[key(seg->id, seg->version)].push_back(i);
      }
    }
  }
  bool empty() const noexcept { return index_.empty(); }
  const std::vector<int32_t> *find(const char *id, const char *version) const {
    const auto it = index_.find(key(id, version));
    return it == index_.end() ? nullptr : &it->second;
  }

 private:
  // Neither text can hold a NUL, so the pair is one unambiguous key.
  static std::string key(const char *id, const char *version) {
    std::string k(id != nullptr ? id : "");
    k.push_back('\0');
    k.append(version != nullptr ? version : "");
    return k;
  }
  std::unordered_map<std::string, std::vector<int32_t>> index_;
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
                     Properties *depot, rt_StringList *found) {
  const Properties *described = properties_get_properties(depot, kSegmentKey);
  const char *id = properties_get_string(described, SEGMENT_ID_KEY);
  const char *version = properties_get_string(described, SEGMENT_VERSION_KEY);
  const std::vector<int32_t> *matches = unfound.find(id, version);
  if (matches == nullptr) {
    return;
  }
  for (const int32_t i : *matches) {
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
    if (!is_regular_file(data_path, status)) {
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
  std::string depot_path;
  while (dir_entry_enum_has_more_elements(entries.get()) != 0) {
    // The enumerator hands out upper-cased names; on a file system that
    // tells case apart only the stored name opens the file.
    if (!lookup::join_path(path, dir_entry_enum_stored_name(entries.get()), depot_path)) {
      continue;
    }
    lookup::DepotList depot;
    try {
      properties_load_without_len(depot.get(), depot_path.c_str());
    } catch (const zel::Exception &) {
      // A subdirectory named like a depot file is not one. Asked only after
      // a failed load, so that each depot file costs one status read less.
      if (lookup::is_directory(depot_path)) {
        continue;
      }
      throw;
    }
    lookup::take_depot_file(t, unfound, path, depot.get(), found);
  }
}

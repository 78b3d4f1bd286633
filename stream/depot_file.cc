// stream/depot_file.cc - reading and writing depot files.
#include <tolva/depot.h>
#include <tolva/properties.h>
#include <tolva/records.h>
#include <zel/except.h>
#include <zel/memory.h>

#include <memory>
#include <string_view>

#include "properties/owned_list.h"
#include "frame/raise.h"

namespace {

constexpr const char *kSegmentKey = "segment";

using List = tolva::OwnedList;

struct TextFree {
  void operator()(char *p) const noexcept { rt_free(p); }
};
using Text = std::unique_ptr<char, TextFree>;

// Null passes through as an empty Text, so a missing value reaches the caller as null instead of
// going to rt_strdup.
Text copy(const char *text) { return Text(text != nullptr ? rt_strdup(text) : nullptr); }

}  // namespace

// Returns the part after the last slash as a new string that the caller frees with rt_free:
// "a/b/seg.dat" gives "seg.dat", while "a/b/" and "a/.." give null, since neither ends in a usable
// file name.
TOLVA_API char *depot_file_data_name(const char *location) {
  if (location == nullptr) return nullptr;
  std::string_view name(location);
  const std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty() || name == "." || name == "..") return nullptr;
  // Only a prefix was cut, so data() still ends at the terminator of location.
  return rt_strdup(name.data());
}

TOLVA_API void depot_file_load(const char *path, char **id, char **version, char **location) {
  zel::TryFrame frame;
  List depot;
  properties_load_without_len(depot.get(), path);
  const Properties *described = properties_get_properties(depot.get(), kSegmentKey);
  // All three copies exist before any output is written, so an error raised up to here leaves the
  // caller's pointers untouched.
  Text i = copy(properties_get_string(described, SEGMENT_ID_KEY));
  Text v = copy(properties_get_string(described, SEGMENT_VERSION_KEY));
  Text l = copy(properties_get_string2(described, SEGMENT_LOCATION_KEY, nullptr));
  // A null output pointer means the value is not wanted; its Text then frees the copy.
  if (id != nullptr) *id = i.release();
  if (version != nullptr) *version = v.release();
  if (location != nullptr) *location = l.release();
}

TOLVA_API void depot_file_save(const char *path, const char *id, const char *version,
                               const char *location) {
  zel::TryFrame frame;
  // Checked before anything is built, so a missing argument never touches the file at path.
  if (path == nullptr || id == nullptr || version == nullptr || location == nullptr) {
    tolva::raise(32);
  }
  List described;
  properties_put_string_dup(described.get(), SEGMENT_ID_KEY, id);
  properties_put_string_dup(described.get(), SEGMENT_VERSION_KEY, version);
  properties_put_string_dup(described.get(), SEGMENT_LOCATION_KEY, location);
  List depot;
  // Nested under the same key that depot_file_load looks up.
  properties_put_properties_dup(depot.get(), kSegmentKey, described.get());
  properties_save_without_len(depot.get(), path);
}

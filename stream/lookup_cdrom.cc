// stream/lookup_cdrom.cc - the directories that stand for CD-ROM drives
// (kinds 6 and 8): the roots named in TOLVA_CDROM_ROOTS, else the mounted
// iso9660 and udf file systems; each is searched as a depot directory.

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <tolva/stream.h>
#include <zel/os.h>

#include "stream/lookup.h"
#include "stream/lookup_mounts.h"

namespace tolva::stream::lookup {
namespace {

constexpr const char *kRootsVariable = "TOLVA_CDROM_ROOTS";
constexpr const char *kMountTable = "/proc/self/mountinfo";

}  // namespace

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

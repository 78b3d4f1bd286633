// stream/lookup_depot_list.cc - the list of depot directories that kinds 7
// and 8 search: $PXO_DATDIR/remote.dir, one directory per line, lines
// beginning with '#' passed over, read only as far as something is still
// missing.

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <tolva/stream.h>
#include <zel/log.h>
#include <zel/os.h>

#include "frame/raise.h"
#include "fs/file.h"
#include "stream/lookup.h"

namespace tolva::stream::lookup {
namespace {

constexpr const char *kDataDirVariable = "PXO_DATDIR";
constexpr const char *kRemoteDirName = "remote.dir";

struct FileClose {
  void operator()(std::FILE *f) const noexcept { std::fclose(f); }
};
using TextFile = std::unique_ptr<std::FILE, FileClose>;

bool missing(const toc *t) { return t->found_count < t->count; }

// $PXO_DATDIR/remote.dir, open for reading; raises 170 when it cannot be
// opened. An unset (or empty) PXO_DATDIR names no depot list at all.
TextFile open_depot_list(std::string &path) {
  const char *data_dir = os_getenv(kDataDirVariable);
  if (data_dir == nullptr || *data_dir == '\0') {
    path = std::string("$") + kDataDirVariable + "/" + kRemoteDirName;
    tolva::raise(170, path);
  }
  path = std::string(data_dir) + "/" + kRemoteDirName;
  // A FIFO or anything else but a regular file under the name is refused
  // like a missing list, without waiting on it.
  const int descriptor = tolva::fs::open_regular_at(AT_FDCWD, path.c_str(), 0);
  TextFile f(descriptor == -1 ? nullptr : ::fdopen(descriptor, "r"));
  if (f == nullptr) {
    if (descriptor != -1) {
      ::close(descriptor);
    }
    tolva::raise(170, path);
  }
  return f;
}

enum class Line { text, unusable, end };

// The next line of the depot list without its line feed. A line that no
// path buffer holds, or that holds a NUL, cannot name a directory whole and
// is unusable (the rest of it is passed over).
Line next_line(std::FILE *f, std::string &line) {
  line.clear();
  bool usable = true;
  int c = 0;
  bool any = false;
  while ((c = std::getc(f)) != EOF) {
    any = true;
    if (c == '\n') {
      break;
    }
    if (c == '\0' || line.size() == max_path_length()) {
      usable = false;
      continue;
    }
    line.push_back(static_cast<char>(c));
  }
  if (!any) {
    return Line::end;
  }
  return usable ? Line::text : Line::unusable;
}

void search_list(toc *t, std::FILE *list, const std::string &path, rt_StringList *found) {
  std::string line;
  for (uint32_t number = 1; missing(t); ++number) {
    const Line kind = next_line(list, line);
    if (kind == Line::end) {
      return;
    }
    if (!line.empty() && line.front() == '#') {
      continue;
    }
    if (kind == Line::unusable) {
      rt_log("tolva: %s line %u is longer than %zu bytes or holds a NUL; not searched\n",
             path.c_str(), number, max_path_length());
      continue;
    }
    net_stream_search_endpoint_depot(t, line.c_str(), found);
  }
}

}  // namespace

void search_depot_list(toc *t, rt_StringList *found) {
  std::string path;
  const TextFile list = open_depot_list(path);
  search_list(t, list.get(), path, found);
}

}  // namespace tolva::stream::lookup

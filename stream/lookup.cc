// stream/lookup.cc - a stream's table of contents: keeping the caller's
// TOC, finding the local data of the file kinds 6 to 9, the sizes of that
// data, and the totals of a TOC that is complete already.
//
// Where the data of each kind is looked for, in order:
//   6  the CD-ROM roots (lookup_depot.cc)
//   7  the depot directories listed in $PXO_DATDIR/remote.dir
//   8  as 7, then the CD-ROM roots for what is still missing
//   9  the depot directory named in the stream key
// Everything a lookup makes is owned by this frame's RAII owners, so an
// error raised anywhere inside (a bad depot file, a missing segment)
// releases it on its way to the caller.

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include <tolva/properties.h>
#include <tolva/records.h>
#include <tolva/status.h>
#include <tolva/stream.h>
#include <tolva/types.h>
#include <zel/except.h>
#include <zel/log.h>
#include <zel/memory.h>
#include <zel/os.h>
#include <zel/types.h>

#include "frame/raise.h"
#include "fs/file.h"
#include "stream/core.h"
#include "stream/lookup.h"

namespace tolva::stream {
namespace {

constexpr const char *kDataDirVariable = "PXO_DATDIR";
constexpr const char *kRemoteDirName = "remote.dir";
constexpr const char *kTotalKey = "t_len";
constexpr const char *kCurrentKey = "c_len";

// A toc over a list that someone else owns: segments and record go, the
// list stays.
struct TocShellFree {
  void operator()(toc *t) const noexcept {
    toc_free_buffer(t);
    rt_free(t);
  }
};
using TocShell = std::unique_ptr<toc, TocShellFree>;

struct ListListFree {
  void operator()(PropertiesList *list) const noexcept {
    properties_list_delete(list);
    rt_free(list);
  }
};
using OwnedList = std::unique_ptr<PropertiesList, ListListFree>;

// The found paths: heap texts in a StringList.
class FoundPaths {
 public:
  FoundPaths() = default;
  ~FoundPaths() { rt_free_generic(&paths_, &rt_tc_StringList); }
  FoundPaths(const FoundPaths &) = delete;
  FoundPaths &operator=(const FoundPaths &) = delete;
  rt_StringList *get() noexcept { return &paths_; }

  std::string joined() const {
    std::string text;
    const auto *items = static_cast<char *const *>(paths_.buffer);
    for (uint32_t i = 0; i < paths_.length; ++i) {
      if (i > 0) {
        text.push_back(',');
      }
      text.append(items[i]);
    }
    return text;
  }

 private:
  rt_StringList paths_{};
};

struct FileClose {
  void operator()(std::FILE *f) const noexcept { std::fclose(f); }
};
using TextFile = std::unique_ptr<std::FILE, FileClose>;

bool is_local_kind(int32_t kind) {
  return kind == STREAM_KIND_CDROM || kind == STREAM_KIND_DEPOT ||
         kind == STREAM_KIND_DEPOT_CDROM || kind == STREAM_KIND_DEPOT_DIR;
}

bool missing(const toc *t) { return t->found_count < t->count; }

Properties *entry(PropertiesList *list, uint32_t i) {
  return static_cast<Properties *>(list->buffer) + i;
}

// Entries that already name their data file count as found; their file is
// not looked at.
void take_named_files(toc *t, rt_StringList *found) {
  for (int32_t i = 0; i < t->count; ++i) {
    segment *seg = t->segments[i];
    const char *named = properties_get_string2(seg->properties, SEGMENT_DAT_FILE_KEY, nullptr);
    if (named == nullptr) {
      continue;
    }
    // The file list is comma-separated: such a name would be read as two
    // other files, so the entry is looked for like any other.
    if (std::string_view(named).find(',') != std::string_view::npos) {
      rt_log("tolva: %s cannot stand in a file list (it holds a comma); looked for instead\n",
             named);
      continue;
    }
    // The put may replace the very text named points at.
    const std::string path(named);
    properties_put_string_dup(seg->properties, SEGMENT_DATA_PATH_KEY, path.c_str());
    seg->found = 1;
    ++t->found_count;
    std::unique_ptr<char, BlockFree> copy(rt_strdup(path.c_str()));
    char *element = copy.get();
    rt_seq_add(found, &element, sizeof element);
    copy.release();
  }
}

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
    if (c == '\0' || line.size() == lookup::max_path_length()) {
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

void search_depot_list(toc *t, std::FILE *list, const std::string &path, rt_StringList *found) {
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
             path.c_str(), number, lookup::max_path_length());
      continue;
    }
    net_stream_search_endpoint_depot(t, line.c_str(), found);
  }
}

// The searches of one lookup; the depot list of kinds 7 and 8 is opened
// only when something is missing, unless open_list_always.
void search(const net_stream *stream, toc *t, rt_StringList *found, bool open_list_always) {
  const int32_t kind = stream->kind;
  if ((kind == STREAM_KIND_DEPOT || kind == STREAM_KIND_DEPOT_CDROM) &&
      (open_list_always || missing(t))) {
    std::string path;
    const TextFile list = open_depot_list(path);
    search_depot_list(t, list.get(), path, found);
  }
  if (kind == STREAM_KIND_CDROM || (kind == STREAM_KIND_DEPOT_CDROM && missing(t))) {
    net_stream_search_cd_drives(t, found);
  }
  if (kind == STREAM_KIND_DEPOT_DIR && stream->depot_dir != nullptr) {
    net_stream_search_endpoint_depot(t, stream->depot_dir, found);
  }
  if (missing(t)) {
    for (int32_t i = 0; i < t->count; ++i) {
      const segment *seg = t->segments[i];
      if (seg->found == 0) {
        tolva::raise(182, seg->id, seg->version);
      }
    }
  }
}

void find_local_data(net_stream *stream) {
  zel::TryFrame frame;
  FoundPaths found;
  TocShell t(toc_from_properties(stream->toc_list));
  take_named_files(t.get(), found.get());
  search(stream, t.get(), found.get(), false);

  // The new list is in place before the old one goes: closing the old
  // one's file may raise.
  auto *previous = static_cast<file_list *>(stream->source);
  stream->source = file_list_new(found.joined().c_str());
  file_list_delete(previous);
}

bool complete(PropertiesList *list) {
  const TocShell t(toc_from_properties(list));
  for (int32_t i = 0; i < t->count; ++i) {
    if (t->segments[i]->size != t->segments[i]->offset) {
      return false;
    }
  }
  return true;
}

}  // namespace

void net_stream_save_complete_totals(net_stream *stream) {
  Properties *status = mstat_get_properties(stream->mstat);
  Length total(int64_length_new());
  Length current(int64_length_new());
  PropertiesList *list = stream->toc_list;
  for (uint32_t i = 0; list != nullptr && i < list->length; ++i) {
    int64_length_add(total.get(), properties_get_long(entry(list, i), SEGMENT_SIZE_KEY));
    int64_length_add(current.get(), properties_get_long(entry(list, i), SEGMENT_OFFSET_KEY));
  }
  const Owned<char> text(int64_length_to_string(total.get()));
  properties_put_string_dup(status, kCurrentKey, text.get());
  properties_put_string_dup(status, kTotalKey, text.get());
  int64_length_delete(stream->total_len);
  stream->total_len = total.release();
  int64_length_delete(stream->current_len);
  stream->current_len = current.release();
  // Whether a file could be chosen is not reported: the first read saves
  // the totals again.
  save_status(stream);
}

}  // namespace tolva::stream

TOLVA_API void net_stream_save_modified_toc(net_stream *stream, PropertiesList *list) {
  namespace ts = tolva::stream;
  if (list == nullptr) {
    tolva::raise(31);
  }
  if (stream == nullptr) {
    return;
  }
  ts::OwnedList copy(properties_list_clone(list));
  if (stream->toc_list != nullptr) {
    ts::ListListFree()(stream->toc_list);
  }
  stream->toc_list = copy.release();
  if (ts::is_local_kind(stream->kind)) {
    ts::find_local_data(stream);
  }
  // Completeness is judged by the caller's TOC: the sizes the lookup put
  // into the copy are the data files', not what the caller holds.
  // A progress stream whose status record could not be made has nothing
  // to save the totals in.
  if (stream->progress == 1 && ts::complete(list) && stream->mstat != nullptr) {
    ts::net_stream_save_complete_totals(stream);
  }
}

TOLVA_API void net_stream_get_size(net_stream *stream, PropertiesList *list) {
  namespace ts = tolva::stream;
  if (stream == nullptr || !ts::is_local_kind(stream->kind)) {
    return;
  }
  if (list == nullptr) {
    tolva::raise(31);
  }
  zel::TryFrame frame;
  ts::TocShell t(toc_from_properties(list));
  ts::search(stream, t.get(), nullptr, true);
}

TOLVA_API void free_toc_octets(rt_OctetList *octets) {
  if (octets == nullptr) {
    return;
  }
  rt_free_generic(octets, &rt_tc_OctetList);
  rt_free(octets);
}

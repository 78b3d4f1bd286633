// stream/lookup.cc - a stream's table of contents: keeping the caller's
// TOC, finding the local data of the file kinds 6 to 9, the sizes of that
// data, and the totals of a TOC that is complete already.
//
// Where the data of each kind is looked for, in order:
//   6  the CD-ROM roots (lookup_cdrom.cc)
//   7  the depot directories listed in $PXO_DATDIR/remote.dir
//      (lookup_depot_list.cc)
//   8  as 7, then the CD-ROM roots for what is still missing
//   9  the depot directory named in the stream key
// Each depot directory is searched by lookup_depot.cc. Which kinds look
// for local data at all is the kind table's (stream/backend.h).
// Everything a lookup makes is owned by this frame's RAII owners, so an
// error raised anywhere inside (a bad depot file, a missing segment)
// releases it on its way to the caller.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tolva/depot.h>
#include <tolva/properties.h>
#include <tolva/records.h>
#include <tolva/status.h>
#include <tolva/stream.h>
#include <tolva/types.h>
#include <zel/except.h>
#include <zel/log.h>
#include <zel/memory.h>
#include <zel/types.h>

#include "frame/raise.h"
#include "stream/backend.h"
#include "stream/core.h"
#include "stream/lookup.h"
#include "records/fields.h"
#include "records/toc_view.h"

namespace tolva::stream {
namespace {

constexpr const char *kTotalKey = "t_len";
constexpr const char *kCurrentKey = "c_len";

using TocShell = TocView;  // over a list that someone else owns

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

// The searches of one lookup; the depot list of kinds 7 and 8 is opened
// only when something is missing, unless open_list_always.
void search(const net_stream *stream, toc *t, rt_StringList *found, bool open_list_always) {
  const int32_t kind = stream->kind;
  if ((kind == STREAM_KIND_DEPOT || kind == STREAM_KIND_DEPOT_CDROM) &&
      (open_list_always || missing(t))) {
    lookup::search_depot_list(t, found);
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

bool complete_as_records(PropertiesList *list);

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

// Every entry holds all its bytes already. Read in one scan an entry; an
// entry that would not read as a segment takes the records' path, which
// raises what a segment made from it raises.
bool complete(PropertiesList *list) {
  bool whole = true;
  for (uint32_t i = 0; list != nullptr && i < list->length; ++i) {
    records::SegmentFields f;
    if (!records::segment_fields(entry(list, i), f)) return complete_as_records(list);
    whole = whole && f.size == f.offset;
  }
  return whole;
}

bool complete_as_records(PropertiesList *list) {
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

// Puts list in the stream in place of its TOC and, for the local kinds,
// finds every segment's data file.
void install_toc(net_stream *stream, OwnedList list) {
  if (stream->toc_list != nullptr) {
    ListListFree()(stream->toc_list);
  }
  stream->toc_list = list.release();
  if (kind_of(stream->kind).local_lookup) {
    find_local_data(stream);
  }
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
  ts::install_toc(stream, ts::OwnedList(properties_list_clone(list)));
  // Completeness is judged by the caller's TOC: the sizes the lookup put
  // into the copy are the data files', not what the caller holds.
  // A progress stream whose status record could not be made has nothing
  // to save the totals in.
  if (stream->progress == 1 && ts::complete(list) && stream->mstat != nullptr) {
    ts::net_stream_save_complete_totals(stream);
  }
}

TOLVA_API void net_stream_take_toc(net_stream *stream, PropertiesList *list) {
  namespace ts = tolva::stream;
  if (list == nullptr) {
    tolva::raise(31);
  }
  // Ours from here on, whatever happens.
  ts::OwnedList taken(list);
  if (stream == nullptr) {
    return;
  }
  // Judged before the lookup writes the data files' sizes into the list,
  // as the copying save judges the caller's own. A bad entry raises here
  // what the lookup's first step would raise.
  const bool whole = stream->progress == 1 && ts::complete(taken.get());
  ts::install_toc(stream, std::move(taken));
  if (whole && stream->mstat != nullptr) {
    ts::net_stream_save_complete_totals(stream);
  }
}

TOLVA_API void net_stream_release_toc(net_stream *stream) {
  if (stream == nullptr || stream->toc_list == nullptr) {
    return;
  }
  tolva::stream::ListListFree()(std::exchange(stream->toc_list, nullptr));
}

TOLVA_API void net_stream_get_size(net_stream *stream, PropertiesList *list) {
  namespace ts = tolva::stream;
  if (stream == nullptr || !ts::kind_of(stream->kind).local_lookup) {
    return;
  }
  if (list == nullptr) {
    tolva::raise(31);
  }
  zel::TryFrame frame;
  ts::TocShell t(toc_from_properties(list));
  ts::search(stream, t.get(), nullptr, true);
}

TOLVA_API void depot_find_segments(const char *directory, PropertiesList *list) {
  if (list == nullptr) {
    tolva::raise(31);
  }
  if (directory == nullptr) {
    tolva::raise(32);
  }
  zel::TryFrame frame;
  tolva::stream::TocShell t(toc_from_properties(list));
  net_stream_search_endpoint_depot(t.get(), directory, nullptr);
  for (int32_t i = 0; i < t->count; ++i) {
    if (t->segments[i]->found == 0) {
      tolva::raise(182, t->segments[i]->id, t->segments[i]->version);
    }
  }
}

TOLVA_API void free_toc_octets(rt_OctetList *octets) {
  if (octets == nullptr) {
    return;
  }
  rt_free_generic(octets, &rt_tc_OctetList);
  rt_free(octets);
}

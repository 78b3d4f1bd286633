// stream/block_place.cc - where the block last read lies in the table of
// contents.
//
// The file kinds read one data file after another: the current file's path
// names its entry (by "data_path") and the block continues where the last
// block of that file ended, from the entry's resume offset. The gateway
// sends, in table order, every entry whose "offset" is below its "size",
// from that offset to the end: a cursor walks the same entries.
#include "stream/block_place.h"

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include <tolva/properties.h>
#include <tolva/records.h>

#include "stream/core.h"

namespace tolva::stream {
namespace {

struct Place {
  // The block last handed out: its first byte's entry and offset there.
  int32_t index = -1;
  int32_t offset = 0;
  int32_t count = 0;
  // Where the next block starts (gateway), or the file last read.
  int32_t next_index = 0;
  int32_t next_offset = -1;  // -1: at the entry's resume offset
  std::string path;
};

std::mutex g_mutex;
std::unordered_map<const net_stream *, Place> g_places;

int32_t entry_count(const net_stream *s) {
  return s->toc_list != nullptr ? static_cast<int32_t>(s->toc_list->length) : 0;
}
const Properties *entry(const net_stream *s, int32_t i) {
  return static_cast<const Properties *>(s->toc_list->buffer) + i;
}
int32_t size_of(const net_stream *s, int32_t i) {
  const int32_t v = properties_get_long2(entry(s, i), SEGMENT_SIZE_KEY, 0);
  return v > 0 ? v : 0;
}
int32_t resume_of(const net_stream *s, int32_t i) {
  const int32_t v = properties_get_long2(entry(s, i), SEGMENT_OFFSET_KEY, 0);
  return v > 0 ? v : 0;
}

// The first entry from i on that the gateway still sends, and where in it.
void skip_sent(const net_stream *s, int32_t &i, int32_t &offset) {
  const int32_t n = entry_count(s);
  for (; i < n; ++i, offset = -1) {
    if (offset < 0) offset = resume_of(s, i);
    if (offset < size_of(s, i)) return;
  }
}

void place_file_block(net_stream *s, Place &p, int32_t count) {
  const auto *list = static_cast<const file_list *>(s->source);
  const file *f = list != nullptr ? list->current_file : nullptr;
  p.count = count;
  if (f == nullptr || f->path == nullptr) {
    p.index = -1;
    p.path.clear();
    return;
  }
  if (p.path != f->path) {
    p.path = f->path;
    p.next_index = -1;
    for (int32_t i = 0; i < entry_count(s); ++i) {
      const char *data = properties_get_string2(entry(s, i), SEGMENT_DATA_PATH_KEY, nullptr);
      if (data != nullptr && std::strcmp(data, f->path) == 0) {
        p.next_index = i;
        p.next_offset = resume_of(s, i);
        break;
      }
    }
  }
  p.index = p.next_index;
  if (p.index < 0) return;
  p.offset = p.next_offset;
  p.next_offset += count;
}

}  // namespace

void place_block(net_stream *s, int32_t count) {
  std::lock_guard lock(g_mutex);
  Place &p = g_places[s];
  if (count <= 0) {
    // The end of one data file, the end of the data, or an error: the
    // next block of a file kind starts a file of its own.
    p.index = -1;
    p.count = 0;
    p.path.clear();
    if (!is_file_kind(s->kind)) g_places.erase(s);
    return;
  }
  if (is_file_kind(s->kind)) {
    place_file_block(s, p, count);
    return;
  }
  skip_sent(s, p.next_index, p.next_offset);
  p.count = count;
  if (p.next_index >= entry_count(s)) {
    p.index = -1;
    return;
  }
  p.index = p.next_index;
  p.offset = p.next_offset;
  // Move the cursor past the block, across as many entries as it covers.
  int64_t left = count;
  while (left > 0 && p.next_index < entry_count(s)) {
    const int32_t room = size_of(s, p.next_index) - p.next_offset;
    if (left < room) {
      p.next_offset += static_cast<int32_t>(left);
      break;
    }
    left -= room;
    ++p.next_index;
    p.next_offset = -1;
    skip_sent(s, p.next_index, p.next_offset);
  }
}

void forget_block_places(const net_stream *s) {
  std::lock_guard lock(g_mutex);
  g_places.erase(s);
}

}  // namespace tolva::stream

namespace ts = tolva::stream;

TOLVA_API int32_t net_stream_block_segment(net_stream *stream, int32_t at, int32_t *index,
                                           int32_t *offset) {
  if (stream == nullptr || at < 0) return -1;
  std::lock_guard lock(ts::g_mutex);
  const auto it = ts::g_places.find(stream);
  if (it == ts::g_places.end() || it->second.index < 0 || at >= it->second.count) return -1;
  const ts::Place &p = it->second;
  int32_t i = p.index;
  int64_t pos = static_cast<int64_t>(p.offset) + at;
  if (ts::is_file_kind(stream->kind)) {
    // A data file belongs to one entry; bytes beyond its size are still
    // placed there, for the caller to refuse.
    if (index != nullptr) *index = i;
    if (offset != nullptr) *offset = static_cast<int32_t>(pos);
    return p.count - at;
  }
  int32_t entry_offset = p.offset;
  int64_t skip = at;
  for (;;) {
    if (i >= ts::entry_count(stream)) return -1;
    const int32_t room = ts::size_of(stream, i) - entry_offset;
    if (skip < room) break;
    skip -= room;
    ++i;
    entry_offset = -1;
    ts::skip_sent(stream, i, entry_offset);
  }
  pos = entry_offset + skip;
  const int64_t room = ts::size_of(stream, i) - pos;
  const int64_t rest = p.count - at;
  if (index != nullptr) *index = i;
  if (offset != nullptr) *offset = static_cast<int32_t>(pos);
  return static_cast<int32_t>(rest < room ? rest : room);
}

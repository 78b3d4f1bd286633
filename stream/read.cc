// stream/read.cc - reading a stream block by block, with its totals and
// its progress count.

#include <cstdint>
#include <cstring>
#include <memory>

#include <tolva/properties.h>
#include <tolva/records.h>
#include <tolva/status.h>
#include <tolva/stream.h>
#include <tolva/types.h>
#include <zel/memory.h>

#include "stream/backend.h"
#include "records/fields.h"
#include "stream/block_place.h"
#include "stream/core.h"

namespace tolva::stream {
namespace {

struct TocOctetsFree {
  void operator()(rt_OctetList *octets) const noexcept {
    rt_free(octets->buffer);
    rt_free(octets);
  }
};
using TocOctets = std::unique_ptr<rt_OctetList, TocOctetsFree>;

TocOctets encode_toc(const PropertiesList *list) {
  TocOctets octets(static_cast<rt_OctetList *>(rt_calloc(1, sizeof(rt_OctetList))));
  uint8_t *bytes = nullptr;
  uint32_t count = 0;
  properties_encode(&TC_ZEL_Tolva2__sequence_Properties_PropertiesList, list, &bytes, &count);
  octets->buffer = bytes;
  octets->length = count;
  octets->maximum = count;
  return octets;
}

void put_length(net_stream *s, const char *key, const int64_length *length) {
  Owned<char> text(int64_length_to_string(length));
  properties_put_string_dup(mstat_get_properties(s->mstat), key, text.get());
}

// The totals of the table of contents: every segment's size, and its
// offset as received already. A negative size or offset of a damaged
// table counts as 0 rather than wrapping the count.
void count_totals(net_stream *s) {
  Length total(int64_length_new());
  Length current(int64_length_new());
  const auto *entries = static_cast<const Properties *>(s->toc_list->buffer);
  const char *const keys[] = {SEGMENT_SIZE_KEY, SEGMENT_OFFSET_KEY};
  for (uint32_t i = 0; i < s->toc_list->length; ++i) {
    // Both keys in one scan of the entry; one missing or of another type
    // (or without storage) is left to the getters, which raise.
    const Property *found[2];
    records::first_of(&entries[i], keys, found, 2);
    auto value = [&](int k) {
      const void *storage = records::storage_of(found[k], &TC_long);
      if (storage == nullptr) return properties_get_long(&entries[i], keys[k]);
      int32_t v = 0;
      std::memcpy(&v, storage, sizeof v);
      return v;
    };
    const int32_t size = value(0);
    const int32_t offset = value(1);
    int64_length_add(total.get(), size > 0 ? size : 0);
    int64_length_add(current.get(), offset > 0 ? offset : 0);
  }
  put_length(s, "t_len", total.get());
  int64_length_delete(s->total_len);
  int64_length_delete(s->current_len);
  s->total_len = total.release();
  s->current_len = current.release();
}

// count: the data bytes of this read, or a negative result; failed: that
// result is the source failing, not an answer of it.
void count_progress(net_stream *s, int32_t count, bool failed) {
  if (count < 0) {
    if (!failed) {
      return;
    }
    properties_put_boolean_dup(mstat_get_properties(s->mstat), "err", 1);
    if (!save_status(s)) {
      log_error_save(s);
    }
    return;
  }
  if (count == 0) {
    return;
  }
  // A stream read without a table of contents has no totals: its count
  // starts at 0 and it saves every step, never "at the total".
  if (s->current_len == nullptr) {
    s->current_len = int64_length_new();
  }
  s->pending += count;
  int64_length probe = *s->current_len;
  int64_length_add(&probe, s->pending);
  const bool at_total = s->total_len != nullptr && int64_length_equal(&probe, s->total_len) != 0;
  if (s->pending <= kProgressStep && !at_total) {
    return;
  }
  *s->current_len = probe;
  s->pending = 0;
  if (!save_progress(s, at_total)) {
    log_progress_save(s);
  }
}

}  // namespace
}  // namespace tolva::stream

namespace ts = tolva::stream;

TOLVA_API int32_t net_stream_read(net_stream *stream, char **buffer) {
  if (buffer == nullptr) {
    return -1;
  }
  *buffer = nullptr;
  if (stream == nullptr) {
    return -1;
  }
  const ts::Reader *reader = ts::reader_for(stream->kind);
  ts::TocOctets encoded_toc;
  if (stream->started == 0 && stream->toc_list != nullptr) {
    if (reader != nullptr && reader->sends_toc) {
      encoded_toc = ts::encode_toc(stream->toc_list);
    }
    if (ts::keeps_progress(stream)) {
      ts::count_totals(stream);
    }
  }
  // Kinds 1, 3 and 5 have nothing to read: their data has ended.
  if (reader == nullptr) {
    return 0;
  }
  stream->started = 1;
  const int32_t count = reader->read(stream, buffer, encoded_toc.get());
  ts::place_block(stream, count);
  if (ts::keeps_progress(stream)) {
    const bool failed = count < 0 && (reader->failed == nullptr || reader->failed(stream));
    try {
      ts::count_progress(stream, count, failed);
    } catch (...) {
      if (count <= 0) {
        *buffer = nullptr;
        throw;
      }
      // A block that was read is the caller's even when its progress could
      // not be saved (a full disk): the count is in the record, the failure
      // is logged, and the next save (at the latest the close) writes it or
      // raises.
      ts::log_progress_save(stream);
    }
  }
  if (count <= 0) {
    *buffer = nullptr;
  } else {
    ts::live_block_add(stream, *buffer);
  }
  return count;
}

TOLVA_API void net_stream_free_buffer(net_stream *stream, char *buffer) {
  if (stream == nullptr || buffer == nullptr) {
    return;
  }
  // Only a block this stream handed out and still counts as out: anything
  // else (a block given back twice, a foreign pointer) is left alone.
  const ts::Reader *reader = ts::reader_for(stream->kind);
  if (reader != nullptr && ts::live_block_remove(stream, buffer)) {
    reader->free_block(stream, buffer);
  }
}

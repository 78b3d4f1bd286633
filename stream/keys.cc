// stream/keys.cc - stream keys, opening a stream from its key, file lists.
//
// A key arrives from outside the method (its gateway, its command line), so
// nothing here trusts its octets: a key without a NUL after its text is
// read only up to its length, and a kind 5 key's block is used as the
// record only when the allocator says it is large enough.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <tolva/properties.h>
#include <tolva/status.h>
#include <tolva/stream.h>
#include <zel/memory.h>

#include "stream/backend.h"
#include "stream/core.h"

namespace tolva::stream {
namespace {

constexpr uint32_t kTextOffset = 3;
constexpr int32_t kPresetValue = 180;

// The key's octets, or nothing when it has none.
const uint8_t *octets_of(const StreamKey *key) {
  return key->length == 0 ? nullptr : static_cast<const uint8_t *>(key->buffer);
}

bool reads_progress_byte(uint8_t kind) { return kind_of(kind).keeps_progress; }

// The key text: from byte 3 up to its NUL or the key's end, whichever
// comes first. A key too short for a text has an empty one.
std::string key_text(const StreamKey *key) {
  const uint8_t *octets = octets_of(key);
  if (octets == nullptr || key->length <= kTextOffset) {
    return {};
  }
  const auto *text = reinterpret_cast<const char *>(octets + kTextOffset);
  const std::size_t room = key->length - kTextOffset;
  const void *nul = std::memchr(text, '\0', room);
  const std::size_t size =
      nul != nullptr ? static_cast<std::size_t>(static_cast<const char *>(nul) - text) : room;
  return std::string(text, size);
}

bool wants_progress(const StreamKey *key) {
  const uint8_t *octets = octets_of(key);
  return octets != nullptr && key->length > 2 && reads_progress_byte(octets[0]) &&
         octets[2] == 1;
}

// Takes the record under construction; released (with what it holds) if
// anything raises before it is handed out.
struct Unfinished {
  void operator()(net_stream *s) const noexcept {
    mstat_free(s->mstat);
    rt_free(s->depot_dir);
    file_list_delete(static_cast<file_list *>(s->source));
    rt_free(s);
  }
};
using Record = std::unique_ptr<net_stream, Unfinished>;

Record new_record() {
  return Record(static_cast<net_stream *>(rt_calloc(1, sizeof(net_stream))));
}

}  // namespace

bool stream_key_wants_progress(const StreamKey *key) {
  return key != nullptr && wants_progress(key);
}

// A status record that cannot be made (no work or temporary directory, an
// id that is no file name) leaves mstat NULL; every status operation looks
// at mstat too, so such a stream behaves as one without progress.
void net_stream_start_status(net_stream *s, const char *id) {
  mstat *status = mstat_new(id, 0);
  if (status == nullptr) {
    return;
  }
  s->mstat = status;
  Properties *values = mstat_get_properties(status);
  properties_put_string_dup(values, "msid", id);
  properties_put_boolean_dup(values, "err", 0);
  properties_put_boolean_dup(values, "close", 0);
}

file_list *file_list_new(const char *text) {
  Owned<file_list> list(static_cast<file_list *>(rt_calloc(1, sizeof(file_list))));
  list->text = rt_strdup(text != nullptr ? text : "");
  list->cursor = list->text;
  return list.release();
}

char *file_list_next(file_list *list) {
  if (list == nullptr || list->cursor == nullptr) {
    return nullptr;
  }
  char *item = list->cursor;
  char *comma = std::strchr(item, ',');
  if (comma != nullptr) {
    *comma = '\0';
    list->cursor = comma + 1;
  } else {
    list->cursor = nullptr;
  }
  return item;
}

void file_list_delete(file_list *list) {
  if (list == nullptr) {
    return;
  }
  file *current = list->current_file;
  list->current_file = nullptr;
  Owned<char> text(list->text);
  Owned<file_list> record(list);
  if (current != nullptr) {
    file_delete(current);
  }
}

}  // namespace tolva::stream

namespace ts = tolva::stream;

TOLVA_API net_stream *file_stream_open(const char *list) {
  ts::Record s = ts::new_record();
  s->kind = STREAM_KIND_FILE;
  s->buffer_size = ts::kBlockSize;
  auto *files = ts::file_list_new(list);
  s->source = files;
  s->name = ts::file_list_next(files);
  return s.release();
}

TOLVA_API net_stream *net_stream_open(StreamKey *key) {
  if (key == nullptr) {
    return nullptr;
  }
  auto *octets = static_cast<uint8_t *>(key->buffer);
  if (key->length == 0 || octets == nullptr) {
    return nullptr;
  }
  const uint8_t kind = octets[0];
  if (kind < STREAM_KIND_GATEWAY || kind > STREAM_KIND_DEPOT_DIR) {
    return nullptr;
  }
  net_stream *s = nullptr;
  switch (kind) {
    case STREAM_KIND_PLAIN:
      s = ts::new_record().release();
      break;
    case STREAM_KIND_IN_PLACE: {
      // The key's own block becomes the record: its first word turns into
      // kind, its length and octets stay as progress and source. A block
      // smaller than a record (an ordinary 16-byte key) would be written
      // past its end, so it gives no stream.
      if (rt_block_size(key) < sizeof(net_stream)) {
        return nullptr;
      }
      s = reinterpret_cast<net_stream *>(key);
      // What lies beyond source is the caller's; none of it may be taken
      // for a status record, a name or a file of ours.
      auto *rest = reinterpret_cast<unsigned char *>(s) + offsetof(net_stream, preset_value);
      std::memset(rest, 0, sizeof(net_stream) - offsetof(net_stream, preset_value));
      break;
    }
    case STREAM_KIND_FILE: {
      const std::string text = ts::key_text(key);
      ts::Record record(file_stream_open(text.c_str()));
      if (ts::wants_progress(key)) {
        // The id is the first item; the key itself is not touched.
        const std::string id = text.substr(0, text.find(','));
        ts::net_stream_start_status(record.get(), id.c_str());
        record->progress = 1;
      }
      s = record.release();
      break;
    }
    default: {
      ts::Record record = ts::new_record();
      record->buffer_size = ts::kBlockSize;
      if (ts::wants_progress(key)) {
        std::string id = ts::key_text(key);
        const std::size_t comma = id.find(',');
        if (comma != std::string::npos) {
          // The comma is cut in the key's own octets, as endpoint methods
          // that read the id back from the key expect.
          octets[ts::kTextOffset + comma] = '\0';
          record->depot_dir = rt_strdup(id.c_str() + comma + 1);
          id.resize(comma);
        }
        ts::net_stream_start_status(record.get(), id.c_str());
        record->progress = 1;
      }
      s = record.release();
      break;
    }
  }
  s->kind = kind;
  s->preset_value = ts::kPresetValue;
  s->preset_zero = 0;
  s->fill = 0;
  s->pending = 0;
  s->write_buffer = nullptr;
  s->toc_list = nullptr;
  s->total_len = nullptr;
  s->current_len = nullptr;
  s->started = 0;
  return s;
}

TOLVA_API StreamKey *file_stream_key_new(int32_t progress, int32_t count, ...) {
  // Each path and its separator; a key without paths still holds its
  // three header bytes and an empty, terminated text.
  std::string text;
  va_list args;
  va_start(args, count);
  for (int32_t i = 0; i < count; ++i) {
    const char *path = va_arg(args, const char *);
    if (i > 0) {
      text += ',';
    }
    text += path != nullptr ? path : "";
  }
  va_end(args);
  const std::size_t length = ts::kTextOffset + text.size() + 1;
  ts::Owned<StreamKey> key(static_cast<StreamKey *>(rt_calloc(1, sizeof(StreamKey))));
  auto *octets = static_cast<uint8_t *>(rt_calloc(length, 1));
  octets[0] = STREAM_KIND_FILE;
  octets[2] = progress != 0 ? 1 : 2;
  std::memcpy(octets + ts::kTextOffset, text.data(), text.size());
  key->buffer = octets;
  key->length = static_cast<uint32_t>(length);
  key->maximum = 0;
  return key.release();
}

TOLVA_API char *stream_key_get_data(StreamKey *key) {
  if (key == nullptr || key->buffer == nullptr || key->length == 0) {
    return nullptr;
  }
  auto *octets = static_cast<char *>(key->buffer);
  return octets[0] == STREAM_KIND_FILE ? octets + ts::kTextOffset : octets + 2;
}

TOLVA_API void stream_key_delete(StreamKey *key) {
  if (key == nullptr) {
    return;
  }
  rt_free(key->buffer);
  rt_free(key);
}

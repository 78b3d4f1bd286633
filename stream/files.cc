// stream/files.cc - reading a stream's list of local files, each from its
// segment's resume offset.

#include <fcntl.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include <tolva/fs.h>
#include <tolva/properties.h>
#include <tolva/records.h>
#include <tolva/stream.h>

#include "stream/backend.h"
#include "stream/core.h"

namespace tolva::stream {
namespace {

// A block of a read in progress: given back unless it is handed out.
class Block {
 public:
  Block(net_stream *s, int32_t size) : stream_(s), data_(block_take(s, size)) {}
  ~Block() { block_give_back(stream_, data_); }
  Block(const Block &) = delete;
  Block &operator=(const Block &) = delete;
  char *get() const { return data_; }
  char *release() { return std::exchange(data_, nullptr); }

 private:
  net_stream *stream_;
  char *data_;
};

// The resume point of a listed file: where its entry says to start, or
// nothing when the segment is complete. found is false when the table of
// contents has no entry for the path.
struct Resume {
  bool found;
  bool complete;
  int32_t offset;
};

Resume resume_at(const Properties &entry) {
  const int32_t size = properties_get_long2(&entry, SEGMENT_SIZE_KEY, 0);
  const int32_t offset = properties_get_long2(&entry, SEGMENT_OFFSET_KEY, 0);
  return {true, offset >= size, offset};
}

Resume scan_for(const PropertiesList *toc, const char *path) {
  const auto *entries = static_cast<const Properties *>(toc->buffer);
  for (uint32_t i = 0; i < toc->length; ++i) {
    const char *data_path =
        properties_get_string2(&entries[i], SEGMENT_DATA_PATH_KEY, nullptr);
    if (data_path != nullptr && std::strcmp(data_path, path) == 0) {
      return resume_at(entries[i]);
    }
  }
  return {false, false, 0};
}

}  // namespace

// Each listed file looks its entry up by its data path; scanning the
// table for every file made a stream of n segments cost n * n / 2 key
// lookups. The index is made from the table on the first file and made
// anew when the table is another (its record, entry array or count
// changed). A hit is checked against the entry itself; a miss, or a hit
// whose entry no longer names the file (changed behind the stream's back),
// falls back to the scan.
struct ResumeIndex {
  const PropertiesList *toc = nullptr;
  const void *entries = nullptr;
  uint32_t length = 0;
  std::unordered_map<std::string, uint32_t> at;  // the first entry of each path
};

void resume_index_release(ResumeIndex *index) { delete index; }

namespace {

ResumeIndex &index_of(net_stream *s) {
  Extras &x = extras_of(s);
  if (x.resume_index == nullptr) {
    x.resume_index = std::make_unique<ResumeIndex>().release();
  }
  ResumeIndex &index = *x.resume_index;
  const PropertiesList *toc = s->toc_list;
  if (index.toc != toc || index.entries != toc->buffer || index.length != toc->length) {
    index.at.clear();
    index.at.reserve(toc->length);
    const auto *entries = static_cast<const Properties *>(toc->buffer);
    for (uint32_t i = 0; i < toc->length; ++i) {
      const char *data_path =
          properties_get_string2(&entries[i], SEGMENT_DATA_PATH_KEY, nullptr);
      if (data_path != nullptr) {
        index.at.emplace(data_path, i);
      }
    }
    index.toc = toc;
    index.entries = toc->buffer;
    index.length = toc->length;
  }
  return index;
}

Resume resume_of(net_stream *s, const char *path) {
  const ResumeIndex &index = index_of(s);
  const auto hit = index.at.find(path);
  if (hit != index.at.end()) {
    const auto &entry = static_cast<const Properties *>(s->toc_list->buffer)[hit->second];
    const char *data_path = properties_get_string2(&entry, SEGMENT_DATA_PATH_KEY, nullptr);
    if (data_path != nullptr && std::strcmp(data_path, path) == 0) {
      return resume_at(entry);
    }
  }
  return scan_for(s->toc_list, path);
}

void close_current(file_list *list) {
  file *current = list->current_file;
  if (current != nullptr) {
    list->current_file = nullptr;
    file_delete(current);
  }
}

int32_t read_files(net_stream *s, char **data, const rt_OctetList * /*toc*/) {
  *data = nullptr;
  auto *list = static_cast<file_list *>(s->source);
  // Kinds 6 to 9 have no list until their segment files were found.
  if (list == nullptr) {
    return 0;
  }
  const int32_t size = read_block_size(s);
  Block block(s, size);
  if (list->current_file == nullptr) {
    for (;;) {
      const char *item = file_list_next(list);
      if (item == nullptr) {
        return 0;
      }
      // Without a table of contents nothing was received yet: every listed
      // file is read whole.
      Resume resume{true, false, 0};
      if (s->toc_list != nullptr) {
        resume = resume_of(s, item);
      }
      if (!resume.found) {
        return 0;
      }
      if (resume.complete) {
        continue;
      }
      // Kept only once it stands at its resume point: a failed seek must
      // not leave a file that the next read would take from its start.
      ReadFile opened(file_open(item, O_RDONLY | O_CLOEXEC));
      if (resume.offset != 0) {
        file_seek(opened.get(), resume.offset);
      }
      list->current_file = opened.release();
      break;
    }
  }
  const int32_t got = file_read(list->current_file, block.get(), static_cast<uint32_t>(size));
  if (got <= 0) {
    close_current(list);
    return 0;
  }
  *data = block.release();
  return got;
}

void free_file_block(net_stream *s, char *data) { block_give_back(s, data); }

void close_files(net_stream *s) {
  auto *list = static_cast<file_list *>(s->source);
  s->source = nullptr;
  file_list_delete(list);
}

}  // namespace

extern const Reader kFileListReader{false, &read_files, &free_file_block, &close_files};

}  // namespace tolva::stream

TOLVA_API int32_t file_stream_read(net_stream *stream, char **buffer) {
  if (buffer == nullptr) {
    return -1;
  }
  *buffer = nullptr;
  if (stream == nullptr || !tolva::stream::is_file_kind(stream->kind)) {
    return -1;
  }
  return tolva::stream::read_files(stream, buffer, nullptr);
}

// stream/backend.cc - which back end serves which kind.

#include <cstdint>

#include "stream/backend.h"
#include "stream/core.h"

namespace tolva::stream {

extern const Reader kFileListReader;
extern const Writer kLocalFileWriter;

const Reader *reader_for(int32_t kind) {
  if (is_file_kind(kind)) {
    return &kFileListReader;
  }
  return nullptr;
}

// TEMPORARY until the channel functions are on main: rt_iom_close.
void close_iom(void *handle) { (void)handle; }

const Writer *writer_for(int32_t kind) {
  if (kind == STREAM_KIND_FILE) {
    return &kLocalFileWriter;
  }
  return nullptr;
}

}  // namespace tolva::stream

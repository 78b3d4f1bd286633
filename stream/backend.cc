// stream/backend.cc - which back end serves which kind.

#include <cstdint>

#include "stream/backend.h"
#include "stream/core.h"

namespace tolva::stream {

extern const Reader kFileListReader;
extern const Writer kLocalFileWriter;
extern const Reader kGatewayReader;
extern const Writer kGatewayWriter;

const Reader *reader_for(int32_t kind) {
  if (is_file_kind(kind)) {
    return &kFileListReader;
  }
  return kind == STREAM_KIND_GATEWAY ? &kGatewayReader : nullptr;
}

const Writer *writer_for(int32_t kind) {
  if (kind == STREAM_KIND_FILE) {
    return &kLocalFileWriter;
  }
  return &kGatewayWriter;
}

}  // namespace tolva::stream

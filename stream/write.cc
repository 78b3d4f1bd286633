// stream/write.cc - writing data back in blocks of the size the output
// asks for.

#include <fcntl.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>

#include <tolva/fs.h>
#include <tolva/stream.h>
#include <zel/memory.h>

#include "stream/backend.h"
#include "stream/core.h"

namespace tolva::stream {
namespace {

void drop_write_buffer(net_stream *s) {
  rt_free(s->write_buffer);
  s->write_buffer = nullptr;
  s->fill = 0;
}

// A refusal ends the output at once: end of data goes out now, and not again
// at the output's end.
int32_t refused(net_stream *s, const Writer *writer, int32_t result) {
  writer->end_of_data(s);
  s->fill = kOutputEnded;
  return result;
}

// Raises what a back end met beneath it, if anything.
void raise_kept() {
  if (std::exception_ptr failure = take_failure()) {
    std::rethrow_exception(failure);
  }
}

// Passes count bytes on as one block; a negative result has ended the output.
// A file error passes to the caller and leaves the output as it is (its end
// or the stream's close releases the file).
int32_t pass_block(net_stream *s, const Writer *writer, const uint8_t *data, int32_t count) {
  const int32_t result = writer->block(s, data, count);
  if (result < 0) {
    raise_kept();
    return refused(s, writer, result);
  }
  return result;
}

}  // namespace
}  // namespace tolva::stream

namespace ts = tolva::stream;

TOLVA_API int32_t net_stream_write_begin(net_stream *stream) {
  if (stream == nullptr) {
    return -1;
  }
  const ts::Writer *writer = ts::writer_for(stream->kind);
  if (writer == nullptr) {
    return -1;
  }
  const int32_t result = writer->begin(stream);
  if (result < 0) {
    // A refused output holds no buffer.
    ts::drop_write_buffer(stream);
    return ts::refused(stream, writer, result);
  }
  // Every begin starts a new output: bytes an unended one left behind do
  // not belong to it, and a buffer too small for the announced block size
  // is replaced (blocks are always passed on at the announced size).
  stream->fill = 0;
  if (stream->write_buffer != nullptr &&
      rt_block_size(stream->write_buffer) < static_cast<size_t>(stream->buffer_size)) {
    ts::drop_write_buffer(stream);
  }
  if (stream->write_buffer == nullptr) {
    stream->write_buffer =
        static_cast<uint8_t *>(rt_malloc_aligned(ts::kBlockAlignment, static_cast<size_t>(stream->buffer_size)));
  }
  return 0;
}

TOLVA_API int32_t net_stream_write(net_stream *stream, const char *data, int32_t length) {
  if (stream == nullptr || length < 0) {
    return -1;
  }
  if (length == 0) {
    return 0;
  }
  const ts::Writer *writer = ts::writer_for(stream->kind);
  // Writing needs a begun output.
  if (writer == nullptr || data == nullptr || stream->write_buffer == nullptr ||
      stream->buffer_size < 1 || stream->fill < 0 || stream->fill >= stream->buffer_size) {
    return -1;
  }
  const int32_t size = stream->buffer_size;
  int32_t left = length;
  const auto *next = reinterpret_cast<const uint8_t *>(data);
  while (left > 0) {
    // Whole blocks of the caller's bytes go out from where they are: a copy
    // into the buffer would serve nothing.
    if (stream->fill == 0 && left >= size) {
      if (const int32_t result = ts::pass_block(stream, writer, next, size); result < 0) {
        return result;
      }
      next += size;
      left -= size;
      continue;
    }
    const int32_t taken = left < size - stream->fill ? left : size - stream->fill;
    std::memcpy(stream->write_buffer + stream->fill, next, static_cast<size_t>(taken));
    stream->fill += taken;
    next += taken;
    left -= taken;
    if (stream->fill == size) {
      stream->fill = 0;
      if (const int32_t result = ts::pass_block(stream, writer, stream->write_buffer, size);
          result < 0) {
        return result;
      }
    }
  }
  return length;
}

TOLVA_API int32_t net_stream_write_end(net_stream *stream) {
  if (stream == nullptr) {
    return -1;
  }
  const ts::Writer *writer = ts::writer_for(stream->kind);
  if (writer == nullptr) {
    ts::drop_write_buffer(stream);
    return -1;
  }
  // An output a refusal ended has sent its end of data already.
  if (stream->fill == ts::kOutputEnded) {
    ts::drop_write_buffer(stream);
    return 0;
  }
  int32_t result = 0;
  if (stream->fill > 0 && stream->write_buffer != nullptr) {
    const int32_t fill = stream->fill;
    stream->fill = 0;
    result = writer->block(stream, stream->write_buffer, fill);
  }
  // The output ends whatever happened; the first file error then passes on.
  stream->fill = 0;
  ts::drop_write_buffer(stream);
  writer->end_of_data(stream);
  ts::raise_kept();
  return result < 0 ? result : 0;
}

TOLVA_API int32_t net_stream_send_file(net_stream *stream, const char *path, int32_t offset) {
  if (stream == nullptr) {
    return -1;
  }
  ts::ReadFile input(file_open(path, O_RDONLY | O_CLOEXEC));
  if (offset > 0) {
    file_seek(input.get(), offset);
  }
  int32_t result = net_stream_write_begin(stream);
  if (result < 0) {
    return result;
  }
  // The file is read straight into the write buffer, a block at a time: each
  // full block goes out from there, with no copy in between.
  const ts::Writer *writer = ts::writer_for(stream->kind);
  const int32_t size = stream->buffer_size;
  for (;;) {
    const int32_t got = file_read(input.get(), stream->write_buffer + stream->fill,
                                  static_cast<uint32_t>(size - stream->fill));
    if (got <= 0) {
      break;
    }
    stream->fill += got;
    if (stream->fill == size) {
      stream->fill = 0;
      if ((result = ts::pass_block(stream, writer, stream->write_buffer, size)) < 0) {
        return result;
      }
    }
  }
  result = net_stream_write_end(stream);
  return result < 0 ? result : 0;
}

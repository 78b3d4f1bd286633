// stream/close.cc - closing a stream and reporting errors in its status.

#include <exception>

#include <tolva/properties.h>
#include <tolva/records.h>
#include <tolva/status.h>
#include <tolva/stream.h>
#include <zel/memory.h>

#include "frame/raise.h"
#include "stream/backend.h"
#include "stream/core.h"

namespace tolva::stream {
namespace {

void close_status(net_stream *s) {
  properties_put_boolean_dup(mstat_get_properties(s->mstat), "close", 1);
  if (!save_status(s)) {
    log_close_save(s);
  }
}

}  // namespace
}  // namespace tolva::stream

namespace ts = tolva::stream;

TOLVA_API void net_stream_close(net_stream *stream) {
  if (stream == nullptr) {
    return;
  }
  const ts::Kind &kind = ts::kind_of(stream->kind);
  if (!kind.closable) {
    tolva::raise(30, stream->kind);
  }
  // A status file that cannot be written raises before anything is
  // released: the stream is still whole, and can be closed again.
  if (ts::keeps_progress(stream)) {
    ts::close_status(stream);
  }
  mstat_free(stream->mstat);
  stream->mstat = nullptr;
  // Everything else is released whatever happens; an error of closing the
  // current file passes to the caller afterwards.
  std::exception_ptr failure;
  if (kind.reader != nullptr) {
    // Blocks the caller still holds go with the stream.
    if (stream->reserved != nullptr) {
      ts::Extras &x = ts::extras_of(stream);
      while (x.live_count > 0) {
        kind.reader->free_block(stream, x.live[--x.live_count]);
      }
    }
    try {
      kind.reader->close(stream);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  kind.closer(stream);
  kind.writer->release(stream);
  stream->fill = 0;
  rt_free(stream->write_buffer);
  stream->write_buffer = nullptr;
  if (stream->toc_list != nullptr) {
    properties_list_delete(stream->toc_list);
    rt_free(stream->toc_list);
    stream->toc_list = nullptr;
  }
  int64_length_delete(stream->total_len);
  int64_length_delete(stream->current_len);
  rt_free(stream->depot_dir);
  ts::extras_release(stream);
  rt_free(stream);
  if (failure) {
    std::rethrow_exception(failure);
  }
}

TOLVA_API void net_stream_set_status(net_stream *stream, const char *text) {
  if (stream == nullptr || !ts::keeps_progress(stream) || text == nullptr) {
    return;
  }
  Properties *values = mstat_get_properties(stream->mstat);
  properties_put_boolean_dup(values, "err", 1);
  properties_put_string_dup(values, "err_msg", text);
  if (!ts::save_status(stream)) {
    ts::log_error_save(stream);
  }
}

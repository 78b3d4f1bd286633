// stream/backend.h - one stream interface with a back end per source.
//
// The core (open, read with totals and progress, write buffering, close,
// status) never switches on the kind in every operation: it asks for the
// kind's Reader and Writer once and calls through them.
#ifndef TOLVA_STREAM_BACKEND_H
#define TOLVA_STREAM_BACKEND_H

#include <tolva/stream.h>
#include <zel/types.h>

#include <cstdint>

namespace tolva::stream {

struct Reader {                 // where a stream's data comes from
  bool sends_toc;               // the first read hands the encoded TOC to the source
  // > 0 data bytes at *data, 0 end (of a file, for file lists), < 0 error (gateway: the negated
  // status byte, or the channel's negative result). Never hands out an error reply as data.
  int32_t (*read)(net_stream *s, char **data, const rt_OctetList *toc);
  void (*free_block)(net_stream *s, char *data);   // gives back what read handed out
  void (*close)(net_stream *s);                    // releases the source (file list, ...)
  // Whether the negative result of the last read was the source failing (an "err" for the
  // status file) rather than an answer it gave; null: every negative result is a failure.
  bool (*failed)(const net_stream *s) = nullptr;
};

// A writer only answers: it never sends end of data on its own. The core
// ends an output once, at its end or at the first refusal.
struct Writer {                 // where written data goes
  int32_t (*begin)(net_stream *s);                 // sets buffer_size; 0, -1 or a negative reply
  int32_t (*block)(net_stream *s, const uint8_t *data, int32_t count); // >= 0, or a negative reply
  void (*end_of_data)(net_stream *s);              // gateway: message 23; local file: closes it
};

const Reader *reader_for(int32_t kind);  // gateway reader (2), file list reader (4, 6-9), else null
const Writer *writer_for(int32_t kind);  // local file writer (4), gateway writer (every other kind)

}  // namespace tolva::stream

#endif  // TOLVA_STREAM_BACKEND_H

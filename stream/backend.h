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
#include <exception>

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

// Back ends never raise: they return a count or a negative result. An error
// raised beneath one (the file layer's) is kept with keep_failure and the
// back end returns kFailedBelow; the core takes it (take_failure) and
// decides: the file errors of writing pass to the caller.
inline constexpr int32_t kFailedBelow = -1;
void keep_failure(std::exception_ptr failure);  // the first one kept wins
std::exception_ptr take_failure();              // and forgets it

// A writer only answers: it never sends end of data on its own. The core
// ends an output once, at its end or at the first refusal.
struct Writer {                 // where written data goes
  int32_t (*begin)(net_stream *s);                 // sets buffer_size; 0, -1 or a negative reply
  int32_t (*block)(net_stream *s, const uint8_t *data, int32_t count); // >= 0, or a negative reply
  void (*end_of_data)(net_stream *s);              // gateway: message 23; local file: closes it
  void (*release)(net_stream *s);                  // at closing: what an unended output holds
};

// Every fact about a stream kind, in one table (stream/backend.cc).
struct Kind {
  const Reader *reader;          // null: nothing to read (kinds 1, 3 and 5 have ended)
  const Writer *writer;          // null only for kinds out of range
  void (*closer)(net_stream *s); // what closing releases of the source beyond the reader's close
  bool closable;                 // net_stream_close accepts it (else message 30)
  bool keeps_progress;           // the key's byte 2 may ask for a status file with progress
  bool local_lookup;             // the segments' files are found on this machine (6 to 9)
};

const Kind &kind_of(int32_t kind);  // a kind out of 1 to 9: nothing at all

inline const Reader *reader_for(int32_t kind) { return kind_of(kind).reader; }
inline const Writer *writer_for(int32_t kind) { return kind_of(kind).writer; }

}  // namespace tolva::stream

#endif  // TOLVA_STREAM_BACKEND_H

// stream/core.h - what the stream sources share beyond the back-end
// interface: the file list, the library's own part of a record, the blocks
// handed out by reads, and the progress saves.
#ifndef TOLVA_STREAM_CORE_H
#define TOLVA_STREAM_CORE_H

#include <tolva/fs.h>
#include <tolva/records.h>
#include <tolva/stream.h>
#include <zel/memory.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tolva::stream {

inline constexpr int32_t kBlockSize = 16384;
// Reads hand out blocks at this alignment: the kernel copies into an
// unaligned buffer several times slower.
inline constexpr std::size_t kBlockAlignment = 64;
// The threshold of pending bytes above which "c_len" is saved.
inline constexpr int32_t kProgressStep = 10240;

struct BlockFree {
  void operator()(void *block) const noexcept { rt_free(block); }
};
template <class T>
using Owned = std::unique_ptr<T, BlockFree>;

struct LengthDelete {
  void operator()(int64_length *length) const noexcept { int64_length_delete(length); }
};
using Length = std::unique_ptr<int64_length, LengthDelete>;

// A file opened for reading, released when an error passes or the reading
// ends: closing a file that was only read has nothing to add to it.
struct ReadFileDelete {
  void operator()(file *f) const noexcept {
    try {
      file_delete(f);
    } catch (...) {
    }
  }
};
using ReadFile = std::unique_ptr<file, ReadFileDelete>;

// Kinds 4 and 6 to 9: their data is a list of files (the kind table in
// stream/backend.h says so).
bool is_file_kind(int32_t kind);

// ---- keys ----------------------------------------------------------------------

// True when byte 0 is 2, 4, 6, 7, 8 or 9 and byte 2 is 1.
bool stream_key_wants_progress(const StreamKey *key);
// Makes the stream's status record for id ("msid", "err" and "close"
// false); saves nothing. Leaves mstat NULL when no record can be made.
void net_stream_start_status(net_stream *s, const char *id);

// ---- file lists --------------------------------------------------------------

// A new list over a copy of text (cursor at its start, no file).
file_list *file_list_new(const char *text);
// The next item, cutting the text at the comma after it; NULL when used up.
char *file_list_next(file_list *list);
// Closes the current file and releases the list; NULL is ignored.
void file_list_delete(file_list *list);

// ---- the library's own part of a record (net_stream::reserved) -------------

// Blocks given back through net_stream_free_buffer wait here for the next
// read, so that a read does not make a fresh block each time.
inline constexpr int kPoolCapacity = 4;

// The table of contents of a file stream by data path (stream/files.cc).
struct ResumeIndex;
void resume_index_release(ResumeIndex *index);

struct Extras {
  char *pool[kPoolCapacity];
  int32_t pool_count;
  int32_t pool_block_size;  // the size of every pooled block
  int64_t progress_saved_ns;     // CLOCK_MONOTONIC of the last progress save; 0: none yet
  int64_t progress_interval_ns;  // the shortest time between two of them
  bool count_unsaved;            // a step since then left the count out of the list
  ResumeIndex *resume_index;     // made on the first file a stream opens
  // Blocks reads handed out and nobody gave back yet: close releases them.
  char **live;
  int32_t live_count;
  int32_t live_capacity;
  bool receive_failed;  // the last read's negative result was the source failing
};

// net_stream::fill after a refusal ended the output (end of data is sent):
// writes fail and the output's end sends nothing more, until the next begin.
// Kept in the record itself, so that a kind 3 stream (released with rt_free
// by its caller) holds nothing more after a refused write.
inline constexpr int32_t kOutputEnded = -1;

// The record's Extras, made on first need.
Extras &extras_of(net_stream *s);
// Releases the Extras (pooled blocks); reserved = NULL.
void extras_release(net_stream *s);

// A block of at least size bytes for a read: a pooled one when its size
// fits, else a new aligned one.
char *block_take(net_stream *s, int32_t size);
// Gives back a block that block_take handed out.
void block_give_back(net_stream *s, char *block);

// The blocks a stream's reads handed out: noted when read gives one, let go
// when it comes back; false when the stream never handed out that block.
void live_block_add(net_stream *s, char *block);
bool live_block_remove(net_stream *s, char *block);

// The block size reads use: buffer_size, or the default for a record whose
// size is not usable (a record made elsewhere).
inline int32_t read_block_size(const net_stream *s) {
  return s->buffer_size > 0 ? s->buffer_size : kBlockSize;
}

// Closes the channel handle a kind 1 record holds.
void close_iom(void *handle);

// Closes a kind 4 output file left open by a write that was never ended.
void release_output_file(net_stream *s);

// ---- status ------------------------------------------------------------------

// True when the stream keeps a status record it can write to.
inline bool keeps_progress(const net_stream *s) {
  return s->progress == 1 && s->mstat != nullptr;
}

// Saves the status record; false when mstat_save found no file to write
// (the caller logs its line). Raises what the file layer raises.
bool save_status(net_stream *s);
// Puts "c_len" = current_len and saves, unless the last progress save was
// less than the interval ago and this is not the count at the total (then
// the next save of the record carries it); false as save_status.
bool save_progress(net_stream *s, bool at_total);

// The three log lines of status saves that could not be written.
void log_error_save(const net_stream *s);        // 18 blanks
void log_progress_save(const net_stream *s);     // 21 blanks
void log_close_save(const net_stream *s);        // 14 blanks

}  // namespace tolva::stream

#endif  // TOLVA_STREAM_CORE_H

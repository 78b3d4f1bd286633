// stream/progress.cc - saving a stream's status record, and the fast save
// of its progress count.
//
// With 16384-byte blocks every read passes the 10240-byte step, so a
// progress stream saves its status file once per block. The atomic save
// (write a temporary, rename it over the file) costs 150 to 400 us on ext4,
// a hundred times the read of a block, and even encoding the list anew
// costs about as much as the read. Between two saves only "c_len" changes,
// and its text changes length only when the count gains a digit. So after
// an atomic save the stream keeps the status file open, with the encoded
// list and the place of the "c_len" text in it; while the text keeps its
// length, a save puts the new digits into the list's own text and into the
// encoding, and rewrites the file in place with one pwrite at offset 0:
//  - a process killed at any moment leaves either the old or the new bytes:
//    a single write(2) into the page cache is not interrupted half-way by a
//    signal, and the length stays the same, so the file always decodes and
//    shows a count that was reached;
//  - a concurrent reader (one that sizes the file by its open descriptor)
//    sees the whole old or the whole new text in practice: the file is far
//    below one page, and the kernel copies the bytes of one small write
//    into that page in one go;
//  - any other change takes the atomic save, and the descriptor is opened
//    anew on the new file: a longer count, an error text, "close", the
//    count at the total, or a list changed behind the stream's back (its
//    entry array, its count of entries or its "c_len" text are no longer
//    the ones the encoding was made from; the lookup saving the totals
//    replaces "c_len"); a file replaced behind its back is noticed too
//    (still_the_file).
// A power cut is another matter: with TOLVA_SYNC_SAVES set every save takes
// the atomic, flushed path.
//
// Even the in-place save is a system call per block, so progress is also
// throttled by time: a step that comes less than the interval after the
// last progress save only puts its count into the list, and the file gets
// it with the next save (the next step past the interval, the one at the
// total, an error or the close, all of which write the list as it is). The
// first step of a stream is always saved, so a reader sees it started.

#include <fcntl.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <tolva/properties.h>
#include <tolva/records.h>
#include <tolva/status.h>
#include <tolva/types.h>
#include <zel/log.h>
#include <zel/memory.h>
#include <zel/os.h>

#include "stream/core.h"

namespace tolva::stream {
namespace {

constexpr const char *kCountKey = "c_len";
// How many in-place saves may go by before the kept file is looked at
// again (see still_the_file).
constexpr uint32_t kCheckEvery = 16;
// The shortest time between two progress saves that are not at the total:
// five a second keeps a watcher's view fresh at any rate of reading.
// TOLVA_PROGRESS_INTERVAL_MS changes it; 0 saves every step.
constexpr int64_t kSaveInterval = 200'000'000;  // ns

int64_t save_interval_ns() {
  const char *setting = os_getenv("TOLVA_PROGRESS_INTERVAL_MS");
  if (setting == nullptr || setting[0] == '\0') {
    return kSaveInterval;
  }
  int64_t ms = 0;
  const std::string_view text(setting);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (error != std::errc{} || end != text.data() + text.size() || ms < 0 || ms > 3'600'000) {
    return kSaveInterval;
  }
  return ms * 1'000'000;
}

int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Puts text (with its newline) into the list's "c_len" without a save:
// over the list's own text when it keeps its length, else as a new value.
void note_count(net_stream *s, std::string_view text, const char *terminated) {
  Properties *list = mstat_get_properties(s->mstat);
  char *value = properties_get_string2(list, kCountKey, nullptr);
  if (value != nullptr && std::strlen(value) == text.size()) {
    std::memcpy(value, text.data(), text.size());
    return;
  }
  properties_put_string_dup(list, kCountKey, terminated);
}

bool saves_are_synced() {
  const char *setting = os_getenv("TOLVA_SYNC_SAVES");
  return setting != nullptr && setting[0] != '\0' && std::string_view(setting) != "0";
}

// The text int64_length_to_string makes ("%lu%03lu\n"), without its
// allocation and formatter: this runs once per block.
std::string_view count_text(const int64_length &length, char (&out)[32]) {
  char *end = std::to_chars(out, out + 12, length.thousands).ptr;
  char units[12];
  char *units_end = std::to_chars(units, units + sizeof units, length.units).ptr;
  for (auto digits = units_end - units; digits < 3; ++digits) {
    *end++ = '0';
  }
  std::memcpy(end, units, static_cast<std::size_t>(units_end - units));
  end += units_end - units;
  *end++ = '\n';
  *end = '\0';
  return {out, static_cast<std::size_t>(end - out)};
}

// After an atomic save: the file now at the path, kept open, and the
// encoding it holds, with the place of the "c_len" text.
void keep_status_file(net_stream *s) {
  StatusCache &c = extras_of(s).status;
  c.synced = saves_are_synced();
  const char *path = s->mstat->file_path;
  Properties *list = mstat_get_properties(s->mstat);
  char *value = properties_get_string2(list, kCountKey, nullptr);
  if (c.synced || path == nullptr || value == nullptr) {
    return;
  }
  uint8_t *bytes = nullptr;
  uint32_t count = 0;
  properties_encode(&TC_ZEL_Tolva2__sequence_Property_Properties, list, &bytes, &count);
  Owned<uint8_t> encoded(bytes);
  // The text follows its key in the encoding: the key, the value's type,
  // the text's length, then the text and its NUL.
  const std::string_view all(reinterpret_cast<const char *>(bytes), count);
  const std::size_t key_at = all.find(std::string_view(kCountKey, std::strlen(kCountKey) + 1));
  const std::string_view text(value, std::strlen(value) + 1);
  const std::size_t value_at = key_at == std::string_view::npos ? key_at : all.find(text, key_at);
  if (value_at == std::string_view::npos) {
    return;
  }
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd == -1) {
    return;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<uint64_t>(status.st_size) != count) {
    ::close(fd);
    return;
  }
  c.fd = fd;
  c.encoded = encoded.release();
  c.encoded_length = count;
  c.value_offset = static_cast<uint32_t>(value_at);
  c.value_length = static_cast<uint32_t>(text.size() - 1);
  c.value = value;
  c.entries = list->buffer;
  c.entry_count = list->length;
}

// Whether the kept descriptor still holds the status file. Any save that
// did not go through this stream (a direct mstat_save, another process)
// renames a new file over it and leaves ours without a name. Asking costs
// a system call, and makes the next write stamp the file's times finely,
// so it is asked every few saves only: a replaced file loses at most those
// counts until the next look, and the last count (at the total) and the
// close always take the atomic save.
bool still_the_file(StatusCache &c) {
  if (++c.unchecked < kCheckEvery) {
    return true;
  }
  c.unchecked = 0;
  struct stat status {};
  return ::fstat(c.fd, &status) == 0 && status.st_nlink > 0;
}

bool rewrite_in_place(net_stream *s, std::string_view text) {
  auto *x = static_cast<Extras *>(s->reserved);
  if (x == nullptr || x->status.fd == -1) {
    return false;
  }
  StatusCache &c = x->status;
  const Properties *list = mstat_get_properties(s->mstat);
  if (list->buffer != c.entries || list->length != c.entry_count ||
      properties_get_string2(list, kCountKey, nullptr) != c.value ||
      text.size() != c.value_length || !still_the_file(c)) {
    return false;
  }
  std::memcpy(c.value, text.data(), text.size());
  std::memcpy(c.encoded + c.value_offset, text.data(), text.size());
  const ssize_t put = ::pwrite(c.fd, c.encoded, c.encoded_length, 0);
  return put == static_cast<ssize_t>(c.encoded_length);
}

const char *id_of(const net_stream *s) {
  const char *id = s->mstat != nullptr ? s->mstat->msid : nullptr;
  return id != nullptr ? id : "";
}

}  // namespace

void forget_status_file(net_stream *s) {
  auto *x = static_cast<Extras *>(s->reserved);
  if (x == nullptr) {
    return;
  }
  StatusCache &c = x->status;
  if (c.fd != -1) {
    ::close(c.fd);
  }
  rt_free(c.encoded);
  c = StatusCache{};
  c.fd = -1;
}

bool save_status(net_stream *s) {
  forget_status_file(s);
  return mstat_save(s->mstat) == 0;
}

bool save_progress(net_stream *s, bool at_total) {
  char buffer[32];
  const std::string_view text = count_text(*s->current_len, buffer);
  Extras &x = extras_of(s);
  const int64_t now = monotonic_ns();
  if (x.progress_saved_ns == 0) {
    x.progress_interval_ns = save_interval_ns();
  } else if (!at_total && now - x.progress_saved_ns < x.progress_interval_ns) {
    note_count(s, text, buffer);
    return true;
  }
  x.progress_saved_ns = now;
  if (!at_total && rewrite_in_place(s, text)) {
    return true;
  }
  properties_put_string_dup(mstat_get_properties(s->mstat), kCountKey, buffer);
  if (!save_status(s)) {
    return false;
  }
  keep_status_file(s);
  return true;
}

void log_error_save(const net_stream *s) {
  rt_log("tolva: Couldn't write progress file for distribution                  %s\n", id_of(s));
}

void log_progress_save(const net_stream *s) {
  rt_log("tolva: Couldn't write progress file for distribution                     %s\n", id_of(s));
}

void log_close_save(const net_stream *s) {
  rt_log("tolva: Couldn't write progress file for distribution              %s\n", id_of(s));
}

}  // namespace tolva::stream

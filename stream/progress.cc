// stream/progress.cc - saving a stream's status record, and its progress
// count throttled by time.
//
// With 16384-byte blocks every read passes the 10240-byte step. Each save
// is atomic (write a temporary, rename it over the file: 150 to 400 us on
// ext4, a hundred times the read of a block), so a reader, or a process
// killed at any moment, always finds a whole file with a count the stream
// reached. To keep that cheap the progress count is also throttled by time:
// a step that comes less than the interval after the last progress save is
// only noted, and the file gets the count with the next save (the next step
// past the interval, the one at the total, an error or the close:
// save_status puts the stream's count into the list first when a step was
// left unsaved). The first step of a stream is always saved, so a reader
// sees it started. With TOLVA_SYNC_SAVES set every save is also flushed.

#include <time.h>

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

// The text int64_length_to_string makes ("%lu%03lu\n"), without its
// allocation and formatter.
void count_text(const int64_length &length, char (&out)[32]) {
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
}

const char *id_of(const net_stream *s) {
  const char *id = s->mstat != nullptr ? s->mstat->msid : nullptr;
  return id != nullptr ? id : "";
}

}  // namespace

bool save_status(net_stream *s) {
  auto *x = static_cast<Extras *>(s->reserved);
  if (x != nullptr && x->count_unsaved && s->current_len != nullptr) {
    char buffer[32];
    count_text(*s->current_len, buffer);
    properties_put_string_dup(mstat_get_properties(s->mstat), kCountKey, buffer);
  }
  if (x != nullptr) {
    x->count_unsaved = false;
  }
  return mstat_save(s->mstat) == 0;
}

bool save_progress(net_stream *s, bool at_total) {
  Extras &x = extras_of(s);
  const int64_t now = monotonic_ns();
  if (x.progress_saved_ns == 0) {
    x.progress_interval_ns = save_interval_ns();
  } else if (!at_total && now - x.progress_saved_ns < x.progress_interval_ns) {
    x.count_unsaved = true;
    return true;
  }
  x.progress_saved_ns = now;
  x.count_unsaved = true;
  return save_status(s);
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

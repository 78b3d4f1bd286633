/*
 * Reports the progress of a transfer in two independent ways: a line redrawn in place on a
 * terminal, and colon-separated records on a descriptor for another program. start sets the totals
 * and the clock, advance or update change the figures, and both go through tick, which limits how
 * often anything is written. done writes the last figures and removes the drawn line. A target
 * that refuses a write while drawing or emitting is set to -1 and skipped from then on, without
 * disturbing the other or the transfer.
 */
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace tolva_cli {
namespace {

// Redraws and progress lines at most this often: a few times per second is
// enough for a person and costs nothing against the data path.
constexpr auto kInterval = std::chrono::milliseconds(200);

// Writes all of text, retrying short writes; gives false once the
// descriptor refuses (a closed pipe), so that the caller stops using it.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

size_t terminal_width(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// A segment name from outside must not move the cursor or change colours.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  return out;
}

// Bytes per second, 0 while nothing can be said yet.
double rate_of(const ProgressFigures &f) {
  // Counts only what this run fetched: with 200 bytes fetched in 10 s the rate is 20, even if 200
  // more were there at the start.
  return f.seconds > 0 && f.fetched > 0 ? static_cast<double>(f.fetched) / f.seconds : 0;
}

}  // namespace

std::string human_bytes(uint64_t bytes) {
  static constexpr const char *kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double v = static_cast<double>(bytes);
  size_t unit = 0;
  // Stops at the last unit, so larger values grow in TiB. 1536 gives "1.5 KiB".
  while (v >= 1024 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
  return buf;
}

std::string human_duration(double seconds) {
  char buf[32];
  if (seconds < 60) {
    std::snprintf(buf, sizeof buf, "%.1f s", seconds);
    return buf;
  }
  // Rounded once, before it is split, so the parts agree: 3725 s gives "1:02:05".
  const auto s = static_cast<uint64_t>(std::llround(seconds));
  if (s < 3600)
    std::snprintf(buf, sizeof buf, "%" PRIu64 ":%02" PRIu64, s / 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64, s / 3600, s / 60 % 60,
                  s % 60);
  return buf;
}

std::string progress_line(const ProgressFigures &f, std::string_view segment, size_t width) {
  // An empty distribution counts as complete, which also avoids dividing by zero.
  const uint64_t percent = f.total == 0 ? 100 : f.have * 100 / f.total;
  const double rate = rate_of(f);
  std::string line = std::to_string(percent) + "%  " + human_bytes(f.have) + " of " +
                     human_bytes(f.total);
  if (rate > 0) {
    line += "  " + human_bytes(static_cast<uint64_t>(rate)) + "/s";
    // Clamped because the figures are unsigned: have above total would wrap to a huge remainder.
    const uint64_t left = f.total > f.have ? f.total - f.have : 0;
    line += "  " + human_duration(static_cast<double>(left) / rate) + " left";
  }
  if (!segment.empty()) line += "  " + printable(segment);
  // The last column stays free: a terminal that wraps there would scroll.
  if (width > 0 && line.size() >= width) line.resize(width - 1);
  return line;
}

Progress::Progress(int terminal, int fd) : terminal_(terminal), fd_(fd), begun_(Clock::now()) {}

Progress::~Progress() { clear(); }

double Progress::seconds() const {
  return std::chrono::duration<double>(Clock::now() - begun_).count();
}

void Progress::emit(const std::string &line) {
  if (fd_ >= 0 && !write_all(fd_, line + "\n")) fd_ = -1;
}

void Progress::start(std::string_view id, uint64_t total, uint64_t have, size_t segments) {
  figures_.total = total;
  figures_.have = have;
  // Restarts the clock set by the constructor, so time spent before the transfer does not lower
  // the rate.
  begun_ = Clock::now();
  emit("start:" + std::to_string(total) + ":" + std::to_string(have) + ":" +
       std::to_string(segments) + ":" + std::string(id));
  tick(true);
}

void Progress::segment(std::string_view state, uint64_t size, uint64_t offset,
                       std::string_view name) {
  if (fd_ < 0) return;  // nothing reads these: no line is built
  emit("segment:" + std::string(state) + ":" + std::to_string(size) + ":" +
       std::to_string(offset) + ":" + std::string(name));
}

void Progress::advance(uint64_t bytes, std::string_view segment) {
  figures_.have += bytes;
  figures_.fetched += bytes;
  // The name is shown on a terminal only.
  if (terminal_ >= 0 && segment_ != segment) segment_ = segment;
  tick(false);
}

// Takes absolute figures where advance adds to them. An empty segment keeps the name shown before.
void Progress::update(uint64_t have, uint64_t fetched, std::string_view segment) {
  figures_.have = have;
  figures_.fetched = fetched;
  if (terminal_ >= 0 && !segment.empty() && segment_ != segment) segment_ = segment;
  tick(false);
}

void Progress::tick(bool force) {
  const auto now = Clock::now();
  if (!force && now - last_ < kInterval) return;
  last_ = now;
  figures_.seconds = std::chrono::duration<double>(now - begun_).count();
  if (fd_ >= 0) {
    const ProgressFigures &f = figures_;
    const double rate = rate_of(f);
    const uint64_t left = f.total > f.have ? f.total - f.have : 0;
    // -1 stands for "not known yet". With 400 of 1000 bytes there and a rate of 20, 600 are left
    // and the record is "progress:400:1000:40.0:20:30".
    const long long eta = rate > 0 ? std::llround(static_cast<double>(left) / rate) : -1;
    char buf[160];
    std::snprintf(buf, sizeof buf, "progress:%" PRIu64 ":%" PRIu64 ":%.1f:%.0f:%lld", f.have,
                  f.total, f.total == 0 ? 100.0 : 100.0 * static_cast<double>(f.have) /
                                                      static_cast<double>(f.total),
                  rate, eta);
    emit(buf);
  }
  if (terminal_ >= 0) {
    const std::string line = progress_line(figures_, segment_, terminal_width(terminal_));
    // Padding overwrites what a longer previous line left.
    const size_t width = terminal_width(terminal_);
    std::string out = "\r" + line;
    // In 80 columns a line of 50 gets 29 spaces, 79 in all, so the last column stays free here
    // too.
    if (line.size() + 1 < width) out.append(width - 1 - line.size(), ' ');
    if (!write_all(terminal_, out)) terminal_ = -1;
    drawn_ = true;
  }
}

void Progress::clear() {
  // drawn_ makes a second call do nothing, so the destructor can follow done. The closing "\r"
  // leaves the cursor at the start of the blanked line for whatever is printed next.
  if (terminal_ < 0 || !drawn_) return;
  const size_t width = terminal_width(terminal_);
  std::string out = "\r" + std::string(width - 1, ' ') + "\r";
  write_all(terminal_, out);
  drawn_ = false;
}

void Progress::error(int exit_code, std::string_view text) {
  emit("error:" + std::to_string(exit_code) + ":" + printable(text));
}

void Progress::done(int exit_code) {
  // Forced first, as it refreshes figures_.seconds for the record below; clear then removes the
  // line this has just drawn.
  tick(true);
  clear();
  char buf[160];
  std::snprintf(buf, sizeof buf, "done:%d:%" PRIu64 ":%" PRIu64 ":%" PRIu64 ":%.3f", exit_code,
                figures_.have, figures_.total, figures_.fetched, figures_.seconds);
  emit(buf);
}

}  // namespace tolva_cli

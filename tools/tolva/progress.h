// How a receive shows its progress: a one-line display redrawn on a
// terminal, machine-readable lines on a descriptor, and one result line.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolva_cli {

// "1.5 MiB", "512 B": binary units, one decimal from KiB on.
std::string human_bytes(uint64_t bytes);
// "0.4 s", "1:05", "1:02:03".
std::string human_duration(double seconds);

// What the display shows at a moment.
struct ProgressFigures {
  uint64_t have = 0;    // bytes of the distribution on disk
  uint64_t total = 0;   // bytes of the distribution
  uint64_t fetched = 0; // bytes received by this run
  double seconds = 0;   // since this run began receiving
};

// The one-line display, at most width columns: percent, bytes, rate, time
// left and the segment being received.
std::string progress_line(const ProgressFigures &f, std::string_view segment, size_t width);

class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  // terminal: the descriptor of a terminal to redraw on, or -1; fd: the
  // descriptor of --progress-fd, or -1.
  Progress(int terminal, int fd);
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;
  ~Progress();

  // start:TOTAL:HAVE:SEGMENTS:ID
  void start(std::string_view id, uint64_t total, uint64_t have, size_t segments);
  // segment:STATE:SIZE:OFFSET:NAME (kept, resumed, refetch, verified, mismatch)
  void segment(std::string_view state, uint64_t size, uint64_t offset, std::string_view name);
  // Bytes arrived for a segment; redraws and writes a progress line at most
  // a few times per second.
  void advance(uint64_t bytes, std::string_view segment);
  // The figures as the receive counts them; redraws as advance does.
  void update(uint64_t have, uint64_t fetched, std::string_view segment);
  // Bytes on disk that were thrown away (a segment that failed its check).
  void retract(uint64_t bytes) { figures_.have -= std::min(bytes, figures_.have); }
  // Takes the display line off the terminal, so that a message can follow.
  void clear();
  // error:EXIT:TEXT
  void error(int exit_code, std::string_view text);
  // done:EXIT:HAVE:TOTAL:FETCHED:SECONDS, and the display's last state.
  void done(int exit_code);

  const ProgressFigures &figures() const { return figures_; }
  double seconds() const;

 private:
  void tick(bool force);
  void emit(const std::string &line);

  int terminal_;
  int fd_;
  ProgressFigures figures_;
  std::string segment_;
  Clock::time_point begun_;
  Clock::time_point last_{};
  bool drawn_ = false;
};

}  // namespace tolva_cli

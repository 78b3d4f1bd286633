// What a gateway session did, as a line for people and a JSON object for
// the --report file.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway_dist.h"

namespace tolva_cli::gateway {

using Json = nlohmann::ordered_json;

struct Range {
  int64_t from, to;
};

// Segments a session line names; a session that sent more counts the rest.
inline constexpr size_t kLineSegments = 20;

struct SessionReport {
  int32_t session = 0;
  int32_t pid = 0;
  int64_t bytes_sent = 0, blocks_sent = 0, error_blocks = 0, transfers = 0;
  struct Sent {
    const Segment *segment;
    std::vector<Range> ranges;
  };
  std::vector<Sent> segments;  // in the order they were first sent
  int64_t bytes_received = 0, blocks_received = 0;
  struct Output {
    std::string file;
    int64_t bytes = 0, blocks = 0;
    bool ended = false;
  };
  std::vector<Output> outputs;
  std::string end = "closed";  // how the session ended

  // Bytes [from, to) of the segment went out; one that follows the last
  // range of the segment extends it.
  void sent_range(const Segment &s, int64_t from, int64_t to);
  Json json() const;
  // The session line, naming the first kLineSegments segments sent and
  // counting the rest; in_report: a --report file is written, which names
  // every one.
  std::string line(bool in_report) const;

 private:
  std::unordered_map<const Segment *, size_t> position_;  // into segments
};

// The session lines on stderr and the --report file. The file is one JSON
// document, written in place: each session is added before the closing
// totals, so a session costs what its own entry costs.
class Reports {
 public:
  Reports(std::string path, bool quiet);
  ~Reports();
  Reports(const Reports &) = delete;
  Reports &operator=(const Reports &) = delete;

  void add(const SessionReport &r);

 private:
  void write_tail(std::string text);

  std::string path_;
  bool quiet_;
  int fd_ = -1;
  std::mutex mutex_;
  int64_t tail_at_ = 0;  // where the text after the last session begins
  int64_t sessions_ = 0;
  int64_t sent_bytes_ = 0, sent_blocks_ = 0, received_bytes_ = 0, received_blocks_ = 0;
};

}  // namespace tolva_cli::gateway

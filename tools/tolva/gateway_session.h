// One gateway session over a connected socket: the hello, TOC requests,
// transfers and write-back, until the method lets go.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "gateway_dist.h"
#include "gateway_later.h"
#include "gateway_report.h"
#include "gateway_store.h"

namespace tolva_cli::gateway {

// Faults a test asks for (--fail-after-blocks and the rest).
struct Faults {
  int64_t fail_after_blocks = -1;
  int64_t drop_after_bytes = -1;
  int32_t slow_ms = 0;
  std::optional<int32_t> reject_begin;
  std::map<int64_t, int32_t> reject_block;  // Nth data block of an output -> result

  void slow() const;
};

// What every session of one gateway shares.
struct Shared {
  const Distribution *dist = nullptr;
  Reports *reports = nullptr;
  Faults faults;
  uint32_t block_size = 1 << 20;
  int32_t idle_timeout_ms = 0;  // 0: wait as long as it takes
  bool trace = false;
  std::string store;  // empty: written-back data is counted, not kept
  StoreLimits store_limits;
  std::atomic<int32_t> next_session{1};
  Later *later = nullptr;  // frees decoded TOCs; none: each is freed where it was used
  bool keep_to_exit = false;  // a session's report is left to the process's end
};

// The hello's two words (protocol version, process id), when the listener
// has read it already.
using Hello = std::array<int32_t, 2>;

// Runs a session on fd (taken over and closed) and reports it.
void run_session(Shared &shared, int fd, std::optional<Hello> hello = std::nullopt);

}  // namespace tolva_cli::gateway

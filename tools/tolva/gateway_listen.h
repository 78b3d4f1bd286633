// Listening for methods on a UNIX socket: connections wait for their hello
// in one poll loop (no thread, no buffer), then each session gets a thread
// of its own, joined when it ends.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>

#include "gateway_session.h"

namespace tolva_cli::gateway {

struct ListenLimits {
  int32_t max_sessions = 0;      // stop after this many sessions (0: never)
  int32_t max_concurrent = 256;  // sessions served at once; later hellos wait
  int32_t max_pending = 1024;    // connections waiting for their hello or a turn
  int32_t hello_timeout_ms = 10000;
};

// Serves the distribution (loaded from dist_dir) to methods connecting to
// path until stop is set or max_sessions sessions have started; sessions
// under way finish first.
void listen_for_methods(Shared &shared, const std::string &dist_dir, const std::string &path,
                        const ListenLimits &limits, bool quiet,
                        const volatile std::sig_atomic_t &stop);

}  // namespace tolva_cli::gateway

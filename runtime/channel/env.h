// runtime/channel/env.h - everything the gateway channel takes from the
// system, behind one interface a test can replace.
//
// The channel reaches its gateway, reads, writes, waits, tells the time and
// learns its settings only through the Env installed when it opens: by
// default the real system and the process environment (system_env()). A test
// installs its own with rt_channel_test_set_env and drives the channel
// without sockets, signals, a clock or environment variables of its own.
// The calls cost one virtual call per system call, never one per byte.
//
// The channel is process-wide and so is its Env: install one before the
// channel opens and keep it alive until it is replaced or the test ends.
#ifndef ZEL_RUNTIME_CHANNEL_ENV_H
#define ZEL_RUNTIME_CHANNEL_ENV_H

#include <cstdint>
#include <string>

#include <zel/export.h>

#include "runtime/channel/wire_system.h"

namespace zel::channel {

// The settings of one opening of the channel (docs/channel.md, "Finding the
// gateway"), read once and then only looked up here.
struct Settings {
  int fd = -1;                   // an inherited connected socket; -1: none
  std::string socket;            // otherwise the path of a listening gateway
  int32_t timeout_ms = 30000;    // the idle limit, and the connect's deadline
  uint32_t window = 0;           // blocks in flight; 0: the default
  uint32_t window_bytes = 0;     // bytes in flight (version 3 on); 0: the default
  uint32_t low_speed_bytes = 0;  // 0: no low-speed limit
  int32_t low_speed_ms = 30000;  // the low-speed limit's period
};

class Env : public wire::System {
 public:
  // Asked once each time the channel opens. The real one reads the
  // ZEL_GATEWAY_* variables; an inherited descriptor is taken out of the
  // environment then (it is not handed out twice).
  virtual Settings settings() = 0;
  // A connected socket to the gateway listening at path, within timeout_ms;
  // -1 when there is none.
  virtual int connect(const std::string &path, int timeout_ms) = 0;
  // What the hello tells the gateway.
  virtual int32_t process_id() = 0;
};

// The real system and the process environment.
Env &system_env();

}  // namespace zel::channel

extern "C" {

// For tests only (this header is not installed). Installs env for the
// channel's next opening, closing the channel if it is open; nullptr puts
// the real system back.
ZEL_API void rt_channel_test_set_env(zel::channel::Env *env);
// The real Env, for a test Env that forwards to it what it does not fake.
ZEL_API zel::channel::Env *rt_channel_test_system_env(void);

}  // extern "C"

#endif  // ZEL_RUNTIME_CHANNEL_ENV_H

// runtime/channel/results.h - the negative results of the channel functions.
// A failed rt_dist_recv also stores a one-byte block holding the result's
// magnitude as its status, so reading that byte gives the same number.
#ifndef ZEL_RUNTIME_CHANNEL_RESULTS_H
#define ZEL_RUNTIME_CHANNEL_RESULTS_H

#include <zel/channel.h>

#include <cstdint>

namespace zel::channel {

inline constexpr int32_t kInvalid = -1;      // a bad argument; or no TOC served
inline constexpr int32_t kNoChannel = RT_CHANNEL_NO_GATEWAY;  // no gateway configured or reachable
inline constexpr int32_t kClosed = RT_CHANNEL_CLOSED;     // the gateway closed the channel
inline constexpr int32_t kTimeout = RT_CHANNEL_TIMEOUT;    // the gateway stayed silent too long
inline constexpr int32_t kProtocol = RT_CHANNEL_PROTOCOL;   // a frame that does not fit
inline constexpr int32_t kIo = RT_CHANNEL_IO;         // the system refused a read or write
inline constexpr int32_t kInterrupted = RT_CHANNEL_INTERRUPTED;  // a signal or the cancel hook

}  // namespace zel::channel

#endif  // ZEL_RUNTIME_CHANNEL_RESULTS_H

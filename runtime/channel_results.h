// runtime/channel_results.h - the negative results of the channel functions.
// A failed rt_dist_recv also stores a one-byte block holding the result's
// magnitude as its status, so reading that byte gives the same number.
#ifndef ZEL_RUNTIME_CHANNEL_RESULTS_H
#define ZEL_RUNTIME_CHANNEL_RESULTS_H

#include <cstdint>

namespace zel::channel {

inline constexpr int32_t kInvalid = -1;      // a bad argument; or no TOC served
inline constexpr int32_t kNoChannel = -120;  // no gateway configured or reachable
inline constexpr int32_t kClosed = -121;     // the gateway closed the channel
inline constexpr int32_t kTimeout = -122;    // the gateway stayed silent too long
inline constexpr int32_t kProtocol = -123;   // a frame that does not fit
inline constexpr int32_t kIo = -124;         // the system refused a read or write

}  // namespace zel::channel

#endif  // ZEL_RUNTIME_CHANNEL_RESULTS_H

// The write-back store of one session: its outputs as session-S-N files
// under the store directory, within the session's bounds.
#pragma once

#include <cstdint>
#include <string>

namespace tolva_cli::gateway {

// Replies (21) to an announcement or a data block, besides the block size
// and the length taken.
inline constexpr int32_t kNotAnnounced = -1;  // data without an announcement
inline constexpr int32_t kWriteFailed = -4;   // the store could not keep it
inline constexpr int32_t kBlockTooLong = -6;  // longer than the block size announced
inline constexpr int32_t kStoreFull = -7;     // past the session's bytes or outputs

struct StoreLimits {
  int64_t bytes = 0;    // written-back bytes per session (0: no bound)
  int32_t outputs = 0;  // outputs per session (0: no bound)
};

class SessionStore {
 public:
  // directory empty: nothing is kept, only counted.
  SessionStore(std::string directory, StoreLimits limits)
      : dir_(std::move(directory)), limits_(limits) {}
  ~SessionStore() { close(); }
  SessionStore(const SessionStore &) = delete;
  SessionStore &operator=(const SessionStore &) = delete;

  // Starts output number `number` of session `session`: 0, or a reply code.
  // file gets the path kept (empty without a store).
  int32_t begin(int32_t session, size_t number, std::string &file);
  // Whether length more bytes fit the session's bound.
  bool fits(uint32_t length) const {
    return limits_.bytes <= 0 || bytes_ + static_cast<int64_t>(length) <= limits_.bytes;
  }
  // Keeps a block of the current output: 0, or a reply code.
  int32_t write(const uint8_t *bytes, uint32_t length);
  void close();

 private:
  std::string dir_;
  StoreLimits limits_;
  int fd_ = -1;
  int64_t bytes_ = 0;
  int32_t outputs_ = 0;
};

}  // namespace tolva_cli::gateway

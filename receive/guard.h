// receive/guard.h - what must hold before the first byte: the target is
// ours alone, and it has room for what is still to come.
#pragma once

#include <cstdint>
#include <string>

#include "receive/fd.h"

namespace tolva::receive {

// An exclusive lock on a target, held while it lives: the lock file
// TARGET/.partial/.lock (removed as it is let go), locked with flock (one open file description
// each, so two runs in one process exclude each other too) and holding the
// process id of its holder for the message of the one refused.
class TargetLock {
 public:
  // partial: the descriptor of TARGET/.partial; shown: the target's name.
  TargetLock(int partial, const std::string &shown);
  ~TargetLock();
  TargetLock(const TargetLock &) = delete;
  TargetLock &operator=(const TargetLock &) = delete;

 private:
  int partial_;
  Fd fd_;
};

inline constexpr const char *kLockName = ".lock";

// Refuses (permanent) when the file system of dir has fewer than needed
// bytes free for an unprivileged writer.
void check_space(int dir, const std::string &shown, uint64_t needed);

}  // namespace tolva::receive

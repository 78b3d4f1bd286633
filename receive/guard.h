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

// Thrown by TargetLock when the partial area it was given was removed (by a
// run that finished and tidied up) before the lock file was made in it:
// open the target again and retry.
struct PartialAreaGone {};

// Makes sure the status files can be written before anything is fetched:
// the work directory (ZEL_WORK_DIR) is made when missing and its parent
// exists, and its status directory "mstat" is made (0700) or must be
// writable. Refuses (permanent) with the real cause otherwise. Nothing to
// check when no work directory is set.
void check_work_dir();

// Refuses (permanent) when the file system of dir has fewer than needed
// bytes free for an unprivileged writer.
void check_space(int dir, const std::string &shown, uint64_t needed);

}  // namespace tolva::receive

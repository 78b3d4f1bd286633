// receive/guard.h - what must hold before the first byte: the target is
// ours alone, and it has room for what is still to come.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "receive/fd.h"

namespace tolva::receive {

// An exclusive lock held while it lives: a lock file (removed as it is let
// go) in a directory, locked with flock (one open file description each,
// so two runs in one process exclude each other too) and holding the
// process id of its holder for the message of the one refused:
// "WHAT is in use by process N (another receive holds PATH)".
class FileLock {
 public:
  // dir: the directory's descriptor; name: the lock file's name in it;
  // path: its path, for messages; what: what it locks, for messages.
  FileLock(int dir, std::string name, const std::string &path, const std::string &what);
  ~FileLock();
  FileLock(const FileLock &) = delete;
  FileLock &operator=(const FileLock &) = delete;

 private:
  Fd dir_;
  std::string name_;
  Fd fd_;
};

// The target's lock: TARGET/.partial/.lock.
class TargetLock : public FileLock {
 public:
  // partial: the descriptor of TARGET/.partial; shown: the target's name.
  TargetLock(int partial, const std::string &shown);
};

// The distribution's lock, so that two targets never receive one id at a
// time (they would share its status file): ID.lock in the status
// directory. Nothing is locked for an id that can have no status file.
class IdLock {
 public:
  IdLock(const std::string &status_dir, const std::string &id);

 private:
  std::unique_ptr<FileLock> lock_;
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
// Gives the status directory ("" when no work directory is set).
std::string check_work_dir();

// Refuses (permanent) when the file system of dir has fewer than needed
// bytes free for an unprivileged writer.
void check_space(int dir, const std::string &shown, uint64_t needed);

}  // namespace tolva::receive

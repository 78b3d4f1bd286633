#include "receive/guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "receive/failure.h"

namespace tolva::receive {

TargetLock::TargetLock(int partial, const std::string &shown) : partial_(partial) {
  const std::string path = shown + "/.partial/" + kLockName;
  // The holder removes the file as it lets go; a file locked after its
  // removal is not the lock any more: try again with the one by that name.
  for (;;) {
    fd_ = Fd(::openat(partial, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd_) fail_errno("cannot open the lock file", path);
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode))
      throw Failure(Failure::kPermanent, path + " is not a regular file; remove it first");
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) fail_errno("cannot lock", path);
      char text[32] = {};
      const ssize_t n = ::pread(fd_.get(), text, sizeof text - 1, 0);
      std::string holder = n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
      while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
      throw Failure(Failure::kPermanent,
                    shown + " is in use by process " + (holder.empty() ? "?" : holder) +
                        " (another receive holds " + path + ")");
    }
    struct stat now {};
    if (::fstatat(partial, kLockName, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == st.st_ino &&
        now.st_dev == st.st_dev)
      break;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_.get(), 0) != 0 ||
      ::pwrite(fd_.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    fail_errno("cannot write", path);
}

TargetLock::~TargetLock() {
  // Removed while still held, so that nobody locks a file that is gone.
  (void)::unlinkat(partial_, kLockName, 0);
}

void check_space(int dir, const std::string &shown, uint64_t needed) {
  struct statvfs vfs {};
  if (::fstatvfs(dir, &vfs) != 0) fail_errno("cannot read the free space of", shown);
  const uint64_t free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  if (needed > free)
    throw Failure(Failure::kPermanent, "not enough space in " + shown + ": " +
                                           std::to_string(needed) + " bytes needed, " +
                                           std::to_string(free) + " free");
}

}  // namespace tolva::receive

/*
 * Holds the checks and locks that let a run claim its target and its distribution id. A lock is a
 * file held with flock and removed on release, and its content names the holder for whoever is
 * refused. check_work_dir gives the status directory that IdLock takes, and an empty one means no
 * id lock. Refusals are thrown as Failure, while TargetLock lets PartialAreaGone through so that
 * its caller can open the target again.
 */
#include "receive/guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tolva/fs.h>
#include <tolva/status.h>
#include <zel/log.h>
#include <zel/memory.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "receive/failure.h"

namespace tolva::receive {

// The directory descriptor is duplicated because the destructor still needs it: IdLock closes its
// own as soon as its constructor ends.
FileLock::FileLock(int at, std::string name, const std::string &path, const std::string &what)
    : dir_(::dup(at)), name_(std::move(name)) {
  if (!dir_) fail_errno("cannot open the directory of", path);
  // The holder removes the file as it lets go; a file locked after its
  // removal is not the lock any more: try again with the one by that name.
  for (;;) {
    fd_ = Fd(::openat(at, name_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    // With O_CREAT a missing file is no error, so ENOENT means that the directory itself was
    // removed.
    if (!fd_ && errno == ENOENT) throw PartialAreaGone{};
    if (!fd_) fail_errno("cannot open the lock file", path);
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode))
      throw Failure(Failure::kPermanent, path + " is not a regular file; remove it first");
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) fail_errno("cannot lock", path);
      char text[32] = {};
      const ssize_t n = ::pread(fd_.get(), text, sizeof text - 1, 0);
      // The holder may not have written its id yet; the text is then empty and the message shows
      // "?". Otherwise "4711\n" becomes "4711".
      std::string holder = n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
      while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
      throw Failure(Failure::kPermanent,
                    what + " is in use by process " + (holder.empty() ? "?" : holder) +
                        " (another receive holds " + path + ")");
    }
    struct stat now {};
    // Say we opened inode 10, its holder removed it, and another run made inode 11 under the same
    // name: our flock on 10 succeeds but excludes nobody. The numbers differ, so the loop opens
    // the name again.
    if (::fstatat(at, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == st.st_ino &&
        now.st_dev == st.st_dev)
      break;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied first, since a killed run leaves its file behind: "99\n" written over "12345\n" would
  // read "99\n45\n".
  if (::ftruncate(fd_.get(), 0) != 0 ||
      ::pwrite(fd_.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    fail_errno("cannot write", path);
}

// The members are destroyed after this body, so fd_ closes, and the flock ends, only once the name
// is gone.
FileLock::~FileLock() {
  // Removed while still held, so that nobody locks a file that is gone.
  (void)::unlinkat(dir_.get(), name_.c_str(), 0);
}

TargetLock::TargetLock(int partial, const std::string &shown)
    : FileLock(partial, kLockName, shown + "/.partial/" + kLockName, shown) {}

IdLock::IdLock(const std::string &status_dir, const std::string &id) {
  struct Free {
    void operator()(char *p) const noexcept { pathname_delete(p); }
  };
  const std::unique_ptr<char, Free> file(distid_get_filename(id.c_str()));
  if (status_dir.empty() || !file) return;
  const Fd status(::open(status_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!status) fail_errno("cannot open the status directory", status_dir);
  const std::string name = std::string(file.get()) + ".lock";
  try {
    lock_ = std::make_unique<FileLock>(status.get(), name, status_dir + "/" + name,
                                       "distribution " + id);
  } catch (const PartialAreaGone &) {
    // Opening the target again would not bring back the status directory, so this ends as an
    // ordinary failure here.
    fail_errno("cannot open the lock file", status_dir + "/" + name);
  }
}

std::string check_work_dir() {
  struct Free {
    void operator()(char *p) const noexcept { rt_free(p); }
  };
  const std::unique_ptr<char, Free> set(rt_work_dir());
  if (!set) return {};
  const std::unique_ptr<char, Free> dir(rt_correct_path(set.get(), 1));
  if (!dir) return {};
  const std::string work = dir.get();
  // Only the last directory of the path is made. EEXIST is also what a plain file of that name
  // gives, which is why the type is checked below.
  if (::mkdir(work.c_str(), 0755) != 0 && errno != EEXIST) {
    if (errno == ENOENT)
      throw Failure(Failure::kPermanent, "the work directory " + work +
                                             " (ZEL_WORK_DIR) is missing, and so is its parent");
    fail_errno("cannot create the work directory", work);
  }
  struct stat st {};
  if (::stat(work.c_str(), &st) != 0) fail_errno("cannot read the status of", work);
  if (!S_ISDIR(st.st_mode))
    throw Failure(Failure::kPermanent, "the work directory " + work + " (ZEL_WORK_DIR) is not a directory");
  // "/w" and "/w/" both get exactly one slash before the name.
  const std::string status = work + (work.back() == '/' ? "" : "/") + MSTAT_DIRECTORY_NAME;
  if (::mkdir(status.c_str(), 0700) != 0 && errno != EEXIST)
    fail_errno("cannot create the status directory", status);
  // A status directory that was there already may have any mode; making files in it takes both
  // write and search permission.
  if (::access(status.c_str(), W_OK | X_OK) != 0) fail_errno("cannot write status files into", status);
  return status;
}

void check_space(int dir, const std::string &shown, uint64_t needed) {
  struct statvfs vfs {};
  if (::fstatvfs(dir, &vfs) != 0) fail_errno("cannot read the free space of", shown);
  // Widened before multiplying, so a narrower block count cannot overflow: 1000 blocks of 4096
  // bytes give 4096000. Needing exactly that many passes.
  const uint64_t free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  if (needed > free)
    throw Failure(Failure::kPermanent, "not enough space in " + shown + ": " +
                                           std::to_string(needed) + " bytes needed, " +
                                           std::to_string(free) + " free");
}

}  // namespace tolva::receive

/*
 * Puts a session's outputs one at a time into numbered files, or only counts them when the
 * directory is empty. Each begin closes the output before it, and write adds to whichever file is
 * open, so begin comes first.
 */
#include "gateway_store.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "gateway_files.h"

namespace tolva_cli::gateway {

int32_t SessionStore::begin(int32_t session, size_t number, std::string &file) {
  close();
  file.clear();
  if (limits_.outputs > 0 && outputs_ >= limits_.outputs) return kStoreFull;
  if (!dir_.empty()) {
    file = dir_ + "/session-" + std::to_string(session) + "-" + std::to_string(number);
    // A file of an earlier run is replaced; a link planted there is
    // removed, not followed.
    fd_ = create_file(file, true);
    if (fd_ < 0) {
      std::fprintf(stderr, "tolva gateway: cannot write %s: %s\n", file.c_str(),
                   std::strerror(errno));
      return kWriteFailed;
    }
  }
  ++outputs_;
  return 0;
}

int32_t SessionStore::write(const uint8_t *bytes, uint32_t length) {
  if (!fits(length)) return kStoreFull;
  if (fd_ >= 0 && !write_all(fd_, bytes, length)) return kWriteFailed;
  // Counted only after the write succeeds, so a refused or failed block uses up none of the byte
  // limit.
  bytes_ += length;
  return 0;
}

void SessionStore::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace tolva_cli::gateway

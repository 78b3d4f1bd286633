#include "receive/lookahead.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace tolva::receive {

Lookahead::Lookahead(int dir, std::vector<const std::string *> names)
    : thread_([dir, names = std::move(names)](std::stop_token stop) {
        struct stat st {};
        for (const std::string *name : names) {
          if (stop.stop_requested()) return;
          // Whatever it finds or not: the answer is the kernel's to keep.
          (void)::fstatat(dir, name->c_str(), &st, AT_SYMLINK_NOFOLLOW);
        }
      }) {}

}  // namespace tolva::receive

// receive/lookahead.h - the names of new files looked up in their
// directory ahead of the landing threads.
//
// A segment that arrives whole is made as an unnamed file and linked into
// place; the link holds the directory's lock while the file system looks
// the new name up and while it adds it. A name looked up beforehand (a
// stat that finds nothing) is a negative entry in the kernel's cache, and
// the link then skips the file system's search of the directory under the
// lock: that search was about two fifths of the time a link held it, and
// the links of one directory go one at a time.
#pragma once

#include <string>
#include <thread>
#include <vector>

namespace tolva::receive {

class Lookahead {
 public:
  // Looks up each name in dir (a descriptor that outlives this) in order,
  // on a thread of its own. The names must outlive this too.
  Lookahead(int dir, std::vector<const std::string *> names);
  // Stops at the next name and waits for the thread.
  ~Lookahead() = default;
  Lookahead(const Lookahead &) = delete;
  Lookahead &operator=(const Lookahead &) = delete;

 private:
  std::jthread thread_;
};

}  // namespace tolva::receive

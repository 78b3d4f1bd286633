// receive/target.h - the segments of a distribution as they stand in a
// target directory, and how their data lands there.
//
// TARGET/NAME           a complete segment, verified before it was moved here
// TARGET/.partial/NAME  the first bytes of a segment still being received
// TARGET/.partial/NAME%state  the digest state of those bytes (resume_state.h)
// TARGET/.partial/FIRST%join  the parts of a split file, in one file (join_file.h)
//
// Data is only ever written into the partial area, at the offset the file
// there already reaches; a segment moves into TARGET (one rename) only once
// it holds all its bytes and they match the segment's checksum. Everything
// is opened relative to the directories' descriptors and never through a
// link: a link planted in the target is refused, not followed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <string_view>

#include "receive/fd.h"
#include "receive/join_file.h"
#include "receive/sha256.h"
#include "receive/state_saver.h"

namespace tolva::receive {

struct Segment {
  int32_t index = 0;     // its entry in the table of contents
  std::string id;
  std::string name;      // the file's path in the target ("a/b/c.txt")
  std::string partial;   // its file name in the partial area (name, '/' and '%' escaped)
  uint64_t size = 0;
  std::optional<Digest> checksum;
  std::optional<uint32_t> mode;   // "mode": permission bits, at most
  std::optional<int64_t> mtime;   // "mtime": seconds
  uint64_t offset = 0;   // bytes held: the partial file's length, or size once complete
  bool complete = false;
  bool failed = false;   // failed its check in this run
  bool started = false;  // data arrived for it in this run
  bool landing = false;  // all its bytes arrived at once and are on their way to its place
  bool created = false;  // its partial file was made new by this run (its mode as asked)
  uint64_t hashed = 0;   // bytes given to hash
  uint64_t saved = 0;    // bytes the saved digest state covers
  // The state at `pending` bytes, whose data is on its way to the disk:
  // saved at the next checkpoint, once those bytes are there.
  std::string pending_state;
  uint64_t pending = 0;
  // What the survey found to be thrown away, once the run goes ahead.
  bool drop_complete = false;
  bool drop_partial = false;
  // A part of a split file received whole (join_file.h): its bytes go
  // into that file from base, and its offset is kept in the file's record
  // rather than being a partial file's length.
  std::shared_ptr<JoinFile> into;
  uint64_t base = 0;
  size_t part = 0;
  // While its data arrives.
  Fd fd;
  std::unique_ptr<Sha256> hash;
};

// "segment ID (NAME)" for messages; "segment NAME" when the two are one.
std::string label(const Segment &s);

// What surveying a segment found.
enum class Found {
  kNothing,   // nothing on disk: from offset 0
  kKept,      // a complete file, verified again
  kResumed,   // a partial file: from its length
  kRefetch,   // a damaged copy was removed: from offset 0
};

class Target {
 public:
  // Makes DIR and DIR/.partial when missing; refuses a .partial that is
  // not a directory of its own.
  explicit Target(std::string dir);

  const std::string &dir() const { return dir_; }
  // The target's absolute path (its links resolved).
  std::string absolute() const;
  int dir_fd() const { return dir_fd_.get(); }
  int partial_fd() const { return partial_.get(); }
  // The directory that will hold path (relative to the target, each
  // component a valid name), made when make is true; never through a link.
  // leaf gets the last component. An empty Fd when a directory is missing
  // and make is false.
  Fd parent_of(const std::string &path, bool make, std::string &leaf) const;

  // Works out s.offset and s.complete from what is on disk, changing
  // nothing. A complete file that does not match (size or checksum) and a
  // partial file longer than the segment are marked to be removed; note
  // says why.
  Found survey(Segment &s, std::string &note);
  // Removes what survey marked.
  void settle(Segment &s);
  // Writes count bytes at s.offset into the partial file (opened, and its
  // kept bytes hashed into s.hash, on first use) and moves s.offset on.
  // Hashing what was written is the caller's.
  void write(Segment &s, const uint8_t *data, size_t count);
  // For a segment that holds all its bytes: verifies it, applies its mode
  // and mtime and moves it into place. On a mismatch the partial file is
  // removed (so the next run fetches it again), why says what was wrong,
  // and the result is false.
  bool finish(Segment &s, std::string &why);
  // Whether s can land: nothing of it on disk, no partial file open, not
  // a part received into its whole file.
  bool can_land(const Segment &s) const {
    return s.offset == 0 && !s.fd && !s.complete && !s.landing && !s.into;
  }
  // A segment whose bytes all arrived at once lands in two steps. First
  // its count bytes are checked in memory (all s.size of them, and its
  // checksum); on a mismatch why says what was wrong and the result is
  // false: nothing is written.
  bool verify_whole(const Segment &s, const uint8_t *data, size_t count, std::string &why) const;
  // Then they are written into a file that takes its name only once it
  // holds them all, with its mode and mtime: an unnamed file in its
  // directory linked into place, or where the file system has none, a
  // file in the partial area moved into place. A run stopped at any
  // moment leaves nothing of it, a prefix in the partial area or the whole
  // file in place. Reads only what planning set in s, so that it can run
  // beside the receiving of other segments and the placing of others
  // (lander.h).
  void place(const Segment &s, const uint8_t *data, size_t count);
  // Empties the partial file of s and starts its hash over: its source
  // sends the segment again from the first byte.
  void restart(Segment &s);
  // Drops the open partial file of s (its bytes stay on disk).
  void release(Segment &s);
  // A checkpoint of the digest state of s, once everything written has
  // been hashed. A state is saved only for bytes that reached the disk, so
  // that after a power failure it never vouches for data that is not
  // there: the bytes up to the last checkpoint are flushed (their
  // writeback began then) and its state saved, and the writeback of the
  // bytes since then begins. stopping: the run ends here (no next
  // checkpoint). False when nothing could be saved.
  bool save_state(Segment &s, bool stopping) noexcept;
  // The same checkpoint, not stopping, with the state the hash of s had
  // after its first `at` bytes (taken on the hashing thread while the run
  // went on): nothing waits for the hash to catch up. The flushing and the
  // saving are done on a thread of their own (state_saver.h): nothing
  // waits for the disk either, unless it falls far behind.
  bool checkpoint(Segment &s, std::string state, uint64_t at) noexcept;
  // Returns once the states handed to that thread are saved (or failed):
  // before a state file is removed or saved here, and before the target's
  // lock goes.
  void wait_saved() noexcept;
  // Removes the partial area when nothing is left in it (the lock let go).
  void tidy() noexcept;

 private:
  void open_partial(Segment &s);
  // The directory that holds path: the target's own for a plain name,
  // else one opened (made when make) into held, as parent_of does; -1 when
  // one is missing and make is false.
  int parent_dir(const std::string &path, bool make, std::string &leaf, Fd &held) const;
  // Gives the unnamed file made for s in dir its name leaf; false when the
  // system cannot name it (no /proc): then nothing changed.
  bool link_unnamed(const Segment &s, int fd, int dir, const std::string &leaf);
  std::string shown(std::string_view area, const Segment &s) const;
  // Where the bytes of s go: the partial file's path (for messages) and
  // the offset of byte at of s there.
  std::string data_shown(const Segment &s) const;
  static off_t data_at(const Segment &s, uint64_t at) { return static_cast<off_t>(s.base + at); }
  // Of a part received whole: it now holds s.offset bytes.
  void note_held(const Segment &s) const;
  bool finish_part(Segment &s, std::string &why);
  // The pending state of s saved once its bytes are on the disk.
  void save_pending(Segment &s);
  // Whether dir (key: its path in the target, ".partial" for the partial
  // area) has an entry leaf: each directory is read once for the survey,
  // so that only what exists is looked at (one stat per segment at most).
  bool listed(const std::string &key, int dir, const std::string &leaf);

  std::map<std::string, std::set<std::string>> listings_;

  std::string dir_;
  Fd dir_fd_;
  Fd partial_;
  // Whether unnamed files (O_TMPFILE) can be made and named here: until
  // the file system or the system says no.
  std::atomic<bool> unnamed_{true};
  // Made at the first checkpoint; stops first (its jobs hold their own
  // descriptors of the partial files).
  std::unique_ptr<StateSaver> saver_;
};

// Whether name can be a segment's file in the target: a plain file name,
// not the partial area.
bool valid_segment_name(std::string_view name);
// Whether path is relative, without empty, "." or ".." components, each
// component a valid segment name.
bool valid_tree_path(std::string_view path);
// The partial area's flat name for a path: '%' as "%25", '/' as "%2F".
std::string partial_name(std::string_view path);

// The digest of count bytes of fd from offset at.
Digest hash_range(int fd, uint64_t at, uint64_t count, const std::string &shown);

}  // namespace tolva::receive

// tolva receive: the segments of a distribution as they stand in a target
// directory, and how their data lands there.
//
// TARGET/NAME           a complete segment, verified before it was moved here
// TARGET/.partial/NAME  the first bytes of a segment still being received
//
// Data is only ever written into the partial area, at the offset the file
// there already reaches; a segment moves into TARGET (one rename) only once
// it holds all its bytes and they match the segment's checksum. A process
// killed at any moment thus leaves complete files that are whole and
// partial files that are prefixes of the data, and each run starts from
// what is on disk: complete files are verified again, partial files
// resume where they end.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolva_cli {

struct ReceiveArgs {
  std::string target;
  std::string toc;        // a distribution's toc file; else the gateway's
  std::string id;         // else the toc file's "id", else the key's text
  // Sources; none given: the gateway that started this method.
  std::string socket;     // a listening gateway (ZEL_GATEWAY_SOCKET)
  std::string depot;      // kind 9
  bool remote = false;    // kind 7: the depots listed in $PXO_DATDIR/remote.dir
  bool remote_cdrom = false;  // kind 8: as 7, then CD-ROM roots
  bool cdrom = false;     // kind 6
  std::vector<std::string> files;  // kind 4
  std::string datdir;       // sets PXO_DATDIR
  std::string cdrom_roots;  // sets TOLVA_CDROM_ROOTS
  int progress_fd = -1;
  bool quiet = false;
};
int receive(const ReceiveArgs &args);

// Exit statuses of tolva receive (besides kOk, kFailed and kUsage).
inline constexpr int kDataError = 65;    // a checksum or a size did not match
inline constexpr int kResumable = 75;    // interrupted; running again resumes

using Digest = std::array<uint8_t, 32>;

// SHA-256, the digest of a segment's "checksum".
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256 &) = delete;
  Sha256 &operator=(const Sha256 &) = delete;
  void update(const void *data, size_t count);
  Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Hashes on a thread of its own, so that the digest of the data overlaps
// the reading and writing of the next blocks (SHA-256 costs about as much
// as the copies do). Updates of one digest are applied in their order; the
// bytes are copied, so the caller's block can go back to the stream at
// once. Memory stays bounded: a few chunks of 1 MiB.
class HashPipe {
 public:
  HashPipe();
  ~HashPipe();  // waits for the chunk being hashed, drops the others
  HashPipe(const HashPipe &) = delete;
  HashPipe &operator=(const HashPipe &) = delete;
  void update(Sha256 &hash, const uint8_t *data, size_t count);
  // Returns once every update so far has been applied.
  void drain();

 private:
  struct Chunk {
    Sha256 *hash = nullptr;
    std::vector<uint8_t> bytes;
  };
  void flush();
  void work();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Chunk> queue_;
  std::vector<std::vector<uint8_t>> spare_;
  Chunk current_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread worker_;
};

// Hex text of a digest, for messages.
std::string hex(const Digest &d);

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd &&other) noexcept : fd_(other.release()) {}
  Fd &operator=(Fd &&other) noexcept;
  ~Fd();
  int get() const { return fd_; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct Segment {
  std::string id, version;
  std::string name;  // the file name in the target: last component of "location"
  uint64_t size = 0;
  std::optional<Digest> checksum;
  uint64_t offset = 0;  // bytes held: the partial file's length, or size once complete
  bool complete = false;
  bool failed = false;  // failed its checksum in this run
  // While its data arrives.
  Fd fd;
  std::unique_ptr<Sha256> hash;
};

// What surveying a segment found.
enum class Found {
  kNothing,   // nothing on disk: from offset 0
  kKept,      // a complete file, verified again
  kResumed,   // a partial file: from its length
  kRefetch,   // a damaged copy was removed: from offset 0
};

class Target {
 public:
  // Makes DIR and DIR/.partial when missing.
  explicit Target(std::string dir);

  const std::string &dir() const { return dir_; }
  std::string complete_path(const Segment &s) const;
  std::string partial_path(const Segment &s) const;

  // Works out s.offset and s.complete from what is on disk. A complete file
  // that does not match (size or checksum) and a partial file longer than
  // the segment are removed; note says why.
  Found survey(Segment &s, std::string &note);
  // Writes count bytes at s.offset into the partial file (opened, and its
  // kept bytes hashed, on first use) and moves s.offset on.
  void write(Segment &s, const uint8_t *data, size_t count);
  // For a segment that holds all its bytes: verifies it and moves it into
  // place. On a mismatch the partial file is removed (so the next run
  // fetches it again), why says what was wrong, and the result is false.
  bool finish(Segment &s, std::string &why);

 private:
  // Opens s's partial file on first use and hashes the bytes it keeps.
  void open_partial(Segment &s, const std::string &part);

  std::string dir_;
  std::string partial_dir_;
  HashPipe pipe_;
};

// Whether name can be a segment's file in the target: a plain file name,
// not the partial area.
bool valid_segment_name(std::string_view name);

}  // namespace tolva_cli

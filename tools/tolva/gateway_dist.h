// The distribution a gateway serves: its segments, looked up by id and
// version, and the entries a method's TOC asks for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolva::records {
struct SegmentFields;
}

namespace tolva_cli::gateway {

class Later;

struct Segment {
  std::string id, version;
  int64_t size = 0;
  std::string path;
  std::string url;  // set instead of path when the data is on a web server
};

// A descriptor, closed with its holder (-1: none).
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd &operator=(OwnedFd &&other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~OwnedFd();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// The encoded TOC a method is sent: bytes of its own, or a part of the
// toc file's bytes, which it then holds.
class TocBytes {
 public:
  TocBytes() = default;
  explicit TocBytes(std::vector<uint8_t> own) : own_(std::move(own)), view_(own_) {}
  TocBytes(std::unique_ptr<uint8_t[]> held, std::span<const uint8_t> part)
      : held_(std::move(held)), view_(part) {}
  TocBytes(TocBytes &&) noexcept = default;
  TocBytes &operator=(TocBytes &&) noexcept = default;

  const uint8_t *data() const { return view_.data(); }
  size_t size() const { return view_.size(); }
  std::vector<uint8_t> copy() const { return {view_.begin(), view_.end()}; }

 private:
  // A vector's move keeps its buffer, a unique_ptr's its block: the view
  // stays good as the record moves.
  std::vector<uint8_t> own_;
  std::unique_ptr<uint8_t[]> held_;
  std::span<const uint8_t> view_;
};

class Distribution {
 public:
  std::string id;
  std::vector<Segment> segments;
  TocBytes encoded_toc;  // the "j_toc" list, encoded
  std::vector<uint8_t> signature;    // DIR/toc.sig as it is; empty when there is none
  // DIR, for a distribution directory, and the length of "DIR/" that
  // begins every segment's path.
  // The distribution directory, held open: its files are opened and sized
  // by their names in it, without walking the path again for each.
  OwnedFd directory;
  size_t directory_prefix = 0;

  // Builds the (id, version) index; call once segments are complete.
  void index();
  // The segment's position in segments, or -1.
  int64_t find(const std::string &id, const std::string &version) const;
  // Opens a segment's file for reading: by its name in the directory when
  // the distribution is one, else by its path. -1 with errno on a failure.
  int open(const Segment &s) const;

 private:
  std::unordered_map<std::string, int64_t> by_name_;
};

// Reads DIR/toc (each segment as large as it says; its file is not looked
// at until a transfer reads it) and DIR/toc.sig when there is one (a
// regular file of at most kMaxSignature bytes). A URL is read over HTTP
// (gateway_http.h).
// The id of the distribution in DIR, from the first bytes of DIR/toc, when
// its first entry is the "id" (as the library writes toc files); nullopt
// when it cannot be told so (a URL, no such file, another order). Loading
// the distribution is what tells for sure.
std::optional<std::string> peek_distribution_id(const std::string &dir);
// The loaded toc file's list is handed to later to free, when there is one.
Distribution load_distribution(const std::string &dir, Later *later = nullptr);
// Reads a toc file; place sets each segment's source from its "location"
// (and its size, when the toc's is not the one to go by).
using Place = std::function<void(const std::string &, Segment &)>;
Distribution load_distribution_from(const std::string &toc_file, const Place &place,
                                    Later *later = nullptr);
// The same by decoding the toc file, which load_distribution_from does
// when the scan (gateway_scan.h) does not read it; for tests that hold
// the two to one result.
Distribution decoded_distribution_from(const std::string &toc_file, const Place &place,
                                       Later *later = nullptr);

// What a transfer is asked for: an entry of the method's TOC (or of ours).
struct Wanted {
  std::string id, version;
  int64_t offset = 0;
  std::optional<int64_t> size;
};

// The entries of an encoded TOC; nullopt when it cannot be decoded or an
// entry is not one a segment record can be made of. Read by the scan
// where it can. The decoded list is
// handed to later to free, when there is one.
std::optional<std::vector<Wanted>> decode_wanted(const std::vector<uint8_t> &bytes,
                                                 Later *later = nullptr);
// The same by decoding, as decode_wanted does when the scan does not read
// the bytes.
std::optional<std::vector<Wanted>> decoded_wanted(const std::vector<uint8_t> &bytes,
                                                  Later *later = nullptr);

// What an entry read as fields (records/fields.h) stands for: the segment
// it names (one with a location; place sets its source), or what it asks
// a transfer for.
Segment segment_from(const tolva::records::SegmentFields &f, const Place &place);
Wanted wanted_from(const tolva::records::SegmentFields &f);

// One key for an (id, version) pair that no two pairs share.
std::string segment_key(const std::string &id, const std::string &version);

}  // namespace tolva_cli::gateway

// Loading a distribution directory and reading a method's TOC: by the
// scan (gateway_scan.h) where it reads them, else decoded.
#include "gateway_dist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common.h"
#include "gateway_http.h"
#include "gateway_later.h"
#include "gateway_scan.h"
#include "records/fields.h"
#include "records/toc_view.h"
#include "runtime/channel/wire.h"

namespace tolva_cli::gateway {
namespace {

using tolva::TocView;

}  // namespace

std::string segment_key(const std::string &id, const std::string &version) {
  // The id's length first: "a b"+"1" and "a"+"b 1" stay apart.
  return std::to_string(id.size()) + ":" + id + version;
}

void Distribution::index() {
  by_name_.clear();
  by_name_.reserve(segments.size());
  for (size_t i = 0; i < segments.size(); ++i)
    by_name_.emplace(segment_key(segments[i].id, segments[i].version), static_cast<int64_t>(i));
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

int Distribution::open(const Segment &s) const {
  // Not sized at load: whatever is there is opened without waiting (a
  // FIFO in a segment's place fails its first read instead of blocking).
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (directory.get() >= 0 && s.path.size() > directory_prefix)
    return ::openat(directory.get(), s.path.c_str() + directory_prefix, kFlags);
  return ::open(s.path.c_str(), kFlags);
}

Segment segment_from(const tolva::records::SegmentFields &f, const Place &place) {
  Segment s;
  s.id = f.id;
  s.version = f.version;
  s.size = f.size;
  place(f.location, s);
  return s;
}

Wanted wanted_from(const tolva::records::SegmentFields &f) {
  Wanted w;
  w.id = f.id;
  w.version = f.version;
  w.offset = f.offset;
  // A size the method names bounds the range; an absent one means "to the end".
  if (f.has_size) w.size = f.size;
  return w;
}

int64_t Distribution::find(const std::string &seg_id, const std::string &version) const {
  const auto it = by_name_.find(segment_key(seg_id, version));
  return it == by_name_.end() ? -1 : it->second;
}

namespace {

// DIR/toc.sig: handed to methods as it is, the method checks it.
std::vector<uint8_t> read_signature(const std::string &path) {
  const OwnedFd held(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  const int fd = held.get();
  if (fd < 0) {
    if (errno == ENOENT) return {};
    throw Failure("cannot read " + quote(path) + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    throw Failure(quote(path) + " is not a regular file");
  if (st.st_size > static_cast<off_t>(zel::wire::kMaxSignature))
    throw Failure(quote(path) + " holds " + std::to_string(st.st_size) +
                  " bytes, more than signed metadata can (" +
                  std::to_string(zel::wire::kMaxSignature) + ")");
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Failure("cannot read " + quote(path));
    have += static_cast<size_t>(n);
  }
  return bytes;
}

// The segments of a toc file's entries, read straight from them. False when
// an entry is not one a segment record can be made of.
bool read_segments(const PropertiesList *entries, const Place &place, std::vector<Segment> &out) {
  const auto *entry = static_cast<const Properties *>(entries->buffer);
  const uint32_t count = entry != nullptr ? entries->length : 0;
  out.reserve(count);
  const char *unplaced = nullptr;  // the first segment without a location
  for (uint32_t i = 0; i < count; ++i) {
    tolva::records::SegmentFields f;
    if (!tolva::records::segment_fields(&entry[i], f)) return false;
    if (f.location == nullptr) {
      if (unplaced == nullptr) unplaced = f.id;
      continue;
    }
    if (unplaced == nullptr) out.push_back(segment_from(f, place));
  }
  if (unplaced != nullptr)
    throw Failure("segment " + std::string(unplaced) + " has no \"" + SEGMENT_LOCATION_KEY + "\"");
  return true;
}

// The same through segment records, which refuse a bad entry in their own
// words (message 36 or 37 naming the key).
void read_segment_records(PropertiesList *entries, const Place &place, std::vector<Segment> &out) {
  out.clear();
  // The toc record reads the entries in place: they stay the loaded list's.
  const TocView segments(toc_from_properties(entries));
  for (int32_t i = 0; i < segments->count; ++i) {
    const segment &seg = *segments->segments[i];
    if (seg.location == nullptr)
      throw Failure("segment " + std::string(seg.id) + " has no \"" + SEGMENT_LOCATION_KEY + "\"");
    Segment s;
    s.id = seg.id;
    s.version = seg.version;
    s.size = seg.size;
    place(seg.location, s);
    out.push_back(std::move(s));
  }
}

}  // namespace

Distribution load_distribution(const std::string &dir, Later *later) {
  if (is_url(dir)) return load_http_distribution(dir);
  // The directory is named first: a missing one is not a missing toc.
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0)
    throw Failure("cannot read the distribution directory " + quote(dir) + ": " +
                  std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) throw Failure("the distribution " + quote(dir) + " is not a directory");
  OwnedFd directory(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0)
    throw Failure("cannot read the distribution directory " + quote(dir) + ": " + std::strerror(errno));
  // Segment files are not looked at here: a segment is as large as the
  // toc says, and a file that is missing, unreadable or shorter is found
  // when a transfer reads it (a read failure for that transfer).
  Distribution d = load_distribution_from(
      dir + "/toc",
      [&](const std::string &location, Segment &s) {
        s.path.reserve(dir.size() + 1 + location.size());
        s.path.append(dir).append("/").append(base_name(location.c_str()));
      },
      later);
  d.directory = std::move(directory);
  d.directory_prefix = dir.size() + 1;
  d.signature = read_signature(dir + "/toc.sig");
  return d;
}

Distribution load_distribution_from(
    const std::string &toc_file, const Place &place, Later *later) {
  if (std::optional<Distribution> scanned = scan_distribution(toc_file, place)) {
    scanned->index();
    return std::move(*scanned);
  }
  return decoded_distribution_from(toc_file, place, later);
}

Distribution decoded_distribution_from(const std::string &toc_file, const Place &place,
                                       Later *later) {
  Distribution d;
  OwnedProperties toc = new_properties();
  properties_load_without_len(toc.get(), toc_file.c_str());
  const char *id = toc_file_id(toc.get());
  if (id == nullptr) throw Failure(quote(toc_file) + " has no \"" + SEGMENT_ID_KEY + "\"");
  d.id = id;
  PropertiesList *entries = toc_file_entries(toc.get());
  if (entries == nullptr) throw Failure(quote(toc_file) + " has no \"" + JOB_TOC_KEY + "\"");
  if (!read_segments(entries, place, d.segments)) read_segment_records(entries, place, d.segments);
  uint8_t *bytes = nullptr;
  uint32_t n = 0;
  properties_encode(&TC_ZEL_Tolva2__sequence_Properties_PropertiesList, entries, &bytes, &n);
  const std::unique_ptr<uint8_t, decltype(&rt_free)> owned(bytes, &rt_free);
  d.encoded_toc = TocBytes(std::vector<uint8_t>(bytes, bytes + n));
  d.index();
  release_later(later, std::move(toc));
  return d;
}

std::optional<std::string> peek_distribution_id(const std::string &dir) {
  if (is_url(dir)) return std::nullopt;
  const OwnedFd held(::open((dir + "/toc").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  const int fd = held.get();
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::vector<uint8_t> head(4096);
  const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  // An encoding begins with its byte-order byte (1: little-endian) and
  // three zero bytes, then the number of entries; counted as one, the
  // first bytes decode as the list of the first entry alone.
  if (n < 8 || head[1] != 0 || head[2] != 0 || head[3] != 0) return std::nullopt;
  const bool little = head[0] == 1;
  head[4] = little ? 1 : 0;
  head[5] = head[6] = 0;
  head[7] = little ? 0 : 1;
  try {
    OwnedProperties first = new_properties();
    properties_decode(&TC_ZEL_Tolva2__sequence_Property_Properties, head.data(),
                      static_cast<uint32_t>(n), first.get());
    if (first->length != 1) return std::nullopt;
    const char *id = toc_file_id(first.get());
    if (id == nullptr) return std::nullopt;
    return std::string(id);
  } catch (const zel::Exception &) {
    return std::nullopt;
  }
}

std::optional<std::vector<Wanted>> decode_wanted(const std::vector<uint8_t> &bytes, Later *later) {
  if (std::optional<std::vector<Wanted>> scanned = scan_wanted(bytes)) return scanned;
  return decoded_wanted(bytes, later);
}

std::optional<std::vector<Wanted>> decoded_wanted(const std::vector<uint8_t> &bytes, Later *later) {
  OwnedPropertiesList decoded = new_properties_list();
  std::vector<Wanted> out;
  try {
    properties_decode(&TC_ZEL_Tolva2__sequence_Properties_PropertiesList, bytes.data(),
                      static_cast<uint32_t>(bytes.size()), decoded.get());
  } catch (const zel::Exception &) {
    return std::nullopt;
  }
  const auto *entries = static_cast<const Properties *>(decoded->buffer);
  const uint32_t count = entries != nullptr ? decoded->length : 0;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    tolva::records::SegmentFields e;
    if (!tolva::records::segment_fields(&entries[i], e)) return std::nullopt;
    out.push_back(wanted_from(e));
  }
  release_later(later, std::move(decoded));
  return out;
}

}  // namespace tolva_cli::gateway

// Loading a distribution directory and decoding a method's TOC.
#include "gateway_dist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common.h"
#include "gateway_http.h"
#include "records/toc_view.h"
#include "runtime/channel/wire.h"

namespace tolva_cli::gateway {
namespace {

struct TocDelete {
  void operator()(toc *t) const noexcept { toc_delete(t); }
};
// A toc record that owns its list, with a segment view of each entry.
using Toc = std::unique_ptr<toc, TocDelete>;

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

DirectoryFd::~DirectoryFd() {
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

int64_t Distribution::find(const std::string &seg_id, const std::string &version) const {
  const auto it = by_name_.find(segment_key(seg_id, version));
  return it == by_name_.end() ? -1 : it->second;
}

namespace {

// DIR/toc.sig: handed to methods as it is, the method checks it.
std::vector<uint8_t> read_signature(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    throw Failure("cannot read " + quote(path) + ": " + std::strerror(errno));
  }
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_it{fd};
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

}  // namespace

Distribution load_distribution(const std::string &dir) {
  if (is_url(dir)) return load_http_distribution(dir);
  // The directory is named first: a missing one is not a missing toc.
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0)
    throw Failure("cannot read the distribution directory " + quote(dir) + ": " +
                  std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) throw Failure("the distribution " + quote(dir) + " is not a directory");
  DirectoryFd directory(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0)
    throw Failure("cannot read the distribution directory " + quote(dir) + ": " + std::strerror(errno));
  // Segment files are not looked at here: a segment is as large as the
  // toc says, and a file that is missing, unreadable or shorter is found
  // when a transfer reads it (a read failure for that transfer).
  Distribution d = load_distribution_from(dir + "/toc", [&](const std::string &location, Segment &s) {
    s.path.reserve(dir.size() + 1 + location.size());
    s.path.append(dir).append("/").append(base_name(location.c_str()));
  });
  d.directory = std::move(directory);
  d.directory_prefix = dir.size() + 1;
  d.signature = read_signature(dir + "/toc.sig");
  return d;
}

Distribution load_distribution_from(
    const std::string &toc_file, const std::function<void(const std::string &, Segment &)> &place) {
  Distribution d;
  List toc;
  properties_load_without_len(toc.get(), toc_file.c_str());
  const char *id = toc_file_id(toc.get());
  if (id == nullptr) throw Failure(quote(toc_file) + " has no \"" + SEGMENT_ID_KEY + "\"");
  d.id = id;
  PropertiesList *entries = toc_file_entries(toc.get());
  if (entries == nullptr) throw Failure(quote(toc_file) + " has no \"" + JOB_TOC_KEY + "\"");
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
    d.segments.push_back(std::move(s));
  }
  uint8_t *bytes = nullptr;
  uint32_t count = 0;
  properties_encode(&TC_ZEL_Tolva2__sequence_Properties_PropertiesList, entries, &bytes, &count);
  d.encoded_toc.assign(bytes, bytes + count);
  rt_free(bytes);
  d.index();
  return d;
}

std::optional<std::vector<Wanted>> decode_wanted(const std::vector<uint8_t> &bytes) {
  // Decoded into a list of its own, which the toc record then takes over
  // instead of copying it (a method's TOC may hold many thousand entries).
  struct Release {
    PropertiesList *list;
    ~Release() {
      if (list == nullptr) return;
      properties_list_delete(list);
      rt_free(list);
    }
  } release{static_cast<PropertiesList *>(rt_malloc(sizeof(PropertiesList)))};
  *release.list = PropertiesList{};
  std::vector<Wanted> out;
  try {
    properties_decode(&TC_ZEL_Tolva2__sequence_Properties_PropertiesList, bytes.data(),
                      static_cast<uint32_t>(bytes.size()), release.list);
    const Toc wanted(toc_from_properties(release.list));
    release.list = nullptr;
    for (int32_t i = 0; i < wanted->count; ++i) {
      const segment &seg = *wanted->segments[i];
      Wanted w;
      w.id = seg.id;
      w.version = seg.version;
      w.offset = seg.offset;
      // A size the method names bounds the range; an absent one means "to the end".
      if (properties_find(seg.properties, SEGMENT_SIZE_KEY) >= 0) w.size = seg.size;
      out.push_back(std::move(w));
    }
  } catch (const zel::Exception &) {
    return std::nullopt;
  }
  return out;
}

}  // namespace tolva_cli::gateway

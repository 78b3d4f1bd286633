// The gateway's bridge to a web server (see gateway_http.h).
#include "gateway_http.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <tolva/properties.h>
#include <tolva/records.h>

#include <cstdio>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>
#include <string_view>

#include "common.h"
#include "runtime/channel/wire.h"

#ifdef TOLVA_GATEWAY_HTTP
#include "http/fetch.h"
#endif

namespace tolva_cli::gateway {

bool is_url(const std::string &where) {
  return where.starts_with("http://") || where.starts_with("https://");
}

#ifdef TOLVA_GATEWAY_HTTP
namespace {

tolva_http::Options fetch_options() {
  tolva_http::Options o;
  // Each fetcher here has one transfer under way at a time: toc and then toc.sig, or a single
  // segment.
  o.connections = 1;
  return o;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Hands the descriptor to the caller and leaves -1 behind, so the destructor does not close it.
  int release() { return std::exchange(fd, -1); }
};

// The bytes go to the spool at their own offsets: a restart (the whole
// file for a range) only writes the prefix too.
class SpoolSink final : public tolva_http::Sink {
 public:
  explicit SpoolSink(int fd) : fd_(fd) {}
  bool write(int64_t offset, const uint8_t *data, size_t count) override {
    while (count > 0) {
      const ssize_t n = ::pwrite(fd_, data, count, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      count -= static_cast<size_t>(n);
      offset += n;
    }
    return true;
  }
  bool restart() override { return true; }
  std::string message() const override { return "the spool file could not be written"; }

 private:
  int fd_;
};

}  // namespace

// Fetches the toc, loads it through the same path as a local file, then adds the signature.
// Failure to get the toc ends the load before the signature is asked for.
Distribution load_http_distribution(const std::string &url) {
  tolva_http::Fetcher fetcher(url, fetch_options());
  tolva_http::SmallResult r = fetcher.fetch_small("toc");
  if (r.outcome != tolva_http::Outcome::kComplete)
    throw Failure(tolva_http::join_url(url, "toc") + ": " + r.message);
  // The toc loader reads files: an anonymous one holds the text.
  Fd text{::memfd_create("toc", MFD_CLOEXEC)};
  // A short write is treated as failure, so the loader never sees a truncated toc.
  if (text.fd < 0 || ::write(text.fd, r.body.data(), r.body.size()) !=
                         static_cast<ssize_t>(r.body.size()))
    throw Failure(std::string("cannot hold the toc: ") + std::strerror(errno));
  // Opening the /proc path gives a new file description that starts at offset 0, although the
  // write above left this one at the end. The descriptor must stay open until the load returns.
  Distribution d = load_distribution_from("/proc/self/fd/" + std::to_string(text.fd),
                                          [&](const std::string &location, Segment &s) {
                                            // The location is joined to the URL whole, where a
                                            // local directory keeps just its base name.
                                            s.url = tolva_http::join_url(url, location);
                                          });
  // The signed metadata, when the server has it, is handed to methods as
  // a local toc.sig is.
  tolva_http::SmallResult sig = fetcher.fetch_small("toc.sig", zel::wire::kMaxSignature);
  // A 404 leaves the signature empty, meaning unsigned; other failures refuse the distribution, so
  // a server error is not mistaken for a missing signature.
  if (sig.outcome == tolva_http::Outcome::kComplete)
    d.signature.assign(sig.body.begin(), sig.body.end());
  else if (sig.status != 404)
    throw Failure(tolva_http::join_url(url, "toc.sig") + ": " + sig.message);
  return d;
}

// With size 1000 and from 400, the fetched bytes land at 400 to 999 of the spool and 0 to 399 stay
// a hole, so readers use the segment's own offsets. On success the caller owns the descriptor.
int fetch_segment(const Segment &seg, int64_t from) {
  // O_TMPFILE gives the file no name, so it disappears with its last descriptor. It is opened for
  // reading as well because the caller reads through the same descriptor.
  Fd spool{::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)};
  if (spool.fd < 0) {
    std::fprintf(stderr, "tolva gateway: cannot make a spool file: %s\n", std::strerror(errno));
    return -1;
  }
  SpoolSink sink(spool.fd);
  tolva_http::FileRequest request;
  request.url = seg.url;
  request.size = seg.size;
  request.offset = from;
  request.sink = &sink;
  tolva_http::Fetcher fetcher(seg.url, fetch_options());
  const auto results = fetcher.fetch(std::span(&request, 1));
  // On this path the spool closes on return, so a partial segment is never handed out.
  if (results.empty() || results[0].outcome != tolva_http::Outcome::kComplete) {
    std::fprintf(stderr, "tolva gateway: %s: %s\n", seg.url.c_str(),
                 results.empty() ? "not fetched" : results[0].message.c_str());
    return -1;
  }
  return spool.release();
}

#else

Distribution load_http_distribution(const std::string &url) {
  throw Failure(url + ": this build of tolva cannot fetch over HTTP");
}

// Reports the same -1 as a failed fetch; the loader above throws before it could give a segment a
// URL.
int fetch_segment(const Segment &, int64_t) { return -1; }

#endif

}  // namespace tolva_cli::gateway

// Fetching a distribution's files over HTTP(S).
//
// A distribution directory (as `tolva dist new` writes it) served by a web
// server is a base URL; its "toc" and every segment file lie below it. A
// Fetcher fetches small files whole into memory (fetch_small) and segment
// files into sinks, resuming each from the offset the caller already holds
// (fetch). It knows nothing of checksums or of where the bytes land: the
// receive engine verifies what a sink was given and decides what to keep.
//
// How a segment is asked for:
// - offset 0: a plain GET; offset > 0: "Range: bytes=OFFSET-" with
//   "If-Range: VALIDATOR" when the caller holds the validator (ETag, else
//   Last-Modified) of an earlier response for the same file.
// - 206 from OFFSET: appended. 200 (the server ignored the range, or the
//   file changed and If-Range failed): the sink is told to restart() and the
//   body is written from offset 0.
// - 416: complete when OFFSET equals the size; otherwise the server's file
//   disagrees with the size the caller gave (permanent).
// - A length announced by the server (Content-Length, Content-Range) that
//   disagrees with the size, or a body running past it, is a permanent size
//   mismatch; bytes past the size never reach the sink.
// - Transient failures (connection refused or reset, a body cut short, an
//   idle transfer below the low-speed limit, 5xx, 408, 429) are retried with
//   exponential backoff (or the server's Retry-After in seconds, up to the
//   longest backoff) from the offset written so far; permanent ones (404,
//   403, 410, other 4xx, a size mismatch, a malformed URL, TLS verification)
//   end the file at once.
//
// Redirects are followed; credentials of the base URL's userinfo go to its
// host only. Proxies come from libcurl's environment variables
// (http_proxy, https_proxy, no_proxy, all_proxy) unless Options::proxy is
// set. HTTPS verifies peers against the system's certificates.
//
// Threads: a Fetcher is used by one thread at a time. Sinks, the progress
// callback and the cancel hook are called on the thread that called fetch.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolva_http {

// How a file's fetch ended.
enum class Outcome {
  kComplete,     // the sink holds all `size` bytes the server sent
  kTransient,    // retries ran out on failures that may pass; run again later
  kPermanent,    // running again will not help (404, size mismatch, ...)
  kInterrupted,  // the cancel hook asked to stop
};
std::string_view outcome_name(Outcome outcome);  // "complete", "transient", ...

// Where the bytes of one file go. Offsets are absolute within the file and
// arrive in order without gaps: each write continues where the previous one
// (or the caller's starting offset, or a restart) ended. A false return ends
// the file as permanent with the sink's message().
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool write(int64_t offset, const uint8_t *data, size_t count) = 0;
  // The server sends the whole file again: drop what is held, continue at 0.
  virtual bool restart() = 0;
  // A response's body is about to arrive (after restart() when it is the
  // whole file); validator is what to keep for If-Range, or empty.
  virtual void accepted(const std::string &validator) { (void)validator; }
  // Called once per file, last, with how it ended.
  virtual void done(const struct FileResult &result) { (void)result; }
  virtual std::string message() const { return "the data could not be stored"; }
};

struct FileRequest {
  std::string path;       // relative to the base URL ("seg.dat", "a/b c")
  std::string url;        // if set, the file's own URL (a presigned one); else base + path
  int64_t size = 0;       // the size the toc gives
  int64_t offset = 0;     // bytes the caller already holds
  std::string validator;  // kept from an earlier response for this file, or empty
  Sink *sink = nullptr;
};

struct FileResult {
  Outcome outcome = Outcome::kTransient;
  int64_t offset = 0;       // bytes the sink holds now
  std::string validator;    // keep it with the partial file for If-Range next time
  int status = 0;           // the last HTTP status, 0 when none arrived
  int attempts = 0;         // requests made
  bool restarted = false;   // the sink was told to restart at least once
  std::string message;      // empty when complete; else what went wrong, for people
};

struct Progress {
  int64_t bytes_total = 0;     // sum of the sizes
  int64_t bytes_held = 0;      // sum of the offsets the sinks hold now
  int64_t bytes_received = 0;  // bytes received by this call (restarts included)
  int files_total = 0;
  int files_done = 0;          // ended, whatever the outcome
};

struct Options {
  int connections = 4;           // files fetched at once
  int retries = 5;               // further attempts after a transient failure, per file
  std::chrono::milliseconds backoff_initial{250};  // doubled after each failure
  std::chrono::milliseconds backoff_max{8000};
  int64_t rate_limit = 0;        // bytes/s over all connections; 0: none
  // A transfer slower than low_speed_bytes per second for low_speed_time
  // is abandoned (transient). libcurl averages the speed over the last few
  // seconds, so a stall is noticed a little after low_speed_time.
  int64_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{30};
  std::chrono::seconds connect_timeout{20};
  int max_redirects = 8;
  std::string proxy;             // empty: libcurl's environment variables
  std::string ca_file;           // empty: the system's certificates
  std::string user_agent = "tolva";
  // Checked between transfers' data and at least every 50 ms; true ends
  // the call promptly with every unfinished file kInterrupted.
  std::function<bool()> cancelled;
  // Called at most every progress_interval and once at the end.
  std::function<void(const Progress &)> progress;
  std::chrono::milliseconds progress_interval{200};
};

struct SmallResult {
  Outcome outcome = Outcome::kTransient;
  std::string body;
  std::string validator;
  int status = 0;
  int attempts = 0;
  std::string message;
};

// Joins a base URL and a relative path: the path's segments are
// percent-encoded, a missing "/" at the end of the base's path is added,
// and the base's query (a presigned base) is kept after the path.
std::string join_url(std::string_view base, std::string_view path);

class Fetcher {
 public:
  explicit Fetcher(std::string base_url, Options options = {});
  ~Fetcher();
  Fetcher(const Fetcher &) = delete;
  Fetcher &operator=(const Fetcher &) = delete;

  // A file below the base (e.g. "toc") whole; a body past max_bytes is
  // permanent ("larger than N bytes").
  SmallResult fetch_small(std::string_view path, size_t max_bytes = 16 << 20);
  // The same for a file given by its own URL (a presigned toc).
  SmallResult fetch_small_url(std::string_view url, size_t max_bytes = 16 << 20);

  // Every file of `files`, up to Options::connections at a time. Returns
  // one result per request, in order; each sink's done() was called.
  std::vector<FileResult> fetch(std::span<const FileRequest> files);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolva_http

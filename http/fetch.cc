// The transfer engine: one libcurl multi handle, one job per file, each job
// a sequence of attempts (requests) until it completes, fails for good, or
// is cancelled.
#include "http/fetch.h"

#include "http/curl_api.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "http/classify.h"

namespace tolva_http {
namespace {

using Clock = std::chrono::steady_clock;

// The deleters are noexcept although curl() can raise: a pointer they are given came out of that
// same table, so the library is loaded by then.
struct EasyDelete {
  void operator()(CURL *c) const noexcept { curl().easy_cleanup(c); }
};
struct MultiDelete {
  void operator()(CURLM *m) const noexcept { curl().multi_cleanup(m); }
};
struct SlistDelete {
  void operator()(curl_slist *l) const noexcept { curl().slist_free_all(l); }
};
struct UrlDelete {
  void operator()(CURLU *u) const noexcept { curl().url_cleanup(u); }
};
struct CurlFree {
  void operator()(char *p) const noexcept { curl().free(p); }
};
using Easy = std::unique_ptr<CURL, EasyDelete>;
using Slist = std::unique_ptr<curl_slist, SlistDelete>;


std::string format_bytes(int64_t n) { return std::to_string(n) + " bytes"; }

// A URL without its userinfo, and the userinfo apart: libcurl then sends
// the credentials to this URL's host only, never to a host a redirect
// names.
struct Target {
  std::string url;
  std::string user;
  std::string password;
  bool has_user = false;
};

// Parses the URL with libcurl, copies user and password out percent-decoded ("a%40b" gives "a@b"),
// clears both in the handle and reads the URL back. The copies have to be made first, since
// clearing drops the originals. The result is nullopt when the URL does not parse or cannot be put
// together again.
std::optional<Target> split_credentials(const std::string &url) {
  std::unique_ptr<CURLU, UrlDelete> u(curl().url());
  if (!u || curl().url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Target t;
  auto part = [&](CURLUPart which, std::string &out) {
    char *raw = nullptr;
    if (curl().url_get(u.get(), which, &raw, CURLU_URLDECODE) != CURLUE_OK) return false;
    std::unique_ptr<char, CurlFree> owned(raw);
    out = raw;
    return true;
  };
  // Neither part has to be there: a string stays empty when url_get finds nothing, and has_user
  // records whether a user was given.
  t.has_user = part(CURLUPART_USER, t.user);
  part(CURLUPART_PASSWORD, t.password);
  curl().url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl().url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  if (!part(CURLUPART_URL, t.url)) return std::nullopt;
  return t;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

// The name must be given in lower case, as only the line's letters are folded before the
// comparison.
bool iequal_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char a = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
    if (a != name[i]) return false;
  }
  return true;
}

// "bytes A-B/T" or "bytes */T"; T is -1 when "*".
struct ContentRange {
  // Both ends are inclusive: "bytes 100-199/200" gives 100, 199 and 200, the tail of a 200-byte
  // file.
  int64_t first = -1;
  int64_t last = -1;
  int64_t total = -1;
};
// Tries the form with a total, then the one with "*" for it, then the one without a range that
// goes with a 416. Fields a form does not carry stay -1, so callers test for >= 0 before comparing
// a total.
std::optional<ContentRange> parse_content_range(const std::string &v) {
  ContentRange r;
  long long a = 0, b = 0, t = 0;
  if (std::sscanf(v.c_str(), "bytes %lld-%lld/%lld", &a, &b, &t) == 3) {
    r.first = a, r.last = b, r.total = t;
    return r;
  }
  if (std::sscanf(v.c_str(), "bytes %lld-%lld/*", &a, &b) == 2) {
    r.first = a, r.last = b;
    return r;
  }
  if (std::sscanf(v.c_str(), "bytes */%lld", &t) == 1) {
    r.total = t;
    return r;
  }
  return std::nullopt;
}

// The state of one file across its attempts.
struct Job {
  std::string url;
  int64_t size = -1;   // -1: not known (a small file), bounded by limit
  int64_t limit = 0;
  Sink *sink = nullptr;
  // Carries over from attempt to attempt: result.offset is both the number of bytes stored and the
  // place the next request starts from, and result.validator ties that request to the same file.
  FileResult result;
  int failures = 0;    // transient failures so far
  Clock::time_point not_before{};
  bool done = false;

  // The attempt under way.
  Easy easy;
  // libcurl does not copy this list, so it has to outlive the handle's use of it: easy is reset
  // before headers.
  Slist headers;
  int64_t asked = 0;         // offset this request started from
  bool checked = false;      // the response's status and lengths were looked at
  std::string etag, last_modified, content_range;
  std::chrono::seconds retry_after{0};  // a 429's or 503's "Retry-After: SECONDS"
  std::string abort_message;  // set when a callback ended the transfer for good
  bool abort_cancel = false;
  // The handle writes its error text straight into this array, so a Job must not move while its
  // handle exists.
  char error[CURL_ERROR_SIZE] = {};
};

// Works on the thread that calls run(), so its state needs no lock. libcurl calls on_header and
// on_body from within multi_perform; when an attempt is over, finish_attempt settles it through
// end(), which is final, or transient(), which schedules another. The options are held by
// reference and must outlive the engine.
class Engine {
 public:
  explicit Engine(const Options &o) : o_(o) {}

  void run(std::vector<Job> &jobs);

 private:
  bool cancelled() const { return o_.cancelled && o_.cancelled(); }
  bool start(Job &job, size_t active_files);
  void finish_attempt(Job &job, CURLcode rc);
  void end(Job &job, Outcome outcome, std::string message);
  void transient(Job &job, std::string message);
  void report(const std::vector<Job> &jobs, bool force);

  static size_t on_header(char *data, size_t size, size_t count, void *user);
  static size_t on_body(char *data, size_t size, size_t count, void *user);
  bool check_response(Job &job);
  bool accepted(Job &job);

  const Options &o_;
  std::unique_ptr<CURLM, MultiDelete> multi_;
  // Bytes stored in this run by all jobs together. Unlike the sum of the offsets, it leaves out
  // what was held beforehand and does not fall when a file restarts.
  int64_t received_ = 0;
  Clock::time_point last_report_{};
  // Handles now in the multi handle: raised in start(), lowered in finish_attempt(), and compared
  // with the connection limit in run().
  int running_ = 0;
};

// run() does not start a job again once done is set, so the sink hears of the final result once.
void Engine::end(Job &job, Outcome outcome, std::string message) {
  job.result.outcome = outcome;
  job.result.message = std::move(message);
  job.done = true;
  if (job.sink) job.sink->done(job.result);
}

void Engine::transient(Job &job, std::string message) {
  // Progress does not reset the count: a server that sends a little and
  // stalls each time must not hold the caller for ever. A later run goes
  // on from what was written.
  ++job.failures;
  // With retries at 2, the first and second failures are waited out and the third ends the job.
  if (job.failures > o_.retries) {
    end(job, Outcome::kTransient,
        message + " (gave up after " + std::to_string(job.result.attempts) + " attempts)");
    return;
  }
  // The wait doubles with each failure after the first: from 1 s, the third failure waits 4 s.
  // With a maximum of 30 s the loop can go from 16 s to 32 s, which the min below cuts back to 30
  // s.
  std::chrono::milliseconds wait = o_.backoff_initial;
  for (int i = 1; i < job.failures && wait < o_.backoff_max; ++i) wait *= 2;
  // A server that says when to come back is believed, up to the longest
  // backoff.
  wait = std::max<std::chrono::milliseconds>(wait, job.retry_after);
  job.not_before = Clock::now() + std::min(wait, o_.backoff_max);
  job.result.message = std::move(message);
}

// Runs for each header line of each response, so what remains in the job at the end belongs to the
// last response. Returning less than the full count would make libcurl fail the transfer.
size_t Engine::on_header(char *data, size_t size, size_t count, void *user) {
  Job &job = *static_cast<Job *>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {  // a new response (after a redirect or a 100)
    job.etag.clear();
    job.last_modified.clear();
    job.content_range.clear();
    job.retry_after = std::chrono::seconds(0);
  } else if (iequal_prefix(line, "retry-after:")) {
    // Only the seconds form; a date is left to the backoff.
    const std::string v = trim(line.substr(12));
    // At most six digits, so stol cannot overflow: "120" asks for 120 seconds, while "1234567" is
    // ignored.
    if (!v.empty() && v.find_first_not_of("0123456789") == std::string::npos && v.size() < 7)
      job.retry_after = std::chrono::seconds(std::stol(v));
  } else if (iequal_prefix(line, "etag:")) {
    job.etag = trim(line.substr(5));
  } else if (iequal_prefix(line, "last-modified:")) {
    job.last_modified = trim(line.substr(14));
  } else if (iequal_prefix(line, "content-range:")) {
    job.content_range = trim(line.substr(14));
  }
  return size * count;
}

// Looks at a 2xx response before its first byte is stored. False ends the
// attempt; abort_message then says why.
bool Engine::check_response(Job &job) {
  // on_body and finish_attempt both test this flag, so the check runs once per attempt. A second
  // run after a write could take the 200 branch again and set the offset back to 0.
  job.checked = true;
  long status = 0;
  curl().easy_getinfo(job.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  job.result.status = static_cast<int>(status);
  if (status != 200 && status != 206) {
    job.abort_message = "unexpected HTTP status " + std::to_string(status);
    return false;
  }
  // A weak entity tag cannot make a range conditional.
  if (!job.etag.empty() && !job.etag.starts_with("W/"))
    job.result.validator = job.etag;
  else if (!job.last_modified.empty())
    job.result.validator = job.last_modified;
  else
    job.result.validator.clear();

  // Stays -1 when the response announced no length; the count kept in on_body is then what bounds
  // the body.
  curl_off_t length = -1;
  curl().easy_getinfo(job.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  const std::string expect = job.size >= 0 ? format_bytes(job.size) : "";
  if (status == 206) {
    const auto range = parse_content_range(job.content_range);
    // The body is stored from result.offset on, which still equals asked here, so a range that
    // begins elsewhere would land in the wrong place.
    if (!range || range->first != job.asked) {
      job.abort_message = "the server answered range \"" + job.content_range + "\" for bytes=" +
                          std::to_string(job.asked) + "-";
      return false;
    }
    // The last position is inclusive: for a size of 200, a last of 199 fits and 200 is already too
    // far. When the total is "*", this is the only size test made here.
    if (job.size >= 0 && ((range->total >= 0 && range->total != job.size) ||
                          range->last >= job.size)) {
      job.abort_message = "size mismatch: the server's file has " +
                          (range->total >= 0 ? format_bytes(range->total) : "more bytes") +
                          ", the toc says " + expect;
      return false;
    }
    return accepted(job);
  }
  // 200: the whole file, whatever was asked. Its length is looked at
  // before the held bytes are dropped: a file of the wrong size keeps them.
  if (length >= 0 && job.size >= 0 && length != job.size) {
    job.abort_message = "size mismatch: the server's file has " + format_bytes(length) +
                        ", the toc says " + expect;
    return false;
  }
  if (length >= 0 && job.size < 0 && length > job.limit) {
    job.abort_message = "larger than " + format_bytes(job.limit);
    return false;
  }
  // The offset and the sink have to go back to the start together; otherwise the new first bytes
  // would be stored behind the old ones.
  if (job.asked > 0 || job.result.offset > 0) {
    job.result.restarted = true;
    job.result.offset = 0;
    if (!job.sink->restart()) {
      job.abort_message = job.sink->message();
      return false;
    }
  }
  job.asked = 0;
  return accepted(job);
}

// Comes after any restart() and before the first write(), so the sink knows which validator the
// bytes to come belong to.
bool Engine::accepted(Job &job) {
  job.sink->accepted(job.result.validator);
  return true;
}

// user is the pair that run() set as CURLOPT_WRITEDATA. The error return makes libcurl end the
// transfer; the reason travels in abort_cancel or abort_message, which finish_attempt reads before
// it looks at the curl code.
size_t Engine::on_body(char *data, size_t size, size_t count, void *user) {
  auto &[engine, job] = *static_cast<std::pair<Engine *, Job *> *>(user);
  const size_t n = size * count;
  long status = 0;
  curl().easy_getinfo(job->easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status >= 300) return n;  // an error page: only its status matters
  if (engine->cancelled()) {
    job->abort_cancel = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!job->checked && !engine->check_response(*job)) return CURL_WRITEFUNC_ERROR;
  const int64_t cap = job->size >= 0 ? job->size : job->limit;
  // With a size of 1000 and 900 bytes held, room is 100: of a 150-byte chunk 100 bytes are stored,
  // and then take < n ends the transfer as a size mismatch.
  const int64_t room = cap - job->result.offset;
  const size_t take = static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(n)));
  if (take > 0) {
    if (!job->sink->write(job->result.offset, reinterpret_cast<const uint8_t *>(data), take)) {
      job->abort_message = job->sink->message();
      return CURL_WRITEFUNC_ERROR;
    }
    // Moved only after the sink took the bytes, because the next attempt asks from this offset and
    // would skip whatever was counted but not written.
    job->result.offset += static_cast<int64_t>(take);
    engine->received_ += static_cast<int64_t>(take);
  }
  if (take < n) {
    job->abort_message = job->size >= 0 ? "size mismatch: the server sends more than the toc's " +
                                              format_bytes(job->size)
                                        : "larger than " + format_bytes(job->limit);
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// Sets up one attempt on a new easy handle and adds it to the multi handle; the request goes out
// only when run() calls multi_perform. False means that the whole job has ended, not just this
// attempt. active_files, the number of unfinished jobs, serves to divide the rate limit.
bool Engine::start(Job &job, size_t active_files) {
  const auto target = split_credentials(job.url);
  if (!target) {
    end(job, Outcome::kPermanent, "malformed URL " + job.url);
    return false;
  }
  job.easy.reset(curl().easy_init());
  job.headers.reset();
  // Only what belongs to a single attempt is cleared; the result and the failure count carry over.
  job.checked = false;
  job.abort_message.clear();
  job.abort_cancel = false;
  job.error[0] = '\0';
  // on_body moves result.offset on with each write, while asked keeps the start of this request
  // for judging the range or a 416.
  job.asked = job.result.offset;
  ++job.result.attempts;
  CURL *e = job.easy.get();
  if (!e) {
    end(job, Outcome::kPermanent, "cannot make a transfer handle");
    return false;
  }
  curl().easy_setopt(e, CURLOPT_URL, target->url.c_str());
  if (target->has_user) {
    curl().easy_setopt(e, CURLOPT_USERNAME, target->user.c_str());
    curl().easy_setopt(e, CURLOPT_PASSWORD, target->password.c_str());
  }
  curl().easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl().easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(o_.max_redirects));
  // Both the first URL and the redirects are held to these two schemes, since libcurl may support
  // many others.
  curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Signals would affect the whole process, not just this transfer.
  curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(e, CURLOPT_ERRORBUFFER, job.error);
  curl().easy_setopt(e, CURLOPT_USERAGENT, o_.user_agent.c_str());
  curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(o_.connect_timeout).count()));
  // A transfer slower than low_speed_bytes a second for low_speed_time ends with
  // CURLE_OPERATION_TIMEDOUT, which counts as transient. No limit is set on the total time, so a
  // large file may take as long as it keeps moving.
  curl().easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(o_.low_speed_bytes));
  curl().easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o_.low_speed_time.count()));
  if (!o_.proxy.empty()) curl().easy_setopt(e, CURLOPT_PROXY, o_.proxy.c_str());
  if (!o_.ca_file.empty()) curl().easy_setopt(e, CURLOPT_CAINFO, o_.ca_file.c_str());
  if (o_.rate_limit > 0) {
    // The limit is shared by the transfers that run at once.
    const auto share = o_.rate_limit /
        static_cast<int64_t>(std::max<size_t>(1, std::min<size_t>(o_.connections, active_files)));
    // A limit of 1000000 with 4 connections and 2 unfinished files gives 500000 to each. The share
    // is kept at 1 or more because libcurl takes 0 as no limit. It is fixed for the attempt, even
    // if other files finish meanwhile.
    curl().easy_setopt(e, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(std::max<int64_t>(1, share)));
  } else {
    // Fewer, larger reads when nothing holds them back. With a limit the
    // default buffer stays: libcurl 7.88 stops limiting with a large one.
    curl().easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
  }
  if (job.asked > 0) {
    const std::string range = std::to_string(job.asked) + "-";
    curl().easy_setopt(e, CURLOPT_RANGE, range.c_str());  // copied by libcurl
    if (!job.result.validator.empty()) {
      // The server sends the range only if its file still matches the validator, and otherwise the
      // whole file with a 200, which check_response turns into a restart. Without this, the tail
      // of a changed file could be joined to the old beginning.
      const std::string h = "If-Range: " + job.result.validator;
      job.headers.reset(curl().slist_append(nullptr, h.c_str()));
      curl().easy_setopt(e, CURLOPT_HTTPHEADER, job.headers.get());
    }
  }
  curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::on_header);
  curl().easy_setopt(e, CURLOPT_HEADERDATA, &job);
  curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::on_body);
  curl().easy_setopt(e, CURLOPT_PRIVATE, &job);
  if (curl().multi_add_handle(multi_.get(), e) != CURLM_OK) {
    end(job, Outcome::kPermanent, "cannot start a transfer");
    return false;
  }
  ++running_;
  return true;
}

// Settles an attempt that has ended. Each path calls close() before end() or transient(), and has
// to: run() takes a job that has a handle as still under way, so a handle left behind would keep a
// transient failure from ever being tried again.
void Engine::finish_attempt(Job &job, CURLcode rc) {
  // The handle has to leave the multi handle before close() cleans it up.
  curl().multi_remove_handle(multi_.get(), job.easy.get());
  --running_;
  long status = 0;
  curl().easy_getinfo(job.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  job.result.status = static_cast<int>(status);
  // The buffer holds the more exact text when libcurl wrote one; the general text for the code
  // stands in otherwise.
  const std::string detail = job.error[0] ? job.error : curl().easy_strerror(rc);
  auto close = [&job] {
    job.easy.reset();
    job.headers.reset();
  };

  // The two abort tests come ahead of rc: a transfer ended by on_body arrives here as a write
  // error, which would otherwise be reported as a permanent transport failure.
  if (job.abort_cancel) {
    close();
    return end(job, Outcome::kInterrupted, "interrupted");
  }
  if (!job.abort_message.empty()) {
    close();
    return end(job, Outcome::kPermanent, job.abort_message);
  }
  if (rc == CURLE_OK && (status == 200 || status == 206)) {
    // on_body does not run for an empty body, so the response is checked here instead. A zero-byte
    // file gets its accepted() call this way.
    if (!job.checked && !check_response(job)) {
      close();
      return end(job, Outcome::kPermanent, job.abort_message);
    }
    close();
    // A small file has no size to reach, so a clean end is enough for it.
    if (job.size < 0 || job.result.offset == job.size) return end(job, Outcome::kComplete, "");
    // The body ended cleanly but short and no length was announced (a
    // closed connection can look like that): ask again from here; a
    // server whose file is shorter then answers 416.
    return transient(job, "the body ended after " + format_bytes(job.result.offset) + " of " +
                              format_bytes(job.size));
  }
  if (rc == CURLE_OK && status == 416) {
    const auto range = parse_content_range(job.content_range);
    close();
    // A request from byte 200 of a 200-byte file has nothing to send. When everything was already
    // held, the 416 therefore confirms the file as complete, unless the server names a different
    // total.
    if (job.size >= 0 && job.asked == job.size && (!range || range->total < 0 || range->total == job.size))
      return end(job, Outcome::kComplete, "");
    return end(job, Outcome::kPermanent,
               "size mismatch: the server cannot send from byte " + std::to_string(job.asked) +
                   (range && range->total >= 0 ? " (its file has " + format_bytes(range->total) + ")" : "") +
                   (job.size >= 0 ? ", the toc says " + format_bytes(job.size) : ""));
  }
  close();
  if (rc == CURLE_OK) {
    const std::string what = "HTTP status " + std::to_string(status);
    if (transient_status(status)) return transient(job, what);
    return end(job, Outcome::kPermanent, what);
  }
  if (transient_transport(rc)) return transient(job, detail);
  end(job, Outcome::kPermanent, detail);
}

void Engine::report(const std::vector<Job> &jobs, bool force) {
  if (!o_.progress) return;
  const auto now = Clock::now();
  if (!force && now - last_report_ < o_.progress_interval) return;
  last_report_ = now;
  Progress p;
  p.bytes_received = received_;
  for (const Job &j : jobs) {
    // A size of -1 adds nothing to the total, though the bytes held for such a file still count
    // below.
    p.bytes_total += std::max<int64_t>(0, j.size);
    p.bytes_held += j.result.offset;
    ++p.files_total;
    p.files_done += j.done ? 1 : 0;
  }
  o_.progress(p);
}

// Each round looks for cancellation, starts what may start, lets libcurl work, settles ended
// attempts, reports and waits. The jobs must not be moved or resized until it returns, since the
// handles and contexts point into the vector.
void Engine::run(std::vector<Job> &jobs) {
  multi_.reset(curl().multi_init());
  if (!multi_) {
    for (Job &j : jobs) end(j, Outcome::kPermanent, "cannot make a transfer handle");
    return;
  }
  curl().multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(o_.connections));
  // Each job's body callback gets the engine and the job.
  std::vector<std::pair<Engine *, Job *>> contexts;
  // Filled completely before the loop hands out addresses of its elements, so no growth can move
  // them while libcurl holds one.
  contexts.reserve(jobs.size());
  for (Job &j : jobs) contexts.emplace_back(this, &j);
  const size_t connections = static_cast<size_t>(std::max(1, o_.connections));

  for (;;) {
    if (cancelled()) {
      for (Job &j : jobs) {
        if (j.done) continue;
        // Jobs not yet started or waiting out a backoff have no handle and just end as
        // interrupted.
        if (j.easy) {
          curl().multi_remove_handle(multi_.get(), j.easy.get());
          j.easy.reset();
          j.headers.reset();
        }
        end(j, Outcome::kInterrupted, "interrupted");
      }
      running_ = 0;
      break;
    }
    const auto now = Clock::now();
    size_t unfinished = 0;
    for (const Job &j : jobs) unfinished += j.done ? 0 : 1;
    if (unfinished == 0) break;
    // The earliest end of a backoff that the scan below meets. The scan stops once the connections
    // are full, and later jobs are then not looked at; this does not matter, as the wait is a
    // fixed 50 ms while transfers run.
    auto next_start = Clock::time_point::max();
    for (size_t i = 0; i < jobs.size() && static_cast<size_t>(running_) < connections; ++i) {
      Job &j = jobs[i];
      if (j.done || j.easy) continue;
      if (j.not_before > now) {
        next_start = std::min(next_start, j.not_before);
        continue;
      }
      // Set here because start() does not know the job's context. This is early enough, as no body
      // arrives before multi_perform.
      if (start(j, unfinished)) curl().easy_setopt(j.easy.get(), CURLOPT_WRITEDATA, &contexts[i]);
    }
    int still = 0;
    curl().multi_perform(multi_.get(), &still);
    int left = 0;
    while (CURLMsg *m = curl().multi_info_read(multi_.get(), &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      Job *j = nullptr;
      curl().easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &j);
      // The result is passed by value: the message m is no longer valid once finish_attempt has
      // removed the handle.
      finish_attempt(*j, m->data.result);
    }
    report(jobs, false);
    // At most 50 ms, so that cancellation and progress are looked at even when no data comes. With
    // only backoffs left the wait can be shorter: 20 ms if the next one ends in 20 ms, and 0 if it
    // is already due.
    auto wait = std::chrono::milliseconds(50);
    if (running_ == 0 && next_start != Clock::time_point::max())
      wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(next_start - Clock::now()),
                        std::chrono::milliseconds(0), wait);
    // With nothing running and no backoff pending, the next round follows at once, to end the loop
    // or start what is left.
    if (running_ > 0 || next_start != Clock::time_point::max())
      curl().multi_poll(multi_.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  // Forced past the interval, so the last report shows the final state.
  report(jobs, true);
}

// Keeps a small file's bytes.
class StringSink final : public Sink {
 public:
  explicit StringSink(std::string &out) : out_(out) {}
  // The offset can be ignored: writes come in order from 0, and restart() empties the string when
  // a response begins again at the first byte.
  bool write(int64_t, const uint8_t *data, size_t count) override {
    out_.append(reinterpret_cast<const char *>(data), count);
    return true;
  }
  bool restart() override {
    out_.clear();
    return true;
  }

 private:
  std::string &out_;
};

}  // namespace

struct Fetcher::Impl {
  std::string base;
  Options options;
};

Fetcher::Fetcher(std::string base_url, Options options)
    : impl_(std::make_unique<Impl>(Impl{std::move(base_url), std::move(options)})) {
  curl();  // loads libcurl, or says why it cannot
}

Fetcher::~Fetcher() = default;

SmallResult Fetcher::fetch_small(std::string_view path, size_t max_bytes) {
  return fetch_small_url(join_url(impl_->base, path), max_bytes);
}

// The job's size stays -1, so max_bytes bounds it instead, against both the announced length and
// the bytes that arrive. Retries go on from the bytes already held, as for a file of known size.
SmallResult Fetcher::fetch_small_url(std::string_view url, size_t max_bytes) {
  SmallResult out;
  StringSink sink(out.body);
  std::vector<Job> jobs(1);
  jobs[0].url = std::string(url);
  jobs[0].limit = static_cast<int64_t>(max_bytes);
  jobs[0].sink = &sink;
  Engine(impl_->options).run(jobs);
  const FileResult &r = jobs[0].result;
  out.outcome = r.outcome;
  out.validator = r.validator;
  out.status = r.status;
  out.attempts = r.attempts;
  out.message = r.message;
  // Part of a file must not be taken for the whole, so the body is filled only on success.
  if (out.outcome != Outcome::kComplete) out.body.clear();
  return out;
}

// The results come back in the order of the requests, whatever order the transfers finish in.
std::vector<FileResult> Fetcher::fetch(std::span<const FileRequest> files) {
  std::vector<Job> jobs(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const FileRequest &f = files[i];
    Job &j = jobs[i];
    j.url = f.url.empty() ? join_url(impl_->base, f.path) : f.url;
    j.size = std::max<int64_t>(0, f.size);
    j.sink = f.sink;
    // An offset past the end is cut back: 300 for a 200-byte file becomes 200. That asks for a
    // range with nothing in it, and finish_attempt can take the 416 as completion.
    j.result.offset = std::clamp<int64_t>(f.offset, 0, j.size);
    j.result.validator = f.validator;
  }
  // Marked done before run(), which then does not start them: check_response and on_body use the
  // sink without testing it.
  for (Job &j : jobs)
    if (!j.sink) j.done = true, j.result.outcome = Outcome::kPermanent, j.result.message = "no sink";
  Engine(impl_->options).run(jobs);
  std::vector<FileResult> results;
  results.reserve(jobs.size());
  for (Job &j : jobs) results.push_back(std::move(j.result));
  return results;
}

}  // namespace tolva_http

// A distribution directory on a web server as a run's source (see
// http_source.h). The fetcher runs on a thread of its own; everything it
// hands the run goes through Queue.
#include "receive/http_source.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tolva/records.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "http/fetch.h"
#include "receive/failure.h"
#include "receive/fd.h"
#include "receive/plan.h"

namespace tolva::receive {
namespace {

// A block holds up to this many bytes of one file; at most kBlocks are out
// at once (8 MiB): enough to keep several connections busy while the run
// writes and hashes.
constexpr size_t kBlockSize = 256 << 10;
constexpr size_t kBlocks = 32;
// A block that began filling this long ago goes as it is.
constexpr auto kBlockWait = std::chrono::milliseconds(100);
// How often a run waiting for data looks at its cancel hook.
constexpr auto kCancelCheck = std::chrono::milliseconds(50);
constexpr size_t kValidatorMax = 1024;
// Signed metadata is small; anything larger is not ours.
constexpr size_t kSignatureMax = 64 << 10;

tolva_http::Options fetch_options(const tolva_receive_options &o) {
  tolva_http::Options f;
  if (o.connections > 0) f.connections = o.connections;
  f.rate_limit = o.rate_limit;
  if (o.stall_seconds > 0) f.low_speed_time = std::chrono::seconds(o.stall_seconds);
  return f;
}

Failure::Class class_of(tolva_http::Outcome outcome) {
  return outcome == tolva_http::Outcome::kPermanent ? Failure::kPermanent : Failure::kInterrupted;
}

struct Block {
  std::vector<uint8_t> bytes;
};

struct Item {
  enum Kind { kData, kRestart, kEnd } kind = kData;
  int32_t index = -1;
  uint64_t offset = 0;
  std::unique_ptr<Block> block;
};

// What the fetcher thread hands the run, in order, and the blocks that go
// back and forth.
class Queue {
 public:
  // A block to fill; null once the source is stopping.
  std::unique_ptr<Block> take() {
    std::unique_lock<std::mutex> lock(mutex_);
    space_.wait(lock, [&] { return stop_ || out_ < kBlocks; });
    if (stop_) return nullptr;
    ++out_;
    if (free_.empty()) {
      auto block = std::make_unique<Block>();
      block->bytes.reserve(kBlockSize);
      return block;
    }
    auto block = std::move(free_.back());
    free_.pop_back();
    block->bytes.clear();
    return block;
  }
  void give_back(std::unique_ptr<Block> block) {
    std::lock_guard<std::mutex> lock(mutex_);
    --out_;
    if (block) free_.push_back(std::move(block));
    space_.notify_all();
  }
  // False once the source is stopping (the item is dropped).
  bool push(Item item) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return false;
    items_.push_back(std::move(item));
    ready_.notify_all();
    return true;
  }
  // The end always arrives, also when stopping.
  void push_end(std::vector<tolva_http::FileResult> results, std::string error) {
    std::lock_guard<std::mutex> lock(mutex_);
    results_ = std::move(results);
    error_ = std::move(error);
    Item end;
    end.kind = Item::kEnd;
    items_.push_back(std::move(end));
    ready_.notify_all();
  }
  // The next item, or false after `wait` without one.
  bool pop(Item &item, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ready_.wait_for(lock, wait, [&] { return !items_.empty(); })) return false;
    item = std::move(items_.front());
    items_.pop_front();
    return true;
  }
  void stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    space_.notify_all();
  }
  bool stopping() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
  }
  // Read only after the end item was popped.
  const std::vector<tolva_http::FileResult> &results() const { return results_; }
  const std::string &error() const { return error_; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable space_, ready_;
  std::deque<Item> items_;
  std::vector<std::unique_ptr<Block>> free_;
  size_t out_ = 0;
  bool stop_ = false;
  std::vector<tolva_http::FileResult> results_;
  std::string error_;
};

std::optional<std::string> read_validator(int dir, const std::string &name) {
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<size_t>(st.st_size) > kValidatorMax)
    return std::nullopt;
  std::string text(static_cast<size_t>(st.st_size), '\0');
  if (::pread(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    return std::nullopt;
  // One line, printable: anything else was not written by us.
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
  return text;
}

// Written beside, then renamed over: a kill leaves the old one or the new
// one, never half of one. Failing to keep it only costs the If-Range.
void write_validator(int dir, const std::string &name, const std::string &validator) {
  if (validator.size() > kValidatorMax) return;
  for (char c : validator)
    if (static_cast<unsigned char>(c) < 0x20) return;
  const std::string temp = name + "%new";
  ::unlinkat(dir, temp.c_str(), 0);
  Fd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return;
  const bool ok = ::write(fd.get(), validator.data(), validator.size()) ==
                  static_cast<ssize_t>(validator.size());
  fd.reset();
  if (!ok || ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) ::unlinkat(dir, temp.c_str(), 0);
}

// One file's bytes on their way into blocks.
class FileSink final : public tolva_http::Sink {
 public:
  FileSink(Queue &queue, int32_t index, int area, std::string sidecar, std::string kept)
      : queue_(queue), index_(index), dir_(area), sidecar_(std::move(sidecar)),
        kept_(std::move(kept)) {}

  bool write(int64_t offset, const uint8_t *data, size_t count) override {
    while (count > 0) {
      if (!block_) {
        block_ = queue_.take();
        if (!block_) return false;
        at_ = static_cast<uint64_t>(offset);
        since_ = std::chrono::steady_clock::now();
      }
      const size_t n = std::min(count, kBlockSize - block_->bytes.size());
      block_->bytes.insert(block_->bytes.end(), data, data + n);
      data += n;
      count -= n;
      offset += static_cast<int64_t>(n);
      // Full, or waiting long enough (a slow or rate-limited transfer):
      // the bytes go to disk rather than sit here.
      const bool full = block_->bytes.size() == kBlockSize;
      if ((full || std::chrono::steady_clock::now() - since_ >= kBlockWait) && !flush())
        return false;
    }
    return true;
  }

  bool restart() override {
    if (block_) queue_.give_back(std::move(block_));
    Item item;
    item.kind = Item::kRestart;
    item.index = index_;
    return queue_.push(std::move(item));
  }

  // Kept before the first byte of the response reaches the partial file,
  // so that a run killed at any moment can resume with If-Range; the run
  // drops it once the segment is complete (HttpSource::close).
  void accepted(const std::string &validator) override {
    if (validator == kept_) return;
    kept_ = validator;
    if (validator.empty())
      ::unlinkat(dir_, sidecar_.c_str(), 0);
    else
      write_validator(dir_, sidecar_, validator);
  }

  void done(const tolva_http::FileResult &) override { flush(); }

  std::string message() const override { return "the receive stopped"; }

 private:
  bool flush() {
    if (!block_) return true;
    if (block_->bytes.empty()) {
      queue_.give_back(std::move(block_));
      return true;
    }
    Item item;
    item.index = index_;
    item.offset = at_;
    item.block = std::move(block_);
    if (queue_.push(std::move(item))) return true;
    queue_.give_back(nullptr);  // the block went with the item: the source is stopping
    return false;
  }

  Queue &queue_;
  int32_t index_;
  int dir_;
  std::string sidecar_;
  std::unique_ptr<Block> block_;
  uint64_t at_ = 0;
  std::chrono::steady_clock::time_point since_{};
  std::string kept_;
};

class HttpSource final : public Source {
 public:
  HttpSource(const tolva_receive_options &o, int partial_fd, const std::vector<Segment> &segments)
      : o_(o), dir_(partial_fd), segments_(segments) {}
  ~HttpSource() override { stop(); }

  // Only the data files' names: what to fetch is decided at the first
  // next(), once the run has settled every segment's offset.
  void begin(PropertiesList *toc) override {
    for (const Properties &e : entries_of(toc)) {
      const char *location = properties_get_string2(&e, SEGMENT_LOCATION_KEY, nullptr);
      const char *id = properties_get_string2(&e, SEGMENT_ID_KEY, nullptr);
      paths_.emplace_back(location != nullptr ? location : id != nullptr ? id : "");
    }
  }

  bool next(Piece &piece) override {
    if (!started_) start();
    if (ended_) return false;
    Item item;
    while (!queue_.pop(item, kCancelCheck)) {
      if (o_.cancel != nullptr)
        if (const char *why = o_.cancel(o_.cancel_user)) {
          stop();
          throw Failure(Failure::kInterrupted, why);
        }
    }
    piece = Piece{};
    piece.index = item.index;
    switch (item.kind) {
      case Item::kData:
        piece.data = item.block->bytes.data();
        piece.count = item.block->bytes.size();
        piece.offset = item.offset;
        piece.block = item.block.release();
        return true;
      case Item::kRestart:
        piece.restart = true;
        return true;
      case Item::kEnd:
        break;
    }
    ended_ = true;
    finish();
    return false;
  }

  void give_back(void *block) override {
    if (block != nullptr) queue_.give_back(std::unique_ptr<Block>(static_cast<Block *>(block)));
  }

  // A web server keeps no status of ours.
  void report(const std::string &) override {}

  // Validators of segments complete (or thrown away) now are of no use.
  void close() override {
    stop();
    for (const Segment &s : segments_)
      if (s.complete || s.failed) ::unlinkat(dir_, validator_name(s.partial).c_str(), 0);
  }

 private:
  // Every segment not complete yet, from its offset.
  void start() {
    started_ = true;
    std::vector<tolva_http::FileRequest> requests;
    for (size_t i = 0; i < segments_.size() && i < paths_.size(); ++i) {
      const Segment &s = segments_[i];
      const std::string sidecar = validator_name(s.partial);
      // A validator without the bytes it vouches for is no use any more.
      if (s.complete || s.offset == 0) ::unlinkat(dir_, sidecar.c_str(), 0);
      if (s.complete || s.failed || s.offset >= s.size) continue;
      tolva_http::FileRequest r;
      r.path = paths_[i];
      r.size = static_cast<int64_t>(s.size);
      r.offset = static_cast<int64_t>(s.offset);
      if (s.offset > 0)
        if (auto v = read_validator(dir_, sidecar)) r.validator = *v;
      sinks_.push_back(std::make_unique<FileSink>(queue_, s.index, dir_, sidecar, r.validator));
      r.sink = sinks_.back().get();
      names_.push_back(r.path);
      requests.push_back(std::move(r));
    }
    tolva_http::Options options = fetch_options(o_);
    options.cancelled = [this] { return queue_.stopping(); };
    thread_ = std::thread([this, requests = std::move(requests), options = std::move(options)] {
      std::vector<tolva_http::FileResult> results;
      std::string error;
      try {
        tolva_http::Fetcher fetcher(o_.url, options);
        results = fetcher.fetch(requests);
      } catch (const std::exception &e) {
        error = e.what();
      }
      queue_.push_end(std::move(results), std::move(error));
    });
  }

  void stop() {
    queue_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // The fetch ended: every file complete, or a failure, permanent ones
  // first (running again will not mend them).
  void finish() {
    if (thread_.joinable()) thread_.join();
    if (!queue_.error().empty()) throw Failure(Failure::kPermanent, queue_.error());
    const auto &results = queue_.results();
    const tolva_http::FileResult *worst = nullptr;
    size_t at = 0;
    for (size_t i = 0; i < results.size(); ++i) {
      const auto &r = results[i];
      if (r.outcome == tolva_http::Outcome::kComplete) continue;
      if (worst == nullptr || (r.outcome == tolva_http::Outcome::kPermanent &&
                               worst->outcome != tolva_http::Outcome::kPermanent)) {
        worst = &r;
        at = i;
      }
    }
    if (worst == nullptr) return;
    throw Failure(class_of(worst->outcome),
                  tolva_http::join_url(o_.url, names_[at]) + ": " + worst->message);
  }

  const tolva_receive_options &o_;
  int dir_;
  const std::vector<Segment> &segments_;
  std::vector<std::string> paths_;
  Queue queue_;
  std::vector<std::unique_ptr<FileSink>> sinks_;
  std::vector<std::string> names_;
  std::thread thread_;
  bool started_ = false;
  bool ended_ = false;
};

}  // namespace

// The loader reads files: the text goes through an anonymous one that is
// gone with its descriptor.
void load_toc_text(Properties *list, const std::string &text) {
  Fd fd(::memfd_create("toc", MFD_CLOEXEC));
  if (!fd) fail_errno("cannot hold the table of contents in", "memory");
  for (size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + at, text.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno("cannot hold the table of contents in", "memory");
    }
    at += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
  properties_load_either(list, path.c_str());
}

std::string validator_name(const std::string &partial) { return partial + "%http"; }

std::string fetch_http_toc(const tolva_receive_options &o) {
  tolva_http::Fetcher fetcher(o.url, fetch_options(o));
  tolva_http::SmallResult r = fetcher.fetch_small("toc");
  if (r.outcome != tolva_http::Outcome::kComplete)
    throw Failure(class_of(r.outcome), tolva_http::join_url(o.url, "toc") + ": " + r.message);
  return std::move(r.body);
}

Metadata http_signed_metadata(const tolva_receive_options &o) {
  tolva_http::Fetcher fetcher(o.url, fetch_options(o));
  tolva_http::SmallResult r = fetcher.fetch_small("toc.sig", kSignatureMax);
  if (r.outcome == tolva_http::Outcome::kComplete)
    return std::vector<uint8_t>(r.body.begin(), r.body.end());
  if (r.status == 404) return std::nullopt;
  throw Failure(class_of(r.outcome), tolva_http::join_url(o.url, "toc.sig") + ": " + r.message);
}

std::unique_ptr<Source> http_source(const tolva_receive_options &options, int partial_fd,
                                    const std::vector<Segment> &segments) {
  return std::make_unique<HttpSource>(options, partial_fd, segments);
}

}  // namespace tolva::receive

/*
 * Hashes queued blocks in order on one worker thread, while the receiving thread queues jobs and
 * collects the tokens of finished ones. The mutex guards the queue, the counters and the flags,
 * but is dropped during the hashing itself. A failed update is remembered until drain throws it,
 * so drain must come before a digest is relied on.
 */
#include "receive/hasher.h"

#include "receive/failure.h"

namespace tolva::receive {

// thread_ is declared last, so the members that work() uses exist before it starts.
Hasher::Hasher(size_t max_bytes) : max_bytes_(max_bytes), thread_([this] { work(); }) {}

Hasher::~Hasher() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void Hasher::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stop_) return;
      idle_ = true;
      work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      idle_ = false;
      continue;
    }
    // The job stays at the front while it is hashed, so its bytes still count against the limit.
    Job job = queue_.front();
    // A state after a failed update vouches for nothing.
    const bool sound = !failed_;
    busy_ = true;
    lock.unlock();
    // An update of a set-up SHA-256 context does not fail; if it did, the
    // digest is marked unusable and the segment fails its check.
    bool ok = true;
    try {
      if (job.state != nullptr) {
        if (sound) *job.state = job.hash->state();
      } else if (job.hash != nullptr) {
        job.hash->update(job.data, job.count);
      }
    } catch (...) {
      ok = false;
    }
    lock.lock();
    if (!ok) failed_ = true;
    queue_.pop_front();
    queued_bytes_ -= job.count;
    busy_ = false;
    if (job.token != nullptr) done_.push_back(job.token);
    // One flag and notify_one serve one waiter, so add and drain belong to a single thread.
    if (waiting_) room_.notify_one();
  }
}

void Hasher::add(Sha256 &hash, const uint8_t *data, size_t count, void *token) {
  queue(&hash, data, count, token);
}

void Hasher::pass(void *token) { queue(nullptr, nullptr, 0, token); }

void Hasher::snapshot(Sha256 &hash, std::string &state, void *token) {
  queue(&hash, nullptr, 0, token, &state);
}

void Hasher::queue(Sha256 *hash, const uint8_t *data, size_t count, void *token,
                   std::string *state) {
  std::unique_lock lock(mutex_);
  // The limit is tested before adding: with a limit of 100 and 90 queued, 50 more go in at once,
  // and the next data waits until fewer than 100 remain.
  if (count > 0 && queued_bytes_ >= max_bytes_) {
    waiting_ = true;
    room_.wait(lock, [this] { return queued_bytes_ < max_bytes_; });
    waiting_ = false;
  }
  queue_.push_back({hash, data, count, token, state});
  queued_bytes_ += count;
  if (idle_) work_.notify_one();
}

void Hasher::take_done(std::vector<void *> &out) {
  std::lock_guard lock(mutex_);
  out.insert(out.end(), done_.begin(), done_.end());
  done_.clear();
}

void Hasher::drain() {
  std::unique_lock lock(mutex_);
  if (!queue_.empty() || busy_) {
    waiting_ = true;
    room_.wait(lock, [this] { return queue_.empty() && !busy_; });
    waiting_ = false;
  }
  if (failed_) {
    // Cleared so that the next drain reports only later failures.
    failed_ = false;
    throw Failure(Failure::kPermanent, "SHA-256 failed");
  }
}

}  // namespace tolva::receive

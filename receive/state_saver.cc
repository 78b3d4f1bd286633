#include "receive/state_saver.h"

#include <fcntl.h>

#include <utility>

#include "receive/resume_state.h"

namespace tolva::receive {
namespace {

// Checkpoints waiting, at most: a receive waits for its disk only once
// that far (a quarter of a GiB at 32 MiB each) ahead of it.
constexpr size_t kQueued = 8;

}  // namespace

StateSaver::StateSaver(int partial_dir) : partial_dir_(partial_dir), thread_([this] { work(); }) {}

StateSaver::~StateSaver() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void StateSaver::add(Job job) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return queue_.size() < kQueued; });
    queue_.push_back(std::move(job));
  }
  work_.notify_one();
}

void StateSaver::wait() noexcept {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

void StateSaver::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, everything done
    Job job = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    if (job.write_count > 0)
      (void)::sync_file_range(job.fd.get(), job.write_at, static_cast<off_t>(job.write_count),
                              SYNC_FILE_RANGE_WRITE);
    // Its writeback began at the checkpoint before: by now it is mostly done.
    if (job.save &&
        (job.flush_count == 0 ||
         ::sync_file_range(job.fd.get(), job.flush_at, static_cast<off_t>(job.flush_count),
                           SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                               SYNC_FILE_RANGE_WAIT_AFTER) == 0)) {
      try {
        Sha256 hash;
        if (hash.restore(job.state, job.covered))
          save_state(partial_dir_, job.partial, job.covered, job.size, job.checksum, hash, job.shown);
      } catch (...) {
        // Not saved: the next run hashes those bytes again.
      }
    }
    job.fd.reset();
    lock.lock();
    busy_ = false;
    done_.notify_all();
  }
}

}  // namespace tolva::receive

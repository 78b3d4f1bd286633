#include "receive/lander.h"

#include <utility>

namespace tolva::receive {
namespace {

// Buffers of landed items handed back for reuse, at most this many bytes of
// them at a time (and as many again with the adding thread).
constexpr size_t kSpareBytes = 1 << 20;

}  // namespace

Lander::Lander(Target &target, size_t max_bytes, size_t threads)
    : target_(target), max_bytes_(max_bytes) {
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

Lander::~Lander() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  for (std::thread &t : threads_) t.join();
}

std::vector<uint8_t> Lander::buffer_for(size_t count) {
  for (; !spare_.empty(); spare_.pop_back())
    if (spare_.back().capacity() >= count) {
      std::vector<uint8_t> buffer = std::move(spare_.back());
      spare_.pop_back();
      return buffer;
    }
  std::vector<uint8_t> buffer;
  buffer.reserve(count);
  return buffer;
}

void Lander::add(const Segment &s, const uint8_t *data, size_t count) {
  Item item{&s, buffer_for(count)};
  item.data.assign(data, data + count);
  std::unique_lock<std::mutex> lock(mutex_);
  if (spare_.empty() && !returned_.empty()) {
    spare_.swap(returned_);
    returned_bytes_ = 0;
  }
  // One item larger than the bound still goes, once the queue is empty.
  room_.wait(lock, [&] {
    return failure_ || queued_bytes_ == 0 || queued_bytes_ + count <= max_bytes_;
  });
  if (failure_) std::rethrow_exception(failure_);
  // A thread is woken only when one waits for want of work.
  const bool wake = busy_ + queue_.size() < threads_.size();
  queued_bytes_ += count;
  queue_.push_back(std::move(item));
  lock.unlock();
  if (wake) work_.notify_one();
}

void Lander::take_done(std::vector<const Segment *> &out) {
  std::unique_lock<std::mutex> lock(mutex_);
  // After a failure, the items other threads were landing at that moment
  // are waited for: in place, they count as complete.
  if (failure_) room_.wait(lock, [&] { return busy_ == 0; });
  out.insert(out.end(), done_.begin(), done_.end());
  done_.clear();
  if (failure_) std::rethrow_exception(failure_);
}

void Lander::drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  // A failure empties the queue; what other threads are landing still ends.
  room_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
}

void Lander::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, everything landed
    Item item = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    std::exception_ptr failure;
    try {
      target_.place(*item.segment, item.data.data(), item.data.size());
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    --busy_;
    queued_bytes_ -= item.data.size();
    if (returned_bytes_ + item.data.capacity() <= kSpareBytes) {
      returned_bytes_ += item.data.capacity();
      returned_.push_back(std::move(item.data));
    }
    if (failure) {
      // What is queued after a failure is not landed: nothing of it is named.
      if (!failure_) failure_ = failure;  // the first one is told
      for (const Item &left : queue_) queued_bytes_ -= left.data.size();
      queue_.clear();
    } else {
      done_.push_back(item.segment);
    }
    // The receiver waits for room or for the end only now and then: a
    // wake-up at every item would cost as much as the landing saves.
    if (failure_ || queue_.empty() || queued_bytes_ <= max_bytes_ / 2) room_.notify_one();
  }
}

}  // namespace tolva::receive

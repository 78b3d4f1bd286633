// receive/lander.h - segments that arrived whole, landed (Target::place) on
// threads of their own: the file system's work for each new file, most of
// a small segment's cost, overlaps the receiving and hashing of the next
// ones, and the making of one file (its inode, its data) that of another
// (only the directory's insert is one at a time). Their bytes are copied,
// so that the stream's blocks go back as soon as they are written; at
// most max_bytes wait at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "receive/target.h"

namespace tolva::receive {

class Lander {
 public:
  Lander(Target &target, size_t max_bytes, size_t threads);
  // Lands what is queued first.
  ~Lander();
  Lander(const Lander &) = delete;
  Lander &operator=(const Lander &) = delete;

  // Queues the count bytes of s (all of them, verified); waits while
  // max_bytes are queued. s must outlive its landing and not change.
  void add(const Segment &s, const uint8_t *data, size_t count);
  // Moves the segments landed since the last call into out; after a
  // failure, once what other threads were landing has ended too. Rethrows
  // the first failure: nothing queued after it lands.
  void take_done(std::vector<const Segment *> &out);
  // Returns once everything queued so far has landed or failed.
  void drain();

 private:
  struct Item {
    const Segment *segment;
    std::vector<uint8_t> data;
  };
  void work();
  // A buffer of at least count bytes' room, from those that landed when
  // one is at hand.
  std::vector<uint8_t> buffer_for(size_t count);

  Target &target_;
  const size_t max_bytes_;
  std::mutex mutex_;
  std::condition_variable work_;  // the thread waits for items
  std::condition_variable room_;  // the receiver waits for room or the end
  std::deque<Item> queue_;
  std::vector<const Segment *> done_;
  // The buffers of landed items, kept for the next ones: those handed back
  // since the adding thread last took them (at most kSpareBytes) and those
  // it holds. One allocation and one free fewer per segment, and buffers
  // seldom freed on a thread other than the one that made them. returned_
  // is filled by the landing threads under the lock; spare_ is the adding
  // thread's own.
  std::vector<std::vector<uint8_t>> returned_;
  std::vector<std::vector<uint8_t>> spare_;
  size_t returned_bytes_ = 0;
  size_t queued_bytes_ = 0;
  size_t busy_ = 0;  // items landing
  bool stop_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> threads_;
};

}  // namespace tolva::receive

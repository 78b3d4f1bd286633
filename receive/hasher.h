// receive/hasher.h - SHA-256 on a thread of its own, over the stream's own
// blocks: a block is handed over with its piece and given back to the
// stream (by the receiving thread) once it is hashed. Nothing is copied;
// the thread sleeps only when it has nothing to do, and is woken only
// then. At most max_bytes wait at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "receive/sha256.h"

namespace tolva::receive {

class Hasher {
 public:
  explicit Hasher(size_t max_bytes);
  ~Hasher();  // finishes what is queued
  Hasher(const Hasher &) = delete;
  Hasher &operator=(const Hasher &) = delete;

  // Queues count bytes for hash, in order; token (may be null) comes back
  // from take_done once they are hashed. Waits while max_bytes are queued.
  void add(Sha256 &hash, const uint8_t *data, size_t count, void *token);
  // Queues token alone: it comes back once everything queued before it is
  // hashed (a block whose bytes other pieces still use). Never waits.
  void pass(void *token);
  // Queues a look at hash once everything queued before is hashed: state
  // then holds hash.state() (left empty when hashing failed), and token
  // comes back. Never waits. state must stay put until token is back.
  void snapshot(Sha256 &hash, std::string &state, void *token);
  // Moves the tokens of hashed pieces into out.
  void take_done(std::vector<void *> &out);
  // Returns once everything queued so far is hashed.
  void drain();

 private:
  struct Job {
    Sha256 *hash;
    const uint8_t *data;
    size_t count;
    void *token;
    std::string *state;  // a snapshot of hash, not data
  };
  void queue(Sha256 *hash, const uint8_t *data, size_t count, void *token,
             std::string *state = nullptr);
  void work();

  const size_t max_bytes_;
  std::mutex mutex_;
  std::condition_variable work_;   // the thread waits for jobs
  std::condition_variable room_;   // the receiver waits for room or the end
  std::deque<Job> queue_;
  std::vector<void *> done_;
  size_t queued_bytes_ = 0;
  bool busy_ = false;        // a job is being hashed
  bool idle_ = false;        // the thread waits on work_
  bool waiting_ = false;     // the receiver waits on room_
  bool stop_ = false;
  bool failed_ = false;
  std::thread thread_;
};

}  // namespace tolva::receive

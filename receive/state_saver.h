// receive/state_saver.h - digest states saved beside their partial files on
// a thread of their own. A state is only saved once the bytes it vouches for
// are on the disk, and waiting for the disk is this thread's: the receive
// goes on writing and hashing meanwhile, at the speed of its hash rather
// than of a disk busy with other writes.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "receive/fd.h"
#include "receive/sha256.h"

namespace tolva::receive {

class StateSaver {
 public:
  // One checkpoint of a partial file: the writeback of the bytes since the
  // last one begins, then (when save) the bytes before it are flushed and
  // their state saved.
  struct Job {
    Fd fd;  // the partial file, a descriptor of the job's own
    off_t write_at = 0;
    uint64_t write_count = 0;
    bool save = false;
    off_t flush_at = 0;  // the covered bytes not known to be flushed yet
    uint64_t flush_count = 0;
    std::string state;   // Sha256::state() after the first `covered` bytes
    uint64_t covered = 0;
    std::string partial;  // the partial file's name, its segment's size and checksum
    uint64_t size = 0;
    Digest checksum{};
    std::string shown;
  };

  explicit StateSaver(int partial_dir);
  ~StateSaver();  // does what is queued first
  StateSaver(const StateSaver &) = delete;
  StateSaver &operator=(const StateSaver &) = delete;

  // Waits while a few jobs are queued already.
  void add(Job job);
  // Returns once everything queued so far is done. Failures are not told:
  // a state that is not saved only costs hashing again.
  void wait() noexcept;

 private:
  void work();

  const int partial_dir_;
  std::mutex mutex_;
  std::condition_variable work_, done_;
  std::deque<Job> queue_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tolva::receive

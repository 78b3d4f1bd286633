/*
 * Accepts connections on a UNIX stream socket, collects each one's hello in a single poll loop,
 * then hands the descriptor to a thread that runs the session. A connection moves from the pending
 * list to the running list. The loop's thread alone changes both lists and the counters; a session
 * thread reports back through an atomic flag. Each round joins finished threads, starts waiting
 * sessions in the freed places, then polls. When the loop ends, waiting connections are closed and
 * running sessions joined before the socket is closed and its path removed.
 */
#include "gateway_listen.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <list>
#include <system_error>
#include <thread>
#include <vector>

#include "common.h"
#include "runtime/channel/wire.h"

namespace tolva_cli::gateway {
namespace {

namespace wire = zel::wire;

// A connection that has not said hello yet, or has and waits for a turn.
// Its hello is read a frame exactly, so nothing after it is taken from the
// socket before the session's own reader has it.
struct Pending {
  static constexpr uint32_t kMost = wire::kHeaderSize + 64;
  int fd = -1;
  int64_t deadline_ms = 0;
  uint8_t bytes[kMost] = {};
  uint32_t have = 0, need = wire::kHeaderSize;
  bool ready = false;
  Hello hello{};

  // Reads what arrived. False: the connection is to be closed.
  bool read() {
    // The accepted socket is a blocking one, so MSG_DONTWAIT keeps a wake-up without data from
    // stalling the whole loop.
    const ssize_t n = ::recv(fd, bytes + have, need - have, MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0) return false;
    have += static_cast<uint32_t>(n);
    // need first stops at the end of the header, so header and payload take separate calls. The
    // length is checked against the room left before need grows, which keeps recv inside bytes.
    if (have == wire::kHeaderSize) {
      static constexpr uint32_t kHelloOnly[] = {wire::kHello};
      const wire::Header h = wire::decode_header(bytes);
      if (wire::check(h, 0, kHelloOnly) != wire::Fault::none || h.length > kMost - have)
        return false;
      need = wire::kHeaderSize + h.length;
    }
    if (have == need && have > wire::kHeaderSize) {
      if (!wire::decode_words(bytes + wire::kHeaderSize, have - wire::kHeaderSize, hello))
        return false;
      ready = true;
    }
    return true;
  }
};

// The thread keeps a reference to its element, so elements live in a list, where they do not move.
// Erasing one before its thread is joined would end the process.
struct Running {
  std::thread thread;
  std::atomic<bool> done{false};
};

class Listener {
 public:
  Listener(Shared &shared, int fd, const ListenLimits &limits)
      : sh_(shared), fd_(fd), limits_(limits) {}

  void run(const volatile std::sig_atomic_t &stop) {
    while (!stop && !all_started()) {
      reap(false);
      start_ready();
      step();
    }
    for (Pending &p : pending_) close_pending(p, true);
    pending_.clear();
    reap(true);  // sessions under way finish; a signal does not cut them off
  }

  int64_t refused() const { return refused_; }

 private:
  bool all_started() const { return limits_.max_sessions > 0 && started_ >= limits_.max_sessions; }

  void close_pending(Pending &p, bool count) {
    if (p.fd >= 0) ::close(p.fd);
    // Entries are only marked with -1, because callers close them while walking pending_; step and
    // start_ready erase the marked ones.
    p.fd = -1;
    if (count) ++refused_;
  }

  // Makes room by letting go of the connection that has waited longest for
  // its hello; false when every one has said it.
  bool drop_oldest() {
    const auto it = std::find_if(pending_.begin(), pending_.end(),
                                 [](const Pending &p) { return !p.ready && p.fd >= 0; });
    if (it == pending_.end()) return false;
    close_pending(*it, true);
    return true;
  }

  void reap(bool all) {
    for (auto it = running_.begin(); it != running_.end();) {
      // done is the last thing a thread sets, so this join returns almost at once. With all set,
      // it waits for as long as the session runs.
      if (all || it->done) {
        it->thread.join();
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void start_ready() {
    for (Pending &p : pending_) {
      if (!p.ready || p.fd < 0) continue;
      // Checked before each start, so one round cannot pass a limit: with max_sessions 3 and two
      // started, two ready hellos give one start, and run closes the other.
      if (static_cast<int32_t>(running_.size()) >= limits_.max_concurrent || all_started()) break;
      start(p.fd, p.hello);
      p.fd = -1;
    }
    std::erase_if(pending_, [](const Pending &p) { return p.fd < 0; });
  }

  void start(int conn, Hello hello) {
    Running &r = running_.emplace_back();
    try {
      // conn and hello are copied because the pending entry is erased soon after. done is set
      // after the catch, so a session that failed this way is joined too.
      r.thread = std::thread([this, conn, hello, &r] {
        try {
          run_session(sh_, conn, hello);
        } catch (const std::exception &e) {
          std::fprintf(stderr, "tolva gateway: a session failed: %s\n", e.what());
        }
        r.done = true;
      });
      ++started_;
    } catch (const std::system_error &e) {
      // Only this connection is refused; the others go on.
      running_.pop_back();
      ::close(conn);
      ++refused_;
      std::fprintf(stderr, "tolva gateway: cannot start a session: %s\n", e.what());
    }
  }

  void accept_some(int64_t now) {
    // The listening socket is non-blocking, so the loop ends once the queue is empty. The bound of
    // 64 lets hellos, deadlines and the stop flag have their turn under a flood of connections.
    for (int i = 0; i < 64; ++i) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: free one and wait a little rather than
          // spin on a connection that cannot be taken.
          drop_oldest();
          pause_until_ms_ = now + 50;
        }
        return;  // EAGAIN, or a connection that went away
      }
      // Marked entries still count in size(), so with 1024 places taken each newcomer of this
      // round displaces one silent connection, and the open ones stay at 1024.
      if (static_cast<int32_t>(pending_.size()) >= limits_.max_pending && !drop_oldest()) {
        ::close(conn);
        ++refused_;
        continue;
      }
      Pending &p = pending_.emplace_back();
      p.fd = conn;
      p.deadline_ms = now + limits_.hello_timeout_ms;
    }
  }

  void step() {
    const int64_t now = wire::now_ms();
    std::vector<pollfd> fds;
    std::vector<Pending *> owners;
    const bool accepting = now >= pause_until_ms_;
    if (accepting) fds.push_back({fd_, POLLIN, 0});
    // The 200 ms cap bounds how long a finished thread, or a hello waiting for its place, goes
    // unnoticed, as neither wakes poll. While paused, the listening socket is left out and the
    // wait ends with the pause: until 1050, seen at 1010, gives 40.
    int64_t wait = accepting ? 200 : pause_until_ms_ - now;
    for (Pending &p : pending_) {
      if (p.ready || p.fd < 0) continue;
      fds.push_back({p.fd, POLLIN, 0});
      owners.push_back(&p);
      wait = std::min(wait, std::max<int64_t>(p.deadline_ms - now, 0));
    }
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(wait));
    if (n < 0) return;  // EINTR: the loop looks at the stop flag
    const size_t first = accepting ? 1 : 0;
    for (size_t i = 0; i < owners.size(); ++i) {
      Pending &p = *owners[i];
      if (fds[first + i].revents != 0 && !p.read()) close_pending(p, true);
    }
    // Reading comes before expiry, so a hello completed in this round is kept even past its
    // deadline. The deadline is fixed at accept, so sending a hello bit by bit gains no time.
    const int64_t later = wire::now_ms();
    for (Pending &p : pending_)
      if (p.fd >= 0 && !p.ready && later >= p.deadline_ms) close_pending(p, true);
    std::erase_if(pending_, [](const Pending &p) { return p.fd < 0; });
    if (accepting && (fds[0].revents & POLLIN)) accept_some(later);
  }

  Shared &sh_;
  int fd_;
  ListenLimits limits_;
  std::list<Running> running_;
  std::list<Pending> pending_;  // in the order they came
  int32_t started_ = 0;
  int64_t refused_ = 0;
  int64_t pause_until_ms_ = 0;
};

}  // namespace

void listen_for_methods(Shared &shared, const std::string &dist_dir, const std::string &path,
                        const ListenLimits &limits, bool quiet,
                        const volatile std::sig_atomic_t &stop) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The last byte is kept for the NUL, which the zeroed addr supplies.
  if (path.size() >= sizeof addr.sun_path) throw Failure("the socket path is too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw Failure(std::string("cannot make a socket: ") + std::strerror(errno));
  struct Closer {
    int fd;
    const std::string &path;
    bool bound = false;
    ~Closer() {
      ::close(fd);
      if (bound) ::unlink(path.c_str());
    }
  } closer{fd, path};
  struct stat st{};
  // A socket file left behind would make bind fail. A symbolic link or an ordinary file is left
  // alone, and bind then reports it.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
    throw Failure("cannot listen on " + path + ": " + std::strerror(errno));
  // Set only after bind succeeded, so an earlier failure does not remove a path this call did not
  // create.
  closer.bound = true;
  if (::listen(fd, 512) != 0) throw Failure("cannot listen on " + path + ": " + std::strerror(errno));
  if (!quiet)
    std::fprintf(stderr, "tolva gateway: serving %s (distribution %s) on %s\n", dist_dir.c_str(),
                 shared.dist->id.c_str(), path.c_str());
  Listener listener(shared, fd, limits);
  listener.run(stop);
  if (!quiet && listener.refused() > 0)
    std::fprintf(stderr, "tolva gateway: %lld connection%s closed without a session\n",
                 static_cast<long long>(listener.refused()), listener.refused() == 1 ? "" : "s");
}

}  // namespace tolva_cli::gateway

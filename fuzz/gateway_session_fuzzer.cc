// A gateway session fed a method's bytes: whatever arrives, the session
// ends, sends no more than the frames it was sent can ask for, and keeps
// written-back data only as session-S-N files under its store.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway_session.h"
#include "runtime/channel/wire.h"

namespace {

namespace fs = std::filesystem;
namespace gw = tolva_cli::gateway;
namespace wire = zel::wire;

constexpr uint32_t kBlock = 64;

struct World {
  fs::path dir, store;
  gw::Distribution dist;
  gw::Reports reports{"", true};
  int64_t dist_bytes = 0;

  World() {
    char pattern[] = "/tmp/gateway_session_fuzz.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    dir = pattern;
    store = dir / "store";
    fs::create_directories(store);
    // Two segments, one of them empty; ids as a method's TOC names them.
    const std::pair<const char *, int> files[] = {{"a", 300}, {"e", 0}};
    for (const auto &[name, size] : files) {
      std::ofstream(dir / name, std::ios::binary) << std::string(static_cast<size_t>(size), 'd');
      dist.segments.push_back({name, "1", size, (dir / name).string(), {}});
      dist_bytes += size;
    }
    dist.index();
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Only regular session-S-N files in the store, and nothing new beside it.
  void check_files() const {
    for (const auto &e : fs::directory_iterator(store)) {
      if (!e.is_regular_file() || e.is_symlink() ||
          e.path().filename().string().rfind("session-", 0) != 0)
        std::abort();
    }
    size_t entries = 0;
    for (const auto &e : fs::directory_iterator(dir)) {
      (void)e;
      ++entries;
    }
    if (entries != 3) std::abort();  // a, e, store
    fs::remove_all(store);
    fs::create_directories(store);
  }
};

World &world() {
  static World w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  World &w = world();
  gw::Shared shared;
  shared.dist = &w.dist;
  shared.reports = &w.reports;
  shared.block_size = kBlock;
  shared.idle_timeout_ms = 2000;
  shared.store = w.store.string();
  shared.store_limits = {4096, 4};
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  std::thread session([&] { gw::run_session(shared, sv[0]); });
  // The method's bytes go in from one thread while this one takes all the
  // gateway sends, so that neither side waits on a full socket.
  std::thread method([&] {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::send(sv[1], data + done, size - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::shutdown(sv[1], SHUT_WR);
  });
  uint64_t out = 0;
  uint8_t buf[4096];
  for (ssize_t n; (n = ::recv(sv[1], buf, sizeof buf, 0)) > 0;) out += static_cast<uint64_t>(n);
  method.join();
  session.join();
  ::close(sv[1]);
  // Each frame of the method's (12 bytes at least) is answered by at most
  // one frame, but a start, which gets the whole distribution in blocks,
  // or a TOC request, which gets the TOC.
  const uint64_t blocks = static_cast<uint64_t>(w.dist_bytes) / kBlock + w.dist.segments.size() + 2;
  const uint64_t per_frame = static_cast<uint64_t>(w.dist_bytes) + blocks * (wire::kHeaderSize + 1) +
                             w.dist.encoded_toc.size() + 64;
  if (out > (size / wire::kHeaderSize + 1) * per_frame) std::abort();
  w.check_files();
  return 0;
}

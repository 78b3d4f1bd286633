// gateway_client: connections to a listening tolva gateway that a real
// method would not make, on the channel's own framing.
//
//   gateway_client churn SOCKET GATEWAY_PID COUNT
//       COUNT sessions one after another (hello, TOC request, close). Prints
//       the gateway's VmSize and VmRSS after the first tenth and at the end
//       ("vm BEFORE AFTER rss BEFORE AFTER", KiB) and exits 1 when VmSize
//       grew by more than 1 GiB or VmRSS by more than 64 MiB.
//   gateway_client crowd SOCKET GATEWAY_PID IDLE HALF SECONDS
//       Holds IDLE connections that send nothing and HALF that send half a
//       hello, prints "ready" and waits up to SECONDS for the gateway to close
//       them all. Prints "closed N of M cpu-ms C" (C: the gateway's CPU time
//       while they were held) and exits 0 when all were closed.
//   gateway_client writeback SOCKET OUTPUTS LENGTH...
//       Announces OUTPUTS outputs; in each sends blocks of the given
//       lengths, printing every reply ("begin R", "data R"), and ends each.
//   gateway_client signature SOCKET VERSION
//       Says hello in protocol VERSION, prints "welcome V", asks for the
//       signed metadata and prints "signature N HEX" or "closed".
//   gateway_client window SOCKET VERSION BLOCKS BYTES
//       Says hello in protocol VERSION and reads the whole distribution in
//       a window of BLOCKS (and, from version 3, BYTES of block payload),
//       crediting nothing until the gateway has sent nothing for 200 ms,
//       then everything it holds. Prints the most it ever had uncredited
//       and the data it got: "blocks B bytes Y data D".
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/channel/wire.h"

namespace {

namespace wire = zel::wire;
using wire::Fault;

int connect_to(const char *path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Says hello in the given version; the session id of the welcome, or -1.
int32_t hello(wire::Link &link, int32_t version = static_cast<int32_t>(wire::kVersion)) {
  const int32_t words[2] = {version, static_cast<int32_t>(::getpid())};
  wire::EncodeBuffer b = wire::encode_words(words);
  wire::Header h;
  std::vector<uint8_t> p;
  if (link.send(wire::kHello, 0, b->bytes, b->count) != Fault::none ||
      link.next(h, wire::kAnySession, {wire::kWelcome}) != Fault::none ||
      link.payload_vector(p, h.length) != Fault::none)
    return -1;
  return h.session;
}

// VmSize and VmRSS of a process, in KiB.
std::pair<long, long> vm_of(const char *pid) {
  std::ifstream in(std::string("/proc/") + pid + "/status");
  long size = -1, rss = -1;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmSize:", 0) == 0) size = std::atol(line.c_str() + 7);
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
  }
  return {size, rss};
}

long cpu_ms_of(const char *pid) {
  std::ifstream in(std::string("/proc/") + pid + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t name_end = all.rfind(')');
  if (name_end == std::string::npos || name_end + 2 > all.size()) return -1;  // gone
  std::istringstream rest(all.substr(name_end + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return (utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK);
}

bool one_session(const char *path) {
  const int fd = connect_to(path);
  if (fd < 0) return false;
  wire::Link link(fd, 10000);
  const int32_t session = hello(link);
  if (session < 0) return false;
  wire::Header h;
  std::vector<uint8_t> p;
  return link.send(wire::kTocRequest, session, nullptr, 0) == Fault::none &&
         link.next(h, session, {wire::kToc}) == Fault::none &&
         link.payload_vector(p, h.length) == Fault::none;
}

int churn(const char *path, const char *pid, long count) {
  std::pair<long, long> before{};
  for (long i = 0; i < count; ++i) {
    if (!one_session(path)) {
      std::fprintf(stderr, "gateway_client: session %ld failed\n", i + 1);
      return 1;
    }
    if (i + 1 == count / 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      before = vm_of(pid);
    }
  }
  // Sessions end a little after their method lets go.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto after = vm_of(pid);
  std::printf("vm %ld %ld rss %ld %ld\n", before.first, after.first, before.second, after.second);
  // A session thread left unjoined keeps its 8 MiB stack mapped, so
  // thousands of them are far past these bounds; the address space may
  // still grow by the allocator's arenas (64 MiB each) as threads overlap.
  constexpr long kVmSlack = 1L << 20, kRssSlack = 64L << 10;
  return after.first - before.first > kVmSlack || after.second - before.second > kRssSlack ? 1 : 0;
}

int crowd(const char *path, const char *pid, int idle, int half, int seconds) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  std::vector<pollfd> fds;
  const int32_t words[2] = {static_cast<int32_t>(wire::kVersion), 1};
  wire::EncodeBuffer b = wire::encode_words(words);
  uint8_t frame[wire::kHeaderSize];
  wire::encode_header({wire::kHello, 0, b->count}, frame);
  for (int i = 0; i < idle + half; ++i) {
    const int fd = connect_to(path);
    if (fd < 0) {
      std::fprintf(stderr, "gateway_client: connection %d: %s\n", i + 1, std::strerror(errno));
      return 1;
    }
    if (i >= idle && ::send(fd, frame, 6, MSG_NOSIGNAL) != 6) return 1;
    fds.push_back({fd, POLLIN, 0});
  }
  const long cpu_before = cpu_ms_of(pid);
  std::printf("ready\n");
  std::fflush(stdout);
  size_t closed = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (closed < fds.size() && std::chrono::steady_clock::now() < until) {
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (pollfd &p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      char c;
      if (::recv(p.fd, &c, 1, MSG_DONTWAIT) <= 0) {
        ::close(p.fd);
        p.fd = -1;
        ++closed;
      }
    }
  }
  std::printf("closed %zu of %zu cpu-ms %ld\n", closed, fds.size(), cpu_ms_of(pid) - cpu_before);
  return closed == fds.size() ? 0 : 1;
}

int writeback(const char *path, int outputs, const std::vector<long> &lengths) {
  const int fd = connect_to(path);
  if (fd < 0) return 1;
  wire::Link link(fd, 10000);
  const int32_t session = hello(link);
  if (session < 0) return 1;
  auto reply = [&]() -> long {
    wire::Header h;
    std::vector<uint8_t> p;
    int32_t words[2] = {0, 0};
    if (link.next(h, session, {wire::kReply}) != Fault::none ||
        link.payload_vector(p, h.length) != Fault::none ||
        !wire::decode_words(p.data(), h.length, words))
      return 0;
    return words[1];
  };
  const int32_t status[7] = {0, 0, 0, 0, 0, 0, 0};
  wire::EncodeBuffer announcement = wire::encode_words(status);
  for (int o = 0; o < outputs; ++o) {
    if (link.send(wire::kMethodStatus, session, announcement->bytes, announcement->count) !=
        Fault::none)
      return 1;
    std::printf("begin %ld\n", reply());
    for (long n : lengths) {
      const std::vector<uint8_t> block(static_cast<size_t>(n), 'x');
      if (link.send(wire::kData, session, block.data(), static_cast<uint32_t>(n)) != Fault::none)
        return 1;
      std::printf("data %ld\n", reply());
    }
    if (link.send(wire::kEndOfData, session, nullptr, 0) != Fault::none) return 1;
  }
  return 0;
}

// Reads a transfer crediting only when the gateway stops: what it had sent
// then is all the window let it send.
int window(const char *path, int32_t version, uint32_t blocks, uint32_t bytes) {
  wire::Link link(connect_to(path), 10000);
  const int32_t session = hello(link, version);
  if (session < 0) return 1;
  wire::Header h;
  std::vector<uint8_t> p;
  const bool counts_bytes = version >= static_cast<int32_t>(wire::kVersionBytes);
  wire::EncodeBuffer start = wire::encode_start(wire::Window{blocks, counts_bytes ? bytes : 0}, nullptr, 0);
  if (link.send(wire::kStart, session, start->bytes, start->count) != Fault::none) return 1;
  uint32_t held_blocks = 0, most_blocks = 0;
  uint64_t held_bytes = 0, most_bytes = 0, data = 0;
  for (;;) {
    if (link.buffered() == 0) {
      pollfd pfd{link.fd(), POLLIN, 0};
      if (::poll(&pfd, 1, 200) == 0 && held_blocks > 0) {  // the gateway waits for us
        const int32_t credit[2] = {static_cast<int32_t>(held_blocks), static_cast<int32_t>(held_bytes)};
        wire::EncodeBuffer c = wire::encode_words(std::span(credit, counts_bytes ? 2 : 1));
        if (link.send(wire::kCredit, session, c->bytes, c->count) != Fault::none) return 1;
        held_blocks = 0;
        held_bytes = 0;
        continue;
      }
    }
    if (link.next(h, session, {wire::kBlock, wire::kEnd}) != Fault::none) return 1;
    if (h.type == wire::kEnd) break;
    if (link.payload_vector(p, h.length) != Fault::none || p[0] != 1) return 1;
    data += h.length - 1;
    most_blocks = std::max(most_blocks, ++held_blocks);
    most_bytes = std::max(most_bytes, held_bytes += h.length);
  }
  std::printf("blocks %u bytes %llu data %llu\n", most_blocks,
              static_cast<unsigned long long>(most_bytes), static_cast<unsigned long long>(data));
  return 0;
}

}  // namespace

int signature(const char *path, int32_t version) {
  wire::Link link(connect_to(path), 5000);
  const int32_t words[2] = {version, static_cast<int32_t>(::getpid())};
  wire::EncodeBuffer b = wire::encode_words(words);
  wire::Header h;
  std::vector<uint8_t> p;
  int32_t welcome[2] = {0, 0};
  if (link.send(wire::kHello, 0, b->bytes, b->count) != Fault::none ||
      link.next(h, wire::kAnySession, {wire::kWelcome}) != Fault::none ||
      link.payload_vector(p, h.length) != Fault::none ||
      !wire::decode_words(p.data(), h.length, welcome)) {
    std::printf("no welcome\n");
    return 1;
  }
  std::printf("welcome %d\n", welcome[0]);
  const int32_t session = h.session;
  if (link.send(wire::kSignatureRequest, session, nullptr, 0) != Fault::none ||
      link.next(h, session, {wire::kSignature}) != Fault::none ||
      link.payload_vector(p, h.length) != Fault::none) {
    std::printf("closed\n");
    return 0;
  }
  std::printf("signature %u ", h.length);
  for (uint8_t c : p) std::printf("%02x", c);
  std::printf("\n");
  return 0;
}

int main(int argc, char **argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "churn" && argc == 5) return churn(argv[2], argv[3], std::atol(argv[4]));
  if (mode == "crowd" && argc == 7)
    return crowd(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
  if (mode == "writeback" && argc >= 4) {
    std::vector<long> lengths;
    for (int i = 4; i < argc; ++i) lengths.push_back(std::atol(argv[i]));
    return writeback(argv[2], std::atoi(argv[3]), lengths);
  }
  if (mode == "signature" && argc == 4) return signature(argv[2], std::atoi(argv[3]));
  if (mode == "window" && argc == 6)
    return window(argv[2], std::atoi(argv[3]), static_cast<uint32_t>(std::atol(argv[4])),
                  static_cast<uint32_t>(std::atol(argv[5])));
  std::fprintf(stderr, "usage: gateway_client churn|crowd|writeback|signature|window ...\n");
  return 2;
}

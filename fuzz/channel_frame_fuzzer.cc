// The channel's frame reading, fed arbitrary bytes as the gateway's side of
// a connection: once through the framing layer on its own (every header,
// payload and structured payload), once through the runtime's channel
// functions (handshake, blocks, TOC, replies). Nothing may crash, hang or
// allocate more than the frame limits allow.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <zel/channel.h>
#include <zel/memory.h>

#include "runtime/channel/wire.h"

namespace {

namespace wire = zel::wire;

// A connection whose far end has written data and closed for writing.
int feed(const uint8_t *data, size_t size, int *far) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::send(sv[1], data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) std::abort();  // inputs stay below the socket's buffer
    done += static_cast<size_t>(n);
  }
  ::shutdown(sv[1], SHUT_WR);
  *far = sv[1];
  return sv[0];
}

constexpr uint32_t kAllTypes[] = {
    wire::kHello, wire::kWelcome, wire::kTocRequest, wire::kToc, wire::kStart,
    wire::kBlock, wire::kEnd,     wire::kCredit,     wire::kCancel, wire::kData,
    wire::kMethodStatus, wire::kReply, wire::kEndOfData};

void framing(const uint8_t *data, size_t size) {
  int far = -1;
  wire::Link link(feed(data, size, &far), 1000, 4096);
  wire::Header h;
  std::vector<uint8_t> p;
  while (link.next(h, wire::kAnySession, kAllTypes) == wire::Fault::none) {
    if (link.payload_vector(p, h.length) != wire::Fault::none) break;
    int32_t words[7];
    uint32_t window = 0;
    std::vector<uint8_t> toc;
    switch (h.type) {
      case wire::kStart: (void)wire::decode_start(p.data(), h.length, window, toc); break;
      case wire::kMethodStatus: (void)wire::decode_words(p.data(), h.length, words); break;
      case wire::kCredit: (void)wire::decode_words(p.data(), h.length, std::span(words, 1)); break;
      case wire::kHello:
      case wire::kWelcome:
      case wire::kReply: (void)wire::decode_words(p.data(), h.length, std::span(words, 2)); break;
      default: break;
    }
  }
  ::close(far);
}

void runtime(const uint8_t *data, size_t size) {
  int far = -1;
  const int fd = feed(data, size, &far);
  ::setenv("ZEL_GATEWAY_FD", std::to_string(fd).c_str(), 1);
  ::setenv("ZEL_GATEWAY_TIMEOUT", "1000", 1);
  rt_channel *ch = rt_ipc_handle();
  if (ch == nullptr) {
    ::close(fd);  // refused before the runtime took it
  } else {
    // The far end's writes are all there: every read ends at its close.
    const uint8_t toc[] = {1, 0, 0, 0, 0, 0, 0, 0};
    rt_OctetList list{sizeof toc, sizeof toc, const_cast<uint8_t *>(toc)};
    for (int i = 0; i < 64; ++i) {
      void *block = nullptr;
      const int32_t n = rt_dist_recv(&block, i == 0 ? &list : nullptr);
      rt_free(block);
      if (n <= 0) break;
    }
    rt_OctetList got{};
    if (rt_dist_toc(&got) == 0) rt_free(got.buffer);
    rt_reply reply{};
    (void)rt_recv_struct(rt_ipc_handle(), RT_MSG_REPLY, &reply);
    if (rt_session_id() != 0) rt_iom_close(rt_ipc_handle());
  }
  ::unsetenv("ZEL_GATEWAY_FD");
  ::close(far);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;
  framing(data, size);
  runtime(data, size);
  return 0;
}

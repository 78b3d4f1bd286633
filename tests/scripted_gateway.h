// tests/scripted_gateway.h - a gateway kept in memory, installed as the
// runtime channel's Env: no socket, no thread, no environment variable.
//
// The runtime's frames are decoded as it sends them and handed to on_frame,
// which answers by queueing frames (push), a signal (interrupt) or the end
// of the connection (hang_up). The hello is answered here with a welcome.
// A wait with nothing queued moves the clock on by its whole time, so the
// runtime's idle limit runs out at once instead of after real seconds.
#ifndef TOLVA_TESTS_SCRIPTED_GATEWAY_H
#define TOLVA_TESTS_SCRIPTED_GATEWAY_H

#include <poll.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <zel/channel.h>

#include "runtime/channel/env.h"

namespace test_gateway {

inline void put32(std::string &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
inline uint32_t get32(const std::string &in, std::size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(in[at + i])) << (8 * i);
  return v;
}
// A CDR encapsulation of 32-bit little-endian words.
inline std::string words(std::initializer_list<int32_t> ws) {
  std::string out{'\1', '\0', '\0', '\0'};
  for (int32_t w : ws) put32(out, static_cast<uint32_t>(w));
  return out;
}

class ScriptedGateway : public zel::channel::Env {
 public:
  struct Frame {
    uint32_t type;
    int32_t session;
    std::string payload;
  };

  int32_t session = 7;
  int32_t version = 1;  // the protocol version the welcome names
  int32_t block_size = 65536;
  bool reachable = true;
  std::function<void(const Frame &)> on_frame = [](const Frame &) {};
  std::vector<Frame> received;  // every frame of the runtime, the hello included
  std::vector<int> closed;      // connections the runtime closed
  int connections = 0;
  int64_t clock_ms = 1000;
  int refuse_sends = 0;  // sends that find no room (the socket full) before one goes

  // A frame's bytes: header (with this gateway's session) and payload.
  std::string frame(uint32_t type, const std::string &payload, uint32_t length) const {
    std::string bytes;
    put32(bytes, type);
    put32(bytes, static_cast<uint32_t>(session));
    put32(bytes, length);
    return bytes + payload;
  }
  // Queues a frame to the runtime on the current connection.
  void push(uint32_t type, const std::string &payload) {
    push_bytes(frame(type, payload, static_cast<uint32_t>(payload.size())));
  }
  // Queues bytes as they are: a part of a frame, or several.
  void push_bytes(std::string bytes) { inbound_.push_back({Item::kBytes, std::move(bytes)}); }
  // The runtime's next wait, once everything before it is read, is cut by a
  // signal.
  void interrupt() { inbound_.push_back({Item::kInterrupt, {}}); }
  // The connection ends after what is queued; what is pushed later goes to
  // the next one.
  void hang_up() { inbound_.push_back({Item::kHangUp, {}}); }
  // Bytes queued and not yet read by the runtime.
  bool unread() const {
    return std::any_of(inbound_.begin(), inbound_.end(),
                       [](const Item &i) { return i.kind == Item::kBytes; });
  }

  zel::channel::Settings settings() override {
    zel::channel::Settings s;
    if (reachable) s.socket = "scripted";
    s.timeout_ms = 1000;
    return s;
  }
  int connect(const std::string &, int) override {
    while (!inbound_.empty() && inbound_.front().kind == Item::kHangUp) inbound_.pop_front();
    out_.clear();
    return fd_ = 100 + connections++;
  }
  int32_t process_id() override { return 4242; }

  zel::wire::Io receive(int fd, ::iovec *iov, int count) override {
    using zel::wire::IoStatus;
    if (fd != fd_ || front_is(Item::kHangUp)) return {IoStatus::closed, 0};
    std::size_t moved = 0;
    for (int k = 0; k < count && front_is(Item::kBytes); ++k) {
      auto *at = static_cast<char *>(iov[k].iov_base);
      std::size_t room = iov[k].iov_len;
      while (room > 0 && front_is(Item::kBytes)) {
        std::string &bytes = inbound_.front().bytes;
        const std::size_t n = std::min(room, bytes.size());
        std::memcpy(at, bytes.data(), n);
        bytes.erase(0, n);
        at += n;
        room -= n;
        moved += n;
        if (bytes.empty()) inbound_.pop_front();
      }
      if (room > 0) break;
    }
    if (moved > 0) return {IoStatus::done, moved};
    return {IoStatus::again, 0};
  }
  zel::wire::Io send(int fd, const ::iovec *iov, int count) override {
    if (fd != fd_) return {zel::wire::IoStatus::closed, 0};
    if (refuse_sends > 0) {
      --refuse_sends;
      return {zel::wire::IoStatus::again, 0};
    }
    std::size_t moved = 0;
    for (int k = 0; k < count; ++k) {
      out_.append(static_cast<const char *>(iov[k].iov_base), iov[k].iov_len);
      moved += iov[k].iov_len;
    }
    while (out_.size() >= 12 && out_.size() >= 12 + get32(out_, 8)) {
      Frame f{get32(out_, 0), static_cast<int32_t>(get32(out_, 4)), out_.substr(12, get32(out_, 8))};
      out_.erase(0, 12 + f.payload.size());
      received.push_back(f);
      if (f.type == 1) {
        push(2, words({version, block_size}));
      } else {
        on_frame(f);
      }
    }
    return {zel::wire::IoStatus::done, moved};
  }
  zel::wire::Ready wait(int fd, short events, int timeout_ms) override {
    using zel::wire::Ready;
    if (fd != fd_ || (events & POLLOUT) != 0 || (!inbound_.empty() && inbound_.front().kind != Item::kInterrupt))
      return Ready::yes;
    if (front_is(Item::kInterrupt)) {
      inbound_.pop_front();
      return Ready::interrupted;
    }
    if (timeout_ms < 0) return Ready::failed;  // it would wait forever
    clock_ms += timeout_ms;
    return Ready::timeout;
  }
  int64_t now_ms() override { return clock_ms; }
  void close(int fd) override { closed.push_back(fd); }

 private:
  struct Item {
    enum Kind { kBytes, kInterrupt, kHangUp } kind;
    std::string bytes;
  };
  bool front_is(Item::Kind k) const { return !inbound_.empty() && inbound_.front().kind == k; }

  std::deque<Item> inbound_;
  std::string out_;
  int fd_ = -1;
};

}  // namespace test_gateway

#endif  // TOLVA_TESTS_SCRIPTED_GATEWAY_H

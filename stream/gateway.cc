// stream/gateway.cc - streams whose data comes from, or goes back to, the
// gateway over the runtime's channel.
//
// A received block is the channel's buffer: its status byte, then the data.
// Only status 1 is data. Any other status is an error code, and the read
// releases the block itself: the caller gets a negative result and no
// pointer, so nothing can give back the wrong address or forget the block.

#include <cstdint>

#include <tolva/stream.h>
#include <zel/channel.h>
#include <zel/memory.h>

#include "stream/backend.h"
#include "stream/core.h"

namespace tolva::stream {
namespace {

constexpr uint8_t kDataStatus = 1;
// A status without a negative of its own (0) or a reply that never carries
// anything usable.
constexpr int32_t kUnusableReply = -256;
// A block size announced above what the channel carries could never be
// sent, and would only allocate.
constexpr int32_t kLargestBlock = RT_CHANNEL_MAX_BLOCK;

int32_t error_of(uint8_t status) {
  return status == 0 ? kUnusableReply : -static_cast<int32_t>(status);
}

// Empty data blocks are passed over; the channel fails a run of them that
// lasts longer than its idle limit. A failure of the channel is the source
// failing; an error reply is the gateway's answer, and so is an interrupted
// wait (the next read resumes).
int32_t gateway_read(net_stream *s, char **data, const rt_OctetList *toc) {
  *data = nullptr;
  Extras &x = extras_of(s);
  x.receive_failed = false;
  for (const rt_OctetList *first = toc;; first = nullptr) {
    void *raw = nullptr;
    const int32_t count = rt_dist_recv(&raw, first);
    Owned<uint8_t> block(static_cast<uint8_t *>(raw));
    if (count == 0) {
      return 0;
    }
    if (count < 0) {
      x.receive_failed = count != RT_CHANNEL_INTERRUPTED;
      return count;
    }
    if (block == nullptr) {
      return kUnusableReply;
    }
    const uint8_t status = block.get()[0];
    if (status != kDataStatus) {
      return error_of(status);
    }
    if (count > 1) {
      *data = reinterpret_cast<char *>(block.release()) + 1;
      return count - 1;
    }
  }
}

bool gateway_failed(const net_stream *s) {
  return s->reserved != nullptr && static_cast<const Extras *>(s->reserved)->receive_failed;
}

void gateway_free_block(net_stream * /*s*/, char *data) { rt_free(data - 1); }

void gateway_close(net_stream * /*s*/) {}

int32_t gateway_begin(net_stream *s) {
  rt_channel *channel = rt_ipc_handle();
  const rt_method_status announcement{};
  (void)rt_send_method_status(channel, RT_MSG_METHOD_STATUS, &announcement);
  rt_reply reply{};
  (void)rt_recv_struct(channel, RT_MSG_REPLY, &reply);
  if (reply.result < 0) {
    return reply.result;
  }
  // A block size below 1 would never fill a block; one above the largest
  // frame could never be sent.
  if (reply.result < 1 || reply.result > kLargestBlock) {
    return kUnusableReply;
  }
  s->buffer_size = reply.result;
  return 0;
}

int32_t gateway_block(net_stream * /*s*/, const uint8_t *data, int32_t count) {
  rt_channel *channel = rt_ipc_handle();
  (void)rt_send_protected(channel, data, count, RT_MSG_DATA, rt_session_id());
  rt_reply reply{};
  (void)rt_recv_struct(channel, RT_MSG_REPLY, &reply);
  return reply.result < 0 ? reply.result : count;
}

void gateway_end_of_data(net_stream * /*s*/) {
  (void)rt_send_protected(rt_ipc_handle(), nullptr, 0, RT_MSG_END_OF_DATA, rt_session_id());
}

// Closing sends nothing: an unended output is simply dropped.
void gateway_release(net_stream * /*s*/) {}

}  // namespace

extern const Reader kGatewayReader{true, &gateway_read, &gateway_free_block, &gateway_close,
                                   &gateway_failed};
extern const Writer kGatewayWriter{&gateway_begin, &gateway_block, &gateway_end_of_data,
                                   &gateway_release};

void close_iom(void *handle) { (void)rt_iom_close(handle); }

}  // namespace tolva::stream

/*
 * zel/channel.h - the endpoint's channel to its gateway.
 *
 * The channel is a UNIX domain stream socket. A method finds it through its
 * environment:
 *
 *   ZEL_GATEWAY_FD        a connected socket inherited from the program that
 *                         started the method (a gateway), as a decimal
 *                         descriptor; used first when set
 *   ZEL_GATEWAY_SOCKET    else the path of a listening gateway socket
 *   ZEL_GATEWAY_TIMEOUT   the idle limit: milliseconds a wait may pass with
 *                         no byte arriving or leaving (default 30000)
 *   ZEL_GATEWAY_LOW_SPEED_LIMIT, ZEL_GATEWAY_LOW_SPEED_TIME
 *                         a read that gets fewer than LIMIT bytes in any
 *                         TIME milliseconds it waits fails (default: off)
 *   ZEL_GATEWAY_WINDOW    blocks the gateway may send ahead (default: 8 MiB
 *                         of blocks, at least one)
 *   ZEL_STREAM_KEY        the stream key octets in hexadecimal, set by a
 *                         gateway that starts a method (see rt_stream_key)
 *
 * The channel is opened on first use and is shared by the calling process.
 * The framing and the message types are described in docs/channel.md.
 *
 * Every read is bounded: a frame longer than the largest block, of an
 * unexpected type or for another session, a peer that closes mid-frame or
 * stays silent past the timeout give a negative result, and the channel is
 * closed; nothing is allocated for a length before it has been checked.
 *
 * Thread-safety: one thread at a time uses the channel.
 */
#ifndef ZEL_CHANNEL_H
#define ZEL_CHANNEL_H

#include <stdint.h>

#include "export.h"
#include "types.h"

ZEL_BEGIN_DECLS

/* An open channel; opaque. */
typedef struct rt_channel rt_channel;

/* Message types carried by the channel. */
enum rt_channel_message {
  RT_MSG_DATA = 11,          /* a block written back to the gateway */
  RT_MSG_METHOD_STATUS = 20, /* announcement of a write-back */
  RT_MSG_REPLY = 21,         /* the gateway's reply */
  RT_MSG_END_OF_DATA = 23    /* end of a write-back */
};

/*
 * Results of the channel functions when the channel itself fails; the
 * channel is closed afterwards. A gateway's error replies are other
 * negative numbers (the negated status of the reply).
 */
enum rt_channel_result {
  RT_CHANNEL_NO_GATEWAY = -120, /* no gateway configured or reachable */
  RT_CHANNEL_CLOSED = -121,     /* the gateway closed the connection */
  RT_CHANNEL_TIMEOUT = -122,    /* the gateway stayed silent too long */
  RT_CHANNEL_PROTOCOL = -123,   /* a frame that does not fit */
  RT_CHANNEL_IO = -124,         /* the system refused a read or a write */
  /* A wait for the gateway stopped by a signal or the cancel hook. Not a
   * failure: the channel stays open and the same call resumes. */
  RT_CHANNEL_INTERRUPTED = -125,
  /* The gateway speaks an older protocol that lacks the request; nothing
   * was sent and the channel stays open. */
  RT_CHANNEL_UNSUPPORTED = -126
};

/* The largest data block the channel carries, either way. */
#define RT_CHANNEL_MAX_BLOCK (16 * 1024 * 1024)

/* The announcement: seven words, all 0. */
typedef struct rt_method_status {
  int32_t words[7];
} rt_method_status;

/* The gateway's reply: the first word is not looked at; the second is the
 * result, a negative value being an error code. */
typedef struct rt_reply {
  int32_t tag;
  int32_t result;
} rt_reply;

/*
 * Receives the next block of the distribution's data. toc is the encoded
 * table of contents (an OctetList) on the first call of a stream, NULL
 * afterwards. Returns 0 when the data is exhausted, a negative value on
 * failure, else the size N of a new block stored at *buffer (release it
 * with rt_free): byte 0 is the reply status (1: bytes 1 to N-1 are data;
 * anything else an error code), followed by the data. A failure also
 * stores a one-byte block whose status is not 1, so that a caller that
 * looks at the first byte never reads a stale pointer. Blocks that arrived
 * before the gateway left are all handed out, and its end too, even when a
 * credit could not be sent any more. RT_CHANNEL_INTERRUPTED (see
 * rt_channel_set_cancel) leaves everything as it was: call again.
 */
ZEL_API int32_t rt_dist_recv(void **buffer, const rt_OctetList *toc);

/*
 * Asks the gateway for the distribution's table of contents, before the
 * first rt_dist_recv: on success (0) toc holds a new encoded PropertiesList
 * (as properties_encode makes it; release with rt_free_generic and
 * rt_tc_OctetList); a negative result leaves it empty. After
 * RT_CHANNEL_INTERRUPTED the next call waits for the same answer (and
 * reads on inside it); any other channel call first reads the rest of it
 * and keeps it for the next rt_dist_toc.
 */
ZEL_API int32_t rt_dist_toc(rt_OctetList *toc);

/*
 * Asks the gateway for the distribution's signed metadata (the bytes kept
 * beside its table of contents, docs/signing.md), before the first
 * rt_dist_recv. 0: metadata holds the bytes (release with rt_free_generic
 * and rt_tc_OctetList), or nothing when the distribution is not signed.
 * RT_CHANNEL_UNSUPPORTED: the gateway does not know the request (it was
 * not sent). After RT_CHANNEL_INTERRUPTED the next call waits for the same
 * answer, as for rt_dist_toc.
 */
ZEL_API int32_t rt_dist_signature(rt_OctetList *metadata);

/* The channel of this endpoint method, opened on first use; NULL when no
 * gateway is configured or it cannot be reached. */
ZEL_API rt_channel *rt_ipc_handle(void);
/* The session id agreed with the gateway when the channel was opened
 * (0 while there is no channel). */
ZEL_API int32_t rt_session_id(void);

/* Sends the announcement (type 20). Returns 0 or a negative value;
 * RT_CHANNEL_INTERRUPTED only when nothing was sent (then no reply is
 * owed, and the rt_recv_struct that follows returns it at once). */
ZEL_API int32_t rt_send_method_status(rt_channel *channel, int32_t type,
                                      const rt_method_status *status);
/* Waits for a reply of the given type (21) and fills reply. On any
 * failure (NULL channel, timeout, a bad frame) reply->result is set to a
 * negative value and the result is negative. After RT_CHANNEL_INTERRUPTED
 * the reply is still owed: the next rt_recv_struct waits for it, any other
 * channel call reads and drops it first. */
ZEL_API int32_t rt_recv_struct(rt_channel *channel, int32_t type,
                               rt_reply *reply);
/* Sends a data block (type 11) or end of data (type 23, NULL, 0) with the
 * session id. Returns 0 or a negative value; for a data block,
 * RT_CHANNEL_INTERRUPTED as for rt_send_method_status. End of data is not
 * stopped by signals. */
ZEL_API int32_t rt_send_protected(rt_channel *channel, const void *bytes,
                                  int32_t count, int32_t type,
                                  int32_t session);
/*
 * Sets the process-wide cancel hook (NULL removes it). Without a hook, a
 * signal that interrupts a wait for the gateway (a handler installed, with or
 * without SA_RESTART) makes rt_dist_recv return RT_CHANNEL_INTERRUPTED. With
 * a hook, the hook decides: it is called after every such signal and at
 * least every 50 ms while a wait lasts, from the waiting thread; nonzero
 * stops the wait. The hook may read a flag another thread or a signal
 * handler sets. rt_dist_recv, rt_dist_toc, rt_dist_signature and
 * rt_recv_struct are stopped while they wait; rt_send_method_status and rt_send_protected only before
 * a frame's first byte (a frame half sent would break the session).
 */
ZEL_API void rt_channel_set_cancel(int (*hook)(void *arg), void *arg);

/* Closes a channel handle (rt_channel *); NULL is ignored. Returns 0. */
ZEL_API int32_t rt_iom_close(void *handle);

/*
 * The stream key a starting gateway handed this method (ZEL_STREAM_KEY),
 * as a new StreamKey (octets from rt_malloc), or NULL when none is set or
 * the text is not valid hexadecimal.
 */
ZEL_API rt_seq *rt_stream_key(void);

/*
 * The text a gateway puts in ZEL_STREAM_KEY for a method it starts: the
 * octets of key in lower-case hexadecimal, a new string (release it with
 * rt_free). NULL for a NULL or empty key.
 */
ZEL_API char *rt_stream_key_text(const rt_seq *key);

ZEL_END_DECLS

#endif /* ZEL_CHANNEL_H */

/*
 * zel/codec.h - the runtime's binary codec.
 *
 * Values are coded in CDR inside an encapsulation: the first octet gives the
 * byte order (1 little-endian, 0 big-endian), every primitive is aligned to
 * its size counted from that octet. An encode buffer always writes
 * little-endian; a decode buffer reads either order. The format is written
 * down in docs/codec.md.
 *
 * One function codes in both directions: rt_marshal_item and the rt_code_*
 * operations encode into an encode buffer and decode out of a decode buffer,
 * filling the value in place (the value must be zeroed before decoding).
 *
 * Errors never raise and never abort: the first fault sets the buffer's
 * error code, and every later operation on that buffer does nothing. A value
 * whose decoding failed is released and left zeroed.
 *
 * Decoding is hardened against hostile input: every length is checked
 * against the bytes left before anything is allocated, nesting is bounded
 * (RT_CODEC_MAX_DEPTH), and no allocation exceeds what the remaining input
 * can describe.
 *
 * Thread-safety: a buffer belongs to one thread at a time.
 */
#ifndef ZEL_CODEC_H
#define ZEL_CODEC_H

#include <stdint.h>

#include "export.h"
#include "types.h"

ZEL_BEGIN_DECLS

/* Error codes of a buffer. */
enum rt_codec_error {
  RT_CODEC_OK = 0,
  RT_CODEC_TRUNCATED = 1,     /* the input ended inside a value */
  RT_CODEC_BAD_LENGTH = 2,    /* a length or count exceeds the bytes left */
  RT_CODEC_BAD_STRING = 3,    /* a string without its terminating NUL, or empty */
  RT_CODEC_BAD_TYPECODE = 4,  /* a TypeCode that is malformed or unsupported */
  RT_CODEC_UNKNOWN_TYPE = 5,  /* a named type no registered repository holds */
  RT_CODEC_TOO_DEEP = 6,      /* nesting beyond RT_CODEC_MAX_DEPTH levels */
  RT_CODEC_BAD_ORDER = 7,     /* the byte-order octet is neither 0 nor 1 */
  RT_CODEC_BAD_VALUE = 8,     /* a value the type cannot hold (boolean 2...) */
  RT_CODEC_UNSUPPORTED = 9,   /* a kind the codec cannot code */
  RT_CODEC_NULL = 10,         /* a NULL buffer, TypeCode or value */
  RT_CODEC_TOO_LARGE = 11,    /* an encoding beyond 4 GiB */
  RT_CODEC_TYPE_MISMATCH = 12 /* a known id whose wire layout differs */
};

/*
 * How deep values held in anys may nest, in both directions: counted as a
 * user counts property lists, a list is level 1, a list held in one of its
 * entries level 2, and so on; 64 levels code, the 65th is RT_CODEC_TOO_DEEP.
 * An any held directly in an any is a level of its own too. Sequences and
 * structures in between cost nothing against this limit; a separate,
 * larger bound on all nesting keeps values made of them alone in check.
 */
#define RT_CODEC_MAX_DEPTH 64

enum rt_codec_direction { RT_ENCODE = 0, RT_DECODE = 1 };

/*
 * A codec buffer. Readers may look at bytes, count and error; the other
 * fields are the codec's. For an encode buffer bytes and count are the
 * encoding so far; for a decode buffer, the input (never owned).
 * rt_buffer_free releases the record and an encode buffer's bytes;
 * releasing only the record with rt_free hands the bytes to the caller.
 */
typedef struct rt_buffer {
  uint8_t *bytes;
  uint32_t count;
  int32_t error;
  /* private */
  int32_t direction;
  int32_t little_endian;
  uint32_t capacity;
  uint32_t position;
  int32_t depth;
  int32_t value_depth;
} rt_buffer;

/* A new encode buffer holding only the byte-order octet. */
ZEL_API rt_buffer *rt_encode_buffer_new(void);
/*
 * A decode buffer over count bytes at bytes (kept by the caller, who keeps
 * them alive as long as the buffer). The byte-order octet is read at once:
 * an empty input or a bad octet sets the error code.
 */
ZEL_API rt_buffer *rt_decode_buffer_new(const void *bytes, uint32_t count);
ZEL_API void rt_buffer_free(rt_buffer *buf);

/*
 * Codes value of type tc in the buffer's direction; returns the buffer's
 * error code. On a decode failure the value is released and zeroed.
 */
ZEL_API int32_t rt_marshal_item(rt_buffer *buf, const rt_typecode *tc,
                                void *value);

/* Building blocks of structure coding functions; each returns the error. */
ZEL_API int32_t rt_code_struct_begin(rt_buffer *buf);
ZEL_API int32_t rt_code_struct_end(rt_buffer *buf);
ZEL_API int32_t rt_code_string(rt_buffer *buf, char **value);
ZEL_API int32_t rt_code_long(rt_buffer *buf, int32_t *value);
ZEL_API int32_t rt_code_ulong(rt_buffer *buf, uint32_t *value);
ZEL_API int32_t rt_code_short(rt_buffer *buf, int16_t *value);
ZEL_API int32_t rt_code_boolean(rt_buffer *buf, uint8_t *value);
ZEL_API int32_t rt_code_octet(rt_buffer *buf, uint8_t *value);
ZEL_API int32_t rt_code_any(rt_buffer *buf, rt_any *value);
ZEL_API int32_t rt_code_sequence(rt_buffer *buf, rt_seq *value,
                                 const rt_typecode *tc);
ZEL_API int32_t rt_code_XOpenMessage(rt_buffer *buf, rt_XOpenMessage *value);
ZEL_API int32_t rt_code_object(rt_buffer *buf, void *value /* rt_Object* */);
/* Named by sequence TypeCodes; the runtime codes sequences itself. Calling
 * it directly sets RT_CODEC_UNSUPPORTED. */
ZEL_API int32_t rt_code_placeholder(rt_buffer *buf, void *value);

/*
 * The TypeCode an any of type tc carries, as this codec writes it: the kind
 * word and, for a complex kind, its encapsulation (docs/codec.md). It reads
 * the same at any 4-aligned place of an encoding in this byte order, so a
 * reader of encodings can tell values of tc by their bytes. *bytes (rt_free
 * by the caller) and *count are set on success; returns the error code.
 */
ZEL_API int32_t rt_typecode_encode(const rt_typecode *tc, uint8_t **bytes, uint32_t *count);

/* A short English text for an error code ("input truncated"). */
ZEL_API const char *rt_codec_strerror(int32_t code);

/*
 * The stringified form of an object reference, "IOR:" followed by the hex of
 * its encapsulated encoding; a heap text the caller frees. NULL for nil gives
 * the nil reference's text.
 */
ZEL_API char *rt_object_to_string(rt_Object object);
/*
 * Parses an "IOR:" text. NULL both for the nil reference's text and for a
 * malformed one; rt_object_parse tells the two apart.
 */
ZEL_API rt_Object rt_object_from_string(const char *text);
/*
 * Parses an "IOR:" text into *object (the caller frees it with
 * rt_free_generic and TC_Object). Returns RT_CODEC_OK, *object being NULL
 * for the nil reference; else an error code (rt_codec_strerror):
 * RT_CODEC_BAD_VALUE for a text that is not "IOR:" and pairs of hex digits,
 * RT_CODEC_BAD_LENGTH for bytes after the reference, the decoder's codes
 * for a reference that does not decode, RT_CODEC_NULL for a NULL argument.
 * *object is NULL after every failure.
 */
ZEL_API int32_t rt_object_parse(const char *text, rt_Object *object);

ZEL_END_DECLS

#endif /* ZEL_CODEC_H */

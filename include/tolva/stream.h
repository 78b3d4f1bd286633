/*
 * tolva/stream.h - net streams: a distribution's data, read from the gateway
 * channel or from local files, and data written back.
 *
 * An endpoint method is handed a StreamKey and opens a stream from it:
 *
 *   byte 0   stream kind, 1 to 9 (STREAM_KIND_*)
 *   byte 1   reserved (0)
 *   byte 2   progress flag: 1 keeps a status record (<tolva/status.h>);
 *            file_stream_key_new writes 2 for "no". Kinds 2, 4, 6-9 read it.
 *   byte 3-  the key text, NUL-terminated:
 *            kinds 2, 6-9 with progress: "ID" or "ID,DEPOT-DIR";
 *            kind 4: "NAME,PATH1,PATH2,..." (NAME is the id with progress).
 *
 * Life of a stream: net_stream_open; net_stream_save_modified_toc with the
 * table of contents (which, for kinds 6 to 9, finds every segment's data
 * file); net_stream_read until it returns 0, each block given back with
 * net_stream_free_buffer; optionally write_begin / write / write_end or
 * send_file; net_stream_set_status to report an error; net_stream_close.
 *
 * Record layout: field order and 32-bit widths as listed, native pointers;
 * reserved is the library's and must be NULL in a record made elsewhere.
 *
 * Back ends: kind 2 reads from the gateway channel (<zel/channel.h>); kinds
 * 4 and 6 to 9 read a list of local files, each from its segment's resume
 * offset; kind 4 writes into a local file, every other kind writes to the
 * gateway.
 *
 * Results: reads and writes return negative numbers for gateway failures;
 * file and status-file failures, and the lookup's failures, are raised as
 * catalogued errors (<tolva/frame.h>).
 *
 * Thread-safety: a stream is used by one thread at a time.
 */
#ifndef TOLVA_STREAM_H
#define TOLVA_STREAM_H

#include <stdint.h>

#include "export.h"
#include "fs.h"
#include "records.h"
#include "status.h"
#include "types.h"

ZEL_BEGIN_DECLS

enum net_stream_kind {
  STREAM_KIND_IOM = 1,          /* never opened here; closed with rt_iom_close */
  STREAM_KIND_GATEWAY = 2,      /* the gateway channel */
  STREAM_KIND_PLAIN = 3,        /* writes to the gateway only */
  STREAM_KIND_FILE = 4,         /* the files listed in the key */
  STREAM_KIND_IN_PLACE = 5,     /* the key's own block is the record */
  STREAM_KIND_CDROM = 6,        /* segment files on CD-ROM roots */
  STREAM_KIND_DEPOT = 7,        /* depots listed in $PXO_DATDIR/remote.dir */
  STREAM_KIND_DEPOT_CDROM = 8,  /* as 7, then CD-ROM roots */
  STREAM_KIND_DEPOT_DIR = 9     /* the depot directory named in the key */
};

/* The source of the file kinds: a comma-separated list of paths. */
typedef struct file_list {
  char *cursor;       /* the next unread item, NULL once used up */
  char *text;         /* the stream's own copy of the list */
  file *current_file; /* the file being read, or NULL */
} file_list;

typedef struct net_stream {
  int32_t kind;               /* STREAM_KIND_* */
  int32_t progress;           /* 1: keeps mstat up to date */
  void *source;               /* file kinds: file_list *; kind 1: channel */
  int32_t preset_value;       /* 180 once opened by net_stream_open */
  int32_t preset_zero;        /* 0 */
  int32_t buffer_size;        /* block size of reads and writes */
  int32_t fill;               /* bytes waiting in write_buffer */
  int32_t pending;            /* bytes received since "c_len" was saved */
  uint8_t *write_buffer;      /* buffer_size bytes while writing */
  uint8_t started;            /* set by the first read */
  PropertiesList *toc_list;   /* the stream's copy of the TOC, or NULL */
  struct mstat *mstat;        /* the status record, or NULL */
  int64_length *total_len;    /* total bytes, once counted */
  int64_length *current_len;  /* bytes counted as received */
  char *name;                 /* kind 4: first item of the key text */
  file *output_file;          /* kind 4: the local output file while writing */
  char *depot_dir;            /* key text after its first comma, or NULL */
  void *reserved;             /* the library's own; NULL in a foreign record */
} net_stream;

/* ---- keys and opening ----------------------------------------------------- */

/*
 * A new stream for key: a new record for kinds 2, 3, 4, 6-9, the key's own
 * block for kind 5 (only when that block, from rt_malloc, is at least
 * sizeof(net_stream) bytes), NULL for NULL, for a kind outside 2 to 9 and
 * for a kind 5 block that is too small. With progress, makes the status
 * record (nothing is saved yet). A kind 2 or 6-9 key with progress has its
 * first comma replaced by a NUL.
 */
TOLVA_API net_stream *net_stream_open(StreamKey *key);
/* A new kind 4 stream over a comma-separated list; the first item is the
 * stream's name, reading starts at the second. */
TOLVA_API net_stream *file_stream_open(const char *list);
/* A new kind 4 key: progress (0 or not), count paths joined by commas. */
TOLVA_API StreamKey *file_stream_key_new(int32_t progress, int32_t count, ...);
/* A new key of kind 1 to 9 (else NULL): progress (0 or not) and text
 * ("ID", "ID,DEPOT-DIR", ...; NULL is empty), copied. */
TOLVA_API StreamKey *stream_key_new(int32_t kind, int32_t progress, const char *text);
/* Byte 3 of a kind 4 key, byte 2 of any other; NULL for NULL. */
TOLVA_API char *stream_key_get_data(StreamKey *key);
/* Releases the key's octets and the key; NULL is ignored. */
TOLVA_API void stream_key_delete(StreamKey *key);

/* ---- reading -------------------------------------------------------------- */

/*
 * The next block: > 0 bytes at *buffer, 0 at the end (of each file for the
 * file kinds; *buffer NULL), < 0 a gateway error (the negated status byte)
 * or a failure of the channel (RT_CHANNEL_*, <zel/channel.h>);
 * RT_CHANNEL_INTERRUPTED: a signal stopped the wait, read again to resume.
 * Only a failure of the channel marks "err" in the status file.
 *
 * Blocks, of every kind, go back through net_stream_free_buffer while the
 * stream is open; a block still held when the stream closes is released by
 * net_stream_close (do not use it afterwards). rt_free on a block is not
 * allowed: a gateway block is not the start of its allocation.
 */
TOLVA_API int32_t net_stream_read(net_stream *stream, char **buffer);
/* The next block of a file kind stream (as net_stream_read, no progress). */
TOLVA_API int32_t file_stream_read(net_stream *stream, char **buffer);
/* Gives back a block a read of this stream handed out and not yet given
 * back; anything else (NULL, a block given back twice) is ignored. */
TOLVA_API void net_stream_free_buffer(net_stream *stream, char *buffer);
/*
 * Where byte at (0-based) of the block the last net_stream_read handed out
 * lies: *index gets its TOC entry (in the stream's copy of the TOC, same
 * order as the list given to net_stream_save_modified_toc), *offset its
 * offset in that segment. Returns how many bytes from there on belong to
 * that entry; a block that straddles entries (the gateway's) continues at
 * at + result. -1 when there is no such byte, or it belongs to no entry
 * (a file kind's file that no entry names by "data_path", gateway data
 * beyond the TOC). A data file is placed in its entry whole: bytes past
 * the entry's "size" are returned too, for the caller to refuse.
 * index and offset may be NULL.
 */
TOLVA_API int32_t net_stream_block_segment(net_stream *stream, int32_t at,
                                           int32_t *index, int32_t *offset);

/* ---- writing -------------------------------------------------------------- */

TOLVA_API int32_t net_stream_write_begin(net_stream *stream);
TOLVA_API int32_t net_stream_write(net_stream *stream, const char *data,
                                   int32_t length);
TOLVA_API int32_t net_stream_write_end(net_stream *stream);
TOLVA_API int32_t net_stream_send_file(net_stream *stream, const char *path,
                                       int32_t offset);

/* ---- closing and status --------------------------------------------------- */

/* Marks the status closed, releases the stream. Raises 30 for kinds 3, 5
 * and unknown kinds (the record stays). NULL is ignored. */
TOLVA_API void net_stream_close(net_stream *stream);
/* Records "err" true and "err_msg" text in the status file (progress
 * streams only; NULL text is ignored). */
TOLVA_API void net_stream_set_status(net_stream *stream, const char *text);

/* ---- table of contents and local lookup ---------------------------------- */

/* Keeps a copy of list; for kinds 6-9 finds every segment's data file.
 * Raises 31 (NULL list), 170, 182, 36, 37 and the file errors. */
TOLVA_API void net_stream_save_modified_toc(net_stream *stream,
                                            PropertiesList *list);
/* As net_stream_save_modified_toc, but the stream takes list over instead
 * of copying it: a heap record (rt_malloc / rt_calloc) whose contents and
 * record the stream releases (at the next save or take, at
 * net_stream_release_toc or at close). From the call on list is the
 * stream's, also when the call raises; a NULL stream releases it at once.
 * For a caller that has no more use of its TOC: a long one costs less to
 * hand over than to copy. Raises as net_stream_save_modified_toc. */
TOLVA_API void net_stream_take_toc(net_stream *stream, PropertiesList *list);
/* Releases the stream's TOC (toc_list becomes NULL), for a caller done
 * reading (a read returned 0 at the end of the data): a long one goes while
 * the caller finishes its work, not at close. Blocks read afterwards belong
 * to no entry. NULL is ignored. */
TOLVA_API void net_stream_release_toc(net_stream *stream);
/* For kinds 6-9: puts "data_path", "dat_file" and "size" into the caller's
 * own entries. Raises as net_stream_save_modified_toc. */
TOLVA_API void net_stream_get_size(net_stream *stream, PropertiesList *list);
/* Searches one depot directory for the unfound segments of t; found, when
 * not NULL, is a StringList that gets a copy of each data file path. */
TOLVA_API void net_stream_search_endpoint_depot(toc *t, const char *directory,
                                                rt_StringList *found);
/* Searches the CD-ROM roots (see docs/choices.md). */
TOLVA_API void net_stream_search_cd_drives(toc *t, rt_StringList *found);
/* Releases an encoded TOC (octets and record); NULL is ignored. */
TOLVA_API void free_toc_octets(rt_OctetList *octets);

ZEL_END_DECLS

#endif /* TOLVA_STREAM_H */

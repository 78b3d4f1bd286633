/*
 * tolva/receive.h - receiving a distribution into a target directory
 * (libtolva_receive; pkg-config tolva-receive, CMake Tolva::tolva_receive).
 *
 * One call fetches every segment of a distribution's table of contents
 * into TARGET, resuming from what is already there and verifying each
 * segment's SHA-256 "checksum" before it is moved into place:
 *
 *   TARGET/NAME           a complete segment, verified before it was moved
 *   TARGET/.partial/NAME  the first bytes of a segment still arriving
 *
 * Data is only written into the partial area at the offset the file there
 * already reaches, so a process killed at any moment leaves whole complete
 * files and partial files that are prefixes of the data; the next run
 * resumes. Before the first byte the run holds a lock on the target (a
 * second run into it fails with "in use by process N") and checks that the
 * file system has room for the bytes still to come.
 *
 * Conventions:
 * - Ownership: tolva_receive_options_new and tolva_receive_run return
 *   objects the caller owns and releases with the matching _free function
 *   (NULL is ignored). Setters copy their strings and keys; texts handed to
 *   callbacks live only during the call. tolva_receive_result_message's
 *   text belongs to the result.
 * - NULL: a setter given a NULL options object does nothing and returns -1;
 *   a NULL string clears the setting. Result getters on NULL return 0 or
 *   NULL.
 * - Threads: an options object and a result are used by one thread at a
 *   time; several runs may go on at once in one process, into different
 *   targets. Callbacks are called on the thread that called
 *   tolva_receive_run. A run that verifies checksums hashes on one thread
 *   of its own, which ends before the run returns and calls nothing of
 *   the caller's. Sources read the process environment
 *   (ZEL_GATEWAY_SOCKET, PXO_DATDIR, TOLVA_CDROM_ROOTS) as the stream
 *   library does; the run does not change it.
 * - Failures never unwind through this interface: they are in the result.
 *
 * Usable from C (C99) and C++.
 */
#ifndef TOLVA_RECEIVE_H
#define TOLVA_RECEIVE_H

#include <stddef.h>
#include <stdint.h>

#include "export.h"
#include "types.h"

ZEL_BEGIN_DECLS

typedef struct tolva_receive_options tolva_receive_options;
typedef struct tolva_receive_result tolva_receive_result;

/* How a run ended. */
enum tolva_receive_class {
  /* Every segment is in TARGET and verified; the status file is finished. */
  TOLVA_RECEIVE_COMPLETE = 0,
  /* Stopped early (cancelled, connection lost); running again resumes. */
  TOLVA_RECEIVE_INTERRUPTED = 1,
  /* Running again as it is cannot succeed: the gateway serves another
   * distribution or answered an error status, a source is shorter than its
   * table of contents, a checksum kind is unknown, the disk has no room, a
   * segment path was refused, the target is in use, a bad argument. */
  TOLVA_RECEIVE_PERMANENT = 2,
  /* A segment's data did not match its checksum; it was not kept, and the
   * next run fetches it again. */
  TOLVA_RECEIVE_VERIFY_FAILED = 3
};

/* What happened to one segment (tolva_receive_segment_event.kind). */
enum tolva_receive_event_kind {
  TOLVA_RECEIVE_SEGMENT_KEPT = 1,     /* complete on disk, verified again */
  TOLVA_RECEIVE_SEGMENT_NEW = 2,      /* nothing on disk: from offset 0 */
  TOLVA_RECEIVE_SEGMENT_RESUMED = 3,  /* a partial file: from its length */
  TOLVA_RECEIVE_SEGMENT_REFETCH = 4,  /* a damaged copy was removed (text) */
  TOLVA_RECEIVE_SEGMENT_STARTED = 5,  /* its first byte of this run, at offset */
  TOLVA_RECEIVE_SEGMENT_VERIFIED = 6, /* all bytes there, checksum matches */
  TOLVA_RECEIVE_SEGMENT_MOVED = 7,    /* moved into place in TARGET */
  TOLVA_RECEIVE_SEGMENT_FAILED = 8    /* checksum or size mismatch (text) */
};

typedef struct tolva_receive_segment_event {
  uint32_t size;          /* sizeof(tolva_receive_segment_event) */
  int32_t kind;           /* enum tolva_receive_event_kind */
  int32_t index;          /* the segment's entry in the table of contents */
  const char *id;         /* the segment's "id" */
  const char *name;       /* its file name in TARGET */
  uint64_t segment_size;  /* its "size" */
  uint64_t offset;        /* bytes of it on disk when this happened */
  const char *text;       /* REFETCH and FAILED: why; else NULL */
} tolva_receive_segment_event;

/* When progress is reported (tolva_receive_progress.phase). */
enum tolva_receive_phase {
  TOLVA_RECEIVE_PHASE_START = 0,   /* planned, before the first byte */
  TOLVA_RECEIVE_PHASE_DATA = 1,    /* a few times a second, and at each
                                      segment's end */
  TOLVA_RECEIVE_PHASE_END = 2      /* once, after the last byte */
};

typedef struct tolva_receive_progress {
  uint32_t size;          /* sizeof(tolva_receive_progress) */
  int32_t phase;          /* enum tolva_receive_phase */
  uint64_t have;          /* bytes of the distribution on disk */
  uint64_t total;         /* bytes of the distribution */
  uint64_t fetched;       /* bytes received by this run */
  uint32_t segments;      /* segments in the table of contents */
  const char *id;         /* the distribution id */
  const char *segment;    /* the segment being received, or NULL */
} tolva_receive_progress;

typedef void (*tolva_receive_progress_fn)(const tolva_receive_progress *progress,
                                          void *user);
typedef void (*tolva_receive_event_fn)(const tolva_receive_segment_event *event,
                                       void *user);
/* Checked before every block: NULL goes on; a text stops the run, which
 * ends INTERRUPTED with message "TEXT; run again to resume". */
typedef const char *(*tolva_receive_cancel_fn)(void *user);

/* ---- options ----------------------------------------------------------- */

TOLVA_API tolva_receive_options *tolva_receive_options_new(void);
TOLVA_API void tolva_receive_options_free(tolva_receive_options *options);

/* The target directory (required; made when missing, one level). */
TOLVA_API int tolva_receive_options_set_target(tolva_receive_options *options,
                                               const char *directory);
/* A distribution's toc file (its "j_toc" and "id"); NULL: the table of
 * contents of the gateway the data comes from. */
TOLVA_API int tolva_receive_options_set_toc_file(tolva_receive_options *options,
                                                 const char *path);
/* The distribution id; NULL: the toc file's "id", else the key's text. */
TOLVA_API int tolva_receive_options_set_id(tolva_receive_options *options,
                                           const char *id);

/* The source. The last setter called chooses it; with none, the key of the
 * gateway that started this method (rt_stream_key). */
/* Kind 2: the gateway the runtime reaches (ZEL_GATEWAY_SOCKET). */
TOLVA_API int tolva_receive_options_set_gateway(tolva_receive_options *options);
/* Kind 9: one depot directory. */
TOLVA_API int tolva_receive_options_set_depot_dir(tolva_receive_options *options,
                                                  const char *directory);
/* Kind 7 (with_cdrom 0) or 8: the depots of $PXO_DATDIR/remote.dir, then
 * for 8 the CD-ROM roots. */
TOLVA_API int tolva_receive_options_set_remote(tolva_receive_options *options,
                                               int with_cdrom);
/* Kind 6: the CD-ROM roots. */
TOLVA_API int tolva_receive_options_set_cdrom(tolva_receive_options *options);
/* Kind 4: adds a data file; it is the segment whose name or id is its base
 * name. Every incomplete segment needs one. */
TOLVA_API int tolva_receive_options_add_file(tolva_receive_options *options,
                                             const char *path);
/* A key as the framework hands one out (copied). */
TOLVA_API int tolva_receive_options_set_key(tolva_receive_options *options,
                                            const StreamKey *key);

/* A distribution directory on a web server (http or https), as `tolva dist
 * new` writes one: its "toc" and the data file each entry's "location"
 * names. Chosen over the other sources when set; NULL or "" unsets it.
 * With a toc file given as well, the server's toc is still the one used.
 * libcurl is loaded by the first such run (it is not linked); where it
 * cannot be, the run ends permanent saying so. */
TOLVA_API int tolva_receive_options_set_url(tolva_receive_options *options, const char *url);
/* Files fetched at once over HTTP, 1 to 64; 0: 4. */
TOLVA_API int tolva_receive_options_set_connections(tolva_receive_options *options,
                                                    int connections);
/* Bytes per second over all HTTP connections; 0: no limit. */
TOLVA_API int tolva_receive_options_set_rate_limit(tolva_receive_options *options,
                                                   uint64_t bytes_per_second);
/* An HTTP transfer below 1024 bytes per second for this long is given up
 * and retried (a stall), 1 to 3600 seconds; 0: 30. */
TOLVA_API int tolva_receive_options_set_stall_timeout(tolva_receive_options *options,
                                                      int seconds);

TOLVA_API void tolva_receive_options_set_progress(tolva_receive_options *options,
                                                  tolva_receive_progress_fn fn, void *user);
TOLVA_API void tolva_receive_options_set_events(tolva_receive_options *options,
                                                tolva_receive_event_fn fn, void *user);
TOLVA_API void tolva_receive_options_set_cancel(tolva_receive_options *options,
                                                tolva_receive_cancel_fn fn, void *user);

/* ---- signatures (docs/signing.md) --------------------------------------- */

/* Trusts the public key in a NAME.pub file (repeatable). A file that cannot
 * be read as a public key fails the run. */
TOLVA_API int tolva_receive_options_add_trusted_key(tolva_receive_options *options,
                                                    const char *path);
/* Trusts every *.pub file of a directory. NULL: "trust" under the work
 * directory (ZEL_WORK_DIR), when that directory exists. A directory given
 * here must exist. */
TOLVA_API int tolva_receive_options_set_trust_dir(tolva_receive_options *options,
                                                  const char *directory);
/* Nonzero: a distribution that comes without signed metadata is received
 * even though keys are trusted. Metadata that is there is still checked. */
TOLVA_API int tolva_receive_options_set_allow_unsigned(tolva_receive_options *options,
                                                       int allow);

/* Once one key is trusted, every run checks the distribution's signed
 * metadata before it creates or changes anything in the target and before
 * the first data byte; a distribution that fails a check ends the run
 * PERMANENT with a message that says which check failed. An accepted
 * version is recorded (<work dir>/mstat/ID.ver) before data flows. */

/* ---- running ----------------------------------------------------------- */

/* Receives; never NULL except when out of memory. */
TOLVA_API tolva_receive_result *tolva_receive_run(const tolva_receive_options *options);

TOLVA_API int tolva_receive_result_class(const tolva_receive_result *result);
/* One line for people; "" for a plain COMPLETE (it may note what went
 * wrong after the data was complete, as a status file that could not be
 * saved). */
TOLVA_API const char *tolva_receive_result_message(const tolva_receive_result *result);
/* Bytes received by this run. */
TOLVA_API uint64_t tolva_receive_result_bytes(const tolva_receive_result *result);
/* Segments in the table of contents, and those complete and verified. */
TOLVA_API uint32_t tolva_receive_result_segments(const tolva_receive_result *result);
TOLVA_API uint32_t tolva_receive_result_complete(const tolva_receive_result *result);
/* The signed version accepted by the run, and the id of the key that
 * signed it (16 hex digits); 0 and "" when nothing was checked. */
TOLVA_API uint64_t tolva_receive_result_version(const tolva_receive_result *result);
TOLVA_API const char *tolva_receive_result_key_id(const tolva_receive_result *result);
TOLVA_API void tolva_receive_result_free(tolva_receive_result *result);

ZEL_END_DECLS

#endif /* TOLVA_RECEIVE_H */

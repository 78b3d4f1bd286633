/*
 * tolva/fs.h - the file-system layer: files and wildcard matching.
 *
 * Files: a `file` record is an open descriptor of the system's low-level
 * file interface together with the path it was opened by, so that every
 * error names the file. Each operation is one system call plus error
 * reporting: nothing is buffered, retried or repeated. Flags and modes are
 * open(2)'s, passed through unchanged. Sizes and offsets are signed 32-bit:
 * a file whose size does not fit is reported as an error (message 24),
 * never with a wrapped size.
 *
 * Thread-safety: a record belongs to one thread at a time; match keeps no
 * state.
 */
#ifndef TOLVA_FS_H
#define TOLVA_FS_H

#include <stdint.h>

#include "export.h"

ZEL_BEGIN_DECLS

/* ---- files ---------------------------------------------------------------- */

typedef struct file {
  char *path;         /* the library's copy of the path it was opened by */
  int32_t descriptor; /* -1 once closed */
} file;

/* Opens path with open(2) flags. Raises 11 (path) on failure. */
TOLVA_API file *file_open(const char *path, int flags);
/* Opens path with flags | O_CREAT and mode. Raises 12 (path, errno). */
TOLVA_API file *file_create(const char *path, int flags, int mode);
/* 1 when f is not NULL and open, else 0. */
TOLVA_API int file_is_open(const file *f);
/* Closes f. Raises 13 for NULL, 14 (path) when close fails (twice included). */
TOLVA_API void file_close(file *f);
/* Removes the file f names from disk; f stays to be deleted. Raises 15, 16. */
TOLVA_API void file_remove(file *f);
/* Closes f if open and releases the record; the file stays. Raises 17, 14. */
TOLVA_API void file_delete(file *f);
/* One read(2); 0 at the end. Raises 18 for NULL, 19 (path, count, errno). */
TOLVA_API int32_t file_read(file *f, void *buffer, uint32_t count);
/* One write(2); a short write is an error. Raises 20, 21 (path, count). */
TOLVA_API int32_t file_write(file *f, const void *buffer, uint32_t count);
/* Positions f at offset from the start. Raises 22, 23 (path, errno). */
TOLVA_API int32_t file_seek(file *f, int32_t offset);
/* The size of the file at path. Raises 24 (path), also when it exceeds
 * 2 GiB - 1. */
TOLVA_API int32_t file_get_size(const char *path);
/* access(2) of path with mode (0 existence, 2 write, 4 read, 6 both);
 * returns 0. Raises 25 (path, mode). */
TOLVA_API int32_t file_access(const char *path, int mode);

/* ---- wildcard matching ---------------------------------------------------- */

/*
 * Compares text with a wildcard pattern byte by byte: "*" any run of bytes,
 * "?" one byte, "[...]" one byte of a set ("^" negates, "a-z" ranges
 * compared as signed bytes), a backslash makes the next character
 * ordinary. Case-sensitive. Returns 0 when text matches, 1 when it does
 * not, -1 when an argument is NULL, -2 for a malformed bracket expression
 * met while text is left. Work is bounded by a polynomial in the lengths.
 */
TOLVA_API int match(const char *pattern, const char *text);

ZEL_END_DECLS

#endif /* TOLVA_FS_H */

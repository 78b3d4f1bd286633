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

/* ---- path names ----------------------------------------------------------- */

/*
 * A pathname is a heap buffer of pathname_max_length() bytes (from
 * rt_calloc) holding a NUL-terminated path of at most 1023 bytes, extended
 * in place. Paths are plain bytes; the separator written is always "/".
 * Release a pathname with pathname_delete.
 *
 * Capacity: a pathname never overflows. A copy or an append whose result
 * would need more than pathname_max_length() bytes is refused: the buffer
 * is left exactly as it was and an exception of type
 * "ZEL_Tolva2::ExTolvaException" is raised (catalog NULL, number 0, text
 * "The path name %1$s is too long.\n", the argument being the path that
 * would have resulted). A path cut to fit would name another file, so no
 * operation ever truncates.
 */
typedef char *pathname;

/* Capacity of a pathname buffer, terminator included: 1024. */
TOLVA_API int32_t pathname_max_length(void);
/* Capacity of a buffer that receives one directory entry name: 1024. */
TOLVA_API int32_t pathname_max_component_length(void);
/* A new empty pathname. */
TOLVA_API pathname pathname_new(void);
/* A new pathname holding a copy of path. Raises 32 for NULL; refuses a
 * path of 1024 bytes or more. */
TOLVA_API pathname pathname_clone(const char *path);
/* pathname_clone(path) followed by pathname_append(copy, name); the copy
 * is released when the append raises. */
TOLVA_API pathname pathname_clone_and_append(const char *path,
                                             const char *name);
/* Releases p (NULL is ignored). Fits rt_ex_delegate as a release action. */
TOLVA_API void pathname_delete(pathname p);
/*
 * Appends name as a new component: a "/" first unless p already ends in
 * "/" (a backslash does not count), then name unchanged ("a/" + "/b" gives
 * "a//b"). Raises 33 for a NULL p, and for a NULL name after the "/" has
 * been added. Refuses a result that does not fit, changing nothing.
 */
TOLVA_API void pathname_append(pathname p, const char *name);
/* The last component of path, pointing into path: after the last "/", else
 * after the last backslash, else path itself ("" when path ends in a
 * separator). NULL gives NULL. */
TOLVA_API const char *pathname_get_name(const char *path);
/* Appends "/" whatever p ends with; NULL is ignored. Refuses when full. */
TOLVA_API void pathname_append_separator(pathname p);
/* Removes trailing "/" characters, keeping a lone "/"; NULL is ignored. */
TOLVA_API void pathname_remove_separator(pathname p);
/* A new heap string (not a pathname buffer: nothing may be appended to it)
 * holding first, second and third joined with nothing between them; NULL
 * when any of them is NULL. Release it with pathname_delete or rt_free. */
TOLVA_API char *pathname_build_filename(const char *first, const char *second,
                                        const char *third);

/* ---- directories ---------------------------------------------------------- */

/* A directory named by a path; path is the record's own pathname. */
typedef struct dir {
  pathname path;
} dir;

/*
 * An open enumeration of one directory's entries whose names match a
 * wildcard pattern, compared in upper case (rt_strupper) on both sides, so
 * matching is blind to case. Names are handed out upper-cased. File names
 * are case-sensitive on this platform, so the upper-cased name may not
 * open the entry: dir_entry_enum_stored_name gives the accepted entry's
 * name exactly as the directory stores it. Entries come in directory order,
 * files and directories alike; "." and ".." are never offered, and a name
 * too long for a component buffer is passed over, never cut.
 */
typedef struct dir_entry_enum {
  struct os_dir *handle; /* never NULL in an enumerator handed out */
  char *pattern;         /* the upper-cased copy of the pattern */
  char *current_name;    /* upper-cased name of the last accepted entry */
  char *stored_name;     /* the same entry's name as stored on disk */
} dir_entry_enum;

/* A new dir holding a copy of path. Raises 32 for NULL. */
TOLVA_API dir *dir_new(const char *path);
/* Releases d and its path; NULL is ignored. */
TOLVA_API void dir_delete(dir *d);
/* The record's own path (not a copy). */
TOLVA_API pathname dir_get_pathname(const dir *d);
/* The same as dir_entry_enum_new. */
TOLVA_API dir_entry_enum *dir_entries(const dir *d, const char *pattern);
/* A new enumerator over d's entries, or NULL (nothing raised) when the
 * directory cannot be opened. A NULL pattern matches nothing. */
TOLVA_API dir_entry_enum *dir_entry_enum_new(const dir *d,
                                             const char *pattern);
/* 1 when a further matching entry was found (its names are now current),
 * else 0; a NULL enumerator gives 0. */
TOLVA_API int dir_entry_enum_has_more_elements(dir_entry_enum *e);
/* The upper-cased name of the current entry; replaced by the next
 * successful dir_entry_enum_has_more_elements, so copy it to keep it. */
TOLVA_API char *dir_entry_enum_next_element(dir_entry_enum *e);
/* The current entry's name as the directory stores it (the name to open
 * it by); "" before the first entry, NULL for a NULL enumerator. Replaced
 * together with dir_entry_enum_next_element's text. */
TOLVA_API const char *dir_entry_enum_stored_name(const dir_entry_enum *e);
/* Closes the directory and releases everything; NULL is ignored. */
TOLVA_API void dir_entry_enum_delete(dir_entry_enum *e);
/*
 * Creates the one directory path (no parents), readable, writable and
 * searchable by its owner only (mode 0700, further narrowed by the umask):
 * the library keeps status and data files of distributions there, which
 * no other user has any business reading. Raises 9 for NULL, 10 (path)
 * when the directory is not created, an existing one included.
 */
TOLVA_API void dir_create_directory(const char *path);
/* 1 when path (trailing "/" ignored) names an existing directory, else 0;
 * every failure gives 0. Raises 32 for NULL. */
TOLVA_API int dir_is_directory(const char *path);

ZEL_END_DECLS

#endif /* TOLVA_FS_H */

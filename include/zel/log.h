/*
 * zel/log.h - logging, the work directory, paths and multibyte text.
 *
 * Log lines go to the file named by the environment variable ZEL_LOG (opened
 * for appending at each line) or, when it is unset or cannot be opened, to
 * standard error. A line is written exactly as formatted, with one write.
 *
 * Multibyte functions work in the code set of the current C locale
 * (LC_CTYPE), UTF-8 included; in the "C" locale every byte is a character.
 *
 * Thread-safety: all functions may be called from any thread.
 */
#ifndef ZEL_LOG_H
#define ZEL_LOG_H

#include <stdarg.h>
#include <stdint.h>

#include "export.h"

ZEL_BEGIN_DECLS

/* Writes a line formatted as printf(3) formats. */
ZEL_API void rt_log(const char *format, ...) ZEL_PRINTF(1, 2);
/*
 * Writes a line from a message format with positional placeholders ("%1$s"),
 * whose arguments are paired by number as rt_throw_catalog pairs them.
 * level (1 error, 2 warning, 3 information), catalog (NULL: none), number
 * (0: none) and flags (-1: default) describe the message; only the text is
 * written.
 */
ZEL_API void rt_log_msg(int32_t level, const char *catalog, int32_t number,
                        int32_t flags, const char *format, ...);

/*
 * The endpoint's work directory: a heap copy of the environment variable
 * ZEL_WORK_DIR, or NULL when it is unset or empty. The caller frees it.
 */
ZEL_API char *rt_work_dir(void);

/*
 * A normalised heap copy of path: "\" becomes "/", runs of "/" become one,
 * "." components are dropped; with strip_trailing non-zero a trailing "/" is
 * removed (the root "/" stays). NULL gives NULL.
 */
ZEL_API char *rt_correct_path(const char *path, int32_t strip_trailing);

/* Upper-cases text in place; characters whose upper case has another
 * length in bytes, and invalid bytes, are left as they are. */
ZEL_API void rt_strupper(char *text);

/*
 * The kind of the byte at index of text, judged from the text's start:
 * 0 a single-byte character, 1 the lead byte of a multibyte character,
 * 2 a trail byte, -1 an invalid byte or an index past the end.
 */
ZEL_API int32_t rt_mbsbtype(const char *text, int32_t index);

ZEL_END_DECLS

#endif /* ZEL_LOG_H */

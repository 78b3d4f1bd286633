/*
 * tolva/frame.h - the message catalog, raising and sequence helpers.
 *
 * Every error the library raises is a catalogued message: the catalog name
 * is Tolva2Catalog[0] ("Tolva2Catalog"), the message number N, the default
 * text Tolva2Catalog[N] and the arguments its placeholders name. The table is
 * read at each raise, so a program that replaces a slot changes what is
 * raised. C++ callers catch zel::Exception (number() gives N); C callers run
 * the call under rt_call and read the environment record.
 *
 * Thread-safety: nothing here keeps state; writing the catalog while another
 * thread raises is a race.
 */
#ifndef TOLVA_FRAME_H
#define TOLVA_FRAME_H

#include <stdint.h>
#include <zel/except.h>
#include <zel/types.h>

#include "export.h"

ZEL_BEGIN_DECLS

#define TOLVA_CATALOG_SIZE 188

/* Slot 0 the catalog name, slot N (1 to 187) the default text of message N. */
TOLVA_API extern char *Tolva2Catalog[TOLVA_CATALOG_SIZE];

/*
 * Raises an exception record of type type_name around one message (catalog,
 * number, format) whose arguments become texts: one argument per
 * placeholder, a 32-bit integer for d, o, u, x, X (its unsigned decimal
 * text), a string for s ("$errno": the text of the current errno). A format
 * with another conversion, or a placeholder without "$", raises the message
 * "Format has illegal types (%1$s)" with the format as its argument instead.
 */
TOLVA_API ZEL_NORETURN void vaMThrow(const char *type_name,
                                     const char *catalog, int32_t number,
                                     const char *format, ...);

/*
 * 1 when a and b of type tc have the same encoding (the same pointer always
 * does), else 0. An encoding failure gives 0 and records "Marshalling error
 * (%1$d)" in env, which the caller then clears.
 */
TOLVA_API uint8_t pxo_generic_equal(const rt_typecode *tc, rt_env *env,
                                    const void *a, const void *b);

/* Makes seq empty without releasing anything. */
TOLVA_API void seq_init(rt_seq *seq);
/* Releases a heap sequence record and its buffer, not what elements own. */
TOLVA_API void seq_free(rt_seq *seq);
/*
 * Replaces element index with the size bytes at element and returns the
 * former element in a new block the caller releases with rt_free. An index
 * not below the length raises message 39.
 */
TOLVA_API void *seq_replace(rt_seq *seq, const void *element, uint32_t index,
                            uint32_t size);

ZEL_END_DECLS

#endif /* TOLVA_FRAME_H */

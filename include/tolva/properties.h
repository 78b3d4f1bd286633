/*
 * tolva/properties.h - property lists, their encoding and their files.
 *
 * A property list (Properties) is an ordered list of entries, each a key
 * and a typed value (Property). Tables of contents, segments, distribution
 * messages and status files are all property lists.
 *
 * Ownership:
 *  1. A putter always copies the key.
 *  2. A plain putter (properties_put_T) takes over the storage block it is
 *     given: a block from rt_malloc/rt_calloc holding the value, which
 *     belongs to the list from then on. For a string the block holds the
 *     char *, so the argument is a char **:
 *       char **text = rt_malloc(sizeof *text);
 *       *text = rt_strdup("s1");
 *       properties_put_string(list, "id", text);
 *     Never put a block the list already holds.
 *  3. A copying putter (properties_put_T_dup) copies the value.
 *  4. Getters return values read from the list or pointers into it, valid
 *     until the entry is replaced or removed or the list released.
 *  5. properties_delete releases keys, values and the entry array;
 *     properties_free only keys and the array. Neither releases the list
 *     record itself (it may live on the stack); a record from properties_new
 *     or properties_clone takes two calls, properties_delete then rt_free,
 *     or one of tolva_release_properties (<tolva/release.h>).
 *
 * Lookups are linear scans with exact, case-sensitive key comparison; the
 * first of two equal keys wins. A missing required key raises message 36,
 * a value of another type message 37 (in both getter forms).
 *
 * Thread-safety: a list belongs to one thread at a time.
 */
#ifndef TOLVA_PROPERTIES_H
#define TOLVA_PROPERTIES_H

#include <stdint.h>
#include <zel/types.h>

#include "export.h"
#include "fs.h"
#include "types.h"

ZEL_BEGIN_DECLS

/* ---- lists and lookup ----------------------------------------------------- */

TOLVA_API Properties *properties_new(void);
TOLVA_API void properties_init(Properties *list);
TOLVA_API void properties_delete(Properties *list);
TOLVA_API void properties_free(Properties *list);
TOLVA_API Properties *properties_clone(const Properties *list);
/* Index of the first entry with key, -1 when none. */
TOLVA_API int32_t properties_get_property_index(const Properties *list,
                                                const char *key);
/* 1 when an entry has key, else 0. */
TOLVA_API int properties_find(const Properties *list, const char *key);
/* The entry's value storage; NULL only when !required and key is absent.
 * Raises 36 (required, absent) and 37 (another type). */
TOLVA_API void *properties_get(const Properties *list, const char *key,
                               const rt_typecode *tc, int required);
/* Appends, or replaces the first entry with key in place. Takes storage. */
TOLVA_API void properties_put(Properties *list, const char *key,
                              const rt_typecode *tc, void *storage);
/* The removed entry in a new block the caller owns, or NULL when absent. */
TOLVA_API Property *properties_remove(Properties *list, const char *key);
TOLVA_API void properties_remove_and_destroy(Properties *list, const char *key);
/* 1 when keys are equal and values have the same encoding. */
TOLVA_API int property_equal(const Property *a, const Property *b);
/* Like property_equal, but a string value of a is a wildcard pattern. */
TOLVA_API int property_match(const Property *pattern, const Property *b);

TOLVA_API PropertiesList *properties_list_new(void);
TOLVA_API void properties_list_init(PropertiesList *list);
TOLVA_API void properties_list_delete(PropertiesList *list);
TOLVA_API PropertiesList *properties_list_clone(const PropertiesList *list);

/* ---- typed access ---------------------------------------------------------- */

/*
 * X(name, value type, storage type, dup argument type) for each of the ten
 * types. Getters: properties_get_<name>(list, key) and
 * properties_get_<name>2(list, key, default) give the value type; putters:
 * properties_put_<name>(list, key, storage type *block) and
 * properties_put_<name>_dup(list, key, dup argument).
 */
#define TOLVA_PROPERTY_TYPES(X)                                          \
  X(string, char *, char *, const char *)                                \
  X(any, rt_any *, rt_any, const rt_any *)                               \
  X(object, rt_Object, rt_Object, rt_Object)                             \
  X(short, int16_t, int16_t, int16_t)                                    \
  X(long, int32_t, int32_t, int32_t)                                     \
  X(ulong, uint32_t, uint32_t, uint32_t)                                 \
  X(boolean, uint8_t, uint8_t, uint8_t)                                  \
  X(OctetList, rt_OctetList *, rt_OctetList, const rt_OctetList *)       \
  X(properties, Properties *, Properties, const Properties *)            \
  X(properties_list, PropertiesList *, PropertiesList, const PropertiesList *)

#define TOLVA_PROPERTY_DECLS(name, value_t, storage_t, dup_t)                 \
  TOLVA_API value_t properties_get_##name(const Properties *list,             \
                                          const char *key);                   \
  TOLVA_API value_t properties_get_##name##2(const Properties *list,          \
                                             const char *key, value_t dflt);  \
  TOLVA_API void properties_put_##name(Properties *list, const char *key,     \
                                       storage_t *block);                     \
  TOLVA_API void properties_put_##name##_dup(Properties *list,                \
                                             const char *key, dup_t value);
TOLVA_PROPERTY_TYPES(TOLVA_PROPERTY_DECLS)
#undef TOLVA_PROPERTY_DECLS

/* ---- encoding and files ---------------------------------------------------- */

/* Encodes value of type tc; *bytes (rt_free by the caller) and *count are
 * set. Raises 34 (codec error code). */
TOLVA_API void properties_encode(const rt_typecode *tc, const void *value,
                                 uint8_t **bytes, uint32_t *count);
/* Decodes count bytes into value, a zeroed record of tc. Raises 35. */
TOLVA_API void properties_decode(const rt_typecode *tc, const void *bytes,
                                 uint32_t count, void *value);

/*
 * Property files (docs/property-files.md). With length: a 4-byte
 * little-endian length L, then the L bytes of the encoded list, nothing
 * after. Without length: the encoded list alone. At most INT32_MAX bytes.
 *
 * Saves replace the file atomically: a temporary ".tolva.<pid>.<tid>.<n>.tmp"
 * in the same directory, created exclusively (never through a link), is
 * renamed over it, so after a failure or a crash the old content is still
 * whole. A later save into the directory removes the temporaries of killed
 * saves. TOLVA_SYNC_SAVES set to anything but "" or "0" also flushes the
 * file and its directory before a save returns.
 *
 * Loads take the size and the bytes from the file they opened, so a save
 * that renames a new version into place meanwhile never makes them fail.
 * A load holds at most 8 bytes of memory per byte of the file (its bytes
 * and the decoded list together), plus the decoder's per-thread areas of at
 * most 192 KiB.
 *
 * Raises 11, 12, 14, 19, 21, 24, 34, 35, and 122 when the rename fails.
 * Message 19 without a failed call carries ENODATA (the file ends before
 * its length field or its L bytes) or EBADMSG (its size is not L + 4).
 */
TOLVA_API void properties_write(const Properties *list, file *f);
TOLVA_API void properties_read(Properties *list, file *f);
TOLVA_API void properties_read_without_len(Properties *list, file *f);
TOLVA_API void properties_save(const Properties *list, const char *path);
TOLVA_API void properties_save_without_len(const Properties *list,
                                           const char *path);
TOLVA_API void properties_load(Properties *list, const char *path);
TOLVA_API void properties_load_without_len(Properties *list, const char *path);
/*
 * Loads a file of either layout: with length when its first 4 bytes give
 * its size less 4, else without length. The two cannot be mistaken: an
 * encoding starts with its byte-order byte and three zero bytes, which as
 * a length field would promise a file of at most 5 bytes, shorter than any
 * encoding. Raises what the load of that layout raises.
 */
TOLVA_API void properties_load_either(Properties *list, const char *path);

ZEL_END_DECLS

#endif /* TOLVA_PROPERTIES_H */

/*
 * tolva/depot.h - depot files: what a depot directory holds per segment.
 *
 * A depot directory holds, per segment, a depot file "NAME.toc": a property
 * file without length whose "segment" list names "id", "version" and
 * "location", and beside it the segment's data file, named by the last
 * component of "location". The lookup (kinds 7 to 9) and the tool read and
 * write them through these functions.
 */
#ifndef TOLVA_DEPOT_H
#define TOLVA_DEPOT_H

#include "export.h"

ZEL_BEGIN_DECLS

struct rt_seq; /* PropertiesList (<tolva/types.h>) */

/*
 * The data file's name for a location: its last component, as a new heap
 * string (release it with rt_free). NULL for NULL, and for a last
 * component that is empty, "." or "..": such a name would leave the depot
 * directory or name it, and finds nothing.
 */
TOLVA_API char *depot_file_data_name(const char *location);

/*
 * Loads the depot file at path and gives heap copies (release them with
 * rt_free) of its "segment" list's "id" and "version", and of its
 * "location" (NULL when it has none). Any output may be NULL when not
 * wanted. Raises what properties_load_without_len raises, 36 for a missing
 * "segment", "id" or "version" and 37 for one of another type; nothing is
 * given then.
 */
TOLVA_API void depot_file_load(const char *path, char **id, char **version, char **location);

/*
 * Writes the depot file at path (replacing it atomically, as
 * properties_save_without_len does) for the segment id, version and
 * location. Raises 32 for a NULL argument and what the save raises.
 */
TOLVA_API void depot_file_save(const char *path, const char *id, const char *version,
                               const char *location);

/*
 * Finds the data file of every entry of list (a PropertiesList) in the depot
 * directory, as a depot-directory stream's lookup does, but without a
 * stream or a status record: each entry found gets "data_path", "dat_file"
 * and "size". Raises 31 for a NULL list, 32 for a NULL directory, 182 for
 * the first segment not found (the whole directory has been searched by
 * then: the entries found keep what they got), and what the search raises.
 */
TOLVA_API void depot_find_segments(const char *directory, struct rt_seq *list);

ZEL_END_DECLS

#endif /* TOLVA_DEPOT_H */

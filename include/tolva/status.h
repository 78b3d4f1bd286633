/*
 * tolva/status.h - the per-distribution status record and its file.
 *
 * A status record is a property list kept in memory for one distribution
 * and saved as a property file without length (properties_save_without_len,
 * which replaces the file atomically) in the status directory:
 *
 *   <work dir>/mstat      the work directory from rt_work_dir, else the
 *                         temporary directory (os_tmpdir), normalised by
 *                         rt_correct_path(dir, 1)
 *
 * The file of distribution d is d.mds while open ("ads" for an alternate
 * record) and d.mdf ("adf") once mstat_done has run. Keys written by the
 * library: "msid" (string), "err" and "close" (boolean), "err_msg",
 * "t_len" and "c_len" (strings made by int64_length_to_string).
 *
 * The status directory is created by mstat_new when it is missing, with
 * mode 0700 (owner only: it holds what every distribution did on this
 * endpoint); only the last component is made, and a failure to make it is
 * not reported (the first save then fails instead).
 *
 * Ids that never get a file: an id comes from outside (the stream key) and
 * becomes a file name, so an id that is not a plain file-name component is
 * refused: empty, "." or "..", or one containing "/", "\" or a control
 * character (below 0x20, or 0x7F). For such an id no status file name
 * exists: distid_get_filename gives NULL, mstat_save and mstat_load return
 * -1, mstat_done does nothing, and nothing is written anywhere. Ordinary ids
 * keep their exact file names. The same -1 results when the path of the
 * status file would not fit a pathname.
 *
 * Collisions: a file with the status file's name that holds another "msid"
 * (or is not a regular file) is never overwritten; no other name is tried,
 * so mstat_save and mstat_load return -1 and leave it alone. A status file
 * without an "msid" string raises 36 (37 for another type).
 *
 * Thread-safety: a record belongs to one thread at a time; nothing locks
 * the status file.
 */
#ifndef TOLVA_STATUS_H
#define TOLVA_STATUS_H

#include <stdint.h>

#include "export.h"
#include "fs.h"
#include "types.h"

ZEL_BEGIN_DECLS

/* The status file's names and keys, for whoever writes or reads them. */
#define MSTAT_DIRECTORY_NAME "mstat"
#define MSTAT_SUFFIX_OPEN "mds"
#define MSTAT_SUFFIX_DONE "mdf"
#define MSTAT_SUFFIX_ALTERNATE_OPEN "ads"
#define MSTAT_SUFFIX_ALTERNATE_DONE "adf"
#define MSTAT_ID_KEY "msid"         /* string: the distribution id */
#define MSTAT_ERR_KEY "err"         /* boolean: a receive failed */
#define MSTAT_CLOSE_KEY "close"     /* boolean: the stream was closed */
#define MSTAT_ERR_MSG_KEY "err_msg" /* string: what failed */
#define MSTAT_TOTAL_KEY "t_len"     /* string: the bytes in all, decimal and "\n" */
#define MSTAT_COUNT_KEY "c_len"     /* string: the bytes received, the same */
#define MSTAT_TARGET_KEY "target"   /* string: the receive's target directory, absolute */

typedef struct mstat {
  pathname dir_path;      /* the status directory */
  char *msid;             /* the distribution id (the record's copy) */
  char suffix[4];         /* "mds"/"ads" while open, "mdf"/"adf" when done */
  pathname file_path;     /* NULL until an operation chooses the file */
  Properties *properties; /* the status values */
} mstat;

/*
 * A new record for id with an empty list; alternate non-zero gives the
 * suffixes "ads"/"adf". Creates the status directory when missing; writes
 * no file. NULL when id is NULL, when neither a work directory nor a
 * temporary directory is known, or when the directory's path does not fit
 * a pathname.
 */
TOLVA_API mstat *mstat_new(const char *id, int16_t alternate);
/* The record's own list (not a copy). */
TOLVA_API Properties *mstat_get_properties(mstat *status);
/*
 * Writes the list to the status file, first adding "msid" = the record's
 * id when the list has no "msid" string. Returns 0, or -1 when there is no
 * file to write (NULL record, refused id, collision). Write failures raise
 * (12, 21 and the other messages of property files).
 */
TOLVA_API int32_t mstat_save(mstat *status);
/*
 * Replaces the list with the status file's content. Returns 0, or -1 as
 * mstat_save. A missing file raises 11; on any raise the list is unchanged.
 */
TOLVA_API int32_t mstat_load(mstat *status);
/*
 * Renames the status file to its final suffix ("mds" to "mdf", "ads" to
 * "adf") and switches the record to it; a failed rename (no file yet) goes
 * unnoticed. Does not save. A file path that does not end in the record's
 * suffix logs "Error: Invalid pathname <path>" and changes nothing. The
 * final name follows the collision rule: when a file there belongs to
 * another id (or is no regular file, or cannot be read), nothing is renamed
 * and the record stays on its open file.
 */
TOLVA_API void mstat_done(mstat *status);
/* Releases the record and what it owns; the file stays. NULL is ignored. */
TOLVA_API void mstat_free(mstat *status);
/*
 * Read-only access for whoever looks at status files: a new record holding
 * the status file at path, open or finished. The id is the file name
 * without its suffix, the suffix ("mds", "ads", "mdf" or "adf") and the
 * directory come from the path, and the list is the file's content.
 * Nothing is created, chosen or renamed. NULL when path is NULL, does not
 * fit a pathname or its name is not ID.mds, ID.ads, ID.mdf or ID.adf; a
 * file that cannot be loaded raises as properties_load_without_len does
 * (11, 35, ...). Saving the record writes back to path.
 */
TOLVA_API mstat *mstat_load_path(const char *path);

/* A new pathname holding the status file name for id: the id itself.
 * NULL for an id that is refused (see above); raises 32 for NULL. */
TOLVA_API pathname distid_get_filename(const char *id);
/* Another file name to try for id after previous. There is none: always
 * NULL, so a colliding status file is left alone rather than renamed
 * around. */
TOLVA_API pathname distid_get_next_filename(const char *id,
                                            const char *previous);

ZEL_END_DECLS

#endif /* TOLVA_STATUS_H */

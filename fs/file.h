// fs/file.h - what the rest of the library needs from the file layer beyond
// its exported functions.
#ifndef TOLVA_FS_FILE_H
#define TOLVA_FS_FILE_H

#include <tolva/fs.h>

namespace tolva::fs {

// file_create for a file that stands in for another one: opens open_path
// with flags | O_CREAT and mode, but the record carries shown_path, so that
// every message about it (12 when the open fails, 14, 19, 21...) names the
// file the caller asked for. Saves use it for the temporary that is renamed
// over the target.
file *create_as(const char *open_path, int flags, int mode,
                const char *shown_path);

}  // namespace tolva::fs

#endif  // TOLVA_FS_FILE_H

// fs/file.h - what the rest of the library needs from the file layer beyond
// its exported functions.
#ifndef TOLVA_FS_FILE_H
#define TOLVA_FS_FILE_H

#include <tolva/fs.h>

namespace tolva::fs {

// file_create for a file that stands in for another one: opens open_path
// with flags | O_CREAT and mode, but the record carries shown_path, so that
// every later message about it (14, 19, 21...) names the file the caller
// asked for. Saves use it for the temporary that is renamed over the
// target. Returns nullptr with *error set to errno when the open fails, so
// that the caller decides what the failure means.
file *try_create_as(const char *open_path, int flags, int mode,
                    const char *shown_path, int *error);

}  // namespace tolva::fs

#endif  // TOLVA_FS_FILE_H

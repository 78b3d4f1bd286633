// fs/file.h - what the rest of the library needs from the file layer beyond
// its exported functions.
#ifndef TOLVA_FS_FILE_H
#define TOLVA_FS_FILE_H

#include <cstddef>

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

// The same for name in the directory open as directory_fd (AT_FDCWD for
// the current one): the name alone must fit NAME_MAX, whatever the length
// of the directory's path.
file *try_create_at(int directory_fd, const char *name, int flags, int mode,
                    const char *shown_path, int *error);

// Opens name (relative to directory_fd, AT_FDCWD for the current
// directory) for reading as a file that comes from outside: the open never
// waits (O_NONBLOCK, cleared once the file is known) and anything but a
// regular file is refused, so a FIFO, a device or a directory planted
// under an expected name can neither hang nor feed the reader. flags are
// added (O_NOFOLLOW, say). Returns the descriptor, or -1 with errno set
// (ENXIO for a file that is not a regular one).
int open_regular_at(int directory_fd, const char *name, int flags);

// The same as a record carrying path; nullptr with *error set.
file *try_open_regular(const char *path, int flags, int *error);

// The size of the open file, from its descriptor: the file read is the
// file measured even when its path has meanwhile been given to another
// file (a save renaming a new version into place). Raises 24 with the
// record's path when the size cannot be taken or exceeds INT32_MAX.
int32_t size_of(const file *f);

// Reads until count bytes have come or the file ends, however many calls
// that takes; returns the number read. A failed call raises 19 with the
// record's path, count and errno, as file_read does.
std::size_t read_fully(file *f, void *buffer, std::size_t count);

}  // namespace tolva::fs

#endif  // TOLVA_FS_FILE_H

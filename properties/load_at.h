// properties/load_at.h - loading a property file without length by its
// name in an open directory, for callers that load many files of one
// directory (the depot lookup): one open, one fstat, one read per file,
// into a buffer the caller keeps from file to file.
#ifndef TOLVA_PROPERTIES_LOAD_AT_H
#define TOLVA_PROPERTIES_LOAD_AT_H

#include <cstdint>
#include <vector>

#include <tolva/types.h>

namespace tolva::props {

// A property file is a record of a few hundred entries at most (a depot's
// table of contents, a status record); one larger than this is not one,
// and is refused (message 19 with EFBIG) before anything is allocated for
// it, instead of being read whole first.
constexpr int32_t kLargestListFile = 64 << 20;

enum class LoadAt { kLoaded, kDirectory };

// Decodes the file name (relative to directory_fd, AT_FDCWD for the current
// directory) into list, an empty list, as properties_load_without_len does
// with the same refusals and messages, shown_path naming the file in them:
// 11 when it cannot be opened or is neither a regular file nor a
// directory, 24 when its size cannot be taken, 19 when it is too large or
// cannot be read, the decoder's own on bad bytes. A directory is no error:
// nothing is loaded and kDirectory is returned. buffer is scratch space,
// grown as needed and left grown.
LoadAt load_without_len_at(int directory_fd, const char *name, const char *shown_path,
                           Properties *list, std::vector<uint8_t> &buffer);

}  // namespace tolva::props

#endif  // TOLVA_PROPERTIES_LOAD_AT_H

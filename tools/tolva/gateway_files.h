// Files the gateway makes (write-back outputs, the report): always new
// files, never through a link that was there before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolva_cli::gateway {

// Opens path for writing as a new file (O_CREAT | O_EXCL | O_NOFOLLOW).
// With replace, a file or link already at path is removed first (the link
// itself, never what it points to). -1 with errno set on failure.
int create_file(const std::string &path, bool replace);

// All of n bytes at the descriptor's position / at offset; false with errno.
bool write_all(int fd, const void *bytes, size_t n);
bool write_at(int fd, std::string_view text, int64_t offset);

}  // namespace tolva_cli::gateway

// stream/lookup_mounts.h - reading the mount table for the file systems
// that stand for CD-ROM drives. Header-only, so that tests can feed it
// tables of their own.
#ifndef TOLVA_STREAM_LOOKUP_MOUNTS_H
#define TOLVA_STREAM_LOOKUP_MOUNTS_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolva::stream::lookup {
namespace mounts {

inline int octal_digit(char c) { return c >= '0' && c <= '7' ? c - '0' : -1; }

// Undoes the mount table's escapes of blanks, tabs, line feeds and
// backslashes ("\040"); anything else stays as it is.
inline std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal_digit(field[i + 1]) >= 0 &&
        octal_digit(field[i + 2]) >= 0 && octal_digit(field[i + 3]) >= 0) {
      out.push_back(static_cast<char>(octal_digit(field[i + 1]) * 64 +
                                      octal_digit(field[i + 2]) * 8 + octal_digit(field[i + 3])));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

inline std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) {
      return parts;
    }
    start = end + 1;
  }
}

}  // namespace mounts

// Mount points of iso9660 and udf file systems in a mount table in the
// form of /proc/self/mountinfo, in table order, escapes ("\040") undone.
inline std::vector<std::string> cdrom_mount_points(std::string_view mountinfo) {
  std::vector<std::string> roots;
  for (const std::string_view line : mounts::split(mountinfo, '\n')) {
    // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE ...
    const std::vector<std::string_view> fields = mounts::split(line, ' ');
    if (fields.size() < 7) {
      continue;
    }
    for (std::size_t i = 6; i + 1 < fields.size(); ++i) {
      if (fields[i] == "-") {
        const std::string_view type = fields[i + 1];
        if (type == "iso9660" || type == "udf") {
          roots.push_back(mounts::unescape(fields[4]));
        }
        break;
      }
    }
  }
  return roots;
}

}  // namespace tolva::stream::lookup

#endif  // TOLVA_STREAM_LOOKUP_MOUNTS_H

// runtime/text.cc - the work directory, path normalisation and multibyte
// helpers in the code set of the current locale.
#include <cctype>
#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>
#include <string_view>
#include <vector>

#include <zel/log.h>
#include <zel/memory.h>
#include <zel/os.h>

namespace zel::rt {
namespace {

// In a single-byte code set every byte is a character of its own.
bool single_byte_locale() { return MB_CUR_MAX == 1; }

}  // namespace
}  // namespace zel::rt

extern "C" {

// An unset and an empty variable both give null. Otherwise the caller gets its own copy,
// unaffected by later changes to the environment.
ZEL_API char *rt_work_dir(void) {
  const char *dir = os_getenv("ZEL_WORK_DIR");
  if (dir == nullptr || *dir == '\0') return nullptr;
  return rt_strdup(dir);
}

// Splits at either kind of slash and rejoins with '/', dropping empty and "." parts; ".." is kept
// as an ordinary part. "a\.//b/" becomes "a/b/", or "a/b" when strip_trailing is nonzero.
ZEL_API char *rt_correct_path(const char *path, int32_t strip_trailing) {
  if (path == nullptr) return nullptr;
  std::string_view in(path);
  const auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  const bool absolute = !in.empty() && is_sep(in.front());
  // A trailing "/." still names the directory, so it keeps the slash.
  bool trailing = false;
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < in.size()) {
    while (i < in.size() && is_sep(in[i])) ++i;
    std::size_t start = i;
    while (i < in.size() && !is_sep(in[i])) ++i;
    // No part follows the last separators, so the path ended in a slash or held nothing else.
    if (i == start) {
      trailing = true;
      break;
    }
    std::string_view part = in.substr(start, i - start);
    trailing = i < in.size() || part == ".";
    if (part != ".") parts.push_back(part);
  }
  std::string out;
  out.reserve(in.size());
  if (absolute) out.push_back('/');
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (parts.empty()) {
    // Nothing but "." components: the current directory.
    if (!absolute && !in.empty()) out.push_back('.');
  } else if (trailing && strip_trailing == 0) {
    out.push_back('/');
  }
  // An input of slashes alone gives "/" whatever strip_trailing says, and an empty input gives an
  // empty copy.
  return rt_strdup(out.c_str());
}

// Converts in place, so the text must be writable and its length in bytes stays the same.
ZEL_API void rt_strupper(char *text) {
  if (text == nullptr) return;
  if (zel::rt::single_byte_locale()) {
    for (char *p = text; *p != '\0'; ++p)
      *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    return;
  }
  std::size_t left = std::strlen(text);
  char *p = text;
  std::mbstate_t state{};
  while (left > 0) {
    wchar_t wc = 0;
    std::size_t n = std::mbrtowc(&wc, p, left, &state);
    if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0) {
      // An invalid or cut-off sequence: keep the byte, resync after it.
      state = std::mbstate_t{};
      ++p;
      --left;
      continue;
    }
    wint_t upper = std::towupper(static_cast<wint_t>(wc));
    if (upper != static_cast<wint_t>(wc)) {
      char buffer[MB_LEN_MAX];
      std::mbstate_t out_state{};
      std::size_t m = std::wcrtomb(buffer, static_cast<wchar_t>(upper), &out_state);
      // A capital whose encoding is longer or shorter would shift the rest of the text, so the
      // character is then left as it was. A failed wcrtomb also ends here, since its -1 cannot
      // equal n.
      if (m == n) std::memcpy(p, buffer, n);
    }
    p += n;
    left -= n;
  }
}

// Classifies the byte at index: 0 for a character of one byte, 1 for the first byte of a longer
// one, 2 for a later byte, -1 when out of range or undecodable. In UTF-8, "aé" gives 0, 1 and 2
// for indexes 0 to 2. The scan starts at the beginning because a byte's role depends on those
// before it.
ZEL_API int32_t rt_mbsbtype(const char *text, int32_t index) {
  if (text == nullptr || index < 0) return -1;
  const std::size_t target = static_cast<std::size_t>(index);
  const std::size_t length = std::strlen(text);
  if (target >= length) return -1;
  if (zel::rt::single_byte_locale()) return 0;
  std::mbstate_t state{};
  std::size_t pos = 0;
  while (pos <= target) {
    std::size_t n = std::mbrlen(text + pos, length - pos, &state);
    if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0) {
      // An undecodable byte decides the result only when it is the one asked about; earlier ones
      // are skipped singly with a fresh state.
      if (pos == target) return -1;
      state = std::mbstate_t{};
      ++pos;
      continue;
    }
    if (target < pos + n) {
      if (n == 1) return 0;
      return target == pos ? 1 : 2;
    }
    pos += n;
  }
  return -1;
}

}  // extern "C"

// Interim plain recursive matcher so that the library links while the
// memoised matcher is written; the file is replaced wholesale by it.
#include <tolva/fs.h>
#include <zel/log.h>

namespace {

int walk(const char *pattern, const char *p, const char *t) {
  if (*t != '\0') {
    while (*p != '\0' && *t != '\0') {
      char c = *p;
      if (c == '*') {
        if (p[1] == '\0') return 0;
        for (const char *s = t; *s != '\0'; ++s)
          if (walk(pattern, p + 1, s) == 0) return 0;
        return 1;
      } else if (c == '?') {
        ++p;
        ++t;
      } else if (c == '[') {
        ++p;
        if (*p == '\0') return -2;
        bool negate = false;
        if (*p == '^') {
          negate = true;
          ++p;
          if (*p == '\0') return -2;
        }
        bool hit = false;
        auto b = static_cast<signed char>(*t);
        while (*p != ']' && *p != '\0') {
          if (*p == '\\' && rt_mbsbtype(pattern, static_cast<int32_t>(p - pattern)) == 0 &&
              p[1] == ']')
            ++p;
          char m = *p;
          if (p[1] == '-') {
            if (p[2] == '\0') return -2;
            auto lo = static_cast<signed char>(m), hi = static_cast<signed char>(p[2]);
            if (lo <= b && b <= hi) hit = true;
            p += 3;
          } else {
            if (m == *t) hit = true;
            ++p;
          }
        }
        if (hit == negate) return 1;
        if (*p == ']') ++p;
        ++t;
      } else {
        if (c == '\\' && rt_mbsbtype(pattern, static_cast<int32_t>(p - pattern)) != 2 &&
            p[1] != '\0')
          c = *++p;
        if (c != *t) return 1;
        ++p;
        ++t;
      }
    }
  }
  if (*t != '\0') return 1;
  if (*p == '\0') return 0;
  if (p[0] == '*' && p[1] == '\0') return 0;
  return 1;
}

}  // namespace

extern "C" int match(const char *pattern, const char *text) {
  if (pattern == nullptr || text == nullptr) return -1;
  return walk(pattern, pattern, text);
}

// tests/match_walk.h - the wildcard matcher written as the plain recursive
// walk, step by step, so that fs/match.cc can be held to it.
//
// Every "*" calls the walk again on the rest of the pattern at each remaining
// text byte, which costs time exponential in the number of stars: use it on
// short inputs only. The tests, the fuzzer and the benchmark share it.
#ifndef TOLVA_TESTS_MATCH_WALK_H
#define TOLVA_TESTS_MATCH_WALK_H

#include <cstdint>

#include <zel/log.h>

namespace match_walk {

inline int32_t index_in(const char *pattern, const char *p) {
  return static_cast<int32_t>(p - pattern);
}

// The bracket expression at *p == '[' against the text byte b: 0 it accepts
// b and p is past the expression, 1 it fails, -2 it is malformed.
inline int bracket(const char *pattern, const char *&p, char b) {
  ++p;
  if (*p == '\0') return -2;
  bool negated = false;
  if (*p == '^') {
    negated = true;
    ++p;
    if (*p == '\0') return -2;
  }
  bool hit = false;
  while (*p != ']' && *p != '\0') {
    if (*p == '\\' && rt_mbsbtype(pattern, index_in(pattern, p)) == 0 && p[1] == ']') ++p;
    if (p[1] == '-') {
      if (p[2] == '\0') return -2;
      const auto lo = static_cast<signed char>(p[0]);
      const auto hi = static_cast<signed char>(p[2]);
      const auto sb = static_cast<signed char>(b);
      if (lo <= sb && sb <= hi) hit = true;
      p += 3;
    } else {
      if (*p == b) hit = true;
      ++p;
    }
  }
  if (negated == hit) return 1;
  if (*p == ']') ++p;
  return 0;
}

// Each retry is a call of its own on the rest of the pattern, so byte kinds
// are judged from the start of that rest. A "*" is never part of a
// multibyte character in the code sets in use, so this agrees with judging
// them from the start of the whole pattern.
inline int walk(const char *pattern, const char *text) {
  if (pattern == nullptr || text == nullptr) return -1;
  const char *p = pattern;
  const char *t = text;
  if (*t != '\0') {
    while (*p != '\0' && *t != '\0') {
      if (*p == '*') {
        if (p[1] == '\0') return 0;
        for (const char *s = t; *s != '\0'; ++s) {
          if (walk(p + 1, s) == 0) return 0;
        }
        return 1;
      }
      if (*p == '?') {
        ++p;
        ++t;
      } else if (*p == '[') {
        const int r = bracket(pattern, p, *t);
        if (r != 0) return r;
        ++t;
      } else {
        char c = *p;
        if (c == '\\' && rt_mbsbtype(pattern, index_in(pattern, p)) != 2 && p[1] != '\0') {
          c = *++p;
        }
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

}  // namespace match_walk

#endif  // TOLVA_TESTS_MATCH_WALK_H

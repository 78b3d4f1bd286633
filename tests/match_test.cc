// The wildcard matcher: the documented results, quirks included, and
// agreement with the plain recursive walk (match_walk.h) on generated
// patterns and texts in single-byte and multibyte locales.
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <tolva/fs.h>

#include "match_walk.h"

namespace {

struct Case {
  const char *pattern;
  const char *text;
  int expected;
};

// Bytes as a C literal would spell them, so that failures show high bytes.
std::string show(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '\\' || b == '"') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void expect_cases(std::initializer_list<Case> cases) {
  for (const Case &c : cases) {
    EXPECT_EQ(match(c.pattern, c.text), c.expected)
        << "pattern " << show(c.pattern) << " text " << show(c.text);
  }
}

// Sets LC_CTYPE for one scope.
class CtypeLocale {
 public:
  explicit CtypeLocale(const char *name) : old_(std::setlocale(LC_CTYPE, nullptr)) {
    ok_ = std::setlocale(LC_CTYPE, name) != nullptr;
  }
  ~CtypeLocale() { std::setlocale(LC_CTYPE, old_.c_str()); }
  CtypeLocale(const CtypeLocale &) = delete;
  CtypeLocale &operator=(const CtypeLocale &) = delete;
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_ = false;
};

TEST(Match, NullArguments) {
  EXPECT_EQ(match(nullptr, "a"), -1);
  EXPECT_EQ(match("a", nullptr), -1);
  EXPECT_EQ(match(nullptr, nullptr), -1);
  EXPECT_EQ(match("[", nullptr), -1);  // before any look at the pattern
}

TEST(Match, LiteralsStarsAndQuestionMarks) {
  expect_cases({
      {"", "", 0},
      {"", "a", 1},
      {"abc", "abc", 0},
      {"abc", "ab", 1},
      {"ab", "abc", 1},
      {"abc", "aBc", 1},  // case-sensitive
      {"*", "", 0},
      {"*", "abc", 0},
      {"**", "", 1},
      {"**", "a", 0},
      {"a*", "a", 0},
      {"a?", "a", 1},
      {"?*", "a", 0},
      {"*?", "a", 0},
      {"*?", "", 1},
      {"*a", "ba", 0},
      {"*a", "ab", 1},
      // A star never tries the empty remainder of the text, so two stars do
      // not match nothing.
      {"a**", "a", 1},
      {"a**", "ab", 0},
      {"a*b*c", "axxbyyc", 0},
      {"a*b*c", "abcb", 1},
      {"*.toc", "segment_0001.toc", 0},
      {"*.toc", "A.TOC", 1},
      {"[a-z]*_??.dat", "segment_01.dat", 0},
      {"[a-z]*_??.dat", "Segment_01.dat", 1},
  });
}

TEST(Match, Backslash) {
  expect_cases({
      // An escaped star matches only a star.
      {"\\*", "*", 0},
      {"\\*", "a", 1},
      {"\\*", "", 1},
      {"\\*", "**", 1},
      {"\\?", "?", 0},
      {"\\?", "a", 1},
      {"\\[a]", "[a]", 0},
      {"\\[a]", "a", 1},
      {"\\\\", "\\", 0},
      {"\\\\", "\\\\", 1},
      {"\\a", "a", 0},
      // A backslash ending the pattern is an ordinary character.
      {"a\\", "a\\", 0},
      {"a\\", "a", 1},
      {"a\\", "a\\\\", 1},
      {"a\\", "ab", 1},
      {"\\", "\\", 0},
      {"*\\", "ab\\", 0},
      {"*\\*", "ab*", 0},
      {"*\\*", "ab", 1},
  });
}

TEST(Match, BracketExpressions) {
  expect_cases({
      {"[abc]", "b", 0},
      {"[abc]", "d", 1},
      {"[^abc]", "b", 1},
      {"[^abc]", "d", 0},
      {"[a-c]x", "bx", 0},
      {"[a-c]x", "dx", 1},
      {"[^a-c]", "b", 1},
      {"[ab][cd]", "ax", 1},
      {"[ab][cd]", "bd", 0},
      {"[ab]cd", "acd", 0},
      {"[ab]cd", "ad", 1},
      {"[!a]", "!", 0},  // only "^" negates
      {"[!a]", "b", 1},
      // One text byte per expression.
      {"[abc]", "ab", 1},
      {"[abc]", "", 1},
      // "]" straight after "[" or "[^" closes: nothing, or anything.
      {"[]", "]", 1},
      {"[]", "a", 1},
      {"[]a]", "]a]", 1},
      {"[^]", "a", 0},
      {"[^]", "]", 0},
      {"[^]", "ab", 1},
      {"[^]]", "x]", 0},
      // A range's upper bound is whatever follows the "-", "]" included.
      {"[a-]", "a", 1},  // 'a' to ']' is empty
      {"[a-]", "-", 1},
      {"[+-]]", "A", 0},
      {"[+-]]", "]", 0},
      {"[+-]]", "a", 1},
      {"[a-c-e]", "-", 0},
      {"[a-c-e]", "e", 0},
      {"[a-c-e]", "d", 1},
      {"[--/]", ".", 0},
      {"[-a]", "-", 0},
      // An escaped "]" is a member; any other backslash is one itself.
      {"[\\]]", "]", 0},
      {"[\\]]", "\\", 1},
      {"[\\]", "]", 0},
      {"[\\a]", "\\", 0},
      {"[\\a]", "a", 0},
      {"[\\]-a]", "_", 0},
      {"[\\]-a]", "\\", 1},
      // Without a closing "]" the expression runs to the end of the pattern.
      {"[a", "a", 0},
      {"[a", "b", 1},
      {"[ab", "b", 0},
      {"*[a", "xa", 0},
      // Bounds and bytes compare as signed bytes: 0x80-0xFF below ASCII.
      {"[\x80-a]", "\xFF", 0},
      {"[\x80-a]", "A", 0},
      {"[\x80-a]", "b", 1},
      {"[a-\xFF]", "b", 1},
      {"[a-\xFF]", "\xFF", 1},
      {"[\xC0-\xFF]", "\xE0", 0},
      {"[\xC0-\xFF]", "a", 1},
      {"[^\x80-\xFF]", "a", 0},
      {"[^\x80-\xFF]", "\x90", 1},
      {"[\x7F-\x80]", "\x7F", 1},  // 127 down to -128: empty
      {"[\xFF-\x01]", "\xFF", 0},  // -1 up to 1
      {"[\xFF-\x01]", "\x01", 0},
      {"[\xFF-\x01]", "\x02", 1},
      {"[?-@]", "?", 0},  // bytes 63 and 64
      {"[?-@]", "@", 0},
      {"[?-@]", ">", 1},
      {"[?-@]", "A", 1},
  });
}

TEST(Match, MalformedBrackets) {
  expect_cases({
      {"[", "a", -2},
      {"[^", "a", -2},
      {"[a-", "a", -2},
      {"[^a-", "z", -2},
      {"a[", "ab", -2},
      {"?[^", "xy", -2},
      // Only while text is left to match.
      {"[", "", 1},
      {"[a-", "", 1},
      {"a[", "a", 1},
      // A mismatch before the expression decides first.
      {"b[", "a", 1},
      // Met inside a star's retry, it is just a retry that failed.
      {"*[", "a", 1},
      {"*[", "", 1},
      {"*a[a-", "aa", 1},
      {"*[a-", "ab", 1},
  });
}

// In UTF-8 trail bytes are 0x80-0xBF, so a backslash (0x5C) is never one and
// always escapes; "?" and bracket expressions still take single bytes.
TEST(Match, MultibyteUtf8) {
  CtypeLocale utf8("C.UTF-8");
  ASSERT_TRUE(utf8.ok());
  expect_cases({
      // A backslash right after a multibyte character.
      {"\xC3\xA9\\*", "\xC3\xA9*", 0},
      {"\xC3\xA9\\*", "\xC3\xA9x", 1},
      {"*\xC3\xA9\\?", "x\xC3\xA9?", 0},
      {"[\xC3\xA9\\]]", "]", 0},
      // After an invalid sequence as well.
      {"\xC3\\*", "\xC3*", 0},
      {"\xC3\\*", "\xC3x", 1},
      {"?", "\xC3\xA9", 1},
      {"??", "\xC3\xA9", 0},
      {"[\xC3\xA9]", "\xC3\xA9", 1},
      {"[\xC3\xA9][\xC3\xA9]", "\xC3\xA9", 0},
      {"*\xA9", "\xC3\xA9", 0},
  });
}

// In BIG5 a backslash can be the trail byte of a two-byte character
// (0xA7 0x5C); it then belongs to that character and escapes nothing.
TEST(Match, Big5TrailByteBackslash) {
  const Case c_locale[] = {
      {"\xA7\\*", "\xA7*", 0},
      {"\xA7\\*", "\xA7\\x", 1},
      {"[\xA7\\]]", "]", 0},
      {"[\xA7\\]]", "\\]", 1},
  };
  const Case big5[] = {
      {"\xA7\\*", "\xA7*", 1},
      {"\xA7\\*", "\xA7\\x", 0},
      {"\xA7\\", "\xA7\\", 0},
      {"[\xA7\\]]", "]", 1},
      {"[\xA7\\]]", "\\]", 0},
      // A backslash of its own after the two-byte character still escapes.
      {"\xA7\\\\*", "\xA7\\*", 0},
      {"\xA7\\\\*", "\xA7\\x", 1},
  };
  for (const Case &c : c_locale) {
    EXPECT_EQ(match(c.pattern, c.text), c.expected)
        << "C locale: pattern " << show(c.pattern) << " text " << show(c.text);
  }
  CtypeLocale locale("zh_TW.BIG5");
  if (!locale.ok()) GTEST_SKIP() << "locale zh_TW.BIG5 is not installed";
  for (const Case &c : big5) {
    EXPECT_EQ(match(c.pattern, c.text), c.expected)
        << "BIG5: pattern " << show(c.pattern) << " text " << show(c.text);
  }
}

// Patterns on which the recursive walk would never finish; what they give is
// plain from their shape.
TEST(Match, ManyStarsOnLongText) {
  const std::string stars(20, '*');
  std::string star_a;
  std::string star_q;
  for (int i = 0; i < 20; ++i) star_a += "*a", star_q += "*?";
  const std::string as(1000, 'a');
  const std::string as_b = std::string(999, 'a') + "b";
  const std::string middle_b = std::string(500, 'a') + "b" + std::string(499, 'a');

  const struct {
    std::string pattern;
    std::string text;
    int expected;
  } cases[] = {
      {stars, as, 0},
      {stars + "b", as, 1},
      {stars + "b", as_b, 0},
      {stars + "b" + stars, as, 1},
      {stars + "b" + stars, middle_b, 0},
      {star_a + "*b", as, 1},
      {star_a + "*b", as_b, 0},
      {star_a + "*b", std::string(19, 'a') + "b", 1},
      {star_q, std::string(19, 'x'), 1},
      {star_q, std::string(20, 'x'), 0},
      {star_q, as, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(match(c.pattern.c_str(), c.text.c_str()), c.expected)
        << "pattern " << show(c.pattern) << " text of " << c.text.size() << " bytes";
  }
}

// A fixed-start generator (splitmix64), the same on every platform.
class Random {
 public:
  explicit Random(std::uint64_t start) : state_(start) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  char pick(std::string_view from) { return from[below(from.size())]; }

 private:
  std::uint64_t state_;
};

struct Tally {
  int matches = 0;
  int misses = 0;
  int malformed = 0;
};

// Compares match with the walk on one pair; false (with a failure) when they
// differ.
bool agrees(const std::string &pattern, const std::string &text, Tally &tally) {
  const int expected = match_walk::walk(pattern.c_str(), text.c_str());
  const int got = match(pattern.c_str(), text.c_str());
  if (got != expected) {
    ADD_FAILURE() << "pattern " << show(pattern) << " text " << show(text) << ": match gives "
                  << got << ", the walk " << expected << " (LC_CTYPE "
                  << std::setlocale(LC_CTYPE, nullptr) << ")";
    return false;
  }
  (expected == 0 ? tally.matches : expected == 1 ? tally.misses : tally.malformed)++;
  return true;
}

// Short patterns over the metacharacters and texts over the bytes they treat
// specially, with a few high bytes: 0xC3 0xA9 is a UTF-8 character, 0xA7 a
// BIG5 lead byte that makes a following backslash its trail byte.
Tally compare_short(std::uint64_t start, int pairs) {
  constexpr std::string_view pattern_bytes = "ab*?[]^-\\";
  constexpr std::string_view text_bytes = "ab\\*]-";
  constexpr std::string_view high_bytes = "\x80\xA7\xA9\xC3\xFF";
  Random rng(start);
  auto draw = [&](std::string_view from) {
    return rng.below(8) == 0 ? rng.pick(high_bytes) : rng.pick(from);
  };
  Tally tally;
  for (int i = 0; i < pairs; ++i) {
    std::string pattern(rng.below(9), ' ');
    for (char &c : pattern) c = draw(pattern_bytes);
    std::string text(rng.below(9), ' ');
    for (char &c : text) c = draw(text_bytes);
    if (!agrees(pattern, text, tally)) break;
  }
  return tally;
}

void expect_every_outcome(const Tally &tally, int pairs) {
  // A generator that stopped producing one of the outcomes would make the
  // comparison weak without failing it.
  EXPECT_GT(tally.matches, pairs / 50);
  EXPECT_GT(tally.misses, pairs / 50);
  EXPECT_GT(tally.malformed, pairs / 200);
}

TEST(MatchEquivalence, ShortPatternsCLocale) {
  CtypeLocale locale("C");
  ASSERT_TRUE(locale.ok());
  constexpr int pairs = 200000;
  expect_every_outcome(compare_short(1, pairs), pairs);
}

TEST(MatchEquivalence, ShortPatternsUtf8) {
  CtypeLocale locale("C.UTF-8");
  ASSERT_TRUE(locale.ok());
  constexpr int pairs = 200000;
  expect_every_outcome(compare_short(2, pairs), pairs);
}

TEST(MatchEquivalence, ShortPatternsBig5) {
  CtypeLocale locale("zh_TW.BIG5");
  if (!locale.ok()) GTEST_SKIP() << "locale zh_TW.BIG5 is not installed";
  constexpr int pairs = 200000;
  expect_every_outcome(compare_short(3, pairs), pairs);
}

// Patterns long enough to leave the matcher's inline storage (runs of more
// than 64 elements or 4 bracket expressions after a star), against texts of
// hundreds of bytes, with at most two stars so that the walk stays quick. Texts are drawn from the
// pattern and sometimes damaged, so that many of them match.
TEST(MatchEquivalence, LongPatternsFewStars) {
  struct Token {
    std::string_view pattern;
    std::string_view fits;  // bytes the token accepts
  };
  static constexpr Token tokens[] = {
      {"a", "a"},        {"b", "b"},         {"?", "ab]\\"},   {"[a-c]", "abc"},
      {"[^b]", "a]\\"},  {"[\\]a]", "]a"},   {"\\*", "*"},     {"\\\\", "\\"},
      {"[b", "b"},       {"[+-]]", "+A]\\"}, {"\\?", "?"},     {"[\x80-a]", "a]\xC3"},
  };
  Random rng(4);
  Tally tally;
  constexpr int pairs = 3000;
  for (int i = 0; i < pairs; ++i) {
    std::string pattern;
    std::string text;
    const std::size_t count = 60 + rng.below(40);
    const std::size_t star_at[2] = {rng.below(count + 1), rng.below(count + 1)};
    const std::size_t stars = rng.below(3);
    for (std::size_t k = 0; k <= count; ++k) {
      for (std::size_t s = 0; s < stars; ++s) {
        if (star_at[s] != k) continue;
        pattern += '*';
        for (std::size_t run = rng.below(300); run > 0; --run) text += rng.pick("ab]\\*");
      }
      if (k == count) break;
      const Token &token = tokens[rng.below(std::size(tokens))];
      // An unclosed bracket may only end the pattern.
      if (token.pattern == "[b" && k + 1 != count) continue;
      pattern += token.pattern;
      text += rng.pick(token.fits);
    }
    if (rng.below(2) == 0 && !text.empty()) text[rng.below(text.size())] = rng.pick("abc]");
    if (!agrees(pattern, text, tally)) break;
  }
  EXPECT_GT(tally.matches, pairs / 10);
  EXPECT_GT(tally.misses, pairs / 20);
}

}  // namespace

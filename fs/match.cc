// fs/match.cc - the wildcard matcher.
//
// The results are those of a backtracking walk in which each "*" retries the
// rest of the pattern from every remaining text byte, quirks included: the
// empty remainder is never tried, so "a**" does not match "a"; a malformed
// bracket met inside such a retry is merely a failed retry. That walk costs
// time exponential in the number of stars, and patterns reach us from
// property values and directory scans that we do not control. So the pattern
// is compiled once into elements that each consume one text byte, and the
// stars are settled from the last to the first, each over all text positions
// at once: at most |pattern| * |text| element tests and O(|text|) memory.
#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string_view>
#include <utility>
#include <vector>

#include <tolva/fs.h>

namespace tolva::fs {
namespace {

// Working storage sized per call: inline for the short patterns and names of
// everyday use, so that those cost no allocation; on the heap beyond that.
template <class T, std::size_t N>
class Scratch {
 public:
  explicit Scratch(std::size_t count) {
    if (count > N) {
      heap_.resize(count);
      data_ = heap_.data();
    }
  }
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;

  T *data() { return data_; }
  T &operator[](std::size_t i) { return data_[i]; }
  const T &operator[](std::size_t i) const { return data_[i]; }

 private:
  std::array<T, N> inline_;
  std::vector<T> heap_;
  T *data_ = inline_.data();
};

// Byte kinds of the pattern as rt_mbsbtype judges them (0 single-byte
// character, 1 lead byte, 2 trail byte, -1 invalid): one walk through the
// locale's code set from the start of the pattern, an invalid or cut-off
// sequence counting as one byte after which the walk starts afresh. Asking
// rt_mbsbtype itself would repeat that walk from the start for every
// backslash. Questions come in increasing order of index, so the walk only
// ever moves forward and the whole pattern is crossed at most once; a
// pattern without backslashes never asks.
class ByteKinds {
 public:
  explicit ByteKinds(std::string_view text) : text_(text) {}

  int at(std::size_t index) {
    // In a single-byte code set every byte is a character of its own.
    if (MB_CUR_MAX == 1) return 0;
    while (index >= start_ + width_) {
      start_ += width_;
      measure();
    }
    if (invalid_) return -1;
    if (width_ == 1) return 0;
    return index == start_ ? 1 : 2;
  }

 private:
  void measure() {
    std::size_t n = std::mbrlen(text_.data() + start_, text_.size() - start_, &state_);
    invalid_ = n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0;
    if (invalid_) {
      state_ = std::mbstate_t{};
      n = 1;
    }
    width_ = n;
  }

  std::string_view text_;
  std::mbstate_t state_{};
  std::size_t start_ = 0;  // the character holding the bytes [start_, start_ + width_)
  std::size_t width_ = 0;
  bool invalid_ = false;
};

// The 256 possible bytes as a bit set.
class ByteSet {
 public:
  bool has(unsigned char b) const { return (words_[b >> 6] >> (b & 63)) & 1U; }
  void add(unsigned char b) { words_[b >> 6] |= std::uint64_t{1} << (b & 63); }
  // Bounds and bytes compare as signed chars: 0x80-0xFF sort below ASCII.
  void add_range(signed char lo, signed char hi) {
    for (int v = lo; v <= hi; ++v) add(static_cast<unsigned char>(v));
  }
  void invert() {
    for (std::uint64_t &w : words_) w = ~w;
  }

 private:
  std::array<std::uint64_t, 4> words_{};
};

enum class Op : std::uint8_t {
  star,
  any,        // "?"
  byte,       // an ordinary or escaped character
  set,        // a well-formed bracket expression
  malformed,  // a bracket expression cut off by the end of the pattern
};

struct Element {
  Op op;
  unsigned char byte;   // Op::byte
  std::size_t set;      // Op::set: index into the sets
};

// A pattern split into its elements. Every element but a star stands for
// exactly one text byte. A malformed bracket always runs to the end of the
// pattern, so it can only be the last element.
class Program {
 public:
  explicit Program(std::string_view pattern)
      : elements_(pattern.size()),
        sets_(static_cast<std::size_t>(std::count(pattern.begin(), pattern.end(), '['))),
        stars_(static_cast<std::size_t>(std::count(pattern.begin(), pattern.end(), '*'))),
        kinds_(pattern) {
    compile(pattern);
  }

  std::size_t size() const { return size_; }
  Op op(std::size_t e) const { return elements_[e].op; }
  std::size_t star_count() const { return star_count_; }
  std::size_t star(std::size_t k) const { return stars_[k]; }

  bool accepts(std::size_t e, unsigned char b) const {
    const Element &el = elements_[e];
    switch (el.op) {
      case Op::any:
        return true;
      case Op::byte:
        return el.byte == b;
      case Op::set:
        return sets_[el.set].has(b);
      case Op::star:
      case Op::malformed:
        break;
    }
    return false;
  }

  // Whether the elements [first, first + count) accept text from byte `at`;
  // the text holds at least count bytes from there.
  bool run_accepts(std::size_t first, std::size_t count, const unsigned char *at) const {
    for (std::size_t j = 0; j < count; ++j) {
      if (!accepts(first + j, at[j])) return false;
    }
    return true;
  }

 private:
  void push(Op op, unsigned char byte = 0, std::size_t set = 0) {
    if (op == Op::star) stars_[star_count_++] = size_;
    elements_[size_++] = Element{op, byte, set};
  }

  void compile(std::string_view p) {
    const std::size_t n = p.size();
    std::size_t i = 0;
    while (i < n) {
      const char c = p[i];
      if (c == '*') {
        push(Op::star);
        ++i;
      } else if (c == '?') {
        push(Op::any);
        ++i;
      } else if (c == '[') {
        i = bracket(p, i);
        if (i == std::string_view::npos) {
          push(Op::malformed);
          return;
        }
      } else {
        // A backslash that closes a multibyte character is part of it; a
        // backslash ending the pattern has nothing to escape.
        if (c == '\\' && i + 1 < n && kinds_.at(i) != 2) ++i;
        push(Op::byte, static_cast<unsigned char>(p[i]));
        ++i;
      }
    }
  }

  // Compiles the bracket expression at p[open] == '['; returns the index
  // after it, or npos when the pattern ends before the expression can.
  std::size_t bracket(std::string_view p, std::size_t open) {
    constexpr std::size_t cut = std::string_view::npos;
    const std::size_t n = p.size();
    std::size_t q = open + 1;
    if (q == n) return cut;
    const bool negated = p[q] == '^';
    if (negated && ++q == n) return cut;
    ByteSet set;
    while (q < n && p[q] != ']') {
      if (p[q] == '\\' && q + 1 < n && p[q + 1] == ']' && kinds_.at(q) == 0) ++q;
      const char lo = p[q];
      if (q + 1 < n && p[q + 1] == '-') {
        if (q + 2 == n) return cut;
        set.add_range(static_cast<signed char>(lo), static_cast<signed char>(p[q + 2]));
        q += 3;
      } else {
        set.add(static_cast<unsigned char>(lo));
        ++q;
      }
    }
    if (q < n) ++q;  // the closing "]"; running to the end of the pattern is allowed
    if (negated) set.invert();
    sets_[set_count_] = set;
    push(Op::set, 0, set_count_++);
    return q;
  }

  Scratch<Element, 64> elements_;
  Scratch<ByteSet, 4> sets_;
  Scratch<std::size_t, 16> stars_;
  ByteKinds kinds_;
  std::size_t size_ = 0;
  std::size_t set_count_ = 0;
  std::size_t star_count_ = 0;
};

// Settles the walk standing at the first star with text byte `from` left
// (from < |text|), the star not being the pattern's last character. Each
// star retries the run of one-byte elements after it at every byte from the
// current one up to the last; a retry that gets through that run hands the
// text that is left to the next star, or must use the text up exactly when
// the run ends the pattern. reach[q] says whether the walk standing at the
// next star with text byte q ends in a match; the stars are settled last to
// first, each only over the text positions that the runs before it allow.
bool settle_stars(const Program &prog, std::string_view text, std::size_t from) {
  const std::size_t n = text.size();
  const std::size_t m = prog.size();
  const std::size_t stars = prog.star_count();
  const auto *t = reinterpret_cast<const unsigned char *>(text.data());

  auto run_after = [&](std::size_t k) {
    const std::size_t first = prog.star(k) + 1;
    const std::size_t end = k + 1 < stars ? prog.star(k + 1) : m;
    return std::pair{first, end - first};
  };

  // The earliest byte at which each star can be reached.
  Scratch<std::size_t, 16> earliest(stars);
  earliest[0] = from;
  for (std::size_t k = 1; k < stars; ++k) earliest[k] = earliest[k - 1] + run_after(k - 1).second;

  // Only stars after the first need a table; a single star needs none.
  const std::size_t table = stars > 1 ? n + 1 : 0;
  Scratch<unsigned char, 256> table_a(table), table_b(table);
  unsigned char *reach = table_a.data();  // the star after the one being settled
  unsigned char *here = table_b.data();   // the star being settled

  // Whether the retry of star k's run at byte q ends in a match, given the
  // table of star k + 1.
  auto retry = [&](std::size_t k, std::size_t q) {
    const auto [first, count] = run_after(k);
    if (q + count > n || !prog.run_accepts(first, count, t + q)) return false;
    if (k + 1 == stars) return q + count == n;
    return reach[q + count] != 0;
  };

  for (std::size_t k = stars - 1; k >= 1; --k) {
    const std::size_t lo = earliest[k];
    if (lo <= n) {
      if (prog.star(k) + 1 == m) {
        // The trailing star takes whatever is left, nothing included.
        std::fill(here + lo, here + n + 1, 1);
      } else {
        // Used-up text stops in front of a star that does not end the
        // pattern. Before that, a star matches from q when a retry matches
        // at q or later.
        here[n] = 0;
        const std::size_t count = run_after(k).second;
        if (k + 1 == stars) {
          // The last run must end with the text: one retry can match.
          const bool hit = count <= n && count > 0 && retry(k, n - count);
          for (std::size_t q = lo; q < n; ++q) here[q] = hit && q <= n - count;
        } else {
          bool hit = false;
          for (std::size_t q = n; q-- > lo;) {
            hit = hit || retry(k, q);
            here[q] = hit;
          }
        }
      }
    }
    std::swap(reach, here);
  }

  // The first star is asked about one position only: stop at the first
  // retry that matches.
  const std::size_t count = run_after(0).second;
  if (stars == 1) return count <= n - from && retry(0, n - count);
  for (std::size_t q = from; q < n; ++q) {
    if (retry(0, q)) return true;
  }
  return false;
}

int match_text(std::string_view pattern, std::string_view text) {
  const Program prog(pattern);
  const std::size_t m = prog.size();
  const std::size_t n = text.size();

  // Up to the first star the walk has no choices to make.
  std::size_t e = 0;
  std::size_t pos = 0;
  for (; e < m && prog.op(e) != Op::star; ++e, ++pos) {
    // Text used up with pattern left that is not a lone "*".
    if (pos == n) return 1;
    if (prog.op(e) == Op::malformed) return -2;
    if (!prog.accepts(e, static_cast<unsigned char>(text[pos]))) return 1;
  }
  if (e == m) return pos == n ? 0 : 1;
  if (e + 1 == m) return 0;  // a trailing star takes the rest, nothing included
  if (pos == n) return 1;    // "**" and the like do not match nothing
  return settle_stars(prog, text, pos) ? 0 : 1;
}

}  // namespace
}  // namespace tolva::fs

extern "C" TOLVA_API int match(const char *pattern, const char *text) {
  if (pattern == nullptr || text == nullptr) return -1;
  return tolva::fs::match_text(pattern, text);
}

// fs/match.cc - the wildcard matcher.
//
// The results are those of a backtracking walk in which each "*" retries the
// rest of the pattern from every remaining text byte, quirks included: the
// empty remainder is never tried, so "a**" does not match "a"; a malformed
// bracket met inside such a retry is merely a failed retry. That walk costs
// time exponential in the number of stars, and patterns reach us from
// property values and directory scans that we do not control. Here the walk
// keeps its results without ever going back (see match_text): the work is
// bounded by (|text| + |pattern|) * |pattern| element tests, and the memory
// by the pattern's size.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string_view>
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

// The 256 possible bytes as a bit set. Left uninitialised by default, as
// sets are only read once a bracket expression has filled them; ByteSet{}
// is the empty set.
class ByteSet {
 public:
  bool has(unsigned char b) const { return (words_[b >> 6] >> (b & 63)) & 1U; }
  void add(unsigned char b) { words_[b >> 6] |= std::uint64_t{1} << (b & 63); }
  // Bounds and bytes compare as signed chars: 0x80-0xFF sort below ASCII,
  // so a range across 0 is two runs of unsigned bytes.
  void add_range(signed char lo, signed char hi) {
    if (lo > hi) return;
    if (lo < 0 && hi >= 0) {
      add_bytes(static_cast<unsigned char>(lo), 0xFF);
      add_bytes(0, static_cast<unsigned char>(hi));
    } else {
      add_bytes(static_cast<unsigned char>(lo), static_cast<unsigned char>(hi));
    }
  }
  void invert() {
    for (std::uint64_t &w : words_) w = ~w;
  }

 private:
  // The bytes first to last, first <= last.
  void add_bytes(unsigned first, unsigned last) {
    for (unsigned w = first >> 6; w <= last >> 6; ++w) {
      const unsigned from = w == first >> 6 ? first & 63 : 0;
      const unsigned to = w == last >> 6 ? last & 63 : 63;
      words_[w] |= (~std::uint64_t{0} >> (63 - to)) & (~std::uint64_t{0} << from);
    }
  }

  std::array<std::uint64_t, 4> words_;
};

enum class Op : std::uint8_t {
  any,        // "?"
  byte,       // an ordinary or escaped character
  set,        // a well-formed bracket expression
  malformed,  // a bracket expression cut off by the end of the pattern
};

struct Element {
  Op op;
  unsigned char byte;  // Op::byte
  std::size_t set;     // Op::set: index into the run's sets
};

// Reads the pattern front to back, one element at a time; stars are told
// apart and stepped over by the caller. Every element stands for exactly one
// text byte. A malformed bracket expression
// always runs to the end of the pattern, so it is the last element.
class Reader {
 public:
  explicit Reader(std::string_view pattern) : p_(pattern), kinds_(pattern) {}

  bool at_end() const { return i_ == p_.size(); }
  bool at_star() const { return p_[i_] == '*'; }
  bool at_last_byte() const { return i_ + 1 == p_.size(); }
  void skip_star() { ++i_; }

  // The element at the cursor, not a star; a bracket expression's bytes go
  // to `set`.
  Op next(unsigned char &byte, ByteSet &set) {
    const std::size_t n = p_.size();
    const char c = p_[i_];
    if (c == '?') {
      ++i_;
      return Op::any;
    }
    if (c == '[') return bracket(set);
    // A backslash that closes a multibyte character is part of it; a
    // backslash ending the pattern has nothing to escape.
    if (c == '\\' && i_ + 1 < n && kinds_.at(i_) != 2) ++i_;
    byte = static_cast<unsigned char>(p_[i_++]);
    return Op::byte;
  }

 private:
  Op bracket(ByteSet &set) {
    const std::size_t n = p_.size();
    std::size_t q = i_ + 1;
    i_ = n;  // where a malformed expression leaves the cursor
    if (q == n) return Op::malformed;
    const bool negated = p_[q] == '^';
    if (negated && ++q == n) return Op::malformed;
    set = ByteSet{};
    while (q < n && p_[q] != ']') {
      if (p_[q] == '\\' && q + 1 < n && p_[q + 1] == ']' && kinds_.at(q) == 0) ++q;
      const char lo = p_[q];
      if (q + 1 < n && p_[q + 1] == '-') {
        if (q + 2 == n) return Op::malformed;
        set.add_range(static_cast<signed char>(lo), static_cast<signed char>(p_[q + 2]));
        q += 3;
      } else {
        set.add(static_cast<unsigned char>(lo));
        ++q;
      }
    }
    if (q < n) ++q;  // the closing "]"; running to the end of the pattern is allowed
    if (negated) set.invert();
    i_ = q;
    return Op::set;
  }

  std::string_view p_;
  ByteKinds kinds_;
  std::size_t i_ = 0;
};

bool accepts(Op op, unsigned char byte, const ByteSet &set, unsigned char b) {
  switch (op) {
    case Op::any:
      return true;
    case Op::byte:
      return byte == b;
    case Op::set:
      return set.has(b);
    case Op::malformed:
      break;
  }
  return false;
}

// The elements between one star and the next star or the end of the pattern.
class Run {
 public:
  explicit Run(std::string_view pattern)
      : elements_(pattern.size()),
        // One spare, which elements that are no set point at.
        sets_(static_cast<std::size_t>(std::count(pattern.begin(), pattern.end(), '[')) + 1) {}

  // Replaces the run with the one at the reader's cursor, up to the next
  // star or the end of the pattern.
  void read(Reader &reader) {
    size_ = 0;
    std::size_t sets = 0;
    while (!reader.at_end() && !reader.at_star()) {
      Element &el = elements_[size_++];
      el.byte = 0;
      el.op = reader.next(el.byte, sets_[sets]);
      el.set = sets;
      if (el.op == Op::set) ++sets;
    }
  }

  std::size_t size() const { return size_; }

  // Whether the run gets through the text from `at`, which holds at least
  // size() bytes. A malformed bracket met here is a retry that fails.
  bool accepts_at(const unsigned char *at) const {
    for (std::size_t j = 0; j < size_; ++j) {
      const Element &el = elements_[j];
      if (!accepts(el.op, el.byte, sets_[el.set], at[j])) return false;
    }
    return true;
  }

 private:
  Scratch<Element, 64> elements_;
  Scratch<ByteSet, 4> sets_;
  std::size_t size_ = 0;
};

// Why each star follows one retry only. Whether the walk standing at a
// star with text byte q ends in a match can only turn from yes to no as q
// grows while text is left: a star at q tries all that a star at q + 1
// tries, and one retry more. So of the retries that get through the run
// after a star, the earliest leaves the next star the most text; if it ends
// in no match, so does every later one, and so does every retry of an
// earlier star, which could only reach this star further on. Each star
// therefore takes its earliest retry that gets through its run, and nothing
// is ever undone: the work is at most |text| + |pattern| tries of runs of
// at most |pattern| elements. The run that ends the pattern must end with
// the text, which leaves it one place to be tried. A trailing star ends
// the walk with a match; any other star met with the text used up ends it
// without one ("a**" does not match "a").
int match_text(std::string_view pattern, std::string_view text) {
  const auto *t = reinterpret_cast<const unsigned char *>(text.data());
  const std::size_t n = text.size();
  Reader reader(pattern);

  // Up to the first star the walk has no choices to make.
  std::size_t pos = 0;
  unsigned char byte = 0;
  ByteSet set;
  while (!reader.at_end() && !reader.at_star()) {
    // Text used up with pattern left that is not a lone "*".
    if (pos == n) return 1;
    const Op op = reader.next(byte, set);
    if (op == Op::malformed) return -2;
    if (!accepts(op, byte, set, t[pos])) return 1;
    ++pos;
  }
  if (reader.at_end()) return pos == n ? 0 : 1;

  Run run(pattern);
  for (;;) {
    if (reader.at_last_byte()) return 0;
    if (pos == n) return 1;
    reader.skip_star();
    run.read(reader);
    const std::size_t count = run.size();
    if (count > n - pos) return 1;
    if (reader.at_end()) return run.accepts_at(t + n - count) ? 0 : 1;
    // Retries start at every byte up to the last; the run must fit.
    const std::size_t last = n - std::max<std::size_t>(count, 1);
    std::size_t s = pos;
    while (s <= last && !run.accepts_at(t + s)) ++s;
    if (s > last) return 1;
    pos = s + count;
  }
}

}  // namespace
}  // namespace tolva::fs

extern "C" TOLVA_API int match(const char *pattern, const char *text) {
  if (pattern == nullptr || text == nullptr) return -1;
  return tolva::fs::match_text(pattern, text);
}

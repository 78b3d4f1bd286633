// Matches arbitrary patterns against arbitrary texts. The input is the
// pattern, a NUL byte and the text; without a NUL byte the whole input is
// the pattern and the text is a fixed name. Short inputs must give exactly
// what the plain recursive walk gives; long ones need only come back, which
// with stars in them the walk would not.
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <tolva/fs.h>

#include "tests/match_walk.h"

namespace {

// Long enough for every construct and a few of them together, short enough
// that the walk's cost stays small whatever the stars; the fixed text is
// short for the same reason.
constexpr std::size_t walk_limit = 12;

// Multibyte, so that backslashes are judged by the code set's byte kinds.
const bool locale_set = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  (void)locale_set;
  const char *bytes = reinterpret_cast<const char *>(data);
  const void *nul = std::memchr(data, 0, size);
  std::string pattern;
  std::string text;
  if (nul != nullptr) {
    const std::size_t split = static_cast<std::size_t>(static_cast<const uint8_t *>(nul) - data);
    pattern.assign(bytes, split);
    text.assign(bytes + split + 1, size - split - 1);
  } else {
    pattern.assign(bytes, size);
    text = "ab]\\*-\xC3\xA9";
  }
  const int got = match(pattern.c_str(), text.c_str());
  if (got < -2 || got > 1 || got == -1) std::abort();
  if (size < walk_limit && got != match_walk::walk(pattern.c_str(), text.c_str())) std::abort();
  return 0;
}

#include "common.h"
#include "values.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <clocale>
#include <cwchar>
#include <iterator>
#include <locale.h>
#include <memory>
#include <optional>
#include <type_traits>
#include <wchar.h>

namespace tolva_cli {

std::string strip_newline(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return std::string(text);
}

namespace {

// The catalogued messages that carry a code, which argument holds it and
// whose code it is.
enum class CodeKind { kErrno, kCodec };
struct CodedMessage {
  int number;
  size_t argument;
  CodeKind kind;
};
constexpr CodedMessage kCodedMessages[] = {
    {12, 1, CodeKind::kErrno}, {19, 2, CodeKind::kErrno}, {23, 1, CodeKind::kErrno},
    {34, 0, CodeKind::kCodec}, {35, 0, CodeKind::kCodec},
};

// Messages whose first argument names a file and that carry no code: the
// reason is found again by looking at the file.
constexpr int kPathMessages[] = {10, 11, 14, 16, 24, 25};

std::optional<long> whole_number(std::string_view text) {
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string path_reason(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return "it is a directory";
  return {};
}

}  // namespace

std::string code_reason(int number, const std::vector<std::string> &arguments) {
  for (const auto &m : kCodedMessages) {
    if (m.number != number) continue;
    if (m.argument >= arguments.size()) return {};
    const auto code = whole_number(arguments[m.argument]);
    if (!code) return {};
    if (m.kind == CodeKind::kCodec) {
      return *code < INT32_MIN || *code > INT32_MAX
                 ? std::string{}
                 : std::string(rt_codec_strerror(static_cast<int32_t>(*code)));
    }
    // 0 is no errno at all: nothing to explain.
    if (*code <= 0 || *code > INT32_MAX) return {};
    return std::strerror(static_cast<int>(*code));
  }
  return {};
}

std::string error_reason(const zel::Exception &e) {
  const auto arguments = e.arguments();
  // The runtime's text of a file error carries the system's reason itself.
  for (const auto &m : kCodedMessages)
    if (m.number == e.number() && m.kind == CodeKind::kErrno) return {};
  std::string reason = code_reason(e.number(), arguments);
  if (reason.empty() && !arguments.empty() &&
      std::find(std::begin(kPathMessages), std::end(kPathMessages), e.number()) !=
          std::end(kPathMessages))
    reason = path_reason(arguments[0]);
  return reason;
}

std::string error_line(const zel::Exception &e, std::string_view reason) {
  // Errors outside the catalog (a path too long, out of memory) have no
  // number to show.
  std::string text = strip_newline(e.what());
  std::string why = error_reason(e);
  if (!reason.empty()) why = why.empty() ? std::string(reason) : why + "; " + std::string(reason);
  if (!why.empty()) text += " (" + why + ")";
  if (e.number() == 0) return "error: " + text;
  return "error " + std::to_string(e.number()) + ": " + text;
}

std::string_view base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string without_trailing_separators(const std::string &dir) {
  Pathname p(pathname_clone(dir.c_str()));
  pathname_remove_separator(p.get());
  return p.get();
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xe0) == 0xc0) { n = 1; cp = c & 0x1f; }
    else if ((c & 0xf0) == 0xe0) { n = 2; cp = c & 0x0f; }
    else if ((c & 0xf8) == 0xf0) { n = 3; cp = c & 0x07; }
    else return false;
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

std::string quote(std::string_view text) { return escape_text(text, true); }

std::string quote_key(const char *key) {
  std::string_view k = key != nullptr ? key : "";
  // Bytes that are not UTF-8, and C1 controls, make a key need quotes too.
  const bool plain = !k.empty() && printable(k) == k && std::none_of(k.begin(), k.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == '"' || c == ':' || c == '\\';
  });
  return plain ? std::string(k) : quote(k);
}

void require_file_path(const std::string &path) {
  if (path.empty()) throw Failure("the file name is empty");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    throw Failure(quote(path) + " is a directory");
}

namespace {
// Standard input is held on disk for as long as a command runs; past this
// it cannot be a property file the library would load anyway.
constexpr uint64_t kMaxInputBytes = uint64_t{1} << 31;
}  // namespace

InputFile::InputFile(const std::string &path) : path_(path), shown_(quote(path)) {
  if (path != "-") {
    require_file_path(path);
    return;
  }
  shown_ = "standard input";
  const char *tmp = std::getenv("TMPDIR");
  std::string name = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                     "/tolva-stdin.XXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd < 0) throw Failure("cannot make a scratch file in " + quote(name) + ": " + std::strerror(errno));
  path_ = name;
  scratch_ = true;
  char buf[1 << 16];
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw Failure(std::string("cannot read standard input: ") + std::strerror(error));
    }
    total += static_cast<uint64_t>(n);
    if (total > kMaxInputBytes) {
      ::close(fd);
      throw Failure("standard input: file too large (more than 2 GiB)");
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        const int error = errno;
        ::close(fd);
        throw Failure("cannot write the scratch file " + quote(name) + ": " + std::strerror(error));
      }
      done += w;
    }
  }
  ::close(fd);
}

InputFile::~InputFile() {
  if (scratch_) ::unlink(path_.c_str());
}

namespace {

struct LocaleFree {
  void operator()(locale_t l) const noexcept { freelocale(l); }
};

// Makes a UTF-8 locale current on this thread for as long as it lives, so
// that widths do not depend on the user's locale (the cells are UTF-8, or
// escaped to ASCII).
class Utf8Locale {
 public:
  Utf8Locale() {
    static const std::unique_ptr<std::remove_pointer_t<locale_t>, LocaleFree> utf8(
        newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr)));
    if (utf8) previous_ = uselocale(utf8.get());
  }
  ~Utf8Locale() {
    if (previous_ != static_cast<locale_t>(nullptr)) uselocale(previous_);
  }
  Utf8Locale(const Utf8Locale &) = delete;
  Utf8Locale &operator=(const Utf8Locale &) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(nullptr);
};

}  // namespace

size_t display_width(std::string_view text) {
  Utf8Locale utf8;
  const std::string s(text);
  const size_t n = std::mbstowcs(nullptr, s.c_str(), 0);
  if (n == static_cast<size_t>(-1)) return text.size();
  std::vector<wchar_t> wide(n + 1);
  std::mbstowcs(wide.data(), s.c_str(), wide.size());
  size_t width = 0;
  for (size_t i = 0; i < n; ++i) {
    const int w = ::wcwidth(wide[i]);
    width += w < 0 ? 1 : static_cast<size_t>(w);
  }
  return width;
}

void print_table(const std::vector<std::vector<std::string>> &rows) {
  std::vector<std::vector<size_t>> cell_width;
  std::vector<size_t> width;
  for (const auto &row : rows) {
    auto &widths = cell_width.emplace_back();
    for (size_t i = 0; i < row.size(); ++i) {
      widths.push_back(display_width(row[i]));
      if (width.size() <= i) width.push_back(0);
      width[i] = std::max(width[i], widths.back());
    }
  }
  for (size_t r = 0; r < rows.size(); ++r) {
    const auto &row = rows[r];
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line.append(width[i] - cell_width[r][i] + 2, ' ');
    }
    std::printf("%s\n", line.c_str());
  }
}

}  // namespace tolva_cli

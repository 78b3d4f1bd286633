// runtime/format.cc - turning the arguments of a message format into texts
// and filling the texts into the format.
//
// Arguments are paired with placeholders by number, as printf pairs
// positional arguments, so formats whose numbers stand out of order (the
// translated texts of some messages) still take their arguments right.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zel/except.h>
#include <zel/memory.h>
#include <zel/types.h>

#include "runtime/internal.h"

namespace zel::rt {
namespace {

enum class ArgClass { none, integer, string };

struct Placeholder {
  std::size_t begin;   // index of the "%"
  std::size_t end;     // one past the conversion letter
  uint32_t number;     // 1-based; 0 when the digits give none
  char letter;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

ArgClass class_of(char letter) {
  switch (letter) {
    case 'd': case 'o': case 'u': case 'x': case 'X':
      return ArgClass::integer;
    case 's':
      return ArgClass::string;
    default:
      return ArgClass::none;
  }
}

// Parses a placeholder at format[at] == '%' (not "%%"). Returns nullopt when
// no "$" and letter follow the digits and points.
std::optional<Placeholder> parse_placeholder(std::string_view format, std::size_t at,
                                             uint32_t position) {
  std::size_t i = at + 1;
  // The number is the leading digits; more than the format could ever use
  // is capped so that it cannot wrap.
  uint64_t number = 0;
  bool has_digits = false;
  while (i < format.size() && is_digit(format[i])) {
    has_digits = true;
    if (number < UINT32_MAX) number = number * 10 + static_cast<uint64_t>(format[i] - '0');
    ++i;
  }
  while (i < format.size() && (is_digit(format[i]) || format[i] == '.')) ++i;
  if (i + 1 >= format.size() || format[i] != '$') return std::nullopt;
  char letter = format[i + 1];
  if (number > UINT32_MAX) number = UINT32_MAX;
  return Placeholder{at, i + 2, has_digits ? static_cast<uint32_t>(number) : position,
                     letter};
}

std::string errno_text(int err) {
  const char *text = strerrordesc_np(err);
  if (text != nullptr) return text;
  return "errno=" + std::to_string(err);
}

// Releases a list of texts built here; used while out is not yet filled.
struct TextArray {
  char **items = nullptr;
  uint32_t count = 0;
  TextArray() = default;
  TextArray(const TextArray &) = delete;
  TextArray &operator=(const TextArray &) = delete;
  ~TextArray() {
    if (items == nullptr) return;
    for (uint32_t i = 0; i < count; ++i) rt_free(items[i]);
    rt_free(items);
  }
};

}  // namespace
}  // namespace zel::rt

using namespace zel::rt;

extern "C" {

ZEL_API int rt_format_args(const char *format, va_list args, rt_StringList *out) {
  // errno as the caller left it, before anything here can change it.
  const int saved_errno = errno;
  if (format == nullptr || out == nullptr) return -1;
  std::string_view text(format);

  // By number (index number - 1): the class of argument it takes.
  std::vector<ArgClass> classes;
  uint32_t position = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 1 < text.size() && text[i + 1] == '%') {
      ++i;
      continue;
    }
    ++position;
    std::optional<Placeholder> p = parse_placeholder(text, i, position);
    if (!p) return -1;
    ArgClass cls = class_of(p->letter);
    // A number beyond the count of placeholders must leave a gap.
    if (cls == ArgClass::none || p->number == 0 || p->number > text.size()) return -1;
    if (classes.size() < p->number) classes.resize(p->number, ArgClass::none);
    ArgClass &slot = classes[p->number - 1];
    if (slot != ArgClass::none && slot != cls) return -1;
    slot = cls;
    i = p->end - 1;
  }
  for (ArgClass cls : classes)
    if (cls == ArgClass::none) return -1;

  // Texts first, so that nothing is allocated from the runtime's heap until
  // every argument was read.
  std::vector<std::string> texts;
  texts.reserve(classes.size());
  for (ArgClass cls : classes) {
    if (cls == ArgClass::integer) {
      texts.push_back(std::to_string(static_cast<uint32_t>(va_arg(args, int))));
    } else {
      const char *s = va_arg(args, const char *);
      if (s == nullptr)
        texts.emplace_back("(null)");
      else if (std::strcmp(s, "$errno") == 0)
        texts.push_back(errno_text(saved_errno));
      else
        texts.emplace_back(s);
    }
  }
  if (texts.empty()) {
    *out = rt_StringList{0, 0, nullptr};
    return 0;
  }
  TextArray array;
  array.items = static_cast<char **>(rt_calloc(texts.size(), sizeof(char *)));
  for (const std::string &t : texts) array.items[array.count++] = rt_strdup(t.c_str());
  *out = rt_StringList{array.count, array.count, array.items};
  array.items = nullptr;
  return 0;
}

ZEL_API char *rt_format_message(const char *format, const rt_StringList *texts) {
  if (format == nullptr) return rt_strdup("");
  std::string_view text(format);
  uint32_t count = 0;
  char *const *items = nullptr;
  if (texts != nullptr && texts->buffer != nullptr) {
    count = texts->length;
    items = static_cast<char *const *>(texts->buffer);
  }
  std::string result;
  result.reserve(text.size());
  uint32_t position = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = text.find('%', i);
    if (next == std::string_view::npos) {
      result.append(text.substr(i));
      break;
    }
    result.append(text.substr(i, next - i));
    if (next + 1 < text.size() && text[next + 1] == '%') {
      result.push_back('%');
      i = next + 2;
      continue;
    }
    std::optional<Placeholder> p = parse_placeholder(text, next, position + 1);
    if (!p || !is_letter(p->letter)) {
      result.push_back('%');
      i = next + 1;
      continue;
    }
    ++position;
    if (p->number >= 1 && p->number <= count) {
      const char *item = items[p->number - 1];
      result.append(item != nullptr ? item : "(null)");
    } else {
      result.append(text.substr(p->begin, p->end - p->begin));
    }
    i = p->end;
  }
  return rt_strdup(result.c_str());
}

}  // extern "C"

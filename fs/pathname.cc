// fs/pathname.cc - fixed-capacity path buffers extended in place.
//
// Every write into a buffer is measured first. A result that would not fit
// is refused before a byte changes, because a path cut short at the
// capacity would quietly name another file (or directory) than the one the
// caller built.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <tolva/frame.h>
#include <tolva/fs.h>
#include <zel/memory.h>

#include "frame/raise.h"

namespace tolva::fs {
namespace {

constexpr std::size_t kCapacity = 1024;
constexpr const char *kTooLongType = "ZEL_Tolva2::ExTolvaException";
constexpr const char *kTooLongText = "The path name %1$s is too long.\n";

struct BlockFree {
  void operator()(char *block) const noexcept { rt_free(block); }
};
using Owned = std::unique_ptr<char, BlockFree>;

// The text held in a buffer. A buffer someone filled without a terminator
// counts as full, so nothing is appended to it and nothing reads past it.
std::size_t held_length(const char *buffer) {
  return ::strnlen(buffer, kCapacity);
}

[[noreturn]] void refuse(std::string_view head, std::string_view tail = {}) {
  std::string whole;
  whole.reserve(head.size() + tail.size());
  whole.append(head).append(tail);
  vaMThrow(kTooLongType, nullptr, 0, kTooLongText, whole.c_str());
}

// Appends the separator (when asked) and tail at offset used of buffer, or
// refuses when they would not fit with the terminator; on refusal the
// buffer is unchanged.
void put_at(char *buffer, std::size_t used, bool separator,
            std::string_view tail) {
  const std::size_t extra = (separator ? 1 : 0) + tail.size();
  if (used >= kCapacity || extra > kCapacity - 1 - used) {
    refuse(std::string_view(buffer, used),
           std::string(separator ? "/" : "").append(tail));
  }
  char *at = buffer + used;
  if (separator) {
    *at++ = '/';
  }
  if (!tail.empty()) {
    std::memcpy(at, tail.data(), tail.size());
  }
  at[tail.size()] = '\0';
}

bool fits(std::size_t length) { return length < kCapacity; }

}  // namespace
}  // namespace tolva::fs

using tolva::fs::held_length;
using tolva::fs::kCapacity;

TOLVA_API int32_t pathname_max_length(void) {
  return static_cast<int32_t>(kCapacity);
}

TOLVA_API int32_t pathname_max_component_length(void) {
  return static_cast<int32_t>(kCapacity);
}

TOLVA_API pathname pathname_new(void) {
  return static_cast<char *>(rt_calloc(kCapacity, 1));
}

TOLVA_API pathname pathname_clone(const char *path) {
  if (path == nullptr) {
    tolva::raise(32);
  }
  const std::string_view text(path);
  if (!tolva::fs::fits(text.size())) {
    tolva::fs::refuse(text);
  }
  pathname copy = pathname_new();
  std::memcpy(copy, text.data(), text.size());
  return copy;
}

TOLVA_API pathname pathname_clone_and_append(const char *path,
                                             const char *name) {
  tolva::fs::Owned copy(pathname_clone(path));
  pathname_append(copy.get(), name);
  return copy.release();
}

TOLVA_API void pathname_delete(pathname p) { rt_free(p); }

TOLVA_API void pathname_append(pathname p, const char *name) {
  if (p == nullptr) {
    tolva::raise(33);
  }
  const std::size_t used = held_length(p);
  const bool needs_separator = used == 0 || p[used - 1] != '/';
  if (name == nullptr) {
    // The separator goes in before the NULL name is noticed, as callers
    // have always seen; but only when it fits.
    if (needs_separator && tolva::fs::fits(used + 1)) {
      tolva::fs::put_at(p, used, true, {});
    }
    tolva::raise(33);
  }
  // Measured as one piece, so that a refusal leaves no stray separator.
  tolva::fs::put_at(p, used, needs_separator, name);
}

TOLVA_API const char *pathname_get_name(const char *path) {
  if (path == nullptr) {
    return nullptr;
  }
  const std::string_view text(path);
  // A forward slash wins even when a backslash comes after it.
  std::size_t at = text.rfind('/');
  if (at == std::string_view::npos) {
    at = text.rfind('\\');
  }
  return at == std::string_view::npos ? path : path + at + 1;
}

TOLVA_API void pathname_append_separator(pathname p) {
  if (p == nullptr) {
    return;
  }
  tolva::fs::put_at(p, held_length(p), true, {});
}

TOLVA_API void pathname_remove_separator(pathname p) {
  if (p == nullptr) {
    return;
  }
  std::size_t used = held_length(p);
  if (used == kCapacity) {
    // Unterminated: nothing to shorten safely.
    return;
  }
  while (used > 1 && p[used - 1] == '/') {
    p[--used] = '\0';
  }
}

TOLVA_API char *pathname_build_filename(const char *first, const char *second,
                                        const char *third) {
  if (first == nullptr || second == nullptr || third == nullptr) {
    return nullptr;
  }
  const std::string_view parts[] = {first, second, third};
  std::size_t total = 1;
  for (const std::string_view part : parts) {
    total += part.size();
  }
  char *joined = static_cast<char *>(rt_calloc(total, 1));
  char *at = joined;
  for (const std::string_view part : parts) {
    std::memcpy(at, part.data(), part.size());
    at += part.size();
  }
  return joined;
}

// frame/raise.h - how the library raises its catalogued errors.
//
//   tolva::raise(36, key);                    // std::string_view key
//   tolva::raise(19, path, count, errno);     // const char *, int32_t, int
//
// raise(N, args...) raises message N of Tolva2Catalog through the runtime:
// catalog name Tolva2Catalog[0], number N, default text Tolva2Catalog[N] and
// the arguments its placeholders name, in the order of their numbers. The
// two slots are read at the moment of the raise, so a program that replaced
// a slot sees its own text raised. Never build message texts at the raising
// site.
//
// Arguments travel through C varargs, so only what a placeholder can take
// is accepted (checked at compile time):
//  - strings for %N$s: const char * / char * (NULL shows as "(null)"),
//    string literals, std::string and std::string_view (copied into a
//    NUL-terminated temporary that lives until the runtime has taken its own
//    copy);
//  - integers for %N$d / %N$u: any integer type of at most 32 bits other
//    than bool and the character types, passed as int32_t (an unsigned value
//    keeps its bits). Wider integers must be narrowed by the caller, who
//    knows whether the value fits.
//
// The raise unwinds as zel::Exception to the nearest try frame; it never
// returns. Raising a number outside 1..187 is a bug in the library and
// aborts.
#ifndef TOLVA_FRAME_RAISE_H
#define TOLVA_FRAME_RAISE_H

#include <tolva/frame.h>
#include <zel/except.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>

namespace tolva {
namespace detail {

template <class T>
inline constexpr bool is_raise_string =
    std::is_same_v<T, const char *> || std::is_same_v<T, char *> ||
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
    std::is_same_v<T, std::nullptr_t>;

template <class T>
inline constexpr bool is_raise_integer =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, signed char> && !std::is_same_v<T, unsigned char> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t> && sizeof(T) <= sizeof(int32_t);

template <class T>
inline constexpr bool is_raise_arg =
    is_raise_string<std::decay_t<T>> || is_raise_integer<std::decay_t<T>>;

// What stays alive for the duration of the call: a pointer for texts that
// already end in NUL, an owned copy for a view, the integer itself.
template <class T>
auto hold(const T &arg) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, std::string_view>) {
    return std::string(arg);
  } else if constexpr (std::is_same_v<D, std::string>) {
    return arg.c_str();
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    return static_cast<const char *>(nullptr);
  } else if constexpr (is_raise_string<D>) {
    return static_cast<const char *>(arg);
  } else {
    return static_cast<int32_t>(arg);
  }
}

inline const char *pass(const std::string &held) { return held.c_str(); }
inline const char *pass(const char *held) { return held; }
inline int32_t pass(int32_t held) { return held; }

template <class... Held>
[[noreturn]] void throw_held(int32_t number, const Held &...held) {
  if (number <= 0 || number >= TOLVA_CATALOG_SIZE) {
    std::abort();
  }
  rt_throw_catalog(Tolva2Catalog[0], number, Tolva2Catalog[number], pass(held)...);
}

}  // namespace detail

template <class... Args>
[[noreturn]] void raise(int32_t number, const Args &...args) {
  static_assert((detail::is_raise_arg<Args> && ...),
                "a raise argument must be a string or an integer of at most "
                "32 bits");
  detail::throw_held(number, detail::hold(args)...);
}

}  // namespace tolva

#endif  // TOLVA_FRAME_RAISE_H

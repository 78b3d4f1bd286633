// records/length.cc - byte counts held as thousands and units, and the
// time stamp text.
//
// Counts are kept in two 32-bit halves so that code written for 32-bit
// amounts can add to them; the halves are unsigned, so every step wraps
// rather than overflowing into undefined behaviour.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <tolva/records.h>
#include <zel/memory.h>

namespace tolva::records {
namespace {

// 2^32 - 1 twice, three-digit units and a newline fit with room to spare.
constexpr std::size_t kTextSize = 32;

uint32_t read_decimal(const char *text) {
  if (text == nullptr) {
    return 0;
  }
  // Out-of-range texts saturate in strtol; only the low 32 bits are kept,
  // as a 32-bit field can hold no more.
  return static_cast<uint32_t>(std::strtol(text, nullptr, 10));
}

int64_length *allocate() {
  return static_cast<int64_length *>(rt_calloc(1, sizeof(int64_length)));
}

}  // namespace
}  // namespace tolva::records

TOLVA_API int64_length *int64_length_new(void) {
  return tolva::records::allocate();
}

TOLVA_API int64_length *int64_length_new2(const char *thousands,
                                          const char *units) {
  int64_length *length = tolva::records::allocate();
  length->thousands = tolva::records::read_decimal(thousands);
  length->units = tolva::records::read_decimal(units);
  return length;
}

TOLVA_API int64_length *int64_length_clone(const int64_length *length) {
  if (length == nullptr) {
    return nullptr;
  }
  int64_length *copy = tolva::records::allocate();
  *copy = *length;
  return copy;
}

TOLVA_API int int64_length_equal(const int64_length *a,
                                 const int64_length *b) {
  if (a == nullptr || b == nullptr) {
    return a == b ? 1 : 0;
  }
  return a->thousands == b->thousands && a->units == b->units ? 1 : 0;
}

TOLVA_API void int64_length_add(int64_length *length, int32_t amount) {
  if (length == nullptr) {
    return;
  }
  // Division truncates toward zero, so for a non-negative amount the
  // remainder is 0..999 and one carry is always enough.
  const int32_t whole = amount / 1000;
  const int32_t rest = amount - whole * 1000;
  length->thousands += static_cast<uint32_t>(whole);
  // Summed wide and signed: a negative amount then leaves units below zero
  // (wrapped in the field) instead of faking a carry.
  int64_t units = static_cast<int64_t>(length->units) + rest;
  if (units >= 1000) {
    units -= 1000;
    length->thousands += 1;
  }
  length->units = static_cast<uint32_t>(units);
}

TOLVA_API void int64_length_delete(int64_length *length) { rt_free(length); }

TOLVA_API char *int64_length_to_string(const int64_length *length) {
  if (length == nullptr) {
    return nullptr;
  }
  char *text =
      static_cast<char *>(rt_calloc(tolva::records::kTextSize, 1));
  std::snprintf(text, tolva::records::kTextSize, "%lu%03lu\n",
                static_cast<unsigned long>(length->thousands),
                static_cast<unsigned long>(length->units));
  return text;
}

TOLVA_API uint32_t time_to_string(char *buffer, uint32_t size,
                                  const time_t *time) {
  if (buffer == nullptr || time == nullptr || size == 0) {
    return 0;
  }
  // localtime_r writes into our own record, so concurrent callers never
  // share the C library's static one; tzset first, because localtime_r
  // need not look at a TZ that changed since the last call.
  ::tzset();
  std::tm local{};
  if (::localtime_r(time, &local) == nullptr) {
    buffer[0] = '\0';
    return 0;
  }
  const std::size_t written =
      std::strftime(buffer, size, "%Y/%m/%d %H:%M:%S ", &local);
  if (written == 0) {
    // strftime leaves the buffer's content unspecified when it fails.
    buffer[0] = '\0';
  }
  return static_cast<uint32_t>(written);
}

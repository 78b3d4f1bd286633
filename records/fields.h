// records/fields.h - an entry's keys read in one scan, for the walks over
// every entry of a long table of contents, where a lookup per key (each a
// scan of the entry) adds up.
#ifndef TOLVA_RECORDS_FIELDS_H
#define TOLVA_RECORDS_FIELDS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include <tolva/types.h>
#include <zel/types.h>

namespace tolva::records {

// found[i] is the first property of list whose key is keys[i], or nullptr
// (the same property a getter would read). A NULL list is empty. Inline:
// the receive library reads its tables with it too.
inline void first_of(const Properties *list, const char *const *keys, const Property **found,
                     std::size_t count) noexcept {
  for (std::size_t k = 0; k < count; ++k) found[k] = nullptr;
  if (list == nullptr || list->buffer == nullptr) return;
  const auto *entries = static_cast<const Property *>(list->buffer);
  std::size_t left = count;
  for (uint32_t i = 0; i < list->length && left > 0; ++i) {
    // A NULL key reads as "", which no key asked for is.
    const char *key = entries[i].key != nullptr ? entries[i].key : "";
    for (std::size_t k = 0; k < count; ++k) {
      if (found[k] == nullptr && key[0] == keys[k][0] && std::strcmp(key, keys[k]) == 0) {
        found[k] = &entries[i];
        --left;
        break;
      }
    }
  }
}

// Whether the property holds a value of type tc (what a getter checks).
inline bool holds(const Property *p, const rt_typecode *tc) noexcept {
  return p->value.type == tc || rt_typecode_equal(p->value.type, nullptr, tc) != 0;
}

// The storage of p when it holds a value of type tc, else nullptr: the
// caller then asks the getter, which gives the default or raises.
inline const void *storage_of(const Property *p, const rt_typecode *tc) noexcept {
  return p != nullptr && p->value.value != nullptr && holds(p, tc) ? p->value.value : nullptr;
}

// The "size" and "offset" of a segment entry (0 when absent), when reading
// its fields as segment_from_properties does would not raise; nullopt when
// it would (a required key missing, a value of another type): the caller
// then takes the raising path.
struct Extent {
  int32_t size = 0;
  int32_t offset = 0;
};
std::optional<Extent> readable_extent(const Properties *entry) noexcept;

}  // namespace tolva::records

#endif  // TOLVA_RECORDS_FIELDS_H

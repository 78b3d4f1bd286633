// records/fields.h - an entry's keys read in one scan, for the walks over
// every entry of a long table of contents, where a lookup per key (each a
// scan of the entry) adds up.
#ifndef TOLVA_RECORDS_FIELDS_H
#define TOLVA_RECORDS_FIELDS_H

#include <cstddef>
#include <cstdint>
#include <optional>

#include <tolva/types.h>

namespace tolva::records {

// found[i] is the first property of list whose key is keys[i], or nullptr
// (the same property a getter would read). A NULL list is empty.
void first_of(const Properties *list, const char *const *keys, const Property **found,
              std::size_t count) noexcept;

// Whether the property holds a value of type tc (what a getter checks).
bool holds(const Property *p, const rt_typecode *tc) noexcept;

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

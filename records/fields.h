// records/fields.h - an entry's keys read in one scan, for the walks over
// every entry of a long table of contents, where a lookup per key (each a
// scan of the entry) adds up.
#ifndef TOLVA_RECORDS_FIELDS_H
#define TOLVA_RECORDS_FIELDS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <tolva/records.h>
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

// The fields of a segment entry that a segment record reads.
struct SegmentFields {
  const char *id = "", *version = "";  // never NULL
  const char *location = nullptr;      // NULL: none
  int32_t size = 0, offset = 0;        // 0 when absent
  bool has_size = false;
};

// What a segment record reads of an entry, with the type it reads each
// key as, in its order: id and version first, both required, then
// location, size and offset. A key variable set to NULL reads as "", as
// for the getters. One table for every reader of entries: decoded ones
// here, the gateway's scan of encoded ones.
enum class FieldType : uint8_t { kString, kLong, kOctets, kBoolean };
inline constexpr std::size_t kSegmentFieldCount = 12;
enum SegmentField : std::size_t { kFieldId, kFieldVersion, kFieldLocation, kFieldSize, kFieldOffset };
inline constexpr FieldType kSegmentFieldTypes[kSegmentFieldCount] = {
    FieldType::kString,  FieldType::kString,  FieldType::kString,  FieldType::kLong,
    FieldType::kLong,    FieldType::kLong,    FieldType::kLong,    FieldType::kOctets,
    FieldType::kBoolean, FieldType::kBoolean, FieldType::kBoolean, FieldType::kBoolean};
struct SegmentFieldKeys {
  const char *key[kSegmentFieldCount];
};
inline SegmentFieldKeys segment_field_keys() noexcept {
  const auto k = [](const char *key) { return key != nullptr ? key : ""; };
  return {{k(SEGMENT_ID_KEY), k(SEGMENT_VERSION_KEY), k(SEGMENT_LOCATION_KEY), k(SEGMENT_SIZE_KEY),
           k(SEGMENT_OFFSET_KEY), k(SEGMENT_CTIME_KEY), k(SEGMENT_MTIME_KEY),
           k(SEGMENT_CHECKSUM_KEY), k(SEGMENT_DISPOSABLE_KEY), k(SEGMENT_IS_RESULT_KEY),
           k(SEGMENT_IS_COLLECTION_KEY), k(SEGMENT_DELETE_AT_SOURCE_KEY)}};
}

// Reads in one scan what segment_from_properties reads of entry. False when
// reading it that way would raise (a required key missing, a value of
// another type): the caller then takes the raising path. Inline: the
// gateway reads the tables it loads and is sent with it too.
inline bool segment_fields(const Properties *entry, SegmentFields &out) noexcept {
  const auto type_of = [](FieldType t) -> const rt_typecode * {
    switch (t) {
      case FieldType::kString: return &TC_string;
      case FieldType::kLong: return &TC_long;
      case FieldType::kOctets: return &rt_tc_OctetList;
      case FieldType::kBoolean: break;
    }
    return &TC_boolean;
  };
  const SegmentFieldKeys keys = segment_field_keys();
  const Property *found[kSegmentFieldCount];
  first_of(entry, keys.key, found, kSegmentFieldCount);
  if (found[kFieldId] == nullptr || found[kFieldVersion] == nullptr) return false;
  for (std::size_t i = 0; i < kSegmentFieldCount; ++i)
    if (found[i] != nullptr && !holds(found[i], type_of(kSegmentFieldTypes[i]))) return false;
  // As the getters with a default read them: no storage is the default.
  const auto stored = [](const Property *p, auto value) {
    if (p != nullptr && p->value.value != nullptr) std::memcpy(&value, p->value.value, sizeof value);
    return value;
  };
  out.id = stored(found[kFieldId], static_cast<const char *>(nullptr));
  out.version = stored(found[kFieldVersion], static_cast<const char *>(nullptr));
  if (out.id == nullptr) out.id = "";
  if (out.version == nullptr) out.version = "";
  out.location = stored(found[kFieldLocation], static_cast<const char *>(nullptr));
  out.has_size = found[kFieldSize] != nullptr;
  out.size = stored(found[kFieldSize], int32_t{0});
  out.offset = stored(found[kFieldOffset], int32_t{0});
  return true;
}

}  // namespace tolva::records

#endif  // TOLVA_RECORDS_FIELDS_H

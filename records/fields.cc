#include "records/fields.h"

#include <cstring>
#include <iterator>

#include <tolva/records.h>
#include <zel/types.h>

namespace tolva::records {

std::optional<Extent> readable_extent(const Properties *entry) noexcept {
  // What segment_from_properties reads, with the type it reads it as; the
  // first two are required.
  const struct {
    const char *key;
    const rt_typecode *tc;
  } kFields[] = {
      {SEGMENT_ID_KEY, &TC_string},          {SEGMENT_VERSION_KEY, &TC_string},
      {SEGMENT_LOCATION_KEY, &TC_string},    {SEGMENT_SIZE_KEY, &TC_long},
      {SEGMENT_OFFSET_KEY, &TC_long},        {SEGMENT_CTIME_KEY, &TC_long},
      {SEGMENT_MTIME_KEY, &TC_long},         {SEGMENT_CHECKSUM_KEY, &rt_tc_OctetList},
      {SEGMENT_DISPOSABLE_KEY, &TC_boolean}, {SEGMENT_IS_RESULT_KEY, &TC_boolean},
      {SEGMENT_IS_COLLECTION_KEY, &TC_boolean}, {SEGMENT_DELETE_AT_SOURCE_KEY, &TC_boolean},
  };
  constexpr std::size_t n = std::size(kFields);
  const char *keys[n];
  for (std::size_t k = 0; k < n; ++k) keys[k] = kFields[k].key;
  const Property *found[n];
  first_of(entry, keys, found, n);
  if (found[0] == nullptr || found[1] == nullptr) return std::nullopt;
  for (std::size_t k = 0; k < n; ++k)
    if (found[k] != nullptr && !holds(found[k], kFields[k].tc)) return std::nullopt;
  // As the getters with a default read them: no storage is the default.
  auto value = [](const Property *p) {
    int32_t v = 0;
    if (p != nullptr && p->value.value != nullptr) std::memcpy(&v, p->value.value, sizeof v);
    return v;
  };
  return Extent{value(found[3]), value(found[4])};
}

}  // namespace tolva::records

// records/toc_file.cc - the toc file of a distribution and the entries of
// its table of contents: one place that knows their keys, for the tools
// that write them and for everything that reads them back.

#include <cstdint>

#include <tolva/properties.h>
#include <tolva/records.h>
#include <zel/types.h>

// Null stands for a missing list as well as for a list without the key, so a caller cannot tell
// the two apart.
TOLVA_API PropertiesList *toc_file_entries(Properties *list) {
  return list == nullptr ? nullptr : properties_get_properties_list2(list, JOB_TOC_KEY, nullptr);
}

// The id sits under the same key that each entry uses for its own, one level up: here it is looked
// up in the file's list, not in an entry.
TOLVA_API const char *toc_file_id(Properties *list) {
  return list == nullptr ? nullptr : properties_get_string2(list, SEGMENT_ID_KEY, nullptr);
}

TOLVA_API void toc_file_init(Properties *list, const char *id, const PropertiesList *entries) {
  properties_put_string_dup(list, SEGMENT_ID_KEY, id);
  properties_put_properties_list_dup(list, JOB_TOC_KEY, entries);
}

// Id and version are the two keys segment_from_properties reads without a default, so both are
// written here. Creation time and the flags are left out and read back as 0.
TOLVA_API void segment_entry_init(Properties *entry, const char *id, const char *version,
                                  int32_t size, const char *location,
                                  const rt_OctetList *checksum) {
  properties_put_string_dup(entry, SEGMENT_ID_KEY, id);
  properties_put_string_dup(entry, SEGMENT_VERSION_KEY, version);
  properties_put_long_dup(entry, SEGMENT_SIZE_KEY, size);
  properties_put_long_dup(entry, SEGMENT_OFFSET_KEY, 0);
  properties_put_string_dup(entry, SEGMENT_LOCATION_KEY, location);
  // Without a checksum the key stays absent, and the segment's checksum field reads back as null.
  if (checksum != nullptr) properties_put_OctetList_dup(entry, SEGMENT_CHECKSUM_KEY, checksum);
}

// An entry that skips this call reads back with mtime 0. The mode is not copied into a segment's
// fields, so a reader has to take it from the list.
TOLVA_API void segment_entry_put_file(Properties *entry, int32_t mode, int32_t mtime) {
  properties_put_long_dup(entry, SEGMENT_MODE_KEY, mode);
  properties_put_long_dup(entry, SEGMENT_MTIME_KEY, mtime);
}

// None of these three keys is copied into a segment's fields either.
TOLVA_API void segment_entry_put_part(Properties *entry, const char *join, int32_t part,
                                      int32_t parts) {
  properties_put_string_dup(entry, SEGMENT_JOIN_KEY, join);
  properties_put_long_dup(entry, SEGMENT_PART_KEY, part);
  properties_put_long_dup(entry, SEGMENT_PARTS_KEY, parts);
}

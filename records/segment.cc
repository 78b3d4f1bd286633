// records/segment.cc - the segment, a typed view of one TOC entry.
//
// A segment points into the list it was read from instead of copying texts,
// so that a TOC of many segments costs one list; only the scalars are
// copies. Every key is read through its exported variable at the moment it
// is needed.

#include <tolva/properties.h>
#include <tolva/records.h>
#include <tolva/types.h>
#include <zel/memory.h>
#include <zel/types.h>

#include "records/owned.h"

namespace tolva::records {
namespace {

// The order of the reads is part of the contract: of two bad keys, the one
// read first is the one reported.
void read_fields(segment &seg, const Properties *list) {
  seg.id = properties_get_string(list, SEGMENT_ID_KEY);
  seg.version = properties_get_string(list, SEGMENT_VERSION_KEY);
  seg.location = properties_get_string2(list, SEGMENT_LOCATION_KEY, nullptr);
  seg.size = properties_get_long2(list, SEGMENT_SIZE_KEY, 0);
  seg.offset = properties_get_long2(list, SEGMENT_OFFSET_KEY, 0);
  seg.ctime = properties_get_long2(list, SEGMENT_CTIME_KEY, 0);
  seg.mtime = properties_get_long2(list, SEGMENT_MTIME_KEY, 0);
  seg.checksum =
      properties_get_OctetList2(list, SEGMENT_CHECKSUM_KEY, nullptr);
  seg.disposable = properties_get_boolean2(list, SEGMENT_DISPOSABLE_KEY, 0);
  seg.is_result = properties_get_boolean2(list, SEGMENT_IS_RESULT_KEY, 0);
  seg.is_collection =
      properties_get_boolean2(list, SEGMENT_IS_COLLECTION_KEY, 0);
  seg.del_at_src =
      properties_get_boolean2(list, SEGMENT_DELETE_AT_SOURCE_KEY, 0);
}

// A segment over a list that it owns once the call returns. While the
// fields are read the copy is still ours, so a bad key releases it.
segment *over_copy(OwnedProperties copy) {
  segment *seg = segment_from_properties(copy.get());
  copy.release();
  return seg;
}

}  // namespace
}  // namespace tolva::records

TOLVA_API segment *segment_new(void) {
  return tolva::records::new_record<segment>().release();
}

TOLVA_API segment *segment_from_properties(Properties *list) {
  if (list == nullptr) {
    return nullptr;
  }
  // Until every field has been read the record is ours alone; the list is
  // the caller's either way until we hand the record out.
  auto seg = tolva::records::new_record<segment>();
  seg->properties = list;
  tolva::records::read_fields(*seg, list);
  return seg.release();
}

TOLVA_API segment *segment_new_from_properties(const Properties *list) {
  if (list == nullptr) {
    return nullptr;
  }
  return tolva::records::over_copy(
      tolva::records::OwnedProperties(properties_clone(list)));
}

TOLVA_API segment *segment_clone(const segment *seg) {
  // Only the list travels: found and owned_buffer describe the source's
  // place on this endpoint, not the segment.
  return tolva::records::over_copy(
      tolva::records::OwnedProperties(properties_clone(seg->properties)));
}

TOLVA_API void segment_delete(segment *seg) {
  if (seg == nullptr) {
    return;
  }
  if (seg->properties != nullptr) {
    properties_delete(seg->properties);
    rt_free(seg->properties);
  }
  rt_free(seg->owned_buffer);
  rt_free(seg);
}

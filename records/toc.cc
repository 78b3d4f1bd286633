// records/toc.cc - the table of contents: a PropertiesList with one
// segment made over each of its elements.
//
// A toc's segments do not own their lists (they are elements of the toc's
// list), so they are released with rt_free alone, never with
// segment_delete.

#include <cstdint>
#include <memory>

#include <tolva/properties.h>
#include <tolva/records.h>
#include <tolva/types.h>
#include <zel/memory.h>
#include <zel/types.h>

#include "records/owned.h"
#include "records/toc_view.h"

namespace tolva::records {
namespace {

// A toc under construction. When a segment raises, the segments made so far
// and the record go with it; the list is left to whoever owns it.
using Shell = TocView;

// Element i, or none past the end: a clone keeps its source's count even if
// the source's list has since lost entries, and must not read beyond it.
Properties *element(PropertiesList *list, int32_t i) {
  if (static_cast<uint32_t>(i) >= list->length || list->buffer == nullptr) {
    return nullptr;
  }
  return static_cast<Properties *>(list->buffer) + i;
}

int32_t length_of(const PropertiesList *list) {
  return static_cast<int32_t>(list->length);
}

toc *build(PropertiesList *list, int32_t count) {
  Shell t(new_record<toc>().release());
  t->list = list;
  t->count = count;
  if (count > 0) {
    t->segments = static_cast<segment **>(
        rt_calloc(static_cast<std::size_t>(count), sizeof(segment *)));
    for (int32_t i = 0; i < count; ++i) {
      t->segments[i] = segment_from_properties(element(list, i));
    }
  }
  return t.release();
}

// A toc that owns list once the call returns; until then a raise releases
// the list too.
toc *build_over_copy(OwnedPropertiesList list, int32_t count) {
  toc *t = build(list.get(), count);
  list.release();
  return t;
}

}  // namespace
}  // namespace tolva::records

TOLVA_API toc *toc_from_properties(PropertiesList *list) {
  return tolva::records::build(list, tolva::records::length_of(list));
}

TOLVA_API toc *toc_new_from_properties(const PropertiesList *list) {
  if (list == nullptr) {
    return nullptr;
  }
  return tolva::records::build_over_copy(
      tolva::records::OwnedPropertiesList(properties_list_clone(list)),
      tolva::records::length_of(list));
}

TOLVA_API toc *toc_clone(const toc *source) {
  // found and found_count say what the lookup did for the source; the clone
  // starts unlooked-for, as any new toc does.
  return tolva::records::build_over_copy(
      tolva::records::OwnedPropertiesList(properties_list_clone(source->list)),
      source->count);
}

TOLVA_API void toc_free_buffer(toc *t) {
  if (t == nullptr) {
    return;
  }
  // A toc whose build was cut short has no array yet, or empty slots after
  // the entry that raised.
  if (t->segments != nullptr) {
    for (int32_t i = 0; i < t->count; ++i) {
      segment *seg = t->segments[i];
      if (seg != nullptr) {
        rt_free(seg->owned_buffer);
        rt_free(seg);
      }
    }
  }
  rt_free(t->segments);
}

TOLVA_API void toc_delete(toc *t) {
  if (t == nullptr) {
    return;
  }
  toc_free_buffer(t);
  if (t->list != nullptr) {
    rt_free_generic(t->list,
                    &TC_ZEL_Tolva2__sequence_Properties_PropertiesList);
    rt_free(t->list);
  }
  rt_free(t);
}

// tests/heap_lists.h - owners for heap property lists in tests.
#ifndef TOLVA_TESTS_HEAP_LISTS_H
#define TOLVA_TESTS_HEAP_LISTS_H

#include <memory>

#include <tolva/properties.h>
#include <zel/memory.h>

// Properties and PropertiesList are one C type, so each needs its own deleter.
struct HeapListDeleter {
  void operator()(Properties *list) const {
    properties_delete(list);
    rt_free(list);
  }
};
struct HeapListListDeleter {
  void operator()(PropertiesList *list) const {
    properties_list_delete(list);
    rt_free(list);
  }
};
using HeapList = std::unique_ptr<Properties, HeapListDeleter>;
using HeapListList = std::unique_ptr<PropertiesList, HeapListListDeleter>;

#endif  // TOLVA_TESTS_HEAP_LISTS_H

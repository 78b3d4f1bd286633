// tests/list_helpers.h - owners for heap property lists, and a check of
// catalogued errors, shared by the tests.
#ifndef TOLVA_TESTS_LIST_HELPERS_H
#define TOLVA_TESTS_LIST_HELPERS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tolva/properties.h>
#include <zel/except.h>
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

// Runs fn and expects it to raise catalogued message number with key as its
// only argument.
template <class Fn>
void expect_message(int32_t number, const std::string &key, Fn &&fn) {
  try {
    fn();
    ADD_FAILURE() << "message " << number << " was not raised";
  } catch (const zel::Exception &e) {
    EXPECT_EQ(e.number(), number) << e.what();
    EXPECT_EQ(e.catalog(), "Tolva2Catalog");
    EXPECT_EQ(e.arguments(), std::vector<std::string>{key});
  }
}

#endif  // TOLVA_TESTS_LIST_HELPERS_H

// Property lists: lookup, typed getters and putters, removal, comparison,
// matching, copy and the two strengths of release.
//
// Ownership is checked by running under ASan: a value the list should have
// released shows up as a leak, one released twice as a double free.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <tolva/frame.h>
#include <tolva/properties.h>
#include <tolva/types.h>
#include <zel/except.h>
#include <zel/memory.h>
#include <zel/types.h>
#include "list_helpers.h"

// ---- fault injection ---------------------------------------------------------
// libtolva resolves rt_strdup through the dynamic linker, so this definition
// in the test program stands in front of the runtime's. Armed with n, it
// lets n calls through and fails the next one the way the runtime fails
// when memory runs out, then disarms itself.

namespace {
int strdup_calls_until_failure = -1;  // -1: never fail
// Counts every call, the failing one included. PutWhoseKeyCannotBeCopiedChangesNothing compares it
// before and after a put to learn whether the library's calls arrive here.
int strdup_calls_seen = 0;
}  // namespace

// C linkage keeps the name unmangled and default visibility exports it. The dynamic linker needs
// both to bind the library's rt_strdup calls to this definition.
extern "C" __attribute__((visibility("default"))) char *rt_strdup(
    const char *text) {
  using StrdupFn = char *(*)(const char *);
  // RTLD_NEXT searches the objects after this one, so it finds the runtime's function. A plain
  // lookup by name could find this one again and recurse without end. The static makes the search
  // run once, at the first call.
  static const auto real =
      reinterpret_cast<StrdupFn>(dlsym(RTLD_NEXT, "rt_strdup"));
  ++strdup_calls_seen;
  // The old value is tested and then decremented. Armed with 2, two calls pass (2 to 1, 1 to 0),
  // the third throws and leaves -1, which later calls take as disarmed. The first test keeps -1
  // from being counted down further.
  if (strdup_calls_until_failure >= 0 && strdup_calls_until_failure-- == 0) {
    // The throw comes before the real copy is made, so a failed call leaves no text behind that
    // somebody would have to free.
    rt_throw_catalog(nullptr, -1, "out of memory (injected)");
  }
  return real(text);
}

namespace {

// Used in two roles: as the type stored beside a nested list's value, and as the description by
// which the generic copy, compare and free calls walk a whole list.
const rt_typecode *const kPropertiesTc =
    &TC_ZEL_Tolva2__sequence_Property_Properties;
const rt_typecode *const kPropertiesListTc =
    &TC_ZEL_Tolva2__sequence_Properties_PropertiesList;

// Google Test runs SetUp before the first test, so the library is initialised by the time a test
// body touches a list.
class PropertiesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { tolva_init(); }
};
// The variable exists for its initialiser, which registers the environment during static
// initialisation, before the tests run. Google Test takes ownership of the object, so it must not
// be deleted here.
[[maybe_unused]] const auto *const environment =
    ::testing::AddGlobalTestEnvironment(new PropertiesEnvironment);

// A list living on the stack or inside another record, as most lists do.
struct List : Properties {
  // The zeroed base is a valid empty list, length 0 and no buffer, so a put can follow without any
  // further setup.
  List() : Properties{} {}
  // A copied record would share the buffer with the original, and both destructors would then
  // release the same entries.
  List(const List &) = delete;
  List &operator=(const List &) = delete;
  // properties_delete gives back the entries and their array but not the record itself, which is
  // what a list on the stack needs. Records from properties_new go into a HeapList instead.
  ~List() { properties_delete(this); }
};


// Releases an entry in two steps: first the key and value it owns, then the block holding the
// entry. The order matters because the first step still reads the block.
struct EntryDeleter {
  void operator()(Property *entry) const {
    rt_free_generic(entry, &TC_ZEL_Tolva2_Property);
    rt_free(entry);
  }
};
using OwnedEntry = std::unique_ptr<Property, EntryDeleter>;

// Appends an entry without going through the code under test, as a decoder
// or another library would.
void append(Properties *list, const char *key, const rt_typecode *tc,
            const void *value) {
  // The value is copied here, so callers keep and release their own; PropertiesCase frees its
  // nested list right after appending it. The new key and value then belong to the list, which is
  // why the local entry is not released.
  Property entry{rt_strdup(key), rt_any_make(tc, value)};
  rt_seq_add(list, &entry, sizeof entry);
}

// Looks for no existing key, unlike a put, so it can build lists with duplicate keys.
void append_long(Properties *list, const char *key, int32_t value) {
  append(list, key, &TC_long, &value);
}

// Returns the keys in list order, so comparing the result with a vector checks the number of
// entries and their order as well as the names.
std::vector<std::string> keys_of(const Properties &list) {
  std::vector<std::string> keys;
  const auto *entries = static_cast<const Property *>(list.buffer);
  for (uint32_t i = 0; i < list.length; ++i) {
    keys.emplace_back(entries[i].key);
  }
  return keys;
}

// There is no bounds check: index must be below list.length. The reference points into the list's
// own array, so do not hold it across a call that changes the list.
const Property &entry_at(const Properties &list, uint32_t index) {
  return static_cast<const Property *>(list.buffer)[index];
}


// ---- lookup ------------------------------------------------------------------

TEST(PropertyLookup, DupLongIsFoundAtTheFirstIndex) {
  List list;
  properties_put_long_dup(&list, "size", 5);
  EXPECT_EQ(properties_get_long(&list, "size"), 5);
  EXPECT_EQ(properties_find(&list, "size"), 1);
  // Index 0 is a hit, so the result must be compared with -1 and not used as a truth value.
  // properties_find is the one that answers 1 or 0.
  EXPECT_EQ(properties_get_property_index(&list, "size"), 0);
  EXPECT_EQ(properties_find(&list, "other"), 0);
  EXPECT_EQ(properties_get_property_index(&list, "other"), -1);
  EXPECT_EQ(properties_get_property_index(nullptr, "size"), -1);
}

// The keys that must miss differ from a stored one by case, by a space at either end or by a
// missing tail, so a comparison that folds case, trims or accepts a prefix would fail here.
TEST(PropertyLookup, KeysCompareAsExactBytes) {
  List list;
  properties_put_long_dup(&list, "size", 1);
  properties_put_long_dup(&list, "Size", 2);
  properties_put_long_dup(&list, "", 3);
  properties_put_long_dup(&list, "size.x", 4);
  struct Case {
    const char *key;
    int32_t index;
  } const cases[] = {
      {"size", 0}, {"Size", 1},  {"", 2},     {"size.x", 3},
      {"SIZE", -1}, {"size ", -1}, {" size", -1}, {"siz", -1}, {"s", -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("key '") + c.key + "'");
    EXPECT_EQ(properties_get_property_index(&list, c.key), c.index);
    EXPECT_EQ(properties_find(&list, c.key), c.index >= 0 ? 1 : 0);
    if (c.index >= 0) {
      // Values were put as position plus one, so this shows the lookup reached the right entry:
      // "size.x" sits at index 3 and holds 4.
      EXPECT_EQ(properties_get_long(&list, c.key), c.index + 1);
    }
  }
}

TEST(PropertyLookup, FirstOfTwoEqualKeysWinsAndIsTheOneReplaced) {
  List list;
  // A second put of "k" would replace the first entry, so the duplicate has to be appended
  // directly.
  append_long(&list, "k", 1);
  append_long(&list, "k", 2);
  EXPECT_EQ(properties_get_long(&list, "k"), 1);
  EXPECT_EQ(properties_get_property_index(&list, "k"), 0);

  // The values go from 1, 2 to 3, 2: the put changes the first match and leaves the second entry
  // alone. Removing "k" then takes out the 3, and the lookup finds the 2 that was hidden behind
  // it.
  properties_put_long_dup(&list, "k", 3);
  ASSERT_EQ(list.length, 2u);
  EXPECT_EQ(*static_cast<int32_t *>(entry_at(list, 0).value.value), 3);
  EXPECT_EQ(*static_cast<int32_t *>(entry_at(list, 1).value.value), 2);

  properties_remove_and_destroy(&list, "k");
  EXPECT_EQ(properties_get_long(&list, "k"), 2);
}

TEST(PropertyLookup, MissingRequiredKeyRaises36WithTheKey) {
  List list;
  properties_put_long_dup(&list, "other", 1);
  expect_message(36, "size", [&] { properties_get_long(&list, "size"); });
  expect_message(36, "size", [&] {
    properties_get(&list, "size", &TC_long, 1);
  });
  // The last argument says whether the key is required. With 1 a missing key raises 36, with 0 it
  // gives a null pointer.
  EXPECT_EQ(properties_get(&list, "size", &TC_long, 0), nullptr);
}

TEST(PropertyLookup, OptionalGettersForgiveOnlyAMissingKey) {
  List list;
  properties_put_short_dup(&list, "minus_one", -1);
  properties_put_ulong_dup(&list, "unsigned", 7);
  EXPECT_EQ(properties_get_long2(&list, "absent", 42), 42);
  // A stored -1 must come back as a value and not be mistaken for the -1 that an index lookup uses
  // for "not found".
  EXPECT_EQ(properties_get_short2(&list, "minus_one", -2), -1);
  EXPECT_EQ(properties_get_short2(&list, "absent", -2), -2);
  // The stored 7 would fit in a long, but the stored type decides, not the number. The default
  // covers absence, so a present key of the wrong type still raises 37.
  expect_message(37, "unsigned",
                 [&] { properties_get_long2(&list, "unsigned", 42); });
  expect_message(37, "unsigned",
                 [&] { properties_get(&list, "unsigned", &TC_long, 0); });
}

TEST(PropertyLookup, StringGetterReturnsTheStoredPointerUntilReplaced) {
  List list;
  const char original[] = "first";
  properties_put_string_dup(&list, "name", original);
  char *stored = properties_get_string(&list, "name");
  EXPECT_NE(stored, original);
  EXPECT_STREQ(stored, "first");
  EXPECT_EQ(properties_get_string(&list, "name"), stored);
  EXPECT_EQ(properties_get_string2(&list, "name", nullptr), stored);
  // properties_get returns the address of the stored value. For a string that value is itself a
  // pointer, so one more dereference is needed to reach the text.
  EXPECT_EQ(*static_cast<char **>(properties_get(&list, "name", &TC_string, 1)),
            stored);

  properties_put_string_dup(&list, "name", "second");
  // The old pointer is gone with the replaced entry; only the new text is
  // reachable.
  EXPECT_STREQ(properties_get_string(&list, "name"), "second");
  EXPECT_EQ(list.length, 1u);
}

// ---- put, replace, remove ----------------------------------------------------

TEST(PropertyPut, PlainPutTakesTheBlockAndReplaceKeepsTheOrder) {
  List list;
  properties_put_long_dup(&list, "b", 1);
  // The block comes from the runtime's allocator because the list takes it over and releases it
  // together with the entry. The getter below must return this same address, which shows that
  // nothing was copied.
  auto *first = static_cast<int32_t *>(rt_malloc(sizeof(int32_t)));
  *first = 2;
  properties_put_long(&list, "a", first);
  properties_put_long_dup(&list, "c", 3);
  EXPECT_EQ(properties_get(&list, "a", &TC_long, 1), first);

  // The first block of "a" goes with its entry (a leak under ASan if not).
  auto *second = static_cast<int32_t *>(rt_malloc(sizeof(int32_t)));
  *second = 20;
  // The replacement goes into the old position. Removing the entry and adding a new one at the end
  // would give b, c, a.
  properties_put(&list, "a", &TC_long, second);
  EXPECT_EQ(keys_of(list), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(properties_get(&list, "a", &TC_long, 1), second);
  EXPECT_EQ(properties_get_long(&list, "a"), 20);
  EXPECT_EQ(properties_get_long(&list, "b"), 1);
  EXPECT_EQ(properties_get_long(&list, "c"), 3);
}

TEST(PropertyPut, TheKeyIsCopied) {
  List list;
  char key[] = "size";
  properties_put_long_dup(&list, key, 5);
  EXPECT_NE(entry_at(list, 0).key, key);
  // Turns the caller's buffer into "Size" after the put. A list that had kept the pointer would
  // now find "Size" and miss "size".
  key[0] = 'S';
  EXPECT_EQ(properties_get_long(&list, "size"), 5);
  EXPECT_EQ(properties_find(&list, "Size"), 0);
}

TEST(PropertyRemove, MissingKeyGivesNoneAndLeavesTheList) {
  List list;
  properties_put_long_dup(&list, "a", 1);
  properties_put_long_dup(&list, "b", 2);
  EXPECT_EQ(properties_remove(&list, "c"), nullptr);
  properties_remove_and_destroy(&list, "c");
  EXPECT_EQ(keys_of(list), (std::vector<std::string>{"a", "b"}));
}

TEST(PropertyRemove, PresentKeyHandsTheEntryToTheCaller) {
  List list;
  properties_put_long_dup(&list, "a", 1);
  properties_put_string_dup(&list, "b", "bee");
  properties_put_long_dup(&list, "c", 3);

  // The caller now owns the entry block, its key and its value, and OwnedEntry releases them at
  // the end of the test. The value stays readable until then, though the list no longer knows it.
  OwnedEntry removed(properties_remove(&list, "b"));
  ASSERT_NE(removed, nullptr);
  EXPECT_STREQ(removed->key, "b");
  ASSERT_EQ(removed->value.type, &TC_string);
  EXPECT_STREQ(*static_cast<char **>(removed->value.value), "bee");
  EXPECT_EQ(properties_find(&list, "b"), 0);
  EXPECT_EQ(keys_of(list), (std::vector<std::string>{"a", "c"}));

  properties_remove_and_destroy(&list, "a");
  EXPECT_EQ(keys_of(list), (std::vector<std::string>{"c"}));
}

// ---- comparison and matching -------------------------------------------------

// A TypeCode the runtime can neither copy nor encode values of.
rt_typecode tc_uncopyable = {"IDL:test/Uncopyable:1.0", RT_TC_COMPLETE,
                             RT_TK_ENUM, sizeof(uint32_t), nullptr, 0, nullptr};
uint32_t uncopyable_value = 1;

// Holds one entry outside a list, with its own copies of key and value, so the constants passed in
// stay untouched. The destructor releases those contents but not p, which is a member and not a
// block of its own.
struct OwnedProperty {
  Property p{};
  OwnedProperty(const char *key, const rt_typecode *tc, const void *value)
      : p{rt_strdup(key), rt_any_make(tc, value)} {}
  OwnedProperty(const OwnedProperty &) = delete;
  OwnedProperty &operator=(const OwnedProperty &) = delete;
  ~OwnedProperty() { rt_free_generic(&p, &TC_ZEL_Tolva2_Property); }
};

// A string value is the pointer, so its address is that of a char pointer. These are named
// variables so that the case table can pass &kToc where a long passes &kFive.
const char *const kToc = "*.toc";
const char *const kLowerToc = "a.toc";
const char *const kUpperToc = "A.TOC";
const int32_t kFive = 5;
const int32_t kSix = 6;
const uint32_t kFiveUnsigned = 5;

// The first entry acts as the pattern and the second as the candidate. The two results are
// expected separately because they can differ: "*.toc" is not equal to "a.toc" but matches it.
struct CompareCase {
  const char *name;
  const char *key_a;
  const rt_typecode *tc_a;
  const void *value_a;
  const char *key_b;
  const rt_typecode *tc_b;
  const void *value_b;
  int equal;
  int match;
};

TEST(PropertyCompare, EqualAndMatchOverKeysAndValues) {
  const CompareCase cases[] = {
      {"same key, same long", "k", &TC_long, &kFive, "k", &TC_long, &kFive, 1, 1},
      {"keys differ in case", "k", &TC_long, &kFive, "K", &TC_long, &kFive, 0, 0},
      {"same key, other long", "k", &TC_long, &kFive, "k", &TC_long, &kSix, 0, 0},
      {"long against ulong", "k", &TC_long, &kFive, "k", &TC_ulong, &kFiveUnsigned, 0, 0},
      {"pattern matches", "k", &TC_string, &kToc, "k", &TC_string, &kLowerToc, 0, 1},
      {"match is case-sensitive", "k", &TC_string, &kToc, "k", &TC_string, &kUpperToc, 0, 0},
      {"pattern under another key", "k", &TC_string, &kToc, "j", &TC_string, &kLowerToc, 0, 0},
      {"same text", "k", &TC_string, &kLowerToc, "k", &TC_string, &kLowerToc, 1, 1},
      // A string pattern never matches a value of another type.
      {"pattern against a long", "k", &TC_string, &kToc, "k", &TC_long, &kFive, 0, 0},
  };
  for (const CompareCase &c : cases) {
    SCOPED_TRACE(c.name);
    OwnedProperty a(c.key_a, c.tc_a, c.value_a);
    OwnedProperty b(c.key_b, c.tc_b, c.value_b);
    EXPECT_EQ(property_equal(&a.p, &b.p), c.equal);
    EXPECT_EQ(property_match(&a.p, &b.p), c.match);
  }
}

TEST(PropertyCompare, NestedListsCompareByContentAndOrder) {
  List inner_a, inner_b, reordered;
  append_long(&inner_a, "x", 1);
  append_long(&inner_a, "y", 2);
  append_long(&inner_b, "x", 1);
  append_long(&inner_b, "y", 2);
  append_long(&reordered, "y", 2);
  append_long(&reordered, "x", 1);
  OwnedProperty a("k", kPropertiesTc, &inner_a);
  OwnedProperty b("k", kPropertiesTc, &inner_b);
  OwnedProperty c("k", kPropertiesTc, &reordered);
  EXPECT_EQ(property_equal(&a.p, &b.p), 1);
  EXPECT_EQ(property_match(&a.p, &b.p), 1);
  // Both lists hold x=1 and y=2, but position 0 has "x" in one and "y" in the other. Entries are
  // compared by position, so the lists differ.
  EXPECT_EQ(property_equal(&a.p, &c.p), 0);
  EXPECT_EQ(property_match(&a.p, &c.p), 0);
}

TEST(PropertyCompare, ValuesThatCannotBeEncodedAreUnequalAndRaiseNothing) {
  // The comparison's own error report must not outlive the call (a leak
  // under ASan otherwise).
  char key_a[] = "k", key_b[] = "k";
  // The same number at another address, so a comparison of pointers cannot settle the result and
  // the values themselves have to be looked at.
  uint32_t other_value = uncopyable_value;
  // Built without OwnedProperty, whose constructor would have to copy the value. Key and value
  // live on the stack, so there is nothing to release afterwards.
  const Property a{key_a, rt_any{&tc_uncopyable, &uncopyable_value}};
  const Property b{key_b, rt_any{&tc_uncopyable, &other_value}};
  EXPECT_EQ(property_equal(&a, &b), 0);
  EXPECT_EQ(property_match(&a, &b), 0);
}

// ---- release and copy --------------------------------------------------------

TEST(PropertyRelease, NewGivesEmptyRecordsAndInitForgetsWithoutReleasing) {
  HeapList list(properties_new());
  HeapListList toc(properties_list_new());
  ASSERT_NE(list, nullptr);
  ASSERT_NE(toc, nullptr);
  EXPECT_EQ(list->length, 0u);
  EXPECT_EQ(list->buffer, nullptr);
  EXPECT_EQ(toc->length, 0u);
  EXPECT_EQ(toc->buffer, nullptr);

  // Init only forgets the contents; whoever kept a copy of the record still
  // owns them (a double free under ASan if init released them).
  properties_put_long_dup(list.get(), "a", 1);
  // A plain record copy shares the entries. After the init below it is the remaining way to reach
  // them, and the test has to release them through it.
  const Properties kept = *list;
  properties_init(list.get());
  EXPECT_EQ(list->length, 0u);
  EXPECT_EQ(list->buffer, nullptr);
  EXPECT_EQ(properties_find(list.get(), "a"), 0);
  Properties owner = kept;
  properties_delete(&owner);

  // Adds the emptied list's record so that the outer list has an array for init to forget. The
  // record owns no entries at this point, so having it in two places releases nothing twice.
  rt_seq_add(toc.get(), list.get(), sizeof(Properties));
  const PropertiesList kept_toc = *toc;
  properties_list_init(toc.get());
  EXPECT_EQ(toc->length, 0u);
  PropertiesList toc_owner = kept_toc;
  properties_list_delete(&toc_owner);
}

TEST(PropertyRelease, DeleteIgnoresNoneAndLeavesTheRecordToItsOwner) {
  properties_delete(nullptr);
  properties_list_delete(nullptr);

  Properties local{};
  properties_put_string_dup(&local, "a", "text");
  // The plain putter takes over the record from properties_new along with its contents, so the
  // delete below must free the nested record too.
  properties_put_properties(&local, "nested", properties_new());
  properties_delete(&local);
  // The record is still ours, empty and usable.
  EXPECT_EQ(local.length, 0u);
  EXPECT_EQ(local.buffer, nullptr);
  properties_put_long_dup(&local, "b", 1);
  EXPECT_EQ(properties_get_long(&local, "b"), 1);
  properties_delete(&local);
}

TEST(PropertyCopy, CloneOfAnEmptyListIsANewEmptyRecord) {
  List empty;
  HeapList copy(properties_clone(&empty));
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy.get(), &empty);
  EXPECT_EQ(copy->length, 0u);

  PropertiesList empty_list{};
  HeapListList list_copy(properties_list_clone(&empty_list));
  ASSERT_NE(list_copy, nullptr);
  EXPECT_EQ(list_copy->length, 0u);
}

TEST(PropertyCopy, CloneIsDeepAndKeepsTheOrder) {
  List source;
  properties_put_long_dup(&source, "z", 1);
  properties_put_string_dup(&source, "a", "text");
  List nested;
  append_long(&nested, "inner", 7);
  properties_put_properties_dup(&source, "m", &nested);

  HeapList copy(properties_clone(&source));
  EXPECT_EQ(keys_of(*copy), (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_EQ(rt_generic_equal(kPropertiesTc, &source, copy.get(), nullptr), 1);
  // Equal contents at different addresses make the copy a deep one, so the keys and value blocks
  // are checked entry by entry.
  for (uint32_t i = 0; i < copy->length; ++i) {
    EXPECT_NE(entry_at(*copy, i).key, entry_at(source, i).key);
    EXPECT_NE(entry_at(*copy, i).value.value, entry_at(source, i).value.value);
  }
  // The loop compared the slots that hold the string pointers. Two separate slots could still
  // point to one text, so the text pointers are compared as well.
  EXPECT_NE(properties_get_string(copy.get(), "a"),
            properties_get_string(&source, "a"));

  // Changing the copy leaves the source alone, down to nested lists.
  properties_put_long_dup(properties_get_properties(copy.get(), "m"), "inner", 8);
  // The getter hands out the nested record itself, so the put above changed the copy in place to
  // 8. The source would show 8 too if the clone had shared its nested list.
  EXPECT_EQ(properties_get_long(properties_get_properties(&source, "m"), "inner"), 7);
}

TEST(PropertyCopy, ListCloneIsDeep) {
  PropertiesList toc{};
  for (int32_t i = 0; i < 2; ++i) {
    Properties segment{};
    append_long(&segment, "size", i);
    // The record's bytes go into the outer list, which owns the segment's entries from here on.
    // The local has no destructor, so they are not released a second time.
    rt_seq_add(&toc, &segment, sizeof segment);
  }
  HeapListList copy(properties_list_clone(&toc));
  ASSERT_EQ(copy->length, 2u);
  EXPECT_EQ(rt_generic_equal(kPropertiesListTc, &toc, copy.get(), nullptr), 1);
  EXPECT_NE(copy->buffer, toc.buffer);
  auto *segments = static_cast<Properties *>(copy->buffer);
  EXPECT_EQ(properties_get_long(&segments[1], "size"), 1);
  // Released by hand because this is a bare record without a destructor. The clone is released
  // afterwards by its holder, and a block shared between them would show up as a double free.
  properties_list_delete(&toc);
  EXPECT_EQ(toc.length, 0u);
}

// ---- failures leave the list as it was ---------------------------------------

// The error the runtime itself records when copying value of tc.
std::string runtime_copy_error(const rt_typecode *tc, const void *value,
                               std::size_t size) {
  // Scratch room for the copy, so size must be that of a value of tc. The runtime's failure lands
  // in env instead of being thrown, which lets its text be read here.
  std::vector<unsigned char> target(size);
  rt_env env = RT_ENV_INIT;
  rt_t_generic_copy(tc, &env, value, target.data());
  // The text is copied into a string before rt_env_clear, because the environment is released
  // while the result is still needed.
  std::string text = env.kind != RT_ENV_NONE ? rt_env_text(&env) : "";
  rt_env_clear(&env);
  return text;
}

TEST(PropertyFailure, CopyingPutThatCannotCopyPutsNothing) {
  rt_any bad{&tc_uncopyable, &uncopyable_value};
  // A list holding such an any, built without copying it.
  List bad_list;
  {
    // The entry's value has type TC_any and is this heap block, which in turn points to a zeroed
    // uint32_t of the uncopyable type. Both blocks come from the runtime's allocator because
    // bad_list releases them when it goes out of scope.
    auto *inner = static_cast<rt_any *>(rt_calloc(1, sizeof(rt_any)));
    *inner = rt_any{&tc_uncopyable, rt_calloc(1, sizeof(uint32_t))};
    Property entry{rt_strdup("bad"), rt_any{&TC_any, inner}};
    rt_seq_add(&bad_list, &entry, sizeof entry);
  }

  // The expected texts are taken from the runtime and not written out, so the cases check that a
  // failed put passes on the runtime's own report unchanged.
  const std::string any_error = runtime_copy_error(&TC_any, &bad, sizeof(rt_any));
  ASSERT_FALSE(any_error.empty());
  const std::string list_error =
      runtime_copy_error(kPropertiesTc, &bad_list, sizeof(Properties));
  ASSERT_FALSE(list_error.empty());

  List list;
  properties_put_long_dup(&list, "k", 1);
  struct Case {
    const char *name;
    const char *key;
    const std::string &error;
    // Lambdas without captures convert to this one pointer type, so putters that take different
    // value types can share a table.
    void (*put)(Properties *, const char *, const void *);
    const void *value;
  } const cases[] = {
      {"any, new key", "n", any_error,
       [](Properties *l, const char *k, const void *v) {
         properties_put_any_dup(l, k, static_cast<const rt_any *>(v));
       },
       &bad},
      {"any, existing key", "k", any_error,
       [](Properties *l, const char *k, const void *v) {
         properties_put_any_dup(l, k, static_cast<const rt_any *>(v));
       },
       &bad},
      {"properties, existing key", "k", list_error,
       [](Properties *l, const char *k, const void *v) {
         properties_put_properties_dup(l, k, static_cast<const Properties *>(v));
       },
       &bad_list},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.put(&list, c.key, c.value);
      ADD_FAILURE() << "nothing was raised";
    } catch (const zel::Exception &e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // Checked after each case on the same list: "n" must not have been added, and "k" must still
    // hold 1 although two of the cases tried to replace it.
    EXPECT_EQ(keys_of(list), std::vector<std::string>{"k"});
    EXPECT_EQ(properties_get_long(&list, "k"), 1);
  }
  EXPECT_THROW(properties_clone(&bad_list), zel::Exception);
}

TEST(PropertyFailure, PutWhoseKeyCannotBeCopiedChangesNothing) {
  List list;
  properties_put_long_dup(&list, "a", 1);
  // A probe for the hook. If a put leaves the counter where it was, the library does not call the
  // definition above, no failure can be injected, and the test is skipped.
  const int seen = strdup_calls_seen;
  properties_put_long_dup(&list, "probe", 0);
  if (strdup_calls_seen == seen) {
    GTEST_SKIP() << "rt_strdup is not interposable in this build";
  }
  properties_remove_and_destroy(&list, "probe");

  // "a" exists and takes the replacing path, "b" is new and takes the adding path. The failure
  // must leave the list unchanged on both.
  for (const char *key : {"a", "b"}) {
    SCOPED_TRACE(key);
    strdup_calls_until_failure = 0;
    EXPECT_THROW(properties_put_long_dup(&list, key, 2), zel::Exception);

    // A plain putter that fails has not taken the block: it is still ours.
    auto *block = static_cast<int32_t *>(rt_malloc(sizeof(int32_t)));
    *block = 3;
    // Armed again because the hook disarmed itself when it failed the copying put.
    strdup_calls_until_failure = 0;
    EXPECT_THROW(properties_put_long(&list, key, block), zel::Exception);
    // This free also checks the claim: had the failing put released the block, ASan would report a
    // double free here.
    rt_free(block);

    // Disarms the hook in case a put never reached rt_strdup. The 0 would otherwise still be set
    // and fail the first key copied later.
    strdup_calls_until_failure = -1;
    EXPECT_EQ(keys_of(list), std::vector<std::string>{"a"});
    EXPECT_EQ(properties_get_long(&list, "a"), 1);
  }
}

// ---- the ten types -----------------------------------------------------------

#define TOLVA_TEST_API(name, value_t, storage_t, dup_t)                        \
  struct Api_##name {                                                          \
    using value = value_t;                                                     \
    using storage = storage_t;                                                 \
    using dup = dup_t;                                                         \
    static value get(const Properties *l, const char *k) {                     \
      return properties_get_##name(l, k);                                      \
    }                                                                          \
    static value get2(const Properties *l, const char *k, value d) {           \
      return properties_get_##name##2(l, k, d);                                \
    }                                                                          \
    static void put(Properties *l, const char *k, storage *b) {                \
      properties_put_##name(l, k, b);                                          \
    }                                                                          \
    static void put_dup(Properties *l, const char *k, dup v) {                 \
      properties_put_##name##_dup(l, k, v);                                    \
    }                                                                          \
  };
// Makes one Api_ struct per property type, giving the putters and getters the same names so that
// the typed tests can call them through a template. In each, value is what a getter returns,
// storage is what the value's block holds, and dup is what the copying putter takes.
TOLVA_PROPERTY_TYPES(TOLVA_TEST_API)
#undef TOLVA_TEST_API

rt_Object make_object(const char *type_id, bool with_profile) {
  // The zeroed block gives the object an empty profile sequence, which stays that way when no
  // profile is asked for. Block and type id come from the runtime because rt_free_generic releases
  // them with the sample.
  auto *object = static_cast<rt_Object>(rt_calloc(1, sizeof(rt_object)));
  object->type_id = rt_strdup(type_id);
  if (with_profile) {
    rt_tagged_profile profile{0, {}};
    for (uint8_t byte : {1, 2, 3}) rt_seq_add(&profile.data, &byte, 1);
    // The profile's record is copied into the sequence and its bytes now belong to the object, so
    // the local profile is not released.
    rt_seq_add(&object->profiles, &profile, sizeof profile);
  }
  return object;
}

rt_OctetList make_octets(std::vector<uint8_t> bytes) {
  rt_OctetList octets{};
  for (uint8_t byte : bytes) rt_seq_add(&octets, &byte, 1);
  return octets;
}

// Each case: the TypeCode and two distinct sample values the test owns.
struct StringCase : Api_string {
  static const rt_typecode *tc() { return &TC_string; }
  static storage sample(int i) { return rt_strdup(i == 0 ? "alpha" : ""); }
};
struct AnyCase : Api_any {
  static const rt_typecode *tc() { return &TC_any; }
  static storage sample(int i) {
    const int32_t number = 7;
    const char *text = "seven";
    // The two samples differ in the type they carry as well as in the value. For the string, the
    // address of the pointer is passed, not the text.
    return i == 0 ? rt_any_make(&TC_long, &number) : rt_any_make(&TC_string, &text);
  }
};
struct ObjectCase : Api_object {
  static const rt_typecode *tc() { return &TC_Object; }
  static storage sample(int i) {
    return make_object(i == 0 ? "IDL:ZEL_Tolva2/Repeater:1.0" : "IDL:Other:1.0", i == 0);
  }
};
struct ShortCase : Api_short {
  static const rt_typecode *tc() { return &TC_short; }
  static storage sample(int i) { return i == 0 ? int16_t{-1} : int16_t{32767}; }
};
struct LongCase : Api_long {
  static const rt_typecode *tc() { return &TC_long; }
  static storage sample(int i) { return i == 0 ? INT32_MIN : 5; }
};
struct UlongCase : Api_ulong {
  static const rt_typecode *tc() { return &TC_ulong; }
  // UINT32_MAX has the top bit set and would turn into -1 if it passed through a signed long.
  static storage sample(int i) { return i == 0 ? UINT32_MAX : 0u; }
};
struct BooleanCase : Api_boolean {
  static const rt_typecode *tc() { return &TC_boolean; }
  static storage sample(int i) { return i == 0 ? 1 : 0; }
};
struct OctetListCase : Api_OctetList {
  static const rt_typecode *tc() { return &rt_tc_OctetList; }
  static storage sample(int i) {
    // The leading zero byte shows that the length decides where the data ends, since a copy that
    // stopped at a zero would lose all three bytes.
    return i == 0 ? make_octets({0, 255, 7}) : make_octets({});
  }
};
struct PropertiesCase : Api_properties {
  static const rt_typecode *tc() { return kPropertiesTc; }
  static storage sample(int i) {
    Properties list{};
    append_long(&list, "size", i);
    if (i == 0) {
      Properties nested{};
      const char *text = "deep";
      append(&nested, "name", &TC_string, &text);
      append(&list, "nested", kPropertiesTc, &nested);
      // The append above copied the nested list, so this local one still owns its entries and must
      // give them back.
      rt_free_generic(&nested, kPropertiesTc);
    }
    return list;
  }
};
struct PropertiesListCase : Api_properties_list {
  static const rt_typecode *tc() { return kPropertiesListTc; }
  static storage sample(int i) {
    PropertiesList toc{};
    // Sample i has i + 1 segments, so sample 0 holds segment 0 and sample 1 holds segments 0 and
    // 1. The first is a prefix of the second, and a comparison that ignored the length would call
    // them equal.
    for (int n = 0; n <= i; ++n) {
      Properties segment{};
      append_long(&segment, "segment", n);
      rt_seq_add(&toc, &segment, sizeof segment);
    }
    return toc;
  }
};

// Holds two sample values of one type for the length of a test and hides whether the API passes
// that type by value or by pointer, so one test body can serve all ten types.
template <class C>
struct Samples {
  using storage = typename C::storage;
  using value = typename C::value;
  using dup = typename C::dup;

  storage v[2] = {C::sample(0), C::sample(1)};
  Samples() = default;
  Samples(const Samples &) = delete;
  Samples &operator=(const Samples &) = delete;
  ~Samples() {
    for (storage &s : v) rt_free_generic(&s, C::tc());
  }

  // What the copying putter takes: the value itself or a pointer to it.
  dup arg(int i) {
    // Numbers and string or object pointers convert to the parameter directly; records such as an
    // any or a list are passed by address. The choice is made at compile time because the other
    // branch would not compile for every type.
    if constexpr (std::is_convertible_v<storage, dup>) {
      return v[i];
    } else {
      return &v[i];
    }
  }
  // What a getter with a default takes for sample i.
  value as_value(int i) {
    if constexpr (std::is_same_v<value, storage *>) {
      return &v[i];
    } else {
      return v[i];
    }
  }
  // A fresh heap block holding a copy of sample i, for a plain putter.
  storage *block(int i) {
    // Zeroed before the copy is written into it. The caller owns the block until a plain putter
    // takes it over.
    auto *b = static_cast<storage *>(rt_calloc(1, sizeof(storage)));
    rt_generic_copy(C::tc(), &v[i], nullptr, b);
    return b;
  }
  // Deep equality of what a getter gave and sample i.
  bool holds(value got, int i) {
    if constexpr (std::is_same_v<value, storage *>) {
      return rt_generic_equal(C::tc(), got, &v[i], nullptr) == 1;
    } else {
      // The generic comparison needs an address, so a value returned directly is put in a local
      // first. For a string this copies the pointer and not the text, so there is nothing to
      // release.
      storage copy = got;
      return rt_generic_equal(C::tc(), &copy, &v[i], nullptr) == 1;
    }
  }
};

template <class C>
class TypedAccess : public ::testing::Test {};

using AllTypes = ::testing::Types<StringCase, AnyCase, ObjectCase, ShortCase,
                                  LongCase, UlongCase, BooleanCase, OctetListCase,
                                  PropertiesCase, PropertiesListCase>;
TYPED_TEST_SUITE(TypedAccess, AllTypes);

TYPED_TEST(TypedAccess, RoundTripsThroughEveryForm) {
  using C = TypeParam;
  Samples<C> s;
  ASSERT_FALSE(s.holds(s.as_value(0), 1)) << "the samples must differ";
  List list;

  C::put_dup(&list, "dup", s.arg(0));
  const auto copied = C::get(&list, "dup");
  EXPECT_TRUE(s.holds(copied, 0));
  // The default is the other sample, so getting the stored value back shows that the default was
  // ignored. For types returned by pointer this also requires the same address as the plain getter
  // gave.
  EXPECT_EQ(C::get2(&list, "dup", s.as_value(1)), copied);
  if constexpr (std::is_pointer_v<typename C::value>) {
    // The list holds its own copy, never the caller's value.
    EXPECT_NE(static_cast<const void *>(copied), static_cast<const void *>(s.arg(0)));
  }

  typename C::storage *block = s.block(1);
  C::put(&list, "plain", block);
  EXPECT_EQ(properties_get(&list, "plain", C::tc(), 1), block);
  EXPECT_TRUE(s.holds(C::get(&list, "plain"), 1));
  EXPECT_TRUE(s.holds(C::get2(&list, "plain", s.as_value(0)), 1));

  // A missing key gives the default back as it was passed. For records that is the caller's own
  // pointer, not a copy.
  EXPECT_EQ(C::get2(&list, "missing", s.as_value(1)), s.as_value(1));
  expect_message(36, "missing", [&] { C::get(&list, "missing"); });

  C::put_dup(&list, "dup", s.arg(1));
  EXPECT_TRUE(s.holds(C::get(&list, "dup"), 1));
  EXPECT_EQ(keys_of(list), (std::vector<std::string>{"dup", "plain"}));
}

TYPED_TEST(TypedAccess, AValueOfAnotherTypeRaises37InBothForms) {
  using C = TypeParam;
  Samples<C> s;
  List list;
  // The stored value must differ in type from the one asked for, so the string case stores a long
  // and the others store a string.
  if (C::tc() == &TC_string) {
    properties_put_long_dup(&list, "k", 1);
  } else {
    properties_put_string_dup(&list, "k", "text");
  }
  expect_message(37, "k", [&] { C::get(&list, "k"); });
  expect_message(37, "k", [&] { C::get2(&list, "k", s.as_value(0)); });
  EXPECT_EQ(list.length, 1u);
}

TYPED_TEST(TypedAccess, EveryValueIsReleasedOnceWhateverReleasesIt) {
  using C = TypeParam;
  Samples<C> s;
  HeapList list(properties_new());
  ASSERT_EQ(list->length, 0u);

  // The five puts leave a = sample 1, b = sample 0 and c = sample 1. On the way the first values
  // of "a" and "b" are released by replacement. The others go by removal or with the whole list,
  // so several ways of release run for each type.
  C::put(list.get(), "a", s.block(0));
  C::put_dup(list.get(), "b", s.arg(1));
  C::put(list.get(), "a", s.block(1));  // releases the first block of "a"
  C::put_dup(list.get(), "b", s.arg(0));
  C::put_dup(list.get(), "c", s.arg(1));

  OwnedEntry removed(properties_remove(list.get(), "b"));
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(rt_typecode_equal(removed->value.type, nullptr, C::tc()), 1);
  EXPECT_EQ(rt_generic_equal(C::tc(), removed->value.value, &s.v[0], nullptr), 1);

  {
    HeapList copy(properties_clone(list.get()));
    // "b" has already been removed, so both lists hold "a" and "c" here. Destroying "a" in the
    // copy leaves it with "c" alone.
    EXPECT_EQ(rt_generic_equal(kPropertiesTc, list.get(), copy.get(), nullptr), 1);
    properties_remove_and_destroy(copy.get(), "a");
    EXPECT_EQ(keys_of(*copy), std::vector<std::string>{"c"});
  }

  // A second list that borrows the first one's values: properties_free
  // gives back its keys and array and must leave the values to their owner.
  Properties borrowed{};
  for (uint32_t i = 0; i < list->length; ++i) {
    // The key is a fresh copy but the value is the same pointer as in the first list, so the two
    // lists must not both release the values.
    Property entry{rt_strdup(entry_at(*list, i).key), entry_at(*list, i).value};
    rt_seq_add(&borrowed, &entry, sizeof entry);
  }
  properties_free(&borrowed);
  EXPECT_EQ(borrowed.length, 0u);
  EXPECT_EQ(borrowed.buffer, nullptr);
  // Reads a shared value after properties_free. Had that call released it, ASan would report the
  // access here, and the first list would later free it again.
  EXPECT_TRUE(s.holds(C::get(list.get(), "c"), 1));
}

}  // namespace

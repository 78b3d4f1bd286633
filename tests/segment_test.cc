// Segments and tables of contents: reading a segment's keys (order,
// defaults, errors), the key variables the library follows, and who owns
// which list.
//
// Ownership is checked twice: live_blocks counts what an operation leaves
// allocated in every build, and under ASan a list released too early shows
// up as a use after free.
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolva/properties.h>
#include <tolva/records.h>
#include <tolva/types.h>
#include <zel/except.h>
#include <zel/memory.h>
#include <zel/types.h>

#include "records_fixture.h"

namespace {

// For segments that own their list.
struct DeleteSegment {
  // segment_delete also releases the list behind properties, so a Segment may only hold a segment
  // whose list has no other owner: one from segment_new_from_properties, or one whose HeapList has
  // been let go with release(). A segment inside a toc points at an element of the toc's list and
  // must not be put in here.
  void operator()(segment *seg) const { segment_delete(seg); }
};
using Segment = std::unique_ptr<segment, DeleteSegment>;

// toc_delete takes the list along with the segments. A toc made by toc_from_properties over a list
// that a HeapListList still holds must therefore not end up in a Toc.
struct DeleteToc {
  void operator()(toc *t) const { toc_delete(t); }
};
using Toc = std::unique_ptr<toc, DeleteToc>;

// The two keys every segment needs, so that a case only adds what it tests.
HeapList segment_list(const char *id = "s1", const char *version = "1.0") {
  // Passing nullptr for either argument leaves that key out, which is how the tests get a list
  // lacking one required key.
  HeapList list(properties_new());
  if (id != nullptr) properties_put_string_dup(list.get(), "id", id);
  if (version != nullptr) {
    properties_put_string_dup(list.get(), "version", version);
  }
  return list;
}

// Appends a copy of entry's contents as the next TOC element.
void append_entry(PropertiesList *toc_list, const Properties *entry) {
  // properties_clone gives a block of its own whose contents rt_seq_add moves into the sequence.
  // Only the outer block is freed afterwards; deleting the copy as a whole list would release
  // entries the new element now refers to.
  Properties *copy = properties_clone(entry);
  rt_seq_add(toc_list, copy, sizeof(Properties));  // the element takes over
  rt_free(copy);
}

// There is no bounds check, so i must be below toc_list->length. The result refers to the element
// in place, and tests compare its address with a segment's properties.
Properties &element(PropertiesList *toc_list, uint32_t i) {
  return static_cast<Properties *>(toc_list->buffer)[i];
}

HeapListList toc_list_of(const std::vector<std::string> &ids) {
  HeapListList list(properties_list_new());
  for (const std::string &id : ids) {
    HeapList entry = segment_list(id.c_str());
    // The size is the length of the id, so entries can be told apart by number as well: "a" gets
    // 1, "bb" gets 2, "ccc" gets 3.
    properties_put_long_dup(entry.get(), "size", static_cast<int32_t>(id.size()));
    append_entry(list.get(), entry.get());
  }
  return list;
}

// ---- key names -------------------------------------------------------------

TEST(SegmentKeys, EveryVariableHoldsItsText) {
  // The table holds the address of each variable, not its text, so the loop below reads what the
  // variable holds at that moment.
  const struct {
    char *const *variable;
    const char *text;
  } keys[] = {
      {&SEGMENT_ID_KEY, "id"},
      {&SEGMENT_VERSION_KEY, "version"},
      {&SEGMENT_HOSTNAME_KEY, "hostname"},
      {&SEGMENT_CHECKSUM_KEY, "checksum"},
      {&SEGMENT_CTIME_KEY, "ctime"},
      {&SEGMENT_MTIME_KEY, "mtime"},
      {&SEGMENT_LOCATION_KEY, "location"},
      {&SEGMENT_DATA_PATH_KEY, "data_path"},
      {&SEGMENT_DAT_FILE_KEY, "dat_file"},
      {&SEGMENT_OFFSET_KEY, "offset"},
      {&SEGMENT_SIZE_KEY, "size"},
      {&SEGMENT_DISPOSABLE_KEY, "disposable"},
      {&SEGMENT_IS_RESULT_KEY, "is_result"},
      {&SEGMENT_IS_COLLECTION_KEY, "is_collection"},
      {&SEGMENT_DELETE_AT_SOURCE_KEY, "del_at_src"},
      {&SEGMENT_HAS_SIZE_KEY, "has_size"},
      {&JOB_TOC_KEY, "j_toc"},
  };
  for (const auto &key : keys) {
    ASSERT_NE(*key.variable, nullptr) << key.text;
    EXPECT_STREQ(*key.variable, key.text);
  }
}

TEST(SegmentKeys, TheLibraryReadsTheVariableAtEachUse) {
  HeapList list = segment_list();
  // Both keys are present with different numbers, so the size read back tells which key was used:
  // 1 for "size", 2 for "bytes".
  properties_put_long_dup(list.get(), "size", 1);
  properties_put_long_dup(list.get(), "bytes", 2);
  {
    // Holds until the closing brace of this block; the read after the block shows the usual text
    // is back.
    KeyOverride size(SEGMENT_SIZE_KEY, "bytes");
    Segment seg(segment_new_from_properties(list.get()));
    EXPECT_EQ(seg->size, 2);

    // The same list now holds a text under "bytes". The error has to name the text in the
    // variable, not the usual "size", which still has a good value in this list.
    properties_put_string_dup(list.get(), "bytes", "two");
    expect_message(37, "bytes", [&] { segment_from_properties(list.get()); });

    // "bytes" still has the wrong type here, but version is read before size, so the missing
    // "release" is reported first, as 36 and not 37.
    KeyOverride version(SEGMENT_VERSION_KEY, "release");
    expect_message(36, "release", [&] { segment_from_properties(list.get()); });
  }
  // Back on the usual texts, the same list reads "size" again.
  Segment seg(segment_new_from_properties(list.get()));
  EXPECT_EQ(seg->size, 1);
}

// ---- reading a segment -----------------------------------------------------

TEST(SegmentRead, IdAndVersionAloneGiveTheDefaults) {
  HeapList list = segment_list("s1", "1.0");
  // Kept as a raw pointer because the HeapList still owns the list during the checks. A Segment
  // here would release the list a second time if an assertion left the test early.
  segment *seg = segment_from_properties(list.get());
  ASSERT_NE(seg, nullptr);
  EXPECT_EQ(seg->properties, list.get());
  // Texts point into the list, not at copies.
  EXPECT_EQ(seg->id, properties_get_string(list.get(), "id"));
  EXPECT_EQ(seg->version, properties_get_string(list.get(), "version"));
  EXPECT_STREQ(seg->id, "s1");
  EXPECT_STREQ(seg->version, "1.0");
  EXPECT_EQ(seg->location, nullptr);
  EXPECT_EQ(seg->checksum, nullptr);
  EXPECT_EQ(seg->owned_buffer, nullptr);
  // Numbers absent from the list read as 0, so a segment cannot tell a missing "size" from a
  // stored 0; the list itself has to be asked.
  const int32_t numbers[] = {seg->size, seg->offset, seg->ctime, seg->mtime};
  for (int32_t n : numbers) EXPECT_EQ(n, 0);
  // found has no key of its own. It is state kept on the segment, starting at 0, while the other
  // four flags are read from the list.
  const uint8_t flags[] = {seg->disposable, seg->is_result, seg->is_collection,
                           seg->del_at_src, seg->found};
  for (uint8_t f : flags) EXPECT_EQ(f, 0);
  list.release();  // the segment owns it now
  segment_delete(seg);
}

TEST(SegmentRead, EachKeyLandsInItsOwnField) {
  // Each number stored below is different, so two fields swapped by mistake would show.
  HeapList list = segment_list();
  properties_put_string_dup(list.get(), "location", "gw:/depot");
  properties_put_long_dup(list.get(), "size", 11);
  properties_put_long_dup(list.get(), "offset", 22);
  properties_put_long_dup(list.get(), "ctime", 33);
  properties_put_long_dup(list.get(), "mtime", 44);
  const uint8_t sum[] = {1, 2, 3};
  rt_OctetList checksum{3, 3, const_cast<uint8_t *>(sum)};
  properties_put_OctetList_dup(list.get(), "checksum", &checksum);
  Segment seg(segment_new_from_properties(list.get()));

  EXPECT_STREQ(seg->location, "gw:/depot");
  // The pointer is compared with the text in seg->properties, not in list: the segment was made
  // over a copy, and its texts point into that copy.
  EXPECT_EQ(seg->location, properties_get_string(seg->properties, "location"));
  EXPECT_EQ(seg->size, 11);
  EXPECT_EQ(seg->offset, 22);
  EXPECT_EQ(seg->ctime, 33);
  EXPECT_EQ(seg->mtime, 44);
  ASSERT_NE(seg->checksum, nullptr);
  // The checksum follows the same rule as the texts: the field is a pointer into the segment's own
  // list, so it lives only as long as that list.
  EXPECT_EQ(seg->checksum,
            properties_get_OctetList(seg->properties, "checksum"));
  ASSERT_EQ(seg->checksum->length, 3u);
  EXPECT_EQ(std::memcmp(seg->checksum->buffer, sum, sizeof sum), 0);
}

TEST(SegmentRead, EachFlagIsReadFromItsOwnKey) {
  const struct {
    const char *key;
    // A pointer to member lets one table serve both to set a key and to check every field.
    uint8_t segment::*field;
  } flags[] = {
      {"disposable", &segment::disposable},
      {"is_result", &segment::is_result},
      {"is_collection", &segment::is_collection},
      {"del_at_src", &segment::del_at_src},
  };
  for (const auto &set : flags) {
    SCOPED_TRACE(set.key);
    HeapList list = segment_list();
    properties_put_boolean_dup(list.get(), set.key, 1);
    Segment seg(segment_new_from_properties(list.get()));
    // Looks at all four fields for each key set. With "is_result" set, is_result must be 1 and the
    // other three 0, so a key read into a second field as well would be noticed.
    for (const auto &flag : flags) {
      EXPECT_EQ(seg.get()->*flag.field, flag.field == set.field ? 1 : 0)
          << flag.key;
    }
    EXPECT_EQ(seg->found, 0);
  }
}

TEST(SegmentRead, MissingRequiredKeysRaise36WithTheKey) {
  expect_message(36, "version", [] {
    // The list is built inside the lambda, so the HeapList releases it while the exception passes
    // through.
    HeapList list = segment_list("s1", nullptr);
    segment_new_from_properties(list.get());
  });
  expect_message(36, "id", [] {
    HeapList list = segment_list(nullptr, "1.0");
    segment_new_from_properties(list.get());
  });
  // An empty TOC entry lacks both; "id" is read first.
  expect_message(36, "id", [] {
    HeapList list(properties_new());
    segment_new_from_properties(list.get());
  });
}

TEST(SegmentRead, AValueOfAnotherTypeRaises37ForEveryKeyRead) {
  const char *const string_keys[] = {"id", "version", "location"};
  const char *const other_keys[] = {"size",       "offset",    "ctime",
                                    "mtime",      "checksum",  "disposable",
                                    "is_result",  "is_collection",
                                    "del_at_src"};
  for (const char *key : string_keys) {
    SCOPED_TRACE(key);
    HeapList list = segment_list();
    // For "id" and "version" this overrides the good text from segment_list; "location" is added
    // new. Both required keys thus exist, and the type is the only thing wrong.
    properties_put_long_dup(list.get(), key, 1);
    expect_message(37, key, [&] { segment_new_from_properties(list.get()); });
  }
  for (const char *key : other_keys) {
    SCOPED_TRACE(key);
    HeapList list = segment_list();
    // The text "1" looks like a number but is not converted: the stored type decides, not whether
    // the text could be parsed.
    properties_put_string_dup(list.get(), key, "1");
    expect_message(37, key, [&] { segment_new_from_properties(list.get()); });
  }
  // "size" as a 32-bit unsigned is another type too.
  HeapList list = segment_list();
  properties_put_ulong_dup(list.get(), "size", 1);
  expect_message(37, "size", [&] { segment_new_from_properties(list.get()); });
}

// A value of the wrong type for key: the three text keys get a long, the
// others a text.
void put_wrong_type(Properties *list, const char *key) {
  // As a std::string the key is compared by its characters; comparing the const char pointers
  // would compare addresses.
  const std::string k = key;
  if (k == "id" || k == "version" || k == "location") {
    properties_put_long_dup(list, key, 1);
  } else {
    properties_put_string_dup(list, key, "1");
  }
}

TEST(SegmentRead, TheFirstBadKeyInReadingOrderIsReported) {
  // The key read later is put first, so the order of the list cannot be
  // what decides.
  const struct {
    const char *later;
    const char *earlier;
  } pairs[] = {
      {"version", "id"},         {"location", "version"},
      {"size", "location"},
      {"offset", "size"},        {"ctime", "offset"},
      {"mtime", "ctime"},        {"checksum", "mtime"},
      {"disposable", "checksum"}, {"is_result", "disposable"},
      {"is_collection", "is_result"}, {"del_at_src", "is_collection"},
      {"del_at_src", "location"},
  };
  // The first eleven pairs are neighbours in a chain: id, version, location, size, offset, ctime,
  // mtime, checksum, disposable, is_result, is_collection, del_at_src. Together they fix the whole
  // reading order of the twelve keys. The last pair adds a jump from one end of the optional keys
  // to the other. A new key needs a pair with the key before it and one with the key after it.
  for (const auto &pair : pairs) {
    SCOPED_TRACE(std::string(pair.earlier) + " before " + pair.later);
    HeapList list = segment_list();
    put_wrong_type(list.get(), pair.later);
    put_wrong_type(list.get(), pair.earlier);
    expect_message(37, pair.earlier,
                   [&] { segment_new_from_properties(list.get()); });
  }
  // A missing required key and a wrong one: whichever is read first.
  HeapList no_version = segment_list("s1", nullptr);
  // The list now lacks "version" and has a bad "location". Version is read first, so the result is
  // 36 and not 37.
  put_wrong_type(no_version.get(), "location");
  expect_message(36, "version",
                 [&] { segment_new_from_properties(no_version.get()); });
  // With "id" spoiled too, the earlier key wins again: 37 for "id", although "version" is still
  // missing.
  put_wrong_type(no_version.get(), "id");
  expect_message(37, "id",
                 [&] { segment_new_from_properties(no_version.get()); });
}

// ---- ownership -------------------------------------------------------------

TEST(SegmentOwnership, NoneGivesNone) {
  // A null list is not an error: both ways of making a segment hand back null without raising, and
  // segment_delete accepts that null, so callers can pass it straight on.
  EXPECT_EQ(segment_from_properties(nullptr), nullptr);
  EXPECT_EQ(segment_new_from_properties(nullptr), nullptr);
  segment_delete(nullptr);
}

TEST(SegmentOwnership, NewIsZeroedAndDeleteReleasesItsOwnedBuffer) {
  EXPECT_NOTHING_LEFT([] {
    segment *seg = segment_new();
    const segment zero{};
    // The comparison covers the whole struct, so a field added to segment has to start at zero as
    // well.
    EXPECT_EQ(std::memcmp(seg, &zero, sizeof zero), 0);
    // owned_buffer is released by segment_delete together with the segment, so what goes in has to
    // be a block from the runtime's allocator that nobody else frees.
    seg->owned_buffer = rt_malloc(16);
    segment_delete(seg);
  });
}

TEST(SegmentOwnership, FromPropertiesKeepsTheListAndDeleteReleasesIt) {
  EXPECT_NOTHING_LEFT([] {
    HeapList list = segment_list();
    segment *seg = segment_from_properties(list.get());
    EXPECT_EQ(seg->properties, list.get());
    // Must come before segment_delete: until here both the HeapList and the segment refer to the
    // list, and without this it would be released twice.
    list.release();
    segment_delete(seg);
  });
}

TEST(SegmentOwnership, NewFromPropertiesLeavesTheCallersListAlone) {
  // Built outside the counted block, so that only the segment and its copy of the list enter the
  // count.
  HeapList list = segment_list();
  properties_put_long_dup(list.get(), "size", 7);
  EXPECT_NOTHING_LEFT([&] {
    segment *seg = segment_new_from_properties(list.get());
    EXPECT_NE(seg->properties, list.get());
    // A different address with the same text shows that the texts were copied too, not just the
    // outer list.
    EXPECT_NE(seg->id, properties_get_string(list.get(), "id"));
    EXPECT_STREQ(seg->id, "s1");
    segment_delete(seg);
  });
  EXPECT_STREQ(properties_get_string(list.get(), "id"), "s1");
  EXPECT_EQ(properties_get_long(list.get(), "size"), 7);
}

TEST(SegmentOwnership, ARaiseLeavesTheListWithTheCallerAndNothingElse) {
  HeapList list = segment_list("s1", nullptr);
  EXPECT_NOTHING_LEFT([&] {
    // On success this call takes the list over, on a raise it does not. That is why callers give
    // up their own hold only after the call has returned.
    EXPECT_THROW(segment_from_properties(list.get()), zel::Exception);
    // The copy of the list is already made when the missing key is found, so it has to be released
    // before the exception leaves the call.
    EXPECT_THROW(segment_new_from_properties(list.get()), zel::Exception);
  });
  EXPECT_STREQ(properties_get_string(list.get(), "id"), "s1");
}

TEST(SegmentOwnership, CloneCopiesOnlyTheList) {
  HeapList list = segment_list();
  properties_put_long_dup(list.get(), "size", 5);
  // release() runs before the call, so this short form suits only a list known to read without
  // error: after a raise nobody would own the list.
  Segment source(segment_from_properties(list.release()));
  // found and owned_buffer get values other than their defaults, so that a clone made by copying
  // the struct would be caught. A shared owned_buffer would also be freed twice.
  source->found = 1;
  source->owned_buffer = rt_malloc(8);

  Segment clone(segment_clone(source.get()));
  EXPECT_EQ(clone->found, 0);
  EXPECT_EQ(clone->owned_buffer, nullptr);
  EXPECT_NE(clone->properties, source->properties);
  EXPECT_NE(clone->id, source->id);
  EXPECT_STREQ(clone->id, "s1");
  EXPECT_EQ(clone->size, 5);

  // The two lists are independent from here on.
  properties_put_long_dup(source->properties, "size", 6);
  // source->id is not read after this line, since it points into the list that has just been
  // changed. The clone's id points into its own list and must still read "s1".
  properties_put_string_dup(source->properties, "id", "s2");
  EXPECT_EQ(properties_get_long(clone->properties, "size"), 5);
  EXPECT_STREQ(clone->id, "s1");
}

TEST(SegmentOwnership, AFailedCopyRaisesTheRuntimesError) {
  // A list claiming an entry it has no room for cannot be copied.
  Properties broken{1, 1, nullptr};
  // The expected text comes from the runtime's own attempt at the copy, so the test does not
  // depend on its wording. What is checked is that the text passes through unchanged.
  const std::string error =
      runtime_copy_error(&TC_ZEL_Tolva2__sequence_Property_Properties, &broken);
  ASSERT_FALSE(error.empty());

  // Lives on the stack and refers to a list on the stack, so it must never reach segment_delete.
  segment holder{};
  holder.properties = &broken;
  const std::function<void()> calls[] = {
      [&] { segment_new_from_properties(&broken); },
      [&] { segment_clone(&holder); },
  };
  for (const auto &call : calls) {
    // A plain try block rather than EXPECT_THROW, because the text has to be compared as well. If
    // the call returns normally, ADD_FAILURE reports it.
    try {
      call();
      ADD_FAILURE() << "nothing was raised";
    } catch (const zel::Exception &e) {
      EXPECT_EQ(std::string(e.what()), error);
    }
  }
}

// ---- tables of contents ----------------------------------------------------

TEST(Toc, FromPropertiesMakesASegmentOverEachElementInOrder) {
  HeapListList list = toc_list_of({"a", "bb", "ccc"});
  // Taken before release() empties the holder; the checks below need the address of the list the
  // toc now owns.
  PropertiesList *raw = list.get();
  Toc t(toc_from_properties(list.release()));
  ASSERT_EQ(t->count, 3);
  EXPECT_EQ(t->list, raw);
  EXPECT_EQ(t->found_count, 0);
  const char *const ids[] = {"a", "bb", "ccc"};
  for (int32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const segment *seg = t->segments[i];
    ASSERT_NE(seg, nullptr);
    // Each segment refers to the element inside the list's buffer, not to a copy. Anything that
    // moves the buffer or reorders its elements would leave the segments pointing at the wrong
    // place.
    EXPECT_EQ(seg->properties, &element(raw, static_cast<uint32_t>(i)));
    EXPECT_STREQ(seg->id, ids[i]);
    EXPECT_EQ(seg->size, static_cast<int32_t>(std::strlen(ids[i])));
    EXPECT_EQ(seg->found, 0);
  }
}

TEST(Toc, AnEmptyListGivesNoSegmentsAndDeleteStillReleasesIt) {
  EXPECT_NOTHING_LEFT([] {
    toc *t = toc_from_properties(properties_list_new());
    EXPECT_EQ(t->count, 0);
    // No array is made for an empty list, so code must go by count and not expect segments to be
    // set.
    EXPECT_EQ(t->segments, nullptr);
    toc_delete(t);
  });
}

TEST(Toc, ABadEntryInTheMiddleEndsTheCallAndLeavesNothing) {
  HeapListList list = toc_list_of({"a", "b"});
  {
    // Inserted between the two good ones: entry 1 lacks "version".
    HeapList bad = segment_list("mid", nullptr);
    // The append leaves a, b, mid. The swap then exchanges entries 1 and 2, giving a, mid, b; it
    // moves only the two small structs, and what they point to stays where it is.
    append_entry(list.get(), bad.get());
    std::swap(element(list.get(), 1), element(list.get(), 2));
  }
  const std::function<void()> calls[] = {
      [&] { toc_from_properties(list.get()); },
      [&] { toc_new_from_properties(list.get()); },
  };
  for (const auto &call : calls) {
    expect_message(36, "version", call);
    // The call runs a second time to count blocks. The segment for entry 0 can already exist when
    // entry 1 raises, so cleaning up after a failure has to cover a toc that is only partly built.
    EXPECT_NOTHING_LEFT([&] { EXPECT_THROW(call(), zel::Exception); });
  }
  // The caller's list is whole and still the caller's.
  ASSERT_EQ(list->length, 3u);
  // Entry 2 is "b" since the swap above, so the entry behind the bad one has survived as well.
  EXPECT_STREQ(properties_get_string(&element(list.get(), 2), "id"), "b");

  // A wrong type in the middle entry is reported the same way.
  properties_put_string_dup(&element(list.get(), 1), "version", "1.0");
  // With "version" supplied just above, the text under "offset" is the only fault left, so the
  // error changes from 36 to 37.
  properties_put_string_dup(&element(list.get(), 1), "offset", "0");
  expect_message(37, "offset", [&] { toc_from_properties(list.get()); });
}

TEST(Toc, NewFromPropertiesWorksOnItsOwnCopy) {
  EXPECT_EQ(toc_new_from_properties(nullptr), nullptr);
  HeapListList list = toc_list_of({"a", "b"});
  EXPECT_NOTHING_LEFT([&] {
    toc *t = toc_new_from_properties(list.get());
    EXPECT_EQ(t->count, 2);
    EXPECT_NE(t->list, list.get());
    // The segments must refer to the copy that the toc owns; pointing at the caller's list would
    // pass a comparison of ids but break once that list goes away.
    EXPECT_EQ(t->segments[1]->properties, &element(t->list, 1));
    EXPECT_STREQ(t->segments[1]->id, "b");
    toc_delete(t);
  });
  EXPECT_STREQ(properties_get_string(&element(list.get(), 1), "id"), "b");
}

TEST(Toc, FreeBufferReleasesTheSegmentsButNotTheList) {
  toc_free_buffer(nullptr);
  toc_delete(nullptr);
  HeapListList list = toc_list_of({"a", "b"});
  EXPECT_NOTHING_LEFT([&] {
    toc *t = toc_from_properties(list.get());
    t->segments[0]->owned_buffer = rt_malloc(32);
    // Remembered only to be compared as an address. The array it refers to is gone after
    // toc_free_buffer.
    segment **segments = t->segments;
    toc_free_buffer(t);
    // The fields are left as they were, not cleared. count and segments therefore still look
    // valid, but segments must not be followed from here on.
    EXPECT_EQ(t->count, 2);
    EXPECT_EQ(t->segments, segments);
    EXPECT_EQ(t->list, list.get());
    // Releases just the toc struct. toc_delete would also take the list, which the HeapListList
    // outside still owns.
    rt_free(t);
  });
  // Still ours and still readable (ASan reports a list released above).
  EXPECT_STREQ(properties_get_string(&element(list.get(), 0), "id"), "a");
}

TEST(Toc, DeleteReleasesSegmentsOwnedBuffersAndTheList) {
  EXPECT_NOTHING_LEFT([] {
    // release() empties the temporary holder before it is destroyed at the end of the statement,
    // so the toc is the only owner.
    toc *t = toc_from_properties(toc_list_of({"a", "b", "c"}).release());
    t->segments[2]->owned_buffer = rt_malloc(32);
    toc_delete(t);
  });
}

TEST(Toc, CloneStartsUnfoundOverItsOwnCopy) {
  Toc source(toc_from_properties(toc_list_of({"a", "b", "c"}).release()));
  // The state is spread out on purpose: found on segments 0 and 2, a buffer on segment 1. Setting
  // the flags does not update found_count, so it is set by hand to match.
  source->segments[0]->found = 1;
  source->segments[2]->found = 1;
  source->found_count = 2;
  source->segments[1]->owned_buffer = rt_malloc(8);

  Toc clone(toc_clone(source.get()));
  EXPECT_EQ(clone->count, 3);
  EXPECT_EQ(clone->found_count, 0);
  EXPECT_NE(clone->list, source->list);
  for (int32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(clone->segments[i]->found, 0);
    EXPECT_EQ(clone->segments[i]->owned_buffer, nullptr);
    // The clone's segments have to be made anew over its own list. Copied pointers would still
    // lead into the source's list and outlive it.
    EXPECT_EQ(clone->segments[i]->properties,
              &element(clone->list, static_cast<uint32_t>(i)));
    EXPECT_STREQ(clone->segments[i]->id, source->segments[i]->id);
    EXPECT_NE(clone->segments[i]->id, source->segments[i]->id);
  }
}

TEST(Toc, SegmentsKeepTheScalarsTheyWereMadeWith) {
  Toc t(toc_from_properties(toc_list_of({"abcd"}).release()));
  ASSERT_EQ(t->segments[0]->size, 4);
  // The local data lookup rewrites "size" in the list; the view keeps 4.
  properties_put_long_dup(&element(t->list, 0), "size", 4096);
  // Numbers and flags are read once, when the segment is made, while id and the other texts are
  // pointers into the list. Code that needs the current size has to read it through properties, as
  // the next check does.
  EXPECT_EQ(t->segments[0]->size, 4);
  EXPECT_EQ(properties_get_long(t->segments[0]->properties, "size"), 4096);
  EXPECT_STREQ(t->segments[0]->id, "abcd");
}

TEST(Toc, AListThatCannotBeCopiedRaisesTheRuntimesError) {
  PropertiesList broken{2, 2, nullptr};
  const std::string error = runtime_copy_error(
      &TC_ZEL_Tolva2__sequence_Properties_PropertiesList, &broken);
  ASSERT_FALSE(error.empty());
  // On the stack like the broken list itself, so it is never handed to toc_delete. count is set to
  // agree with the two elements the list claims.
  toc holder{};
  holder.count = 2;
  holder.list = &broken;
  const std::function<void()> calls[] = {
      [&] { toc_new_from_properties(&broken); },
      [&] { toc_clone(&holder); },
  };
  for (const auto &call : calls) {
    try {
      call();
      ADD_FAILURE() << "nothing was raised";
    } catch (const zel::Exception &e) {
      EXPECT_EQ(std::string(e.what()), error);
    }
  }
}

}  // namespace

// ---- toc files ---------------------------------------------------------------

// What a publisher's tool writes, read back as a receive reads it: through a
// file on disk, the toc file's accessors and the segment records.
TEST(TocFile, EntriesWrittenByTheLibraryReadBackThroughTheRecords) {
  const uint8_t digest[4] = {1, 2, 3, 4};
  rt_OctetList sum{4, 4, const_cast<uint8_t *>(digest)};
  HeapListList entries(properties_list_new());
  {
    HeapList whole(properties_new());
    segment_entry_init(whole.get(), "a", "1", 10, "a.bin", &sum);
    segment_entry_put_file(whole.get(), 0640, 1700000000);
    append_entry(entries.get(), whole.get());
    HeapList part(properties_new());
    // A part of a larger file. Passing nullptr as the checksum leaves the key out, which the read
    // below sees as a null checksum pointer.
    segment_entry_init(part.get(), "big.part1", "1", 3, "big.bin.part1", nullptr);
    segment_entry_put_part(part.get(), "dir/big.bin", 1, 2);
    append_entry(entries.get(), part.get());
  }
  HeapList written(properties_new());
  toc_file_init(written.get(), "dist-1", entries.get());
  entries.reset();  // the file holds a copy of its own
  const std::string path = testing::TempDir() + "toc_file_test.toc";
  properties_save_without_len(written.get(), path.c_str());

  HeapList loaded(properties_new());
  properties_load_either(loaded.get(), path.c_str());
  EXPECT_STREQ(toc_file_id(loaded.get()), "dist-1");
  PropertiesList *read = toc_file_entries(loaded.get());
  ASSERT_NE(read, nullptr);
  ASSERT_EQ(read->length, 2u);
  // The entries still belong to the loaded file, so the toc must work on its own copy. With
  // toc_from_properties, the Toc would release a list that loaded releases too.
  Toc t(toc_new_from_properties(read));
  const segment &a = *t->segments[0];
  EXPECT_STREQ(a.id, "a");
  EXPECT_STREQ(a.version, "1");
  EXPECT_STREQ(a.location, "a.bin");
  EXPECT_EQ(a.size, 10);
  // No offset was ever written, so this is the default and not a stored value.
  EXPECT_EQ(a.offset, 0);
  EXPECT_EQ(a.mtime, 1700000000);
  ASSERT_NE(a.checksum, nullptr);
  ASSERT_EQ(a.checksum->length, 4u);
  EXPECT_EQ(std::memcmp(a.checksum->buffer, digest, 4), 0);
  // The mode has no field in segment, so it is read from the entry by key. The default of -1 can't
  // be mistaken for a stored mode and shows a missing key.
  EXPECT_EQ(properties_get_long2(&element(read, 0), SEGMENT_MODE_KEY, -1), 0640);
  EXPECT_EQ(properties_get_string2(&element(read, 0), SEGMENT_JOIN_KEY, nullptr), nullptr);
  const segment &b = *t->segments[1];
  EXPECT_EQ(b.checksum, nullptr);
  EXPECT_EQ(b.size, 3);
  EXPECT_STREQ(properties_get_string2(&element(read, 1), SEGMENT_JOIN_KEY, nullptr), "dir/big.bin");
  // Part 1 of 2, as given to segment_entry_put_part; the join key names the file that the parts
  // make up.
  EXPECT_EQ(properties_get_long2(&element(read, 1), SEGMENT_PART_KEY, -1), 1);
  EXPECT_EQ(properties_get_long2(&element(read, 1), SEGMENT_PARTS_KEY, -1), 2);
  std::remove(path.c_str());
}

TEST(TocFile, AFileWithoutIdOrTableGivesNoneAndAnotherTypeRaises37) {
  EXPECT_EQ(toc_file_entries(nullptr), nullptr);
  EXPECT_EQ(toc_file_id(nullptr), nullptr);
  HeapList empty(properties_new());
  // A missing key gives null, the same as no file at all. Only a value of the wrong type raises,
  // so callers must check for null and also expect an exception.
  EXPECT_EQ(toc_file_entries(empty.get()), nullptr);
  EXPECT_EQ(toc_file_id(empty.get()), nullptr);
  // A value of another type under either key is the file's fault, raised
  // with the key as every getter raises it.
  expect_message(37, "j_toc", [] {
    HeapList odd(properties_new());
    properties_put_string_dup(odd.get(), JOB_TOC_KEY, "not a list");
    toc_file_entries(odd.get());
  });
  expect_message(37, "id", [] {
    HeapList odd(properties_new());
    properties_put_long_dup(odd.get(), SEGMENT_ID_KEY, 7);
    toc_file_id(odd.get());
  });
}

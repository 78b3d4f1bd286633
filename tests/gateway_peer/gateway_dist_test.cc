// The gateway reads the entries of a method's TOC and of a toc file by a
// scan of their bytes, else straight from the decoded lists; these check
// that it takes and refuses exactly the entries that segment records take
// and refuse, with the same fields and, for a toc file, the same error, and
// that the scan never reads bytes otherwise than decoding does.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <tolva/properties.h>
#include <tolva/records.h>
#include <zel/except.h>
#include <zel/memory.h>

#include "gateway_dist.h"
#include "gateway_scan.h"
#include "list_helpers.h"
#include "records/toc_view.h"

namespace {

namespace gw = tolva_cli::gateway;
namespace fs = std::filesystem;

// Appends an entry even when the key is there already (a decoded list may
// hold a key twice; put would replace the first).
void append_long(Properties *entry, const char *key, int32_t value) {
  HeapList one(properties_new());
  properties_put_long_dup(one.get(), key, value);
  Property moved = static_cast<Property *>(one->buffer)[0];
  one->length = 0;
  rt_seq_add(entry, &moved, sizeof moved);
}

void put_double(Properties *entry, const char *key, double value) {
  rt_any any{&TC_double, &value};
  properties_put_any_dup(entry, key, &any);
}

struct Case {
  const char *name;
  std::function<void(Properties *)> change;  // applied to a whole entry
  bool taken;
  int32_t offset;
  std::optional<int32_t> size;
};

// id "a", version "1", size 300, offset 0, a location, mode and mtime.
HeapList whole_entry() {
  HeapList e(properties_new());
  segment_entry_init(e.get(), "a", "1", 300, "a", nullptr);
  segment_entry_put_file(e.get(), 0644, 1000);
  return e;
}

const std::vector<Case> &cases() {
  static const std::vector<Case> all = {
      {"whole", [](Properties *) {}, true, 0, 300},
      {"an offset", [](Properties *e) { properties_put_long_dup(e, SEGMENT_OFFSET_KEY, 100); }, true,
       100, 300},
      {"no size", [](Properties *e) { properties_remove_and_destroy(e, SEGMENT_SIZE_KEY); }, true, 0,
       std::nullopt},
      {"no offset", [](Properties *e) { properties_remove_and_destroy(e, SEGMENT_OFFSET_KEY); }, true,
       0, 300},
      {"a key no record reads",
       [](Properties *e) { properties_put_string_dup(e, "colour", "blue"); }, true, 0, 300},
      {"size twice, the first a number", [](Properties *e) { append_long(e, SEGMENT_SIZE_KEY, 7); },
       true, 0, 300},
      {"no id", [](Properties *e) { properties_remove_and_destroy(e, SEGMENT_ID_KEY); }, false, 0, {}},
      {"no version", [](Properties *e) { properties_remove_and_destroy(e, SEGMENT_VERSION_KEY); },
       false, 0, {}},
      {"id a number", [](Properties *e) { properties_put_long_dup(e, SEGMENT_ID_KEY, 1); }, false, 0,
       {}},
      {"size a text", [](Properties *e) { properties_put_string_dup(e, SEGMENT_SIZE_KEY, "300"); },
       false, 0, {}},
      {"offset a text", [](Properties *e) { properties_put_string_dup(e, SEGMENT_OFFSET_KEY, "0"); },
       false, 0, {}},
      {"location a number",
       [](Properties *e) { properties_put_long_dup(e, SEGMENT_LOCATION_KEY, 1); }, false, 0, {}},
      // Keys the gateway has no use for, which a segment record still reads.
      {"mtime a text", [](Properties *e) { properties_put_string_dup(e, SEGMENT_MTIME_KEY, "1"); },
       false, 0, {}},
      {"checksum a number",
       [](Properties *e) { properties_put_long_dup(e, SEGMENT_CHECKSUM_KEY, 1); }, false, 0, {}},
      {"disposable a number",
       [](Properties *e) { properties_put_long_dup(e, SEGMENT_DISPOSABLE_KEY, 1); }, false, 0, {}},
      // Values the scan does not read: the entries are decoded instead.
      {"a property list inside",
       [](Properties *e) {
         HeapList inner(properties_new());
         properties_put_long_dup(inner.get(), "n", 1);
         properties_put_properties_dup(e, "inner", inner.get());
       },
       true, 0, 300},
      {"a double", [](Properties *e) { put_double(e, "ratio", 0.5); }, true, 0, 300},
      {"size twice, the first a text",
       [](Properties *e) {
         properties_put_string_dup(e, SEGMENT_SIZE_KEY, "300");
         append_long(e, SEGMENT_SIZE_KEY, 300);
       },
       false, 0, {}},
  };
  return all;
}

// A good entry "b" first, then the case's entry.
HeapListList entries_of(const Case &c) {
  HeapListList list(properties_list_new());
  HeapList b(properties_new());
  segment_entry_init(b.get(), "b", "2", 5, "b", nullptr);
  rt_seq_add(list.get(), b.get(), sizeof(Properties));
  *b = Properties{};
  HeapList e = whole_entry();
  c.change(e.get());
  rt_seq_add(list.get(), e.get(), sizeof(Properties));
  *e = Properties{};
  return list;
}

std::vector<uint8_t> encoded(const PropertiesList *list) {
  uint8_t *bytes = nullptr;
  uint32_t count = 0;
  properties_encode(&TC_ZEL_Tolva2__sequence_Properties_PropertiesList, list, &bytes, &count);
  std::vector<uint8_t> out(bytes, bytes + count);
  rt_free(bytes);
  return out;
}

// What segment records make of the entries: the exception they raise, if any.
std::optional<zel::Exception> records_refusal(PropertiesList *list) {
  try {
    const tolva::TocView view(toc_from_properties(list));
  } catch (const zel::Exception &e) {
    return e;
  }
  return std::nullopt;
}

TEST(GatewayWanted, TakesAndRefusesTheEntriesSegmentRecordsDo) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    HeapListList list = entries_of(c);
    ASSERT_EQ(!records_refusal(list.get()).has_value(), c.taken) << "the table is wrong";
    const auto wanted = gw::decode_wanted(encoded(list.get()));
    ASSERT_EQ(wanted.has_value(), c.taken);
    if (!c.taken) continue;
    ASSERT_EQ(wanted->size(), 2u);
    EXPECT_EQ((*wanted)[0].id, "b");
    EXPECT_EQ((*wanted)[0].version, "2");
    EXPECT_EQ((*wanted)[0].size, std::optional<int64_t>(5));
    const gw::Wanted &w = (*wanted)[1];
    EXPECT_EQ(w.id, "a");
    EXPECT_EQ(w.version, "1");
    EXPECT_EQ(w.offset, c.offset);
    EXPECT_EQ(w.size, c.size ? std::optional<int64_t>(*c.size) : std::nullopt);
  }
}

TEST(GatewayWanted, BytesThatAreNoListAreRefused) {
  HeapListList list = entries_of(cases()[0]);
  std::vector<uint8_t> bytes = encoded(list.get());
  const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() / 2));
  EXPECT_FALSE(gw::decode_wanted(cut).has_value());
  EXPECT_FALSE(gw::decode_wanted({}).has_value());
  // No entries at all: nothing is wanted.
  HeapListList none(properties_list_new());
  const auto empty = gw::decode_wanted(encoded(none.get()));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

bool same(const std::vector<gw::Wanted> &a, const std::vector<gw::Wanted> &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].id != b[i].id || a[i].version != b[i].version || a[i].offset != b[i].offset ||
        a[i].size != b[i].size)
      return false;
  return true;
}

// Every cut and every changed byte of a table: what the scan takes, decoding
// takes too, with the same entries; what decoding refuses, the scan never
// takes. (The fuzz target toc_scan does the same for any bytes.)
TEST(GatewayWanted, TheScanTakesOnlyWhatDecodingTakesAlike) {
  HeapListList list = entries_of(cases()[0]);
  HeapList extra = whole_entry();
  properties_put_string_dup(extra.get(), SEGMENT_ID_KEY, "c");
  properties_put_boolean_dup(extra.get(), SEGMENT_DISPOSABLE_KEY, 1);
  properties_put_short_dup(extra.get(), "n", 3);
  rt_OctetList sum{};
  uint8_t digest[32] = {1, 2, 3};
  sum.length = sum.maximum = 32;
  sum.buffer = digest;
  properties_put_OctetList_dup(extra.get(), SEGMENT_CHECKSUM_KEY, &sum);
  rt_seq_add(list.get(), extra.get(), sizeof(Properties));
  *extra = Properties{};
  const std::vector<uint8_t> bytes = encoded(list.get());
  ASSERT_TRUE(gw::scan_wanted(bytes).has_value()) << "the scan reads what the library writes";
  size_t scanned = 0, checked = 0;
  const auto check = [&](const std::vector<uint8_t> &b) {
    const auto by_scan = gw::scan_wanted(b);
    const auto by_decoding = gw::decoded_wanted(b);
    ++checked;
    if (!by_scan) return;
    ++scanned;
    ASSERT_TRUE(by_decoding.has_value());
    ASSERT_TRUE(same(*by_scan, *by_decoding));
  };
  for (size_t n = 0; n < bytes.size(); ++n) {
    check(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(n)));
    if (HasFatalFailure()) return;
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    for (const uint8_t v : {0x00, 0x01, 0x02, 0x7f, 0xff}) {
      std::vector<uint8_t> changed = bytes;
      if (changed[i] == v) continue;
      changed[i] = v;
      SCOPED_TRACE("byte " + std::to_string(i) + " set to " + std::to_string(v));
      check(changed);
      if (HasFatalFailure()) return;
    }
  }
  // Many a changed byte still reads (a text's letter, a number).
  EXPECT_GT(scanned, 100u);
  EXPECT_GT(checked, scanned);
}

class GatewayTocFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("gateway_dist_test." + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string save(const PropertiesList *entries) {
    HeapList toc(properties_new());
    toc_file_init(toc.get(), "D", entries);
    const std::string path = (dir_ / "toc").string();
    properties_save_without_len(toc.get(), path.c_str());
    return path;
  }
  static gw::Distribution load(const std::string &path) {
    return gw::load_distribution_from(path, [](const std::string &location, gw::Segment &s) {
      s.path = "at/" + location;
    });
  }

  fs::path dir_;
};

// A toc file with a bad entry fails with the records' own error, whatever
// the gateway's reading of it found first.
TEST_F(GatewayTocFile, ABadEntryFailsAsTheSegmentRecordsDo) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    HeapListList list = entries_of(c);
    const std::string path = save(list.get());
    const std::optional<zel::Exception> refused = records_refusal(list.get());
    if (!refused) {
      const gw::Distribution d = load(path);
      EXPECT_EQ(d.id, "D");
      ASSERT_EQ(d.segments.size(), 2u);
      EXPECT_EQ(d.segments[1].id, "a");
      EXPECT_EQ(d.segments[1].path, "at/a");
      EXPECT_EQ(d.segments[1].size, c.size.value_or(0));
      EXPECT_EQ(d.encoded_toc.copy(), encoded(list.get()));
      EXPECT_EQ(d.find("a", "1"), 1);
      // By the scan or not, as decoding loads it.
      const gw::Distribution by_decoding = gw::decoded_distribution_from(
          path, [](const std::string &location, gw::Segment &s) { s.path = "at/" + location; });
      EXPECT_EQ(d.encoded_toc.copy(), by_decoding.encoded_toc.copy());
      continue;
    }
    try {
      load(path);
      ADD_FAILURE() << "loaded";
    } catch (const zel::Exception &e) {
      EXPECT_EQ(e.number(), refused->number());
      EXPECT_STREQ(e.what(), refused->what());
    }
  }
}

TEST_F(GatewayTocFile, ASegmentWithoutALocationIsNamedUnlessAnotherEntryIsBad) {
  HeapListList list = entries_of(cases()[0]);
  properties_remove_and_destroy(static_cast<Properties *>(list->buffer), SEGMENT_LOCATION_KEY);
  const std::string path = save(list.get());
  try {
    load(path);
    ADD_FAILURE() << "loaded";
  } catch (const std::exception &e) {
    EXPECT_STREQ(e.what(), "segment b has no \"location\"");
  }
  // A bad entry after it: the records refuse the list before any location
  // is looked at.
  HeapList bad = whole_entry();
  properties_put_string_dup(bad.get(), SEGMENT_SIZE_KEY, "1");
  rt_seq_add(list.get(), bad.get(), sizeof(Properties));
  *bad = Properties{};
  const std::string again = save(list.get());
  expect_message(37, SEGMENT_SIZE_KEY, [&] { load(again); });
}

}  // namespace

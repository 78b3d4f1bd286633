// The message catalog and the library's catalogued raising (frame/raise.h).

#include <gtest/gtest.h>
#include <tolva/tolva.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/raise.h"

namespace {

using Texts = std::vector<std::string>;

// Texts are compared byte for byte, so doubled spaces, a space after the last newline and a
// missing final newline (slot 187) all count. Slot 0 holds the catalog's name instead of a
// message.
TEST(Catalog, SlotsHoldTheirTextsExactly) {
  const struct {
    int slot;
    const char *text;
  } cases[] = {
      {0, "Tolva2Catalog"},
      {36, "Unable to find the property associated with the key %1$s.\n"},
      {44,
       "An error occurred while creating the file cache due to one or more "
       "of the following parameters: \n maxCacheSize = %1$u, minCacheSize = "
       "%2$u, and pageSize = %3$u.\n "},
      {89,
       "Could not set the max_sessions configuration value    because the "
       "specified value %1$d for priority %2$d was not greater than or equal "
       "to 0.\n"},
      {116, "Could not open the disk file due to an invalid stream type (%d).\n"},
      {134,
       "Usage: \n %1$s\n %2$s help\n %3$s repeater_name describe\n %4$s "
       "repeater_name add id^version [source_host:]file\n %5$s repeater_name "
       "image id^version [source_host:]file image_dir\n %6$s repeater_name "
       "list [id^version] [-l]\n %7$s repeater_name delete id^version\n %8$s "
       "repeater_name purge\n"},
      {141, "%1$t{%Y/%m/%d %H:%M:%S}\n"},
      {145, "Bytes received: \t%1$d(%2$d%%)\n"},
      {168, "Could not find the job sent to target %1$s.\n "},
      {179,
       " The repeater failed to send all data to the target.  %1$d of %2$d "
       "bytes sent.\n"},
      {187,
       "Distribution %1$s already exists %2$s.  Each distribution Id "
       "specified must be unique."},
  };
  for (const auto &c : cases) {
    ASSERT_NE(Tolva2Catalog[c.slot], nullptr) << c.slot;
    EXPECT_STREQ(Tolva2Catalog[c.slot], c.text) << "slot " << c.slot;
  }
}

// With 188 slots the highest index is 187. The loop starts at 1 because each slot is compared with
// the one before it.
TEST(Catalog, EverySlotHoldsItsOwnWritableText) {
  ASSERT_EQ(TOLVA_CATALOG_SIZE, 188);
  for (int n = 1; n < TOLVA_CATALOG_SIZE; ++n) {
    ASSERT_NE(Tolva2Catalog[n], nullptr) << n;
    EXPECT_GT(std::strlen(Tolva2Catalog[n]), 0u) << n;
    // This compares pointers, not characters: two neighbours sharing one buffer would fail even
    // though each reads correctly, since an edit to one would change the other.
    EXPECT_NE(Tolva2Catalog[n], Tolva2Catalog[n - 1]) << n;
  }
  // The texts themselves may be edited in place.
  char *text = Tolva2Catalog[27];
  // The table is shared by the whole process, so the first character is put back for tests that
  // run later.
  const char saved = text[0];
  text[0] = 'X';
  EXPECT_EQ(Tolva2Catalog[27][0], 'X');
  text[0] = saved;
}

// Runs a raise and hands back what was raised.
template <class Raise>
std::optional<zel::Exception> caught(Raise raise) {
  // The exception is returned by value, so it outlives the handler. A raise that returns normally
  // gives nullopt, and an exception of another type passes through to the test framework.
  try {
    raise();
  } catch (const zel::Exception &e) {
    return e;
  }
  return std::nullopt;
}

// Needs a record with at least one entry, and the reference is to be used only while the exception
// is alive.
const rt_xopen_entry &first_entry(const zel::Exception &e) {
  return static_cast<const rt_xopen_entry *>(e.record()->emsg.buffer)[0];
}

TEST(CatalogRaise, HandsTheRuntimeNameNumberSlotAndArguments) {
  const auto raised = caught([] { tolva::raise(19, "/var/spool/seg.dat", 4096, 5); });
  ASSERT_TRUE(raised);
  const zel::Exception &e = *raised;
  EXPECT_EQ(e.number(), 19);
  EXPECT_EQ(e.catalog(), "Tolva2Catalog");
  EXPECT_EQ(e.arguments(), (Texts{"/var/spool/seg.dat", "4096", "5"}));
  // The errno a file error carries is spelled out after the catalogued text.
  EXPECT_STREQ(e.what(),
               "Cannot read from file /var/spool/seg.dat. The number of bytes "
               "to read was 4096 and the error code is 5. (Input/output error)\n");
  ASSERT_EQ(e.record()->emsg.length, 1u);
  // The entry carries the raw template with its placeholders, while what() has the arguments
  // filled in and the system's reason added.
  EXPECT_STREQ(first_entry(e).default_text, Tolva2Catalog[19]);
}

// The file errors that carry an errno end with the system's reason, in
// e.what() and in rt_env_text alike; other codes and a zero are left alone.
void raise_12_enotdir(void *) { tolva::raise(12, "/x/y", 20); }

// The raises run while the array is being built, before the loop checks them. Code 7 with message
// 35 gets no reason because that message's number is not an errno, and message 12 with 0 gets none
// because there is no error to name.
TEST(CatalogRaise, FileErrorsEndWithTheSystemsReason) {
  const struct {
    const char *label;
    std::optional<zel::Exception> raised;
    const char *what;
  } cases[] = {
      {"12", caught([] { tolva::raise(12, "/x/y", 20); }),
       "Cannot create the file /x/y. The error code is 20. (Not a directory)\n"},
      {"23", caught([] { tolva::raise(23, "f", 22); }),
       "A seek operation failed on the file f. The error code is errno=22. (Invalid argument)\n"},
      {"12, no errno", caught([] { tolva::raise(12, "/x/y", 0); }),
       "Cannot create the file /x/y. The error code is 0.\n"},
      {"35, a codec code", caught([] { tolva::raise(35, 7); }),
       "Failed to decode data. The error code is 7.\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(c.raised);
    EXPECT_STREQ(c.raised->what(), c.what);
  }
  // Adding the reason must leave the shared template as it was, or later raises of message 12
  // would carry it too.
  EXPECT_STREQ(Tolva2Catalog[12], "Cannot create the file %1$s. The error code is %2$d.\n");

  rt_env env = RT_ENV_INIT;
  // The same raise as the first case, now through the C interface: -1 reports that the function
  // raised, and the text is read from the environment before it is cleared.
  ASSERT_EQ(rt_call(&env, &raise_12_enotdir, nullptr), -1);
  EXPECT_STREQ(rt_env_text(&env),
               "Cannot create the file /x/y. The error code is 20. (Not a directory)\n");
  rt_env_clear(&env);
}

TEST(CatalogRaise, AcceptsEveryStringAndIntegerForm) {
  const std::string owned = "owned";
  // The view covers 6 characters of a longer literal with no terminator after them, so code that
  // ignored its length would yield "viewed-and-cut".
  const std::string_view view = std::string_view("viewed-and-cut").substr(0, 6);
  const char *none = nullptr;
  // Above 2147483647, so it does not fit a signed 32-bit integer.
  const uint32_t big = 4000000000u;
  const int16_t small = -3;
  // Message 63 takes three strings, 12 a string and a number.
  const auto strings = caught([&] { tolva::raise(63, owned, view, none); });
  ASSERT_TRUE(strings);
  EXPECT_EQ(strings->arguments(), (Texts{"owned", "viewed", "(null)"}));
  const auto mixed = caught([&] { tolva::raise(12, "lit", big); });
  ASSERT_TRUE(mixed);
  ASSERT_EQ(mixed->arguments().size(), 2u);
  EXPECT_EQ(mixed->arguments()[0], "lit");
  const auto narrow = caught([&] { tolva::raise(39, small, 0u); });
  ASSERT_TRUE(narrow);
  EXPECT_EQ(narrow->number(), 39);
  EXPECT_EQ(narrow->arguments().size(), 2u);
}

// Puts a text of the test's own into a slot for the length of a test.
class SlotOverride {
 public:
  // Only the pointer is stored in the table, so the text must outlive this object. The old pointer
  // is saved before the slot is overwritten.
  SlotOverride(int slot, char *text) : slot_(slot), saved_(Tolva2Catalog[slot]) {
    Tolva2Catalog[slot] = text;
  }
  // Runs on an early return from a failed ASSERT as well, so a failing test does not leave its
  // text in the table.
  ~SlotOverride() { Tolva2Catalog[slot_] = saved_; }
  // A copy would restore the slot a second time, possibly over a later override.
  SlotOverride(const SlotOverride &) = delete;
  SlotOverride &operator=(const SlotOverride &) = delete;

 private:
  int slot_;
  char *saved_;
};

TEST(CatalogRaise, ReadsTheTableAtEachRaise) {
  // Both arrays are declared outside the inner block, so they are still alive when the overrides
  // are undone at its end.
  char text[] = "No property %1$s here.\n";
  char name[] = "SiteCatalog";
  {
    SlotOverride message(36, text);
    SlotOverride catalog(0, name);
    const auto e = caught([] { tolva::raise(36, "msid"); });
    ASSERT_TRUE(e);
    EXPECT_STREQ(e->what(), "No property msid here.\n");
    EXPECT_EQ(e->catalog(), "SiteCatalog");
    EXPECT_EQ(e->number(), 36);
  }
  // The same raise after the block must give the original text and name, which fails if either was
  // cached from the raise before.
  const auto restored = caught([] { tolva::raise(36, "msid"); });
  ASSERT_TRUE(restored);
  EXPECT_STREQ(restored->what(), "Unable to find the property associated with the key msid.\n");
  EXPECT_EQ(restored->catalog(), "Tolva2Catalog");
}

}  // namespace

// The argument walk of message formats and the filling of texts into them.
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zel/runtime.h>

namespace {

// Owns the list filled by rt_format_args and releases it on exit. Copying is disabled because two
// copies would release the same buffer.
struct Texts {
  rt_StringList list{0, 0, nullptr};
  Texts() = default;
  Texts(const Texts &) = delete;
  Texts &operator=(const Texts &) = delete;
  ~Texts() { rt_free_generic(&list, &rt_tc_StringList); }

  std::vector<std::string> strings() const {
    std::vector<std::string> out;
    auto *const *items = static_cast<char *const *>(list.buffer);
    for (uint32_t i = 0; i < list.length; ++i) out.emplace_back(items[i]);
    return out;
  }
};

// Turns a variadic call into the va_list that rt_format_args takes. The list in texts is not
// emptied first, so each call gets a fresh Texts.
int walk(Texts &texts, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int rc = rt_format_args(format, args, &texts.list);
  va_end(args);
  return rc;
}

using Strings = std::vector<std::string>;

struct WalkCase {
  const char *name;
  // Each case needs its own number and types of variadic arguments, which a plain table of values
  // could not hold, so the whole call is stored.
  std::function<int(Texts &)> call;
  Strings expected;
};

class FormatWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(FormatWalk, GivesOneTextPerNumberInNumberOrder) {
  const WalkCase &c = GetParam();
  Texts texts;
  ASSERT_EQ(c.call(texts), 0);
  EXPECT_EQ(texts.strings(), c.expected);
  EXPECT_EQ(texts.list.length, c.expected.size());
  // The buffer is sized exactly: maximum equals length. With no placeholder, no buffer is
  // allocated at all.
  EXPECT_EQ(texts.list.maximum, c.expected.size());
  if (c.expected.empty()) {
    EXPECT_EQ(texts.list.buffer, nullptr);
  }
}

// Integers are written as unsigned 32-bit decimals whatever the letter: -1 gives 4294967295, and
// %1$x with 255 gives "255" and not "ff".
const WalkCase kWalkCases[] = {
        WalkCase{"FileName",
                 [](Texts &t) { return walk(t, "Cannot open the file %1$s.\n", "a.dat"); },
                 {"a.dat"}},
        WalkCase{"PercentTakesNoArgument",
                 [](Texts &t) { return walk(t, "Bytes received: \t%1$d(%2$d%%)\n", 5, 50); },
                 {"5", "50"}},
        WalkCase{"MinusOneIsUnsigned",
                 [](Texts &t) { return walk(t, "%1$d", -1); }, {"4294967295"}},
        // Every integer letter gives the decimal text.
        WalkCase{"IntegerLetters",
                 [](Texts &t) { return walk(t, "%1$x %2$X %3$o %4$u", 255, 255, 8, 7); },
                 {"255", "255", "8", "7"}},
        WalkCase{"NullString",
                 [](Texts &t) { return walk(t, "%1$s", static_cast<const char *>(nullptr)); },
                 {"(null)"}},
        WalkCase{"NoPlaceholder",
                 [](Texts &t) { return walk(t, "Nothing to fill 100%%."); }, {}},
        WalkCase{"ElevenInOrder",
                 [](Texts &t) {
                   // Numbers of two digits must be read whole and ordered by value, so 10 and 11
                   // come after 9. The letters alternate so that a wrong order would also fetch an
                   // argument as the wrong type.
                   return walk(t, "%1$s%2$d%3$s%4$u%5$s%6$x%7$s%8$d%9$s%10$d%11$s", "a", 2,
                               "c", 4, "e", 6, "g", 8, "i", 10, "k");
                 },
                 {"a", "2", "c", "4", "e", "6", "g", "8", "i", "10", "k"}},
        // Message 60: arguments are taken by number, not by position.
        WalkCase{"OutOfOrder",
                 [](Texts &t) {
                   // Variadic arguments can only be fetched in the order they were passed, so the
                   // letters for 1, 2 and 3 must be collected from the whole format before the
                   // first fetch.
                   return walk(t,
                               "The command %2$d was not executed for target %3$s because "
                               "the distribution %1$s could not be found.\n",
                               "d1", 7, "t1");
                 },
                 {"d1", "7", "t1"}},
        // Message 61: the integer is argument 3 though it stands first.
        WalkCase{"OutOfOrderIntegerFirst",
                 [](Texts &t) {
                   // The integer is passed last, after two strings, and -2 becomes 4294967294.
                   return walk(t,
                               "The %3$d command would not be executed for the distribution "
                               "%2$s because the target %1$s is invalid.\n",
                               "t1", "d1", -2);
                 },
                 {"t1", "d1", "4294967294"}},
        WalkCase{"NumberUsedTwice",
                 [](Texts &t) { return walk(t, "%1$s and %2$d then %1$s", "x", 3); },
                 {"x", "3"}},
        WalkCase{"UnnumberedTakesPosition",
                 [](Texts &t) { return walk(t, "%$s %$d %3$s", "a", 9, "c"); },
                 {"a", "9", "c"}},
        WalkCase{"DigitsAndPoints",
                 [](Texts &t) { return walk(t, "%1.5$s|%02$d", "abc", 4); },
                 {"abc", "4"}},
};

INSTANTIATE_TEST_SUITE_P(
    Legal, FormatWalk, ::testing::ValuesIn(kWalkCases),
    [](const ::testing::TestParamInfo<WalkCase> &param) { return param.param.name; });

TEST(FormatWalkErrno, StringErrnoGivesTheTextOfTheCurrentErrno) {
  Texts known;
  errno = ENOENT;
  // The errno of the moment of the walk counts, so it is set directly before the call. Both
  // placeholders must give the same text, so producing the first must not disturb errno for the
  // second.
  ASSERT_EQ(walk(known, "%1$s: %2$s", "$errno", "$errno"), 0);
  EXPECT_EQ(known.strings(), (Strings{strerrordesc_np(ENOENT), strerrordesc_np(ENOENT)}));

  Texts unknown;
  // A number without a known description falls back to "errno=" and the number.
  errno = 98765;
  ASSERT_EQ(walk(unknown, "%1$s", "$errno"), 0);
  EXPECT_EQ(unknown.strings(), Strings{"errno=98765"});

  // Only the exact text is replaced.
  Texts other;
  errno = ENOENT;
  ASSERT_EQ(walk(other, "%1$s", "$errno2"), 0);
  EXPECT_EQ(other.strings(), Strings{"$errno2"});
}

class IllegalFormat : public ::testing::TestWithParam<const char *> {};

// A refused format must leave the list as it was initialised, so a caller has nothing to release
// after -1.
TEST_P(IllegalFormat, FailsAndLeavesOutEmpty) {
  Texts texts;
  // More arguments than any of the formats could take, of both kinds.
  EXPECT_EQ(walk(texts, GetParam(), "s1", "s2", "s3", "s4"), -1);
  EXPECT_EQ(texts.list.maximum, 0u);
  EXPECT_EQ(texts.list.length, 0u);
  EXPECT_EQ(texts.list.buffer, nullptr);
}

// A gap is illegal because the type of the missing argument is unknown, so those after it cannot
// be fetched. "%1$s %1$d" fails because one argument cannot have two types.
INSTANTIATE_TEST_SUITE_P(
    Formats, IllegalFormat,
    ::testing::Values("%", "trailing %", "%1$ld", "%1$t{%Y/%m/%d %H:%M:%S}\n",
                      "%d",                 // message 116: no "$"
                      "%1$s %3$s",          // gap: no 2
                      "%2$s",               // gap: no 1
                      "%0$s", "%1$c", "%1$", "%1$s %1$d",  // one number, two letters
                      "ok %1$s then %s"));

// Filling is more lenient than the argument walk: a placeholder without a text and a "%d" without
// "$" stay in the output as they are, where the walk would refuse such a "%d". In "%$s-%$s" the
// placeholders count by position, giving "d1-7".
TEST(FormatMessage, FillsByNumber) {
  const char *items[] = {"d1", "7", "t1"};
  // The list only borrows the array of literals, so it must not be passed to rt_free_generic.
  rt_StringList list{3, 3, items};
  struct Case {
    const char *format;
    const char *expected;
  } cases[] = {
      {"The command %2$d was not executed for target %3$s because the distribution %1$s "
       "could not be found.\n",
       "The command 7 was not executed for target t1 because the distribution d1 could not "
       "be found.\n"},
      {"%1$s%1$s", "d1d1"},
      {"100%% of %1$s", "100% of d1"},
      {"%4$s stays", "%4$s stays"},   // no text for 4
      {"%d and %", "%d and %"},       // not placeholders
      {"%$s-%$s", "d1-7"},            // positions
      {"no placeholders", "no placeholders"},
      {"", ""},
  };
  for (const Case &c : cases) {
    // The result is a new block even for an empty format, and the caller releases it.
    char *text = rt_format_message(c.format, &list);
    EXPECT_STREQ(text, c.expected) << c.format;
    rt_free(text);
  }
  // Without a list the placeholder stays, but "%%" is still reduced to a single percent sign.
  char *unfilled = rt_format_message("Cannot open the file %1$s.%%\n", nullptr);
  EXPECT_STREQ(unfilled, "Cannot open the file %1$s.%\n");
  rt_free(unfilled);
}

}  // namespace

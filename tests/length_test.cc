// Byte counts as thousands and units, their text, and the time stamp text.

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tolva/records.h>
#include <zel/memory.h>

namespace {

struct LengthFree {
  void operator()(int64_length *l) const noexcept { int64_length_delete(l); }
};
using Length = std::unique_ptr<int64_length, LengthFree>;

// The text is allocated by the runtime, so it is copied and then released with rt_free, not free
// or delete.
std::string Text(const int64_length *l) {
  char *text = int64_length_to_string(l);
  std::string out(text);
  rt_free(text);
  return out;
}

TEST(LengthTest, AdditionsCarryIntoThousands) {
  struct Case {
    std::vector<int32_t> amounts;
    uint32_t thousands, units;
  };
  // Units past 999 carry: 999 + 999 is 1998, giving 1 and 998. Three times 2147483647 is
  // 6442450941, more than 32 bits hold, yet it splits into 6442450 and 941.
  const std::vector<Case> cases = {
      {{}, 0, 0},
      {{999, 1}, 1, 0},
      {{1500}, 1, 500},
      {{999, 999}, 1, 998},
      {{400, 600}, 1, 0},
      {{1000}, 1, 0},
      {{2147483647}, 2147483, 647},
      {{2147483647, 2147483647, 2147483647}, 6442450, 941},
  };
  for (const Case &c : cases) {
    Length l(int64_length_new());
    for (const int32_t amount : c.amounts) int64_length_add(l.get(), amount);
    EXPECT_EQ(l->thousands, c.thousands);
    EXPECT_EQ(l->units, c.units);
  }
}

TEST(LengthTest, TextHasThreeDigitUnitsAndANewline) {
  struct Case {
    uint32_t thousands, units;
    const char *text;
  };
  // Thousands are printed without padding and units with three digits, so 0 and 5 give 0 then 005.
  const Case cases[] = {
      {0, 0, "0000\n"},    {0, 5, "0005\n"},     {0, 987, "0987\n"},
      {12, 34, "12034\n"}, {1, 500, "1500\n"},   {1, 0, "1000\n"},
      {4294967295u, 999, "4294967295999\n"},
  };
  for (const Case &c : cases) {
    int64_length l{c.thousands, c.units};
    EXPECT_EQ(Text(&l), c.text);
  }
}

TEST(LengthTest, New2ReadsTextsAsStrtolDoes) {
  struct Case {
    const char *thousands, *units;
    uint32_t t, u;
  };
  // Leading blanks and a sign are accepted, reading stops at the first non-digit and text without
  // digits gives 0: `  +5x` is 5, `abc` is 0. A null pointer also gives 0.
  const Case cases[] = {
      {"12", "34", 12, 34},  {"abc", "7", 0, 7},    {"  +5x", "-0", 5, 0},
      {"", "1234", 0, 1234},  // units is not checked against 1000
      {nullptr, nullptr, 0, 0},
  };
  for (const Case &c : cases) {
    Length l(int64_length_new2(c.thousands, c.units));
    EXPECT_EQ(l->thousands, c.t);
    EXPECT_EQ(l->units, c.u);
  }
}

TEST(LengthTest, EqualityIsFieldByField) {
  Length a(int64_length_new2("12", "34"));
  Length b(int64_length_new());
  // Adding 12034 carries into 12 and 34, the same fields as the parsed pair.
  int64_length_add(b.get(), 12034);
  EXPECT_EQ(int64_length_equal(a.get(), b.get()), 1);

  // Same value, different fields: not equal.
  Length over(int64_length_new2("0", "1000"));
  Length one(int64_length_new2("1", "0"));
  EXPECT_EQ(int64_length_equal(over.get(), one.get()), 0);

  Length copy(int64_length_clone(a.get()));
  EXPECT_NE(copy.get(), a.get());
  EXPECT_EQ(int64_length_equal(copy.get(), a.get()), 1);
  // If the clone shared its fields with the original, this addition would change both and they
  // would still be equal.
  int64_length_add(copy.get(), 1);
  EXPECT_EQ(int64_length_equal(copy.get(), a.get()), 0);
}

// Runs each test with TZ set to UTC and puts the caller's setting back afterwards, since the
// variable belongs to the whole process. had_tz_ tells an unset variable from an empty one.
class TimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) old_tz_ = tz;
    ::setenv("TZ", "UTC0", 1);
  }
  void TearDown() override {
    if (had_tz_) {
      ::setenv("TZ", old_tz_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(TimeTest, FormatsLocalTimeWithTrailingBlank) {
  const time_t when = 1700000000;  // 2023-11-14 22:13:20 UTC
  // Room for 20 characters, counting the trailing blank, plus the NUL.
  char buffer[21];
  EXPECT_EQ(time_to_string(buffer, sizeof buffer, &when), 20u);
  EXPECT_STREQ(buffer, "2023/11/14 22:13:20 ");

  // Local time follows TZ as it is now, not as it was at the first call.
  ::setenv("TZ", "EST5", 1);
  // EST5 is five hours behind UTC, so 22:13:20 becomes 17:13:20.
  EXPECT_EQ(time_to_string(buffer, sizeof buffer, &when), 20u);
  EXPECT_STREQ(buffer, "2023/11/14 17:13:20 ");
}

TEST_F(TimeTest, TooSmallBufferAndNullGiveZero) {
  const time_t when = 0;
  char buffer[21];
  EXPECT_EQ(time_to_string(buffer, 20, &when), 0u);  // no room for the NUL
  EXPECT_EQ(time_to_string(buffer, 0, &when), 0u);
  EXPECT_EQ(time_to_string(nullptr, 21, &when), 0u);
  EXPECT_EQ(time_to_string(buffer, sizeof buffer, nullptr), 0u);
}

TEST_F(TimeTest, ConcurrentCallersGetTheirOwnTimes) {
  // With a shared broken-down time one thread's stamp would show through in
  // another's text.
  const time_t times[] = {0, 951782400, 1700000000, 2147483647};
  const char *texts[] = {"1970/01/01 00:00:00 ", "2000/02/29 00:00:00 ",
                         "2023/11/14 22:13:20 ", "2038/01/19 03:14:07 "};
  // One counter per thread, so no lock is needed; they are read only after the joins.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      char buffer[32];
      for (int i = 0; i < 2000; ++i) {
        if (time_to_string(buffer, sizeof buffer, &times[t]) != 20u ||
            std::string(buffer) != texts[t]) {
          ++mismatches[t];
        }
      }
    });
  }
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace

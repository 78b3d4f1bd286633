// Path names: how appends place separators, how names are taken apart, the
// NULL errors, and the fixed capacity, which is never exceeded: a result
// that would not fit is refused with the buffer left as it was.

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolva/fs.h>
#include <zel/except.h>
#include <zel/memory.h>

namespace {

struct PathFree {
  void operator()(char *p) const noexcept { pathname_delete(p); }
};
using Path = std::unique_ptr<char, PathFree>;

Path Clone(const std::string &text) { return Path(pathname_clone(text.c_str())); }

void ExpectMessage(const std::function<void()> &fn, int32_t number) {
  try {
    fn();
    ADD_FAILURE() << "expected message " << number << ", nothing raised";
  } catch (const zel::Exception &e) {
    EXPECT_EQ(e.number(), number) << e.what();
  }
}

// The refusal of a result that does not fit, naming the would-be path.
void ExpectTooLong(const std::function<void()> &fn, const std::string &path) {
  try {
    fn();
    ADD_FAILURE() << "expected a refusal, nothing raised";
  } catch (const zel::Exception &e) {
    EXPECT_EQ(e.type_name(), "ZEL_Tolva2::ExTolvaException");
    EXPECT_EQ(e.number(), 0);
    EXPECT_EQ(e.arguments(), std::vector<std::string>{path});
    EXPECT_NE(std::string(e.what()).find("is too long"), std::string::npos)
        << e.what();
  }
}

TEST(PathnameTest, LimitsAndNewBufferIsZeroed) {
  EXPECT_EQ(pathname_max_length(), 1024);
  EXPECT_EQ(pathname_max_component_length(), 1024);
  Path p(pathname_new());
  const std::vector<char> zeros(1024, '\0');
  EXPECT_EQ(std::memcmp(p.get(), zeros.data(), zeros.size()), 0);
}

TEST(PathnameTest, AppendPlacesOneSeparator) {
  struct Case {
    const char *base, *name, *expected;
  };
  const Case cases[] = {
      {"dir", "file", "dir/file"},
      {"dir/", "file", "dir/file"},
      {"", "file", "/file"},
      {"a/", "/b", "a//b"},
      {"dir", "", "dir/"},
      {"a\\", "b", "a\\/b"},  // a backslash is not a separator here
      {"/", "x", "/x"},
  };
  for (const Case &c : cases) {
    Path p = Clone(c.base);
    pathname_append(p.get(), c.name);
    EXPECT_STREQ(p.get(), c.expected) << c.base << " + " << c.name;

    Path q(pathname_clone_and_append(c.base, c.name));
    EXPECT_STREQ(q.get(), c.expected) << c.base << " + " << c.name;
  }
}

TEST(PathnameTest, NullArgumentsRaise) {
  ExpectMessage([] { pathname_clone(nullptr); }, 32);
  ExpectMessage([] { pathname_clone_and_append(nullptr, "x"); }, 32);
  ExpectMessage([] { pathname_append(nullptr, "x"); }, 33);

  // The separator goes in before the NULL name is noticed.
  Path p = Clone("dir");
  ExpectMessage([&] { pathname_append(p.get(), nullptr); }, 33);
  EXPECT_STREQ(p.get(), "dir/");
  ExpectMessage([] { Path(pathname_clone_and_append("dir", nullptr)); }, 33);

  // The two that ignore NULL, and the joiner that answers NULL.
  pathname_append_separator(nullptr);
  pathname_remove_separator(nullptr);
  EXPECT_EQ(pathname_build_filename(nullptr, "b", "c"), nullptr);
  EXPECT_EQ(pathname_build_filename("a", nullptr, "c"), nullptr);
  EXPECT_EQ(pathname_build_filename("a", "b", nullptr), nullptr);
}

TEST(PathnameTest, GetNamePointsAtLastComponent) {
  struct Case {
    const char *path, *name;
  };
  const Case cases[] = {
      {"a/b/c.txt", "c.txt"}, {"a\\b", "b"},   {"name", "name"},
      {"a/b/", ""},           {"a\\b/c\\d", "c\\d"},  // "/" wins
      {"", ""},
  };
  for (const Case &c : cases) {
    const char *name = pathname_get_name(c.path);
    EXPECT_STREQ(name, c.name) << c.path;
    // Into the argument, never a copy.
    EXPECT_EQ(name, c.path + std::strlen(c.path) - std::strlen(c.name)) << c.path;
  }
}

TEST(PathnameTest, SeparatorsAddedAndRemoved) {
  Path p = Clone("dir/");
  pathname_append_separator(p.get());
  EXPECT_STREQ(p.get(), "dir//");

  struct Case {
    const char *path, *expected;
  };
  const Case cases[] = {
      {"/", "/"}, {"//", "/"},     {"dir///", "dir"},  {"a//", "a"},
      {"", ""},   {"a/b", "a/b"}, {"dir\\", "dir\\"},
  };
  for (const Case &c : cases) {
    Path q = Clone(c.path);
    pathname_remove_separator(q.get());
    EXPECT_STREQ(q.get(), c.expected) << c.path;
  }
}

TEST(PathnameTest, BuildFilenameJoinsExactly) {
  struct Case {
    const char *a, *b, *c, *expected;
  };
  const Case cases[] = {
      {"a", "/", "b", "a/b"}, {"", "", "", ""}, {"dir", "", "x.toc", "dirx.toc"}};
  for (const Case &c : cases) {
    char *joined = pathname_build_filename(c.a, c.b, c.c);
    EXPECT_STREQ(joined, c.expected);
    pathname_delete(joined);
  }
}

// ---- capacity ----------------------------------------------------------------

TEST(PathnameTest, CloneAcceptsExactFitAndRefusesOneMore) {
  const std::string fit(1023, 'a');
  Path p = Clone(fit);
  EXPECT_EQ(std::string(p.get()), fit);

  const std::string over(1024, 'a');
  ExpectTooLong([&] { Clone(over); }, over);
}

TEST(PathnameTest, AppendsThatDoNotFitLeaveTheBufferUnchanged) {
  // base + "/" + name: 1000 + 1 + 22 = 1023 fits, one byte more does not.
  const std::string base(1000, 'b');
  struct Case {
    std::string base, name;
    bool fits;
  };
  const std::vector<Case> cases = {
      {base, std::string(22, 'n'), true},
      {base, std::string(23, 'n'), false},
      {base + "/", std::string(22, 'n'), true},  // the "/" is there already
      {base + "/", std::string(23, 'n'), false},
      {std::string(1022, 'b'), "", true},  // just the separator
      {std::string(1023, 'b'), "", false},
      {std::string(1023, 'b'), std::string(2000, 'n'), false},
  };
  for (const Case &c : cases) {
    Path p = Clone(c.base);
    std::vector<char> before(p.get(), p.get() + 1024);
    const bool needs_separator = c.base.back() != '/';
    const std::string whole = c.base + (needs_separator ? "/" : "") + c.name;
    if (c.fits) {
      pathname_append(p.get(), c.name.c_str());
      EXPECT_EQ(std::string(p.get()), whole);
    } else {
      ExpectTooLong([&] { pathname_append(p.get(), c.name.c_str()); }, whole);
      EXPECT_EQ(std::memcmp(p.get(), before.data(), before.size()), 0)
          << "changed by a refused append of " << c.name.size() << " bytes to "
          << c.base.size();
    }
  }
}

TEST(PathnameTest, FullBufferRefusesSeparatorAndKeepsNullNameError) {
  const std::string full(1023, 'f');
  Path p = Clone(full);
  ExpectTooLong([&] { pathname_append_separator(p.get()); }, full + "/");
  EXPECT_EQ(std::string(p.get()), full);

  // No room for the separator: the NULL name is still what is reported,
  // and nothing is written past the buffer.
  ExpectMessage([&] { pathname_append(p.get(), nullptr); }, 33);
  EXPECT_EQ(std::string(p.get()), full);
}

TEST(PathnameTest, CloneAndAppendRefusalReleasesTheClone) {
  // Under the sanitizer build a leaked clone fails this test.
  const std::string base(1020, 'c');
  ExpectTooLong([&] { pathname_clone_and_append(base.c_str(), "long"); },
                base + "/long");
}

}  // namespace

// Directories: case-blind enumeration that hands out upper-cased names and
// keeps the stored ones, creation and its permissions, and the directory
// test.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolva/fs.h>
#include <zel/except.h>

namespace {

namespace stdfs = std::filesystem;

// Runs fn and compares the message number and the whole argument list, order included. An
// exception of another type is not caught here and reaches the test framework, which reports it as
// a failure.
void ExpectRaise(const std::function<void()> &fn, int32_t number,
                 const std::vector<std::string> &args) {
  try {
    fn();
    ADD_FAILURE() << "expected message " << number << ", nothing raised";
  } catch (const zel::Exception &e) {
    EXPECT_EQ(e.number(), number) << e.what();
    EXPECT_EQ(e.arguments(), args) << e.what();
  }
}

struct DirFree {
  void operator()(dir *d) const noexcept { dir_delete(d); }
};
struct EnumFree {
  void operator()(dir_entry_enum *e) const noexcept { dir_entry_enum_delete(e); }
};
using Dir = std::unique_ptr<dir, DirFree>;
using Enum = std::unique_ptr<dir_entry_enum, EnumFree>;

class DirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = stdfs::temp_directory_path() / "dir_test.XXXXXX";
    // mkdtemp fills in the X's inside the string's own buffer, so root_ must be assigned after the
    // call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { stdfs::remove_all(root_); }

  void Touch(const std::string &name) const {
    // The stream is a temporary: it is closed at the end of this statement, so the file is
    // complete on disk when Touch returns.
    std::ofstream(root_ / name) << name;
  }

  // Upper-cased name -> stored name, for every entry the pattern accepts;
  // fails the test when one upper-cased name comes twice.
  std::multimap<std::string, std::string> Enumerate(const char *pattern) const {
    Dir d(dir_new(root_.c_str()));
    // Declared after d, the enumerator is destroyed before the directory record it was made from.
    Enum e(dir_entries(d.get(), pattern));
    EXPECT_NE(e, nullptr);
    std::multimap<std::string, std::string> seen;
    // The ASSERT macros need a function returning void, so the null case is left by hand after the
    // EXPECT has recorded it.
    if (e == nullptr) return seen;
    // Before the first step there is no current entry, and the stored name is an empty string, not
    // null.
    EXPECT_STREQ(dir_entry_enum_stored_name(e.get()), "");
    // This call is what moves to the next accepted entry. The two name functions below describe
    // the entry it stopped at.
    while (dir_entry_enum_has_more_elements(e.get()) == 1) {
      // The order in which the two arguments are evaluated is unspecified, so the pair is right
      // only because both calls speak of the same entry.
      seen.emplace(dir_entry_enum_next_element(e.get()),
                   dir_entry_enum_stored_name(e.get()));
    }
    // The end stays the end.
    EXPECT_EQ(dir_entry_enum_has_more_elements(e.get()), 0);
    return seen;
  }

  stdfs::path root_;
};

TEST_F(DirTest, MatchesBlindToCaseAndKeepsStoredNames) {
  for (const char *name : {"a.toc", "B.TOC", "c.txt", "MiXeD.Toc", "x.toc", "X.TOC"}) {
    Touch(name);
  }
  stdfs::create_directory(root_ / "sub.toc");  // directories are offered too

  const std::multimap<std::string, std::string> expected = {
      {"A.TOC", "a.toc"},         {"B.TOC", "B.TOC"}, {"MIXED.TOC", "MiXeD.Toc"},
      {"SUB.TOC", "sub.toc"},     {"X.TOC", "x.toc"}, {"X.TOC", "X.TOC"},
  };
  // The pattern's case does not matter either.
  for (const char *pattern : {"*.toc", "*.TOC", "*.ToC"}) {
    EXPECT_EQ(Enumerate(pattern), expected) << pattern;
  }
  // Every stored name opens its entry; the two spellings of x.toc are two
  // files, which the upper-cased names alone could not tell apart.
  for (const auto &[upper, stored] : expected) {
    EXPECT_TRUE(stdfs::exists(root_ / stored)) << stored;
  }

  EXPECT_EQ(Enumerate("m*"), (std::multimap<std::string, std::string>{
                                 {"MIXED.TOC", "MiXeD.Toc"}}));
  EXPECT_TRUE(Enumerate("*.dat").empty());
  // A null pattern still gives an enumerator, as Enumerate checks, but one without entries.
  EXPECT_TRUE(Enumerate(nullptr).empty());
}

TEST_F(DirTest, NamesStayUntilTheNextAcceptedEntry) {
  Touch("only.toc");
  Touch("other.txt");
  Dir d(dir_new(root_.c_str()));
  Enum e(dir_entries(d.get(), "*.toc"));
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(dir_entry_enum_has_more_elements(e.get()), 1);
  // The second step finds nothing more, since other.txt does not match. It must leave the names of
  // only.toc in place for the two checks that follow.
  ASSERT_EQ(dir_entry_enum_has_more_elements(e.get()), 0);
  EXPECT_STREQ(dir_entry_enum_next_element(e.get()), "ONLY.TOC");
  EXPECT_STREQ(dir_entry_enum_stored_name(e.get()), "only.toc");
}

TEST_F(DirTest, MissingDirectoryGivesNoEnumerator) {
  // Making a record for a missing path succeeds. The absence shows when entries are asked for, as
  // a null enumerator, which in turn counts as being at its end.
  Dir d(dir_new((root_ / "missing").c_str()));
  EXPECT_EQ(dir_entries(d.get(), "*"), nullptr);
  EXPECT_EQ(dir_entry_enum_has_more_elements(nullptr), 0);
}

TEST_F(DirTest, RecordKeepsItsOwnCopyOfThePath) {
  std::string path = root_.string();
  Dir d(dir_new(path.c_str()));
  EXPECT_NE(dir_get_pathname(d.get()), path.c_str());
  // Same length, so the text is overwritten in its existing buffer. A record that had kept the
  // caller's pointer would now read as a row of z's.
  path.assign(path.size(), 'z');
  EXPECT_EQ(std::string(dir_get_pathname(d.get())), root_.string());
  ExpectRaise([] { dir_new(nullptr); }, 32, {});
}

TEST_F(DirTest, CreateDirectoryIsOwnerOnlyAndReportsFailures) {
  // The mask is fixed so that the mode check means something: a directory asked for with 0777
  // would come out as 0777 & ~022 = 0755, not 0700.
  const mode_t old_mask = ::umask(022);
  const std::string made = root_ / "made";
  dir_create_directory(made.c_str());
  ::umask(old_mask);
  struct stat status {};
  ASSERT_EQ(::stat(made.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  // The mask 07777 takes in the set-id and sticky bits too, so none of them may be set either.
  EXPECT_EQ(status.st_mode & 07777, 0700u);

  const std::string nested = root_ / "no" / "parent";
  // An existing directory and a missing parent raise the same message 10 with the path; a null
  // path has its own, 9.
  ExpectRaise([&] { dir_create_directory(made.c_str()); }, 10, {made});
  ExpectRaise([&] { dir_create_directory(nested.c_str()); }, 10, {nested});
  // Missing parents are not created on the way to the failure.
  EXPECT_FALSE(stdfs::exists(root_ / "no"));
  ExpectRaise([] { dir_create_directory(nullptr); }, 9, {});
}

TEST_F(DirTest, IsDirectory) {
  Touch("file");
  const std::string d = root_.string();
  struct Case {
    std::string path;
    int expected;
  };
  // Trailing slashes do not matter for a directory, but "file/" is still no directory. The name of
  // 5000 characters is longer than the system accepts and must give 0, as a missing path does, and
  // not raise.
  const Case cases[] = {
      {d, 1},          {d + "/", 1},           {d + "///", 1},
      {"/", 1},        {d + "/file", 0},       {d + "/file/", 0},
      {d + "/missing", 0}, {std::string(5000, 'x'), 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(dir_is_directory(c.path.c_str()), c.expected) << c.path;
  }
  ExpectRaise([] { dir_is_directory(nullptr); }, 32, {});
}

}  // namespace

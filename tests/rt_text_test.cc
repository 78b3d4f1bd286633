// Paths, multibyte text, the work directory, the log and the portability
// layer.
#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <zel/runtime.h>

namespace {

// Copies a string the runtime allocated, then frees it, so the copy has to come first. A null
// result becomes "<NULL>", which makes a comparison fail with readable text instead of building a
// std::string from null.
std::string take(char *text) {
  std::string s = text != nullptr ? text : "<NULL>";
  rt_free(text);
  return s;
}

// A scratch directory under the temporary directory, removed with its files.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = std::string(os_tmpdir()) + "/rt_text_XXXXXX";
    // mkdtemp replaces the six X's in place, so it needs a writable buffer. The iterators copy
    // only the characters, hence the terminator pushed by hand.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // On failure path_ stays empty; tests assert on path() before they use the directory.
    if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
  }
  ~ScratchDir() {
    // rmdir removes only an empty directory, so the recorded files go first. A name that was
    // recorded but never created just makes unlink fail, which is ignored.
    for (const std::string &f : files_) ::unlink((path_ + "/" + f).c_str());
    ::rmdir(path_.c_str());
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::string &path() const { return path_; }
  // Records the name for removal and returns its full path; the file itself is not created here.
  std::string file(const std::string &name) {
    files_.push_back(name);
    return path_ + "/" + name;
  }
  // The temporary stream closes at the end of the statement, so the file is complete on disk when
  // this returns.
  void touch(const std::string &name) { std::ofstream(file(name)) << "x"; }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

std::string read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sets an environment variable for one scope and restores it afterwards.
class EnvVar {
 public:
  EnvVar(const char *name, const char *value) : name_(name) {
    const char *old = std::getenv(name);
    // Both assignments hang on the if through the comma. The old value is copied before setenv or
    // unsetenv can invalidate the pointer from getenv.
    if (old != nullptr) old_ = old, had_ = true;
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (had_)
      ::setenv(name_.c_str(), old_.c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  EnvVar(const EnvVar &) = delete;
  EnvVar &operator=(const EnvVar &) = delete;

 private:
  std::string name_, old_;
  // Tells a variable that was unset from one that was set but empty, since old_ is empty in both
  // cases.
  bool had_ = false;
};

// ---- paths -----------------------------------------------------------------

TEST(CorrectPath, Normalises) {
  struct Case {
    const char *in;
    int32_t strip;
    const char *out;
  } cases[] = {
      {"a\\b\\c", 0, "a/b/c"},
      {"//a///b", 0, "/a/b"},
      {"/a/./b/.", 0, "/a/b/"},
      {"/a/./b/.", 1, "/a/b"},
      {"./a", 0, "a"},
      {"a/b/", 0, "a/b/"},
      {"a/b//", 1, "a/b"},
      {"C:\\work\\dir\\", 1, "C:/work/dir"},
      {"/", 1, "/"},
      {"///", 0, "/"},
      {"\\", 1, "/"},
      {"/./", 1, "/"},
      {".", 1, "."},
      {"", 1, ""},
      {"a/../b", 1, "a/../b"},
      {"a/.hidden/..b", 0, "a/.hidden/..b"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(take(rt_correct_path(c.in, c.strip)), c.out) << c.in << " strip " << c.strip;
  // Compared directly, because take() would turn the null into text.
  EXPECT_EQ(rt_correct_path(nullptr, 1), nullptr);
}

TEST(WorkDir, FromEnvironment) {
  {
    EnvVar v("ZEL_WORK_DIR", "/var/zel/work");
    EXPECT_EQ(take(rt_work_dir()), "/var/zel/work");
  }
  {
    // A variable that is set but empty gives the same null as one that is unset.
    EnvVar v("ZEL_WORK_DIR", "");
    EXPECT_EQ(rt_work_dir(), nullptr);
  }
  {
    EnvVar v("ZEL_WORK_DIR", nullptr);
    EXPECT_EQ(rt_work_dir(), nullptr);
  }
}

// ---- multibyte text --------------------------------------------------------

class Locale : public ::testing::Test {
 protected:
  void use(const char *name) {
    ASSERT_NE(std::setlocale(LC_CTYPE, name), nullptr) << name;
  }
  // The locale belongs to the whole process, so it is put back for the tests that follow.
  void TearDown() override { std::setlocale(LC_CTYPE, saved_.c_str()); }

 private:
  // Initialised when the fixture is built, before use() can change the locale. It is a copy
  // because later setlocale calls may overwrite the returned string.
  std::string saved_ = std::setlocale(LC_CTYPE, nullptr);
};

// rt_strupper works in place on the copy. The string keeps its original length, so a conversion
// that changed the byte count would not compare equal.
std::string upper(const std::string &in) {
  std::string s = in;
  rt_strupper(s.data());
  return s;
}

// Literals such as "\x9f" "e" are split because a hex escape takes in every hex digit after it,
// and e would become part of the number.
TEST_F(Locale, StrupperUtf8) {
  use("C.UTF-8");
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {
      {"abc.toc", "ABC.TOC"},
      {"caf\xc3\xa9", "CAF\xc3\x89"},                   // é -> É, both two bytes
      {"stra\xc3\x9f" "e", "STRA\xc3\x9f" "E"},         // ß has no one-letter upper case
      {"\xe2\x93\x90x", "\xe2\x92\xb6X"},               // circled a -> circled A, three bytes
      {"\xc4\xb1i", "\xc4\xb1I"},                       // dotless i -> I would shrink
      {"a\xff" "b", "A\xff" "B"},                       // invalid byte kept
      {"z\xc3", "Z\xc3"},                               // cut-off sequence kept
      {"\xa9q", "\xa9Q"},                               // stray trail byte kept
  };
  for (const Case &c : cases) EXPECT_EQ(upper(c.in), c.out) << c.in;
}

TEST_F(Locale, StrupperCLocaleTouchesOnlyAscii) {
  use("C");
  EXPECT_EQ(upper("abc\xc3\xa9z"), "ABC\xc3\xa9Z");
  rt_strupper(nullptr);
}

TEST_F(Locale, MbsbtypeUtf8) {
  use("C.UTF-8");
  const char text[] = "a\xc3\xa9\xe2\x82\xac\xff" "b";  // a, é, €, invalid, b
  // 0 is a single-byte character, 1 a lead byte, 2 a trail byte and -1 no valid character. The
  // euro sign at indexes 3 to 5 gives 1, 2, 2. Index 8 is the terminator and 9 lies past the
  // array, so the scan has to stop at the terminator.
  const int32_t expected[] = {0, 1, 2, 1, 2, 2, -1, 0, -1, -1};
  for (int32_t i = 0; i < static_cast<int32_t>(std::size(expected)); ++i)
    EXPECT_EQ(rt_mbsbtype(text, i), expected[i]) << "index " << i;
  EXPECT_EQ(rt_mbsbtype(text, -1), -1);
  EXPECT_EQ(rt_mbsbtype("\xa9" "a", 0), -1);
  EXPECT_EQ(rt_mbsbtype("\xa9" "a", 1), 0);
  // Index 3 is the backslash after the two bytes of é, and it must count as a character of its
  // own.
  EXPECT_EQ(rt_mbsbtype("\\\xc3\xa9\\", 3), 0);
  EXPECT_EQ(rt_mbsbtype(nullptr, 0), -1);
}

TEST_F(Locale, MbsbtypeCLocaleEveryByteIsACharacter) {
  use("C");
  const char text[] = "a\xc3\xa9\xff";
  for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(rt_mbsbtype(text, i), 0) << "index " << i;
  EXPECT_EQ(rt_mbsbtype(text, 4), -1);
}

// ---- log -------------------------------------------------------------------

TEST(Log, LinesGoToTheLogFileAsFormatted) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string path = dir.file("zel.log");
  EnvVar v("ZEL_LOG", path.c_str());

  rt_log("tolva: Couldn't write progress file for distribution %s\n", "d42");
  rt_log_msg(1, nullptr, 0, -1, "Error: Invalid pathname %1$s", "/w/d42.mds");
  // Numbered arguments are picked by position, not by order of appearance: %2$d prints 7 first and
  // %1$s prints d1 last.
  rt_log_msg(3, "Tolva2Catalog", 60, -1,
             "\ncommand %2$d target %3$s distribution %1$s\n", "d1", 7, "t1");
  // A format that cannot be expanded is logged verbatim, its argument 5 unused.
  rt_log_msg(1, nullptr, 0, -1, "illegal %d %1$t{%Y}\n", 5);

  // The calls append to one file and add no newline themselves: the second message has none, so
  // the break after it comes from the start of the third.
  EXPECT_EQ(read_all(path),
            "tolva: Couldn't write progress file for distribution d42\n"
            "Error: Invalid pathname /w/d42.mds"
            "\ncommand 7 target t1 distribution d1\n"
            "illegal %d %1$t{%Y}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Log, FallsBackToStandardError) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string captured = dir.file("stderr.txt");
  int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Keeps the real standard error so it can be restored before the captured file is read and any
  // failure is reported.
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  {
    EnvVar v("ZEL_LOG", nullptr);
    rt_log("unset %d\n", 1);
  }
  {
    // The parent directory does not exist, so the log file cannot be created and the message goes
    // to standard error.
    EnvVar v("ZEL_LOG", (dir.path() + "/missing/zel.log").c_str());
    rt_log_msg(2, nullptr, 0, -1, "unopenable %1$s\n", "x");
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  EXPECT_EQ(read_all(captured), "unset 1\nunopenable x\n");
}

// ---- portability layer -----------------------------------------------------

TEST(Os, ReadsADirectoryWithoutDotEntries) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  for (const char *name : {"a.toc", "B.TOC", "c.txt"}) dir.touch(name);

  os_dir *handle = os_opendir(dir.path().c_str());
  ASSERT_NE(handle, nullptr);
  std::vector<std::string> names;
  while (os_dirent *entry = os_readdir(handle)) {
    names.emplace_back(entry->name);
    entry->name[0] = '#';  // the caller may change the name in place
  }
  // Reading again after the end must still return null.
  EXPECT_EQ(os_readdir(handle), nullptr);
  EXPECT_EQ(os_closedir(handle), 0);
  // Directory order is unspecified, so the names are sorted; by byte value 'B' (66) comes before
  // 'a' (97).
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"B.TOC", "a.toc", "c.txt"}));

  errno = 0;
  EXPECT_EQ(os_opendir((dir.path() + "/missing").c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(os_closedir(nullptr), 0);
}

TEST(Os, TmpdirAndGetenv) {
  {
    EnvVar v("TMPDIR", "/scratch/tmp");
    EXPECT_STREQ(os_tmpdir(), "/scratch/tmp");
    EXPECT_STREQ(os_getenv("TMPDIR"), "/scratch/tmp");
  }
  {
    // Empty counts as unset for os_tmpdir, and both fall back to /tmp.
    EnvVar v("TMPDIR", "");
    EXPECT_STREQ(os_tmpdir(), "/tmp");
  }
  {
    EnvVar v("TMPDIR", nullptr);
    EXPECT_STREQ(os_tmpdir(), "/tmp");
    EXPECT_EQ(os_getenv("TMPDIR"), nullptr);
  }
}

}  // namespace

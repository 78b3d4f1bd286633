// The file record: results, messages and their arguments, and what each
// operation leaves behind (descriptors, the file on disk, the record).

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolva/fs.h>
#include <zel/except.h>

#include "fs/io.h"

namespace {

namespace stdfs = std::filesystem;

using Args = std::vector<std::string>;

// Runs fn and checks that it raises message number with exactly args.
void ExpectRaise(const std::function<void()> &fn, int32_t number,
                 const Args &args) {
  try {
    fn();
    ADD_FAILURE() << "expected message " << number << ", nothing raised";
  } catch (const zel::Exception &e) {
    EXPECT_EQ(e.number(), number) << e.what();
    EXPECT_EQ(e.arguments(), args) << e.what();
  }
}

// Counts the entries of /proc/self/fd. The result includes "." and ".." and the descriptor opendir
// itself uses, so it is not the true number of open files; only the difference between two calls
// has a meaning.
int OpenDescriptors() {
  int count = 0;
  DIR *dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

// Gives each test a fresh directory and compares the descriptor count before and after it. A test
// must therefore delete or close its records before it returns, or TearDown fails it.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (stdfs::temp_directory_path() / "file_test.XXXXXX");
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    descriptors_ = OpenDescriptors();
  }
  void TearDown() override {
    // Every test closes what it opened; a leaked descriptor is a fault.
    EXPECT_EQ(OpenDescriptors(), descriptors_);
    stdfs::remove_all(dir_);
  }

  std::string Path(const std::string &name) const { return dir_ / name; }

  // Opening the stream for output truncates, so calling Make again for the same name resets the
  // file to the given content.
  std::string Make(const std::string &name, const std::string &content) const {
    const std::string path = Path(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Reads the file in binary mode to its end. A file that cannot be opened comes back as an empty
  // string, not as an error.
  static std::string Content(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  stdfs::path dir_;
  int descriptors_ = 0;
};

TEST_F(FileTest, NullRecordsRaiseTheirOwnMessages) {
  // A valid buffer for the read and write cases, so that the null record is the one thing wrong
  // with those calls.
  char byte = 0;
  // Each operation has a number of its own for a null record, so the number tells which call was
  // at fault. Deleting null raises as well, unlike free.
  const struct {
    const char *operation;
    std::function<void()> call;
    int32_t number;
  } cases[] = {
      {"close", [] { file_close(nullptr); }, 13},
      {"remove", [] { file_remove(nullptr); }, 15},
      {"delete", [] { file_delete(nullptr); }, 17},
      {"read", [&] { file_read(nullptr, &byte, 1); }, 18},
      {"write", [&] { file_write(nullptr, &byte, 1); }, 20},
      {"seek", [] { file_seek(nullptr, 0); }, 22},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.operation);
    ExpectRaise(c.call, c.number, {});
  }
  // The query is the exception: for a null record it answers "not open" and does not raise.
  EXPECT_EQ(file_is_open(nullptr), 0);
}

TEST_F(FileTest, OpenKeepsItsOwnCopyOfThePath) {
  std::string path = Make("data", "0123456789");
  file *f = file_open(path.c_str(), O_RDONLY);
  const std::string given = path;
  // The caller's buffer is overwritten in place, the length being the same. Had the record stored
  // the pointer, f->path would now be all x's.
  path.assign(path.size(), 'x');
  EXPECT_STREQ(f->path, given.c_str());
  EXPECT_NE(f->descriptor, -1);
  EXPECT_EQ(file_is_open(f), 1);
  file_delete(f);
}

TEST_F(FileTest, OpenOfAMissingFileRaises11AndLeavesNothingOpen) {
  const std::string path = Path("missing");
  // That no descriptor stays open is checked by the count in TearDown.
  ExpectRaise([&] { file_open(path.c_str(), O_RDONLY); }, 11, {path});
  EXPECT_FALSE(stdfs::exists(path));
}

TEST_F(FileTest, CreateHonoursTheCallersFlagsAndMode) {
  ::umask(022);
  // Three bytes are written over the eleven of "old content". Without O_TRUNC they replace "old"
  // and leave " content"; with O_APPEND they go behind it, giving "old contentnew".
  const struct {
    const char *what;
    int flags;
    int mode;
    std::string expected;  // content after writing "new" to "old content"
  } cases[] = {
      {"truncating", O_WRONLY | O_TRUNC, 0600, "new"},
      {"not truncating", O_WRONLY, 0600, "new content"},
      {"appending", O_WRONLY | O_APPEND, 0600, "old contentnew"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case, because the case before has changed the file.
    const std::string path = Make("existing", "old content");
    file *f = file_create(path.c_str(), c.flags, c.mode);
    file_write(f, "new", 3);
    file_delete(f);
    EXPECT_EQ(Content(path), c.expected);
  }

  // O_CREAT is added, O_EXCL never is: it only comes from the caller.
  const std::string existing = Path("existing");
  // Message 12 carries the path and then errno as a decimal number.
  ExpectRaise([&] { file_create(existing.c_str(), O_WRONLY | O_EXCL, 0600); },
              12, {existing, std::to_string(EEXIST)});

  // 0400 is the telling case: the new file may not be written by later opens, yet the descriptor
  // that creates it is opened for writing, since the mode applies only to opens after the
  // creation.
  for (const int mode : {0600, 0400}) {
    SCOPED_TRACE(mode);
    const std::string path = Path("new." + std::to_string(mode));
    file_delete(file_create(path.c_str(), O_WRONLY | O_TRUNC, mode));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The umask of 022 takes away write permission for group and others, which neither mode asks
    // for, so both must arrive unchanged.
    EXPECT_EQ(st.st_mode & 0777, static_cast<mode_t>(mode));
  }
}

TEST_F(FileTest, CreateFailureRaises12WithErrno) {
  // One failure for a missing parent and one for a path that is a directory. The message is the
  // same and errno tells them apart.
  const struct {
    std::string path;
    int error;
  } cases[] = {
      {Path("no/such/dir/file"), ENOENT},
      {dir_.string(), EISDIR},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    ExpectRaise([&] { file_create(c.path.c_str(), O_WRONLY | O_TRUNC, 0600); },
                12, {c.path, std::to_string(c.error)});
  }
}

TEST_F(FileTest, ReadReturnsWhatIsThereAndZeroAtTheEnd) {
  const std::string path = Make("ten", "0123456789");
  file *f = file_open(path.c_str(), O_RDONLY);
  char buffer[128] = {};
  // The reads share one file position: 4 of the 10 bytes, then the 6 that are left although 100
  // were asked for, then 0. Zero at the end is a result, not an error, and repeats on further
  // reads.
  const struct {
    uint32_t count;
    int32_t expected;
  } reads[] = {{4, 4}, {100, 6}, {100, 0}, {0, 0}, {1, 0}};
  for (const auto &r : reads) {
    SCOPED_TRACE(r.count);
    EXPECT_EQ(file_read(f, buffer, r.count), r.expected);
  }
  file_delete(f);

  // A newly opened record starts at offset 0 again, which lets the bytes themselves be checked in
  // one read.
  f = file_open(path.c_str(), O_RDONLY);
  EXPECT_EQ(file_read(f, buffer, 100), 10);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  file_delete(f);
}

TEST_F(FileTest, ReadAndWriteFailuresNameThePath) {
  const std::string path = Make("ten", "0123456789");
  char buffer[16] = {};

  // No O_TRUNC here, so opening the file for writing leaves the ten digits that the last check of
  // this test expects.
  file *writer = file_create(path.c_str(), O_WRONLY, 0600);
  // Reading a write-only descriptor fails with EBADF. Message 19 carries the path, the count asked
  // for and errno.
  ExpectRaise([&] { file_read(writer, buffer, 16); }, 19,
              {path, "16", std::to_string(EBADF)});
  file_delete(writer);

  file *reader = file_open(path.c_str(), O_RDONLY);
  // errno is not part of message 21.
  ExpectRaise([&] { file_write(reader, "abc", 3); }, 21, {path, "3"});
  file_delete(reader);
  EXPECT_EQ(Content(path), "0123456789");
}

TEST_F(FileTest, WriteReturnsTheCount) {
  const std::string path = Path("out");
  file *f = file_create(path.c_str(), O_WRONLY | O_TRUNC, 0600);
  EXPECT_EQ(file_write(f, "hello", 5), 5);
  // Writing nothing returns 0, and that 0 must not be taken for a failed write.
  EXPECT_EQ(file_write(f, "", 0), 0);
  file_delete(f);
  EXPECT_EQ(Content(path), "hello");
}

TEST_F(FileTest, CloseTwiceRaises14AndDeleteDoesNotCloseAgain) {
  const std::string path = Make("ten", "0123456789");
  file *f = file_open(path.c_str(), O_RDONLY);
  file_close(f);
  // A descriptor of -1 marks the record as closed; file_is_open, a second close and the delete
  // below all meet the record in this state.
  EXPECT_EQ(f->descriptor, -1);
  EXPECT_EQ(file_is_open(f), 0);
  // The second close raises with the path, which shows that the record keeps its path after
  // closing.
  ExpectRaise([&] { file_close(f); }, 14, {path});
  EXPECT_EQ(f->descriptor, -1);
  // A closed record is released without a second close (which would raise).
  EXPECT_NO_THROW(file_delete(f));
}

TEST_F(FileTest, DeleteOfAnOpenRecordClosesItAndKeepsTheFile) {
  const std::string path = Make("ten", "0123456789");
  // Taken just before the open, so that the open must add exactly one and the delete must take it
  // away again.
  const int before = OpenDescriptors();
  file *f = file_open(path.c_str(), O_RDONLY);
  EXPECT_EQ(OpenDescriptors(), before + 1);
  file_delete(f);
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(Content(path), "0123456789");
}

TEST_F(FileTest, RemoveTakesTheFileAndLeavesTheRecordToDelete) {
  const std::string path = Make("ten", "0123456789");
  file *f = file_open(path.c_str(), O_RDONLY);
  // Removing takes away the name on disk and leaves the descriptor open. The system keeps the
  // content until the last descriptor is closed, which is why all ten bytes can still be read.
  file_remove(f);
  EXPECT_FALSE(stdfs::exists(path));
  EXPECT_EQ(file_is_open(f), 1);
  // Still readable through the open descriptor.
  char buffer[16] = {};
  EXPECT_EQ(file_read(f, buffer, 16), 10);
  // The name is already gone, so a second remove fails, although the record is still open.
  ExpectRaise([&] { file_remove(f); }, 16, {path});
  // The descriptor is still held after the remove, so the record has to be deleted as usual.
  file_delete(f);
}

TEST_F(FileTest, SeekIsFromTheStart) {
  const std::string path = Make("ten", "0123456789");
  file *f = file_open(path.c_str(), O_RDONLY);
  char buffer[16] = {};
  // The seek returns the new offset. Four bytes are left from offset 6, and reading them moves the
  // position to 10.
  EXPECT_EQ(file_seek(f, 6), 6);
  EXPECT_EQ(file_read(f, buffer, 16), 4);
  EXPECT_EQ(std::string(buffer, 4), "6789");
  EXPECT_EQ(file_seek(f, 2), 2);  // absolute, not relative to 10
  EXPECT_EQ(file_read(f, buffer, 1), 1);
  EXPECT_EQ(buffer[0], '2');
  // Seeking past the end is allowed and does not change the file; the read there returns 0 as at
  // the end.
  EXPECT_EQ(file_seek(f, 1000), 1000);
  EXPECT_EQ(file_read(f, buffer, 16), 0);
  // A negative offset gives EINVAL. After the close below the same message 23 comes with EBADF, so
  // errno is what tells the two apart.
  ExpectRaise([&] { file_seek(f, -1); }, 23, {path, std::to_string(EINVAL)});
  file_close(f);
  ExpectRaise([&] { file_seek(f, 0); }, 23, {path, std::to_string(EBADF)});
  file_delete(f);
}

TEST_F(FileTest, GetSizeRefusesSizesBeyondInt32) {
  const std::string missing = Path("missing");
  ExpectRaise([&] { file_get_size(missing.c_str()); }, 24, {missing});

  // INT32_MAX, 2147483647, is the largest size the result can hold. One byte more has to raise
  // instead of wrapping to a negative number, and does so with the same message 24 as a missing
  // file.
  const struct {
    const char *what;
    off_t size;
    bool fits;
  } cases[] = {
      {"empty", 0, true},
      {"ten", 10, true},
      {"largest", INT32_MAX, true},
      {"one beyond", static_cast<off_t>(INT32_MAX) + 1, false},
      {"3 GiB", static_cast<off_t>(3) << 30, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Path(c.what);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_NE(fd, -1);
    ASSERT_EQ(::ftruncate(fd, c.size), 0);  // sparse: costs no space
    ::close(fd);
    if (c.fits) {
      EXPECT_EQ(file_get_size(path.c_str()), c.size);
    } else {
      ExpectRaise([&] { file_get_size(path.c_str()); }, 24, {path});
    }
    ::unlink(path.c_str());
  }
}

TEST_F(FileTest, FilesBeyond2GiBAreReadAcrossTheBoundary) {
  const std::string path = Path("big");
  // The first offset that no int32_t can hold, 2147483648.
  const off_t boundary = static_cast<off_t>(INT32_MAX) + 1;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_NE(fd, -1);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(3) << 30), 0);
  // Puts the letters at offsets 2147483644 to 2147483651, four on each side of the boundary.
  ASSERT_EQ(::pwrite(fd, "abcdefgh", 8, boundary - 4), 8);
  ::close(fd);

  file *f = file_open(path.c_str(), O_RDONLY);
  // INT32_MAX - 3 is 2147483644, the offset of the "a". The seek itself stays within int32_t; the
  // read that follows has to carry the position over the boundary.
  EXPECT_EQ(file_seek(f, INT32_MAX - 3), INT32_MAX - 3);
  char buffer[8] = {};
  EXPECT_EQ(file_read(f, buffer, 8), 8);
  EXPECT_EQ(std::string(buffer, 8), "abcdefgh");
  file_delete(f);
}

// Reads and writes go on until the count is done: the system moves at most
// 0x7ffff000 bytes per call, and any call may stop short. Driven here by a
// scripted call instead of gigabytes on disk.
TEST(TransferTest, LoopsOverShortCallsUntilDoneEndedOrFailed) {
  constexpr std::size_t kSource = 10000;
  std::string source(kSource, '\0');
  // The bytes repeat with a period of 256, since 7 is odd. Data copied to a wrong offset therefore
  // differs unless it is off by a multiple of 256.
  for (std::size_t i = 0; i < kSource; ++i) source[i] = static_cast<char>(i * 7);
  // SIZE_MAX stands for "never" in the last two conditions, because the position does not go
  // beyond kSource.
  const struct {
    const char *what;
    std::size_t chunk;        // the most one call moves
    std::size_t available;    // where the source ends
    std::size_t fail_at;      // a call starting here fails with EIO
    std::size_t interrupt_at; // a call starting here is interrupted once
    tolva::fs::Transferred expected;
  } cases[] = {
      {"one call", kSource, kSource, SIZE_MAX, SIZE_MAX, {kSource, 0}},
      {"byte by byte", 1, kSource, SIZE_MAX, SIZE_MAX, {kSource, 0}},
      {"odd chunks", 7, kSource, SIZE_MAX, SIZE_MAX, {kSource, 0}},
      {"interrupted", 4096, kSource, SIZE_MAX, 4096, {kSource, 0}},
      {"ends early", 4096, 6000, SIZE_MAX, SIZE_MAX, {6000, 0}},
      {"fails midway", 1000, kSource, 3000, SIZE_MAX, {3000, EIO}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t position = 0;
    bool interrupted = false;
    std::string buffer(kSource, 'x');
    // Behaves like read(2): returns the bytes moved, 0 at the end of the source, or -1 with errno
    // set. It is given the bytes done so far and the number still asked for.
    auto read_op = [&](std::size_t done, std::size_t asked) -> ssize_t {
      // Checked on each call, the repeated one after an interruption included: done must be
      // exactly what earlier calls reported.
      EXPECT_EQ(done, position);
      // The flag makes the interruption happen once. The retry comes at the same position and
      // would otherwise be interrupted again without end.
      if (position == c.interrupt_at && !interrupted) {
        interrupted = true;
        errno = EINTR;
        return -1;
      }
      // In "fails midway" the calls at 0, 1000 and 2000 succeed and the one at 3000 fails. The
      // result keeps both facts, 3000 bytes done and EIO.
      if (position == c.fail_at) {
        errno = EIO;
        return -1;
      }
      // In "ends early" the first call moves 4096 and the second 6000 - 4096 = 1904. The third
      // moves 0, which ends the transfer without an error.
      const std::size_t n = std::min({asked, c.chunk, c.available - position});
      std::memcpy(buffer.data() + done, source.data() + position, n);
      position += n;
      return static_cast<ssize_t>(n);
    };
    const auto got = tolva::fs::transfer_fully(read_op, kSource);
    EXPECT_EQ(got.count, c.expected.count);
    EXPECT_EQ(got.error, c.expected.error);
    EXPECT_EQ(buffer.substr(0, got.count), source.substr(0, got.count));
    // Behind the bytes reported the buffer must still hold its x's, so nothing is written beyond
    // the count.
    EXPECT_EQ(buffer.substr(got.count), std::string(kSource - got.count, 'x'));
  }
}

TEST(TransferTest, CountsNear2GiBTakeTwoCallsOfTheSystemsLimit) {
  // The largest file with length the interface can describe, and the most
  // Linux moves per read(2).
  constexpr std::size_t kCount = 2147483632;
  constexpr std::size_t kPerCall = 0x7ffff000;
  std::vector<std::size_t> asked;
  // Claims the bytes without moving them, so no buffer of 2 GiB is needed. The first claim can be
  // 2147479552 at most, which leaves at least 4080 bytes for a further call.
  auto op = [&](std::size_t, std::size_t n) -> ssize_t {
    asked.push_back(n);
    return static_cast<ssize_t>(std::min(n, kPerCall));
  };
  const auto done = tolva::fs::transfer_fully(op, kCount);
  EXPECT_EQ(done.count, kCount);
  EXPECT_EQ(done.error, 0);
  ASSERT_FALSE(asked.empty());
  // No request may exceed the library's own limit, however much is still to do.
  for (const std::size_t n : asked) EXPECT_LE(n, tolva::fs::kMaxTransfer);
  EXPECT_LE(asked.size(), 3u);
}

TEST_F(FileTest, AccessRaises25WithPathAndMode) {
  const std::string path = Make("ten", "0123456789");
  ::chmod(path.c_str(), 0600);
  // The chmod above sets owner read and write whatever the umask was when the file was made, so
  // these modes must be granted, combined ones too.
  for (const int mode : {F_OK, R_OK, W_OK, R_OK | W_OK}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(file_access(path.c_str(), mode), 0);
  }
  const std::string missing = Path("missing");
  for (const int mode : {F_OK, R_OK | W_OK}) {
    SCOPED_TRACE(mode);
    // The mode appears in the message as a plain decimal number, next to the path.
    ExpectRaise([&] { file_access(missing.c_str(), mode); }, 25,
                {missing, std::to_string(mode)});
  }
  // Execute permission is refused even to the superuser when no bit is set.
  ExpectRaise([&] { file_access(path.c_str(), X_OK); }, 25,
              {path, std::to_string(X_OK)});
}

}  // namespace

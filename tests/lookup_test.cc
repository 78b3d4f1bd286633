// The local data lookup of the file streams: depot directories, the depot
// list "remote.dir", CD-ROM roots, the stream's copy of the TOC, sizes and
// the totals of a complete TOC.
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
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolva/tolva.h>
#include <zel/except.h>
#include <zel/memory.h>

#include "blocks_left.h"
#include "list_helpers.h"
#include "live_blocks.h"
#include "stream/lookup_mounts.h"

namespace {

namespace stdfs = std::filesystem;

// GoogleTest calls SetUp once, after main has started and before the first test body. Library
// calls belong in test bodies or fixtures, not in static initializers, which run before
// tolva_init.
class InitEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { tolva_init(); }
};
// The variable exists only to have the registration run during static initialization. GoogleTest
// takes ownership of the environment object and deletes it, so nothing here may do so.
[[maybe_unused]] const auto *const environment =
    ::testing::AddGlobalTestEnvironment(new InitEnvironment);

// ---- fixtures -----------------------------------------------------------------

class TempDir {
 public:
  // mkdtemp replaces the six X characters in place, so it needs the writable buffer of a local
  // string. It returns a pointer into that same buffer, and the assignment copies the text before
  // the local goes away.
  TempDir() {
    std::string pattern = (stdfs::temp_directory_path() / "lookup_test.XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload reports a failed removal through ec instead of throwing, which a
    // destructor must not do. A directory that cannot be removed is left behind silently.
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  // A copy would hold the same path, and whichever object died first would remove the directory
  // under the other.
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  // The name may hold further components, as in "mstat/d42.mds". Since / binds tighter than +, an
  // expression like depot / "a.dat," + depot / "b.dat" yields two full paths with a comma between
  // them, which is the form of a stream's file list.
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// An environment variable set (or unset, for nullopt) for one scope.
class ScopedEnv {
 public:
  // The old value is copied into a string because the pointer from getenv may go stale with the
  // next setenv. The name is kept as a bare pointer, so it has to outlive the object; the callers
  // pass string literals.
  ScopedEnv(const char *name, std::optional<std::string> value) : name_(name) {
    if (const char *old = std::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Nested scopes on the same variable work because destructors run in reverse order: the inner
  // one puts back the value the outer one had set. A variable that did not exist before is unset
  // again, not left empty.
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  const char *name_;
  std::optional<std::string> saved_;
};

// The stream is a temporary, so the file is flushed and closed at the end of the statement. Code
// that runs after the call sees the whole content.
void write_text(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A depot file describing segment id/version; location absent when nullopt.
void write_depot_file(const std::string &path, const std::string &id, const std::string &version,
                      std::optional<std::string> location) {
  // The saved list has a single key, "segment", whose value is the inner list with the id, the
  // version and perhaps the location.
  HeapList segment(properties_new());
  properties_put_string_dup(segment.get(), SEGMENT_ID_KEY, id.c_str());
  properties_put_string_dup(segment.get(), SEGMENT_VERSION_KEY, version.c_str());
  if (location) properties_put_string_dup(segment.get(), SEGMENT_LOCATION_KEY, location->c_str());
  HeapList depot(properties_new());
  properties_put_properties_dup(depot.get(), "segment", segment.get());
  properties_save_without_len(depot.get(), path.c_str());
}

// A segment stored in dir: NAME.toc and the data file NAME of size bytes.
void add_segment(const std::string &dir, const std::string &name, const std::string &id,
                 const std::string &version, std::size_t size) {
  // The location written beside the data names /src/dist, which is not where the data lies. The
  // lookup has to take the last component of it and look for that in the depot directory itself.
  write_text(dir + "/" + name, std::string(size, 'x'));
  write_depot_file(dir + "/" + name + ".toc", id, version, "/src/dist/" + name);
}

// An unset optional leaves the key out of the entry, which is not the same as storing 0. A TOC
// entry with size 0 and offset 0 is complete, while one with size 0 and no offset is an error on a
// progress stream.
struct TocEntry {
  std::string id;
  std::string version;
  std::optional<int32_t> size;
  std::optional<int32_t> offset;
  std::optional<std::string> dat_file;
};

HeapListList make_toc(const std::vector<TocEntry> &entries) {
  HeapListList list(properties_list_new());
  for (const TocEntry &e : entries) {
    Properties p{};
    properties_init(&p);
    properties_put_string_dup(&p, SEGMENT_ID_KEY, e.id.c_str());
    properties_put_string_dup(&p, SEGMENT_VERSION_KEY, e.version.c_str());
    if (e.size) properties_put_long_dup(&p, SEGMENT_SIZE_KEY, *e.size);
    if (e.offset) properties_put_long_dup(&p, SEGMENT_OFFSET_KEY, *e.offset);
    if (e.dat_file) properties_put_string_dup(&p, SEGMENT_DAT_FILE_KEY, e.dat_file->c_str());
    rt_seq_add(list.get(), &p, sizeof p);  // the list takes over p's contents
  }
  return list;
}

// The index is not checked, so it must be below the list's length. The pointer goes into the
// list's own buffer and holds only as long as no entry is added to the list.
Properties *entry(PropertiesList *list, uint32_t i) {
  return static_cast<Properties *>(list->buffer) + i;
}

std::string string_of(PropertiesList *list, uint32_t i, const char *key) {
  const char *text = properties_get_string2(entry(list, i), key, nullptr);
  return text != nullptr ? text : "<none>";
}

// A stream record as opening makes it for the file kinds; released with
// everything the lookup gave it.
class Stream {
 public:
  // The record is zeroed, so fields not set here are null or 0, and the destructor relies on that
  // to see what the lookup added. A progress id also gives the stream a status record, which the
  // totals of a complete TOC are saved through. The id becomes the name of the status file.
  explicit Stream(int32_t kind, const char *depot_dir = nullptr, const char *progress_id = nullptr)
      : s_(static_cast<net_stream *>(rt_calloc(1, sizeof(net_stream)))) {
    s_->kind = kind;
    s_->buffer_size = 16384;
    if (depot_dir != nullptr) s_->depot_dir = rt_strdup(depot_dir);
    if (progress_id != nullptr) {
      s_->progress = 1;
      s_->mstat = mstat_new(progress_id, 0);
      Properties *p = mstat_get_properties(s_->mstat);
      properties_put_string_dup(p, "msid", progress_id);
      properties_put_boolean_dup(p, "err", 0);
      properties_put_boolean_dup(p, "close", 0);
    }
  }
  // The source is read as a file list, which holds for streams the lookup has filled; on the
  // others used here it is still null. The text is freed before the record that points to it.
  ~Stream() {
    if (auto *list = static_cast<file_list *>(s_->source)) {
      rt_free(list->text);
      rt_free(list);
    }
    // toc_list is a raw pointer the stream owns, whether the list was copied by
    // net_stream_save_modified_toc or handed over by net_stream_take_toc. The deleter of
    // HeapListList is therefore called by hand.
    if (s_->toc_list != nullptr) HeapListListDeleter()(s_->toc_list);
    mstat_free(s_->mstat);
    int64_length_delete(s_->total_len);
    int64_length_delete(s_->current_len);
    rt_free(s_->depot_dir);
    rt_free(s_);
  }
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;
  net_stream *get() const { return s_; }
  net_stream *operator->() const { return s_; }
  // The file list the lookup made, or "<none>".
  std::string files() const {
    const auto *list = static_cast<const file_list *>(s_->source);
    if (list == nullptr) return "<none>";
    EXPECT_EQ(list->cursor, list->text);
    EXPECT_EQ(list->current_file, nullptr);
    return list->text;
  }

 private:
  net_stream *s_;
};

// Runs fn and expects catalogued message number with exactly args.
template <class Fn>
void expect_raise(int32_t number, const std::vector<std::string> &args, Fn &&fn) {
  // A zel::Exception with another number or other arguments fails the check but lets the test go
  // on. An exception of another type is not caught here and ends the test as a failure.
  try {
    fn();
    ADD_FAILURE() << "message " << number << " was not raised";
  } catch (const zel::Exception &e) {
    EXPECT_EQ(e.number(), number) << e.what();
    EXPECT_EQ(e.arguments(), args) << e.what();
  }
}

// ---- one depot directory ------------------------------------------------------

TEST(DepotSearch, FindsTheDataFileAndFillsTheEntry) {
  TempDir depot;
  add_segment(depot.path(), "seg1.dat", "s1", "1", 500);
  // A subdirectory named like a depot file is not one.
  stdfs::create_directory(depot / "old.toc");
  // Given with a trailing "/", the directory is searched without it.
  Stream s(STREAM_KIND_DEPOT_DIR, (depot.path() + "/").c_str());
  // The size 100 differs from the 500 bytes of the file on purpose. The checks below can then tell
  // a size measured from the data file from one carried over from the TOC.
  HeapListList toc = make_toc({{"s1", "1", 100, 0, {}}});
  net_stream_save_modified_toc(s.get(), toc.get());

  const std::string data = depot / "seg1.dat";
  PropertiesList *copy = s->toc_list;
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(string_of(copy, 0, SEGMENT_DATA_PATH_KEY), data);
  EXPECT_EQ(string_of(copy, 0, SEGMENT_DAT_FILE_KEY), data);
  EXPECT_EQ(properties_get_long(entry(copy, 0), SEGMENT_SIZE_KEY), 500);
  EXPECT_EQ(s.files(), data);
  // The caller's list is never changed.
  EXPECT_EQ(properties_get_long(entry(toc.get(), 0), SEGMENT_SIZE_KEY), 100);
  EXPECT_EQ(properties_find(entry(toc.get(), 0), SEGMENT_DAT_FILE_KEY), 0);
}

// The lookup without a stream (what `tolva depot find` runs): the caller's
// own entries are filled, and the first segment not found is raised once
// the whole directory has been searched, so those found keep their file.
TEST(DepotSearch, FindSegmentsFillsTheCallersEntriesAndRaisesTheFirstMissing) {
  TempDir depot;
  add_segment(depot.path(), "seg2.dat", "s2", "1", 300);
  HeapListList toc = make_toc({{"s1", "1", 100, 0, {}}, {"s2", "1", 100, 0, {}}});
  // This returns the number and the arguments instead of checking them, since some checks below
  // look at the number alone. When nothing is raised the number is 0, so a missing exception shows
  // up as a plain mismatch.
  const auto raised = [](auto &&fn) -> std::pair<int32_t, std::vector<std::string>> {
    try {
      fn();
    } catch (const zel::Exception &e) {
      return {e.number(), e.arguments()};
    }
    return {0, {}};
  };
  const auto missing = raised([&] { depot_find_segments(depot.path().c_str(), toc.get()); });
  EXPECT_EQ(missing.first, 182);
  EXPECT_EQ(missing.second, (std::vector<std::string>{"s1", "1"}));
  EXPECT_EQ(string_of(toc.get(), 0, SEGMENT_DAT_FILE_KEY), "<none>");
  EXPECT_EQ(string_of(toc.get(), 1, SEGMENT_DAT_FILE_KEY), depot / "seg2.dat");
  EXPECT_EQ(properties_get_long(entry(toc.get(), 1), SEGMENT_SIZE_KEY), 300);

  // With the missing segment now in the depot, a fresh TOC must be filled without any exception;
  // one raised here would escape and fail the test.
  add_segment(depot.path(), "seg1.dat", "s1", "1", 50);
  HeapListList again = make_toc({{"s1", "1", 100, 0, {}}});
  depot_find_segments(depot.path().c_str(), again.get());
  EXPECT_EQ(string_of(again.get(), 0, SEGMENT_DAT_FILE_KEY), depot / "seg1.dat");
  EXPECT_EQ(raised([] { depot_find_segments("/", nullptr); }).first, 31);
  EXPECT_EQ(raised([&] { depot_find_segments(nullptr, again.get()); }).first, 32);
}

// What a depot file and its data make of a TOC entry "s1" "1".
struct DepotCase {
  const char *name;
  std::optional<std::string> location;  // nullopt: no "location"
  // The depot file says version "1" in each case, so this is the side of the comparison that
  // varies. "1 " with a trailing blank must not match.
  const char *toc_version;
  int32_t message;  // 0: found as dir/seg1.dat
  std::vector<std::string> arguments;
};

TEST(DepotSearch, WhatADepotFileFinds) {
  // The last component of the location decides. "/src/dist/" leaves an empty name, and ".", ".."
  // and "sub" name directories, so none of them yields a data file. A comma separates paths in the
  // file list, so a path holding one could not be told from two paths. A location that is absent
  // altogether is an error, not a segment that was not found.
  const std::vector<DepotCase> cases = {
      {"location with directories", "/src/dist/seg1.dat", "1", 0, {}},
      {"bare location", "seg1.dat", "1", 0, {}},
      {"other version", "seg1.dat", "2", 182, {"s1", "2"}},
      {"version compared exactly", "seg1.dat", "1 ", 182, {"s1", "1 "}},
      {"data file missing", "/src/absent.dat", "1", 182, {"s1", "1"}},
      {"empty last component", "/src/dist/", "1", 182, {"s1", "1"}},
      {"dot", "/src/.", "1", 182, {"s1", "1"}},
      {"dot dot", "..", "1", 182, {"s1", "1"}},
      {"a directory, not a file", "/src/sub", "1", 182, {"s1", "1"}},
      {"a path holding a comma", "a,b.dat", "1", 182, {"s1", "1"}},
      {"no location on a match", std::nullopt, "1", 36, {"location"}},
  };
  for (const DepotCase &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir depot;
    write_text(depot / "seg1.dat", std::string(7, 'd'));
    // The file with the comma and the directory "sub" really exist. Those two cases thus fail
    // because of the comma and because of the type, not because nothing is there.
    write_text(depot / "a,b.dat", "x");
    stdfs::create_directory(depot / "sub");
    write_depot_file(depot / "seg1.toc", "s1", "1", c.location);
    Stream s(STREAM_KIND_DEPOT_DIR, depot.path().c_str());
    HeapListList toc = make_toc({{"s1", c.toc_version, {}, {}, {}}});
    if (c.message == 0) {
      net_stream_save_modified_toc(s.get(), toc.get());
      EXPECT_EQ(s.files(), depot / "seg1.dat");
      EXPECT_EQ(properties_get_long(entry(s->toc_list, 0), SEGMENT_SIZE_KEY), 7);
    } else {
      expect_raise(c.message, c.arguments, [&] { net_stream_save_modified_toc(s.get(), toc.get()); });
      // A failed lookup keeps the copy and leaves the source alone.
      EXPECT_NE(s->toc_list, nullptr);
      EXPECT_EQ(s.files(), "<none>");
    }
  }
}

// Entries naming the same id and version all take the one depot file;
// entries that only share an id or a version, or whose texts run into each
// other ("ab" "1" against "a" "b1"), take nothing from it.
TEST(DepotSearch, EveryEntryWithTheSameIdAndVersionTakesTheFile) {
  TempDir depot;
  add_segment(depot.path(), "a.dat", "a", "1", 3);
  add_segment(depot.path(), "ab.dat", "ab", "1", 4);
  Stream s(STREAM_KIND_DEPOT_DIR, depot.path().c_str());
  HeapListList toc = make_toc({{"a", "1", {}, {}, {}},
                               {"ab", "1", {}, {}, {}},
                               {"a", "2", {}, {}, {}},
                               {"a", "1", {}, {}, {}},
                               {"a", "b1", {}, {}, {}},
                               {"a", "1", {}, {}, {}}});
  try {
    net_stream_save_modified_toc(s.get(), toc.get());
    ADD_FAILURE() << "the missing entries were not reported";
  } catch (const zel::Exception &e) {
    EXPECT_EQ(e.number(), 182) << e.what();
  }
  // Entries 0, 3 and 5 are "a" "1" and share a.dat. Entry 2 differs in its version. Entry 4 joined
  // together reads "ab1", just as entry 1 does, which would fool a comparison of joined texts.
  const std::vector<const char *> expected = {"a.dat", "ab.dat", nullptr, "a.dat", nullptr, "a.dat"};
  for (uint32_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const char *data = properties_get_string2(entry(s->toc_list, i), SEGMENT_DAT_FILE_KEY, nullptr);
    if (expected[i] == nullptr) {
      EXPECT_EQ(data, nullptr);
    } else {
      // This has to be an ASSERT: going on with a null pointer would build a std::string from it
      // in the next check.
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(std::string(data), depot / expected[i]);
    }
  }
}

TEST(DepotSearch, ABadDepotFileEndsTheLookup) {
  struct Case {
    const char *name;
    // Apart from the empty text, this is a selector for the branches below and not the content
    // written to the file. "garbage", for example, makes the loop write other bytes.
    std::string bytes;  // "": a well-formed depot file without "segment"
    int32_t message;
    std::vector<std::string> arguments;
  };
  HeapList no_id(properties_new());
  properties_put_string_dup(no_id.get(), SEGMENT_VERSION_KEY, "1");
  const std::vector<Case> cases = {
      {"not a property file", "garbage", 35, {}},
      {"no segment", "", 36, {"segment"}},
      {"segment without id", "no id", 36, {"id"}},
      // Refused by its size before anything is read or allocated for it.
      {"larger than a property file may be", "too large", 19, {}},
      {"empty", "empty", 35, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir depot;
    // This depot file alone satisfies the TOC, yet the bad one beside it must still raise. The
    // directory may hand out either first, so the test holds only if a directory is read to its
    // end even after everything has been found.
    add_segment(depot.path(), "good.dat", "s1", "1", 3);
    if (c.bytes == "garbage") {
      write_text(depot / "bad.toc", "\x01\x02\x03 not a list");
    } else if (c.bytes == "too large" || c.bytes == "empty") {
      write_text(depot / "bad.toc", "");
      // 64u << 20 is 67108864, so the file is one byte longer than 64 MiB. Growing it with
      // resize_file writes no data, and on file systems with sparse files it takes next to no
      // space.
      if (c.bytes == "too large") stdfs::resize_file(depot / "bad.toc", (64u << 20) + 1);
    } else {
      HeapList list(properties_new());
      if (c.bytes == "no id") properties_put_properties_dup(list.get(), "segment", no_id.get());
      properties_save_without_len(list.get(), (depot / "bad.toc").c_str());
    }
    Stream s(STREAM_KIND_DEPOT_DIR, depot.path().c_str());
    HeapListList toc = make_toc({{"s1", "1", {}, {}, {}}});
    try {
      net_stream_save_modified_toc(s.get(), toc.get());
      ADD_FAILURE() << "nothing raised";
    } catch (const zel::Exception &e) {
      EXPECT_EQ(e.number(), c.message) << e.what();
      // An empty list in the table means that the arguments are not compared, not that there must
      // be none. Message 19 carries arguments and is examined on its own below.
      if (!c.arguments.empty()) {
        EXPECT_EQ(e.arguments(), c.arguments);
      }
      if (c.message == 19) {
        ASSERT_FALSE(e.arguments().empty());
        EXPECT_EQ(e.arguments().front(), depot / "bad.toc");
        EXPECT_NE(std::string(e.what()).find(std::strerror(EFBIG)), std::string::npos) << e.what();
      }
    }
    EXPECT_EQ(s.files(), "<none>");
  }
}

TEST(DepotSearch, FailuresLeaveNothingAllocated) {
  TempDir depot;
  add_segment(depot.path(), "a.dat", "a", "1", 3);
  TempDir bad;
  write_text(bad / "x.toc", "\x07\x07 not a list");
  for (const std::string &dir : {depot.path(), bad.path()}) {
    SCOPED_TRACE(dir);
    // Two failures are measured: in the first directory one segment is found before the other
    // turns out missing, and in the second loading the depot file fails. The exception is caught
    // inside the measured function, so the stream, the TOC and the exception are gone before the
    // blocks are counted.
    EXPECT_NOTHING_LEFT([&] {
      Stream s(STREAM_KIND_DEPOT_DIR, dir.c_str());
      HeapListList toc = make_toc({{"a", "1", {}, {}, {}}, {"missing", "1", {}, {}, {}}});
      try {
        net_stream_save_modified_toc(s.get(), toc.get());
      } catch (const zel::Exception &) {
      }
    });
  }
}

TEST(DepotSearch, DepotFilesAreOpenedByTheirStoredName) {
  TempDir depot;
  write_text(depot / "Data.Bin", "12345");
  // The suffix matches whatever its case, but the file has to be opened as "Mixed.Toc". On a
  // case-sensitive file system a name folded to lower case would not exist. The same holds for
  // "Data.Bin" from the location.
  write_depot_file(depot / "Mixed.Toc", "s1", "1", "Data.Bin");
  Stream s(STREAM_KIND_DEPOT_DIR, depot.path().c_str());
  HeapListList toc = make_toc({{"s1", "1", {}, {}, {}}});
  net_stream_save_modified_toc(s.get(), toc.get());
  EXPECT_EQ(s.files(), depot / "Data.Bin");
}

TEST(DepotSearch, TheFirstMatchingDepotFileInEnumerationOrderWins) {
  TempDir depot;
  write_text(depot / "one.dat", "1");
  write_text(depot / "two.dat", "22");
  write_depot_file(depot / "one.toc", "s1", "1", "one.dat");
  write_depot_file(depot / "two.toc", "s1", "1", "two.dat");
  // The order the directory hands its entries out in.
  std::string first;
  {
    // The order of a directory is up to the file system, so the test asks for it with the same
    // pattern instead of assuming one. The enumeration is declared after the directory and is
    // therefore released before it. The block closes both before the lookup starts.
    std::unique_ptr<dir, void (*)(dir *)> d(dir_new(depot.path().c_str()), dir_delete);
    std::unique_ptr<dir_entry_enum, void (*)(dir_entry_enum *)> en(dir_entries(d.get(), "*.toc"),
                                                                   dir_entry_enum_delete);
    ASSERT_EQ(dir_entry_enum_has_more_elements(en.get()), 1);
    first = dir_entry_enum_stored_name(en.get());
  }
  const std::string expected = depot / (first == "one.toc" ? "one.dat" : "two.dat");
  Stream s(STREAM_KIND_DEPOT_DIR, depot.path().c_str());
  // Two entries of the same segment both take the first data file.
  HeapListList toc = make_toc({{"s1", "1", {}, {}, {}}, {"s1", "1", {}, {}, {}}});
  net_stream_save_modified_toc(s.get(), toc.get());
  EXPECT_EQ(s.files(), expected + "," + expected);
}

TEST(DepotSearch, PathsThatDoNotFitAPathBufferFindNothing) {
  TempDir root;
  // A directory of about 1000 bytes: its depot file fits a path buffer, the
  // data file's longer name does not.
  std::string dir = root.path();
  while (dir.size() < 990) dir += "/" + std::string(std::min<std::size_t>(200, 995 - dir.size()), 'd');
  // The length comes from nesting, with components of at most 200 characters, because common file
  // systems limit a single name to 255 bytes. The loop ends with a path of 990 to 996 bytes.
  stdfs::create_directories(dir);
  // With a dir of 996 bytes the name gets 27 characters, and 996 + 1 + 27 = 1024. That leaves no
  // room for the terminating zero in a buffer of 1024 bytes, while dir + "/a.toc" needs only 1002
  // characters.
  const std::string long_name(1023 - dir.size(), 'n');  // dir + "/" + name = 1024
  write_text(dir + "/" + long_name, "data");
  write_depot_file(dir + "/a.toc", "long", "1", long_name);
  write_text(dir + "/short", "data");
  write_depot_file(dir + "/b.toc", "short", "1", "short");

  HeapListList list = make_toc({{"long", "1", {}, {}, {}}, {"short", "1", {}, {}, {}}});
  // The search of one directory is called directly here because it does not raise for segments it
  // cannot find. The flags and the count can then be examined afterwards. The record is released
  // in two steps, its contents first and then the struct itself.
  toc *t = toc_from_properties(list.get());
  net_stream_search_endpoint_depot(t, dir.c_str(), nullptr);
  EXPECT_EQ(t->segments[0]->found, 0);
  EXPECT_EQ(t->segments[1]->found, 1);
  EXPECT_EQ(t->found_count, 1);
  // The directory itself too long: not searched at all.
  const std::string too_long = "/" + std::string(1100, 'x');
  net_stream_search_endpoint_depot(t, too_long.c_str(), nullptr);
  EXPECT_EQ(t->found_count, 1);
  toc_free_buffer(t);
  rt_free(t);
}

TEST(DepotSearch, WhatIsNotADirectoryFindsNothing) {
  TempDir root;
  write_text(root / "plain", "x");
  HeapListList list = make_toc({{"s1", "1", {}, {}, {}}});
  toc *t = toc_from_properties(list.get());
  rt_StringList found{};
  // An absent path, a plain file and an empty path all count as a directory without depot files,
  // and none of them is an error. The list of found files stays empty too, so there is nothing in
  // it to release.
  for (const std::string &d : {root / "absent", root / "plain", std::string()}) {
    net_stream_search_endpoint_depot(t, d.c_str(), &found);
  }
  EXPECT_EQ(t->found_count, 0);
  EXPECT_EQ(found.length, 0U);
  toc_free_buffer(t);
  rt_free(t);
}

// ---- kinds 7 and 8: the depot list --------------------------------------------

class DepotList : public ::testing::Test {
 protected:
  // The order of these members matters. data_dir must exist before datdir is set from its path,
  // and it is destroyed last, when the environment has been put back.
  TempDir data_dir;
  ScopedEnv datdir{"PXO_DATDIR", data_dir.path()};
  // Emptied so that a value from the surrounding environment cannot supply segments. A test that
  // wants roots sets the variable again in its own scope.
  ScopedEnv roots{"TOLVA_CDROM_ROOTS", ""};

  std::string make_depot(const std::string &name) {
    const std::string d = data_dir / name;
    stdfs::create_directory(d);
    return d;
  }
  void write_remote_dir(const std::string &text) { write_text(data_dir / "remote.dir", text); }
};

TEST_F(DepotList, ManySegmentsOverSeveralDirectories) {
  const std::string d1 = make_depot("d1"), d2 = make_depot("d2"), d3 = make_depot("d3");
  std::vector<TocEntry> entries;
  std::map<std::string, std::string> expected;  // id -> data file
  for (int i = 0; i < 90; ++i) {
    const std::string id = "seg" + std::to_string(i);
    entries.push_back({id, "1", {}, {}, {}});
    // Thirds in d1, d2, d3; every fifth also in a later directory, where
    // the earlier copy must win.
    const std::string &home = i < 30 ? d1 : i < 60 ? d2 : d3;
    add_segment(home, id + ".dat", id, "1", static_cast<std::size_t>(i));
    expected[id] = home + "/" + id + ".dat";
    // Twelve segments, 0, 5 and so on up to 55, also lie in d3 with a size of 1. Their first copy
    // has i bytes, so the size check below shows which copy was taken. Segment 0 has an empty data
    // file and must still be found.
    if (i % 5 == 0 && i < 60) add_segment(d3, id + ".dat", id, "1", 1);
  }
  // The list mixes a comment line, an empty line and a directory with a trailing "/". The expected
  // paths hold no doubled slash.
  write_remote_dir("# depots\n" + d1 + "\n\n" + d2 + "/\n" + d3 + "\n");
  Stream s(STREAM_KIND_DEPOT);
  HeapListList toc = make_toc(entries);
  net_stream_save_modified_toc(s.get(), toc.get());

  for (uint32_t i = 0; i < 90; ++i) {
    const std::string id = "seg" + std::to_string(i);
    EXPECT_EQ(string_of(s->toc_list, i, SEGMENT_DAT_FILE_KEY), expected[id]) << id;
    EXPECT_EQ(properties_get_long(entry(s->toc_list, i), SEGMENT_SIZE_KEY), static_cast<int32_t>(i));
  }
  // The file list in search order: everything from d1, then d2, then d3.
  std::vector<std::string> files;
  const std::string text = s.files();
  // The bound is <= so that an empty piece after a last comma would be counted and spoil the
  // total. For "a,b" the pieces start at 0 and 2; then at becomes 4, beyond the size of 3, and the
  // loop ends.
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    files.push_back(text.substr(at, comma - at));
    at = comma + 1;
  }
  ASSERT_EQ(files.size(), 90U);
  // The comparison looks at the directory alone, since the order inside one is up to the file
  // system. The three directory paths have the same length, so the prefix of d1's size covers the
  // whole directory in each.
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end(), [&](const std::string &a, const std::string &b) {
    return a.substr(0, d1.size()) < b.substr(0, d1.size());
  }));
  EXPECT_EQ(std::set<std::string>(files.begin(), files.end()).size(), 90U);
}

TEST_F(DepotList, StopsOnceEverySegmentIsFound) {
  const std::string d1 = make_depot("d1"), d2 = make_depot("d2");
  add_segment(d1, "a.dat", "a", "1", 4);
  // Searching d2 would raise: it is never searched.
  write_text(d2 + "/broken.toc", "not a property file");
  // d2 is named twice. The first line starts with "#" and must not be taken as a directory; the
  // last one would be reached only if the search went on after everything had been found.
  write_remote_dir("#" + d2 + "\n" + d1 + "\n" + d2 + "\n");
  Stream s(STREAM_KIND_DEPOT);
  HeapListList toc = make_toc({{"a", "1", {}, {}, {}}});
  net_stream_save_modified_toc(s.get(), toc.get());
  EXPECT_EQ(s.files(), d1 + "/a.dat");
}

// A matching depot file does not settle a segment by itself. Without its data file the segment
// still counts as missing, and the search goes on in the next directory.
TEST_F(DepotList, AMissingDataFileIsSuppliedByALaterDirectory) {
  const std::string d1 = make_depot("d1"), d2 = make_depot("d2");
  write_depot_file(d1 + "/a.toc", "a", "1", "a.dat");  // no data beside it
  add_segment(d2, "a.dat", "a", "1", 9);
  write_remote_dir(d1 + "\n" + d2);  // no final line feed
  Stream s(STREAM_KIND_DEPOT);
  HeapListList toc = make_toc({{"a", "1", {}, {}, {}}});
  net_stream_save_modified_toc(s.get(), toc.get());
  EXPECT_EQ(s.files(), d2 + "/a.dat");
}

TEST_F(DepotList, ALineLongerThanAPathBufferIsPassedOverWithALogLine) {
  const std::string d1 = make_depot("d1");
  add_segment(d1, "a.dat", "a", "1", 2);
  // Searched in 1023-byte pieces, the line would name d1 in its second piece.
  const std::string long_line = std::string(1023, '/') + d1;
  write_remote_dir(long_line + "\n" + d1 + "\n");
  const std::string log = data_dir / "log";
  ScopedEnv zel_log("ZEL_LOG", log);
  Stream s(STREAM_KIND_DEPOT);
  HeapListList toc = make_toc({{"a", "1", {}, {}, {}}});
  net_stream_save_modified_toc(s.get(), toc.get());
  EXPECT_EQ(s.files(), d1 + "/a.dat");
  const std::string logged = read_text(log);
  EXPECT_NE(logged.find(data_dir / "remote.dir line 1 "), std::string::npos) << logged;

  // Only the long line is passed over: with d1 beyond it, it still counts.
  write_remote_dir(long_line + "\n");
  expect_raise(182, {"a", "1"}, [&] { net_stream_save_modified_toc(s.get(), toc.get()); });
}

TEST_F(DepotList, EntriesNamingTheirDataFileNeedNoDepotList) {
  ::unlink((data_dir / "remote.dir").c_str());
  Stream s(STREAM_KIND_DEPOT);
  HeapListList toc = make_toc({{"a", "1", 5, {}, std::string("/x/a.dat")},
                               {"b", "1", 6, {}, std::string("/y/b.dat")}});
  net_stream_save_modified_toc(s.get(), toc.get());
  EXPECT_EQ(s.files(), "/x/a.dat,/y/b.dat");
  // The data path is filled from the data file the caller named, just as it is for one found by a
  // search.
  EXPECT_EQ(string_of(s->toc_list, 1, SEGMENT_DATA_PATH_KEY), "/y/b.dat");
  // Their size is not looked at: the files do not even exist.
  EXPECT_EQ(properties_get_long(entry(s->toc_list, 1), SEGMENT_SIZE_KEY), 6);
}

TEST_F(DepotList, DatFileEntriesComeFirstInTheFileList) {
  const std::string d1 = make_depot("d1");
  add_segment(d1, "b.dat", "b", "1", 3);
  write_remote_dir(d1 + "\n");
  Stream s(STREAM_KIND_DEPOT);
  // The TOC names b first, but a already has its data file and is settled before any directory is
  // searched. The file list therefore does not follow the order of the TOC here.
  HeapListList toc = make_toc({{"b", "1", {}, {}, {}}, {"a", "1", {}, {}, std::string("/x/a.dat")}});
  net_stream_save_modified_toc(s.get(), toc.get());
  EXPECT_EQ(s.files(), "/x/a.dat," + d1 + "/b.dat");
}

TEST_F(DepotList, WhenTheDepotListCannotBeOpened) {
  HeapListList toc = make_toc({{"a", "1", {}, {}, {}}});
  for (const int32_t kind : {STREAM_KIND_DEPOT, STREAM_KIND_DEPOT_CDROM}) {
    SCOPED_TRACE(kind);
    Stream s(kind);
    expect_raise(170, {data_dir / "remote.dir"}, [&] { net_stream_save_modified_toc(s.get(), toc.get()); });
    expect_raise(170, {data_dir / "remote.dir"}, [&] { net_stream_get_size(s.get(), toc.get()); });
    // Unset and empty are treated alike: without a directory the message shows the variable's name
    // in place of a path. The scope ends with each round, which brings back the fixture's value.
    for (const std::optional<std::string> &unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
      ScopedEnv no_datdir("PXO_DATDIR", unset);
      expect_raise(170, {"$PXO_DATDIR/remote.dir"},
                   [&] { net_stream_save_modified_toc(s.get(), toc.get()); });
    }
  }
}

// A depot list or depot file planted as a FIFO is refused at once (the
// list as one that cannot be opened, the depot file as a file that cannot
// be), never waited on.
TEST_F(DepotList, FifosInPlaceOfTheListOrADepotFileAreRefused) {
  HeapListList toc = make_toc({{"a", "1", {}, {}, {}}});
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here. A lookup
  // that waited would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo((data_dir / "remote.dir").c_str(), 0600), 0);
  Stream s(STREAM_KIND_DEPOT);
  expect_raise(170, {data_dir / "remote.dir"}, [&] { net_stream_save_modified_toc(s.get(), toc.get()); });
  ::unlink((data_dir / "remote.dir").c_str());

  const std::string d1 = make_depot("d1");
  ASSERT_EQ(::mkfifo((d1 + "/planted.toc").c_str(), 0600), 0);
  write_remote_dir(d1 + "\n");
  expect_raise(11, {d1 + "/planted.toc"}, [&] { net_stream_save_modified_toc(s.get(), toc.get()); });
}

TEST_F(DepotList, Kind8TakesWhatIsMissingFromTheCdromRoots) {
  const std::string d1 = make_depot("d1"), cd = make_depot("cd");
  add_segment(d1, "a.dat", "a", "1", 1);
  add_segment(cd, "b.dat", "b", "1", 2);
  // This second copy of a must be passed over, because d1 has supplied it before the roots are
  // searched.
  add_segment(cd, "a.dat", "a", "1", 3);
  write_remote_dir(d1 + "\n");
  ScopedEnv cd_roots("TOLVA_CDROM_ROOTS", cd);
  Stream s(STREAM_KIND_DEPOT_CDROM);
  HeapListList toc = make_toc({{"a", "1", {}, {}, {}}, {"b", "1", {}, {}, {}}});
  net_stream_save_modified_toc(s.get(), toc.get());
  EXPECT_EQ(s.files(), d1 + "/a.dat," + cd + "/b.dat");
}

// ---- kind 6: CD-ROM roots -----------------------------------------------------

TEST(CdromRoots, SearchedInOrderUntilEverythingIsFound) {
  TempDir r1, r2, r3;
  add_segment(r2.path(), "a.dat", "a", "1", 1);
  add_segment(r3.path(), "a.dat", "a", "1", 2);
  write_text(r3 / "broken.toc", "never loaded");
  // The two leading colons make empty elements, which must be skipped. r1 exists but holds
  // nothing, r2 supplies the segment, and the search ends before the broken depot file in r3 is
  // loaded.
  ScopedEnv roots("TOLVA_CDROM_ROOTS", "::" + r1.path() + ":" + r2.path() + ":" + r3.path());
  Stream s(STREAM_KIND_CDROM);
  HeapListList toc = make_toc({{"a", "1", {}, {}, {}}});
  net_stream_save_modified_toc(s.get(), toc.get());
  EXPECT_EQ(s.files(), r2 / "a.dat");
}

TEST(CdromRoots, TheFirstRootIsExaminedEvenWhenNothingIsMissing) {
  TempDir r1, r2;
  write_text(r2 / "broken.toc", "never loaded");
  // The entry names its data file, so nothing is missing from the start. A depot list is not even
  // opened in that case, but the roots are different: the search stops after a root, not before
  // the first. Swapping the two roots makes the difference visible.
  HeapListList toc = make_toc({{"a", "1", {}, {}, std::string("/x/a.dat")}});
  {
    ScopedEnv roots("TOLVA_CDROM_ROOTS", r1.path() + ":" + r2.path());
    Stream s(STREAM_KIND_CDROM);
    net_stream_save_modified_toc(s.get(), toc.get());
    EXPECT_EQ(s.files(), "/x/a.dat");
  }
  // The first root is loaded even so: its bad depot file shows it.
  ScopedEnv roots("TOLVA_CDROM_ROOTS", r2.path() + ":" + r1.path());
  Stream s(STREAM_KIND_CDROM);
  try {
    net_stream_save_modified_toc(s.get(), toc.get());
    ADD_FAILURE() << "the first root was not examined";
  } catch (const zel::Exception &e) {
    EXPECT_EQ(e.number(), 35) << e.what();
  }
}

TEST(CdromRoots, MountTable) {
  // The lines have the format of Linux's mountinfo: the mount point is the fifth field, optional
  // fields follow up to a lone "-", and the type comes right after it. That is why "ext4 iso9660"
  // does not count, since there iso9660 is the source. A blank is written \040 and a backslash
  // \134. The incomplete escape \04 stays as it is, and the last line has no line feed.
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 11:0 / /media/cd\\040one rw shared:20 - iso9660 /dev/sr0 ro\n"
      "41 22 7:0 / /mnt/udf rw - udf /dev/loop0 ro\n"
      "42 22 0:5 / /mnt/back\\134slash rw master:3 unbindable - iso9660 /dev/sr1 ro\n"
      "43 22 0:6 / /mnt/fake rw - ext4 iso9660 rw\n"
      "short line\n"
      "44 22 0:7 / /mnt/odd\\04 rw - udf x ro";
  EXPECT_EQ(tolva::stream::lookup::cdrom_mount_points(table),
            (std::vector<std::string>{"/media/cd one", "/mnt/udf", "/mnt/back\\slash", "/mnt/odd\\04"}));
}

// ---- kind 9 and the progress of complete TOCs ---------------------------------

class Progress : public ::testing::Test {
 protected:
  // The work directory comes first because work_dir is set from its path. Status files then land
  // in a directory of the test's own, under mstat and named after the progress id.
  TempDir work;
  ScopedEnv work_dir{"ZEL_WORK_DIR", work.path()};
  std::string status_file(const std::string &id) { return work / ("mstat/" + id + ".mds"); }
  // The value is read back from the saved file, not from the stream's record, so it shows what
  // really reached the disk. The text is copied into a string before the list that owns it is
  // deleted.
  std::string status_value(const std::string &id, const char *key) {
    Properties list{};
    properties_init(&list);
    properties_load_without_len(&list, status_file(id).c_str());
    const char *text = properties_get_string2(&list, key, nullptr);
    std::string value = text != nullptr ? text : "<none>";
    properties_delete(&list);
    return value;
  }
};

TEST_F(Progress, ACompleteTocSavesItsTotals) {
  Stream s(STREAM_KIND_GATEWAY, nullptr, "d42");
  // A TOC is complete when size and offset agree in each entry, which includes c with 0 and 0. The
  // total is 2500 + 700 + 0 = 3200, and as nothing is left to fetch the current length is the
  // same.
  HeapListList toc = make_toc({{"a", "1", 2500, 2500, {}}, {"b", "1", 700, 700, {}}, {"c", "1", 0, 0, {}}});
  net_stream_save_modified_toc(s.get(), toc.get());
  ASSERT_NE(s->toc_list, nullptr);
  EXPECT_EQ(s->toc_list->length, 3U);
  EXPECT_EQ(s.files(), "<none>");  // not a file kind
  EXPECT_EQ(status_value("d42", "t_len"), "3200\n");
  EXPECT_EQ(status_value("d42", "c_len"), "3200\n");
  EXPECT_EQ(status_value("d42", "msid"), "d42");
}

TEST_F(Progress, AnIncompleteTocSavesNothing) {
  Stream s(STREAM_KIND_GATEWAY, nullptr, "d43");
  // b is one byte short, 699 of 700, and that is enough to make the whole TOC incomplete.
  HeapListList toc = make_toc({{"a", "1", 2500, 2500, {}}, {"b", "1", 700, 699, {}}});
  net_stream_save_modified_toc(s.get(), toc.get());
  EXPECT_FALSE(stdfs::exists(status_file("d43")));
  // Without progress nothing is saved either.
  Stream quiet(STREAM_KIND_GATEWAY);
  HeapListList done = make_toc({{"a", "1", 1, 1, {}}});
  net_stream_save_modified_toc(quiet.get(), done.get());
  EXPECT_EQ(quiet->mstat, nullptr);
}

TEST_F(Progress, AnEmptyTocOnAKind9Stream) {
  TempDir depot;
  add_segment(depot.path(), "a.dat", "a", "1", 1);
  Stream s(STREAM_KIND_DEPOT_DIR, depot.path().c_str(), "d44");
  HeapListList toc = make_toc({});
  net_stream_save_modified_toc(s.get(), toc.get());
  EXPECT_EQ(s.files(), "");
  EXPECT_EQ(status_value("d44", "t_len"), "0000\n");
  EXPECT_EQ(status_value("d44", "c_len"), "0000\n");
}

TEST_F(Progress, TotalsOfACompleteLocalTocAreTheDataFilesSizes) {
  TempDir depot;
  add_segment(depot.path(), "a.dat", "a", "1", 1234);
  Stream s(STREAM_KIND_DEPOT_DIR, depot.path().c_str(), "d45");
  // The caller holds all of it (size == offset); the data file is larger.
  HeapListList toc = make_toc({{"a", "1", 10, 10, {}}});
  // Completeness is judged by the sizes the caller gave, 10 and 10, and the total is taken after
  // the lookup has put in the file's 1234 bytes. Judged after the lookup, 1234 would not equal the
  // offset 10 and nothing would be saved.
  net_stream_save_modified_toc(s.get(), toc.get());
  EXPECT_EQ(status_value("d45", "t_len"), "1234\n");
}

TEST_F(Progress, ACompleteTocEntryWithoutAnOffsetIsAnError) {
  Stream s(STREAM_KIND_GATEWAY, nullptr, "d46");
  // Were a missing offset read as 0, it would equal the size and the TOC would pass as complete.
  // It must raise instead. Streams without progress never get that far, so the lookup tests above
  // can leave the offset out.
  HeapListList toc = make_toc({{"a", "1", 0, {}, {}}});
  expect_message(36, "offset", [&] { net_stream_save_modified_toc(s.get(), toc.get()); });
}

TEST_F(Progress, AProgressStreamWithoutAStatusRecord) {
  Stream s(STREAM_KIND_GATEWAY);
  // The flag is set but the status record stays null. Saving the totals has to cope with that, and
  // the TOC must still be kept.
  s->progress = 1;
  HeapListList toc = make_toc({{"a", "1", 1, 1, {}}});
  net_stream_save_modified_toc(s.get(), toc.get());
  EXPECT_NE(s->toc_list, nullptr);
}

// Handing the TOC over (net_stream_take_toc) ends as copying it does: the
// same totals saved, the same message raised, the same data files found;
// the stream keeps the very list it was given.
TEST_F(Progress, TakingTheTocEndsAsCopyingIt) {
  TempDir depot;
  add_segment(depot.path(), "a.dat", "a", "1", 1234);
  struct Case {
    const char *name;
    int32_t kind;
    std::vector<TocEntry> entries;
    std::function<void(PropertiesList *)> damage;  // applied to the TOC, may be empty
    const char *t_len;  // nullptr: no status file
    int32_t message;    // 0: none raised
    std::vector<std::string> arguments;
  };
  // The key and the value are allocated separately because the list takes both over and releases
  // them with the entry. Adding to the sequence directly goes around the put functions and so
  // leaves two properties with the same key.
  auto add_long = [](Properties *p, const char *key, int32_t value) {
    // Appended even when the key is there: the first of the two counts.
    auto *block = static_cast<int32_t *>(rt_malloc(sizeof(int32_t)));
    *block = value;
    Property e{rt_strdup(key), rt_any{&TC_long, block}};
    rt_seq_add(p, &e, sizeof e);
  };
  // In the two cases with a doubled size the appended value would turn the result around: 5 and 5
  // is complete although a 9 follows, and 9 against 5 is incomplete although a 5 follows. In the
  // last case the data file has just the offset's 1234 bytes, yet the TOC stays incomplete because
  // the caller's size of 2000 is what is judged.
  const std::vector<Case> cases = {
      {"complete", STREAM_KIND_GATEWAY, {{"a", "1", 2500, 2500, {}}, {"b", "1", 700, 700, {}}}, {},
       "3200\n", 0, {}},
      {"incomplete", STREAM_KIND_GATEWAY, {{"a", "1", 2500, 2500, {}}, {"b", "1", 700, 699, {}}}, {},
       nullptr, 0, {}},
      {"the first of two sizes counts", STREAM_KIND_GATEWAY, {{"a", "1", 5, 5, {}}},
       [&](PropertiesList *l) { add_long(entry(l, 0), SEGMENT_SIZE_KEY, 9); }, "0005\n", 0, {}},
      {"the first of two sizes counts, incomplete", STREAM_KIND_GATEWAY, {{"a", "1", 9, 5, {}}},
       [&](PropertiesList *l) { add_long(entry(l, 0), SEGMENT_SIZE_KEY, 5); }, nullptr, 0, {}},
      {"an entry without a version", STREAM_KIND_GATEWAY, {{"a", "1", 1, 1, {}}, {"b", "1", 1, 1, {}}},
       [](PropertiesList *l) { properties_remove_and_destroy(entry(l, 1), SEGMENT_VERSION_KEY); },
       nullptr, 36, {"version"}},
      {"a size of another type", STREAM_KIND_GATEWAY, {{"a", "1", 1, 1, {}}},
       [](PropertiesList *l) { properties_put_string_dup(entry(l, 0), SEGMENT_SIZE_KEY, "1"); },
       nullptr, 37, {"size"}},
      {"a checksum of another type", STREAM_KIND_GATEWAY, {{"a", "1", 1, 1, {}}},
       [](PropertiesList *l) { properties_put_long_dup(entry(l, 0), SEGMENT_CHECKSUM_KEY, 1); },
       nullptr, 37, {"checksum"}},
      {"complete without an offset", STREAM_KIND_GATEWAY, {{"a", "1", 0, {}, {}}}, {}, nullptr, 36,
       {"offset"}},
      {"complete, a larger local data file", STREAM_KIND_DEPOT_DIR, {{"a", "1", 10, 10, {}}}, {},
       "1234\n", 0, {}},
      {"incomplete, a local data file of the offset's size", STREAM_KIND_DEPOT_DIR,
       {{"a", "1", 2000, 1234, {}}}, {}, nullptr, 0, {}},
  };
  int round = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> outcomes;
    // Each case runs twice, first by copying the TOC and then by handing it over. The counter
    // gives each run an id of its own, so a status file left by one run cannot be mistaken for the
    // other's.
    for (const bool take : {false, true}) {
      const std::string id = "t" + std::to_string(round++);
      Stream s(c.kind, c.kind == STREAM_KIND_DEPOT_DIR ? depot.path().c_str() : nullptr, id.c_str());
      HeapListList toc = make_toc(c.entries);
      if (c.damage) c.damage(toc.get());
      PropertiesList *given = toc.get();
      std::string outcome;
      try {
        if (take) {
          // release() takes effect before the call, so the test no longer owns the list even if
          // the call raises. The pointer was noted beforehand because toc holds null from here on.
          net_stream_take_toc(s.get(), toc.release());
          EXPECT_EQ(s->toc_list, given);
        } else {
          net_stream_save_modified_toc(s.get(), toc.get());
        }
        outcome = "no message, files " + s.files();
      } catch (const zel::Exception &e) {
        outcome = "message " + std::to_string(e.number());
        for (const std::string &a : e.arguments()) outcome += " " + a;
      }
      // The status file is looked at after an exception as well, so a failed call that had already
      // saved totals would show. The whole result goes into one text, and both ways are compared
      // with the same expectation.
      outcome += stdfs::exists(status_file(id)) ? ", t_len " + status_value(id, "t_len") : ", no status";
      outcomes.push_back(outcome);
    }
    std::string expected = c.message == 0 ? "no message, files " +
                                                (c.kind == STREAM_KIND_DEPOT_DIR ? depot / "a.dat" : "<none>")
                                          : "message " + std::to_string(c.message);
    for (const std::string &a : c.arguments) expected += " " + a;
    expected += c.t_len != nullptr ? std::string(", t_len ") + c.t_len : ", no status";
    EXPECT_EQ(outcomes[0], expected);
    EXPECT_EQ(outcomes[1], expected);
  }
}

TEST(TakenToc, ANullListIsRefusedAndANullStreamReleasesTheList) {
  Stream s(STREAM_KIND_GATEWAY);
  expect_raise(31, {}, [&] { net_stream_take_toc(s.get(), nullptr); });
  // Leak-checked under the sanitizers: the list is released.
  net_stream_take_toc(nullptr, make_toc({{"a", "1", 1, 0, {}}}).release());
  // A later one replaces the first; releasing leaves none, twice over.
  net_stream_take_toc(s.get(), make_toc({{"a", "1", 1, 0, {}}}).release());
  net_stream_take_toc(s.get(), make_toc({{"a", "1", 1, 0, {}}, {"b", "1", 1, 0, {}}}).release());
  EXPECT_EQ(s->toc_list->length, 2U);
  // Releasing also sets the pointer to null. Without that, the second call below and the
  // destructor of Stream would release the same list again.
  net_stream_release_toc(s.get());
  EXPECT_EQ(s->toc_list, nullptr);
  net_stream_release_toc(s.get());
  net_stream_release_toc(nullptr);
}

// ---- the stream's copy, sizes, and encoded TOCs ------------------------------

TEST(SavedToc, ANullListIsRefused) {
  Stream s(STREAM_KIND_GATEWAY);
  expect_raise(31, {}, [&] { net_stream_save_modified_toc(s.get(), nullptr); });
  Stream local(STREAM_KIND_DEPOT_DIR);
  // For the file kinds a null list is refused here too. A gateway stream has nothing to look up
  // and accepts it, as a later test shows.
  expect_raise(31, {}, [&] { net_stream_get_size(local.get(), nullptr); });
}

TEST(SavedToc, ALaterCallReplacesTheCopyAndTheFileList) {
  TempDir depot;
  add_segment(depot.path(), "a.dat", "a", "1", 1);
  add_segment(depot.path(), "b.dat", "b", "1", 2);
  Stream s(STREAM_KIND_DEPOT_DIR, depot.path().c_str());
  HeapListList first = make_toc({{"a", "1", {}, {}, {}}});
  HeapListList second = make_toc({{"b", "1", {}, {}, {}}, {"a", "1", {}, {}, {}}});
  net_stream_save_modified_toc(s.get(), first.get());
  net_stream_save_modified_toc(s.get(), second.get());
  EXPECT_EQ(s->toc_list->length, 2U);
  EXPECT_EQ(s.files(), depot / "b.dat," + depot / "a.dat");
}

TEST(SavedToc, Kind9WithoutADepotDirectory) {
  // Without a directory there is nothing to search, so an entry without a data file is reported as
  // missing, with the same message as one not found in a depot. An entry that names its file needs
  // no directory.
  Stream s(STREAM_KIND_DEPOT_DIR);
  HeapListList toc = make_toc({{"a", "1", {}, {}, {}}});
  expect_raise(182, {"a", "1"}, [&] { net_stream_save_modified_toc(s.get(), toc.get()); });
  HeapListList named = make_toc({{"a", "1", {}, {}, std::string("/x/a")}});
  net_stream_save_modified_toc(s.get(), named.get());
  EXPECT_EQ(s.files(), "/x/a");
}

TEST(SavedToc, OnlyTheFirstMissingSegmentIsReported) {
  TempDir depot;
  add_segment(depot.path(), "b.dat", "b", "1", 1);
  Stream s(STREAM_KIND_DEPOT_DIR, depot.path().c_str());
  HeapListList toc = make_toc({{"b", "1", {}, {}, {}}, {"c", "2", {}, {}, {}}, {"d", "3", {}, {}, {}}});
  expect_raise(182, {"c", "2"}, [&] { net_stream_save_modified_toc(s.get(), toc.get()); });
  // The entries found before the failure already carry their data file.
  EXPECT_EQ(string_of(s->toc_list, 0, SEGMENT_DAT_FILE_KEY), depot / "b.dat");
}

TEST(GetSize, FillsTheCallersEntriesForTheFileKindsOnly) {
  TempDir data_dir;
  const std::string d1 = data_dir / "d1";
  stdfs::create_directory(d1);
  add_segment(d1, "a.dat", "a", "1", 321);
  write_text(data_dir / "remote.dir", d1 + "\n");
  ScopedEnv datdir("PXO_DATDIR", data_dir.path());

  HeapListList toc = make_toc({{"a", "1", 5, 0, {}}});
  // For a kind that is not a file kind the call does nothing: the list is left unchanged, and even
  // a null list passes.
  Stream gateway(STREAM_KIND_GATEWAY);
  net_stream_get_size(gateway.get(), toc.get());
  net_stream_get_size(gateway.get(), nullptr);
  EXPECT_EQ(properties_find(entry(toc.get(), 0), SEGMENT_DAT_FILE_KEY), 0);

  Stream s(STREAM_KIND_DEPOT);
  net_stream_get_size(s.get(), toc.get());
  EXPECT_EQ(string_of(toc.get(), 0, SEGMENT_DAT_FILE_KEY), d1 + "/a.dat");
  EXPECT_EQ(string_of(toc.get(), 0, SEGMENT_DATA_PATH_KEY), d1 + "/a.dat");
  EXPECT_EQ(properties_get_long(entry(toc.get(), 0), SEGMENT_SIZE_KEY), 321);
  // Unlike net_stream_save_modified_toc, this call writes its results into the caller's entries
  // and leaves neither a copy of the TOC nor a file list on the stream.
  EXPECT_EQ(s->toc_list, nullptr);
  EXPECT_EQ(s->source, nullptr);

  // The filled entries count as found: no depot list is needed any more.
  ::unlink((data_dir / "remote.dir").c_str());
  net_stream_save_modified_toc(s.get(), toc.get());
  EXPECT_EQ(s.files(), d1 + "/a.dat");
  // get_size itself always reads the depot list, even for an empty TOC.
  HeapListList empty = make_toc({});
  expect_raise(170, {data_dir / "remote.dir"}, [&] { net_stream_get_size(s.get(), empty.get()); });
}

TEST(FreeTocOctets, ReleasesAnEncodedToc) {
  free_toc_octets(nullptr);
  HeapListList toc = make_toc({{"a", "1", 1, 0, {}}});
  auto *octets = static_cast<rt_OctetList *>(rt_calloc(1, sizeof(rt_OctetList)));
  uint8_t *bytes = nullptr;
  uint32_t count = 0;
  properties_encode(&TC_ZEL_Tolva2__sequence_Properties_PropertiesList, toc.get(), &bytes, &count);
  // The encoded bytes now belong to the octet list, and free_toc_octets releases them together
  // with the record. The separate variable must not be freed as well.
  octets->buffer = bytes;
  octets->maximum = octets->length = count;
  free_toc_octets(octets);
  EXPECT_NOTHING_LEFT([&] {
    auto *o = static_cast<rt_OctetList *>(rt_calloc(1, sizeof(rt_OctetList)));
    o->buffer = rt_malloc(16);
    o->maximum = o->length = 16;
    free_toc_octets(o);
  });
}


// ---- end to end: opened from a key, read through net_stream_read -------------

StreamKey *make_key(uint8_t kind, uint8_t progress, const std::string &text) {
  // The key starts with three octets, of which the first is the kind and the third the progress
  // flag; the second stays 0. The text follows with a terminating zero, which comes from the
  // zeroed allocation. An empty text thus gives a length of 3 + 0 + 1 = 4. The caller releases the
  // key with stream_key_delete.
  auto *key = static_cast<StreamKey *>(rt_calloc(1, sizeof(StreamKey)));
  key->length = static_cast<uint32_t>(3 + text.size() + 1);
  auto *octets = static_cast<uint8_t *>(rt_calloc(key->length, 1));
  octets[0] = kind;
  octets[2] = progress;
  std::copy(text.begin(), text.end(), octets + 3);
  key->buffer = octets;
  return key;
}

// The data of each file of the stream's list, in reading order: a read of
// 0 ends a file.
std::vector<std::string> read_files(net_stream *s, std::size_t files) {
  // The number of files has to be known beforehand. A read of 0 ends one file, but a read after
  // the last file gives 0 as well, so the end of the list cannot be told from an empty file.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < files; ++i) {
    std::string data;
    for (;;) {
      char *block = nullptr;
      const int32_t got = net_stream_read(s, &block);
      // A negative result leaves the loop too, after the check has reported it; otherwise an error
      // that keeps coming back would never end.
      if (got <= 0) {
        EXPECT_EQ(got, 0);
        break;
      }
      data.append(block, static_cast<std::size_t>(got));
      // Each block that was read belongs to the caller and goes back through the stream's own
      // release function. Its bytes have been copied by then.
      net_stream_free_buffer(s, block);
    }
    out.push_back(data);
  }
  return out;
}

std::string pattern(std::size_t size, char seed) {
  std::string text(size, '\0');
  // The pattern repeats after 251 bytes, which does not divide the usual block sizes. A block of
  // 16384 bytes, for example, is 65 periods and 69 bytes, so a block that is lost, doubled or
  // swapped shifts the pattern and the comparison fails. The values wrap when they exceed the
  // range of char, but stay distinct within a period.
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + i % 251);
  return text;
}

TEST_F(Progress, AKind9StreamReadsItsDepotFromEachOffset) {
  TempDir depot;
  const std::string a = pattern(40000, 'a'), b = pattern(20, 'b');
  write_text(depot / "a.dat", a);
  write_depot_file(depot / "a.toc", "a", "1", "/src/a.dat");
  write_text(depot / "b.dat", b);
  write_depot_file(depot / "B.TOC", "b", "1", "b.dat");
  // For this kind the text of the key holds the progress id and the depot directory, separated by
  // a comma.
  StreamKey *key = make_key(STREAM_KIND_DEPOT_DIR, 1, "d60," + depot.path());
  net_stream *s = net_stream_open(key);
  ASSERT_NE(s, nullptr);
  // The caller holds 1000 bytes of a; its TOC's sizes are the sender's.
  HeapListList toc = make_toc({{"a", "1", 40000, 1000, {}}, {"b", "1", 20, 0, {}}});
  net_stream_save_modified_toc(s, toc.get());
  // Files come in the order the depot's entries were found.
  const std::string list = static_cast<file_list *>(s->source)->text;
  const bool a_first = list == depot / "a.dat," + depot / "b.dat";
  ASSERT_TRUE(a_first || list == depot / "b.dat," + depot / "a.dat") << list;
  const std::vector<std::string> files = read_files(s, 2);
  ASSERT_EQ(files.size(), 2U);
  // Compared whole, not printed: a mismatch would flood the log.
  EXPECT_TRUE(files[a_first ? 0 : 1] == a.substr(1000)) << files[a_first ? 0 : 1].size();
  EXPECT_TRUE(files[a_first ? 1 : 0] == b);
  char *block = nullptr;
  EXPECT_EQ(net_stream_read(s, &block), 0);
  net_stream_close(s);
  stream_key_delete(key);
  // The total is 40000 + 20. The current length reaches it although only 39000 + 20 bytes were
  // read, because the 1000 bytes the caller already held count as well.
  EXPECT_EQ(status_value("d60", "t_len"), "40020\n");
  EXPECT_EQ(status_value("d60", "c_len"), "40020\n");
}

TEST(EndToEnd, AKind7StreamReadsSegmentsFromTheListedDepots) {
  TempDir data_dir;
  const std::string d1 = data_dir / "d1", d2 = data_dir / "d2";
  stdfs::create_directory(d1);
  stdfs::create_directory(d2);
  const std::string x = pattern(17000, 'x'), y = pattern(3, 'y');
  write_text(d2 + "/x.dat", x);
  write_depot_file(d2 + "/x.toc", "x", "1", "x.dat");
  write_text(d1 + "/y.dat", y);
  write_depot_file(d1 + "/y.toc", "y", "7", "y.dat");
  write_text(data_dir / "remote.dir", "# the depots of this endpoint\n" + d1 + "\n" + d2 + "\n");
  ScopedEnv datdir("PXO_DATDIR", data_dir.path());
  // The text is empty because this kind takes its directories from the depot list, not from the
  // key.
  StreamKey *key = make_key(STREAM_KIND_DEPOT, 0, "");
  net_stream *s = net_stream_open(key);
  ASSERT_NE(s, nullptr);
  // The TOC names x first, but x lies in d2 and y in d1, so the order of the TOC and the order of
  // the search differ and the checks below can tell them apart. Without offsets both files are
  // read from their start.
  HeapListList toc = make_toc({{"x", "1", {}, {}, {}}, {"y", "7", {}, {}, {}}});
  net_stream_save_modified_toc(s, toc.get());
  // Files come in the order they were found: d1 was searched first.
  const std::vector<std::string> files = read_files(s, 2);
  ASSERT_EQ(files.size(), 2U);
  EXPECT_TRUE(files[0] == y) << files[0].size();
  EXPECT_TRUE(files[1] == x) << files[1].size();
  net_stream_close(s);
  stream_key_delete(key);
}

TEST(EndToEnd, AnEmptyTocReadsNothing) {
  TempDir depot;
  StreamKey *key = make_key(STREAM_KIND_DEPOT_DIR, 0, "");
  net_stream *s = net_stream_open(key);
  HeapListList toc = make_toc({});
  net_stream_save_modified_toc(s, toc.get());
  char *block = nullptr;
  // The very first read reports the end and leaves block null, so there is no buffer to give back.
  EXPECT_EQ(net_stream_read(s, &block), 0);
  EXPECT_EQ(block, nullptr);
  net_stream_close(s);
  stream_key_delete(key);
}

}  // namespace

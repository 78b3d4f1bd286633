// The status record on disk: where the file goes and what it is called, the
// life cycle from the first save to the final name, collisions with another
// id's file, and ids that must never name a file.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolva/fs.h>
#include <tolva/properties.h>
#include <tolva/status.h>
#include <zel/except.h>
#include <zel/memory.h>

#include "env_var.h"

namespace {

namespace stdfs = std::filesystem;

struct StatusFree {
  void operator()(mstat *m) const noexcept { mstat_free(m); }
};
using Status = std::unique_ptr<mstat, StatusFree>;

struct ListFree {
  void operator()(Properties *l) const noexcept {
    properties_delete(l);
    rt_free(l);
  }
};
using List = std::unique_ptr<Properties, ListFree>;

void ExpectMessage(const std::function<void()> &fn, int32_t number) {
  try {
    fn();
    ADD_FAILURE() << "expected message " << number << ", nothing raised";
  } catch (const zel::Exception &e) {
    EXPECT_EQ(e.number(), number) << e.what();
  }
}

std::string Content(const stdfs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

List Load(const stdfs::path &path) {
  List list(properties_new());
  properties_load_without_len(list.get(), path.c_str());
  return list;
}

using test_env::EnvVar;

class MstatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = stdfs::temp_directory_path() / "mstat_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    work_ = root_ / "work";
    tmp_ = root_ / "tmp";
    stdfs::create_directory(work_);
    stdfs::create_directory(tmp_);
    work_env_.Set(work_.c_str());
    tmp_env_.Set(tmp_.c_str());
    status_dir_ = work_ / "mstat";
  }
  void TearDown() override { stdfs::remove_all(root_); }

  // Every regular file under the root, relative to it.
  std::set<std::string> Files() const {
    std::set<std::string> found;
    for (const auto &entry : stdfs::recursive_directory_iterator(root_)) {
      if (!entry.is_directory()) {
        found.insert(stdfs::relative(entry.path(), root_).string());
      }
    }
    return found;
  }

  // A status file as another writer left it.
  void WriteStatus(const std::string &name, const char *msid) const {
    stdfs::create_directories(status_dir_);
    Properties list{};
    if (msid != nullptr) properties_put_string_dup(&list, "msid", msid);
    properties_put_boolean_dup(&list, "err", 1);
    properties_save_without_len(&list, (status_dir_ / name).c_str());
    properties_delete(&list);
  }

  stdfs::path root_, work_, tmp_, status_dir_;
  EnvVar work_env_{"ZEL_WORK_DIR", nullptr};
  EnvVar tmp_env_{"TMPDIR", nullptr};
};

TEST_F(MstatTest, NewPreparesTheDirectoryOnly) {
  Status m(mstat_new("d42", 0));
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->dir_path, status_dir_.c_str());
  EXPECT_STREQ(m->msid, "d42");
  EXPECT_STREQ(m->suffix, "mds");
  EXPECT_EQ(m->file_path, nullptr);
  EXPECT_EQ(mstat_get_properties(m.get()), m->properties);
  EXPECT_EQ(m->properties->length, 0u);

  struct stat status {};
  ASSERT_EQ(::stat(status_dir_.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 0077, 0u) << "status directory open to others";
  EXPECT_TRUE(Files().empty());

  EXPECT_EQ(mstat_new(nullptr, 0), nullptr);
}

TEST_F(MstatTest, DirectoryFromNormalisedWorkDirOrTemporaryDir) {
  {
    EnvVar work("ZEL_WORK_DIR", (root_.string() + "//work/./").c_str());
    Status m(mstat_new("d1", 0));
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->dir_path, status_dir_.c_str());
  }
  {
    EnvVar work("ZEL_WORK_DIR", nullptr);
    Status m(mstat_new("d1", 1));
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->dir_path, (tmp_ / "mstat").c_str());
    EXPECT_TRUE(stdfs::is_directory(tmp_ / "mstat"));
    EXPECT_EQ(mstat_save(m.get()), 0);
    EXPECT_TRUE(stdfs::exists(tmp_ / "mstat" / "d1.ads"));
  }
  {
    // A work directory whose status path cannot be held gives no record.
    const std::string deep = root_.string() + "/" + std::string(1020, 'w');
    EnvVar work("ZEL_WORK_DIR", deep.c_str());
    EXPECT_EQ(mstat_new("d1", 0), nullptr);
  }
}

TEST_F(MstatTest, LifeCycleOnDisk) {
  Status m(mstat_new("d42", 0));
  ASSERT_NE(m, nullptr);
  properties_put_boolean_dup(m->properties, "err", 0);
  properties_put_boolean_dup(m->properties, "close", 0);

  // First save: the file named after the id, with "msid" added.
  ASSERT_EQ(mstat_save(m.get()), 0);
  const stdfs::path open_file = status_dir_ / "d42.mds";
  EXPECT_STREQ(m->file_path, open_file.c_str());
  {
    List saved = Load(open_file);
    EXPECT_STREQ(properties_get_string(saved.get(), "msid"), "d42");
    EXPECT_EQ(properties_get_boolean(saved.get(), "err"), 0);
  }

  // Saving again rewrites the same file with the current values.
  properties_put_string_dup(m->properties, "c_len", "0987\n");
  properties_put_boolean_dup(m->properties, "close", 1);
  ASSERT_EQ(mstat_save(m.get()), 0);
  EXPECT_EQ(Files(), std::set<std::string>{"work/mstat/d42.mds"});
  {
    List saved = Load(open_file);
    EXPECT_STREQ(properties_get_string(saved.get(), "c_len"), "0987\n");
    EXPECT_EQ(properties_get_boolean(saved.get(), "close"), 1);
  }

  // A fresh record for the same id finds and reads its own file.
  {
    Status again(mstat_new("d42", 0));
    ASSERT_EQ(mstat_load(again.get()), 0);
    EXPECT_EQ(properties_get_boolean(again->properties, "close"), 1);
  }

  // Done: the file moves to the final name; the record follows it.
  const std::string before = Content(open_file);
  mstat_done(m.get());
  const stdfs::path final_file = status_dir_ / "d42.mdf";
  EXPECT_STREQ(m->suffix, "mdf");
  EXPECT_STREQ(m->file_path, final_file.c_str());
  EXPECT_EQ(Files(), std::set<std::string>{"work/mstat/d42.mdf"});
  EXPECT_EQ(Content(final_file), before);

  // A save after done writes the final file, and no open one appears.
  properties_put_string_dup(m->properties, "err_msg", "late");
  ASSERT_EQ(mstat_save(m.get()), 0);
  EXPECT_EQ(Files(), std::set<std::string>{"work/mstat/d42.mdf"});
  EXPECT_STREQ(properties_get_string(Load(final_file).get(), "err_msg"), "late");

  // Done again: the name is already final and stays.
  mstat_done(m.get());
  EXPECT_STREQ(m->file_path, final_file.c_str());
  EXPECT_EQ(Files(), std::set<std::string>{"work/mstat/d42.mdf"});
}

TEST_F(MstatTest, AlternateRecordsUseTheirOwnSuffixes) {
  Status m(mstat_new("d7", 1));
  ASSERT_EQ(mstat_save(m.get()), 0);
  EXPECT_TRUE(stdfs::exists(status_dir_ / "d7.ads"));
  mstat_done(m.get());
  EXPECT_STREQ(m->suffix, "adf");
  EXPECT_EQ(Files(), std::set<std::string>{"work/mstat/d7.adf"});
}

TEST_F(MstatTest, AnotherIdsFileIsNeverOverwritten) {
  WriteStatus("d43.mds", "someone-else");
  const std::string theirs = Content(status_dir_ / "d43.mds");

  Status m(mstat_new("d43", 0));
  properties_put_boolean_dup(m->properties, "err", 0);
  EXPECT_EQ(mstat_save(m.get()), -1);
  EXPECT_EQ(mstat_load(m.get()), -1);
  mstat_done(m.get());
  EXPECT_EQ(m->file_path, nullptr);
  EXPECT_STREQ(m->suffix, "mds");
  // No other name is tried: the other file is all there is, untouched.
  EXPECT_EQ(Files(), std::set<std::string>{"work/mstat/d43.mds"});
  EXPECT_EQ(Content(status_dir_ / "d43.mds"), theirs);
  EXPECT_EQ(distid_get_next_filename("d43", "d43"), nullptr);

  // The comparison is exact: a different case is a different id.
  WriteStatus("D44.mds", "d44");
  Status upper(mstat_new("D44", 0));
  EXPECT_EQ(mstat_save(upper.get()), -1);
}

TEST_F(MstatTest, OwnFileIsOverwrittenAndListMsidIsKept) {
  WriteStatus("d45.mds", "d45");
  Status m(mstat_new("d45", 0));
  // The list's own "msid" wins over the record's id.
  properties_put_string_dup(m->properties, "msid", "renamed");
  ASSERT_EQ(mstat_save(m.get()), 0);
  List saved = Load(status_dir_ / "d45.mds");
  EXPECT_STREQ(properties_get_string(saved.get(), "msid"), "renamed");
  EXPECT_EQ(properties_find(saved.get(), "err"), 0);
}

TEST_F(MstatTest, WhatTheFileLayerReportsPassesThrough) {
  // Loading a file never saved.
  Status fresh(mstat_new("d46", 0));
  properties_put_long_dup(fresh->properties, "kept", 5);
  ExpectMessage([&] { mstat_load(fresh.get()); }, 11);
  EXPECT_EQ(properties_get_long(fresh->properties, "kept"), 5);

  // A file of that name without an "msid" string.
  WriteStatus("d47.mds", nullptr);
  Status m(mstat_new("d47", 0));
  ExpectMessage([&] { mstat_save(m.get()); }, 36);

  // Something that is not a regular file is not taken for a status file.
  stdfs::create_directories(status_dir_ / "d48.mds");
  Status d(mstat_new("d48", 0));
  EXPECT_EQ(mstat_save(d.get()), -1);
}

// The finished name follows the rule of the open one: a file there that
// belongs to another id (or is not a status file at all) stays as it is,
// and the record stays on its open file.
TEST_F(MstatTest, DoneNeverRenamesOverAnotherIdsFinishedFile) {
  const struct {
    const char *id;
    const char *theirs;  // the "msid" in the finished file; NULL: a directory
  } cases[] = {{"d51", "someone-else"}, {"d52", nullptr}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.id);
    const std::string open_name = std::string(c.id) + ".mds";
    const std::string final_name = std::string(c.id) + ".mdf";
    if (c.theirs != nullptr) {
      WriteStatus(final_name, c.theirs);
    } else {
      stdfs::create_directories(status_dir_ / final_name / "inside");
    }
    const std::string theirs =
        c.theirs != nullptr ? Content(status_dir_ / final_name) : "";
    Status m(mstat_new(c.id, 0));
    ASSERT_EQ(mstat_save(m.get()), 0);
    mstat_done(m.get());
    EXPECT_STREQ(m->suffix, "mds");
    EXPECT_STREQ(m->file_path, (status_dir_ / open_name).c_str());
    EXPECT_TRUE(stdfs::is_regular_file(status_dir_ / open_name));
    if (c.theirs != nullptr) {
      EXPECT_EQ(Content(status_dir_ / final_name), theirs);
    } else {
      EXPECT_TRUE(stdfs::exists(status_dir_ / final_name / "inside"));
    }
    // Later saves go on writing the record's own file.
    properties_put_boolean_dup(m->properties, "close", 1);
    ASSERT_EQ(mstat_save(m.get()), 0);
    EXPECT_EQ(properties_get_boolean(Load(status_dir_ / open_name).get(), "close"), 1);
    if (c.theirs != nullptr) {
      EXPECT_EQ(Content(status_dir_ / final_name), theirs);
    }
  }
}

// Every id whose file name fits a name of the file system gets its file:
// the temporary of a save must not need more room than the file itself.
TEST_F(MstatTest, IdsUpToTheLongestFileNameGetTheirFiles) {
  for (const std::size_t length : {234u, 251u}) {
    SCOPED_TRACE(length);
    const std::string id(length, 'i');
    Status m(mstat_new(id.c_str(), 0));
    ASSERT_EQ(mstat_save(m.get()), 0);
    Status again(mstat_new(id.c_str(), 0));
    ASSERT_EQ(mstat_load(again.get()), 0);
    EXPECT_STREQ(properties_get_string(again->properties, "msid"), id.c_str());
    mstat_done(m.get());
    EXPECT_TRUE(stdfs::exists(status_dir_ / (id + ".mdf")));
  }
}

// Looking at a status file creates nothing: no status directory, no file,
// no rename. Open and finished files alike.
TEST_F(MstatTest, LoadPathReadsAnyStatusFileAndCreatesNothing) {
  const stdfs::path elsewhere = root_ / "copied";
  stdfs::create_directories(elsewhere);
  const struct {
    const char *name;
    const char *suffix;
  } files[] = {{"d60.mds", "mds"}, {"d61.mdf", "mdf"}, {"d.62.ads", "ads"},
               {"d63.adf", "adf"}};
  for (const auto &f : files) {
    Properties list{};
    properties_put_string_dup(&list, "msid", f.name);
    properties_put_boolean_dup(&list, "err", 1);
    properties_save_without_len(&list, (elsewhere / f.name).c_str());
    properties_delete(&list);
  }
  const auto before = Files();
  for (const auto &f : files) {
    SCOPED_TRACE(f.name);
    const std::string path = (elsewhere / f.name).string();
    Status m(mstat_load_path(path.c_str()));
    ASSERT_NE(m, nullptr);
    const std::string name(f.name);
    EXPECT_EQ(std::string(m->msid), name.substr(0, name.size() - 4));
    EXPECT_STREQ(m->suffix, f.suffix);
    EXPECT_STREQ(m->file_path, path.c_str());
    EXPECT_STREQ(m->dir_path, elsewhere.c_str());
    EXPECT_STREQ(properties_get_string(m->properties, "msid"), f.name);
    EXPECT_EQ(properties_get_boolean(m->properties, "err"), 1);
  }
  EXPECT_EQ(Files(), before);
  EXPECT_FALSE(stdfs::exists(status_dir_));

  // Names that are no status file's; a missing or damaged file raises as
  // any load does.
  for (const char *name : {"notes.txt", ".mds", "d60.mds.tmp", "d60.MDS"}) {
    const std::string path = (elsewhere / name).string();
    EXPECT_EQ(mstat_load_path(path.c_str()), nullptr) << name;
  }
  EXPECT_EQ(mstat_load_path(nullptr), nullptr);
  ExpectMessage([&] { mstat_load_path((elsewhere / "gone.mds").c_str()); }, 11);
  std::ofstream(elsewhere / "junk.mds") << "junk";
  ExpectMessage([&] { mstat_load_path((elsewhere / "junk.mds").c_str()); }, 35);
  EXPECT_FALSE(stdfs::exists(status_dir_));
}

TEST_F(MstatTest, DoneWithoutAFileStillMovesToTheFinalName) {
  Status m(mstat_new("d49", 0));
  mstat_done(m.get());
  EXPECT_STREQ(m->file_path, (status_dir_ / "d49.mdf").c_str());
  EXPECT_STREQ(m->suffix, "mdf");
  EXPECT_TRUE(Files().empty());
}

TEST_F(MstatTest, DoneLogsAPathThatLacksTheSuffix) {
  const stdfs::path log = root_ / "log";
  EnvVar log_env("ZEL_LOG", log.c_str());
  Status m(mstat_new("d50", 0));
  ASSERT_EQ(mstat_save(m.get()), 0);
  std::memcpy(m->suffix, "xyz", 4);
  mstat_done(m.get());
  const std::string path = (status_dir_ / "d50.mds").string();
  EXPECT_EQ(Content(log), "Error: Invalid pathname " + path);
  EXPECT_STREQ(m->file_path, path.c_str());
  EXPECT_TRUE(stdfs::exists(path));
}

// The status directory is private: a "mstat" that is a link (to a
// directory elsewhere, even one of ours) or not a directory gets nothing
// written through it, and says why in the log.
TEST_F(MstatTest, AStatusDirectoryThatIsNoPrivateDirectoryIsRefused) {
  const stdfs::path log = root_ / "log";
  EnvVar log_env("ZEL_LOG", log.c_str());
  const stdfs::path elsewhere = root_ / "elsewhere";
  stdfs::create_directory(elsewhere);
  const struct {
    const char *what;
    std::function<void()> plant;
  } cases[] = {
      {"a link to a directory", [&] { stdfs::create_directory_symlink(elsewhere, status_dir_); }},
      {"a regular file", [&] { std::ofstream(status_dir_) << "x"; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove(status_dir_);
    stdfs::remove(log);
    c.plant();
    Status m(mstat_new("d60", 0));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(mstat_save(m.get()), -1);
    EXPECT_EQ(mstat_load(m.get()), -1);
    EXPECT_TRUE(stdfs::is_empty(elsewhere));
    EXPECT_NE(Content(log).find("the status directory " + status_dir_.string() +
                                " is not a private directory"),
              std::string::npos)
        << Content(log);
  }
  // Made a link after the record chose its file: the next save sees it.
  stdfs::remove(status_dir_);
  Status m(mstat_new("d61", 0));
  ASSERT_EQ(mstat_save(m.get()), 0);
  stdfs::rename(status_dir_, root_ / "moved");
  stdfs::create_directory_symlink(elsewhere, status_dir_);
  EXPECT_EQ(mstat_save(m.get()), -1);
  EXPECT_TRUE(stdfs::is_empty(elsewhere));
}

// A status file's name taken by a link or a FIFO: the save neither writes
// through nor fails on what it points at, and the load does not wait.
TEST_F(MstatTest, StatusFilesThatAreNotRegularFilesAreLeftAlone) {
  const stdfs::path log = root_ / "log";
  EnvVar log_env("ZEL_LOG", log.c_str());
  const stdfs::path target = root_ / "target";
  {
    // Not a status list at all: following the link would fail to decode.
    std::ofstream(target) << "not a property list";
  }
  stdfs::create_directories(status_dir_);
  const stdfs::path link = status_dir_ / "d70.mds", fifo = status_dir_ / "d71.mds";
  stdfs::create_symlink(target, link);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const char *id : {"d70", "d71"}) {
    SCOPED_TRACE(id);
    Status m(mstat_new(id, 0));
    int32_t saved = 0, loaded = 0;
    EXPECT_NO_THROW(saved = mstat_save(m.get()));
    EXPECT_EQ(saved, -1);
    EXPECT_NO_THROW(loaded = mstat_load(m.get()));
    EXPECT_EQ(loaded, -1);
  }
  EXPECT_EQ(Content(target), "not a property list");
  EXPECT_TRUE(stdfs::is_symlink(link));
  EXPECT_NE(Content(log).find("the status file " + link.string() + " is not a regular file"),
            std::string::npos)
      << Content(log);
  // Loading one by its path is refused as a file that cannot be opened.
  ExpectMessage([&] { mstat_free(mstat_load_path(fifo.c_str())); }, 11);
}

TEST_F(MstatTest, UnsafeIdsNameNoFileAnywhere) {
  const std::vector<std::string> ids = {
      "",         ".",           "..",        "../../x", "../x",  "a/b",
      "/abs",     "a\\b",        "..\\..\\x", "x/",      "tab\tid", "nl\nid",
      "bell\x07", "del\x7f",     "\x1f",
  };
  for (const std::string &id : ids) {
    EXPECT_EQ(distid_get_filename(id.c_str()), nullptr) << id;
    Status m(mstat_new(id.c_str(), 0));
    ASSERT_NE(m, nullptr) << id;
    properties_put_boolean_dup(m->properties, "err", 1);
    EXPECT_EQ(mstat_save(m.get()), -1) << id;
    EXPECT_EQ(mstat_load(m.get()), -1) << id;
    mstat_done(m.get());
    EXPECT_EQ(m->file_path, nullptr) << id;
    EXPECT_TRUE(Files().empty()) << "a file appeared for id " << id;
  }
  // Relative to the status directory, "../../x" would land here.
  EXPECT_FALSE(stdfs::exists(root_ / "x.mds"));
}

TEST_F(MstatTest, OrdinaryIdsKeepTheirExactNames) {
  const std::vector<std::string> ids = {
      "d42", "D42", "with space", "...", "a.b.c", "id-1_2~3", "\xc3\x9cnic\xc3\xb6" "de",
  };
  std::set<std::string> expected;
  for (const std::string &id : ids) {
    {
      char *name = distid_get_filename(id.c_str());
      ASSERT_NE(name, nullptr) << id;
      EXPECT_EQ(std::string(name), id);
      pathname_delete(name);
    }
    Status m(mstat_new(id.c_str(), 0));
    ASSERT_EQ(mstat_save(m.get()), 0) << id;
    expected.insert("work/mstat/" + id + ".mds");
  }
  EXPECT_EQ(Files(), expected);
  ExpectMessage([] { distid_get_filename(nullptr); }, 32);
}

}  // namespace

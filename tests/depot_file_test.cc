// Depot files through the library: what is saved loads back, the data
// file's name is the lookup's (never one that leaves the depot), and a
// file that is not a depot file raises.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <tolva/tolva.h>
#include <zel/except.h>
#include <zel/memory.h>

namespace fs = std::filesystem;

namespace {

// Lets a unique_ptr give strings from the library back through rt_free. The deleter does not run
// for a null pointer, so a Text may hold "no name".
struct Free {
  void operator()(char *p) const noexcept { rt_free(p); }
};
using Text = std::unique_ptr<char, Free>;

class DepotFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tolva_init();
    char tmpl[] = "/tmp/tolva-depot-file-XXXXXX";
    // mkdtemp writes the final name over the X's, so the template has to be a writable array, and
    // dir_ can be taken from it only afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ignored;
    // With an error_code, remove_all reports trouble there instead of throwing, so a failed
    // clean-up does not fail the test.
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

TEST_F(DepotFileTest, WhatIsSavedLoadsBack) {
  const std::string path = (dir_ / "a.bin.toc").string();
  depot_file_save(path.c_str(), "seg-a", "3", "sub/a.bin");
  char *id = nullptr, *version = nullptr, *location = nullptr;
  depot_file_load(path.c_str(), &id, &version, &location);
  // The three strings belong to the caller after the load. The owners free them even if an
  // expectation below fails.
  const Text i(id), v(version), l(location);
  EXPECT_STREQ(id, "seg-a");
  EXPECT_STREQ(version, "3");
  EXPECT_STREQ(location, "sub/a.bin");
  // Outputs not wanted are not given.
  char *only_id = nullptr;
  depot_file_load(path.c_str(), &only_id, nullptr, nullptr);
  const Text o(only_id);
  EXPECT_STREQ(only_id, "seg-a");
}

TEST_F(DepotFileTest, TheDataFileNameNeverLeavesTheDepot) {
  const struct {
    const char *location;
    const char *name;  // nullptr: none
  } cases[] = {
      {"a.bin", "a.bin"}, {"sub/dir/a.bin", "a.bin"}, {"/abs/a.bin", "a.bin"},
      {"", nullptr},      {".", nullptr},             {"..", nullptr},
      {"x/..", nullptr},  {"x/.", nullptr},            {"x/", nullptr},
  };
  // The name is what follows the last slash: "sub/dir/a.bin" gives "a.bin". Where that rest is
  // empty, "." or "..", as in "x/..", the result is null.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.location);
    const Text name(depot_file_data_name(c.location));
    if (c.name == nullptr) {
      EXPECT_EQ(name, nullptr) << name.get();
    } else {
      ASSERT_NE(name, nullptr);
      EXPECT_STREQ(name.get(), c.name);
    }
  }
  EXPECT_EQ(depot_file_data_name(nullptr), nullptr);
}

TEST_F(DepotFileTest, AFileThatIsNoDepotFileRaisesAndGivesNothing) {
  // A property file without "segment".
  const std::string path = (dir_ / "other.toc").string();
  Properties list;
  properties_init(&list);
  properties_put_string_dup(&list, "id", "x");
  properties_save_without_len(&list, path.c_str());
  properties_delete(&list);
  char *id = nullptr;
  try {
    depot_file_load(path.c_str(), &id, nullptr, nullptr);
    ADD_FAILURE() << "no raise";
  } catch (const zel::Exception &e) {
    EXPECT_EQ(e.number(), 36) << e.what();
  }
  // The file does hold an "id" entry, so a null here shows that the output is left alone when the
  // load fails, even for a value that was present.
  EXPECT_EQ(id, nullptr);
  EXPECT_THROW(depot_file_save(path.c_str(), "x", nullptr, "a"), zel::Exception);
}

}  // namespace

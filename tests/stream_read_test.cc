// Reading file kind streams: resume offsets, totals, progress saves and
// their log lines, blocks given back, closing in the middle of a file, and
// a status file that survives kill -9 at any moment.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tolva/status.h>
#include <tolva/stream.h>
#include <zel/except.h>
#include <zel/memory.h>

#include "stream_fixture.h"

namespace {

using namespace stream_test;

class ReadTest : public StreamTest {
 protected:
  // Every step saved, so that a test sees each count; the throttle by
  // time has its own test.
  EnvVar every_step_{"TOLVA_PROGRESS_INTERVAL_MS", "0"};

  // A kind 4 stream over name and paths, with the table of contents.
  Stream Open(const std::string &name, const std::vector<std::string> &paths,
              const std::vector<Segment> &toc, bool progress = false) {
    std::string text = name;
    for (const std::string &p : paths) text += "," + p;
    Key key = MakeKey(4, progress ? 1 : 2, text);
    Stream s(net_stream_open(key.get()));
    EXPECT_NE(s, nullptr);
    s->toc_list = MakeToc(toc);
    return s;
  }

  // Every read up to the nth 0 in a row (or a limit), as counts and bytes.
  static std::vector<Got> ReadAll(net_stream *s, int zeros_in_a_row = 3) {
    std::vector<Got> all;
    int zeros = 0;
    while (zeros < zeros_in_a_row && all.size() < 1000) {
      all.push_back(ReadOnce(s));
      zeros = all.back().count == 0 ? zeros + 1 : 0;
    }
    return all;
  }

  std::string CLen(const std::string &id) const {
    auto status = Status(id);
    if (!status) return "(no file)";
    const char *text = properties_get_string2(status->get(), "c_len", nullptr);
    return text != nullptr ? text : "(none)";
  }
};

TEST_F(ReadTest, FilesAreReadFromTheirResumeOffsets) {
  const std::string a_bytes = Pattern(100, 1), b_bytes = Pattern(80, 2);
  const std::string a = Data("a", a_bytes), b = Data("b", b_bytes);
  const std::string done = Data("c", Pattern(30, 3));
  const std::string longer = Data("longer", Pattern(500, 4));
  struct Case {
    std::string what;
    std::vector<std::string> paths;
    std::vector<Segment> toc;
    std::vector<Got> reads;  // up to the third 0 in a row
  };
  const std::vector<Case> cases = {
      {"two files, the second resumed",
       {a, b},
       {{a, 100, 0}, {b, 80, 50}},
       {{100, a_bytes}, {0, ""}, {30, b_bytes.substr(50)}, {0, ""}, {0, ""}, {0, ""}}},
      {"a complete segment is skipped within the same read",
       {done, a},
       {{done, 30, 30}, {a, 100, 10}},
       {{90, a_bytes.substr(10)}, {0, ""}, {0, ""}, {0, ""}}},
      {"a file longer than its size is read to its end",
       {longer},
       {{longer, 100, 0}},
       {{500, Pattern(500, 4)}, {0, ""}, {0, ""}, {0, ""}}},
      {"a path that differs in case has no entry",
       {a, b},
       {{data_.string() + "/A", 100, 0}, {b, 80, 0}},
       {{0, ""}, {80, b_bytes}, {0, ""}, {0, ""}, {0, ""}}},
      {"a table without entries gives nothing", {a}, {}, {{0, ""}, {0, ""}, {0, ""}}},
      {"the name alone gives nothing", {}, {{a, 100, 0}}, {{0, ""}, {0, ""}, {0, ""}}},
      {"an empty item has no entry", {"", a}, {{a, 100, 0}},
       {{0, ""}, {100, a_bytes}, {0, ""}, {0, ""}, {0, ""}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Stream s = Open("d42", c.paths, c.toc);
    const std::vector<Got> reads = ReadAll(s.get());
    ASSERT_EQ(reads.size(), c.reads.size());
    for (std::size_t i = 0; i < reads.size(); ++i) {
      EXPECT_EQ(reads[i].count, c.reads[i].count) << "read " << i;
      EXPECT_EQ(reads[i].bytes, c.reads[i].bytes) << "read " << i;
    }
  }
}

TEST_F(ReadTest, WithoutATableOfContentsEveryFileIsReadWhole) {
  const std::string a = Data("a", Pattern(20000, 5));
  Stream s(file_stream_open(("d42," + a).c_str()));
  const std::vector<Got> reads = ReadAll(s.get(), 2);
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads[0].bytes + reads[1].bytes, Pattern(20000, 5));
  EXPECT_EQ(reads[0].count, 16384);
  // Kinds 6 to 9 have no files until their segments were found.
  Key depot_key = MakeKey(9, 2, "d42");
  Stream depot(net_stream_open(depot_key.get()));
  EXPECT_EQ(ReadOnce(depot.get()).count, 0);
  char *block = nullptr;
  EXPECT_EQ(file_stream_read(depot.get(), &block), 0);
  EXPECT_LT(net_stream_read(nullptr, &block), 0);
  EXPECT_LT(file_stream_read(nullptr, &block), 0);
}

TEST_F(ReadTest, KindsWithoutASourceReadNothing) {
  for (const uint8_t kind : {3}) {
    Key key = MakeKey(kind, 1, "d42");
    net_stream *s = net_stream_open(key.get());
    EXPECT_EQ(ReadOnce(s).count, 0);
    char *block = nullptr;
    EXPECT_LT(file_stream_read(s, &block), 0) << "not a file kind";
    rt_free(s);
  }
}

TEST_F(ReadTest, FileErrorsPassToTheCallerAndNothingIsHandedOut) {
  const std::string missing = (data_ / "missing").string();
  Stream s = Open("d42", {missing}, {{missing, 10, 0}});
  char *block = nullptr;
  expect_message(11, missing, [&] { net_stream_read(s.get(), &block); });
  EXPECT_EQ(block, nullptr);
  // A resume offset the file cannot be sought to is reported, and the file
  // is not kept for the next read.
  const std::string a = Data("a", Pattern(10));
  Stream far = Open("d42", {a, a}, {{a, 10, -5}});
  try {
    net_stream_read(far.get(), &block);
    ADD_FAILURE() << "a seek to -5 must fail";
  } catch (const zel::Exception &e) {
    EXPECT_EQ(e.number(), 23);
  }
  EXPECT_EQ(static_cast<file_list *>(far->source)->current_file, nullptr);
}

TEST_F(ReadTest, BlocksAreAlignedAndComeBackWhenGivenBack) {
  const std::string a = Data("a", Pattern(16384 * 6, 6));
  Stream s = Open("d42", {a}, {{a, 16384 * 6, 0}});
  char *first = nullptr;
  ASSERT_EQ(net_stream_read(s.get(), &first), 16384);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 64, 0u);
  net_stream_free_buffer(s.get(), first);
  char *second = nullptr;
  ASSERT_EQ(net_stream_read(s.get(), &second), 16384);
  EXPECT_EQ(second, first) << "a block given back is used again";
  EXPECT_EQ(std::string(second, 16384), Pattern(16384 * 6, 6).substr(16384, 16384));
  // A block the caller keeps is never handed out again by the stream;
  // closing the stream releases it.
  char *third = nullptr;
  ASSERT_EQ(net_stream_read(s.get(), &third), 16384);
  EXPECT_NE(third, second);
  std::vector<char *> held;
  for (int i = 0; i < 3; ++i) {
    char *block = nullptr;
    ASSERT_EQ(net_stream_read(s.get(), &block), 16384);
    held.push_back(block);
  }
  EXPECT_EQ(std::string(held[2], 16384), Pattern(16384 * 6, 6).substr(16384 * 5));
  for (char *block : held) net_stream_free_buffer(s.get(), block);
}

TEST_F(ReadTest, ClosingInTheMiddleOfAFileReleasesIt) {
  const std::string a = Data("a", Pattern(50000));
  const int before = OpenDescriptors();
  Stream s = Open("d42", {a}, {{a, 50000, 0}});
  ASSERT_EQ(ReadOnce(s.get()).count, 16384);
  EXPECT_NE(static_cast<file_list *>(s->source)->current_file, nullptr);
  EXPECT_EQ(OpenDescriptors(), before + 1);
  s.reset();
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(ReadTest, ProgressIsSavedEveryStepAndAtTheTotal) {
  // 4096-byte files: each read is one file, 4096 data bytes.
  std::vector<std::string> paths;
  std::vector<Segment> toc;
  for (int i = 0; i < 5; ++i) {
    paths.push_back(Data("f" + std::to_string(i), Pattern(4096, i)));
    toc.push_back({paths.back(), 4096, 0});
  }
  toc.push_back({"(elsewhere)", 1000, 400});  // counted in the totals only
  Stream s = Open("d42", paths, toc, true);
  std::vector<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(ReadOnce(s.get()).count, 4096);
    seen.push_back(CLen("d42"));
    ASSERT_EQ(ReadOnce(s.get()).count, 0);
  }
  // 400 received before: total 21480; saves once 12288 are pending.
  EXPECT_EQ(seen, (std::vector<std::string>{"(no file)", "(no file)", "12688\n", "12688\n", "12688\n"}));
  auto status = Status("d42");
  ASSERT_TRUE(status);
  EXPECT_STREQ(properties_get_string(status->get(), "t_len"), "21480\n");
  EXPECT_EQ(s->pending, 8192);
  // The pending bytes are not added at closing.
  s.reset();
  EXPECT_EQ(CLen("d42"), "12688\n");
}

TEST_F(ReadTest, ReachingTheTotalSavesAtOnce) {
  const std::string a = Data("a", Pattern(3000)), b = Data("b", Pattern(2000));
  Stream s = Open("d42", {a, b}, {{a, 3000, 0}, {b, 2000, 1000}}, true);
  ASSERT_EQ(ReadOnce(s.get()).count, 3000);
  // The first read puts "t_len" in memory; nothing was due, nothing saved.
  EXPECT_FALSE(Status("d42"));
  EXPECT_STREQ(properties_get_string(mstat_get_properties(s->mstat), "t_len"), "5000\n");
  ASSERT_EQ(ReadOnce(s.get()).count, 0);
  ASSERT_EQ(ReadOnce(s.get()).count, 1000);
  EXPECT_EQ(CLen("d42"), "5000\n");
  EXPECT_EQ(s->pending, 0);
}

TEST_F(ReadTest, ProgressWithoutATableCountsFromZero) {
  const std::string a = Data("a", Pattern(40000));
  Key key = MakeKey(4, 1, "d42," + a);
  Stream s(net_stream_open(key.get()));
  ASSERT_EQ(ReadOnce(s.get()).count, 16384);
  EXPECT_EQ(CLen("d42"), "16384\n");
  ASSERT_EQ(ReadOnce(s.get()).count, 16384);
  ASSERT_EQ(ReadOnce(s.get()).count, 40000 - 32768);
  EXPECT_EQ(CLen("d42"), "32768\n");
  auto status = Status("d42");
  EXPECT_EQ(properties_get_string2(status->get(), "t_len", nullptr), nullptr);
}

// The entry of each listed file is found by its data path whatever the
// order of the table; an entry changed between two files is read as it is
// then, and one that no longer names its file is not taken for it.
TEST_F(ReadTest, ResumePointsFollowTheTableAsItIsWhenEachFileOpens) {
  const std::string a = Data("a", Pattern(100, 1)), b = Data("b", Pattern(100, 2));
  const std::string c = Data("c", Pattern(100, 3));
  Stream s = Open("d42", {a, b, c}, {{c, 100, 30}, {b, 100, 0}, {a, 100, 10}});
  auto *entries = static_cast<Properties *>(s->toc_list->buffer);
  const Got first = ReadOnce(s.get());
  EXPECT_EQ(first.bytes, Pattern(100, 1).substr(10));
  ASSERT_EQ(ReadOnce(s.get()).count, 0);
  properties_put_long_dup(&entries[1], "offset", 60);
  // c's entry now names another file: c has no entry, which ends the list.
  properties_put_string_dup(&entries[0], "data_path", (c + ".old").c_str());
  EXPECT_EQ(ReadOnce(s.get()).bytes, Pattern(100, 2).substr(60));
  const std::vector<Got> rest = ReadAll(s.get());
  for (const Got &g : rest) EXPECT_EQ(g.count, 0);
}

// Saves closer together than the interval leave the file at the first
// count; the count at the total, an error and the close each write the
// latest one, and what a save holds is always a count the stream reached.
TEST_F(ReadTest, ProgressSavesAreThrottledByTime) {
  every_step_.Set("60000");
  const std::string a = Data("a", Pattern(16384 * 4)), b = Data("b", Pattern(16384 * 3));
  {
    Stream s = Open("d42", {a}, {{a, 16384 * 4, 0}}, true);
    ASSERT_EQ(ReadOnce(s.get()).count, 16384);
    EXPECT_EQ(CLen("d42"), "16384\n");
    for (int i = 0; i < 2; ++i) ASSERT_EQ(ReadOnce(s.get()).count, 16384);
    EXPECT_EQ(CLen("d42"), "16384\n") << "a step inside the interval was written";
    ASSERT_EQ(ReadOnce(s.get()).count, 16384);
    EXPECT_EQ(CLen("d42"), "65536\n") << "the count at the total must be written";
  }
  struct Case {
    std::string what;
    void (*finish)(Stream &);
  };
  const std::vector<Case> cases = {
      {"an error", [](Stream &s) { net_stream_set_status(s.get(), "broken"); }},
      {"the close", [](Stream &s) { s.reset(); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Stream s = Open("d43", {b}, {{b, 16384 * 3, 0}}, true);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(ReadOnce(s.get()).count, 16384);
    EXPECT_EQ(CLen("d43"), "16384\n");
    c.finish(s);
    EXPECT_EQ(CLen("d43"), "32768\n");
  }
  // Setting it to 0 saves every step again.
  every_step_.Set("0");
  Stream s = Open("d44", {b}, {{b, 16384 * 3, 0}}, true);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(ReadOnce(s.get()).count, 16384);
  EXPECT_EQ(CLen("d44"), "32768\n");
}

TEST_F(ReadTest, SavesThatFindNoFileLogTheirLines) {
  // An id that is no file name has no status file: every save logs.
  const std::string a = Data("a", Pattern(20000));
  Stream s = Open("bad/id", {a}, {{a, 20000, 0}}, true);
  ASSERT_NE(s->mstat, nullptr);
  ASSERT_EQ(ReadOnce(s.get()).count, 16384);
  net_stream_set_status(s.get(), "broken");
  s.reset();
  const std::string blanks21(21, ' '), blanks18(18, ' '), blanks14(14, ' ');
  EXPECT_EQ(Log(), "tolva: Couldn't write progress file for distribution" + blanks21 + "bad/id\n" +
                       "tolva: Couldn't write progress file for distribution" + blanks18 + "bad/id\n" +
                       "tolva: Couldn't write progress file for distribution" + blanks14 + "bad/id\n");
}

TEST_F(ReadTest, TocEntriesWithoutCountsRaiseOnTheFirstProgressRead) {
  const std::string a = Data("a", Pattern(100));
  Stream s = Open("d42", {a}, {}, true);
  Properties entry{};
  properties_put_string_dup(&entry, "data_path", a.c_str());
  properties_put_long_dup(&entry, "size", 100);
  rt_seq_add(s->toc_list, &entry, sizeof entry);
  char *block = nullptr;
  expect_message(36, "offset", [&] { net_stream_read(s.get(), &block); });
  EXPECT_EQ(block, nullptr);
}

TEST_F(ReadTest, ErrorsAndClosingAreRecorded) {
  const std::string a = Data("a", Pattern(100));
  Stream s = Open("d42", {a}, {{a, 100, 0}}, true);
  net_stream_set_status(s.get(), nullptr);
  EXPECT_FALSE(Status("d42"));
  net_stream_set_status(s.get(), "first");
  net_stream_set_status(s.get(), "second");
  auto status = Status("d42");
  ASSERT_TRUE(status);
  EXPECT_EQ(properties_get_boolean(status->get(), "err"), 1);
  EXPECT_STREQ(properties_get_string(status->get(), "err_msg"), "second");
  EXPECT_EQ(properties_get_boolean(status->get(), "close"), 0);
  // Progress saves after an error report keep it.
  ASSERT_EQ(ReadOnce(s.get()).count, 100);
  s.reset();
  status = Status("d42");
  EXPECT_EQ(properties_get_boolean(status->get(), "close"), 1);
  EXPECT_STREQ(properties_get_string(status->get(), "err_msg"), "second");
  EXPECT_STREQ(properties_get_string(status->get(), "c_len"), "0100\n");

  // Without progress nothing is touched.
  Stream quiet = Open("d43", {a}, {{a, 100, 0}});
  net_stream_set_status(quiet.get(), "text");
  quiet.reset();
  EXPECT_FALSE(Status("d43"));
}

// Saves that rewrite the file in place must still land in the file at the
// status path, and carry every change made to the record, when the file or
// the record changed behind the stream's back.
TEST_F(ReadTest, ProgressSavesFollowChangesMadeElsewhere) {
  const std::string a = Data("a", Pattern(16384 * 8));
  Stream s = Open("d42", {a}, {{a, 16384 * 8, 0}}, true);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(ReadOnce(s.get()).count, 16384);
  EXPECT_EQ(CLen("d42"), "32768\n");
  // Another save of the same record replaces the file (as the lookup does
  // when it saves the totals).
  Properties *values = mstat_get_properties(s->mstat);
  properties_put_string_dup(values, "c_len", "32768\n");
  ASSERT_EQ(mstat_save(s->mstat), 0);
  ASSERT_EQ(ReadOnce(s.get()).count, 16384);
  EXPECT_EQ(CLen("d42"), "49152\n");
  // A key the method adds reaches the file with the next count.
  properties_put_string_dup(values, "note", "mine");
  ASSERT_EQ(ReadOnce(s.get()).count, 16384);
  EXPECT_EQ(CLen("d42"), "65536\n");
  auto status = Status("d42");
  EXPECT_STREQ(properties_get_string2(status->get(), "note", nullptr), "mine");
  // A save of the unchanged record replaces the file too: the counts that
  // follow still reach it.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(ReadOnce(s.get()).count, 16384);
  ASSERT_EQ(mstat_save(s->mstat), 0);
  ASSERT_EQ(ReadOnce(s.get()).count, 16384);
  EXPECT_EQ(CLen("d42"), "131072\n");
}

// A progress stream is killed at random moments while another process
// keeps loading its status file: every load succeeds, and every count is
// one the stream reached (a whole number of blocks, at most the total).
TEST_F(ReadTest, StatusFileSurvivesKillAtAnyMoment) {
  constexpr int32_t kBlocks = 512;  // 8 MiB
  const std::string a = Data("a", Pattern(16384 * static_cast<std::size_t>(kBlocks)));
  const std::string status_path = StatusPath("k1").string();
  for (int round = 0; round < 6; ++round) {
    // The child says when its first save is on disk; the reader then loads
    // a number of times that grows with the round, whatever the machine's
    // speed, and the kill lands at a different point of the data each time.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      ::close(ready[0]);
      bool first = true;
      for (;;) {
        Key key = MakeKey(4, 1, "k1," + a);
        net_stream *s = net_stream_open(key.get());
        s->toc_list = MakeToc({{a, 16384 * kBlocks, 0}});
        char *block = nullptr;
        while (net_stream_read(s, &block) > 0) {
          net_stream_free_buffer(s, block);
          if (first) {
            first = false;
            (void)!::write(ready[1], "r", 1);
          }
        }
        net_stream_close(s);
      }
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the reader died before its first save";
    ::close(ready[0]);
    const int wanted = 200 + 150 * round;
    int loads = 0;
    while (loads < wanted) {
      HeapList list(properties_new());
      try {
        properties_load_without_len(list.get(), status_path.c_str());
      } catch (const zel::Exception &e) {
        ADD_FAILURE() << "a reader saw a damaged status file: " << e.what();
        break;
      }
      ++loads;
      const char *c_len = properties_get_string2(list.get(), "c_len", nullptr);
      if (c_len != nullptr) {
        const long long count = std::atoll(c_len);
        EXPECT_EQ(count % 16384, 0) << c_len;
        EXPECT_LE(count, 16384LL * kBlocks) << c_len;
      }
    }
    ::kill(child, SIGKILL);
    int wstatus = 0;
    ::waitpid(child, &wstatus, 0);
    EXPECT_TRUE(WIFSIGNALED(wstatus));
    EXPECT_GT(loads, 0);
    HeapList last(properties_new());
    EXPECT_NO_THROW(properties_load_without_len(last.get(), status_path.c_str()));
    const char *c_len = properties_get_string2(last.get(), "c_len", nullptr);
    ASSERT_NE(c_len, nullptr);
    EXPECT_EQ(std::atoll(c_len) % 16384, 0);
    EXPECT_STREQ(properties_get_string(last.get(), "msid"), "k1");
  }
}

}  // namespace

// The receive library through its C interface: every source kind that
// needs no gateway, resuming, cancelling, checksums, the lock, the checks
// before the first byte and what the target refuses.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <tolva/properties.h>
#include <tolva/receive.h>
#include <tolva/records.h>
#include <tolva/stream.h>
#include <zel/memory.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "env_var.h"
#include "receive/files.h"

namespace fs = std::filesystem;

namespace {

using receive_test::pattern;
using receive_test::read_all;
using receive_test::write_all;

struct Outcome {
  int klass = -1;
  std::string message;
  uint64_t bytes = 0;
  uint32_t complete = 0, segments = 0;
  std::vector<std::pair<int, std::string>> events;  // kind, name
  std::vector<uint64_t> event_offsets;
  std::vector<int> phases;
  std::function<const char *()> cancel;
  std::function<void(int kind, const std::string &name)> on_event;
};

extern "C" void record_event(const tolva_receive_segment_event *e, void *user) {
  auto *r = static_cast<Outcome *>(user);
  r->events.emplace_back(e->kind, e->name);
  r->event_offsets.push_back(e->offset);
  if (r->on_event) r->on_event(e->kind, e->name);
}
extern "C" void record_progress(const tolva_receive_progress *p, void *user) {
  static_cast<Outcome *>(user)->phases.push_back(p->phase);
}
extern "C" const char *ask_cancel(void *user) {
  auto *r = static_cast<Outcome *>(user);
  return r->cancel ? r->cancel() : nullptr;
}

class ReceiveApi : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tolva-receive-api-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    work_ = std::make_unique<test_env::EnvVar>("ZEL_WORK_DIR", (dir_ / "work").c_str());
    fs::create_directories(dir_ / "work");
    fs::create_directories(dir_ / "src");
    files_ = {{"a.bin", pattern(300000, 1)}, {"b.bin", pattern(70000, 2)}, {"e.bin", ""}};
    for (const auto &[name, bytes] : files_) write_all(dir_ / "src" / name, bytes);
    const std::string cmd = std::string("'") + TOLVA_CLI + "' dist new '" + (dir_ / "dist").string() +
                            "' --id d1 --depot '" + (dir_ / "depot").string() + "' " +
                            (dir_ / "src/a.bin").string() + " " + (dir_ / "src/b.bin").string() +
                            " " + (dir_ / "src/e.bin").string() + " >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    toc_ = dir_ / "dist/toc";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // One run into target from source ("depot", "files" or a depot path).
  Outcome receive(const fs::path &target, const std::string &source = "depot",
              const fs::path &toc = {}, std::function<const char *()> cancel = {},
              std::function<void(int, const std::string &)> on_event = {}) {
    Outcome r;
    r.cancel = std::move(cancel);
    r.on_event = std::move(on_event);
    tolva_receive_options *o = tolva_receive_options_new();
    tolva_receive_options_set_target(o, target.c_str());
    tolva_receive_options_set_toc_file(o, (toc.empty() ? toc_ : toc).c_str());
    if (source == "files") {
      for (const auto &[name, bytes] : files_)
        tolva_receive_options_add_file(o, (dir_ / "src" / name).c_str());
    } else {
      tolva_receive_options_set_depot_dir(o, (source == "depot" ? dir_ / "depot" : fs::path(source)).c_str());
    }
    tolva_receive_options_set_events(o, record_event, &r);
    tolva_receive_options_set_progress(o, record_progress, &r);
    tolva_receive_options_set_cancel(o, ask_cancel, &r);
    tolva_receive_result *res = tolva_receive_run(o);
    tolva_receive_options_free(o);
    r.klass = tolva_receive_result_class(res);
    r.message = tolva_receive_result_message(res);
    r.bytes = tolva_receive_result_bytes(res);
    r.complete = tolva_receive_result_complete(res);
    r.segments = tolva_receive_result_segments(res);
    tolva_receive_result_free(res);
    return r;
  }

  void expect_identical(const fs::path &target) {
    for (const auto &[name, bytes] : files_) {
      EXPECT_TRUE(fs::is_regular_file(target / name)) << name;
      EXPECT_EQ(read_all(target / name), bytes) << name;
    }
    EXPECT_FALSE(fs::exists(target / ".partial")) << "partial area left behind";
  }

  // A copy of the toc file with each entry changed by edit.
  fs::path edited_toc(const std::string &name, const std::function<void(Properties *, size_t)> &edit,
                      const fs::path &from = {}) {
    Properties file;
    properties_init(&file);
    properties_load_without_len(&file, (from.empty() ? toc_ : from).c_str());
    PropertiesList *list = properties_get_properties_list(&file, JOB_TOC_KEY);
    for (uint32_t i = 0; i < list->length; ++i) edit(static_cast<Properties *>(list->buffer) + i, i);
    const fs::path out = dir_ / name;
    properties_save_without_len(&file, out.c_str());
    properties_delete(&file);
    return out;
  }

  fs::path dir_;
  fs::path toc_;
  std::vector<std::pair<std::string, std::string>> files_;
  std::unique_ptr<test_env::EnvVar> work_;
};

// ---- the main path -----------------------------------------------------------

TEST_F(ReceiveApi, EverySourceGivesTheDistributionAndASecondRunKeepsIt) {
  for (const std::string source : {"depot", "files"}) {
    SCOPED_TRACE(source);
    const fs::path t = dir_ / ("t-" + source);
    Outcome r = receive(t, source);
    ASSERT_EQ(r.klass, TOLVA_RECEIVE_COMPLETE) << r.message;
    EXPECT_EQ(r.bytes, 370000u);
    EXPECT_EQ(r.complete, 3u);
    EXPECT_EQ(r.segments, 3u);
    expect_identical(t);
    ASSERT_FALSE(r.phases.empty());
    EXPECT_EQ(r.phases.front(), TOLVA_RECEIVE_PHASE_START);
    EXPECT_EQ(r.phases.back(), TOLVA_RECEIVE_PHASE_END);
    // a.bin: planned new, started, verified, moved, in that order.
    std::vector<int> a;
    for (const auto &[kind, name] : r.events)
      if (name == "a.bin") a.push_back(kind);
    EXPECT_EQ(a, (std::vector<int>{TOLVA_RECEIVE_SEGMENT_NEW, TOLVA_RECEIVE_SEGMENT_STARTED,
                                   TOLVA_RECEIVE_SEGMENT_VERIFIED, TOLVA_RECEIVE_SEGMENT_MOVED}));

    Outcome again = receive(t, source);
    EXPECT_EQ(again.klass, TOLVA_RECEIVE_COMPLETE) << again.message;
    EXPECT_EQ(again.bytes, 0u);
    for (const auto &[kind, name] : again.events) {
      if (name != "e.bin") {
        EXPECT_EQ(kind, TOLVA_RECEIVE_SEGMENT_KEPT) << name;
      }
    }
  }
}

TEST_F(ReceiveApi, ResumesAPartialFileFromItsLength) {
  const fs::path t = dir_ / "t";
  fs::create_directories(t / ".partial");
  write_all(t / ".partial/a.bin", files_[0].second.substr(0, 123456));
  Outcome r = receive(t);
  ASSERT_EQ(r.klass, TOLVA_RECEIVE_COMPLETE) << r.message;
  EXPECT_EQ(r.bytes, 370000u - 123456u);
  ASSERT_EQ(r.events.front(), std::make_pair(int{TOLVA_RECEIVE_SEGMENT_RESUMED}, std::string("a.bin")));
  EXPECT_EQ(r.event_offsets.front(), 123456u);
  expect_identical(t);
}

TEST_F(ReceiveApi, CancelStopsAtABlockAndTheNextRunResumes) {
  const fs::path t = dir_ / "t";
  int calls = 0;
  Outcome r = receive(t, "depot", {}, [&]() -> const char * { return ++calls > 3 ? "stopped" : nullptr; });
  ASSERT_EQ(r.klass, TOLVA_RECEIVE_INTERRUPTED) << r.message;
  EXPECT_EQ(r.message, "stopped; run again to resume");
  EXPECT_GT(r.bytes, 0u);
  EXPECT_LT(r.bytes, 370000u);
  // What is there is whole segments and prefixes of the others.
  uint64_t held = 0;
  for (const auto &[name, bytes] : files_) {
    std::string have = read_all(t / name);
    if (fs::exists(t / ".partial" / name)) have = read_all(t / ".partial" / name);
    EXPECT_EQ(have, bytes.substr(0, have.size())) << name;
    held += have.size();
  }
  EXPECT_EQ(held, r.bytes);

  Outcome rest = receive(t);
  ASSERT_EQ(rest.klass, TOLVA_RECEIVE_COMPLETE) << rest.message;
  EXPECT_EQ(rest.bytes, 370000u - r.bytes);
  expect_identical(t);
}

// A stopped run leaves the digest state of what it hashed beside each
// partial file, and the next run goes on from it without reading those
// bytes again. A byte changed inside what the state covers therefore goes
// unnoticed while the state is sound, and is caught when the state cannot
// be used and the prefix is hashed from disk.
TEST_F(ReceiveApi, AResumedSegmentGoesOnFromItsSavedDigestState) {
  struct Case {
    const char *what;
    std::function<void(const fs::path &state, const fs::path &part)> spoil;
    bool state_used;
  };
  const std::vector<Case> cases = {
      {"sound state", [](const fs::path &, const fs::path &) {}, true},
      {"missing state", [](const fs::path &state, const fs::path &) { fs::remove(state); }, false},
      {"damaged state",
       [](const fs::path &state, const fs::path &) {
         std::string b = read_all(state);
         b[b.size() / 2] = static_cast<char>(b[b.size() / 2] ^ 1);
         write_all(state, b);
       },
       false},
      {"state longer than the partial file",
       [](const fs::path &, const fs::path &part) { fs::resize_file(part, fs::file_size(part) - 1); },
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path t = dir_ / ("t-" + std::to_string(&c - cases.data()));
    int calls = 0;
    Outcome first = receive(t, "depot", {}, [&]() -> const char * { return ++calls > 2 ? "stopped" : nullptr; });
    ASSERT_EQ(first.klass, TOLVA_RECEIVE_INTERRUPTED) << first.message;
    const fs::path part = t / ".partial/b.bin", state = t / ".partial/b.bin%state";
    ASSERT_TRUE(fs::exists(part));
    ASSERT_GT(fs::file_size(part), 10u);
    ASSERT_TRUE(fs::exists(state)) << "no digest state saved when the run stopped";
    c.spoil(state, part);
    // The changed byte lies in what the state covers.
    std::string held = read_all(part);
    held[5] = static_cast<char>(held[5] ^ 1);
    write_all(part, held);

    Outcome rest = receive(t);
    if (c.state_used) {
      EXPECT_EQ(rest.klass, TOLVA_RECEIVE_COMPLETE) << rest.message;
    } else {
      EXPECT_EQ(rest.klass, TOLVA_RECEIVE_VERIFY_FAILED) << rest.message;
      EXPECT_NE(rest.message.find("checksum mismatch"), std::string::npos) << rest.message;
      // Fetched again from the start, it is whole.
      Outcome again = receive(t);
      ASSERT_EQ(again.klass, TOLVA_RECEIVE_COMPLETE) << again.message;
      expect_identical(t);
    }
    EXPECT_FALSE(fs::exists(state)) << "digest state left behind";
  }
}

TEST_F(ReceiveApi, DataThatFailsItsChecksumIsNotKept) {
  fs::copy(dir_ / "depot", dir_ / "bad");
  std::string b = read_all(dir_ / "bad/b.bin");
  b[69999] = static_cast<char>(b[69999] ^ 1);
  write_all(dir_ / "bad/b.bin", b);
  const fs::path t = dir_ / "t";
  Outcome r = receive(t, (dir_ / "bad").string());
  EXPECT_EQ(r.klass, TOLVA_RECEIVE_VERIFY_FAILED) << r.message;
  EXPECT_NE(r.message.find("segment b.bin: checksum mismatch"), std::string::npos) << r.message;
  EXPECT_FALSE(fs::exists(t / "b.bin"));
  EXPECT_FALSE(fs::exists(t / ".partial/b.bin"));
  EXPECT_EQ(read_all(t / "a.bin"), files_[0].second);
  EXPECT_EQ(r.complete, 2u);
}

// ---- before the first byte ---------------------------------------------------

// A second receive of the same distribution is refused while the first
// runs, whether into the same target (the target's lock) or into another
// one (the distribution's lock in the status directory); once the first
// is done, the other target receives it too.
TEST_F(ReceiveApi, TwoReceivesOfOneDistributionOneIsRefusedTheOtherCompletes) {
  for (const std::string other : {"t", "elsewhere"}) {
    SCOPED_TRACE(other);
    const fs::path t = dir_ / ("t-" + other), second_target = dir_ / other;
    std::promise<void> holding, go_on;
    auto go_on_done = go_on.get_future().share();
    bool first = true;
    auto first_run = std::async(std::launch::async, [&] {
      // Holds the locks (taken before the first block) until the second
      // run has been refused.
      return receive(t, "depot", {}, [&]() -> const char * {
        if (first) {
          first = false;
          holding.set_value();
          go_on_done.wait();
        }
        return nullptr;
      });
    });
    holding.get_future().wait();
    Outcome second = receive(other == "t" ? t : second_target);
    go_on.set_value();
    Outcome one = first_run.get();
    EXPECT_EQ(second.klass, TOLVA_RECEIVE_PERMANENT);
    EXPECT_NE(second.message.find("is in use by process " + std::to_string(::getpid())),
              std::string::npos)
        << second.message;
    EXPECT_EQ(second.bytes, 0u);
    ASSERT_EQ(one.klass, TOLVA_RECEIVE_COMPLETE) << one.message;
    expect_identical(t);
    EXPECT_FALSE(fs::exists(dir_ / "work/mstat/d1.lock")) << "the distribution's lock left behind";
    if (other != "t") {
      EXPECT_FALSE(fs::exists(second_target / "a.bin"));
      Outcome later = receive(second_target);
      ASSERT_EQ(later.klass, TOLVA_RECEIVE_COMPLETE) << later.message;
      expect_identical(second_target);
    }
  }
}

TEST_F(ReceiveApi, FreeSpaceIsCheckedBeforeTheFirstByte) {
  const fs::path small = dir_ / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=128k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                 << "); the check needs a file system smaller than the distribution";
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{small};
  Outcome r = receive(small / "t");
  EXPECT_EQ(r.klass, TOLVA_RECEIVE_PERMANENT);
  EXPECT_NE(r.message.find("370000 bytes needed"), std::string::npos) << r.message;
  EXPECT_NE(r.message.find(" free"), std::string::npos) << r.message;
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_FALSE(fs::exists(small / "t/.partial"));
}

// A disk that fills at the very end: the status file cannot be finished,
// but the data is complete and verified, and the result says both.
// The status file's file system fills once the last byte is on disk, or
// while the last blocks are still to be read (their progress saves fail
// inside the stream's reads): the data is complete all the same, and the
// failure is told.
TEST_F(ReceiveApi, AStatusFileThatCannotBeSavedLeavesTheDataComplete) {
  struct Filler {
    fs::path dir;
    bool early = false;
    bool filled = false;
  };
  for (const bool early : {false, true}) {
    SCOPED_TRACE(early ? "filled before the last blocks" : "filled after the last byte");
    const fs::path small = dir_ / ("small-work-" + std::to_string(early));
    fs::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0)
      GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                   << "); the status file needs a file system that can be filled";
    struct Unmount {
      fs::path p;
      ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{small};
    test_env::EnvVar work("ZEL_WORK_DIR", small.c_str());
    const fs::path t = dir_ / ("t-" + std::to_string(early));
    Filler filler{small, early};
    tolva_receive_options *o = tolva_receive_options_new();
    tolva_receive_options_set_target(o, t.c_str());
    tolva_receive_options_set_toc_file(o, toc_.c_str());
    tolva_receive_options_set_depot_dir(o, (dir_ / "depot").c_str());
    tolva_receive_options_set_progress(
        o,
        [](const tolva_receive_progress *p, void *user) {
          auto *f = static_cast<Filler *>(user);
          // Early: once the first segment is in, with a.bin's blocks to come.
          const bool now = f->early ? p->phase == TOLVA_RECEIVE_PHASE_DATA && p->have >= 70000
                                    : p->have == p->total;
          if (f->filled || !now) return;
          f->filled = true;
          std::ofstream out(f->dir / "ballast", std::ios::binary);
          const std::string chunk(4096, 'x');
          for (int i = 0; i < 1024 && out.write(chunk.data(), chunk.size()); ++i) {
          }
        },
        &filler);
    tolva_receive_result *res = tolva_receive_run(o);
    tolva_receive_options_free(o);
    const int klass = tolva_receive_result_class(res);
    const std::string message = tolva_receive_result_message(res);
    tolva_receive_result_free(res);
    ASSERT_TRUE(filler.filled);
    EXPECT_EQ(klass, TOLVA_RECEIVE_COMPLETE) << message;
    EXPECT_NE(message.find("every segment is complete and verified, but the status file could not "
                           "be saved"),
              std::string::npos)
        << message;
    expect_identical(t);
  }
}

// ---- what the target refuses -----------------------------------------------------

TEST_F(ReceiveApi, NothingOutsideTheTargetIsWrittenOrRead) {
  const std::string secret = pattern(70000, 9);  // the size of b.bin
  struct Case {
    const char *label;
    // Prepares target t (victim: a file outside it); gives the toc to use.
    std::function<fs::path(const fs::path &t, const fs::path &victim)> prepare;
    int klass;
    const char *message;  // in the result's message; "" for none
  } cases[] = {
      {".partial is a link to elsewhere",
       [&](const fs::path &t, const fs::path &victim) {
         fs::create_directories(t);
         fs::create_directory_symlink(victim.parent_path(), t / ".partial");
         return toc_;
       },
       TOLVA_RECEIVE_PERMANENT, "is not a directory of its own"},
      {"a link planted at .partial/NAME",
       [&](const fs::path &t, const fs::path &victim) {
         fs::create_directories(t / ".partial");
         fs::create_symlink(victim, t / ".partial/a.bin");
         return toc_;
       },
       TOLVA_RECEIVE_PERMANENT, "is not a regular file"},
      {"a link planted at NAME",
       [&](const fs::path &t, const fs::path &victim) {
         fs::create_directories(t);
         fs::create_symlink(victim, t / "b.bin");
         return toc_;
       },
       TOLVA_RECEIVE_PERMANENT, "is not a regular file"},
      {"an absolute location",
       [&](const fs::path &, const fs::path &victim) {
         return edited_toc("absolute.toc", [victim](Properties *e, size_t i) {
           if (i == 1) properties_put_string_dup(e, SEGMENT_LOCATION_KEY, victim.c_str());
         });
       },
       TOLVA_RECEIVE_PERMANENT, "path refused"},
      {"a link in the way of a segment's directory",
       [&](const fs::path &t, const fs::path &victim) {
         fs::create_directories(t);
         fs::create_directory_symlink(victim.parent_path(), t / "sub");
         return edited_toc("sub-link.toc", [](Properties *e, size_t i) {
           if (i == 1) properties_put_string_dup(e, SEGMENT_LOCATION_KEY, "sub/victim");
         });
       },
       TOLVA_RECEIVE_PERMANENT, "is in the way"},
      {"a location with an empty component",
       [&](const fs::path &, const fs::path &) {
         return edited_toc("empty.toc", [](Properties *e, size_t i) {
           if (i == 1) properties_put_string_dup(e, SEGMENT_LOCATION_KEY, "sub//b.bin");
         });
       },
       TOLVA_RECEIVE_PERMANENT, "path refused"},
      {"a location that is ..",
       [&](const fs::path &, const fs::path &) {
         return edited_toc("dotdot.toc", [](Properties *e, size_t i) {
           if (i == 1) properties_put_string_dup(e, SEGMENT_LOCATION_KEY, "..");
         });
       },
       TOLVA_RECEIVE_PERMANENT, "path refused"},
      {"a joined file's path that climbs out",
       [&](const fs::path &, const fs::path &) {
         return edited_toc("join-up.toc", [](Properties *e, size_t i) {
           if (i > 1) return;
           properties_put_string_dup(e, "join", "sub/../../whole.bin");
           properties_put_long_dup(e, "part", static_cast<int32_t>(i));
           properties_put_long_dup(e, "parts", 2);
         });
       },
       TOLVA_RECEIVE_PERMANENT, "path refused"},
      {"a link in the way of a joined file",
       [&](const fs::path &t, const fs::path &victim) {
         fs::create_directories(t);
         fs::create_directory_symlink(victim.parent_path(), t / "sub");
         return edited_toc("join-link.toc", [](Properties *e, size_t i) {
           if (i > 1) return;
           properties_put_string_dup(e, "join", "sub/whole.bin");
           properties_put_long_dup(e, "part", static_cast<int32_t>(i));
           properties_put_long_dup(e, "parts", 2);
         });
       },
       TOLVA_RECEIVE_PERMANENT, "is in the way"},
      {"a dat_file naming a file elsewhere",
       [&](const fs::path &, const fs::path &victim) {
         return edited_toc("datfile.toc", [victim](Properties *e, size_t i) {
           if (i == 1) properties_put_string_dup(e, SEGMENT_DAT_FILE_KEY, victim.c_str());
         });
       },
       TOLVA_RECEIVE_COMPLETE, ""},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path outside = dir_ / ("outside-" + std::to_string(n));
    const fs::path t = dir_ / ("t-" + std::to_string(n++));
    fs::create_directories(outside);
    const fs::path victim = outside / "victim";
    write_all(victim, secret);
    const fs::path toc = c.prepare(t, victim);
    Outcome r = receive(t, "depot", toc);
    EXPECT_EQ(r.klass, c.klass) << r.message;
    if (*c.message != '\0') {
      EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
    }
    EXPECT_EQ(read_all(victim), secret) << "written through a link";
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    if (c.klass == TOLVA_RECEIVE_COMPLETE) {
      EXPECT_EQ(read_all(t / "b.bin"), files_[1].second) << "data taken from the named file";
    } else {
      EXPECT_EQ(r.bytes, 0u) << "refused only after fetching";
    }
  }
}

TEST_F(ReceiveApi, ModeAndMtimeApplyOnTheMoveNeverWiderThanAsked) {
  const mode_t old_mask = ::umask(022);
  const fs::path toc = edited_toc("mode.toc", [](Properties *e, size_t i) {
    if (i == 0) {
      properties_put_long_dup(e, "mode", 04777);  // setuid is never given
      properties_put_long_dup(e, SEGMENT_MTIME_KEY, 1000000000);
    }
    if (i == 1) properties_put_long_dup(e, "mode", 0600);
  });
  const fs::path t = dir_ / "t";
  // A partial file left with wider bits than its mode allows.
  fs::create_directories(t / ".partial");
  write_all(t / ".partial/b.bin", files_[1].second.substr(0, 10));
  ::chmod((t / ".partial/b.bin").c_str(), 0666);
  Outcome r = receive(t, "depot", toc);
  ::umask(old_mask);
  ASSERT_EQ(r.klass, TOLVA_RECEIVE_COMPLETE) << r.message;
  struct stat a {}, b {}, e {};
  ASSERT_EQ(::stat((t / "a.bin").c_str(), &a), 0);
  ASSERT_EQ(::stat((t / "b.bin").c_str(), &b), 0);
  ASSERT_EQ(::stat((t / "e.bin").c_str(), &e), 0);
  EXPECT_EQ(a.st_mode & 07777, 0755u);
  EXPECT_EQ(a.st_mtime, 1000000000);
  EXPECT_EQ(b.st_mode & 07777, 0600u);
  EXPECT_EQ(e.st_mode & 07777, 0644u);
  EXPECT_EQ(read_all(t / "b.bin"), files_[1].second);
}

// A segment that arrives in one piece (smaller than a block) is written
// where it belongs only once it is verified, with its mode and mtime.
// Whatever took its name after the survey is replaced as a move replaces
// it, never written through; what cannot be replaced (a directory) stops
// the run, and the verified bytes wait in the partial area for the next;
// the segment before it, landed already, is complete all the same.
TEST_F(ReceiveApi, ASegmentThatArrivesWholeReplacesWhatTookItsNameNeverWritingThroughIt) {
  const std::string small = pattern(5000, 7), before = pattern(3000, 6);
  write_all(dir_ / "src/s.bin", small);
  write_all(dir_ / "src/r.bin", before);
  const std::string cmd = std::string("'") + TOLVA_CLI + "' dist new '" + (dir_ / "dist-s").string() +
                          "' --id d2 --depot '" + (dir_ / "depot-s").string() + "' " +
                          (dir_ / "src/r.bin").string() + " " + (dir_ / "src/s.bin").string() +
                          " >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const fs::path toc = edited_toc("s.toc", [](Properties *e, size_t) {
    properties_put_long_dup(e, "mode", 0750);
    properties_put_long_dup(e, SEGMENT_MTIME_KEY, 1200000000);
  }, dir_ / "dist-s/toc");
  const std::string secret = pattern(5000, 8);
  struct Case {
    const char *what;
    std::function<void(const fs::path &name, const fs::path &victim)> plant;
    bool completes;
  } cases[] = {
      {"nothing", [](const fs::path &, const fs::path &) {}, true},
      {"a file", [](const fs::path &name, const fs::path &) { write_all(name, "stale"); }, true},
      {"a link to a file outside",
       [](const fs::path &name, const fs::path &victim) { fs::create_symlink(victim, name); }, true},
      {"a directory", [](const fs::path &name, const fs::path &) { fs::create_directory(name); },
       false},
  };
  const mode_t old_mask = ::umask(022);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path t = dir_ / ("t-" + std::to_string(&c - cases) );
    const fs::path victim = dir_ / ("victim-" + std::to_string(&c - cases));
    write_all(victim, secret);
    // Planted once the survey is over and the data is on its way.
    Outcome r = receive(t, (dir_ / "depot-s").string(), toc, {}, [&](int kind, const std::string &name) {
      if (kind == TOLVA_RECEIVE_SEGMENT_STARTED && name == "s.bin") c.plant(t / name, victim);
    });
    EXPECT_EQ(read_all(victim), secret) << "written through a link";
    if (!c.completes) {
      EXPECT_EQ(r.klass, TOLVA_RECEIVE_PERMANENT) << r.message;
      EXPECT_NE(r.message.find("cannot move into place"), std::string::npos) << r.message;
      EXPECT_EQ(read_all(t / ".partial/s.bin"), small) << "the verified bytes are not kept";
      EXPECT_EQ(r.complete, 1u);
      EXPECT_EQ(read_all(t / "r.bin"), before);
      fs::remove(t / "s.bin");
      r = receive(t, (dir_ / "depot-s").string(), toc);
      EXPECT_EQ(r.bytes, 0u) << "fetched again";
    }
    ASSERT_EQ(r.klass, TOLVA_RECEIVE_COMPLETE) << r.message;
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(t / "s.bin")));
    EXPECT_EQ(read_all(t / "s.bin"), small);
    EXPECT_EQ(read_all(t / "r.bin"), before);
    struct stat st {};
    ASSERT_EQ(::stat((t / "s.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_mtime, 1200000000);
    EXPECT_FALSE(fs::exists(t / ".partial")) << "partial area left behind";
  }
  ::umask(old_mask);
}

// Enough new files that their names are looked up ahead of the landing
// (receive/lookahead.h): a name taken meanwhile is still replaced, a
// directory in a file's way still fails the run, and a run that fails
// while the lookups go on stops them (the sanitizers watch the names).
TEST_F(ReceiveApi, ManyFilesLandAlsoWhereTheirNamesChangeAfterTheSurvey) {
  constexpr int kFiles = 300;
  std::string args;
  std::vector<std::string> bytes;
  fs::create_directories(dir_ / "many");
  for (int i = 0; i < kFiles; ++i) {
    const fs::path f = dir_ / "many" / ("m" + std::to_string(i) + ".bin");
    bytes.push_back(pattern(100 + static_cast<size_t>(i), 100 + static_cast<unsigned>(i)));
    write_all(f, bytes.back());
    args += " '" + f.string() + "'";
  }
  const std::string cmd = std::string("'") + TOLVA_CLI + "' dist new '" + (dir_ / "dist-m").string() +
                          "' --id dm --depot '" + (dir_ / "depot-m").string() + "'" + args + " >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  struct Case {
    const char *what;
    std::function<void(const fs::path &)> plant;  // at a name that has not begun to arrive
    bool completes;
  } cases[] = {
      {"nothing in the way", [](const fs::path &) {}, true},
      {"a file took a name", [](const fs::path &p) { write_all(p, "stale"); }, true},
      {"a directory took a name", [](const fs::path &p) { fs::create_directory(p); }, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path t = dir_ / ("t-many-" + std::to_string(&c - cases));
    bool planted = false;
    // At the first segment's start (in whatever order the source reads
    // them), under the name of another, which arrives after it.
    Outcome r = receive(t, (dir_ / "depot-m").string(), dir_ / "dist-m/toc", {},
                        [&](int kind, const std::string &name) {
                          if (kind != TOLVA_RECEIVE_SEGMENT_STARTED || planted) return;
                          planted = true;
                          c.plant(t / (name == "m0.bin" ? "m1.bin" : "m0.bin"));
                        });
    EXPECT_TRUE(planted);
    if (!c.completes) {
      EXPECT_EQ(r.klass, TOLVA_RECEIVE_PERMANENT) << r.message;
      EXPECT_NE(r.message.find("cannot move into place"), std::string::npos) << r.message;
      continue;
    }
    ASSERT_EQ(r.klass, TOLVA_RECEIVE_COMPLETE) << r.message;
    EXPECT_EQ(r.complete, static_cast<uint32_t>(kFiles));
    for (int i = 0; i < kFiles; ++i)
      ASSERT_EQ(read_all(t / ("m" + std::to_string(i) + ".bin")), bytes[static_cast<size_t>(i)]) << i;
    EXPECT_FALSE(fs::exists(t / ".partial")) << "partial area left behind";
  }
}

TEST_F(ReceiveApi, ALocationWithDirectoriesMakesTheSameTreeInTheTarget) {
  const fs::path toc = edited_toc("tree.toc", [](Properties *e, size_t i) {
    // As tolva dist new writes a tree: the location is the path, escaped.
    if (i == 0) properties_put_string_dup(e, SEGMENT_LOCATION_KEY, "a%2Fb%2Fc.txt");
    if (i == 1) properties_put_string_dup(e, SEGMENT_LOCATION_KEY, "a%2F100%25%2Fb.bin");
  });
  const fs::path t = dir_ / "t";
  // A partial file of the nested segment from an earlier run resumes.
  fs::create_directories(t / ".partial");
  write_all(t / ".partial/a%2Fb%2Fc.txt", files_[0].second.substr(0, 1000));
  Outcome r = receive(t, "depot", toc);
  ASSERT_EQ(r.klass, TOLVA_RECEIVE_COMPLETE) << r.message;
  EXPECT_EQ(r.bytes, 370000u - 1000u);
  EXPECT_EQ(read_all(t / "a/b/c.txt"), files_[0].second);
  EXPECT_EQ(read_all(t / "a/100%/b.bin"), files_[1].second);
  EXPECT_FALSE(fs::exists(t / ".partial"));
  Outcome again = receive(t, "depot", toc);
  EXPECT_EQ(again.klass, TOLVA_RECEIVE_COMPLETE) << again.message;
  EXPECT_EQ(again.bytes, 0u);
}

// An entry's keys are read as the getters read them: the first of two equal
// keys counts, a required key missing or any key of another type ends the
// run with the library's message, before anything in the target changes.
TEST_F(ReceiveApi, AnEntryIsReadAsItsGettersReadIt) {
  auto append_text = [](Properties *e, const char *key, const char *value) {
    auto *block = static_cast<char **>(rt_malloc(sizeof(char *)));
    *block = rt_strdup(value);
    Property p{rt_strdup(key), rt_any{&TC_string, block}};
    rt_seq_add(e, &p, sizeof p);
  };
  const std::string wrong = "error 37: The wrong property type was specified for the key ";
  const struct {
    const char *name;
    std::function<void(Properties *)> edit;  // of the first entry
    std::string message;                     // empty: complete
  } cases[] = {
      {"no id", [](Properties *e) { properties_remove_and_destroy(e, SEGMENT_ID_KEY); },
       "error 36: Unable to find the property associated with the key id."},
      {"a size of text", [](Properties *e) { properties_put_string_dup(e, SEGMENT_SIZE_KEY, "300000"); },
       wrong + "size."},
      {"a location that is a number", [](Properties *e) { properties_put_long_dup(e, SEGMENT_LOCATION_KEY, 1); },
       wrong + "location."},
      {"a checksum that is a number", [](Properties *e) { properties_put_long_dup(e, SEGMENT_CHECKSUM_KEY, 1); },
       wrong + "checksum."},
      {"a mode of text", [](Properties *e) { properties_put_string_dup(e, SEGMENT_MODE_KEY, "644"); },
       wrong + "mode."},
      {"an mtime of text", [](Properties *e) { properties_put_string_dup(e, SEGMENT_MTIME_KEY, "1"); },
       wrong + "mtime."},
      {"the first of two locations", [&](Properties *e) {
         properties_put_string_dup(e, SEGMENT_LOCATION_KEY, "first.bin");
         append_text(e, SEGMENT_LOCATION_KEY, "second.bin");
       }, ""},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path toc = edited_toc("e" + std::to_string(n) + ".toc", [&](Properties *e, size_t i) {
      if (i == 0) c.edit(e);
    });
    const fs::path t = dir_ / ("t" + std::to_string(n++));
    Outcome r = receive(t, "depot", toc);
    if (c.message.empty()) {
      ASSERT_EQ(r.klass, TOLVA_RECEIVE_COMPLETE) << r.message;
      EXPECT_EQ(read_all(t / "first.bin"), files_[0].second);
      EXPECT_FALSE(fs::exists(t / "second.bin"));
    } else {
      EXPECT_EQ(r.klass, TOLVA_RECEIVE_PERMANENT);
      EXPECT_EQ(r.message, c.message);
      EXPECT_TRUE(r.events.empty());
      EXPECT_FALSE(fs::exists(t / "b.bin"));
    }
  }
}

TEST_F(ReceiveApi, PartsAreJoinedIntoTheirFileAndAJoinedFileIsKept) {
  const fs::path toc = edited_toc("join.toc", [](Properties *e, size_t i) {
    if (i > 1) return;
    // Parts named as tolva dist new names them, inside a directory.
    properties_put_string_dup(e, SEGMENT_LOCATION_KEY,
                              i == 0 ? "big%2Fwhole.bin.part1" : "big%2Fwhole.bin.part0");
    properties_put_string_dup(e, "join", "big/whole.bin");
    properties_put_long_dup(e, "part", static_cast<int32_t>(1 - i));  // b.bin comes first
    properties_put_long_dup(e, "parts", 2);
  });
  const fs::path t = dir_ / "t";
  Outcome r = receive(t, "depot", toc);
  ASSERT_EQ(r.klass, TOLVA_RECEIVE_COMPLETE) << r.message;
  EXPECT_EQ(read_all(t / "big/whole.bin"), files_[1].second + files_[0].second);
  EXPECT_FALSE(fs::exists(t / "big/whole.bin.part0"));
  EXPECT_FALSE(fs::exists(t / "big/whole.bin.part1"));
  EXPECT_FALSE(fs::exists(t / ".partial"));

  Outcome again = receive(t, "depot", toc);
  ASSERT_EQ(again.klass, TOLVA_RECEIVE_COMPLETE) << again.message;
  EXPECT_EQ(again.bytes, 0u);
  EXPECT_EQ(read_all(t / "big/whole.bin"), files_[1].second + files_[0].second);

  // A damaged joined file is not taken for its parts: they come again.
  std::string whole = read_all(t / "big/whole.bin");
  whole[5] = static_cast<char>(whole[5] ^ 1);
  write_all(t / "big/whole.bin", whole);
  Outcome repaired = receive(t, "depot", toc);
  ASSERT_EQ(repaired.klass, TOLVA_RECEIVE_COMPLETE) << repaired.message;
  EXPECT_EQ(repaired.bytes, 370000u);
  EXPECT_EQ(read_all(t / "big/whole.bin"), files_[1].second + files_[0].second);
}

// The parts of a split file: b.bin is part 0, a.bin part 1 (listed first).
struct SplitFile {
  static constexpr const char *kJoined = "big/whole.bin";
  // The file the parts are put together in, named after part 0.
  static constexpr const char *kStaged = ".partial/big%2Fwhole.bin.part0%join";
  static void edit(Properties *e, size_t i) {
    if (i > 1) return;
    properties_put_string_dup(e, SEGMENT_LOCATION_KEY,
                              i == 0 ? "big%2Fwhole.bin.part1" : "big%2Fwhole.bin.part0");
    properties_put_string_dup(e, "join", kJoined);
    properties_put_long_dup(e, "part", static_cast<int32_t>(1 - i));
    properties_put_long_dup(e, "parts", 2);
  }
};

ino_t inode_of(const fs::path &p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Each part goes straight to its place in one file, which becomes the
// joined file by a rename (the same inode: nothing was copied). A run
// stopped anywhere leaves that file and its record, no part files, and the
// next run asks only for the bytes that are missing.
TEST_F(ReceiveApi, PartsAreReceivedInPlaceAndAStoppedRunResumesThem) {
  const fs::path toc = edited_toc("split.toc", SplitFile::edit);
  const std::string whole = files_[1].second + files_[0].second;
  for (int stop_after : {1, 3, 8, 20}) {
    SCOPED_TRACE("stopped after " + std::to_string(stop_after) + " blocks");
    const fs::path t = dir_ / ("t-" + std::to_string(stop_after));
    int calls = 0;
    Outcome first = receive(t, "depot", toc, [&]() -> const char * {
      return ++calls > stop_after ? "stopped" : nullptr;
    });
    ASSERT_EQ(first.klass, TOLVA_RECEIVE_INTERRUPTED) << first.message;
    ASSERT_TRUE(fs::is_regular_file(t / SplitFile::kStaged));
    EXPECT_EQ(fs::file_size(t / SplitFile::kStaged), whole.size());
    EXPECT_TRUE(fs::exists(t / ".partial/big%2Fwhole.bin.part0%held"));
    for (const char *part : {"big%2Fwhole.bin.part0", "big%2Fwhole.bin.part1"})
      EXPECT_FALSE(fs::exists(t / ".partial" / part)) << part;
    EXPECT_FALSE(fs::exists(t / "big"));
    const ino_t staged = inode_of(t / SplitFile::kStaged);

    Outcome rest = receive(t, "depot", toc);
    ASSERT_EQ(rest.klass, TOLVA_RECEIVE_COMPLETE) << rest.message;
    EXPECT_EQ(first.bytes + rest.bytes, 370000u);
    EXPECT_EQ(read_all(t / SplitFile::kJoined), whole);
    EXPECT_EQ(inode_of(t / SplitFile::kJoined), staged) << "the joined file is a copy";
    EXPECT_EQ(read_all(t / "e.bin"), "");
    EXPECT_FALSE(fs::exists(t / ".partial"));
    std::vector<std::string> in_big;
    for (const auto &e : fs::directory_iterator(t / "big")) in_big.push_back(e.path().filename());
    EXPECT_EQ(in_big, std::vector<std::string>{"whole.bin"}) << "a part left behind";
  }
}

// A part that fails its checksum is fetched again into its place; the
// verified one is kept, even when its record is all that vouches for it.
TEST_F(ReceiveApi, APartThatFailsItsChecksumIsFetchedAgainAloneIntoItsPlace) {
  const fs::path toc = edited_toc("split.toc", SplitFile::edit);
  fs::copy(dir_ / "depot", dir_ / "bad");
  std::string a = read_all(dir_ / "bad/a.bin");
  a[1000] = static_cast<char>(a[1000] ^ 1);
  write_all(dir_ / "bad/a.bin", a);
  const fs::path t = dir_ / "t";
  Outcome bad = receive(t, (dir_ / "bad").string(), toc);
  EXPECT_EQ(bad.klass, TOLVA_RECEIVE_VERIFY_FAILED) << bad.message;
  EXPECT_NE(bad.message.find("big/whole.bin.part1): checksum mismatch"), std::string::npos)
      << bad.message;
  EXPECT_FALSE(fs::exists(t / SplitFile::kJoined));

  Outcome good = receive(t, "depot", toc);
  ASSERT_EQ(good.klass, TOLVA_RECEIVE_COMPLETE) << good.message;
  EXPECT_EQ(good.bytes, 300000u);
  EXPECT_EQ(read_all(t / SplitFile::kJoined), files_[1].second + files_[0].second);
  EXPECT_FALSE(fs::exists(t / ".partial"));
}

// Targets half received when each part was a file of its own (a partial
// file, a complete part in place) finish that way; a record that is not
// the group's is not taken, a sound one is resumed from.
TEST_F(ReceiveApi, PartsLeftAsFilesOfTheirOwnOrAForeignRecordStillFinish) {
  const fs::path toc = edited_toc("split.toc", SplitFile::edit);
  const std::string whole = files_[1].second + files_[0].second;
  struct Case {
    const char *what;
    std::function<void(const fs::path &t)> leave;
    uint64_t bytes;  // what the run still needs
  };
  // The whole file in place, and a record of these numbers (count, then
  // each part's size and held bytes).
  auto leave_record = [&](const fs::path &t, std::initializer_list<uint64_t> numbers) {
    fs::create_directories(t / ".partial");
    write_all(t / SplitFile::kStaged, whole);
    std::string record("tolva-join-held-1\n");
    for (uint64_t v : numbers)
      for (int i = 0; i < 8; ++i) record += static_cast<char>(v >> (8 * i));
    write_all(t / ".partial/big%2Fwhole.bin.part0%held", record);
  };
  const std::vector<Case> cases = {
      {"part 0 partial, part 1 complete in place",
       [&](const fs::path &t) {
         fs::create_directories(t / ".partial");
         fs::create_directories(t / "big");
         write_all(t / ".partial/big%2Fwhole.bin.part0", files_[1].second.substr(0, 1000));
         write_all(t / "big/whole.bin.part1", files_[0].second);
       },
       70000u - 1000u},
      {"an empty partial part",
       [&](const fs::path &t) {
         fs::create_directories(t / ".partial");
         write_all(t / ".partial/big%2Fwhole.bin.part1", "");
       },
       370000u},
      {"a record of other sizes beside the file",
       [&](const fs::path &t) { leave_record(t, {2, 70001, 70001, 300000, 300000}); }, 370000u},
      {"a record claiming more than a part holds",
       [&](const fs::path &t) { leave_record(t, {2, 70000, 70001, 300000, 300000}); }, 370000u},
      {"a sound record",
       [&](const fs::path &t) { leave_record(t, {2, 70000, 70000, 300000, 1000}); }, 300000u - 1000u},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path t = dir_ / ("t-" + std::to_string(&c - cases.data()));
    c.leave(t);
    Outcome r = receive(t, "depot", toc);
    ASSERT_EQ(r.klass, TOLVA_RECEIVE_COMPLETE) << r.message;
    EXPECT_EQ(r.bytes, c.bytes);
    EXPECT_EQ(read_all(t / SplitFile::kJoined), whole);
    EXPECT_FALSE(fs::exists(t / "big/whole.bin.part0"));
    EXPECT_FALSE(fs::exists(t / "big/whole.bin.part1"));
    EXPECT_FALSE(fs::exists(t / ".partial"));
  }
}

// ---- the stream's placement of blocks -------------------------------------------

TEST_F(ReceiveApi, FileBlocksArePlacedInTheirEntryFromTheResumeOffset) {
  const std::string list = "p," + (dir_ / "src/a.bin").string() + "," + (dir_ / "src/b.bin").string();
  net_stream *s = file_stream_open(list.c_str());
  ASSERT_NE(s, nullptr);
  // Two entries; the first resumes at 100000, the second (listed first in
  // the table) from 0.
  PropertiesList toc{};
  Properties entries[2];
  properties_init(&entries[0]);
  properties_init(&entries[1]);
  properties_put_string_dup(&entries[0], SEGMENT_DATA_PATH_KEY, (dir_ / "src/b.bin").c_str());
  properties_put_long_dup(&entries[0], SEGMENT_SIZE_KEY, 70000);
  properties_put_long_dup(&entries[0], SEGMENT_OFFSET_KEY, 0);
  properties_put_string_dup(&entries[1], SEGMENT_DATA_PATH_KEY, (dir_ / "src/a.bin").c_str());
  properties_put_long_dup(&entries[1], SEGMENT_SIZE_KEY, 300000);
  properties_put_long_dup(&entries[1], SEGMENT_OFFSET_KEY, 100000);
  toc.buffer = entries;
  toc.length = toc.maximum = 2;
  net_stream_save_modified_toc(s, &toc);
  properties_delete(&entries[0]);
  properties_delete(&entries[1]);

  EXPECT_EQ(net_stream_block_segment(s, 0, nullptr, nullptr), -1) << "before any read";
  std::string got[2];
  for (int zeros = 0; zeros < 3;) {
    char *data = nullptr;
    const int32_t n = net_stream_read(s, &data);
    if (n == 0) {
      ++zeros;
      continue;
    }
    ASSERT_GT(n, 0);
    int32_t index = -1, offset = -1;
    ASSERT_EQ(net_stream_block_segment(s, 0, &index, &offset), n);
    ASSERT_TRUE(index == 0 || index == 1);
    EXPECT_EQ(static_cast<size_t>(offset), got[index].size() + (index == 1 ? 100000u : 0u));
    int32_t at_index = -1, at_offset = -1;
    EXPECT_EQ(net_stream_block_segment(s, n - 1, &at_index, &at_offset), 1);
    EXPECT_EQ(at_index, index);
    EXPECT_EQ(at_offset, offset + n - 1);
    EXPECT_EQ(net_stream_block_segment(s, n, nullptr, nullptr), -1) << "past the block";
    got[index].append(data, static_cast<size_t>(n));
    net_stream_free_buffer(s, data);
  }
  net_stream_close(s);
  EXPECT_EQ(got[0], files_[1].second);
  EXPECT_EQ(got[1], files_[0].second.substr(100000));
}

TEST(ReceiveApiArguments, NullAndMissingSettingsAreFailuresNotCrashes) {
  EXPECT_EQ(tolva_receive_options_set_target(nullptr, "x"), -1);
  EXPECT_EQ(tolva_receive_result_class(nullptr), TOLVA_RECEIVE_PERMANENT);
  EXPECT_EQ(tolva_receive_result_message(nullptr), nullptr);
  tolva_receive_result *r = tolva_receive_run(nullptr);
  EXPECT_EQ(tolva_receive_result_class(r), TOLVA_RECEIVE_PERMANENT);
  tolva_receive_result_free(r);
  tolva_receive_options *o = tolva_receive_options_new();
  r = tolva_receive_run(o);  // no target
  EXPECT_EQ(tolva_receive_result_class(r), TOLVA_RECEIVE_PERMANENT);
  EXPECT_NE(std::string(tolva_receive_result_message(r)).find("no target"), std::string::npos);
  tolva_receive_result_free(r);
  tolva_receive_options_free(o);
}

}  // namespace

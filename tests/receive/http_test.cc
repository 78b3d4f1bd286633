// Receiving over HTTP through the library's C interface: a distribution
// directory made by `tolva dist new`, served by nginx (directly and behind a
// caching proxy) and by a server that misbehaves on purpose, all on
// loopback.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <tolva/receive.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bad_server.h"
#include "env_var.h"
#include "nginx.h"
#include "receive/files.h"

namespace fs = std::filesystem;
using tolva_http_test::BadServer;
using tolva_http_test::Nginx;
using tolva_http_test::Reply;
using tolva_http_test::Request;

namespace {

using receive_test::pattern;
using receive_test::read_all;
using receive_test::write_all;

struct Outcome {
  int klass = -1;
  std::string message;
  uint64_t bytes = 0;
  std::vector<std::pair<int, std::string>> events;  // kind, name
  std::map<std::string, std::string> origin;        // name: where its data came from
  std::function<const char *(const struct Outcome &)> cancel;
};

extern "C" void on_event(const tolva_receive_segment_event *e, void *user) {
  auto *r = static_cast<Outcome *>(user);
  r->events.emplace_back(e->kind, e->name);
  if (e->kind == TOLVA_RECEIVE_SEGMENT_STARTED && e->text != nullptr) r->origin[e->name] = e->text;
}
extern "C" const char *on_cancel(void *user) {
  auto *r = static_cast<Outcome *>(user);
  return r->cancel ? r->cancel(*r) : nullptr;
}

bool has_event(const Outcome &r, int kind, const std::string &name);

bool has_event(const Outcome &r, int kind, const std::string &name) {
  for (const auto &[k, n] : r.events)
    if (k == kind && n == name) return true;
  return false;
}

class HttpReceive : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = std::make_unique<test_env::EnvVar>("ZEL_WORK_DIR", (dir() / "work").c_str());
    fs::create_directories(dir() / "work");
    fs::create_directories(dir() / "src");
    files_ = {{"a.bin", pattern(600000, 1)}, {"b.bin", pattern(70000, 2)}, {"e.bin", ""}};
    std::string cmd = std::string("'") + TOLVA_CLI + "' dist new '" + dist().string() +
                      "' --id d1 --depot '" + (dir() / "depot").string() + "'";
    for (const auto &[name, bytes] : files_) {
      write_all(dir() / "src" / name, bytes);
      cmd += " '" + (dir() / "src" / name).string() + "'";
    }
    ASSERT_EQ(std::system((cmd + " >/dev/null").c_str()), 0);
  }

  fs::path dir() const { return temp_.path(); }
  fs::path dist() const { return dir() / "dist"; }

  Outcome receive(const fs::path &target, const std::string &url,
                  std::function<const char *(const Outcome &)> cancel = {},
                  const fs::path &depot = {}) {
    Outcome r;
    r.cancel = std::move(cancel);
    tolva_receive_options *o = tolva_receive_options_new();
    tolva_receive_options_set_target(o, target.c_str());
    if (!depot.empty()) tolva_receive_options_set_depot_dir(o, depot.c_str());
    EXPECT_EQ(tolva_receive_options_set_url(o, url.c_str()), 0);
    EXPECT_EQ(tolva_receive_options_set_connections(o, 2), 0);
    EXPECT_EQ(tolva_receive_options_set_stall_timeout(o, 1), 0);
    tolva_receive_options_set_events(o, on_event, &r);
    tolva_receive_options_set_cancel(o, on_cancel, &r);
    tolva_receive_result *res = tolva_receive_run(o);
    tolva_receive_options_free(o);
    r.klass = tolva_receive_result_class(res);
    r.message = tolva_receive_result_message(res);
    r.bytes = tolva_receive_result_bytes(res);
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

  tolva_http_test::TempDir temp_;
  std::unique_ptr<test_env::EnvVar> work_;
  std::vector<std::pair<std::string, std::string>> files_;
};

// ---- nginx -----------------------------------------------------------------

TEST_F(HttpReceive, NginxDirectAndThroughACachingProxyGiveTheDistribution) {
  Nginx origin((dir() / "origin").string(), dist().string());
  if (!origin.ok()) GTEST_SKIP() << origin.error();
  Nginx cache((dir() / "cache").string(), "", origin.port());
  ASSERT_TRUE(cache.ok()) << cache.error();
  for (const Nginx *server : {&origin, &cache}) {
    const fs::path t = dir() / (server == &origin ? "t-origin" : "t-cache");
    Outcome r = receive(t, server->url("/"));
    ASSERT_EQ(r.klass, TOLVA_RECEIVE_COMPLETE) << r.message;
    EXPECT_EQ(r.bytes, 670000u);
    expect_identical(t);
    // A second run finds everything and asks for nothing but the toc.
    const size_t before = server->access_log().size();
    Outcome again = receive(t, server->url("/"));
    EXPECT_EQ(again.klass, TOLVA_RECEIVE_COMPLETE) << again.message;
    EXPECT_EQ(again.bytes, 0u);
    EXPECT_EQ(server->access_log().size(), before + 1);
  }
}

// Cancelled once the first piece of a.bin is on disk, then resumed:
// the second run asks each file from exactly the bytes the first one kept,
// with the validator kept beside the partial file, and fetches only the rest.
TEST_F(HttpReceive, AResumeAsksForTheMissingBytesOnly) {
  Nginx origin((dir() / "origin").string(), dist().string());
  if (!origin.ok()) GTEST_SKIP() << origin.error();
  const fs::path t = dir() / "t";
  Outcome first = receive(t, origin.url("/"), [](const Outcome &r) {
    return has_event(r, TOLVA_RECEIVE_SEGMENT_STARTED, "a.bin") ? "enough" : nullptr;
  });
  ASSERT_EQ(first.klass, TOLVA_RECEIVE_INTERRUPTED) << first.message;
  const uint64_t held = fs::file_size(t / ".partial/a.bin");
  ASSERT_GT(held, 0u);
  ASSERT_LT(held, 600000u);
  EXPECT_TRUE(fs::is_regular_file(t / ".partial/a.bin%http")) << "no validator kept";
  const size_t before = origin.access_log().size();

  Outcome second = receive(t, origin.url("/"));
  ASSERT_EQ(second.klass, TOLVA_RECEIVE_COMPLETE) << second.message;
  EXPECT_TRUE(has_event(second, TOLVA_RECEIVE_SEGMENT_RESUMED, "a.bin"));
  expect_identical(t);
  const auto log = origin.access_log();
  bool asked_a = false;
  for (size_t i = before; i < log.size(); ++i) {
    if (log[i].request.find("/a.bin ") == std::string::npos) continue;
    asked_a = true;
    EXPECT_EQ(log[i].range, "bytes=" + std::to_string(held) + "-");
    EXPECT_FALSE(log[i].if_range.empty()) << "resumed without If-Range";
    EXPECT_EQ(log[i].status, 206);
    EXPECT_EQ(static_cast<uint64_t>(log[i].body_bytes), 600000 - held);
  }
  EXPECT_TRUE(asked_a);
}

// A file split into parts, two fetched at once (their blocks interleave),
// each straight into its place in one file: a run stopped once the second
// part has begun resumes every part from the bytes it holds, and the
// server sends only the rest.
TEST_F(HttpReceive, PartsFetchedAtOnceGoInPlaceAndResumeFromWhatEachHolds) {
  const fs::path split = dir() / "split";
  const std::string cmd = std::string("'") + TOLVA_CLI + "' dist new '" + split.string() +
                          "' --id d2 --max-segment-bytes 250000 '" +
                          (dir() / "src/a.bin").string() + "' >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Nginx origin((dir() / "origin").string(), split.string());
  if (!origin.ok()) GTEST_SKIP() << origin.error();
  const fs::path t = dir() / "t";
  Outcome first = receive(t, origin.url("/"), [](const Outcome &r) {
    return has_event(r, TOLVA_RECEIVE_SEGMENT_STARTED, "a.bin.part1") ? "enough" : nullptr;
  });
  ASSERT_EQ(first.klass, TOLVA_RECEIVE_INTERRUPTED) << first.message;
  ASSERT_GT(first.bytes, 0u);
  ASSERT_TRUE(fs::is_regular_file(t / ".partial/a.bin.part0%join"));
  for (const char *part : {"a.bin.part0", "a.bin.part1", "a.bin.part2"})
    EXPECT_FALSE(fs::exists(t / ".partial" / part)) << part;
  const size_t before = origin.access_log().size();

  Outcome second = receive(t, origin.url("/"));
  ASSERT_EQ(second.klass, TOLVA_RECEIVE_COMPLETE) << second.message;
  EXPECT_EQ(first.bytes + second.bytes, 600000u);
  EXPECT_EQ(read_all(t / "a.bin"), files_[0].second);
  EXPECT_FALSE(fs::exists(t / ".partial")) << "partial area left behind";
  const auto log = origin.access_log();
  uint64_t served = 0;
  for (size_t i = before; i < log.size(); ++i) {
    if (log[i].request.find(".part") == std::string::npos) continue;
    served += static_cast<uint64_t>(log[i].body_bytes);
    if (!log[i].range.empty()) {
      EXPECT_EQ(log[i].status, 206) << log[i].request;
    }
  }
  EXPECT_EQ(served, second.bytes);
}

TEST_F(HttpReceive, ACorruptedFileOnTheServerIsNotKept) {
  std::string bad = files_[0].second;
  bad[123456] ^= 0x5a;
  write_all(dist() / "a.bin", bad);
  Nginx origin((dir() / "origin").string(), dist().string());
  if (!origin.ok()) GTEST_SKIP() << origin.error();
  const fs::path t = dir() / "t";
  Outcome r = receive(t, origin.url("/"));
  EXPECT_EQ(r.klass, TOLVA_RECEIVE_VERIFY_FAILED) << r.message;
  EXPECT_NE(r.message.find("checksum mismatch"), std::string::npos) << r.message;
  EXPECT_FALSE(fs::exists(t / "a.bin"));
  EXPECT_FALSE(fs::exists(t / ".partial/a.bin"));
  EXPECT_EQ(read_all(t / "b.bin"), files_[1].second);
}

// Running again cannot mend these: PERMANENT, with the URL that failed.
TEST_F(HttpReceive, WhatTheServerCannotMendEndsPermanent) {
  struct Case {
    const char *name;
    std::function<void(const fs::path &dist)> spoil;
    std::string path;  // the URL below the server's root
    const char *said;  // in the message
  } cases[] = {
      {"segment missing", [](const fs::path &d) { fs::remove(d / "b.bin"); }, "/", "b.bin"},
      {"segment longer", [](const fs::path &d) { std::ofstream(d / "b.bin", std::ios::app) << "x"; },
       "/", "b.bin"},
      {"segment shorter", [](const fs::path &d) { fs::resize_file(d / "b.bin", 100); }, "/", "b.bin"},
      {"no toc", [](const fs::path &) {}, "/nowhere/", "nowhere/toc"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(n++);
    const fs::path d = dir() / ("dist-" + tag);
    fs::copy(dist(), d);
    c.spoil(d);
    Nginx origin((dir() / ("nginx-" + tag)).string(), d.string());
    if (!origin.ok()) GTEST_SKIP() << origin.error();
    const fs::path t = dir() / ("t-" + tag);
    Outcome r = receive(t, origin.url(c.path));
    EXPECT_EQ(r.klass, TOLVA_RECEIVE_PERMANENT) << r.message;
    EXPECT_NE(r.message.find(c.said), std::string::npos) << r.message;
    EXPECT_FALSE(fs::exists(t / "b.bin"));
  }
}

// A depot that holds part of the distribution: that part is read from it,
// only the rest is fetched, and everything is checked against the server's
// table of contents (a damaged depot copy is not kept).
TEST_F(HttpReceive, ADepotGivesWhatItHoldsAndTheServerTheRest) {
  Nginx origin((dir() / "origin").string(), dist().string());
  if (!origin.ok()) GTEST_SKIP() << origin.error();
  fs::remove(dir() / "depot/b.bin");
  const fs::path t = dir() / "t";
  Outcome r = receive(t, origin.url("/"), {}, dir() / "depot");
  ASSERT_EQ(r.klass, TOLVA_RECEIVE_COMPLETE) << r.message;
  expect_identical(t);
  EXPECT_EQ(r.origin["a.bin"], "depot");
  EXPECT_EQ(r.origin["b.bin"], "http");
  std::vector<std::string> asked;
  for (const auto &line : origin.access_log()) asked.push_back(line.request);
  EXPECT_EQ(asked, (std::vector<std::string>{"GET /toc HTTP/1.1", "GET /b.bin HTTP/1.1"}));

  // The depot's copy of a.bin damaged: it fails its check.
  std::string bad = files_[0].second;
  bad[10] ^= 1;
  write_all(dir() / "depot/a.bin", bad);
  const fs::path t2 = dir() / "t2";
  Outcome damaged = receive(t2, origin.url("/"), {}, dir() / "depot");
  EXPECT_EQ(damaged.klass, TOLVA_RECEIVE_VERIFY_FAILED) << damaged.message;
  EXPECT_FALSE(fs::exists(t2 / "a.bin"));
  EXPECT_EQ(read_all(t2 / "b.bin"), files_[1].second);
}

// Killed outright, with no chance to save anything as it stops, once a
// digest state is on disk beside a long segment's partial file: states are
// saved while the data flows (every 32 MiB, so 96 MiB make two), and the
// next run goes on from the last one instead of hashing those bytes again.
// A byte changed in what the state covers is not read again: the run ends
// complete with it.
TEST_F(HttpReceive, AKilledRunResumesFromTheDigestStateSavedWhileTheDataFlowed) {
  constexpr size_t kSize = 96 << 20;
  const std::string bytes = pattern(kSize, 7);
  write_all(dir() / "src/long.bin", bytes);
  const fs::path d = dir() / "long";
  const std::string cmd = std::string("'") + TOLVA_CLI + "' dist new '" + d.string() +
                          "' --id d3 '" + (dir() / "src/long.bin").string() + "' >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Nginx origin((dir() / "origin").string(), d.string());
  if (!origin.ok()) GTEST_SKIP() << origin.error();
  const fs::path t = dir() / "t";
  const fs::path part = t / ".partial/long.bin", state = t / ".partial/long.bin%state";

  // Slowed down, so that the kill lands while the data flows.
  std::vector<std::string> args = {TOLVA_CLI, "receive", "-q", t.string(), "--url",
                                   origin.url("/"), "--limit-rate", "64M"};
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, TOLVA_CLI, nullptr, nullptr, argv.data(), environ), 0);
  bool seen = false;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < until;) {
    if (fs::exists(state)) {
      seen = true;
      break;
    }
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(seen) << "no digest state saved while the data flowed";
  ASSERT_TRUE(fs::exists(part));
  const uint64_t held = fs::file_size(part);
  ASSERT_GE(held, 32u << 20);
  ASSERT_LT(held, kSize);
  {
    std::fstream f(part, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(5);
    f.put(static_cast<char>(bytes[5] ^ 1));
    ASSERT_TRUE(f.good());
  }

  Outcome rest = receive(t, origin.url("/"));
  ASSERT_EQ(rest.klass, TOLVA_RECEIVE_COMPLETE) << rest.message;
  EXPECT_TRUE(has_event(rest, TOLVA_RECEIVE_SEGMENT_RESUMED, "long.bin"));
  EXPECT_EQ(rest.bytes, kSize - held);
  std::string expect = bytes;
  expect[5] = static_cast<char>(expect[5] ^ 1);
  std::ifstream in(t / "long.bin", std::ios::binary);
  std::string got(kSize + 1, '\0');  // read in one piece: it is large
  in.read(got.data(), static_cast<std::streamsize>(got.size()));
  got.resize(static_cast<size_t>(in.gcount()));
  EXPECT_TRUE(got == expect) << "the bytes the state covers were read again";
  EXPECT_FALSE(fs::exists(state)) << "digest state left behind";
}

// ---- a server that misbehaves --------------------------------------------------

// Serves the distribution directory through a script that may spoil the
// answers for one file.
class Misbehaving : public HttpReceive {
 protected:
  using Spoil = std::function<Reply(const std::string &data, const Request &request, int nth)>;
  Outcome receive_through(const fs::path &target, Spoil spoil_a) {
    std::map<std::string, std::string> served;
    for (const auto &e : fs::directory_iterator(dist()))
      served["/" + e.path().filename().string()] = read_all(e.path());
    std::map<std::string, int> asked;
    std::mutex mutex;
    BadServer server([&](const Request &request, int) {
      const auto it = served.find(request.target);
      if (it == served.end()) return Reply{404, {}, "no"};
      int nth = 0;
      {
        std::lock_guard<std::mutex> lock(mutex);
        nth = asked[request.target]++;
      }
      if (request.target == "/a.bin") return spoil_a(it->second, request, nth);
      return tolva_http_test::serve(it->second, request);
    });
    EXPECT_TRUE(server.ok());
    return receive(target, server.url("/"));
  }
};

TEST_F(Misbehaving, EachEndsVerifiedOrWithTheRightClass) {
  struct Case {
    const char *name;
    Spoil spoil;
    int klass;
  } cases[] = {
      {"ignores ranges",
       [](const std::string &data, const Request &, int) { return Reply{200, {}, data}; },
       TOLVA_RECEIVE_COMPLETE},
      {"drops mid-body once",
       [](const std::string &data, const Request &q, int nth) {
         Reply r = tolva_http_test::serve(data, q);
         if (nth == 0) r.drop_after = 100000;
         return r;
       },
       TOLVA_RECEIVE_COMPLETE},
      {"500 twice, then works",
       [](const std::string &data, const Request &q, int nth) {
         return nth < 2 ? Reply{500, {}, "later"} : tolva_http_test::serve(data, q);
       },
       TOLVA_RECEIVE_COMPLETE},
      {"wrong bytes",
       [](const std::string &data, const Request &q, int) {
         std::string bad = data;
         bad[500000] ^= 1;
         return tolva_http_test::serve(bad, q);
       },
       TOLVA_RECEIVE_VERIFY_FAILED},
      {"forbidden", [](const std::string &, const Request &, int) { return Reply{403, {}, "no"}; },
       TOLVA_RECEIVE_PERMANENT},
      // Idle for longer than the stall timeout (1 s here) once, then well.
      {"stalls once",
       [](const std::string &data, const Request &q, int nth) {
         Reply r = tolva_http_test::serve(data, q);
         if (nth == 0) {
           r.drop_after = 100000;
           r.stall = std::chrono::milliseconds(60000);
         }
         return r;
       },
       TOLVA_RECEIVE_COMPLETE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path t = dir() / (std::string("t-") + c.name);
    // A partial file from an earlier run: the range request has a prefix
    // to keep, or (the server ignoring ranges) to throw away.
    fs::create_directories(t / ".partial");
    write_all(t / ".partial/a.bin", files_[0].second.substr(0, 50000));
    const auto began = std::chrono::steady_clock::now();
    Outcome r = receive_through(t, c.spoil);
    EXPECT_EQ(r.klass, c.klass) << r.message;
    // Bounded: a stall is given up long before the server would end it.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(45));
    if (c.klass == TOLVA_RECEIVE_COMPLETE) {
      expect_identical(t);
    } else {
      EXPECT_FALSE(fs::exists(t / "a.bin")) << "wrong data kept";
    }
    EXPECT_EQ(read_all(t / "b.bin"), files_[1].second);
  }
}

// A server that sends the whole file for a range: the prefix held is
// dropped and the hash starts over, so the segment still verifies.
TEST_F(Misbehaving, AWholeFileForARangeStartsTheSegmentOver) {
  const fs::path t = dir() / "t";
  fs::create_directories(t / ".partial");
  // A prefix that does not belong to this file at all: only starting over
  // gives the right bytes.
  write_all(t / ".partial/a.bin", std::string(50000, 'z'));
  Outcome r = receive_through(t, [](const std::string &data, const Request &, int) {
    return Reply{200, {}, data};
  });
  ASSERT_EQ(r.klass, TOLVA_RECEIVE_COMPLETE) << r.message;
  EXPECT_TRUE(has_event(r, TOLVA_RECEIVE_SEGMENT_REFETCH, "a.bin"));
  EXPECT_EQ(r.bytes, 600000u + 70000u);
  expect_identical(t);
}

}  // namespace

// The fetcher against a server that misbehaves: each way ends as the right
// class, in bounded time, without bytes past the toc's size or out of order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bad_server.h"
#include "http/fetch.h"
#include "memory_sink.h"

namespace tolva_http_test {
namespace {

using tolva_http::FileRequest;
using tolva_http::FileResult;
using tolva_http::Outcome;
using Clock = std::chrono::steady_clock;

tolva_http::Options quick() {
  tolva_http::Options o;
  o.retries = 2;
  o.backoff_initial = std::chrono::milliseconds(20);
  o.backoff_max = std::chrono::milliseconds(100);
  o.low_speed_time = std::chrono::seconds(1);
  o.connect_timeout = std::chrono::seconds(3);
  return o;
}

const std::string kData = pattern(100000);

Reply answer(int status) {
  Reply r;
  r.status = status;
  return r;
}

struct Case {
  const char *name;
  BadServer::Script script;
  int64_t offset;     // held before the fetch (a prefix of kData)
  Outcome outcome;
  int attempts;
  const char *message;  // part of the message; "" when complete
};

TEST(FetchBadServer, EachMisbehaviourEndsAsItsClass) {
  const int64_t size = static_cast<int64_t>(kData.size());
  const Case cases[] = {
      {"404", [](const Request &, int) { return answer(404); }, 0, Outcome::kPermanent, 1, "404"},
      {"403", [](const Request &, int) { return answer(403); }, 0, Outcome::kPermanent, 1, "403"},
      {"410", [](const Request &, int) { return answer(410); }, 0, Outcome::kPermanent, 1, "410"},
      {"500 twice then works",
       [](const Request &r, int i) { return i < 2 ? answer(500) : serve(kData, r); }, 0,
       Outcome::kComplete, 3, ""},
      {"408 then works", [](const Request &r, int i) { return i < 1 ? answer(408) : serve(kData, r); },
       0, Outcome::kComplete, 2, ""},
      {"429 always", [](const Request &, int) { return answer(429); }, 0, Outcome::kTransient, 3,
       "429"},
      {"503 always, resuming", [](const Request &, int) { return answer(503); }, 5000,
       Outcome::kTransient, 3, "gave up after 3 attempts"},
      {"drops mid-body twice then works",
       [](const Request &r, int i) {
         Reply p = serve(kData, r);
         if (i < 2) p.drop_after = 30000;
         return p;
       },
       0, Outcome::kComplete, 3, ""},
      {"shorter file, announced", [](const Request &r, int) { return serve(kData.substr(0, 99990), r); },
       0, Outcome::kPermanent, 1, "size mismatch"},
      {"longer file, no length",
       [](const Request &, int) {
         Reply p;
         p.body = kData + "trailing";
         p.content_length = false;
         return p;
       },
       0, Outcome::kPermanent, 1, "size mismatch"},
      {"whole shorter file where a range was asked",
       [](const Request &, int) {
         Reply p;
         p.body = kData.substr(0, 500);
         return p;
       },
       1000, Outcome::kPermanent, 1, "size mismatch"},
      {"longer file, resumed", [](const Request &r, int) { return serve(kData + "xy", r); }, 10,
       Outcome::kPermanent, 1, "size mismatch"},
      {"416 at the end is complete", [](const Request &r, int) { return serve(kData, r); }, size,
       Outcome::kComplete, 1, ""},
      {"416 before the end", [](const Request &r, int) { return serve(kData.substr(0, 100), r); }, 200,
       Outcome::kPermanent, 1, "cannot send from byte 200"},
      {"a range from elsewhere",
       [](const Request &, int) {
         Reply p = answer(206);
         p.headers.emplace_back("Content-Range", "bytes 0-99999/100000");
         p.body = kData;
         return p;
       },
       50, Outcome::kPermanent, 1, "range"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BadServer server(c.script);
    ASSERT_TRUE(server.ok());
    MemorySink sink(kData.substr(0, static_cast<size_t>(c.offset)));
    tolva_http::Fetcher fetcher(server.url("/dist/"), quick());
    const FileRequest req{"seg.dat", "", size, c.offset, c.offset > 0 ? "\"v1\"" : "", &sink};
    const auto results = fetcher.fetch({&req, 1});
    ASSERT_EQ(results.size(), 1u);
    const FileResult &r = results[0];
    EXPECT_EQ(r.outcome, c.outcome) << r.message;
    EXPECT_EQ(r.attempts, c.attempts);
    EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
    EXPECT_EQ(server.requests().size(), static_cast<size_t>(c.attempts));
    EXPECT_EQ(sink.done_calls, 1);
    EXPECT_FALSE(sink.out_of_order);
    EXPECT_EQ(r.offset, static_cast<int64_t>(sink.data.size()));
    // Nothing here is a whole new file: what was held stays held.
    EXPECT_EQ(sink.restarts, 0);
    EXPECT_GE(static_cast<int64_t>(sink.data.size()), c.offset);
    // Whatever the server sent, the sink holds a prefix of the toc's size.
    ASSERT_LE(sink.data.size(), kData.size());
    EXPECT_EQ(sink.data, kData.substr(0, sink.data.size()));
    if (c.outcome == Outcome::kComplete) {
      EXPECT_EQ(sink.data, kData);
    }
    for (const Request &q : server.requests()) EXPECT_EQ(q.target, "/dist/seg.dat");
  }
}

TEST(FetchBadServer, ResumesACutBodyFromTheBytesWritten) {
  BadServer server([](const Request &r, int i) {
    Reply p = serve(kData, r);
    if (i == 0) p.drop_after = 40000;
    return p;
  });
  MemorySink sink;
  tolva_http::Fetcher fetcher(server.url("/"), quick());
  const FileRequest req{"seg.dat", "", static_cast<int64_t>(kData.size()), 0, "", &sink};
  const FileResult r = fetcher.fetch({&req, 1})[0];
  ASSERT_EQ(r.outcome, Outcome::kComplete) << r.message;
  EXPECT_EQ(sink.data, kData);
  EXPECT_EQ(sink.restarts, 0);
  EXPECT_EQ(r.validator, "\"v1\"");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("range"), "");
  EXPECT_EQ(reqs[1].header("range"), "bytes=40000-");
  EXPECT_EQ(reqs[1].header("if-range"), "\"v1\"");
}

TEST(FetchBadServer, TheValidatorIsAStrongEtagElseTheDate) {
  // A weak tag in If-Range never matches, so every resume would restart.
  const char *date = "Wed, 21 Oct 2026 07:28:00 GMT";
  struct {
    const char *etag, *last_modified, *want;
  } const cases[] = {{"\"s1\"", date, "\"s1\""},
                     {"W/\"w1\"", date, date},
                     {"W/\"w1\"", nullptr, ""},
                     {nullptr, date, date}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.want);
    BadServer server([&](const Request &, int) {
      Reply p;
      if (c.etag) p.headers.emplace_back("ETag", c.etag);
      if (c.last_modified) p.headers.emplace_back("Last-Modified", c.last_modified);
      p.body = kData.substr(0, 10);
      return p;
    });
    MemorySink sink;
    tolva_http::Fetcher fetcher(server.url("/"), quick());
    const FileRequest req{"seg.dat", "", 10, 0, "", &sink};
    const FileResult r = fetcher.fetch({&req, 1})[0];
    EXPECT_EQ(r.outcome, Outcome::kComplete) << r.message;
    EXPECT_EQ(r.validator, c.want);
  }
}

TEST(FetchBadServer, RetryAfterIsHonouredUpToTheLongestBackoff) {
  BadServer server([](const Request &r, int i) {
    Reply p = i == 0 ? answer(503) : serve(kData, r);
    if (i == 0) p.headers.emplace_back("Retry-After", "1");
    return p;
  });
  MemorySink sink;
  auto o = quick();
  o.backoff_max = std::chrono::seconds(5);
  tolva_http::Fetcher fetcher(server.url("/"), o);
  const FileRequest req{"seg.dat", "", static_cast<int64_t>(kData.size()), 0, "", &sink};
  const auto t0 = Clock::now();
  const FileResult r = fetcher.fetch({&req, 1})[0];
  EXPECT_EQ(r.outcome, Outcome::kComplete) << r.message;
  EXPECT_EQ(r.attempts, 2);
  // The backoff alone would have waited 20 ms.
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(950));
}

TEST(FetchBadServer, ARedirectLoopIsPermanent) {
  BadServer server([&](const Request &, int i) {
    Reply p = answer(302);
    p.headers.emplace_back("Location", "/hop" + std::to_string(i));
    return p;
  });
  MemorySink sink;
  tolva_http::Fetcher fetcher(server.url("/"), quick());
  const FileRequest req{"seg.dat", "", 10, 0, "", &sink};
  const FileResult r = fetcher.fetch({&req, 1})[0];
  EXPECT_EQ(r.outcome, Outcome::kPermanent) << r.message;
  EXPECT_EQ(r.attempts, 1);
  EXPECT_EQ(server.requests().size(), 9u);  // the request and eight redirects
}

TEST(FetchBadServer, AWholeBodyWhereARangeWasAskedRestartsTheFile) {
  // The server ignores Range; the caller held a prefix that is now stale.
  const std::string fresh = pattern(kData.size(), 7);
  BadServer server([&](const Request &, int) {
    Reply p;
    p.body = fresh;
    return p;
  });
  MemorySink sink(kData.substr(0, 60000));
  tolva_http::Fetcher fetcher(server.url("/"), quick());
  const FileRequest req{"seg.dat", "", static_cast<int64_t>(kData.size()), 60000, "\"v0\"", &sink};
  const FileResult r = fetcher.fetch({&req, 1})[0];
  ASSERT_EQ(r.outcome, Outcome::kComplete) << r.message;
  EXPECT_TRUE(r.restarted);
  EXPECT_EQ(sink.restarts, 1);
  EXPECT_FALSE(sink.out_of_order);
  EXPECT_EQ(sink.data, fresh);
  EXPECT_EQ(server.requests().at(0).header("range"), "bytes=60000-");
}

TEST(FetchBadServer, WrongBytesReachTheSinkAsSent) {
  // Checking data is the receive engine's work; the fetcher must not hide
  // or repair what the server sent.
  std::string wrong = kData;
  wrong[12345] ^= 0x5a;
  BadServer server([&](const Request &r, int) { return serve(wrong, r); });
  MemorySink sink;
  tolva_http::Fetcher fetcher(server.url("/"), quick());
  const FileRequest req{"seg.dat", "", static_cast<int64_t>(kData.size()), 0, "", &sink};
  const FileResult r = fetcher.fetch({&req, 1})[0];
  EXPECT_EQ(r.outcome, Outcome::kComplete) << r.message;
  EXPECT_EQ(sink.data, wrong);
}

TEST(FetchBadServer, AStalledTransferEndsAtTheLowSpeedLimit) {
  BadServer server([](const Request &r, int) {
    Reply p = serve(kData, r);
    p.drop_after = 1000;
    p.stall = std::chrono::seconds(20);
    return p;
  });
  MemorySink sink;
  auto o = quick();
  o.retries = 1;
  tolva_http::Fetcher fetcher(server.url("/"), o);
  const FileRequest req{"seg.dat", "", static_cast<int64_t>(kData.size()), 0, "", &sink};
  const auto t0 = Clock::now();
  const FileResult r = fetcher.fetch({&req, 1})[0];
  const auto took = Clock::now() - t0;
  EXPECT_EQ(r.outcome, Outcome::kTransient) << r.message;
  EXPECT_EQ(r.attempts, 2);
  EXPECT_EQ(r.offset, 2000);  // each attempt got 1000 bytes before the stall
  EXPECT_EQ(server.requests().at(1).header("range"), "bytes=1000-");
  EXPECT_LT(took, std::chrono::seconds(10));  // two idle seconds, not the server's twenty
}

TEST(FetchBadServer, ARefusedConnectionIsTransient) {
  int port = 0;
  {
    BadServer gone([](const Request &, int) { return answer(200); });
    port = gone.port();
  }
  MemorySink sink;
  tolva_http::Fetcher fetcher("http://127.0.0.1:" + std::to_string(port) + "/", quick());
  const FileRequest req{"seg.dat", "", 10, 0, "", &sink};
  const FileResult r = fetcher.fetch({&req, 1})[0];
  EXPECT_EQ(r.outcome, Outcome::kTransient) << r.message;
  EXPECT_EQ(r.attempts, 3);
}

TEST(FetchBadServer, CredentialsStayWithTheirHost) {
  // 127.0.0.2 is another host to libcurl, though it is loopback too.
  BadServer other([](const Request &r, int) { return serve(kData, r); }, "127.0.0.2");
  if (!other.ok()) GTEST_SKIP() << "cannot listen on 127.0.0.2";
  BadServer first([&](const Request &, int) {
    Reply p = answer(302);
    p.headers.emplace_back("Location", other.url("/elsewhere/seg.dat"));
    return p;
  });
  MemorySink sink;
  const std::string base = "http://user:s%3Acret@127.0.0.1:" + std::to_string(first.port()) + "/d/";
  tolva_http::Fetcher fetcher(base, quick());
  const FileRequest req{"seg.dat", "", static_cast<int64_t>(kData.size()), 0, "", &sink};
  const FileResult r = fetcher.fetch({&req, 1})[0];
  ASSERT_EQ(r.outcome, Outcome::kComplete) << r.message;
  EXPECT_EQ(sink.data, kData);
  ASSERT_EQ(first.requests().size(), 1u);
  // "user:s:cret" in base64: the password's escape was decoded once.
  EXPECT_EQ(first.requests()[0].header("authorization"), "Basic dXNlcjpzOmNyZXQ=");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].header("authorization"), "");
  EXPECT_EQ(other.requests()[0].target, "/elsewhere/seg.dat");
}

TEST(FetchBadServer, CancelEndsPromptlyAsInterrupted) {
  BadServer server([](const Request &r, int) {
    Reply p = serve(kData, r);
    p.drop_after = 5000;
    p.stall = std::chrono::seconds(20);
    return p;
  });
  std::vector<MemorySink> sinks(3);
  std::vector<FileRequest> reqs;
  for (int i = 0; i < 3; ++i)
    reqs.push_back({"f" + std::to_string(i), "", static_cast<int64_t>(kData.size()), 0, "", &sinks[i]});
  auto o = quick();
  o.low_speed_time = std::chrono::seconds(30);
  o.connections = 2;
  const auto t0 = Clock::now();
  o.cancelled = [&] { return Clock::now() - t0 > std::chrono::milliseconds(300); };
  tolva_http::Fetcher fetcher(server.url("/"), o);
  const auto results = fetcher.fetch(reqs);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].outcome, Outcome::kInterrupted) << i;
    EXPECT_EQ(results[i].message, "interrupted");
    EXPECT_EQ(sinks[i].done_calls, 1);
    EXPECT_EQ(results[i].offset, static_cast<int64_t>(sinks[i].data.size()));
  }
  EXPECT_EQ(results[2].attempts, 0);  // never started: two connections at most
}

TEST(FetchBadServer, NeverMoreTransfersThanConnections) {
  std::atomic<int> now{0}, most{0};
  BadServer server([&](const Request &r, int) {
    const int n = ++now;
    for (int m = most; n > m && !most.compare_exchange_weak(m, n);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    --now;
    return serve(kData.substr(0, 1000), r);
  });
  std::vector<MemorySink> sinks(6);
  std::vector<FileRequest> reqs;
  for (int i = 0; i < 6; ++i) reqs.push_back({"f" + std::to_string(i), "", 1000, 0, "", &sinks[i]});
  auto o = quick();
  o.connections = 3;
  int64_t last_held = -1;
  int last_done = -1;
  o.progress = [&](const tolva_http::Progress &p) {
    EXPECT_EQ(p.bytes_total, 6000);
    EXPECT_EQ(p.files_total, 6);
    last_held = p.bytes_held;
    last_done = p.files_done;
  };
  tolva_http::Fetcher fetcher(server.url("/"), o);
  for (const FileResult &r : fetcher.fetch(reqs)) EXPECT_EQ(r.outcome, Outcome::kComplete) << r.message;
  EXPECT_EQ(most.load(), 3);
  EXPECT_EQ(last_held, 6000);
  EXPECT_EQ(last_done, 6);
}

TEST(FetchBadServer, AFileOfItsOwnUrlAndARateLimit) {
  const std::string data = pattern(2000000, 11);
  BadServer server([&](const Request &r, int) { return serve(data, r); });
  MemorySink sink;
  auto o = quick();
  o.rate_limit = 1000000;  // two seconds for the file; libcurl lets a first buffer through at once
  tolva_http::Fetcher fetcher(server.url("/base/"), o);
  const FileRequest req{"unused", server.url("/signed/seg.dat?sig=x"), static_cast<int64_t>(data.size()),
                        0, "", &sink};
  const auto t0 = Clock::now();
  const FileResult r = fetcher.fetch({&req, 1})[0];
  EXPECT_EQ(r.outcome, Outcome::kComplete) << r.message;
  EXPECT_TRUE(sink.data == data);
  EXPECT_EQ(server.requests().at(0).target, "/signed/seg.dat?sig=x");
  // Only a lower bound: a loaded machine is slower, never faster.
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(1000));
}

TEST(FetchBadServer, SmallFilesAreBounded) {
  const std::string toc = pattern(3000);
  BadServer server([&](const Request &, int) {
    Reply p;
    p.body = toc;
    p.content_length = false;
    return p;
  });
  tolva_http::Fetcher fetcher(server.url("/dist?sig=abc"), quick());
  const auto whole = fetcher.fetch_small("toc");
  EXPECT_EQ(whole.outcome, Outcome::kComplete) << whole.message;
  EXPECT_EQ(whole.body, toc);
  EXPECT_EQ(server.requests().at(0).target, "/dist/toc?sig=abc");
  const auto capped = fetcher.fetch_small("toc", 2999);
  EXPECT_EQ(capped.outcome, Outcome::kPermanent);
  EXPECT_EQ(capped.message, "larger than 2999 bytes");
  EXPECT_TRUE(capped.body.empty());
  // A presigned toc of its own: its URL is used as given.
  const auto own = fetcher.fetch_small_url(server.url("/elsewhere/toc?X-Sig=a%2Fb"));
  EXPECT_EQ(own.outcome, Outcome::kComplete) << own.message;
  EXPECT_EQ(server.requests().back().target, "/elsewhere/toc?X-Sig=a%2Fb");
}

}  // namespace
}  // namespace tolva_http_test

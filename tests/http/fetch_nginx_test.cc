// The fetcher against nginx serving a distribution directory, directly and
// through a caching proxy: whole fetches, an interrupted fetch resumed with
// ranges (the server's log shows each byte sent once), a file changed
// between runs, and the proxy environment variables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "http/fetch.h"
#include "memory_sink.h"
#include "nginx.h"

namespace tolva_http_test {
namespace {

using tolva_http::FileRequest;
using tolva_http::FileResult;
using tolva_http::Outcome;
namespace fs = std::filesystem;

// 4194304 bytes, so a fetch can be stopped a third of the way with most of the file still to ask
// for.
constexpr size_t kBig = 4 << 20;

struct File {
  std::string name;
  std::string data;
};

// Sets or clears an environment variable for one scope.
class EnvGuard {
 public:
  // Copies the old value before changing it, since setenv may overwrite the storage getenv points
  // into. A null `value` removes the variable for the scope.
  EnvGuard(const char *name, const char *value) : name_(name) {
    if (const char *old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }

 private:
  const char *name_;
  std::optional<std::string> old_;
};

// Starts an origin over the files and a caching proxy in front of it before each test. The
// parameter picks which one front() returns, so the same test body runs directly or through the
// cache.
class NginxFetch : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (nginx_program().empty()) GTEST_SKIP() << "nginx is not installed";
    ASSERT_FALSE(tmp_.path().empty());
    const std::string www = tmp_.path() + "/www";
    fs::create_directories(www + "/dist");
    // Each patterned file has its own seed, so bytes from the wrong file would not compare equal.
    // The others cover one byte and no bytes at all.
    files_ = {{"toc", pattern(700, 3)},          {"big.dat", pattern(kBig, 4)},
              {"one", "x"},                      {"empty", ""},
              {"with space.dat", pattern(300000, 5)}};
    for (const File &f : files_) write_file(www + "/dist/" + f.name, f.data);
    fs::create_directories(tmp_.path() + "/origin");
    fs::create_directories(tmp_.path() + "/proxy");
    origin_ = std::make_unique<Nginx>(tmp_.path() + "/origin", www);
    ASSERT_TRUE(origin_->ok()) << origin_->error();
    // The origin must be up first because its port goes into the proxy's config. The root stays
    // empty: with an upstream port the Nginx constructor writes a proxy_pass block and does not
    // use it.
    proxy_ = std::make_unique<Nginx>(tmp_.path() + "/proxy", "", origin_->port());
    ASSERT_TRUE(proxy_->ok()) << proxy_->error();
  }

  Nginx &front() { return GetParam() ? *proxy_ : *origin_; }
  std::string base() { return front().url("/dist/"); }
  const File &file(const std::string &name) const {
    for (const File &f : files_)
      if (f.name == name) return f;
    throw std::runtime_error("no file " + name);
  }
  // nginx logs a request once it has sent the last byte, which may be a
  // moment after the client has it: waits (briefly) for `expected` lines.
  std::vector<AccessLine> lines_for(Nginx &n, const std::string &path, size_t expected) {
    std::vector<AccessLine> out;
    for (int i = 0; i < 100; ++i) {
      out.clear();
      for (const AccessLine &l : n.access_log())
        if (l.request == "GET " + path + " HTTP/1.1") out.push_back(l);
      if (out.size() >= expected) break;
      // At most 100 pauses of 30 ms, about 3 s. After that the lines found so far are returned, so
      // callers check the size before indexing.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return out;
  }

  // Members are destroyed in reverse order: the proxy stops, then the origin, and only then is the
  // directory holding their configs and logs removed.
  TempDir tmp_;
  std::vector<File> files_;
  std::unique_ptr<Nginx> origin_, proxy_;
};

TEST_P(NginxFetch, FetchesTheTocAndEverySegmentWhole) {
  tolva_http::Fetcher fetcher(base());
  const auto toc = fetcher.fetch_small("toc");
  ASSERT_EQ(toc.outcome, Outcome::kComplete) << toc.message;
  EXPECT_EQ(toc.body, file("toc").data);
  EXPECT_EQ(toc.status, 200);

  // Sized once and never grown, because the requests hold pointers to its elements.
  std::vector<MemorySink> sinks(4);
  std::vector<FileRequest> reqs;
  const char *names[] = {"big.dat", "one", "empty", "with space.dat"};
  for (size_t i = 0; i < 4; ++i)
    reqs.push_back({names[i], "", static_cast<int64_t>(file(names[i]).data.size()), 0, "", &sinks[i]});
  const auto results = fetcher.fetch(reqs);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(results[i].outcome, Outcome::kComplete) << results[i].message;
    EXPECT_TRUE(sinks[i].data == file(names[i]).data);
    EXPECT_FALSE(sinks[i].out_of_order);
    EXPECT_FALSE(results[i].validator.empty());  // nginx's ETag
  }
  const auto big = lines_for(front(), "/dist/big.dat", 1);
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0].status, 200);
  EXPECT_EQ(big[0].body_bytes, static_cast<long long>(kBig));
  EXPECT_EQ(lines_for(front(), "/dist/with%20space.dat", 1).size(), 1u);
}

TEST_P(NginxFetch, AnInterruptedFetchResumesWithOneRangeRequest) {
  const File &big = file("big.dat");
  const int64_t size = static_cast<int64_t>(big.data.size());
  MemorySink sink;
  tolva_http::Options o;
  // Becomes true once the sink holds 1398101 bytes (4194304 / 3, rounded down). The lambda reads
  // `sink` by reference, so the sink has to outlive the fetcher's use of it.
  o.cancelled = [&] { return sink.data.size() >= kBig / 3; };
  FileResult first;
  {
    tolva_http::Fetcher fetcher(base(), o);
    const FileRequest req{"big.dat", "", size, 0, "", &sink};
    first = fetcher.fetch({&req, 1})[0];
  }
  ASSERT_EQ(first.outcome, Outcome::kInterrupted) << first.message;
  ASSERT_GE(first.offset, static_cast<int64_t>(kBig / 3));
  ASSERT_LT(first.offset, size);
  ASSERT_FALSE(first.validator.empty());

  // A later run: the held prefix and the validator kept with it.
  tolva_http::Fetcher fetcher(base());
  const FileRequest req{"big.dat", "", size, first.offset, first.validator, &sink};
  const FileResult second = fetcher.fetch({&req, 1})[0];
  ASSERT_EQ(second.outcome, Outcome::kComplete) << second.message;
  EXPECT_EQ(second.status, 206);
  EXPECT_FALSE(second.restarted);
  EXPECT_EQ(sink.restarts, 0);
  EXPECT_FALSE(sink.out_of_order);
  EXPECT_TRUE(sink.data == big.data);

  const auto lines = lines_for(front(), "/dist/big.dat", 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].range, "");
  // An open-ended range from the first missing byte. Had the first run stopped at 1400000, the
  // header would be bytes=1400000- and the body 2794304 bytes.
  EXPECT_EQ(lines[1].range, "bytes=" + std::to_string(first.offset) + "-");
  EXPECT_EQ(lines[1].if_range, first.validator);
  EXPECT_EQ(lines[1].status, 206);
  // The second response carries exactly the bytes the sink lacked.
  EXPECT_EQ(lines[1].body_bytes, size - first.offset);
}

INSTANTIATE_TEST_SUITE_P(DirectAndCached, NginxFetch, ::testing::Values(false, true),
                         [](const auto &p) { return p.param ? "ThroughCache" : "Direct"; });

using NginxOrigin = NginxFetch;

TEST_P(NginxOrigin, AFileChangedSinceTheLastRunIsFetchedAgainFromZero) {
  const std::string path = tmp_.path() + "/www/dist/big.dat";
  // The held half comes from seed 4 and the new file from seed 9, at the same length. Appending
  // the new tail to the old half would give the right size but the wrong bytes, which the
  // comparison with `fresh` detects.
  const std::string held = file("big.dat").data.substr(0, kBig / 2);
  std::string fresh = pattern(kBig, 9);
  write_file(path, fresh);
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::hours(1));
  MemorySink sink(held);
  tolva_http::Fetcher fetcher(base());
  // The validator of the earlier version, as a previous run would have kept.
  const FileRequest req{"big.dat", "", static_cast<int64_t>(kBig), static_cast<int64_t>(held.size()),
                        "\"0-400000\"", &sink};
  // nginx forms an ETag from the modification time and length in hex, and 0x400000 is kBig, so
  // only the time part tells this validator from the current one.
  const FileResult r = fetcher.fetch({&req, 1})[0];
  ASSERT_EQ(r.outcome, Outcome::kComplete) << r.message;
  EXPECT_TRUE(r.restarted);
  EXPECT_EQ(sink.restarts, 1);
  EXPECT_TRUE(sink.data == fresh);
  EXPECT_NE(r.validator, "\"0-400000\"");
  // If-Range with a stale validator makes the server ignore the range and send the whole file with
  // 200, so the restart needs no second request.
  const auto lines = lines_for(front(), "/dist/big.dat", 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].status, 200);
}

TEST_P(NginxOrigin, MissingAndMismatchedFilesArePermanent) {
  tolva_http::Fetcher fetcher(base());
  MemorySink missing, shorter;
  const FileRequest reqs[] = {{"absent.dat", "", 10, 0, "", &missing},
                              {"one", "", 2, 0, "", &shorter}};
  const auto r = fetcher.fetch(reqs);
  EXPECT_EQ(r[0].outcome, Outcome::kPermanent);
  EXPECT_EQ(r[0].status, 404);
  EXPECT_EQ(r[1].outcome, Outcome::kPermanent);
  EXPECT_NE(r[1].message.find("size mismatch"), std::string::npos) << r[1].message;
  EXPECT_EQ(fetcher.fetch_small("absent").outcome, Outcome::kPermanent);
}

TEST_P(NginxOrigin, HonoursHttpProxyAndNoProxy) {
  const std::string proxy = proxy_->url("/");
  EnvGuard http_proxy("http_proxy", proxy.c_str());
  EnvGuard upper("NO_PROXY", nullptr);
  // A client sends a proxy the absolute URL in its request line, so this text in the proxy's log
  // marks a request that went through it by way of http_proxy.
  const std::string via_proxy = "GET " + origin_->url("/dist/one") + " HTTP/1.1";
  // Counts matching lines since the proxy started, so the total carries over from case to case.
  // Polls up to 30 times, 30 ms apart, and stops as soon as `expected` is reached.
  auto proxied = [&](size_t expected) {
    size_t n = 0;
    for (int i = 0; i < 30 && n < expected; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
      n = 0;
      for (const AccessLine &l : proxy_->access_log()) n += l.request == via_proxy ? 1 : 0;
    }
    return n;
  };
  struct {
    const char *no_proxy;
    size_t proxied_after;
  } const cases[] = {{nullptr, 1}, {"127.0.0.1", 1}, {"example.org", 2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.no_proxy ? c.no_proxy : "(unset)");
    EnvGuard no_proxy("no_proxy", c.no_proxy);
    MemorySink sink;
    tolva_http::Fetcher fetcher(origin_->url("/dist/"));
    const FileRequest req{"one", "", 1, 0, "", &sink};
    EXPECT_EQ(fetcher.fetch({&req, 1})[0].outcome, Outcome::kComplete);
    EXPECT_EQ(sink.data, "x");
    EXPECT_EQ(proxied(c.proxied_after), c.proxied_after);
  }
}

// The alias gives these tests a suite name of their own, so they run only with the parameter false
// and front() is the origin.
INSTANTIATE_TEST_SUITE_P(Direct, NginxOrigin, ::testing::Values(false));

TEST(NginxTls, VerifiesThePeer) {
  if (nginx_program().empty()) GTEST_SKIP() << "nginx is not installed";
  TempDir tmp;
  const std::string d = tmp.path();
  // A self-signed certificate can be its own trust anchor through ca_file. The IP entry in
  // subjectAltName is needed because the URL's host is an address, 127.0.0.1.
  const std::string make_cert =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " + d + "/key.pem -out " +
      d + "/cert.pem >/dev/null 2>&1";
  ASSERT_EQ(std::system(make_cert.c_str()), 0) << "openssl could not make a certificate";
  fs::create_directories(d + "/www");
  fs::create_directories(d + "/nginx");
  const std::string data = pattern(200000, 8);
  write_file(d + "/www/seg.dat", data);
  Nginx server(d + "/nginx", d + "/www", 0, d + "/cert.pem", d + "/key.pem");
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_EQ(server.url("/").rfind("https://", 0), 0u);

  struct {
    const char *name;
    bool trust;
    Outcome outcome;
  } const cases[] = {{"trusted certificate", true, Outcome::kComplete},
                     {"unknown certificate (the system's store)", false, Outcome::kPermanent}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    tolva_http::Options o;
    if (c.trust) o.ca_file = d + "/cert.pem";
    o.retries = 1;
    MemorySink sink;
    tolva_http::Fetcher fetcher(server.url("/"), o);
    const FileRequest req{"seg.dat", "", static_cast<int64_t>(data.size()), 0, "", &sink};
    const FileResult r = fetcher.fetch({&req, 1})[0];
    EXPECT_EQ(r.outcome, c.outcome) << r.message;
    // One attempt in both cases: a rejected certificate is a permanent outcome, not one to retry.
    EXPECT_EQ(r.attempts, 1);
    EXPECT_EQ(sink.data.empty(), !c.trust);
    if (c.trust) {
      EXPECT_TRUE(sink.data == data);
    }
  }
}

}  // namespace
}  // namespace tolva_http_test

// libcurl is loaded when the first fetcher is made: the library this build
// was made against, whole, or a failure that says what is missing.
#include <gtest/gtest.h>

#include <string>

#include "http/curl_api.h"

namespace {

TEST(CurlLoad, TheLibraryOfTheBuildLoadsWithEveryFunction) {
  const tolva_http::CurlApi &api = tolva_http::curl();
#define TOLVA_CURL_PRESENT(name) EXPECT_NE(api.name, nullptr) << "curl_" #name;
  TOLVA_CURL_FUNCTIONS(TOLVA_CURL_PRESENT)
#undef TOLVA_CURL_PRESENT
  // The same table every time.
  EXPECT_EQ(&tolva_http::curl(), &api);
  CURL *easy = api.easy_init();
  ASSERT_NE(easy, nullptr);
  api.easy_cleanup(easy);
}

TEST(CurlLoad, ALibraryThatCannotServeSaysWhy) {
  struct Case {
    const char *soname;
    const char *said;
  };
  const Case cases[] = {
      {"libtolva-no-such-curl.so.9", "libtolva-no-such-curl.so.9), which cannot be loaded"},
      // A library that loads but is no libcurl.
      {"libz.so.1", "libz.so.1 has no curl_global_init"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.soname);
    std::string why;
    EXPECT_EQ(tolva_http::load_curl(c.soname, why), nullptr);
    EXPECT_NE(why.find(c.said), std::string::npos) << why;
    // Asked again, the same answer, without loading again.
    std::string again;
    EXPECT_EQ(tolva_http::load_curl(c.soname, again), nullptr);
    EXPECT_EQ(again, why);
  }
}

}  // namespace

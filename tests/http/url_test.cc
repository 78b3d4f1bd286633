/*
 * Checks how join_url builds a URL: one slash between base and path whichever side supplies it,
 * reserved and non-ASCII path bytes percent-escaped with slashes kept, the base's query moved
 * behind the path, and its fragment dropped.
 */
#include <gtest/gtest.h>

#include "http/fetch.h"

namespace {

TEST(JoinUrl, PathsGoBeforeTheBaseQuery) {
  struct {
    const char *base, *path, *want;
  } const cases[] = {
      {"http://h/dist/", "toc", "http://h/dist/toc"},
      {"http://h/dist", "toc", "http://h/dist/toc"},
      {"http://h", "toc", "http://h/toc"},
      {"http://h:8080/", "/seg.dat", "http://h:8080/seg.dat"},
      {"https://b.example/d/?X-Sig=a%2Fb&t=1", "seg 1.dat", "https://b.example/d/seg%201.dat?X-Sig=a%2Fb&t=1"},
      {"http://h/d#frag", "toc", "http://h/d/toc"},
      {"http://h/d/", "a/b+c?#%", "http://h/d/a/b%2Bc%3F%23%25"},
      {"http://u:p@h/d", "\xc3\xa9", "http://u:p@h/d/%C3%A9"},
  };
  for (const auto &c : cases) EXPECT_EQ(tolva_http::join_url(c.base, c.path), c.want) << c.base;
}

}  // namespace

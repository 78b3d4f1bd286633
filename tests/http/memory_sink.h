// A sink that keeps the bytes in memory and checks the engine's promise:
// every write continues exactly where the data held ends.
#pragma once

#include <string>

#include "http/fetch.h"

namespace tolva_http_test {

class MemorySink : public tolva_http::Sink {
 public:
  explicit MemorySink(std::string held = {}) : data(std::move(held)) {}
  bool write(int64_t offset, const uint8_t *bytes, size_t count) override {
    if (offset != static_cast<int64_t>(data.size())) out_of_order = true;
    data.append(reinterpret_cast<const char *>(bytes), count);
    ++writes;
    return true;
  }
  bool restart() override {
    data.clear();
    ++restarts;
    return true;
  }
  void done(const tolva_http::FileResult &) override { ++done_calls; }

  std::string data;
  int writes = 0;
  int restarts = 0;
  int done_calls = 0;
  bool out_of_order = false;
};

// Bytes that differ at every offset a test might cut at.
inline std::string pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char &c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace tolva_http_test

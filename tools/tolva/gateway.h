// tolva gateway and tolva dist: a gateway peer for endpoint methods on one
// machine, and the distribution directories it serves.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolva_cli {

// Chosen from the write-back and receive figures in docs/benchmarks.md.
inline constexpr int32_t kDefaultBlockSize = 1 << 20;

struct GatewayArgs {
  std::string dist;
  std::string socket;
  std::string store;
  std::string report;
  int32_t block_size = kDefaultBlockSize;
  bool trace = false;
  int32_t max_sessions = 0;     // listening: exit after this many sessions (0: never)
  int32_t idle_timeout_ms = 0;  // 0: wait for a method as long as it takes
  // Faults.
  int64_t fail_after_blocks = -1;
  int64_t drop_after_bytes = -1;
  int32_t slow_ms = 0;
  std::optional<int32_t> reject_begin;
  std::vector<std::string> reject_block;  // "N:CODE"
  std::vector<std::string> program;       // after "--"
};
int gateway_serve(const GatewayArgs &args);

struct DistNewArgs {
  std::string dir;
  std::string id;
  std::vector<std::string> files;
  std::string depot;
  std::string sign;     // --sign NAME.key (tools/tolva/dist_sign.cc)
  uint64_t version = 0; // --version N; 0: one above the last signed
  std::string expires;  // --expires DURATION|DATE; empty: 30 days
};
int dist_new(const DistNewArgs &args);
// Writes DIR/toc.sig (and DEPOT/ID.sig) when args.sign names a key.
void sign_distribution(const DistNewArgs &args);

// The hex of a SHA-256 digest and the digest of a file (OpenSSL's EVP).
std::vector<uint8_t> sha256_file(const std::string &path);

}  // namespace tolva_cli

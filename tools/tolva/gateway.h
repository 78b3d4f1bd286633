// tolva gateway and tolva dist: a gateway peer for endpoint methods on one
// machine, and the distribution directories it serves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace CLI {
class App;
}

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
  bool quiet = false;           // no session lines
  int32_t max_sessions = 0;     // listening: exit after this many sessions (0: never)
  int32_t idle_timeout_ms = 0;  // 0: wait for a method as long as it takes
  // Listening: sessions at once, connections waiting, the hello's deadline.
  int32_t max_concurrent = 256;
  int32_t max_pending = 1024;
  int32_t hello_timeout_ms = 10000;
  // Write-back per session (0: no bound).
  int64_t store_max_bytes = int64_t{1} << 30;
  int32_t store_max_outputs = 1000;
  // Faults.
  int64_t fail_after_blocks = -1;
  int64_t drop_after_bytes = -1;
  int32_t slow_ms = 0;
  std::optional<int32_t> reject_begin;
  std::vector<std::string> reject_block;  // "N:CODE"
  std::vector<std::string> program;       // after "--"
};
int gateway_serve(const GatewayArgs &args);
// Registers the options of tolva gateway serve beyond the basic ones, and
// the checks that make a wrong command line exit 2.
void add_gateway_serve_options(CLI::App *serve, GatewayArgs &args);

struct DistNewArgs {
  std::string dir;
  std::string id;
  std::vector<std::string> files;  // files and directories (taken recursively)
  std::string depot;
  bool force = false;                   // replace an existing DIR
  int64_t max_segment_bytes = INT32_MAX;  // larger files are split
  std::string sign;     // --sign NAME.key (tools/tolva/dist_sign.cc)
  uint64_t version = 0; // --version N; 0: one above the last signed
  std::string expires;  // --expires DURATION|DATE; empty: 30 days
};
int dist_new(const DistNewArgs &args);
// Writes dir/toc.sig (and DEPOT/ID.sig) when args.sign names a key; dir is
// where the distribution is being built, args.dir where it will be.
void sign_distribution(const DistNewArgs &args, const std::string &dir);

// The hex of a SHA-256 digest and the digest of a file (OpenSSL's EVP).
std::vector<uint8_t> sha256_file(const std::string &path);

}  // namespace tolva_cli

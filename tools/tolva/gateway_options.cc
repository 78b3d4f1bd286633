// The command line of tolva gateway serve beyond its basic options: the
// limits, --quiet, and the checks that make a wrong command line exit 2
// with a hint to --help rather than fail once serving has begun.
#include <CLI/CLI.hpp>

#include "common.h"
#include "gateway.h"
#include "gateway_options.h"
#include "runtime/channel/wire.h"

namespace tolva_cli {
namespace {

// A session answers an accepted output or block with a positive count, so a refusal has to be
// below zero: 5 and -5 both give -5. Turning towards the negative side cannot overflow, whereas
// INT32_MIN has no positive counterpart.
int32_t negative(int32_t code) { return code > 0 ? -code : code; }

// "N:CODE" with N from 1 and CODE not 0; nullopt for anything else.
std::optional<std::pair<int64_t, int32_t>> reject_rule(const std::string &rule) {
  const auto colon = rule.find(':');
  if (colon == std::string::npos) return std::nullopt;
  try {
    size_t used_n = 0, used_code = 0;
    const std::string n_text = rule.substr(0, colon), code_text = rule.substr(colon + 1);
    const int64_t n = std::stoll(n_text, &used_n);
    const int32_t code = std::stoi(code_text, &used_code);
    // stoll and stoi stop at the first character they cannot use, so the counts of used characters
    // catch trailing text. "3:5" gives {3, -5}; in "3:4:5" the code text is "4:5", of which one
    // character of three is used, and the rule is refused.
    if (used_n != n_text.size() || used_code != code_text.size() || n < 1 || code == 0)
      return std::nullopt;
    return std::pair{n, negative(code)};
  } catch (const std::logic_error &) {
    // Covers both invalid_argument, for an empty or non-numeric part, and out_of_range, for a
    // number too large.
    return std::nullopt;
  }
}

}  // namespace

gateway::Faults parse_faults(const GatewayArgs &a) {
  gateway::Faults f;
  f.fail_after_blocks = a.fail_after_blocks;
  f.drop_after_bytes = a.drop_after_bytes;
  f.slow_ms = a.slow_ms;
  if (a.reject_begin) f.reject_begin = negative(*a.reject_begin);
  for (const std::string &rule : a.reject_block) {
    const auto r = reject_rule(rule);
    if (!r) throw Failure("--reject-block takes N:CODE (N from 1, CODE not 0), not " + quote(rule));
    // N counts the blocks of one output from 1. When two rules name the same N the later one
    // holds: 3:5 then 3:7 leaves -7.
    f.reject_block[r->first] = r->second;
  }
  return f;
}

// Call this after the basic options are registered, since get_option throws for a name it does not
// know. args is held by reference and must outlive the parsing; its values at this point are the
// defaults that --help shows.
void add_gateway_serve_options(CLI::App *serve, GatewayArgs &args) {
  serve->add_flag("-q,--quiet", args.quiet, "No session lines on stderr");
  serve->add_option("--max-concurrent", args.max_concurrent,
                    "Listening: sessions served at once; later hellos wait their turn")
      ->check(CLI::Range(1, 1 << 16))
      ->capture_default_str();
  serve->add_option("--max-pending", args.max_pending,
                    "Listening: connections waiting for their hello or a turn; past it the "
                    "longest-silent one is closed")
      ->check(CLI::Range(1, 1 << 20))
      ->capture_default_str();
  serve->add_option("--hello-timeout-ms", args.hello_timeout_ms,
                    "Listening: close a connection that sends no hello this long")
      ->check(CLI::Range(1, 3600 * 1000))
      ->capture_default_str();
  serve->add_option("--store-max-bytes", args.store_max_bytes,
                    "Written-back bytes taken per session (0: no bound)")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  serve->add_option("--store-max-outputs", args.store_max_outputs,
                    "Written-back outputs taken per session (0: no bound)")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();

  serve->get_option("--block-size")
      ->check(CLI::Range(1, static_cast<int32_t>(zel::wire::kMaxBlock)));
  for (const char *name : {"--max-sessions", "--idle-timeout-ms", "--slow-ms"})
    serve->get_option(name)->check(CLI::NonNegativeNumber);
  // An empty string tells CLI11 that the value is accepted; other text becomes the error. The rule
  // itself stays as typed, and parse_faults converts it later.
  serve->get_option("--reject-block")
      ->check(CLI::Validator(
          [](std::string &rule) -> std::string {
            return reject_rule(rule) ? "" : "takes N:CODE (N from 1, CODE not 0), not " + quote(rule);
          },
          "N:CODE"));
  // This depends on two options together, so it runs once the subcommand has been parsed rather
  // than as a check on either one.
  serve->callback([&args] {
    if (args.program.empty() && args.socket.empty())
      throw CLI::ValidationError(
          "give --socket PATH to wait for methods, or -- PROGRAM ARGS to start one");
    if (!args.program.empty() && !args.socket.empty())
      throw CLI::ValidationError("--socket and -- PROGRAM: give one of them");
  });
}

}  // namespace tolva_cli

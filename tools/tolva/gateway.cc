// tolva gateway serve: a gateway peer that serves one distribution directory
// to endpoint methods over the runtime's channel, takes the data they write
// back, and reports what went over the wire. The pieces: the distribution
// (gateway_dist), a session (gateway_session), the write-back store
// (gateway_store), the reports (gateway_report), listening
// (gateway_listen) and the command line (gateway_options).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <zel/channel.h>

#include "common.h"
#include "gateway.h"
#include "gateway_listen.h"
#include "gateway_options.h"
#include "gateway_session.h"

namespace tolva_cli {
namespace {

using namespace gateway;

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// A gateway key with progress whose text is the distribution id, as the
// method reads it from ZEL_STREAM_KEY.
std::string key_hex(const std::string &id) {
  StreamKey *key = stream_key_new(STREAM_KIND_GATEWAY, 1, id.c_str());
  char *text = rt_stream_key_text(key);
  stream_key_delete(key);
  std::string hex = text != nullptr ? text : "";
  rt_free(text);
  return hex;
}

int run_program(Shared &shared, const GatewayArgs &args) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    throw Failure(std::string("cannot make the channel: ") + std::strerror(errno));
  const std::string fd_text = std::to_string(sv[1]);
  const std::string key = key_hex(shared.dist->id);
  std::vector<char *> argv;
  for (const std::string &a : args.program) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw Failure(std::string("cannot start the program: ") + std::strerror(errno));
  if (pid == 0) {
    ::fcntl(sv[1], F_SETFD, 0);  // the method's end survives exec
    ::setenv("ZEL_GATEWAY_FD", fd_text.c_str(), 1);
    ::setenv("ZEL_STREAM_KEY", key.c_str(), 1);
    ::unsetenv("ZEL_GATEWAY_SOCKET");
    ::execvp(argv[0], argv.data());
    std::fprintf(stderr, "tolva gateway: cannot run %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
  ::close(sv[1]);
  run_session(shared, sv[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kFailed;
}

}  // namespace

int gateway_serve(const GatewayArgs &args) {
  const Distribution dist = load_distribution(args.dist);
  if (!args.store.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(args.store, ec);
    if (ec) throw Failure("cannot make " + quote(args.store) + ": " + ec.message());
  }
  Reports reports(args.report, args.quiet);
  Shared shared;
  shared.dist = &dist;
  shared.reports = &reports;
  shared.faults = parse_faults(args);
  shared.block_size = static_cast<uint32_t>(args.block_size);
  shared.idle_timeout_ms = args.idle_timeout_ms;
  shared.trace = args.trace;
  shared.store = args.store;
  shared.store_limits = {args.store_max_bytes, args.store_max_outputs};

  struct sigaction sa{};
  sa.sa_handler = on_signal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  if (!args.program.empty()) return run_program(shared, args);
  const ListenLimits limits{args.max_sessions, args.max_concurrent, args.max_pending,
                            args.hello_timeout_ms};
  listen_for_methods(shared, args.dist, args.socket, limits, args.quiet, g_stop);
  return kOk;
}

}  // namespace tolva_cli

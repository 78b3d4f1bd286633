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
#include <memory>
#include <optional>
#include <utility>

#include <zel/channel.h>

#include "common.h"
#include "gateway.h"
#include "gateway_later.h"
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

// A method started with one end of a socket pair as ZEL_GATEWAY_FD.
class Method {
 public:
  Method(const std::vector<std::string> &program, const std::string &id) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
      throw Failure(std::string("cannot make the channel: ") + std::strerror(errno));
    fd_ = sv[0];
    const std::string fd_text = std::to_string(sv[1]);
    const std::string key = key_hex(id);
    std::vector<char *> argv;
    for (const std::string &a : program) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) {
      ::close(sv[1]);
      throw Failure(std::string("cannot start the program: ") + std::strerror(errno));
    }
    if (pid_ == 0) {
      ::fcntl(sv[1], F_SETFD, 0);  // the method's end survives exec
      ::setenv("ZEL_GATEWAY_FD", fd_text.c_str(), 1);
      ::setenv("ZEL_STREAM_KEY", key.c_str(), 1);
      ::unsetenv("ZEL_GATEWAY_SOCKET");
      ::execvp(argv[0], argv.data());
      std::fprintf(stderr, "tolva gateway: cannot run %s: %s\n", argv[0], std::strerror(errno));
      ::_exit(127);
    }
    ::close(sv[1]);
  }
  Method(const Method &) = delete;
  Method &operator=(const Method &) = delete;
  // One not waited for is killed first: it was started for a distribution
  // that could not be served.
  ~Method() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  // The gateway's end, for the session to take over.
  int take_fd() { return std::exchange(fd_, -1); }

  // Waits for it to end: its exit status, or 128 + N for signal N.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return kFailed;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

void make_store(const std::string &store) {
  if (store.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(store, ec);
  if (ec) throw Failure("cannot make " + quote(store) + ": " + ec.message());
}

void fill_shared(Shared &shared, const GatewayArgs &args) {
  shared.faults = parse_faults(args);
  shared.block_size = static_cast<uint32_t>(args.block_size);
  shared.idle_timeout_ms = args.idle_timeout_ms;
  shared.trace = args.trace;
  shared.store = args.store;
  shared.store_limits = {args.store_max_bytes, args.store_max_outputs};
}

void catch_signals() {
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

// One method, one session. The method is started while the distribution
// loads when the toc file names its id up front: its start and the load
// overlap, and its hello waits in the socket until the load is done. A
// load that fails stops it (SIGKILL) before the failure is told, so the
// run ends as it would without it; a toc that turns out to name another id
// than its first bytes did gets the method started again with that one.
int serve_program(const GatewayArgs &args) {
  Later later;
  std::optional<Method> method;
  const std::optional<std::string> early_id = peek_distribution_id(args.dist);
  if (early_id) method.emplace(args.program, *early_id);
  auto dist = std::make_unique<Distribution>(load_distribution(args.dist, &later));
  if (method && *early_id != dist->id) method.reset();
  if (!method) method.emplace(args.program, dist->id);
  make_store(args.store);
  Reports reports(args.report, args.quiet);
  Shared shared;
  shared.dist = dist.get();
  shared.reports = &reports;
  shared.later = &later;
  shared.keep_to_exit = true;
  fill_shared(shared, args);
  catch_signals();
  run_session(shared, method->take_fd());
  const int status = method->wait();
  keep_to_exit(std::move(dist));
  return status;
}

}  // namespace

int gateway_serve(const GatewayArgs &args) {
  if (!args.program.empty()) return serve_program(args);
  Later later;
  const Distribution dist = load_distribution(args.dist, &later);
  make_store(args.store);
  Reports reports(args.report, args.quiet);
  Shared shared;
  shared.dist = &dist;
  shared.reports = &reports;
  shared.later = &later;
  fill_shared(shared, args);
  catch_signals();
  const ListenLimits limits{args.max_sessions, args.max_concurrent, args.max_pending,
                            args.hello_timeout_ms};
  listen_for_methods(shared, args.dist, args.socket, limits, args.quiet, g_stop);
  return kOk;
}

}  // namespace tolva_cli

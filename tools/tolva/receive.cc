// tolva receive: fetches a distribution into a target directory with
// libtolva_receive, and shows what happens: the display, the progress
// descriptor's lines, the result line and the exit status.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <string>

#include <tolva/receive.h>

#include "common.h"
#include "progress.h"
#include "receive.h"

namespace tolva_cli {
namespace {

// Turns the parsed arguments into library options, runs the transfer and reports its outcome.
// receive() checks the arguments, installs the signal handlers, exports settings to the
// environment and then makes one blocking call, tolva_receive_run. During that call the library
// reports back through on_progress, on_event and on_cancel, which share one View through their
// user pointer. A signal does no work itself: the handler stores its number in g_signal, and
// on_cancel finds it there when next asked. Afterwards the result class becomes the exit status,
// and messages, the done line and the summary follow in that order.
volatile sig_atomic_t g_signal = 0;

// Storing a sig_atomic_t is one of the few things a handler may do at any moment; building the
// text or touching the display has to wait for on_cancel. With several signals, the last number
// stays.
extern "C" void on_signal(int number) { g_signal = number; }

// SIGINT, SIGTERM and SIGHUP cancel the receive between two blocks, so that
// the stream is closed and the status file says what happened. No
// SA_RESTART: a read waiting for the gateway returns at once.
class SignalGuard {
 public:
  SignalGuard() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // The action in force before goes into old_ under the same index as the signal in kSignals,
    // and the destructor relies on that pairing to put it back.
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &sa, &old_[i]);
    // A progress descriptor whose reader went away must not kill us.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_pipe_);
  }
  // Runs on a thrown Failure too, so the caller gets its own handlers back however receive() ends.
  ~SignalGuard() {
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &old_[i], nullptr);
    sigaction(SIGPIPE, &old_pipe_, nullptr);
  }
  SignalGuard(const SignalGuard &) = delete;
  SignalGuard &operator=(const SignalGuard &) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction old_[std::size(kSignals)] {};
  struct sigaction old_pipe_ {};
};

// These deleters let unique_ptr own the C library's objects, so they are freed on the paths that
// throw as well.
struct OptionsFree {
  void operator()(tolva_receive_options *o) const noexcept { tolva_receive_options_free(o); }
};
struct ResultFree {
  void operator()(tolva_receive_result *r) const noexcept { tolva_receive_result_free(r); }
};

// What the callbacks feed: the display and the descriptor's lines.
struct View {
  Progress progress;
  std::string reason;  // the signal's, once one arrived
  View(int terminal, int fd) : progress(terminal, fd) {}
};

const char *signal_name(int number) {
  switch (number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "?";
  }
}

// Whether the environment holds something a receive without a source
// option reaches: the gateway that started the method, or one to connect to.
bool gateway_in_reach() {
  // A variable set to the empty string counts as unset.
  for (const char *name : {"ZEL_STREAM_KEY", "ZEL_GATEWAY_FD", "ZEL_GATEWAY_SOCKET"}) {
    const char *v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

// Returns null until a signal has arrived. The text is built once and kept in the View because the
// caller receives a bare pointer into it: a local string would be gone on return, and rebuilding
// it for a second signal could move the bytes.
extern "C" const char *on_cancel(void *user) {
  if (g_signal == 0) return nullptr;
  auto *view = static_cast<View *>(user);
  if (view->reason.empty()) view->reason = std::string("interrupted by a signal (") + signal_name(g_signal) + ")";
  return view->reason.c_str();
}

// id and segment may be null here, and a string_view must not be made from a null pointer, hence
// the empty text in their place.
extern "C" void on_progress(const tolva_receive_progress *p, void *user) {
  auto &progress = static_cast<View *>(user)->progress;
  switch (p->phase) {
    case TOLVA_RECEIVE_PHASE_START:
      progress.start(p->id != nullptr ? p->id : "", p->total, p->have, p->segments);
      break;
    case TOLVA_RECEIVE_PHASE_DATA:
      progress.update(p->have, p->fetched, p->segment != nullptr ? p->segment : "");
      break;
    default:
      progress.update(p->have, p->fetched, "");
      break;
  }
}

extern "C" void on_event(const tolva_receive_segment_event *e, void *user) {
  auto &progress = static_cast<View *>(user)->progress;
  // Every case that breaks out of the switch sets state and the others return, so it is not null
  // at the end. A new case has to do one or the other.
  const char *state = nullptr;
  uint64_t offset = e->offset;
  switch (e->kind) {
    case TOLVA_RECEIVE_SEGMENT_KEPT: state = "kept"; break;
    case TOLVA_RECEIVE_SEGMENT_NEW: state = "new"; break;
    case TOLVA_RECEIVE_SEGMENT_RESUMED: state = "resumed"; break;
    case TOLVA_RECEIVE_SEGMENT_REFETCH: state = "refetch"; break;
    case TOLVA_RECEIVE_SEGMENT_VERIFIED: state = "verified"; break;
    // A failed segment starts over, so its line reports offset 0 rather than the offset in the
    // event.
    case TOLVA_RECEIVE_SEGMENT_FAILED: state = "mismatch"; offset = 0; break;
    case TOLVA_RECEIVE_SEGMENT_STARTED:
      // Said when the run takes several sources: which one this came from.
      if (e->text == nullptr) return;
      progress.segment(std::string("from-") + e->text, e->segment_size, offset, e->name);
      return;
    default: return;  // moved: nothing to show
  }
  // The display line comes off the terminal first; otherwise the note would be printed into the
  // middle of it.
  if (e->kind == TOLVA_RECEIVE_SEGMENT_REFETCH && e->text != nullptr) {
    progress.clear();
    std::fprintf(stderr, "tolva: note: %s\n", e->text);
  }
  progress.segment(state, e->segment_size, offset, e->name);
}

// Classes not named here count as permanent failures. Scripts can tell 75, where running again
// resumes, from 65, where data did not match.
int exit_status(int klass) {
  switch (klass) {
    case TOLVA_RECEIVE_COMPLETE: return kOk;
    case TOLVA_RECEIVE_INTERRUPTED: return kResumable;
    case TOLVA_RECEIVE_VERIFY_FAILED: return kDataError;
    default: return kFailed;
  }
}

}  // namespace

// One suffix letter is taken off and the rest must be digits: "64k" gives 64 * 1024 = 65536 and
// "2M" gives 2097152. A lower-case "m" is not a unit, so it stays in the text and fails the digit
// test.
std::optional<uint64_t> parse_rate(const std::string &text) {
  uint64_t unit = 1;
  std::string digits = text;
  if (!digits.empty() && (digits.back() == 'k' || digits.back() == 'K')) unit = 1024;
  if (!digits.empty() && digits.back() == 'M') unit = 1024 * 1024;
  if (unit != 1) digits.pop_back();
  // Twelve digits bound the product: 999999999999 * 1048576 is about 1.05e18, well below the
  // 1.8e19 a uint64_t holds, so neither stoull nor the multiplication can overflow.
  if (digits.empty() || digits.size() > 12 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const uint64_t n = std::stoull(digits) * unit;
  if (n == 0) return std::nullopt;
  return n;
}

// Everything the command line lacks, said at once: a user who gives
// "--depot D" alone learns of TARGET and --toc together.
void check_arguments(const ReceiveArgs &args) {
  std::vector<std::string> missing;
  if (args.target.empty()) missing.emplace_back("TARGET, the directory to receive into");
  // The toc test below needs local to be true and the source test needs it false, so at most one
  // of them adds to the list. A URL satisfies both.
  const bool local = !args.depot.empty() || args.remote || args.remote_cdrom || args.cdrom ||
                     !args.files.empty();
  if (local && args.url.empty() && args.toc.empty())
    missing.emplace_back("--toc FILE, the distribution's toc file (a depot, CD-ROM or file "
                         "source does not carry one)");
  if (!local && args.socket.empty() && args.url.empty() && !gateway_in_reach())
    missing.emplace_back("a source: run under a gateway, or give --socket, --depot, --remote, "
                         "--remote-cdrom, --cdrom, --files or --url");
  if (missing.empty()) return;
  std::string text = "missing ";
  // The last item is joined with "; and ", those before it with "; ". With "--depot D" alone the
  // text reads "missing TARGET, ...; and --toc FILE, ...".
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) text += i + 1 == missing.size() ? "; and " : "; ";
    text += missing[i];
  }
  throw UsageError(text);
}

int receive(const ReceiveArgs &args) {
  // Comes before the handlers and the setenv calls, so a usage error leaves the process as it was.
  check_arguments(args);
  SignalGuard signals;
  // The sources find their gateway, depots and roots in the environment.
  if (!args.socket.empty()) ::setenv("ZEL_GATEWAY_SOCKET", args.socket.c_str(), 1);
  // The final 1 overwrites, so an option wins over an inherited variable, while an option not
  // given leaves that variable alone.
  if (!args.datdir.empty()) ::setenv("PXO_DATDIR", args.datdir.c_str(), 1);
  if (!args.cdrom_roots.empty()) ::setenv("TOLVA_CDROM_ROOTS", args.cdrom_roots.c_str(), 1);

  std::unique_ptr<tolva_receive_options, OptionsFree> o(tolva_receive_options_new());
  if (!o) throw Failure("out of memory");
  tolva_receive_options *opts = o.get();
  tolva_receive_options_set_target(opts, args.target.c_str());
  if (!args.toc.empty()) tolva_receive_options_set_toc_file(opts, args.toc.c_str());
  if (!args.id.empty()) tolva_receive_options_set_id(opts, args.id.c_str());
  // The first source that matches wins, in the order depot, remote, cdrom, files, socket. With
  // none of them no source is set here. The URL is handled apart from this chain and can therefore
  // join one of these sources.
  if (!args.depot.empty()) {
    tolva_receive_options_set_depot_dir(opts, args.depot.c_str());
  } else if (args.remote || args.remote_cdrom) {
    tolva_receive_options_set_remote(opts, args.remote_cdrom ? 1 : 0);
  } else if (args.cdrom) {
    tolva_receive_options_set_cdrom(opts);
  } else if (!args.files.empty()) {
    for (const std::string &f : args.files) tolva_receive_options_add_file(opts, f.c_str());
  } else if (!args.socket.empty()) {
    tolva_receive_options_set_gateway(opts);
  }
  if (!args.url.empty()) {
    tolva_receive_options_set_url(opts, args.url.c_str());
    tolva_receive_options_set_connections(opts, args.connections);
    if (!args.limit_rate.empty())
      tolva_receive_options_set_rate_limit(opts, parse_rate(args.limit_rate).value_or(0));
    tolva_receive_options_set_stall_timeout(opts, args.stall_timeout);
  }

  for (const std::string &t : args.trust) tolva_receive_options_add_trusted_key(opts, t.c_str());
  if (!args.trust_dir.empty()) tolva_receive_options_set_trust_dir(opts, args.trust_dir.c_str());
  tolva_receive_options_set_allow_unsigned(opts, args.allow_unsigned ? 1 : 0);

  // The callbacks get the address of view, so it has to live until tolva_receive_run returns.
  // --quiet turns off the terminal display but not the lines on progress_fd.
  View view(!args.quiet && ::isatty(STDERR_FILENO) ? STDERR_FILENO : -1, args.progress_fd);
  tolva_receive_options_set_progress(opts, on_progress, &view);
  tolva_receive_options_set_events(opts, on_event, &view);
  tolva_receive_options_set_cancel(opts, on_cancel, &view);

  std::unique_ptr<tolva_receive_result, ResultFree> r(tolva_receive_run(opts));
  if (!r) throw Failure("out of memory");
  // Worked out before the messages are printed because each error line on the descriptor carries
  // the exit status.
  const int status = exit_status(tolva_receive_result_class(r.get()));
  view.progress.clear();
  // One problem a line.
  std::string message = tolva_receive_result_message(r.get());
  // min() turns "no newline found" into the end of the text. "a\nb" gives "a" and "b", a trailing
  // newline adds no empty line, and an empty message prints nothing.
  for (size_t at = 0; at < message.size();) {
    const size_t nl = std::min(message.find('\n', at), message.size());
    const std::string line = message.substr(at, nl - at);
    std::fprintf(stderr, "tolva: %s\n", line.c_str());
    view.progress.error(status, line);
    at = nl + 1;
  }
  view.progress.done(status);
  if (!args.quiet) {
    const ProgressFigures &f = view.progress.figures();
    // At least a millisecond, so that the rate below never divides by zero: 500 bytes in 0 s are
    // shown as 500000 bytes per second.
    const double secs = std::max(f.seconds, 1e-3);
    const uint64_t fetched = tolva_receive_result_bytes(r.get());
    std::printf("%s %s in %s (%s/s); %u of %u segments complete%s\n",
                status == kOk ? "Fetched" : status == kResumable ? "Stopped after" : "Failed after",
                human_bytes(fetched).c_str(),
                human_duration(secs).c_str(),
                human_bytes(static_cast<uint64_t>(static_cast<double>(fetched) / secs)).c_str(),
                tolva_receive_result_complete(r.get()), tolva_receive_result_segments(r.get()),
                status == kOk ? " and verified" : "");
    std::fflush(stdout);
  }
  return status;
}

}  // namespace tolva_cli

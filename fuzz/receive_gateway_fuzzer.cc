// The receive library fed a gateway's bytes: the input is everything the
// gateway side of the channel says (welcome, TOC, blocks, end), waiting in
// a socket pair before the method starts; the run receives into a scratch
// target. Whatever arrives, the run ends with one of the documented result
// classes, writes nothing outside its target and work directory, and
// leaves no link, special file or stray directory in the target.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <tolva/receive.h>
#include <tolva/stream.h>
#include <zel/channel.h>

namespace {

namespace fs = std::filesystem;

struct World {
  fs::path root, target, work;

  World() {
    char pattern[] = "/tmp/receive_gateway_fuzz.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    root = pattern;
    target = root / "target";
    work = root / "work";
    ::setenv("ZEL_WORK_DIR", work.c_str(), 1);
    ::setenv("ZEL_GATEWAY_TIMEOUT", "1000", 1);
    ::unsetenv("ZEL_GATEWAY_SOCKET");
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void reset() const {
    std::error_code ec;
    fs::remove_all(target, ec);
    fs::remove_all(work, ec);
    fs::create_directories(work);
  }

  // The scratch root holds the target and the work directory alone; the
  // target holds regular files and the directories above them, its own
  // partial area, and no link nor anything else.
  void check_files() const {
    size_t entries = 0;
    for (const auto &e : fs::directory_iterator(root)) {
      if (e.path() != target && e.path() != work) std::abort();
      ++entries;
    }
    if (entries > 2) std::abort();
    std::error_code ec;
    if (!fs::exists(target, ec)) return;
    if (fs::is_symlink(fs::symlink_status(target))) std::abort();
    for (auto it = fs::recursive_directory_iterator(target); it != fs::end(it); ++it) {
      const fs::file_status st = it->symlink_status();
      if (fs::is_symlink(st)) std::abort();
      if (fs::is_directory(st)) {
        const bool partial = it->path() == target / ".partial";
        if (!partial && fs::is_empty(it->path())) std::abort();  // planted, holds nothing
        continue;
      }
      if (!fs::is_regular_file(st)) std::abort();
    }
  }
};

World &world() {
  static World w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Everything waits in the socket before the run: inputs stay below its
  // buffer.
  if (size > 65536) return 0;
  World &w = world();
  w.reset();

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::send(sv[1], data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  ::shutdown(sv[1], SHUT_WR);
  ::setenv("ZEL_GATEWAY_FD", std::to_string(sv[0]).c_str(), 1);

  tolva_receive_options *o = tolva_receive_options_new();
  tolva_receive_options_set_target(o, w.target.c_str());
  StreamKey *key = stream_key_new(STREAM_KIND_GATEWAY, 1, "f1");
  tolva_receive_options_set_key(o, key);
  stream_key_delete(key);
  tolva_receive_result *r = tolva_receive_run(o);
  tolva_receive_options_free(o);
  if (r == nullptr) std::abort();
  const int klass = tolva_receive_result_class(r);
  const char *text = tolva_receive_result_message(r);
  if (klass < TOLVA_RECEIVE_COMPLETE || klass > TOLVA_RECEIVE_VERIFY_FAILED) std::abort();
  if (text == nullptr) std::abort();
  if (klass != TOLVA_RECEIVE_COMPLETE && text[0] == '\0') std::abort();  // a failure says why
  if (tolva_receive_result_complete(r) > tolva_receive_result_segments(r)) std::abort();
  if (klass == TOLVA_RECEIVE_COMPLETE &&
      tolva_receive_result_complete(r) != tolva_receive_result_segments(r))
    std::abort();
  if (tolva_receive_result_bytes(r) > size) std::abort();  // more than the gateway sent
  tolva_receive_result_free(r);

  // The next input gets a channel of its own.
  if (rt_session_id() != 0) rt_iom_close(rt_ipc_handle());
  if (::getenv("ZEL_GATEWAY_FD") != nullptr) {
    ::unsetenv("ZEL_GATEWAY_FD");
    ::close(sv[0]);  // never taken
  }
  ::close(sv[1]);
  w.check_files();
  return 0;
}

// tolva receive: fetches a distribution into a target directory through a
// net stream (from a gateway, a depot, the depots of "remote.dir", CD-ROM
// roots or a list of files), resuming every segment from what is already
// on disk and verifying each one against its checksum.
//
// It is written as any endpoint method would be, on the public interface
// only: open the stream from its key, hand it the table of contents with
// each segment's resume offset, read until the end, write each block at its
// segment's offset, report errors through the stream, close, and finish
// the status file once everything is there.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <span>

#include <zel/channel.h>

#include "common.h"
#include "progress.h"
#include "receive.h"

namespace tolva_cli {
namespace {

volatile sig_atomic_t g_signal = 0;

extern "C" void on_signal(int number) { g_signal = number; }

// SIGINT, SIGTERM and SIGHUP end the receive between two blocks, so that
// the stream is closed and the status file says what happened. No
// SA_RESTART: a read waiting for the gateway returns at once.
class SignalGuard {
 public:
  SignalGuard() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &sa, &old_[i]);
    // A progress descriptor whose reader went away must not kill us.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_pipe_);
  }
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

struct KeyDelete {
  void operator()(StreamKey *key) const noexcept { stream_key_delete(key); }
};
using Key = std::unique_ptr<StreamKey, KeyDelete>;

// A heap PropertiesList (a clone, or decoded): contents, then the record.
struct ListDelete {
  void operator()(PropertiesList *list) const noexcept {
    properties_list_delete(list);
    rt_free(list);
  }
};
using OwnedList = std::unique_ptr<PropertiesList, ListDelete>;

// A stream closed on every path; close() reports a failure to save the
// status file, the destructor (on an error path) drops it.
class Stream {
 public:
  explicit Stream(net_stream *s) : s_(s) {}
  ~Stream() {
    if (s_ == nullptr) return;
    try {
      net_stream_close(s_);
    } catch (...) {
    }
  }
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;
  net_stream *get() const { return s_; }
  void close() {
    net_stream *s = s_;
    s_ = nullptr;
    net_stream_close(s);
  }

 private:
  net_stream *s_;
};

// A block handed out by a read, given back on every path.
class Block {
 public:
  Block(net_stream *s, char *data) : s_(s), data_(data) {}
  ~Block() {
    if (data_ != nullptr) net_stream_free_buffer(s_, data_);
  }
  Block(const Block &) = delete;
  Block &operator=(const Block &) = delete;

 private:
  net_stream *s_;
  char *data_;
};

// A failed gateway read, for people: the channel's own results, else the
// error status the gateway replied with.
std::string gateway_failure(int32_t result) {
  static constexpr struct {
    int32_t result;
    const char *text;
  } kChannel[] = {{RT_CHANNEL_NO_GATEWAY, "no gateway is configured or reachable"},
                  {RT_CHANNEL_CLOSED, "the gateway closed the connection"},
                  {RT_CHANNEL_TIMEOUT, "the gateway stayed silent too long"},
                  {RT_CHANNEL_PROTOCOL, "the gateway sent a malformed frame"},
                  {RT_CHANNEL_IO, "the connection to the gateway failed"}};
  for (const auto &c : kChannel)
    if (c.result == result) return std::string(c.text) + " (result " + std::to_string(result) + ")";
  return "the gateway replied with error status " + std::to_string(-result);
}

bool is_file_kind(int32_t kind) { return kind == STREAM_KIND_FILE || kind >= STREAM_KIND_CDROM; }

std::span<Properties> entries_of(PropertiesList *list) {
  if (list == nullptr || list->length == 0) return {};
  return {static_cast<Properties *>(list->buffer), list->length};
}

// A key as the framework hands one out: kind, reserved 0, progress 1, text.
Key make_key(int32_t kind, const std::string &text) {
  auto *key = static_cast<StreamKey *>(rt_calloc(1, sizeof(StreamKey)));
  key->length = static_cast<uint32_t>(text.size() + 4);
  auto *octets = static_cast<uint8_t *>(rt_calloc(key->length, 1));
  octets[0] = static_cast<uint8_t>(kind);
  octets[2] = 1;
  std::memcpy(octets + 3, text.data(), text.size());
  key->buffer = octets;
  return Key(key);
}

// The distribution id a key carries: its text up to the first comma (a
// gateway's key text is the id alone).
std::string key_id(const StreamKey *key) {
  if (key == nullptr || key->length < 4) return {};
  const auto *octets = static_cast<const char *>(key->buffer);
  std::string_view text(octets + 3, strnlen(octets + 3, key->length - 3));
  return std::string(text.substr(0, text.find(',')));
}

// The table of contents a gateway serves.
OwnedList gateway_toc() {
  rt_OctetList octets{};
  const int32_t rc = rt_dist_toc(&octets);
  if (rc < 0)
    throw Failure("the gateway handed over no table of contents (result " + std::to_string(rc) +
                  "); is it running? (--socket PATH, or ZEL_GATEWAY_SOCKET)");
  struct Release {
    rt_OctetList &o;
    ~Release() { rt_free_generic(&o, &rt_tc_OctetList); }
  } release{octets};
  OwnedList list(static_cast<PropertiesList *>(rt_calloc(1, sizeof(PropertiesList))));
  properties_decode(&TC_ZEL_Tolva2__sequence_Properties_PropertiesList, octets.buffer,
                    octets.length, list.get());
  return list;
}

std::vector<Segment> segments_of(PropertiesList *toc) {
  std::vector<Segment> out;
  std::map<std::string, size_t> names;
  for (Properties &e : entries_of(toc)) {
    Segment s;
    s.id = properties_get_string(&e, SEGMENT_ID_KEY);
    s.version = properties_get_string(&e, SEGMENT_VERSION_KEY);
    const int32_t size = properties_get_long(&e, SEGMENT_SIZE_KEY);
    if (size < 0)
      throw Failure("segment " + s.id + ": size " + std::to_string(size) + " is negative");
    s.size = static_cast<uint64_t>(size);
    const char *location = properties_get_string2(&e, SEGMENT_LOCATION_KEY, nullptr);
    s.name = std::string(base_name(location != nullptr ? location : s.id.c_str()));
    if (!valid_segment_name(s.name))
      throw Failure("segment " + s.id + ": " + quote(s.name) +
                    " cannot be a file name in the target directory");
    if (!names.emplace(s.name, out.size()).second)
      throw Failure("segments " + out[names[s.name]].id + " and " + s.id +
                    " would both be stored as " + s.name);
    if (const rt_OctetList *sum = properties_get_OctetList2(&e, SEGMENT_CHECKSUM_KEY, nullptr)) {
      // Only SHA-256 is known; a checksum of another length cannot be
      // checked, and data that cannot be checked is not received as if it
      // had been.
      if (sum->length != std::tuple_size_v<Digest>)
        throw Failure("segment " + s.id + ": its checksum has " + std::to_string(sum->length) +
                      " bytes; only SHA-256 checksums (32 bytes) can be verified");
      Digest d{};
      std::memcpy(d.data(), sum->buffer, d.size());
      s.checksum = d;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Everything one run needs.
struct Run {
  const ReceiveArgs &args;
  std::vector<Segment> segments;
  // After the segments: its hashing thread stops before their digests go.
  Target target;
  Progress progress;
  int32_t kind = 0;
  std::string id;
  std::vector<std::string> problems;  // shown at the end, each one line
  bool mismatch = false;
  bool interrupted = false;
  size_t verified = 0;

  Run(const ReceiveArgs &a, int terminal)
      : args(a), target(a.target), progress(terminal, a.progress_fd) {}

  void note(const std::string &text) {
    progress.clear();
    std::fprintf(stderr, "tolva: note: %s\n", text.c_str());
  }

  // A segment holds all its bytes: verify it and move it into place.
  void complete(net_stream *stream, Segment &s) {
    std::string why;
    if (target.finish(s, why)) {
      ++verified;
      progress.segment("verified", s.size, s.size, s.name);
      return;
    }
    progress.segment("mismatch", s.size, 0, s.name);
    progress.retract(s.size);
    s.failed = true;
    mismatch = true;
    problems.push_back(why + "; it was not kept, the next run fetches it again");
    net_stream_set_status(stream, why.c_str());
  }

  // Writes count bytes into segment s, as far as it reaches; returns what
  // did not fit.
  size_t deliver(net_stream *stream, Segment &s, const uint8_t *data, size_t count) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(count, s.size - s.offset));
    if (take > 0) {
      target.write(s, data, take);
      progress.advance(take, s.name);
    }
    if (s.offset == s.size && !s.complete) complete(stream, s);
    return count - take;
  }
};

// The data files a kind 4 stream reads: each given file is the segment
// whose stored name or id is its base name.
std::string attach_files(Run &run, PropertiesList *modified) {
  std::string text = run.id;
  std::vector<bool> given(run.segments.size());
  auto entries = entries_of(modified);
  for (const std::string &path : run.args.files) {
    if (path.find(',') != std::string::npos)
      throw Failure(path + ": a path in a stream key cannot hold a comma");
    const std::string_view base = base_name(path);
    size_t i = 0;
    while (i < run.segments.size() && run.segments[i].name != base && run.segments[i].id != base)
      ++i;
    if (i == run.segments.size())
      throw Failure(path + ": no segment of the table of contents is called " +
                    std::string(base));
    if (given[i]) throw Failure(path + ": a second file for segment " + run.segments[i].id);
    given[i] = true;
    properties_put_string_dup(&entries[i], SEGMENT_DATA_PATH_KEY, path.c_str());
    text += "," + path;
  }
  for (size_t i = 0; i < run.segments.size(); ++i)
    if (!given[i] && !run.segments[i].complete)
      throw Failure("no file given for segment " + run.segments[i].id + " (" +
                    run.segments[i].name + ")");
  return text;
}

// Where the stream found each segment's data file (its copy of the TOC,
// in the same order), checked against the table of contents' sizes before
// anything is read: a file of another size is not this segment's data.
std::map<std::string, size_t> data_paths(Run &run, net_stream *stream) {
  std::map<std::string, size_t> paths;
  auto entries = entries_of(stream->toc_list);
  for (size_t i = 0; i < entries.size() && i < run.segments.size(); ++i) {
    const Segment &s = run.segments[i];
    const char *path = properties_get_string2(&entries[i], SEGMENT_DATA_PATH_KEY, nullptr);
    if (path == nullptr || s.complete) continue;
    struct stat st {};
    if (::stat(path, &st) == 0 && static_cast<uint64_t>(st.st_size) != s.size)
      throw Failure("segment " + s.id + ": its data file " + std::string(path) + " holds " +
                    std::to_string(st.st_size) + " bytes, the table of contents says " +
                    std::to_string(s.size));
    paths.emplace(path, i);
  }
  return paths;
}

// Reads the whole stream. Returns the exit status of the reading.
int read_all(Run &run, net_stream *stream) {
  const bool files = is_file_kind(stream->kind);
  std::map<std::string, size_t> paths;
  if (files) paths = data_paths(run, stream);
  size_t cursor = 0;  // gateway: the segment the data is for
  auto skip_complete = [&] {
    while (cursor < run.segments.size() &&
           (run.segments[cursor].complete || run.segments[cursor].failed))
      ++cursor;
  };
  skip_complete();
  // The record of the file being read can be made again at the address of
  // the last one: the path tells them apart.
  std::string last_path;
  size_t last_index = 0;
  for (;;) {
    if (g_signal != 0) {
      run.interrupted = true;
      run.problems.push_back(std::string("interrupted by ") + strsignal(g_signal) +
                             "; run again to resume");
      return kResumable;
    }
    char *data = nullptr;
    const int32_t n = net_stream_read(stream, &data);
    Block block(stream, n > 0 ? data : nullptr);
    if (n < 0) {
      run.interrupted = true;
      run.problems.push_back(g_signal != 0 ? std::string("interrupted by ") +
                                                 strsignal(g_signal) + "; run again to resume"
                                           : gateway_failure(n) + "; run again to resume");
      return kResumable;
    }
    if (n == 0) {
      if (!files) break;
      const auto *list = static_cast<const file_list *>(stream->source);
      if (list == nullptr || (list->cursor == nullptr && list->current_file == nullptr)) break;
      continue;
    }
    const auto *bytes = reinterpret_cast<const uint8_t *>(data);
    size_t count = static_cast<size_t>(n);
    if (files) {
      const auto *list = static_cast<const file_list *>(stream->source);
      const file *f = list != nullptr ? list->current_file : nullptr;
      if (f == nullptr) throw Failure("the stream handed out data without a file being read");
      if (last_path != f->path) {
        const auto it = paths.find(f->path);
        if (it == paths.end())
          throw Failure(std::string("the stream read ") + f->path +
                        ", which is no segment's data file");
        last_path = f->path;
        last_index = it->second;
      }
      Segment &s = run.segments[last_index];
      if (run.deliver(stream, s, bytes, count) > 0)
        throw Failure("segment " + s.id + ": its data file " + f->path + " holds more than " +
                      std::to_string(s.size) + " bytes");
      continue;
    }
    // Gateway data: every incomplete segment from its offset, in order.
    while (count > 0) {
      skip_complete();
      if (cursor == run.segments.size())
        throw Failure("the gateway sent more data than the table of contents holds");
      Segment &s = run.segments[cursor];
      const size_t left = run.deliver(stream, s, bytes, count);
      bytes += count - left;
      count = left;
    }
  }
  for (Segment &s : run.segments) {
    if (s.complete || s.failed || s.offset == s.size) continue;
    run.interrupted = true;
    run.problems.push_back("segment " + s.id + " (" + s.name + ") ended at " +
                           std::to_string(s.offset) + " of " + std::to_string(s.size) +
                           " bytes; run again to resume");
  }
  return run.interrupted ? kResumable : kOk;
}

// Chooses the source: an option, else the gateway that started us.
Key source_key(const ReceiveArgs &args, const std::string &id, int32_t &kind) {
  auto need_id = [&] {
    if (id.empty())
      throw Failure("the distribution id is needed: --toc FILE holding \"id\", or --id ID");
  };
  if (!args.depot.empty()) {
    need_id();
    kind = STREAM_KIND_DEPOT_DIR;
    return make_key(kind, id + "," + args.depot);
  }
  if (args.remote || args.remote_cdrom) {
    need_id();
    kind = args.remote ? STREAM_KIND_DEPOT : STREAM_KIND_DEPOT_CDROM;
    return make_key(kind, id);
  }
  if (args.cdrom) {
    need_id();
    kind = STREAM_KIND_CDROM;
    return make_key(kind, id);
  }
  if (!args.socket.empty() || os_getenv("ZEL_GATEWAY_SOCKET") != nullptr) {
    need_id();
    kind = STREAM_KIND_GATEWAY;
    return make_key(kind, id);
  }
  throw Failure(
      "no source: run under a gateway (tolva gateway serve DIST -- tolva receive TARGET), or "
      "give --socket, --depot, --remote, --remote-cdrom, --cdrom or --files");
}

int receive_run(const ReceiveArgs &args) {
  if (!args.socket.empty()) ::setenv("ZEL_GATEWAY_SOCKET", args.socket.c_str(), 1);
  if (!args.datdir.empty()) ::setenv("PXO_DATDIR", args.datdir.c_str(), 1);
  if (!args.cdrom_roots.empty()) ::setenv("TOLVA_CDROM_ROOTS", args.cdrom_roots.c_str(), 1);

  const bool explicit_source = !args.depot.empty() || args.remote || args.remote_cdrom ||
                               args.cdrom || !args.files.empty() || !args.socket.empty();
  // A gateway that started this method hands over the key.
  Key key(explicit_source ? nullptr : reinterpret_cast<StreamKey *>(rt_stream_key()));

  // The table of contents: a file, or the gateway's own.
  List toc_file;
  PropertiesList *toc = nullptr;
  OwnedList from_gateway;
  std::string id = args.id;
  if (!args.toc.empty()) {
    properties_load_without_len(toc_file.get(), args.toc.c_str());
    if (id.empty())
      if (const char *s = properties_get_string2(toc_file.get(), MESSAGE_ID_KEY, nullptr)) id = s;
    toc = properties_get_properties_list(toc_file.get(), JOB_TOC_KEY);
  }
  if (id.empty() && key) id = key_id(key.get());

  int32_t kind = 0;
  if (key) {
    kind = static_cast<const uint8_t *>(key->buffer)[0];
  } else if (!args.files.empty()) {
    kind = STREAM_KIND_FILE;
    if (id.empty())
      throw Failure("the distribution id is needed: --toc FILE holding \"id\", or --id ID");
  } else {
    key = source_key(args, id, kind);
  }
  if (toc == nullptr) {
    if (kind != STREAM_KIND_GATEWAY)
      throw Failure("a table of contents is needed: --toc FILE (the toc file of a distribution)");
    from_gateway = gateway_toc();
    toc = from_gateway.get();
  }

  Run run(args, !args.quiet && ::isatty(STDERR_FILENO) ? STDERR_FILENO : -1);
  run.kind = kind;
  run.id = id;
  run.segments = segments_of(toc);

  // What is on disk decides every segment's offset.
  static constexpr const char *kStates[] = {"new", "kept", "resumed", "refetch"};
  std::vector<const char *> states;
  for (Segment &s : run.segments) {
    std::string note;
    states.push_back(kStates[static_cast<int>(run.target.survey(s, note))]);
    if (!note.empty()) run.note(note);
  }
  // Segments that hold all their bytes already (an empty one, or one whose
  // last run stopped before the move) are finished now.
  std::vector<bool> finished_now(run.segments.size());
  for (size_t i = 0; i < run.segments.size(); ++i) {
    Segment &s = run.segments[i];
    if (s.complete || s.offset != s.size) continue;
    std::string why;
    if (run.target.finish(s, why)) {
      ++run.verified;
      finished_now[i] = true;
    } else {
      run.note(why + "; fetching it again");
      states[i] = kStates[static_cast<int>(Found::kRefetch)];
    }
  }
  uint64_t total = 0, have = 0;
  for (const Segment &s : run.segments) {
    total += s.size;
    have += s.offset;
  }
  run.progress.start(id, total, have, run.segments.size());
  for (size_t i = 0; i < run.segments.size(); ++i) {
    const Segment &s = run.segments[i];
    run.progress.segment(states[i], s.size, finished_now[i] ? 0 : s.offset, s.name);
    if (finished_now[i]) run.progress.segment("verified", s.size, s.size, s.name);
  }

  OwnedList modified(properties_list_clone(toc));
  {
    auto entries = entries_of(modified.get());
    for (size_t i = 0; i < run.segments.size(); ++i)
      properties_put_long_dup(&entries[i], SEGMENT_OFFSET_KEY,
                              static_cast<int32_t>(run.segments[i].offset));
  }
  if (kind == STREAM_KIND_FILE && !key) {
    const std::string text = attach_files(run, modified.get());
    // The key text is the name and the paths joined by commas; one joined
    // argument gives the same octets as one argument per path.
    key.reset(reinterpret_cast<StreamKey *>(file_stream_key_new(1, 1, text.c_str())));
  }

  Stream stream(net_stream_open(key.get()));
  if (stream.get() == nullptr)
    throw Failure("the stream key names kind " + std::to_string(kind) +
                  ", which cannot be read");
  int status = kOk;
  try {
    net_stream_save_modified_toc(stream.get(), modified.get());
    status = read_all(run, stream.get());
  } catch (const zel::Exception &e) {
    run.problems.push_back(error_line(e));
    status = kFailed;
  } catch (const Failure &e) {
    run.problems.push_back(e.what());
    status = kFailed;
  }
  if (status != kFailed && run.mismatch) status = kDataError;
  // Reporting and closing write the status file, which can fail too; the
  // same failure is told once.
  auto attempt = [&](auto &&step) {
    std::string problem;
    try {
      step();
      return;
    } catch (const zel::Exception &e) {
      problem = error_line(e);
    } catch (const Failure &e) {
      problem = e.what();
    }
    status = kFailed;
    if (std::find(run.problems.begin(), run.problems.end(), problem) == run.problems.end())
      run.problems.push_back(problem);
  };
  if (status != kOk && !run.mismatch && !run.problems.empty())
    attempt([&] { net_stream_set_status(stream.get(), run.problems.front().c_str()); });
  attempt([&] { stream.close(); });
  run.progress.clear();
  for (const std::string &p : run.problems) {
    std::fprintf(stderr, "tolva: %s\n", p.c_str());
    run.progress.error(status, p);
  }
  if (status == kOk) {
    // The status file takes its finished name only when every segment is
    // there and verified.
    if (mstat *m = mstat_new(id.c_str(), 0)) {
      mstat_done(m);
      mstat_free(m);
    }
  }
  run.progress.done(status);
  if (!args.quiet) {
    const ProgressFigures &f = run.progress.figures();
    const double secs = std::max(f.seconds, 1e-3);
    std::printf("%s %s in %s (%s/s); %zu of %zu segments complete%s\n",
                status == kOk ? "Fetched" : "Stopped after", human_bytes(f.fetched).c_str(),
                human_duration(secs).c_str(),
                human_bytes(static_cast<uint64_t>(static_cast<double>(f.fetched) / secs)).c_str(),
                static_cast<size_t>(std::count_if(run.segments.begin(), run.segments.end(),
                                                  [](const Segment &s) { return s.complete; })),
                run.segments.size(), status == kOk ? " and verified" : "");
    std::fflush(stdout);
  }
  return status;
}

}  // namespace

int receive(const ReceiveArgs &args) {
  SignalGuard signals;
  // Failures before the stream is open (a bad table of contents, no
  // source) reach the progress descriptor too.
  auto report = [&](const std::string &line) {
    std::fprintf(stderr, "tolva: %s\n", line.c_str());
    if (args.progress_fd >= 0) {
      Progress p(-1, args.progress_fd);
      p.error(kFailed, line);
      p.done(kFailed);
    }
    return kFailed;
  };
  try {
    return receive_run(args);
  } catch (const zel::Exception &e) {
    return report(error_line(e));
  } catch (const Failure &e) {
    return report(e.what());
  }
}

}  // namespace tolva_cli

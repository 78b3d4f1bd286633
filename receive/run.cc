// One receive: plan offsets from disk, check everything that can be checked
// before the first byte, read the source, write each piece at its offset,
// verify every complete segment and move it into place, and finish the
// status file.
#include <sys/stat.h>

#include <tolva/records.h>
#include <tolva/status.h>
#include <zel/channel.h>
#include <zel/except.h>
#include <zel/memory.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <chrono>
#include <exception>
#include <functional>
#include <utility>

#include "properties/owned_list.h"
#include "receive/failure.h"
#include "receive/guard.h"
#include "receive/hasher.h"
#include "receive/http_source.h"
#include "receive/join.h"
#include "receive/lander.h"
#include "receive/lookahead.h"
#include "receive/ordered_source.h"
#include "receive/options.h"
#include "receive/plan.h"
#include "receive/run.h"
#include "receive/source.h"
#include "receive/trust.h"

namespace tolva::receive {
namespace {

using Clock = std::chrono::steady_clock;
// Progress at most this often, besides each segment's end: a few times a
// second is enough for a person and costs nothing against the data path.
constexpr auto kProgressInterval = std::chrono::milliseconds(200);
// Bytes handed to the hashing thread and not hashed yet, at most: a few of
// the gateway's largest blocks.
constexpr size_t kHashQueue = 4 << 20;
// A segment's digest state is saved beside its partial file after this
// many more bytes (and when a run stops): a run killed outright hashes at
// most this much again when it resumes. The hashing thread takes the state
// when it gets there; nothing waits for it.
constexpr uint64_t kStateInterval = 32ull << 20;
// Bytes of segments that arrived whole waiting to land, at most, and the
// threads that land them: three make 20,000 small files in one directory
// about a sixth faster than one (measured end to end), more gain nothing
// (the directory's insert is one at a time).
constexpr size_t kLandQueue = 4 << 20;
constexpr size_t kLandThreads = 4;
// From this many new files in the target directory on, their names are
// looked up ahead of the landing (lookahead.h).
constexpr size_t kLookaheadFrom = 256;

const char *kResume = "; run again to resume";
// The library's message for a segment no lookup found.
constexpr int kNotFound = 182;

std::string library_error(const zel::Exception &e) {
  std::string text = e.what();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (e.number() == 0) return "error: " + text;
  return "error " + std::to_string(e.number()) + ": " + text;
}

using List = tolva::OwnedList;

// What the hashing thread holds, as far as the receiving thread knows: the
// tokens it was handed and has not given back, and whether data went to it
// after the last token (a piece of a block whose last piece is still to
// come). While it holds anything, a block must go back through it.
struct HashQueue {
  size_t tokens = 0;
  bool untracked = false;
  bool busy() const { return tokens > 0 || untracked; }
  void token() {
    ++tokens;
    untracked = false;
  }
};

class Run {
 public:
  Run(const tolva_receive_options &o, tolva_receive_result &r) : o_(o), r_(r) {}
  ~Run() {
    lander_.reset();
    lookahead_.reset();
    // No digest state is saved once the locks are gone.
    if (target_) target_->wait_saved();
    // A target holds no empty partial area once the run is over.
    id_lock_.reset();
    lock_.reset();
    if (target_) target_->tidy();
  }
  Run(const Run &) = delete;
  Run &operator=(const Run &) = delete;

  void go();

 private:
  Key choose_key();
  PropertiesList *load_toc(List &file, OwnedList &from_gateway);
  std::string attach_files(PropertiesList *table);
  std::string depot_files(PropertiesList *table);
  void check_data_files(const Source &source);
  void plan_parts();
  void prepare();
  void receive(Source &source);
  void deliver(Source &source, Piece &piece);
  void restart(Segment &s);
  void give_back_hashed(Source &source);
  void complete(Source &source, Segment &s, bool hashing);
  void finish(Source &source, Segment &s);
  void land(Source &source, Segment &s, const Piece &piece);
  void take_landed(Source &source, bool wait);
  void settled(Source &source, Segment &s, bool verified, const std::string &why);
  void event(int kind, const Segment &s, const char *text = nullptr);
  std::string lookup_place() const;
  void progress(int phase, const Segment *current, bool force);
  void end(Source *source, int klass, const std::string &why);

  const tolva_receive_options &o_;
  tolva_receive_result &r_;
  std::string id_;
  int32_t kind_ = 0;
  std::vector<Segment> segments_;
  std::vector<JoinGroup> groups_;
  std::vector<Found> found_;
  std::vector<std::string> notes_;
  std::unique_ptr<Target> target_;
  // After the segments it lands and the target: it stops before they go.
  std::unique_ptr<Lander> lander_;
  std::unique_ptr<Lookahead> lookahead_;
  std::vector<const Segment *> landed_;
  std::unique_ptr<TargetLock> lock_;
  std::unique_ptr<IdLock> id_lock_;
  uint64_t total_ = 0, have_ = 0;
  Clock::time_point last_progress_{};
  bool mismatch_ = false;
  std::vector<std::string> problems_;
  // After the segments: its thread stops before their digests go.
  std::unique_ptr<Hasher> hasher_;
  std::vector<void *> hashed_;
  HashQueue queued_;
  // Segments whose last piece is with the hasher, in the order they ended:
  // each is finished when its marker comes back from the hasher, after
  // everything queued before it. The markers' addresses are the tokens.
  struct Ending {
    size_t index;
  };
  std::deque<Ending> ending_;
  std::vector<size_t> ended_;
  // Checkpoints of a segment's digest state queued with the hasher, which
  // fills in the state when it gets there, so that the receive never waits
  // for it to catch up. The same kind of tokens; a segment sent again from
  // its first byte voids its own (kVoid).
  struct Checkpoint {
    size_t index;
    uint64_t at;
    std::string state;
  };
  static constexpr size_t kVoid = SIZE_MAX;
  std::deque<Checkpoint> checkpoints_;
  void checkpoint(Segment &s);
};

// A block handed over with a piece, given back on every path unless the
// hasher took it. Earlier pieces of the block may still wait to be hashed:
// then it goes back through the hasher, after them.
class Held {
 public:
  Held(Source &source, Hasher *hasher, HashQueue &queued, void *block)
      : source_(source), hasher_(hasher), queued_(queued), block_(block) {}
  ~Held() {
    if (block_ == nullptr) return;
    if (hasher_ != nullptr && queued_.busy()) {
      hasher_->pass(block_);
      queued_.token();
    } else {
      source_.give_back(block_);
    }
  }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;
  void *release() { return std::exchange(block_, nullptr); }

 private:
  Source &source_;
  Hasher *hasher_;
  HashQueue &queued_;
  void *block_;
};

void Run::event(int kind, const Segment &s, const char *text) {
  if (o_.events == nullptr) return;
  tolva_receive_segment_event e{};
  e.size = sizeof e;
  e.kind = kind;
  e.index = s.index;
  e.id = s.id.c_str();
  e.name = s.name.c_str();
  e.segment_size = s.size;
  e.offset = s.offset;
  e.text = text;
  o_.events(&e, o_.events_user);
}

void Run::progress(int phase, const Segment *current, bool force) {
  if (o_.progress == nullptr) return;
  const auto now = Clock::now();
  if (!force && now - last_progress_ < kProgressInterval) return;
  last_progress_ = now;
  tolva_receive_progress p{};
  p.size = sizeof p;
  p.phase = phase;
  p.have = have_;
  p.total = total_;
  p.fetched = r_.bytes;
  p.segments = static_cast<uint32_t>(segments_.size());
  p.id = id_.c_str();
  p.segment = current != nullptr ? current->name.c_str() : nullptr;
  o_.progress(&p, o_.progress_user);
}

// Where a file source's lookup looks, for its failures.
std::string Run::lookup_place() const {
  switch (kind_) {
    case STREAM_KIND_DEPOT_DIR: return "the depot directory " + o_.depot;
    case STREAM_KIND_DEPOT: return "the depots of $PXO_DATDIR/remote.dir";
    case STREAM_KIND_DEPOT_CDROM: return "the depots of $PXO_DATDIR/remote.dir and the CD-ROM roots";
    case STREAM_KIND_CDROM: return "the CD-ROM roots";
    default: return "the files given";
  }
}

// The source the options chose, else the key the gateway started us with.
Key Run::choose_key() {
  if (!o_.url.empty()) {
    // A web server's distribution directory, after a depot when one is given.
    kind_ = o_.kind;
    return nullptr;
  }
  if (o_.has_key) {
    auto *key = static_cast<StreamKey *>(rt_calloc(1, sizeof(StreamKey)));
    key->buffer = rt_calloc(o_.key.size() + 1, 1);
    std::copy(o_.key.begin(), o_.key.end(), static_cast<uint8_t *>(key->buffer));
    key->length = static_cast<uint32_t>(o_.key.size());
    kind_ = o_.key.empty() ? 0 : o_.key[0];
    return Key(key);
  }
  if (o_.kind == 0) {
    Key key(reinterpret_cast<StreamKey *>(rt_stream_key()));
    if ((!key || key->length == 0) && std::getenv("ZEL_GATEWAY_SOCKET") != nullptr) {
      // No method key, but a gateway to connect to.
      kind_ = STREAM_KIND_GATEWAY;
      return nullptr;
    }
    if (!key || key->length == 0)
      throw Failure(Failure::kPermanent,
                    "no source: run under a gateway, or choose a gateway, a depot, the remote "
                    "depots, CD-ROM roots or files");
    kind_ = static_cast<const uint8_t *>(key->buffer)[0];
    return key;
  }
  kind_ = o_.kind;
  return nullptr;  // made once the id is known
}

PropertiesList *Run::load_toc(List &file, OwnedList &from_gateway) {
  if (!o_.toc_file.empty() || !o_.url.empty()) {
    if (!o_.url.empty())
      load_toc_text(file.get(), fetch_http_toc(o_));
    else
      properties_load_either(file.get(), o_.toc_file.c_str());
    if (id_.empty())
      if (const char *s = toc_file_id(file.get())) id_ = s;
    PropertiesList *toc = toc_file_entries(file.get());
    if (toc == nullptr)
      throw Failure(Failure::kPermanent, (o_.url.empty() ? o_.toc_file : o_.url + " toc") + " holds no table of contents (\"" +
                                             std::string(JOB_TOC_KEY) + "\")");
    return toc;
  }
  if (kind_ != STREAM_KIND_GATEWAY)
    throw Failure(Failure::kPermanent,
                  "a table of contents is needed: the toc file of the distribution");
  from_gateway = gateway_toc();
  return from_gateway.get();
}

// The data files a kind 4 stream reads: each given file is the segment
// whose stored name or id is its base name.
std::string Run::attach_files(PropertiesList *table) {
  std::string text = id_;
  std::vector<bool> given(segments_.size());
  auto entries = entries_of(table);
  for (const std::string &path : o_.files) {
    if (path.find(',') != std::string::npos)
      throw Failure(Failure::kPermanent, path + ": a path in a stream key cannot hold a comma");
    const auto slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t i = 0;
    auto leaf = [](const std::string &name) { return name.substr(name.rfind('/') + 1); };
    while (i < segments_.size() && leaf(segments_[i].name) != base && segments_[i].id != base) ++i;
    if (i == segments_.size())
      throw Failure(Failure::kPermanent,
                    path + ": no segment of the table of contents is called " + base);
    if (given[i])
      throw Failure(Failure::kPermanent, path + ": a second file for segment " + segments_[i].id);
    given[i] = true;
    properties_put_string_dup(&entries[i], SEGMENT_DATA_PATH_KEY, path.c_str());
    text += "," + path;
  }
  for (size_t i = 0; i < segments_.size(); ++i)
    if (!given[i] && !segments_[i].complete)
      throw Failure(Failure::kPermanent, "no file given for " + label(segments_[i]));
  return text;
}

// Before HTTP, the depot: each incomplete segment whose data file the depot
// holds (DEPOT/LOCATION, as `tolva dist new --depot` lays it out) at the
// segment's size is read from there; the others are marked complete in
// table, for the HTTP source to fetch. The key text of the files.
std::string Run::depot_files(PropertiesList *table) {
  std::string text = id_;
  auto entries = entries_of(table);
  for (size_t i = 0; i < segments_.size() && i < entries.size(); ++i) {
    const Segment &s = segments_[i];
    if (s.complete) continue;
    const char *location = properties_get_string2(&entries[i], SEGMENT_LOCATION_KEY, nullptr);
    const std::string path = o_.depot + "/" + (location != nullptr ? location : s.id);
    struct stat st {};
    if (path.find(',') == std::string::npos && ::stat(path.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == s.size) {
      properties_put_string_dup(&entries[i], SEGMENT_DATA_PATH_KEY, path.c_str());
      text += "," + path;
    } else {
      properties_put_long_dup(&entries[i], SEGMENT_OFFSET_KEY, static_cast<int32_t>(s.size));
    }
  }
  return text;
}

// A data file of another size than its entry is not this segment's data:
// refused before anything is read.
void Run::check_data_files(const Source &source) {
  const std::vector<std::string> paths = source.data_files();
  for (size_t i = 0; i < paths.size() && i < segments_.size(); ++i) {
    if (paths[i].empty()) continue;
    struct stat st {};
    if (::stat(paths[i].c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) != segments_[i].size)
      throw Failure(Failure::kPermanent,
                    "segment " + segments_[i].id + ": its data file " + paths[i] + " holds " +
                        std::to_string(st.st_size) + " bytes, the table of contents says " +
                        std::to_string(segments_[i].size));
  }
}

// Where the parts of split files go: one file per group, each part at its
// place, unless an earlier run left its parts as files of their own.
void Run::plan_parts() {
  for (JoinGroup &g : groups_) {
    if (g.joined || !plan_whole(*target_, g, segments_)) continue;
    for (size_t i : g.parts) {
      found_[i] = segments_[i].offset > 0 ? Found::kResumed : Found::kNothing;
      notes_[i].clear();
    }
  }
}

// The run goes ahead: what the survey found is acted on, segments that
// hold all their bytes already are finished, and the plan is told.
void Run::prepare() {
  for (Segment &s : segments_) target_->settle(s);
  for (JoinGroup &g : groups_) settle_join(*target_, g, segments_);
  std::vector<bool> finished_now(segments_.size());
  for (size_t i = 0; i < segments_.size(); ++i) {
    Segment &s = segments_[i];
    if (s.complete || s.offset != s.size) continue;
    std::string why;
    if (target_->finish(s, why)) {
      finished_now[i] = true;
    } else {
      found_[i] = Found::kRefetch;
      notes_[i] = why + "; fetching it again";
    }
  }
  for (const Segment &s : segments_) {
    total_ += s.size;
    have_ += s.complete ? s.size : s.offset;
  }
  progress(TOLVA_RECEIVE_PHASE_START, nullptr, true);
  static constexpr int kEvent[] = {TOLVA_RECEIVE_SEGMENT_NEW, TOLVA_RECEIVE_SEGMENT_KEPT,
                                   TOLVA_RECEIVE_SEGMENT_RESUMED, TOLVA_RECEIVE_SEGMENT_REFETCH};
  for (size_t i = 0; i < segments_.size(); ++i) {
    Segment &s = segments_[i];
    if (finished_now[i]) {
      // It held all its bytes already: planned, then finished at once.
      event(kEvent[static_cast<int>(found_[i])], s);
      event(TOLVA_RECEIVE_SEGMENT_VERIFIED, s);
      event(TOLVA_RECEIVE_SEGMENT_MOVED, s);
      continue;
    }
    event(kEvent[static_cast<int>(found_[i])], s, notes_[i].empty() ? nullptr : notes_[i].c_str());
  }
  for (JoinGroup &g : groups_) join_if_complete(*target_, g, segments_);
}

// Gives back the blocks the hasher is done with, then finishes the segments
// whose hashing is complete.
void Run::give_back_hashed(Source &source) {
  if (!hasher_) return;
  hasher_->take_done(hashed_);
  ended_.clear();
  for (void *token : hashed_) {
    --queued_.tokens;
    if (!ending_.empty() && token == &ending_.front()) {
      ended_.push_back(ending_.front().index);
      ending_.pop_front();
    } else if (!checkpoints_.empty() && token == &checkpoints_.front()) {
      Checkpoint &c = checkpoints_.front();
      if (c.index != kVoid && !c.state.empty())
        (void)target_->checkpoint(segments_[c.index], std::move(c.state), c.at);
      checkpoints_.pop_front();
    } else {
      source.give_back(token);
    }
  }
  hashed_.clear();
  for (size_t i : ended_) finish(source, segments_[i]);
}

// A segment whose bytes have all arrived. Its last pieces may still wait to
// be hashed: then it is finished once they are, and the data of the next
// segments is received and written meanwhile.
void Run::complete(Source &source, Segment &s, bool hashing) {
  if (!hashing) {
    finish(source, s);
    return;
  }
  ending_.push_back({static_cast<size_t>(&s - segments_.data())});
  hasher_->pass(&ending_.back());
  queued_.token();
}

void Run::finish(Source &source, Segment &s) {
  std::string why;
  const bool verified = target_->finish(s, why);
  settled(source, s, verified, why);
}

// A segment that arrives whole in one piece, with nothing of it on disk,
// is hashed here (the hashing thread would have nothing of it to overlap
// with, and handing the piece over would cost a wake-up or two a segment)
// and goes to its place on the landing threads, which make its file while
// the next segments arrive.
void Run::land(Source &source, Segment &s, const Piece &piece) {
  have_ += piece.count;
  r_.bytes += piece.count;
  std::string why;
  if (!target_->verify_whole(s, piece.data, piece.count, why)) {
    progress(TOLVA_RECEIVE_PHASE_DATA, &s, true);
    settled(source, s, false, why);
    return;
  }
  if (!lander_) lander_ = std::make_unique<Lander>(*target_, kLandQueue, kLandThreads);
  s.landing = true;
  lander_->add(s, piece.data, piece.count);
  progress(TOLVA_RECEIVE_PHASE_DATA, &s, true);
}

// The segments in place since the last look are complete; wait: once all
// that was queued is.
void Run::take_landed(Source &source, bool wait) {
  if (!lander_) return;
  if (wait) lander_->drain();
  landed_.clear();
  std::exception_ptr failure;
  try {
    lander_->take_done(landed_);
  } catch (...) {
    // The ones in place before the failure are complete all the same.
    failure = std::current_exception();
  }
  for (const Segment *done : landed_) {
    Segment &s = segments_[static_cast<size_t>(done - segments_.data())];
    s.landing = false;
    s.offset = s.size;
    s.complete = true;
    settled(source, s, true, {});
  }
  landed_.clear();
  if (failure) std::rethrow_exception(failure);
}

// What a verified segment or a mismatch means for the run.
void Run::settled(Source &source, Segment &s, bool verified, const std::string &why) {
  if (verified) {
    event(TOLVA_RECEIVE_SEGMENT_VERIFIED, s);
    event(TOLVA_RECEIVE_SEGMENT_MOVED, s);
    for (JoinGroup &g : groups_)
      if (std::find(g.parts.begin(), g.parts.end(), static_cast<size_t>(s.index)) != g.parts.end())
        join_if_complete(*target_, g, segments_);
    return;
  }
  event(TOLVA_RECEIVE_SEGMENT_FAILED, s, why.c_str());
  have_ -= std::min(have_, s.size);
  s.failed = true;
  mismatch_ = true;
  problems_.push_back(why + "; it was not kept, the next run fetches it again");
  source.report(why);
}

// The source sends a segment again from its first byte: what is held of it
// goes, and its hash starts over once the hasher is done with it.
void Run::restart(Segment &s) {
  if (hasher_) hasher_->drain();
  for (Checkpoint &c : checkpoints_)
    if (c.index == static_cast<size_t>(&s - segments_.data())) c.index = kVoid;
  have_ -= std::min(have_, s.offset);
  target_->restart(s);
  event(TOLVA_RECEIVE_SEGMENT_REFETCH, s, "the source sends it again from its first byte");
}

void Run::deliver(Source &source, Piece &piece) {
  Held held(source, hasher_.get(), queued_, std::exchange(piece.block, nullptr));
  if (piece.index < 0 || static_cast<size_t>(piece.index) >= segments_.size())
    throw Failure(Failure::kPermanent, "the source handed out data of no segment");
  Segment &s = segments_[static_cast<size_t>(piece.index)];
  if (s.complete || s.failed || s.landing) return;
  if (piece.restart) {
    restart(s);
    return;
  }
  if (piece.offset != s.offset)
    throw Failure(Failure::kPermanent, "segment " + s.id + ": data for offset " +
                                           std::to_string(piece.offset) + " arrived at offset " +
                                           std::to_string(s.offset));
  if (piece.count > s.size - s.offset)
    throw Failure(Failure::kPermanent, "segment " + s.id + ": its source holds more than " +
                                           std::to_string(s.size) + " bytes");
  const bool first = !s.started;
  if (first) {
    s.started = true;
    event(TOLVA_RECEIVE_SEGMENT_STARTED, s, piece.origin);
  }
  const bool ends = piece.count == s.size - s.offset;
  if (first && ends && target_->can_land(s)) {
    land(source, s, piece);
    return;
  }
  target_->write(s, piece.data, piece.count);
  // A segment that arrives in one piece is hashed as it is written: the
  // thread would have nothing of it to overlap with, and handing the piece
  // over would cost a wake-up or two a segment.
  const bool hashing = s.checksum && hasher_ && !(first && ends);
  if (hashing) {
    void *token = held.release();
    hasher_->add(*s.hash, piece.data, piece.count, token);
    if (token != nullptr)
      queued_.token();
    else
      queued_.untracked = true;
  } else if (s.checksum) {
    s.hash->update(piece.data, piece.count);
  }
  if (s.checksum) s.hashed += piece.count;
  have_ += piece.count;
  r_.bytes += piece.count;
  if (s.checksum && !ends) checkpoint(s);
  progress(TOLVA_RECEIVE_PHASE_DATA, &s, ends);
  if (ends) complete(source, s, hashing);
}

// Every kStateInterval bytes hashed, counted from the last checkpoint
// asked for.
void Run::checkpoint(Segment &s) {
  const size_t index = static_cast<size_t>(&s - segments_.data());
  uint64_t last = s.pending;
  for (auto c = checkpoints_.rbegin(); c != checkpoints_.rend(); ++c)
    if (c->index == index) {
      last = std::max(last, c->at);
      break;
    }
  if (s.hashed - last < kStateInterval) return;
  if (!hasher_) {
    (void)target_->save_state(s, false);
    return;
  }
  checkpoints_.push_back({index, s.hashed, {}});
  hasher_->snapshot(*s.hash, checkpoints_.back().state, &checkpoints_.back());
  queued_.token();
}

void Run::receive(Source &source) {
  Piece piece;
  for (;;) {
    if (o_.cancel != nullptr)
      if (const char *why = o_.cancel(o_.cancel_user))
        throw Failure(Failure::kInterrupted, std::string(why));
    bool more = false;
    try {
      more = source.next(piece);
    } catch (const Failure &f) {
      // A signal that cut a read short is the caller's cancel, not the
      // connection's failure.
      if (o_.cancel != nullptr)
        if (const char *why = o_.cancel(o_.cancel_user))
          throw Failure(Failure::kInterrupted, std::string(why));
      if (dynamic_cast<const NextSegmentFailure *>(&f) != nullptr) {
        // The data comes in the table's order: the refusal is about the
        // first segment still short of its bytes.
        for (const Segment &s : segments_)
          if (!s.complete && !s.failed && !s.landing && s.offset < s.size)
            throw Failure(f.klass(), label(s) + ": " + f.what());
      }
      throw;
    }
    if (!more) break;
    deliver(source, piece);
    give_back_hashed(source);
    take_landed(source, false);
  }
  if (hasher_) {
    hasher_->drain();
    give_back_hashed(source);
  }
  take_landed(source, true);
  for (const Segment &s : segments_) {
    if (s.complete || s.failed) continue;
    throw Failure(Failure::kPermanent, label(s) + ": the source ended at " +
                                           std::to_string(s.offset) + " of " +
                                           std::to_string(s.size) + " bytes");
  }
}

void Run::end(Source *source, int klass, const std::string &why) {
  if (!why.empty()) problems_.push_back(klass == TOLVA_RECEIVE_INTERRUPTED ? why + kResume : why);
  bool hashes_sound = true;
  if (source != nullptr && hasher_) {
    // Every block the hasher holds goes back before the stream closes, and
    // the segments whose bytes all arrived are finished; one that cannot be
    // stays whole in the partial area, for the next run to finish.
    try {
      hasher_->drain();
    } catch (...) {
      hashes_sound = false;
    }
    try {
      give_back_hashed(*source);
    } catch (const zel::Exception &e) {
      problems_.push_back(library_error(e));
    } catch (const std::exception &e) {
      problems_.push_back(e.what());
    }
  }
  // What is on its way to its place lands; a failure to land it is told.
  if (source != nullptr) {
    try {
      take_landed(*source, true);
    } catch (const zel::Exception &e) {
      problems_.push_back(library_error(e));
    } catch (const std::exception &e) {
      if (std::find(problems_.begin(), problems_.end(), e.what()) == problems_.end())
        problems_.push_back(e.what());
    }
  }
  // What was hashed stays hashed for the next run.
  if (target_ && hashes_sound)
    for (Segment &s : segments_) (void)target_->save_state(s, true);
  if (klass == TOLVA_RECEIVE_COMPLETE && mismatch_) klass = TOLVA_RECEIVE_VERIFY_FAILED;
  if (klass == TOLVA_RECEIVE_INTERRUPTED && mismatch_) klass = TOLVA_RECEIVE_VERIFY_FAILED;
  r_.complete = static_cast<uint32_t>(
      std::count_if(segments_.begin(), segments_.end(), [](const Segment &s) { return s.complete; }));
  r_.segments = static_cast<uint32_t>(segments_.size());
  const bool all_there = !segments_.empty() ? r_.complete == r_.segments : klass == TOLVA_RECEIVE_COMPLETE;
  // Reporting and closing write the status file, which can fail too (a
  // full disk). Data that is complete and verified stays complete: the
  // failure is told, the class does not change.
  auto attempt = [&](auto &&step) {
    std::string problem;
    try {
      step();
      return;
    } catch (const zel::Exception &e) {
      problem = library_error(e);
    } catch (const Failure &e) {
      problem = e.what();
    }
    if (all_there) {
      problem = "every segment is complete and verified, but the status file could not be saved: " +
                problem;
    } else if (klass != TOLVA_RECEIVE_VERIFY_FAILED) {
      klass = TOLVA_RECEIVE_PERMANENT;
    }
    if (std::find(problems_.begin(), problems_.end(), problem) == problems_.end())
      problems_.push_back(problem);
  };
  if (source != nullptr) {
    if (klass != TOLVA_RECEIVE_COMPLETE && !mismatch_ && !problems_.empty())
      attempt([&] { source->report(problems_.front()); });
    attempt([&] { source->close(); });
  }
  if (all_there && klass == TOLVA_RECEIVE_COMPLETE) {
    // The status file takes its finished name only when every segment is
    // there and verified.
    attempt([&] {
      if (mstat *m = mstat_new(id_.c_str(), 0)) {
        struct Free {
          mstat *m;
          ~Free() { mstat_free(m); }
        } free_it{m};
        mstat_done(m);
      }
    });
  }
  progress(TOLVA_RECEIVE_PHASE_END, nullptr, true);
  r_.klass = klass;
  r_.message.clear();
  for (const std::string &p : problems_) {
    if (!r_.message.empty()) r_.message += "\n";
    r_.message += p;
  }
}

void Run::go() {
  if (o_.target.empty()) throw Failure(Failure::kPermanent, "no target directory given");
  id_ = o_.id;
  Key key = choose_key();
  List toc_file;
  OwnedList from_gateway;
  PropertiesList *toc = load_toc(toc_file, from_gateway);
  if (key) {
    // The key names the distribution its source serves: a table of
    // contents of another one cannot be received from it.
    const std::string served = key_id(key.get());
    if (id_.empty()) {
      id_ = served;
    } else if (!served.empty() && served != id_) {
      throw Failure(Failure::kPermanent, std::string(kind_ == STREAM_KIND_GATEWAY ? "the gateway" : "the source") +
                                             " serves distribution " + served + ", not " + id_);
    }
  }
  if (id_.empty())
    throw Failure(Failure::kPermanent,
                  "the distribution id is needed: a toc file holding \"id\", or the id itself");
  if (kind_ == STREAM_KIND_DEPOT_DIR && !o_.depot.empty()) {
    struct stat st {};
    if (::stat(o_.depot.c_str(), &st) != 0) fail_errno("cannot look in the depot directory", o_.depot);
    if (!S_ISDIR(st.st_mode))
      throw Failure(Failure::kPermanent, "the depot " + o_.depot + " is not a directory");
  }
  if (!key && o_.url.empty() && kind_ != STREAM_KIND_FILE) {
    const std::string text = kind_ == STREAM_KIND_DEPOT_DIR ? id_ + "," + o_.depot : id_;
    key.reset(stream_key_new(kind_, 1, text.c_str()));
  }
  // A list of files gets its key once the survey knows what is missing;
  // every other source exists from here on.
  std::unique_ptr<Source> source;
  if (key) source = stream_source(key.release());
  // The signature is checked on the table of contents as it arrived, before
  // anything in the target is created or changed and before the first byte.
  const Accepted accepted = check_signature(o_, id_, toc, [&]() -> Metadata {
    if (!o_.toc_file.empty())
      if (Metadata m = metadata_file(o_.toc_file + ".sig")) return m;
    if (!o_.url.empty()) return http_signed_metadata(o_);
    return source ? source->signed_metadata(id_) : std::nullopt;
  });
  r_.version = accepted.version;
  r_.key_id = accepted.key_id;

  std::vector<EntryKeys> entry_keys;
  segments_ = segments_of(toc, entry_keys);
  r_.segments = static_cast<uint32_t>(segments_.size());
  groups_ = join_groups(entries_of(toc), entry_keys, segments_);

  // A run that finishes removes the empty partial area; one that removed
  // it between our opening and our locking it is simply raced again.
  for (int attempt = 0;; ++attempt) {
    target_ = std::make_unique<Target>(o_.target);
    try {
      lock_ = std::make_unique<TargetLock>(target_->partial_fd(), target_->dir());
      break;
    } catch (const PartialAreaGone &) {
      if (attempt == 100) throw Failure(Failure::kInterrupted, target_->dir() + "/.partial keeps vanishing");
    }
  }
  id_lock_ = std::make_unique<IdLock>(check_work_dir(), id_);
  std::vector<const std::string *> fresh;
  for (Segment &s : segments_) {
    std::string note;
    found_.push_back(target_->survey(s, note));
    notes_.push_back(note);
    if (found_.back() == Found::kNothing && s.name.find('/') == std::string::npos)
      fresh.push_back(&s.name);
  }
  // While the rest of the start goes on; names of parts joined into one
  // file are looked up for nothing, at the cost of a stat each.
  if (fresh.size() >= kLookaheadFrom)
    lookahead_ = std::make_unique<Lookahead>(target_->dir_fd(), std::move(fresh));
  for (JoinGroup &g : groups_) {
    survey_joined(*target_, g, segments_);
    for (size_t i : g.parts)
      if (g.joined) {
        found_[i] = Found::kKept;
        notes_[i].clear();
      }
  }
  plan_parts();
  uint64_t needed = 0;
  for (const Segment &s : segments_)
    if (!s.complete) needed += s.size - s.offset;
  // A join of parts received as files of their own copies them once more
  // before they go.
  for (const JoinGroup &g : groups_)
    if (!g.joined && !g.file)
      for (size_t i : g.parts) needed += segments_[i].size;
  check_space(target_->partial_fd(), target_->dir(), needed);

  // The table of contents as it arrived is of no more use from here on.
  table_for_source(toc, segments_, entry_keys);
  PropertiesList *const table = toc;
  OwnedList depot_table;
  if (!o_.url.empty()) {
    source = http_source(o_, target_->partial_fd(), segments_);
    if (kind_ == STREAM_KIND_DEPOT_DIR) {
      depot_table.reset(properties_list_clone(table));
      const std::string text = depot_files(depot_table.get());
      if (text.find(',') != std::string::npos)
        source = ordered_source(stream_source(file_stream_key_new(1, 1, text.c_str())),
                                depot_table.get(), "depot", std::move(source), "http");
    }
  } else if (!source) {
    const std::string text = attach_files(table);
    source = stream_source(file_stream_key_new(1, 1, text.c_str()));
  }
  source->record_target(target_->absolute());
  if (std::any_of(segments_.begin(), segments_.end(),
                  [](const Segment &s) { return s.checksum && !s.complete; }))
    hasher_ = std::make_unique<Hasher>(kHashQueue);
  try {
    try {
      if (from_gateway && table == from_gateway.get()) {
        // Nothing reads the gateway's table after this: the stream keeps
        // it instead of a copy.
        source->begin_taking(std::move(from_gateway));
      } else {
        source->begin(table);
      }
    } catch (const zel::Exception &e) {
      // A lookup that found no data says where it looked.
      if (e.number() != kNotFound) throw;
      throw Failure(Failure::kPermanent, "the lookup in " + lookup_place() + " failed: " + library_error(e));
    }
    // Checks before the first byte: the table is final, nothing in the
    // target has changed yet.
    check_data_files(*source);
    prepare();
    receive(*source);
  } catch (const Failure &f) {
    end(source.get(), f.klass(), f.what());
    return;
  } catch (const zel::Exception &e) {
    end(source.get(), TOLVA_RECEIVE_PERMANENT, library_error(e));
    return;
  } catch (const std::exception &e) {
    end(source.get(), TOLVA_RECEIVE_PERMANENT, e.what());
    return;
  }
  end(source.get(), TOLVA_RECEIVE_COMPLETE, {});
}

}  // namespace

void run(const tolva_receive_options &options, tolva_receive_result &result) {
  Run r(options, result);
  try {
    r.go();
  } catch (const Failure &f) {
    result.klass = f.klass();
    result.message = f.klass() == Failure::kInterrupted ? std::string(f.what()) + kResume : f.what();
  } catch (const zel::Exception &e) {
    result.klass = TOLVA_RECEIVE_PERMANENT;
    result.message = library_error(e);
  } catch (const std::exception &e) {
    result.klass = TOLVA_RECEIVE_PERMANENT;
    result.message = e.what();
  }
}

}  // namespace tolva::receive

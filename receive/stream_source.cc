// A source over a net stream: the gateway (kind 2) or local files (kinds 4
// and 6 to 9). Which segment a block belongs to is the stream's answer
// (net_stream_block_segment); this file only walks the block.
#include <tolva/status.h>
#include <zel/channel.h>
#include <zel/memory.h>
#include <zel/types.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "receive/failure.h"
#include "receive/source.h"
#include "receive/trust.h"

namespace tolva::receive {
namespace {

// The range test relies on the constants from STREAM_KIND_CDROM to STREAM_KIND_DEPOT_DIR being
// consecutive: a kind numbered between them counts as local files too.
bool is_file_kind(int32_t kind) {
  return kind == STREAM_KIND_FILE || (kind >= STREAM_KIND_CDROM && kind <= STREAM_KIND_DEPOT_DIR);
}

// A failed gateway read, for people: the channel's own results (the
// connection is gone: interrupted), else the error status the gateway
// replied with for the segment it was to send (it refuses: permanent).
[[noreturn]] void gateway_failure(int32_t result) {
  static constexpr struct {
    int32_t result;
    const char *text;
  } kChannel[] = {{RT_CHANNEL_NO_GATEWAY, "no gateway is configured or reachable"},
                  {RT_CHANNEL_CLOSED, "the gateway closed the connection"},
                  {RT_CHANNEL_TIMEOUT, "the gateway stayed silent too long"},
                  {RT_CHANNEL_PROTOCOL, "the gateway sent a malformed frame"},
                  {RT_CHANNEL_IO, "the connection to the gateway failed"}};
  // The channel's own results are matched first, because whatever is left over is negated and read
  // as a gateway status.
  for (const auto &c : kChannel)
    if (c.result == result)
      throw Failure(Failure::kInterrupted,
                    std::string(c.text) + " (result " + std::to_string(result) + ")");
  // Indexed by status, so the order matters: a result of -3 that is no channel result becomes
  // status 3, "fewer bytes". Statuses 0 and 1 have no text and get the general wording, as does 6,
  // which is past the end.
  static constexpr const char *kStatus[] = {
      nullptr,
      nullptr,
      "the gateway does not know the segment",
      "the gateway holds fewer bytes of the segment than asked for",
      "the gateway could not read the segment's data",
      "the gateway failed on purpose (an injected fault)",
  };
  const int32_t status = -result;
  const char *meaning = status >= 0 && status < static_cast<int32_t>(std::size(kStatus))
                            ? kStatus[status]
                            : nullptr;
  throw NextSegmentFailure(Failure::kPermanent,
                           std::string(meaning != nullptr ? meaning : "the gateway refused it") +
                               " (error status " + std::to_string(status) + ")");
}

// The first ID.sig in the directories, in order.
Metadata first_in(const std::vector<std::string> &dirs, const std::string &id) {
  for (const std::string &dir : dirs) {
    // back() below needs a non-empty string, and blank lines in remote.dir or doubled colons in
    // the root list do produce empty entries.
    if (dir.empty()) continue;
    if (Metadata m = metadata_file(dir + (dir.back() == '/' ? "" : "/") + id + ".sig")) return m;
  }
  return std::nullopt;
}

// Empty fields are kept: "a::b" gives "a", "" and "b", and an empty text gives one empty field.
// Callers have to skip those themselves, as first_in does.
std::vector<std::string> split(const std::string &text, char at) {
  std::vector<std::string> out;
  for (size_t from = 0; from <= text.size();) {
    // min turns npos into the end of the text, so the last field needs no separator after it.
    const size_t to = std::min(text.find(at, from), text.size());
    out.push_back(text.substr(from, to - from));
    from = to + 1;
  }
  return out;
}

// The depots of $PXO_DATDIR/remote.dir, one a line.
std::vector<std::string> remote_depots() {
  const char *datdir = std::getenv("PXO_DATDIR");
  if (datdir == nullptr || *datdir == '\0') return {};
  // A list that cannot be opened yields no lines and so counts as no depots, not as an error.
  std::ifstream list(std::string(datdir) + "/remote.dir");
  std::vector<std::string> out;
  for (std::string line; std::getline(list, line);) out.push_back(line);
  return out;
}

std::vector<std::string> cdrom_roots() {
  const char *roots = std::getenv("TOLVA_CDROM_ROOTS");
  return roots != nullptr ? split(roots, ':') : std::vector<std::string>{};
}

// What the gateway hands over with its table of contents.
Metadata gateway_signature() {
  rt_OctetList octets{};
  const int32_t rc = rt_dist_signature(&octets);
  // A gateway without this call is no failure: the answer is simply that there is no signed
  // metadata.
  if (rc == RT_CHANNEL_UNSUPPORTED) return std::nullopt;
  if (rc < 0)
    throw Failure(Failure::kInterrupted,
                  "the gateway handed over no signed metadata (result " + std::to_string(rc) + ")");
  // Frees the octets on every way out from here, including a throw while they are copied; the
  // returned vector is built before this runs.
  struct Release {
    rt_OctetList &o;
    ~Release() { rt_free_generic(&o, &rt_tc_OctetList); }
  } release{octets};
  if (octets.length == 0) return std::nullopt;
  const auto *bytes = static_cast<const uint8_t *>(octets.buffer);
  return std::vector<uint8_t>(bytes, bytes + octets.length);
}

// Owns the key, the stream and at most one block not yet handed over. begin() or begin_taking()
// must have run before next(), since they open the stream; signed_metadata() needs only the key.
class StreamSource final : public Source {
 public:
  explicit StreamSource(StreamKey *key) : key_(key) {}
  // Has to come before begin() or begin_taking(): open() is where the path is passed on.
  void record_target(const std::string &path) override { target_ = path; }
  // The block goes back first because it is freed through the stream. After close() stream_ is
  // null, so nothing is closed twice, and a failure here is swallowed because a destructor must
  // not throw.
  ~StreamSource() override {
    give_back();
    if (stream_ != nullptr) {
      try {
        net_stream_close(stream_);
      } catch (...) {
      }
    }
    stream_key_delete(key_);
  }

  Metadata signed_metadata(const std::string &id) override {
    if (key_ == nullptr || key_->length < 3) return std::nullopt;
    const auto *octets = static_cast<const char *>(key_->buffer);
    const int32_t kind = static_cast<uint8_t>(octets[0]);
    // The text starts after the kind byte and two more octets. strnlen keeps within the key when
    // no terminating zero ends it.
    const std::string text(octets + 3, strnlen(octets + 3, key_->length - 3));
    switch (kind) {
      case STREAM_KIND_GATEWAY: return gateway_signature();
      case STREAM_KIND_DEPOT_DIR: {
        // Only the first comma splits, so the directory may hold commas itself: "a,/d,e" names
        // "/d,e".
        const size_t comma = text.find(',');
        if (comma == std::string::npos) return std::nullopt;
        return first_in({text.substr(comma + 1)}, id);
      }
      case STREAM_KIND_DEPOT: return first_in(remote_depots(), id);
      case STREAM_KIND_DEPOT_CDROM:
        if (Metadata m = first_in(remote_depots(), id)) return m;
        return first_in(cdrom_roots(), id);
      case STREAM_KIND_CDROM: return first_in(cdrom_roots(), id);
      default: return std::nullopt;  // a list of files: the toc file's
    }
  }

  void begin(PropertiesList *toc) override {
    open();
    net_stream_save_modified_toc(stream_, toc);
    count_files();
  }

  void begin_taking(OwnedList toc) override {
    // Opened before release(): if opening throws, toc still owns the list.
    open();
    net_stream_take_toc(stream_, toc.release());
    // Counting reads the stream's own table, so it must follow the hand-over.
    count_files();
  }

  // One entry for each table entry, at the same index. A segment with nothing left to read, such
  // as size 100 at offset 100, gets an empty string rather than being left out, which would shift
  // the later ones.
  std::vector<std::string> data_files() const override {
    std::vector<std::string> out;
    const PropertiesList *list = stream_ != nullptr ? stream_->toc_list : nullptr;
    if (!files_ || list == nullptr) return out;
    const auto *entries = static_cast<const Properties *>(list->buffer);
    for (uint32_t i = 0; i < list->length; ++i) {
      const char *path = properties_get_string2(&entries[i], SEGMENT_DATA_PATH_KEY, nullptr);
      const int32_t size = properties_get_long2(&entries[i], SEGMENT_SIZE_KEY, 0);
      const int32_t offset = properties_get_long2(&entries[i], SEGMENT_OFFSET_KEY, 0);
      out.emplace_back(path != nullptr && offset < size ? path : "");
    }
    return out;
  }

  // Cuts each block into one piece per answer of the stream: a block of 100 bytes with 60 for one
  // segment and 40 for the next gives two pieces, at 0 and 60, and only the second carries the
  // block to give back.
  bool next(Piece &piece) override {
    for (;;) {
      if (block_ != nullptr && at_ < count_) {
        int32_t index = -1, offset = 0;
        const int32_t n = net_stream_block_segment(stream_, at_, &index, &offset);
        // Without progress at_ would stay put and the loop would never end.
        if (n <= 0)
          throw Failure(Failure::kPermanent,
                        files_ ? "the stream handed out data of no segment's data file"
                               : "the gateway sent more data than the table of contents holds");
        // Points into the block without copying, so the bytes of every piece last only until that
        // block is given back.
        piece.data = reinterpret_cast<const uint8_t *>(block_) + at_;
        piece.count = static_cast<size_t>(n);
        piece.index = index;
        piece.offset = static_cast<uint64_t>(offset);
        piece.block = nullptr;
        at_ += n;
        if (at_ == count_) {
          piece.block = block_;  // handed over with its last piece
          block_ = nullptr;
          count_ = at_ = 0;
        }
        return true;
      }
      give_back();
      char *data = nullptr;
      const int32_t n = net_stream_read(stream_, &data);
      if (n < 0) gateway_failure(n);
      if (n == 0) {
        // With two data files the count goes 2, 1, 0: two empty reads are passed over and the
        // third ends the stream.
        if (files_ && files_left_-- > 0) continue;
        // Nothing reads the table from here on: a long one goes now,
        // while the last segments land, rather than at the end.
        net_stream_release_toc(stream_);
        return false;
      }
      block_ = data;
      count_ = n;
      at_ = 0;
    }
  }

  // Blocks must come back before close(): they are freed through the stream, and once it is gone
  // this does nothing.
  void give_back(void *block) override {
    if (block != nullptr && stream_ != nullptr)
      net_stream_free_buffer(stream_, static_cast<char *>(block));
  }

  void report(const std::string &text) override {
    if (stream_ != nullptr) net_stream_set_status(stream_, text.c_str());
  }

  void close() override {
    give_back();
    net_stream *s = stream_;
    if (s == nullptr) return;
    try {
      net_stream_close(s);
      stream_ = nullptr;
    } catch (...) {
      // The status file could not be saved (the stream stays whole):
      // released without it, and the failure told.
      s->progress = 0;
      // Cleared before the second attempt, so that the destructor does not close the stream again
      // however that attempt ends.
      stream_ = nullptr;
      try {
        net_stream_close(s);
      } catch (...) {
      }
      // Rethrows the first failure; one from the second attempt has already been dropped.
      throw;
    }
  }

 private:
  void open() {
    const int32_t kind = key_ != nullptr && key_->length > 0
                             ? static_cast<const uint8_t *>(key_->buffer)[0]
                             : 0;
    stream_ = net_stream_open(key_);
    if (stream_ == nullptr)
      throw Failure(Failure::kPermanent,
                    "the stream key names kind " + std::to_string(kind) + ", which cannot be read");
    files_ = is_file_kind(stream_->kind);
    if (stream_->mstat != nullptr && !target_.empty())
      properties_put_string_dup(mstat_get_properties(stream_->mstat), MSTAT_TARGET_KEY, target_.c_str());
  }

  void count_files() {
    // Each data file the list opens ends with one empty read; one more
    // ends the list.
    if (files_) {
      // Segments without data to read open no file, so no empty read is expected for them.
      for (const std::string &path : data_files())
        if (!path.empty()) ++files_left_;
    }
  }

  // Leaves no block and zero counts behind, so calling it again, or after the last piece took the
  // block along, does nothing.
  void give_back() {
    if (block_ != nullptr) net_stream_free_buffer(stream_, block_);
    block_ = nullptr;
    count_ = at_ = 0;
  }

  StreamKey *key_;
  net_stream *stream_ = nullptr;
  bool files_ = false;
  int files_left_ = 0;
  // Non-null only while this object has to free it; next() clears it when the last piece takes it
  // over.
  char *block_ = nullptr;
  std::string target_;
  // The bytes in block_, of which the first at_ are already handed out; both are 0 when there is
  // no block.
  int32_t count_ = 0;
  int32_t at_ = 0;
};

}  // namespace

// Takes over the key: the source deletes it when destroyed, so the caller must not.
std::unique_ptr<Source> stream_source(StreamKey *key) {
  return std::make_unique<StreamSource>(key);
}

}  // namespace tolva::receive

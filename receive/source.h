// receive/source.h - where a run's data comes from.
//
// A source is handed the final table of contents (every entry's resume
// "offset" set, nothing received yet) and then hands out pieces of data,
// each placed in one entry at an offset. The net stream source covers the
// gateway and the local kinds; others (a different transport) implement
// the same interface.
#pragma once

#include <tolva/properties.h>
#include <tolva/stream.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "receive/plan.h"

namespace tolva::receive {

struct Piece {
  const uint8_t *data = nullptr;
  size_t count = 0;
  int32_t index = -1;   // the entry of the table of contents
  uint64_t offset = 0;  // where in that segment the first byte goes
  // Set on a block's last piece: the block is the taker's now, valid until
  // it is given back with Source::give_back (from the receiving thread).
  void *block = nullptr;
  // No data: the source starts entry `index` over from its first byte (what
  // is held of it is dropped).
  bool restart = false;
  // Where the data comes from, when a run takes several sources ("depot",
  // "http"); a static text or null.
  const char *origin = nullptr;
};

class Source {
 public:
  virtual ~Source() = default;
  // The signed metadata of the distribution id as the source holds it,
  // asked once before begin; nullopt when it holds none, which a run that
  // trusts keys refuses as unsigned. Raises Failure when it is there and
  // cannot be read.
  virtual std::optional<std::vector<uint8_t>> signed_metadata(const std::string & /*id*/) {
    return std::nullopt;
  }
  // Takes the table of contents the run will receive (a copy is kept).
  // Raises Failure or the library's errors.
  virtual void begin(PropertiesList *toc) = 0;
  // As begin, for a table nobody else reads any more: a source that keeps
  // one takes it over instead of a copy.
  virtual void begin_taking(OwnedList toc) { begin(toc.get()); }
  // The data file each entry will be read from, when the source knows one
  // (for checks before the first byte); empty otherwise.
  virtual std::vector<std::string> data_files() const { return {}; }
  // The next piece; false at the end of the data. Raises Failure (an
  // interrupted or permanent end) or the library's errors. A piece's
  // bytes stay valid until its block is given back.
  virtual bool next(Piece &piece) = 0;
  // Gives back a block a piece handed over.
  virtual void give_back(void *block) = 0;
  // Records a failure where the source keeps its status.
  virtual void report(const std::string &text) = 0;
  // Ends the source; raises what saving its status raises.
  virtual void close() = 0;
  // The target directory's absolute path, told before begin, for a source
  // that keeps a status file ("target", what `tolva status` shows).
  virtual void record_target(const std::string &path) { (void)path; }
};

// A source over a net stream opened from key (which it takes).
std::unique_ptr<Source> stream_source(StreamKey *key);

}  // namespace tolva::receive

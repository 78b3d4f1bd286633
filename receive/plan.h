// receive/plan.h - from a table of contents to the segments a run
// receives, and the table handed to the source.
#pragma once

#include <tolva/properties.h>
#include <tolva/stream.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "receive/target.h"

namespace tolva::receive {

// A heap PropertiesList (a clone, or decoded): contents, then the record.
struct ListDelete {
  void operator()(PropertiesList *list) const noexcept;
};
using OwnedList = std::unique_ptr<PropertiesList, ListDelete>;

struct KeyDelete {
  void operator()(StreamKey *key) const noexcept { stream_key_delete(key); }
};
using Key = std::unique_ptr<StreamKey, KeyDelete>;

std::span<Properties> entries_of(PropertiesList *list);

// What a run keeps of each entry beside its segment, found in the same
// scan: the keys it reads or writes again.
struct EntryKeys {
  const Property *join = nullptr;  // the first "join"
  Property *offset = nullptr;      // the first "offset", when it holds a long of its own
  bool local = false;              // holds "dat_file" or "data_path"
};

// The segments of toc, checked: names that can be files in the target,
// one segment per name, SHA-256 checksums only, sizes and modes in range;
// keys gets an EntryKeys per entry.
std::vector<Segment> segments_of(PropertiesList *toc, std::vector<EntryKeys> &keys);

// Makes toc the table the source gets, in place (a copy of a table of
// many entries costs more than the rest of a run's start): every
// segment's resume offset, without the keys only the local lookup may
// write ("dat_file", "data_path"): a table from elsewhere never names
// local files. keys are segments_of's, for the same toc, unchanged since.
void table_for_source(PropertiesList *toc, const std::vector<Segment> &segments,
                      const std::vector<EntryKeys> &keys);

// The table of contents a gateway serves.
OwnedList gateway_toc();

// The distribution id a key carries: its text up to the first comma.
std::string key_id(const StreamKey *key);

}  // namespace tolva::receive

// receive/join_file.h - the one file a split file's parts are received
// into, and the record of how many bytes each part holds there.
//
// TARGET/.partial/FIRST%join is the file being put together: part k's bytes
// lie at the sum of the sizes of the parts before it, so that once every
// part is verified the file moves to its "join" path in one rename and no
// byte is copied. It has its full size from the start (what is not
// received yet reads as zeros). TARGET/.partial/FIRST%held records how
// many bytes of each part are there, updated after every write: parts
// arrive in any order, and interleaved from a source that fetches several
// at once, so the file's length tells nothing. FIRST is the first part's
// name in the partial area; a partial name's '%' is always followed by
// "25" or "2F", so neither name can be a partial file's.
//
// The record: "tolva-join-held-1\n" (18 bytes), the count of parts, then
// for each part its size and the bytes it holds, all 8-byte little-endian.
// A record whose parts or sizes are not the group's is not taken.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "receive/fd.h"

namespace tolva::receive {

struct JoinFile {
  std::string name;    // FIRST%join, in the partial area
  std::string record;  // FIRST%held
  std::string shown;   // the path of name, for messages
  uint64_t size = 0;   // every part's bytes
  Fd held;             // the record, open for updates once the run goes ahead
};

std::string join_file_name(const std::string &first_partial);
std::string held_record_name(const std::string &first_partial);

// The counts a sound record holds for parts of these sizes (each at most
// its part's size); empty when there is none.
std::vector<uint64_t> load_held(int partial_dir, const std::string &record,
                                const std::vector<uint64_t> &sizes);

// Writes the record afresh (a new file renamed over the old one) and
// returns it open for store_held.
Fd write_held(int partial_dir, const std::string &record, const std::vector<uint64_t> &sizes,
              const std::vector<uint64_t> &held, const std::string &shown);

// Records that part holds count bytes.
void store_held(int record_fd, size_t part, uint64_t count, const std::string &shown);

}  // namespace tolva::receive

// receive/join.h - files larger than one segment can be: split into parts,
// each received and verified as a segment of its own, then joined.
//
// Keys of a part's entry: "join" (the file's path in the target), "part"
// (0-based index) and "parts" (their count). Once every part of a file is
// complete the parts are copied in order into the "join" path (through the
// partial area, then one rename) and removed. A joined file found on disk
// whose byte ranges match every part's checksum stands for all its parts.
#pragma once

#include <span>
#include <string>
#include <vector>

#include <tolva/properties.h>

#include "receive/target.h"

namespace tolva::receive {

struct JoinGroup {
  std::string path;             // relative to the target
  std::vector<size_t> parts;    // segment indexes, in part order
  bool joined = false;
};

// The groups of segments; validates "join", "part" and "parts" (a refused
// path or an incomplete set of parts is permanent). entries: the table.
std::vector<JoinGroup> join_groups(std::span<Properties> entries, std::vector<Segment> &segments);

// Before fetching: a joined file already there (and matching) marks its
// parts complete.
void survey_joined(Target &target, JoinGroup &group, std::vector<Segment> &segments);

// Joins group when all its parts are complete; true once joined.
bool join_if_complete(Target &target, JoinGroup &group, std::vector<Segment> &segments);

}  // namespace tolva::receive

// receive/join.h - files larger than one segment can be: split into parts,
// each received and verified as a segment of its own, then joined.
//
// Keys of a part's entry: "join" (the file's path in the target), "part"
// (0-based index) and "parts" (their count). The parts are received into
// one file in the partial area, each at its place (join_file.h), and once
// every part is verified that file moves to the "join" path in one rename.
// A group some of whose parts a run of an earlier build left as files of
// their own (complete in the target, or partial) goes on that way: its
// parts are received separately, then copied in order into the "join" path
// (through the partial area, then one rename) and removed. A joined file
// found on disk whose byte ranges match every part's checksum stands for
// all its parts.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include <tolva/properties.h>

#include "receive/plan.h"
#include "receive/target.h"

namespace tolva::receive {

struct JoinGroup {
  std::string path;             // relative to the target
  std::vector<size_t> parts;    // segment indexes, in part order
  bool joined = false;
  // Received into one file; none when its parts are files of their own.
  std::shared_ptr<JoinFile> file;
};

// The groups of segments; validates "join", "part" and "parts" (a refused
// path or an incomplete set of parts is permanent). entries: the table;
// keys: what segments_of found in it (only entries with a "join" are read
// again).
std::vector<JoinGroup> join_groups(std::span<Properties> entries, const std::vector<EntryKeys> &keys,
                                   std::vector<Segment> &segments);

// Before fetching: a joined file already there (and matching) marks its
// parts complete.
void survey_joined(Target &target, JoinGroup &group, std::vector<Segment> &segments);

// Before fetching, for a group not joined yet: whether it is received into
// one file, as it is unless a part has a file of its own on disk; if so,
// each part's place and offset (from the record). Changes nothing on disk.
bool plan_whole(Target &target, JoinGroup &group, std::vector<Segment> &segments);

// Once the run goes ahead, before any part is written: the file of a
// group received whole is made (its full size) with its record, and what
// is left over from other ways of receiving it goes.
void settle_join(Target &target, JoinGroup &group, const std::vector<Segment> &segments);

// Joins group when all its parts are complete; true once joined.
bool join_if_complete(Target &target, JoinGroup &group, std::vector<Segment> &segments);

}  // namespace tolva::receive

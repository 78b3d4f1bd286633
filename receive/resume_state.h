// receive/resume_state.h - the digest state kept beside a partial file, so
// that a resumed segment is not hashed again from its first byte.
//
// TARGET/.partial/NAME%state holds, for the partial file NAME: how many of
// its first bytes the state covers, the segment's size and checksum (a
// state of another segment is never taken), the SHA-256 state, and a
// SHA-256 of all of that. ('%' followed by 's' is never part of a partial
// file's own name, so the two cannot meet.) It is written through a new
// file renamed over the old one, every few tens of MiB and when a run
// stops; a missing, damaged, foreign or longer state is ignored and the
// prefix is hashed from disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "receive/sha256.h"

namespace tolva::receive {

// The state file's name in the partial area for the partial file partial.
std::string state_name(const std::string &partial);

// Saves hash (which has taken the first covered bytes of the segment).
// Failures are the caller's to ignore: a missing state only costs time.
void save_state(int partial_dir, const std::string &partial, uint64_t covered, uint64_t size,
                const Digest &checksum, const Sha256 &hash, const std::string &shown);

// Puts the saved state into hash and returns how many bytes it covers, when
// there is a sound state for this segment covering at most length bytes;
// nullopt (hash unchanged) otherwise.
std::optional<uint64_t> load_state(int partial_dir, const std::string &partial, uint64_t length,
                                   uint64_t size, const Digest &checksum, Sha256 &hash);

// Removes the state of partial, if any.
void drop_state(int partial_dir, const std::string &partial);

}  // namespace tolva::receive

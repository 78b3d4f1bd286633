// tests/blocks_left.h - what an operation leaves allocated, counted with
// the allocator of live_blocks.h (which the including program must also
// include, from one file).
#ifndef TOLVA_TESTS_BLOCKS_LEFT_H
#define TOLVA_TESTS_BLOCKS_LEFT_H

#include <gtest/gtest.h>

#include <tolva/records.h>

#include "live_blocks.h"

namespace {

// True when the counting allocator stands in front of the runtime's. Call
// it before opening a live_blocks::Scope: scopes do not nest.
bool counting_blocks() {
  live_blocks::Scope scope;
  segment *probe = segment_new();
  const bool counting = scope.live() == 1;
  segment_delete(probe);
  return counting;
}

// Runs fn once to settle anything the runtime makes on first use, then again
// while counting, and gives the blocks the second run left behind; -1 when
// the counting allocator is not in front of the runtime's.
template <class Fn>
long blocks_left_by(Fn &&fn) {
  fn();
  if (!counting_blocks()) return -1;
  live_blocks::Scope scope;
  fn();
  return static_cast<long>(scope.live());
}

#define EXPECT_NOTHING_LEFT(fn)                                     \
  do {                                                              \
    const long left = blocks_left_by(fn);                           \
    if (left < 0) GTEST_SKIP() << "the allocator is not interposed"; \
    EXPECT_EQ(left, 0) << "blocks still allocated";                 \
  } while (0)

}  // namespace

#endif  // TOLVA_TESTS_BLOCKS_LEFT_H

// The runtime's allocator with its cache of freed blocks: a block handed
// out again is as large as asked and zeroed by rt_calloc, reallocates and
// reports its size like any other; blocks pass between threads and between
// rt_free and free(3); a thread that ends leaves nothing behind.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zel/memory.h>

namespace {

// Sizes around every class edge of the cache and past its largest class.
std::vector<size_t> Sizes() {
  std::vector<size_t> sizes = {0, 1, 7, 8, 9};
  for (size_t edge = 24; edge <= 1100; edge += 16) {
    sizes.insert(sizes.end(), {edge - 1, edge, edge + 1});
  }
  return sizes;
}

// Allocates every size, writes all of it, frees it all: the blocks are then
// in this thread's cache (where there is one).
void Churn(unsigned char fill) {
  std::vector<void *> blocks;
  for (const size_t size : Sizes()) {
    void *block = rt_malloc(size);
    std::memset(block, fill, size);
    blocks.push_back(block);
  }
  for (void *block : blocks) rt_free(block);
}

TEST(RuntimeMemory, ReusedBlocksAreLargeEnoughAndZeroedWhenAsked) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Churn(0xAB);
    std::vector<void *> blocks;
    for (const size_t size : Sizes()) {
      SCOPED_TRACE(size);
      auto *zeroed = static_cast<unsigned char *>(rt_calloc(1, size));
      ASSERT_NE(zeroed, nullptr);
      EXPECT_GE(rt_block_size(zeroed), size);
      for (size_t i = 0; i < size; ++i) {
        if (zeroed[i] != 0) {
          ADD_FAILURE() << "byte " << i << " of a calloc block is not zero";
          break;
        }
      }
      void *plain = rt_malloc(size);
      EXPECT_GE(rt_block_size(plain), size);
      // Every byte of both is the caller's: writing them must not touch
      // the other (ASan and the checks below would see it).
      std::memset(zeroed, 0x11, size);
      std::memset(plain, 0x22, size);
      blocks.insert(blocks.end(), {zeroed, plain});
    }
    for (size_t i = 0; i < blocks.size(); i += 2) {
      const size_t size = Sizes()[i / 2];
      const auto *a = static_cast<const unsigned char *>(blocks[i]);
      const auto *b = static_cast<const unsigned char *>(blocks[i + 1]);
      EXPECT_NE(a, b);
      if (size > 0) {
        EXPECT_TRUE(a[size - 1] == 0x11 && b[size - 1] == 0x22) << size;
      }
    }
    for (void *block : blocks) rt_free(block);
  }
}

TEST(RuntimeMemory, ReusedBlocksReallocateAndMixWithTheCLibrary) {
  Churn(0xCD);
  auto *grown = static_cast<char *>(rt_malloc(40));
  std::memcpy(grown, "0123456789", 11);
  grown = static_cast<char *>(rt_realloc(grown, 5000));
  EXPECT_STREQ(grown, "0123456789");
  grown = static_cast<char *>(rt_realloc(grown, 30));
  EXPECT_STREQ(grown, "0123456789");
  EXPECT_GE(rt_block_size(grown), 30u);
  // A block of the C library goes to rt_free; a runtime block to free(3).
  rt_free(std::malloc(48));
  std::free(grown);
  std::free(rt_malloc(48));
  rt_free(rt_malloc_aligned(64, 100));
  EXPECT_EQ(rt_block_size(nullptr), 0u);
  rt_free(nullptr);
}

// One thread makes, another frees, a third reuses; threads end with blocks
// in their caches. Run under ASan and LeakSanitizer (the cache is off
// there) and, without them, it must still neither crash nor hand a block
// to two owners.
TEST(RuntimeMemory, BlocksMoveBetweenThreads) {
  constexpr int kBlocks = 5000;
  std::vector<void *> made(kBlocks);
  std::thread maker([&] {
    for (int i = 0; i < kBlocks; ++i) {
      made[static_cast<size_t>(i)] = rt_malloc(static_cast<size_t>(8 + i % 200));
    }
  });
  maker.join();
  std::thread freer([&] {
    for (void *block : made) rt_free(block);
    // Reused here, on the thread that freed them: no two are the same.
    std::vector<void *> again;
    for (int i = 0; i < kBlocks; ++i) {
      void *block = rt_malloc(static_cast<size_t>(8 + i % 200));
      std::memset(block, i & 0xFF, static_cast<size_t>(8 + i % 200));
      again.push_back(block);
    }
    std::vector<void *> sorted = again;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    for (int i = 0; i < kBlocks; ++i) {
      const auto *bytes = static_cast<const unsigned char *>(again[static_cast<size_t>(i)]);
      if (bytes[0] != (i & 0xFF)) {
        ADD_FAILURE() << "block " << i << " was overwritten";
        break;
      }
    }
    for (void *block : again) rt_free(block);
  });
  freer.join();
}

}  // namespace

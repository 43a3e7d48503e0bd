#include "platform/script/arena.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace platform::script {
namespace {

struct Live {
  unsigned char* p;
  std::size_t size;
  unsigned char fill;
};

void Fill(const Live& b) { std::memset(b.p, b.fill, b.size); }

// Whether the block still holds its own pattern: any overlap with another block, or a lost
// content on reallocation, shows up here.
bool Intact(const Live& b) {
  for (std::size_t i = 0; i < b.size; ++i) {
    if (b.p[i] != b.fill) return false;
  }
  return true;
}

// An arena over a range of its own.
struct Arena {
  static constexpr std::size_t kSize = std::size_t{256} << 20;
  Arena()
      : range(static_cast<char*>(mmap(nullptr, kSize, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0))),
        arena(range, kSize) {}
  ~Arena() {
    ScriptArena::Unpoison(range, arena.HighWater());
    munmap(range, kSize);
  }
  char* range;
  ScriptArena arena;
};

// Random allocations, frees and reallocations across the small/large boundary and across size
// classes, checked against a model of what every live block must contain.
TEST(ScriptArena, RandomOperationsKeepEveryBlockIntact) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> small(1, ScriptArena::kSmallMax);
  std::uniform_int_distribution<std::size_t> large(ScriptArena::kSmallMax + 1, 20000);
  std::uniform_int_distribution<int> op(0, 9);
  auto some_size = [&] { return (rng() % 4 == 0) ? large(rng) : small(rng); };

  Arena range;
  ScriptArena& arena = range.arena;
  std::vector<Live> live;
  unsigned char next_fill = 1;
  for (int step = 0; step < 20000; ++step) {
    int o = op(rng);
    if (live.empty() || o < 5) {
      std::size_t size = some_size();
      auto* p = static_cast<unsigned char*>(arena.Allocate(size));
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
      ASSERT_EQ(ScriptArena::SizeOf(p), size);
      live.push_back({p, size, next_fill++});
      Fill(live.back());
    } else if (o < 8) {
      std::size_t i = rng() % live.size();
      ASSERT_TRUE(Intact(live[i])) << "step " << step;
      arena.Free(live[i].p);
      live[i] = live.back();
      live.pop_back();
    } else {
      Live& b = live[rng() % live.size()];
      ASSERT_TRUE(Intact(b)) << "step " << step;
      std::size_t size = some_size();
      auto* q = static_cast<unsigned char*>(arena.Reallocate(b.p, size));
      ASSERT_NE(q, nullptr);
      ASSERT_EQ(ScriptArena::SizeOf(q), size);
      b.p = q;
      b.size = std::min(b.size, size);
      ASSERT_TRUE(Intact(b)) << "reallocation lost the contents at step " << step;
      b.size = size;
      b.fill = next_fill++;
      Fill(b);
    }
    if (next_fill == 0) next_fill = 1;
  }
  std::size_t in_use = 0;
  for (const Live& b : live) {
    EXPECT_TRUE(Intact(b));
    in_use += b.size;
  }
  EXPECT_EQ(arena.Live(), in_use);
}

TEST(ScriptArena, FreedSmallBlocksAreReusedAndLargeOnesReturned) {
  Arena range;
  ScriptArena& arena = range.arena;
  void* a = arena.Allocate(40);
  std::size_t after_first = arena.Footprint();
  EXPECT_EQ(after_first, ScriptArena::kChunkSize);
  arena.Free(a);
  // Same size class (33..48 bytes): the freed block comes back.
  EXPECT_EQ(arena.Allocate(48), a);
  EXPECT_EQ(arena.Footprint(), after_first);

  void* big = arena.Allocate(1 << 20);
  ASSERT_NE(big, nullptr);
  EXPECT_GT(arena.Footprint(), after_first + (1 << 20) - 1);
  big = arena.Reallocate(big, 2 << 20);
  ASSERT_NE(big, nullptr);
  EXPECT_GT(arena.Footprint(), after_first + (2 << 20) - 1);
  arena.Free(big);
  EXPECT_EQ(arena.Footprint(), after_first);
}

TEST(ScriptArena, ZeroSizesAndNulls) {
  Arena range;
  ScriptArena& arena = range.arena;
  EXPECT_EQ(arena.Allocate(0), nullptr);
  arena.Free(nullptr);
  void* p = arena.Reallocate(nullptr, 24);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(ScriptArena::SizeOf(p), 24u);
  EXPECT_EQ(arena.Reallocate(p, 0), nullptr);  // frees
  EXPECT_EQ(arena.Allocate(24), p);
}

// Large blocks freed in any order merge with their free neighbours and go back to the top; a freed
// span is handed out again for a block of its size.
TEST(ScriptArena, FreedSpansMergeAndGoBackToTheTop) {
  Arena range;
  ScriptArena& arena = range.arena;
  std::mt19937 rng(3);
  std::vector<void*> blocks;
  for (int i = 0; i < 300; ++i) {
    blocks.push_back(arena.Allocate(ScriptArena::kSmallMax + 1 + rng() % 100000));
    ASSERT_NE(blocks.back(), nullptr);
  }
  std::size_t footprint = arena.Footprint();
  void* middle = blocks[150];
  std::size_t size = ScriptArena::SizeOf(middle);
  arena.Free(middle);
  EXPECT_EQ(arena.Allocate(size), middle);
  EXPECT_EQ(arena.Footprint(), footprint);

  std::shuffle(blocks.begin(), blocks.end(), rng);
  for (void* p : blocks) arena.Free(p);
  EXPECT_EQ(arena.Live(), 0u);
  EXPECT_EQ(arena.Footprint(), 0u);
}

// Seal freezes the memory in use: what was free is not handed out again, a block allocated
// before is not written to when freed (nor reused), and new spans start on a page of their own.
TEST(ScriptArena, SealFreezesTheMemoryInUse) {
  Arena range;
  ScriptArena& arena = range.arena;
  auto* kept = static_cast<unsigned char*>(arena.Allocate(40));
  std::memset(kept, 0xAB, 40);
  void* freed_small = arena.Allocate(40);
  void* freed_large = arena.Allocate(5000);
  void* after = arena.Allocate(6000);
  ASSERT_NE(after, nullptr);
  arena.Free(freed_small);
  arena.Free(freed_large);
  arena.Seal(4096);
  char* sealed = arena.Top();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(sealed) % 4096, 0u);

  EXPECT_GE(static_cast<char*>(arena.Allocate(40)), sealed);
  EXPECT_GE(static_cast<char*>(arena.Allocate(5000)), sealed);
  std::size_t live = arena.Live();
  arena.Free(kept);
  EXPECT_EQ(arena.Live(), live - 40);
  ScriptArena::Unpoison(reinterpret_cast<char*>(kept), reinterpret_cast<char*>(kept) + 40);
  EXPECT_TRUE(Intact({kept, 40, 0xAB}));
  EXPECT_NE(arena.Allocate(40), kept);
}

}  // namespace
}  // namespace platform::script

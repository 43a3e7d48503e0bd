// The memory of one script interpreter heap.
//
// Written by hand because the heap must be copyable as an image: every block, and all of the
// arena's own bookkeeping, lies inside one address range that the arena is given (the bookkeeping
// in the arena object, which the caller places at the start of that range), so that a copy of the
// range taken at a quiet moment is a complete heap that can be restored at the same address. No
// general-purpose allocator keeps all of its state inside a caller's range.
//
// Small blocks are carved from chunks and recycled through free lists by size class. Chunks and
// large blocks are spans taken from the bottom of the free part of the range ("top"); freed spans
// are merged with free neighbours and reused, and a free span next to the top goes back to it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::script {

class ScriptArena {
 public:
  // Hands out memory from [begin, begin + size); `begin` must be 16-byte aligned.
  ScriptArena(void* begin, std::size_t size);
  ScriptArena(const ScriptArena&) = delete;
  ScriptArena& operator=(const ScriptArena&) = delete;

  // nullptr when the range has no room left (or for a zero size).
  void* Allocate(std::size_t size);
  void Free(void* p);
  // Keeps the contents up to the smaller size; on failure `p` stays valid and unchanged.
  void* Reallocate(void* p, std::size_t size);

  // The size that `p` was last allocated with.
  static std::size_t SizeOf(const void* p);
  // Bytes of the range in use as chunks, spans and gaps: from its start to the top.
  std::size_t Footprint() const { return static_cast<std::size_t>(top_ - begin_); }
  // Bytes in use: the sizes of the blocks allocated and not freed.
  std::size_t Live() const { return live_; }
  // The highest top so far: the range above it has never been written.
  char* HighWater() const { return high_water_; }
  char* Top() const { return top_; }

  // Freezes the memory in use so far: what is free now (free blocks, free spans, the rest of the
  // current chunk) is never handed out again, blocks allocated so far are not reused once freed,
  // and the next span starts at a multiple of `page` bytes. Done before the range is copied as an
  // image, so that a later evaluation allocates on pages of its own instead of in the image's
  // scattered holes, and freeing a block of the image does not write to it.
  void Seal(std::size_t page);

  // Under the address sanitizer: marks everything in [range start, `end`) as addressable except
  // what is free (free blocks, free and sealed spans, the rest of the chunk, the part above the
  // top), which is poisoned. Needed after the range's contents were replaced from an image. A
  // no-op in other builds.
  void Repoison(char* end) const;
  // Under the address sanitizer: marks [from, to) addressable, so that the range can be copied
  // whole. A no-op in other builds.
  static void Unpoison(char* from, char* to);

  static constexpr std::size_t kGranule = 16;
  static constexpr std::size_t kSmallMax = 512;  // larger blocks are spans of their own
  static constexpr std::size_t kChunkSize = std::size_t{64} << 10;

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  struct Span;

  static constexpr std::size_t kClasses = kSmallMax / kGranule;
  static constexpr int kBins = 64;

  void* AllocateSmall(std::size_t size);
  void* AllocateLarge(std::size_t size);
  Span* TakeSpan(std::size_t need);
  Span* TakeFromTop(std::size_t need);
  void ReleaseSpan(Span* s);
  void Bin(Span* s);
  void Unbin(Span* s);
  Span* Next(Span* s) const;
  void SplitTail(Span* s, std::size_t keep);
  void SetTop(char* top);

  char* begin_;
  char* end_;
  char* top_;
  char* high_water_;
  std::size_t top_prev_size_ = 0;  // the size of the span right below the top (0: none)
  std::size_t live_ = 0;
  FreeBlock* free_[kClasses] = {};
  char* bump_ = nullptr;
  char* bump_end_ = nullptr;
  Span* bins_[kBins] = {};
  std::uint64_t bin_mask_ = 0;
  // What Seal froze, kept only to poison it again under the address sanitizer.
  FreeBlock* sealed_blocks_[kClasses] = {};
  Span* sealed_spans_ = nullptr;
  char* sealed_tail_ = nullptr;
  char* sealed_tail_end_ = nullptr;
  char* sealed_end_ = nullptr;  // blocks below are frozen
};

}  // namespace platform::script

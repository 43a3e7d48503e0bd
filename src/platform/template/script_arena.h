// The memory of one script evaluation.
//
// An interpreter heap lives for one evaluation only, so all of its memory comes from an arena that
// is released in one piece afterwards: the interpreter's own tear-down (several full collections
// over every object the libraries created, then one free per object) is not needed. Small blocks
// are carved from chunks and recycled through free lists by size class; large ones are allocated
// one by one and kept on a list so that they are released with the arena.
#pragma once

#include <cstddef>

namespace platform::templates {

class ScriptArena {
 public:
  ScriptArena() = default;
  ScriptArena(const ScriptArena&) = delete;
  ScriptArena& operator=(const ScriptArena&) = delete;
  ~ScriptArena();

  // nullptr when the system has no memory left (or for a zero size).
  void* Allocate(std::size_t size);
  void Free(void* p);
  // Keeps the contents up to the smaller size; on failure `p` stays valid and unchanged.
  void* Reallocate(void* p, std::size_t size);

  // The size that `p` was last allocated with.
  static std::size_t SizeOf(const void* p);
  // Bytes taken from the system: chunks and large blocks with their headers.
  std::size_t Footprint() const { return footprint_; }
  // Bytes in use: the sizes of the blocks allocated and not freed.
  std::size_t Live() const { return live_; }

  static constexpr std::size_t kGranule = 16;
  static constexpr std::size_t kSmallMax = 512;  // larger blocks are allocated one by one
  static constexpr std::size_t kChunkSize = std::size_t{64} << 10;

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  struct Chunk {
    Chunk* next;
  };
  struct Large;

  static constexpr std::size_t kClasses = kSmallMax / kGranule;

  void* AllocateSmall(std::size_t size);
  void* AllocateLarge(std::size_t size);
  void FreeLarge(Large* l);

  FreeBlock* free_[kClasses] = {};
  Chunk* chunks_ = nullptr;
  char* bump_ = nullptr;
  char* bump_end_ = nullptr;
  Large* large_ = nullptr;
  std::size_t footprint_ = 0;
  std::size_t live_ = 0;
};

}  // namespace platform::templates

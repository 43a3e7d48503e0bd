/*
 * Hands out memory blocks that the destructor releases together. Allocate sends sizes up to
 * kSmallMax to per-class free lists backed by chunks, and larger ones to malloc blocks on a doubly
 * linked list. Free and Reallocate pick the matching path from the size stored before each
 * payload, so that size must stay exact; it also feeds live_. Nothing here locks, so callers must
 * not share an arena between threads unsynchronised.
 */
#include "platform/template/script_arena.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define ARENA_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define ARENA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define ARENA_POISON(p, n) ((void)(p), (void)(n))
#define ARENA_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace platform::templates {
namespace {

// Every block is preceded by a header holding its size; the payload stays 16-byte aligned.
constexpr std::size_t kHeader = 16;

std::size_t ReadSize(const void* p) {
  std::size_t size;
  std::memcpy(&size, static_cast<const char*>(p) - sizeof size, sizeof size);
  return size;
}

void WriteSize(void* p, std::size_t size) {
  std::memcpy(static_cast<char*>(p) - sizeof size, &size, sizeof size);
}

// Sizes 1 to 16 give class 0, 17 gives 1 and 512 gives 31. Size must not be 0, as the subtraction
// would wrap.
std::size_t ClassOf(std::size_t size) { return (size - 1) / ScriptArena::kGranule; }

}  // namespace

// A large block: its links, then the ordinary header, then the payload.
struct ScriptArena::Large {
  Large* prev;
  Large* next;
  char header[kHeader];

  void* Payload() { return reinterpret_cast<char*>(this) + sizeof(Large); }
  static Large* Of(void* p) {
    return reinterpret_cast<Large*>(static_cast<char*>(p) - sizeof(Large));
  }
};
// With 32 bytes before it, the payload keeps malloc's 16-byte alignment, and ReadSize finds the
// size directly in front of it, as in a small block.
static_assert(sizeof(void*) * 2 + kHeader == 32);

ScriptArena::~ScriptArena() {
  while (chunks_) {
    ARENA_UNPOISON(chunks_, kChunkSize);
    Chunk* next = chunks_->next;
    std::free(chunks_);
    chunks_ = next;
  }
  while (large_) {
    Large* next = large_->next;
    std::free(large_);
    large_ = next;
  }
}

std::size_t ScriptArena::SizeOf(const void* p) { return ReadSize(p); }

void* ScriptArena::Allocate(std::size_t size) {
  if (size == 0) return nullptr;
  void* p = size <= kSmallMax ? AllocateSmall(size) : AllocateLarge(size);
  // Counts the requested size, not the rounded one; Free subtracts the same number from the
  // header.
  if (p) live_ += size;
  return p;
}

void* ScriptArena::AllocateSmall(std::size_t size) {
  std::size_t cls = ClassOf(size);
  void* p;
  if (FreeBlock* f = free_[cls]) {
    // Under the address sanitizer a free block is poisoned: a use after free is reported.
    ARENA_UNPOISON(f, (cls + 1) * kGranule);
    free_[cls] = f->next;
    p = f;
  } else {
    std::size_t need = kHeader + (cls + 1) * kGranule;
    // Before the first chunk both pointers are null and differ by 0, so the first small request
    // also lands here.
    if (static_cast<std::size_t>(bump_end_ - bump_) < need) {
      // The rest of the current chunk is left unused: it is smaller than the block.
      auto* chunk = static_cast<Chunk*>(std::malloc(kChunkSize));
      if (!chunk) return nullptr;
      chunk->next = chunks_;
      chunks_ = chunk;
      footprint_ += kChunkSize;
      bump_ = reinterpret_cast<char*>(chunk) + kHeader;  // the chunk link takes the first granule
      bump_end_ = reinterpret_cast<char*>(chunk) + kChunkSize;
      ARENA_POISON(bump_, kChunkSize - kHeader);
    }
    ARENA_UNPOISON(bump_, need);
    p = bump_ + kHeader;
    bump_ += need;
  }
  // A recycled block may have had another size of its class, so the header is written again.
  WriteSize(p, size);
  return p;
}

void* ScriptArena::AllocateLarge(std::size_t size) {
  if (size > SIZE_MAX - sizeof(Large)) return nullptr;
  auto* l = static_cast<Large*>(std::malloc(sizeof(Large) + size));
  if (!l) return nullptr;
  l->prev = nullptr;
  l->next = large_;
  if (large_) large_->prev = l;
  large_ = l;
  footprint_ += sizeof(Large) + size;
  WriteSize(l->Payload(), size);
  return l->Payload();
}

void ScriptArena::FreeLarge(Large* l) {
  (l->prev ? l->prev->next : large_) = l->next;
  if (l->next) l->next->prev = l->prev;
  // Must read the header before the block is freed.
  footprint_ -= sizeof(Large) + ReadSize(l->Payload());
  std::free(l);
}

void ScriptArena::Free(void* p) {
  if (!p) return;
  std::size_t size = ReadSize(p);
  live_ -= size;
  if (size > kSmallMax) {
    FreeLarge(Large::Of(p));
    return;
  }
  // The link overlays the payload, which has at least 16 bytes. It is written before the poisoning
  // below, and the header stays readable.
  auto* f = static_cast<FreeBlock*>(p);
  std::size_t cls = ClassOf(size);
  f->next = free_[cls];
  free_[cls] = f;
  ARENA_POISON(f, (cls + 1) * kGranule);
}

void* ScriptArena::Reallocate(void* p, std::size_t size) {
  if (!p) return Allocate(size);
  if (size == 0) {
    Free(p);
    return nullptr;
  }
  std::size_t old = ReadSize(p);
  // The block already spans its whole class: going from 20 to 30 bytes stays in class 1 (17 to
  // 32), so only the size and live_ change.
  if (old <= kSmallMax && size <= kSmallMax && ClassOf(old) == ClassOf(size)) {
    WriteSize(p, size);
    live_ = live_ - old + size;
    return p;
  }
  if (old > kSmallMax && size > kSmallMax) {
    if (size > SIZE_MAX - sizeof(Large)) return nullptr;
    Large* l = Large::Of(p);
    // The links are saved first because l may be gone after realloc. The neighbours still point to
    // the old address and are redirected to the new one; if realloc fails, the old block remains
    // linked and intact.
    Large* prev = l->prev;
    Large* next = l->next;
    auto* moved = static_cast<Large*>(std::realloc(l, sizeof(Large) + size));
    if (!moved) return nullptr;
    (prev ? prev->next : large_) = moved;
    if (next) next->prev = moved;
    // The Large header was counted at allocation, so only the payload difference applies.
    footprint_ = footprint_ - old + size;
    live_ = live_ - old + size;
    WriteSize(moved->Payload(), size);
    return moved->Payload();
  }
  // The class changes or the kSmallMax border is crossed, so the contents move: from 500 to 600
  // bytes, 500 are copied. The old block is freed only after the copy, which leaves it usable when
  // Allocate fails.
  void* q = Allocate(size);
  if (!q) return nullptr;
  std::memcpy(q, p, std::min(old, size));
  Free(p);
  return q;
}

}  // namespace platform::templates

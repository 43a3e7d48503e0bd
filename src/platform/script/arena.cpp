#include "platform/script/arena.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define ARENA_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define ARENA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#define ARENA_ASAN 1
#else
#define ARENA_POISON(p, n) ((void)(p), (void)(n))
#define ARENA_UNPOISON(p, n) ((void)(p), (void)(n))
#define ARENA_ASAN 0
#endif

namespace platform::script {
namespace {

// Every block is preceded by a header whose last word holds its size; the payload stays 16-byte
// aligned.
constexpr std::size_t kHeader = 16;

std::size_t ReadSize(const void* p) {
  std::size_t size;
  std::memcpy(&size, static_cast<const char*>(p) - sizeof size, sizeof size);
  return size;
}

void WriteSize(void* p, std::size_t size) {
  std::memcpy(static_cast<char*>(p) - sizeof size, &size, sizeof size);
}

std::size_t ClassOf(std::size_t size) { return (size - 1) / ScriptArena::kGranule; }

std::size_t RoundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

int BinOf(std::size_t size) { return std::bit_width(size) - 1; }

// Span flags, kept in the low bits of the size (sizes are multiples of 16).
constexpr std::size_t kFree = 1;
constexpr std::size_t kSealed = 2;  // frozen by Seal: never handed out, never merged
constexpr std::size_t kFlags = 15;

// A free span no larger than this is not split off: it would be too small to be of use.
constexpr std::size_t kMinSpan = 64;

}  // namespace

// A chunk or a large block: this header, then the payload. For a large block the last word is
// the ordinary block header (its size); a free span keeps its list links there instead.
struct ScriptArena::Span {
  std::size_t prev_size;   // the size of the span right below (0: none)
  std::size_t size_flags;  // the span's size, header included, and its flags
  Span* next_free;
  Span* prev_free;

  std::size_t Size() const { return size_flags & ~kFlags; }
  bool IsFree() const { return (size_flags & kFree) != 0; }
  char* Begin() { return reinterpret_cast<char*>(this); }
  char* End() { return Begin() + Size(); }
  char* Payload() { return Begin() + sizeof(Span); }
  static Span* Of(void* payload) {
    return reinterpret_cast<Span*>(static_cast<char*>(payload) - sizeof(Span));
  }
};
ScriptArena::ScriptArena(void* begin, std::size_t size)
    : begin_(static_cast<char*>(begin)),
      end_(static_cast<char*>(begin) + size),
      top_(static_cast<char*>(begin)),
      high_water_(static_cast<char*>(begin)) {
  static_assert(sizeof(Span) == 2 * kHeader);
}

std::size_t ScriptArena::SizeOf(const void* p) { return ReadSize(p); }

void* ScriptArena::Allocate(std::size_t size) {
  if (size == 0) return nullptr;
  void* p = size <= kSmallMax ? AllocateSmall(size) : AllocateLarge(size);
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
    if (static_cast<std::size_t>(bump_end_ - bump_) < need) {
      // The rest of the current chunk is left unused: it is smaller than the block.
      Span* chunk = TakeSpan(kChunkSize);
      if (!chunk) return nullptr;
      bump_ = chunk->Payload();
      bump_end_ = chunk->End();
      ARENA_POISON(bump_, bump_end_ - bump_);
    }
    ARENA_UNPOISON(bump_, need);
    p = bump_ + kHeader;
    bump_ += need;
  }
  WriteSize(p, size);
  return p;
}

void* ScriptArena::AllocateLarge(std::size_t size) {
  if (size > static_cast<std::size_t>(end_ - begin_)) return nullptr;
  Span* s = TakeSpan(RoundUp(size, kGranule) + sizeof(Span));
  if (!s) return nullptr;
  WriteSize(s->Payload(), size);
  return s->Payload();
}

ScriptArena::Span* ScriptArena::Next(Span* s) const {
  return s->End() == top_ ? nullptr : reinterpret_cast<Span*>(s->End());
}

void ScriptArena::Bin(Span* s) {
  int b = BinOf(s->Size());
  s->size_flags |= kFree;
  s->prev_free = nullptr;
  s->next_free = bins_[b];
  if (bins_[b]) bins_[b]->prev_free = s;
  bins_[b] = s;
  bin_mask_ |= std::uint64_t{1} << b;
  ARENA_POISON(s->Payload(), s->Size() - sizeof(Span));
}

void ScriptArena::Unbin(Span* s) {
  int b = BinOf(s->Size());
  (s->prev_free ? s->prev_free->next_free : bins_[b]) = s->next_free;
  if (s->next_free) s->next_free->prev_free = s->prev_free;
  if (!bins_[b]) bin_mask_ &= ~(std::uint64_t{1} << b);
  s->size_flags &= ~kFree;
  ARENA_UNPOISON(s->Payload(), s->Size() - sizeof(Span));
}

// Cuts `s` (not free) down to `keep` bytes; the rest becomes a free span when it is worth it.
void ScriptArena::SplitTail(Span* s, std::size_t keep) {
  std::size_t rest = s->Size() - keep;
  if (rest < kMinSpan) return;
  Span* next = Next(s);
  s->size_flags = keep | (s->size_flags & kFlags);
  auto* r = reinterpret_cast<Span*>(s->End());
  r->prev_size = keep;
  r->size_flags = rest;
  if (next && next->IsFree()) {
    // Only when `s` grew into its free neighbour before: keep free spans apart.
    Unbin(next);
    r->size_flags = rest + next->Size();
    next = Next(next);
  }
  if (next) {
    next->prev_size = r->Size();
  } else {
    top_prev_size_ = r->Size();
  }
  Bin(r);
}

ScriptArena::Span* ScriptArena::TakeSpan(std::size_t need) {
  int b = BinOf(need);
  int looked = 0;
  for (Span* s = bins_[b]; s && looked < 8; s = s->next_free, ++looked) {
    if (s->Size() >= need) {
      Unbin(s);
      SplitTail(s, need);
      return s;
    }
  }
  std::uint64_t larger = b + 1 < kBins ? bin_mask_ & ~((std::uint64_t{2} << b) - 1) : 0;
  if (larger) {
    Span* s = bins_[std::countr_zero(larger)];
    Unbin(s);
    SplitTail(s, need);
    return s;
  }
  return TakeFromTop(need);
}

ScriptArena::Span* ScriptArena::TakeFromTop(std::size_t need) {
  if (static_cast<std::size_t>(end_ - top_) < need) return nullptr;
  auto* s = reinterpret_cast<Span*>(top_);
  SetTop(top_ + need);
  s->prev_size = top_prev_size_;
  s->size_flags = need;
  top_prev_size_ = need;
  return s;
}

void ScriptArena::SetTop(char* top) {
  if (top < top_) {
    ARENA_POISON(top, top_ - top);
  } else {
    ARENA_UNPOISON(top_, top - top_);
  }
  top_ = top;
  high_water_ = std::max(high_water_, top_);
}

void ScriptArena::ReleaseSpan(Span* s) {
  Span* prev = s->prev_size ? reinterpret_cast<Span*>(s->Begin() - s->prev_size) : nullptr;
  if (prev && prev->IsFree()) {
    Unbin(prev);
    prev->size_flags = prev->Size() + s->Size();
    s = prev;
  }
  Span* next = Next(s);
  if (!next) {
    // Next to the top: the span goes back to it.
    top_prev_size_ = s->prev_size;
    SetTop(s->Begin());
    return;
  }
  if (next->IsFree()) {
    Unbin(next);
    s->size_flags = s->Size() + next->Size();
    next = Next(s);
    if (!next) {
      top_prev_size_ = s->prev_size;
      SetTop(s->Begin());
      return;
    }
  }
  next->prev_size = s->Size();
  Bin(s);
}

void ScriptArena::Free(void* p) {
  if (!p) return;
  std::size_t size = ReadSize(p);
  live_ -= size;
  if (static_cast<char*>(p) < sealed_end_) {
    ARENA_POISON(p, RoundUp(size, kGranule));
    return;
  }
  if (size > kSmallMax) {
    ReleaseSpan(Span::Of(p));
    return;
  }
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
  if (old <= kSmallMax && size <= kSmallMax && ClassOf(old) == ClassOf(size)) {
    WriteSize(p, size);
    live_ = live_ - old + size;
    return p;
  }
  if (old > kSmallMax && size > kSmallMax && static_cast<char*>(p) >= sealed_end_) {
    if (size > static_cast<std::size_t>(end_ - begin_)) return nullptr;
    Span* s = Span::Of(p);
    std::size_t need = RoundUp(size, kGranule) + sizeof(Span);
    bool fits = need <= s->Size();
    if (!fits) {
      Span* next = Next(s);
      if (!next && static_cast<std::size_t>(end_ - s->Begin()) >= need) {
        // The last span grows into the top.
        SetTop(s->Begin() + need);
        s->size_flags = need | (s->size_flags & kFlags);
        top_prev_size_ = need;
        fits = true;
      } else if (next && next->IsFree() && s->Size() + next->Size() >= need) {
        Unbin(next);
        s->size_flags = (s->Size() + next->Size()) | (s->size_flags & kFlags);
        Span* after = Next(s);
        (after ? after->prev_size : top_prev_size_) = s->Size();
        fits = true;
      }
    }
    if (fits) {
      // What a shrink leaves over is only given back when it is a page or more, so that a block
      // that shrinks and grows by little does not split and merge every time.
      if (s->Size() - need >= 4096) SplitTail(s, need);
      WriteSize(p, size);
      live_ = live_ - old + size;
      return p;
    }
  }
  void* q = Allocate(size);
  if (!q) return nullptr;
  std::memcpy(q, p, std::min(old, size));
  Free(p);
  return q;
}

void ScriptArena::Seal(std::size_t page) {
  for (Span*& head : bins_) {
    while (Span* s = head) {
      head = s->next_free;
      s->size_flags = s->Size() | kSealed;
      s->next_free = sealed_spans_;
      sealed_spans_ = s;
    }
  }
  bin_mask_ = 0;
  for (std::size_t cls = 0; cls < kClasses; ++cls) {
    while (FreeBlock* f = free_[cls]) {
      ARENA_UNPOISON(f, sizeof *f);
      free_[cls] = f->next;
      f->next = sealed_blocks_[cls];
      sealed_blocks_[cls] = f;
      ARENA_POISON(f, (cls + 1) * kGranule);
    }
  }
  if (bump_ < bump_end_ && !sealed_tail_) {
    sealed_tail_ = bump_;
    sealed_tail_end_ = bump_end_;
  }
  bump_ = bump_end_ = nullptr;
  // A span that fills the rest of the top's page, so that the next one begins on a new page.
  std::size_t offset = reinterpret_cast<std::uintptr_t>(top_) % page;
  if (offset != 0) {
    std::size_t gap = page - offset;
    if (gap < kMinSpan) gap += page;
    if (Span* pad = TakeFromTop(gap)) {
      pad->size_flags = pad->Size() | kSealed;
      pad->next_free = sealed_spans_;
      sealed_spans_ = pad;
      ARENA_POISON(pad->Payload(), pad->Size() - sizeof(Span));
    }
  }
  sealed_end_ = top_;
}

void ScriptArena::Unpoison(char* from, char* to) { ARENA_UNPOISON(from, to - from); }

void ScriptArena::Repoison(char* end) const {
  if (!ARENA_ASAN) return;
  Unpoison(begin_, end);
  for (std::size_t cls = 0; cls < kClasses; ++cls) {
    for (FreeBlock* list : {free_[cls], sealed_blocks_[cls]}) {
      for (FreeBlock* f = list; f;) {
        FreeBlock* next = f->next;
        ARENA_POISON(f, (cls + 1) * kGranule);
        f = next;
      }
    }
  }
  ARENA_POISON(bump_, bump_end_ - bump_);
  ARENA_POISON(sealed_tail_, sealed_tail_end_ - sealed_tail_);
  auto poison_payload = [](Span* s) { ARENA_POISON(s->Payload(), s->Size() - sizeof(Span)); };
  for (Span* head : bins_) {
    for (Span* s = head; s; s = s->next_free) poison_payload(s);
  }
  for (Span* s = sealed_spans_; s; s = s->next_free) poison_payload(s);
  if (end > top_) ARENA_POISON(top_, end - top_);
}

}  // namespace platform::script

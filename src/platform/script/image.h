#pragma once
// Interpreter images. An image heap is an interpreter prepared once, with the environment of
// modules.h installed and both libraries evaluated, in an address range of its own; the
// range is then kept as an image (a memory file). Every evaluation runs on the heap as the image
// left it and the heap is brought back to the image afterwards, at the same address, so that an
// evaluation pays neither for a new interpreter nor for the libraries, and nothing of it reaches
// the next one: globals, library state, the require cache, built-in prototypes and the heap's own
// bookkeeping (live bytes, footprint, collection interval) all come back from the image.
//
// What the image holds must not look the same to every evaluation where that would be visible:
// Math.random is seeded anew for every evaluation (SeedRandom).

#include <duktape.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/script/heap.h"

struct page_region;  // <linux/fs.h>

namespace platform::script {

// How a heap is brought back to its image. Only the pages an evaluation wrote are copied back in
// the first two; which pages those were is learned differently.
enum class RestoreMode {
  // The kernel tracks the pages written since the last restore (userfaultfd's asynchronous write
  // protection, read with the PAGEMAP_SCAN ioctl, Linux 6.7). Written pages cost a fault handled
  // in the kernel.
  kTracked,
  // The process tracks them itself, for kernels and sandboxes that refuse userfaultfd: the image
  // pages are mapped read-only, and the first write to one raises a fault whose handler
  // (SIGSEGV) makes that page writable and records it. A written page costs a signal and an
  // mprotect call, and protecting it again at the restore flushes the other CPUs' address
  // translations; pages that evaluations write again and again are therefore left writable and
  // copied back always, as in kTracked.
  kFallback,
  // The image is mapped again over the range (a private copy-on-write mapping of the image file):
  // the next evaluation faults in again every page it touches. The last resort.
  kRemap,
};
inline constexpr int kRestoreModes = 3;

// "tracked", "fallback", "remap".
const char* RestoreModeName(RestoreMode mode);
// The mode of that name; none for any other text.
std::optional<RestoreMode> ParseRestoreMode(std::string_view name);

class ImageHeap {
 public:
  // Builds the interpreter and its image. The mode is a wish: where the kernel refuses kTracked
  // (before Linux 6.7, userfaultfd not permitted by a seccomp profile) the heap uses kFallback,
  // and where that cannot be set up, kRemap.
  static Result<std::unique_ptr<ImageHeap>> Build(RestoreMode mode);
  ~ImageHeap();
  ImageHeap(const ImageHeap&) = delete;
  ImageHeap& operator=(const ImageHeap&) = delete;

  duk_context* context() const { return context_; }
  HeapState& state() const { return range_->state(); }
  RestoreMode mode() const { return mode_; }
  // The mode it was built with (Build's argument).
  RestoreMode wished() const { return wished_; }
  // Why kTracked was not used by a heap that wished for it (empty otherwise).
  const std::string& untracked_reason() const { return untracked_reason_; }
  // The range, and the part of it the image covers (from the range's start).
  char* base() const { return range_->base(); }
  std::size_t image_bytes() const { return image_bytes_; }
  // The image's bytes as a read-only view.
  const char* image() const { return image_view_; }
  // Image pages that are copied back after every evaluation instead of being tracked.
  std::size_t always_copied() const { return always_copied_; }
  // Write faults taken on tracked pages of this heap so far: by the kernel (kTracked; counted as
  // the pages it reports) or by the process's fault handler (kFallback).
  std::size_t write_faults() const { return write_faults_.load(std::memory_order_relaxed); }
  // Restores that had to map the image again because the fault handler lost track (kFallback).
  std::size_t remapped() const { return remapped_; }
  // Whether an evaluation with this heap limit fits into the range above the image.
  bool Fits(std::size_t heap_limit) const;

  // Brings the heap back to its image: every page written since the last restore holds the
  // image's bytes again, and memory taken above the image is returned to the system beyond a
  // little that the next evaluation will likely use. False when that failed: the heap must not be
  // used again.
  [[nodiscard]] bool Restore();

  // The fault handler's part (kFallback): when `address` is on a protected page of this heap's
  // image, makes the page writable, records it and returns true. Async-signal-safe.
  bool CatchWrite(std::uintptr_t address);

 private:
  // What the restore knows of an image page.
  enum PageState : std::uint8_t {
    kPageTracked,  // tracked: written only if the kernel or the fault handler says so
    kPageWritten,  // kFallback: written since the last restore, writable until then
    kPageAlways,   // not tracked: writable, copied back after every evaluation
  };

  ImageHeap() = default;
  bool TrackWrites();
  bool ProtectImage();
  bool CopyBackWritten();
  bool CopyBackCaught();
  bool RemapCaught();
  // Counts the restore in the learning window, and learns when the window is over.
  bool EndRestore();
  bool LearnAlwaysWritten(int threshold);
  // Copies the image's bytes back over pages [first, last).
  void CopyBack(std::size_t first, std::size_t last);
  // One PAGEMAP_SCAN call: the runs of pages written in [from, to), write-protected again when
  // `protect` is set. The number of runs found (at most n) or -1; *walk_end is where it stopped.
  long Scan(std::uintptr_t from, std::uintptr_t to, bool protect, ::page_region* runs,
            std::size_t n, std::uintptr_t* walk_end);
  void ReleaseAbove(char* high);
  PageState Page(std::size_t i) const { return pages_[i].load(std::memory_order_relaxed); }
  void SetPage(std::size_t i, PageState s) { pages_[i].store(s, std::memory_order_relaxed); }

  std::unique_ptr<HeapRange> range_;
  duk_context* context_ = nullptr;
  RestoreMode mode_ = RestoreMode::kRemap;
  RestoreMode wished_ = RestoreMode::kTracked;
  std::string untracked_reason_;
  std::size_t image_bytes_ = 0;
  std::size_t image_pages_ = 0;
  int image_fd_ = -1;
  const char* image_view_ = nullptr;
  int uffd_ = -1;
  int pagemap_fd_ = -1;
  char* touched_ = nullptr;            // the highest address an evaluation has written so far
  int window_restores_ = 0;            // restores in the current window
  bool learned_ = false;               // past the first window
  std::vector<std::uint8_t> written_;  // per image page: in how many restores of the window it was
                                       // written
  std::unique_ptr<std::atomic<PageState>[]> pages_;  // per image page
  std::size_t always_copied_ = 0;
  std::vector<std::pair<std::size_t, std::size_t>> always_runs_;  // [first, last) of those pages
  // kFallback: the pages the fault handler made writable since the last restore (the first
  // `caught_` of them), and whether it failed to and made the whole image writable instead.
  std::unique_ptr<std::uint32_t[]> caught_pages_;
  std::atomic<std::size_t> caught_{0};
  std::atomic<bool> lost_track_{false};
  std::atomic<std::size_t> write_faults_{0};
  std::size_t remapped_ = 0;
  int fault_slot_ = -1;  // in the fault handler's table of heaps
  std::uintptr_t fault_begin_ = 0;
  std::uintptr_t fault_end_ = 0;
};

// Seeds Math.random of an interpreter for one evaluation.
void SeedRandom(duk_context* c);

// The most image heaps a process builds (SetMaxImageHeaps).
inline constexpr int kMaxImageHeapsBound = 256;
// Lets the pool build up to `heaps` image heaps (at least 8, at most kMaxImageHeapsBound): one per
// evaluation running at the same time. Heaps are built only when needed; each keeps the pages its
// evaluations wrote (about 2 MB with Moment.js), so the bound is also the memory they may hold.
void SetMaxImageHeaps(int heaps);

// An image heap for one evaluation with `heap_limit`, built when more evaluations run at once than
// heaps exist (up to SetMaxImageHeaps' bound); at the bound, the first heap given back within
// 50 ms. Null when there is none: every heap stayed in use, images cannot be made on this system,
// or the limit does not fit; the caller then makes a fresh interpreter.
ImageHeap* AcquireImageHeap(std::size_t heap_limit);
// Gives the heap back after its evaluation, bringing it back to its image first.
void ReleaseImageHeap(ImageHeap* heap);

// What the image heaps of this process look like, for benchmarks: the restore mode and the image
// size of the first heap, or why there is none.
std::string DescribeImageHeaps();

// The restore mode that image heaps built from now on wish for. Initially the one the environment
// variable VELMORA_SCRIPT_RESTORE names ("tracked", "fallback" or "remap"), kTracked when it is
// unset. Idle heaps of another mode are dropped, so that the next evaluations use the new one
// (for tests and benchmarks that compare the modes in one process).
void SetRestoreMode(RestoreMode mode);
RestoreMode WantedRestoreMode();

// The restore mode heaps built now get, and when it is not kTracked, why: probed once (on a small
// image of its own) and then remembered.
struct RestoreProbe {
  RestoreMode mode;
  std::string reason;
};
RestoreProbe ProbeRestoreMode();
// The line that names it in the log.
std::string DescribeRestoreMode(const RestoreProbe& probe);

}  // namespace platform::script

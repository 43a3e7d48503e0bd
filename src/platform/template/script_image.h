#pragma once
// Interpreter images. An image heap is an interpreter prepared once, with the environment of
// script_modules.h installed and both libraries evaluated, in an address range of its own; the
// range is then kept as an image (a memory file). Every evaluation runs on the heap as the image
// left it and the heap is brought back to the image afterwards, at the same address, so that an
// evaluation pays neither for a new interpreter nor for the libraries, and nothing of it reaches
// the next one: globals, library state, the require cache, built-in prototypes and the heap's own
// bookkeeping (live bytes, footprint, collection interval) all come back from the image.
//
// What the image holds must not look the same to every evaluation where that would be visible:
// Math.random is seeded anew for every evaluation (SeedRandom).

#include <duktape.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/template/script_heap.h"

struct page_region;  // <linux/fs.h>

namespace platform::templates::script {

// How a heap is brought back to its image.
enum class RestoreMode {
  // The kernel tracks the pages written since the last restore (userfaultfd's asynchronous write
  // protection, read with the PAGEMAP_SCAN ioctl, Linux 6.7); only those are copied back from the
  // image, and the pages an evaluation only reads stay mapped for the next one.
  kCopyWritten,
  // The image is mapped again over the range (a private copy-on-write mapping of the image file):
  // the next evaluation faults in again every page it touches.
  kRemap,
};

const char* RestoreModeName(RestoreMode mode);

class ImageHeap {
 public:
  // Builds the interpreter and its image. kCopyWritten is a wish: where the kernel does not offer
  // it (older kernel, userfaultfd not permitted) the heap uses kRemap.
  static Result<std::unique_ptr<ImageHeap>> Build(RestoreMode mode);
  ~ImageHeap();
  ImageHeap(const ImageHeap&) = delete;
  ImageHeap& operator=(const ImageHeap&) = delete;

  duk_context* context() const { return context_; }
  HeapState& state() const { return range_->state(); }
  RestoreMode mode() const { return mode_; }
  // The range, and the part of it the image covers (from the range's start).
  char* base() const { return range_->base(); }
  std::size_t image_bytes() const { return image_bytes_; }
  // The image's bytes as a read-only view.
  const char* image() const { return image_view_; }
  // Image pages that are copied back after every evaluation instead of being tracked
  // (kCopyWritten).
  std::size_t always_copied() const { return always_copied_; }
  // Whether an evaluation with this heap limit fits into the range above the image.
  bool Fits(std::size_t heap_limit) const;

  // Brings the heap back to its image: every page written since the last restore holds the
  // image's bytes again, and memory taken above the image is returned to the system beyond a
  // little that the next evaluation will likely use. False when that failed: the heap must not be
  // used again.
  [[nodiscard]] bool Restore();

 private:
  ImageHeap() = default;
  bool TrackWrites();
  bool CopyBackWritten();
  bool LearnAlwaysWritten(int threshold);
  // One PAGEMAP_SCAN call: the runs of pages written in [from, to), write-protected again when
  // `protect` is set. The number of runs found (at most n) or -1; *walk_end is where it stopped.
  long Scan(std::uintptr_t from, std::uintptr_t to, bool protect, ::page_region* runs,
            std::size_t n, std::uintptr_t* walk_end);
  void ReleaseAbove(char* high);

  std::unique_ptr<HeapRange> range_;
  duk_context* context_ = nullptr;
  RestoreMode mode_ = RestoreMode::kRemap;
  std::size_t image_bytes_ = 0;
  int image_fd_ = -1;
  const char* image_view_ = nullptr;
  int uffd_ = -1;
  int pagemap_fd_ = -1;
  char* touched_ = nullptr;            // the highest address an evaluation has written so far
  int window_restores_ = 0;            // restores in the current window
  bool learned_ = false;               // past the first window
  std::vector<std::uint8_t> written_;  // per image page: in how many restores of the window it was
                                       // written
  std::vector<bool> always_;           // per image page: copied back always, not tracked
  std::size_t always_copied_ = 0;
};

// Seeds Math.random of an interpreter for one evaluation.
void SeedRandom(duk_context* c);

// An image heap for one evaluation with `heap_limit`, built when more evaluations run at once than
// heaps exist (up to a bound). Null when there is none: the bound is reached, images cannot be
// made on this system, or the limit does not fit; the caller then makes a fresh interpreter.
ImageHeap* AcquireImageHeap(std::size_t heap_limit);
// Gives the heap back after its evaluation, bringing it back to its image first.
void ReleaseImageHeap(ImageHeap* heap);

// What the image heaps of this process look like, for benchmarks: the restore mode and the image
// size of the first heap, or why there is none.
std::string DescribeImageHeaps();

}  // namespace platform::templates::script

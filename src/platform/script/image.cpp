#include "platform/script/image.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/script/fault_handler.h"
#include "platform/script/libraries.h"
#include "platform/script/modules.h"
#include "platform/script/write_tracking.h"

namespace platform::script {
namespace {

// Address space of one image heap: the image (a few MB) and room above it for what evaluations
// allocate (HeapRange::ArenaBytesFor of their limit).
constexpr std::size_t kRangeBytes = std::size_t{1} << 30;
// The heap limit while the image is built.
constexpr std::size_t kBuildLimit = std::size_t{256} << 20;
// Memory above the image that stays with the heap after an evaluation, for the next one.
constexpr std::size_t kKeepAbove = std::size_t{1} << 20;
// Page runs read per PAGEMAP_SCAN call.
constexpr std::size_t kScanRuns = 64;
// Pages that evaluations write often are copied back always instead of being tracked, up to
// kMaxAlwaysCopied of them. An untracked page costs a 4 KB copy per restore (a fraction of a
// microsecond); a tracked page that was written costs a write fault, and protecting it again
// flushes the page tables' caches on every CPU that runs a thread of the process, by an interrupt
// to each, which in a virtual machine costs more than the copies: some 7 µs per page with the
// kernel's tracking, some 12 µs with the process's own (a signal and two mprotect calls), measured
// on a 2-CPU virtual machine. A call into Moment.js writes some 24 pages every time; and every
// evaluation interns its arguments' text, writing one of the string table's 8 pages, which one
// depending on the text. Restores are counted in windows: in the first (kLearningRestores), a page
// must be written every time; in each later one (kWindowRestores), in a sixteenth of them.
constexpr int kLearningRestores = 8;
constexpr int kWindowRestores = 64;
constexpr int kOftenWritten = kWindowRestores / 16;
constexpr std::size_t kMaxAlwaysCopied = 64;
// Written pages this close together are protected again by one call (kFallback), along with the
// protected pages between them.
constexpr std::size_t kJoinGap = 16;

char* PageUp(char* p) {
  auto v = reinterpret_cast<std::uintptr_t>(p);
  return reinterpret_cast<char*>((v + PageSize() - 1) / PageSize() * PageSize());
}

// The environment and the libraries, as every evaluation starts with them.
duk_ret_t Prepare(duk_context* c, void*) {
  InstallEnvironment(c);
  LoadUtil(c);
  LoadLibraries(c);
  return 0;
}

bool WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

const char* RestoreModeName(RestoreMode mode) {
  switch (mode) {
    case RestoreMode::kTracked:
      return "tracked";
    case RestoreMode::kFallback:
      return "fallback";
    case RestoreMode::kRemap:
      break;
  }
  return "remap";
}

namespace {

// The gauge of the image heaps restored in `mode` (the metric's label values are the modes' names,
// in the same order).
static_assert(static_cast<int>(metrics::ScriptRestore::kTracked) ==
                  static_cast<int>(RestoreMode::kTracked) &&
              static_cast<int>(metrics::ScriptRestore::kFallback) ==
                  static_cast<int>(RestoreMode::kFallback) &&
              static_cast<int>(metrics::ScriptRestore::kRemap) ==
                  static_cast<int>(RestoreMode::kRemap));
const metrics::Gauge& HeapsGauge(RestoreMode mode) {
  return metrics::Global().script_image_heaps(static_cast<metrics::ScriptRestore>(mode));
}

}  // namespace

Result<std::unique_ptr<ImageHeap>> ImageHeap::Build(RestoreMode mode) {
  std::unique_ptr<ImageHeap> h(new ImageHeap);
  h->range_ = HeapRange::Reserve(kRangeBytes);
  if (!h->range_) return Errorf("{}", SystemError("reserving the address range"));
  HeapState& st = h->state();
  const Context build = Context::Background();
  st.Begin(build, kBuildLimit);
  h->context_ = NewHeap(st);
  if (!h->context_) return Errorf("cannot create an interpreter");
  duk_context* c = h->context_;
  if (duk_safe_call(c, Prepare, nullptr, 0, 1) != DUK_EXEC_SUCCESS) {
    return Errorf("preparing the interpreter: {}", duk_safe_to_string(c, -1));
  }
  duk_pop(c);
  // Garbage of the libraries' set-up goes, and objects are shrunk to what they hold.
  duk_gc(c, DUK_GC_COMPACT);
  duk_gc(c, DUK_GC_COMPACT);
  velmora_duk_collect_after(c, INT_MAX);  // see HeapState: evaluations ask for collections
  st.ctx = nullptr;
  st.arena.Seal(PageSize());

  char* base = h->base();
  char* image_end = PageUp(st.arena.Top());
  h->image_bytes_ = static_cast<std::size_t>(image_end - base);
  h->image_pages_ = h->image_bytes_ / PageSize();
  h->touched_ = image_end;
  h->image_fd_ = memfd_create("velmora-script-image", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (h->image_fd_ < 0) return Errorf("{}", SystemError("creating the image file"));
  ScriptArena::Unpoison(base, image_end);
  if (!WriteAll(h->image_fd_, base, h->image_bytes_)) {
    return Errorf("{}", SystemError("writing the image"));
  }
  // The image's size never changes again (no write seal: some kernels then refuse the writable
  // private mappings of it, and nothing but this object holds the file).
  (void)fcntl(h->image_fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
  void* view = mmap(nullptr, h->image_bytes_, PROT_READ, MAP_SHARED, h->image_fd_, 0);
  if (view == MAP_FAILED) return Errorf("{}", SystemError("mapping the image"));
  h->image_view_ = static_cast<const char*>(view);
  // From now on the heap's pages are the image's, copied when written.
  if (mmap(base, h->image_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE,
           h->image_fd_, 0) == MAP_FAILED) {
    return Errorf("{}", SystemError("mapping the image over the heap"));
  }
  h->pages_ = std::make_unique<std::atomic<PageState>[]>(h->image_pages_);
  h->written_.assign(h->image_pages_, 0);
  h->wished_ = mode;
  h->mode_ = RestoreMode::kRemap;
  if (mode == RestoreMode::kTracked && h->TrackWrites()) {
    h->mode_ = RestoreMode::kTracked;
  } else if (mode != RestoreMode::kRemap && h->ProtectImage()) {
    h->mode_ = RestoreMode::kFallback;
  }
  st.arena.Repoison(image_end);
  HeapsGauge(h->mode_).Inc();
  return h;
}

ImageHeap::~ImageHeap() {
  UnregisterFaultHeap(fault_slot_);
  if (pages_) HeapsGauge(mode_).Dec();  // counted once built (pages_ is its last step)
  if (uffd_ >= 0) close(uffd_);
  if (pagemap_fd_ >= 0) close(pagemap_fd_);
  if (image_view_) munmap(const_cast<char*>(image_view_), image_bytes_);
  if (image_fd_ >= 0) close(image_fd_);
  if (range_) ScriptArena::Unpoison(base(), std::max(touched_, state().arena.HighWater()));
}

bool ImageHeap::TrackWrites() {
  untracked_reason_ = OpenWriteTracking(base(), image_bytes_, &uffd_, &pagemap_fd_);
  if (untracked_reason_.empty()) return true;
  // A fresh mapping of the image, without any trace of the write protection (should this fail,
  // the first restore maps it again).
  (void)mmap(base(), image_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, image_fd_, 0);
  return false;
}

bool ImageHeap::ProtectImage() {
  caught_pages_ = std::make_unique<std::uint32_t[]>(image_pages_);
  fault_begin_ = reinterpret_cast<std::uintptr_t>(base());
  fault_end_ = fault_begin_ + image_bytes_;
  fault_slot_ = RegisterFaultHeap(this);
  if (fault_slot_ < 0) return false;
  if (mprotect(base(), image_bytes_, PROT_READ) != 0) {
    UnregisterFaultHeap(fault_slot_);
    fault_slot_ = -1;
    return false;
  }
  return true;
}

bool ImageHeap::CatchWrite(std::uintptr_t address) {
  if (address < fault_begin_ || address >= fault_end_) return false;
  const std::size_t page = (address - fault_begin_) / PageSize();
  // A write fault on a page that is writable already is no protection of ours.
  if (Page(page) != kPageTracked || lost_track_.load(std::memory_order_relaxed)) return false;
  char* at = base() + page * PageSize();
  write_faults_.fetch_add(1, std::memory_order_relaxed);
  if (mprotect(at, PageSize(), PROT_READ | PROT_WRITE) != 0) {
    // Out of mappings (every protected run splits one): the whole image becomes writable, and
    // the restore maps it again.
    if (mprotect(base(), image_bytes_, PROT_READ | PROT_WRITE) != 0) return false;
    lost_track_.store(true, std::memory_order_relaxed);
    return true;
  }
  SetPage(page, kPageWritten);
  const std::size_t n = caught_.load(std::memory_order_relaxed);
  caught_pages_[n] = static_cast<std::uint32_t>(page);
  caught_.store(n + 1, std::memory_order_relaxed);
  return true;
}

bool ImageHeap::Fits(std::size_t heap_limit) const {
  return heap_limit < range_->size() &&
         image_bytes_ + HeapRange::ArenaBytesFor(heap_limit) <= range_->size();
}

long ImageHeap::Scan(std::uintptr_t from, std::uintptr_t to, bool protect, page_region* runs,
                     std::size_t n, std::uintptr_t* walk_end) {
  return ScanWritten(pagemap_fd_, from, to, protect, runs, n, walk_end);
}

void ImageHeap::CopyBack(std::size_t first, std::size_t last) {
  std::memcpy(base() + first * PageSize(), image_view_ + first * PageSize(),
              (last - first) * PageSize());
}

bool ImageHeap::CopyBackWritten() {
  const auto start = reinterpret_cast<std::uintptr_t>(base());
  const std::uintptr_t end = start + image_bytes_;
  page_region runs[kScanRuns];
  std::uintptr_t lo = end;
  std::uintptr_t hi = start;
  std::uintptr_t walk_end = start;
  for (std::uintptr_t from = start; from < end; from = walk_end) {
    long n = Scan(from, end, false, runs, kScanRuns, &walk_end);
    if (n < 0) return false;
    for (long i = 0; i < n; ++i) {
      CopyBack((runs[i].start - start) / PageSize(), (runs[i].end - start) / PageSize());
      for (std::uintptr_t p = runs[i].start; p < runs[i].end; p += PageSize()) {
        std::size_t page = (p - start) / PageSize();
        if (Page(page) == kPageAlways) continue;
        ++written_[page];
        write_faults_.fetch_add(1, std::memory_order_relaxed);
        lo = std::min(lo, p);
        hi = std::max(hi, p + PageSize());
      }
    }
    if (static_cast<std::size_t>(n) < kScanRuns || walk_end <= from) break;
  }
  // The tracked pages among them are protected again only now: the copy itself wrote to them.
  // Over the span of those pages this takes a fraction of what UFFDIO_WRITEPROTECT takes.
  for (std::uintptr_t from = lo; from < hi; from = walk_end) {
    long n = Scan(from, hi, true, runs, kScanRuns, &walk_end);
    if (n < 0) return false;
    if (static_cast<std::size_t>(n) < kScanRuns || walk_end <= from) break;
  }
  return EndRestore();
}

bool ImageHeap::CopyBackCaught() {
  if (lost_track_.load(std::memory_order_relaxed)) return RemapCaught();
  for (auto [first, last] : always_runs_) CopyBack(first, last);
  const std::size_t n = caught_.load(std::memory_order_relaxed);
  if (n == 0) return EndRestore();
  std::uint32_t* caught = caught_pages_.get();
  std::sort(caught, caught + n);
  // Runs of written pages, joined over short gaps of protected ones, are copied back and
  // protected again with one call each: every call flushes the address translations of the
  // other CPUs that run threads of the process.
  for (std::size_t k = 0; k < n;) {
    std::size_t first = caught[k];
    std::size_t last = first + 1;
    ++k;
    while (k < n && caught[k] - last <= kJoinGap &&
           std::all_of(&pages_[last], &pages_[caught[k]],
                       [](const std::atomic<PageState>& p) { return p.load() == kPageTracked; })) {
      last = caught[k] + 1;
      ++k;
    }
    for (std::size_t p = first; p < last; ++p) {
      if (Page(p) != kPageWritten) continue;
      CopyBack(p, p + 1);
      ++written_[p];
    }
    if (mprotect(base() + first * PageSize(), (last - first) * PageSize(), PROT_READ) != 0) {
      return false;
    }
    for (std::size_t p = first; p < last; ++p) SetPage(p, kPageTracked);
  }
  caught_.store(0, std::memory_order_relaxed);
  return EndRestore();
}

// The fault handler could not make a page writable and made the whole image writable instead.
// The pages written since they were copied from the image file go (which brings back the file's
// bytes, and needs no new mapping: the process is out of them) and the image is protected anew.
// Pages that are not tracked stay writable where that can still be had; the others are tracked
// again.
bool ImageHeap::RemapCaught() {
  if (madvise(base(), image_bytes_, MADV_DONTNEED) != 0) return false;
  if (mprotect(base(), image_bytes_, PROT_READ) != 0) return false;
  for (std::size_t i = 0; i < image_pages_; ++i) {
    if (Page(i) == kPageWritten) SetPage(i, kPageTracked);
  }
  std::erase_if(always_runs_, [&](std::pair<std::size_t, std::size_t> run) {
    if (mprotect(base() + run.first * PageSize(), (run.second - run.first) * PageSize(),
                 PROT_READ | PROT_WRITE) == 0) {
      return false;
    }
    for (std::size_t p = run.first; p < run.second; ++p) SetPage(p, kPageTracked);
    always_copied_ -= run.second - run.first;
    return true;
  });
  caught_.store(0, std::memory_order_relaxed);
  lost_track_.store(false, std::memory_order_relaxed);
  ++remapped_;
  return EndRestore();
}

bool ImageHeap::EndRestore() {
  ++window_restores_;
  const int window = learned_ ? kWindowRestores : kLearningRestores;
  if (window_restores_ < window) return true;
  window_restores_ = 0;
  learned_ = true;
  return LearnAlwaysWritten(window == kLearningRestores ? window : kOftenWritten);
}

// A page that every evaluation writes (the heap's own records, the thread and its value stack, the
// global object) costs a write fault in every evaluation, and is copied back anyway. Pages
// written in at least `threshold` restores of the window that ended leave the write tracking:
// kTracked unregisters them from the userfaultfd (a page outside it is always reported as
// written, and the protecting scan passes it over); kFallback leaves them writable and copies them
// back every time.
bool ImageHeap::LearnAlwaysWritten(int threshold) {
  const auto start = reinterpret_cast<std::uintptr_t>(base());
  auto often = [&](std::size_t page) {
    return Page(page) != kPageAlways && written_[page] >= threshold;
  };
  for (std::size_t i = 0; i < image_pages_ && always_copied_ < kMaxAlwaysCopied;) {
    if (!often(i)) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < image_pages_ && often(j) && always_copied_ + (j - i) < kMaxAlwaysCopied) ++j;
    if (mode_ == RestoreMode::kTracked) {
      uffdio_range range{start + i * PageSize(), (j - i) * PageSize()};
      if (ioctl(uffd_, UFFDIO_UNREGISTER, &range) != 0) return false;
    } else if (mprotect(base() + i * PageSize(), (j - i) * PageSize(), PROT_READ | PROT_WRITE) !=
               0) {
      return false;
    }
    for (std::size_t p = i; p < j; ++p) SetPage(p, kPageAlways);
    always_copied_ += j - i;
    i = j;
  }
  std::fill(written_.begin(), written_.end(), 0);
  always_runs_.clear();
  for (std::size_t i = 0; i < image_pages_; ++i) {
    if (Page(i) != kPageAlways) continue;
    if (!always_runs_.empty() && always_runs_.back().second == i) {
      ++always_runs_.back().second;
    } else {
      always_runs_.emplace_back(i, i + 1);
    }
  }
  return true;
}

void ImageHeap::ReleaseAbove(char* high) {
  char* keep = base() + image_bytes_ + kKeepAbove;
  char* top = PageUp(high);
  if (top > keep) madvise(keep, static_cast<std::size_t>(top - keep), MADV_DONTNEED);
}

bool ImageHeap::Restore() {
  char* high = state().arena.HighWater();
  touched_ = std::max(touched_, high);
  // The copy goes over free blocks, which the address sanitizer has poisoned.
  ScriptArena::Unpoison(base(), base() + image_bytes_);
  bool ok = false;
  switch (mode_) {
    case RestoreMode::kTracked:
      ok = CopyBackWritten();
      break;
    case RestoreMode::kFallback:
      ok = CopyBackCaught();
      break;
    case RestoreMode::kRemap:
      ok = mmap(base(), image_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, image_fd_,
                0) != MAP_FAILED;
      break;
  }
  if (!ok) return false;
  ReleaseAbove(high);
  state().arena.Repoison(high);
  return true;
}

void SeedRandom(duk_context* c) {
  thread_local std::uint64_t state = [] {
    std::uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != sizeof seed) {
      seed =
          static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
          reinterpret_cast<std::uintptr_t>(&seed);
    }
    return seed;
  }();
  // SplitMix64: every evaluation of the thread gets its own seed.
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  velmora_duk_seed_random(c, z ^ (z >> 31));
}

}  // namespace platform::script

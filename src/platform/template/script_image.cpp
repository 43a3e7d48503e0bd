#include "platform/template/script_image.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/log/log.h"
#include "platform/template/script_libraries.h"
#include "platform/template/script_modules.h"

// What Linux 6.7 added for asynchronous write tracking, for headers that predate it.
#ifndef UFFD_FEATURE_WP_ASYNC
#define UFFD_FEATURE_WP_ASYNC (1 << 15)
#endif
#ifndef UFFD_USER_MODE_ONLY
#define UFFD_USER_MODE_ONLY 1
#endif
#ifndef PAGEMAP_SCAN
struct page_region {
  __u64 start;
  __u64 end;
  __u64 categories;
};
struct pm_scan_arg {
  __u64 size;
  __u64 flags;
  __u64 start;
  __u64 end;
  __u64 walk_end;
  __u64 vec;
  __u64 vec_len;
  __u64 max_pages;
  __u64 category_inverted;
  __u64 category_mask;
  __u64 category_anyof_mask;
  __u64 return_mask;
};
#define PAGEMAP_SCAN _IOWR('f', 16, struct pm_scan_arg)
#define PAGE_IS_WRITTEN (1 << 1)
#define PM_SCAN_WP_MATCHING (1 << 0)
#define PM_SCAN_CHECK_WPASYNC (1 << 1)
#endif

namespace platform::templates::script {
namespace {

// Address space of one image heap: the image (a few MB) and room above it for what evaluations
// allocate (HeapRange::ArenaBytesFor of their limit).
constexpr std::size_t kRangeBytes = std::size_t{1} << 30;
// The heap limit while the image is built.
constexpr std::size_t kBuildLimit = std::size_t{256} << 20;
// Memory above the image that stays with the heap after an evaluation, for the next one.
constexpr std::size_t kKeepAbove = std::size_t{1} << 20;
// Image heaps a process builds at most: one per evaluation running at the same time.
constexpr int kMaxHeaps = 8;
// Page runs read per PAGEMAP_SCAN call.
constexpr std::size_t kScanRuns = 64;
// Pages that evaluations write often are copied back always instead of being tracked, up to
// kMaxAlwaysCopied of them. An untracked page costs a 4 KB copy per restore; a tracked page that
// was written costs a write fault, and protecting it again flushes the page tables' caches on
// every CPU that runs a thread of the process, by an interrupt to each, which in a virtual
// machine costs more than the copies. A call into Moment.js writes some 24 pages every time.
// Restores are counted in windows: in the first (kLearningRestores), a page must be written every
// time; in each later one (kWindowRestores), in a quarter of them.
constexpr int kLearningRestores = 8;
constexpr int kWindowRestores = 64;
constexpr std::size_t kMaxAlwaysCopied = 64;

std::size_t PageSize() {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

char* PageUp(char* p) {
  auto v = reinterpret_cast<std::uintptr_t>(p);
  return reinterpret_cast<char*>((v + PageSize() - 1) / PageSize() * PageSize());
}

std::string SystemError(const char* what) { return fmt::format("{}: {}", what, strerror(errno)); }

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
  return mode == RestoreMode::kCopyWritten ? "copy written pages" : "remap";
}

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
  h->mode_ = RestoreMode::kRemap;
  if (mode == RestoreMode::kCopyWritten && h->TrackWrites()) {
    h->mode_ = RestoreMode::kCopyWritten;
    h->written_.assign(h->image_bytes_ / PageSize(), 0);
    h->always_.assign(h->image_bytes_ / PageSize(), false);
  }
  st.arena.Repoison(image_end);
  return h;
}

ImageHeap::~ImageHeap() {
  if (uffd_ >= 0) close(uffd_);
  if (pagemap_fd_ >= 0) close(pagemap_fd_);
  if (image_view_) munmap(const_cast<char*>(image_view_), image_bytes_);
  if (image_fd_ >= 0) close(image_fd_);
  if (range_) ScriptArena::Unpoison(base(), std::max(touched_, state().arena.HighWater()));
}

bool ImageHeap::TrackWrites() {
  char* base = this->base();
  auto undo = [&] {
    if (uffd_ >= 0) close(uffd_);
    if (pagemap_fd_ >= 0) close(pagemap_fd_);
    uffd_ = pagemap_fd_ = -1;
    // A fresh mapping of the image, without any trace of the write protection (should this fail,
    // the first restore maps it again).
    (void)mmap(base, image_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, image_fd_, 0);
    return false;
  };
  uffd_ = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY));
  if (uffd_ < 0 && errno == EINVAL) {
    uffd_ = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
  }
  if (uffd_ < 0) return false;
  uffdio_api api{};
  api.api = UFFD_API;
  api.features = UFFD_FEATURE_WP_ASYNC;
  if (ioctl(uffd_, UFFDIO_API, &api) != 0 || !(api.features & UFFD_FEATURE_WP_ASYNC)) {
    return undo();
  }
  uffdio_register reg{};
  reg.range.start = reinterpret_cast<std::uintptr_t>(base);
  reg.range.len = image_bytes_;
  reg.mode = UFFDIO_REGISTER_MODE_WP;
  if (ioctl(uffd_, UFFDIO_REGISTER, &reg) != 0) return undo();
  uffdio_writeprotect wp{};
  wp.range = reg.range;
  wp.mode = UFFDIO_WRITEPROTECT_MODE_WP;
  if (ioctl(uffd_, UFFDIO_WRITEPROTECT, &wp) != 0) return undo();
  pagemap_fd_ = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (pagemap_fd_ < 0) return undo();
  // The scan must work, and see nothing written yet.
  page_region runs[1];
  pm_scan_arg scan{};
  scan.size = sizeof scan;
  scan.flags = PM_SCAN_CHECK_WPASYNC;
  scan.start = reinterpret_cast<std::uintptr_t>(base);
  scan.end = scan.start + image_bytes_;
  scan.vec = reinterpret_cast<std::uintptr_t>(runs);
  scan.vec_len = 1;
  scan.category_mask = PAGE_IS_WRITTEN;
  scan.return_mask = PAGE_IS_WRITTEN;
  if (ioctl(pagemap_fd_, PAGEMAP_SCAN, &scan) != 0) return undo();
  return true;
}

bool ImageHeap::Fits(std::size_t heap_limit) const {
  return heap_limit < range_->size() &&
         image_bytes_ + HeapRange::ArenaBytesFor(heap_limit) <= range_->size();
}

long ImageHeap::Scan(std::uintptr_t from, std::uintptr_t to, bool protect, page_region* runs,
                     std::size_t n, std::uintptr_t* walk_end) {
  pm_scan_arg scan{};
  scan.size = sizeof scan;
  // Protecting skips the pages that are not tracked (ImageHeap::LearnAlwaysWritten).
  scan.flags = protect ? PM_SCAN_WP_MATCHING : 0;
  scan.start = from;
  scan.end = to;
  scan.vec = reinterpret_cast<std::uintptr_t>(runs);
  scan.vec_len = n;
  scan.category_mask = PAGE_IS_WRITTEN;
  scan.return_mask = PAGE_IS_WRITTEN;
  long found = ioctl(pagemap_fd_, PAGEMAP_SCAN, &scan);
  *walk_end = scan.walk_end;
  return found;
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
      std::memcpy(reinterpret_cast<void*>(runs[i].start), image_view_ + (runs[i].start - start),
                  runs[i].end - runs[i].start);
      for (std::uintptr_t p = runs[i].start; p < runs[i].end; p += PageSize()) {
        std::size_t page = (p - start) / PageSize();
        if (always_[page]) continue;
        ++written_[page];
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
  ++window_restores_;
  const int window = learned_ ? kWindowRestores : kLearningRestores;
  if (window_restores_ < window) return true;
  window_restores_ = 0;
  learned_ = true;
  return LearnAlwaysWritten(window == kLearningRestores ? window : window / 4);
}

// A page that every evaluation writes (the heap's own records, the thread and its value stack, the
// global object) costs a write-protection fault in every evaluation, and is copied back anyway.
// Pages written in at least `threshold` restores of the window that ended leave the write
// tracking: a page outside it is always reported as written, and so copied back every time, and
// the protecting scan passes it over.
bool ImageHeap::LearnAlwaysWritten(int threshold) {
  const auto start = reinterpret_cast<std::uintptr_t>(base());
  auto often = [&](std::size_t page) { return !always_[page] && written_[page] >= threshold; };
  for (std::size_t i = 0; i < written_.size() && always_copied_ < kMaxAlwaysCopied;) {
    if (!often(i)) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < written_.size() && often(j) && always_copied_ + (j - i) < kMaxAlwaysCopied) ++j;
    uffdio_range range{start + i * PageSize(), (j - i) * PageSize()};
    if (ioctl(uffd_, UFFDIO_UNREGISTER, &range) != 0) return false;
    std::fill(always_.begin() + i, always_.begin() + j, true);
    always_copied_ += j - i;
    i = j;
  }
  std::fill(written_.begin(), written_.end(), 0);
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
  bool ok = mode_ == RestoreMode::kCopyWritten
                ? CopyBackWritten()
                : mmap(base(), image_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED,
                       image_fd_, 0) != MAP_FAILED;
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

namespace {

struct Pool {
  std::mutex mu;
  std::vector<ImageHeap*> idle;
  int heaps = 0;
  std::string unavailable;  // why images cannot be made here
};

// Never destroyed: evaluations may still run while the process exits.
Pool& ThePool() {
  static auto* pool = new Pool;
  return *pool;
}

}  // namespace

ImageHeap* AcquireImageHeap(std::size_t heap_limit) {
  Pool& pool = ThePool();
  ImageHeap* heap = nullptr;
  {
    std::lock_guard lock(pool.mu);
    if (!pool.unavailable.empty()) return nullptr;
    if (!pool.idle.empty()) {
      heap = pool.idle.back();
      pool.idle.pop_back();
    } else if (pool.heaps >= kMaxHeaps) {
      return nullptr;
    } else {
      ++pool.heaps;
    }
  }
  if (!heap) {
    Result<std::unique_ptr<ImageHeap>> built = ImageHeap::Build(RestoreMode::kCopyWritten);
    if (!built.ok()) {
      std::lock_guard lock(pool.mu);
      --pool.heaps;
      if (pool.unavailable.empty()) {
        pool.unavailable = built.error().message();
        log::Write(log::kWarning,
                   "script interpreter images unavailable, every evaluation creates "
                   "its interpreter: " +
                       pool.unavailable);
      }
      return nullptr;
    }
    heap = built->release();
  }
  if (!heap->Fits(heap_limit)) {
    std::lock_guard lock(pool.mu);
    pool.idle.push_back(heap);
    return nullptr;
  }
  return heap;
}

void ReleaseImageHeap(ImageHeap* heap) {
  bool ok = heap->Restore();
  Pool& pool = ThePool();
  {
    std::lock_guard lock(pool.mu);
    if (ok) {
      pool.idle.push_back(heap);
      return;
    }
    --pool.heaps;
  }
  delete heap;
}

std::string DescribeImageHeaps() {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mu);
  if (!pool.unavailable.empty()) return "no images: " + pool.unavailable;
  if (pool.idle.empty()) return "no image built yet";
  const ImageHeap* h = pool.idle.front();
  return fmt::format("{} image heap(s) of {:.1f} MB, restored by {} ({} pages always)", pool.heaps,
                     static_cast<double>(h->image_bytes()) / (1 << 20), RestoreModeName(h->mode()),
                     h->always_copied());
}

}  // namespace platform::templates::script

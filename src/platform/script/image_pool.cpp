// The pool of image heaps that evaluations take and give back, and the choice of their restore
// mode (image.h declares what is defined here).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.h"
#include "platform/script/image.h"
#include "platform/script/write_tracking.h"

namespace platform::script {
namespace {

// Image heaps a process builds by default at most: one per evaluation running at the same time.
// SetMaxImageHeaps raises it for a process that handles more jobs at once, up to
// kMaxImageHeapsBound.
constexpr int kDefaultMaxHeaps = 8;
// How long an evaluation waits for a heap when all of them are in use, before it makes its own
// interpreter instead.
constexpr std::chrono::milliseconds kHeapWait{50};

}  // namespace

std::optional<RestoreMode> ParseRestoreMode(std::string_view name) {
  for (RestoreMode m : {RestoreMode::kTracked, RestoreMode::kFallback, RestoreMode::kRemap}) {
    if (name == RestoreModeName(m)) return m;
  }
  return std::nullopt;
}

namespace {

// The mode VELMORA_SCRIPT_RESTORE names; kTracked when it is unset, empty or not understood.
RestoreMode RestoreModeFromEnvironment() {
  const char* name = std::getenv("VELMORA_SCRIPT_RESTORE");
  return ParseRestoreMode(name ? name : "").value_or(RestoreMode::kTracked);
}

struct Pool {
  std::mutex mu;
  std::condition_variable returned;  // a heap came back, or room for one more
  std::vector<ImageHeap*> idle;
  int heaps = 0;
  int max_heaps = kDefaultMaxHeaps;
  std::string unavailable;  // why images cannot be made here
  RestoreMode wanted = RestoreModeFromEnvironment();
  bool warned_untracked = false;
};

// Never destroyed: evaluations may still run while the process exits.
Pool& ThePool() {
  static auto* pool = new Pool;
  return *pool;
}

}  // namespace

void SetRestoreMode(RestoreMode mode) {
  Pool& pool = ThePool();
  std::vector<ImageHeap*> dropped;
  {
    std::lock_guard lock(pool.mu);
    pool.wanted = mode;
    auto other = [&](ImageHeap* h) { return h->wished() != mode; };
    std::copy_if(pool.idle.begin(), pool.idle.end(), std::back_inserter(dropped), other);
    std::erase_if(pool.idle, other);
    pool.heaps -= static_cast<int>(dropped.size());
  }
  for (ImageHeap* h : dropped) delete h;
}

RestoreMode WantedRestoreMode() {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mu);
  return pool.wanted;
}

RestoreProbe ProbeRestoreMode() {
  const RestoreMode wanted = WantedRestoreMode();
  if (wanted != RestoreMode::kTracked) return {wanted, "chosen by VELMORA_SCRIPT_RESTORE"};
  static const std::string refused = ProbeWriteTracking();
  if (refused.empty()) return {RestoreMode::kTracked, {}};
  return {RestoreMode::kFallback, refused};
}

std::string DescribeRestoreMode(const RestoreProbe& probe) {
  const char* how = "";
  switch (probe.mode) {
    case RestoreMode::kTracked:
      how = "pages written tracked by the kernel";
      break;
    case RestoreMode::kFallback:
      how = "pages written tracked by the process, userfaultfd not used";
      break;
    case RestoreMode::kRemap:
      how = "the image mapped again after every evaluation";
      break;
  }
  std::string line =
      fmt::format("script images restored in mode {} ({})", RestoreModeName(probe.mode), how);
  if (!probe.reason.empty()) line += ": " + probe.reason;
  return line;
}

void SetMaxImageHeaps(int heaps) {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mu);
  pool.max_heaps = std::clamp(heaps, kDefaultMaxHeaps, kMaxImageHeapsBound);
  pool.returned.notify_all();
}

ImageHeap* AcquireImageHeap(std::size_t heap_limit) {
  Pool& pool = ThePool();
  ImageHeap* heap = nullptr;
  RestoreMode wanted;
  {
    std::unique_lock lock(pool.mu);
    if (!pool.unavailable.empty()) return nullptr;
    wanted = pool.wanted;
    if (pool.idle.empty() && pool.heaps >= pool.max_heaps) {
      // Every heap is in use: an evaluation takes a fraction of a millisecond, so one comes back
      // soon, and waiting for it is cheaper than a fresh interpreter.
      pool.returned.wait_for(lock, kHeapWait, [&] {
        return !pool.idle.empty() || pool.heaps < pool.max_heaps || !pool.unavailable.empty();
      });
      if (!pool.unavailable.empty()) return nullptr;
    }
    if (!pool.idle.empty()) {
      heap = pool.idle.back();
      pool.idle.pop_back();
    } else if (pool.heaps >= pool.max_heaps) {
      return nullptr;
    } else {
      ++pool.heaps;
    }
  }
  if (!heap) {
    Result<std::unique_ptr<ImageHeap>> built = ImageHeap::Build(wanted);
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
    if (heap->mode() == RestoreMode::kRemap && wanted != RestoreMode::kRemap) {
      // The start-up line named another mode: say once that this one is slower.
      std::lock_guard lock(pool.mu);
      if (!pool.warned_untracked) {
        pool.warned_untracked = true;
        log::Write(log::kWarning,
                   DescribeRestoreMode({RestoreMode::kRemap, "no write tracking could be set up"}));
      }
    }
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
    pool.returned.notify_one();
    if (ok && heap->wished() == pool.wanted) {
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
  return fmt::format(
      "{} image heap(s) of {:.1f} MB, restored by {} ({} pages always, {} write faults on tracked "
      "pages)",
      pool.heaps, static_cast<double>(h->image_bytes()) / (1 << 20), RestoreModeName(h->mode()),
      h->always_copied(), h->write_faults());
}

}  // namespace platform::script

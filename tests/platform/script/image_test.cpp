#include "platform/script/image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/registry.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/metrics/metrics.h"
#include "support/refuse_userfaultfd.h"

namespace platform::script {
namespace {

// What an evaluation leaves behind: every kind of write a script can make to the heap.
constexpr char kMessUp[] = R"(
  leaked = 'yes';
  moment.defineLocale('xx-test', {months: 'a_b_c_d_e_f_g_h_i_j_k_l'.split('_')});
  moment.locale('xx-test');
  _.mixin({shout: function (s) { return s + '!'; }});
  Array.prototype.extra = 1;
  for (var i = 0; i < 5; i++) _.uniqueId();
  delete this.moment;
  var keep = [];
  for (var j = 0; j < 20000; j++) keep.push({n: j, s: 'v' + j});
  var big = 'x';
  for (var k = 0; k < 22; k++) big = big + big;
  Duktape.gc();
  'done'
)";

// The pristine state, as seen by a script.
constexpr char kProbe[] = R"(
  [typeof leaked, typeof moment, moment.locale(), typeof _.shout, typeof [].extra,
   _.uniqueId()].join()
)";
constexpr char kPristine[] = "undefined,function,en,undefined,undefined,1";

std::string Eval(ImageHeap& heap, const char* code) {
  const Context ctx = Context::Background();
  heap.state().Begin(ctx, std::size_t{256} << 20);
  duk_context* c = heap.context();
  std::string out;
  if (duk_peval_string(c, code) != 0) out = "error: ";
  out += duk_safe_to_string(c, -1);
  duk_pop(c);
  heap.state().ctx = nullptr;
  return out;
}

// Pages of [from, to) that are resident.
std::size_t Resident(char* from, char* to) {
  std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((to - from + page - 1) / page);
  if (mincore(from, to - from, in.data()) != 0) return SIZE_MAX;
  std::size_t n = 0;
  for (unsigned char b : in) n += b & 1;
  return n;
}

// The mode a heap that wished for `wish` gets on this host.
RestoreMode Expected(RestoreMode wish) {
  return wish == RestoreMode::kTracked ? ProbeRestoreMode().mode : wish;
}

std::string ModeName(const ::testing::TestParamInfo<RestoreMode>& info) {
  return RestoreModeName(info.param);
}

// The image range holds the image's bytes.
void ExpectImage(ImageHeap& heap, const std::string& when) {
  char* high = heap.state().arena.HighWater();
  ScriptArena::Unpoison(heap.base(), heap.base() + heap.image_bytes());
  EXPECT_EQ(std::memcmp(heap.base(), heap.image(), heap.image_bytes()), 0) << when;
  heap.state().arena.Repoison(high);
}

class ImageHeapTest : public ::testing::TestWithParam<RestoreMode> {};

// After any evaluation, every byte of the image range is the image's again and the heap's own
// accounting is what the image had; memory taken above the image is returned.
TEST_P(ImageHeapTest, RestoreBringsBackEveryByte) {
  Result<std::unique_ptr<ImageHeap>> built = ImageHeap::Build(GetParam());
  ASSERT_TRUE(built.ok()) << built.error().message();
  ImageHeap& heap = **built;
  EXPECT_EQ(heap.mode(), Expected(GetParam()));
  const std::size_t live = heap.state().arena.Live();
  const std::size_t footprint = heap.state().arena.Footprint();
  char* image_end = heap.base() + heap.image_bytes();

  EXPECT_EQ(Eval(heap, kProbe), kPristine);
  ASSERT_TRUE(heap.Restore());
  for (int round = 0; round < 6; ++round) {
    EXPECT_EQ(Eval(heap, kMessUp), "done") << round;
    char* high = heap.state().arena.HighWater();
    EXPECT_GT(high - image_end, 4 << 20) << "the evaluation allocated above the image";
    ASSERT_TRUE(heap.Restore());
    ExpectImage(heap, "round " + std::to_string(round));
    EXPECT_EQ(heap.state().arena.Live(), live);
    EXPECT_EQ(heap.state().arena.Footprint(), footprint);
    EXPECT_EQ(heap.state().arena.HighWater(), image_end);
    // At most the first megabyte above the image stays resident.
    EXPECT_LE(Resident(image_end, high), (std::size_t{1} << 20) / sysconf(_SC_PAGESIZE));
    EXPECT_EQ(Eval(heap, kProbe), kPristine) << round;
    ASSERT_TRUE(heap.Restore());
  }
  if (heap.mode() == RestoreMode::kRemap) return;
  // Pages written by every evaluation so far are copied back always (and still restored above).
  EXPECT_GT(heap.always_copied(), 0u);
  if (heap.mode() == RestoreMode::kFallback) {
    EXPECT_GT(heap.write_faults(), 0u);
  }
}

// The gauge of image heaps counts each heap under the mode it runs, while it lives.
TEST_P(ImageHeapTest, CountedUnderItsMode) {
  // The series of the mode, found by its label as a scrape would.
  auto gauge = [](RestoreMode m) {
    for (const prometheus::MetricFamily& family : metrics::Registry()->Collect()) {
      if (!family.name.ends_with("_script_images")) continue;
      for (const prometheus::ClientMetric& metric : family.metric) {
        if (metric.label.size() == 1 && metric.label[0].name == "restore" &&
            metric.label[0].value == RestoreModeName(m)) {
          return metric.gauge.value;
        }
      }
    }
    return -1.0;
  };
  // The instruments exist once asked for, as the service asks for them at start.
  (void)metrics::Global();
  const RestoreMode ran = Expected(GetParam());
  const double before = gauge(ran);
  ASSERT_GE(before, 0) << "no series for " << RestoreModeName(ran);
  {
    Result<std::unique_ptr<ImageHeap>> built = ImageHeap::Build(GetParam());
    ASSERT_TRUE(built.ok()) << built.error().message();
    EXPECT_EQ(gauge(ran), before + 1);
  }
  EXPECT_EQ(gauge(ran), before);
}

INSTANTIATE_TEST_SUITE_P(Modes, ImageHeapTest,
                         ::testing::Values(RestoreMode::kTracked, RestoreMode::kFallback,
                                           RestoreMode::kRemap),
                         ModeName);

class ImageHeapLearning : public ::testing::TestWithParam<RestoreMode> {};

// Pages that a good part of the evaluations write, though not all of them, leave the write tracking
// as they show up, up to a bound; restores stay exact.
TEST_P(ImageHeapLearning, PagesWrittenOftenAreCopiedBackAlways) {
  Result<std::unique_ptr<ImageHeap>> built = ImageHeap::Build(GetParam());
  ASSERT_TRUE(built.ok()) << built.error().message();
  ImageHeap& heap = **built;
  if (heap.mode() != GetParam()) GTEST_SKIP() << "no write tracking of the kernel here";
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(Eval(heap, kProbe), kPristine);
    ASSERT_TRUE(heap.Restore());
  }
  const std::size_t learned = heap.always_copied();
  EXPECT_GT(learned, 0u);
  // Once learned, the probe writes no tracked page: it costs no fault.
  const std::size_t faults = heap.write_faults();
  ASSERT_EQ(Eval(heap, kProbe), kPristine);
  ASSERT_TRUE(heap.Restore());
  EXPECT_EQ(heap.write_faults(), faults);
  // Every other evaluation writes much more.
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(Eval(heap, i % 2 ? kMessUp : kProbe), i % 2 ? "done" : kPristine) << i;
    ASSERT_TRUE(heap.Restore());
  }
  EXPECT_GT(heap.always_copied(), learned);
  EXPECT_LE(heap.always_copied(), 64u);
  ExpectImage(heap, "after learning");
  EXPECT_EQ(Eval(heap, kMessUp), "done");
  ASSERT_TRUE(heap.Restore());
  EXPECT_EQ(Eval(heap, kProbe), kPristine);
}

INSTANTIATE_TEST_SUITE_P(Modes, ImageHeapLearning,
                         ::testing::Values(RestoreMode::kTracked, RestoreMode::kFallback),
                         ModeName);

// Where userfaultfd is refused (a container's seccomp profile; here a filter of the test's child
// process), a heap that wishes for the kernel's tracking gets the fallback, and the start-up line
// says so and why; evaluations stay isolated.
TEST(ImageHeapFallback, ChosenWhereUserfaultfdIsRefused) {
  EXPECT_EXIT(
      {
        if (!velmora::testing::RefuseUserfaultfd()) {
          std::fprintf(stderr, "no seccomp filter: %s\n", strerror(errno));
          std::_Exit(2);
        }
        RestoreProbe probe = ProbeRestoreMode();
        std::fprintf(stderr, "%s\n", DescribeRestoreMode(probe).c_str());
        Result<std::unique_ptr<ImageHeap>> built = ImageHeap::Build(RestoreMode::kTracked);
        if (!built.ok() || (*built)->mode() != RestoreMode::kFallback) std::_Exit(3);
        std::fprintf(stderr, "heap: %s\n", (*built)->untracked_reason().c_str());
        ImageHeap& heap = **built;
        for (int i = 0; i < 3; ++i) {
          if (Eval(heap, kMessUp) != "done" || !heap.Restore()) std::_Exit(4);
          if (Eval(heap, kProbe) != kPristine || !heap.Restore()) std::_Exit(5);
        }
        std::_Exit(probe.mode == RestoreMode::kFallback ? 0 : 6);
      },
      ::testing::ExitedWithCode(0),
      "script images restored in mode fallback \\(pages written tracked by the process, "
      "userfaultfd not used\\): userfaultfd: Operation not permitted\n"
      "heap: userfaultfd: Operation not permitted");
}

// The fallback's fault handler takes only writes to image pages: any other fault ends the process
// as it would have without it.
TEST(ImageHeapFallback, OtherFaultsStillEndTheProcess) {
  Result<std::unique_ptr<ImageHeap>> built = ImageHeap::Build(RestoreMode::kFallback);
  ASSERT_TRUE(built.ok()) << built.error().message();
  ASSERT_EQ((*built)->mode(), RestoreMode::kFallback);
  void* p = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  EXPECT_EXIT(*static_cast<volatile char*>(p) = 1, ::testing::KilledBySignal(SIGSEGV),
              "SIGSEGV outside the script images \\(code 2, address 0x[0-9a-f]+\\): the "
              "process ends with it");
  // Nor is the image's own read-only view.
  EXPECT_EXIT(*const_cast<volatile char*>((*built)->image()) = 1,
              ::testing::KilledBySignal(SIGSEGV), "SIGSEGV outside the script images");
  munmap(p, 4096);
  // And the heap still works.
  EXPECT_EQ(Eval(**built, kMessUp), "done");
  ASSERT_TRUE((*built)->Restore());
  EXPECT_EQ(Eval(**built, kProbe), kPristine);
}

// A SIGSEGV sent by another process (kill) is no write to an image either: it ends the process
// with its signal and a line, where it used to be swallowed and disarm the handler, so that the
// next evaluation's first write ended the process with no word.
TEST(ImageHeapFallback, ASentSigsegvEndsTheProcess) {
  EXPECT_EXIT(
      {
        Result<std::unique_ptr<ImageHeap>> built = ImageHeap::Build(RestoreMode::kFallback);
        if (!built.ok() || (*built)->mode() != RestoreMode::kFallback) std::_Exit(2);
        kill(getpid(), SIGSEGV);
        // Still here: the signal was swallowed. Show what the next evaluation does.
        std::fprintf(stderr, "survived the signal\n");
        std::string e = Eval(**built, kMessUp);
        std::_Exit(e == "done" ? 0 : 3);
      },
      ::testing::KilledBySignal(SIGSEGV),
      "SIGSEGV outside the script images \\(sent by process [0-9]+\\): the process ends with it");
}

// Another part of the process installs a SIGSEGV handler after ours, chaining to the one before
// it as handlers do. Our handler is not put back over it (that made the two call each other until
// the stack ran out): the heaps registered before keep working through the chain, a new heap is
// built in another mode, and a genuine fault still ends the process with its signal and one line.
std::atomic<int> later_handler_calls{0};
struct sigaction before_later;
void LaterHandler(int sig, siginfo_t* info, void* uc) {
  later_handler_calls.fetch_add(1, std::memory_order_relaxed);
  if (before_later.sa_flags & SA_SIGINFO) before_later.sa_sigaction(sig, info, uc);
}

TEST(ImageHeapFallback, AHandlerInstalledLaterIsNeverReplaced) {
  EXPECT_EXIT(
      {
        Result<std::unique_ptr<ImageHeap>> first = ImageHeap::Build(RestoreMode::kFallback);
        if (!first.ok() || (*first)->mode() != RestoreMode::kFallback) std::_Exit(2);
        struct sigaction sa {};
        sa.sa_sigaction = LaterHandler;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        if (sigaction(SIGSEGV, &sa, &before_later) != 0) std::_Exit(3);
        // The first heap's writes are still caught, through the later handler.
        if (Eval(**first, kMessUp) != "done" || !(*first)->Restore()) std::_Exit(4);
        if (Eval(**first, kProbe) != kPristine || !(*first)->Restore()) std::_Exit(5);
        if (later_handler_calls.load() == 0) std::_Exit(6);
        // A second heap cannot count on our handler: it gets another mode, and works.
        Result<std::unique_ptr<ImageHeap>> second = ImageHeap::Build(RestoreMode::kFallback);
        if (!second.ok() || (*second)->mode() == RestoreMode::kFallback) std::_Exit(7);
        if (Eval(**second, kMessUp) != "done" || !(*second)->Restore()) std::_Exit(8);
        std::fprintf(stderr, "second heap in mode %s\n", RestoreModeName((*second)->mode()));
        void* p = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile char*>(p) = 1;
        std::_Exit(9);
      },
      ::testing::KilledBySignal(SIGSEGV),
      "second heap in mode remap\n"
      "SIGSEGV outside the script images \\(code 2, address 0x[0-9a-f]+\\): the process ends "
      "with it\n$");
}

// When the process runs out of mappings (every protected run of pages is one), the fault handler
// cannot make a single page writable: the whole image becomes writable for the evaluation and the
// restore maps it again. The evaluation goes on, and the next one starts pristine.
TEST(ImageHeapFallback, OutOfMappingsTheImageIsMappedAgain) {
  EXPECT_EXIT(
      {
        Result<std::unique_ptr<ImageHeap>> built = ImageHeap::Build(RestoreMode::kFallback);
        if (!built.ok() || (*built)->mode() != RestoreMode::kFallback) std::_Exit(2);
        ImageHeap& heap = **built;
        // Single pages of alternating protection, until the kernel allows no more mappings.
        int mappings = 0;
        for (int prot = PROT_READ;; prot ^= PROT_WRITE) {
          if (mmap(nullptr, 4096, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED) break;
          ++mappings;
        }
        std::fprintf(stderr, "%d mappings\n", mappings);
        std::string e = Eval(heap, kMessUp);
        std::fprintf(stderr, "eval %s faults %zu\n", e.c_str(), heap.write_faults());
        if (e != "done") std::_Exit(7);
        if (!heap.Restore()) std::_Exit(3);
        ScriptArena::Unpoison(heap.base(), heap.base() + heap.image_bytes());
        if (std::memcmp(heap.base(), heap.image(), heap.image_bytes()) != 0) std::_Exit(4);
        if (Eval(heap, kProbe) != kPristine || !heap.Restore()) std::_Exit(5);
        std::_Exit(heap.remapped() > 0 ? 0 : 6);
      },
      ::testing::ExitedWithCode(0), "mappings");
}

TEST(ImageHeapPool, HeapsAreReusedAndLimitsBeyondTheRangeGetNone) {
  ImageHeap* first = AcquireImageHeap(std::size_t{64} << 20);
  ASSERT_NE(first, nullptr) << DescribeImageHeaps();
  ImageHeap* second = AcquireImageHeap(std::size_t{64} << 20);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_NE(first->base(), second->base());
  ReleaseImageHeap(second);
  ReleaseImageHeap(first);
  ImageHeap* again = AcquireImageHeap(std::size_t{64} << 20);
  EXPECT_EQ(again, first);
  ReleaseImageHeap(again);
  // A limit whose heap cannot fit into an image heap's range: the caller makes its own.
  EXPECT_EQ(AcquireImageHeap(std::size_t{4} << 30), nullptr);
}

// One heap per evaluation running at the same time, up to the bound the service sets from the jobs
// it handles at once (never below 8). At the bound an evaluation waits for a heap to come back,
// and gets none (it then makes its own interpreter) when none does within the wait.
TEST(ImageHeapPool, TheBoundFollowsTheJobsHandledAtOnce) {
  auto take_all = [](std::vector<ImageHeap*>& held) {
    while (ImageHeap* heap = AcquireImageHeap(std::size_t{64} << 20)) {
      held.push_back(heap);
      if (held.size() > 64) break;  // a bound that does not hold
    }
  };
  std::vector<ImageHeap*> held;
  SetMaxImageHeaps(1);  // below the floor: 8
  take_all(held);
  EXPECT_EQ(held.size(), 8u) << DescribeImageHeaps();
  SetMaxImageHeaps(12);
  take_all(held);
  EXPECT_EQ(held.size(), 12u);

  // A heap given back while another evaluation waits goes to it.
  ImageHeap* given = held.back();
  held.pop_back();
  std::thread giver([given] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ReleaseImageHeap(given);
  });
  ImageHeap* waited = AcquireImageHeap(std::size_t{64} << 20);
  giver.join();
  EXPECT_EQ(waited, given);
  if (waited) held.push_back(waited);
  for (ImageHeap* heap : held) ReleaseImageHeap(heap);
  SetMaxImageHeaps(8);
}

}  // namespace
}  // namespace platform::script

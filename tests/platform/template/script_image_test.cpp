#include "platform/template/script_image.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace platform::templates::script {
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

class ImageHeapTest : public ::testing::TestWithParam<RestoreMode> {};

// After any evaluation, every byte of the image range is the image's again and the heap's own
// accounting is what the image had; memory taken above the image is returned.
TEST_P(ImageHeapTest, RestoreBringsBackEveryByte) {
  Result<std::unique_ptr<ImageHeap>> built = ImageHeap::Build(GetParam());
  ASSERT_TRUE(built.ok()) << built.error().message();
  ImageHeap& heap = **built;
  if (GetParam() == RestoreMode::kRemap) {
    EXPECT_EQ(heap.mode(), RestoreMode::kRemap);
  }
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
    ScriptArena::Unpoison(heap.base(), image_end);
    EXPECT_EQ(std::memcmp(heap.base(), heap.image(), heap.image_bytes()), 0) << round;
    heap.state().arena.Repoison(high);
    EXPECT_EQ(heap.state().arena.Live(), live);
    EXPECT_EQ(heap.state().arena.Footprint(), footprint);
    EXPECT_EQ(heap.state().arena.HighWater(), image_end);
    // At most the first megabyte above the image stays resident.
    EXPECT_LE(Resident(image_end, high), (std::size_t{1} << 20) / sysconf(_SC_PAGESIZE));
    EXPECT_EQ(Eval(heap, kProbe), kPristine) << round;
    ASSERT_TRUE(heap.Restore());
  }
  // Pages written by every evaluation so far are copied back always (and still restored above).
  if (heap.mode() == RestoreMode::kCopyWritten) {
    EXPECT_GT(heap.always_copied(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ImageHeapTest,
                         ::testing::Values(RestoreMode::kCopyWritten, RestoreMode::kRemap),
                         [](const auto& info) {
                           return std::string(info.param == RestoreMode::kRemap ? "Remap"
                                                                                : "CopyWritten");
                         });

// Pages that a good part of the evaluations write, though not all of them, leave the write tracking
// as they show up, up to a bound; restores stay exact.
TEST(ImageHeapLearning, PagesWrittenOftenAreCopiedBackAlways) {
  Result<std::unique_ptr<ImageHeap>> built = ImageHeap::Build(RestoreMode::kCopyWritten);
  ASSERT_TRUE(built.ok()) << built.error().message();
  ImageHeap& heap = **built;
  if (heap.mode() != RestoreMode::kCopyWritten) GTEST_SKIP() << "no write tracking here";
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(Eval(heap, kProbe), kPristine);
    ASSERT_TRUE(heap.Restore());
  }
  const std::size_t learned = heap.always_copied();
  EXPECT_GT(learned, 0u);
  // Every other evaluation writes much more.
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(Eval(heap, i % 2 ? kMessUp : kProbe), i % 2 ? "done" : kPristine) << i;
    ASSERT_TRUE(heap.Restore());
  }
  EXPECT_GT(heap.always_copied(), learned);
  EXPECT_LE(heap.always_copied(), 64u);
  char* high = heap.state().arena.HighWater();
  ScriptArena::Unpoison(heap.base(), heap.base() + heap.image_bytes());
  EXPECT_EQ(std::memcmp(heap.base(), heap.image(), heap.image_bytes()), 0);
  heap.state().arena.Repoison(high);
  EXPECT_EQ(Eval(heap, kMessUp), "done");
  ASSERT_TRUE(heap.Restore());
  EXPECT_EQ(Eval(heap, kProbe), kPristine);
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

}  // namespace
}  // namespace platform::templates::script

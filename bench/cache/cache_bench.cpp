// Cache hits against the local test servers (scripts/services.sh start; eval its env), with 1
// and 4 concurrent callers on the single server and on the cluster. Reports throughput
// (items_per_second), the mean latency of one hit (latency_us), and heap allocations per hit.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <sstream>

#include "platform/cache/cache.h"
#include "platform/mongo/db.h"
#include "platform/redis/redis.h"

namespace {

// Shared by all threads and only ever increased, so a caller measures allocations as the
// difference between two reads. Relaxed order is enough because the count guards no other data.
std::atomic<int64_t> g_allocations{0};

}  // namespace

// Replaces the global allocator for the whole program, so library and background-thread
// allocations are counted too. A zero size asks malloc for 1 byte, since malloc(0) may return null
// and would then be mistaken for exhausted memory.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The replacement pair allocates with malloc and frees with free; the compiler cannot tell that
// the operator new it sees is this one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace platform;

// If error is non-empty, setup stopped or failed and the clients may be null, so check it before
// dereferencing them.
struct Servers {
  std::shared_ptr<redis::Client> single, cluster;
  std::shared_ptr<mongo::Client> mongo;
  std::string error;
};

// "a:1,b:2" gives two items and an empty string gives none; an empty item between two commas is
// kept.
std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(item);
  return out;
}

// The project of this run; its record is stored once through a miss.
const std::string kProject = "cache_bench";
const std::string kId = "bench-table";

// The static local is initialised once even when four benchmark threads arrive together: one runs
// the setup and the others wait. A failed setup is kept as well, so later cases report the same
// error without retrying.
Servers& Connect() {
  static Servers servers = [] {
    Servers s;
    const char* single = std::getenv("VELMORA_TEST_REDIS");
    const char* cluster = std::getenv("VELMORA_TEST_REDIS_CLUSTER");
    const char* mongo_uri = std::getenv("VELMORA_TEST_MONGO");
    if (!single || !cluster || !mongo_uri) {
      s.error = "VELMORA_TEST_REDIS, VELMORA_TEST_REDIS_CLUSTER and VELMORA_TEST_MONGO must be set";
      return s;
    }
    config::Mongo m;
    m.Addr = mongo_uri;
    auto opened = mongo::NewMongoDB(m);
    if (!opened.status.ok()) {
      s.error = opened.status.message();
      return s;
    }
    s.mongo = opened.client;
    // The third element points at the field of s to fill, so one loop body opens both clients.
    for (auto [type, addrs, out] :
         {std::tuple{"", single, &s.single}, std::tuple{"cluster", cluster, &s.cluster}}) {
      config::Redis r;
      r.Type = type;
      r.Addrs = SplitList(addrs);
      r.PoolSize = 8;
      auto c = redis::NewRedisDB(r);
      if (!c.status.ok()) {
        s.error = c.status.message();
        return s;
      }
      *out = c.client;
    }
    // A table definition of a realistic size: 30 columns.
    json::Value columns = json::Value::array();
    for (int i = 0; i < 30; ++i) {
      columns.push_back({{"key", "col" + std::to_string(i)},
                         {"name", "列" + std::to_string(i)},
                         {"type", i % 3 == 0 ? "date" : "text"},
                         {"format", "YYYY-MM-DD HH:mm:ss"}});
    }
    json::Value doc = {{"_id", kId}, {"name", "基准表"}, {"columns", columns}};
    auto ctx = Context::Background();
    mongo::Collection table(s.mongo, kProject, "table");
    (void)mongo::DeleteByID(ctx, table, kId);
    (void)table.InsertOne(ctx, doc);
    // Dropping the cached table data first makes the following GetByDB miss and load the document
    // just inserted, so the timed reads start from a filled cache on both servers.
    for (auto* client : {&s.single, &s.cluster}) {
      (void)(*client)->Del(ctx, {cache::DataKey(kProject, "table")});
      auto text = cache::GetByDB(ctx, **client, s.mongo, kProject, "table", kId);
      if (!text.ok()) s.error = text.error().message();
    }
    return s;
  }();
  return servers;
}

void Hit(benchmark::State& state, bool cluster) {
  Servers& s = Connect();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  redis::Client& client = cluster ? *s.cluster : *s.single;
  // One deadline covers the entire loop, which keeps the cost of creating a context out of each
  // hit.
  auto ctx = Context::Background().WithTimeout(std::chrono::minutes(10));
  int64_t bytes = 0;
  std::chrono::nanoseconds busy{0};
  // Each thread sees roughly the process total, hence the division by iterations times threads
  // below: with 4 threads of 1000 iterations and 12000 allocations, each reports about 3, and
  // averaging over threads keeps it 3.
  const int64_t allocations_before = g_allocations.load();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto text = cache::GetByDB(ctx, client, s.mongo, kProject, "table", kId);
    // Only the lookup is timed; the result check and byte count fall outside.
    busy += std::chrono::steady_clock::now() - start;
    if (!text.ok()) {
      state.SkipWithError(text.error().message().c_str());
      break;
    }
    bytes += static_cast<int64_t>(text->size());
    benchmark::DoNotOptimize(text);
  }
  // Item counts are summed over threads, so throughput covers all callers together, while
  // latency_us is averaged over them.
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
  state.counters["latency_us"] = benchmark::Counter(
      std::chrono::duration<double, std::micro>(busy).count() / state.iterations(),
      benchmark::Counter::kAvgThreads);
  // Process-wide: with several callers this counts every thread's allocations.
  state.counters["allocs_per_hit"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - allocations_before) /
                             static_cast<double>(state.iterations() * state.threads()),
                         benchmark::Counter::kAvgThreads);
}

void BM_CacheHitSingle(benchmark::State& state) { Hit(state, false); }
void BM_CacheHitCluster(benchmark::State& state) { Hit(state, true); }

// With real time, rates are divided by elapsed time rather than CPU time, which would leave out
// the waiting on Redis.
BENCHMARK(BM_CacheHitSingle)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_CacheHitCluster)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

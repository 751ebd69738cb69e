// Limiter::AllowN as the data plane calls it: once per key and limiter for
// every datagram. Reports allocations per call beside the time.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "ratelimit/limiter.h"

namespace {

std::atomic<long> allocations{0};

}  // namespace

// Counts every allocation made through operator new. Kept out of line so the
// compiler does not pair an inlined free() with a new-expression and warn.
__attribute__((noinline)) void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    return p;
  }
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using tindrel::ratelimit::Limiter;

// The data plane's packet limiter at its default of 25000 packets/s.
constexpr double kPacketsPerSecond = 25000;
// And its byte limiter at 250000 kbit/s.
constexpr double kBytesPerSecond = 250000 * 125.0;

void reportAllocations(benchmark::State& state, long before) {
  long n = allocations.load(std::memory_order_relaxed) - before;
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(n) / static_cast<double>(state.iterations()));
}

std::vector<std::string> addressKeys(std::size_t n) {
  std::vector<std::string> keys;
  keys.reserve(n);
  for (std::size_t i = 0; i < n; i++) {
    keys.push_back("ip:10." + std::to_string((i >> 16) & 255) + "." +
                   std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255));
  }
  return keys;
}

// One key that is already known; the limiter is shaped as the data plane's
// packet limiter (cost 1) or byte limiter (cost: a datagram's size).
void BM_AllowNExistingKey(benchmark::State& state, double rate, double burst, double cost) {
  Limiter limiter(rate, burst);
  const std::string key = "cred:0123456789abcdef";
  limiter.AllowN(key, cost);
  long before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    benchmark::DoNotOptimize(limiter.AllowN(key, cost));
  }
  reportAllocations(state, before);
}
BENCHMARK_CAPTURE(BM_AllowNExistingKey, packets, kPacketsPerSecond, 2 * kPacketsPerSecond, 1);
BENCHMARK_CAPTURE(BM_AllowNExistingKey, bytes, kBytesPerSecond, kBytesPerSecond, 1200);

// Many active keys, visited in turn so lookups miss the cache.
void BM_AllowNManyKeys(benchmark::State& state) {
  std::vector<std::string> keys = addressKeys(static_cast<std::size_t>(state.range(0)));
  // Room for every key, beyond the usual cap.
  Limiter limiter(kPacketsPerSecond, 2 * kPacketsPerSecond, {}, keys.size());
  for (const std::string& k : keys) {
    limiter.AllowN(k, 1);
  }
  std::size_t i = 0;
  long before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    benchmark::DoNotOptimize(limiter.AllowN(keys[i], 1));
    if (++i == keys.size()) {
      i = 0;
    }
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_AllowNManyKeys)->RangeMultiplier(16)->Range(16, 1 << 20);

// The once-a-minute sweep that removes every idle bucket: the one call that
// holds the lock for longer than a lookup.
void BM_SweepIdleBuckets(benchmark::State& state) {
  std::vector<std::string> keys = addressKeys(static_cast<std::size_t>(state.range(0)));
  tindrel::ratelimit::Time now = tindrel::ratelimit::Time{} + std::chrono::hours(1);
  for (auto _ : state) {
    state.PauseTiming();
    Limiter limiter(kPacketsPerSecond, 2 * kPacketsPerSecond, [&now] { return now; },
                    keys.size());
    for (const std::string& k : keys) {
      limiter.AllowN(k, 1);
    }
    now += std::chrono::minutes(2);
    state.ResumeTiming();
    benchmark::DoNotOptimize(limiter.AllowN(keys[0], 1));
    state.PauseTiming();
    if (limiter.BucketCount() != 1) {
      state.SkipWithError("sweep left idle buckets");
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SweepIdleBuckets)->Arg(1 << 16)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// Both cores calling one limiter, as two data-plane sockets do.
void BM_AllowNContended(benchmark::State& state) {
  static Limiter limiter(kPacketsPerSecond, 2 * kPacketsPerSecond);
  static const std::vector<std::string> keys = addressKeys(1024);
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    benchmark::DoNotOptimize(limiter.AllowN(keys[i], 1));
    i = (i + 2) & 1023;
  }
}
BENCHMARK(BM_AllowNContended)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

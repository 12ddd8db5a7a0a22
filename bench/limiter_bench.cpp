// The byte-rate limiter under load: 8 tasks charging 1 MiB chunks through one limiter set to
// 200 MB/s, flat out for about 3 s (0.3 s with VLMR_BENCH_SMOKE). Prints one line with the rate
// the tasks achieved together and the CPU time the process spent per charge.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench_env.hpp"
#include "modules/bandwidth/bandwidth.hpp"
#include "modules/traffic/traffic.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace velmora::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTasks = 8;
constexpr std::uint64_t kChunk = std::uint64_t{1} << 20;
// Decimal megabytes, while kChunk is binary: one chunk is 1,048,576 bytes, about 5.24 ms of budget
// at this rate, so a round of all eight tasks takes about 42 ms.
constexpr std::uint64_t kRate = 200'000'000;

// The deadline is checked only between charges, so a charge begun just before it still runs to its
// end and is counted.
util::Task<void> charge_until(bandwidth::BandwidthLimiter& limiter, Clock::time_point deadline,
                              std::atomic<std::uint64_t>& charges) {
  while (Clock::now() < deadline) {
    auto charging = bandwidth::limit_bandwidth(limiter, kChunk);
    co_await std::move(charging);
    // Relaxed order is enough: the count publishes no other data, and run() reads it only after
    // the tasks have been joined.
    charges.fetch_add(1, std::memory_order_relaxed);
  }
}

util::Task<void> run_all(bandwidth::BandwidthLimiter& limiter, Clock::time_point deadline,
                         std::atomic<std::uint64_t>& charges) {
  const auto executor = co_await boost::asio::this_coro::executor;
  std::vector<util::TaskHandle<void>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(util::spawn(executor, charge_until(limiter, deadline, charges), "charger"));
  }
  // Every task is spawned before the first join, so they compete for the limiter together. Joining
  // them all keeps run()'s limiter and counter, held by reference, alive for as long as they are
  // used.
  for (const auto& task : tasks) {
    auto joining = task.join();
    co_await std::move(joining);
  }
}

int run() {
  const bool smoke = std::getenv("VLMR_BENCH_SMOKE") != nullptr;
  const auto window = smoke ? std::chrono::milliseconds(300) : std::chrono::milliseconds(3000);
  util::Runtime runtime(util::worker_threads_from_env().value_or(util::available_cpus()));
  auto limiter = bandwidth::new_bandwidth_limiter(std::make_shared<traffic::TrafficState>(), kRate);
  std::atomic<std::uint64_t> charges{0};

  const double cpu_before = cpu_seconds();
  const Clock::time_point begun = Clock::now();
  runtime.block_on(run_all(*limiter, begun + window, charges));
  // Measured rather than taken from window, because the last charges can finish after the
  // deadline.
  const double elapsed = std::chrono::duration<double>(Clock::now() - begun).count();
  const double cpu = cpu_seconds() - cpu_before;

  const std::uint64_t done = charges.load();
  // For example, 572 charges in 3.0 s are 599,785,472 bytes, or about 199.9 MB/s.
  const double achieved = static_cast<double>(done * kChunk) / elapsed / 1e6;
  // CPU seconds become microseconds per charge: 0.0286 s over 572 charges gives 50. With no
  // charges it reports 0 instead of dividing by zero.
  const double cpu_per_charge = done == 0 ? 0.0 : cpu * 1e6 / static_cast<double>(done);
  std::printf(
      "limiter: %d tasks x 1 MiB at %llu MB/s: achieved %.1f MB/s, CPU %.1f us per charge\n",
      kTasks, static_cast<unsigned long long>(kRate / 1'000'000), achieved, cpu_per_charge);
  return 0;
}

}  // namespace
}  // namespace velmora::bench

int main() { return velmora::bench::run(); }

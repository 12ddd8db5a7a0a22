// The health endpoint's answer time for a probe while idle clients that come back as soon as
// they are closed keep more connections open than its cap allows. Figures are reported as
// counters; nothing here asserts a speed. See README.md.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_session.hpp"
#include "health.hpp"
#include "support/idle_clients.hpp"
#include "util/fs.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace velmora::bench {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRequest = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Whether a probe sent its request and got an answer that the endpoint closed, as a monitor
// that sends its request and waits would; waits at most `limit`.
bool probe(std::uint16_t port, std::chrono::milliseconds limit) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  if (::send(fd.get(), kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(kRequest.size())) {
    return false;
  }
  std::string answer;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[512];
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) return false;
    if (n == 0) return answer.starts_with("HTTP/1.1 200 ");
    answer.append(buf, static_cast<std::size_t>(n));
  }
}

// range(0) probes, one every 10 ms, against the endpoint with the production limits (1 s read
// limit, 256 connections) and range(1) reconnecting idle clients.
void BM_HealthProbeUnderIdleClients(benchmark::State& state) {
  const auto probes = static_cast<std::size_t>(state.range(0));
  const auto holders = static_cast<std::size_t>(state.range(1));
  util::Runtime runtime(util::worker_threads_from_env().value_or(util::available_cpus()));
  std::atomic<std::uint16_t> bound{0};
  core::HealthEndpointOptions options;
  options.on_listening = [&](std::uint16_t port) { bound.store(port); };
  util::TaskHandle<void> endpoint =
      util::spawn(runtime.executor(), core::run_health_endpoint("127.0.0.1", 0, std::move(options)),
                  "health endpoint");
  if (!testing::eventually([&] { return bound.load() != 0; }, 10s)) {
    fail(state, "the health endpoint did not listen");
    return;
  }
  const std::uint16_t port = bound.load();

  std::vector<double> latencies;
  std::size_t failed = 0;
  for (auto _ : state) {
    testing::ReconnectingIdleClients idle(port, holders);
    // Past one read limit with the cap met, so that clients answered by the read limit have come
    // back as well.
    if (!testing::eventually([&] { return idle.reopened() > 0; }, 30s)) {
      fail(state, "the idle clients were never closed: the cap was not met");
      return;
    }
    std::this_thread::sleep_for(1200ms);
    for (std::size_t i = 0; i < probes; ++i) {
      const Clock::time_point started = Clock::now();
      if (probe(port, 5000ms)) {
        latencies.push_back(ms_between(started, Clock::now()));
      } else {
        ++failed;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  endpoint.abort();
  runtime.block_on(util::with_timeout(5s, endpoint.join()));

  std::sort(latencies.begin(), latencies.end());
  state.counters["p50_ms"] = percentile(latencies, 0.50);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["max_ms"] = latencies.empty() ? 0 : latencies.back();
  state.counters["failed"] = static_cast<double>(failed);
}

void register_benchmarks() {
  const bool smoke = std::getenv("VLMR_BENCH_SMOKE") != nullptr;
  benchmark::RegisterBenchmark("BM_HealthProbeUnderIdleClients", BM_HealthProbeUnderIdleClients)
      ->ArgNames({"probes", "idle"})
      ->Args({smoke ? 20 : 500, 300})
      ->Iterations(smoke ? 1 : 3)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
  velmora::bench::register_benchmarks();
  return velmora::bench::run_benchmarks(argc, argv);
}

// "cmd:docker_inspect" as the controller sees it (through a real session to the docker module and
// the Engine client, to a real dockerd), beside curl asking the same engine about the same
// container over its Unix socket. Latencies are reported as counters; nothing here asserts a
// speed. See README.md.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_session.hpp"
#include "modules/docker/docker.hpp"
#include "support/engine_peers.hpp"
#include "support/test_support.hpp"
#include "util/log.hpp"

namespace velmora::bench {
namespace {

using namespace std::chrono_literals;

// The dockerd here serves Engine API 1.41 at most; the worker's own 1.45 is refused by it.
constexpr std::string_view kEngineApi = "1.41";
constexpr std::string_view kImage = "vlmr-bench/sleeper:1";

BenchContainer& fixture() {
  static BenchContainer c =
      start_bench_container("vlmr-bench-inspect", {std::string(kImage), {"sleep", "3600"}, {}, {}},
                            json{{"NetworkMode", "none"}});
  return c;
}

bool ready(benchmark::State& state) { return container_ready(state, fixture()); }

void report(benchmark::State& state, std::vector<double>& latencies, std::size_t failed) {
  std::sort(latencies.begin(), latencies.end());
  state.counters["p50_ms"] = percentile(latencies, 0.50);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["max_ms"] = latencies.empty() ? 0 : latencies.back();
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["per_s"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                               benchmark::Counter::kIsIterationInvariantRate);
}

// range(0) "cmd:docker_inspect" commands through a live session, at most range(1) unanswered at
// any time; each latency runs from handing the command to the controller double to the double
// recording its reply.
void BM_DockerInspect(benchmark::State& state) {
  if (!ready(state)) return;
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto window = static_cast<std::size_t>(state.range(1));
  BenchSession s;
  s.use_engine(fixture());
  if (auto error = s.connect()) {
    fail(state, error->c_str());
    return;
  }
  testing::WsController& controller = s.controller();
  const std::size_t conn = s.connection();
  const json payload{{"containerId", fixture().id}};
  {
    const std::string id = controller.send_command(conn, "cmd:docker_inspect", payload);
    auto answer = controller.wait_reply(conn, id, 10s);
    if (!answer || !answer->value("success", false) || !(*answer)["data"].value("running", false)) {
      fail(state, ("cmd:docker_inspect does not find the container running: " +
                   (answer ? answer->dump() : std::string("no answer")))
                      .c_str());
      return;
    }
  }

  std::vector<double> latencies;
  std::size_t failed = 0;
  std::size_t round = 0;
  for (auto _ : state) {
    std::vector<std::string> texts;
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < count; ++i) {
      std::string id = "inspect-" + std::to_string(round) + "-" + std::to_string(i);
      texts.push_back(testing::ws_envelope("cmd:docker_inspect", payload, id).dump());
      index.emplace(std::move(id), i);
    }
    ++round;
    std::vector<Clock::time_point> sent(count);
    std::vector<Clock::time_point> seen(count);
    std::mutex mu;
    std::condition_variable answered_cv;
    std::size_t answered = 0;  // guarded by mu
    FrameFollower follower(controller, conn, [&](const json& frame, Clock::time_point at) {
      if (!is_type(frame, "worker:command_response")) return false;
      auto it = index.find(frame["payload"].value("requestId", ""));
      if (it == index.end()) return false;
      seen[it->second] = at;
      if (!frame["payload"].value("success", false)) ++failed;
      std::size_t now_answered = 0;
      {
        std::lock_guard lock(mu);
        now_answered = ++answered;
      }
      answered_cv.notify_one();
      return now_answered == count;
    });
    bool stalled = false;
    for (std::size_t i = 0; i < count && !stalled; ++i) {
      std::unique_lock lock(mu);
      stalled = !answered_cv.wait_for(lock, 30s, [&] { return i - answered < window; });
      lock.unlock();
      sent[i] = Clock::now();
      controller.send_text(conn, std::move(texts[i]));
    }
    if (stalled || !follower.wait(60s)) {
      fail(state, "not every cmd:docker_inspect was answered in time");
      return;
    }
    for (std::size_t i = 0; i < count; ++i) latencies.push_back(ms_between(sent[i], seen[i]));
  }
  report(state, latencies, failed);
  s.end();
}

// curl on the same socket and container: range(0) requests, range(1) at a time (--parallel), with
// each request's time as curl measured it. curl keeps its connection to the engine from one
// request to the next unless range(2) is 1 ("Connection: close"); the worker opens one per
// request.
void BM_CurlInspect(benchmark::State& state) {
  if (!ready(state)) return;
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto window = static_cast<std::size_t>(state.range(1));
  const std::string url =
      "http://localhost/v" + std::string(kEngineApi) + "/containers/" + fixture().id + "/json";
  std::vector<std::string> args = {"--unix-socket", fixture().engine->socket()};
  if (state.range(2) != 0) args.insert(args.end(), {"--header", "Connection: close"});
  if (window > 1) {
    args.insert(args.end(), {"--parallel", "--parallel-max", std::to_string(window)});
  }
  for (std::size_t i = 0; i < count; ++i) args.insert(args.end(), {"--output", "/dev/null", url});

  std::vector<double> latencies;
  std::size_t failed = 0;
  for (auto _ : state) {
    auto transfers = run_curl(args, count);
    if (!transfers) {
      fail(state, transfers.error().c_str());
      return;
    }
    for (const CurlTransfer& t : *transfers) {
      if (t.code != "200") ++failed;
      latencies.push_back(t.ms);
    }
  }
  report(state, latencies, failed);
}

void register_benchmarks() {
  const bool smoke = std::getenv("VLMR_BENCH_SMOKE") != nullptr;
  const long count = smoke ? 50 : 1000;
  const int rounds = smoke ? 1 : 3;
  benchmark::RegisterBenchmark("BM_DockerInspect", BM_DockerInspect)
      ->ArgNames({"n", "window"})
      ->Args({count, 1})
      ->Args({count, 64})
      ->Iterations(rounds)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_CurlInspect", BM_CurlInspect)
      ->ArgNames({"n", "window", "close"})
      ->Args({count, 1, 0})
      ->Args({count, 1, 1})
      ->Args({count, 64, 0})
      ->Iterations(rounds)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
  velmora::bench::register_benchmarks();
  // The engine is bound to the life of the thread that starts it: this one.
  return velmora::bench::run_benchmarks(argc, argv, [] { velmora::bench::fixture(); });
}

// "cmd:http_forward" of an 8 MiB file as the controller sees it (through a real session to the
// docker module, libcurl and nginx on loopback), beside curl fetching the same file from the same
// nginx directly. Latencies and throughput are reported as counters; nothing here asserts a
// speed. See README.md.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_session.hpp"
#include "modules/docker/docker.hpp"
#include "support/module_kit.hpp"
#include "support/nginx_peer.hpp"
#include "support/test_support.hpp"
#include "util/log.hpp"

namespace velmora::bench {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPath = "/files/8m";
constexpr double kFileBytes = 8.0 * 1024 * 1024;

// Whether the benchmark can go on; a machine without nginx skips without failing.
bool ready(benchmark::State& state) {
  testing::NginxPeer& nginx = testing::NginxPeer::instance();
  if (nginx.skip_reason()) {
    state.SkipWithError(("skipped: " + *nginx.skip_reason()).c_str());
    return false;
  }
  if (nginx.error()) {
    fail(state, nginx.error()->c_str());
    return false;
  }
  return true;
}

void report(benchmark::State& state, std::vector<double>& latencies, std::size_t failed) {
  double total_ms = 0;
  for (double ms : latencies) total_ms += ms;
  std::sort(latencies.begin(), latencies.end());
  state.counters["p50_ms"] = percentile(latencies, 0.50);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["MB_per_s"] =
      total_ms > 0 ? kFileBytes * static_cast<double>(latencies.size()) / (total_ms / 1000) / 1e6
                   : 0;
}

// range(0) forwards one after the other; each latency runs from handing the command to the
// controller double to the double holding the parsed reply with its 8 MiB body.
void BM_ForwardNginx(benchmark::State& state) {
  if (!ready(state)) return;
  const auto count = static_cast<std::size_t>(state.range(0));
  // Forwarding needs no engine; the process runtime keeps the module available without one.
  testing::ScopedEnv runtime("VLMR_ENGINE_RUNTIME", "process");
  BenchSession s;
  if (auto error = s.connect()) {
    fail(state, error->c_str());
    return;
  }
  testing::WsController& controller = s.controller();
  const std::size_t conn = s.connection();
  const json payload{{"url", testing::NginxPeer::instance().url(kPath)}, {"method", "GET"}};
  std::vector<double> latencies;
  std::size_t failed = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < count; ++i) {
      const auto sent = Clock::now();
      const std::string id = controller.send_command(conn, "cmd:http_forward", payload);
      std::optional<json> answer = controller.wait_reply(conn, id, 60s);
      const auto seen = Clock::now();
      if (!answer) {
        fail(state, "a cmd:http_forward was not answered in time");
        return;
      }
      if (!answer->value("success", false) ||
          (*answer)["data"]["body"].get_ref<const std::string&>().size() != kFileBytes) {
        ++failed;
      }
      latencies.push_back(ms_between(sent, seen));
    }
  }
  report(state, latencies, failed);
  s.end();
}

// The worker's own share: range(0) forwards through the real dispatch of a module test kit, to
// the reply queued on the outbound channel, without the controller link (no serialisation, TLS
// or controller double).
void BM_ForwardCommand(benchmark::State& state) {
  if (!ready(state)) return;
  const auto count = static_cast<std::size_t>(state.range(0));
  testing::ScopedEnv runtime("VLMR_ENGINE_RUNTIME", "process");
  testing::ModuleKit kit;
  kit.contribute();
  const std::string payload =
      json{{"url", testing::NginxPeer::instance().url(kPath)}, {"method", "GET"}}.dump();
  std::vector<double> latencies;
  std::size_t failed = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < count; ++i) {
      const auto sent = Clock::now();
      const json reply = kit.command_text("cmd:http_forward", payload);
      latencies.push_back(ms_between(sent, Clock::now()));
      const bool whole = reply.is_object() && reply.value("success", false) &&
                         reply["data"]["body"].get_ref<const std::string&>().size() == kFileBytes;
      if (!whole) ++failed;
    }
  }
  report(state, latencies, failed);
}

// curl fetching the same file range(0) times in one process (one connection kept), with each
// transfer's time as curl measured it.
void BM_CurlNginx(benchmark::State& state) {
  if (!ready(state)) return;
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::string url = testing::NginxPeer::instance().url(kPath);
  std::vector<std::string> args = {"--noproxy", "*"};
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
      if (t.code != "200" || t.bytes != kFileBytes) ++failed;
      latencies.push_back(t.ms);
    }
  }
  report(state, latencies, failed);
}

void register_benchmarks() {
  const bool smoke = std::getenv("VLMR_BENCH_SMOKE") != nullptr;
  // The controller double keeps every reply it receives: 8 MiB each.
  const long count = smoke ? 2 : 20;
  for (auto* bench : {benchmark::RegisterBenchmark("BM_ForwardNginx", BM_ForwardNginx),
                      benchmark::RegisterBenchmark("BM_ForwardCommand", BM_ForwardCommand),
                      benchmark::RegisterBenchmark("BM_CurlNginx", BM_CurlNginx)}) {
    bench->ArgNames({"n"})->Arg(count)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
  velmora::bench::register_benchmarks();
  // nginx is bound to the life of the thread that starts it: this one.
  return velmora::bench::run_benchmarks(argc, argv,
                                        [] { velmora::testing::NginxPeer::instance(); });
}

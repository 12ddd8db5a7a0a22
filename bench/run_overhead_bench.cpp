// What the worker adds to a benchmark run on top of the harness's own time. One benchmark session
// of N + 1 runs goes through run_bench_pipeline with a 64 MiB signed harness (the fake harness
// padded after its ELF image, signed with a minisign key made for this run): each run writes its
// job file, reads and verifies the harness, stages and fsyncs a private copy, runs it, follows its
// output, watches the engine and deletes its files. The harness prints a phase, a point and a
// result line and exits. Beside it, the baseline: the same padded harness run directly on a job
// file of the same shape ("PROGRAM --job FILE", standard output to /dev/null), spawn to reaped
// exit by the wall clock, N times after one untimed start.
//
// The engine is a FakeEngine on a Unix socket answering the container inspections with a running
// state and the stop and removal; the staging module is a scripted one answering
// "cmd:launch_recipe" with a container id and port at once. The first run of the session also
// carries the launch (its time counts from it), so it is a warm-up and not counted. The pause
// between runs is 0 and the periodic progress report an hour away, so neither is in the figures;
// the engine watcher keeps its production interval.
//
// Prints a first line with the harness's size, N and the load average before and after, then one
// line per figure, medians over the N runs (with the smallest and the largest where shown):
//   harness alone      the baseline's wall time
//   run in pipeline    from the run's "settling" progress event to its "worker:benchmark_complete"
//                      event, both timed as this program takes them from the outbound channel:
//                      the span "durationSeconds" measures, to the microsecond
//   durationSeconds    as the complete events report it (hundredths of a second)
//   overhead           the run's median less the harness's median; the figure of this program
//   overhead (event)   the same from durationSeconds, to the hundredth only
//   CPU per run        this process's user + system time from the first counted run's start to the
//                      last run's end, divided by N (the fake engine's thread is in it)
// Exits 1 when a run is not reported as a success or the baseline harness fails.
//
//   VLMR_BENCH_RUN_OVERHEAD_RUNS=N   timed runs (10; 1 with VLMR_BENCH_SMOKE); $TMPDIR holds the
//                                    harness, its staged copies and the job files
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_env.hpp"
#include "fakes/fake_engine.hpp"
#include "modules/bench/job.hpp"
#include "modules/bench/launch.hpp"
#include "modules/bench/payloads.hpp"
#include "modules/bench/pipeline.hpp"
#include "modules/docker/engine_client.hpp"
#include "support/bench_signing.hpp"
#include "support/module_kit.hpp"
#include "support/test_support.hpp"
#include "util/binder.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

extern char** environ;

namespace velmora::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using OJson = json::OJson;

constexpr std::size_t kHarnessBytes = std::size_t{64} << 20;
constexpr std::string_view kContainerId = "run-overhead-engine";
constexpr std::uint16_t kEnginePort = 8000;
constexpr std::string_view kModel = "org/model";
constexpr auto kEventLimit = 120s;

int fail(const std::string& why) {
  std::fprintf(stderr, "run_overhead: %s\n", why.c_str());
  return 1;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Spread {
  double median = 0;
  double low = 0;
  double high = 0;
};

Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
  return {median, values.front(), values.back()};
}

// The fake harness with bytes after its ELF image up to kHarnessBytes, signed as the build this
// worker accepts; executable, so that the baseline can run it where it lies.
std::expected<fs::path, std::string> put_harness(const fs::path& dir) {
  std::string bytes = testing::read_text(testing::fake_program("bench_harness"));
  if (bytes.size() >= kHarnessBytes) {
    return std::unexpected(fmt::format("the fake harness is already {} bytes", bytes.size()));
  }
  bytes += testing::random_bytes(kHarnessBytes - bytes.size(), 67);
  const fs::path path = dir / std::string(kHarnessName);
  bench_put_signed(path, bytes, kBenchFloor);
  if (!fs::exists(path.string() + ".minisig")) {
    return std::unexpected("minisign did not sign " + path.string());
  }
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  return path;
}

// A job as the pipeline writes it for one of its runs.
BenchJob baseline_job() {
  BenchJob job;
  job.base_url = engine_base_url(EngineEndpoint{std::string(kContainerId), kEnginePort});
  job.model = std::string(kModel);
  job.profile = "p1";
  job.cpu_physical_cores = 8;
  return job;
}

// `program --job job` from spawn to reaped exit; its exit status must be 0.
std::expected<Clock::duration, std::string> run_directly(const fs::path& program,
                                                         const fs::path& job) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string program_text = program.string();
  const std::string job_text = job.string();
  char* argv[] = {const_cast<char*>(program_text.c_str()), const_cast<char*>("--job"),
                  const_cast<char*>(job_text.c_str()), nullptr};
  const Clock::time_point started = Clock::now();
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program_text.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return std::unexpected(fmt::format("cannot start {}: {}", program_text, spawned));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const Clock::duration took = Clock::now() - started;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(fmt::format("{} ended with wait status {}", program_text, status));
  }
  return took;
}

RunBenchmarkPayload request_of(int runs) {
  std::string list;
  for (int i = 0; i < runs; ++i) {
    if (i > 0) list += ",";
    list += fmt::format(R"({{"benchmarkId":7,"resultId":{},"loadProfile":"p{}"}})", 70 + i, i);
  }
  auto bound = json::from_text<RunBenchmarkPayload>(fmt::format(
      R"({{"runs":[{}],"recipeId":12,"gpuIds":[],"engine":{{"dockerImage":"engine:1"}},)"
      R"("model":{{"hfRepo":"{}"}}}})",
      list, kModel));
  if (!bound) throw std::runtime_error("bad benchmark request: " + bound.error().to_string());
  return std::move(*bound);
}

core::ModuleCatalog staging_catalog() {
  return core::ModuleCatalog{testing::catalog_entry("staging", [] {
    auto staging = std::make_unique<testing::ScriptedModule>(
        "staging", std::vector<std::string_view>{"cmd:launch_recipe"});
    staging->handler = [](std::string, json::Value,
                          std::shared_ptr<core::ModuleContext>) -> util::Task<core::ModuleResult> {
      co_return OJson{{"dockerContainerId", kContainerId}, {"apiPort", kEnginePort}};
    };
    return staging;
  })};
}

void script_engine(testing::FakeEngine& engine) {
  const std::string container =
      fmt::format("/v{}/containers/{}", docker::kEngineApiVersion, kContainerId);
  engine.on("GET", container + "/json",
            testing::EngineReply::json(
                200, fmt::format(R"({{"Id":"{}","State":{{"Running":true,"ExitCode":0}}}})",
                                 kContainerId)),
            true);
  engine.on("POST", container + "/stop", testing::EngineReply::text(204, ""), true);
  engine.on("DELETE", container, testing::EngineReply::text(204, ""), true);
}

// What the session's events said of the counted runs.
struct SessionFigures {
  std::vector<double> run_ms;
  std::vector<double> duration_s;
  double cpu_per_run = 0;
};

// Runs the session of `runs` + 1 runs and follows its events as they leave the outbound channel.
std::expected<SessionFigures, std::string> run_session(testing::ModuleKit& kit,
                                                       const fs::path& harness_dir,
                                                       const fs::path& stage_dir, int runs) {
  BenchPipelineSettings settings;
  settings.harness = [harness_dir, stage_dir](const fs::path& state_dir) {
    HarnessInputs in;
    in.public_key = BenchSigningKey::get().public_key();
    in.floor_build_id = kBenchFloor;
    in.state_dir = state_dir;
    in.first_stage_dir = stage_dir;
    in.default_harness_dir = harness_dir;
    return in;
  };
  settings.settle = Clock::duration::zero();
  settings.progress_period = 1h;

  auto cancel = std::make_shared<BenchCancelState>();
  util::TaskHandle<void> pipeline = util::spawn(
      kit.rt().executor(),
      run_bench_pipeline(BenchPipelineInputs{request_of(runs + 1), cancel, kit.context(), {}},
                         std::move(settings)),
      "bench pipeline");

  SessionFigures figures;
  std::optional<Clock::time_point> run_started;
  double cpu_at_first = 0;
  int completes = 0;
  while (completes < runs + 1) {
    std::optional<core::WsMessage> message = kit.next_message(kEventLimit);
    const Clock::time_point seen = Clock::now();
    if (!message) {
      pipeline.abort();
      return std::unexpected(fmt::format("no event for {} s after {} of {} runs ended",
                                         kEventLimit.count(), completes, runs + 1));
    }
    if (message->type == "worker:benchmark_progress" &&
        message->payload.value("phase", "") == kSettlingPhase) {
      run_started = seen;
      if (completes == 1) cpu_at_first = cpu_seconds();
      continue;
    }
    if (message->type != "worker:benchmark_complete") continue;
    const OJson& payload = message->payload;
    if (payload.value("status", "") != "success") {
      pipeline.abort();
      return std::unexpected(
          fmt::format("run {} was not a success: {}", completes, payload.dump()));
    }
    if (completes > 0) {
      if (!run_started) return std::unexpected("a run ended without its settling event");
      figures.run_ms.push_back(ms(seen - *run_started));
      figures.duration_s.push_back(payload.at("durationSeconds").get<double>());
    }
    run_started.reset();
    ++completes;
  }
  figures.cpu_per_run = (cpu_seconds() - cpu_at_first) / runs;
  if (!kit.rt().block_on(pipeline.join())) return std::unexpected("the pipeline task failed");
  return figures;
}

int run() {
  const int runs = bench_runs("VLMR_BENCH_RUN_OVERHEAD_RUNS", 10);
  if (const std::optional<std::string>& error = BenchSigningKey::get().error()) {
    return fail(*error);
  }
  testing::TempDir tmp;
  std::expected<fs::path, std::string> harness = put_harness(tmp / "harness");
  if (!harness) return fail(harness.error());

  const fs::path script = tmp / "script.json";
  testing::write_text(script,
                      nlohmann::json{{"stdout",
                                      {R"({"event":"phase","phase":"warmup"})",
                                       R"({"event":"point","phase":"sweep","concurrency":16,)"
                                       R"("ttft_ms":41.7,"itl_ms":12.3,"tokens_per_s":1873.4})",
                                       R"({"event":"result","status":"ok","columns":)"
                                       R"({"ttft_ms":41.7,"tokens_per_s":1873.4},"metrics":{}})"}}}
                          .dump());
  const testing::ScopedEnv script_env("FAKE_BENCH_HARNESS_SCRIPT", script.string());
  const testing::ScopedEnv bin("VLMR_BENCH_BIN", std::nullopt);
  const testing::ScopedEnv dir("VLMR_BENCH_DIR", std::nullopt);
  const testing::ScopedEnv sig("VLMR_BENCH_SIG", std::nullopt);
  const testing::ScopedEnv exec_dir("VLMR_BENCH_EXEC_DIR", std::nullopt);
  const testing::ScopedEnv probe("VLMR_BENCH_PCIE_PROBE", "0");
  const testing::ScopedEnv docker_host("DOCKER_HOST", "unix://" + (tmp / "engine.sock").string());

  const std::string load_before = load_average();

  const fs::path baseline_dir = tmp / "baseline";
  fs::create_directories(baseline_dir);
  std::expected<fs::path, std::string> job = write_job_file(baseline_dir, 71, baseline_job());
  if (!job) return fail(job.error());
  std::vector<double> harness_ms;
  for (int i = 0; i <= runs; ++i) {
    std::expected<Clock::duration, std::string> took = run_directly(*harness, *job);
    if (!took) return fail(took.error());
    if (i > 0) harness_ms.push_back(ms(*took));
  }

  testing::FakeEngine engine(tmp / "engine.sock");
  script_engine(engine);
  std::expected<SessionFigures, std::string> session;
  {
    testing::ModuleKit kit(staging_catalog(), util::BlockingPool::kDefaultMaxThreads);
    fs::create_directories(tmp / "state");
    kit.context()->runtime_dir = tmp / "state";
    kit.context()->node_id = "node-1";
    session = run_session(kit, tmp / "harness", tmp / "stage", runs);
  }
  if (!session) return fail(session.error());

  const Spread alone = spread(harness_ms);
  const Spread in_pipeline = spread(session->run_ms);
  const Spread reported = spread(session->duration_s);
  std::printf(
      "run_overhead: %d MiB signed harness, %d runs (median, smallest to largest); load before %s, "
      "after %s\n",
      static_cast<int>(kHarnessBytes >> 20), runs, load_before.c_str(), load_average().c_str());
  std::printf("run_overhead: harness alone %.2f ms (%.2f to %.2f)\n", alone.median, alone.low,
              alone.high);
  std::printf("run_overhead: run in pipeline %.2f ms (%.2f to %.2f)\n", in_pipeline.median,
              in_pipeline.low, in_pipeline.high);
  std::printf("run_overhead: durationSeconds %.2f s (%.2f to %.2f)\n", reported.median,
              reported.low, reported.high);
  std::printf("run_overhead: overhead %.2f ms per run\n", in_pipeline.median - alone.median);
  std::printf("run_overhead: overhead (event) %.0f ms per run, to 10 ms\n",
              reported.median * 1000.0 - alone.median);
  std::printf("run_overhead: CPU per run %.1f ms\n", session->cpu_per_run * 1000.0);
  return 0;
}

}  // namespace
}  // namespace velmora::bench

int main() { return velmora::bench::run(); }

/*
 * Drives the benchmark pipeline from a request payload to its last event, with scripted harness
 * steps and a staging module that answers the engine launch from a shared LaunchScript. A test
 * first picks where the engine lives (dockerd, a scripted Engine API or the process runtime), then
 * writes the harness script, then either runs the pipeline to its end or starts it in the
 * background and acts on it while a harness holds. The checks read the messages recorded by the
 * module kit, pid files in the temporary directory, and what is left of run files, containers and
 * processes. The fixture owns all of this, so every test starts from a clean directory and an
 * unscripted launch.
 */
#include "modules/bench/pipeline.hpp"

#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/cuda/fake_cuda_probe.hpp"
#include "fakes/fake_engine.hpp"
#include "fakes/scripted_gpu.hpp"
#include "modules/bench/bench.hpp"
#include "modules/bench/payloads.hpp"
#include "modules/staging/runtime.hpp"
#include "support/bench_rig.hpp"
#include "support/bench_signing.hpp"
#include "support/engine_peers.hpp"
#include "support/module_kit.hpp"
#include "support/process_engines.hpp"
#include "support/test_support.hpp"
#include "util/binder.hpp"

namespace velmora::bench {
namespace {

using namespace std::chrono_literals;
using testing::EnginePeer;
using testing::ScopedEnv;
using OJson = json::OJson;

// What the scripted staging module answers "cmd:launch_recipe" with.
struct LaunchScript {
  // Set: the answer is this error. Unset: a container is started on dockerd and its id answered
  // (unless `answer` says otherwise).
  std::optional<core::ModuleError> error;
  // Looked at only when `error` is unset. It is the whole answer, so no container is started and
  // `containers` does not grow.
  std::optional<OJson> answer;
  // Recorded before the way to answer is chosen, so the size is the number of launches asked for,
  // failed ones included.
  std::vector<OJson> payloads;
  // Only the containers that the handler started itself. A launch answered through `launch` or
  // `answer` adds nothing here, which leaves expect_containers_gone() nothing to check.
  std::vector<std::string> containers;
  // Set: the launch itself, before everything above.
  std::function<util::Task<core::ModuleResult>(OJson payload,
                                               std::shared_ptr<core::ModuleContext> context)>
      launch;
};

// Serves both as the image in the launch spec and as the value of VLMR_ENGINE_IMAGE_DIGEST, so the
// launch and the environment agree on the image.
constexpr const char* kProcessDigest = "sha256:0123abcd";

// The fake engine launched as the staging module does in the process runtime, under the launch's
// name; `args` are its options (the health port first).
util::Task<core::ModuleResult> launch_process_engine_for(
    OJson payload, std::shared_ptr<core::ModuleContext> context, std::uint16_t port,
    std::vector<std::string> args) {
  staging::EngineLaunchSpec spec;
  // For the usual test request this gives "bench-infer-12-7-1", which still starts with the
  // "bench-infer-" that process_engines() asks for.
  spec.name = payload["name"].get<std::string>() + "-1";
  spec.engine = "vllm";
  spec.engine_image = "vllm/vllm-openai:v0.6.0";
  spec.image = kProcessDigest;
  spec.args = std::move(args);
  spec.health_path = "/health";
  // Longer than any bound in these tests, so a launch whose engine stays unhealthy ends because it
  // was cancelled and not because this ran out.
  spec.health_timeout = std::chrono::hours(1);
  spec.port = port;
  auto launching =
      staging::launch_process_engine(std::move(spec), testing::fake_process_engine(), context);
  staging::EngineLaunchResult launched = co_await std::move(launching);
  // Only the failure's message is carried over. The pipeline then sees the same kind of error as
  // from a scripted `error`.
  if (!launched) {
    co_return std::unexpected(core::ModuleError::failed(launched.error().failure.message));
  }
  // The same two members as in the container answer; the process workload's id takes the place of
  // the container id.
  co_return OJson{{"dockerContainerId", launched->workload_id}, {"apiPort", port}};
}

class BenchPipelineTest : public ::testing::Test {
 protected:
  // The factory copies launch_ while kit_ is being initialised, so launch_ must stay declared
  // before kit_. The copy shares one LaunchScript with the fixture, which is why a test can still
  // change the answer after construction.
  BenchPipelineTest()
      : kit_(core::ModuleCatalog{testing::catalog_entry("staging", [script = launch_] {
          auto staging = std::make_unique<testing::ScriptedModule>(
              "staging", std::vector<std::string_view>{"cmd:launch_recipe"});
          // The order of the checks below is their precedence: `launch`, then `error`, then
          // `answer`, and a real container only when none is set. A test that sets `error`
          // therefore need not clear `answer`.
          staging->handler = [script](std::string, json::Value payload,
                                      std::shared_ptr<core::ModuleContext> context)
              -> util::Task<core::ModuleResult> {
            script->payloads.push_back(json::to_ordered(payload));
            if (script->launch) {
              auto launching = script->launch(json::to_ordered(payload), std::move(context));
              co_return co_await std::move(launching);
            }
            if (script->error) co_return std::unexpected(*script->error);
            if (script->answer) co_return *script->answer;
            const std::string id = BenchRig::start_engine();
            script->containers.push_back(id);
            co_return OJson{{"dockerContainerId", id}, {"apiPort", 8000}};
          };
          return staging;
        })}) {}

  void SetUp() override {
    // The skip returns before rig_ is filled, and GoogleTest still calls TearDown() afterwards, so
    // TearDown() must not use rig_.
    if (BenchSigningKey::get().error()) GTEST_SKIP() << *BenchSigningKey::get().error();
    rig_.emplace(tmp_.path());
    // A directory of its own lets expect_no_run_files() look at what the pipeline wrote, apart
    // from the pid files, sockets and reports that tests keep directly under tmp_.
    std::filesystem::create_directories(tmp_ / "state");
    kit_.context()->runtime_dir = tmp_ / "state";
    kit_.context()->node_id = "node-1";
  }

  void TearDown() override {
    // An engine that ignores SIGTERM would hold the runtime's stop for its whole grace.
    if (std::optional<pid_t> engine = testing::pid_in(engine_pid_file())) ::kill(*engine, SIGKILL);
    // Done in every test, whichever engine it used. The environment variables set by
    // use_process_engine() are fixture members and so are still in place here.
    kit_.rt().block_on(testing::remove_all_process_workloads(kit_.host_ptr()));
  }

  // Reads probe_options_ at the time of the call, so a test has to set the probe's library and
  // timing before run() or start().
  BenchPipelineSettings settings() {
    BenchPipelineSettings s = rig_->settings();
    s.pcie_probe = probe_options_;
    return s;
  }

  void use_dockerd() { rig_->use_dockerd(); }
  void script(const nlohmann::json& steps) { rig_->script(steps); }

  // Binds from text instead of filling the struct, so the member names of the JSON form are
  // exercised too. The error is only read when the expectation fails; the test then goes on with
  // an empty payload and is already marked as failed.
  static RunBenchmarkPayload request(const std::string& text) {
    auto bound = json::from_text<RunBenchmarkPayload>(text);
    EXPECT_TRUE(bound) << bound.error().to_string();
    return bound.value_or(RunBenchmarkPayload{});
  }

  // For runs = 2 the list holds result ids 70 and 71 with load profiles "p0" and "p1", all under
  // benchmark 7 and recipe 12. The tests rely on these numbers, both in expected events and as
  // keys of per-profile scripts. `patterns` is pasted in as it is, so it must be the text of a
  // JSON array.
  static RunBenchmarkPayload runs_request(int runs, const std::string& patterns = "[]") {
    std::string list;
    for (int i = 0; i < runs; ++i) {
      if (i > 0) list += ",";
      list += R"({"benchmarkId":7,"resultId":)" + std::to_string(70 + i) +
              R"(,"loadProfile":"p)" + std::to_string(i) + R"("})";
    }
    return request(R"({"runs":[)" + list + R"(],"recipeId":12,"gpuIds":[],)" +
                   R"("engine":{"dockerImage":"engine:1","failurePatterns":)" + patterns +
                   R"(},"model":{"hfRepo":"org/model"}})");
  }

  // Runs the pipeline to its end; its events, in order.
  std::vector<core::WsMessage> run(RunBenchmarkPayload req, std::vector<std::int64_t> gpus = {}) {
    // Tests that call this in a loop expect exactly one complete event per run each time, so they
    // depend on sent() not repeating the messages of an earlier pass.
    kit_.rt().block_on(run_bench_pipeline(
        BenchPipelineInputs{std::move(req), cancel_, kit_.context(), std::move(gpus)}, settings()));
    return kit_.sent();
  }

  // Returns while the pipeline is still running on the kit's executor. It shares cancel_ with the
  // test, which can then cancel, or end the engine, in the middle of a run. The caller must join
  // the handle before it reads the final events.
  util::TaskHandle<void> start(RunBenchmarkPayload req) {
    return util::spawn(
        kit_.rt().executor(),
        run_bench_pipeline(BenchPipelineInputs{std::move(req), cancel_, kit_.context(), {}},
                           settings()));
  }

  // A harness run that starts a grandchild in its own group and holds until killed.
  nlohmann::json holding_run() const {
    // The pid file is the signal harness_holding() waits for. Tests later check that this pid is
    // dead, which shows that stopping a run reaches past the harness process to what it started.
    return {{"grandchildPidFile", (tmp_ / "grandchild.pid").string()}, {"hold", true}};
  }

  // The grandchild's pid once a holding run is under way; none when the pipeline ended first.
  // The bound only keeps a hung pipeline from hanging the test: starting an engine and verifying
  // the harness take seconds on a loaded machine under the sanitizers.
  std::optional<pid_t> harness_holding(const util::TaskHandle<void>& pipeline) const {
    const std::filesystem::path file = tmp_ / "grandchild.pid";
    // Stops waiting as soon as the pipeline ends, so a failure before the harness starts shows at
    // once and not after the full bound. The result is not needed: the pid file read below
    // decides.
    testing::eventually([&] { return testing::pid_in(file).has_value() || pipeline.is_finished(); },
                        120s);
    return testing::pid_in(file);
  }

  // Engine requests answered by a scripted Engine API instead of dockerd, for engine states
  // dockerd cannot be made to show on demand. The launch answers "engine-1", which runs until
  // the test says otherwise.
  testing::FakeEngine& use_fake_engine(const std::string& logs = "engine up\n") {
    // The previous engine has to be gone before the next one is made, because both use the same
    // socket path. Tests call this once per case; a reference returned earlier is dangling after
    // that.
    fake_engine_.reset();
    fake_engine_.emplace(tmp_ / "docker.sock");
    rig_->use_engine_socket(fake_engine_->socket());
    const std::string base = "/v" + std::string(BenchRig::kDockerApi) + "/containers/engine-1";
    // The trailing `true` makes a prefix rule, which also answers longer paths that begin the same
    // way. A test can later add an exact rule for the same path, and that one wins.
    fake_engine_->on("GET", base + "/json", engine_state(R"({"Running":true})"), true);
    fake_engine_->on("GET", base + "/logs", testing::EngineReply::text(200, logs), true);
    fake_engine_->on("POST", base + "/", testing::EngineReply::text(204, ""), true);
    fake_engine_->on("DELETE", base, testing::EngineReply::text(204, ""), true);
    // Keeps the staging handler from starting a real container, so tests on the scripted API need
    // no dockerd.
    launch_->answer = OJson{{"dockerContainerId", "engine-1"}, {"apiPort", 8000}};
    return *fake_engine_;
  }

  // `state` is the JSON text of Docker's State object. Tty is true because Docker sends the logs
  // of such a container as raw text, without stream frame headers, and the logs rule answers in
  // that form.
  static testing::EngineReply engine_state(const std::string& state) {
    return testing::EngineReply::json(
        200, R"({"Id":"engine-1","Config":{"Tty":true},"State":)" + state + "}");
  }

  // Keeps the order of sending, so tests can take index i for run i of the request.
  static std::vector<OJson> completes(const std::vector<core::WsMessage>& events) {
    std::vector<OJson> out;
    for (const auto& event : events) {
      if (event.type == "worker:benchmark_complete") out.push_back(event.payload);
    }
    return out;
  }

  // Folds only neighbouring repeats: sweep, sweep, settling becomes sweep, settling, while a phase
  // that returns in the next run is listed again. The number of reports within a phase thus does
  // not matter.
  static std::vector<std::string> phases(const std::vector<core::WsMessage>& events) {
    std::vector<std::string> out;
    for (const auto& event : events) {
      if (event.type != "worker:benchmark_progress") continue;
      const std::string phase = event.payload["phase"].get<std::string>();
      if (out.empty() || out.back() != phase) out.push_back(phase);
    }
    return out;
  }

  // Engines of the process runtime: the launch starts the fake engine with `extra` options and
  // its pid file at engine_pid_file(); stopping one that ignores SIGTERM waits until the test
  // ends it.
  void use_process_engine(std::vector<std::string> extra) {
    // Held in the fixture so that the variables outlast this call and cover the whole pipeline as
    // well as TearDown().
    runtime_env_.emplace("VLMR_ENGINE_RUNTIME", "process");
    digest_env_.emplace("VLMR_ENGINE_IMAGE_DIGEST", kProcessDigest);
    // The one-hour grace leaves the end of a stubborn engine to the test, which can look at the
    // state in between for as long as it needs. The short polls make health and exit show up
    // quickly.
    kit_.host().provide(std::make_shared<staging::ProcessRuntimeTimes>(
        staging::ProcessRuntimeTimes{.stop_grace = std::chrono::hours(1),
                                     .health_poll = 50ms,
                                     .health_request = 1000ms,
                                     .exit_poll = 50ms}));
    // The same port goes to the engine's command line and into the launch spec, so the health
    // request reaches the process this launch started.
    const std::uint16_t port = testing::free_loopback_port(SOCK_STREAM);
    std::vector<std::string> args = {"--port", std::to_string(port), "--pid-file",
                                     engine_pid_file().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    // Captures by value because the launch happens after this function has returned. The lambda
    // only passes copies on to the coroutine, whose by-value parameters live in its own frame.
    launch_->launch = [port, args](OJson payload, std::shared_ptr<core::ModuleContext> context) {
      return launch_process_engine_for(std::move(payload), std::move(context), port, args);
    };
  }
  std::filesystem::path engine_pid_file() const { return tmp_ / "engine.pid"; }
  std::vector<std::string> process_engines() {
    return kit_.rt().block_on(process_workloads_named(kit_.host_ptr(), "bench-infer-"));
  }

  // The events the session sends until its progress report of `phase`, that one included; none
  // when the session went quiet first.
  std::optional<std::vector<core::WsMessage>> until_phase(std::string_view phase) {
    std::vector<core::WsMessage> events;
    for (;;) {
      // The bound applies to each message and not to the sum, so a slow session that keeps
      // reporting is not cut off.
      std::optional<core::WsMessage> event = kit_.next_message(120s);
      if (!event) return std::nullopt;
      events.push_back(*event);
      if (event->type == "worker:benchmark_progress" && event->payload["phase"] == phase) {
        return events;
      }
    }
  }

  void expect_no_run_files() { rig_->expect_no_run_files(tmp_ / "state"); }
  void expect_containers_gone() { BenchRig::expect_containers_gone(launch_->containers); }

  gpu::BandwidthOptions probe_options_;
  testing::TempDir tmp_;
  std::optional<BenchRig> rig_;
  std::optional<testing::FakeEngine> fake_engine_;
  std::shared_ptr<LaunchScript> launch_ = std::make_shared<LaunchScript>();
  testing::ModuleKit kit_;
  std::shared_ptr<BenchCancelState> cancel_ = std::make_shared<BenchCancelState>();
  std::optional<ScopedEnv> runtime_env_;
  std::optional<ScopedEnv> digest_env_;
};

// One engine serves both runs: a single launch named after recipe 12 and benchmark 7, and a single
// cleanup at the end. Settling comes between the runs and not after the last one.
TEST_F(BenchPipelineTest, TwoRunsAreMeasuredReportedAndTheEngineRemoved) {
  VLMR_REQUIRE_ENGINE(EnginePeer::docker());
  use_dockerd();
  // Steps given without "profiles" apply to each run, so both runs yield the same result. The
  // harness's ttft_ms column is expected back as ttftMs.
  script({{"stdout",
           {R"({"event":"phase","phase":"warmup"})",
            R"({"event":"point","phase":"sweep","concurrency":4})",
            R"({"event":"result","status":"ok","columns":{"ttft_ms":12.5},)"
            R"("metrics":{"env_warnings":["w"]}})"}}});
  const std::vector<core::WsMessage> events = run(runs_request(2));

  ASSERT_EQ(launch_->payloads.size(), 1u);
  EXPECT_EQ(launch_->payloads[0]["name"], "bench-infer-12-7");
  // A run's start is left to the periodic report (an hour away here).
  EXPECT_EQ(phases(events), (std::vector<std::string>{"launching", "warmup", "sweep", "settling",
                                                      "warmup", "sweep", "cleanup"}));
  const std::vector<OJson> done = completes(events);
  ASSERT_EQ(done.size(), 2u);
  for (std::size_t i = 0; i < done.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(done[i]["resultId"], 70 + static_cast<int>(i));
    EXPECT_EQ(done[i]["status"], "success") << done[i].dump();
    EXPECT_EQ(done[i]["ttftMs"], 12.5);
    EXPECT_EQ(done[i]["loadProfile"], "p" + std::to_string(i));
    EXPECT_EQ(done[i]["envWarnings"], OJson::array({"w"}));
  }
  expect_no_run_files();
  expect_containers_gone();
}

// The engine is still up when the harness exits with 1, and the request brings no failure
// patterns, so the failure counts as infrastructure and carries no failureClass. The stderr is
// added to the message with its "\r\n" turned into "\n".
TEST_F(BenchPipelineTest, AFailedHarnessIsReportedWithItsErrorAndTheEnginesLogs) {
  VLMR_REQUIRE_ENGINE(EnginePeer::docker());
  use_dockerd();
  script({{"stderr", "bad things\r\n"}, {"exitCode", 1}});
  const std::vector<OJson> done = completes(run(runs_request(1)));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["status"], "failed");
  EXPECT_EQ(done[0]["failureKind"], "infrastructure");
  EXPECT_EQ(done[0]["error"], "bench harness failed\n--- bench stderr ---\nbad things\n");
  EXPECT_EQ(done[0]["errorLogs"], "engine up\n");
  EXPECT_FALSE(done[0].contains("failureClass"));
  expect_no_run_files();
  expect_containers_gone();
}

TEST_F(BenchPipelineTest, CancellingTheSessionStopsTheRunningHarnessAndSkipsTheRest) {
  VLMR_REQUIRE_ENGINE(EnginePeer::docker());
  use_dockerd();
  script(holding_run());
  util::TaskHandle<void> pipeline = start(runs_request(2));
  // Cancelling only after this point makes sure that a harness is really running; an earlier
  // cancel would test another path.
  const std::optional<pid_t> grandchild = harness_holding(pipeline);
  ASSERT_TRUE(grandchild);
  cancel_->cancel_all();
  ASSERT_TRUE(kit_.rt().block_on(pipeline.join()));

  const std::vector<OJson> done = completes(kit_.sent());
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0]["status"], "failed");
  EXPECT_EQ(done[0]["failureKind"], "cancelled");
  EXPECT_EQ(done[0]["error"], "Benchmark cancelled");
  // The second run still gets its own complete event, so no requested result is left without an
  // answer. It never started, hence notRun and a reason that names the session's end.
  EXPECT_EQ(done[1]["notRun"], true);
  EXPECT_EQ(done[1]["error"],
            "engine session ended before this profile ran: the controller connection was lost");
  EXPECT_FALSE(testing::process_alive(*grandchild));
  expect_no_run_files();
  expect_containers_gone();
}

TEST_F(BenchPipelineTest, CancellingOneRunStopsItsHarnessAndTheNextRunGoesOn) {
  use_fake_engine();
  // p0 holds until it is stopped and p1 finishes by itself, so a success for p1 can only come from
  // the session going on after the cancel.
  script({{"profiles",
           {{"p0", holding_run()},
            {"p1", {{"stdout", {R"({"event":"result","status":"ok","columns":{}})"}}}}}}});
  util::TaskHandle<void> pipeline = start(runs_request(2));
  const std::optional<pid_t> grandchild = harness_holding(pipeline);
  ASSERT_TRUE(grandchild);
  // 70 is the result id of the first run, the one on profile p0.
  cancel_->cancel_run(70);
  ASSERT_TRUE(kit_.rt().block_on(pipeline.join()));

  const std::vector<OJson> done = completes(kit_.sent());
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0]["failureKind"], "cancelled");
  EXPECT_EQ(done[0]["error"], "Benchmark cancelled");
  EXPECT_EQ(done[1]["status"], "success") << done[1].dump();
  EXPECT_FALSE(testing::process_alive(*grandchild));
  expect_no_run_files();
}

TEST_F(BenchPipelineTest, AnEngineThatEndsMidRunFailsItAndTheRestAreNotRun) {
  VLMR_REQUIRE_ENGINE(EnginePeer::docker());
  use_dockerd();
  script(holding_run());
  util::TaskHandle<void> pipeline = start(runs_request(2));
  ASSERT_TRUE(harness_holding(pipeline));
  ASSERT_EQ(launch_->containers.size(), 1u);
  // Docker's kill sends SIGKILL unless told otherwise, and the container then reports 128 + 9 =
  // 137, the exit code expected in the error below.
  testing::engine_json(EnginePeer::docker(), "POST",
                       "/containers/" + launch_->containers[0] + "/kill");
  ASSERT_TRUE(kit_.rt().block_on(pipeline.join()));

  const std::vector<OJson> done = completes(kit_.sent());
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0]["status"], "failed");
  // An engine that ends by itself is put down to the recipe, unlike a harness that fails while the
  // engine is up.
  EXPECT_EQ(done[0]["failureKind"], "recipe");
  EXPECT_EQ(done[0]["error"], "Inference container exited during benchmark (exit code 137)");
  EXPECT_EQ(done[1]["error"],
            "engine session ended before this profile ran: the engine container is gone");
  expect_no_run_files();
  expect_containers_gone();
}

TEST_F(BenchPipelineTest, TheSessionsGpusStayReservedUntilItsEngineIsGone) {
  use_process_engine({"--ignore-term"});
  script({{"stdout", {R"({"event":"result","status":"ok","columns":{}})"}}});
  auto sessions = std::make_shared<BenchRunRegistry>();
  const std::shared_ptr<BenchGpuSet> gpus = kit_.host().service_or_default<BenchGpuSet>();
  // Goes through run_benchmark and not run(), since its answer tells whether a session was started
  // or refused. It returns while the session is still under way, so the test can ask for a second
  // one.
  auto start_on_gpu_3 = [&](std::int64_t result_id) {
    RunBenchmarkPayload req = runs_request(1);
    req.gpu_ids = std::vector<std::int64_t>{3};
    // Different ids for the two requests, so the second can only be refused over the GPU and not
    // over a repeated result.
    req.runs[0].result_id = result_id;
    core::ModuleResult answer = kit_.rt().block_on(
        run_benchmark(std::move(req), kit_.context(), sessions, bench_pipeline(settings())));
    return answer ? *answer : OJson(answer.error().message());
  };
  ASSERT_EQ(start_on_gpu_3(70), (OJson{{"started", true}}));

  // The run was measured against the process engine (the Docker Engine knows nothing of it) and
  // the engine was asked to stop; it ignores that.
  const std::optional<std::vector<core::WsMessage>> events = until_phase("cleanup");
  ASSERT_TRUE(events);
  const std::vector<OJson> done = completes(*events);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["status"], "success") << done[0].dump();
  const std::optional<pid_t> engine = testing::pid_in(engine_pid_file());
  ASSERT_TRUE(engine);
  // Cleanup has been reported but the engine lives on, which is the window this test is about: the
  // GPU must still be held, and a new session on it refused.
  EXPECT_TRUE(testing::process_alive(*engine));
  EXPECT_TRUE(gpus->holds(3));
  EXPECT_EQ(start_on_gpu_3(80), (OJson{{"started", false}, {"reason", "gpu_busy"}}));

  ::kill(*engine, SIGKILL);
  EXPECT_TRUE(testing::eventually([&] { return !gpus->holds(3); }, 60s));
  // Checked after the GPU was seen free, so a dead engine here shows that the reservation did not
  // end before the process did.
  EXPECT_FALSE(testing::process_alive(*engine));
  EXPECT_TRUE(process_engines().empty());
}

TEST_F(BenchPipelineTest, ALaunchCancelledBeforeItsEngineIsUpLeavesNoEngine) {
  // The engine never answers its health URL: the launch waits until it is given up.
  use_process_engine({"--healthy-after-ms", "3600000"});
  util::TaskHandle<void> pipeline = start(runs_request(2));
  // Recorded by the runtime and started far enough to have written its pid.
  testing::eventually(
      [&] {
        // Both conditions matter: the record shows that the runtime knows the engine, the pid file
        // gives the process to check later. The pipeline's own end stops the wait early if the
        // launch fails.
        return (!process_engines().empty() && testing::pid_in(engine_pid_file())) ||
               pipeline.is_finished();
      },
      120s);
  const std::optional<pid_t> engine = testing::pid_in(engine_pid_file());
  // On failure, prints every message sent so far, since the reason the engine never started is
  // most likely among them.
  ASSERT_TRUE(engine) << [&] {
    std::string all;
    for (const auto& m : kit_.sent()) all += m.type + " " + m.payload.dump() + "\n";
    return all;
  }();
  cancel_->cancel_all();
  // The bound only keeps a launch that is never given up from hanging the test.
  auto ended = kit_.rt().block_on(util::with_timeout(120s, pipeline.join()));
  ASSERT_TRUE(ended && *ended) << "the pipeline did not end";

  // The pipeline (and with it the session's hold on its GPUs) ended only once the engine had.
  EXPECT_FALSE(testing::process_alive(*engine));
  EXPECT_TRUE(process_engines().empty());
  const std::vector<core::WsMessage> events = kit_.sent();
  const std::vector<OJson> done = completes(events);
  // Here both runs count as cancelled. In a session cancelled during its first run, the second is
  // reported as notRun instead.
  ASSERT_EQ(done.size(), 2u);
  for (const OJson& event : done) {
    EXPECT_EQ(event["failureKind"], "cancelled") << event.dump();
    EXPECT_EQ(event["error"], "Benchmark cancelled");
  }
  // The launch never gave the pipeline an engine, so no cleanup phase is reported although a
  // process had been started and is gone.
  const std::vector<std::string> seen = phases(events);
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "cleanup"), seen.end());
}

TEST_F(BenchPipelineTest, ALaunchThatFailsFailsEveryRun) {
  const std::string patterns =
      R"([{"id":"p1","failure_class":"engine_arg","pattern":"unknown flag"}])";
  // `error` and `answer` are copied into the LaunchScript for each case; where `error` is set it
  // wins.
  struct Case {
    const char* name;
    std::optional<core::ModuleError> error;
    std::optional<OJson> answer;
    OJson expected;  // members every complete event holds
  };
  const Case cases[] = {
      {"a refused recipe", core::ModuleError::bad_payload("bad recipe"), std::nullopt,
       OJson{{"status", "failed"}, {"failureKind", "infrastructure"}, {"error", "bad recipe"}}},
      {"an engine whose output a pattern knows",
       core::ModuleError::failed("engine exited: unknown flag --foo"), std::nullopt,
       OJson{{"status", "failed"},
             {"failureKind", "recipe"},
             {"failureClass", "engine_arg"},
             {"failurePatternId", "p1"},
             {"error", "engine exited: unknown flag --foo"}}},
      {"an answer without an address", std::nullopt, OJson{{"workloadId", "w"}},
       OJson{{"status", "failed"},
             {"failureKind", "infrastructure"},
             {"error", "engine launch returned no container id / port"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both are assigned on every pass, so an empty value also clears what the previous case left
    // behind.
    launch_->error = c.error;
    launch_->answer = c.answer;
    // No steps are needed, as no case gets as far as a harness run.
    script(nlohmann::json::object());
    const std::vector<core::WsMessage> events = run(runs_request(3, patterns));
    const std::vector<OJson> done = completes(events);
    // The one failed launch is reported once for each of the three requested runs.
    ASSERT_EQ(done.size(), 3u);
    for (const OJson& event : done) {
      for (auto it = c.expected.begin(); it != c.expected.end(); ++it) {
        EXPECT_EQ(event[it.key()], it.value()) << it.key() << " in " << event.dump();
      }
    }
    // Nothing was launched: no clean-up phase.
    const std::vector<std::string> seen = phases(events);
    EXPECT_EQ(std::find(seen.begin(), seen.end(), "cleanup"), seen.end());
  }
}

TEST_F(BenchPipelineTest, AnEngineThatDiesMidRunIsJudgedByItsStateAndLastWords) {
  // Pattern p2 would match the first case's log line "CUDA out of memory" and give model_load.
  // That case expects "oom" instead, which shows that the engine's state is judged before its log
  // text.
  const std::string patterns =
      R"([{"id":"p1","failure_class":"engine_arg","pattern":"unknown flag"},)"
      R"({"id":"p2","failure_class":"model_load","pattern":"out of memory"}])";
  // `state` is what the engine reports once it has ended. `logs` is what it answers from the start
  // of the case, and is expected back whole in errorLogs.
  struct Case {
    const char* name;
    const char* state;
    const char* logs;
    OJson expected;
  };
  const Case cases[] = {
      // The OOM flag names the class; the logs are not asked again.
      {"killed for memory", R"({"Running":false,"ExitCode":137,"OOMKilled":true})",
       "CUDA out of memory\n",
       OJson{{"status", "oom"},
             {"failureKind", "recipe"},
             {"failureClass", "oom"},
             {"error", "Inference container killed by OOM during benchmark"}}},
      {"ended with words a pattern knows", R"({"Running":false,"ExitCode":1})",
       "loading\nerror: unknown flag --foo\n",
       OJson{{"status", "failed"},
             {"failureKind", "recipe"},
             {"failureClass", "engine_arg"},
             {"failurePatternId", "p1"},
             {"failureEvidenceLine", "error: unknown flag --foo"},
             {"error", "Inference container exited during benchmark (exit code 1)"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeEngine& engine = use_fake_engine(c.logs);
    // p0 finishes while the engine is up, p1 holds so that the engine can end under it, and p2 has
    // no steps because it must not run.
    script({{"profiles",
             {{"p0", {{"stdout", {R"({"event":"result","status":"ok","columns":{}})"}}}},
              {"p1", holding_run()}}}});
    // A pid file left by the previous case would make harness_holding() return at once with an old
    // pid, and the engine would then seem to end before p1 had begun.
    std::filesystem::remove(tmp_ / "grandchild.pid");
    util::TaskHandle<void> pipeline = start(runs_request(3, patterns));
    const std::optional<pid_t> grandchild = harness_holding(pipeline);
    ASSERT_TRUE(grandchild);
    // An exact rule comes before the running state's prefix rule.
    engine.on("GET", "/v" + std::string(BenchRig::kDockerApi) + "/containers/engine-1/json",
              engine_state(c.state));
    ASSERT_TRUE(kit_.rt().block_on(pipeline.join()));

    const std::vector<OJson> done = completes(kit_.sent());
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[0]["status"], "success") << done[0].dump();
    for (auto it = c.expected.begin(); it != c.expected.end(); ++it) {
      EXPECT_EQ(done[1][it.key()], it.value()) << it.key() << " in " << done[1].dump();
    }
    EXPECT_EQ(done[1]["errorLogs"], c.logs);
    EXPECT_EQ(done[2]["notRun"], true);
    EXPECT_EQ(done[2]["error"],
              "engine session ended before this profile ran: the engine container is gone");
    EXPECT_FALSE(testing::process_alive(*grandchild));
    expect_no_run_files();
    // An engine that has already ended must still be removed, so a DELETE is expected in both
    // cases.
    const std::vector<testing::EngineRequest> requests = engine.requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const auto& request) {
      return request.method == "DELETE";
    })) << "the engine was not removed";
  }
}

TEST_F(BenchPipelineTest, PcieFactsReachEveryJobFileUnlessTheProbeIsOff) {
  use_fake_engine();
  const std::string cuda = std::string(VLMR_FAKE_CUDA_DIR) + "/libcuda.so.1";
  testing::write_text(tmp_ / "cuda.json",
                      nlohmann::json{{"devices",
                                      {{{"uuid", "GPU-3f1c0a2e-7b4d-4c1e-9a00-5e8d2b6c0000"},
                                        {"busId", "0000:3b:00.0"},
                                        {"smCount", 132},
                                        {"freeMemory", 80ULL << 30}}}},
                                     {"copyRate", 1e15}}
                          .dump());
  const ScopedEnv scenario("FAKE_CUDA_SCENARIO", (tmp_ / "cuda.json").string());
  auto gpu = std::make_shared<testing::ScriptedGpuBackend>();
  std::vector<gpu::GpuDetails> details = testing::ScriptedGpuBackend::gpus(1, "GPU", 100, 300);
  // The same address as the "0000:3b:00.0" of the fake CUDA device, written with a longer domain
  // and capital letters. The two must be matched despite the spelling for the bandwidth to belong
  // to this GPU.
  details[0].pci_bus_id = "00000000:3B:00.0";
  gpu->set_details(details);
  // Generation 4 and width 16 are the source of the pcieMinGen and pcieMinWidth expected below.
  gpu->set_pcie_link(0, {std::pair<std::uint32_t, std::uint32_t>{4, 16}});
  kit_.context()->gpu = gpu;
  probe_options_.library = cuda;
  // Replaces the measured time with a fixed 0.2 s, so the expected bandwidth does not depend on
  // the speed of the machine.
  probe_options_.elapsed = [](std::chrono::duration<double>) {
    return std::chrono::duration<double>(0.2);
  };

  const nlohmann::json pcie = {
      {"pcieMinGen", 4}, {"pcieMinWidth", 16}, {"pcieBandwidthGbps", 26.8}};
  for (const bool off : {false, true}) {
    SCOPED_TRACE(off ? "probe off" : "probe on");
    // In the first pass the variable is unset and the probe runs; in the second "0" turns it off.
    const ScopedEnv probe("VLMR_BENCH_PCIE_PROBE",
                          off ? std::optional<std::string>("0") : std::nullopt);
    // Each run's harness writes a report to a path of its own, so the test can see the job file of
    // every run. The second pass writes to the same two paths again.
    script({{"profiles",
             {{"p0", {{"report", (tmp_ / "job0.json").string()}}},
              {"p1", {{"report", (tmp_ / "job1.json").string()}}}}}});
    // The session is given GPU 0, the one that ScriptedGpuBackend describes.
    run(runs_request(2), {0});
    for (const char* report : {"job0.json", "job1.json"}) {
      // The report holds the text of the job file as a string in "job", so it takes one parse for
      // the report and another for the job.
      const nlohmann::json job = nlohmann::json::parse(
          nlohmann::json::parse(testing::read_text(tmp_ / report))["job"].get<std::string>());
      for (auto it = pcie.begin(); it != pcie.end(); ++it) {
        if (off) {
          // With the probe off the members must be missing altogether, the link's generation and
          // width as well as the bandwidth.
          EXPECT_FALSE(job.contains(it.key())) << report << ": " << job.dump();
        } else {
          EXPECT_EQ(job[it.key()], it.value()) << report << ": " << job.dump();
        }
      }
    }
  }
  // Asked after both passes, so anything the probe left open in the fake library would still be
  // counted.
  EXPECT_EQ(testing::fake_cuda_live(cuda), 0u);
}

}  // namespace
}  // namespace velmora::bench

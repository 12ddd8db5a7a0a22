// The bench module inside real controller sessions: what the controller sees of a benchmark, and
// what happens to a benchmark whose session ends under it.
#include "connection/session.hpp"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/pki.hpp"
#include "fakes/ws_controller.hpp"
#include "modules/bench/bench.hpp"
#include "modules/bench/pipeline.hpp"
#include "modules/bench/session.hpp"
#include "modules/staging/engine.hpp"
#include "support/bench_rig.hpp"
#include "support/bench_signing.hpp"
#include "support/engine_peers.hpp"
#include "support/module_kit.hpp"
#include "support/process_engines.hpp"
#include "support/test_support.hpp"
#include "support/worker_identity.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/sync.hpp"
#include "util/task.hpp"

namespace velmora::bench {
namespace {

using namespace std::chrono_literals;
using testing::EnginePeer;
using testing::eventually;
using testing::WsController;
using OJson = json::OJson;
using Clock = std::chrono::steady_clock;
using SessionResult = std::expected<link::SessionOutcome, core::WorkerError>;

constexpr std::string_view kCompleteLost =
    "terminal worker event could not be queued — reconnecting";
constexpr std::string_view kWorkAborted = "module work still running at session end — aborted";
constexpr std::string_view kEventDropped = "outbound WS channel full — dropping event";

// What the scripted staging module was asked to launch and started, and the latch every launch
// waits at before it starts its engine (open unless a test closes it). With `engine_first` a launch
// starts its engine and then waits at the latch, as one whose engine is up but not yet healthy;
// dropped there, it leaves a forced removal of the engine behind as the staging module's launch
// does (registered with the host's AbandonedEngines), which waits at `removal_open` first.
struct BenchLaunches {
  std::mutex mu;
  std::vector<OJson> payloads;          // guarded by mu; recorded before the latch
  std::vector<std::string> containers;  // guarded by mu
  util::Watch<bool> open{true};
  bool engine_first = false;  // set before the host launches
  util::Watch<bool> removal_open{true};

  std::vector<OJson> seen() {
    std::lock_guard lock(mu);
    return payloads;
  }
  std::vector<std::string> started() {
    std::lock_guard lock(mu);
    return containers;
  }
};

util::Task<void> until_open(std::shared_ptr<BenchLaunches> launches,
                            util::Watch<bool> BenchLaunches::*latch) {
  auto [open, version] = ((*launches).*latch).snapshot();
  while (!open) {
    auto changing = ((*launches).*latch).changed(version);
    co_await std::move(changing);
    std::tie(open, version) = ((*launches).*latch).snapshot();
  }
}

util::Task<void> remove_engine_at_latch(std::shared_ptr<BenchLaunches> launches, std::string id) {
  auto waiting = until_open(launches, &BenchLaunches::removal_open);
  co_await std::move(waiting);
  auto removing = util::spawn_blocking([id] {
    (void)testing::engine_request(
        EnginePeer::docker(), "DELETE",
        "/v" + std::string(BenchRig::kDockerApi) + "/containers/" + id + "?force=true");
  });
  co_await std::move(removing);
}

// Armed from the engine's start until the launch answers: a launch dropped in between leaves the
// removal of its engine behind, under the launch's name followed by "-1".
class AbandonedEngineGuard {
 public:
  AbandonedEngineGuard(std::shared_ptr<BenchLaunches> launches,
                       std::shared_ptr<core::ModuleHost> host, std::string name, std::string id)
      : launches_(std::move(launches)),
        host_(std::move(host)),
        name_(std::move(name)),
        id_(std::move(id)) {}
  AbandonedEngineGuard(const AbandonedEngineGuard&) = delete;
  AbandonedEngineGuard& operator=(const AbandonedEngineGuard&) = delete;
  ~AbandonedEngineGuard() {
    if (!armed_ || !host_ || util::Runtime::current() == nullptr) return;
    host_->service_or_default<staging::AbandonedEngines>()->add(
        name_ + "-1",
        util::spawn(remove_engine_at_latch(launches_, id_), "abandoned bench engine"));
  }
  void settled() { armed_ = false; }

 private:
  std::shared_ptr<BenchLaunches> launches_;
  std::shared_ptr<core::ModuleHost> host_;
  std::string name_;
  std::string id_;
  bool armed_ = true;
};

util::Task<core::ModuleResult> launch_engine_at_latch(
    std::shared_ptr<BenchLaunches> launches, json::Value payload,
    std::shared_ptr<core::ModuleContext> context) {
  const OJson request = json::to_ordered(payload);
  {
    std::lock_guard lock(launches->mu);
    launches->payloads.push_back(request);
  }
  std::optional<AbandonedEngineGuard> guard;
  std::string id;
  auto start = [&] {
    id = BenchRig::start_engine();
    std::lock_guard lock(launches->mu);
    launches->containers.push_back(id);
  };
  if (launches->engine_first) {
    start();
    guard.emplace(launches, context->host, request.value("name", std::string()), id);
  }
  auto waiting = until_open(launches, &BenchLaunches::open);
  co_await std::move(waiting);
  if (!launches->engine_first) start();
  if (guard) guard->settled();
  co_return OJson{{"dockerContainerId", id}, {"apiPort", 8000}};
}

bool ended_plainly(const SessionResult& result) {
  if (!result) {
    ADD_FAILURE() << "session failed: " << result.error().to_string();
    return false;
  }
  return std::holds_alternative<link::SessionEnded>(*result);
}

// "cmd:run_benchmark" for `runs` runs of one benchmark, result ids from `first_result` on.
OJson run_request(int benchmark_id, int first_result, int runs, OJson gpu_ids) {
  OJson list = OJson::array();
  for (int i = 0; i < runs; ++i) {
    list.push_back(OJson{{"benchmarkId", benchmark_id},
                         {"resultId", first_result + i},
                         {"loadProfile", "p" + std::to_string(i)}});
  }
  return OJson{{"runs", std::move(list)},
               {"recipeId", 12},
               {"gpuIds", std::move(gpu_ids)},
               {"engine", {{"dockerImage", "engine:1"}, {"failurePatterns", OJson::array()}}},
               {"model", {{"hfRepo", "org/model"}}}};
}

const OJson kStarted = OJson{{"started", true}};

// The data of the command's successful reply; null (and a failure) otherwise.
OJson answer(WsController& controller, std::size_t connection, std::string_view type,
             OJson payload) {
  const std::string id = controller.send_command(connection, type, std::move(payload));
  const std::optional<OJson> reply = controller.wait_reply(connection, id);
  if (!reply) {
    ADD_FAILURE() << "no reply to " << type;
    return nullptr;
  }
  if ((*reply)["success"] != true) {
    ADD_FAILURE() << type << " failed: " << reply->dump();
    return nullptr;
  }
  return (*reply)["data"];
}

// A frame the controller kept as text (not JSON) is a string; every bench event has a benchmarkId.
bool is_bench_frame(const OJson& frame, std::string_view type) {
  return frame.is_object() && frame.value("type", std::string()) == type;
}

std::vector<OJson> bench_payloads(const std::vector<OJson>& frames, std::string_view type,
                                  int benchmark_id) {
  std::vector<OJson> out;
  for (const OJson& frame : frames) {
    if (is_bench_frame(frame, type) && frame.at("payload").at("benchmarkId") == benchmark_id) {
      out.push_back(frame.at("payload"));
    }
  }
  return out;
}

std::vector<std::string> bench_phases(const std::vector<OJson>& frames, int benchmark_id) {
  std::vector<std::string> out;
  for (const OJson& payload : bench_payloads(frames, kBenchmarkProgressEvent, benchmark_id)) {
    const std::string phase = payload.at("phase").get<std::string>();
    if (out.empty() || out.back() != phase) out.push_back(phase);
  }
  return out;
}

std::size_t bench_frame_count(const std::vector<OJson>& frames) {
  return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [](const OJson& f) {
    return is_bench_frame(f, kBenchmarkProgressEvent) || is_bench_frame(f, kBenchmarkCompleteEvent);
  }));
}

// The complete events given up with the terminal warning.
std::size_t lost_completes(const log::CaptureLogs& logs) {
  std::size_t lost = 0;
  for (const log::Event& event : logs.events()) {
    const nlohmann::ordered_json* type = event.field("event");
    if (event.message == kCompleteLost && type != nullptr &&
        *type == std::string(kBenchmarkCompleteEvent)) {
      ++lost;
    }
  }
  return lost;
}

class BenchSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (BenchSigningKey::get().error()) GTEST_SKIP() << *BenchSigningKey::get().error();
    ::setenv("VLMR_DATA_GATEWAY", "off", 1);
    for (const char* name : {"VLMR_DATA_HOST", "VLMR_FAT_IMAGE_DIGEST", "VLMR_ENGINE_IMAGE_DIGEST",
                             "VLMR_ENGINE_RUNTIME", "VLMR_DATA_PORT", "VLMR_MODEL_TRANSFER_PORT",
                             "VLMR_HANDOVER_GENERATION", "NOTIFY_SOCKET"}) {
      ::unsetenv(name);
    }
    rig_.emplace(dir_.path());
    std::filesystem::create_directories(dir_ / "run");
    rt_ = std::make_unique<util::Runtime>(4, 4);
  }
  void TearDown() override {
    // Benchmark sessions belong to the node: their tasks are ended, and the host that holds them
    // let go, while the runtime they ran on still exists.
    if (host_ && rt_) rt_->block_on(host_->close_node_gate(std::chrono::seconds(5)));
    host_.reset();
    rt_.reset();
    ::unsetenv("VLMR_DATA_GATEWAY");
  }

  void use_dockerd() { rig_->use_dockerd(); }
  void script(const nlohmann::json& steps) { rig_->script(steps); }

  // A host whose catalogue holds the scripted staging module and a real bench module (the
  // pipeline with the signed fake harness, short pauses) whose shutdown hook waits at most
  // `hook_deadline`.
  std::shared_ptr<core::ModuleHost> make_host(
      Clock::duration hook_deadline = kBenchShutdownDeadline) {
    const BenchPipelineSettings settings = rig_->settings();
    std::shared_ptr<BenchLaunches> launches = launches_;
    return std::make_shared<core::ModuleHost>(core::ModuleCatalog{
        testing::catalog_entry(
            "staging",
            [launches] {
              auto staging = std::make_unique<testing::ScriptedModule>(
                  "staging", std::vector<std::string_view>{"cmd:launch_recipe"});
              staging->handler = [launches](std::string, json::Value payload,
                                            std::shared_ptr<core::ModuleContext> context) {
                return launch_engine_at_latch(launches, std::move(payload), std::move(context));
              };
              return staging;
            }),
        testing::catalog_entry("bench", [settings, hook_deadline] {
          return std::make_unique<BenchModule>(bench_pipeline(settings),
                                               BenchSigningKey::get().public_key(), hook_deadline);
        })});
  }

  link::SessionParams params(const WsController& controller) {
    static const link::Identity kIdentity = testing::enrolled_worker_identity();
    auto worker = std::make_shared<core::WorkerContext>();
    worker->config = std::make_shared<core::WorkerConfig>();
    worker->build = core::BuildInfo{"build-7",
                                    "release",
                                    "2026-01-01T00:00:00Z",
                                    "abc",
                                    false,
                                    std::string(64, 'f'),
                                    std::string(core::kProtocolRevision)};
    worker->gpu = gpu::GpuBackend::unavailable("NVML init failed: test");
    worker->manifest_path = dir_ / "manifest.json";
    link::SessionParams p;
    p.ws_url = controller.url();
    p.identity = kIdentity;
    p.worker = std::move(worker);
    p.connect_timeout = 5s;
    p.identity_dir = dir_ / "identity";
    p.machine_id_file = dir_ / "machine-id";
    p.runtime_dir = dir_ / "run";
    p.docker_socket = dir_ / "no-docker.sock";
    p.host = host_;
    p.module_grace = module_grace_;
    p.cache_environment = cache::CacheEnvironment{};
    p.cache_environment->default_host_path = (dir_ / "model-cache").string();
    return p;
  }

  util::TaskHandle<SessionResult> start(const WsController& controller) {
    return util::spawn(rt_->executor(), link::run_controller_session(params(controller)),
                       "session");
  }

  SessionResult finish(const util::TaskHandle<SessionResult>& session,
                       std::chrono::milliseconds limit = 20s) {
    auto joined = rt_->block_on(util::with_timeout(limit, session.join()));
    if (!joined) {
      session.abort();
      ADD_FAILURE() << "session did not end";
      return SessionResult(link::SessionEnded{});
    }
    if (!joined->has_value()) {
      ADD_FAILURE() << "session task failed: " << joined->error().to_string();
      return SessionResult(link::SessionEnded{});
    }
    return std::move(**joined);
  }

  std::shared_ptr<BenchGpuSet> gpus() { return host_->service_or_default<BenchGpuSet>(); }

  void expect_no_run_files() { rig_->expect_no_run_files(dir_ / "run"); }
  void expect_containers_gone() { BenchRig::expect_containers_gone(launches_->started()); }

  testing::TempDir dir_;
  std::optional<BenchRig> rig_;
  std::unique_ptr<util::Runtime> rt_;
  std::shared_ptr<BenchLaunches> launches_ = std::make_shared<BenchLaunches>();
  std::shared_ptr<core::ModuleHost> host_;
  std::chrono::milliseconds module_grace_{5000};
};

TEST_F(BenchSessionTest, RunsReachTheControllerAndTheirGpuIsRefusedToOthersMeanwhile) {
  VLMR_REQUIRE_ENGINE(EnginePeer::docker());
  use_dockerd();
  script({{"stdout",
           {R"({"event":"phase","phase":"warmup"})",
            R"({"event":"point","phase":"sweep","concurrency":4})",
            R"({"event":"result","status":"ok","columns":{"ttft_ms":12.5},)"
            R"("metrics":{"env_warnings":["w"]}})"}}});
  host_ = make_host();
  // Every launch waits until the other requests have been answered.
  launches_->open.set(false);
  WsController controller;
  auto session = start(controller);
  ASSERT_TRUE(controller.wait_type(0, "worker:gpu_inventory").has_value());

  EXPECT_EQ(answer(controller, 0, kRunBenchmarkCommand, run_request(7, 70, 2, OJson::array({0}))),
            kStarted);
  EXPECT_EQ(answer(controller, 0, kRunBenchmarkCommand, run_request(9, 90, 1, OJson::array({0}))),
            (OJson{{"started", false}, {"reason", "gpu_busy"}}));
  EXPECT_EQ(answer(controller, 0, kRunBenchmarkCommand, run_request(8, 80, 1, OJson::array())),
            kStarted);
  launches_->open.set(true);
  // The sessions belong to the node: they are done once the node gate runs nothing.
  ASSERT_TRUE(eventually([&] { return host_->node_gate().running() == 0; }, 60s));
  EXPECT_FALSE(gpus()->holds(0));
  // The reply is queued behind every event of the runs, so the controller has them all once it
  // has the reply; the finished sessions are no longer registered.
  EXPECT_EQ(answer(controller, 0, kCancelBenchmarkSessionCommand, {{"benchmarkId", 7}}),
            (OJson{{"cancelled", false}}));

  const std::vector<OJson> frames = controller.frames(0);
  EXPECT_EQ(bench_phases(frames, 7),
            (std::vector<std::string>{"launching", "warmup", "sweep", "settling", "warmup", "sweep",
                                      "cleanup"}));
  std::vector<OJson> done = bench_payloads(frames, kBenchmarkCompleteEvent, 7);
  ASSERT_EQ(done.size(), 2u);
  for (std::size_t i = 0; i < done.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(done[i]["resultId"], 70 + static_cast<int>(i));
    EXPECT_EQ(done[i]["status"], "success") << done[i].dump();
    EXPECT_EQ(done[i]["ttftMs"], 12.5);
    EXPECT_EQ(done[i]["loadProfile"], "p" + std::to_string(i));
    EXPECT_EQ(done[i]["envWarnings"], OJson::array({"w"}));
  }
  std::vector<OJson> other = bench_payloads(frames, kBenchmarkCompleteEvent, 8);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0]["status"], "success") << other[0].dump();
  EXPECT_TRUE(bench_payloads(frames, kBenchmarkProgressEvent, 9).empty());

  std::vector<std::string> names;
  for (const OJson& payload : launches_->seen()) {
    names.push_back(payload.value("name", std::string()));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"bench-infer-12-7", "bench-infer-12-8"}));
  expect_containers_gone();
  expect_no_run_files();

  controller.close(0, 1000);
  EXPECT_TRUE(ended_plainly(finish(session)));
}

// The controller goes while a harness runs: the session's end cancels the benchmark, which ends
// within the hook's wait. Its complete events go to the session attached at that moment, the
// ending one, whose writer is gone: they are dropped without a word, and nothing of the benchmark
// reaches the next session, which cannot reach it either.
TEST_F(BenchSessionTest, AControllerGoneMidRunCancelsTheBenchmarkAndSparesTheNextSession) {
  VLMR_REQUIRE_ENGINE(EnginePeer::docker());
  use_dockerd();
  log::CaptureLogs logs;
  const std::filesystem::path grandchild_file = dir_ / "grandchild.pid";
  script({{"grandchildPidFile", grandchild_file.string()}, {"hold", true}});
  host_ = make_host();
  WsController controller;
  auto session = start(controller);
  ASSERT_TRUE(controller.wait_type(0, "worker:gpu_inventory").has_value());
  EXPECT_EQ(answer(controller, 0, kRunBenchmarkCommand, run_request(7, 70, 2, OJson::array({0}))),
            kStarted);
  ASSERT_TRUE(eventually([&] { return testing::pid_in(grandchild_file).has_value(); }, 30s));
  const pid_t grandchild = *testing::pid_in(grandchild_file);

  const Clock::time_point closed_at = Clock::now();
  controller.close(0, 1000);
  EXPECT_TRUE(ended_plainly(finish(session)));
  // The hook saw the task end: nothing of the benchmark runs on, and nothing was aborted.
  EXPECT_LT(Clock::now() - closed_at, kBenchShutdownDeadline);
  EXPECT_FALSE(logs.contains(kWorkAborted));
  EXPECT_EQ(host_->node_gate().running(), 0u);
  EXPECT_FALSE(gpus()->holds(0));
  // Both complete events (the cancelled run and the one never run) and the cleanup's progress
  // report were offered to a channel nobody reads any more: none of them is warned about, and
  // none reached the controller.
  EXPECT_FALSE(logs.contains(kCompleteLost));
  EXPECT_FALSE(logs.contains(kEventDropped));
  EXPECT_TRUE(bench_payloads(controller.frames(0), kBenchmarkCompleteEvent, 7).empty());
  EXPECT_FALSE(testing::process_alive(grandchild));
  expect_containers_gone();
  expect_no_run_files();

  // Attached only after the benchmark ended, the next session hears nothing of it, and its cancel
  // commands find nothing to cancel.
  WsController next;
  auto again = start(next);
  ASSERT_TRUE(next.wait_type(0, "worker:gpu_inventory").has_value());
  EXPECT_EQ(answer(next, 0, kCancelBenchmarkCommand, {{"benchmarkId", 7}, {"resultId", 70}}),
            (OJson{{"cancelled", false}}));
  EXPECT_EQ(answer(next, 0, kCancelBenchmarkSessionCommand, {{"benchmarkId", 7}}),
            (OJson{{"cancelled", false}}));
  EXPECT_FALSE(again.is_finished());
  EXPECT_FALSE(next.ended(0));
  next.close(0, 1000);
  EXPECT_TRUE(ended_plainly(finish(again)));
  EXPECT_EQ(bench_frame_count(next.frames(0)), 0u);
}

// A benchmark whose launch was dropped after its engine came up waits, cancelled, for that
// engine's removal: it outlives its controller session and the hook's wait, and its GPU stays
// reserved, refused to the next session too, until the removal has ended and the task with it,
// its complete events then reaching the session of the moment; or until the worker stops and the
// node gate aborts it.
TEST_F(BenchSessionTest, ATaskThatOutlivesTheShutdownHookHoldsItsGpuUntilItEnds) {
  VLMR_REQUIRE_ENGINE(EnginePeer::docker());
  use_dockerd();
  script(nlohmann::json::object());
  const OJson gpu_busy = {{"started", false}, {"reason", "gpu_busy"}};
  struct Case {
    const char* name;
    bool worker_stops;  // else the engine's removal ends by itself
  };
  for (const Case& c : {Case{"the engine's removal ends", false}, Case{"the worker stops", true}}) {
    SCOPED_TRACE(c.name);
    log::CaptureLogs logs;
    launches_ = std::make_shared<BenchLaunches>();
    launches_->engine_first = true;
    launches_->open.set(false);  // the engine never turns healthy
    launches_->removal_open.set(false);
    host_ = make_host(100ms);
    WsController controller;
    auto session = start(controller);
    ASSERT_TRUE(controller.wait_type(0, "worker:gpu_inventory").has_value());
    EXPECT_EQ(answer(controller, 0, kRunBenchmarkCommand, run_request(7, 70, 2, OJson::array({0}))),
              kStarted);
    ASSERT_TRUE(eventually([&] { return launches_->started().size() == 1; }, 30s));
    controller.close(0, 1000);
    EXPECT_TRUE(ended_plainly(finish(session)));

    // The hook has given up on the task, which cannot end before the engine's removal does.
    EXPECT_EQ(host_->node_gate().running(), 1u);
    EXPECT_TRUE(gpus()->holds(0));
    WsController next;
    auto again = start(next);
    ASSERT_TRUE(next.wait_type(0, "worker:gpu_inventory").has_value());
    EXPECT_EQ(answer(next, 0, kCancelBenchmarkSessionCommand, {{"benchmarkId", 7}}),
              (OJson{{"cancelled", false}}));
    EXPECT_EQ(answer(next, 0, kRunBenchmarkCommand, run_request(9, 90, 1, OJson::array({0}))),
              gpu_busy);
    EXPECT_EQ(host_->node_gate().running(), 1u);
    EXPECT_TRUE(gpus()->holds(0));

    if (c.worker_stops) {
      rt_->block_on(host_->close_node_gate(300ms));
      EXPECT_EQ(host_->node_gate().running(), 0u);
      const std::optional<log::Event> aborted = logs.find(kWorkAborted);
      ASSERT_TRUE(aborted.has_value());
      EXPECT_EQ(*aborted->field("module"), std::string("node"));
      EXPECT_FALSE(gpus()->holds(0));
      // The removal is a task of its own, which the gate's close does not cut: it still ends.
      launches_->removal_open.set(true);
      rt_->block_on(
          host_->service_or_default<staging::AbandonedEngines>()->removed("bench-infer-12-7-"));
    } else {
      launches_->removal_open.set(true);
      ASSERT_TRUE(eventually([&] { return host_->node_gate().running() == 0; }, 30s));
      EXPECT_FALSE(gpus()->holds(0));
      EXPECT_FALSE(logs.contains(kWorkAborted));
    }
    // Its runs, both cancelled while the engine started, were reported to the session of the
    // moment; an aborted task reports none. The reply is queued behind what was sent before it.
    EXPECT_EQ(answer(next, 0, kCancelBenchmarkCommand, {{"benchmarkId", 7}, {"resultId", 70}}),
              (OJson{{"cancelled", false}}));
    const std::vector<OJson> done = bench_payloads(next.frames(0), kBenchmarkCompleteEvent, 7);
    ASSERT_EQ(done.size(), c.worker_stops ? 0u : 2u);
    for (std::size_t i = 0; i < done.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(done[i]["resultId"], 70 + static_cast<int>(i));
      EXPECT_EQ(done[i]["failureKind"], "cancelled") << done[i].dump();
      EXPECT_EQ(done[i]["error"], "Benchmark cancelled");
    }
    EXPECT_TRUE(bench_payloads(next.frames(0), kBenchmarkCompleteEvent, 9).empty());
    EXPECT_FALSE(logs.contains(kCompleteLost));
    next.close(0, 1000);
    EXPECT_TRUE(ended_plainly(finish(again)));
    EXPECT_EQ(launches_->started().size(), 1u);
    expect_containers_gone();
    expect_no_run_files();
  }
}

// The controller stops reading while a harness reports progress: the reports fill the socket and
// then the channel, so the run's complete event cannot be queued and the session reconnects.
TEST_F(BenchSessionTest, ACompleteEventThatFindsTheChannelFullEndsTheSession) {
  VLMR_REQUIRE_ENGINE(EnginePeer::docker());
  use_dockerd();
  log::CaptureLogs logs;
  // Big reports, so that a few thousand of them fill the socket buffers and then the channel.
  const std::string point = nlohmann::json{
      {"event", "point"},
      {"phase", std::string(16 * 1024, 's')},
      {"concurrency", 1}}.dump();
  script({{"stream", {{"line", point}, {"perSecond", 2000}, {"seconds", 2}}},
          {"stdoutAfterStream", {R"({"event":"result","status":"ok","columns":{"ttft_ms":1}})"}}});
  host_ = make_host();
  launches_->open.set(false);
  WsController controller;
  auto session = start(controller);
  ASSERT_TRUE(controller.wait_type(0, "worker:gpu_inventory").has_value());
  EXPECT_EQ(answer(controller, 0, kRunBenchmarkCommand, run_request(7, 70, 1, OJson::array({0}))),
            kStarted);
  controller.stop_reading(0);
  launches_->open.set(true);

  // The controller never closes: the session ends by itself.
  EXPECT_TRUE(ended_plainly(finish(session, 60s)));
  EXPECT_TRUE(logs.contains(kEventDropped));
  EXPECT_EQ(lost_completes(logs), 1u);
  EXPECT_FALSE(logs.contains("controller WebSocket write failed or timed out; reconnecting"));
  EXPECT_FALSE(logs.contains("controller WebSocket silent for three keepalives; reconnecting"));
  EXPECT_FALSE(logs.contains(kWorkAborted));
  EXPECT_FALSE(gpus()->holds(0));
  expect_containers_gone();
  expect_no_run_files();
}

}  // namespace
}  // namespace velmora::bench

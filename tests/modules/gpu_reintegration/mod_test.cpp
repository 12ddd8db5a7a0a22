// The gpu_reintegration module through the real dispatch, its tests running on their own threads
// against a virtual-clock system: payload checks, torture admission and cancellation, the burn-in
// set, the hand-back of a GPU under burn-in, and what the end of a session leaves running.
#include "modules/gpu_reintegration/mod.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/scripted_gpu.hpp"
#include "modules/gpu_reintegration/virtual_system.hpp"
#include "support/module_kit.hpp"
#include "util/log.hpp"
#include "util/task.hpp"

namespace velmora::gpu {
namespace {

using namespace std::chrono_literals;
using Kind = VirtualRecord::Kind;

constexpr const char* kModGpuA = "GPU-aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kModGpuB = "GPU-bbbbbbbb-0000-4000-8000-000000000002";
constexpr const char* kModGpuC = "GPU-cccccccc-0000-4000-8000-000000000003";

// Holds the threads that reach it until it is opened.
class ModLatch {
 public:
  // The arrival is counted and announced before blocking, so wait_for_waiter() can see a thread
  // that is already held. Once open_ is true the wait returns at once, and later callers walk
  // straight through.
  void pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  // Opening is final: nothing sets open_ back to false. A test that opens its latch midway can
  // therefore run further tortures through the same hook without being held again.
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Returns true once a thread has arrived, and false if none does within the limit. Waiting for
  // this before the next command makes sure the other thread is really inside the held step.
  bool wait_for_waiter(std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return waiting_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  // Counts arrivals and is not lowered when a thread leaves, so it stays above zero after the
  // latch opens.
  int waiting_ = 0;
};

// Fixture that gives the module one shared virtual system and a scripted GPU backend, sends
// commands through the kit, and reads the outcome from replies, result events and the system's
// records. The module's threads run in parallel with the test body, so tests use latches and
// wait_until() to reach a known state before they check it.
class ReintegrationModuleTest : public ::testing::Test {
 protected:
  ReintegrationModuleTest() {
    system_->set_real_sleep(1ms);
    // Multiplying before dividing gives 9.5 GiB; 19 / 2 on its own would be cut to 9.
    system_->set_tested_bytes(VirtualReintegrationSystem::kGiB * 19 / 2);
    system_->set_pass_time(1s);
    // PID 7 stands for the module's own process. The refused-starts test puts it in the GPU's
    // process list and expects it not to count as a foreign user.
    system_->set_own_pid(7);
    ReintegrationOptions options;
    // The factory ignores the context and hands out the fixture's own system_, so what the module
    // does shows up in the records the tests read.
    options.make_system = [system = system_](const core::ModuleContext&) { return system; };
    // Kept short because one test leaves a torture stuck on purpose and has to sit through this
    // wait.
    options.shutdown_wait = 300ms;
    kit_.host().provide(std::make_shared<ReintegrationOptions>(std::move(options)));
    // The dispatch refuses the commands of an unavailable module.
    auto backend = std::make_shared<velmora::testing::ScriptedGpuBackend>();
    backend->set_count(3u);
    kit_.context()->gpu = backend;
  }

  ~ReintegrationModuleTest() override {
    // Latches open first: a test that stopped early at an ASSERT may have left a thread held, and
    // that thread could not end otherwise.
    for (const auto& latch : latches_) latch->open();
    kit_.rt().block_on(module().shutdown());
    // Shutdown may return while a test thread is still finishing, so teardown also waits until the
    // last rig is closed.
    EXPECT_TRUE(system_->wait_until([&] { return system_->open_rigs() == 0; }));
  }

  // Picks the module by its position in the registry; if the registration order changes, this
  // index has to change with it.
  const core::Module& module() { return *kit_.registry()->modules()[2]; }

  // The reply's data, or its error text.
  json::OJson run(std::string_view type, std::string_view payload) {
    // Success and failure come back through the same return value, so a test compares the result
    // with either a JSON object or an error string.
    json::OJson reply = kit_.command_text(std::string(type), payload);
    return reply["success"] == true ? reply["data"] : reply["error"];
  }
  // The default of 60 seconds is the lowest duration the payload check accepts.
  json::OJson start(const char* gpu, int seconds = 60) {
    return run(kGpuTortureStartCommand,
               fmt::format(R"({{"gpuUuid":"{}","durationSec":{}}})", gpu, seconds));
  }
  json::OJson cancel(const char* gpu) {
    return run(kGpuTortureCancelCommand, fmt::format(R"({{"gpuUuid":"{}"}})", gpu));
  }
  json::OJson burn_in(const std::vector<std::string>& gpus) {
    return run(kGpuBurnInCommand, json::OJson{{"gpuUuids", gpus}}.dump());
  }

  // The payload of the next torture result event.
  std::optional<json::OJson> next_result() {
    // Messages of other types are dropped on the way. The 30 seconds apply to each message rather
    // than to the whole search, and an empty optional means that one wait ran out.
    while (std::optional<core::WsMessage> message = kit_.next_message(30000ms)) {
      if (message->type == kTortureResultEvent) return message->payload;
    }
    return std::nullopt;
  }

  // The latch is also stored in latches_, which lets the destructor open it if the test did not.
  std::shared_ptr<ModLatch> latch() { return latches_.emplace_back(std::make_shared<ModLatch>()); }
  // Holds every torture in its memory passes until the latch opens.
  std::shared_ptr<ModLatch> hold_memory_passes() {
    std::shared_ptr<ModLatch> held = latch();
    // Returning no text means the pass has no fault, so the hook only delays the torture. The
    // lambda shares ownership of the latch and can still use it after the test body has returned.
    system_->set_memory_pass_fault([held](std::uint64_t) -> std::optional<std::string> {
      held->pass();
      return std::nullopt;
    });
    return held;
  }

  // Rigs of kind `burn_in` opened on `gpu` so far.
  std::size_t opened(const std::string& gpu, bool burn_in) {
    std::size_t n = 0;
    for (const VirtualRecord& r : system_->records(Kind::kRigOpened)) {
      if (r.gpu == gpu && r.burn_in == burn_in) ++n;
    }
    return n;
  }
  std::size_t closed(const std::string& gpu, bool burn_in) {
    std::size_t n = 0;
    for (const VirtualRecord& r : system_->records(Kind::kRigClosed)) {
      if (r.gpu == gpu && r.burn_in == burn_in) ++n;
    }
    return n;
  }
  // More opened than closed burn-in rigs means one is open now. After a torture has interrupted a
  // burn-in, for example, 2 opened against 1 closed gives true. Threads keep adding records, so a
  // change is awaited through wait_until().
  bool burning(const std::string& gpu) { return opened(gpu, true) > closed(gpu, true); }

  std::shared_ptr<VirtualReintegrationSystem> system_ =
      std::make_shared<VirtualReintegrationSystem>();
  std::vector<std::shared_ptr<ModLatch>> latches_;
  velmora::testing::ModuleKit kit_;
};

TEST_F(ReintegrationModuleTest, StatusFollowsTheGpuBackendAndForeignTypesAreNotOwned) {
  kit_.context()->gpu = GpuBackend::unavailable("NVML init failed: no library");
  EXPECT_EQ(module().status(*kit_.context()).available, false);
  // The backend's own reason is passed on unchanged as the module's status detail.
  EXPECT_EQ(module().status(*kit_.context()).detail, "NVML init failed: no library");
  auto backend = std::make_shared<velmora::testing::ScriptedGpuBackend>();
  // A working backend with zero GPUs still counts as available; only a backend that failed to
  // initialise does not.
  backend->set_count(0u);
  kit_.context()->gpu = backend;
  const core::ModuleStatus status = module().status(*kit_.context());
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status.detail, "CUDA torture test and burn-in");

  auto refused =
      kit_.rt().block_on(module().handle("cmd:gpu_details", json::Value(), kit_.context()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "capability unavailable: gpu_reintegration owns no command cmd:gpu_details");
}

TEST_F(ReintegrationModuleTest, PayloadsAreCheckedInOrderWithTheirOwnTexts) {
  // One character over the limit of 128, while longest_uuid sits exactly on it.
  const std::string long_uuid(129, 'G');
  // Made of the letter G alone, so its accepted start below also shows that no GPU- prefix is
  // required.
  const std::string longest_uuid(128, 'G');
  struct Case {
    std::string_view type;
    std::string payload;
    std::string error;
  };
  const std::string uuid_text = "bad payload: gpuUuid must be a GPU UUID of 1..=128 characters";
  const std::string duration_text = "bad payload: durationSec must be an integer in 60..=3600";
  const std::string item_text = "bad payload: gpuUuids[] must be a GPU UUID of 1..=128 characters";
  std::string sixty_five = R"({"gpuUuids":[)";
  // Builds 65 distinct entries, GPU-0 to GPU-64, one more than the list may hold. The comma is
  // left out before the first entry only.
  for (int i = 0; i < 65; ++i) sixty_five += fmt::format(R"({}"GPU-{}")", i ? "," : "", i);
  sixty_five += "]}";
  // Missing, wrongly typed and out-of-range values of a field share one text: no duration, 59,
  // 3601, 60.5, "60" and -60 all give duration_text. The list items have a text of their own, with
  // gpuUuids[] in place of gpuUuid.
  const Case cases[] = {
      {kGpuTortureStartCommand, "[]", "bad payload: payload must be an object"},
      {kGpuTortureStartCommand, "null", "bad payload: payload must be an object"},
      // The first unexpected key is named, before any value is looked at.
      {kGpuTortureStartCommand, R"({"gpuUuid":"","x":1,"y":2})", "bad payload: unexpected field x"},
      {kGpuTortureStartCommand, R"({"durationSec":60})", uuid_text},
      {kGpuTortureStartCommand, R"({"gpuUuid":"","durationSec":60})", uuid_text},
      {kGpuTortureStartCommand, R"({"gpuUuid":")" + long_uuid + R"(","durationSec":60})",
       uuid_text},
      {kGpuTortureStartCommand, R"({"gpuUuid":7,"durationSec":60})", uuid_text},
      {kGpuTortureStartCommand, R"({"gpuUuid":"GPU-a"})", duration_text},
      {kGpuTortureStartCommand, R"({"gpuUuid":"GPU-a","durationSec":59})", duration_text},
      {kGpuTortureStartCommand, R"({"gpuUuid":"GPU-a","durationSec":3601})", duration_text},
      {kGpuTortureStartCommand, R"({"gpuUuid":"GPU-a","durationSec":60.5})", duration_text},
      {kGpuTortureStartCommand, R"({"gpuUuid":"GPU-a","durationSec":"60"})", duration_text},
      {kGpuTortureStartCommand, R"({"gpuUuid":"GPU-a","durationSec":-60})", duration_text},
      {kGpuTortureCancelCommand, R"("GPU-a")", "bad payload: payload must be an object"},
      {kGpuTortureCancelCommand, R"({"gpuUuid":"GPU-a","durationSec":60})",
       "bad payload: unexpected field durationSec"},
      {kGpuTortureCancelCommand, R"({})", uuid_text},
      {kGpuBurnInCommand, R"({})", "bad payload: gpuUuids must be an array"},
      {kGpuBurnInCommand, R"({"gpuUuids":"GPU-a"})", "bad payload: gpuUuids must be an array"},
      {kGpuBurnInCommand, R"({"gpuUuid":["GPU-a"]})", "bad payload: unexpected field gpuUuid"},
      {kGpuBurnInCommand, sixty_five, "bad payload: gpuUuids holds at most 64 entries"},
      {kGpuBurnInCommand, R"({"gpuUuids":["GPU-a",""]})", item_text},
      {kGpuBurnInCommand, R"({"gpuUuids":["GPU-a",null]})", item_text},
      {kGpuBurnInCommand, R"({"gpuUuids":[")" + long_uuid + R"("]})", item_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.type, c.payload));
    EXPECT_EQ(run(c.type, c.payload), c.error);
  }
  // The refusals above all came before the module opened anything on the system.
  EXPECT_EQ(system_->open_calls(), 0u);

  // The bounds themselves are accepted.
  EXPECT_EQ(start(longest_uuid.c_str(), 3600), json::OJson({{"started", true}}));
  EXPECT_EQ(start(kModGpuA, 60), json::OJson({{"started", true}}));
  // Two different GPUs were started, so two results are due. Their order is left open because the
  // tortures run on separate threads.
  ASSERT_TRUE(next_result());
  ASSERT_TRUE(next_result());
}

TEST_F(ReintegrationModuleTest, RefusedStartsLeaveTheGpuFreeForTheNextOne) {
  // The list includes the own PID 7, which must be missing from the refusal: only 4242 and 4243
  // are named.
  system_->set_processes(kModGpuA, {7, 4242, 4243});
  EXPECT_EQ(start(kModGpuA), "gpu_busy: compute process(es) PID 4242, 4243 on this GPU");
  // A process list that cannot be read also refuses the start, with the cause in the text and
  // without the gpu_busy prefix.
  system_->set_process_script(kModGpuA,
                              [](auto) -> std::expected<std::vector<std::uint32_t>, std::string> {
                                return std::unexpected("NVML says no");
                              });
  EXPECT_EQ(start(kModGpuA),
            fmt::format("cannot list the compute processes of {}: NVML says no", kModGpuA));
  // With only the own PID left, the processes no longer stand in the way and the workload is what
  // refuses. The same list stays in place for the accepted start further down.
  system_->set_processes(kModGpuA, {7});
  system_->set_held_by_workload(kModGpuA, true);
  EXPECT_EQ(start(kModGpuA), "gpu_busy: a GPU Velmora workload holds this GPU");
  EXPECT_EQ(system_->open_calls(), 0u);
  system_->set_held_by_workload(kModGpuA, false);

  // Running: a second start is refused and the run can be cancelled.
  std::shared_ptr<ModLatch> held = hold_memory_passes();
  EXPECT_EQ(start(kModGpuA), json::OJson({{"started", true}}));
  ASSERT_TRUE(held->wait_for_waiter());
  EXPECT_EQ(start(kModGpuA), "gpu_busy: a torture test already runs on this GPU");
  EXPECT_EQ(cancel(kModGpuB), json::OJson({{"cancelled", false}}));
  // The reply only says that a running test was told to stop. Its thread is still held in the
  // memory pass, and the result follows after the latch opens.
  EXPECT_EQ(cancel(kModGpuA), json::OJson({{"cancelled", true}}));
  held->open();
  std::optional<json::OJson> result = next_result();
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["nodeId"], "n1");
  EXPECT_EQ((*result)["gpuUuid"], kModGpuA);
  EXPECT_EQ((*result)["failure"], "cancelled");
  EXPECT_EQ((*result)["detail"], "cancelled");

  // Finished: the GPU takes a new test under the next workload name.
  EXPECT_EQ(start(kModGpuA), json::OJson({{"started", true}}));
  result = next_result();
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["passed"], true) << result->dump();
  std::vector<std::string> names;
  for (const VirtualRecord& r : system_->records(Kind::kWorkloadStarted)) names.push_back(r.text);
  // The number at the end rises with accepted starts only. Four starts were refused in this test,
  // yet the two that ran carry 0 and 1.
  EXPECT_EQ(names,
            (std::vector<std::string>{fmt::format("vlmr-reintegration-torture-{}-0", kModGpuA),
                                      fmt::format("vlmr-reintegration-torture-{}-1", kModGpuA)}));
}

TEST_F(ReintegrationModuleTest, BurnInSetsTheWholeListKeepingTheThreadsOfGpusThatStay) {
  // The repeated GPU is dropped and the order of first appearance kept, so A, B, A becomes A, B.
  EXPECT_EQ(burn_in({kModGpuA, kModGpuB, kModGpuA}),
            json::OJson({{"gpuUuids", {kModGpuA, kModGpuB}}}));
  // Both rigs must be open before the list changes; otherwise the later counts could not tell a
  // kept thread from one that had never started.
  ASSERT_TRUE(system_->wait_until([&] { return burning(kModGpuA) && burning(kModGpuB); }));

  EXPECT_EQ(burn_in({kModGpuB, kModGpuC}), json::OJson({{"gpuUuids", {kModGpuB, kModGpuC}}}));
  // A burn-in registers its workload right after its rig opened.
  ASSERT_TRUE(system_->wait_until([&] {
    // Waiting for the third workload matters because the rig of C opens slightly earlier, and the
    // names read below could otherwise lack its entry.
    return !burning(kModGpuA) && burning(kModGpuC) &&
           system_->records(Kind::kWorkloadStarted).size() == 3;
  }));
  EXPECT_TRUE(burning(kModGpuB));
  // Still a single opening, so B kept its rig through the change of list instead of being stopped
  // and started again.
  EXPECT_EQ(opened(kModGpuB, true), 1u);
  EXPECT_EQ(opened(kModGpuA, true), 1u);

  std::vector<std::string> names;
  for (const VirtualRecord& r : system_->records(Kind::kWorkloadStarted)) names.push_back(r.text);
  // The threads register in whatever order they run, so the names are sorted before comparing. The
  // numbers follow the list order and carry on across commands: A and B have 0 and 1, and C gets
  // 2.
  std::ranges::sort(names);
  EXPECT_EQ(names,
            (std::vector<std::string>{fmt::format("vlmr-reintegration-burn-in-{}-0", kModGpuA),
                                      fmt::format("vlmr-reintegration-burn-in-{}-1", kModGpuB),
                                      fmt::format("vlmr-reintegration-burn-in-{}-2", kModGpuC)}));

  // An empty list is valid and ends the remaining burn-ins.
  EXPECT_EQ(burn_in({}), json::OJson({{"gpuUuids", json::OJson::array()}}));
  ASSERT_TRUE(system_->wait_until([&] { return system_->open_rigs() == 0; }));
}

TEST_F(ReintegrationModuleTest, ATortureTakesTheGpuFromItsBurnInWhichResumesAfterTheResult) {
  ASSERT_EQ(burn_in({kModGpuA}), json::OJson({{"gpuUuids", {kModGpuA}}}));
  ASSERT_TRUE(system_->wait_until([&] { return burning(kModGpuA); }));

  EXPECT_EQ(start(kModGpuA), json::OJson({{"started", true}}));
  std::optional<json::OJson> result = next_result();
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["passed"], true) << result->dump();
  // The second burn-in rig on this GPU is the resumed one; it is awaited because it may open after
  // the result event has arrived.
  ASSERT_TRUE(system_->wait_until([&] { return opened(kModGpuA, true) == 2; }));

  // The burn-in had let go before the torture opened its rig, and took the GPU again after.
  std::vector<VirtualRecord> rigs;
  for (const VirtualRecord& r : system_->records()) {
    if (r.gpu == kModGpuA && (r.kind == Kind::kRigOpened || r.kind == Kind::kRigClosed)) {
      rigs.push_back(r);
    }
  }
  // Guards the indexing below. The five records must alternate open and close, which shows that
  // the burn-in and the torture never had rigs on this GPU at the same time.
  ASSERT_GE(rigs.size(), 5u);
  EXPECT_TRUE(rigs[0].kind == Kind::kRigOpened && rigs[0].burn_in);
  EXPECT_TRUE(rigs[1].kind == Kind::kRigClosed && rigs[1].burn_in);
  EXPECT_TRUE(rigs[2].kind == Kind::kRigOpened && !rigs[2].burn_in);
  EXPECT_TRUE(rigs[3].kind == Kind::kRigClosed && !rigs[3].burn_in);
  EXPECT_TRUE(rigs[4].kind == Kind::kRigOpened && rigs[4].burn_in);
}

TEST_F(ReintegrationModuleTest, ABurnInThatKeepsTheGpuPastTheWaitRefusesTheTorture) {
  // Replaces the options from the constructor before the first command, so the factory has to hand
  // out the same system_ again. The 200ms release wait keeps the refusal quick.
  kit_.host().provide(std::make_shared<ReintegrationOptions>(ReintegrationOptions{
      .make_system = [system = system_](const core::ModuleContext&) { return system; },
      .shutdown_wait = 300ms,
      .burn_in_release_wait = 200ms}));
  std::shared_ptr<ModLatch> stuck = latch();
  // Blocks the burn-in inside a burn, where it cannot react to the request to let go of the GPU.
  system_->set_burn_fault([stuck](std::uint64_t) -> std::optional<std::string> {
    stuck->pass();
    return std::nullopt;
  });
  ASSERT_EQ(burn_in({kModGpuA}), json::OJson({{"gpuUuids", {kModGpuA}}}));
  ASSERT_TRUE(stuck->wait_for_waiter());

  EXPECT_EQ(start(kModGpuA), "gpu_busy: the burn-in did not release the GPU in time");
  EXPECT_EQ(opened(kModGpuA, false), 0u);
  // Opened only after the refusal; earlier, the burn-in could have released the GPU within the
  // 200ms and the torture would have started.
  stuck->open();
  // The refusal gave the GPU back: the burn-in keeps it.
  ASSERT_TRUE(system_->wait_until([&] { return system_->records(Kind::kBurn).size() >= 3; }));
  EXPECT_TRUE(burning(kModGpuA));
}

TEST_F(ReintegrationModuleTest, ShutdownStopsEveryTestAndDoesNotWaitPastItsLimitForAStuckOne) {
  // Only tortures go through memory passes here, so this one gets stuck while the burn-ins on B
  // and C can still stop on request.
  std::shared_ptr<ModLatch> stuck = hold_memory_passes();
  ASSERT_EQ(start(kModGpuA), json::OJson({{"started", true}}));
  ASSERT_TRUE(stuck->wait_for_waiter());
  ASSERT_EQ(burn_in({kModGpuB, kModGpuC}), json::OJson({{"gpuUuids", {kModGpuB, kModGpuC}}}));
  ASSERT_TRUE(system_->wait_until([&] { return burning(kModGpuB) && burning(kModGpuC); }));

  // Has to exist before the shutdown, since the message checked below is logged during it.
  log::CaptureLogs logs;
  kit_.rt().block_on(module().shutdown());
  // It returned with the torture still held in its memory pass; the burn-ins were told to stop.
  EXPECT_EQ(closed(kModGpuA, false), 0u);
  EXPECT_TRUE(logs.contains("GPU test threads still running at session end — left to finish"));
  ASSERT_TRUE(system_->wait_until([&] { return !burning(kModGpuB) && !burning(kModGpuC); }));

  stuck->open();
  // The torture left behind still publishes its result once it is let go, even though the shutdown
  // has already returned.
  std::optional<json::OJson> result = next_result();
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["failure"], "cancelled");
  ASSERT_TRUE(system_->wait_until([&] { return system_->open_rigs() == 0; }));
  // Nothing is left to cancel, so the finished torture no longer counts as running on this GPU.
  EXPECT_EQ(cancel(kModGpuA), json::OJson({{"cancelled", false}}));
}

TEST_F(ReintegrationModuleTest, ClosingTheGateStopsTheTests) {
  // The torture is held in its first memory pass before the burn-in starts, whose burns move the
  // shared virtual clock.
  std::shared_ptr<ModLatch> held = hold_memory_passes();
  ASSERT_EQ(start(kModGpuB), json::OJson({{"started", true}}));
  ASSERT_TRUE(held->wait_for_waiter());
  ASSERT_EQ(burn_in({kModGpuA}), json::OJson({{"gpuUuids", {kModGpuA}}}));
  ASSERT_TRUE(system_->wait_until([&] { return burning(kModGpuA); }));

  // The torture is still held when this returns, as its latch opens on the next line. Its
  // cancelled result below shows that the stop request reached it in the meantime.
  kit_.rt().block_on(kit_.host().gate("gpu_reintegration").close(5s));
  held->open();
  ASSERT_TRUE(system_->wait_until([&] { return system_->open_rigs() == 0; }));
  std::optional<json::OJson> result = next_result();
  ASSERT_TRUE(result);
  // The result belongs to the torture on B; the burn-in on A was stopped too but is not the source
  // of this event.
  EXPECT_EQ((*result)["gpuUuid"], kModGpuB);
  EXPECT_EQ((*result)["failure"], "cancelled");
  kit_.host().gate("gpu_reintegration").reopen();
}

TEST_F(ReintegrationModuleTest, AnExceptionOnATestThreadIsReportedAndReleasesTheGpu) {
  std::mutex mu;
  std::condition_variable reported;
  std::vector<std::string> panics;
  // The report comes in while the test waits on its own thread, so the list is guarded by mu and
  // the condition variable wakes the waiter.
  util::set_panic_handler([&](std::string_view task, std::string_view what) {
    {
      std::lock_guard lock(mu);
      panics.push_back(fmt::format("{}: {}", task, what));
    }
    reported.notify_all();
  });
  // Throws instead of returning a fault text, so the error leaves the torture's thread as an
  // exception. The hook also shows that a torture runs burns besides its memory passes.
  system_->set_burn_fault([](std::uint64_t) -> std::optional<std::string> {
    throw std::runtime_error("driver exploded");
  });
  ASSERT_EQ(start(kModGpuA), json::OJson({{"started", true}}));
  {
    std::unique_lock lock(mu);
    // The predicate also covers a report that arrived before this wait began.
    ASSERT_TRUE(reported.wait_for(lock, 30s, [&] { return !panics.empty(); }));
    EXPECT_EQ(panics, std::vector<std::string>{"gpu-torture: driver exploded"});
  }
  // The handler refers to locals of this test, so it is taken out once the report has been
  // checked.
  util::set_panic_handler({});
  // The rig was closed and the workload ended before the exception left the thread.
  EXPECT_EQ(system_->open_rigs(), 0u);
  const std::vector<VirtualRecord> ended = system_->records(Kind::kWorkloadEnded);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].gpu, kModGpuA);

  // Removes the throwing hook so that the next torture can run through to a result. Its accepted
  // start shows that the failed one no longer holds the GPU.
  system_->set_burn_fault({});
  EXPECT_EQ(start(kModGpuA), json::OJson({{"started", true}}));
  ASSERT_TRUE(next_result());
}

}  // namespace
}  // namespace velmora::gpu

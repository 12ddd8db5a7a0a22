/*
 * Drives the bench module through a module kit whose pipeline is a scripted double, so no engine
 * or GPU is needed. A test sends a command through the fixture, the module reserves GPUs and
 * resultIds and starts the double, and the double records what it was given and signals its
 * progress through counters shared with the test. Tests wait on those counters before they look at
 * recorded state, because the command's answer may come before the pipeline has run. Cancellation,
 * shutdown and release are then played in a fixed order to check when reservations are given back.
 * The last two tests exercise the session's cancel state and finished signal without a module.
 */
#include "modules/bench/bench.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "module/gate.hpp"
#include "module/host.hpp"
#include "modules/bench/session.hpp"
#include "support/module_kit.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/sync.hpp"
#include "util/task.hpp"

namespace velmora::bench {
namespace {

using json::OJson;
using namespace std::chrono_literals;

// The fixture's default key, which makes the module report itself available; passing std::nullopt
// instead gives a module that refuses its commands.
constexpr std::string_view kBenchTestKey =
    "RWQ23xIVDWr8Db9Z3g46E++rtUozls3Svu7AGRccePi6YYkXAWJIgOm7";
// How long a test waits for something that must happen; reaching it is a failure, not a margin.
constexpr auto kBenchEventLimit = 10s;

// What a scripted pipeline saw of its session.
struct BenchSeen {
  // The inputs without their context, which holds the host whose catalogue holds the script:
  // keeping it would make a cycle that nothing frees.
  BenchPipelineInputs inputs;
  // Copied out of the context before that is dropped, so tests can still check which node the
  // session ran on.
  std::string node_id;
  // Sampled as the pipeline starts, to show that an earlier cancellation of the same ids did not
  // carry over.
  bool cancelled_at_start = false;
  std::vector<std::int64_t> cancelled_at_end;  // the session's resultIds cancelled when it ended
  // Separate from the list above, because cancelling a whole session sets this flag without
  // recording single resultIds: after a shutdown the list is empty and this is true.
  bool all_cancelled_at_end = false;
};

// The pipeline double: it records its inputs and then, by mode, ends at once, waits until one
// of its runs counts as cancelled (then, when `hold` is set, until released), or ignores
// cancellation and waits only for the release.
struct BenchScript {
  enum class Mode { kEndAtOnce, kUntilCancelled, kIgnoreCancellation };

  // Read once by each pipeline, after it has bumped `entered`. Atomic so that a test may set it
  // while pipeline tasks read it.
  std::atomic<Mode> mode{Mode::kUntilCancelled};
  // Looked at after a cancellation was noticed, and in kUntilCancelled mode alone; the other modes
  // take no notice of it.
  std::atomic<bool> hold{false};
  // At its end the pipeline reports its first run as not run, as one cancelled at a controller
  // session's end does.
  std::atomic<bool> report_at_end{false};
  // One release frees all waiting pipelines and those that come later, since nothing sets it back
  // to false.
  util::Watch<bool> released{false};
  // The counters add up over all sessions of a fixture and never go down, so a test waits for a
  // running total: a third session is awaited with 3, not 1.
  util::Watch<int> entered{0};
  // Counts pipelines that have seen their cancellation and now wait for the release. Reaching the
  // expected number proves the cancellation arrived while the sessions are still unfinished.
  util::Watch<int> holding{0};
  // Bumped as the pipeline's last step. The module gives the GPUs back after that, so tests that
  // need them free poll for it instead of relying on this count.
  util::Watch<int> ended{0};

  std::mutex mu;
  std::vector<BenchSeen> seen;  // guarded by mu

  // Reading and setting a Watch are two steps. Without the lock two pipelines could both read 1
  // and both store 2, and a test waiting for 3 would run into its time limit. One static mutex
  // serves all counters.
  static void bump(util::Watch<int>& counter) {
    static std::mutex bump_mu;
    std::lock_guard lock(bump_mu);
    counter.set(counter.get() + 1);
  }

  // The session whose first run has `result_id`.
  BenchSeen session_of(std::int64_t result_id) {
    // Matches the first run alone: the session of runs 11 and 12 is found by 11, not by 12. The
    // result is a copy, so the caller can read it without the lock while other pipelines append.
    std::lock_guard lock(mu);
    for (const BenchSeen& one : seen) {
      if (one.inputs.request.runs.front().result_id == result_id) return one;
    }
    // Marks the test as failed but lets it go on, so an empty record is returned for the caller's
    // remaining checks.
    ADD_FAILURE() << "no session of result " << result_id;
    return BenchSeen{};
  }
};

// Waits until the script is released and returns at once if it already is. The script is taken by
// value, so the coroutine keeps it alive while suspended.
util::Task<void> bench_released(std::shared_ptr<BenchScript> script) {
  auto [released, version] = script->released.snapshot();
  // The version read together with the value is handed to the wait, which ties the wait to changes
  // after that reading. The value is read again after each wake-up, so a change that leaves it
  // false just waits once more.
  while (!released) {
    auto changing = script->released.changed(version);
    co_await std::move(changing);
    std::tie(released, version) = script->released.snapshot();
  }
}

util::Task<void> scripted_bench_pipeline(std::shared_ptr<BenchScript> script,
                                         BenchPipelineInputs inputs) {
  // Copied before `inputs` is moved into the record; the rest of the coroutine needs the cancel
  // state.
  const std::shared_ptr<BenchCancelState> cancel = inputs.cancel;
  std::vector<std::int64_t> result_ids;
  for (const BenchRun& run : inputs.request.runs) result_ids.push_back(run.result_id);
  // True when any one run of the session counts as cancelled, on its own or because the whole
  // session was. Cancelling run 72 of a session with runs 71 and 72 is therefore enough to end
  // this pipeline. The captured references point into the coroutine frame and hold across its
  // suspensions.
  auto any_cancelled = [&] {
    return std::ranges::any_of(result_ids,
                               [&](std::int64_t id) { return is_run_cancelled(*cancel, id); });
  };
  // A position, not a reference: another session may append to `seen` while this one is suspended,
  // and growth of the vector would leave a reference dangling.
  std::size_t index = 0;
  // Kept out of what the script records: it holds the context, which holds the host.
  const std::shared_ptr<BenchReporter> reporter = std::move(inputs.reporter);
  // Taken before the move below. front() needs at least one run, which holds because the module
  // refuses a request with empty runs.
  const BenchRun first_run = inputs.request.runs.front();
  {
    // Covers finding the index and appending, so that two pipelines starting together cannot claim
    // the same slot.
    std::lock_guard lock(script->mu);
    index = script->seen.size();
    // The order matters: the id is read while the context is there, then the context is dropped,
    // and what remains is moved into the record.
    const std::string node_id = inputs.context ? inputs.context->node_id : std::string();
    inputs.context.reset();
    // any_cancelled() works on `cancel` and `result_ids`, which were copied out earlier, so
    // calling it after `inputs` has been moved from is fine.
    script->seen.push_back(BenchSeen{std::move(inputs), node_id, any_cancelled(), {}, false});
  }
  // Comes after the record is stored: a test that has awaited `entered` can rely on session_of()
  // finding the session.
  BenchScript::bump(script->entered);
  switch (script->mode.load()) {
    case BenchScript::Mode::kEndAtOnce:
      break;
    case BenchScript::Mode::kUntilCancelled:
      // The state is checked before the first wait, so a cancellation that arrived before the
      // pipeline ran ends it too. It is checked again after each wake-up, as waking alone does not
      // say which run was meant.
      while (!any_cancelled()) {
        auto waking = cancel->woken();
        co_await std::move(waking);
      }
      // `holding` is bumped before the wait, so a test can see that the pipeline was told to stop
      // and then decide itself when it may finish.
      if (script->hold.load()) {
        BenchScript::bump(script->holding);
        auto releasing = bench_released(script);
        co_await std::move(releasing);
      }
      break;
    case BenchScript::Mode::kIgnoreCancellation: {
      auto releasing = bench_released(script);
      co_await std::move(releasing);
      break;
    }
  }
  {
    // Locked anew instead of being held through the waits above; a lock kept there would block
    // session_of() and the start of other sessions.
    std::lock_guard lock(script->mu);
    BenchSeen& seen = script->seen[index];
    for (std::int64_t id : result_ids) {
      // Asks for runs cancelled one by one, in request order. For runs 71 and 72 with a
      // cancellation of 72 the list is just 72.
      if (cancel->run_recorded(id)) seen.cancelled_at_end.push_back(id);
    }
    seen.all_cancelled_at_end = cancel->all_cancelled();
  }
  // The event is queued before `ended` is bumped, so it has already been handed over when a test
  // sees the pipeline end.
  if (script->report_at_end.load() && reporter) {
    auto reporting = queue_not_run_event(reporter, first_run, std::string(kControllerLostReason));
    co_await std::move(reporting);
  }
  BenchScript::bump(script->ended);
}

// The returned lambda is no coroutine itself: it passes its captured script on by value, so the
// task owns a share of it and does not depend on the lambda staying alive.
BenchPipeline bench_pipeline_of(std::shared_ptr<BenchScript> script) {
  return [script](BenchPipelineInputs inputs) {
    return scripted_bench_pipeline(script, std::move(inputs));
  };
}

// Returns once the counter is at or past `count`, at once if it already is. The counter is held by
// reference and must outlive the task; BenchFixture::await ensures that by blocking until the task
// is done or timed out.
util::Task<void> bench_reach(const util::Watch<int>& counter, int count) {
  auto [value, version] = counter.snapshot();
  while (value < count) {
    auto changing = counter.changed(version);
    co_await std::move(changing);
    std::tie(value, version) = counter.snapshot();
  }
}

struct BenchRunSpec {
  std::int64_t benchmark_id;
  std::int64_t result_id;
};

// A valid request without "gpuIds".
OJson bench_request(std::vector<BenchRunSpec> runs) {
  OJson request = OJson::object();
  request["runs"] = OJson::array();
  for (const BenchRunSpec& run : runs) {
    request["runs"].push_back(
        {{"benchmarkId", run.benchmark_id}, {"resultId", run.result_id}, {"loadProfile", "chat"}});
  }
  request["recipeId"] = 9;
  request["engine"] = {{"dockerImage", "engine:1"}};
  request["model"] = {{"hfRepo", "org/model"}, {"revision", "main"}};
  return request;
}

// Takes the ids as JSON, not as a vector, so that a test can also pass null and tell it apart from
// an absent member.
OJson bench_request(std::vector<BenchRunSpec> runs, OJson gpu_ids) {
  OJson request = bench_request(std::move(runs));
  request["gpuIds"] = std::move(gpu_ids);
  return request;
}

const OJson kStarted = {{"started", true}};
// A busy GPU is a normal answer inside a successful reply, unlike a resultId already in use, which
// makes the command fail.
const OJson kGpuBusy = {{"started", false}, {"reason", "gpu_busy"}};

// Finding nothing to cancel also counts as success, with false as the answer; failure is kept for
// payloads that are refused.
OJson bench_cancelled(bool cancelled) { return {{"cancelled", cancelled}}; }

// A kit whose only module is the bench module over a scripted pipeline.
struct BenchFixture {
  // Declared before `kit` because members are initialised in this order and the kit's catalogue
  // entry captures the script.
  std::shared_ptr<BenchScript> script = std::make_shared<BenchScript>();
  testing::ModuleKit kit;

  // A missing key gives the unavailable module. The deadline limits how long the shutdown hook
  // waits; tests whose pipeline outlasts it pass 50ms so as not to sit through the default.
  explicit BenchFixture(std::optional<std::string> key = std::string(kBenchTestKey),
                        std::chrono::steady_clock::duration deadline = kBenchShutdownDeadline)
      : kit(core::ModuleCatalog{testing::catalog_entry("bench", [script = script, key, deadline] {
          // Runs the module over the script's pipeline. The lambda holds its own copies, so it
          // stays valid whenever the catalogue calls it.
          return std::make_unique<BenchModule>(bench_pipeline_of(script), key, deadline);
        })}) {}

  // The session ends as a controller session does: the shutdown hook first.
  ~BenchFixture() {
    // Released first: a pipeline still waiting for it would make the shutdown below wait until its
    // deadline and leave the task running.
    script->released.set(true);
    kit.rt().block_on(module().shutdown());
    // Session tasks belong to the node: they end with it, not with the kit's session.
    kit.rt().block_on(kit.host().close_node_gate(std::chrono::seconds(5)));
  }

  const BenchModule& module() {
    // Found through a command it owns, hence the real registered instance. The cast is to a
    // reference, so an owner of another type throws std::bad_cast instead of yielding null.
    return dynamic_cast<const BenchModule&>(*kit.registry()->owner_of("cmd:run_benchmark"));
  }
  // The host's shared set, the same one the module reserves from, so tests see its reservations
  // directly.
  BenchGpuSet& gpus() { return *kit.host().service_or_default<BenchGpuSet>(); }

  OJson command(std::string_view type, const OJson& payload) {
    return kit.command(std::string(type), json::from_ordered(payload));
  }
  // Gives the whole reply, for tests that expect a refusal and read its error; data() below is for
  // commands that must succeed.
  OJson run(const OJson& request) { return command(kRunBenchmarkCommand, request); }
  // The answer of a command that must succeed.
  OJson data(std::string_view type, const OJson& payload) {
    // A failed command is reported with its full reply, and the test goes on with null if there is
    // no "data", so the comparison in the caller fails as well.
    const OJson reply = command(type, payload);
    EXPECT_EQ(reply["success"], true) << reply.dump();
    return reply.value("data", OJson());
  }

  // Reaching the time limit is a fatal failure, but an ASSERT leaves just the function it stands
  // in: the calling test carries on after this line.
  void await(const util::Watch<int>& counter, int count) {
    ASSERT_TRUE(
        kit.rt().block_on(util::with_timeout(kBenchEventLimit, bench_reach(counter, count))))
        << "count " << count << " not reached";
  }
};

// ---- the module as the registry sees it ------------------------------------------------------

TEST(BenchModule, OwnsItsThreeCommandsInOrderAndNamesForeignOnes) {
  BenchFixture f;
  const BenchModule& module = f.module();
  EXPECT_EQ(module.name(), "bench");
  EXPECT_EQ(std::vector<std::string_view>(module.commands().begin(), module.commands().end()),
            (std::vector<std::string_view>{"cmd:run_benchmark", "cmd:cancel_benchmark",
                                           "cmd:cancel_benchmark_session"}));
  EXPECT_TRUE(module.start(f.kit.context()).empty());
  // Calls the module directly instead of sending a command, so that the answer comes from its own
  // handling of a name it does not own.
  auto foreign = f.kit.rt().block_on(module.handle("cmd:host_led", json::Value(), f.kit.context()));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().to_string(),
            "capability unavailable: bench owns no command cmd:host_led");
}

TEST(BenchModule, StatusDependsOnTheSigningKey) {
  {
    BenchFixture f;
    const core::ModuleStatus status = f.module().status(*f.kit.context());
    EXPECT_EQ(status.name, "bench");
    EXPECT_TRUE(status.available);
    EXPECT_EQ(status.detail, "signing key present; bench binary verified before every exec");
  }
  BenchFixture f(std::nullopt);
  const core::ModuleStatus status = f.module().status(*f.kit.context());
  EXPECT_FALSE(status.available);
  EXPECT_EQ(status.detail,
            "unavailable: no VLMR_UPDATE_PUBKEY embedded — cannot verify the bench binary");
  // Without the key no command reaches the module: nothing is reserved or started.
  const OJson refused = f.run(bench_request({{1, 11}}));
  EXPECT_EQ(refused["success"], false);
  // The refusal carries the status detail checked above, word for word, after the module's name.
  EXPECT_EQ(refused["error"],
            "capability unavailable: bench — unavailable: no VLMR_UPDATE_PUBKEY embedded — cannot "
            "verify the bench binary");
  // GPU 0 is the one this request would have taken, as it names no GPUs.
  EXPECT_FALSE(f.gpus().holds(0));
  EXPECT_EQ(f.script->entered.get(), 0);

  // The factory embeds the build's own key.
  core::ModuleHost host(core::ModuleCatalog{});
  // Compared with the build's key, not with a fixed value, so the check holds for builds with and
  // without one.
  const auto built = make_bench_module(host);
  EXPECT_EQ(built->status(*f.kit.context()).available, core::update_public_key().has_value());
}

// ---- "cmd:run_benchmark" ---------------------------------------------------------------------

TEST(BenchRunBenchmark, PayloadsThatDoNotReadOrCarryNothingToMeasureAreRefused) {
  BenchFixture f;
  // One more than the 32 entries allowed, the smallest number that is refused.
  OJson thirty_three = OJson::array();
  for (int i = 0; i < 33; ++i) {
    thirty_three.push_back(
        {{"id", "p" + std::to_string(i)}, {"failure_class", "oom"}, {"pattern", "out of memory"}});
  }
  struct PayloadCase {
    std::string_view name;
    // Edits a valid request in place, so that a case differs from an accepted payload just in what
    // its name says.
    std::function<void(OJson&)> change;
    // What follows "bad payload: " in the reply. Empty means that the end of the message is not
    // fixed, and the test compares its beginning alone.
    std::string error;
  };
  const PayloadCase cases[] = {
      {"runs missing", [](OJson& r) { r.erase("runs"); }, "missing field `runs`"},
      {"recipeId missing", [](OJson& r) { r.erase("recipeId"); }, "missing field `recipeId`"},
      {"engine missing", [](OJson& r) { r.erase("engine"); }, "missing field `engine`"},
      {"model missing", [](OJson& r) { r.erase("model"); }, "missing field `model`"},
      {"dockerImage missing", [](OJson& r) { r["engine"].erase("dockerImage"); },
       "missing field `dockerImage`"},
      {"hfRepo missing", [](OJson& r) { r["model"].erase("hfRepo"); }, "missing field `hfRepo`"},
      {"loadProfile missing", [](OJson& r) { r["runs"][0].erase("loadProfile"); },
       "missing field `loadProfile`"},
      {"maxParallelRequests null", [](OJson& r) { r["maxParallelRequests"] = nullptr; },
       "invalid type: null, expected u32"},
      {"maxParallelRequests negative", [](OJson& r) { r["maxParallelRequests"] = -1; },
       "invalid value: integer `-1`, expected u32"},
      {"failurePatterns null", [](OJson& r) { r["engine"]["failurePatterns"] = nullptr; },
       "invalid type: null, expected a sequence"},
      {"recipeParams null", [](OJson& r) { r["recipeParams"] = nullptr; },
       "invalid type: null, expected a map"},
      {"engineActions null", [](OJson& r) { r["engineActions"] = nullptr; },
       "invalid type: null, expected a sequence"},
      {"recipeId as a string", [](OJson& r) { r["recipeId"] = "9"; },
       "invalid type: string \"9\", expected i64"},
      {"resultId as a string", [](OJson& r) { r["runs"][0]["resultId"] = "11"; },
       "invalid type: string \"11\", expected i64"},
      {"gpuIds of strings", [](OJson& r) { r["gpuIds"] = {"0"}; },
       "invalid type: string \"0\", expected i64"},
      {"unknown engine action", [](OJson& r) { r["engineActions"] = {{{"type", "pin_memory"}}}; },
       "unknown variant `pin_memory`, expected `cuda_device_order`"},
      {"33 failure patterns before empty runs",
       [&](OJson& r) {
         // The request breaks two rules at once; the expected error shows that the patterns are
         // checked before the empty runs.
         r["engine"]["failurePatterns"] = thirty_three;
         r["runs"] = OJson::array();
       },
       "failurePatterns exceeds 32 entries"},
      {"a pattern that does not compile",
       [](OJson& r) {
         r["engine"]["failurePatterns"] = {
             {{"id", "bad"}, {"failure_class", "oom"}, {"pattern", "(unclosed"}}};
       },
       ""},
      {"empty runs", [](OJson& r) { r["runs"] = OJson::array(); },
       "cmd:run_benchmark carries no run to measure"},
  };
  for (const PayloadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case, so no edit carries over to the next.
    OJson request = bench_request({{1, 11}});
    c.change(request);
    const OJson reply = f.run(request);
    EXPECT_EQ(reply["success"], false);
    const std::string error = reply.value("error", "");
    if (c.error.empty()) {
      EXPECT_TRUE(error.starts_with("bad payload: failurePatterns[0] is invalid: ")) << error;
    } else {
      EXPECT_EQ(error, "bad payload: " + c.error);
    }
    // GPU 0 is what the request would reserve by default and 11 is its resultId, so both checks
    // would catch a reservation made before the payload was refused.
    EXPECT_FALSE(f.gpus().holds(0));
    EXPECT_FALSE(f.module().sessions()->contains(11));
  }
  EXPECT_EQ(f.script->entered.get(), 0);
}

TEST(BenchRunBenchmark, TheWholeRequestReachesThePipelineAndUnknownMembersAreIgnored) {
  BenchFixture f;
  // The ids are deliberately out of order: the pipeline must receive 3 and 1 as sent, not sorted.
  OJson request = bench_request({{1, 11}, {1, 12}}, OJson::array({3, 1}));
  request["extra"] = {{"anything", true}};
  request["engine"]["unlisted"] = 1;
  request["runs"][0]["note"] = "x";
  // Unlike the unknown members above, this one has to survive: the model is passed on as a whole
  // object and "quant" is expected in it below.
  request["model"]["quant"] = "q4";
  // Null is accepted here and arrives as null, whereas a null "maxParallelRequests" is refused.
  request["vram"] = nullptr;
  request["engineActions"] = {{{"type", "cuda_device_order"},
                               {"value", "pci_bus_id"},
                               {"engine_families", {"vllm"}},
                               {"runtimes", {"docker"}}}};
  EXPECT_EQ(f.data(kRunBenchmarkCommand, request), kStarted);
  // The answer says that the session was started, not that its pipeline has run; without this wait
  // there might be no record to look up.
  f.await(f.script->entered, 1);
  const BenchSeen seen = f.script->session_of(11);
  EXPECT_FALSE(seen.cancelled_at_start);
  EXPECT_EQ(seen.inputs.gpu_ids, (std::vector<std::int64_t>{3, 1}));
  EXPECT_EQ(seen.node_id, "n1");
  const RunBenchmarkPayload& got = seen.inputs.request;
  EXPECT_EQ(got.recipe_id, 9);
  ASSERT_EQ(got.runs.size(), 2u);
  EXPECT_EQ(got.runs[1].result_id, 12);
  // The request does not set "maxParallelRequests", so 4 is the default.
  EXPECT_EQ(got.max_parallel_requests, 4u);
  EXPECT_EQ(got.model.object,
            (OJson{{"hfRepo", "org/model"}, {"revision", "main"}, {"quant", "q4"}}));
  EXPECT_EQ(got.engine_actions.size(), 1u);
  EXPECT_TRUE(got.vram.is_null());
  EXPECT_TRUE(f.gpus().holds(3));
  EXPECT_TRUE(f.gpus().holds(1));
  // The default GPU is not added when the request names its own.
  EXPECT_FALSE(f.gpus().holds(0));
}

TEST(BenchRunBenchmark, SessionsNeverShareAGpu) {
  BenchFixture f;
  struct GpuCase {
    std::string_view name;
    BenchRunSpec run;
    std::optional<OJson> gpu_ids;  // none: absent
    OJson answer;
  };
  // The cases build on each other and their order counts, as started sessions keep running. GPU 0
  // is taken first, then 1 and 2, then 3; so a request for 4 and 2 fails on 2 although 4 is free.
  // An empty list collides with nothing and starts while holding no GPU.
  const GpuCase cases[] = {
      {"absent gpuIds hold GPU 0", {1, 11}, std::nullopt, kStarted},
      {"absent gpuIds again", {1, 12}, std::nullopt, kGpuBusy},
      {"null gpuIds mean GPU 0 too", {1, 13}, OJson(nullptr), kGpuBusy},
      {"explicit GPU 0", {1, 14}, OJson::array({0}), kGpuBusy},
      {"disjoint GPUs", {2, 21}, OJson::array({1, 2}), kStarted},
      {"disjoint again", {3, 31}, OJson::array({3}), kStarted},
      {"one GPU shared, new resultIds", {4, 41}, OJson::array({4, 2}), kGpuBusy},
      {"no GPU at all", {5, 51}, OJson::array(), kStarted},
  };
  int started = 0;
  for (const GpuCase& c : cases) {
    SCOPED_TRACE(c.name);
    const OJson request = c.gpu_ids ? bench_request({c.run}, *c.gpu_ids) : bench_request({c.run});
    EXPECT_EQ(f.data(kRunBenchmarkCommand, request), c.answer);
    // A session is registered exactly when it was started, so a refused request must leave its
    // resultId unknown.
    EXPECT_EQ(f.module().sessions()->contains(c.run.result_id), c.answer == kStarted);
    if (c.answer == kStarted) ++started;
  }
  // Four of the eight cases start. Waiting for them makes sure that the checks below run with all
  // pipelines under way.
  f.await(f.script->entered, started);
  // A refused request reserved nothing: GPU 4 was free and stays free.
  EXPECT_FALSE(f.gpus().holds(4));
  EXPECT_TRUE(f.gpus().holds(0));
  EXPECT_TRUE(f.gpus().holds(2));
}

TEST(BenchRunBenchmark, AResultIdOfARunningSessionIsRefused) {
  BenchFixture f;
  EXPECT_EQ(f.data(kRunBenchmarkCommand, bench_request({{1, 11}, {1, 12}}, OJson::array({0}))),
            kStarted);
  // Two runs of one request with the same resultId are not refused.
  EXPECT_EQ(f.data(kRunBenchmarkCommand, bench_request({{2, 21}, {2, 21}}, OJson::array({1}))),
            kStarted);

  // GPU 5 is free, so the refusal comes from the ids alone. Both 12 and 21 are taken, and the
  // error names 12, the first in request order; 31 is new but must not stay registered.
  const OJson refused = f.run(bench_request({{3, 31}, {3, 12}, {3, 21}}, OJson::array({5})));
  EXPECT_EQ(refused["success"], false);
  EXPECT_EQ(refused["error"], "result 12 is already running");
  EXPECT_FALSE(f.module().sessions()->contains(31));
  // Its GPU goes back once its task, never started, has ended.
  EXPECT_TRUE(testing::eventually([&] { return !f.gpus().holds(5); }));
  f.await(f.script->entered, 2);
  EXPECT_EQ(f.data(kRunBenchmarkCommand, bench_request({{3, 31}}, OJson::array({5}))), kStarted);
  f.await(f.script->entered, 3);
}

TEST(BenchRunBenchmark, ASessionThatCannotStartReleasesEverything) {
  BenchFixture f;
  f.kit.host().node_gate().begin_close();  // the worker is stopping
  // Two runs and two GPUs, to show that all of them are given back; the error names the first run.
  // The checks below do not poll, so the release must be complete when the refusal arrives.
  const OJson refused = f.run(bench_request({{1, 11}, {1, 12}}, OJson::array({0, 1})));
  EXPECT_EQ(refused["success"], false);
  EXPECT_EQ(refused["error"], "result 11 task stopped before launch");
  EXPECT_FALSE(f.module().sessions()->contains(11));
  EXPECT_FALSE(f.gpus().holds(0));
  EXPECT_FALSE(f.gpus().holds(1));
  EXPECT_EQ(f.script->entered.get(), 0);
}

TEST(BenchRunBenchmark, AnEndedSessionLeavesNothingBehind) {
  BenchFixture f;
  // Set before the command, since the pipeline reads the mode as soon as it starts.
  f.script->mode = BenchScript::Mode::kEndAtOnce;
  EXPECT_EQ(f.data(kRunBenchmarkCommand, bench_request({{1, 11}, {1, 12}})), kStarted);
  // The count rises inside the pipeline, before the module has tidied up after it, which is why
  // the GPU is polled for next.
  f.await(f.script->ended, 1);
  EXPECT_TRUE(testing::eventually([&] { return !f.gpus().holds(0); }));
  // Checked without polling: once the GPU is free, the registration must be gone already.
  EXPECT_FALSE(f.module().sessions()->contains(11));
  EXPECT_EQ(f.data(kCancelBenchmarkCommand, OJson{{"benchmarkId", 1}, {"resultId", 12}}),
            bench_cancelled(false));
  // Its GPU and its resultIds may be used again.
  EXPECT_EQ(f.data(kRunBenchmarkCommand, bench_request({{1, 11}, {1, 12}})), kStarted);
  f.await(f.script->ended, 2);
}

// ---- "cmd:cancel_benchmark" ------------------------------------------------------------------

TEST(BenchCancelBenchmark, RefusedPayloadsAreLogged) {
  BenchFixture f;
  struct RefusedCase {
    std::string payload;
    std::string error;
    log::Fields fields;  // after "command"
  };
  // The first two payloads cannot be read, so the log carries the error text. The last two can be
  // read but are out of range, so it carries the two ids instead.
  const RefusedCase cases[] = {
      {R"({"benchmarkId":1})", "missing field `resultId`", {{"error", "missing field `resultId`"}}},
      {R"({"benchmarkId":"1","resultId":2})",
       "invalid type: string \"1\", expected i64",
       {{"error", "invalid type: string \"1\", expected i64"}}},
      {R"({"benchmarkId":-1,"resultId":2})",
       "benchmarkId must be non-negative and resultId must be positive",
       {{"benchmark_id", -1}, {"result_id", 2}}},
      {R"({"benchmarkId":0,"resultId":0})",
       "benchmarkId must be non-negative and resultId must be positive",
       {{"benchmark_id", 0}, {"result_id", 0}}},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.payload);
    // A fresh capture per case, so find() cannot return the warning of an earlier one.
    log::CaptureLogs logs;
    const OJson reply = f.kit.command_text(std::string(kCancelBenchmarkCommand), c.payload);
    EXPECT_EQ(reply["success"], false);
    const std::string error = reply.value("error", "");
    EXPECT_EQ(error, "bad payload: " + c.error);
    const auto warned = logs.find("rejected benchmark cancellation");
    ASSERT_TRUE(warned);
    EXPECT_EQ(warned->level, log::Level::Warn);
    // "command" comes first and the case's own fields follow in order: two fields for an
    // unreadable payload, three for ids out of range.
    ASSERT_EQ(warned->fields.size(), 1 + c.fields.size());
    EXPECT_EQ(warned->fields[0].name, "command");
    EXPECT_EQ(warned->fields[0].value, "cmd:cancel_benchmark");
    for (std::size_t i = 0; i < c.fields.size(); ++i) {
      EXPECT_EQ(warned->fields[i + 1].name, c.fields[i].name);
      EXPECT_EQ(warned->fields[i + 1].value, c.fields[i].value);
    }
  }
}

TEST(BenchCancelBenchmark, CancelsOnlyTheMatchingRunAndLeavesNoTraceOtherwise) {
  BenchFixture f;
  log::CaptureLogs logs;
  // Benchmark 0 is a valid id; nothing holds this pair, and nothing remembers it.
  EXPECT_EQ(f.data(kCancelBenchmarkCommand, OJson{{"benchmarkId", 0}, {"resultId", 1}}),
            bench_cancelled(false));
  // The same pair is used by a session started further down; this early cancellation must not be
  // remembered and applied to it.
  EXPECT_EQ(f.data(kCancelBenchmarkCommand, OJson{{"benchmarkId", 7}, {"resultId", 72}}),
            bench_cancelled(false));
  EXPECT_FALSE(logs.contains("rejected benchmark cancellation"));

  EXPECT_EQ(f.data(kRunBenchmarkCommand, bench_request({{7, 71}, {7, 72}}, OJson::array({0}))),
            kStarted);
  EXPECT_EQ(f.data(kRunBenchmarkCommand, bench_request({{8, 81}}, OJson::array({1}))), kStarted);
  f.await(f.script->entered, 2);
  // Would be true if the cancellation of 7/72 sent before the session existed had been kept.
  EXPECT_FALSE(f.script->session_of(71).cancelled_at_start);

  struct CancelCase {
    std::int64_t benchmark_id;
    std::int64_t result_id;
    bool cancelled;
  };
  // The two misses come before the hit, because the hit ends the session and later misses would
  // prove nothing.
  const CancelCase cases[] = {
      {8, 72, false},  // the resultId of one session with the benchmark of another
      {7, 73, false},
      {7, 72, true},
  };
  for (const CancelCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.benchmark_id) + "/" + std::to_string(c.result_id));
    EXPECT_EQ(f.data(kCancelBenchmarkCommand,
                     OJson{{"benchmarkId", c.benchmark_id}, {"resultId", c.result_id}, {"x", 1}}),
              bench_cancelled(c.cancelled));
  }
  // One cancelled run is enough for the double to end, so the session of 71 and 72 finishes while
  // 81 keeps running.
  f.await(f.script->ended, 1);
  const BenchSeen first = f.script->session_of(71);
  EXPECT_EQ(first.cancelled_at_end, (std::vector<std::int64_t>{72}));
  EXPECT_FALSE(first.all_cancelled_at_end);
  // The other session goes on.
  EXPECT_TRUE(f.module().sessions()->contains(81));
  EXPECT_EQ(f.script->ended.get(), 1);
}

// ---- "cmd:cancel_benchmark_session" ----------------------------------------------------------

TEST(BenchCancelSession, RefusedPayloadsAreLoggedAndUnknownBenchmarksAnswerAtOnce) {
  BenchFixture f;
  struct RefusedCase {
    std::string payload;
    std::string error;
    std::string field;
    OJson value;
  };
  // Zero is refused here, although the command for a single run accepts benchmark 0.
  const RefusedCase cases[] = {
      {R"({})", "missing field `benchmarkId`", "error", "missing field `benchmarkId`"},
      {R"({"benchmarkId":0})", "benchmarkId must identify a managed benchmark session",
       "benchmark_id", 0},
      {R"({"benchmarkId":-4})", "benchmarkId must identify a managed benchmark session",
       "benchmark_id", -4},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.payload);
    log::CaptureLogs logs;
    const OJson reply = f.kit.command_text(std::string(kCancelBenchmarkSessionCommand), c.payload);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["error"], "bad payload: " + c.error);
    const auto warned = logs.find("rejected benchmark session cancellation");
    ASSERT_TRUE(warned);
    EXPECT_EQ(warned->level, log::Level::Warn);
    // Must stop the test if the field is absent, as the next line dereferences the pointer.
    ASSERT_NE(warned->field("command"), nullptr);
    EXPECT_EQ(*warned->field("command"), "cmd:cancel_benchmark_session");
    ASSERT_NE(warned->field(c.field), nullptr);
    EXPECT_EQ(*warned->field(c.field), c.value);
  }

  // The cancellation that follows names benchmark 4 but adds the resultId of this session. It must
  // miss, since matching goes by the benchmark and the extra member is ignored.
  EXPECT_EQ(f.data(kRunBenchmarkCommand, bench_request({{3, 31}})), kStarted);
  EXPECT_EQ(f.data(kCancelBenchmarkSessionCommand, OJson{{"benchmarkId", 4}, {"resultId", 31}}),
            bench_cancelled(false));
  f.await(f.script->entered, 1);
  EXPECT_TRUE(f.module().sessions()->contains(31));
}

// The answer and what the registry held when it came.
struct BenchSessionAnswer {
  core::ModuleResult result;
  // Starts as true, the failing value, so that an answer without a real sample cannot pass the
  // test.
  bool registered_at_answer = true;
};

// Sends the command and looks at the registry within the same task. The module is held by
// reference and must outlive the task; the keys are copied into it.
util::Task<BenchSessionAnswer> bench_cancel_session(const BenchModule& module,
                                                    std::shared_ptr<core::ModuleContext> context,
                                                    std::int64_t benchmark_id,
                                                    std::vector<std::int64_t> keys) {
  json::OJson payload = {{"benchmarkId", benchmark_id}};
  auto handling = module.handle(std::string(kCancelBenchmarkSessionCommand),
                                json::from_ordered(payload), std::move(context));
  // The registry is sampled right after this await. Sampling in the test after the join would come
  // later and could miss a session that was removed just after the answer.
  BenchSessionAnswer answer{co_await std::move(handling)};
  answer.registered_at_answer =
      std::ranges::any_of(keys, [&](std::int64_t key) { return module.sessions()->contains(key); });
  co_return answer;
}

TEST(BenchCancelSession, AnswersOnlyOnceEveryMatchingSessionHasEnded) {
  BenchFixture f;
  // Keeps cancelled pipelines from finishing, so that the time between cancellation and end can be
  // observed.
  f.script->hold = true;
  // One session with runs of two benchmarks. Cancelling benchmark 6 must end all of it, the run of
  // benchmark 5 included, which is checked below through 51.
  EXPECT_EQ(f.data(kRunBenchmarkCommand, bench_request({{5, 51}, {6, 61}}, OJson::array({0}))),
            kStarted);
  EXPECT_EQ(f.data(kRunBenchmarkCommand, bench_request({{6, 62}}, OJson::array({1}))), kStarted);
  EXPECT_EQ(f.data(kRunBenchmarkCommand, bench_request({{7, 71}}, OJson::array({2}))), kStarted);
  f.await(f.script->entered, 3);

  // Spawned, not blocked on: the answer comes after the release, which this thread has yet to
  // give.
  util::TaskHandle<BenchSessionAnswer> cancelling =
      util::spawn(f.kit.rt().executor(),
                  bench_cancel_session(f.module(), f.kit.context(), 6, {51, 62}), "cancel session");
  // Both sessions holding benchmark 6 noticed the cancellation and are still winding down.
  f.await(f.script->holding, 2);
  // Not a matter of timing: both sessions are held, so the command cannot have been answered yet.
  EXPECT_FALSE(cancelling.is_finished());
  f.script->released.set(true);
  auto joined = f.kit.rt().block_on(cancelling.join());
  ASSERT_TRUE(joined);
  ASSERT_TRUE(joined->result) << joined->result.error().to_string();
  EXPECT_EQ(*joined->result, bench_cancelled(true));
  EXPECT_FALSE(joined->registered_at_answer);
  EXPECT_TRUE(f.script->session_of(51).all_cancelled_at_end);
  EXPECT_TRUE(f.script->session_of(62).all_cancelled_at_end);
  // Their GPUs are free by the time of the answer: a new session may take them at once.
  EXPECT_EQ(f.data(kRunBenchmarkCommand, bench_request({{8, 81}}, OJson::array({0, 1}))),
            kStarted);

  // The session of benchmark 7 was not touched; the ended ones are gone for good.
  EXPECT_TRUE(f.module().sessions()->contains(71));
  EXPECT_EQ(f.data(kCancelBenchmarkCommand, OJson{{"benchmarkId", 6}, {"resultId", 62}}),
            bench_cancelled(false));
  EXPECT_EQ(f.data(kCancelBenchmarkSessionCommand, OJson{{"benchmarkId", 6}}),
            bench_cancelled(false));
}

// ---- the end of the controller session -------------------------------------------------------

// What was still held when the shutdown hook returned.
struct BenchAfterShutdown {
  // The defaults are the failing values, so a result that was not filled in cannot pass.
  int pipelines_ended = 0;
  bool gpu_held = true;
  bool registered = true;
};

// Records what is still held in the same task, right after the hook returns. GPUs 0 and 1 and
// results 11 and 21 are those of the one test that uses it.
util::Task<BenchAfterShutdown> bench_shutdown(const BenchModule& module,
                                              std::shared_ptr<BenchScript> script,
                                              std::shared_ptr<BenchGpuSet> gpus) {
  auto shutting = module.shutdown();
  co_await std::move(shutting);
  co_return BenchAfterShutdown{script->ended.get(), gpus->holds(0) || gpus->holds(1),
                               module.sessions()->contains(11) || module.sessions()->contains(21)};
}

TEST(BenchShutdown, CancelsEverySessionAndWaitsForThem) {
  BenchFixture f;
  f.kit.rt().block_on(f.module().shutdown());  // nothing running: returns at once

  f.script->hold = true;
  EXPECT_EQ(f.data(kRunBenchmarkCommand, bench_request({{1, 11}, {1, 12}}, OJson::array({0}))),
            kStarted);
  EXPECT_EQ(f.data(kRunBenchmarkCommand, bench_request({{2, 21}}, OJson::array({1}))), kStarted);
  f.await(f.script->entered, 2);
  // Run as a task because the hook waits for pipelines that this thread releases further down;
  // blocking on it here would last until the deadline.
  util::TaskHandle<BenchAfterShutdown> shutting = util::spawn(
      f.kit.rt().executor(),
      bench_shutdown(f.module(), f.script, f.kit.host().service_or_default<BenchGpuSet>()),
      "shutdown");
  // Both pipelines were told, and wind down only once released.
  f.await(f.script->holding, 2);
  EXPECT_FALSE(shutting.is_finished());
  f.script->released.set(true);
  auto after = f.kit.rt().block_on(shutting.join());
  ASSERT_TRUE(after);
  // The hook waited for the tasks themselves: their GPUs were back when it returned.
  EXPECT_EQ(after->pipelines_ended, 2);
  EXPECT_FALSE(after->gpu_held);
  EXPECT_FALSE(after->registered);
  for (std::int64_t key : {11, 21}) {
    const BenchSeen seen = f.script->session_of(key);
    EXPECT_TRUE(seen.all_cancelled_at_end);
    EXPECT_TRUE(seen.cancelled_at_end.empty());
  }
}

TEST(BenchShutdown, StopsWaitingAtItsDeadlineAndLeavesTheTaskRunning) {
  // A short deadline, as this pipeline cannot end before the release and the hook is bound to run
  // into it.
  BenchFixture f(std::string(kBenchTestKey), 50ms);
  f.script->mode = BenchScript::Mode::kIgnoreCancellation;
  EXPECT_EQ(f.data(kRunBenchmarkCommand, bench_request({{1, 11}}, OJson::array({4}))), kStarted);
  f.await(f.script->entered, 1);
  f.kit.rt().block_on(f.module().shutdown());
  EXPECT_EQ(f.script->ended.get(), 0);
  // At the deadline the session is dropped from the registry although its task goes on.
  EXPECT_FALSE(f.module().sessions()->contains(11));
  // Out of reach of the cancel commands, the task still holds its GPU until it ends.
  EXPECT_EQ(f.data(kCancelBenchmarkSessionCommand, OJson{{"benchmarkId", 1}}),
            bench_cancelled(false));
  EXPECT_TRUE(f.gpus().holds(4));
  // The reservation belongs to the task and not to the registration, which keeps a new session off
  // a GPU that is still in use.
  EXPECT_EQ(f.data(kRunBenchmarkCommand, bench_request({{2, 21}}, OJson::array({4}))), kGpuBusy);
  f.script->released.set(true);
  f.await(f.script->ended, 1);
  // The cancellation was recorded in the session's own state, so it is still visible after the
  // session left the registry.
  EXPECT_TRUE(f.script->session_of(11).all_cancelled_at_end);
  EXPECT_TRUE(testing::eventually([&] { return !f.gpus().holds(4); }));
}

TEST(BenchShutdown, ASessionOutlivesItsControllerSessionCancelledAndHoldingItsGpus) {
  BenchFixture f(std::string(kBenchTestKey), 50ms);
  // Once cancelled the pipeline still holds until released, as one whose engine is still going.
  f.script->hold = true;
  f.script->report_at_end = true;
  EXPECT_EQ(f.data(kRunBenchmarkCommand, bench_request({{1, 11}, {1, 12}}, OJson::array({4}))),
            kStarted);
  f.await(f.script->entered, 1);

  // The controller session ends as a session does: the shutdown hook, then every module's gate
  // closed; the next session begins on the same host.
  f.kit.rt().block_on(f.module().shutdown());
  f.kit.rt().block_on(f.kit.host().close_gates(5s));
  // Done between closing and opening the gates, so the next controller session is in place before
  // commands are let in again.
  f.kit.reconnect();
  f.kit.host().open_gates();
  // Shows that the pipeline was cancelled by the old session's end and is still waiting in the new
  // one.
  f.await(f.script->holding, 1);
  EXPECT_EQ(f.script->ended.get(), 0);
  EXPECT_TRUE(f.gpus().holds(4));
  EXPECT_EQ(f.data(kRunBenchmarkCommand, bench_request({{2, 21}}, OJson::array({4}))), kGpuBusy);

  f.script->released.set(true);
  f.await(f.script->ended, 1);
  EXPECT_TRUE(f.script->session_of(11).all_cancelled_at_end);
  // Its last word goes to the controller session of the moment.
  std::optional<core::WsMessage> last = f.kit.next_message(kBenchEventLimit);
  // Stops the test if no message came, since the lines below dereference it.
  ASSERT_TRUE(last);
  EXPECT_EQ(last->type, kBenchmarkCompleteEvent);
  // The double reports its first run and no other, hence 11 and not 12.
  EXPECT_EQ(last->payload["resultId"], 11);
  EXPECT_EQ(last->payload["error"],
            "engine session ended before this profile ran: the controller connection was lost");
  EXPECT_TRUE(testing::eventually([&] { return !f.gpus().holds(4); }));
  EXPECT_EQ(f.data(kRunBenchmarkCommand, bench_request({{2, 21}}, OJson::array({4}))), kStarted);
}

// ---- the session's shared state --------------------------------------------------------------

TEST(BenchCancelState, AWakeUpGivenWhileNobodyWaitsIsKept) {
  util::Runtime rt(1);
  auto cancel = std::make_shared<BenchCancelState>();
  EXPECT_FALSE(is_run_cancelled(*cancel, 5));
  // No one is waiting at this point. The wake-up has to be stored, or the woken() below would run
  // into the time limit.
  cancel->cancel_run(5);
  EXPECT_TRUE(is_run_cancelled(*cancel, 5));
  EXPECT_FALSE(is_run_cancelled(*cancel, 6));
  EXPECT_TRUE(rt.block_on(util::with_timeout(kBenchEventLimit, cancel->woken())));
  cancel->cancel_all();
  EXPECT_TRUE(is_run_cancelled(*cancel, 6));
  // Cancelling everything makes run 6 count as cancelled without recording it as a single run.
  EXPECT_FALSE(cancel->run_recorded(6));
  EXPECT_TRUE(rt.block_on(util::with_timeout(kBenchEventLimit, cancel->woken())));
}

TEST(BenchFinishedSignal, WakesEveryWaiterAndLaterOnesAtOnce) {
  util::Runtime rt(1);
  auto finished = std::make_shared<BenchFinishedSignal>();
  // Captures nothing and takes the signal by value, so the coroutine frame keeps it alive and does
  // not depend on the lambda.
  auto waiter = [](std::shared_ptr<BenchFinishedSignal> signal) -> util::Task<void> {
    auto waiting = signal->wait();
    co_await std::move(waiting);
  };
  std::vector<util::TaskHandle<void>> waiters;
  // The tasks may or may not have reached their wait when the signal is set; both kinds must
  // finish.
  for (int i = 0; i < 3; ++i) waiters.push_back(util::spawn(rt.executor(), waiter(finished)));
  finished->set();
  EXPECT_TRUE(finished->is_set());
  for (const auto& task : waiters) {
    EXPECT_TRUE(rt.block_on(util::with_timeout(kBenchEventLimit, task.join())));
  }
  // A waiter that comes after the signal was set must not block.
  EXPECT_TRUE(rt.block_on(util::with_timeout(kBenchEventLimit, waiter(finished))));
}

}  // namespace
}  // namespace velmora::bench

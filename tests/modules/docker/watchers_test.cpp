/*
 * Checks the docker module's watchers and reconcile pass on three levels: pure functions fed with
 * strings, a real dockerd behind EnginePeer, and a FakeEngine that answers from a script. The
 * end-to-end tests build a WatchedDocker, cause container actions through the engine's HTTP API,
 * and then read what the watchers sent to the controller and changed in the workload, traffic and
 * metrics registries. Against a real engine, wait_subscribed has to come before the actions under
 * test, because the event stream carries only what happens after the subscription. Messages are
 * consumed as they are read, so a test must ask for events in the order in which they occur.
 */
#include "modules/docker/watchers.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine_metrics.hpp"
#include "fakes/fake_engine.hpp"
#include "gpu/workloads.hpp"
#include "modules/docker/docker.hpp"
#include "modules/traffic/traffic.hpp"
#include "support/engine_peers.hpp"
#include "support/module_kit.hpp"
#include "support/test_support.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmora::docker {
namespace {

using namespace std::chrono_literals;
using testing::engine_json;
using testing::EnginePeer;
using testing::EngineReply;
using testing::FakeEngine;
using testing::ModuleKit;
using Clock = std::chrono::steady_clock;

// Matched word for word against the captured logs. The "5s" is part of the text, so the
// fake-engine test expects it too, although it runs with 50ms as its third watcher time.
constexpr std::string_view kResubscribeWarning = "docker events stream ended — resubscribing in 5s";
constexpr std::string_view kRecoveredLine =
    "docker recovered — reconnecting to refresh worker capabilities";

// The production docker module on `socket`, after its registration hook, with its watchers
// started as a session starts them (adopted by the module's gate, so the kit's end stops them).
struct WatchedDocker {
  // Options and socket are both set before contribute(), because the registration hook already
  // talks to the engine: with nothing listening on the socket, registration.docker comes out
  // false.
  WatchedDocker(const std::string& socket, DockerOptions options) {
    kit.host().provide(std::make_shared<DockerOptions>(std::move(options)));
    kit.context()->docker_socket = socket;
    registration = kit.contribute();
    for (const auto& module : kit.registry()->modules()) {
      if (module->name() != kDockerModuleName) continue;
      for (auto& task : module->start(kit.context())) {
        // The handle is copied before the move below hands it to the gate. The copy lets a test
        // count the watchers and ask whether one has finished.
        tasks.push_back(task);
        kit.host().gate(kDockerModuleName).adopt(std::move(task));
      }
    }
  }

  // This is the host's shared registry, the one the watchers update, so a workload registered here
  // is the one an "oom" or "die" event marks as ended.
  gpu::GpuWorkloadRegistry& workloads() {
    return *kit.host().service_or_default<gpu::GpuWorkloadRegistry>();
  }

  // The next "worker:container_event" payload, other messages skipped.
  std::optional<json::OJson> next_event(std::chrono::milliseconds limit = 10s) {
    // The deadline is fixed once, so skipped messages use up the limit instead of extending it.
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      std::optional<core::WsMessage> message = kit.next_message(left);
      if (!message) return std::nullopt;
      if (message->type != "worker:container_event") continue;
      // Recorded before any filtering by name, so events that next_event_of or wait_subscribed
      // throw away can still be checked at the end of a test.
      seen.push_back(message->payload);
      return message->payload;
    }
    return std::nullopt;
  }

  // The next container event of `name`, skipping those of other containers.
  std::optional<json::OJson> next_event_of(std::string_view name,
                                           std::chrono::milliseconds limit = 10s) {
    // One limit covers all the reads: if another container's event arrives after 4s of a 10s
    // limit, the next read gets about 6s. Events of other containers are consumed on the way and
    // cannot be asked for later.
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      std::optional<json::OJson> event = next_event(left);
      if (!event) return std::nullopt;
      if ((*event)["containerName"] == std::string(name)) return event;
    }
    return std::nullopt;
  }

  // Declared first and therefore destroyed last: the copied task handles are released before the
  // kit, whose end stops the watchers.
  ModuleKit kit;
  core::RegistrationContributions registration;
  // Two entries when the engine answered at registration, one when it did not.
  std::vector<util::TaskHandle<void>> tasks;
  std::vector<json::OJson> seen;  // every container event read so far
};

// Pins the API version in the request paths to 1.41. The fake-engine tests keep the default, which
// is why their scripted paths start with /v1.45.
DockerOptions for_dockerd(WatcherTimes times) {
  DockerOptions options;
  options.api_version = "1.41";
  options.watchers = times;
  return options;
}

// Creates (not starts) a container of the sleeper image; returns its id.
std::string create(const EnginePeer& peer, const std::string& name,
                   std::vector<std::string> cmd = {"sleep", "300"},
                   nlohmann::json host_config = {{"NetworkMode", "none"}}) {
  nlohmann::json body = {
      {"Image", "vlmr-test/sleeper:1"}, {"Cmd", cmd}, {"HostConfig", host_config}};
  // The name goes into the query unescaped, so it may hold only characters that a URL takes as
  // they are. A refused request, such as one for a name already in use, throws, and
  // wait_subscribed depends on that.
  return engine_json(peer, "POST", "/containers/create?name=" + name, body.dump())["Id"]
      .get<std::string>();
}

void start(const EnginePeer& peer, const std::string& id) {
  engine_json(peer, "POST", "/containers/" + id + "/start");
}

// Without a signal parameter the engine sends SIGKILL. A `sleep` running as process 1 has no
// handler for SIGTERM and would ignore it.
void kill(const EnginePeer& peer, const std::string& id) {
  engine_json(peer, "POST", "/containers/" + id + "/kill");
}

// Starts a short-lived companion container until its events arrive: from then on the watcher's
// subscription is known to be live.
void wait_subscribed(const EnginePeer& peer, WatchedDocker& docker, const std::string& probe) {
  std::string id;
  try {
    // `true` exits at once, so each start yields a start and a die event and leaves the container
    // ready to be started again by the next attempt.
    id = create(peer, probe, {"true"});
  } catch (const std::runtime_error&) {
    // The engine accepts a container's name wherever it accepts an id.
    id = probe;  // made by an earlier wait
  }
  // Events from before the subscription are lost, so the container is started again for each try.
  // 40 tries of 500ms give about 20s, enough to outlast the 5s resubscribe wait in the restart
  // test.
  for (int attempt = 0; attempt < 40; ++attempt) {
    start(peer, id);
    if (docker.next_event_of(probe, 500ms)) {
      // Drains the probe's remaining events until 300ms pass without one, so that they do not turn
      // up among the events the test reads next.
      while (docker.next_event_of(probe, 300ms)) {
      }
      return;
    }
  }
  // FAIL() returns from this function only, which has to be void for it; the calling test
  // continues with the failure recorded.
  FAIL() << "the events watcher never subscribed";
}

// The tag has to be the one create() puts in "Image".
void load_sleeper(const EnginePeer& peer) {
  testing::load_test_image(peer, {"vlmr-test/sleeper:1", {"sleep", "300"}, {}, {}});
}

// ---- pieces ------------------------------------------------------------------------------

TEST(EventSplitter, CutsObjectsOutOfAnyPiecesAndStopsAtSomethingElse) {
  // The pieces are fed in order and `want` collects everything next() returns. `failed` and
  // `partial` are the splitter's state after the last piece: it met something that is not an
  // object, or it still holds an unfinished one.
  struct Case {
    const char* label;
    std::vector<std::string> pieces;
    std::vector<std::string> want;
    bool failed;
    bool partial;
  };
  const std::string a = R"({"Action":"start","Actor":{"ID":"1","Attributes":{"name":"a"}}})";
  // Counting braces without following strings would end this event after 7 characters, at
  // `{"s":"}`. The cut at 9 used below falls inside that same string, so being inside a string has
  // to be remembered from one piece to the next.
  const std::string tricky = R"({"s":"} { \" ]","n":[{"x":1}]})";
  // Whitespace between events, "\r\n" included, is skipped. After text that is not an object the
  // splitter gives nothing more: the last case ends with a complete event, yet only the first one
  // is wanted.
  const Case cases[] = {
      {"one per line", {a + "\n" + a + "\n"}, {a, a}, false, false},
      {"back to back", {a + a}, {a, a}, false, false},
      {"split anywhere",
       {a.substr(0, 10), a.substr(10) + "\r\n" + a.substr(0, 3), a.substr(3)},
       {a, a},
       false,
       false},
      {"braces and quotes inside strings",
       {tricky.substr(0, 9), tricky.substr(9)},
       {tricky},
       false,
       false},
      {"cut inside an event", {a + "\n" + a.substr(0, 20)}, {a}, false, true},
      {"not an object", {a + "\nnot json\n" + a}, {a}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EventSplitter splitter;
    std::vector<std::string> got;
    for (const std::string& piece : c.pieces) {
      splitter.feed(piece);
      while (auto event = splitter.next()) got.push_back(*event);
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(splitter.failed(), c.failed);
    EXPECT_EQ(splitter.partial(), c.partial);
  }

  EventSplitter endless;
  // The opening `{"x":"` adds 6 characters to kMaxEvent of filler, so the unfinished event is over
  // the limit. The splitter must then fail instead of buffering without end.
  endless.feed("{\"x\":\"" + std::string(EventSplitter::kMaxEvent, 'y'));
  EXPECT_FALSE(endless.next());
  EXPECT_TRUE(endless.failed());
}

// Each stream is fed whole, a byte at a time and in threes: how it is cut never matters.
TEST(EventSplitter, FollowsStringsAndNestingAndRefusesAMismatchedCloser) {
  struct Case {
    const char* label;
    std::string stream;
    std::vector<std::string> want;
    bool failed;
    bool partial;
  };
  // In `{"a":[1}]}` the `}` arrives while `[` is the innermost open bracket. A bare depth counter
  // would accept `{"a":[1}]` as an event, so the kind of each open bracket has to be kept. In
  // `a\"}b` the quote is escaped and the brace is still text, while in `a\\"}` the backslash is
  // the escaped character, so the quote ends the string and the brace ends the event.
  const Case cases[] = {
      {"brackets and braces inside a string",
       R"({"s":"}{][","n":1} {"t":"[{"})",
       {R"({"s":"}{][","n":1})", R"({"t":"[{"})"},
       false,
       false},
      {"escaped quote before a brace", R"({"s":"a\"}b"})", {R"({"s":"a\"}b"})"}, false, false},
      {"escaped backslash ends the string",
       R"({"s":"a\\"}{"t":1})",
       {R"({"s":"a\\"})", R"({"t":1})"},
       false,
       false},
      {"nested arrays and objects",
       R"({"a":[{"b":[1,[2]]},{}],"c":{"d":[]}})",
       {R"({"a":[{"b":[1,[2]]},{}],"c":{"d":[]}})"},
       false,
       false},
      {"bracket closing an object",
       "{\"s\":\"} { \\\" ]\"}{\"n\":[\x7f\"x\":1}]}",
       {"{\"s\":\"} { \\\" ]\"}"},
       true,
       false},
      {"brace closing an array", R"({"a":[1}]})", {}, true, false},
      {"closer after an event", R"({"a":1}})", {R"({"a":1})"}, true, false},
      {"array instead of an object", R"([{"a":1}])", {}, true, false},
      {"string open at the end", R"({"a":1}{"s":"ab}])", {R"({"a":1})"}, false, true},
      {"array open at the end", R"({"a":[1,{"b":2}])", {}, false, true},
  };
  for (const Case& c : cases) {
    // Pieces of one byte separate a backslash from the character it escapes, which shows that the
    // escape state also survives between feeds.
    for (std::size_t step : {c.stream.size(), std::size_t{1}, std::size_t{3}}) {
      SCOPED_TRACE(std::string(c.label) + ", pieces of " + std::to_string(step));
      EventSplitter splitter;
      std::vector<std::string> got;
      for (std::size_t at = 0; at < c.stream.size(); at += step) {
        splitter.feed(std::string_view(c.stream).substr(at, step));
        while (auto event = splitter.next()) got.push_back(*event);
      }
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(splitter.failed(), c.failed);
      EXPECT_EQ(splitter.partial(), c.partial);
    }
  }
}

// A container counts as its id, a slash and its name; the entries are sorted and joined by
// newlines, with none at the end. Changing the id under the same name, as when a container is
// recreated, changes the result.
TEST(ManagedContainersFingerprint, DependsOnTheSetNotItsOrder) {
  const std::vector<core::ManagedContainer> ab = {{"infer-a", "1"}, {"infer-b", "2"}};
  const std::vector<core::ManagedContainer> ba = {{"infer-b", "2"}, {"infer-a", "1"}};
  EXPECT_EQ(managed_containers_fingerprint(ab), managed_containers_fingerprint(ba));
  EXPECT_EQ(managed_containers_fingerprint(ab), util::fnv1a64_hex("1/infer-a\n2/infer-b"));
  EXPECT_NE(managed_containers_fingerprint(ab),
            managed_containers_fingerprint({{"infer-a", "1"}, {"infer-b", "3"}}));
  // An empty list hashes no bytes, which leaves FNV-1a's starting value.
  EXPECT_EQ(managed_containers_fingerprint({}), "cbf29ce484222325");
}

// ---- against the real dockerd ------------------------------------------------------------

class DockerdWatchers : public ::testing::Test {
 protected:
  // The engine is required before the image is loaded. The function-local static loads it once per
  // process, for whichever test gets here first.
  void SetUp() override {
    VLMR_REQUIRE_ENGINE(peer());
    static const bool loaded = (load_sleeper(EnginePeer::docker()), true);
    (void)loaded;
  }
  // The tests of this fixture share one engine and do not remove their containers, so each needs
  // names of its own.
  static EnginePeer& peer() { return EnginePeer::docker(); }
};

TEST_F(DockerdWatchers, ManagedAndCompanionEventsReachTheControllerAndTheRegistries) {
  // With 1h as the first time the periodic tick stays out of the way, so the list refresh awaited
  // below within 10s comes from the "create" event.
  WatchedDocker docker(peer().socket(), for_dockerd({1h, 2s, 200ms}));
  ASSERT_TRUE(docker.registration.docker);
  ASSERT_EQ(docker.tasks.size(), 2u);
  wait_subscribed(peer(), docker, "vlmr-app-probe-1");

  // Names outside the worker's are ignored: their events come before the ones below, so none
  // may be seen at all.
  const std::string other = create(peer(), "other-x");
  start(peer(), other);
  kill(peer(), other);

  // "create" refreshes the managed list, and says nothing to the controller.
  const std::string before = core::snapshot_managed_containers().fingerprint;
  // The shell doubles a string until it exceeds the 8 MiB limit. MemorySwap equal to Memory leaves
  // the container no swap, so the kernel kills the process instead of paging it out.
  const std::string infer = create(
      peer(), "infer-x", {"sh", "-c", "x=aaaaaaaaaaaaaaaa; while true; do x=$x$x; done"},
      {{"NetworkMode", "none"}, {"Memory", 8 * 1024 * 1024}, {"MemorySwap", 8 * 1024 * 1024}});
  // The refresh runs in the watcher's task some time after create() returns, hence the polling.
  // Both name and id must match.
  ASSERT_TRUE(testing::eventually(
      [&] {
        const auto cell = core::snapshot_managed_containers();
        return std::ranges::find(cell.containers, core::ManagedContainer{"infer-x", infer}) !=
               cell.containers.end();
      },
      10s));
  EXPECT_NE(core::snapshot_managed_containers().fingerprint, before);

  // A running GPU workload that runs out of memory: "oom" ends it, "die" keeps that end time;
  // its engine is no longer scraped and no longer holds background transfers back.
  docker.workloads().register_gpu_workload(infer, {0}, false);
  // The traffic entry and the scrape target are put in place before start(), because the container
  // may run out of memory soon after it and the events must find something to remove.
  traffic::TrafficState& gate = *docker.kit.host().service_or_default<traffic::TrafficState>();
  traffic::insert_inference_workload(gate, 8000, {infer, "127.0.0.1"});
  metrics::EngineMetrics& engine_metrics =
      *docker.kit.host().service_or_default<metrics::EngineMetrics>();
  engine_metrics.insert_target(metrics::EngineMetricsTarget{
      infer, "127.0.0.1", {0}, 8000, *metrics::known_engine_release("vllm", "vllm:v0.26.0")});
  start(peer(), infer);
  std::vector<std::string> seen;
  std::optional<std::chrono::steady_clock::time_point> ended_at_oom;
  while (seen.size() < 3) {
    std::optional<json::OJson> event = docker.next_event_of("infer-x");
    ASSERT_TRUE(event) << "after " << seen.size() << " events";
    // Comparing the dumped text also checks the order of the keys and that there are no others.
    // The event's own value is copied in here and checked through `seen` after the loop.
    EXPECT_EQ(json::dump_compact(*event),
              json::dump_compact(json::OJson{{"nodeId", "n1"},
                                             {"event", (*event)["event"]},
                                             {"containerId", infer},
                                             {"containerName", "infer-x"}}));
    seen.push_back((*event)["event"].get<std::string>());
    // Read as soon as the message arrives: the watcher has to mark the workload ended before it
    // sends the event, otherwise this could still be empty.
    if (seen.back() == "oom") ended_at_oom = docker.workloads().find(infer)->ended_at;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"started", "oom", "died"}));
  ASSERT_TRUE(ended_at_oom.has_value());
  EXPECT_EQ(docker.workloads().find(infer)->ended_at, ended_at_oom);
  EXPECT_TRUE(engine_metrics.targets().empty());
  EXPECT_TRUE(traffic::lock_traffic_state(gate).table().empty());

  // A companion app container sends its events and touches no registry.
  const std::string app = create(peer(), "vlmr-app-x");
  // Registered so that a wrong reaction would show: had the "die" event been applied to this
  // container, ended_at would be set by the time the "died" message is read.
  docker.workloads().register_gpu_workload(app, {1}, false);
  start(peer(), app);
  kill(peer(), app);
  std::optional<json::OJson> started = docker.next_event_of("vlmr-app-x");
  std::optional<json::OJson> died = docker.next_event_of("vlmr-app-x");
  ASSERT_TRUE(started && died);
  EXPECT_EQ((*started)["event"], "started");
  EXPECT_EQ((*died)["event"], "died");
  EXPECT_EQ((*died)["containerId"], app);
  EXPECT_FALSE(docker.workloads().find(app)->ended_at);
  // `seen` also holds the events that were skipped while waiting for other names.
  for (const json::OJson& event : docker.seen) EXPECT_NE(event["containerName"], "other-x");
}

// Covers four kinds of workload: a running container is left alone, one that exists but was never
// started is ended, a self-tracked process is not looked for among the containers, and one that
// has already ended keeps its time.
TEST_F(DockerdWatchers, ReconcileEndsVanishedContainerWorkloadsOnly) {
  const std::string running = create(peer(), "infer-running");
  start(peer(), running);
  const std::string stopped = create(peer(), "infer-stopped");
  ModuleKit kit;
  // The registry reads its time through this pointer. It starts an hour back and is moved to now
  // before the reconcile, so a second marking of "gone" would replace long_ago with a visibly
  // different time.
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>(
      std::chrono::steady_clock::now() - 1h);
  auto workloads = std::make_shared<gpu::GpuWorkloadRegistry>([clock] { return *clock; });
  const auto long_ago = *clock;
  workloads->register_gpu_workload(running, {0}, false);
  workloads->register_gpu_workload(stopped, {1}, false);
  workloads->register_gpu_workload("process-engine-7", {2}, true);
  workloads->register_gpu_workload("gone", {3}, false);
  workloads->mark_gpu_workload_ended("gone");
  *clock = std::chrono::steady_clock::now();
  EngineClient client(peer().socket(), "1.41");
  kit.rt().block_on(reconcile_managed_containers(client, *workloads));

  EXPECT_FALSE(workloads->find(running)->ended_at);
  EXPECT_TRUE(workloads->find(stopped)->ended_at);
  EXPECT_FALSE(workloads->find("process-engine-7")->ended_at);
  EXPECT_EQ(workloads->find("gone")->ended_at, long_ago);
  // dockerd here has no GPU driver, so nothing it runs requests GPUs: nothing is registered.
  EXPECT_EQ(workloads->find(running)->gpus, (std::vector<std::uint32_t>{0}));
  // The engine is shared, so the container is not left to sleep out its 300s.
  kill(peer(), running);
}

// An engine restart ends the stream; the watcher says so, waits its 5 s and follows the new one.
TEST(DockerdRestart, TheEventsWatcherResubscribesAfterTheEngineRestarts) {
  // Uses an engine of its own, since restarting the shared one would cut off whatever else uses
  // it.
  EnginePeer peer(testing::EngineKind::docker);
  VLMR_REQUIRE_ENGINE(peer);
  load_sleeper(peer);
  log::CaptureLogs logs;
  WatchedDocker docker(peer.socket(), for_dockerd({1h, 2s, 5s}));
  wait_subscribed(peer, docker, "vlmr-app-probe");
  // Shows that the warning found later comes from the restart and not from the first subscription.
  EXPECT_FALSE(logs.contains(kResubscribeWarning));
  peer.restart();
  VLMR_REQUIRE_ENGINE(peer);
  ASSERT_TRUE(testing::eventually([&] { return logs.contains(kResubscribeWarning); }, 10s));
  EXPECT_EQ(logs.find(kResubscribeWarning)->level, log::Level::Warn);
  // The probe container already exists, so create() throws and the wait goes on with its name. Its
  // events can arrive only through the new subscription.
  wait_subscribed(peer, docker, "vlmr-app-probe");
}

// No engine when the session starts: the watcher probes at every tick after the first, and the
// engine's return asks for a reconnect; the next session registers with "docker": true.
TEST(DockerdRecovery, AReturningEngineAsksForAReconnectAndTheNextSessionHasDocker) {
  // The engine is not started yet; peer.start() below brings it up on the same socket path.
  EnginePeer peer(testing::EngineKind::docker, false);
  log::CaptureLogs logs;
  std::optional<WatchedDocker> docker;
  docker.emplace(peer.socket_path(), for_dockerd({300ms, 2s, 200ms}));
  EXPECT_FALSE(docker->registration.docker);
  ASSERT_EQ(docker->tasks.size(), 1u);  // no events to follow without an engine
  // 700ms covers two of the 300ms ticks, so at least one probe has found no engine before the flag
  // is checked.
  std::this_thread::sleep_for(700ms);
  EXPECT_FALSE(docker->kit.context()->reconnect->is_raised());

  peer.start();
  VLMR_REQUIRE_ENGINE(peer);
  ASSERT_TRUE(
      testing::eventually([&] { return docker->kit.context()->reconnect->is_raised(); }, 10s));
  const auto line = logs.find(kRecoveredLine);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, log::Level::Info);
  // The probing task ends once it has asked for the reconnect; following the events is left to the
  // next session.
  EXPECT_TRUE(testing::eventually([&] { return docker->tasks[0].is_finished(); }, 5s));

  // Ends the first session, watchers included, before the next one registers.
  docker.reset();
  WatchedDocker next(peer.socket(), for_dockerd({1h, 2s, 200ms}));
  EXPECT_TRUE(next.registration.docker);
  EXPECT_EQ(next.tasks.size(), 2u);
}

// ---- what only a scripted engine shows ----------------------------------------------------

class FakeEngineWatchers : public ::testing::Test {
 protected:
  // Declared before engine_, whose socket lies inside it: the directory exists first and is
  // removed last.
  testing::TempDir dir_;
  FakeEngine engine_{dir_ / "engine.sock"};
};

// dockerd here has no GPU driver and podman does not report device requests, so the GPU side of
// the reconcile is shown with the engine's answers as dockerd writes them.
TEST_F(FakeEngineWatchers, ReconcileRegistersRunningManagedContainersWithGpuRequests) {
  // The listing gives names with a leading slash, which has to come off before the name is
  // matched. g2 gets no scripted inspection below, so inspecting it fails.
  engine_.on("GET", "/v1.45/containers/json?filters=%7B%22status%22%3A%5B%22running%22%5D%7D",
             EngineReply::json(200, R"([
               {"Id":"g1","Names":["/infer-gpu"]},
               {"Id":"g2","Names":["/bench-infer-gone"]},
               {"Id":"g3","Names":["/app-gpu"]},
               {"Id":"g4","Names":["/engine-test-cpu"]}])"));
  // The ids of both device requests are joined in order, and "x" and "-1" are dropped as they are
  // not GPU indexes, which leaves {2, 0}.
  engine_.on("GET", "/v1.45/containers/g1/json", EngineReply::json(200, R"({"HostConfig":
      {"DeviceRequests":[{"DeviceIDs":["2","x","-1"]},{"DeviceIDs":["0"]}]}})"));
  // g3 does request a GPU, so only its name keeps it out of the registry.
  engine_.on("GET", "/v1.45/containers/g3/json",
             EngineReply::json(200, R"({"HostConfig":{"DeviceRequests":[{"DeviceIDs":["5"]}]}})"));
  engine_.on("GET", "/v1.45/containers/g4/json",
             EngineReply::json(200, R"({"HostConfig":{"DeviceRequests":null}})"));
  ModuleKit kit;
  gpu::GpuWorkloadRegistry workloads;
  // g1 starts out ended and on GPU 7. The reconcile finds it running, so it has to replace the GPU
  // list and clear the end time.
  workloads.register_gpu_workload("g1", {7}, false);
  workloads.mark_gpu_workload_ended("g1");
  kit.rt().block_on(reconcile_managed_containers(EngineClient(engine_.socket()), workloads));

  const auto g1 = workloads.find("g1");
  ASSERT_TRUE(g1);
  EXPECT_EQ(g1->gpus, (std::vector<std::uint32_t>{2, 0}));
  EXPECT_FALSE(g1->ended_at);
  EXPECT_FALSE(g1->self_tracked);
  EXPECT_FALSE(workloads.find("g2"));  // its inspection failed
  EXPECT_FALSE(workloads.find("g3"));  // not a managed name
  EXPECT_FALSE(workloads.find("g4"));  // no GPUs

  // A listing that fails changes nothing.
  FakeEngine failing(dir_ / "failing.sock");
  // Nothing is scripted on this engine. If the failed listing were taken for an empty one, "w"
  // would be ended like a container that is not running.
  workloads.register_gpu_workload("w", {1}, false);
  kit.rt().block_on(reconcile_managed_containers(EngineClient(failing.socket()), workloads));
  EXPECT_FALSE(workloads.find("w")->ended_at);
}

TEST_F(FakeEngineWatchers, AStreamThatBreaksIsFollowedAgainWithoutAWordToTheController) {
  const std::string start =
      R"({"Type":"container","Action":"start","Actor":{"ID":"c1","Attributes":{"name":"infer-x"}}})"
      "\n";
  struct Case {
    const char* label;
    EngineReply reply;
  };
  // The first reply sends a whole event as one chunk, then announces a chunk of 0x10 (16) bytes
  // and delivers 15, so the body stops inside an object. In the second, `]` meets an open `{` and
  // the splitter fails. The third carries no events at all.
  const Case cases[] = {
      {"cut inside an event",
       EngineReply::raw_bytes(
           fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: "
                       "chunked\r\n\r\n{:x}\r\n{}\r\n10\r\n{{\"Type\":\"contai",
                       start.size(), start))},
      {"a line that is not an event", EngineReply::chunked({start, "{\"Action\":]\n"}, 0ms)},
      {"an error answer", EngineReply::json(500, R"({"message":"events unavailable"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir dir;
    FakeEngine engine(dir / "engine.sock");
    engine.on("GET", "/v1.45/_ping", EngineReply::text(200, "OK"));
    engine.on("GET", "/v1.45/containers/json", EngineReply::json(200, "[]"), true);
    engine.on("GET", "/v1.45/events", c.reply, true);
    log::CaptureLogs logs;
    DockerOptions options;
    options.watchers = {1h, 2s, 50ms};
    WatchedDocker docker(engine.socket().string(), options);
    if (c.reply.status == 200) {
      std::optional<json::OJson> event = docker.next_event();
      ASSERT_TRUE(event);
      EXPECT_EQ((*event)["event"], "started");
      EXPECT_EQ((*event)["containerId"], "c1");
    }
    // Reads the engine's request log anew on each call, so it can be polled while the watcher
    // keeps subscribing.
    auto subscriptions = [&] {
      std::vector<std::string> targets;
      for (const auto& request : engine.requests()) {
        if (request.target.starts_with("/v1.45/events")) targets.push_back(request.target);
      }
      return targets;
    };
    // Three subscriptions mean the watcher came back at least twice, so a single retry would not
    // pass.
    ASSERT_TRUE(testing::eventually([&] { return subscriptions().size() >= 3; }, 10s));
    // The request filters by type only and names no starting time, so events from the gap between
    // two streams are not replayed.
    EXPECT_EQ(subscriptions()[0], "/v1.45/events?filters=%7B%22type%22%3A%5B%22container%22%5D%7D");
    EXPECT_TRUE(logs.contains(kResubscribeWarning));
    // The break shows up in the log alone; whatever reached the controller must be a container
    // event.
    for (const core::WsMessage& message : docker.kit.sent()) {
      EXPECT_EQ(message.type, "worker:container_event");
    }
  }
}

}  // namespace
}  // namespace velmora::docker

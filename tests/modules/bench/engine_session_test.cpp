#include "modules/bench/engine_session.hpp"

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_engine.hpp"
#include "modules/staging/runtime.hpp"
#include "support/engine_peers.hpp"
#include "support/module_kit.hpp"
#include "support/process_engines.hpp"
#include "support/test_support.hpp"
#include "util/channel.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace velmora::bench {

// Found by argument-dependent lookup, which does not look into the unnamed namespace.
void PrintTo(const EngineEndedEvent& event, std::ostream* out) {
  *out << "{exit code " << (event.exit_code ? std::to_string(*event.exit_code) : "none")
       << ", oom killed " << event.oom_killed << "}";
}

namespace {

using namespace std::chrono_literals;
using testing::EnginePeer;

constexpr std::string_view kDockerdApi = "1.41";
constexpr std::string_view kEngineImage = "vlmr-test/bench-engine:1";


// A short interval: the watcher's reports are waited for, never timed.
constexpr auto kQuickPoll = 20ms;

std::string lines(int first, int last, const std::string& suffix = {}) {
  std::string text;
  for (int i = first; i <= last; ++i) text += std::to_string(i) + suffix + "\n";
  return text;
}

// The engine container a benchmark would measure against, on the real dockerd; the code under
// test finds it through DOCKER_HOST.
class EngineSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VLMR_REQUIRE_ENGINE(peer());
    static const bool loaded = [] {
      testing::load_test_image(EnginePeer::docker(),
                               {std::string(kEngineImage), {"sleep", "300"}, {}, {}});
      return true;
    }();
    (void)loaded;
    docker_host_.emplace("DOCKER_HOST", "unix://" + peer().socket());
  }

  void TearDown() override {
    for (const std::string& id : ids_) {
      testing::engine_request(peer(), "DELETE", "/v1.41/containers/" + id + "?force=true");
    }
  }

  static EnginePeer& peer() { return EnginePeer::docker(); }

  // Creates (and unless told otherwise starts) a container running `cmd`; returns its id.
  std::string container(std::vector<std::string> cmd, nlohmann::json host_config = {},
                        bool started = true, const std::string& name = {}) {
    host_config["NetworkMode"] = "none";
    const nlohmann::json body = {
        {"Image", kEngineImage}, {"Cmd", std::move(cmd)}, {"HostConfig", host_config}};
    const std::string query = name.empty() ? "" : "?name=" + name;
    const std::string id =
        testing::engine_json(peer(), "POST", "/containers/create" + query, body.dump())["Id"]
            .get<std::string>();
    ids_.push_back(id);
    if (started) testing::engine_json(peer(), "POST", "/containers/" + id + "/start");
    return id;
  }

  // Blocks until the container has exited.
  void wait_exited(const std::string& id) {
    testing::engine_json(peer(), "POST", "/containers/" + id + "/wait");
  }

  unsigned inspect_status(const std::string& id) {
    return testing::engine_request(peer(), "GET", "/v1.41/containers/" + id + "/json").status;
  }

  // The watcher's one report: none when the channel closed without one.
  std::optional<EngineEndedEvent> watch(const std::string& id) {
    auto [tx, rx] = util::channel<EngineEndedEvent>(1);
    util::TaskHandle<void> watcher = util::spawn(
        rt_.executor(),
        supervise_engine_session(id, std::move(tx), kQuickPoll, std::string(kDockerdApi)),
        "engine watcher");
    std::optional<EngineEndedEvent> event = rt_.block_on(rx.recv());
    watcher.abort();
    return event;
  }

  util::Runtime rt_{2, 8};
  std::optional<testing::ScopedEnv> docker_host_;
  std::vector<std::string> ids_;
};

TEST_F(EngineSessionTest, TheWatcherReportsHowTheContainerEnded) {
  // The kernel's OOM killer, within a 16 MiB limit. This dockerd sets the OOM flag only when the
  // kernel's OOM event reaches it before the exit, which it now and then does not: the watcher is
  // held to the state the engine settled on, and the flag itself to the scripted engine below.
  const std::string hungry =
      container({"busybox", "tail", "/dev/zero"},
                {{"Memory", 16 * 1024 * 1024}, {"MemorySwap", 16 * 1024 * 1024}});
  wait_exited(hungry);
  const nlohmann::json settled =
      testing::engine_json(peer(), "GET", "/containers/" + hungry + "/json")["State"];
  EXPECT_EQ(settled["ExitCode"], 137);
  EXPECT_EQ(watch(hungry), (EngineEndedEvent{137, settled["OOMKilled"].get<bool>()}));

  // Killed through the API: the same exit code, no OOM flag.
  const std::string sleeper = container({"sleep", "300"});
  auto [tx, rx] = util::channel<EngineEndedEvent>(1);
  util::TaskHandle<void> watcher = util::spawn(
      rt_.executor(),
      supervise_engine_session(sleeper, std::move(tx), kQuickPoll, std::string(kDockerdApi)),
      "engine watcher");
  testing::engine_json(peer(), "POST", "/containers/" + sleeper + "/kill");
  EXPECT_EQ(rt_.block_on(rx.recv()), (EngineEndedEvent{137, false}));
  // One message, then the watcher is done and the channel closes.
  EXPECT_EQ(rt_.block_on(rx.recv()), std::nullopt);
  EXPECT_TRUE(rt_.block_on(watcher.join()).has_value());

  // A plain exit keeps its code.
  EXPECT_EQ(watch(container({"sh", "-c", "exit 3"})), (EngineEndedEvent{3, false}));
}

TEST(EngineWatcherStates, TheEndIsReadFromTheContainersState) {
  testing::TempDir dir;
  testing::FakeEngine engine(dir / "docker.sock");
  testing::ScopedEnv host("DOCKER_HOST", "unix://" + engine.socket().string());
  struct Case {
    const char* state;
    EngineEndedEvent ended;
  };
  const Case cases[] = {
      {R"({"Running":false,"ExitCode":137,"OOMKilled":true})", {137, true}},
      {R"({"Running":false,"ExitCode":137,"OOMKilled":false})", {137, false}},
      {R"({"Running":false,"ExitCode":3})", {3, false}},
      {R"({"Running":false,"OOMKilled":true})", {std::nullopt, true}},
      {R"({"Status":"exited"})", {std::nullopt, false}},
  };
  util::Runtime rt(2, 4);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    const std::string id = "engine-" + std::to_string(n++);
    engine.on("GET", "/v" + std::string(kDockerdApi) + "/containers/" + id + "/json",
              testing::EngineReply::json(200, std::string(R"({"Id":"x","State":)") + c.state + "}"));
    auto [tx, rx] = util::channel<EngineEndedEvent>(1);
    util::TaskHandle<void> watcher = util::spawn(
        rt.executor(), supervise_engine_session(id, std::move(tx), kQuickPoll, std::string(kDockerdApi)),
        "engine watcher");
    EXPECT_EQ(rt.block_on(rx.recv()), c.ended);
    watcher.abort();
  }
}

TEST(EngineEndedError, NamesHowTheEngineEnded) {
  EXPECT_EQ(engine_ended_error({137, true}), "Inference container killed by OOM during benchmark");
  EXPECT_EQ(engine_ended_error({137, false}),
            "Inference container exited during benchmark (exit code 137)");
  EXPECT_EQ(engine_ended_error({std::nullopt, false}),
            "Inference container exited during benchmark");
}

TEST_F(EngineSessionTest, TheWatcherLooksAgainAfterAFailedInspection) {
  // No such container yet: every inspection fails until it is created under that name (never
  // started, so not running), which only the watcher's later looks can see.
  const std::string name = "bench-engine-later";
  auto [tx, rx] = util::channel<EngineEndedEvent>(1);
  util::TaskHandle<void> watcher = util::spawn(
      rt_.executor(),
      supervise_engine_session(name, std::move(tx), kQuickPoll, std::string(kDockerdApi)),
      "engine watcher");
  rt_.block_on(util::sleep_for(10 * kQuickPoll));
  EXPECT_FALSE(watcher.is_finished());
  container({"sleep", "300"}, {}, false, name);
  EXPECT_EQ(rt_.block_on(rx.recv()), (EngineEndedEvent{0, false}));
}

TEST_F(EngineSessionTest, AbortingTheWatcherEndsItsPollingOfARunningContainer) {
  const std::string sleeper = container({"sleep", "300"});
  auto [tx, rx] = util::channel<EngineEndedEvent>(1);
  util::TaskHandle<void> watcher = util::spawn(
      rt_.executor(),
      supervise_engine_session(sleeper, std::move(tx), kQuickPoll, std::string(kDockerdApi)),
      "engine watcher");
  rt_.block_on(util::sleep_for(5 * kQuickPoll));
  watcher.abort();
  EXPECT_FALSE(rt_.block_on(watcher.join()).has_value());
  // The sender went with the task: the measurement stops listening.
  EXPECT_EQ(rt_.block_on(rx.recv()), std::nullopt);
}

TEST_F(EngineSessionTest, TheCheckAfterARunTellsRunningFromGone) {
  const std::string running = container({"sleep", "300"});
  const std::string exited = container({"true"});
  wait_exited(exited);
  const std::string created = container({"sleep", "300"}, {}, false);
  struct Case {
    const char* label;
    std::string id;
    EngineState want;
  };
  const Case cases[] = {
      {"running", running, EngineState::kRunning},
      {"exited", exited, EngineState::kGone},
      {"created, never started", created, EngineState::kGone},
      {"no such container", "bench-engine-missing", EngineState::kGone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(rt_.block_on(engine_still_running(c.id, std::string(kDockerdApi))), c.want);
  }
}

TEST_F(EngineSessionTest, LogsAreTheLastLinesCutToTheLastBytes) {
  // 31 "€" and a five-digit number: 100 bytes a line, so 200 lines are 20000 bytes and the cut
  // 4096 bytes before their end falls on the second byte of a line's second "€".
  const std::string euros = [] {
    std::string text;
    for (int i = 0; i < 31; ++i) text += "€";
    return text;
  }();
  std::string long_tail;
  for (int i = 9801; i <= 10000; ++i) long_tail += fmt::format("{} {:05}\n", euros, i);
  ASSERT_EQ(long_tail.size(), 20000u);
  const std::string long_want = long_tail.substr(20000 - 4096 + 2);
  ASSERT_TRUE(long_want.starts_with(euros.substr(3 * 30)));

  struct Case {
    const char* label;
    std::vector<std::string> cmd;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"the last 200 of 10000 lines", {"busybox", "seq", "10000"}, lines(9801, 10000)},
      {"long lines keep 4096 bytes from a character boundary",
       {"sh", "-c", "busybox seq 10000 | while read i; do printf '" + euros + " %05d\\n' $i; done"},
       long_want},
      {"standard error, invalid UTF-8 replaced",
       {"sh", "-c", "printf 'bad \\377 byte\\n' >&2"},
       "bad \xEF\xBF\xBD byte\n"},
      {"nothing written", {"true"}, std::nullopt},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) ids.push_back(container(c.cmd));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    wait_exited(ids[i]);
    const std::optional<std::string> logs =
        rt_.block_on(collect_engine_logs(ids[i], std::string(kDockerdApi)));
    ASSERT_EQ(logs.has_value(), cases[i].want.has_value()) << logs.value_or("");
    if (logs) EXPECT_TRUE(*logs == *cases[i].want) << logs->substr(0, 200);
  }
  EXPECT_EQ(rt_.block_on(collect_engine_logs("bench-engine-missing", std::string(kDockerdApi))),
            std::nullopt);
}

TEST_F(EngineSessionTest, StopAndRemoveLeavesNothing) {
  // The shell ends on the stop's TERM, so the grace period is not waited out.
  const std::string engine = container({"sh", "-c", "trap 'exit 0' TERM; sleep 300 & wait"});
  rt_.block_on(stop_and_remove_engine(engine, std::string(kDockerdApi)));
  EXPECT_EQ(inspect_status(engine), 404u);
  const nlohmann::json all = testing::engine_json(peer(), "GET", "/containers/json?all=true");
  for (const auto& listed : all) EXPECT_NE(listed["Id"], engine);
  // A second clean-up of the same container finds nothing and still ends quietly.
  rt_.block_on(stop_and_remove_engine(engine, std::string(kDockerdApi)));
}

TEST_F(EngineSessionTest, WithoutAReachableEngineNothingHappensAndNothingFails) {
  const std::string engine = container({"sleep", "300"});
  testing::TempDir dir;
  docker_host_.reset();
  testing::ScopedEnv unreachable("DOCKER_HOST", "unix://" + (dir / "docker.sock").string());

  // Ends at once: with an hour between looks, a watcher that went on polling would never return.
  auto [tx, rx] = util::channel<EngineEndedEvent>(1);
  rt_.block_on(supervise_engine_session(engine, std::move(tx), 1h, std::string(kDockerdApi)));
  EXPECT_EQ(rt_.block_on(rx.recv()), std::nullopt);

  EXPECT_EQ(rt_.block_on(engine_still_running(engine, std::string(kDockerdApi))),
            EngineState::kUndetermined);
  EXPECT_EQ(rt_.block_on(collect_engine_logs(engine, std::string(kDockerdApi))), std::nullopt);
  rt_.block_on(stop_and_remove_engine(engine, std::string(kDockerdApi)));
  EXPECT_TRUE(
      testing::engine_json(peer(), "GET", "/containers/" + engine + "/json")["State"]["Running"]
          .get<bool>());
}

// ---- the process runtime --------------------------------------------------------------------

// Engines of the process runtime, which the Docker Engine knows nothing of: a benchmark that asked
// Docker would call its engine gone after the first run and never stop it.
class ProcessEngineSessionTest : public ::testing::Test {
 protected:
  ProcessEngineSessionTest() {
    kit_.host().provide(std::make_shared<staging::ProcessRuntimeTimes>(staging::ProcessRuntimeTimes{
        .stop_grace = 300ms, .health_poll = 50ms, .health_request = 1000ms, .exit_poll = 50ms}));
  }
  ~ProcessEngineSessionTest() override {
    kit_.rt().block_on(testing::remove_all_process_workloads(kit_.host_ptr()));
  }

  // A fake engine launched as a launch recipe would; `extra` adds its options.
  BenchEngine launch(std::vector<std::string> extra = {}) {
    const std::uint16_t port = testing::free_loopback_port(SOCK_STREAM);
    staging::EngineLaunchSpec spec;
    spec.name = "bench-infer-1-2-3";
    spec.engine = "vllm";
    spec.engine_image = "vllm/vllm-openai:v0.6.0";
    spec.image = kDigest;
    spec.args = {"--port", std::to_string(port)};
    spec.args.insert(spec.args.end(), extra.begin(), extra.end());
    spec.health_path = "/health";
    spec.health_timeout = 10s;
    spec.port = port;
    staging::EngineLaunchResult launched = kit_.rt().block_on(staging::launch_process_engine(
        std::move(spec), testing::fake_process_engine(), kit_.context()));
    EXPECT_TRUE(launched) << launched.error().failure.message;
    return BenchEngine{launched ? launched->workload_id : std::string(),
                       staging::EngineRuntime::kProcess, kit_.host_ptr(), std::string(kDockerdApi)};
  }

  static pid_t pid_of(const BenchEngine& engine) {
    return static_cast<pid_t>(std::stol(engine.id.substr(engine.id.rfind('-') + 1)));
  }

  static constexpr const char* kDigest = "sha256:0123abcd";
  testing::ScopedEnv digest_{"VLMR_ENGINE_IMAGE_DIGEST", kDigest};
  // Nothing Docker answers could pass for the engine.
  testing::ScopedEnv docker_host_{"DOCKER_HOST", "unix:///nonexistent/docker.sock"};
  testing::ModuleKit kit_;
};

TEST_F(ProcessEngineSessionTest, ARunningEngineIsCheckedReadAndStoppedThroughItsRuntime) {
  const BenchEngine engine = launch({"--output-bytes", "5000"});
  ASSERT_FALSE(engine.id.empty());
  EXPECT_EQ(kit_.rt().block_on(check_engine(engine)), EngineState::kRunning);

  // 500 lines of 10 bytes, each holding its offset: the last 200 start at offset 3000.
  const std::optional<std::string> logs = kit_.rt().block_on(engine_logs(engine));
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->size(), 2000u);
  EXPECT_TRUE(logs->starts_with("000003000\n")) << logs->substr(0, 20);
  EXPECT_TRUE(logs->ends_with("000004990\n"));

  const pid_t pid = pid_of(engine);
  kit_.rt().block_on(remove_engine(engine));
  // The stop waits for the engine's end: it is gone when the removal returns.
  EXPECT_FALSE(testing::process_alive(pid));
  EXPECT_EQ(kit_.rt().block_on(staging::process_workload_running(kit_.host_ptr(), engine.id)),
            std::nullopt);
  EXPECT_EQ(kit_.rt().block_on(check_engine(engine)), EngineState::kGone);
}

TEST_F(ProcessEngineSessionTest, TheWatcherReportsTheEnginesExit) {
  const BenchEngine engine = launch({"--exit-code", "3", "--exit-after-ms", "300"});
  ASSERT_FALSE(engine.id.empty());
  auto [tx, rx] = util::channel<EngineEndedEvent>(1);
  util::TaskHandle<void> watcher =
      util::spawn(kit_.rt().executor(), watch_engine(engine, std::move(tx), kQuickPoll), "watcher");
  // The bound only keeps a watcher that never reports from hanging the test.
  const std::optional<std::optional<EngineEndedEvent>> reported =
      kit_.rt().block_on(util::with_timeout(30s, rx.recv()));
  watcher.abort();
  ASSERT_TRUE(reported) << "no report";
  const std::optional<EngineEndedEvent>& ended = *reported;
  ASSERT_TRUE(ended) << "the watcher ended without a report";
  EXPECT_EQ(*ended, (EngineEndedEvent{3, false}));
  EXPECT_EQ(kit_.rt().block_on(check_engine(engine)), EngineState::kGone);
}

TEST(EngineLogTail, KeepsTheLastLinesThenTheLastBytes) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t lines;
    std::size_t bytes;
    std::string kept;
  };
  const Case cases[] = {
      {"fewer lines than asked", "a\nb\n", 5, 100, "a\nb\n"},
      {"the last lines", "a\nb\nc\n", 2, 100, "b\nc\n"},
      {"an unfinished last line counts", "a\nb\nc", 2, 100, "b\nc"},
      {"then the last bytes", "a\nbbbb\nc\n", 2, 4, "b\nc\n"},
      {"from a character boundary", "x\n\xc3\xa9t\xc3\xa9\n", 1, 5, "t\xc3\xa9\n"},
      {"nothing", "", 3, 100, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(last_lines(c.text, c.lines, c.bytes), c.kept) << c.name;
}

}  // namespace
}  // namespace velmora::bench

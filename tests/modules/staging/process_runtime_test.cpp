/*
 * Runs real child processes through the runtime that launches an engine, waits for its health URL,
 * records it in a state file and a GPU registry, and reports an end nobody asked for. Most tests
 * launch an engine and then stop, kill, restart or list it, checking the workload table, the state
 * file, the process group and the messages sent. A workload id ends in the pid of its first
 * process, which is how tests reach that process. The environment rules are also checked as plain
 * functions, without a process.
 */
#include "modules/staging/runtime.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config.hpp"
#include "gpu/workloads.hpp"
#include "modules/staging/census.hpp"
#include "modules/staging/runtime_state.hpp"
#include "support/module_kit.hpp"
#include "support/process_engines.hpp"
#include "support/test_support.hpp"

namespace velmora::staging {
namespace {

using namespace std::chrono_literals;
using testing::ModuleKit;
using testing::ScopedEnv;

constexpr const char* kDigest = "sha256:0123abcd";
constexpr const char* kEngineImage = "vllm/vllm-openai:v0.6.0";

// What the fake engine prints for --output-bytes N: 10-byte lines holding their own offset.
std::string offset_lines(std::size_t count) {
  std::string text;
  // Nine digits and a newline make 10 bytes, so any cut-out piece shows where it came from. A
  // count of 25 gives two full lines and the first five digits of a third.
  for (std::size_t offset = 0; text.size() < count; offset += 10) {
    text += fmt::format("{:09}\n", offset);
  }
  text.resize(count);
  return text;
}

pid_t pid_of_workload(const std::string& id) {
  // Reads the number after the last dash: "process-4242" gives 4242. A restart keeps the id, so
  // from then on this is no longer the pid of the running engine.
  return static_cast<pid_t>(std::stol(id.substr(id.rfind('-') + 1)));
}

// One module host with the process runtime's waits shortened and the node's baked digest set.
// Every workload left in the table is removed at the end, and every process a test names as a
// stray is killed, so no engine outlives its test.
class ProcessRuntimeFixture : public ::testing::Test {
 protected:
  ProcessRuntimeFixture() {
    // The stop test uses the 300 ms grace as its lower bound, so the two values must change
    // together.
    kit.host().provide(std::make_shared<ProcessRuntimeTimes>(ProcessRuntimeTimes{
        .stop_grace = 300ms, .health_poll = 100ms, .health_request = 1000ms, .exit_poll = 50ms}));
  }
  ~ProcessRuntimeFixture() override {
    // Runs while the kit is still alive, since members are destroyed only after this body. The
    // result of kill is ignored because a stray may already be gone.
    kit.rt().block_on(testing::remove_all_process_workloads(kit.host_ptr()));
    for (pid_t pid : strays) ::kill(pid, SIGKILL);
  }

  // A launch of `command` with `args` on `gpus`, healthy once "/health" on `port` answers.
  EngineLaunchSpec spec(std::vector<std::string> args, std::uint16_t port,
                        std::vector<std::uint64_t> gpus = {}) const {
    EngineLaunchSpec spec;
    spec.name = "infer-llama";
    spec.engine = "vllm";
    spec.engine_image = kEngineImage;
    // The image equals the digest the fixture puts in the environment; any difference would refuse
    // the launch.
    spec.image = kDigest;
    spec.gpu_ids = std::move(gpus);
    spec.args = std::move(args);
    spec.health_path = "/health";
    spec.health_timeout = 10s;
    // The port is given twice, here for the health requests and in args for the engine to listen
    // on. Both have to name the same one, or the launch never becomes healthy.
    spec.port = port;
    return spec;
  }

  EngineLaunchResult launch(EngineLaunchSpec spec,
                            std::string command = testing::fake_process_engine()) {
    return kit.rt().block_on(
        launch_process_engine(std::move(spec), std::move(command), kit.context()));
  }

  // A fake engine that answers its health URL on a fresh port; `extra` adds options.
  EngineLaunchOutcome launch_healthy(std::vector<std::string> extra = {},
                                     std::vector<std::string> env = {}) {
    const std::uint16_t port = testing::free_loopback_port(SOCK_STREAM);
    std::vector<std::string> args = {"--port", std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    EngineLaunchSpec launched = spec(std::move(args), port);
    launched.env = std::move(env);
    EngineLaunchResult outcome = launch(std::move(launched));
    // Throws because the fatal assertions of GoogleTest work only in functions returning void. The
    // exception ends the calling test as failed.
    if (!outcome) throw std::runtime_error("launch failed: " + outcome.error().failure.message);
    return *outcome;
  }

  // Has three answers: true for a running engine, false for one that ended but is still in the
  // table, and nullopt for an id the table does not hold.
  std::optional<bool> running(const std::string& id) {
    return kit.rt().block_on(process_workload_running(kit.host_ptr(), id));
  }

  std::string state_file() {
    return testing::read_text(process_state_path(kit.context()->runtime_dir));
  }

  // The container events sent within `limit`, other messages skipped.
  std::vector<json::OJson> container_events(std::chrono::milliseconds limit) {
    std::vector<json::OJson> events;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The remaining time is worked out anew for each message, so skipped messages do not stretch
      // the limit. Reading goes on after the first event, which lets a caller notice a duplicate.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return events;
      std::optional<core::WsMessage> message = kit.next_message(left);
      if (!message) return events;
      if (message->type == "worker:container_event") events.push_back(message->payload);
    }
  }

  // Declared before the kit, so the variable is set before the kit is built and stays set until
  // the kit is destroyed.
  ScopedEnv digest{"VLMR_ENGINE_IMAGE_DIGEST", kDigest};
  ModuleKit kit;
  std::vector<pid_t> strays;
};

using ProcessRuntimeLaunch = ProcessRuntimeFixture;
using ProcessRuntimeLaunchFailure = ProcessRuntimeFixture;
using ProcessRuntimeEnvironment = ProcessRuntimeFixture;
using ProcessRuntimeExit = ProcessRuntimeFixture;
using ProcessRuntimeStop = ProcessRuntimeFixture;
using ProcessRuntimeRestart = ProcessRuntimeFixture;
using ProcessRuntimeCensus = ProcessRuntimeFixture;

TEST_F(ProcessRuntimeLaunch, HealthyEngineIsRecordedInTheStateFileAndTheGpuRegistry) {
  const std::filesystem::path site = kit.dir() / "site";
  std::filesystem::create_directories(site);
  // The server hands out files from this folder, so a file named "health" is what makes "/health"
  // answer.
  std::ofstream(site / "health") << "ok";
  const std::uint16_t port = testing::free_loopback_port(SOCK_STREAM);
  EngineLaunchSpec launched =
      spec({"-p", fmt::format("127.0.0.1:{}", port)}, port, std::vector<std::uint64_t>{0, 1});

  // The command is split at blanks, and the double blank shows that a run of them yields no empty
  // word. The launch's own args, here -p and the address, follow the words of the command. The -f
  // option keeps httpd in the foreground, so the launched process remains the server.
  const EngineLaunchResult outcome =
      launch(std::move(launched), "busybox  httpd -f -h " + site.string());

  ASSERT_TRUE(outcome) << outcome.error().failure.message;
  const pid_t pid = pid_of_workload(outcome->workload_id);
  EXPECT_EQ(outcome->workload_id, fmt::format("process-{}", pid));
  EXPECT_EQ(outcome->engine_host, "127.0.0.1");
  // The engine leads a process group of its own, so a signal to that group reaches its children
  // but not the test process.
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_EQ(running(outcome->workload_id), true);

  const std::string& token = core::process_instance_token();
  EXPECT_TRUE(token.starts_with(fmt::format("{}:", ::getpid()))) << token;
  // Compares the whole file, so key order and spacing count too. Doubled braces are how fmt writes
  // a single one.
  EXPECT_EQ(state_file(),
            fmt::format(R"({{"supervisor_pid":{},"supervisor_instance_token":"{}","workloads":[)"
                        R"({{"workload_id":"process-{}","pgid":{},"host":"127.0.0.1","port":{},)"
                        R"("engine":"vllm","engine_image":"{}","gpu_ids":[0,1]}}]}})",
                        ::getpid(), token, pid, pid, port, kEngineImage));

  const std::optional<gpu::GpuWorkload> held =
      kit.host().service_or_default<gpu::GpuWorkloadRegistry>()->find(outcome->workload_id);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->gpus, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_TRUE(held->self_tracked);
  EXPECT_FALSE(held->ended_at);

  kit.rt().block_on(stop_process_workload(kit.host_ptr(), outcome->workload_id, true));
  // A stop leaves different traces: the table still knows the id and answers false, the state file
  // drops the entry, and the GPU registry keeps its record with an end time.
  EXPECT_EQ(running(outcome->workload_id), false);
  EXPECT_TRUE(state_file().ends_with(R"("workloads":[]})")) << state_file();
  EXPECT_TRUE(kit.host()
                  .service_or_default<gpu::GpuWorkloadRegistry>()
                  ->find(outcome->workload_id)
                  ->ended_at);
}

TEST(ProcessRuntimeEngineEnvironment, InheritedThenLaunchEntriesThenVisibleDevices) {
  struct Case {
    const char* name;
    std::vector<std::string> inherited;
    std::vector<std::pair<std::string, std::string>> launch;
    std::string devices;
    std::vector<std::string> expected;
  };
  // Similar names must not slip through: PATHX is not admitted because of PATH, nor HF because of
  // the HF_ names. In the second case the inherited HF_TOKEN=old becomes new, and the launch's
  // device list 7 gives way to 0,1.
  const Case cases[] = {
      {"only the engine's own families are inherited",
       {"PATH=/bin", "HOME=/root", "LD_LIBRARY_PATH=/lib", "CUDA_HOME=/cuda",
        "NVIDIA_DRIVER_CAPABILITIES=all", "NCCL_DEBUG=INFO", "HF_TOKEN=t", "TRANSFORMERS_CACHE=/c",
        "LANG=C.UTF-8", "USER=root", "VLMR_ROLE=worker", "PATHX=1", "HF=1"},
       {},
       "0",
       {"PATH=/bin", "HOME=/root", "LD_LIBRARY_PATH=/lib", "CUDA_HOME=/cuda",
        "NVIDIA_DRIVER_CAPABILITIES=all", "NCCL_DEBUG=INFO", "HF_TOKEN=t", "TRANSFORMERS_CACHE=/c",
        "CUDA_VISIBLE_DEVICES=0"}},
      {"launch entries replace in place, VLMR_ names never pass, the GPU list wins",
       {"PATH=/bin", "HF_TOKEN=old"},
       {{"HF_TOKEN", "new"}, {"VLMR_X", "1"}, {"CUDA_VISIBLE_DEVICES", "7"}, {"MODEL", "a=b"}},
       "0,1",
       {"PATH=/bin", "HF_TOKEN=new", "CUDA_VISIBLE_DEVICES=0,1", "MODEL=a=b"}},
      {"no GPUs: an empty device list, still set", {}, {}, "", {"CUDA_VISIBLE_DEVICES="}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty device list is still written out because CUDA reads an empty CUDA_VISIBLE_DEVICES
    // as no devices, whereas an unset one would expose every GPU on the node.
    ProcessSpawnSpec spawn{"engine", {}, c.launch, c.devices};
    std::vector<std::string> got = engine_process_environment(c.inherited, spawn);
    std::vector<std::string> want = c.expected;
    // The order of entries does not matter, so both sides are sorted. A name that appears twice
    // still fails, as an extra entry.
    std::ranges::sort(got);
    std::ranges::sort(want);
    EXPECT_EQ(got, want);
  }
}

TEST(ProcessRuntimeEngineEnvironment, LaunchEntriesSplitAtTheFirstEqualsSign) {
  // Only the first sign separates name from value, so "B==2" gives the value "=2". "C=" keeps its
  // empty value, while "NOVALUE" has no sign and is dropped.
  EXPECT_EQ(split_env_assignments({"A=1", "B==2", "NOVALUE", "C="}),
            (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"B", "=2"}, {"C", ""}}));
}

TEST_F(ProcessRuntimeEnvironment, EngineSeesOnlyItsFamiliesItsLaunchEntriesAndItsGpus) {
  // These are set in the test process, the parent of the engine, so each could be inherited. Only
  // HF_TOKEN and CUDA_HOME should get through.
  ScopedEnv role("VLMR_ROLE", "worker");
  ScopedEnv token("HF_TOKEN", "hf-secret");
  ScopedEnv cuda("CUDA_HOME", "/usr/local/cuda");
  ScopedEnv lang("LANG", "C.UTF-8");
  ScopedEnv user("USER", "root");
  const std::filesystem::path env_file = kit.dir() / "env";
  const std::uint16_t port = testing::free_loopback_port(SOCK_STREAM);
  EngineLaunchSpec launched =
      spec({"--port", std::to_string(port), "--env-file", env_file.string()}, port,
           std::vector<std::uint64_t>{0, 1});
  // The first two entries are there to lose: the device list 5 is replaced by the launch's GPUs
  // 0,1, and VLMR_X is filtered out even though the launch itself asks for it.
  launched.env = {"CUDA_VISIBLE_DEVICES=5", "VLMR_X=1", "MODEL_ID=org/a"};

  const EngineLaunchResult outcome = launch(std::move(launched));

  ASSERT_TRUE(outcome) << outcome.error().failure.message;
  std::map<std::string, std::string> seen;
  std::istringstream lines(testing::read_text(env_file));
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first equals sign, so values may contain more of them. A line without one,
    // such as the rest of a multi-line value, is kept as a name with an empty value.
    const std::size_t eq = line.find('=');
    seen[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
  }
  // Covers the digest variable as well, which the fixture sets in the parent for every launch.
  for (const auto& [name, value] : seen) EXPECT_FALSE(name.starts_with("VLMR_")) << name;
  EXPECT_EQ(seen["PATH"], std::getenv("PATH"));
  EXPECT_EQ(seen["HF_TOKEN"], "hf-secret");
  EXPECT_EQ(seen["CUDA_HOME"], "/usr/local/cuda");
  EXPECT_EQ(seen["MODEL_ID"], "org/a");
  EXPECT_EQ(seen["CUDA_VISIBLE_DEVICES"], "0,1");
  EXPECT_FALSE(seen.contains("LANG"));
  EXPECT_FALSE(seen.contains("USER"));
}

TEST_F(ProcessRuntimeExit, AnUnexpectedEndIsReportedOnceAndAStopNever) {
  const EngineLaunchOutcome killed = launch_healthy();
  const EngineLaunchOutcome stopped = launch_healthy();
  const pid_t pid = pid_of_workload(killed.workload_id);

  // The stop comes before the kill, and both engines share one host. Any event wrongly sent for
  // the stop would join the other in the list below and break the count of one.
  kit.rt().block_on(stop_process_workload(kit.host_ptr(), stopped.workload_id, true));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);

  const std::vector<json::OJson> events = container_events(2s);
  ASSERT_EQ(events.size(), 1u);
  json::OJson die = json::OJson::object();
  die["nodeId"] = "n1";
  die["event"] = "die";
  die["containerId"] = killed.workload_id;
  // The name repeats the workload id; the launch name "infer-llama" does not appear in the event.
  die["containerName"] = killed.workload_id;
  EXPECT_EQ(events[0], die);
  EXPECT_EQ(running(killed.workload_id), false);
  EXPECT_EQ(running(stopped.workload_id), false);
  EXPECT_TRUE(state_file().ends_with(R"("workloads":[]})")) << state_file();
}

TEST_F(ProcessRuntimeExit, AnEndAfterAReconnectIsReportedToTheNewSession) {
  const EngineLaunchOutcome engine = launch_healthy();
  // The engine was launched under the earlier session, so its end has to go out through the
  // session that is current when it happens.
  kit.reconnect();
  ASSERT_EQ(::kill(pid_of_workload(engine.workload_id), SIGKILL), 0);

  // Takes the very next message without skipping others, so the event has to be the first thing
  // the new session receives.
  const std::optional<core::WsMessage> event = kit.next_message(10s);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, "worker:container_event");
  EXPECT_EQ(event->payload["event"], "die");
  EXPECT_EQ(event->payload["nodeId"], "n1");
  EXPECT_EQ(event->payload["containerId"], engine.workload_id);
}

TEST_F(ProcessRuntimeStop, TermIgnoringEngineIsKilledWithItsGrandchildAfterTheGrace) {
  const std::filesystem::path grandchild_file = kit.dir() / "grandchild.pid";
  // Ignoring SIGTERM forces the stop to go on to SIGKILL, and the grandchild shows whether that
  // reaches the whole group or just the engine.
  const EngineLaunchOutcome engine =
      launch_healthy({"--ignore-term", "--grandchild-pid-file", grandchild_file.string()});
  const pid_t pgid = pid_of_workload(engine.workload_id);
  const std::optional<pid_t> grandchild = testing::pid_in(grandchild_file);
  ASSERT_TRUE(grandchild);
  // Noted before the stop, so the grandchild is killed at the end even if the stop misses it.
  strays.push_back(*grandchild);
  EXPECT_EQ(testing::live_group_members(pgid).size(), 2u);

  const auto started = std::chrono::steady_clock::now();
  kit.rt().block_on(stop_process_workload(kit.host_ptr(), engine.workload_id, true));

  // Ending sooner than the grace would mean the engine was killed without being given its time to
  // exit.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  // Polls because killed processes can take a moment to disappear from the group.
  EXPECT_TRUE(testing::eventually([&] { return testing::live_group_members(pgid).empty(); }, 2s));
  EXPECT_EQ(running(engine.workload_id), false);
  EXPECT_TRUE(container_events(300ms).empty());
}

TEST_F(ProcessRuntimeLaunchFailure, UnhealthyEngineTimesOutAndLeavesNothingRunning) {
  const std::filesystem::path pid_file = kit.dir() / "engine.pid";
  const std::uint16_t port = testing::free_loopback_port(SOCK_STREAM);
  // The engine does answer, but with 503, which must not count as healthy. Its 25 bytes of error
  // output should come back as the log tail.
  EngineLaunchSpec launched = spec({"--port", std::to_string(port), "--status", "503",
                                    "--error-bytes", "25", "--pid-file", pid_file.string()},
                                   port);
  // Long enough for the engine to start, write its output and answer 503 on a loaded machine:
  // the tail and the pid file are only there once it has.
  launched.health_timeout = 3s;

  const EngineLaunchResult outcome = launch(std::move(launched));

  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().failure.message,
            "engine health check timed out; logs (tail): " + offset_lines(25));
  const std::optional<pid_t> pid = testing::pid_in(pid_file);
  ASSERT_TRUE(pid);
  strays.push_back(*pid);
  // Checked without polling: by the time the failed launch returns, its process group must already
  // be gone.
  EXPECT_TRUE(testing::live_group_members(*pid).empty());
  // A failed launch returns no id, so it is rebuilt from the pid file. The answer is nullopt
  // rather than false because the table holds no such entry.
  EXPECT_EQ(running(process_workload_id(*pid)), std::nullopt);
  EXPECT_TRUE(state_file().ends_with(R"("workloads":[]})")) << state_file();
}

TEST_F(ProcessRuntimeLaunchFailure, EarlyExitReportsItsStatusAndOnlyTheLastOutput) {
  const std::uint16_t port = testing::free_loopback_port(SOCK_STREAM);
  // Nothing listens: the health requests fail until the exit is seen. The pause before the exit
  // lets the output pumps drain the pipes.
  EngineLaunchSpec launched =
      spec({"--output-bytes", "300000", "--exit-code", "3", "--exit-after-ms", "500"}, port);

  const EngineLaunchResult outcome = launch(std::move(launched));

  ASSERT_FALSE(outcome);
  const std::string prefix = "engine process exited (exit status: 3); logs (tail): ";
  const std::string& message = outcome.error().failure.message;
  ASSERT_TRUE(message.starts_with(prefix)) << message.substr(0, 200);
  // Of the 300000 bytes printed, the last 262144 are kept, so the tail starts at offset 37856.
  // That is inside the line "000037850", and the message therefore goes on with "850" and a
  // newline.
  EXPECT_EQ(message.size(), prefix.size() + 262144);
  // Compared inside EXPECT_TRUE so that a mismatch prints 40 characters instead of two texts of
  // 256 KiB.
  EXPECT_TRUE(message.substr(prefix.size()) == offset_lines(300000).substr(300000 - 262144))
      << message.substr(prefix.size(), 40);
  EXPECT_TRUE(kit.rt().block_on(census_process_workloads(kit.context())).empty());
}

TEST_F(ProcessRuntimeLaunchFailure, RefusedBeforeAnythingStarts) {
  struct Case {
    const char* name;
    std::optional<std::string> digest;
    std::string command;
    std::string message;  // a prefix for the spawn failure
    std::optional<std::uint8_t> kind;
  };
  // A digest made of blanks counts as missing, but any other value is compared as it stands: one
  // trailing blank is already a mismatch, and the message shows it before the comma.
  const Case cases[] = {
      {"no digest", std::nullopt, testing::fake_process_engine(),
       "VLMR_ENGINE_IMAGE_DIGEST is required for process runtime", std::nullopt},
      {"blank digest", " \t", testing::fake_process_engine(),
       "VLMR_ENGINE_IMAGE_DIGEST is required for process runtime", std::nullopt},
      {"another digest", "sha256:ffff", testing::fake_process_engine(),
       fmt::format("engine mismatch: baked=sha256:ffff, requested={}", kDigest), std::nullopt},
      {"digest with a trailing blank", std::string(kDigest) + " ", testing::fake_process_engine(),
       fmt::format("engine mismatch: baked={} , requested={}", kDigest, kDigest), std::nullopt},
      {"command of blanks", kDigest, " \t ", "process engine command is empty", std::nullopt},
      {"program that does not exist", kDigest, "/nonexistent/engine --serve",
       "spawn engine process: ", 6},
  };
  const std::filesystem::path pid_file = kit.dir() / "engine.pid";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overrides the fixture's digest for the length of one case.
    ScopedEnv digest_env("VLMR_ENGINE_IMAGE_DIGEST", c.digest);
    const std::uint16_t port = testing::free_loopback_port(SOCK_STREAM);
    const EngineLaunchResult outcome = launch(
        spec({"--port", std::to_string(port), "--pid-file", pid_file.string()}, port), c.command);
    ASSERT_FALSE(outcome);
    EXPECT_FALSE(outcome.error().port_conflict);
    const std::string& message = outcome.error().failure.message;
    // Only the spawn failure ends in text from the system, which can vary. It is matched by its
    // prefix, by having something after it, and by its kind.
    if (c.kind) {
      EXPECT_TRUE(message.starts_with(c.message)) << message;
      EXPECT_GT(message.size(), c.message.size()) << "the system error is missing";
      EXPECT_EQ(outcome.error().failure.kind, *c.kind);
    } else {
      EXPECT_EQ(message, c.message);
    }
    // The fake engine writes this file when it runs, so its absence shows that no process was
    // started.
    EXPECT_FALSE(std::filesystem::exists(pid_file));
    EXPECT_TRUE(kit.rt().block_on(census_process_workloads(kit.context())).empty());
  }
}

TEST_F(ProcessRuntimeLaunchFailure, MalformedStateFileRefusesTheLaunch) {
  const std::filesystem::path state = process_state_path(kit.context()->runtime_dir);
  std::filesystem::create_directories(state.parent_path());
  // The JSON breaks off in the middle of an entry, so it cannot be parsed. The launch has to fail
  // on that before it starts a process whose entry it could not record.
  std::ofstream(state) << R"({"supervisor_pid":1,"workloads":[{"workload_id":)";
  const std::filesystem::path pid_file = kit.dir() / "engine.pid";
  const std::uint16_t port = testing::free_loopback_port(SOCK_STREAM);

  const EngineLaunchResult outcome =
      launch(spec({"--port", std::to_string(port), "--pid-file", pid_file.string()}, port));

  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().failure.message.starts_with("parse process state: "))
      << outcome.error().failure.message;
  EXPECT_EQ(outcome.error().failure.kind, 10);
  EXPECT_FALSE(std::filesystem::exists(pid_file));
}

TEST_F(ProcessRuntimeRestart, RunningWorkloadIsLeftAloneAndAnEndedOneRunsAgain) {
  const std::filesystem::path pid_file = kit.dir() / "engine.pid";
  const EngineLaunchOutcome engine = launch_healthy({"--pid-file", pid_file.string()});
  const pid_t first = pid_of_workload(engine.workload_id);
  const std::string state_before = state_file();

  auto again = kit.rt().block_on(
      run_process_runtime_command(kit.host_ptr(), engine.workload_id, kit.context()));
  ASSERT_TRUE(again) << again.error();
  // The same pid and an unchanged state file show that the command did not replace the running
  // engine.
  EXPECT_EQ(testing::pid_in(pid_file), first);
  EXPECT_EQ(state_file(), state_before);

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // Waiting for the event matters: until the end has been noticed, the workload may still count as
  // running, and the next command would leave it alone.
  ASSERT_EQ(container_events(2s).size(), 1u);
  again = kit.rt().block_on(
      run_process_runtime_command(kit.host_ptr(), engine.workload_id, kit.context()));
  ASSERT_TRUE(again) << again.error();

  ASSERT_TRUE(
      testing::eventually([&] { return testing::pid_in(pid_file).value_or(first) != first; }));
  const pid_t second = *testing::pid_in(pid_file);
  // The id still carries the first pid, so the new process cannot be found from it and is noted
  // here for cleanup.
  strays.push_back(second);
  EXPECT_EQ(running(engine.workload_id), true);
  // The restarted entry keeps its workload id while its group id becomes the new pid, so the two
  // numbers differ from now on.
  EXPECT_NE(state_file().find(
                fmt::format(R"("workload_id":"{}","pgid":{},)", engine.workload_id, second)),
            std::string::npos)
      << state_file();

  auto missing =
      kit.rt().block_on(run_process_runtime_command(kit.host_ptr(), "process-0", kit.context()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "process workload not found");
}

TEST_F(ProcessRuntimeCensus, SeesRunningEnginesCommandLinesUntilTheyEnd) {
  const std::uint16_t port = testing::free_loopback_port(SOCK_STREAM);
  EngineLaunchSpec launched = spec({"--port", std::to_string(port)}, port);
  launched.env = {"HF_MODEL=models--Org--Name", "MODE=serve"};
  const EngineLaunchResult outcome = launch(std::move(launched));
  ASSERT_TRUE(outcome) << outcome.error().failure.message;

  // Each engine gives one line: the command, its args and then the launch's own environment
  // entries, joined by blanks. Inherited variables and the GPU list are not part of it.
  EXPECT_EQ(kit.rt().block_on(census_process_workloads(kit.context())),
            (WorkloadCensus{fmt::format("{} --port {} HF_MODEL=models--Org--Name MODE=serve",
                                        testing::fake_process_engine(), port)}));

  ASSERT_EQ(::kill(pid_of_workload(outcome->workload_id), SIGKILL), 0);
  // The event shows that the end has been noticed, so the census that follows does not race with
  // the kill.
  ASSERT_EQ(container_events(2s).size(), 1u);
  EXPECT_TRUE(kit.rt().block_on(census_process_workloads(kit.context())).empty());
}

}  // namespace
}  // namespace velmora::staging

/*
 * Tests the docker commands when workloads are plain processes instead of containers. The fixture
 * selects the process runtime and the fake engine command through environment variables, hosts the
 * module and sends commands as JSON text. The tests follow one workload from launch to removal,
 * then cover waiting for an exit, refused commands and launches that cannot start. Replies are
 * checked together with outside evidence: the pid file the engine writes, the GPU registry, the
 * saved state and the workload table. The environment must be set before the kit is built.
 */
#include "modules/docker/process_commands.hpp"

#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gpu/workloads.hpp"
#include "modules/staging/runtime.hpp"
#include "modules/staging/runtime_state.hpp"
#include "support/module_kit.hpp"
#include "support/process_engines.hpp"
#include "support/test_support.hpp"

namespace velmora::docker {
namespace {

using namespace std::chrono_literals;
using testing::ModuleKit;
using testing::ScopedEnv;

// The docker module of the production catalogue in the process runtime, with the fake engine as
// the node's engine command and the runtime's waits shortened. Workloads left at the end are
// removed.
class ProcessRuntimeCommands : public ::testing::Test {
 protected:
  // The shortened times are provided before contribute(), so that they are in place when the
  // module is added.
  ProcessRuntimeCommands() {
    kit.host().provide(std::make_shared<staging::ProcessRuntimeTimes>(staging::ProcessRuntimeTimes{
        .stop_grace = 300ms, .health_poll = 100ms, .health_request = 1000ms, .exit_poll = 50ms}));
    kit.contribute();
  }
  ~ProcessRuntimeCommands() override {
    // Launched engines are real processes that would outlive a failed test. The kit still exists
    // in the destructor's body, so its runtime can wait for their removal.
    kit.rt().block_on(testing::remove_all_process_workloads(kit.host_ptr()));
  }

  json::OJson run(std::string type, const json::OJson& payload) {
    return kit.command_text(std::move(type), payload.dump());
  }
  // The reply's data, or a text naming the failure that a comparison then shows.
  static json::OJson data_of(const json::OJson& reply) {
    if (!reply.value("success", false)) return json::OJson("failed: " + reply.dump());
    // A success without data gives a null value, which is what the tests compare with for stop,
    // start, restart and remove.
    return reply.value("data", json::OJson());
  }
  static std::string error_of(const json::OJson& reply) {
    return reply.value("error", std::string("<no error>"));
  }
  static json::OJson ref(const std::string& id) { return json::OJson{{"containerId", id}}; }

  // The two variables are declared before the kit, so they are set when it is built and restored
  // only after it is gone.
  ScopedEnv runtime{"VLMR_ENGINE_RUNTIME", "process"};
  ScopedEnv command{"VLMR_PROCESS_ENGINE_COMMAND", testing::fake_process_engine()};
  ModuleKit kit;
};

// The id given at launch stays valid through stop, start and restart, although each new start
// brings a new process. The pid file is how the test tells one process from the next.
TEST_F(ProcessRuntimeCommands, LaunchInspectLogsStopStartRestartRemove) {
  const std::filesystem::path pid_file = kit.dir() / "engine.pid";
  // The input is uneven on purpose: two spaces in the command, a number among the environment
  // values and a text among the GPU ids. The text is dropped, which leaves GPUs 0 and 1.
  json::OJson launch = {{"image", "vllm/vllm-openai:v0.6.0"},
                        {"name", "infer-a"},
                        {"command", "--pid-file " + pid_file.string() + "  --output-bytes 20"},
                        {"env", {{"MODEL", "org/a"}, {"SHARDS", 2}}},
                        {"gpuIds", {0, "x", 1}},
                        {"ports", {{"8000/tcp", 18000}}}};
  const json::OJson launched = run("cmd:docker_launch", launch);
  ASSERT_TRUE(launched.value("success", false)) << launched.dump();
  const std::string id = launched["data"].get<std::string>();
  // The engine writes this file itself some time after the launch is answered, so it has to be
  // waited for.
  ASSERT_TRUE(testing::eventually([&] { return testing::pid_in(pid_file).has_value(); }));
  const pid_t first = *testing::pid_in(pid_file);
  // The id joins the given name and the first process's pid; pid 4321 would give
  // process-infer-a-4321. Later processes do not change it.
  EXPECT_EQ(id, fmt::format("process-infer-a-{}", first));

  const std::optional<gpu::GpuWorkload> held =
      kit.host().service_or_default<gpu::GpuWorkloadRegistry>()->find(id);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->gpus, (std::vector<std::uint32_t>{0, 1}));
  const std::string state =
      testing::read_text(staging::process_state_path(kit.context()->runtime_dir));
  // The saved pgid equals the engine's pid, so the engine leads its own process group. The match
  // stops at "engine": and resumes after its value, which is not compared. Doubled braces are
  // fmt's escape for single ones.
  EXPECT_NE(state.find(fmt::format(R"({{"workload_id":"{}","pgid":{},"host":"127.0.0.1",)"
                                   R"("port":18000,"engine":)",
                                   id, first)),
            std::string::npos)
      << state;
  EXPECT_NE(state.find(R"("engine_image":"vllm/vllm-openai:v0.6.0","gpu_ids":[0,1]})"),
            std::string::npos)
      << state;

  const json::OJson running = {{"id", id}, {"state", {{"running", true}}}};
  const json::OJson ended = {{"id", id}, {"state", {{"running", false}}}};
  EXPECT_EQ(data_of(run("cmd:docker_inspect", ref(id))), running);
  // The 20 bytes requested are two lines of ten, nine digits and a newline, numbered by their
  // offsets 0 and 10. They may arrive after the launch reply, hence the polling.
  EXPECT_TRUE(testing::eventually([&] {
    return data_of(run("cmd:docker_logs", ref(id))) == json::OJson("000000000\n000000010\n");
  })) << run("cmd:docker_logs", ref(id)).dump();

  EXPECT_EQ(data_of(run("cmd:docker_stop", ref(id))), json::OJson());
  EXPECT_EQ(data_of(run("cmd:docker_inspect", ref(id))), ended);
  // Ended by the stop's signal: no exit code to report.
  EXPECT_EQ(data_of(run("cmd:docker_wait_exit", ref(id))), (json::OJson{{"statusCode", nullptr}}));

  EXPECT_EQ(data_of(run("cmd:docker_start", ref(id))), json::OJson());
  EXPECT_EQ(data_of(run("cmd:docker_inspect", ref(id))), running);
  // value_or(first) makes a missing or unreadable pid file count as unchanged, so the wait ends
  // only when a different pid is there.
  ASSERT_TRUE(
      testing::eventually([&] { return testing::pid_in(pid_file).value_or(first) != first; }));
  const pid_t second = *testing::pid_in(pid_file);

  EXPECT_EQ(data_of(run("cmd:docker_restart", ref(id))), json::OJson());
  EXPECT_EQ(data_of(run("cmd:docker_inspect", ref(id))), running);
  ASSERT_TRUE(
      testing::eventually([&] { return testing::pid_in(pid_file).value_or(second) != second; }));
  EXPECT_FALSE(testing::process_alive(second)) << "the restart left the previous engine running";

  // Noted before the removal, so that the process can be checked once the workload is gone.
  const pid_t third = *testing::pid_in(pid_file);
  EXPECT_EQ(data_of(run("cmd:docker_remove", ref(id))), json::OJson());
  EXPECT_EQ(error_of(run("cmd:docker_inspect", ref(id))), "process workload not found");
  EXPECT_FALSE(testing::process_alive(third));
  // The saved state must forget the workload too, not only the table in memory.
  EXPECT_EQ(testing::read_text(staging::process_state_path(kit.context()->runtime_dir)).find(id),
            std::string::npos);
}

// Two workloads are compared: one that exits with code 4 after 200 ms, and one that keeps running
// past the time allowed for waiting.
TEST_F(ProcessRuntimeCommands, WaitExitReportsTheExitCodeOrTimesOut) {
  const json::OJson exits =
      run("cmd:docker_launch", {{"image", "i"}, {"command", "--exit-code 4 --exit-after-ms 200"}});
  ASSERT_TRUE(exits.value("success", false)) << exits.dump();
  const json::OJson stays = run("cmd:docker_launch", {{"image", "i"}});
  ASSERT_TRUE(stays.value("success", false)) << stays.dump();
  // Without a name in the launch, the id uses "engine" in its place.
  EXPECT_TRUE(exits["data"].get<std::string>().starts_with("process-engine-"));

  json::OJson wait = ref(exits["data"].get<std::string>());
  wait["timeoutMs"] = 5000;
  EXPECT_EQ(data_of(run("cmd:docker_wait_exit", wait)), (json::OJson{{"statusCode", 4}}));

  wait = ref(stays["data"].get<std::string>());
  wait["timeoutMs"] = 300;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(run("cmd:docker_wait_exit", wait)), "process wait timed out");
  // Only the lower bound is checked: the wait must not give up early, while a loaded machine may
  // take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  // Running out of time ends the wait, not the workload.
  EXPECT_EQ(data_of(run("cmd:docker_inspect", ref(stays["data"].get<std::string>())))["state"],
            (json::OJson{{"running", true}}));
}

TEST_F(ProcessRuntimeCommands, RefusesWhatItCannotRun) {
  struct Case {
    const char* type;
    const char* payload;
    const char* error;
  };
  // The case with "soon" names an unknown workload and still gets the payload error, so the
  // payload is checked before the workload is looked up. A containerId of the wrong type is
  // reported like a missing one.
  const Case cases[] = {
      {"cmd:docker_start", R"({"containerId":"process-none-1"})", "process workload not found"},
      {"cmd:docker_restart", R"({"containerId":"process-none-1"})", "process workload not found"},
      {"cmd:docker_stop", R"({"containerId":"process-none-1"})", "process workload not found"},
      {"cmd:docker_remove", R"({"containerId":"process-none-1"})", "process workload not found"},
      {"cmd:docker_inspect", R"({"containerId":"process-none-1"})", "process workload not found"},
      {"cmd:docker_logs", R"({"containerId":"process-none-1","tail":10})",
       "process workload not found"},
      {"cmd:docker_wait_exit", R"({"containerId":"process-none-1","timeoutMs":10})",
       "process workload not found"},
      {"cmd:docker_wait_exit", R"({"containerId":"process-none-1","timeoutMs":"soon"})",
       "bad payload: timeoutMs must be an unsigned integer of milliseconds"},
      {"cmd:docker_stop", R"({})", "bad payload: containerId is required"},
      {"cmd:docker_inspect", R"({"containerId":7})", "bad payload: containerId is required"},
      {"cmd:docker_launch", R"({"name":"a"})", "bad payload: image is required"},
      {"cmd:docker_pause", R"({"containerId":"process-none-1"})",
       "capability unavailable: process runtime has no equivalent for cmd:docker_pause"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.payload);
    if (std::string_view(c.type) == "cmd:docker_pause") {
      // Not one of the module's commands, so the dispatch never hands it over: ask directly.
      auto handled = kit.rt().block_on(
          process_runtime_command(c.type, json::parse(c.payload).value(), kit.context()));
      ASSERT_FALSE(handled);
      EXPECT_EQ(handled.error().to_string(), c.error);
      continue;
    }
    const json::OJson reply = kit.command_text(c.type, c.payload);
    // The default is true, so a reply without a success field fails the check as well.
    EXPECT_EQ(reply.value("success", true), false);
    EXPECT_EQ(error_of(reply), c.error);
  }
}

TEST_F(ProcessRuntimeCommands, LaunchNeedsAnEngineCommandThatStarts) {
  struct Case {
    std::optional<std::string> command;
    const char* error;  // a prefix for the spawn failure
  };
  // An unset command and one of only blanks have different errors. The third passes both checks
  // and fails when the process is started; its error ends in text from the system, so only the
  // start is compared.
  const Case cases[] = {
      {std::nullopt, "VLMR_PROCESS_ENGINE_COMMAND is required for process runtime"},
      {" \t ", "process command is empty"},
      {"/nonexistent/engine --serve", "spawn engine process: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.value_or("<unset>"));
    // Overrides the fixture's value for this pass and puts it back at the end; nullopt stands for
    // an unset variable.
    ScopedEnv command_env("VLMR_PROCESS_ENGINE_COMMAND", c.command);
    const json::OJson reply = run("cmd:docker_launch", {{"image", "i"}});
    EXPECT_EQ(reply.value("success", true), false);
    EXPECT_TRUE(error_of(reply).starts_with(c.error)) << error_of(reply);
  }
  // A failed launch must not leave an entry behind, or later commands would find a workload that
  // has no process.
  const auto table = kit.host().service_or_default<staging::ProcessWorkloadTable>();
  EXPECT_TRUE(table->workloads.empty());
}

}  // namespace
}  // namespace velmora::docker

// A worker in the process runtime takes over the engine state file an earlier worker left in its
// runtime directory, ending the engine groups listed there, before the controller asks anything.
// The run takes the node lock at its fixed path and puts back what it found there.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/test_controller.hpp"
#include "support/test_support.hpp"
#include "run/worker_run.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;

// Kills the process (or group) when a test ends before it was reaped.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// An engine group left by an earlier worker: a session leader that ignores SIGTERM.
pid_t start_stubborn_group() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::signal(SIGTERM, SIG_IGN);
    ::execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

TEST(ProcessReapRun, AStartingWorkerEndsTheEnginesOfAnEarlierOne) {
  NodeLockFile lock;
  TempDir dir;
  TestController controller(dir / "controller");
  const fs::path run_dir = dir / "run";
  const fs::path state = run_dir / "process-workloads.json";
  const std::vector<std::string> env = worker_env(
      dir.path(), {"VLMR_ENGINE_RUNTIME=process", "VLMR_PROCESS_ENGINE_COMMAND=/bin/sleep 1000"});

  Child group;
  const fs::path log = dir / "worker.log";
  RunningWorker worker;
  const std::string started = start_enrolled_worker(controller, env, log, worker, [&] {
    group.pid = start_stubborn_group();
    ASSERT_GT(group.pid, 0);
    ASSERT_TRUE(eventually([&] { return ::getpgid(group.pid) == group.pid; }));
    fs::create_directories(run_dir);
    write_text(state,
               fmt::format(R"({{"supervisor_pid":1,"supervisor_instance_token":"1:1","workloads":[)"
                           R"({{"workload_id":"process-{0}","pgid":{0},"host":"127.0.0.1",)"
                           R"("port":8000,"engine":"vllm","engine_image":"img","gpu_ids":[0]}}]}})",
                           group.pid));
  });
  ASSERT_EQ(started, "");
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  int status = 0;
  ASSERT_TRUE(eventually([&] { return ::waitpid(group.pid, &status, WNOHANG) == group.pid; }, 10s))
      << read_text(log);
  group.pid = -1;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_TRUE(eventually(
      [&] {
        const OJson file = OJson::parse(read_text(state), nullptr, false);
        return file.is_object() && file.value("workloads", OJson()) == OJson::array();
      },
      10s))
      << read_text(state) << "\n"
      << read_text(log);
  const OJson file = OJson::parse(read_text(state));
  EXPECT_EQ(file["supervisor_pid"], worker.pid) << file.dump();
  EXPECT_TRUE(file["supervisor_instance_token"].get<std::string>().starts_with(
      std::to_string(worker.pid) + ":"))
      << file.dump();

  const int stopped = stop_tied_child(std::exchange(worker.pid, -1));
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << stopped << "\n" << read_text(log);
}

}  // namespace
}  // namespace velmora::testing

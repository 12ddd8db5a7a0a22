// The end of a controller session while work hangs, against the real executable: a `docker` that
// never answers under an app apply (work the node owns), an LED program that never ends and a
// FIFO planted as a model's "refs/main" (work the session owns). The worker must register again
// on the next connection without waiting for any of them, and end on SIGTERM whatever still runs.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/test_controller.hpp"
#include "run/worker_run.hpp"
#include "support/hub_repos.hpp"
#include "support/process_engines.hpp"
#include "support/test_support.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// A program that records its pid in `pids` (one line per start) and then never ends.
void write_hanging_program(const fs::path& path, const fs::path& pids) {
  write_text(path, "#!/bin/sh\necho $$ >> '" + pids.string() + "'\nexec sleep 600\n");
  fs::permissions(path, fs::perms::owner_all);
}

std::vector<pid_t> recorded_pids(const fs::path& pids) {
  std::vector<pid_t> out;
  std::ifstream in(pids);
  for (pid_t pid = 0; in >> pid;) out.push_back(pid);
  return out;
}

long long ms_since(Clock::time_point from) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
}

TEST(SessionEndRun, HungWorkHoldsNeitherTheNextSessionNorTheStop) {
  NodeLockFile lock;
  TempDir dir;
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  // Every docker call hangs: the apply begins with "image inspect" and stays there.
  write_hanging_program(bin / "docker", dir / "docker.pids");
  write_hanging_program(dir / "led-program", dir / "led.pids");
  write_text(dir / "manifest.json",
             OJson{{"image", "registry.example/app:1"},
                   {"dataRoot", (dir / "data").string()},
                   {"ledBinary", (dir / "led-program").string()}}
                 .dump());
  // A model folder whose "refs/main" is a FIFO nobody writes.
  const fs::path repo = write_hub_repo(dir / "downloads", "org/tiny",
                                       {{"config.json", R"({"hidden_size":8})"}});
  fs::remove(repo / "refs" / "main");
  ASSERT_EQ(::mkfifo((repo / "refs" / "main").c_str(), 0600), 0);

  TestController controller(dir / "controller");
  RunningWorker worker;
  const std::vector<std::string> env = worker_env(
      dir.path(), {"PATH=" + bin.string() + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:"
                                            "/sbin:/bin"});
  ASSERT_EQ(start_enrolled_worker(controller, env, dir / "worker.log", worker), "");
  // A boot empties the runtime directory: the worker makes it again, private, at its start.
  std::error_code ec;
  EXPECT_EQ(fs::status(dir / "run", ec).permissions() & fs::perms::all, fs::perms::owner_all);

  // The probe reads the FIFO's kind, not its content: it is answered at once.
  const OJson probed = command_reply(controller, worker, "cmd:probe_model_folder",
                                     {{"path", repo.string()}});
  EXPECT_FALSE(probed.contains("missing")) << probed.dump();

  controller.ws_command(0, "cmd:host_apply");
  controller.ws_command(0, "cmd:host_led", {{"args", OJson::array({"on"})}});
  ASSERT_TRUE(eventually([&] { return !recorded_pids(dir / "docker.pids").empty(); },
                         std::chrono::seconds(30)))
      << read_text(worker.log);
  ASSERT_TRUE(eventually([&] { return !recorded_pids(dir / "led.pids").empty(); },
                         std::chrono::seconds(30)))
      << read_text(worker.log);
  const pid_t docker = recorded_pids(dir / "docker.pids").front();
  const pid_t led = recorded_pids(dir / "led.pids").front();

  const Clock::time_point dropped = Clock::now();
  controller.ws_close(0, 1000, "controller restart");
  ASSERT_TRUE(controller.wait_ws_type(1, "worker:register", std::chrono::seconds(60)))
      << read_text(worker.log);
  const long long reconnect_ms = ms_since(dropped);
  // The LED program belonged to the session that ended; the apply belongs to the node and is
  // still waiting for its docker call.
  EXPECT_TRUE(eventually([&] { return !process_alive(led); })) << "the LED program outlived the session";
  EXPECT_TRUE(process_alive(docker)) << "the apply was cut with its session";

  const Clock::time_point signalled = Clock::now();
  ASSERT_EQ(::kill(worker.pid, SIGTERM), 0);
  int status = -1;
  ASSERT_TRUE(eventually([&] { return ::waitpid(worker.pid, &status, WNOHANG) == worker.pid; },
                         std::chrono::seconds(60)))
      << read_text(worker.log);
  const long long stop_ms = ms_since(signalled);
  worker.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n"
                                                             << read_text(worker.log);
  EXPECT_TRUE(eventually([&] { return !process_alive(docker); })) << "docker outlived the worker";
  std::printf("[ figures  ] dropped connection -> next worker:register: %lld ms (module grace 5000 ms "
              "+ reconnect delay 1000 ms); SIGTERM -> exit with a hung docker call: %lld ms\n",
              reconnect_ms, stop_ms);
}

}  // namespace
}  // namespace velmora::testing

// What the tests that run the worker executable share: its fixed node lock path, kept as the
// test found it, its command line with nothing of this machine's environment, and a worker
// enrolled with the test controller and running.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/test_controller.hpp"
#include "lib.hpp"
#include "modules/selfupdate/marker.hpp"
#include "support/test_support.hpp"

namespace velmora::testing {

inline const std::filesystem::path kNodeLockPath = "/run/lock/gpu-velmora-worker.lock";

// Keeps the node lock file as the test found it.
class NodeLockFile {
 public:
  NodeLockFile() {
    std::error_code ec;
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(kNodeLockPath, ec))) {
      saved_ = read_text(kNodeLockPath);
    }
    std::filesystem::remove_all(kNodeLockPath, ec);
  }
  ~NodeLockFile() {
    std::error_code ec;
    std::filesystem::remove_all(kNodeLockPath, ec);
    if (saved_) write_text(kNodeLockPath, *saved_);
  }
  NodeLockFile(const NodeLockFile&) = delete;
  NodeLockFile& operator=(const NodeLockFile&) = delete;

 private:
  std::optional<std::string> saved_;
};

// The worker executable (or another build of it at `exe`) under `env -i`: nothing of this
// machine's environment reaches it but the variables given.
inline std::vector<std::string> worker_command(const std::vector<std::string>& env,
                                               const std::vector<std::string>& args,
                                               const std::string& exe = worker_exe()) {
  std::vector<std::string> argv = {"/usr/bin/env", "-i"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(exe);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The environment of a worker whose state all lies in `dir`: identity, manifest, runtime
// directory ("run") and model cache ("model-cache") there, free ports of its own, no data gateway
// and no container engine; `extra` comes last, so a variable given there wins.
inline std::vector<std::string> worker_env(const std::filesystem::path& dir,
                                           const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env = {
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "HOME=" + dir.string(),
      "VLMR_IDENTITY_DIR=" + (dir / "identity").string(),
      "VLMR_MACHINE_ID_FILE=" + (dir / "machine-id").string(),
      "VLMR_MANIFEST_PATH=" + (dir / "manifest.json").string(),
      "VLMR_RUNTIME_DIR=" + (dir / "run").string(),
      "VLMR_WORKER_HEALTH_PORT=" + std::to_string(free_loopback_port(SOCK_STREAM)),
      "VLMR_DISCOVERY_PORT=" + std::to_string(free_loopback_port(SOCK_DGRAM)),
      "VLMR_MODEL_TRANSFER_PORT=" + std::to_string(free_loopback_port(SOCK_STREAM)),
      "VLMR_DATA_GATEWAY=off",
      "DOCKER_HOST=unix://" + (dir / "no-engine.sock").string(),
      "VLMR_CACHE_HOST_PATH=" + (dir / "model-cache").string(),
      "SPDLOG_LEVEL=info",
  };
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The builds A and a later B of the worker that the self-update tests install over each other
// (cmake/test_update.cmake): made only where minisign was found at configure time.
#ifdef VLMR_TEST_UPDATE_BUILDS_MADE
inline constexpr bool kUpdateBuildsMade = true;
inline const std::filesystem::path kUpdateBuilds = build_paths::test_update_dir();
inline const std::string kBuildA = VLMR_TEST_UPDATE_BUILD_A;
inline const std::string kBuildB = VLMR_TEST_UPDATE_BUILD_B;
#else
inline constexpr bool kUpdateBuildsMade = false;
inline const std::filesystem::path kUpdateBuilds;
inline const std::string kBuildA;
inline const std::string kBuildB;
#endif
#define VLMR_REQUIRE_UPDATE_BUILDS() \
  if (!kUpdateBuildsMade)            \
  GTEST_SKIP() << "no self-update test builds: /usr/bin/minisign was missing at configure time"

inline std::filesystem::path build_a() { return kUpdateBuilds / "A" / "gpu-velmora-worker"; }
inline std::filesystem::path build_b() { return kUpdateBuilds / "B" / "gpu-velmora-worker"; }

inline const std::filesystem::path kMarkerPath(update::kUpdateMarkerPath);

inline std::string digest_of(const std::filesystem::path& path) {
  auto digest = core::sha256_file_hex(path);
  return digest ? *digest : "cannot hash " + path.string() + ": " + digest.error().to_string();
}

// Keeps the update marker (and its directory) as the test found it.
class UpdateMarkerFile {
 public:
  UpdateMarkerFile() {
    std::error_code ec;
    dir_existed_ = std::filesystem::exists(kMarkerPath.parent_path(), ec);
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(kMarkerPath, ec))) {
      saved_ = read_text(kMarkerPath);
    }
    std::filesystem::remove_all(kMarkerPath, ec);
  }
  ~UpdateMarkerFile() {
    std::error_code ec;
    if (!dir_existed_) {
      std::filesystem::remove_all(kMarkerPath.parent_path(), ec);
      return;
    }
    std::filesystem::remove_all(kMarkerPath, ec);
    if (saved_) {
      write_text(kMarkerPath, *saved_);
      std::filesystem::permissions(
          kMarkerPath, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
          ec);
    }
  }
  UpdateMarkerFile(const UpdateMarkerFile&) = delete;
  UpdateMarkerFile& operator=(const UpdateMarkerFile&) = delete;

 private:
  bool dir_existed_ = false;
  std::optional<std::string> saved_;
};

// The marker as JSON; null when there is none or it does not parse.
inline nlohmann::ordered_json read_marker() {
  std::error_code ec;
  if (!std::filesystem::exists(kMarkerPath, ec)) return nullptr;
  nlohmann::ordered_json marker =
      nlohmann::ordered_json::parse(read_text(kMarkerPath), nullptr, false);
  return marker.is_discarded() ? nlohmann::ordered_json(nullptr) : marker;
}

inline bool exited_with(int status, int code) {
  return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

inline bool log_has(const std::filesystem::path& log, std::string_view text) {
  return read_text(log).find(text) != std::string::npos;
}

// A worker started by start_enrolled_worker; killed (with its process group) when the test ends
// before it stopped it.
struct RunningWorker {
  pid_t pid = -1;
  std::filesystem::path log;

  RunningWorker() = default;
  RunningWorker(const RunningWorker&) = delete;
  RunningWorker& operator=(const RunningWorker&) = delete;
  ~RunningWorker() {
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Enrolls a worker of `env` with `controller`, calls `before_run` (state an earlier run would
// have left), then starts "run" with its output in `log` and waits until it has registered on
// the controller's first connection. Empty on success, else what went wrong (with the log).
inline std::string start_enrolled_worker(TestController& controller,
                                         const std::vector<std::string>& env,
                                         const std::filesystem::path& log, RunningWorker& worker,
                                         const std::function<void()>& before_run = {}) {
  const ProcessResult enrolled = run_process(
      worker_command(env, {"enroll", "--controller", controller.url(), "--token-stdin"}),
      {.stdin_text = controller.token() + "\n"});
  if (enrolled.status != 0) return "enroll failed: " + enrolled.err;
  if (before_run) before_run();
  worker.log = log;
  worker.pid = spawn_tied_child(worker_command(env, {"run"}), log.string());
  if (worker.pid <= 0) return "the worker did not start";
  if (!controller.wait_ws_type(0, "worker:gpu_inventory", std::chrono::seconds(30))) {
    return "no worker:gpu_inventory:\n" + read_text(log);
  }
  return {};
}

// The reply to a command sent on the controller's first connection, or, when none comes within
// 30 s, {"missing": the worker's log}.
inline nlohmann::ordered_json command_reply(TestController& controller, const RunningWorker& worker,
                                            std::string_view type,
                                            const nlohmann::ordered_json& payload) {
  const std::string id = controller.ws_command(0, type, payload);
  std::optional<nlohmann::ordered_json> reply =
      controller.wait_ws_reply(0, id, std::chrono::seconds(30));
  if (!reply) return nlohmann::ordered_json{{"missing", read_text(worker.log)}};
  return *reply;
}

}  // namespace velmora::testing

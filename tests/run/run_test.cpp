// The `run` subcommand as a process: the node lock at its fixed path, signals, the health answer
// of the real daemon, enrollment through the self-enroll file, the controller session against the
// test controller's WebSocket endpoint, and the hand-over claim. Every test here uses
// "/run/lock/gpu-velmora-worker.lock" and puts back what it found there.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_engine.hpp"
#include "fakes/test_controller.hpp"
#include "fakes/udp_announcer.hpp"
#include "fakes/unix_sockets.hpp"
#include "handover/store.hpp"
#include "identity.hpp"
#include "lib.hpp"
#include "support/containerd_peer.hpp"
#include "support/engine_peers.hpp"
#include "support/hub_repos.hpp"
#include "support/nfs_peer.hpp"
#include "support/nginx_peer.hpp"
#include "support/test_support.hpp"
#include "util/fs.hpp"
#include "util/proc.hpp"
#include "util/text.hpp"
#include "xid_journal.hpp"

extern char** environ;

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;
using testing::always_reply;
using testing::announce_datagram;
using testing::AnnounceReply;
using testing::AnnounceSpec;
using testing::UdpAnnouncer;

const fs::path kLockPath = "/run/lock/gpu-velmora-worker.lock";
constexpr std::string_view kWorkerBody = R"({"status":"healthy","mode":"worker"})";
constexpr std::string_view kAwaitingBody = R"({"status":"healthy","mode":"awaiting_enrollment"})";
constexpr std::string_view kExplicitTokenBody =
    R"({"status":"healthy","mode":"awaiting_enrollment","detail":"explicit_token_required"})";
constexpr std::string_view kAmbiguousBody =
    R"({"status":"healthy","mode":"awaiting_enrollment","detail":"ambiguous_controllers",)"
    R"("controller_count":2})";

std::string health_answer(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// The command line's own report: the line of standard error that begins with "[worker] " (log
// lines interleave with it).
std::string worker_line(const std::string& err) {
  std::istringstream lines(err);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("[worker] ")) return line + "\n";
  }
  return {};
}

// Sends `request`, ends the sending side and reads the answer until the worker closes.
std::optional<std::string> ask_health(std::uint16_t port, std::string_view request) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::nullopt;
  if (!request.empty()) ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  ::shutdown(fd.get(), SHUT_WR);
  std::string out;
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 3000) <= 0) return std::nullopt;
    char buf[512];
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// A fresh directory beside the node lock, on the lock's own file system (the lock's folder may be
// a file system of its own, as /run/lock is on a stock host), removed with its content on
// destruction.
class DirBesideLock {
 public:
  DirBesideLock() {
    std::string name = (kLockPath.parent_path() / "vlmr-test-XXXXXX").string();
    if (::mkdtemp(name.data()) != nullptr) path_ = name;
  }
  ~DirBesideLock() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  DirBesideLock(const DirBesideLock&) = delete;
  DirBesideLock& operator=(const DirBesideLock&) = delete;
  // Empty when it could not be made.
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The worker executable running in the background, its standard error going to a file.
class Daemon {
 public:
  Daemon(const fs::path& log_path, const Env& env_changes) : log_path_(log_path) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      const auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env_changes) {
      if (v) {
        env[k] = *v;
      } else {
        env.erase(k);
      }
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = worker_exe();
    std::string sub = "run";
    std::vector<char*> argv = {exe.data(), sub.data(), nullptr};
    const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(log_fd, 2);
      ::execve(exe.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(log_fd);
    ::close(null_fd);
  }
  ~Daemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return pid_; }
  std::string log() const { return read_text(log_path_); }
  bool wait_for_log(std::string_view text, std::chrono::milliseconds limit = 10s) const {
    return eventually([&] { return log().find(text) != std::string::npos; }, limit);
  }
  void signal(int sig) const { ::kill(pid_, sig); }
  // Exit status, 128 + signal number, or nullopt while it still runs after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = 10s) {
    int status = 0;
    std::optional<int> result;
    eventually(
        [&] {
          const pid_t r = ::waitpid(pid_, &status, WNOHANG);
          if (r != pid_) return false;
          result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          pid_ = -1;
          return true;
        },
        limit);
    return result;
  }

 private:
  fs::path log_path_;
  pid_t pid_ = -1;
};

class RunCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(kLockPath, ec))) saved_lock_ = read_text(kLockPath);
    remove_lock_file();
    health_port_ = free_loopback_port(SOCK_STREAM);
    discovery_port_ = free_loopback_port(SOCK_DGRAM);
    model_transfer_port_ = free_loopback_port(SOCK_STREAM);
  }
  void TearDown() override {
    remove_lock_file();
    if (saved_lock_) {
      write_text(kLockPath, *saved_lock_);
      ::chmod(kLockPath.c_str(), 0644);
    }
  }
  static void remove_lock_file() {
    std::error_code ec;
    fs::remove_all(kLockPath, ec);
  }

  // A node with everything in the test's directory and nothing configured.
  Env env() const {
    return {
        {"VLMR_IDENTITY_DIR", (dir_ / "identity").string()},
        {"VLMR_MACHINE_ID_FILE", (dir_ / "machine-id").string()},
        {"VLMR_MANIFEST_PATH", (dir_ / "manifest.json").string()},
        {"VLMR_RUNTIME_DIR", (dir_ / "run").string()},
        {"HOME", dir_.path().string()},
        {"VLMR_WORKER_HEALTH_PORT", std::to_string(health_port_)},
        {"VLMR_HEALTH_BIND", std::nullopt},
        {"VLMR_CONTROLLER_URLS", std::nullopt},
        {"VLMR_SELF_ENROLL_FILE", std::nullopt},
        {"DISCOVERY_ENABLED", std::nullopt},
        {"VLMR_DISCOVERY_PORT", std::to_string(discovery_port_)},
        // Test binaries run side by side: none may take the model-transfer listener's 8301.
        {"VLMR_MODEL_TRANSFER_PORT", std::to_string(model_transfer_port_)},
        {"VLMR_CLUSTER", std::nullopt},
        {"NODE_DISPLAY_NAME", std::nullopt},
        {"NODE_ID", std::nullopt},
        {"NOTIFY_SOCKET", std::nullopt},
        {"INVOCATION_ID", std::nullopt},
        {"VLMR_HANDOVER_GENERATION", std::nullopt},
        {"VLMR_HANDOVER_TOKEN", std::nullopt},
        {"VLMR_HANDOVER_GATEWAY_PORT", std::nullopt},
        {"VLMR_HANDOVER_OLD_PID", std::nullopt},
        {"SPDLOG_LEVEL", "info"},
        {"VLMR_LOG_FORMAT", std::nullopt},
        // No Engine and nothing of the host's set-up leaks into what the worker registers.
        {"DOCKER_HOST", "unix://" + (dir_ / "no-engine.sock").string()},
        {"VLMR_DATA_HOST", std::nullopt},
        {"VLMR_DATA_GATEWAY", std::nullopt},
        {"VLMR_FAT_IMAGE_DIGEST", std::nullopt},
        {"VLMR_ENGINE_IMAGE_DIGEST", std::nullopt},
        {"VLMR_ENGINE_RUNTIME", std::nullopt},
        {"VLMR_PROCESS_ENGINE_COMMAND", std::nullopt},
        {"NODE_LABELS", std::nullopt},
        {"LD_LIBRARY_PATH", std::nullopt},
        {"FAKE_NVML_SCENARIO", std::nullopt},
        // The default model cache root would otherwise be created under /var/lib.
        {"VLMR_CACHE_HOST_PATH", (dir_ / "model-cache").string()},
        {"HF_HOME", std::nullopt},
        {"VLMR_MODELS_SHARED_PATH", std::nullopt},
    };
  }

  // An enrolled node: the identity as enrollment stores it.
  void enroll() {
    link::EnrollResponse response{
        .worker_id = "w-7f3a",
        .org_id = "org-1",
        .role = "worker",
        .certificate = "-----BEGIN CERTIFICATE-----\nMA==\n-----END CERTIFICATE-----\n",
        .ca = "-----BEGIN CERTIFICATE-----\nMA==\n-----END CERTIFICATE-----\n",
        .spki_pin = std::string(43, 'P'),
        .not_after = "2099-01-01T00:00:00Z"};
    auto stored =
        link::persist_identity(dir_ / "identity", "127.0.0.1", 8443, response,
                               "-----BEGIN PRIVATE KEY-----\nMA==\n-----END PRIVATE KEY-----\n");
    ASSERT_TRUE(stored) << stored.error().to_string();
  }

  std::unique_ptr<Daemon> start(const Env& e, const std::string& name = "worker") {
    return std::make_unique<Daemon>(dir_ / (name + ".log"), e);
  }

  static bool lock_is_free() {
    util::UniqueFd fd(::open(kLockPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
  }

  TempDir dir_;
  std::uint16_t health_port_ = 0;
  // Where this test's worker looks for controllers; nobody answers there unless a test says so.
  std::uint16_t discovery_port_ = 0;
  std::uint16_t model_transfer_port_ = 0;
  std::optional<std::string> saved_lock_;
};

TEST_F(RunCommand, EnrolledWorkerServesHealthRefusesASecondRunAndStopsOnEitherSignal) {
  enroll();

  for (int sig : {SIGTERM, SIGINT}) {
    auto daemon = start(env());
    ASSERT_TRUE(daemon->wait_for_log("health endpoint listening")) << daemon->log();
    // Nobody answers at the identity's controller address: the loop keeps trying.
    ASSERT_TRUE(daemon->wait_for_log("connecting")) << daemon->log();
    ASSERT_TRUE(daemon->wait_for_log("connection error")) << daemon->log();
    EXPECT_EQ(read_text(kLockPath), std::to_string(daemon->pid()) + "\n");
    EXPECT_EQ(mode_of(kLockPath), 0644u);
    for (std::string_view request :
         {"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", "not http at all\n"}) {
      EXPECT_EQ(ask_health(health_port_, request), health_answer(kWorkerBody)) << request;
    }

    Env second_env = env();
    second_env["VLMR_WORKER_HEALTH_PORT"] = std::to_string(free_loopback_port(SOCK_STREAM));
    auto second = run_worker({"run"}, {.env = second_env});
    EXPECT_EQ(second.status, 75);
    EXPECT_EQ(worker_line(second.err),
              "[worker] another gpu-velmora-worker process is already running (node lock: "
              "/run/lock/gpu-velmora-worker.lock)\n");
    EXPECT_EQ(read_text(kLockPath), std::to_string(daemon->pid()) + "\n");

    daemon->signal(sig);
    EXPECT_EQ(daemon->wait(), 0) << daemon->log();
    EXPECT_NE(daemon->log().find("shutting down"), std::string::npos) << daemon->log();
    EXPECT_TRUE(lock_is_free());
  }
}

TEST_F(RunCommand, LockFilesThatAreNotOursAreRefusedAndLeftUntouched) {
  // A hard link cannot cross file systems.
  const DirBesideLock beside;
  ASSERT_FALSE(beside.path().empty()) << "cannot make a directory in " << kLockPath.parent_path();
  const fs::path aside = beside.path() / "aside";
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"hard link",
       [&] {
         write_text(aside, "4242\n");
         ::chmod(aside.c_str(), 0600);
         ASSERT_EQ(::link(aside.c_str(), kLockPath.c_str()), 0);
       },
       "lock inode must have exactly one filesystem link"},
      {"foreign owner",
       [&] {
         write_text(kLockPath, "4242\n");
         ::chmod(kLockPath.c_str(), 0600);
         ASSERT_EQ(::chown(kLockPath.c_str(), 12345, 12345), 0);
       },
       "lock inode must be owned by root or the current user"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(kLockPath.c_str(), 0600), 0); },
       "lock inode is not a regular file"},
      {"symbolic link",
       [&] {
         write_text(aside, "4242\n");
         ::chmod(aside.c_str(), 0600);
         fs::create_symlink(aside, kLockPath);
       },
       "Too many levels of symbolic links (os error 40)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_lock_file();
    fs::remove(aside);
    c.setup();
    // Without its lock file the worker would run, not be refused.
    if (HasFatalFailure()) return;
    const mode_t mode_before = mode_of(kLockPath);
    const bool is_link = fs::is_symlink(kLockPath);

    auto r = run_worker({"run"}, {.env = env()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(worker_line(r.err),
              "[worker] cannot acquire the gpu-velmora-worker node lock at "
              "/run/lock/gpu-velmora-worker.lock: " +
                  c.cause + "\n");
    EXPECT_EQ(mode_of(kLockPath), mode_before);
    EXPECT_EQ(fs::is_symlink(kLockPath), is_link);
    if (fs::exists(aside)) {
      EXPECT_EQ(read_text(aside), "4242\n");
      EXPECT_EQ(mode_of(aside), 0600u);
    }
    if (c.name == "foreign owner") {
      EXPECT_EQ(read_text(kLockPath), "4242\n");
    }
  }
  remove_lock_file();

  // A private lock file of our own is repaired and taken.
  write_text(kLockPath, "4242\n");
  ::chmod(kLockPath.c_str(), 0600);
  Env e = env();
  e["DISCOVERY_ENABLED"] = "false";
  auto r = run_worker({"run"}, {.env = e});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(worker_line(r.err),
            "[worker] config: worker is not enrolled and LAN discovery is disabled\n");
  EXPECT_EQ(mode_of(kLockPath), 0644u);
  EXPECT_NE(read_text(kLockPath), "4242\n");
}

TEST_F(RunCommand, SelfEnrollFileEnrollsAndHealthFollows) {
  TestController controller(dir_ / "controller");
  const fs::path token_file = dir_ / "enroll-token";
  Env e = env();
  e["VLMR_SELF_ENROLL_FILE"] = token_file.string();
  e["VLMR_CONTROLLER_URLS"] = " , " + controller.url() + " ,";

  auto daemon = start(e);
  ASSERT_TRUE(daemon->wait_for_log("waiting for the controller to publish local enrollment"))
      << daemon->log();
  ASSERT_TRUE(daemon->wait_for_log("health endpoint listening")) << daemon->log();
  EXPECT_EQ(ask_health(health_port_, "GET / HTTP/1.1\r\n\r\n"), health_answer(kAwaitingBody));

  write_text(token_file, "  " + controller.token() + "\n");
  ASSERT_TRUE(daemon->wait_for_log("local enrollment accepted and persisted", 15s))
      << daemon->log();
  ASSERT_TRUE(controller.wait_ws_type(0, "worker:register")) << daemon->log();
  ASSERT_TRUE(daemon->wait_for_log("connected (mTLS)")) << daemon->log();
  EXPECT_TRUE(fs::exists(dir_ / "identity" / "identity.json"));
  EXPECT_EQ(ask_health(health_port_, "GET / HTTP/1.1\r\n\r\n"), health_answer(kWorkerBody));

  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->log();
}

TEST_F(RunCommand, SignalDuringTheSelfEnrollWaitEndsTheProcessAtOnce) {
  Env e = env();
  e["VLMR_SELF_ENROLL_FILE"] = (dir_ / "never-published").string();
  e["VLMR_CONTROLLER_URLS"] = "wss://127.0.0.1:9";
  auto daemon = start(e);
  ASSERT_TRUE(daemon->wait_for_log("waiting for the controller to publish local enrollment"))
      << daemon->log();
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(2s), 128 + SIGTERM);
  EXPECT_TRUE(lock_is_free());
}

// Start-up records the node's local models folder beside the manifest: the default cache root,
// created, unless the manifest names a writable cache disk.
TEST_F(RunCommand, StartUpCreatesAndRecordsTheLocalModelsFolder) {
  const fs::path state = dir_ / "worker-state.json";
  const std::string saved_state =
      "{\n  \"version\": 1,\n  \"localModelsPath\": \"" + (dir_ / "saved").string() + "\"\n}\n";
  auto manifest_with = [&](std::string_view disks) {
    return R"({"image":"img","dataRoot":")" + (dir_ / "data").string() + R"(","cacheDisks":[)" +
           std::string(disks) + "]}";
  };
  struct Case {
    std::string name;
    Env env;
    std::optional<std::string> manifest;
    std::optional<std::string> state;  // before the start
    std::optional<fs::path> local;     // the folder created and recorded, if any
  };
  const std::vector<Case> cases = {
      {"cache host path",
       {{"VLMR_CACHE_HOST_PATH", (dir_ / "c" / "d").string()}},
       {},
       {},
       dir_ / "c" / "d"},
      {"HF_HOME when the cache host path is empty",
       {{"VLMR_CACHE_HOST_PATH", ""}, {"HF_HOME", (dir_ / "hf").string()}},
       {},
       {},
       dir_ / "hf"},
      {"the saved folder when both are empty",
       {{"VLMR_CACHE_HOST_PATH", ""}, {"HF_HOME", ""}},
       {},
       saved_state,
       dir_ / "saved"},
      {"writable first disk",
       {{"VLMR_CACHE_HOST_PATH", (dir_ / "unused").string()}},
       manifest_with(R"({"hostPath":")" + (dir_ / "disk").string() + R"("})"),
       {},
       {}},
      {"only read-only disks",
       {{"VLMR_CACHE_HOST_PATH", (dir_ / "local").string()}},
       manifest_with(R"({"hostPath":")" + (dir_ / "ro").string() + R"(","readOnly":true})"),
       {},
       dir_ / "local"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"c", "hf", "saved", "unused", "disk", "local", "ro"}) {
      fs::remove_all(dir_ / name);
    }
    fs::remove(state);
    fs::remove(dir_ / "manifest.json");
    if (c.manifest) write_text(dir_ / "manifest.json", *c.manifest);
    if (c.state) write_text(state, *c.state);
    Env e = env();
    for (const auto& [k, v] : c.env) e[k] = v;

    auto daemon = start(e);
    ASSERT_TRUE(daemon->wait_for_log("health endpoint listening")) << daemon->log();
    EXPECT_EQ(daemon->log().find("local models folder"), std::string::npos) << daemon->log();
    if (c.local) {
      EXPECT_TRUE(fs::is_directory(*c.local));
      EXPECT_EQ(read_text(state),
                "{\n  \"version\": 1,\n  \"localModelsPath\": \"" + c.local->string() + "\"\n}\n");
    } else {
      EXPECT_FALSE(fs::exists(state));
      for (const char* name : {"unused", "disk"}) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
    }
  }
}

TEST_F(RunCommand, EnrollmentConfigurationErrors) {
  struct Case {
    Env changes;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{{"VLMR_SELF_ENROLL_FILE", (dir_ / "token").string()}},
       "[worker] config: VLMR_SELF_ENROLL_FILE requires a controller URL in "
       "VLMR_CONTROLLER_URLS\n"},
      {{{"DISCOVERY_ENABLED", "false"}},
       "[worker] config: worker is not enrolled and LAN discovery is disabled\n"},
  };
  for (const Case& c : cases) {
    Env e = env();
    for (const auto& [k, v] : c.changes) e[k] = v;
    // No subcommand at all is `run` as well.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"run"}, {}}) {
      auto r = run_worker(args, {.env = e});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(worker_line(r.err), c.err);
      EXPECT_TRUE(lock_is_free());
    }
  }
  // "FALSE" is not "false": discovery stays on and the node waits for LAN enrollment.
  Env e = env();
  e["DISCOVERY_ENABLED"] = "FALSE";
  auto daemon = start(e);
  ASSERT_TRUE(daemon->wait_for_log("not enrolled; searching for a controller on the LAN"))
      << daemon->log();
  ASSERT_TRUE(daemon->wait_for_log("health endpoint listening")) << daemon->log();
  EXPECT_EQ(ask_health(health_port_, ""), health_answer(kAwaitingBody));
  // The discovery loop does not watch for signals: their default action ends the process.
  daemon->signal(SIGINT);
  EXPECT_EQ(daemon->wait(), 128 + SIGINT) << daemon->log();
  EXPECT_TRUE(lock_is_free());
}

// ---- against the test controller's WebSocket endpoint ---------------------------------------

using OJson = nlohmann::ordered_json;

std::vector<std::string> keys_of(const OJson& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// `order` with the keys `object` does not have left out: what the keys must be when optional ones
// may be absent.
std::vector<std::string> present_in_order(const OJson& object,
                                          const std::vector<std::string>& order) {
  std::vector<std::string> keys;
  for (const auto& key : order) {
    if (object.contains(key)) keys.push_back(key);
  }
  return keys;
}

// The entry of module `name` in a "cmd:host_status" reply; null when it is not listed.
OJson module_entry(const OJson& status_reply, std::string_view name) {
  for (const auto& m : status_reply["data"]["modules"]) {
    if (m["name"] == name) return m;
  }
  return OJson();
}

OJson build_info_of_worker() {
  auto r = run_worker({"--build-info"});
  return OJson::parse(r.out);
}

std::string type_of(const OJson& frame) {
  return frame.is_object() ? frame.value("type", std::string()) : std::string();
}

// The frames of `type` the controller received on `connection` so far, from frame `from` on.
std::vector<OJson> frames_of_type(const TestController& controller, std::size_t connection,
                                  std::string_view type, std::size_t from = 0) {
  const std::vector<OJson> frames = controller.ws_frames(connection);
  std::vector<OJson> found;
  for (std::size_t i = from; i < frames.size(); ++i) {
    if (type_of(frames[i]) == type) found.push_back(frames[i]);
  }
  return found;
}

// Waits until `count` frames of `type` have arrived on `connection` from frame `from` on.
bool wait_frames_of_type(const TestController& controller, std::size_t connection,
                         std::string_view type, std::size_t count, std::chrono::milliseconds limit,
                         std::size_t from = 0) {
  return eventually(
      [&] { return frames_of_type(controller, connection, type, from).size() >= count; }, limit);
}

// Where the answer to `request_id` sits among the frames of `connection`.
std::optional<std::size_t> reply_position(const TestController& controller, std::size_t connection,
                                          const std::string& request_id) {
  const std::vector<OJson> frames = controller.ws_frames(connection);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (type_of(frames[i]) == "worker:command_response" &&
        frames[i]["payload"].value("requestId", std::string()) == request_id) {
      return i;
    }
  }
  return std::nullopt;
}

// The GPU events of one kind among `frames`.
std::vector<OJson> gpu_events(const std::vector<OJson>& frames, std::string_view kind) {
  std::vector<OJson> found;
  for (const OJson& frame : frames) {
    if (type_of(frame) == "worker:gpu_event" && frame["payload"]["kind"] == kind) {
      found.push_back(frame["payload"]);
    }
  }
  return found;
}

// Enrolls the node at `controller` with a token, as an operator does.
void enroll_at(const TestController& controller, const Env& e) {
  auto enrolled = run_worker({"enroll", "--controller", controller.url(), "--token-stdin"},
                             {.env = e, .stdin_text = controller.token() + "\n"});
  ASSERT_EQ(enrolled.status, 0) << enrolled.err;
}

// A manifest whose shared origin is the NFS export "/export" of 127.0.0.1 on the given ports.
std::string nfs_origin_manifest(const fs::path& data_root, std::uint16_t nfs_port,
                                std::uint16_t mount_port, const std::string& subpath = {}) {
  OJson origin = {{"kind", "nfs"},
                  {"host", "127.0.0.1"},
                  {"export", "/export"},
                  {"nfsPort", nfs_port},
                  {"mountPort", mount_port}};
  if (!subpath.empty()) origin["subpath"] = subpath;
  return OJson({{"image", "img"}, {"dataRoot", data_root.string()}, {"sharedOrigin", origin}})
      .dump();
}

// The "shared origin inventory unavailable" events of a worker's JSON log lines.
std::vector<OJson> origin_warnings(const std::string& log) {
  std::vector<OJson> found;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const OJson event = OJson::parse(line, nullptr, false);
    if (event.is_object() && event["fields"]["message"] == "shared origin inventory unavailable") {
      found.push_back(event);
    }
  }
  return found;
}

// Every session refreshes the model inventory before it registers: a shared origin that cannot
// be listed is only a warning, and a default cache root removed meanwhile is there again.
TEST_F(RunCommand, EachSessionRefreshesTheInventoryAndAnUnlistableOriginOnlyWarns) {
  TestController controller(dir_ / "controller");
  // Bound but not listening: every connection to the NFS origin is refused.
  SilentTcpListener closed(false);
  write_text(dir_ / "manifest.json",
             nfs_origin_manifest(dir_ / "data", closed.port(), closed.port()));
  Env e = env();
  e["VLMR_LOG_FORMAT"] = "json";
  enroll_at(controller, e);
  auto daemon = start(e);
  ASSERT_TRUE(controller.wait_ws_type(0, "worker:gpu_inventory", 30s)) << daemon->log();
  EXPECT_EQ(type_of(controller.ws_frames(0).at(0)), "worker:register");

  // One build before the registration and one as the hub watcher's baseline, each warning once.
  ASSERT_TRUE(daemon->wait_for_log("watching primary model hub")) << daemon->log();
  const std::vector<OJson> warnings = origin_warnings(daemon->log());
  ASSERT_EQ(warnings.size(), 2u) << daemon->log();
  EXPECT_EQ(warnings[0]["level"], "WARN");
  EXPECT_EQ(warnings[0]["fields"]["origin"], "nfs://127.0.0.1/export");
  EXPECT_FALSE(warnings[0]["fields"].value("error", std::string()).empty()) << warnings[0].dump();

  const std::string status_id = controller.ws_command(0, "cmd:host_status");
  auto status = controller.wait_ws_reply(0, status_id);
  ASSERT_TRUE(status) << daemon->log();
  EXPECT_EQ((*status)["success"], true);

  // The next session makes the default root again before it registers.
  const fs::path root = dir_ / "model-cache";
  ASSERT_TRUE(fs::is_directory(root));
  fs::remove_all(root);
  controller.ws_close(0, 1000, "");
  ASSERT_TRUE(controller.wait_ws_connections(2, 20s)) << daemon->log();
  ASSERT_TRUE(controller.wait_ws_type(1, "worker:register")) << daemon->log();
  EXPECT_TRUE(fs::is_directory(root));

  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->log();
}

TEST_F(RunCommand, AnOriginOnARunningNfsServerIsListedWithoutAWarning) {
  NfsPeer& peer = NfsPeer::instance();
  VLMR_REQUIRE_NFS(peer);
  const std::string subpath = "run-inventory";
  fs::remove_all(peer.export_dir() / subpath);
  write_hub_repo(peer.export_dir() / subpath / "hub", "org/shared", {{"model-Q4_0.gguf", "w"}});
  TestController controller(dir_ / "controller");
  write_text(dir_ / "manifest.json",
             nfs_origin_manifest(dir_ / "data", peer.nfs_port(), peer.mount_port(), subpath));
  Env e = env();
  e["VLMR_LOG_FORMAT"] = "json";
  enroll_at(controller, e);
  auto daemon = start(e);
  ASSERT_TRUE(controller.wait_ws_type(0, "worker:gpu_inventory", 30s)) << daemon->log();
  const std::string status_id = controller.ws_command(0, "cmd:host_status");
  ASSERT_TRUE(controller.wait_ws_reply(0, status_id)) << daemon->log();
  EXPECT_TRUE(origin_warnings(daemon->log()).empty()) << daemon->log();
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->log();
  fs::remove_all(peer.export_dir() / subpath);
}

TEST_F(RunCommand, TokenEnrolledWorkerRegistersAnswersCommandsAndReportsAMismatchClose) {
  TestController controller(dir_ / "controller");
  // The first registration is redirected to the leader, which is the same controller here.
  controller.set_script(nlohmann::json{
      {"ws", nlohmann::json::array(
                 {{{"reject",
                    {{"reason", "not_leader"},
                     {"leader_addr", "127.0.0.1:" + std::to_string(controller.port())}}}},
                  {{"ack",
                    {{"dataGatewayCert", "CERT"},
                     {"dataToken", "dt-1"},
                     {"metricsScrapeToken", "ms-1"},
                     {"modelTransferToken", "mt-1"},
                     {"releaseBase", "https://releases.example/"}}}}})}});
  Env e = env();
  e["NODE_DISPLAY_NAME"] = "rack 7";
  e["VLMR_DATA_HOST"] = "10.1.2.3";
  e["VLMR_FAT_IMAGE_DIGEST"] = "sha256:fat";
  e["NODE_LABELS"] = R"({"zone":"b","rack":"7"})";

  auto enrolled = run_worker({"enroll", "--controller", controller.url(), "--token-stdin"},
                             {.env = e, .stdin_text = controller.token() + "\n"});
  ASSERT_EQ(enrolled.status, 0) << enrolled.err;
  EXPECT_NE(enrolled.out.find("[worker] enrolled."), std::string::npos) << enrolled.out;

  auto daemon = start(e);
  ASSERT_TRUE(daemon->wait_for_log("following leader redirect")) << daemon->log();
  ASSERT_TRUE(controller.wait_ws_connections(2)) << daemon->log();
  ASSERT_TRUE(controller.wait_ws_type(1, "worker:gpu_inventory")) << daemon->log();
  EXPECT_EQ(type_of(controller.ws_frames(0).at(0)), "worker:register");

  const std::vector<OJson> frames = controller.ws_frames(1);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(type_of(frames[0]), "worker:register");
  EXPECT_EQ(type_of(frames[1]), "worker:gpu_inventory");
  // No Engine on the socket: no images event at all.
  for (const auto& f : frames) EXPECT_NE(type_of(f), "worker:images_event");

  const OJson info = build_info_of_worker();
  const OJson& reg = frames[0]["payload"];
  // The data gateway's keys and the hand-over keys are absent, never null, when not due.
  const std::vector<std::string> reg_order = {"nodeId",
                                              "installationId",
                                              "hostname",
                                              "displayName",
                                              "version",
                                              "buildInfo",
                                              "capabilities",
                                              "serverInfo",
                                              "labels",
                                              "controllerHost",
                                              "controllerPort",
                                              "dataHost",
                                              "dataGatewayCsr",
                                              "handoverGeneration",
                                              "handoverPreviousGatewayPort",
                                              "handoverStartedAtMs",
                                              "handoverAbortGeneration",
                                              "handoverReplacementGatewayPort"};
  EXPECT_EQ(keys_of(reg), present_in_order(reg, reg_order));
  for (const char* required :
       {"nodeId", "installationId", "hostname", "displayName", "version", "buildInfo",
        "capabilities", "serverInfo", "labels", "controllerHost", "controllerPort", "dataHost"}) {
    ASSERT_TRUE(reg.contains(required)) << required;
  }
  for (const char* handover :
       {"handoverGeneration", "handoverPreviousGatewayPort", "handoverStartedAtMs",
        "handoverAbortGeneration", "handoverReplacementGatewayPort"}) {
    EXPECT_FALSE(reg.contains(handover)) << handover;
  }
  EXPECT_EQ(reg["nodeId"], "worker-1");
  EXPECT_EQ(reg["displayName"], "rack 7");
  EXPECT_EQ(reg["version"], info["buildId"]);
  EXPECT_EQ(reg["buildInfo"]["protocolRevision"], info["protocolRevision"]);
  EXPECT_EQ(reg["labels"].dump(), R"({"rack":"7","zone":"b"})");
  EXPECT_EQ(reg["controllerHost"], "127.0.0.1");
  EXPECT_EQ(reg["controllerPort"], controller.port());
  EXPECT_EQ(reg["dataHost"], "10.1.2.3");
  EXPECT_EQ(reg["installationId"], std::string(util::trim_unicode(read_text(dir_ / "machine-id"))));

  const OJson& caps = reg["capabilities"];
  const std::vector<std::string> caps_order = {
      "docker",      "engineRuntime",   "fatImageDigest",    "engineImageDigest",   "gpuCount",
      "dataGateway", "dataGatewayPort", "modelTransferPort", "containerdImageStore"};
  EXPECT_EQ(keys_of(caps), present_in_order(caps, caps_order));
  for (const auto& [key, value] : caps.items()) EXPECT_FALSE(value.is_null()) << key;
  for (const auto& [key, value] : reg.items()) EXPECT_FALSE(value.is_null()) << key;
  ASSERT_TRUE(caps.contains("docker"));
  EXPECT_EQ(caps["docker"], false);
  EXPECT_FALSE(caps.contains("engineRuntime"));
  EXPECT_EQ(caps.value("fatImageDigest", ""), "sha256:fat");
  EXPECT_FALSE(caps.contains("engineImageDigest"));
  EXPECT_TRUE(caps.contains("gpuCount") && caps["gpuCount"].is_number_integer());
  EXPECT_TRUE(caps.contains("modelTransferPort") && caps["modelTransferPort"].is_number_integer());
  // The gateway's three keys come together or not at all.
  EXPECT_EQ(caps.contains("dataGateway"), caps.contains("dataGatewayPort"));
  EXPECT_EQ(caps.contains("dataGateway"), reg.contains("dataGatewayCsr"));
  if (caps.contains("dataGateway")) {
    EXPECT_EQ(caps["dataGateway"], true);
    EXPECT_TRUE(reg["dataGatewayCsr"].get<std::string>().starts_with(
        "-----BEGIN CERTIFICATE REQUEST-----"));
  }

  const OJson& gpus = frames[1]["payload"];
  ASSERT_EQ(keys_of(gpus), (std::vector<std::string>{"nodeId", "gpus"}));
  EXPECT_EQ(gpus["nodeId"], "worker-1");
  EXPECT_TRUE(gpus["gpus"].is_array());

  // cmd:host_status: the 16 modules in registry order.
  const std::string status_id = controller.ws_command(1, "cmd:host_status");
  auto status = controller.wait_ws_reply(1, status_id);
  ASSERT_TRUE(status) << daemon->log();
  EXPECT_EQ((*status)["success"], true) << status->dump();
  std::vector<std::string> names;
  for (const auto& m : (*status)["data"]["modules"]) names.push_back(m["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"discovery_relay", "monitor", "gpu_reintegration",
                                             "model_transfer", "docker", "hwctl", "pcie", "led",
                                             "host", "model_import", "registry", "appcontainer",
                                             "apps", "selfupdate", "staging", "bench"}));

  // An unknown command, and a command of a module that is not available here.
  const std::string unknown_id = controller.ws_command(1, "cmd:x");
  OJson docker_entry;
  for (const auto& m : (*status)["data"]["modules"]) {
    if (m["name"] == "docker") docker_entry = m;
  }
  ASSERT_EQ(docker_entry["available"], false);
  EXPECT_EQ(docker_entry["detail"],
            "docker socket unavailable: " + (dir_ / "no-engine.sock").string() +
                ": No such file or directory");
  const std::string refused_id =
      controller.ws_command(1, "cmd:docker_inspect", OJson{{"containerId", "abc"}});
  auto unknown = controller.wait_ws_reply(1, unknown_id);
  auto refused = controller.wait_ws_reply(1, refused_id);
  ASSERT_TRUE(unknown && refused) << daemon->log();
  EXPECT_EQ(
      unknown->dump(),
      OJson({{"requestId", unknown_id}, {"success", false}, {"error", "not implemented: cmd:x"}})
          .dump());
  EXPECT_EQ((*refused)["success"], false);
  EXPECT_EQ((*refused)["error"],
            "capability unavailable: docker — " + docker_entry["detail"].get<std::string>());

  EXPECT_EQ(ask_health(health_port_, ""), health_answer(kWorkerBody));

  // The acknowledgement's credentials are kept in the identity directory, owner-only.
  const std::vector<std::pair<std::string, std::string>> credentials = {
      {"data_gateway_cert.pem", "CERT"},
      {"data_token", "dt-1"},
      {"metrics_scrape_token", "ms-1"},
      {"model_transfer_token", "mt-1"}};
  for (const auto& [name, content] : credentials) {
    const fs::path path = dir_ / "identity" / name;
    EXPECT_TRUE(eventually([&] { return read_text(path) == content; }, 5s)) << name;
    EXPECT_EQ(mode_of(path), 0600u) << name;
  }

  // The controller closes with 4412: a protocol mismatch the worker cannot heal (no build named),
  // reported by the health endpoint until the next acknowledgement.
  controller.ws_close(1, 4412, "");
  ASSERT_TRUE(daemon->wait_for_log(
      "worker protocol mismatch — rebuild or update this worker before retrying; backing off 15 "
      "minutes"))
      << daemon->log();
  const std::string degraded =
      R"({"status":"degraded","mode":"protocol_mismatch","expected_revision":"unknown",)"
      R"("received_revision":")" +
      info["protocolRevision"].get<std::string>() + R"("})";
  EXPECT_EQ(ask_health(health_port_, ""), health_answer(degraded));
  EXPECT_EQ(daemon->log().find("self-updating"), std::string::npos) << daemon->log();
  EXPECT_EQ(daemon->log().find("protocol self-heal failed"), std::string::npos) << daemon->log();
  // The 900 s back-off: no new connection meanwhile.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(controller.ws_connection_count(), 2u);

  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->log();
}

// The worker speaks Engine API 1.45 and the dockerd here serves at most 1.41: the session still
// registers, and what the engine answered is what the operator reads. A tcp:// DOCKER_HOST is
// not followed: the worker keeps to the default Unix socket.
TEST_F(RunCommand, DockerIsUnavailableWithTheEnginesRefusalOrTheDefaultSocketsAbsence) {
  EnginePeer& engine = EnginePeer::docker();
  VLMR_REQUIRE_ENGINE(engine);
  TestController controller(dir_ / "controller");
  Env e = env();
  auto enrolled = run_worker({"enroll", "--controller", controller.url(), "--token-stdin"},
                             {.env = e, .stdin_text = controller.token() + "\n"});
  ASSERT_EQ(enrolled.status, 0) << enrolled.err;

  const fs::path default_socket = "/var/run/docker.sock";
  const std::string refused_ping =
      "docker ping failed: HTTP 400: client version 1.45 is too new. Maximum supported API "
      "version is 1.41";
  const std::string no_default_socket =
      "docker socket unavailable: " + default_socket.string() + ": No such file or directory";
  struct Case {
    std::string docker_host;
    std::optional<std::string> detail;  // nullopt: the host's own Engine answers at the default
  };
  const std::vector<Case> cases = {
      {"unix://" + engine.socket(), refused_ping},
      {"tcp://127.0.0.1:2375",
       fs::exists(default_socket) ? std::nullopt : std::optional(no_default_socket)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].docker_host);
    e["DOCKER_HOST"] = cases[i].docker_host;
    auto daemon = start(e, "worker-" + std::to_string(i));
    ASSERT_TRUE(controller.wait_ws_type(i, "worker:gpu_inventory", 20s)) << daemon->log();
    const OJson reg = controller.ws_frames(i).at(0)["payload"];
    const std::string status_id = controller.ws_command(i, "cmd:host_status");
    const std::string inspect_id =
        controller.ws_command(i, "cmd:docker_inspect", OJson{{"containerId", "abc"}});
    auto status = controller.wait_ws_reply(i, status_id);
    auto inspect = controller.wait_ws_reply(i, inspect_id);
    ASSERT_TRUE(status && inspect) << daemon->log();
    OJson docker_entry;
    for (const auto& m : (*status)["data"]["modules"]) {
      if (m["name"] == "docker") docker_entry = m;
    }
    ASSERT_TRUE(docker_entry.is_object()) << status->dump();
    const std::string detail = docker_entry.value("detail", "");
    if (cases[i].detail) {
      EXPECT_EQ(reg["capabilities"]["docker"], false);
      EXPECT_EQ(docker_entry["available"], false);
      EXPECT_EQ(detail, *cases[i].detail);
      EXPECT_EQ((*inspect)["error"], "capability unavailable: docker — " + *cases[i].detail);
    } else {
      EXPECT_EQ(detail.find("2375"), std::string::npos) << detail;
    }
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0) << daemon->log();
  }
}

// A container of the worker's starts: the engine's event reaches the controller.
TEST_F(RunCommand, AManagedContainerStartReachesTheControllerAsAContainerEvent) {
  TestController controller(dir_ / "controller");
  Env e = env();
  auto enrolled = run_worker({"enroll", "--controller", controller.url(), "--token-stdin"},
                             {.env = e, .stdin_text = controller.token() + "\n"});
  ASSERT_EQ(enrolled.status, 0) << enrolled.err;

  testing::FakeEngine engine(dir_ / "engine.sock");
  engine.on("GET", "/v1.45/_ping", testing::EngineReply::text(200, "OK"));
  engine.on("GET", "/v1.45/containers/json", testing::EngineReply::json(200, "[]"), true);
  engine.on("GET", "/v1.45/images/json", testing::EngineReply::json(200, "[]"));
  engine.on("GET", "/v1.45/events",
            testing::EngineReply::chunked(
                {R"({"status":"start","id":"c0ffee","Type":"container","Action":"start",)"
                 R"("Actor":{"ID":"c0ffee","Attributes":{"image":"engine:1","name":"infer-x"}}})"
                 "\n"},
                50ms),
            true);
  e["DOCKER_HOST"] = "unix://" + engine.socket().string();
  auto daemon = start(e);
  auto event = controller.wait_ws_type(0, "worker:container_event", 20s);
  ASSERT_TRUE(event) << daemon->log();
  const OJson reg = controller.ws_frames(0).at(0)["payload"];
  EXPECT_EQ(reg["capabilities"]["docker"], true);
  const OJson& payload = (*event)["payload"];
  EXPECT_EQ(payload.dump(), OJson({{"nodeId", reg["nodeId"]},
                                   {"event", "started"},
                                   {"containerId", "c0ffee"},
                                   {"containerName", "infer-x"}})
                                .dump());
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->log();
}

// An engine whose images live in containerd: the registration says so once containerd answers
// for the namespace, and a containerd that accepts but never answers delays it only by the
// check's bound.
TEST_F(RunCommand, TheContainerdImageStoreIsRegisteredOnlyWhenContainerdAnswers) {
  testing::ContainerdPeer& containerd = testing::ContainerdPeer::instance();
  VLMR_REQUIRE_CONTAINERD(containerd);
  TestController controller(dir_ / "controller");
  Env e = env();
  auto enrolled = run_worker({"enroll", "--controller", controller.url(), "--token-stdin"},
                             {.env = e, .stdin_text = controller.token() + "\n"});
  ASSERT_EQ(enrolled.status, 0) << enrolled.err;

  testing::FakeEngine engine(dir_ / "engine.sock");
  engine.on("GET", "/v1.45/_ping", testing::EngineReply::text(200, "OK"));
  engine.on(
      "GET", "/v1.45/info",
      testing::EngineReply::json(200, R"({"Driver":"overlayfs","DriverStatus":)"
                                      R"([["driver-type","io.containerd.snapshotter.v1"]]})"));
  engine.on("GET", "/v1.45/containers/json", testing::EngineReply::json(200, "[]"), true);
  engine.on("GET", "/v1.45/images/json", testing::EngineReply::json(200, "[]"));
  e["DOCKER_HOST"] = "unix://" + engine.socket().string();

  const testing::SilentListener silent(dir_ / "silent.sock");
  const std::vector<std::pair<fs::path, bool>> cases = {{containerd.socket(), true},
                                                        {silent.path(), false}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [socket, readable] = cases[i];
    SCOPED_TRACE(socket.string());
    e["VLMR_CONTAINERD_SOCKET"] = socket.string();
    auto daemon = start(e, "worker-" + std::to_string(i));
    ASSERT_TRUE(controller.wait_ws_type(i, "worker:gpu_inventory", 20s)) << daemon->log();
    const OJson caps = controller.ws_frames(i).at(0)["payload"]["capabilities"];
    EXPECT_EQ(caps["docker"], true);
    if (readable) {
      EXPECT_EQ(caps.value("containerdImageStore", false), true) << caps.dump();
    } else {
      EXPECT_FALSE(caps.contains("containerdImageStore")) << caps.dump();
    }
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0) << daemon->log();
  }
}

// Eight GPUs behind the GPU library (the project's test library, found through
// LD_LIBRARY_PATH as an operator's host would find the real one): probed, registered, listed,
// reported by the hardware control module, and written to by it.
TEST_F(RunCommand, EightGpusAreRegisteredListedAndControlledThroughTheGpuLibrary) {
  TestController controller(dir_ / "controller");
  Env e = env();
  auto enrolled = run_worker({"enroll", "--controller", controller.url(), "--token-stdin"},
                             {.env = e, .stdin_text = controller.token() + "\n"});
  ASSERT_EQ(enrolled.status, 0) << enrolled.err;

  // Without the library: the worker runs, and says why it has no GPUs.
  {
    auto daemon = start(e, "no-library");
    ASSERT_TRUE(controller.wait_ws_type(0, "worker:gpu_inventory", 20s)) << daemon->log();
    const std::string status_id = controller.ws_command(0, "cmd:host_status");
    auto status = controller.wait_ws_reply(0, status_id);
    ASSERT_TRUE(status) << daemon->log();
    const OJson hwctl = module_entry(*status, "hwctl");
    EXPECT_EQ(hwctl["available"], false);
    EXPECT_EQ(hwctl["detail"],
              "NVML init failed: libnvidia-ml.so.1: cannot open shared object "
              "file: No such file or directory");
    EXPECT_EQ(controller.ws_frames(0).at(1)["payload"]["gpus"], OJson::array());

    // The same reason reaches the controller once as a GPU event, at the first sample, and
    // with every heartbeat.
    ASSERT_TRUE(wait_frames_of_type(controller, 0, "worker:heartbeat", 2, 20s)) << daemon->log();
    const std::vector<OJson> frames = controller.ws_frames(0);
    const std::vector<OJson> errors = gpu_events(frames, "gpu_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(keys_of(errors[0]),
              (std::vector<std::string>{"nodeId", "gpuIndex", "kind", "error", "at"}));
    EXPECT_EQ(errors[0]["gpuIndex"], nullptr);
    EXPECT_EQ(errors[0]["error"], hwctl["detail"]);
    EXPECT_TRUE(gpu_events(frames, "gpu_error_cleared").empty());
    const std::vector<OJson> heartbeats = frames_of_type(controller, 0, "worker:heartbeat");
    for (std::size_t seq = 0; seq < heartbeats.size(); ++seq) {
      EXPECT_EQ(heartbeats[seq]["payload"]["seq"], seq);
      EXPECT_EQ(heartbeats[seq]["payload"]["gpuError"], hwctl["detail"]);
    }
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0) << daemon->log();
  }

  // A card that enforces 297 W whatever it is asked for.
  OJson scenario = OJson::parse(read_text(fs::path(VLMR_NVML_SCENARIOS_DIR) / "eight-gpus.json"));
  scenario["gpus"][0]["enforcesAfterPowerWrite"] = 297000;
  write_text(dir_ / "scenario.json", scenario.dump());
  const fs::path writes = dir_ / "nvml-writes.log";
  e["LD_LIBRARY_PATH"] = VLMR_FAKE_NVML_DIR;
  e["FAKE_NVML_SCENARIO"] = (dir_ / "scenario.json").string();
  e["FAKE_NVML_WRITE_LOG"] = writes.string();
  auto daemon = start(e, "eight-gpus");
  ASSERT_TRUE(controller.wait_ws_type(1, "worker:gpu_inventory", 20s)) << daemon->log();
  EXPECT_TRUE(daemon->wait_for_log(" gpu_count=8")) << daemon->log();
  const std::vector<OJson> frames = controller.ws_frames(1);
  const OJson& reg = frames.at(0)["payload"];
  EXPECT_EQ(reg["capabilities"]["gpuCount"], 8);
  EXPECT_EQ(reg["serverInfo"]["gpu_vendor"], "nvidia");
  EXPECT_EQ(reg["serverInfo"]["gpu_driver"], scenario["driverVersion"]);
  const OJson& gpus = frames.at(1)["payload"]["gpus"];
  ASSERT_EQ(gpus.size(), 8u);
  EXPECT_EQ(keys_of(gpus[0]),
            (std::vector<std::string>{"index", "name", "pci_bus_id", "gpu_uuid", "gpu_uuid_kind",
                                      "parent_gpu_uuid", "vram_gb", "nvlink_peers", "vendor",
                                      "compute_capability", "clock_max_mhz", "power_max_limit_w"}));
  EXPECT_EQ(gpus[3]["name"], "NVIDIA H100 80GB HBM3");
  EXPECT_EQ(gpus[3]["vram_gb"], 80.0);
  EXPECT_EQ(gpus[3]["nvlink_peers"], OJson::parse("[0,1,2,4,5,6,7]"));

  const std::string status_id = controller.ws_command(1, "cmd:host_status");
  const std::string details_id = controller.ws_command(1, "cmd:gpu_details");
  auto status = controller.wait_ws_reply(1, status_id);
  auto details = controller.wait_ws_reply(1, details_id);
  ASSERT_TRUE(status && details) << daemon->log();
  EXPECT_EQ(module_entry(*status, "hwctl")["detail"], "8 GPU(s), NVML writes enabled");
  EXPECT_EQ((*status)["data"]["nvmlWriteSupported"], true);
  ASSERT_EQ((*details)["data"].size(), 8u) << details->dump();
  EXPECT_EQ(keys_of((*details)["data"][7]), (std::vector<std::string>{"index",
                                                                      "name",
                                                                      "pci_bus_id",
                                                                      "serial",
                                                                      "vram_total",
                                                                      "vram_used",
                                                                      "vram_free",
                                                                      "vram_physical_gb",
                                                                      "utilization",
                                                                      "temperature",
                                                                      "power_draw",
                                                                      "power_limit",
                                                                      "power_max_limit",
                                                                      "clock_graphics_mhz",
                                                                      "clock_graphics_max_mhz",
                                                                      "clock_memory_mhz",
                                                                      "clock_memory_max_mhz",
                                                                      "compute_capability",
                                                                      "pcie_gen",
                                                                      "pcie_gen_max",
                                                                      "pcie_width",
                                                                      "pcie_width_max",
                                                                      "fan_speed",
                                                                      "power_min_limit",
                                                                      "interconnect_peers"}));
  EXPECT_EQ((*details)["data"][7]["index"], 7);

  const std::string bench_id =
      controller.ws_command(1, "cmd:host_nvidia", OJson{{"gpuIndex", 0}, {"target", "bench"}});
  auto bench = controller.wait_ws_reply(1, bench_id);
  ASSERT_TRUE(bench) << daemon->log();
  EXPECT_EQ((*bench)["data"].dump(),
            R"({"ok":true,"gpuIndex":0,"applied":{"reset":false,"lockMinMhz":1200,)"
            R"("lockMaxMhz":1200,"powerW":null}})");
  EXPECT_EQ(read_text(writes),
            "nvmlDeviceSetPersistenceMode 0 1\nnvmlDeviceSetGpuLockedClocks 0 1200 1200\n");

  const std::string power_id =
      controller.ws_command(1, "cmd:host_nvidia", OJson{{"gpuIndex", 0}, {"watts", 300}});
  auto power = controller.wait_ws_reply(1, power_id);
  ASSERT_TRUE(power) << daemon->log();
  EXPECT_EQ((*power)["error"],
            "could not set power limit to 300 W: write accepted but the card enforces 297 W, not "
            "300 W");
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->log();
}

TEST_F(RunCommand, ReplacedControllerCaIsDeadUntilTheLocalTokenNamesTheNewPin) {
  TestController controller(dir_ / "controller");
  const fs::path token_file = dir_ / "enroll-token";
  write_text(token_file, controller.token() + "\n");
  Env e = env();
  e["VLMR_SELF_ENROLL_FILE"] = token_file.string();
  e["VLMR_CONTROLLER_URLS"] = controller.url();

  auto daemon = start(e);
  ASSERT_TRUE(controller.wait_ws_type(0, "worker:register", 20s)) << daemon->log();
  const std::string old_ca = read_text(dir_ / "identity" / "ca.pem");

  // The controller replaces its CA; the worker meets it on its next connection.
  controller.set_script(nlohmann::json{
      {"ca", "other_root"}, {"server_chain", nlohmann::json::array({"other_leaf", "other_root"})}});
  controller.ws_close(0, 1000, "restarting");
  ASSERT_TRUE(daemon->wait_for_log(
      "the controller does not present the pinned CA — this identity's trust anchor is dead"))
      << daemon->log();
  // The published token still names the dead pin: nothing is tried with it.
  ASSERT_TRUE(daemon->wait_for_log("waiting for the controller to republish it")) << daemon->log();
  EXPECT_EQ(controller.requests("/enroll").size(), 1u);
  ASSERT_TRUE(daemon->wait_for_log("health endpoint listening")) << daemon->log();
  EXPECT_EQ(ask_health(health_port_, ""), health_answer(kAwaitingBody));

  // Republished with the new pin: the next pass (after the 30 s back-off) re-enrolls and
  // registers over the new CA.
  const std::string new_pin = controller.info()["other_root_pin"].get<std::string>();
  write_text(token_file, TestController::token_for(new_pin) + "\n");
  ASSERT_TRUE(daemon->wait_for_log(
      "local worker re-enrolled; reconnecting with the replacement certificate", 60s))
      << daemon->log();
  ASSERT_TRUE(controller.wait_ws_type(1, "worker:register", 15s)) << daemon->log();
  EXPECT_EQ(controller.requests("/enroll").size(), 2u);
  EXPECT_EQ(read_text(dir_ / "identity" / "ca.pem"),
            controller.info()["other_root_pem"].get<std::string>());
  EXPECT_NE(read_text(dir_ / "identity" / "ca.pem"), old_ca);
  EXPECT_EQ(ask_health(health_port_, ""), health_answer(kWorkerBody));

  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->log();
}

// ---- LAN enrollment at start-up --------------------------------------------------------------

// What a peer on the LAN announces for `controller`.
AnnounceReply announce_of(const TestController& controller, std::string mode,
                          std::string pin = {}) {
  AnnounceSpec spec;
  spec.mtls_port = controller.port();
  spec.spki_pin = pin.empty() ? controller.ca_pin() : std::move(pin);
  spec.enrollment_mode = std::move(mode);
  return AnnounceReply{announce_datagram(spec), {}};
}

TEST_F(RunCommand, PeerAnnouncingAnApprovalControllerGetsTheNodeEnrolled) {
  TestController controller(
      dir_ / "controller",
      nlohmann::json{
          {"routes",
           {{"/enroll/discovery", nlohmann::json::array({{{"pending", true}}})},
            {"claim", nlohmann::json::array({{{"status", 202}, {"body", {{"status", "pending"}}}},
                                             {{"issue", true}}})}}}});
  UdpAnnouncer peer(always_reply({announce_of(controller, "approval")}));
  Env e = env();
  e["VLMR_DISCOVERY_PORT"] = std::to_string(peer.port());
  e["NODE_DISPLAY_NAME"] = "rack 7, slot 3";

  auto daemon = start(e);
  ASSERT_TRUE(daemon->wait_for_log("not enrolled; searching for a controller on the LAN"))
      << daemon->log();
  ASSERT_TRUE(daemon->wait_for_log("health endpoint listening")) << daemon->log();
  EXPECT_EQ(ask_health(health_port_, ""), health_answer(kAwaitingBody));

  ASSERT_TRUE(daemon->wait_for_log("LAN enrollment accepted and persisted", 30s)) << daemon->log();
  EXPECT_TRUE(fs::exists(dir_ / "identity" / "identity.json"));
  EXPECT_EQ(ask_health(health_port_, ""), health_answer(kWorkerBody));

  const auto first = controller.requests("/enroll/discovery");
  ASSERT_EQ(first.size(), 1u);
  const auto request = nlohmann::json::parse(first[0]["body"].get<std::string>());
  EXPECT_EQ(request["cluster"], "default");
  EXPECT_EQ(request["metadata"]["display_name"], "rack 7, slot 3");
  EXPECT_TRUE(request["metadata"]["gpu_summary"].get<std::string>().ends_with(" GPU(s)"));
  EXPECT_FALSE(request["metadata"]["hostname"].get<std::string>().empty());
  EXPECT_EQ(controller.requests("claim").size(), 2u);

  // The query that found it: a broadcast one of the default cluster.
  ASSERT_FALSE(peer.received().empty());
  const auto query = nlohmann::json::parse(peer.received()[0].payload);
  EXPECT_EQ(query["cluster"], "default");
  EXPECT_FALSE(query.contains("directed_to"));

  // Signals are watched from the controller link on; before it they keep their default action.
  ASSERT_TRUE(controller.wait_ws_type(0, "worker:register")) << daemon->log();
  ASSERT_TRUE(daemon->wait_for_log("connected (mTLS)")) << daemon->log();
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->log();
}

TEST_F(RunCommand, TwoAutomaticControllersAreAmbiguousAndNothingEnrolls) {
  TestController controller(dir_ / "controller");
  UdpAnnouncer peer(always_reply({announce_of(controller, "automatic", std::string(43, 'A')),
                                  announce_of(controller, "automatic", std::string(43, 'B'))}));
  Env e = env();
  e["VLMR_DISCOVERY_PORT"] = std::to_string(peer.port());

  auto daemon = start(e);
  ASSERT_TRUE(daemon->wait_for_log(
      "automatic LAN enrollment is ambiguous; choose a cluster or controller address", 20s))
      << daemon->log();
  ASSERT_TRUE(daemon->wait_for_log("health endpoint listening")) << daemon->log();
  EXPECT_EQ(ask_health(health_port_, ""), health_answer(kAmbiguousBody));
  EXPECT_TRUE(controller.requests().empty());
  EXPECT_FALSE(fs::exists(dir_ / "identity" / "identity.json"));
}

TEST_F(RunCommand, RejectedClaimWaitsForAnExplicitTokenUntilStopped) {
  TestController controller(
      dir_ / "controller",
      nlohmann::json{
          {"routes",
           {{"/enroll/discovery", nlohmann::json::array({{{"pending", true}}})},
            {"claim", nlohmann::json::array(
                          {{{"status", 202},
                            {"body", {{"status", "rejected"}, {"reason", "not this rack"}}}}})}}}});
  UdpAnnouncer peer(always_reply({announce_of(controller, "approval")}));
  Env e = env();
  e["VLMR_DISCOVERY_PORT"] = std::to_string(peer.port());

  auto daemon = start(e);
  ASSERT_TRUE(daemon->wait_for_log(
      "tokenless LAN enrollment was rejected; waiting for explicit token enrollment", 30s))
      << daemon->log();
  EXPECT_NE(daemon->log().find("not this rack"), std::string::npos) << daemon->log();
  ASSERT_TRUE(daemon->wait_for_log("health endpoint listening")) << daemon->log();
  EXPECT_EQ(ask_health(health_port_, ""), health_answer(kExplicitTokenBody));
  EXPECT_FALSE(fs::exists(dir_ / "identity" / "identity.json"));

  // Nothing more is tried while it waits.
  const std::size_t queries = peer.received().size();
  const std::size_t claims = controller.requests("claim").size();
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->log();
  EXPECT_EQ(peer.received().size(), queries);
  EXPECT_EQ(controller.requests("claim").size(), claims);
  EXPECT_TRUE(lock_is_free());
}

TEST_F(RunCommand, ConfiguredControllerThatAnnouncesDisabledIsNotAskedToEnroll) {
  TestController controller(dir_ / "controller");
  AnnounceSpec spec;
  spec.cluster = "rack-b";
  spec.mtls_port = controller.port();
  spec.spki_pin = controller.ca_pin();
  spec.enrollment_mode = "disabled";
  UdpAnnouncer peer(always_reply({AnnounceReply{announce_datagram(spec), {}}}));
  Env e = env();
  e["VLMR_CONTROLLER_URLS"] = controller.url();
  e["VLMR_CLUSTER"] = "rack-b";
  e["VLMR_DISCOVERY_PORT"] = std::to_string(peer.port());

  auto daemon = start(e);
  ASSERT_TRUE(daemon->wait_for_log("not enrolled; querying configured controller address(es)"))
      << daemon->log();
  ASSERT_TRUE(daemon->wait_for_log("controller found; LAN enrollment is closed")) << daemon->log();
  ASSERT_FALSE(peer.received().empty());
  const auto query = nlohmann::json::parse(peer.received()[0].payload);
  EXPECT_EQ(query["cluster"], "rack-b");
  EXPECT_EQ(query["directed_to"], "127.0.0.1");
  EXPECT_TRUE(controller.requests().empty());
  // The endpoint starts beside the enrollment, not before it.
  ASSERT_TRUE(daemon->wait_for_log("health endpoint listening")) << daemon->log();
  EXPECT_EQ(ask_health(health_port_, ""), health_answer(kAwaitingBody));
}

// ---- hand-over replacement -----------------------------------------------------------------

class HandoverRun : public RunCommand {
 protected:
  void SetUp() override {
    RunCommand::SetUp();
    runtime_ = dir_ / "run";
    fs::create_directories(runtime_);
    auto digest = core::sha256_file_hex(worker_exe());
    ASSERT_TRUE(digest);
    digest_ = *digest;
  }

  update::HandoverRecord prepared(std::uint32_t old_pid) const {
    update::HandoverRecord r;
    r.generation = "0123456789abcdef0123456789abcdef";
    r.token = std::string(64, 'a');
    r.expected_artifact_sha256 = digest_;
    r.old_pid = old_pid;
    r.old_start_ticks = util::process_start_ticks(old_pid).value_or(0);
    r.gateway_port = 8302;
    r.old_gateway_port = 8300;
    r.created_at_ms = update::unix_now_ms();
    r.expires_at_ms = r.created_at_ms + 600'000;
    r.state = update::HandoverState::Prepared;
    return r;
  }

  Env replacement_env(const update::HandoverRecord& r) const {
    Env e = env();
    e["VLMR_HANDOVER_GENERATION"] = r.generation;
    e["VLMR_HANDOVER_TOKEN"] = r.token;
    e["VLMR_HANDOVER_GATEWAY_PORT"] = std::to_string(r.gateway_port);
    e["VLMR_HANDOVER_OLD_PID"] = std::to_string(r.old_pid);
    return e;
  }

  fs::path record_path() const { return runtime_ / "worker-handover.json"; }
  fs::path claim_path() const { return runtime_ / "worker-handover.claim"; }

  void write_record(const update::HandoverRecord& r) const {
    ASSERT_TRUE(update::write_handover_record(record_path(), r));
  }

  fs::path runtime_;
  std::string digest_;
};

TEST_F(HandoverRun, ReplacementWithoutALiveLockHolderIsRefused) {
  auto record = prepared(static_cast<std::uint32_t>(::getpid()));
  write_record(record);
  const std::string before = read_text(record_path());
  auto r = run_worker({"run"}, {.env = replacement_env(record)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(worker_line(r.err),
            "[worker] cannot acquire the gpu-velmora-worker node lock at "
            "/run/lock/gpu-velmora-worker.lock: handover replacement started without a "
            "live lock holder\n");
  EXPECT_EQ(read_text(record_path()), before);
  EXPECT_TRUE(lock_is_free());
}

TEST_F(HandoverRun, AuthorizationMismatchesAndASecondClaimAreRefused) {
  LockHolder holder(kLockPath);
  const auto good = prepared(holder.pid());
  struct Case {
    std::string name;
    std::function<void(update::HandoverRecord& record, Env& env)> change;
    std::string cause;
  };
  const std::string mismatch =
      "handover authorization does not match the live lock holder and replacement";
  const std::vector<Case> cases = {
      {"wrong token", [](auto&, Env& e) { e["VLMR_HANDOVER_TOKEN"] = std::string(64, 'b'); },
       mismatch},
      {"expired", [](auto& r, Env&) { r.expires_at_ms = update::unix_now_ms() - 1; }, mismatch},
      {"old pid not alive", [](auto& r, Env&) { r.old_start_ticks = r.old_start_ticks + 1; },
       mismatch},
      {"other executable", [](auto& r, Env&) { r.expected_artifact_sha256 = std::string(64, 'c'); },
       mismatch},
      {"not prepared", [](auto& r, Env&) { r.state = update::HandoverState::Claimed; }, mismatch},
      {"gateway port", [](auto&, Env& e) { e["VLMR_HANDOVER_GATEWAY_PORT"] = "8303"; }, mismatch},
      {"already claimed", [&](auto&, Env&) { write_text(claim_path(), "1\n"); },
       "handover authorization was already claimed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(claim_path());
    auto record = good;
    Env e = replacement_env(good);
    c.change(record, e);
    write_record(record);
    const std::string before = read_text(record_path());

    auto r = run_worker({"run"}, {.env = e});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(worker_line(r.err),
              "[worker] cannot acquire the gpu-velmora-worker node lock at "
              "/run/lock/gpu-velmora-worker.lock: " +
                  c.cause + "\n");
    EXPECT_EQ(read_text(record_path()), before);
  }
}

TEST_F(HandoverRun, ValidClaimThenTakeOverOnceTheOldHolderExits) {
  // Enrolled, so that the replacement reaches the controller link and stops on SIGTERM.
  enroll();
  LockHolder holder(kLockPath);
  const auto record = prepared(holder.pid());
  write_record(record);

  auto daemon = start(replacement_env(record));
  ASSERT_TRUE(daemon->wait_for_log("health endpoint listening")) << daemon->log();
  auto claimed = update::read_handover_record(record_path());
  ASSERT_TRUE(claimed) << claimed.error().to_string();
  EXPECT_EQ(claimed->state, update::HandoverState::Claimed);
  EXPECT_EQ(claimed->replacement_pid, static_cast<std::uint32_t>(daemon->pid()));
  EXPECT_EQ(read_text(claim_path()), std::to_string(daemon->pid()) + "\n");
  for (const fs::path& p : {record_path(), claim_path(), runtime_ / "worker-handover.state.lock"}) {
    EXPECT_EQ(mode_of(p), 0600u) << p;
  }

  holder.exit();
  ASSERT_TRUE(eventually(
      [&] {
        auto now = update::read_handover_record(record_path());
        // The claim file goes just after the record turns complete.
        return now && now->state == update::HandoverState::Complete && !fs::exists(claim_path());
      },
      5s))
      << daemon->log();
  auto complete = update::read_handover_record(record_path());
  EXPECT_EQ(complete->token, "");
  EXPECT_EQ(complete->expires_at_ms, 0u);
  EXPECT_FALSE(fs::exists(claim_path()));
  EXPECT_EQ(read_text(kLockPath), std::to_string(daemon->pid()) + "\n");
  EXPECT_FALSE(lock_is_free());

  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->log();
  EXPECT_TRUE(lock_is_free());
}

// The Xid journal of the executable: GPU 2 of eight raises Xid 79; the file beside the manifest
// is private, carries this boot's id and the event, survives a restart with a second coverage
// segment, and a file from another boot is replaced. The controller's query finds the event on
// a GPU the listener is watching.
TEST_F(RunCommand, XidJournalBesideTheManifestSurvivesARestartOfTheSameBoot) {
  TestController controller(dir_ / "controller");
  enroll_at(controller, env());
  const std::optional<std::string> boot = gpu::read_boot_id();
  ASSERT_TRUE(boot);
  OJson scenario = OJson::parse(read_text(fs::path(VLMR_NVML_SCENARIOS_DIR) / "eight-gpus.json"));
  scenario["xidEvents"] = OJson::parse(R"([{"gpu": 2, "afterMs": 100, "code": 79}])");
  write_text(dir_ / "scenario.json", scenario.dump());
  const std::string uuid = scenario["gpus"][2]["uuid"];
  Env e = env();
  e["LD_LIBRARY_PATH"] = VLMR_FAKE_NVML_DIR;
  e["FAKE_NVML_SCENARIO"] = (dir_ / "scenario.json").string();
  const fs::path journal = dir_ / "xid-journal.json";
  auto journal_holds = [&](auto pred) {
    for (int i = 0; i < 100; ++i) {
      if (fs::exists(journal)) {
        OJson file = OJson::parse(read_text(journal), nullptr, false);
        if (!file.is_discarded() && pred(file)) return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  auto has_event = [&](const OJson& file) {
    return file["gpus"].contains(uuid) && !file["gpus"][uuid]["events"].empty();
  };

  for (int run = 1; run <= 2; ++run) {
    auto daemon = start(e, "xid-" + std::to_string(run));
    ASSERT_TRUE(journal_holds([&](const OJson& file) {
      return has_event(file) && file["gpus"][uuid]["coverage"].size() == std::size_t(run);
    })) << daemon->log();
    const OJson file = OJson::parse(read_text(journal));
    EXPECT_EQ(mode_of(journal), 0600u);
    EXPECT_EQ(file["version"], 1);
    EXPECT_EQ(file["bootId"], *boot);
    EXPECT_EQ(file["gpus"].size(), 8u);
    EXPECT_EQ(file["gpus"][uuid]["events"][0]["code"], 79);
    if (run == 1) {
      ASSERT_TRUE(controller.wait_ws_type(0, "worker:gpu_inventory", 20s)) << daemon->log();
      const std::string id = controller.ws_command(
          0, "cmd:gpu_xid_journal", OJson{{"gpuUuids", OJson::array({uuid})}, {"since", 0}});
      auto reply = controller.wait_ws_reply(0, id);
      ASSERT_TRUE(reply) << daemon->log();
      ASSERT_EQ((*reply)["success"], true) << reply->dump();
      const OJson& report = (*reply)["data"];
      EXPECT_EQ(keys_of(report),
                (std::vector<std::string>{"bootId", "sampledAt", "eventsSince", "gpus"}));
      EXPECT_EQ(report["bootId"], *boot);
      EXPECT_EQ(report["eventsSince"], 0);
      ASSERT_EQ(report["gpus"].size(), 1u) << report.dump();
      const OJson& gpu = report["gpus"][0];
      EXPECT_EQ(keys_of(gpu),
                (std::vector<std::string>{"uuid", "live", "events", "coverage", "losses"}));
      EXPECT_EQ(gpu["uuid"], uuid);
      EXPECT_EQ(gpu["live"], true);
      ASSERT_EQ(gpu["events"].size(), 1u) << report.dump();
      EXPECT_EQ(gpu["events"][0]["code"], 79);
      EXPECT_EQ(gpu["events"][0]["at"], file["gpus"][uuid]["events"][0]["at"]);
    }
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0) << daemon->log();
  }

  write_text(journal, OJson{{"version", 1},
                            {"bootId", "another-boot"},
                            {"gpus",
                             {{"GPU-gone",
                               {{"events", OJson::array()},
                                {"coverage", OJson::array()},
                                {"losses", OJson::array()}}}}}}
                          .dump());
  scenario.erase("xidEvents");
  write_text(dir_ / "scenario.json", scenario.dump());
  auto daemon = start(e, "xid-foreign");
  EXPECT_TRUE(journal_holds([&](const OJson& file) {
    return file["bootId"] == *boot && !file["gpus"].contains("GPU-gone") &&
           file["gpus"].size() == 8u && !has_event(file);
  })) << daemon->log();
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->log();
}

// Eight GPUs, GPU 1 hot and GPU 2 held back by its power cap for the first seconds, and an engine
// container left running by an earlier worker whose metrics page nginx serves: what the
// controller receives of the live statistics stream, the GPU events, the heartbeats and the
// engine's load, and how an engine that starts failing drops out of the statistics.
TEST_F(RunCommand, EightGpusReportLiveStatisticsEventsHeartbeatsAndEngineLoad) {
  NginxPeer& nginx = NginxPeer::instance();
  VLMR_REQUIRE_NGINX(nginx);
  TestController controller(dir_ / "controller");
  Env e = env();
  enroll_at(controller, e);

  OJson scenario = OJson::parse(read_text(fs::path(VLMR_NVML_SCENARIOS_DIR) / "eight-gpus.json"));
  scenario["gpus"][1]["temperature"] = 85;
  scenario["gpus"][2]["throttleReasons"] = 0x4;  // sw_power_cap
  scenario["gpus"][2]["throttleReasonsUntilMs"] = 9000;
  write_text(dir_ / "scenario.json", scenario.dump());
  e["LD_LIBRARY_PATH"] = VLMR_FAKE_NVML_DIR;
  e["FAKE_NVML_SCENARIO"] = (dir_ / "scenario.json").string();

  // The engine container: a vllm v0.26.0 on GPUs 0 and 1, reached at its network address (where
  // nginx serves an engine's page, or answers 503) on the labelled port.
  const std::string container = "c0ffee1234";
  auto inspected = [&](const std::string& address) {
    return OJson{{"Id", container},
                 {"Name", "/infer-llama"},
                 {"Config",
                  {{"Labels",
                    {{"com.gpu-velmora.engine-metrics.engine", "vllm"},
                     {"com.gpu-velmora.engine-metrics.image", "vllm/vllm-openai:v0.26.0"},
                     {"com.gpu-velmora.engine-metrics.port", std::to_string(nginx.port())},
                     {"com.gpu-velmora.engine-metrics.gpu-ids", "0,1"}}}}},
                 {"State", {{"Status", "running"}, {"Running", true}}},
                 {"NetworkSettings",
                  {{"IPAddress", ""}, {"Networks", {{"bridge", {{"IPAddress", address}}}}}}}}
        .dump();
  };
  testing::FakeEngine engine(dir_ / "engine.sock");
  engine.on("GET", "/v1.45/_ping", testing::EngineReply::text(200, "OK"));
  engine.on("GET", "/v1.45/containers/json",
            testing::EngineReply::json(
                200, OJson::array({{{"Id", container}, {"Names", {"/infer-llama"}}}}).dump()),
            true);
  engine.on("GET", "/v1.45/images/json", testing::EngineReply::json(200, "[]"));
  const std::string inspect_path = "/v1.45/containers/" + container + "/json";
  engine.on("GET", inspect_path, testing::EngineReply::json(200, inspected("127.0.0.2")), true);
  e["DOCKER_HOST"] = "unix://" + engine.socket().string();

  auto daemon = start(e);
  ASSERT_TRUE(controller.wait_ws_type(0, "worker:gpu_inventory", 20s)) << daemon->log();
  const std::string node_id = controller.ws_frames(0).at(0)["payload"]["nodeId"];

  // ---- the live statistics stream
  const std::string started_id = controller.ws_command(0, "cmd:gpu_live_start");
  auto started = controller.wait_ws_reply(0, started_id);
  ASSERT_TRUE(started) << daemon->log();
  EXPECT_EQ((*started)["data"].dump(), R"({"started":true})");
  // The first statistics may come before the first scrape of the engine has finished.
  auto with_engine = controller.wait_ws_frame(
      0,
      [](const OJson& f) {
        return type_of(f) == "worker:gpu_stats" && !f["payload"]["engineSamples"].empty();
      },
      15s);
  ASSERT_TRUE(with_engine) << daemon->log();
  const OJson& stats = (*with_engine)["payload"];
  EXPECT_EQ(keys_of(stats), (std::vector<std::string>{"nodeId", "gpus", "engineSamples"}));
  EXPECT_EQ(stats["nodeId"], node_id);
  ASSERT_EQ(stats["gpus"].size(), 8u) << stats.dump();
  const std::vector<std::string> required = {
      "index",       "name",       "vram_total",  "vram_used",
      "ours",        "vram_free",  "utilization", "utilization_memory",
      "temperature", "power_draw", "power_limit"};
  std::vector<std::string> order = required;
  order.insert(order.end(), {"clock_sm_mhz", "throttle_reasons", "throttle_at"});
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const OJson& gpu = stats["gpus"][i];
    const std::vector<std::string> keys = keys_of(gpu);
    EXPECT_EQ(keys, present_in_order(gpu, order));
    ASSERT_GE(keys.size(), required.size());
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 11), required);
    EXPECT_EQ(gpu["index"], i);
    EXPECT_EQ(gpu["name"], scenario["gpus"][i]["name"]);
    EXPECT_EQ(gpu["ours"], false);
  }
  EXPECT_EQ(stats["gpus"][1]["temperature"], 85);
  const OJson& engine_sample = stats["engineSamples"].at(0);
  EXPECT_EQ(stats["engineSamples"].size(), 1u);
  EXPECT_EQ(keys_of(engine_sample),
            (std::vector<std::string>{"ts", "workloadId", "gpuIds", "kvCachePct", "numRunning",
                                      "numWaiting"}));
  EXPECT_EQ(engine_sample["workloadId"], container);
  EXPECT_EQ(engine_sample["gpuIds"], OJson::parse("[0,1]"));
  EXPECT_EQ(engine_sample["kvCachePct"], 25);
  EXPECT_EQ(engine_sample["numRunning"], 3);
  EXPECT_EQ(engine_sample["numWaiting"], 0);

  // A second start replaces the stream: from its answer on, statistics keep one 2 s rhythm.
  const std::string restarted_id = controller.ws_command(0, "cmd:gpu_live_start");
  auto restarted = controller.wait_ws_reply(0, restarted_id);
  ASSERT_TRUE(restarted) << daemon->log();
  EXPECT_EQ((*restarted)["data"].dump(), R"({"started":true})");
  const std::size_t after_restart = reply_position(controller, 0, restarted_id).value();
  ASSERT_TRUE(wait_frames_of_type(controller, 0, "worker:gpu_stats", 4, 15s, after_restart))
      << daemon->log();
  const std::vector<OJson> rhythm =
      frames_of_type(controller, 0, "worker:gpu_stats", after_restart);
  // On average: a tick delayed by a busy machine is followed at once by the next one it missed.
  const auto mean_gap = (rhythm.back()["timestamp"].get<std::int64_t>() -
                         rhythm.front()["timestamp"].get<std::int64_t>()) /
                        static_cast<std::int64_t>(rhythm.size() - 1);
  EXPECT_GE(mean_gap, 1500);
  EXPECT_LE(mean_gap, 3000);

  const std::string stopped_id = controller.ws_command(0, "cmd:gpu_live_stop");
  auto stopped = controller.wait_ws_reply(0, stopped_id);
  ASSERT_TRUE(stopped) << daemon->log();
  EXPECT_EQ((*stopped)["data"].dump(), R"({"stopped":true})");
  const std::string idle_id = controller.ws_command(0, "cmd:gpu_live_stop");
  auto idle = controller.wait_ws_reply(0, idle_id);
  ASSERT_TRUE(idle) << daemon->log();
  EXPECT_EQ((*idle)["data"].dump(), R"({"stopped":false})");
  const std::size_t after_stop = reply_position(controller, 0, stopped_id).value();

  // ---- heartbeats every 10 s; meanwhile GPU 2's throttling has ended
  ASSERT_TRUE(wait_frames_of_type(controller, 0, "worker:heartbeat", 3, 30s)) << daemon->log();
  const std::vector<OJson> frames = controller.ws_frames(0);
  const std::vector<OJson> heartbeats = frames_of_type(controller, 0, "worker:heartbeat");
  for (std::size_t seq = 0; seq < heartbeats.size(); ++seq) {
    SCOPED_TRACE(seq);
    const OJson& beat = heartbeats[seq]["payload"];
    EXPECT_EQ(keys_of(beat), (std::vector<std::string>{"nodeId", "seq", "digests", "gpuError"}));
    EXPECT_EQ(beat["nodeId"], node_id);
    EXPECT_EQ(beat["seq"], seq);
    EXPECT_EQ(keys_of(beat["digests"]), (std::vector<std::string>{"containers", "cache"}));
    EXPECT_EQ(beat["gpuError"], nullptr);
  }
  const auto mean_beat = (heartbeats.back()["timestamp"].get<std::int64_t>() -
                          heartbeats.front()["timestamp"].get<std::int64_t>()) /
                         static_cast<std::int64_t>(heartbeats.size() - 1);
  EXPECT_GE(mean_beat, 8500);
  EXPECT_LE(mean_beat, 12000);
  EXPECT_TRUE(frames_of_type(controller, 0, "worker:gpu_stats", after_stop + 1).empty());

  // ---- GPU events: one band change for the hot GPU, a throttle episode for GPU 2
  const std::vector<OJson> bands = gpu_events(frames, "temp_band");
  ASSERT_EQ(bands.size(), 1u);
  EXPECT_EQ(keys_of(bands[0]),
            (std::vector<std::string>{"nodeId", "gpuIndex", "kind", "band", "temp", "at"}));
  EXPECT_EQ(bands[0]["nodeId"], node_id);
  EXPECT_EQ(bands[0]["gpuIndex"], 1);
  EXPECT_EQ(bands[0]["band"], "hot");
  EXPECT_EQ(bands[0]["temp"], 85);
  const std::vector<OJson> starts = gpu_events(frames, "throttle_start");
  const std::vector<OJson> ends = gpu_events(frames, "throttle_end");
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(keys_of(starts[0]),
            (std::vector<std::string>{"nodeId", "gpuIndex", "kind", "reasons", "at"}));
  EXPECT_EQ(starts[0]["gpuIndex"], 2);
  EXPECT_EQ(starts[0]["reasons"], OJson::parse(R"(["sw_power_cap"])"));
  EXPECT_EQ(keys_of(ends[0]), keys_of(starts[0]));
  EXPECT_EQ(ends[0]["gpuIndex"], 2);
  EXPECT_EQ(ends[0]["reasons"], OJson::array());
  EXPECT_GT(ends[0]["at"].get<std::int64_t>(), starts[0]["at"].get<std::int64_t>());
  EXPECT_TRUE(gpu_events(frames, "gpu_error").empty());

  // ---- the engine now answers 503 at its address: the next connection's scrape warns and the
  // engine's sample goes from the statistics.
  engine.on("GET", inspect_path, testing::EngineReply::json(200, inspected("127.0.0.3")));
  controller.ws_close(0, 1000, "restarting");
  ASSERT_TRUE(controller.wait_ws_type(1, "worker:gpu_inventory", 20s)) << daemon->log();
  ASSERT_TRUE(daemon->wait_for_log("engine metrics probe omitted workload_id=" + container +
                                   " error=\"HTTP 503 Service Unavailable\""))
      << daemon->log();
  EXPECT_GE(nginx.requests("GET /metrics 503"), 1u);
  const std::string again_id = controller.ws_command(1, "cmd:gpu_live_start");
  ASSERT_TRUE(controller.wait_ws_reply(1, again_id)) << daemon->log();
  auto without_engine = controller.wait_ws_frame(
      1,
      [](const OJson& f) {
        return type_of(f) == "worker:gpu_stats" && f["payload"]["engineSamples"].empty();
      },
      10s);
  ASSERT_TRUE(without_engine) << daemon->log();
  EXPECT_EQ((*without_engine)["payload"]["gpus"].size(), 8u);

  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->log();
}

TEST_F(RunCommand, ModelTransferListenerStartsWithTheAckedTokenAndAnswersItsModule) {
  TestController controller(dir_ / "controller");
  controller.set_script(nlohmann::json{
      {"ws", nlohmann::json::array({{{"ack", {{"modelTransferToken", "mt-e2e"}}}}})}});
  // Another socket holds the port until the listener has reported that it cannot bind.
  auto holder = std::make_unique<SilentTcpListener>();
  const std::uint16_t port = holder->port();
  Env e = env();
  e["VLMR_MODEL_TRANSFER_PORT"] = std::to_string(port);
  e["VLMR_MODEL_TRANSFER_MAX_CONNS"] = std::nullopt;
  enroll_at(controller, e);
  auto daemon = start(e);
  ASSERT_TRUE(controller.wait_ws_type(0, "worker:gpu_inventory", 30s)) << daemon->log();
  EXPECT_EQ(controller.ws_frames(0).at(0)["payload"]["capabilities"]["modelTransferPort"], port);

  // The status answer once the listener has reached `state`.
  auto status_in = [&](std::string_view state) {
    std::optional<OJson> data;
    eventually(
        [&] {
          const std::string id = controller.ws_command(0, "cmd:model_transfer_status");
          const std::optional<OJson> reply = controller.wait_ws_reply(0, id);
          if (!reply || !(*reply)["success"].get<bool>()) return false;
          data = (*reply)["data"];
          return (*data)["state"] == state;
        },
        15s);
    return data.value_or(OJson());
  };

  const OJson failed = status_in("bind_failed");
  EXPECT_EQ(keys_of(failed), (std::vector<std::string>{"state", "configuredPort", "boundPort",
                                                       "detail", "activeConnections",
                                                       "rejectedConnections", "maxConnections"}))
      << failed.dump();
  EXPECT_EQ(failed["state"], "bind_failed") << daemon->log();
  EXPECT_EQ(failed["configuredPort"], port);
  EXPECT_TRUE(failed["boundPort"].is_null());
  EXPECT_EQ(failed["detail"], "bind 0.0.0.0:" + std::to_string(port) + ": Address already in use");
  EXPECT_EQ(failed["maxConnections"], 64);

  holder.reset();
  const OJson ready = status_in("ready");
  EXPECT_EQ(ready["state"], "ready") << daemon->log();
  EXPECT_EQ(ready["boundPort"], port);
  EXPECT_TRUE(ready["detail"].is_null());

  const std::string probe_id =
      controller.ws_command(0, "cmd:probe_model_transfer",
                            OJson{{"host", "127.0.0.1"}, {"port", port}, {"timeoutMs", 3000}});
  const std::optional<OJson> probe = controller.wait_ws_reply(0, probe_id);
  ASSERT_TRUE(probe) << daemon->log();
  EXPECT_EQ((*probe)["data"]["code"], "available") << probe->dump();
  EXPECT_EQ((*probe)["data"]["httpStatus"], 204) << probe->dump();

  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->log();
}

}  // namespace
}  // namespace velmora::testing

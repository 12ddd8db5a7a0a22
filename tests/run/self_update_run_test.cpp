// The self-update of real executables: builds A and a later B of the worker (built beside the
// tests with a test signing key, a short probation and build ids of their own), installed in the
// test's directory and started again whenever they exit, as a service manager would. B and its
// signature are served by nginx. The update marker and the node lock have fixed paths: each test
// puts back what it found there.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/test_controller.hpp"
#include "lib.hpp"
#include "modules/selfupdate/marker.hpp"
#include "run/worker_run.hpp"
#include "support/nginx_peer.hpp"
#include "support/test_support.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// A "fresh" marker of an update to `version`, with earlier starts at `boots`.
void write_fresh_marker(const std::string& version, std::vector<std::uint64_t> boots = {}) {
  fs::create_directories(kMarkerPath.parent_path());
  write_text(kMarkerPath, OJson{{"state", "fresh"},
                                {"version", version},
                                {"updated_at_ms", now_ms()},
                                {"boots", std::move(boots)},
                                {"rolled_back", false},
                                {"rollback_reason", nullptr}}
                              .dump(2));
}

// Starts a command at once and again whenever it exits, as a service manager's restart policy
// would, appending the output of every start to one log. After an exit for which the hold
// condition holds it waits for resume(), so that a test can look at the files between two starts.
// At most kMaxStarts starts, so that a fault cannot make it loop for ever. Children are killed
// when it goes away.
class RestartLoop {
 public:
  static constexpr std::size_t kMaxStarts = 10;

  RestartLoop(std::vector<std::string> argv, fs::path log)
      : argv_(std::move(argv)), log_(std::move(log)) {}
  ~RestartLoop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      if (pid_ > 0) ::kill(pid_, SIGKILL);
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  RestartLoop(const RestartLoop&) = delete;
  RestartLoop& operator=(const RestartLoop&) = delete;

  void start() {
    thread_ = std::thread([this] { run(); });
  }

  // Holds the loop after the next exit whose wait status satisfies `when`.
  void hold_after(std::function<bool(int)> when) {
    std::lock_guard lock(mu_);
    hold_when_ = std::move(when);
  }
  void resume() {
    {
      std::lock_guard lock(mu_);
      hold_when_ = nullptr;
      held_ = false;
    }
    changed_.notify_all();
  }

  // The wait status of the n-th exit (from 1), once there is one.
  std::optional<int> wait_exit(std::size_t n, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, limit, [&] { return exits_.size() >= n; });
    if (exits_.size() < n) return std::nullopt;
    return exits_[n - 1];
  }
  bool held() const {
    std::lock_guard lock(mu_);
    return held_;
  }
  std::vector<int> exits() const {
    std::lock_guard lock(mu_);
    return exits_;
  }

 private:
  void run() {
    for (std::size_t n = 1; n <= kMaxStarts; ++n) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        std::ofstream(log_, std::ios::app) << "---- start " << n << "\n";
        pid_ = spawn_tied_child(argv_, log_.string());
        if (pid_ <= 0) return;
      }
      // Waited for without reaping, so that the destructor never signals a reused pid.
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
      std::unique_lock lock(mu_);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      exits_.push_back(status);
      if (hold_when_ && hold_when_(status)) held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_ || stopping_; });
    }
  }

  std::vector<std::string> argv_;
  fs::path log_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  pid_t pid_ = -1;
  bool stopping_ = false;
  bool held_ = false;
  std::function<bool(int)> hold_when_;
  std::vector<int> exits_;
};

// The "cmd:host_status" entry of the selfupdate module.
OJson selfupdate_status_of(const OJson& host_status) {
  for (const OJson& module : host_status["data"]["modules"]) {
    if (module["name"] == "selfupdate") return module;
  }
  return host_status;
}

// The build id a worker registered with on `connection`; empty when it did not register.
std::string registered_build(const TestController& controller, std::size_t connection) {
  const std::optional<OJson> frame =
      controller.wait_ws_type(connection, "worker:register", std::chrono::seconds(30));
  if (!frame) return {};
  return (*frame)["payload"]["buildInfo"].value("buildId", std::string());
}

// A node whose worker executable is installed at $T/bin/gpu-velmora-worker, enrolled with the
// test controller, its state all in $T.
class SelfUpdateRun {
 public:
  SelfUpdateRun() : controller_(dir_ / "controller"), env_(worker_env(dir_.path())) {
    fs::create_directories(bin_dir());
  }
  ~SelfUpdateRun() {
    std::error_code ec;
    if (!served_.empty()) fs::remove_all(served_, ec);
  }
  SelfUpdateRun(const SelfUpdateRun&) = delete;
  SelfUpdateRun& operator=(const SelfUpdateRun&) = delete;

  fs::path bin_dir() const { return dir_ / "bin"; }
  fs::path exe() const { return bin_dir() / "gpu-velmora-worker"; }
  fs::path backup() const { return bin_dir() / "gpu-velmora-worker.bak"; }
  fs::path log() const { return dir_ / "worker.log"; }
  fs::path identity() const { return dir_ / "identity" / "identity.json"; }
  TestController& controller() { return controller_; }

  void install(const fs::path& build, const fs::path& at) {
    fs::copy_file(build, at, fs::copy_options::overwrite_existing);
  }

  // Enrolls the node with the installed executable; empty on success.
  std::string enroll() {
    const ProcessResult enrolled = run_process(
        worker_command(env_, {"enroll", "--controller", controller_.url(), "--token-stdin"},
                       exe().string()),
        {.stdin_text = controller_.token() + "\n"});
    return enrolled.status == 0 ? std::string() : "enroll failed: " + enrolled.err;
  }

  std::vector<std::string> run_command() const {
    return worker_command(env_, {"run"}, exe().string());
  }

  // B and its signature served by nginx; the url of B.
  std::string serve_b(NginxPeer& nginx) {
    const std::string folder = "self-update-" + dir_.path().filename().string();
    const fs::path served = nginx.dir() / "www" / folder;
    fs::create_directories(served);
    fs::copy_file(build_b(), served / "gpu-velmora-worker");
    fs::copy_file(fs::path(build_b().string() + ".minisig"), served / "gpu-velmora-worker.minisig");
    served_ = served;
    return nginx.url("/files/" + folder + "/gpu-velmora-worker");
  }
  std::string release_base(const NginxPeer& nginx) const {
    return nginx.url("/files/" + served_.filename().string());
  }

  OJson command(std::size_t connection, std::string_view type, const OJson& payload) {
    const std::string id = controller_.ws_command(connection, type, payload);
    std::optional<OJson> reply =
        controller_.wait_ws_reply(connection, id, std::chrono::seconds(60));
    if (!reply) return OJson{{"missing", read_text(log())}};
    return *reply;
  }

 private:
  NodeLockFile lock_;
  UpdateMarkerFile marker_;
  TempDir dir_;
  TestController controller_;
  std::vector<std::string> env_;
  fs::path served_;
};

TEST(SelfUpdateRun, TheBuildsAreSignedAndCarryTheirOwnIdsAndKey) {
  VLMR_REQUIRE_UPDATE_BUILDS();
  const ProcessResult verified =
      run_process({"/usr/bin/minisign", "-V", "-p", (kUpdateBuilds / "test.pub").string(), "-m",
                   build_b().string()});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_NE(verified.out.find("gpu-velmora-worker@" + kBuildB), std::string::npos) << verified.out;

  const std::string pub = read_text(kUpdateBuilds / "test.pub");
  const std::string key = pub.substr(pub.find('\n') + 1, 56);
  for (const auto& [build, id] : {std::pair{build_a(), kBuildA}, std::pair{build_b(), kBuildB}}) {
    const ProcessResult info = run_process({build.string(), "--build-info"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(OJson::parse(info.out)["buildId"], id) << info.out;
    EXPECT_NE(read_text(build).find(key), std::string::npos) << build;
  }
  // The product never trusts the test key.
  EXPECT_EQ(read_text(worker_exe()).find(key), std::string::npos);
}

TEST(SelfUpdateRun, AWorkerUpdatesToTheSignedBuildRestartsAsItAndConfirmsIt) {
  VLMR_REQUIRE_UPDATE_BUILDS();
  NginxPeer& nginx = NginxPeer::instance();
  VLMR_REQUIRE_NGINX(nginx);
  SelfUpdateRun run;
  run.install(build_a(), run.exe());
  ASSERT_EQ(run.enroll(), "");
  const std::string url = run.serve_b(nginx);

  RestartLoop loop(run.run_command(), run.log());
  loop.hold_after([](int) { return true; });
  loop.start();
  ASSERT_EQ(registered_build(run.controller(), 0), kBuildA) << read_text(run.log());
  EXPECT_EQ(selfupdate_status_of(run.command(0, "cmd:host_status", OJson::object()))["detail"],
            "signing key present");

  const OJson reply =
      run.command(0, "cmd:worker_self_update", OJson{{"version", kBuildB}, {"url", url}});
  EXPECT_EQ(reply["data"],
            OJson({{"ok", true}, {"handover", false}, {"restart", true}, {"version", kBuildB}}))
      << reply.dump();

  // Between A's exit and the next start: B installed, A kept beside it, B on probation.
  const std::optional<int> a_exit = loop.wait_exit(1);
  ASSERT_TRUE(a_exit) << read_text(run.log());
  EXPECT_TRUE(exited_with(*a_exit, 0)) << *a_exit << "\n" << read_text(run.log());
  EXPECT_EQ(digest_of(run.exe()), digest_of(build_b()));
  EXPECT_EQ(digest_of(run.backup()), digest_of(build_a()));
  EXPECT_FALSE(fs::exists(run.bin_dir() / "gpu-velmora-worker.new"));
  const OJson fresh = read_marker();
  EXPECT_EQ(fresh.value("state", ""), "fresh") << fresh.dump();
  EXPECT_EQ(fresh.value("version", ""), kBuildB) << fresh.dump();
  EXPECT_EQ(nginx.requests_reaching("GET " + url.substr(url.find("/files/")) + " 200", 1), 1u)
      << nginx.access_log();

  loop.resume();
  EXPECT_EQ(registered_build(run.controller(), 1), kBuildB) << read_text(run.log());
  EXPECT_TRUE(eventually([] { return read_marker().value("state", "") == "stable"; }, 60s))
      << read_marker().dump() << "\n"
      << read_text(run.log());
  EXPECT_EQ(read_marker().value("version", ""), kBuildB);
  EXPECT_EQ(read_marker()["boots"], OJson::array()) << read_marker().dump();
  EXPECT_EQ(loop.exits().size(), 1u) << read_text(run.log());
}

TEST(SelfUpdateRun, TheRunningBuildIsAlreadyCurrentWithoutADownloadOrAChange) {
  VLMR_REQUIRE_UPDATE_BUILDS();
  NginxPeer& nginx = NginxPeer::instance();
  VLMR_REQUIRE_NGINX(nginx);
  SelfUpdateRun run;
  run.install(build_a(), run.exe());
  ASSERT_EQ(run.enroll(), "");
  const std::string url = run.serve_b(nginx);
  const std::string served_path = url.substr(url.find("/files/"));

  RestartLoop loop(run.run_command(), run.log());
  loop.start();
  ASSERT_EQ(registered_build(run.controller(), 0), kBuildA) << read_text(run.log());
  const OJson reply =
      run.command(0, "cmd:worker_self_update", OJson{{"version", kBuildA}, {"url", url}});
  EXPECT_EQ(reply["data"], OJson({{"ok", true}, {"alreadyCurrent", true}, {"version", kBuildA}}))
      << reply.dump();

  EXPECT_EQ(nginx.access_log().find(served_path), std::string::npos) << nginx.access_log();
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(run.bin_dir())) {
    files.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(files, std::vector<std::string>{"gpu-velmora-worker"});
  EXPECT_EQ(digest_of(run.exe()), digest_of(build_a()));
  EXPECT_EQ(read_marker(), nullptr);
  // Still the same process, still answering.
  EXPECT_EQ(run.command(0, "cmd:host_status", OJson::object()).value("success", false), true);
  EXPECT_EQ(loop.exits().size(), 0u) << read_text(run.log());
}

// A swap killed half-way leaves the new copy and the rollback copy's temporary file beside the
// executable, each as large as a build; the next start removes them.
TEST(SelfUpdateRun, AStartRemovesWhatAKilledSwapLeftBehind) {
  VLMR_REQUIRE_UPDATE_BUILDS();
  SelfUpdateRun run;
  run.install(build_a(), run.exe());
  ASSERT_EQ(run.enroll(), "");
  run.install(build_b(), run.bin_dir() / "gpu-velmora-worker.new");
  run.install(build_a(), run.bin_dir() / ".gpu-velmora-worker.bak.tmp-0123456789abcdef");

  RestartLoop loop(run.run_command(), run.log());
  loop.start();
  ASSERT_EQ(registered_build(run.controller(), 0), kBuildA) << read_text(run.log());
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(run.bin_dir())) {
    files.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(files, std::vector<std::string>{"gpu-velmora-worker"});
  EXPECT_EQ(digest_of(run.exe()), digest_of(build_a()));
}

TEST(SelfUpdateRun, AnUpdateThatKeepsFailingToStartIsRolledBackOnItsThirdStart) {
  VLMR_REQUIRE_UPDATE_BUILDS();
  SelfUpdateRun run;
  run.install(build_b(), run.exe());
  run.install(build_a(), run.backup());
  ASSERT_EQ(run.enroll(), "");
  write_fresh_marker(kBuildB);
  // An identity that does not load stops every start (a manifest that does not load counts as
  // none).
  const std::string identity = read_text(run.identity());
  write_text(run.identity(), "{ not an identity");

  RestartLoop loop(run.run_command(), run.log());
  loop.hold_after([](int status) { return exited_with(status, 70); });
  loop.start();
  const std::optional<int> third = loop.wait_exit(3);
  ASSERT_TRUE(third) << read_text(run.log());
  const std::vector<int> exits = loop.exits();
  EXPECT_FALSE(exited_with(exits[0], 0) || exited_with(exits[0], 70)) << exits[0];
  EXPECT_FALSE(exited_with(exits[1], 0) || exited_with(exits[1], 70)) << exits[1];
  ASSERT_TRUE(exited_with(*third, 70)) << *third << "\n" << read_text(run.log());
  EXPECT_TRUE(log_has(run.log(), "rolled back a crash-looping self-update; restarting"))
      << read_text(run.log());
  EXPECT_EQ(digest_of(run.exe()), digest_of(build_a()));
  EXPECT_FALSE(fs::exists(run.backup()));
  const std::string reason = "3 restarts within 120s of update to " + kBuildB;
  const OJson marker = read_marker();
  EXPECT_EQ(marker.value("state", ""), "rolled_back") << marker.dump();
  EXPECT_EQ(marker.value("rolled_back", false), true) << marker.dump();
  EXPECT_EQ(marker.value("rollback_reason", ""), reason) << marker.dump();

  // A, given a node it can load, reports the rollback.
  write_text(run.identity(), identity);
  loop.resume();
  ASSERT_EQ(registered_build(run.controller(), 0), kBuildA) << read_text(run.log());
  EXPECT_EQ(selfupdate_status_of(run.command(0, "cmd:host_status", OJson::object())),
            OJson({{"name", "selfupdate"},
                   {"available", true},
                   {"detail", "rolled back after crash loop: " + reason}}));
  EXPECT_EQ(loop.exits().size(), 3u) << read_text(run.log());
}

TEST(SelfUpdateRun, ACrashLoopWithoutABackupGoesOnWithTheNewBuild) {
  VLMR_REQUIRE_UPDATE_BUILDS();
  SelfUpdateRun run;
  run.install(build_b(), run.exe());
  ASSERT_EQ(run.enroll(), "");
  // Two starts of the update within the window already.
  const std::uint64_t now = now_ms();
  write_fresh_marker(kBuildB, {now - 20'000, now - 10'000});

  RestartLoop loop(run.run_command(), run.log());
  loop.start();
  ASSERT_EQ(registered_build(run.controller(), 0), kBuildB) << read_text(run.log());
  EXPECT_TRUE(log_has(run.log(), "crash-loop detected but no .bak to restore"))
      << read_text(run.log());
  EXPECT_FALSE(log_has(run.log(), "rolled back a crash-looping self-update"));
  EXPECT_EQ(digest_of(run.exe()), digest_of(build_b()));
  const OJson marker = read_marker();
  EXPECT_EQ(marker.value("state", ""), "rolled_back") << marker.dump();
  EXPECT_EQ(marker.value("rollback_reason", ""), "3 restarts within 120s of update to " + kBuildB)
      << marker.dump();
  EXPECT_EQ(loop.exits().size(), 0u) << read_text(run.log());
}

// The controller's refusal for a protocol mismatch that names its worker build and a release
// base.
OJson mismatch_script(const std::string& release_base) {
  return OJson{{"ws", OJson::array({OJson{{"reject",
                                           {{"reason", "protocol_mismatch"},
                                            {"expectedRevision", "controller-revision"},
                                            {"releaseBase", release_base},
                                            {"buildId", kBuildB}}}},
                                    OJson::object()})}};
}

TEST(SelfUpdateRun, AWorkerTheControllerRefusesForItsProtocolUpdatesToTheControllersBuild) {
  VLMR_REQUIRE_UPDATE_BUILDS();
  NginxPeer& nginx = NginxPeer::instance();
  VLMR_REQUIRE_NGINX(nginx);
  SelfUpdateRun run;
  const std::string url = run.serve_b(nginx);
  run.controller().set_script(mismatch_script(run.release_base(nginx)));
  run.install(build_a(), run.exe());
  ASSERT_EQ(run.enroll(), "");

  RestartLoop loop(run.run_command(), run.log());
  loop.hold_after([](int) { return true; });
  loop.start();
  const std::optional<int> a_exit = loop.wait_exit(1);
  ASSERT_TRUE(a_exit) << read_text(run.log());
  EXPECT_TRUE(exited_with(*a_exit, 0)) << *a_exit << "\n" << read_text(run.log());
  EXPECT_EQ(digest_of(run.exe()), digest_of(build_b()));
  EXPECT_EQ(digest_of(run.backup()), digest_of(build_a()));
  EXPECT_EQ(read_marker().value("version", ""), kBuildB) << read_marker().dump();
  EXPECT_EQ(nginx.requests_reaching("GET " + url.substr(url.find("/files/")) + " 200", 1), 1u)
      << nginx.access_log();

  loop.resume();
  EXPECT_EQ(registered_build(run.controller(), 1), kBuildB) << read_text(run.log());
}

TEST(SelfUpdateRun, AWorkerDoesNotRetryABuildThatWasRolledBack) {
  VLMR_REQUIRE_UPDATE_BUILDS();
  NginxPeer& nginx = NginxPeer::instance();
  VLMR_REQUIRE_NGINX(nginx);
  SelfUpdateRun run;
  const std::string url = run.serve_b(nginx);
  OJson script = mismatch_script(run.release_base(nginx));
  script["ws"].erase(1);
  run.controller().set_script(script);
  run.install(build_a(), run.exe());
  ASSERT_EQ(run.enroll(), "");
  write_fresh_marker(kBuildB);
  OJson marker = read_marker();
  marker["state"] = "rolled_back";
  marker["rolled_back"] = true;
  marker["rollback_reason"] = "3 restarts within 120s of update to " + kBuildB;
  write_text(kMarkerPath, marker.dump(2));

  RestartLoop loop(run.run_command(), run.log());
  loop.start();
  EXPECT_TRUE(eventually([&] { return log_has(run.log(), "backing off 15 minutes"); }, 30s))
      << read_text(run.log());
  EXPECT_EQ(nginx.access_log().find(url.substr(url.find("/files/"))), std::string::npos)
      << nginx.access_log();
  EXPECT_EQ(digest_of(run.exe()), digest_of(build_a()));
  EXPECT_FALSE(fs::exists(run.backup()));
  EXPECT_EQ(read_marker(), marker);
  EXPECT_EQ(loop.exits().size(), 0u) << read_text(run.log());
}

}  // namespace
}  // namespace velmora::testing

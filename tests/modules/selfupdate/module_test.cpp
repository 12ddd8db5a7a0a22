/*
 * Drives the self-update module as a session does, by sending command text and reading the JSON
 * reply, against a temporary install directory. The fixture replaces what would touch the real
 * machine: paths, build id, signing key and the call that ends the process. Status tests check how
 * environment, key and marker decide availability and its wording, and that an unavailable
 * module's commands are refused. The update tests publish a signed build on a local nginx or stage
 * it in the runtime directory, then check the reply, the swapped executable and the recorded exit.
 */
#include "modules/selfupdate/selfupdate.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "module/host.hpp"
#include "node_lock.hpp"
#include "support/bench_signing.hpp"
#include "support/module_kit.hpp"
#include "support/nginx_peer.hpp"
#include "support/test_support.hpp"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::OJson;
using MinisignKey = bench::BenchSigningKey;
using testing::NginxPeer;
using testing::ScopedEnv;

// Build A is the one the fixture reports as running, build B the one to be installed. The byte
// strings below differ so that reading the installed file shows which of them is there.
const std::string kModBuildA = "20260301120000-4444444444444444444444444444444444444444";
const std::string kModBuildB = "20260302120000-5555555555555555555555555555555555555555";
const std::string kModBytesA = "#!/bin/sh\n# the running worker\n";
const std::string kModBytesB = "#!/bin/sh\n# the worker it becomes\n";

// The module of a session whose node runs build A from a temporary install directory; the state
// directory is the session's runtime directory.
struct ModFixture {
  // The factory captures this and reads settings when it runs, so the assignments below must come
  // before the module is built, and the fixture must stay at its address. Passing no key stands
  // for a build without a signing key.
  explicit ModFixture(std::optional<std::string> key = MinisignKey::get().public_key())
      : kit({testing::catalog_entry(
            "selfupdate", [this] { return std::make_unique<SelfUpdateModule>(settings); })}) {
    fs::create_directories(exe.parent_path());
    testing::write_text(exe, kModBytesA);
    fs::permissions(exe, fs::perms(0755));
    testing::write_text(image, kModBytesA);
    // Opens the same file that node_lock_path names below, so the lock file already exists when
    // the module is used.
    auto locked = core::open_node_lock(dir / "worker.lock");
    if (locked) node_lock.emplace(std::move(*locked));
    settings.public_key = std::move(key);
    settings.build_id = kModBuildA;
    settings.marker_path = marker;
    settings.node_lock_path = dir / "worker.lock";
    settings.data_gateway_enabled = [] { return false; };
    // Copies the path into the closure, which therefore does not depend on the fixture's lifetime.
    settings.exe_path = [exe = exe]() -> std::expected<fs::path, std::string> { return exe; };
    // Records the status instead of ending the test process. The closure shares ownership of the
    // atomic, so a late call still has somewhere to write.
    settings.exit_process = [exited = exited](int status) { exited->store(status); };
    // One permit and an empty ledger for each fixture, so no test inherits an update in progress
    // from another.
    settings.permit = std::make_shared<util::AsyncSemaphore>(1);
    settings.ledger = std::make_shared<SelfUpdateLedger>();
    settings.running_image = image;
  }

  // Finds the module through a command it owns; the result is dereferenced unchecked, so that
  // command must stay registered.
  const core::Module& module() { return *kit.registry()->owner_of("cmd:worker_self_update"); }
  // Goes through the kit's session, so refusals made before the module is reached show up in the
  // reply as well.
  OJson command(std::string_view type, std::string_view payload) {
    return kit.command_text(std::string(type), payload);
  }
  std::string detail() { return module().status(*kit.context()).detail; }

  // Declared first because the paths below are built from it during member initialisation.
  testing::TempDir dir;
  fs::path exe = dir / "install" / "gpu-velmora-worker";
  // What this process runs: the build at the install path until an update replaces that file.
  fs::path image = dir / "running-image";
  fs::path marker = dir / "rozozav-update.json";
  std::optional<core::NodeLock> node_lock;
  // Starts at -1, which means no exit was requested; a completed update is expected to store 0.
  std::shared_ptr<std::atomic<int>> exited = std::make_shared<std::atomic<int>>(-1);
  SelfUpdateSettings settings;
  testing::ModuleKit kit;
};

// The rolled_back flag follows from the presence of a reason, not from the state, so
// mod_marker("rolled_back") has that state with the flag false. Braced initialisers are evaluated
// left to right, so has_value() is read before the reason is moved away.
UpdateMarker mod_marker(std::string state, std::optional<std::string> reason = std::nullopt) {
  return UpdateMarker{std::move(state), kModBuildB, 1, {}, reason.has_value(), std::move(reason)};
}

TEST(SelfUpdateModule, OwnsItsFiveCommandsInOrderAndNamesForeignOnes) {
  ModFixture f;
  const core::Module& module = f.module();
  EXPECT_EQ(module.name(), "selfupdate");
  EXPECT_EQ(std::vector<std::string_view>(module.commands().begin(), module.commands().end()),
            (std::vector<std::string_view>{"cmd:worker_self_update", "cmd:handover_drain",
                                           "cmd:handover_status", "cmd:handover_abort",
                                           "cmd:handover_abort_finalize"}));
  EXPECT_TRUE(module.start(f.kit.context()).empty());
  // Calls the module directly, past the routing that would choose an owner, to show that it
  // refuses foreign commands itself.
  auto foreign = f.kit.rt().block_on(module.handle("cmd:host_led", json::Value(), f.kit.context()));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().to_string(),
            "capability unavailable: selfupdate owns no command cmd:host_led");
}

TEST(SelfUpdateModule, StatusFollowsRuntimeKeyAndMarker) {
  struct Case {
    std::string name;
    bool process_runtime;
    bool key;
    std::optional<std::string> marker_text;  // none: no marker file
    bool available;
    std::string detail;
  };
  // Uses the real writer, so the cases follow the file format. The text is read back before the
  // scratch directory is removed.
  auto text = [](const UpdateMarker& marker) {
    testing::TempDir scratch;
    EXPECT_TRUE(write_update_marker(scratch / "m.json", marker));
    return testing::read_text(scratch / "m.json");
  };
  // The process runtime makes the module unavailable even with a key present. The rolled-back
  // marker without a reason has its flag unset, so the state string alone selects the wording,
  // which then ends after the colon and space. Text cut off before its closing brace counts as no
  // marker and leaves the module available.
  const std::vector<Case> cases = {
      {"process runtime", true, true, std::nullopt, false,
       "self-update unavailable in immutable process runtime"},
      {"no signing key", false, false, std::nullopt, false,
       "not configured (no VLMR_UPDATE_PUBKEY embedded)"},
      {"no marker", false, true, std::nullopt, true, "signing key present"},
      {"fresh update", false, true, text(mod_marker("fresh")), true,
       "signing key present; update pending confirmation"},
      {"rolled back", false, true,
       text(mod_marker("rolled_back",
                       fmt::format("3 restarts within 120s of update to {}", kModBuildB))),
       true,
       fmt::format("rolled back after crash loop: 3 restarts within 120s of update to {}",
                   kModBuildB)},
      {"rolled back without a reason", false, true, text(mod_marker("rolled_back")), true,
       "rolled back after crash loop: "},
      {"stable", false, true, text(mod_marker("stable")), true, "signing key present"},
      {"unreadable marker", false, true, std::string("{\"state\":\"fresh\""), true,
       "signing key present"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set or cleared for every case, so a value in the caller's environment cannot decide the
    // result.
    ScopedEnv runtime("VLMR_ENGINE_RUNTIME",
                      c.process_runtime ? std::optional<std::string>("process") : std::nullopt);
    ModFixture f(c.key ? std::optional<std::string>(MinisignKey::get().public_key())
                       : std::nullopt);
    if (c.marker_text) testing::write_text(f.marker, *c.marker_text);
    const core::ModuleStatus status = f.module().status(*f.kit.context());
    EXPECT_EQ(status.name, "selfupdate");
    EXPECT_EQ(status.available, c.available);
    EXPECT_EQ(status.detail, c.detail);
    if (!c.available) {
      // The session refuses every command of an unavailable module before it reaches it.
      const OJson refused =
          f.command("cmd:worker_self_update", R"({"version":")" + kModBuildB + R"("})");
      EXPECT_EQ(refused["success"], false);
      EXPECT_EQ(refused["error"], "capability unavailable: selfupdate — " + c.detail);
      EXPECT_EQ(testing::read_text(f.exe), kModBytesA);
    }
  }
}

TEST(SelfUpdateModule, RefusesRequestsItCannotRead) {
  ModFixture f;
  struct Case {
    std::string payload;
    std::string error;
  };
  // A missing version and a value of the wrong type get different messages. Both url and
  // signaturePath may be absent, but when given they must be strings; the last two cases carry a
  // valid version so that only the other field can be at fault.
  const std::vector<Case> cases = {
      {R"({})", "bad payload: cmd:worker_self_update requires version"},
      {R"({"url":"http://127.0.0.1:1/w"})", "bad payload: cmd:worker_self_update requires version"},
      {R"({"version":7})", "bad payload: invalid type: integer `7`, expected a string"},
      {R"({"version":")" + kModBuildB + R"(","url":["x"]})",
       "bad payload: invalid type: sequence, expected a string"},
      {R"({"version":")" + kModBuildB + R"(","signaturePath":false})",
       "bad payload: invalid type: boolean `false`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const OJson reply = f.command("cmd:worker_self_update", c.payload);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["error"], c.error);
  }
  // Checked once after all cases: a request that cannot be read must leave neither a changed
  // executable nor a marker.
  EXPECT_EQ(testing::read_text(f.exe), kModBytesA);
  EXPECT_FALSE(fs::exists(f.marker));
}

// Publishes a signed build B on the shared nginx before each test. A fatal failure in SetUp keeps
// the test body from running, so a missing signing key is reported there and not as a failed
// update.
class SelfUpdateCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    nginx_ = &NginxPeer::instance();
    VLMR_REQUIRE_NGINX(*nginx_);
    if (MinisignKey::get().error()) GTEST_FAIL() << *MinisignKey::get().error();
    // The controller's release files: B and its signature.
    const fs::path release = nginx_->dir() / "www" / "mod-release" / "gpu-velmora-worker";
    fs::create_directories(release.parent_path());
    testing::write_text(release, kModBytesB);
    // The signed text names both the program and build B, the version that the commands below ask
    // for.
    MinisignKey::get().sign(release, release.string() + ".minisig",
                            "gpu-velmora-worker@" + kModBuildB);
  }

  // Counts how often the release path occurs in the access log. Each search resumes one character
  // past the last match, so no occurrence is counted twice.
  std::size_t release_requests() const {
    const std::string log = nginx_->access_log();
    std::size_t count = 0;
    for (std::size_t at = log.find("/mod-release/"); at != std::string::npos;
         at = log.find("/mod-release/", at + 1)) {
      ++count;
    }
    return count;
  }

  NginxPeer* nginx_ = nullptr;
};

TEST_F(SelfUpdateCommand, TheRunningBuildIsAlreadyCurrentWithoutDiskOrNetwork) {
  // A reachable release address is configured on purpose: zero requests then means the module
  // chose not to ask, not that it had nowhere to go.
  ScopedEnv release("VLMR_CONTROLLER_RELEASE_URL", nginx_->url("/files/mod-release"));
  ModFixture f;
  const OJson reply = f.command("cmd:worker_self_update", R"({"version":")" + kModBuildA + R"("})");
  EXPECT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(json::dump_compact(reply["data"]),
            R"({"ok":true,"alreadyCurrent":true,"version":")" + kModBuildA + R"("})");
  EXPECT_EQ(release_requests(), 0u);
  EXPECT_EQ(testing::read_text(f.exe), kModBytesA);
  EXPECT_FALSE(fs::exists(backup_binary_path(f.exe)));
  EXPECT_FALSE(fs::exists(f.marker));
  // Still the initial value, so no restart was requested for a build that is already running.
  EXPECT_EQ(f.exited->load(), -1);
}

TEST_F(SelfUpdateCommand, UpdatesFromTheReleaseBaseOrTheSessionsStagedFiles) {
  {
    SCOPED_TRACE("release base");
    // The extra slashes check that a base address with trailing slashes still leads to the release
    // file.
    ScopedEnv release("VLMR_CONTROLLER_RELEASE_URL", nginx_->url("/files/mod-release") + "///");
    ModFixture f;
    const OJson reply =
        f.command("cmd:worker_self_update", R"({"version":")" + kModBuildB + R"("})");
    EXPECT_EQ(reply["success"], true) << reply.dump();
    EXPECT_EQ(json::dump_compact(reply["data"]),
              R"({"ok":true,"handover":false,"restart":true,"version":")" + kModBuildB + R"("})");
    EXPECT_EQ(testing::read_text(f.exe), kModBytesB);
    EXPECT_EQ(f.detail(), "signing key present; update pending confirmation");
    // The exit is polled because it may come after the reply, which has to reach the caller first.
    EXPECT_TRUE(testing::eventually([&] { return f.exited->load() == 0; }, 10s));
  }
  {
    SCOPED_TRACE("staged in the session's runtime directory");
    // With both address variables cleared there is no release base, so the build must come from
    // the staged file and the signature beside it.
    ScopedEnv release("VLMR_CONTROLLER_RELEASE_URL", std::nullopt);
    ScopedEnv urls("VLMR_CONTROLLER_URLS", std::nullopt);
    ModFixture f;
    const fs::path staged = f.kit.context()->runtime_dir / "gpu-velmora-worker.incoming";
    fs::create_directories(staged.parent_path());
    testing::write_text(staged, kModBytesB);
    MinisignKey::get().sign(staged, staged.string() + ".minisig",
                            "gpu-velmora-worker@" + kModBuildB);
    const OJson reply =
        f.command("cmd:worker_self_update", R"({"version":")" + kModBuildB + R"("})");
    EXPECT_EQ(reply["success"], true) << reply.dump();
    EXPECT_EQ(testing::read_text(f.exe), kModBytesB);
    // The replaced build is kept as the rollback copy, which is what a crash-loop rollback would
    // put back.
    EXPECT_EQ(testing::read_text(backup_binary_path(f.exe)), kModBytesA);
    EXPECT_TRUE(testing::eventually([&] { return f.exited->load() == 0; }, 10s));
  }
}

}  // namespace
}  // namespace velmora::update

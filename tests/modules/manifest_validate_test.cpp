/*
 * Tests for manifest validation, patching and locking, and for the saved local models folder. The
 * validation and patch tests start from two small valid manifests, break or patch one aspect at a
 * time, and compare exact error texts, so wording and rule order are both pinned. The lock tests
 * use real threads and forked processes on files in a temporary directory, because exclusion must
 * hold within one process and between several. The last tests read the worker state file back as
 * text, and also check its inode and mode, to tell a rewrite from a call that left the file alone.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/led/state.hpp"
#include "modules/manifest.hpp"
#include "support/test_support.hpp"

namespace velmora::core {
namespace {

namespace fs = std::filesystem;
using velmora::testing::read_text;
using velmora::testing::TempDir;
using velmora::testing::write_text;

// A base that passes validation with nothing but the data root filled in; the remaining members
// keep their defaults. Tests change a copy, so a failure can be traced to the member they touched.
Manifest worker_manifest() {
  Manifest m;
  m.data_root = "/data";
  return m;
}

// A proxy is accepted only alongside a non-blank image and a mode other than worker, and such a
// manifest must have one, so all three are set together. Port 8200 is checked again after a patch
// that does not mention it.
Manifest controller_manifest() {
  Manifest m = worker_manifest();
  m.image = "registry.local/app:1";
  m.mode = "controller";
  ProxyContainer proxy;
  proxy.listen_port = 8200;
  m.proxy = proxy;
  return m;
}

// Malformed test input is recorded as a failure showing its text, then a default value is returned
// so that the caller can carry on without touching an empty result.
json::Value value_of(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(json::Value());
}

// Validation stops at the first broken rule. Most rows break one rule; the rows that break two fix
// the order in which rules are checked, so reordering the checks changes which message a user
// sees.
TEST(ValidateManifest, FirstBrokenRuleNamesTheMemberAndItsRule) {
  struct Case {
    const char* name;
    Manifest manifest;
    const char* error;
  };
  // Takes the manifest by value, so the change is applied to a copy and each table row can start
  // from a fresh base in one expression.
  auto with = [](Manifest m, const std::function<void(Manifest&)>& change) {
    change(m);
    return m;
  };
  const Case cases[] = {
      {"schema version", with(controller_manifest(), [](Manifest& m) { m.schema_version = 1; }),
       "manifest.schemaVersion is 1, this worker reads version 2; regenerate it explicitly with: "
       "vlmr install --reset-manifest"},
      {"schema before data root",
       with(worker_manifest(),
            [](Manifest& m) {
              // Both members are invalid, and the version message must win: the other rules are
              // only meaningful for a manifest of the version this worker reads.
              m.schema_version = 3;
              m.data_root = "";
            }),
       "manifest.schemaVersion is 3, this worker reads version 2; regenerate it explicitly with: "
       "vlmr install --reset-manifest"},
      {"blank data root", with(worker_manifest(), [](Manifest& m) { m.data_root = " \t"; }),
       "manifest.dataRoot is empty"},
      {"data root before container name",
       with(worker_manifest(),
            [](Manifest& m) {
              m.data_root = "";
              m.container_name = "";
            }),
       "manifest.dataRoot is empty"},
      {"blank container name", with(worker_manifest(), [](Manifest& m) { m.container_name = " "; }),
       "manifest.containerName is empty"},
      {"no sessions", with(worker_manifest(), [](Manifest& m) { m.peer_serve.max_sessions = 0; }),
       "manifest.peerServe.maxSessions must be positive"},
      {"restart policy docker does not know",
       with(worker_manifest(), [](Manifest& m) { m.restart_policy = "sometimes"; }),
       "manifest.restartPolicy \"sometimes\" is not a restart policy docker knows: no, always, "
       "unless-stopped, on-failure or on-failure:N with N a positive count"},
      {"restart policy checked before the proxy",
       with(controller_manifest(),
            [](Manifest& m) {
              // A count of 0 is not positive, and the proxy is missing as well. The policy error
              // comes out, so that rule runs before the proxy rules.
              m.restart_policy = "on-failure:0";
              m.proxy.reset();
            }),
       "manifest.restartPolicy \"on-failure:0\" is not a restart policy docker knows: no, always, "
       "unless-stopped, on-failure or on-failure:N with N a positive count"},
      {"controller without proxy",
       with(controller_manifest(), [](Manifest& m) { m.proxy.reset(); }),
       "a controller manifest declares its proxy container (manifest.proxy, PRX-84)"},
      {"worker mode with proxy",
       with(controller_manifest(), [](Manifest& m) { m.mode = "worker"; }),
       "manifest.proxy belongs to a controller manifest only (an image and a mode other than "
       "worker)"},
      {"blank image with proxy", with(controller_manifest(), [](Manifest& m) { m.image = "  "; }),
       "manifest.proxy belongs to a controller manifest only (an image and a mode other than "
       "worker)"},
      {"proxy named like the app after trimming",
       with(controller_manifest(), [](Manifest& m) { m.proxy->container_name = " gpu-velmora\t"; }),
       "manifest.proxy.containerName must be set and differ from the app container's"},
      {"blank proxy name",
       with(controller_manifest(), [](Manifest& m) { m.proxy->container_name = ""; }),
       "manifest.proxy.containerName must be set and differ from the app container's"},
      {"proxy port 0", with(controller_manifest(), [](Manifest& m) { m.proxy->listen_port = 0; }),
       "manifest.proxy.listenPort must be a port in 1..65535"},
      {"no drain time",
       with(controller_manifest(), [](Manifest& m) { m.proxy->drain_timeout_secs = 0; }),
       "manifest.proxy.drainTimeoutSecs must be positive"},
      {"reserved names in ascending order",
       with(controller_manifest(),
            [](Manifest& m) {
              // VLMR_TOKEN is listed first, yet the error names VLMR_ROLE, which sorts before it.
              // The reported name therefore depends on name order, not on the order of writing.
              m.proxy->env = {{"VLMR_TOKEN", "t"}, {"VLMR_ROLE", "r"}};
            }),
       "manifest.proxy.env cannot set VLMR_ROLE: the worker derives it (PRX-84)"},
  };
  // The assertion on has_value() has to come before error() is read, since an expected that holds
  // a value has no error to read. The row name identifies the failing case.
  for (const auto& c : cases) {
    auto result = validate_manifest(c.manifest);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }

  // The unmodified bases must pass; otherwise the rows above could fail for a reason unrelated to
  // their change.
  EXPECT_TRUE(validate_manifest(worker_manifest()).has_value());
  EXPECT_TRUE(validate_manifest(controller_manifest()).has_value());
  for (const char* policy : {"no", "always", "unless-stopped", "on-failure", "on-failure:5"}) {
    EXPECT_TRUE(
        validate_manifest(with(worker_manifest(), [&](Manifest& m) { m.restart_policy = policy; }))
            .has_value())
        << policy;
  }
  // Near misses of the accepted forms: matching is case-sensitive and does not trim, the count
  // must be plain digits with no sign or trailing text, an oversized count is refused, and only
  // on-failure takes a count.
  for (const char* policy : {"", "No", " always", "on-failure:", "on-failure:-1", "on-failure:+2",
                             "on-failure:1x", "on-failure:99999999999", "unless-stopped:3"}) {
    EXPECT_FALSE(
        validate_manifest(with(worker_manifest(), [&](Manifest& m) { m.restart_policy = policy; }))
            .has_value())
        << policy;
  }
  // Sharing the VLMR_ prefix is not enough to be refused: VLMR_PROXY_PUBLIC_PORT is allowed here
  // while VLMR_ROLE is not, so the check goes by specific names.
  Manifest own_env = controller_manifest();
  own_env.proxy->env = {{"VLMR_PROXY_PUBLIC_PORT", "8300"}, {"OTHER", "x"}};
  EXPECT_TRUE(validate_manifest(own_env).has_value());
}

// Shows how each kind of member reacts to a patch: maps and the proxy merge by key, a list is
// replaced whole, and null removes a map entry or clears an optional member.
TEST(ManifestPatch, MergesOneLevelDeepAndRevalidates) {
  Manifest m = controller_manifest();
  m.env = {{"A", "1"}, {"B", "2"}};
  m.cache_disks = {CacheDisk{"/mnt/a", "a", std::nullopt, std::nullopt, false}};
  m.led_binary = "/usr/bin/led";

  ASSERT_TRUE(apply_manifest_patch(
                  m, value_of(R"({"env":{"A":null,"C":"3"},"cacheDisks":[{"hostPath":"/mnt/z"}],)"
                              R"("ledBinary":null,"proxy":{"drainTimeoutSecs":5}})"))
                  .has_value());
  // Starting from A=1 and B=2, the null drops A, the unmentioned B stays, and C=3 is added.
  EXPECT_EQ(m.env, (std::map<std::string, std::string>{{"B", "2"}, {"C", "3"}}));
  // The new entry inherits nothing from the one it replaces: the old name "a" is gone and the
  // members the patch left out are unset.
  EXPECT_EQ(m.cache_disks,
            (std::vector<CacheDisk>{{"/mnt/z", std::nullopt, std::nullopt, std::nullopt, false}}));
  EXPECT_FALSE(m.led_binary.has_value());
  EXPECT_EQ(m.proxy->drain_timeout_secs, 5u);
  // The patch names only the drain time, so the port from the base manifest survives.
  EXPECT_EQ(m.proxy->listen_port, 8200);

  // Turning a worker into a controller needs image, mode and proxy in a single patch, because the
  // merged result is validated as a whole and a proxy on a worker manifest would be refused.
  Manifest worker = worker_manifest();
  ASSERT_TRUE(apply_manifest_patch(worker, value_of(R"({"image":"reg/app:2","mode":"controller",)"
                                                    R"("proxy":{"listenPort":9100}})"))
                  .has_value());
  ASSERT_TRUE(worker.proxy.has_value());
  EXPECT_EQ(worker.proxy->listen_port, 9100);
  // There was no proxy to merge into, so members the patch omits take the defaults of a new one:
  // this name and 900 seconds.
  EXPECT_EQ(worker.proxy->container_name, "gpu-velmora-proxy");
  EXPECT_EQ(worker.proxy->drain_timeout_secs, 900u);
}

// A patch is all or nothing. The rows cover refusals at different stages: the shape of the
// document, the protected member, unknown names and wrong types, and finally the rules applied to
// the merged result.
TEST(ManifestPatch, RefusedPatchLeavesTheManifestAsItWas) {
  struct Case {
    const char* patch;
    const char* error;
  };
  const Case cases[] = {
      {R"([1])", "patch must be a JSON object"},
      {R"("env")", "patch must be a JSON object"},
      {R"({"secretsRef":null})", "secretsRef cannot be modified via patch"},
      {R"({"env":{"X":"1"},"secretsRef":{"a":"b"}})", "secretsRef cannot be modified via patch"},
      {R"({"bogus":1})",
       "unknown field `bogus`, expected one of `schemaVersion`, `image`, `containerName`, `mode`, "
       "`cluster`, `networkMode`, `gpus`, `restartPolicy`, `dataRoot`, `cacheDisks`, "
       "`sharedOrigin`, `sharedOriginInventory`, `ports`, `env`, `secretsRef`, `ledBinary`, "
       "`peerServe`, `eviction`, `externalRental`, `proxy`"},
      {R"({"image":null})", "invalid type: null, expected a string"},
      {R"({"proxy":{"bogus":1}})",
       "unknown field `bogus`, expected one of `containerName`, `listenPort`, "
       "`drainTimeoutSecs`, `env`"},
      {R"({"ports":{"80":70000}})", "invalid value: integer `70000`, expected u16"},
      {R"({"peerServe":{"maxSessions":0}})", "manifest.peerServe.maxSessions must be positive"},
      {R"({"restartPolicy":"on-failure:three"})",
       "manifest.restartPolicy \"on-failure:three\" is not a restart policy docker knows: no, "
       "always, unless-stopped, on-failure or on-failure:N with N a positive count"},
      {R"({"proxy":null})",
       "a controller manifest declares its proxy container (manifest.proxy, PRX-84)"},
      {R"({"schemaVersion":1})",
       "manifest.schemaVersion is 1, this worker reads version 2; regenerate it explicitly with: "
       "vlmr install --reset-manifest"},
  };
  for (const auto& c : cases) {
    Manifest m = controller_manifest();
    // Gives the protected member some content, so that a null patch that got through would show up
    // as a difference from the copy taken next.
    m.secrets_ref = {{"a", "vault:a"}};
    const Manifest before = m;
    auto result = apply_manifest_patch(m, value_of(c.patch));
    ASSERT_FALSE(result.has_value()) << c.patch;
    EXPECT_EQ(result.error(), c.error) << c.patch;
    // Comparing the whole manifest catches partial application, for example env gaining X=1 from
    // the row that also carries secretsRef.
    EXPECT_EQ(m, before) << c.patch;
  }
}

TEST(ManifestPatch, SharedOriginMergesItsMembersAndMayBeCleared) {
  Manifest m = worker_manifest();
  m.shared_origin = PathOrigin{"/srv/origin"};
  ASSERT_TRUE(apply_manifest_patch(
                  m, value_of(R"({"sharedOrigin":{"kind":"nfs","host":"h","export":"/e"}})"))
                  .has_value());
  // The expected origin has only host and export set. Switching the kind from a path to NFS must
  // leave nothing of /srv/origin behind, and the other members must be at their defaults.
  NfsOrigin nfs;
  nfs.host = "h";
  nfs.export_path = "/e";
  EXPECT_EQ(m.shared_origin, SharedOrigin(nfs));
  ASSERT_TRUE(apply_manifest_patch(m, value_of(R"({"sharedOrigin":null})")).has_value());
  EXPECT_FALSE(m.shared_origin.has_value());
}

// The suffix is appended to the full file name, a bare name stays relative, and a path ending in a
// slash is treated as a folder holding manifest.json.
TEST(ManifestLock, LockFileSitsBesideTheManifest) {
  EXPECT_EQ(manifest_lock_path("/etc/gpu-velmora/manifest.json"),
            fs::path("/etc/gpu-velmora/manifest.json.lock"));
  EXPECT_EQ(manifest_lock_path("node.json"), fs::path("node.json.lock"));
  EXPECT_EQ(manifest_lock_path("/srv/node/"), fs::path("/srv/node/manifest.json.lock"));
}

TEST(ManifestLock, HoldersInOneProcessNeverOverlapAndMayReleaseOnAnotherThread) {
  TempDir dir;
  const fs::path path = dir / "manifest.json";
  // Number of threads between taking and dropping the lock. fetch_add returns the previous value,
  // so anything other than 0 means another holder was already inside.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  auto worker = [&] {
    for (int i = 0; i < 200; ++i) {
      auto lock = lock_manifest_file(path);
      ASSERT_TRUE(lock.has_value());
      if (inside.fetch_add(1) != 0) overlapped = true;
      // Invites a switch to the other thread while the lock is held, which makes an overlap far
      // more likely to be seen if exclusion fails.
      std::this_thread::yield();
      // Must run before the lock is destroyed at the end of the iteration; otherwise the next
      // holder could see a stale 1 and report an overlap that never happened.
      inside.fetch_sub(1);
    }
  };
  std::thread a(worker);
  std::thread b(worker);
  a.join();
  b.join();
  EXPECT_FALSE(overlapped.load());

  auto held = lock_manifest_file(path);
  ASSERT_TRUE(held.has_value());
  // Moves the lock into another thread and releases it there. A plain std::mutex may only be
  // unlocked by the thread that locked it, so the lock must not depend on thread ownership. The
  // join ensures the release is finished before the next attempt.
  std::thread([lock = std::move(*held)]() mutable {
    release_manifest_lock(std::move(lock));
  }).join();
  auto again = lock_manifest_file(path);
  EXPECT_TRUE(again.has_value());

  struct stat st {};
  ASSERT_EQ(::stat(manifest_lock_path(path).c_str(), &st), 0);
  // The mask drops the file type and keeps the permission, set-id and sticky bits, so the lock
  // file must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The parent folder is missing and is not created on demand, so opening the lock file fails and
// the error names the lock path, not the manifest path.
TEST(ManifestLock, OpenFailureHoldsNothing) {
  TempDir dir;
  const fs::path path = dir / "absent" / "manifest.json";
  auto lock = lock_manifest_file(path);
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().to_string(), "open manifest lock " +
                                          (dir / "absent" / "manifest.json.lock").string() +
                                          ": No such file or directory (os error 2)");
  // The process-wide mutex was released: a later lock elsewhere succeeds at once.
  EXPECT_TRUE(lock_manifest_file(dir / "manifest.json").has_value());
}

// Each child process increments a counter kept in the manifest, read-modify-write under the lock;
// an update lost between processes shows as a final count below the total.
TEST(ManifestLock, ProcessesDoingReadModifyWriteNeverLoseAnUpdate) {
  TempDir dir;
  const fs::path path = dir / "manifest.json";
  Manifest start = worker_manifest();
  // The counter is a string because env maps strings to strings. It is written before the forks so
  // that every child finds a manifest to load.
  start.env["count"] = "0";
  ASSERT_TRUE(write_manifest(start, path).has_value());

  constexpr int kProcesses = 4;
  constexpr int kIncrements = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // A child leaves only through _exit, which skips destructors and test framework code; a normal
    // return would run the TempDir destructor and go on executing tests. Codes 2, 3 and 4 tell a
    // failed lock, load and write apart.
    if (child == 0) {
      for (int i = 0; i < kIncrements; ++i) {
        // Held from the load until after the write, to the end of the iteration. Without it two
        // children could both read 7 and both write 8, losing one increment.
        auto lock = lock_manifest_file(path);
        if (!lock) ::_exit(2);
        auto m = load_manifest(path);
        if (!m) ::_exit(3);
        m->env["count"] = std::to_string(std::stoi(m->env["count"]) + 1);
        if (!write_manifest(*m, path)) ::_exit(4);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code is meaningful only after a normal exit, hence the order of the two checks. The
    // raw status is printed on failure; on Linux, exit code 3 appears as 768.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto final_manifest = load_manifest(path);
  ASSERT_TRUE(final_manifest.has_value());
  // Four processes with 15 increments each must end at exactly 60.
  EXPECT_EQ(final_manifest->env["count"], std::to_string(kProcesses * kIncrements));
}

// The manifest path only serves to locate worker-state.json beside it: no manifest exists here and
// the save still succeeds.
TEST(SaveLocalModelsPath, WritesTheTrimmedFolderOnlyWhenSomethingChanges) {
  TempDir dir;
  const fs::path manifest = dir / "manifest.json";
  const fs::path state = dir / "worker-state.json";

  EXPECT_EQ(save_local_models_path(manifest, " \t").error(), "local models path is empty");
  EXPECT_FALSE(fs::exists(state));

  ASSERT_TRUE(save_local_models_path(manifest, "  /srv/models \n").has_value());
  EXPECT_EQ(read_text(state), "{\n  \"version\": 1,\n  \"localModelsPath\": \"/srv/models\"\n}\n");
  // Inode and mode together show what happened to the file: replacing it with a new file changes
  // the inode, while leaving it alone keeps both.
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(state.c_str(), &st), 0);
    return std::pair(st.st_ino, st.st_mode & 07777);
  };
  const auto first = inode();
  EXPECT_EQ(first.second, 0600u);

  ASSERT_TRUE(save_local_models_path(manifest, "/srv/models").has_value());
  EXPECT_EQ(inode(), first) << "an unchanged private state must not be rewritten";

  // The stored path is already right, but the mode is too open, and that alone must cause a
  // rewrite. The new inode shows that the file was replaced rather than adjusted in place.
  ASSERT_EQ(::chmod(state.c_str(), 0644), 0);
  ASSERT_TRUE(save_local_models_path(manifest, "/srv/models").has_value());
  const auto rewritten = inode();
  EXPECT_NE(rewritten.first, first.first);
  EXPECT_EQ(rewritten.second, 0600u);
}

// Saving the path must carry over the LED entries as they are, including the member "odd", and
// with 1 staying an integer and 2.5 a fraction.
TEST(SaveLocalModelsPath, KeepsLedEffectsAndRefusesAStateItCannotRead) {
  TempDir dir;
  const fs::path manifest = dir / "manifest.json";
  const fs::path state = dir / "worker-state.json";
  write_text(state, R"({"version":1,"ledEffects":[{"pciBdf":"0000:01:00.0","odd":[1,2.5]}]})");
  ASSERT_TRUE(save_local_models_path(manifest, "/m").has_value());
  EXPECT_EQ(read_text(state), R"({
  "version": 1,
  "localModelsPath": "/m",
  "ledEffects": [
    {
      "pciBdf": "0000:01:00.0",
      "odd": [
        1,
        2.5
      ]
    }
  ]
}
)");

  // A state of another version is refused and its bytes stay untouched, so content this code
  // cannot interpret is not overwritten.
  const std::string newer = R"({"version":2})";
  write_text(state, newer);
  EXPECT_EQ(save_local_models_path(manifest, "/m").error(), "unsupported worker state version 2");
  EXPECT_EQ(read_text(state), newer);
}

}  // namespace
}  // namespace velmora::core

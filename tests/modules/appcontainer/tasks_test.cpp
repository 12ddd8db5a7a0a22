/*
 * Checks two tasks end to end: one patches the node manifest on disk, the other pulls a release
 * image ahead of use. The manifest tests share a fixture that writes a real manifest, then compare
 * file bytes, the recorded models folder and the state of the lock file after each outcome.
 * Together they pin the order of a patch: take the lock, read, validate, replace the file, then
 * save the worker state. A refusal at any step must undo nothing and leave the lock free. The
 * prefetch tests cover a reference refused without running docker, and then real pulls against a
 * test engine with a registry beside it.
 */
#include "modules/appcontainer/tasks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "modules/appcontainer/image_use.hpp"
#include "modules/led/state.hpp"
#include "modules/manifest.hpp"
#include "support/engine_peers.hpp"
#include "support/registry_peer.hpp"
#include "support/test_support.hpp"
#include "util/text.hpp"

namespace velmora::docker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// A text that does not parse records a test failure but does not stop the test, which goes on with
// a default value.
json::Value patch_of(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(json::Value());
}

// Whether the lock file's flock is free: taken and let go again at once.
bool manifest_lock_is_free(const fs::path& manifest) {
  // Opened without O_CREAT, so a lock file that was never made counts as not free. A flock belongs
  // to the open file description, so this second open conflicts with a lock still held elsewhere
  // in this same process, which is how a lock leaked by the task shows up.
  util::UniqueFd fd(::open(core::manifest_lock_path(manifest).c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return false;
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

// Whether this process has `file` open: the manifest lock's waiter polls its flock with the
// lock file open (so the kernel lists no blocked waiter), and the test itself never holds it open.
bool this_process_has_open(const fs::path& file) {
  // The links under /proc/self/fd hold resolved paths, so the file must be made canonical before
  // comparing. While it does not exist yet the answer is false, which lets a caller poll.
  std::error_code ec;
  const fs::path target = fs::canonical(file, ec);
  if (ec) return false;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    // A descriptor can close between the listing and this read. The link then reads as an empty
    // path, which never equals the target, so the scan just moves on.
    std::error_code link_ec;
    if (fs::read_symlink(entry.path(), link_ec) == target) return true;
  }
  return false;
}

// Each test starts from a valid manifest already on disk, with its exact text kept in original_ so
// that "unchanged" can be checked byte for byte.
class ManifestPersist : public ::testing::Test {
 protected:
  void SetUp() override {
    manifest_.data_root = "/data";
    manifest_.cluster = "lab";
    ASSERT_TRUE(core::write_manifest(manifest_, path_));
    original_ = read_text(path_);
  }

  std::expected<json::OJson, std::string> persist(std::string_view patch) {
    return persist_manifest_task(path_, patch_of(patch), env_);
  }

  // Must stay ahead of path_ and env_: members are initialised in declaration order, and both of
  // those build their paths from it.
  TempDir dir_;
  fs::path path_ = dir_ / "manifest.json";
  cache::CacheEnvironment env_{.default_host_path = (dir_ / "models").string()};
  core::Manifest manifest_;
  std::string original_;
};

TEST_F(ManifestPersist, AGoodPatchIsWrittenAnsweredAndTheLocalModelsFolderRecorded) {
  auto persisted = persist(R"({"cluster":"edge","env":{"PORT":"3000"}})");
  ASSERT_TRUE(persisted) << persisted.error();

  // The expected result is built from the starting manifest with just the two patched fields
  // changed, so a patch that disturbed another field would fail both comparisons below.
  core::Manifest expected = manifest_;
  expected.cluster = "edge";
  expected.env = {{"PORT", "3000"}};
  json::OJson answer = json::OJson::object();
  answer["ok"] = true;
  answer["manifest"] = core::manifest_to_json(expected);
  // Comparing dumped text rather than values also fixes the key order, with "ok" ahead of
  // "manifest".
  EXPECT_EQ(persisted->dump(), answer.dump());
  EXPECT_EQ(read_text(path_), core::manifest_file_text(expected));
  // The patch names no models folder, so the environment's default host path is the one recorded,
  // and the folder itself is created.
  EXPECT_EQ(cache::local_models_path(path_), (dir_ / "models").string());
  EXPECT_TRUE(fs::is_directory(dir_ / "models"));
  EXPECT_TRUE(manifest_lock_is_free(path_));
}

TEST_F(ManifestPersist, WaitsWhileAnotherProcessHoldsTheManifestLock) {
  std::optional<testing::LockHolder> holder;
  holder.emplace(core::manifest_lock_path(path_));
  auto persisting =
      std::async(std::launch::async, [this] { return persist(R"({"cluster":"b"})"); });

  // Without this wait the next check could pass merely because the task had not started. Once the
  // lock file is open in this process, the task has reached the lock and is polling for it.
  ASSERT_TRUE(testing::eventually(
      [&] { return this_process_has_open(core::manifest_lock_path(path_)); }, 30s));
  // A zero wait only asks for the current state: timeout means the task is still running, and the
  // file must not have been touched meanwhile.
  EXPECT_EQ(persisting.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(read_text(path_), original_);

  holder->exit();
  ASSERT_EQ(persisting.wait_for(30s), std::future_status::ready);
  auto persisted = persisting.get();
  ASSERT_TRUE(persisted) << persisted.error();
  // The answer and the file are checked separately, since the patch has to be both reported and
  // stored.
  EXPECT_EQ((*persisted)["manifest"]["cluster"], "b");
  EXPECT_EQ(core::load_manifest(path_)->cluster, "b");
}

TEST_F(ManifestPersist, ARefusedPatchLeavesTheFileByteForByteAndTheLockFree) {
  struct Case {
    const char* patch;
    const char* error;
  };
  const Case cases[] = {
      {R"({"secretsRef":{"TOKEN":"/etc/token"}})", "secretsRef cannot be modified via patch"},
      {R"([1])", "patch must be a JSON object"},
  };
  // Taken once before the loop, so that a rewrite with identical bytes, which the text comparison
  // cannot see, would still show as a changed time.
  const auto written = fs::last_write_time(path_);
  for (const Case& c : cases) {
    auto persisted = persist(c.patch);
    ASSERT_FALSE(persisted) << c.patch;
    EXPECT_EQ(persisted.error(), c.error);
    EXPECT_EQ(read_text(path_), original_);
    EXPECT_EQ(fs::last_write_time(path_), written);
    EXPECT_TRUE(manifest_lock_is_free(path_)) << c.patch;
  }
  // A refusal comes before the models folder is created or recorded, so neither trace may exist
  // after both cases.
  EXPECT_FALSE(fs::exists(dir_ / "models"));
  EXPECT_EQ(cache::local_models_path(path_), std::nullopt);
}

TEST_F(ManifestPersist, AManifestThatCannotBeLockedFoundOrReadNamesWhatToDo) {
  // The parent folder is missing, so the lock file beside the manifest cannot be created and the
  // error speaks of the lock, not of the manifest.
  const fs::path absent = dir_ / "absent" / "manifest.json";
  EXPECT_EQ(persist_manifest_task(absent, patch_of("{}"), env_).error(),
            "cannot lock the manifest at " + absent.string() + ": open manifest lock " +
                absent.string() + ".lock: No such file or directory (os error 2)");

  // Here the folder exists and locking succeeds, so the failure moves on to the read. A missing
  // file gets its own message, and the task must not create one.
  fs::remove(path_);
  EXPECT_EQ(persist("{}").error(),
            "no manifest to patch at " + path_.string() +
                " (No such file or directory (os error 2)); it is written locally at install");
  EXPECT_FALSE(fs::exists(path_));

  // Cut off in the middle of an object. The parser's own words between the parentheses are not
  // pinned, only the text around them, and the broken file must stay as it was for someone to
  // inspect.
  write_text(path_, "{\"image\": ");
  const std::string unreadable = persist("{}").error();
  EXPECT_TRUE(unreadable.starts_with("manifest is unreadable at " + path_.string() + " ("))
      << unreadable;
  EXPECT_TRUE(
      unreadable.ends_with("); regenerate it explicitly with: vlmr install --reset-manifest"))
      << unreadable;
  EXPECT_EQ(read_text(path_), "{\"image\": ");

  // A directory in the manifest's place can be opened but not read, which gives EISDIR (21). That
  // counts as unreadable, not as missing.
  fs::remove(path_);
  fs::create_directory(path_);
  EXPECT_EQ(persist("{}").error(),
            "manifest is unreadable at " + path_.string() +
                " (Is a directory (os error 21)); regenerate it explicitly with: vlmr install "
                "--reset-manifest");
  EXPECT_TRUE(manifest_lock_is_free(path_));
}

TEST_F(ManifestPersist, AFailedWriteKeepsTheOldFileAndAFailedStateSaveTheNewOne) {
  {
    // Confined to this block so that the limit is gone before the later writes, which have to
    // succeed.
    testing::ScopedFileSizeLimit limit(64);
    auto persisted = persist(R"({"cluster":"edge"})");
    ASSERT_FALSE(persisted);
    EXPECT_TRUE(
        persisted.error().starts_with("cannot persist manifest at " + path_.string() + ": "))
        << persisted.error();
  }
  EXPECT_EQ(read_text(path_), original_);
  // Only the manifest and its lock file may remain, so a partly written temporary file would be
  // caught here.
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_TRUE(entry.path() == path_ || entry.path() == core::manifest_lock_path(path_))
        << "left behind: " << entry.path();
  }
  EXPECT_TRUE(manifest_lock_is_free(path_));

  // Corrupt worker state makes the second save fail after the first has gone through. The manifest
  // is not rolled back: the error says it was persisted, and the cluster reads "edge" below.
  const fs::path state = led::worker_state_path(path_);
  write_text(state, "{not json");
  auto persisted = persist(R"({"cluster":"edge"})");
  ASSERT_FALSE(persisted);
  EXPECT_EQ(persisted.error(),
            "manifest persisted but local worker state could not save models path: " +
                led::load_worker_state(state).error());
  EXPECT_EQ(core::load_manifest(path_)->cluster, "edge");
  EXPECT_EQ(read_text(state), "{not json");
  EXPECT_TRUE(manifest_lock_is_free(path_));
}

TEST(ReleasePrefetch, AReferenceThatDockerWouldReadAsAnOptionIsRefusedBeforeAnyCall) {
  TempDir dir;
  // The program path does not exist, so an attempt to run docker would answer with a different
  // error than the refusal expected here.
  const DockerCli docker(DockerCliOptions{.program = (dir / "no-docker").string()});
  auto prefetched = prefetch_release_image(docker, "--help", dir / "run");
  ASSERT_FALSE(prefetched);
  EXPECT_EQ(prefetched.error(),
            "refusing image \"--help\": it begins with \"-\" and docker would read it as an "
            "option");
  EXPECT_FALSE(fs::exists(dir / "run"));
}

TEST(ReleasePrefetchDockerd, PullsWhatIsMissingMarksItAndLeavesWhatIsPresent) {
  testing::EnginePeer& peer = testing::EnginePeer::docker();
  VLMR_REQUIRE_ENGINE(peer);
  testing::RegistryPeer& registry = testing::RegistryPeer::for_docker();
  VLMR_REQUIRE_REGISTRY(registry);
  // The image is loaded, pushed to the registry and then deleted from the engine under its
  // registry name, so that the first prefetch has something to pull.
  testing::load_test_image(peer, {"vlmr-test/release:1", {"true"}, {}, {}});
  testing::push_test_image(peer, registry, "vlmr-test/release:1", "release", "v2");
  const std::string repo = registry.host() + "/release";
  const std::string image = repo + ":v2";
  ASSERT_EQ(testing::engine_request(peer, "DELETE", "/v1.41/images/" + image).status, 200u);

  // Points the docker command line at the test engine's socket instead of the machine's default
  // one.
  testing::ScopedEnv host("DOCKER_HOST", "unix://" + peer.socket());
  const DockerCli docker(DockerCliOptions{.program = "/usr/bin/docker"});
  TempDir dir;
  const fs::path run = dir / "run";

  auto first = prefetch_release_image(docker, image, run);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->dump(), R"({"ok":true,"image":")" + image + R"(","pulled":true})");
  // The marker's file name is the FNV-1a hash of the full reference in hex, and its content is the
  // reference itself.
  const fs::path marker = run / "image-use" / util::fnv1a64_hex(image);
  ASSERT_TRUE(fs::is_regular_file(marker));
  EXPECT_EQ(read_text(marker), image);
  EXPECT_TRUE(docker.image_present(image));

  // With the marker folder gone, a prefetch that finds the image present and still writes a marker
  // would recreate it and be noticed.
  fs::remove_all(run / "image-use");
  auto again = prefetch_release_image(docker, image, run);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->dump(), R"({"ok":true,"image":")" + image + R"(","pulled":false})");
  EXPECT_FALSE(fs::exists(run / "image-use"));

  // A tag that was never pushed: the pull fails, and a failed pull must leave no marker either.
  const std::string absent = repo + ":absent";
  auto failed = prefetch_release_image(docker, absent, run);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("prefetch of " + absent + " failed: docker pull failed: "))
      << failed.error();
  EXPECT_FALSE(fs::exists(run / "image-use"));
}

}  // namespace
}  // namespace velmora::docker

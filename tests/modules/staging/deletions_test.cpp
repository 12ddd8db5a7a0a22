/*
 * Sends the deletion commands and the unowned-model audit through the staging module and checks
 * the replies, error texts and what remains on disk. The fixture builds a real hub folder in a
 * temporary directory; ownership is a marker file written through the cache helpers, and large
 * models are sparse files. Deletions share a per-model lock with other writers, which several
 * tests hold to see that a deletion waits and checks again afterwards. Most tests run with an
 * empty workload census; the last two swap in a failing engine and a real one. A derived fixture
 * adds a repository with several snapshots for deleting one quantisation group.
 */
#include "modules/staging/deletions.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_engine.hpp"
#include "modules/cache/inventory.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/module_roots.hpp"
#include "modules/cache/lock.hpp"
#include "modules/cache/private_metadata.hpp"
#include "modules/cache/roots.hpp"
#include "modules/cache/watch.hpp"
#include "modules/docker/watchers.hpp"
#include "modules/manifest.hpp"
#include "module/dispatch.hpp"
#include "modules/model_import/target_lock.hpp"
#include "modules/weights/weights.hpp"
#include "support/engine_peers.hpp"
#include "support/hub_repos.hpp"
#include "support/module_kit.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::staging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ModuleKit;
using testing::ScopedEnv;

constexpr std::uint64_t kGiB = 1ULL << 30;

// A success gives a text no error has, so a command that was meant to fail shows up as a readable
// mismatch. A failure without a message gives an empty string.
std::string error_of(const json::OJson& reply) {
  return reply.value("success", false) ? "<succeeded>" : reply.value("error", std::string());
}

// A file that counts `size` bytes without taking them on disk.
void sparse_file(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  // resize_file works only on a file that exists, so an empty one is written first; growing it
  // then sets the length without writing data.
  testing::write_text(path, "");
  fs::resize_file(path, size);
}

// The production staging module with the primary cache at dir()/cache (no manifest) and, unless a
// test swaps it, the process engine runtime, whose census is empty.
class Deletions : public ::testing::Test {
 protected:
  // The cache paths are handed to the host before any command runs. Both kit_ and hub_ are already
  // built when this body starts.
  Deletions() {
    cache::CacheEnvironment env;
    env.cache_host_path = (kit_.dir() / "cache").string();
    env.default_host_path = (kit_.dir() / "default").string();
    kit_.host().provide(std::make_shared<cache::CacheEnvironment>(env));
    fs::create_directories(hub_);
  }

  // hub/models--<id> with one snapshot, owned when `owned`.
  fs::path model(std::string_view repo_id, bool owned,
                 const testing::RepoFiles& files = {{"config.json", "{}"}}) {
    const fs::path dir = testing::write_hub_repo(hub_, repo_id, files);
    // The marker is found through the cache helper, the same one the assertions use after a
    // deletion, so tests do not depend on where it lies.
    if (owned) testing::write_text(cache::ownership_marker_path(dir), "{}");
    return dir;
  }

  json::OJson run(std::string type, const nlohmann::json& payload) {
    return kit_.command_text(std::move(type), payload.dump());
  }

  // Starts the command on another thread, so the test can act while it waits.
  std::future<json::OJson> start(std::string type, nlohmann::json payload) {
    // The async policy gives the command its own thread at once. A deferred call would start only
    // at get(), and wait_for would then never report the timeout that shows a command is waiting.
    return std::async(std::launch::async,
                      [this, type = std::move(type), payload = std::move(payload)] {
                        return run(type, payload);
                      });
  }

  // Takes the model's lock from the registry in the kit's host, which is the one the commands use,
  // so the guard blocks them for as long as it lives. The result is empty if someone else holds
  // the lock already.
  std::optional<model_import::ModelTargetGuard> hold(const std::string& repo_id) {
    auto locks = kit_.host().service_or_default<model_import::ModelTargetLockRegistry>();
    return model_import::lock_model_target(*locks, model_import::ModelTarget{repo_id, false})
        ->try_lock();
  }

  // Looks through the messages sent so far for an inventory event. Refused deletions must not
  // produce one.
  bool models_event_sent() {
    for (const core::WsMessage& message : kit_.sent()) {
      if (message.type == "worker:models_event") return true;
    }
    return false;
  }

  // Member order matters: the variable is set before kit_ is built and restored after kit_ is
  // gone, and hub_ needs kit_ for its directory.
  ScopedEnv runtime_{"VLMR_ENGINE_RUNTIME", "process"};
  ModuleKit kit_;
  const fs::path hub_ = kit_.dir() / "cache" / "hub";
};

TEST_F(Deletions, AuditListsWhatThisWorkerDoesNotOwnOrCannotIdentify) {
  const fs::path plain = model("org/plain", false);
  // 1.5 GiB of counted size. The few bytes of config.json beside it do not show in the reported
  // 1.5.
  sparse_file(plain / "snapshots" / testing::kHubRevision / "model.safetensors", kGiB + kGiB / 2);
  model("org/owned", true);
  // Two private models, both marked as owned. Only the one whose metadata is spoilt below may be
  // listed, since an owned model is reported only when its identity cannot be read.
  testing::write_private_repo(hub_, "vlmr/good", {{"w.bin", "weights"}});
  testing::write_text(cache::ownership_marker_path(hub_ / "models--vlmr--good"), "{}");
  testing::write_private_repo(hub_, "vlmr/broken", {{"w.bin", "weights"}});
  const fs::path broken = hub_ / "models--vlmr--broken";
  testing::write_text(cache::ownership_marker_path(broken), "{}");
  testing::write_text(broken / cache::kPrivateMetadataFile, "not json");
  // Neither a plain file nor a link is a model directory of this hub.
  testing::write_text(hub_ / "models--org--file", "x");
  fs::create_directory_symlink(plain, hub_ / "models--org--link");
  // The prefix without any repository name after it, which is no model either.
  fs::create_directories(hub_ / "models--");

  const json::OJson reply = run("cmd:list_unowned_models", nlohmann::json::object());
  ASSERT_TRUE(reply.value("success", false)) << reply.dump();
  const json::OJson& data = reply["data"];
  // Of all the entries above only two remain: the unmarked model and the private one with
  // unreadable metadata.
  ASSERT_EQ(data["models"].size(), 2u) << data.dump();
  const json::OJson& first = data["models"][0];
  EXPECT_EQ(first["hfRepo"], "org/plain");
  EXPECT_EQ(first["revision"], testing::kHubRevision);
  EXPECT_EQ(first["path"], plain.string());
  EXPECT_EQ(first["sizeGb"], 1.5);
  // The bound tells milliseconds from seconds: a present time in seconds is about 1.7 billion, far
  // below it.
  EXPECT_GT(first["lastModifiedAt"].get<std::uint64_t>(), 1'600'000'000'000ULL);
  EXPECT_EQ(first["reason"], "unowned");
  // The keys are collected in reply order, so the comparison fixes their order as well as their
  // names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"hfRepo", "revision", "path", "sizeGb",
                                            "lastModifiedAt", "reason"}));
  EXPECT_EQ(data["models"][1]["hfRepo"], "vlmr/broken");
  EXPECT_EQ(data["models"][1]["reason"], "private_identity_invalid");
  // The broken private model holds just a few bytes, so the total equals the size of the first
  // model.
  EXPECT_EQ(data["totalGb"], 1.5);
}

TEST_F(Deletions, UnownedDeletionRefusesWhatIsNotAnUnownedModelOfThePrimaryHub) {
  const fs::path plain = model("org/plain", false);
  model("org/owned", true);
  testing::write_text(hub_ / "models--org--file", "x");
  fs::create_directories(hub_ / "other");
  fs::create_directories(hub_ / "models--");
  // Has a proper model name but lies outside the hub, so the location alone must cause its
  // refusal.
  const fs::path elsewhere = kit_.dir() / "elsewhere" / "models--org--away";
  fs::create_directories(elsewhere);
  struct Case {
    nlohmann::json payload;
    std::string error;
  };
  // Two kinds of error appear. A path that is absent or not a string gives the bare message, while
  // a string that is present but unusable, even one of blanks only, gives a message with a code in
  // front. The cases pass through existence, directory, location, name and ownership, each with a
  // path that meets the conditions before it.
  const std::vector<Case> cases = {
      {nlohmann::json::object(), "path is required"},
      {{{"path", 7}}, "path is required"},
      {{{"path", " \t "}}, "unowned_path_required: path is required"},
      {{{"path", (hub_ / "models--org--gone").string()}},
       "unowned_path_unavailable: No such file or directory (os error 2)"},
      {{{"path", (hub_ / "models--org--file").string()}},
       "unowned_path_not_directory: selected path is not a model directory"},
      {{{"path", (plain / "snapshots").string()}},
       "unowned_path_outside_primary: selected path is not in the primary hub"},
      {{{"path", elsewhere.string()}},
       "unowned_path_outside_primary: selected path is not in the primary hub"},
      {{{"path", (hub_ / "other").string()}},
       "unowned_path_not_model: selected directory is not a models--* entry"},
      {{{"path", (hub_ / "models--").string()}},
       "unowned_path_not_model: selected directory is not a models--* entry"},
      {{{"path", (hub_ / "models--org--owned").string()}},
       "unowned_model_owned: model has a .vlmr.lock marker"},
      // Cut at the NUL, this would name the deletable model beside it.
      {{{"path", (hub_ / "models--org--plain").string() + std::string(1, '\0') + "x"}},
       "unowned_path_invalid: path must not contain a NUL byte"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(run("cmd:delete_unowned_model", c.payload)), c.error) << c.payload.dump();
  }
  // A refusal must have no side effects: the models stay, including the one outside the hub, and
  // no inventory event is sent.
  EXPECT_TRUE(fs::exists(plain));
  EXPECT_TRUE(fs::exists(hub_ / "models--org--owned"));
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_FALSE(models_event_sent());
}

TEST_F(Deletions, UnownedModelSelectedThroughALinkIsDeletedWithItsMarkers) {
  const fs::path plain = model("org/plain", false);
  sparse_file(plain / "snapshots" / testing::kHubRevision / "model.bin", 2 * kGiB);
  // A private model whose identity cannot be read may go although it is marked.
  testing::write_private_repo(hub_, "vlmr/broken", {{"w.bin", "weights"}});
  const fs::path broken = hub_ / "models--vlmr--broken";
  testing::write_text(cache::ownership_marker_path(broken), "{}");
  // Here the metadata is absent, where the audit test had it unparsable; both count as an identity
  // that cannot be read.
  fs::remove(broken / cache::kPrivateMetadataFile);
  testing::write_text(cache::verification_marker_path(broken), "{}");
  const fs::path link = kit_.dir() / "picked";
  fs::create_directory_symlink(plain, link);
  // Resolved before the deletion, because canonical() fails on a path that no longer exists.
  const fs::path canonical = fs::canonical(plain);

  // The blanks around the path are trimmed and the link is followed, so the reply names the real
  // directory and not the link that was picked.
  json::OJson reply = run("cmd:delete_unowned_model", {{"path", " " + link.string() + " "}});
  ASSERT_TRUE(reply.value("success", false)) << reply.dump();
  EXPECT_EQ(reply["data"], (json::OJson{{"path", canonical.string()}, {"freedGb", 2.0}}));
  EXPECT_FALSE(fs::exists(plain));

  reply = run("cmd:delete_unowned_model", {{"path", broken.string()}});
  ASSERT_TRUE(reply.value("success", false)) << reply.dump();
  EXPECT_FALSE(fs::exists(broken));
  // Both markers must go with the directory. An ownership marker left behind would make a later
  // model of the same name look owned.
  EXPECT_FALSE(fs::exists(cache::ownership_marker_path(broken)));
  EXPECT_FALSE(fs::exists(cache::verification_marker_path(broken)));
}

TEST_F(Deletions, CachedDeletionRefusesBadIdsAndModelsItDoesNotOwn) {
  model("org/plain", false);
  testing::write_text(hub_ / "models--org--file", "x");
  // With a marker in place, the refusal of this entry can only come from its not being a
  // directory.
  testing::write_text(cache::ownership_marker_path(hub_ / "models--org--file"), "{}");
  struct Case {
    nlohmann::json payload;
    std::string error;
  };
  // The explicit length 11 keeps the NUL and the 'x' in the id; without it the literal would end
  // at the NUL and name org/plain. The trailing newline is refused rather than trimmed, though
  // blanks around an id are accepted elsewhere, so control characters are looked for before
  // trimming.
  const std::vector<Case> cases = {
      {nlohmann::json::object(), "repoId is required"},
      {{{"repoId", nullptr}}, "repoId is required"},
      {{{"repoId", std::string("org/plain\0x", 11)}}, "repoId must not contain control characters"},
      {{{"repoId", "org/plain\n"}}, "repoId must not contain control characters"},
      {{{"repoId", "   "}}, "cached_repo_required: a repo id is required"},
      {{{"repoId", "org/file"}}, "cached_path_not_directory: not a model directory"},
      {{{"repoId", "org/plain"}},
       "cached_model_unowned: model has no .vlmr.lock marker; use the unowned-model audit"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(run("cmd:delete_cached_model", c.payload)), c.error) << c.payload.dump();
  }
  EXPECT_TRUE(fs::exists(hub_ / "models--org--plain"));
  EXPECT_TRUE(fs::exists(hub_ / "models--org--file"));
}

TEST_F(Deletions, CachedModelGoesWithBothMarkers) {
  const fs::path dir = model("org/name", true);
  // Supplies the 3.0 reported as freed; the small snapshot file does not show in the figure.
  sparse_file(dir / "blobs" / "abc", 3 * kGiB);
  testing::write_text(cache::verification_marker_path(dir), "{}");
  // The id is sent with blanks around it and must still find the repository.
  const json::OJson reply = run("cmd:delete_cached_model", {{"repoId", " org/name "}});
  ASSERT_TRUE(reply.value("success", false)) << reply.dump();
  EXPECT_EQ(reply["data"], (json::OJson{{"path", dir.string()}, {"freedGb", 3.0}}));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(cache::ownership_marker_path(dir)));
  EXPECT_FALSE(fs::exists(cache::verification_marker_path(dir)));
}

TEST_F(Deletions, MissingCachedModelFreesNothingAndStillRefreshesTheInventory) {
  // An inventory that still lists a model someone else has removed since.
  const fs::path other = model("org/other", true);
  // Collecting once stores an inventory that lists org/other. The deletion's own refresh is then
  // compared with it and can report the model as removed.
  kit_.rt().block_on(
      cache::collect_model_inventory(kit_.host_ptr(), cache::load_cache_roots(*kit_.context())));
  fs::remove_all(other);

  // A model that is not there is a success with nothing freed, and the reply still names the path
  // it would have had.
  const json::OJson reply = run("cmd:delete_cached_model", {{"repoId", "org/absent"}});
  ASSERT_TRUE(reply.value("success", false)) << reply.dump();
  EXPECT_EQ(reply["data"],
            (json::OJson{{"path", (hub_ / "models--org--absent").string()}, {"freedGb", 0}}));
  // Each match overwrites the one before, so the last inventory event is the one examined.
  std::optional<json::OJson> event;
  for (const core::WsMessage& message : kit_.sent()) {
    if (message.type == "worker:models_event") event = message.payload;
  }
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["reason"], "removed");
  // The removal reported is that of org/other, not of the absent model the command named, which
  // shows that the whole inventory was refreshed.
  EXPECT_EQ((*event)["removed"][0]["hfRepo"], "org/other");
}

TEST_F(Deletions, CachedDeletionWaitsForTheTrimmedTargetHeldByAnotherWriter) {
  const fs::path dir = model("org/name", true);
  std::optional<model_import::ModelTargetGuard> held = hold("org/name");
  ASSERT_TRUE(held);
  // The id ends in a blank while the lock is held for the trimmed name. If the command locked the
  // id as sent, it would take a different lock and delete the model at once.
  std::future<json::OJson> deleting = start("cmd:delete_cached_model", {{"repoId", "org/name "}});
  // A timeout after 300 ms means the command is still waiting, and the directory must be untouched
  // meanwhile.
  EXPECT_EQ(deleting.wait_for(300ms), std::future_status::timeout);
  EXPECT_TRUE(fs::exists(dir));
  // Releasing the guard lets the command go on; without this, get() below would not return.
  held.reset();
  const json::OJson reply = deleting.get();
  EXPECT_TRUE(reply.value("success", false)) << reply.dump();
  EXPECT_FALSE(fs::exists(dir));
}

// Ownership has to be checked after the lock is obtained. When the command starts there is no
// marker, so a check made only at that point would let it delete a model that has since been
// finished.
TEST_F(Deletions, UnownedDeletionWaitsForTheModelAndRefusesOnceItsWriterMarkedIt) {
  const fs::path dir = model("org/staging", false);
  std::optional<model_import::ModelTargetGuard> held = hold("org/staging");
  ASSERT_TRUE(held);
  std::future<json::OJson> deleting = start("cmd:delete_unowned_model", {{"path", dir.string()}});
  EXPECT_EQ(deleting.wait_for(300ms), std::future_status::timeout);
  // The staging that held the target finishes and marks its model.
  testing::write_text(cache::ownership_marker_path(dir), "{}");
  // The marker is written before the lock is released, so the waiting deletion is sure to see it.
  held.reset();
  EXPECT_EQ(error_of(deleting.get()), "unowned_model_owned: model has a .vlmr.lock marker");
  EXPECT_TRUE(fs::exists(dir / "snapshots"));
}

// Whether the repository exists, seen by a writer of the same model once it holds the model's
// lock: a stage that starts while another command still works on the model.
std::future<bool> exists_once_locked(ModuleKit& kit, const std::string& repo_id, fs::path dir) {
  // The lock comes from the same registry the commands use, so this writer queues behind a running
  // deletion of the model.
  auto locks = kit.host().service_or_default<model_import::ModelTargetLockRegistry>();
  std::shared_ptr<model_import::ModelTargetLock> lock =
      model_import::lock_model_target(*locks, model_import::ModelTarget{repo_id, false});
  return std::async(std::launch::async, [&kit, lock, dir = std::move(dir)] {
    // The lock and path are passed as parameters, which the coroutine frame keeps for as long as
    // it runs; the lambda itself captures nothing.
    return kit.rt().block_on([](std::shared_ptr<model_import::ModelTargetLock> target,
                                fs::path path) -> util::Task<bool> {
      auto locking = target->lock();
      // The guard lives until the coroutine returns, so the check for the directory is made while
      // the lock is held.
      const model_import::ModelTargetGuard held = co_await std::move(locking);
      co_return fs::exists(path);
    }(lock, dir));
  });
}

// A session's end aborts command tasks at once. An aborted deletion must still hold the model
// until its removal job has ended: a stage of the same model started meanwhile would otherwise
// build into a directory that is being removed under it.
TEST_F(Deletions, AnAbortedDeletionHoldsTheModelUntilItsRemovalHasEnded) {
  const fs::path dir = model("org/name", true, {{"config.json", "{}"}, {"model.bin", "weights"}});
  auto writes = kit_.host().service_or_default<cache::HubWriteRegistry>();
  // The removal is recognised by its effect: while it runs, hub writes for this repository are
  // suppressed. The helper keeps it from finishing until release() is called.
  testing::HeldBlockingJob removal(kit_.rt(), [writes] {
    return writes->hub_write_suppressed({cache::hub_repo_dir_name("org/name")});
  });
  auto payload = json::parse(R"({"repoId":"org/name"})");
  ASSERT_TRUE(payload);
  // Spawned directly instead of through run(), because the test needs the task handle to abort the
  // command.
  util::TaskHandle<void> deleting = util::spawn(
      kit_.rt().executor(),
      core::run_controller_command("cmd:delete_cached_model", "r1", std::move(*payload),
                                   kit_.registry(), kit_.context()),
      "deletion");
  // Aborting sooner could end the command before its removal had begun, and the case of interest
  // would not occur.
  removal.wait_started();
  deleting.abort();
  std::future<bool> staging = exists_once_locked(kit_, "org/name", dir);
  // The command task has been aborted by now, yet the writer still cannot get the lock, so the
  // unfinished removal must be what holds it.
  EXPECT_EQ(staging.wait_for(200ms), std::future_status::timeout);
  removal.release();
  // Once the writer has the lock, the directory is gone: the removal ran to its end despite the
  // abort, and the lock was released only afterwards.
  EXPECT_FALSE(staging.get());
  auto joined = kit_.rt().block_on(deleting.join());
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is_cancelled());
  // An aborted command sends no reply.
  EXPECT_FALSE(kit_.outbound().try_recv());
}

// An owned repository with three snapshots: old (a Q4 file), mid (a Q4 link into blobs/) and new
// (the Q8 shards in a subfolder, one of them a link into blobs/), refs/main naming new.
class GgufGroupDeletion : public Deletions {
 protected:
  void SetUp() override {
    dir_ = model("org/gguf", true, {});
    // The helper's own snapshot is dropped so that the three built below are the only ones.
    fs::remove_all(dir_ / "snapshots");
    fs::create_directories(dir_ / "blobs");
    sparse_file(dir_ / "blobs" / "q8-part2", kGiB);
    sparse_file(dir_ / "blobs" / "q4", kGiB / 4);
    sparse_file(snapshot(kOld) / "Model-Q4_K_M.gguf", kGiB / 4);
    fs::create_directories(snapshot(kMid));
    // Links are relative to their own folder: two levels up from snapshots/<revision>, and three
    // for the shard below, which sits one folder deeper.
    fs::create_symlink("../../blobs/q4", snapshot(kMid) / "Model-Q4_K_M.gguf");
    // The Q8 group is this 1 GiB file plus a link to a 1 GiB blob, so deleting it frees 2.0.
    sparse_file(snapshot(kNew) / "q8" / "Model-Q8_0-00001-of-00002.gguf", kGiB);
    fs::create_symlink("../../../blobs/q8-part2",
                       snapshot(kNew) / "q8" / "Model-Q8_0-00002-of-00002.gguf");
    const auto now = fs::file_time_type::clock::now();
    // Adding an entry changes a directory's time, so the times are set only after the snapshots
    // are filled. The new snapshot keeps its present time, which gives the order old, mid, new.
    fs::last_write_time(snapshot(kOld), now - 2h);
    fs::last_write_time(snapshot(kMid), now - 1h);
    testing::write_text(dir_ / "refs" / "main", kNew);
  }

  fs::path snapshot(const std::string& revision) const { return dir_ / "snapshots" / revision; }

  // Returns 0 when the file cannot be examined. Comparing the number before and after tells a
  // replaced file from one rewritten in place.
  static std::uint64_t inode(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  // Forty hex letters each, the form of a commit id, and different enough to tell the snapshots
  // apart.
  const std::string kOld = std::string(40, 'a');
  const std::string kMid = std::string(40, 'b');
  const std::string kNew = std::string(40, 'c');
  fs::path dir_;
};

TEST_F(GgufGroupDeletion, EmptiedSnapshotGoesAndMainPointsAtTheNewestLeft) {
  // Taken before the command, since the old file is gone afterwards.
  const std::uint64_t old_ref = inode(dir_ / "refs" / "main");
  testing::write_text(cache::verification_marker_path(dir_), "{}");
  // The key keeps the subfolder, leaves out the shard numbering and is matched regardless of case,
  // so q8/model-q8_0.gguf covers both Model-Q8_0 shards.
  const json::OJson reply = run("cmd:delete_cached_model_files",
                                {{"repoId", "org/gguf"}, {"groupKey", "q8/model-q8_0.gguf"}});
  ASSERT_TRUE(reply.value("success", false)) << reply.dump();
  // 1 GiB from the shard stored in the snapshot and 1 GiB from the blob behind the linked one.
  EXPECT_EQ(reply["data"], (json::OJson{{"path", dir_.string()}, {"freedGb", 2.0}}));
  EXPECT_FALSE(fs::exists(snapshot(kNew)));
  EXPECT_FALSE(fs::exists(dir_ / "blobs" / "q8-part2"));
  EXPECT_TRUE(fs::exists(dir_ / "blobs" / "q4"));
  EXPECT_TRUE(fs::exists(snapshot(kOld) / "Model-Q4_K_M.gguf"));
  // Of the two snapshots left, mid is one hour old and old is two, so main moves to mid.
  EXPECT_EQ(testing::read_text(dir_ / "refs" / "main"), kMid);
  // Replaced by a rename, not rewritten in place.
  EXPECT_NE(inode(dir_ / "refs" / "main"), old_ref);
  // The repository's content has changed, so the verification marker goes; the ownership marker
  // stays because other groups are still there.
  EXPECT_FALSE(fs::exists(cache::verification_marker_path(dir_)));
  EXPECT_TRUE(fs::exists(cache::ownership_marker_path(dir_)));
}

TEST_F(GgufGroupDeletion, BlobGoesOnlyWithItsLastLink) {
  // A third snapshot now links to the same blob under a name outside the group, so the blob must
  // outlive the group's own link.
  fs::create_symlink("../../blobs/q4", snapshot(kNew) / "q4-copy.bin");
  const json::OJson reply = run("cmd:delete_cached_model_files",
                                {{"repoId", "org/gguf"}, {"groupKey", "Model-Q4_K_M.gguf"}});
  ASSERT_TRUE(reply.value("success", false)) << reply.dump();
  EXPECT_FALSE(fs::exists(snapshot(kOld)));
  EXPECT_FALSE(fs::exists(snapshot(kMid)));
  EXPECT_TRUE(fs::exists(dir_ / "blobs" / "q4"));
  // The snapshot that main names was not emptied, so the reference stays as it was.
  EXPECT_EQ(testing::read_text(dir_ / "refs" / "main"), kNew);

  // The other link is removed and the group built up again as in SetUp. This time the group holds
  // the blob's last link, so the second deletion takes the blob too.
  fs::remove(snapshot(kNew) / "q4-copy.bin");
  sparse_file(snapshot(kOld) / "Model-Q4_K_M.gguf", kGiB / 4);
  fs::create_directories(snapshot(kMid));
  fs::create_symlink("../../blobs/q4", snapshot(kMid) / "Model-Q4_K_M.gguf");
  ASSERT_TRUE(run("cmd:delete_cached_model_files",
                  {{"repoId", "org/gguf"}, {"groupKey", "Model-Q4_K_M.gguf"}})
                  .value("success", false));
  EXPECT_FALSE(fs::exists(dir_ / "blobs" / "q4"));

  // A group key that matches nothing changes nothing.
  const json::OJson none =
      run("cmd:delete_cached_model_files", {{"repoId", "org/gguf"}, {"groupKey", "other.gguf"}});
  ASSERT_TRUE(none.value("success", false)) << none.dump();
  EXPECT_EQ(none["data"]["freedGb"], 0.0);
  EXPECT_TRUE(fs::exists(dir_ / "blobs" / "q8-part2"));
}

TEST_F(GgufGroupDeletion, RefusalsAndAMissingModel) {
  struct Case {
    nlohmann::json payload;
    std::string error;
  };
  // As with the other commands, an absent field gives the bare message, while an empty or blank
  // one gives a message with a code.
  const std::vector<Case> cases = {
      {{{"groupKey", "x.gguf"}}, "repoId is required"},
      {{{"repoId", "org/gguf"}}, "groupKey is required"},
      {{{"repoId", "org/gguf"}, {"groupKey", " "}},
       "group_key_required: a GGUF quant group key is required"},
      {{{"repoId", ""}, {"groupKey", "x.gguf"}}, "cached_repo_required: a repo id is required"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(run("cmd:delete_cached_model_files", c.payload)), c.error)
        << c.payload.dump();
  }
  // The repository stays as it was and only its marker goes, so the refusal is due to ownership
  // alone.
  fs::remove(cache::ownership_marker_path(dir_));
  EXPECT_EQ(error_of(run("cmd:delete_cached_model_files",
                         {{"repoId", "org/gguf"}, {"groupKey", "q8/model-q8_0.gguf"}})),
            "cached_model_unowned: model has no .vlmr.lock marker; use the unowned-model audit");
  EXPECT_TRUE(fs::exists(snapshot(kNew)));

  // A missing repository is no error here either: the reply has the expected path and nothing
  // freed, whatever the group key.
  const json::OJson missing = run("cmd:delete_cached_model_files",
                                  {{"repoId", "org/absent"}, {"groupKey", "q8/model-q8_0.gguf"}});
  EXPECT_EQ(missing["data"],
            (json::OJson{{"path", (hub_ / "models--org--absent").string()}, {"freedGb", 0}}));
}

TEST_F(GgufGroupDeletion, FilesBehindALinkOutOfTheRepositoryStay) {
  const fs::path outside = kit_.dir() / "outside";
  // Seen through the link below, this file has the same relative path as the first Q8 shard, so a
  // walk that followed directory links would match and delete it.
  sparse_file(outside / "Model-Q8_0-00001-of-00002.gguf", kGiB);
  fs::create_directory_symlink(outside, snapshot(kOld) / "q8");
  const json::OJson reply = run("cmd:delete_cached_model_files",
                                {{"repoId", "org/gguf"}, {"groupKey", "q8/model-q8_0.gguf"}});
  ASSERT_TRUE(reply.value("success", false)) << reply.dump();
  EXPECT_TRUE(fs::exists(outside / "Model-Q8_0-00001-of-00002.gguf"));
  // The group's real files did go, so the outside file was spared while the command was doing its
  // work.
  EXPECT_FALSE(fs::exists(snapshot(kNew)));
}

TEST_F(Deletions, OriginDeletionNeedsASharedOrigin) {
  EXPECT_EQ(error_of(run("cmd:delete_origin_model", {{"repoId", "org/name"}})),
            "No shared origin is configured on this node.");
  // There is no origin here either, yet the missing id is what gets reported, so the id is checked
  // first.
  EXPECT_EQ(error_of(run("cmd:delete_origin_model", nlohmann::json::object())),
            "repoId is required");
  EXPECT_EQ(error_of(run("cmd:delete_origin_model", {{"repoId", "  "}})), "repoId is required");
}

TEST_F(Deletions, MountedOriginModelIsDeletedWithItsMarker) {
  const fs::path origin = kit_.dir() / "origin";
  const fs::path repo = testing::write_hub_repo(origin / "hub", "org/name", {{"a.bin", "a"}});
  testing::write_text(cache::ownership_marker_path(repo), "{}");
  // The origin is known only through the manifest, so the manifest has to be written before the
  // command runs. It also names the local cache, which the default fixture leaves to the
  // environment.
  core::Manifest manifest;
  manifest.cache_disks = {core::CacheDisk{.host_path = (kit_.dir() / "cache").string()}};
  manifest.shared_origin = core::PathOrigin{origin.string()};
  ASSERT_TRUE(core::write_manifest(manifest, kit_.context()->manifest_path).has_value());

  json::OJson reply = run("cmd:delete_origin_model", {{"repoId", "org/name"}});
  ASSERT_TRUE(reply.value("success", false)) << reply.dump();
  // The reply says whether something was deleted and from which origin, and not a freed size as
  // the cached commands do.
  EXPECT_EQ(reply["data"], (json::OJson{{"deleted", true}, {"origin", origin.string()}}));
  EXPECT_FALSE(fs::exists(repo));
  EXPECT_FALSE(fs::exists(cache::ownership_marker_path(repo)));
  // Repeating the command finds nothing left and says so with deleted set to false.
  reply = run("cmd:delete_origin_model", {{"repoId", "org/name"}});
  EXPECT_EQ(reply["data"]["deleted"], false);
}

TEST_F(Deletions, FailedContainerCensusDeletesNothing) {
  // Lifts the fixture's process runtime for this test, so the census goes to the engine on the
  // socket set below.
  ScopedEnv docker_runtime("VLMR_ENGINE_RUNTIME", nullptr);
  testing::FakeEngine engine(kit_.dir() / "engine.sock");
  engine.on("GET", "/", testing::EngineReply::json(500, R"({"message":"engine broke"})"), true);
  kit_.host().provide(std::make_shared<docker::EngineAccess>(docker::EngineAccess{"1.41", 5s}));
  kit_.context()->docker_socket = engine.socket();
  const fs::path owned = model("org/name", true);
  const fs::path plain = model("org/plain", false);
  struct Case {
    std::string type;
    nlohmann::json payload;
  };
  // One case per deletion command that takes a census. The file deletion is refused even though no
  // file matches its key.
  const std::vector<Case> cases = {
      {"cmd:delete_cached_model", {{"repoId", "org/name"}}},
      {"cmd:delete_cached_model_files", {{"repoId", "org/name"}, {"groupKey", "x.gguf"}}},
      {"cmd:delete_unowned_model", {{"path", plain.string()}}},
  };
  for (const Case& c : cases) {
    const std::string error = error_of(run(c.type, c.payload));
    // The message must carry both the refusal and the engine's own text, so the cause of the
    // failure can be seen from the reply.
    EXPECT_TRUE(error.starts_with("workload census unavailable, nothing deleted: ")) << error;
    EXPECT_NE(error.find("engine broke"), std::string::npos) << error;
  }
  EXPECT_TRUE(fs::exists(owned / "snapshots"));
  EXPECT_TRUE(fs::exists(plain / "snapshots"));
}

TEST_F(Deletions, ModelNamedByARunningContainerIsKept) {
  testing::EnginePeer& peer = testing::EnginePeer::docker();
  VLMR_REQUIRE_ENGINE(peer);
  testing::load_test_image(peer, {"vlmr-test/sleeper:1", {"sleep", "300"}, {}, {}});
  const std::string name = "infer-deletions-census";
  // A container left from an interrupted run would keep the name taken and make the create call
  // fail, so it is removed first; its absence is no problem, as the answer is not checked.
  testing::engine_request(peer, "DELETE", "/v1.41/containers/" + name + "?force=true");
  // The container only sleeps. The last Cmd entry becomes $0 of the shell and names one model by
  // its repo id, while the variable names another by its hub directory, so the two forms in which
  // a workload can refer to a model are both covered.
  const nlohmann::json create = {{"Image", "vlmr-test/sleeper:1"},
                                 {"Cmd", {"sh", "-c", "sleep 300", "org/in-cmd"}},
                                 {"Env", {"WEIGHTS=/models/models--org--in-env"}},
                                 {"HostConfig", {{"NetworkMode", "none"}}}};
  ASSERT_EQ(
      testing::engine_request(peer, "POST", "/v1.41/containers/create?name=" + name, create.dump())
          .status,
      201u);
  ASSERT_EQ(testing::engine_request(peer, "POST", "/v1.41/containers/" + name + "/start").status,
            204u);

  ScopedEnv docker_runtime("VLMR_ENGINE_RUNTIME", nullptr);
  kit_.host().provide(std::make_shared<docker::EngineAccess>(docker::EngineAccess{"1.41", 30s}));
  kit_.context()->docker_socket = peer.socket();
  // One model is owned and one is not, so that each reaches the in-use check through its own
  // command.
  const fs::path by_id = model("org/in-cmd", true);
  const fs::path by_dir = model("org/in-env", false);
  const fs::path idle = model("org/idle", true);
  EXPECT_EQ(error_of(run("cmd:delete_cached_model", {{"repoId", "org/in-cmd"}})),
            "cached_model_in_use: model is referenced by a running workload");
  EXPECT_EQ(error_of(run("cmd:delete_unowned_model", {{"path", by_dir.string()}})),
            "unowned_model_in_use: model is referenced by a running workload");
  // The counterpart: a model the container does not mention is deleted, so the two refusals above
  // come from the references and not from a census that blocks everything.
  EXPECT_EQ(error_of(run("cmd:delete_cached_model", {{"repoId", "org/idle"}})), "<succeeded>");
  // Removed before the remaining checks so that the container does not outlive the test.
  testing::engine_request(peer, "DELETE", "/v1.41/containers/" + name + "?force=true");
  EXPECT_TRUE(fs::exists(by_id / "snapshots"));
  EXPECT_TRUE(fs::exists(by_dir / "snapshots"));
  EXPECT_FALSE(fs::exists(idle));
}

}  // namespace
}  // namespace velmora::staging

/*
 * Imports repositories into a primary hub on disk and checks what is left in the hub and at the
 * source. PublishTest writes a source repository, has build_import_plan describe it and runs
 * apply_selected_import on the kit's runtime; the later tests call publish_imported_repository and
 * inspect_import_destination directly. A move goes from the source through a staging folder to the
 * destination, and much of the checking is about which of the three holds the repository after a
 * failure, a cancellation or a retry. Failures are injected through a PublicationRename service,
 * which has to be given to the host before the import runs.
 */
#include "modules/model_import/publish.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "module/host.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/lock.hpp"
#include "modules/cache/measure.hpp"
#include "modules/model_import/payloads.hpp"
#include "modules/model_import/plan.hpp"
#include "modules/model_import/source_fs.hpp"
#include "modules/model_import/target_lock.hpp"
#include "modules/weights/weights.hpp"
#include "support/hub_repos.hpp"
#include "support/module_kit.hpp"
#include "support/test_support.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::model_import {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HubRepoOptions;
using testing::kHubRevision;
using testing::read_text;
using testing::RepoFiles;
using testing::write_text;

// Differs from kHubRevision, so a destination holding it stands for the same repository at another
// revision, which an import must not overwrite.
const std::string kPubOtherRevision = "fedcba9876543210fedcba9876543210fedcba98";
constexpr std::string_view kPubNotOwned =
    "refusing to write into a model cache not owned by GPU Velmora";

// The contents are 17, 64 and 5 bytes long, 86 in all. The nested path makes the imports create a
// folder inside the snapshot, and the 5 bytes of vocab.txt appear again in the expected text of
// the wrong size case.
const RepoFiles kPubFiles = {{"config.json", R"({"hidden_size":8})"},
                             {"model.safetensors", std::string(64, 'w')},
                             {"tokenizer/vocab.txt", "a b c"}};

// Adds up the file contents alone, without refs/main. Link and copy report this sum, whereas a
// move reports the planned size of the whole repository.
std::uint64_t pub_total(const RepoFiles& files) {
  std::uint64_t total = 0;
  for (const auto& [path, content] : files) total += content.size();
  return total;
}

// Lists one level, by name. The set makes the comparison independent of listing order, and
// comparing it whole also reveals a leftover that no test thought to look for.
std::set<std::string> pub_entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// Does not follow links, so a test can tell a link from the file behind it. If the path is absent
// the failure is recorded and a zeroed struct comes back, because a function that returns a value
// cannot use the ASSERT macros.
struct stat pub_lstat(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A link counts as present even when its target is gone, which fs::exists would report as absent.
// Leftover links are therefore noticed.
bool pub_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

json::OJson pub_marker(const fs::path& repo_dir) {
  return json::OJson::parse(read_text(cache::ownership_marker_path(repo_dir)));
}

// The files of the published snapshot as regular files with their content.
void pub_expect_snapshot(const fs::path& repo_dir, const RepoFiles& files) {
  // The files are read through links, so this also serves source and moved repositories, whose
  // snapshot entries point into blobs. It checks the listed files and does not notice extra ones;
  // tests that care about those compare the entries.
  EXPECT_EQ(cache::read_main_revision(repo_dir), kHubRevision);
  const fs::path snapshot = repo_dir / "snapshots" / kHubRevision;
  for (const auto& [path, content] : files) {
    EXPECT_EQ(read_text(snapshot / path), content) << path;
  }
}

// Imports through a module kit whose primary hub is its own folder, from repositories written in
// another temporary folder on the same file system, as an operator's download folder would be.
class PublishTest : public ::testing::Test {
 protected:
  // Each folder is created before it is resolved, since the result of real_path is used without a
  // check. Resolved paths are needed because error texts and synced folders are later compared
  // with them exactly.
  PublishTest() {
    fs::create_directories(kit_.dir() / "cache" / "hub");
    hub_ = *real_path(kit_.dir() / "cache" / "hub");
    fs::create_directories(source_.path() / "hub");
    source_hub_ = *real_path(source_.path() / "hub");
  }

  fs::path source_repo(std::string_view repo_id, const RepoFiles& files) {
    // Snapshot entries are links into blobs, as in a downloaded repository. Link and copy must
    // therefore reach the file behind the entry, and a move must carry the links along.
    return testing::write_hub_repo(source_hub_, repo_id, files, HubRepoOptions{.blob_links = true});
  }

  // Writes the source repository and plans its import as an external source. Calling it is what
  // puts the files on disk, so a test that alters the source does so after this.
  RepositoryPlan plan(std::string_view repo_id, const RepoFiles& files) {
    const fs::path dir = source_repo(repo_id, files);
    auto size = cache::measure_destination_tree(dir, 0);
    EXPECT_TRUE(size) << size.error();
    auto built =
        build_import_plan(ImportPlanInputs{std::string(repo_id), kHubRevision, dir, source_hub_,
                                           pub_lstat(hub_).st_dev, SourceOwnership::kExternal,
                                           size.value_or(0), false},
                          {});
    EXPECT_TRUE(built) << built.error();
    // Falls back to an empty plan so that the helper can return after a recorded failure. The test
    // then goes on and fails again at its own checks.
    return built.value_or(RepositoryPlan{});
  }

  // Keeps the order of the plan's units. Selecting every id is the usual case here; the test for a
  // lone quantisation passes its own list.
  static std::vector<std::string> all_units(const RepositoryPlan& plan) {
    std::vector<std::string> ids;
    for (const ProbeImportUnit& unit : plan.units) ids.push_back(unit_id(unit));
    return ids;
  }

  // Makes a new operation for each import, so cancelling one does not carry over to the next.
  static std::shared_ptr<ImportOperation> operation() {
    return std::make_shared<ImportOperation>(ImportModelFolderPayload{.operation_id = "op-1"});
  }

  // Hands back the task instead of its result. Most tests block on it through run, while the
  // cancellation test spawns it and needs to keep the operation, which is why that can be passed
  // in.
  util::Task<std::expected<PublishedRepository, std::string>> apply(
      const RepositoryPlan& plan, ImportMode mode,
      std::shared_ptr<ImportOperation> op = operation()) {
    return apply_selected_import(kit_.context(), std::move(op), plan, all_units(plan), mode, hub_);
  }

  std::expected<PublishedRepository, std::string> run(const RepositoryPlan& plan, ImportMode mode) {
    return kit_.rt().block_on(apply(plan, mode));
  }

  fs::path destination(std::string_view repo_id) const {
    return hub_ / cache::hub_repo_dir_name(repo_id);
  }

  testing::ModuleKit kit_;
  testing::TempDir source_;
  fs::path hub_;
  fs::path source_hub_;
};

TEST_F(PublishTest, LinkAndCopyPublishTheSelectionWithItsMarkerBeside) {
  for (const auto& [mode, repo] :
       {std::pair{ImportMode::kLink, "org/linked"}, std::pair{ImportMode::kCopy, "org/copied"}}) {
    SCOPED_TRACE(repo);
    const RepositoryPlan planned = plan(repo, kPubFiles);
    auto published = run(planned, mode);
    ASSERT_TRUE(published) << published.error();
    // The last field says whether the repository was already there. Both modes report the 86 bytes
    // of content, although link copies none of them.
    EXPECT_EQ(*published, (PublishedRepository{repo, kHubRevision, pub_total(kPubFiles), false}));

    const fs::path dest = destination(repo);
    pub_expect_snapshot(dest, kPubFiles);
    const json::OJson marker = pub_marker(dest);
    EXPECT_EQ(marker["source"], "selected-folder-import");
    EXPECT_EQ(marker["repo"], repo);
    EXPECT_EQ(marker["revision"], kHubRevision);
    EXPECT_EQ(marker["node_id"], "n1");
    EXPECT_FALSE(pub_exists(dest / ".vlmr.lock"));

    // A link shares the source's blob; a copy is a file of its own and leaves the source alone.
    const fs::path published_file = dest / "snapshots" / kHubRevision / "model.safetensors";
    struct stat source_blob {};
    // stat follows the snapshot entry to the source blob, while the published file is looked at
    // with lstat. Equal inode numbers then mean that the hub entry is itself a hard link to the
    // blob, not a symbolic link leading to it. The comparison holds because both folders are on
    // one file system.
    ASSERT_EQ(::stat((planned.repo_dir / "snapshots" / kHubRevision / "model.safetensors").c_str(),
                     &source_blob),
              0);
    EXPECT_EQ(pub_lstat(published_file).st_ino == source_blob.st_ino, mode == ImportMode::kLink);
    // Both modes must leave the source complete, so it can be imported again or go on being used
    // where it is.
    pub_expect_snapshot(planned.repo_dir, kPubFiles);
  }
  // Neither staging folders nor identity files are left in the hub.
  EXPECT_EQ(pub_entries(hub_),
            (std::set<std::string>{"models--org--copied", "models--org--copied.vlmr.lock",
                                   "models--org--linked", "models--org--linked.vlmr.lock"}));
}

TEST_F(PublishTest, ADestinationHoldingEverySelectedFileIsAlreadyPresent) {
  const RepositoryPlan planned = plan("org/name", kPubFiles);
  ASSERT_TRUE(run(planned, ImportMode::kLink));
  const fs::path dest = destination("org/name");
  // Any write to the marker would replace this text.
  write_text(cache::ownership_marker_path(dest), "kept");

  auto again = run(planned, ImportMode::kCopy);
  ASSERT_TRUE(again) << again.error();
  // The first import used link and this one copy. The mode makes no difference once the files are
  // there, and the size is still reported in full.
  EXPECT_EQ(*again, (PublishedRepository{"org/name", kHubRevision, pub_total(kPubFiles), true}));
  EXPECT_EQ(read_text(cache::ownership_marker_path(dest)), "kept");
  EXPECT_EQ(pub_entries(hub_),
            (std::set<std::string>{"models--org--name", "models--org--name.vlmr.lock"}));

  // One selected file gone: the repository is brought there again.
  fs::remove(dest / "snapshots" / kHubRevision / "tokenizer" / "vocab.txt");
  // The marker still reads "kept", which is not JSON, and the import goes on regardless. Bringing
  // back the missing file is reported as a new publication, not as already present.
  auto repaired = run(planned, ImportMode::kCopy);
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_FALSE(repaired->already_present);
  pub_expect_snapshot(dest, kPubFiles);
}

TEST_F(PublishTest, LinkAndCopyRefuseWhatTheyCannotTrustBeforeWritingAnything) {
  // Both functions may be left empty, and the loop then skips that step. prepare changes the hub
  // and change_plan alters a plan that was valid when built.
  struct Case {
    std::string_view name;
    // Prepares the destination of "org/<name>" in the hub.
    std::function<void(const fs::path& dest)> prepare;
    std::function<void(RepositoryPlan&)> change_plan;
    std::string error;  // "{}" stands for the repository id
  };
  const auto owned = [](const fs::path& dest) {
    write_text(cache::ownership_marker_path(dest), "");
  };
  // Leaves a complete repository with its ownership marker, so each case that uses it starts from
  // an acceptable destination and spoils one thing. The repository id is read back from the folder
  // name.
  const auto published = [owned](const fs::path& dest, const std::string& revision) {
    testing::write_hub_repo(dest.parent_path(),
                            *cache::repo_id_from_hub_dir(dest.filename().string()), kPubFiles,
                            revision);
    owned(dest);
  };
  // Apart from the first and last, the cases hold an owned destination with one flaw: another
  // revision, a folder or a link where a file belongs, or a file of the wrong size. The expected
  // text names the entry, so the check has to go file by file.
  const Case cases[] = {
      {"unowned",
       [](const fs::path& dest) {
         fs::create_directories(dest);
         write_text(dest / "note", "the operator's");
       },
       {},
       std::string(kPubNotOwned)},
      {"other-revision",
       [&](const fs::path& dest) { published(dest, kPubOtherRevision); },
       {},
       "{} holds revision " + kPubOtherRevision + ", expected " + kHubRevision},
      {"directory-in-place",
       [&](const fs::path& dest) {
         published(dest, kHubRevision);
         const fs::path file = dest / "snapshots" / kHubRevision / "config.json";
         fs::remove(file);
         fs::create_directory(file);
       },
       {},
       "{} has a non-regular destination entry at config.json"},
      {"link-in-place",
       [&](const fs::path& dest) {
         published(dest, kHubRevision);
         const fs::path file = dest / "snapshots" / kHubRevision / "model.safetensors";
         fs::remove(file);
         // The target does not exist, so the entry has to be judged by what it is and not by what
         // it leads to. Writing through such a link could put data outside the snapshot.
         fs::create_symlink("../../blobs/elsewhere", file);
       },
       {},
       "{} has a non-regular destination entry at model.safetensors"},
      {"other-size",
       [&](const fs::path& dest) {
         published(dest, kHubRevision);
         // Seven bytes where the plan has five. The size alone is enough to refuse the file, and
         // it must not be replaced.
         write_text(dest / "snapshots" / kHubRevision / "tokenizer" / "vocab.txt", "a b c d");
       },
       {},
       "{} has 7 bytes at tokenizer/vocab.txt, expected 5"},
      {"absent-planned-file",
       {},
       [](RepositoryPlan& plan) { plan.unit_files.at(0).push_back(plan.files.size()); },
       "import unit references an absent planned file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string repo = "org/" + std::string(c.name);
    RepositoryPlan planned = plan(repo, kPubFiles);
    if (c.change_plan) c.change_plan(planned);
    if (c.prepare) c.prepare(destination(repo));
    // Taken after prepare, so a later difference can only come from the import. A staging folder
    // or a marker left behind by a refused import would show up here.
    const std::set<std::string> before = pub_entries(hub_);
    // Both modes run against the same destination. The second starts from the prepared state only
    // if the first refusal left the hub as it was.
    for (const ImportMode mode : {ImportMode::kLink, ImportMode::kCopy}) {
      auto result = run(planned, mode);
      ASSERT_FALSE(result);
      std::string expected = c.error;
      // Puts the repository id in place of the first pair of braces. The text about the absent
      // planned file has none and is compared as it stands.
      if (const auto at = expected.find("{}"); at != std::string::npos) {
        expected.replace(at, 2, repo);
      }
      EXPECT_EQ(result.error(), expected);
      EXPECT_EQ(pub_entries(hub_), before);
    }
  }
}

TEST_F(PublishTest, TwoUnitsSharingFilesCountThemOnce) {
  const RepoFiles files = {{"config.json", "{}"},
                           {"model-Q4_K_M.gguf", std::string(12, 'q')},
                           {"model-Q8_0.gguf", std::string(6, 'e')}};
  const RepositoryPlan planned = plan("org/quants", files);
  ASSERT_EQ(planned.units.size(), 2U);
  auto published = run(planned, ImportMode::kLink);
  ASSERT_TRUE(published) << published.error();
  // The files add up to 2 + 12 + 6 = 20. Taken one by one the units are 14 and 8, so counting the
  // shared config.json twice would give 22.
  EXPECT_EQ(published->size_bytes, 20U);
  pub_expect_snapshot(destination("org/quants"), files);

  // One of them alone: its own weights and the shared file.
  const RepositoryPlan lone = plan("org/lone", files);
  // units[0] is the Q8_0 file, the lighter one at 6 bytes, although Q4_K_M sorts first by name.
  // With config.json it makes 8 bytes, and the other weights must not appear in the snapshot.
  auto q8 = kit_.rt().block_on(apply_selected_import(
      kit_.context(), operation(), lone, {unit_id(lone.units[0])}, ImportMode::kCopy, hub_));
  ASSERT_TRUE(q8) << q8.error();
  EXPECT_EQ(q8->size_bytes, 8U);
  const fs::path snapshot = destination("org/lone") / "snapshots" / kHubRevision;
  EXPECT_EQ(pub_entries(snapshot), (std::set<std::string>{"config.json", "model-Q8_0.gguf"}));
}

TEST_F(PublishTest, MoveTakesTheFolderAndARetryRemovesTheLeftoverSource) {
  const RepositoryPlan planned = plan("org/moved", kPubFiles);
  // A move takes the whole folder and not a selection, so it reports the planned size of the
  // repository instead of the sum of the file contents.
  const std::uint64_t size = planned.repository.size_bytes;
  auto moved = run(planned, ImportMode::kMove);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, (PublishedRepository{"org/moved", kHubRevision, size, false}));
  EXPECT_FALSE(pub_exists(planned.repo_dir));
  const fs::path dest = destination("org/moved");
  pub_expect_snapshot(dest, kPubFiles);
  // The entry is still a link into blobs, which shows that the folder was renamed as it was. Link
  // and copy publish regular files in its place.
  EXPECT_TRUE(S_ISLNK(pub_lstat(dest / "snapshots" / kHubRevision / "config.json").st_mode));
  const json::OJson marker = pub_marker(dest);
  // The marker of a move says "import", while link and copy write "selected-folder-import".
  EXPECT_EQ(marker["source"], "import");
  EXPECT_EQ(marker["repo"], "org/moved");
  EXPECT_EQ(marker["node_id"], "n1");
  EXPECT_EQ(pub_entries(hub_),
            (std::set<std::string>{"models--org--moved", "models--org--moved.vlmr.lock"}));

  // An attempt that published but ended before the source was gone.
  source_repo("org/moved", kPubFiles);
  // Uses the old plan, whose source folder has just been written again. The destination is
  // complete, so the retry has only to remove the source, and it says so with already_present set
  // to true.
  auto retried = run(planned, ImportMode::kMove);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(*retried, (PublishedRepository{"org/moved", kHubRevision, size, true}));
  EXPECT_FALSE(pub_exists(planned.repo_dir));
  pub_expect_snapshot(dest, kPubFiles);
}

TEST_F(PublishTest, AFailedPublicationPutsTheMovedFolderBack) {
  // Fails just the step from staging into the published place. The rename into staging and the one
  // back to the source still work; otherwise the error would name another step and the source
  // would not be complete again.
  kit_.host().provide(std::make_shared<PublicationRename>(
      PublicationRename{[](const fs::path&, const fs::path&) { return EIO; }}));
  const RepositoryPlan planned = plan("org/back", kPubFiles);
  auto moved = run(planned, ImportMode::kMove);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "publish imported repository: " + util::errno_message(EIO));
  pub_expect_snapshot(planned.repo_dir, kPubFiles);
  // symlink_status does not follow links, so this confirms that the real folder came back and not
  // a link to it.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(planned.repo_dir)));
  // Neither the staging folder nor the marker written for the publication stays.
  EXPECT_TRUE(pub_entries(hub_).empty());
}

TEST_F(PublishTest, MovePublishesOnlyARealDirectory) {
  const RepositoryPlan planned = plan("org/swapped", kPubFiles);
  // After the probe, the operator puts a link to another folder in the repository's place.
  const fs::path elsewhere = source_.path() / "elsewhere";
  // The link leads to a complete repository, so anything that follows it would find nothing wrong.
  // Only a look at the entry itself shows that it is no longer the folder that was planned.
  fs::rename(planned.repo_dir, elsewhere);
  fs::create_directory_symlink(elsewhere, planned.repo_dir);

  auto moved = run(planned, ImportMode::kMove);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "move source " + planned.repo_dir.string() + " is not a real directory");
  // The refusal must come before the first rename: the link is still in place and the hub has
  // neither a staging folder nor a marker.
  EXPECT_TRUE(fs::is_symlink(planned.repo_dir));
  EXPECT_TRUE(pub_entries(hub_).empty());
}

// Each rename of a move is made durable in the folders of both its ends before the next step,
// so that after a power loss the repository is found where the last rename put it. A rename
// that cannot be made durable stops the move with the repository in its marked staging folder,
// which the next import publishes.
TEST_F(PublishTest, EveryRenameOfAMoveIsSyncedInBothFolders) {
  const RepositoryPlan planned = plan("org/durable", kPubFiles);
  const fs::path dest = destination("org/durable");
  // The name follows from the destination and the revision alone. A later import can therefore
  // find what an interrupted one left, and the test can know the path in advance.
  const fs::path staging = staging_folder_for(dest, kHubRevision);
  // Looks at the three places in the order in which a move passes through them. Called from the
  // sync hook, it tells how far the repository had come when that folder was synced.
  const auto where = [&]() -> std::string {
    if (pub_exists(planned.repo_dir)) return "source";
    if (pub_exists(staging)) return "staging";
    return pub_exists(dest) ? "destination" : "nowhere";
  };
  std::vector<std::pair<fs::path, std::string>> synced;
  int failing_syncs = 0;
  auto seams = std::make_shared<PublicationRename>();
  seams->sync_directory = [&](const fs::path& dir) {
    synced.emplace_back(dir, where());
    // Counts down the failures still to come: with 1 the next sync fails and those after it
    // succeed. Once it falls below zero it stays harmless, and the test sets it again before the
    // second move.
    return failing_syncs-- > 0 ? EIO : 0;
  };
  kit_.host().provide(seams);

  auto moved = run(planned, ImportMode::kMove);
  ASSERT_TRUE(moved) << moved.error();
  // The rename into staging touches two folders, so the source hub and the hub are synced while
  // the repository is in staging. The second rename stays within the hub, so one sync covers both
  // of its ends.
  EXPECT_EQ(synced, (std::vector<std::pair<fs::path, std::string>>{
                        {source_hub_, "staging"}, {hub_, "staging"}, {hub_, "destination"}}));

  const RepositoryPlan again = plan("org/again", kPubFiles);
  const fs::path again_staging = staging_folder_for(destination("org/again"), kHubRevision);
  // The first sync after the rename into staging fails, and that is the one for the source hub, as
  // the error text shows. The rename itself has already happened, so the source is gone.
  failing_syncs = 1;
  auto stopped = run(again, ImportMode::kMove);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "move repository: sync directory " + source_hub_.native() + ": " +
                                 util::errno_message(EIO));
  EXPECT_FALSE(pub_exists(again.repo_dir));
  pub_expect_snapshot(again_staging, kPubFiles);
  // The identity file marks the staging folder as holding a moved source, which at this point is
  // the only copy. A staging folder without that mark would not tell the next import what it
  // contains.
  EXPECT_EQ(read_text(staging_identity_path(again_staging)), kMovedSourceIdentity);

  // The source folder no longer exists, so the repository can only come from staging. The result
  // is reported as already present, and both the staging folder and its identity file must be gone
  // afterwards.
  auto finished = run(again, ImportMode::kMove);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(*finished,
            (PublishedRepository{"org/again", kHubRevision, again.repository.size_bytes, true}));
  pub_expect_snapshot(destination("org/again"), kPubFiles);
  EXPECT_FALSE(pub_exists(again_staging));
  EXPECT_FALSE(pub_exists(staging_identity_path(again_staging)));
}

TEST_F(PublishTest, CancellationWhileWaitingForTheTargetEndsTheImport) {
  const RepositoryPlan planned = plan("org/waiting", kPubFiles);
  // The lock is taken from the registry of the kit's own host, the same one the import uses. A
  // registry made separately here would hold nothing back.
  auto lock = lock_model_target(*kit_.host().service_or_default<ModelTargetLockRegistry>(),
                                ModelTarget{"org/waiting", false});
  std::optional<ModelTargetGuard> held = lock->try_lock();
  ASSERT_TRUE(held);

  const std::shared_ptr<ImportOperation> op = operation();
  auto task = util::spawn(kit_.rt().executor(), apply(planned, ImportMode::kCopy, op));
  // Gives the task time to reach the lock. Being unfinished after that is the sign that it waits;
  // the test does not look inside.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(task.is_finished());
  op->cancel();
  // The time limit turns an import that ignores cancellation into a failed test instead of one
  // that hangs. The results are nested: the timeout outside, then the joined task, then the
  // import's own answer.
  auto ended = kit_.rt().block_on(util::with_timeout(5s, task.join()));
  ASSERT_TRUE(ended);
  ASSERT_TRUE(ended->has_value());
  ASSERT_FALSE(ended->value());
  EXPECT_EQ(ended->value().error(), kImportCancelledText);
  // The guard was held throughout, so the import ended because of the cancellation and not because
  // the lock became free.
  EXPECT_TRUE(held->owns_lock());
  EXPECT_TRUE(pub_entries(hub_).empty());
}

// Publication on its own, as a move and the private import use it.
TEST_F(PublishTest, PublicationReplacesOnlyItsOwnIncompleteDestination) {
  // The expectations cover the result, the staging folder, the destination's revision and its
  // marker, because a failure must leave all of them in a known state.
  struct Case {
    std::string_view name;
    std::function<void(const fs::path& dest)> prepare;
    bool cancelled = false;
    bool rename_fails = false;
    StepResult result;
    bool staged_stays = false;
    // The revision the destination holds afterwards; none: it holds no main snapshot.
    std::optional<std::string> revision;
    bool marker = false;
  };
  const auto owned = [](const fs::path& dest) {
    write_text(cache::ownership_marker_path(dest), "");
  };
  // Has a blob but no refs/main and no snapshot, so it counts as incomplete. The cases
  // "own-incomplete" and "foreign-incomplete" differ in nothing but the marker, which decides
  // whether it may be replaced.
  const auto partial = [](const fs::path& dest) {
    fs::create_directories(dest / "blobs");
    write_text(dest / "blobs" / "half", "half");
  };
  // In each case that ends in kDone the staging folder is gone, and in each that is refused, fails
  // or is cancelled it stays, so the caller still has the repository to put back. When the rename
  // fails there must be no marker either, since nothing was published.
  const Case cases[] = {
      {"absent", {}, false, false, StepEnd::kDone, false, kHubRevision, true},
      {"own-incomplete",
       [&](const fs::path& dest) {
         partial(dest);
         owned(dest);
       },
       false, false, StepEnd::kDone, false, kHubRevision, true},
      {"foreign-incomplete", partial, false, false, std::unexpected(std::string(kPubNotOwned)),
       true, std::nullopt, false},
      {"already-published",
       [&](const fs::path& dest) {
         testing::write_hub_repo(dest.parent_path(), "org/p", {{"config.json", "{}"}});
         owned(dest);
       },
       false, false, StepEnd::kDone, false, kHubRevision, true},
      {"other-revision",
       [&](const fs::path& dest) {
         testing::write_hub_repo(dest.parent_path(), "org/p", {{"config.json", "{}"}},
                                 kPubOtherRevision);
         owned(dest);
       },
       false, false,
       std::unexpected("publish conflict: destination already holds revision " + kPubOtherRevision),
       true, kPubOtherRevision, true},
      {"cancelled", {}, true, false, StepEnd::kCancelled, true, std::nullopt, false},
      {"rename-fails",
       {},
       false,
       true,
       std::unexpected("publish imported repository: " + util::errno_message(EXDEV)),
       true,
       std::nullopt,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dest = hub_ / "models--org--p";
    // The cases share one destination, so each starts by clearing it. The marker needs a call of
    // its own because it lies beside the folder and would outlive it, making the next case look
    // owned.
    ASSERT_TRUE(util::remove_tree(dest));
    cache::remove_ownership_marker(dest);
    const fs::path staged = staging_folder_for(dest, kHubRevision);
    // Puts the source into staging by a rename, the state in which a move calls the publication.
    fs::rename(source_repo("org/p", kPubFiles), staged);
    if (c.prepare) c.prepare(dest);
    const std::shared_ptr<ImportOperation> op = operation();
    if (c.cancelled) op->cancel();
    PublicationRename rename;
    if (c.rename_fails) rename.rename = [](const fs::path&, const fs::path&) { return EXDEV; };

    // The true lets a cancelled operation stop the publication. The call after the loop passes
    // false for the same argument and gets through.
    EXPECT_EQ(
        publish_imported_repository(staged, dest, kHubRevision, {"org/p", "n7"}, *op, true, rename),
        c.result);
    EXPECT_EQ(pub_exists(staged), c.staged_stays);
    // An incomplete destination is treated as holding no revision, so refs/main is read only when
    // the snapshot it names is there.
    EXPECT_EQ(cache::has_main_snapshot(dest) ? cache::read_main_revision(dest)
                                             : std::optional<std::string>(),
              c.revision);
    EXPECT_EQ(cache::has_ownership_marker(dest), c.marker);
    if (c.name == "own-incomplete") {
      // The old folder must be replaced as a whole. Merging the new files into it would leave the
      // half-written blob behind.
      EXPECT_FALSE(pub_exists(dest / "blobs" / "half"));
      pub_expect_snapshot(dest, kPubFiles);
      EXPECT_EQ(pub_marker(dest)["source"], "import");
      EXPECT_EQ(pub_marker(dest)["node_id"], "n7");
    }
    if (c.name == "foreign-incomplete") EXPECT_EQ(read_text(dest / "blobs" / "half"), "half");
    ASSERT_TRUE(util::remove_tree(staged));
  }
  // Once the source is consumed a move publishes without asking about cancellation.
  const fs::path dest = hub_ / "models--org--late";
  const fs::path staged = staging_folder_for(dest, kHubRevision);
  fs::rename(source_repo("org/late", kPubFiles), staged);
  const std::shared_ptr<ImportOperation> op = operation();
  op->cancel();
  // The operation is cancelled, as in the "cancelled" case above, but the false makes the
  // publication go on. By then the source has been taken, and stopping would leave the repository
  // in staging.
  EXPECT_EQ(publish_imported_repository(staged, dest, kHubRevision, {"org/late", "n7"}, *op, false),
            StepResult(StepEnd::kDone));
  pub_expect_snapshot(dest, kPubFiles);
}

TEST(PublishDestination, InspectionTellsPresentFromEverythingElse) {
  testing::TempDir dir;
  const fs::path hub = dir.path();
  const RepoFiles files = {{"config.json", "{}"}, {"model.safetensors", std::string(10, 'w')}};
  const auto owned = [](const fs::path& dest) {
    write_text(cache::ownership_marker_path(dest), "");
  };

  const fs::path pub = testing::write_hub_repo(hub, "org/pub", files);
  owned(pub);
  // As complete as org/pub but without a marker, so ownership is the one difference between them.
  const fs::path unowned = testing::write_hub_repo(hub, "org/unowned", files);
  const fs::path incomplete = hub / "models--org--incomplete";
  // Has refs/main and a marker but no snapshot for the revision that refs/main names.
  fs::create_directories(incomplete / "refs");
  write_text(incomplete / "refs" / "main", kHubRevision);
  owned(incomplete);

  const cache::PrivateModelMetadata proven = testing::write_private_repo(hub, "vlmr/proven", files);
  const fs::path proven_dir = hub / "models--vlmr--proven";
  owned(proven_dir);
  const std::string root = proven.manifest.root_sha256;
  // The proof is written for the manifest of this very snapshot. vlmr/unproven is built the same
  // way without this step, so it shows what the absence of the proof alone does.
  ASSERT_TRUE(cache::write_verification_marker(proven_dir, proven.manifest,
                                               proven_dir / "snapshots" / root, "n1"));
  const cache::PrivateModelMetadata unproven =
      testing::write_private_repo(hub, "vlmr/unproven", files);
  owned(hub / "models--vlmr--unproven");
  // A private repository id on a folder written like a public one. The revision matches, so the
  // absent private metadata is what the inspection has to find.
  const fs::path bare = testing::write_hub_repo(hub, "vlmr/bare", files, root);
  owned(bare);

  // The public trees measure their files and refs/main; a private model's manifest counts.
  struct Case {
    std::string_view name;
    fs::path dest;
    std::string repo;
    std::string revision;
    std::uint64_t size;
    bool is_private;
    // Three kinds of answer: a size when the repository is present and matches, no value when
    // nothing is there, and an error for anything in between.
    std::expected<std::optional<std::uint64_t>, std::string> result;
  };
  // A public tree measures 2 + 10 + 40 = 52 bytes with refs/main, and a private one 2 + 10 = 12.
  // The "unowned" case asks for 12 although its tree holds 52, so the ownership answer has to come
  // before the one about volume.
  const Case cases[] = {
      {"absent", hub / "models--org--absent", "org/absent", kHubRevision, 52, false, std::nullopt},
      {"present", pub, "org/pub", kHubRevision, 52, false, 52},
      {"unowned", unowned, "org/unowned", kHubRevision, 12, false,
       std::unexpected(std::string("org/unowned is not owned by GPU Velmora"))},
      {"incomplete", incomplete, "org/incomplete", kHubRevision, 12, false,
       std::unexpected(std::string("org/incomplete is present but incomplete"))},
      {"other-revision", pub, "org/pub", kPubOtherRevision, 52, false,
       std::unexpected("org/pub holds revision " + kHubRevision + ", expected " +
                       kPubOtherRevision)},
      {"other-volume", pub, "org/pub", kHubRevision, 53, false,
       std::unexpected(std::string("org/pub has an unexpected volume: 52 bytes, expected 53"))},
      {"private-present", proven_dir, "vlmr/proven", root, 12, true, 12},
      {"private-other-revision", proven_dir, "vlmr/proven", kHubRevision, 12, true,
       std::unexpected("vlmr/proven holds revision " + root + ", expected " + kHubRevision +
                       ". Choose a new slug, or delete the existing model and import it again")},
      {"private-other-volume", proven_dir, "vlmr/proven", root, 11, true,
       std::unexpected(std::string("vlmr/proven has an unexpected volume: 12 bytes, expected 11"))},
      {"private-unproven", hub / "models--vlmr--unproven", "vlmr/unproven",
       unproven.manifest.root_sha256, 12, true,
       std::unexpected(std::string("vlmr/unproven has no current manifest verification proof"))},
      {"private-without-metadata", bare, "vlmr/bare", root, 12, true,
       std::unexpected(std::string("vlmr/bare has absent or incoherent private metadata"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // org/pub and vlmr/proven are each inspected three times with different expectations, so an
    // inspection must leave the folder as it found it.
    EXPECT_EQ(inspect_import_destination(c.dest, c.repo, c.revision, c.size, c.is_private),
              c.result);
  }
}

}  // namespace
}  // namespace velmora::model_import

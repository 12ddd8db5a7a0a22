/*
 * Runs whole imports of model repositories from an operator's folder into a cache, on real files
 * in temporary folders. The usual path is to write repositories, probe the folder, build a payload
 * around the probe's answer, start the command as a task and wait for its outcome. The import
 * holds the source against that answer, so what a test writes before or after the probe decides
 * what it exercises. An outcome with a value can still list failed repositories; an outcome with
 * an error means the import as a whole was refused or cancelled.
 */
#include "modules/model_import/engine.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "module/host.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/lock.hpp"
#include "modules/cache/roots.hpp"
#include "modules/model_import/cleanup.hpp"
#include "modules/model_import/probe.hpp"
#include "modules/model_import/staging_files.hpp"
#include "modules/model_import/target_lock.hpp"
#include "support/hub_repos.hpp"
#include "support/module_kit.hpp"
#include "support/test_support.hpp"
#include "util/sha256.hpp"

namespace velmora::model_import {
namespace {

namespace fs = std::filesystem;
using json::OJson;

const std::string kEngRev = testing::kHubRevision;

// A kit whose primary cache is a folder of its own, and an operator's folder of hub
// repositories elsewhere.
struct EngineFixture {
  // The order of the members matters: the cache path is built from kit and the source path from
  // source_temp. Destruction runs the other way, so the task handles go first, while the kit with
  // its executor still exists.
  testing::ModuleKit kit;
  testing::TempDir source_temp;
  // Resolved because error messages are compared with paths built from it. The cache path below
  // uses weakly_canonical, which also accepts a folder that does not exist until the constructor
  // creates it.
  fs::path source = fs::canonical(source_temp.path());
  fs::path cache = fs::weakly_canonical(kit.dir() / "cache");
  fs::path hub = cache / "hub";
  cache::CacheEnvironment environment;
  // Shared by the imports of one fixture, so a test can see whether a finished operation has left
  // it.
  std::shared_ptr<ImportOperationRegistry> registry = std::make_shared<ImportOperationRegistry>();
  std::vector<util::TaskHandle<void>> tasks;

  // The host gets its own copy of the environment, so the cache path has to be filled in before
  // provide(). The command then works on the same cache that probe() passes by hand.
  EngineFixture() {
    fs::create_directories(cache);
    environment.cache_host_path = cache.native();
    kit.host().provide(std::make_shared<cache::CacheEnvironment>(environment));
  }

  // The snapshot files are links to blobs here. A test that needs regular files in the snapshot
  // calls write_hub_repo directly.
  fs::path write_repo(const std::string& repo_id, const testing::RepoFiles& files) {
    return testing::write_hub_repo(source / "hub", repo_id, files,
                                   testing::HubRepoOptions{.blob_links = true});
  }

  // Runs the analysis directly, without an operation. A failure is recorded and an empty response
  // returned, so the test goes on and its later checks may fail as well.
  ProbeModelFolderResponse probe(const fs::path& path) {
    auto analysis = analyse_import_source(
        path.native(), ImportCacheConfig{std::nullopt, kit.dir() / "manifest.json", environment},
        ImportCancelCheck{});
    EXPECT_TRUE(analysis) << (analysis ? "" : analysis.error());
    return analysis ? analysis->response : ProbeModelFolderResponse{};
  }

  // Selects every unit the probe reported and takes path and expectation from the same answer, so
  // the payload describes the source as it was at the probe. The default id can serve again once
  // the earlier import has ended, as in the move retry.
  ImportModelFolderPayload request(const ProbeModelFolderResponse& expected, ImportMode mode,
                                   std::string operation_id = "op-1") {
    ImportModelFolderPayload payload;
    payload.operation_id = std::move(operation_id);
    payload.path = expected.canonical_path;
    payload.mode = mode;
    payload.expected = expected;
    for (const ProbeImportUnit& unit : expected.units)
      payload.selected_unit_ids.push_back(unit_id(unit));
    return payload;
  }

  // Returns without waiting. The caller shares the operation with the running command, to cancel
  // it or to wait for its outcome; the task's handle stays with the fixture.
  std::shared_ptr<ImportOperation> start(const ImportModelFolderPayload& payload) {
    auto operation = std::make_shared<ImportOperation>(payload);
    tasks.push_back(util::spawn(kit.rt().executor(),
                                run_model_import_command(kit.context(), operation, registry)));
    return operation;
  }

  // Blocks the test until the import ends, so it cannot be used while the test itself holds a lock
  // the import needs.
  ImportOutcome run(const ImportModelFolderPayload& payload) {
    auto operation = start(payload);
    return kit.rt().block_on(operation->outcome());
  }

  // A success becomes a text that matches no expected message, so the comparison fails and prints
  // the result instead of reading an absent error.
  std::string error_of(const ImportModelFolderPayload& payload) {
    ImportOutcome outcome = run(payload);
    if (outcome) return "(imported) " + outcome->dump();
    return outcome.error()->message;
  }

  fs::path destination(const std::string& repo_id) const {
    return hub / cache::hub_repo_dir_name(repo_id);
  }
};

// The part of a summary for a repository that is in place. A failed one is listed by name without
// a revision, so the tests write that part out.
std::string eng_summary_line(const std::string& repo, std::string_view what) {
  return fmt::format("{}@{} — {}", repo, kEngRev, what);
}

TEST(ImportResult, StatusAndSummaryFollowTheRepositories) {
  // The last field chooses the outcome: false gives "published", true gives "already_present".
  const PublishedRepository a{"org/a", kEngRev, 10, false};
  const PublishedRepository b{"org/b", kEngRev, 20, true};
  const FailedRepository c{"org/c",
                           "refusing to write into a model cache not owned by GPU Velmora"};

  const OJson completed = build_import_result("op", {a, b}, {});
  // Compares the whole text, so the order of the keys counts too. The doubled braces are how fmt
  // writes a single one.
  EXPECT_EQ(
      completed.dump(),
      fmt::format(
          R"({{"operationId":"op","status":"completed","published":[)"
          R"({{"hfRepo":"org/a","revision":"{0}","sizeBytes":10,"outcome":"published"}},)"
          R"({{"hfRepo":"org/b","revision":"{0}","sizeBytes":20,"outcome":"already_present"}}],)"
          R"("failed":[],"summary":"org/a@{0} — published; org/b@{0} — already present"}})",
          kEngRev));
  // The status depends on which lists are filled: nothing failed is completed, both filled is
  // partial, and failures alone are failed.
  const OJson partial = build_import_result("op", {a}, {c});
  EXPECT_EQ(partial["status"], "partial");
  EXPECT_EQ(partial["summary"],
            eng_summary_line("org/a", "published") + "; org/c — failed: " + c.reason);
  EXPECT_EQ(build_import_result("op", {}, {c})["status"], "failed");
}

TEST(ModelImportEngine, ImportsTwoRepositoriesByEachMode) {
  // A new fixture for each mode; otherwise the second mode would find the repositories already
  // present.
  for (const ImportMode mode : {ImportMode::kLink, ImportMode::kCopy, ImportMode::kMove}) {
    EngineFixture f;
    const testing::RepoFiles a_files = {{"config.json", "{}"}, {"model.safetensors", "weights-a"}};
    const testing::RepoFiles b_files = {{"config.json", "{ }"}, {"sub/model.bin", "weights-bb"}};
    f.write_repo("org/a", a_files);
    f.write_repo("org/b", b_files);
    const ProbeModelFolderResponse expected = f.probe(f.source);
    ImportOutcome outcome = f.run(f.request(expected, mode));
    ASSERT_TRUE(outcome) << outcome.error()->message;
    EXPECT_EQ((*outcome)["status"], "completed") << outcome->dump();
    EXPECT_EQ((*outcome)["failed"], OJson::array());
    EXPECT_EQ((*outcome)["summary"], eng_summary_line("org/a", "published") + "; " +
                                         eng_summary_line("org/b", "published"));
    for (const auto& [repo, files] : {std::pair{"org/a", a_files}, std::pair{"org/b", b_files}}) {
      const fs::path dest = f.destination(repo);
      EXPECT_EQ(testing::read_text(dest / "refs" / "main"), kEngRev);
      EXPECT_TRUE(cache::has_ownership_marker(dest)) << repo;
      for (const auto& [path, content] : files) {
        // Reads through the snapshot path, so a link and a regular file both pass as long as the
        // content is right. sub/model.bin covers a file in a subfolder.
        EXPECT_EQ(util::sha256_hex(testing::read_text(dest / "snapshots" / kEngRev / path)),
                  util::sha256_hex(content))
            << repo << " " << path;
      }
    }
    // Only a move takes the repository away from the source; link and copy must leave it there.
    EXPECT_EQ(fs::exists(f.source / "hub" / "models--org--a"), mode != ImportMode::kMove);
    // The operation must be out of the registry by the time its outcome can be read.
    EXPECT_EQ(f.registry->size(), 0u);
  }
}

TEST(ModelImportEngine, EndsTheActivityAndReportsTheModels) {
  EngineFixture f;
  f.write_repo("org/a", {{"model.safetensors", "w"}});
  ImportOutcome outcome = f.run(f.request(f.probe(f.source), ImportMode::kLink));
  ASSERT_TRUE(outcome) << outcome.error()->message;
  bool activity_ended = false;
  bool models_event = false;
  for (const core::WsMessage& message : f.kit.sent()) {
    // The end of an activity is a message whose activity key is present and null. Testing for the
    // key first keeps a message without it from counting.
    if (message.type == "worker:activity" && message.payload.value("operationId", "") == "op-1" &&
        message.payload.contains("activity") && message.payload["activity"].is_null()) {
      activity_ended = true;
    }
    if (message.type == "worker:models_event" &&
        message.payload.value("reason", "") == "imported") {
      models_event = true;
    }
  }
  EXPECT_TRUE(activity_ended);
  EXPECT_TRUE(models_event);
}

TEST(ModelImportEngine, RefusesASourceThatChangedSinceTheProbe) {
  EngineFixture f;
  const fs::path repo = f.write_repo("org/a", {{"config.json", "{}"}});
  const ProbeModelFolderResponse expected = f.probe(f.source);
  // A single additional file beside the untouched config.json is enough for the source to count as
  // changed, and then nothing may be published.
  testing::write_text(repo / "snapshots" / kEngRev / "config.json.extra", "x");
  EXPECT_EQ(f.error_of(f.request(expected, ImportMode::kCopy)),
            "model import source changed since the preflight; probe the folder again");
  EXPECT_FALSE(fs::exists(f.destination("org/a")));

  // Link mode is used here on purpose: for a move, a missing source can mean that an earlier run
  // consumed it, and the import then verifies the destinations instead.
  fs::remove_all(f.source);
  EXPECT_EQ(f.error_of(f.request(expected, ImportMode::kLink)),
            "model import source no longer exists");
}

TEST(ModelImportEngine, ImportsAProbedRepositoryFolder) {
  EngineFixture f;
  const fs::path repo = f.write_repo("org/solo", {{"model.safetensors", "w"}});
  const ProbeModelFolderResponse expected = f.probe(repo);
  ASSERT_EQ(expected.kind, ModelFolderKind::kHubRepository);
  // The order matters. The link leaves the source as it was, so the same probe answer still holds
  // for the move, which finds the revision already published and must consume the source all the
  // same.
  for (const ImportMode mode : {ImportMode::kLink, ImportMode::kMove}) {
    ImportOutcome outcome =
        f.run(f.request(expected, mode, fmt::format("op-{}", static_cast<int>(mode))));
    ASSERT_TRUE(outcome) << outcome.error()->message;
    EXPECT_EQ((*outcome)["status"], "completed") << outcome->dump();
  }
  EXPECT_FALSE(fs::exists(repo));
}

TEST(ModelImportEngine, OneUnownedDestinationMakesTheImportPartial) {
  EngineFixture f;
  for (const char* repo : {"org/a", "org/b", "org/c"})
    f.write_repo(repo, {{"model.safetensors", repo}});
  // A destination with content but no ownership marker, which the import must not take over.
  fs::create_directories(f.destination("org/b") / "snapshots");
  ImportOutcome outcome = f.run(f.request(f.probe(f.source), ImportMode::kCopy));
  ASSERT_TRUE(outcome) << outcome.error()->message;
  EXPECT_EQ((*outcome)["status"], "partial");
  // Published repositories come before failed ones, so org/b is last although it lies between the
  // others. org/c being published shows that one failure does not stop the rest.
  EXPECT_EQ((*outcome)["summary"],
            eng_summary_line("org/a", "published") + "; " + eng_summary_line("org/c", "published") +
                "; org/b — failed: refusing to write into a model cache not owned by GPU Velmora");
}

TEST(ModelImportEngine, MoveRetryVerifiesWhatWasConsumed) {
  EngineFixture f;
  f.write_repo("org/a", {{"model.safetensors", "aa"}});
  f.write_repo("org/b", {{"model.safetensors", "bb"}});
  const ProbeModelFolderResponse expected = f.probe(f.source);
  const ImportModelFolderPayload move = f.request(expected, ImportMode::kMove);

  // The second repository's target is held: the import moves the first, then waits.
  auto locks = f.kit.host().service_or_default<ModelTargetLockRegistry>();
  auto held = lock_model_target(*locks, ModelTarget{"org/b", false})->try_lock();
  ASSERT_TRUE(held);
  // Started and not run, since waiting for the outcome here would block for as long as held
  // exists.
  auto operation = f.start(move);
  // The cancel has to come after org/a is in place, or the retry would have no consumed repository
  // to verify.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(f.destination("org/a")); }));
  operation->cancel();
  ImportOutcome stopped = f.kit.rt().block_on(operation->outcome());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error()->message, "Model folder import cancelled by the operator");
  // Released before the retry, which needs the same target and would otherwise wait without end.
  held.reset();

  // The retry finds the first repository consumed and published, and moves the second.
  ImportOutcome resumed = f.run(move);
  // The payload still expects org/a, whose source is gone. It counts as already present because
  // its destination holds the revision.
  ASSERT_TRUE(resumed) << resumed.error()->message;
  EXPECT_EQ((*resumed)["summary"], eng_summary_line("org/a", "already present") + "; " +
                                       eng_summary_line("org/b", "published"));

  // Everything consumed, one destination lost since: that one fails, the other is verified.
  fs::remove_all(f.destination("org/b"));
  // Taken away as well, so that no claim of ownership outlives the lost files.
  cache::remove_ownership_marker(f.destination("org/b"));
  fs::remove_all(f.source);
  ImportOutcome verified = f.run(move);
  // The same missing folder is an error for a link. A move goes on to check each destination and
  // reports the absent one as a failed repository, so the outcome still holds a value.
  ASSERT_TRUE(verified) << verified.error()->message;
  EXPECT_EQ((*verified)["status"], "partial");
  EXPECT_EQ((*verified)["summary"],
            eng_summary_line("org/a", "already present") +
                "; org/b — failed: destination is absent after the source was consumed");
}

TEST(ModelImportEngine, CancelWhileWaitingForATargetEndsAtOnce) {
  EngineFixture f;
  f.write_repo("org/a", {{"model.safetensors", "aa"}});
  auto locks = f.kit.host().service_or_default<ModelTargetLockRegistry>();
  auto held = lock_model_target(*locks, ModelTarget{"org/a", false})->try_lock();
  ASSERT_TRUE(held);
  auto operation = f.start(f.request(f.probe(f.source), ImportMode::kCopy));
  // The import reaches the lock after its analysis; cancelling at any point must end it.
  operation->cancel();
  // The lock is still held at this point, so the wait can only end through the cancel; if that
  // were ignored, the test would hang.
  ImportOutcome outcome = f.kit.rt().block_on(operation->outcome());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error()->message, "Model folder import cancelled by the operator");
  EXPECT_FALSE(fs::exists(f.destination("org/a")));
}

// A move stopped between its two renames, as a crash or a power loss there would stop it, leaves
// the repository's only copy in the staging folder of the primary hub. Whichever import of that
// repository and revision comes next publishes it; none deletes it.
TEST(ModelImportEngine, AMoveStoppedBetweenItsRenamesIsFinishedByTheNextImport) {
  struct NextImport {
    std::string_view name;
    // Probes the whole folder of repositories rather than the repository folder itself.
    bool whole_folder;
    // Receives the stopped move, so that a case can repeat it under a new operation id or ignore
    // it and build a request of its own.
    std::function<ImportModelFolderPayload(EngineFixture&, const ImportModelFolderPayload& move)>
        next;
  };
  // Writes the same repository with the same content into a second folder and probes that, so the
  // next import has a source of its own and depends on the stopped move only through the staging
  // folder.
  const auto another_folder = [](ImportMode mode) {
    return [mode](EngineFixture& f, const ImportModelFolderPayload&) {
      const fs::path other = f.kit.dir() / "other";
      testing::write_hub_repo(other / "hub", "org/a", {{"model.safetensors", "aa"}});
      return f.request(f.probe(other), mode, "op-next");
    };
  };
  // Keeps the expectation of the first probe, because the repository it describes is no longer in
  // the source.
  const auto same_move = [](EngineFixture&, const ImportModelFolderPayload& move) {
    ImportModelFolderPayload again = move;
    again.operation_id = "op-next";
    return again;
  };
  const NextImport cases[] = {
      {"the move retried, its repository folder consumed", false, same_move},
      {"the move retried, its folder of repositories left", true, same_move},
      {"a copy of the same revision from another folder", true, another_folder(ImportMode::kCopy)},
      {"a link of the same revision from another folder", true, another_folder(ImportMode::kLink)},
  };
  for (const NextImport& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f;
    // Regular snapshot files, which a link or copy import takes for its own selection.
    const fs::path repo =
        testing::write_hub_repo(f.source / "hub", "org/a", {{"model.safetensors", "aa"}});
    // Decides what the retry finds at its source path: after a probe of the repository folder the
    // path itself is gone, after a probe of the whole folder it still exists without the
    // repository.
    const ImportModelFolderPayload move =
        f.request(f.probe(c.whole_folder ? f.source : repo), ImportMode::kMove, "op-move");
    auto seams = std::make_shared<PublicationRename>();
    // The hook runs when the repository has been renamed into staging and not yet to its
    // destination. The text it returns ends the publication and becomes the reason for the
    // failure.
    seams->after_source_staged = [] { return std::string("stopped between the renames"); };
    f.kit.host().provide(seams);

    ImportOutcome stopped = f.run(move);
    ASSERT_TRUE(stopped) << stopped.error()->message;
    // The stop is reported as a failed repository in an outcome that holds a value, not as an
    // error of the import.
    EXPECT_EQ((*stopped)["summary"], "org/a — failed: stopped between the renames");
    const fs::path staging = staging_folder_for(f.destination("org/a"), kEngRev);
    EXPECT_FALSE(fs::exists(repo));
    EXPECT_EQ(testing::read_text(staging / "snapshots" / kEngRev / "model.safetensors"), "aa");
    // The identity file beside the staging folder records that its content is a moved source, the
    // only copy left, and not something that could be made again from the source.
    EXPECT_EQ(testing::read_text(staging_identity_path(staging)), kMovedSourceIdentity);

    // The host shares this object, so clearing the hook here lets the next import go through both
    // renames.
    seams->after_source_staged = nullptr;
    ImportOutcome next = f.run(c.next(f, move));
    ASSERT_TRUE(next) << next.error()->message;
    // Reported as already present in all four cases, although the destination was completed during
    // this very run.
    EXPECT_EQ((*next)["summary"], eng_summary_line("org/a", "already present"));
    EXPECT_EQ(
        testing::read_text(f.destination("org/a") / "snapshots" / kEngRev / "model.safetensors"),
        "aa");
    EXPECT_TRUE(cache::has_ownership_marker(f.destination("org/a")));
    // symlink_status does not follow links, so a dangling link left at one of these paths would be
    // noticed too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging_identity_path(staging))));
  }
}

// A download that never finished (no refs/main) beside complete repositories: the probe passes
// over it and offers "move"; the deletion and the move that follow leave it alone instead of
// refusing the folder, while a complete repository that appeared since the probe is still refused.
TEST(ModelImportEngine, AnUnfinishedDownloadDoesNotStopWhatTheProbeOffered) {
  EngineFixture f;
  f.write_repo("org/a", {{"model.safetensors", "aa"}});
  f.write_repo("org/b", {{"model.safetensors", "bb"}});
  const fs::path partial = f.source / "hub" / "models--org--partial";
  // Has a snapshot folder and blobs like a complete repository and lacks only refs/main.
  fs::create_directories(partial / "snapshots" / kEngRev);
  fs::create_directories(partial / "blobs");
  testing::write_text(partial / "blobs" / "0123.incomplete", "half a download");
  // Reads the file anew at each call, so both the deletion and the move are checked for leaving it
  // alone.
  const auto partial_content = [&] {
    return testing::read_text(partial / "blobs" / "0123.incomplete");
  };

  const ProbeModelFolderResponse probed = f.probe(f.source);
  // Two, not three: the unfinished download is not counted, and it must not make the move
  // unavailable either.
  ASSERT_EQ(probed.repositories.size(), 2u);
  EXPECT_TRUE(probed.modes.move.available);

  const ImportCacheConfig config{std::nullopt, f.kit.dir() / "manifest.json", f.environment};
  // The second repository is org/b, so the deletion below removes that one and org/a is left for
  // the move.
  const std::vector<std::string> b_units = probed.repositories[1].unit_ids;
  const DeleteModelFolderUnitsPayload deletion{probed.canonical_path, probed, b_units};
  const CleanupResult deleted = cleanup_model_folder_units(
      config, deletion, std::set<std::string>(b_units.begin(), b_units.end()));
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  EXPECT_EQ((*deleted)["deletedUnitIds"], b_units);
  EXPECT_EQ(partial_content(), "half a download");

  // Probed again because the deletion changed the source; the earlier answer still lists org/b.
  const ImportModelFolderPayload move = f.request(f.probe(f.source), ImportMode::kMove);
  const fs::path appeared = f.write_repo("org/c", {{"model.safetensors", "cc"}});
  EXPECT_EQ(f.error_of(move), "move source contains unexpected repository " + appeared.native());
  // Puts the source back into the state the payload describes, so the same move can now succeed.
  fs::remove_all(appeared);

  ImportOutcome moved = f.run(move);
  ASSERT_TRUE(moved) << moved.error()->message;
  // Names org/a alone: org/b was deleted before the second probe and org/c was never part of the
  // request.
  EXPECT_EQ((*moved)["summary"], eng_summary_line("org/a", "published"));
  EXPECT_EQ(partial_content(), "half a download");
}

}  // namespace
}  // namespace velmora::model_import

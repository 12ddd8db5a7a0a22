/*
 * Runs whole stagings on a temporary node and checks where the files land, which source supplied
 * them and what a failure leaves behind. The fixture writes the node's manifest before anything is
 * staged, request() describes a model whose file manifest is computed from kFiles, and stage()
 * blocks until stage_model is done. The tests then change what the folders hold, what the source
 * plan says or what the scripted server answers. Much turns on the ownership marker: its "source"
 * tells how the copy was made, and its presence decides whether a bad local copy may be replaced.
 */
#include "modules/staging/stage_model.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/scripted_http.hpp"
#include "modules/bandwidth/bandwidth.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/lock.hpp"
#include "modules/cache/roots.hpp"
#include "modules/manifest.hpp"
#include "modules/model_import/disk_reservation.hpp"
#include "modules/staging/operation.hpp"
#include "modules/traffic/traffic.hpp"
#include "modules/weights/weights.hpp"
#include "support/hub_repos.hpp"
#include "support/module_kit.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"
#include "util/sha256.hpp"

namespace velmora::staging {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kModelRepo = "org/name";
// config.json is 7 bytes long, and so is the altered {"a":2} that later tests put in its place.
// Their sizes agree, so only the sha256 can tell them apart.
const testing::RepoFiles kFiles = {{"config.json", "{\"a\":1}"},
                                   {"weights/model.safetensors", std::string(4096, 'w')}};

// Derives every size and hash from the given contents, so passing altered contents gives a
// manifest that is consistent in itself but disagrees with files made from kFiles.
cache::WeightsManifest manifest_of(const testing::RepoFiles& files) {
  cache::WeightsManifest manifest{.version = 1, .files = {}, .total_size = 0, .root_sha256 = {}};
  for (const auto& [path, content] : files) {
    manifest.files.push_back(cache::ManifestFile{path, util::sha256_hex(content), content.size()});
    manifest.total_size += content.size();
  }
  // The root hash is computed from the finished list, so it has to come after the loop; a file
  // added later would leave it stale.
  manifest.root_sha256 = cache::compute_root_sha256(manifest.files);
  return manifest;
}

// Returns 0 when stat fails. Inode numbers identify a file only within one filesystem, which is
// enough here because the folders compared lie under the same temporary directory.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A node whose primary cache, read-only referenced cache and mounted-path origin are folders of
// the kit's temporary directory.
class StageModel : public ::testing::Test {
 protected:
  StageModel() {
    for (const fs::path& dir : {primary(), referenced(), origin()}) fs::create_directories(dir);
    core::Manifest manifest;
    // Only the second disk is read-only, so staged files are expected in the first, while the
    // second can serve as a source of links.
    manifest.cache_disks = {
        core::CacheDisk{.host_path = primary().string()},
        core::CacheDisk{.host_path = referenced().string(), .read_only = true},
    };
    manifest.shared_origin = core::PathOrigin{origin().string()};
    EXPECT_TRUE(core::write_manifest(manifest, kit_.context()->manifest_path).has_value());
    cache::CacheEnvironment env;
    // Keeps the default cache root inside the temporary directory too, so that it does not name a
    // folder of the machine running the tests.
    env.default_host_path = (kit_.dir() / "default").string();
    kit_.host().provide(std::make_shared<cache::CacheEnvironment>(env));
  }

  fs::path primary() const { return kit_.dir() / "primary"; }
  fs::path referenced() const { return kit_.dir() / "referenced"; }
  fs::path origin() const { return kit_.dir() / "origin"; }
  fs::path model_dir(const fs::path& root) const {
    return cache::hub_subdir(root) / cache::hub_repo_dir_name(kModelRepo);
  }
  // Names the snapshot of kHubRevision only. A test that stages another revision has to build its
  // own path or read refs/main.
  fs::path snapshot(const fs::path& root) const {
    return model_dir(root) / "snapshots" / testing::kHubRevision;
  }

  // Sets neither a revision nor a source plan, so as it stands the request can be met only from
  // what the folders hold; tests of downloads add both. Each call makes a new operation, while
  // copies of one request share the same operation pointer.
  StageModelRequest request() {
    StageModelRequest r;
    r.context = kit_.context();
    r.model.hf_repo = std::string(kModelRepo);
    r.model.source = "hub";
    r.model.downloadable = true;
    r.model.manifest = manifest_of(kFiles);
    r.operation_id = "op1";
    r.operation = std::make_shared<StageOperation>(
        bandwidth::new_bandwidth_limiter(traffic::init_traffic_state(kit_.host()), std::nullopt),
        4);
    return r;
  }

  // Takes the request by value, so a test can pass the same one again for a second staging, or
  // move it in when it is done with it.
  std::expected<StagedModel, StageFailure> stage(StageModelRequest r) {
    return kit_.rt().block_on(stage_model(std::move(r)));
  }

  // The marker's "source", or none without a marker.
  std::optional<std::string> marker_source(const fs::path& root) {
    const fs::path marker = cache::ownership_marker_path(model_dir(root));
    if (!fs::exists(marker)) return std::nullopt;
    // at() needs the key to be present. A marker planted as "{}" has no source, so tests that
    // plant one call this only after a successful staging has rewritten it.
    return json::OJson::parse(testing::read_text(marker)).at("source").get<std::string>();
  }

  bool activity_detail_seen(std::string_view detail) {
    for (const core::WsMessage& message : kit_.sent()) {
      if (message.type != "worker:activity") continue;
      // The activity can be something other than an object, which has no "detail" to look up, so
      // its type is checked first.
      const json::OJson& activity = message.payload["activity"];
      if (activity.is_object() && activity.value("detail", "") == detail) return true;
    }
    return false;
  }

  testing::ModuleKit kit_;
};

TEST_F(StageModel, OriginCopyIsMarkedCopyAndAVerifiedCopyIsThenReusedWithoutAnyWrite) {
  testing::write_hub_repo(cache::hub_subdir(origin()), kModelRepo, kFiles);

  auto staged = stage(request());
  ASSERT_TRUE(staged.has_value()) << staged.error().message;
  EXPECT_EQ(staged->host_root, primary().string());
  EXPECT_EQ(testing::read_text(snapshot(primary()) / "weights/model.safetensors"),
            kFiles.at("weights/model.safetensors"));
  EXPECT_EQ(cache::read_main_revision(model_dir(primary())), testing::kHubRevision);
  EXPECT_EQ(marker_source(primary()), "copy");
  EXPECT_TRUE(activity_detail_seen("copying from shared cache"));

  // Gone from the origin, so only the local copy can satisfy the second stage.
  fs::remove_all(origin() / "hub");
  // With the marker gone, a second staging that wrote its claim again would be noticed. It must
  // succeed and still leave no marker, which shows that a copy matching the manifest is reused
  // even when this node does not own it.
  fs::remove(cache::ownership_marker_path(model_dir(primary())));
  auto again = stage(request());
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(marker_source(primary()), std::nullopt);
}

TEST_F(StageModel, ReferencedCopyWinsOverPlanAndOriginWithHardLinks) {
  testing::write_hub_repo(cache::hub_subdir(referenced()), kModelRepo, kFiles);
  testing::write_hub_repo(cache::hub_subdir(origin()), kModelRepo, kFiles);
  StageModelRequest r = request();
  r.model.revision = testing::kHubRevision;
  // A well-formed plan that must lose. It covers config.json alone, so a staging that chose it
  // could not produce the weights file checked below.
  r.source_plan = ModelSourcePlan{
      {ModelSourcePlanFile{.rel_path = "config.json",
                           .size_bytes = 7,
                           .integrity = file_integrity::Sha256{util::sha256_hex("{\"a\":1}")},
                           .sources = {model_source::Upstream{"http://127.0.0.1:9/config.json"}}}}};

  auto staged = stage(std::move(r));
  ASSERT_TRUE(staged.has_value()) << staged.error().message;
  EXPECT_EQ(marker_source(primary()), "extra");
  const fs::path file = "weights/model.safetensors";
  // Equal inode numbers show that the snapshot's file is a hard link to the referenced one and not
  // a second copy of its bytes.
  EXPECT_EQ(inode_of(snapshot(primary()) / file), inode_of(snapshot(referenced()) / file));
  EXPECT_TRUE(activity_detail_seen("linking from referenced cache"));
}

// A per-file plan of kFiles, every file from `server` (which serves them).
ModelSourcePlan served_plan(testing::ScriptedHttp& server) {
  ModelSourcePlan plan;
  for (const auto& [path, content] : kFiles) {
    server.serve("/" + path, content);
    // Size and digest come from the same bytes the server hands out, so a plan is consistent until
    // a test changes something, and a failure can be traced to that change.
    plan.files.push_back(
        ModelSourcePlanFile{.rel_path = path,
                            .size_bytes = content.size(),
                            .integrity = file_integrity::Sha256{util::sha256_hex(content)},
                            .sources = {model_source::Upstream{server.url("/" + path)}}});
  }
  return plan;
}

TEST_F(StageModel, APublicationCutBeforeRefsMainIsFinishedByTheNextStaging) {
  testing::ScriptedHttp server;
  StageModelRequest r = request();
  r.model.revision = testing::kHubRevision;
  r.source_plan = served_plan(server);
  // Ours already, with something in the way of the refs/main rename: the files move into the
  // snapshot, then the publication stops short of refs/main, as a crash there would leave it.
  const fs::path repo = model_dir(primary());
  fs::create_directories(repo / "refs" / "main" / "in-the-way");
  testing::write_text(cache::ownership_marker_path(repo), "{}");
  // The request is passed as a copy because the same one, with the same plan and operation, is
  // staged again below.
  auto cut = stage(r);
  ASSERT_FALSE(cut.has_value());
  EXPECT_NE(cut.error().message.find("publish refs/main"), std::string::npos)
      << cut.error().message;
  EXPECT_EQ(testing::read_text(snapshot(primary()) / "config.json"), kFiles.at("config.json"));
  // Counted after the cut staging, so its own downloads are part of the baseline and any increase
  // would come from the next one.
  const std::size_t requests = server.requests().size();

  // The files are all there, but refs/main does not name the plan's revision: not a copy to
  // reuse, a publication to finish, without fetching anything again.
  fs::remove_all(repo / "refs" / "main");
  auto finished = stage(r);
  ASSERT_TRUE(finished.has_value()) << finished.error().message;
  EXPECT_EQ(cache::read_main_revision(repo), testing::kHubRevision);
  EXPECT_EQ(server.requests().size(), requests);
  EXPECT_EQ(marker_source(primary()), "upstream");

  // Still this node's: another revision stages over it.
  const std::string other(40, 'b');
  r.model.revision = other;
  auto next = stage(r);
  ASSERT_TRUE(next.has_value()) << next.error().message;
  EXPECT_EQ(cache::read_main_revision(repo), other);
}

// The digests the plan's downloads took spare the weights check a second read of those files,
// but they answer only for the files they were taken of, and only against the manifest.
TEST_F(StageModel, DownloadDigestsAnswerOnlyForTheirOwnFilesAndStillMeetTheManifest) {
  struct Case {
    std::string name;
    // Runs after the request has its revision and plan, so it can override them or put files in
    // the primary cache before the staging starts.
    std::function<void(StageModelRequest&)> arrange;
    std::string file;  // the one the check refuses
  };
  const std::vector<Case> cases = {
      {"downloaded, the manifest declares other bytes",
       [](StageModelRequest& r) {
         // Both versions of the weights are 4096 bytes long, and the server and the plan still
         // hold the "w" bytes. The download therefore matches its plan and can fail only against
         // the manifest.
         testing::RepoFiles declared = kFiles;
         declared["weights/model.safetensors"] = std::string(4096, 'x');
         r.model.manifest = manifest_of(declared);
       },
       "weights/model.safetensors"},
      // Already in place with the planned size, so not fetched: nothing vouches for its bytes.
      {"in place before the staging, other bytes of the planned size",
       [this](StageModelRequest&) {
         fs::create_directories(snapshot(primary()));
         // The marker makes the planted snapshot this node's own, so the staging may fill in the
         // missing file and, after the failed check, delete the whole repository.
         testing::write_text(cache::ownership_marker_path(model_dir(primary())), "{}");
         testing::write_text(snapshot(primary()) / "config.json", "{\"a\":2}");
       },
       "config.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left. It has to come before arrange, which may plant files in
    // this very folder.
    fs::remove_all(cache::hub_subdir(primary()));
    testing::ScriptedHttp server;
    StageModelRequest r = request();
    r.model.revision = testing::kHubRevision;
    r.source_plan = served_plan(server);
    c.arrange(r);
    auto staged = stage(r);
    ASSERT_FALSE(staged.has_value());
    EXPECT_EQ(staged.error().message,
              fmt::format("Model \"org/name\" failed manifest verification after staging: file "
                          "\"{}\" content does not match its sha256",
                          c.file));
    // A failed check removes the whole repository, including the files that were correct.
    EXPECT_FALSE(fs::exists(model_dir(primary())));
  }
}

TEST_F(StageModel, ANewRepositoryIsClaimedBeforeItsFirstByteAndReleasedWhenNothingFollows) {
  testing::ScriptedHttp server;
  StageModelRequest r = request();
  r.model.revision = testing::kHubRevision;
  r.source_plan = served_plan(server);
  const fs::path marker = cache::ownership_marker_path(model_dir(primary()));
  // The first answer holds its body back a while: the claim is in place before any byte lands.
  server.script("/weights/model.safetensors",
                {testing::ScriptedAnswer{.stall_after = 0, .stall = std::chrono::seconds(1)}});
  // The staging runs as a task of its own, because block_on would return only after it had ended,
  // too late to look at the claim.
  auto running = util::spawn(kit_.rt().executor(), stage_model(r), "stage");
  // The request's arrival shows that the download has begun, and the stalled answer keeps it open
  // while the two checks below run.
  ASSERT_TRUE(
      testing::eventually([&] { return !server.requests("/weights/model.safetensors").empty(); }));
  // The marker exists while the model's folder does not. It lies outside that folder, so a
  // repository can be claimed before anything of it is visible.
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(model_dir(primary())));
  auto staged = kit_.rt().block_on(running.join());
  ASSERT_TRUE(staged.has_value());
  // There are two results to unwrap: the outer one tells whether the task ran to its end, the
  // inner one whether the staging succeeded.
  ASSERT_TRUE(staged->has_value()) << (*staged).error().message;
  EXPECT_EQ(marker_source(primary()), "upstream");

  // A first staging that fails before anything is published leaves no claim behind.
  fs::remove_all(model_dir(primary()));
  // The marker is not inside the folder just deleted, so it has to be removed separately;
  // otherwise the next staging would start with a claim already in place.
  fs::remove(marker);
  // Several refusals are queued so that repeated requests for the file are turned down as well.
  server.script("/config.json",
                std::vector<testing::ScriptedAnswer>(8, testing::ScriptedAnswer{.status = 404}));
  auto failed = stage(r);
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(fs::exists(model_dir(primary())));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(StageModel, DirectoryWithoutMainSnapshotIsStagedNotReported) {
  testing::write_hub_repo(cache::hub_subdir(origin()), kModelRepo, kFiles);
  // What deleting the only group of a model leaves behind.
  fs::create_directories(model_dir(primary()) / "snapshots");
  StageModelRequest r = request();
  // Without a manifest no hash check can reject the empty folder, so it has to be recognised by
  // its missing main snapshot.
  r.model.manifest.reset();

  auto staged = stage(std::move(r));
  ASSERT_TRUE(staged.has_value()) << staged.error().message;
  EXPECT_TRUE(cache::has_main_snapshot(model_dir(primary())));
  EXPECT_EQ(testing::read_text(snapshot(primary()) / "config.json"), kFiles.at("config.json"));
  EXPECT_EQ(marker_source(primary()), "copy");
}

TEST_F(StageModel, CopyFailingVerificationIsDeleted) {
  testing::RepoFiles tampered = kFiles;
  // The origin's copy is altered while the request's manifest still describes kFiles, so the copy
  // itself succeeds and the mismatch appears only in the check that follows.
  tampered["config.json"] = "{\"a\":2}";
  testing::write_hub_repo(cache::hub_subdir(origin()), kModelRepo, tampered);

  auto staged = stage(request());
  ASSERT_FALSE(staged.has_value());
  EXPECT_TRUE(staged.error().message.starts_with(
      "Model \"org/name\" failed manifest verification after staging: "))
      << staged.error().message;
  EXPECT_FALSE(fs::exists(model_dir(primary())));
  // The claim goes together with the files, so no marker is left for a repository that is no
  // longer there.
  EXPECT_EQ(marker_source(primary()), std::nullopt);
}

TEST_F(StageModel, OwnedLocalCopyFailingVerificationIsReplacedFromTheOrigin) {
  testing::RepoFiles tampered = kFiles;
  tampered["config.json"] = "{\"a\":2}";
  testing::write_hub_repo(cache::hub_subdir(primary()), kModelRepo, tampered);
  // An empty object is enough here: the presence of the marker makes the copy this node's own and
  // lets the staging replace it.
  testing::write_text(cache::ownership_marker_path(model_dir(primary())), "{}");
  testing::write_hub_repo(cache::hub_subdir(origin()), kModelRepo, kFiles);

  auto staged = stage(request());
  ASSERT_TRUE(staged.has_value()) << staged.error().message;
  EXPECT_EQ(testing::read_text(snapshot(primary()) / "config.json"), kFiles.at("config.json"));
  EXPECT_EQ(marker_source(primary()), "copy");

  // Not this worker's copy: it is never deleted, whatever else could replace it.
  testing::write_text(snapshot(primary()) / "config.json", "{\"a\":2}");
  // The same altered file and the same good origin as before, with only the marker missing. That
  // alone turns a replacement into a refusal, and the message lacks "after staging" because
  // nothing was staged.
  fs::remove(cache::ownership_marker_path(model_dir(primary())));
  auto refused = stage(request());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(
      refused.error().message.starts_with("Model \"org/name\" failed manifest verification: "))
      << refused.error().message;
  EXPECT_EQ(testing::read_text(snapshot(primary()) / "config.json"), "{\"a\":2}");
}

TEST_F(StageModel, SourceChoiceRefusals) {
  // The full copy is kept outside the origin, so each case can start with an empty origin and fill
  // it only when it needs to.
  testing::write_hub_repo(cache::hub_subdir(kit_.dir() / "holding"), kModelRepo, kFiles);
  struct Case {
    std::string name;
    bool origin_holds;
    bool downloadable;
    bool direct;
    TargetStorage target;
    std::string text;
  };
  const std::string no_plan = "Model \"org/name\" requires an immutable controller source plan";
  // None of the requests carries a plan. The first and last rows share a text because neither
  // counts the origin as a source: a direct download passes it over, and for kShared the origin is
  // the destination itself.
  const std::vector<Case> cases = {
      {"direct download never copies the origin", true, true, true, TargetStorage::kPrimary,
       no_plan},
      {"absent from the origin", false, true, false, TargetStorage::kPrimary,
       "Model \"org/name\" is absent from the shared origin and no immutable source plan was "
       "supplied"},
      {"not downloadable", false, false, false, TargetStorage::kPrimary,
       "Model \"org/name\" (source hub) cannot be downloaded by this worker and is absent from "
       "the shared origin cache. Stage it on the controller (Models → Import / Download) so the "
       "shared cache holds it, then relaunch."},
      {"shared target lists no origin", false, true, false, TargetStorage::kShared, no_plan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed for every case, so that a copy made for an earlier row cannot satisfy a later one.
    fs::remove_all(origin() / "hub");
    if (c.origin_holds) fs::copy(kit_.dir() / "holding", origin(), fs::copy_options::recursive);
    StageModelRequest r = request();
    r.model.downloadable = c.downloadable;
    r.direct_download = c.direct;
    r.target_storage = c.target;
    auto staged = stage(std::move(r));
    ASSERT_FALSE(staged.has_value());
    EXPECT_EQ(staged.error().message, c.text);
    EXPECT_FALSE(fs::exists(model_dir(primary())));
  }
}

TEST_F(StageModel, PlanFailingItsChecksIsRefusedEvenWhenItsJoinedPathsWouldExist) {
  // A complete, correct copy is already in place. A staging that looked for the planned files
  // before checking the plan would find them and report success.
  testing::write_hub_repo(cache::hub_subdir(primary()), kModelRepo, kFiles);
  const std::string prefix = "Model \"org/name\" immutable source plan failed: ";
  struct Case {
    std::string revision;
    std::string rel_path;
    std::string text;
  };
  // Joined to M as they are, both would name the snapshot's config.json.
  const std::vector<Case> cases = {
      {"../snapshots/" + testing::kHubRevision, "config.json",
       "source plan revision must be a 40- or 64-character hexadecimal value"},
      {testing::kHubRevision, "./config.json",
       "invalid source plan file path: expected a canonical relative path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    StageModelRequest r = request();
    r.model.revision = c.revision;
    // Size and digest are those of the real file, so only the revision or the path can be the
    // reason for the refusal.
    const std::string& bytes = kFiles.at("config.json");
    r.source_plan = ModelSourcePlan{{ModelSourcePlanFile{
        .rel_path = c.rel_path,
        .size_bytes = bytes.size(),
        .integrity = file_integrity::Sha256{util::sha256_hex(bytes)},
        .sources = {model_source::Upstream{"http://127.0.0.1:9/config.json"}}}}};
    auto staged = stage(std::move(r));
    ASSERT_FALSE(staged.has_value());
    EXPECT_EQ(staged.error().message, prefix + c.text);
  }
}

TEST_F(StageModel, DestinationWithoutSpareSpaceIsRefused) {
  // Usable space is read from the real disk, so a reservation taken against a much larger
  // figure leaves no spare byte there.
  auto roomy = std::make_shared<model_import::DiskReservationRegistry>(
      [](const fs::path&) { return std::optional<std::uint64_t>(std::uint64_t{1} << 62); });
  // Half of the pretended 2^62 bytes, so the reservation is granted, yet 2^61 bytes is far more
  // than a real disk has free, and subtracting it leaves nothing.
  auto reserved = model_import::reserve_disk_space(*roomy, primary(), std::uint64_t{1} << 61);
  ASSERT_TRUE(reserved.has_value());
  // The staging has to find this registry in the host, so it is provided before the first request
  // is staged.
  kit_.host().provide(roomy);

  StageModelRequest r = request();
  // Makes the origin the destination. The reservation was taken for the primary folder but counts
  // here as well, since both folders are on the same disk.
  r.target_storage = TargetStorage::kShared;
  auto staged = stage(std::move(r));
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().message,
            "Models destination \"" + origin().string() + "\" has no usable space.");
  EXPECT_FALSE(fs::exists(model_dir(origin())));

  // A primary stage is refused by the readiness check before staging starts.
  StageResourcesPayload payload;
  payload.model = request().model;
  payload.operation_id = "op2";
  // stage() goes straight to stage_model, so the readiness check is reached only through
  // stage_resources, and its message names the cache and the space kept free.
  auto result = kit_.rt().block_on(stage_resources(std::move(payload), kit_.context()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Models cache \"" + primary().string() +
                                          "\" has no usable space. GPU Velmora keeps 100 MiB "
                                          "free for the OS.");
  EXPECT_FALSE(fs::exists(model_dir(primary())));
}

}  // namespace
}  // namespace velmora::staging

/*
 * Checks publishing a model repository from a node's own cache to the shared origin, through the
 * seed command and then on SeedError values alone. The fixture writes a node manifest naming a
 * primary cache and a mounted-path origin and puts one repository into the primary. Each command
 * goes through the module kit, and its reply is reduced to the data or the error text; the tests
 * also look at the folders on disk and the activity messages sent. The manifest file is shared
 * state: a test that rewrites it changes the origin used by its later commands.
 */
#include "modules/cache/origin/seed_model.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "modules/cache/copy.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/lock.hpp"
#include "modules/cache/origin/seed_error.hpp"
#include "modules/cache/roots.hpp"
#include "modules/manifest.hpp"
#include "modules/staging/payloads.hpp"
#include "modules/weights/weights.hpp"
#include "support/hub_repos.hpp"
#include "support/module_kit.hpp"
#include "support/test_support.hpp"
#include "util/binder.hpp"
#include "util/json.hpp"
#include "util/sha256.hpp"

namespace velmora::cache {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSeed = "cmd:seed_model_to_origin";
// One file sits in a subfolder, so a copy that handled only the top level of a snapshot would be
// noticed.
const testing::RepoFiles kFiles = {{"config.json", "{\"a\":1}"},
                                   {"weights/model.safetensors", std::string(70000, 'w')}};

// Describes files held in memory the way a weights manifest does, with a hash and a size for each.
// Passing contents that differ from kFiles gives a manifest that the copy on disk cannot satisfy.
WeightsManifest manifest_of(const testing::RepoFiles& files) {
  WeightsManifest manifest{.version = 1, .files = {}, .total_size = 0, .root_sha256 = {}};
  for (const auto& [path, content] : files) {
    manifest.files.push_back(ManifestFile{path, util::sha256_hex(content), content.size()});
    manifest.total_size += content.size();
  }
  // Computed from the finished list, so it has to follow the loop.
  manifest.root_sha256 = compute_root_sha256(manifest.files);
  return manifest;
}

// A node whose primary cache and mounted-path origin are folders of the kit's directory; the
// primary holds org/name.
class SeedToPath : public ::testing::Test {
 protected:
  // The folders, the node manifest and the cache environment are all in place before a test sends
  // its first command. Only the origin folder itself is created, not its hub, which lets a test
  // detect any write to the origin by looking for the hub.
  SeedToPath() {
    fs::create_directories(primary());
    fs::create_directories(origin());
    configure(origin());
    cache::CacheEnvironment env;
    // No test puts a repository here, so a command that used this folder instead of the disk in
    // the manifest would not find org/name.
    env.default_host_path = (kit_.dir() / "default").string();
    kit_.host().provide(std::make_shared<cache::CacheEnvironment>(env));
    testing::write_hub_repo(hub_subdir(primary()), "org/name", kFiles);
  }

  // Replaces the whole node manifest, so tests call it again to point the node at another origin.
  // A failed ASSERT leaves only this function; the calling test records the failure and continues.
  void configure(const fs::path& shared) {
    core::Manifest manifest;
    manifest.cache_disks = {core::CacheDisk{.host_path = primary().string()}};
    manifest.shared_origin = core::PathOrigin{shared.string()};
    ASSERT_TRUE(core::write_manifest(manifest, kit_.context()->manifest_path).has_value());
  }

  fs::path primary() const { return kit_.dir() / "primary"; }
  fs::path origin() const { return kit_.dir() / "origin"; }
  // The slash of the repository id becomes a double dash: org/name is kept in models--org--name.
  fs::path published() const { return hub_subdir(origin()) / "models--org--name"; }

  json::OJson seed(const json::OJson& payload) {
    return kit_.command(std::string(kSeed), json::from_ordered(payload));
  }
  // The reply's data, or its error text.
  json::OJson outcome(const json::OJson& payload) {
    const json::OJson reply = seed(payload);
    return reply["success"] == true ? reply["data"] : reply["error"];
  }

  testing::ModuleKit kit_;
};

TEST_F(SeedToPath, PublishesOnceWithItsMarkerThenReportsItPresent) {
  // The blanks and the tab around the id are trimmed before use, as the reply shows by returning
  // plain "org/name".
  const json::OJson first = outcome({{"hfRepo", "  org/name \t"}});
  // Comparing dumped text checks the order of the keys as well as their values.
  EXPECT_EQ(first.dump(), json::OJson({{"seeded", true},
                                       {"hfRepo", "org/name"},
                                       {"revision", testing::kHubRevision},
                                       {"originPath", origin().string()}})
                              .dump());
  for (const auto& [path, bytes] : kFiles) {
    EXPECT_EQ(testing::read_text(published() / "snapshots" / testing::kHubRevision / path), bytes);
  }
  // The origin needs its main reference as well as the files, since readers find the snapshot
  // folder through it.
  EXPECT_EQ(read_main_revision(published()), testing::kHubRevision);
  const json::OJson marker =
      json::OJson::parse(testing::read_text(ownership_marker_path(published())));
  EXPECT_EQ(marker.at("source"), "seed");
  EXPECT_EQ(marker.at("repo"), "org/name");
  EXPECT_EQ(marker.at("revision"), testing::kHubRevision);
  EXPECT_EQ(marker.at("node_id"), "n1");
  // The copy is staged under a name with this suffix; once the command has returned, no such entry
  // may remain beside the published folder.
  for (const fs::directory_entry& entry : fs::directory_iterator(hub_subdir(origin()))) {
    EXPECT_EQ(entry.path().filename().string().find(kStagingSuffix), std::string::npos)
        << entry.path();
  }

  // The phase was shown while publishing and cleared at the end.
  std::vector<std::string> details;
  for (const core::WsMessage& message : kit_.sent()) {
    if (message.type != "worker:activity") continue;
    const json::OJson& activity = message.payload["activity"];
    // An activity that is not an object means that the worker shows nothing any more; it is
    // recorded as "(cleared)" so that the order of both events can be checked.
    details.push_back(activity.is_object() ? activity.value("detail", "") : "(cleared)");
  }
  // Stops here on a short list, because the next check indexes the entry before the last.
  ASSERT_GE(details.size(), 2u);
  EXPECT_EQ(details[details.size() - 2], "publishing to shared cache");
  EXPECT_EQ(details.back(), "(cleared)");

  // This revision is not the one the node holds, which is refused for a repository that still has
  // to be published. Presence in the origin is answered first, so here it does not matter.
  const json::OJson again = outcome({{"hfRepo", "org/name"}, {"revision", "ignored"}});
  EXPECT_EQ(again.dump(), json::OJson({{"seeded", false},
                                       {"reason", "already present in the shared origin"},
                                       {"hfRepo", "org/name"}})
                              .dump());
}

TEST_F(SeedToPath, RefusesBeforeWritingToTheOrigin) {
  // Shaped like a full commit hash, yet not the revision held by the primary.
  const std::string other(40, 'f');
  struct Case {
    const char* name;
    json::OJson payload;
    std::string error;
  };
  // The id "org/a--b" is refused because "org--a/b" would map to the same folder,
  // models--org--a--b. In the control character case the hex escape ends before the "m"; a
  // following digit or a letter from a to f would become part of it.
  const Case cases[] = {
      {"blank id", {{"hfRepo", "  "}}, "hfRepo is required"},
      {"control character",
       {{"hfRepo", "org/na\x01me"}},
       "hfRepo must not contain control characters"},
      {"dot-dot component",
       {{"hfRepo", "org/.."}},
       "hfRepo must not contain a \".\" or \"..\" component or a backslash"},
      {"a folder another id shares",
       {{"hfRepo", "org/a--b"}},
       "hfRepo" + std::string(staging::kHubRepoIdRule)},
      {"not held",
       {{"hfRepo", "org/absent"}},
       "This node does not hold a complete copy of \"org/absent\"."},
      {"other revision",
       {{"hfRepo", "org/name"}, {"revision", other}},
       "Refusing to publish \"org/name\": this node holds revision " + testing::kHubRevision +
           " but " + other + " was requested."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.payload), c.error);
  }

  // refs/main naming a snapshot that is not there is no complete copy either.
  testing::write_hub_repo(hub_subdir(primary()), "org/broken", kFiles);
  // refs/main stays behind and still names a revision, so the refusal has to come from looking for
  // the snapshot itself.
  fs::remove_all(hub_subdir(primary()) / "models--org--broken" / "snapshots");
  EXPECT_EQ(outcome({{"hfRepo", "org/broken"}}),
            "This node does not hold a complete copy of \"org/broken\".");

  const json::OJson missing = outcome({{"revision", other}});
  // get<std::string>() throws on any other JSON type, so the type is settled first.
  ASSERT_TRUE(missing.is_string());
  EXPECT_NE(missing.get<std::string>().find("hfRepo"), std::string::npos) << missing;
  // The hub folder would be created by the first write to the origin. Checking once at the end
  // covers all the refusals above.
  EXPECT_FALSE(fs::exists(hub_subdir(origin())));
}

TEST_F(SeedToPath, RefusesAnOriginItCannotUse) {
  // The origin is now the primary itself, where publishing would copy the repository onto its own
  // folder.
  configure(primary());
  EXPECT_EQ(outcome({{"hfRepo", "org/name"}}),
            "This node has no shared cache origin distinct from its own cache, so \"org/name\" "
            "has nowhere to be published. Configure a shared model cache (Settings → Cache "
            "folders) first.");

  // Nothing can be created inside a regular file, not even by root.
  const fs::path file = kit_.dir() / "not-a-directory";
  testing::write_text(file, "x");
  configure(file);
  EXPECT_EQ(outcome({{"hfRepo", "org/name"}}),
            "The shared cache origin \"" + file.string() + "\" is not writable by this node.");
}

TEST_F(SeedToPath, ManifestDecidesInsteadOfTheRequestedRevision) {
  // Both versions of config.json have seven bytes, so sizes agree and only the hash tells them
  // apart. The weights entry is correct, which shows that one wrong file is enough for a refusal.
  WeightsManifest wrong =
      manifest_of({{"config.json", "{\"a\":2}"},
                   {"weights/model.safetensors", kFiles.at("weights/model.safetensors")}});
  const json::OJson refused = outcome({{"hfRepo", "org/name"}, {"manifest", json::to_json(wrong)}});
  ASSERT_TRUE(refused.is_string()) << refused;
  EXPECT_TRUE(refused.get<std::string>().starts_with(
      "Refusing to publish \"org/name\": the local copy failed manifest verification ("))
      << refused;
  // Verification comes before publishing, so a refused copy leaves nothing under the final name.
  EXPECT_FALSE(fs::exists(published()));

  // The same foreign revision is refused when sent without a manifest. With a matching manifest
  // the content decides, and the request succeeds.
  const json::OJson seeded = outcome({{"hfRepo", "org/name"},
                                      {"revision", std::string(40, 'f')},
                                      {"manifest", json::to_json(manifest_of(kFiles))}});
  ASSERT_TRUE(seeded.is_object()) << seeded;
  EXPECT_EQ(seeded["seeded"], true);
}

TEST(SeedError, TextsAndFailureKinds) {
  // The detail is "m" for each kind, so differences between the expected texts come from the kind
  // alone. For a conflict the detail is shown as the revision already held.
  const auto copy = [](CopyErrorKind kind) {
    return SeedError::copy_failed(CopyError{kind, "m", util::IoError{}});
  };
  struct Case {
    const char* name;
    SeedError error;
    std::string text;
    // Empty for errors that carry no code, which here are the conflicts, the cancellation and the
    // case without an attempt.
    std::optional<std::uint8_t> kind;
  };
  // An exhausted error puts the attempt count before the text of the last error and takes over its
  // kind: the wrapped local error keeps 10, and the wrapped conflict still has none.
  const Case cases[] = {
      {"origin call", SeedError::origin_call("nfs origin symlink a: NFS3ERR_IO"),
       "nfs origin symlink a: NFS3ERR_IO", 9},
      {"local", SeedError::local("open local file: gone"), "open local file: gone", 10},
      {"message", SeedError::other("odd"), "odd", 8},
      {"conflict", SeedError::conflict("nfs origin: publish conflict — r already holds revision x"),
       "nfs origin: publish conflict — r already holds revision x", std::nullopt},
      {"copy message", copy(CopyErrorKind::kMessage), "copy failed: m", 9},
      {"copy conflict", copy(CopyErrorKind::kConflict),
       "publish conflict: destination already holds revision m", std::nullopt},
      {"copy cancelled", copy(CopyErrorKind::kCancelled),
       "copy failed: Model transfer cancelled by the operator", std::nullopt},
      {"copy task", copy(CopyErrorKind::kTaskFailure), "copy task panicked: m", 0},
      {"exhausted", SeedError::exhausted(3, SeedError::local("nfs origin: local tree too deep")),
       "nfs origin: seed failed after 3 attempts: nfs origin: local tree too deep", 10},
      {"exhausted conflict", SeedError::exhausted(3, SeedError::conflict("c")),
       "nfs origin: seed failed after 3 attempts: c", std::nullopt},
      {"no attempt", SeedError::exhausted(3, std::nullopt),
       "nfs origin: seed failed after 3 attempts: nfs origin: seed made no attempt", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_seed_error(c.error), c.text);
    EXPECT_EQ(seed_error_kind(c.error), c.kind);
    const core::ModuleError failure = seed_error_failure(c.error);
    EXPECT_EQ(failure.kind(), core::ModuleError::Kind::Failed);
    EXPECT_EQ(failure.message(), c.text);
    // The condition asks whether a kind is present, not whether it is nonzero: the failed copy
    // task has kind 0 and must still yield a code.
    EXPECT_EQ(failure.code(), c.kind ? std::optional<std::int64_t>(*c.kind) : std::nullopt);
  }
}

}  // namespace
}  // namespace velmora::cache

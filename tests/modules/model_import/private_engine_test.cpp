/*
 * Runs the import of a raw model folder end to end through the module's probe and import commands,
 * with source and cache in temporary directories. The probe's reply goes back to the import as the
 * expected state of the source. The import announces a SHA-256 content root, which then serves as
 * revision, snapshot folder name and content of refs/main; tests read it from the sent messages
 * and pass it back as proof when they retry. A reply may say success and still report the model as
 * failed in its data, so success alone does not show that anything was published.
 */
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "modules/cache/layout.hpp"
#include "modules/cache/lock.hpp"
#include "modules/cache/private_metadata.hpp"
#include "modules/cache/roots.hpp"
#include "modules/model_import/model_import.hpp"
#include "modules/model_import/publish.hpp"
#include "modules/model_import/staging_files.hpp"
#include "modules/weights/weights.hpp"
#include "support/module_kit.hpp"
#include "support/test_support.hpp"

namespace velmora::model_import {
namespace {

namespace fs = std::filesystem;
using json::OJson;

// There is no count of key-value heads, and the attention heads are nested under text_config. The
// copy test expects 32 key-value heads in the metadata, so the one count has to stand in for the
// other.
const std::string kPrivEngConfig = R"({"text_config": {"num_attention_heads": 32}})";

// A raw folder of weights outside every cache root, imported through the module's commands into
// a primary cache of the kit's own.
struct PrivEngFixture {
  // Members are built in the order written: the environment variable is dealt with before the kit
  // starts, and kit and source_temp exist before the paths derived from them.
  testing::ScopedEnv runtime{"VLMR_ENGINE_RUNTIME", std::nullopt};
  testing::ModuleKit kit;
  testing::TempDir source_temp;
  // canonical needs an existing path, so it is applied to the temporary directory before the name
  // is added. The capitals and the space are there for the slug: "Raw Model" is suggested as
  // "raw-model".
  fs::path folder = fs::canonical(source_temp.path()) / "Raw Model";
  fs::path hub = kit.dir() / "cache" / "hub";
  cache::CacheEnvironment environment;

  PrivEngFixture() {
    fs::create_directories(kit.dir() / "cache");
    environment.cache_host_path = (kit.dir() / "cache").string();
    // Provided before any command runs, so that probes and imports work on the kit's cache folder.
    kit.host().provide(std::make_shared<cache::CacheEnvironment>(environment));
    fs::create_directories(folder);
    testing::write_text(folder / "config.json", kPrivEngConfig);
    // The same size and seed give the same bytes, which lets a test compare the published file
    // without keeping a copy.
    testing::write_text(folder / "model.safetensors", testing::random_bytes(300000, 9));
    fs::create_directories(folder / "tokenizer");
    testing::write_text(folder / "tokenizer" / "vocab.json", "{}");
  }

  // The data serves twice: tests take the slug and the unit id from it, and payload() sends it
  // back whole as the expected state.
  OJson probe() {
    const OJson reply =
        kit.command_text("cmd:probe_model_folder", OJson{{"path", folder.native()}}.dump());
    EXPECT_EQ(reply["success"], true) << reply.dump();
    return reply["data"];
  }

  // Selects the first unit only. Without a proof the expectedRootSha256 key is left out
  // altogether, which is the case the retried move without proof depends on.
  static OJson payload(const OJson& expected, std::string_view mode,
                       std::optional<std::string> proof = std::nullopt) {
    OJson payload{{"operationId", "op-private"},
                  {"path", expected["canonicalPath"]},
                  {"mode", mode},
                  {"slug", expected["suggestedSlug"]},
                  {"expected", expected},
                  {"selectedUnitIds", OJson::array({expected["units"][0]["id"]})}};
    if (proof) payload["expectedRootSha256"] = *proof;
    return payload;
  }

  // Runs the import to its reply; what it sent on the way is kept in `sent`. An ended import
  // leaves the registry just after its reply, and the module admits one at a time: the next one
  // waits for that.
  OJson import(OJson payload) {
    // Replaces the fixed id from payload(), so that repeated imports of one fixture are
    // op-private-1, op-private-2 and so on.
    payload["operationId"] = fmt::format("op-private-{}", ++imports);
    OJson reply = kit.command_text("cmd:import_model_folder", payload.dump());
    sent = kit.sent();
    const auto* module =
        dynamic_cast<const ModelImportModule*>(kit.registry()->owner_of("cmd:import_model_folder"));
    EXPECT_NE(module, nullptr);
    // With no module found, the condition is true at once, so the failure recorded above is not
    // followed by a null access or a wait for the timeout.
    EXPECT_TRUE(
        testing::eventually([&] { return module == nullptr || module->imports()->size() == 0; }));
    return reply;
  }

  // The root of the last content proof the import announced.
  std::string announced_root() const {
    // Stays empty when no proof was announced. Messages without an activity object are passed
    // over.
    std::string root;
    for (const core::WsMessage& message : sent) {
      const OJson activity = message.payload.value("activity", OJson());
      if (activity.is_object() &&
          activity.value("detail", "") == "private model content proof ready") {
        root = activity.value("rootSha256", "");
      }
    }
    return root;
  }

  fs::path destination() const { return hub / cache::hub_repo_dir_name("vlmr/raw-model"); }

  std::vector<core::WsMessage> sent;
  int imports = 0;
};

std::string priv_eng_summary(const std::string& root, std::string_view what) {
  return fmt::format("vlmr/raw-model@{} — {}", root, what);
}

TEST(PrivateModelEngine, ACopyPublishesTheRepositoryAfterItsProof) {
  PrivEngFixture f;
  const OJson expected = f.probe();
  ASSERT_EQ(expected["suggestedSlug"], "raw-model");
  const OJson reply = f.import(PrivEngFixture::payload(expected, "copy"));
  ASSERT_EQ(reply["success"], true) << reply.dump();
  const OJson& result = reply["data"];
  const std::string root = f.announced_root();
  ASSERT_TRUE(cache::is_sha256_hex(root)) << root;
  // The three source files: the config, the weights, and the 2 bytes of vocab.json.
  const std::uint64_t total = kPrivEngConfig.size() + 300000 + 2;
  EXPECT_EQ(result["published"], OJson::array({OJson{{"hfRepo", "vlmr/raw-model"},
                                                     {"revision", root},
                                                     {"sizeBytes", total},
                                                     {"outcome", "published"}}}));
  EXPECT_EQ(result["summary"], priv_eng_summary(root, "published"));

  // The proof goes out before the first file is copied.
  std::optional<std::size_t> proof_at;
  std::optional<std::size_t> copy_at;
  // Keeps the first position of each message, since a detail may be sent more than once.
  for (std::size_t i = 0; i < f.sent.size(); ++i) {
    const OJson activity = f.sent[i].payload.value("activity", OJson());
    if (!activity.is_object()) continue;
    const std::string detail = activity.value("detail", "");
    if (detail == "private model content proof ready" && !proof_at) proof_at = i;
    if (detail == "copying private model files" && !copy_at) copy_at = i;
  }
  // Both must have been seen before the optionals are read, and a missing message must not pass as
  // correct order.
  ASSERT_TRUE(proof_at && copy_at);
  EXPECT_LT(*proof_at, *copy_at);

  const fs::path destination = f.destination();
  EXPECT_EQ(testing::read_text(destination / "refs" / "main"), root);
  EXPECT_EQ(testing::read_text(destination / "snapshots" / root / "model.safetensors"),
            testing::random_bytes(300000, 9));
  const std::optional<cache::PrivateModelMetadata> metadata =
      cache::read_private_metadata(destination, "vlmr/raw-model", root);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->architecture.num_key_value_heads, 32u);
  // The lock and the verification marker lie beside the repository folder in the hub, not inside
  // it.
  EXPECT_TRUE(fs::is_regular_file(f.hub / "models--vlmr--raw-model.vlmr.lock"));
  EXPECT_TRUE(fs::is_regular_file(f.hub / "models--vlmr--raw-model.vlmr.manifest.ok"));
  EXPECT_TRUE(fs::exists(f.folder / "model.safetensors"));

  // The same folder again, by link: found complete at its destination.
  const OJson again = f.import(PrivEngFixture::payload(expected, "link"));
  ASSERT_EQ(again["success"], true) << again.dump();
  EXPECT_EQ(again["data"]["summary"], priv_eng_summary(root, "already present"));
  EXPECT_EQ(again["data"]["published"][0]["sizeBytes"], total);

  // Other content under the same slug is another revision: refused, nothing replaced.
  testing::write_text(f.folder / "tokenizer" / "vocab.json", "{ }");
  // vocab.json has grown from 2 to 3 bytes, so the folder is probed anew for the request to
  // describe what is there now. The command itself succeeds, and the refusal is found in the data.
  const OJson changed = f.import(PrivEngFixture::payload(f.probe(), "copy"));
  ASSERT_EQ(changed["success"], true) << changed.dump();
  const std::string other = f.announced_root();
  EXPECT_EQ(changed["data"]["status"], "failed");
  EXPECT_EQ(changed["data"]["failed"],
            OJson::array({OJson{{"hfRepo", "vlmr/raw-model"},
                                {"reason", fmt::format("vlmr/raw-model holds revision {}, expected "
                                                       "{}. Choose a new slug, or delete the "
                                                       "existing model and import it again",
                                                       root, other)}}}));
  EXPECT_EQ(testing::read_text(destination / "refs" / "main"), root);
}

// The link points into the folder by its full path, so it would dangle once the folder was
// renamed. The move is refused as a bad payload, before a destination exists.
TEST(PrivateModelEngine, AFolderWithAnAbsoluteLinkIsLinkedOrCopiedButNeverMoved) {
  PrivEngFixture f;
  fs::create_symlink(f.folder / "model.safetensors", f.folder / "alias.safetensors");
  const OJson expected = f.probe();
  const OJson move = f.import(PrivEngFixture::payload(expected, "move"));
  EXPECT_EQ(move["success"], false);
  EXPECT_EQ(move["error"],
            "bad payload: source cannot be renamed safely (different filesystem or absolute "
            "symlink)");
  EXPECT_FALSE(fs::exists(f.destination()));

  // The copy runs against the destination the link import left, so only the status is compared and
  // not whether something was published.
  for (const char* mode : {"link", "copy"}) {
    const OJson reply = f.import(PrivEngFixture::payload(expected, mode));
    ASSERT_EQ(reply["success"], true) << reply.dump();
    EXPECT_EQ(reply["data"]["status"], "completed") << mode;
  }
  EXPECT_TRUE(fs::is_symlink(f.folder / "alias.safetensors"));
}

TEST(PrivateModelEngine, AProofOfOtherContentStopsTheImportBeforeItWrites) {
  PrivEngFixture f;
  // Well formed as a digest, so it is refused for its value and not for its shape.
  const std::string stale(64, 'a');
  const OJson reply = f.import(PrivEngFixture::payload(f.probe(), "copy", stale));
  EXPECT_EQ(reply["success"], false);
  // The root is computed and announced before it is compared, which is why the message can be
  // checked against announced_root().
  EXPECT_EQ(reply["error"], fmt::format("private model content root is {}, expected persisted "
                                        "proof {}",
                                        f.announced_root(), stale));
  EXPECT_FALSE(fs::exists(f.destination()));
  // is_empty throws on a missing path, so the hub folder exists by now but holds neither a
  // repository nor a lock file.
  EXPECT_TRUE(fs::is_empty(f.hub));
}

// After a move the source is gone and cannot be hashed again. The root from the first run is then
// the only link between the request and the destination, so the retry succeeds with it and fails
// without it.
TEST(PrivateModelEngine, AMoveRetriedAfterItsSourceWasConsumedNeedsTheProof) {
  PrivEngFixture f;
  const OJson expected = f.probe();
  const OJson moved = f.import(PrivEngFixture::payload(expected, "move"));
  ASSERT_EQ(moved["success"], true) << moved.dump();
  const std::string root = f.announced_root();
  EXPECT_EQ(moved["data"]["summary"], priv_eng_summary(root, "published"));
  EXPECT_FALSE(fs::exists(f.folder));
  EXPECT_TRUE(cache::check_verification_marker(
      f.destination(), f.destination() / "snapshots" / root,
      cache::read_private_metadata(f.destination(), "vlmr/raw-model", root).value().manifest));

  // Sends the probe taken before the move, although the folder it describes no longer exists.
  const OJson verified = f.import(PrivEngFixture::payload(expected, "move", root));
  ASSERT_EQ(verified["success"], true) << verified.dump();
  EXPECT_EQ(verified["data"]["summary"], priv_eng_summary(root, "already present"));

  const OJson unproven = f.import(PrivEngFixture::payload(expected, "move"));
  ASSERT_EQ(unproven["success"], true) << unproven.dump();
  EXPECT_EQ(unproven["data"]["status"], "failed");
  EXPECT_EQ(unproven["data"]["failed"][0]["reason"],
            "source was consumed but the expected rootSha256 proof was not persisted; verify the "
            "destination manually before retrying");

  // A destination whose proof no longer holds is not taken for the moved folder.
  fs::last_write_time(f.destination() / "snapshots" / root / "tokenizer" / "vocab.json",
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  // Only the modification time was set back, by an hour, and the bytes are as published. That is
  // enough to void the marker, and the right root in the request does not make up for it.
  const OJson tampered = f.import(PrivEngFixture::payload(expected, "move", root));
  ASSERT_EQ(tampered["success"], true) << tampered.dump();
  EXPECT_EQ(tampered["data"]["failed"][0]["reason"],
            "vlmr/raw-model has no current manifest verification proof");
}

// Stopped between its renames, as a crash there would stop it, a move leaves the folder as the
// snapshot of the staging folder: the retry that brings the proof publishes it, and vouches for
// it only after hashing it again.
TEST(PrivateModelEngine, AMoveStoppedBetweenItsRenamesIsPublishedByTheRetry) {
  PrivEngFixture f;
  // Read now, because the move takes the folder away and the bytes are compared twice afterwards.
  const std::string weights = testing::read_text(f.folder / "model.safetensors");
  const OJson expected = f.probe();
  auto seams = std::make_shared<PublicationRename>();
  // A text returned from this hook ends the publication there and becomes the reason of the
  // failure.
  seams->after_source_staged = [] { return std::string("stopped between the renames"); };
  f.kit.host().provide(seams);
  const OJson stopped = f.import(PrivEngFixture::payload(expected, "move"));
  ASSERT_EQ(stopped["success"], true) << stopped.dump();
  EXPECT_EQ(stopped["data"]["failed"][0]["reason"], "stopped between the renames");
  const std::string root = f.announced_root();
  // The staging folder follows from destination and root alone, so a later import given the same
  // root can find it again.
  const fs::path staging = staging_folder_for(f.destination(), root);
  EXPECT_FALSE(fs::exists(f.folder));
  EXPECT_EQ(testing::read_text(staging / "snapshots" / root / "model.safetensors"), weights);

  // The module was given this same object, so clearing the hook here lets the retry run past the
  // point where the first import stopped.
  seams->after_source_staged = nullptr;
  const OJson retried = f.import(PrivEngFixture::payload(expected, "move", root));
  ASSERT_EQ(retried["success"], true) << retried.dump();
  // The summary says "already present" although it is this retry that puts the snapshot in place.
  // The first import never reached the destination.
  EXPECT_EQ(retried["data"]["summary"], priv_eng_summary(root, "already present"));
  const fs::path snapshot = f.destination() / "snapshots" / root;
  EXPECT_EQ(testing::read_text(snapshot / "model.safetensors"), weights);
  EXPECT_TRUE(cache::check_verification_marker(
      f.destination(), snapshot,
      cache::read_private_metadata(f.destination(), "vlmr/raw-model", root).value().manifest));
  // symlink_status does not follow links, so even a dangling link left at either staging path
  // would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging_identity_path(staging))));
}

}  // namespace
}  // namespace velmora::model_import

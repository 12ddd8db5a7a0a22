/*
 * Checks how the models in local cache roots and in a shared origin become one list of JSON
 * entries with a digest. The plain tests cover the parts: the quant label in a file name, the walk
 * for weight files, their grouping, the digest, the rounding of sizes and the cache of origin
 * listings. The fixture tests lay out repositories on disk, run the whole collection on a runtime
 * and read the result back from the host, where it replaces the one before. A counting lister
 * plays the origin and shows when it was asked and for how many models.
 */
#include "modules/cache/inventory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "module/host.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/private_metadata.hpp"
#include "support/hub_repos.hpp"
#include "support/test_support.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"

namespace velmora::cache {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;
using Files = testing::RepoFiles;

// Forty characters, as in a commit hash. The length matters below: refs/main holds this text, so
// each repository made with it carries 40 bytes beyond its files.
const std::string kRev(40, 'a');
const std::string kOldRev(40, 'b');

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  write_text(path, bytes);
}

// The revision names the snapshot directory and is also what refs/main points at, so this becomes
// the repository's main snapshot. With no files given, refs/main is all the content there is.
fs::path add_repo(const fs::path& root, const std::string& id, const Files& files = {},
                  const std::string& revision = kRev) {
  return testing::write_hub_repo(hub_subdir(root), id, files, revision);
}

// A private repository whose record matches its one snapshot file.
fs::path add_private_repo(const fs::path& root, const std::string& id) {
  testing::write_private_repo(hub_subdir(root), id, {{"model.safetensors", "private-weights"}});
  return hub_subdir(root) / hub_repo_dir_name(id);
}

CacheRootSet roots_of(const fs::path& primary, std::vector<std::string> referenced = {}) {
  CacheRootSet roots;
  roots.primary.host_path = primary.string();
  roots.primary.primary = true;
  roots.referenced_paths = std::move(referenced);
  return roots;
}

// The export path ends in a slash on purpose: the log test below expects it joined to the subpath
// with a single one.
core::NfsOrigin nfs_origin() {
  core::NfsOrigin origin;
  origin.host = "10.0.0.5";
  origin.export_path = "/export/";
  origin.subpath = "models";
  return origin;
}

SharedOriginModel origin_model(std::string id) {
  SharedOriginModel model;
  model.hf_repo = std::move(id);
  model.revision = kRev;
  model.size_bytes = 1024;
  return model;
}

std::vector<std::string> strings_of(const json::OJson& array) {
  std::vector<std::string> out;
  for (const auto& item : array) out.push_back(item.get<std::string>());
  return out;
}

std::vector<std::string> repo_ids(const ModelInventory& inventory) {
  std::vector<std::string> out;
  for (const auto& entry : inventory.entries) out.push_back(entry["hfRepo"].get<std::string>());
  return out;
}

// A stand-in for the origin listing that counts its calls and records the limits asked for.
struct CountingLister {
  // Shared, so that the copy held by a lister handed out earlier still writes into the list the
  // test reads afterwards.
  std::shared_ptr<std::vector<std::size_t>> limits = std::make_shared<std::vector<std::size_t>>();
  std::vector<SharedOriginModel> models;
  std::optional<std::string> error;

  // Models and error are copied when this is called, so changes made to them later do not reach a
  // lister already handed out. The captures live in the returned function object and not in the
  // coroutine, so that object has to outlive the task it starts.
  OriginModelLister lister() const {
    return [limits = limits, models = models, error = error](core::SharedOrigin, std::size_t limit)
               -> util::Task<std::expected<std::vector<SharedOriginModel>, std::string>> {
      // Recorded before the error is returned, so a listing that fails counts as a call too.
      limits->push_back(limit);
      if (error) co_return std::unexpected(*error);
      // Cut to the limit like a real listing, so a caller can learn that there is more only by
      // asking for one above what it needs.
      std::vector<SharedOriginModel> out(models.begin(),
                                         models.begin() + std::min(limit, models.size()));
      co_return out;
    };
  }
};

class Inventory : public ::testing::Test {
 protected:
  // Blocks until the collection is done, then reads what it left in the host. Builds within one
  // test share that host, so whatever it holds carries over from one to the next.
  ModelInventory build(const CacheRootSet& roots, OriginModelLister lister = {}) {
    runtime_.block_on(collect_model_inventory(host_, roots, std::move(lister)));
    return read_model_inventory(*host_);
  }

  // Members are destroyed in reverse order: the runtime goes first, while the host and the
  // directory that its tasks use still exist.
  TempDir dir_;
  std::shared_ptr<core::ModuleHost> host_ = std::make_shared<core::ModuleHost>();
  util::Runtime runtime_{2};
};

TEST(QuantLabel, TakesTheFirstCaptureOfTheLastMatch) {
  struct Case {
    std::string file;
    std::string label;
  };
  // In the first name the dash after f16 leaves the next dot free to open a second match, and the
  // last match wins. Without a match the label is the file name less its extension, as for
  // weights.gguf and for modelq8.gguf, where no separator stands before q8. The letter case of the
  // file name is kept.
  const Case cases[] = {
      {"model.f16-merged.Q8_0.gguf", "Q8_0"},
      // The dot before Q8_0 ends the first match, so no later match can start there.
      {"model.f16.Q8_0.gguf", "f16"},
      {"weights.gguf", "weights"},
      {"Q4_K_M/model-Q4_K_M-00001-of-00002.gguf", "Q4_K_M"},
      {"sub/Llama-3-8B-Instruct-IQ2_XXS.GGUF", "IQ2_XXS"},
      {"model-bf16.gguf", "bf16"},
      {"gpt-oss-MXFP4.gguf", "MXFP4"},
      {"q4_0.gguf", "q4_0"},
      {"model-Q5_K_M.gguf.part", "Q5_K_M"},
      {"modelq8.gguf", "modelq8"},
  };
  for (const Case& c : cases) EXPECT_EQ(gguf_quant_label(c.file), c.label) << c.file;
}

TEST(GgufWeightFiles, ListsWeightsRecursivelyWithoutProjectorsOrForeignFiles) {
  TempDir dir;
  write_file(dir / "a.gguf", "1");
  write_file(dir / "sub/B.GGUF", "2");
  write_file(dir / "mmproj-model-f16.gguf", "3");
  write_file(dir / "sub/MMPROJ.gguf", "4");
  write_file(dir / "config.json", "{}");
  // The name fits but this is a pipe, and opening one to read would block until a writer came.
  // Entries that are not regular files have to be passed over by type.
  ASSERT_EQ(::mkfifo((dir / "pipe.gguf").c_str(), 0600), 0);
  fs::create_symlink("missing.gguf", dir / "dangling.gguf");
  std::vector<std::string> files = list_gguf_weight_files(dir.path());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"a.gguf", "sub/B.GGUF"}));

  // The second argument takes the place of the scanned directory in the names. MMPROJ.gguf lies in
  // the same folder and is left out here too, so the projector check ignores case.
  std::vector<std::string> prefixed = list_gguf_weight_files(dir / "sub", "x");
  EXPECT_EQ(prefixed, (std::vector<std::string>{"x/B.GGUF"}));
  EXPECT_TRUE(list_gguf_weight_files(dir / "nothing").empty());
}

TEST(GgufWeightFiles, LinkCyclesEndAndADirectoryLinkedTwiceIsListedTwice) {
  TempDir dir;
  const fs::path snapshot = dir / "snapshots" / kRev;
  write_file(snapshot / "model-Q4_0.gguf", "1");
  write_file(snapshot / "deep/inner-Q8_0.gguf", "2");
  // Two links back to the snapshot's parent and one to the snapshot itself: without the
  // ancestor check each walks the snapshot again at every level.
  fs::create_symlink("..", snapshot / "up1");
  fs::create_symlink("..", snapshot / "up2");
  // A relative target is read from the directory that holds the link: `self` leads back to deep,
  // and `grand` goes two levels up to snapshots. Both are ancestors of the place where they are
  // met, and so the walk stops there.
  fs::create_symlink(".", snapshot / "deep" / "self");
  fs::create_symlink("../..", snapshot / "deep" / "grand");
  std::vector<std::string> files = list_gguf_weight_files(snapshot);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"deep/inner-Q8_0.gguf", "model-Q4_0.gguf"}));

  // No cycle: one shared directory behind two links counts under both names.
  TempDir other;
  write_file(other / "shared/x.gguf", "1");
  fs::create_directories(other / "a");
  fs::create_symlink("../shared", other / "a" / "l1");
  fs::create_symlink("shared", other / "l2");
  // The check looks at the directories on the way down to the current one, not at all those
  // visited before. A list of visited directories would also end cycles, but it would drop two of
  // these three names.
  files = list_gguf_weight_files(other.path());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"a/l1/x.gguf", "l2/x.gguf", "shared/x.gguf"}));
}

// Shards of one model share a key made from the lower-cased path without the shard numbers, and
// their sizes add up: 30 + 50 = 80. A file that is not a shard keeps its name as key, with its
// case. The projector's 5 bytes appear nowhere.
TEST(GgufGroups, ShardsGroupAcrossTheMainSnapshotOnly) {
  TempDir root;
  const fs::path repo = add_repo(root.path(), "org/model",
                                 {{"Q4_K_M/model-Q4_K_M-00002-of-00002.gguf", std::string(30, 'x')},
                                  {"Q4_K_M/model-Q4_K_M-00001-of-00002.gguf", std::string(50, 'x')},
                                  {"mmproj-model-f16.gguf", std::string(5, 'x')},
                                  {"model.f16.Q8_0.gguf", std::string(100, 'x')}});
  // An older snapshot: its copy of the main snapshot's group is ignored, its own group counts.
  const fs::path old = repo / "snapshots" / kOldRev;
  write_file(old / "Q4_K_M/model-Q4_K_M-00001-of-00002.gguf", std::string(7, 'x'));
  // The total is no part of the key, so shard 3 of 3 falls into the same group as the two of 2.
  // Were the old snapshot not ignored for that key, the group would weigh 80 + 7 + 7 = 94.
  write_file(old / "Q4_K_M/model-Q4_K_M-00003-of-00003.gguf", std::string(7, 'x'));
  write_file(old / "old-IQ1_S.gguf", std::string(200, 'x'));

  const std::vector<QuantSelection> groups = find_gguf_files(repo);
  const std::vector<QuantSelection> expected = {
      {"q4_k_m/model-q4_k_m.gguf",
       "Q4_K_M",
       {"Q4_K_M/model-Q4_K_M-00001-of-00002.gguf", "Q4_K_M/model-Q4_K_M-00002-of-00002.gguf"},
       80,
       kRev},
      {"model.f16.Q8_0.gguf", "f16", {"model.f16.Q8_0.gguf"}, 100, kRev},
      {"old-IQ1_S.gguf", "IQ1_S", {"old-IQ1_S.gguf"}, 200, kOldRev},
  };
  // Groups come lightest first, 80, 100 and 200, and the shards within a group in name order,
  // though they were given the other way round.
  EXPECT_EQ(groups, expected);
  // Compared as text because this fixes the order of the keys as well as their values.
  EXPECT_EQ(json::dump_compact(json::to_json(groups[1])),
            R"({"groupKey":"model.f16.Q8_0.gguf","label":"f16","files":["model.f16.Q8_0.gguf"],)"
            R"("weightBytes":100,"revision":")" +
                kRev + R"("})");
}

// File i weighs 40 - i bytes but at least 2, so m38 and m39 tie at 2 and m37 follows with 3. Those
// two and the thirty from m37 up to m08 make 32 groups; m00 to m07, the heaviest, are dropped.
TEST(GgufGroups, FortyGroupsKeepTheThirtyTwoSmallestTiesByLabel) {
  TempDir root;
  Files files;
  for (int i = 0; i < 40; ++i) {
    // Sizes descend as the names ascend; the two 2-byte files tie and sort by label.
    files[fmt::format("m{:02}-Q{}_0.gguf", i, i % 10)] = std::string(std::max(2, 40 - i), 'x');
  }
  const std::vector<QuantSelection> groups = find_gguf_files(add_repo(root.path(), "o/m", files));
  ASSERT_EQ(groups.size(), kMaxQuantGroups);
  EXPECT_EQ(groups[0].label, "Q8_0");  // m38 and m39 (Q9_0) both weigh 2 bytes
  EXPECT_EQ(groups[1].label, "Q9_0");
  EXPECT_EQ(groups.back().group_key, "m08-Q8_0.gguf");
  EXPECT_EQ(groups.back().weight_bytes, 32u);
}

TEST(InventoryDigest, IgnoresOrderButNotContent) {
  // The three entries differ in shape, with a null revision, a list of quants and private metadata
  // among them, so that the digest meets present, null and missing fields.
  json::OJson a = {{"hfRepo", "o/a"}, {"revision", kRev}, {"disk", "primary"}};
  json::OJson b = {{"hfRepo", "o/b"},
                   {"revision", nullptr},
                   {"quants", json::OJson::array({"x.gguf", "y.gguf"})}};
  json::OJson c = {{"hfRepo", "vlmr/c"}, {"disk", "shared"}, {"privateMetadata", {{"k", 1}}}};
  const std::string digest = inventory_digest({a, b, c});
  EXPECT_EQ(digest.size(), 16u);
  EXPECT_EQ(inventory_digest({c, a, b}), digest);
  // A missing disk counts as primary; a missing revision as empty text.
  json::OJson a_default = a;
  a_default.erase("disk");
  EXPECT_EQ(inventory_digest({a_default, b, c}), digest);
  // One file fewer in the quants has to show, since the same repository and revision can gain or
  // lose a download.
  b["quants"] = json::OJson::array({"x.gguf"});
  EXPECT_NE(inventory_digest({a, b, c}), digest);
  EXPECT_EQ(inventory_digest({}), util::fnv1a64_hex(""));
}

TEST(SizeGb, RoundsHalfAwayFromZeroToTwoDecimals) {
  EXPECT_EQ(gigabytes(1610612736), 1.5);
  EXPECT_EQ(gigabytes(0), 0.0);
  // A two-hundredth of 2^30 is 5368709.12, which integer division cuts to 5368709, just under
  // 0.005. That rounds to 0.0, while one byte more passes the half and rounds to 0.01.
  EXPECT_EQ(gigabytes((1ULL << 30) / 200 + 1), 0.01);  // just over 0.005 GiB
  EXPECT_EQ(gigabytes((1ULL << 30) / 200), 0.0);
}

TEST_F(Inventory, EntriesOfPrimaryAndReferencedRoots) {
  TempDir extra;
  add_repo(dir_.path(), "org/b-model", {{"Q4_0/b-Q4_0.gguf", "1234"}, {"config.json", "{}"}});
  const fs::path large = add_repo(dir_.path(), "org/a-large");
  write_file(large / "snapshots" / kRev / "weights.bin", "");
  // Growing the file by truncate makes it sparse: it has the length without the data being
  // written. The 40 bytes held back are those of refs/main, so the repository totals 1610612736
  // bytes, exactly 1.5 GiB.
  ASSERT_EQ(::truncate((large / "snapshots" / kRev / "weights.bin").c_str(), 1610612736 - 40), 0);
  add_private_repo(dir_.path(), "vlmr/readable");
  const fs::path broken = add_private_repo(dir_.path(), "vlmr/unreadable");
  // Replaces the record with one that lacks everything but its version. A private repository whose
  // record cannot be used is left out of the inventory, so this one must not appear below.
  write_text(broken / ".vlmr-private.json", "{\"version\":1}");
  add_repo(dir_.path(), "org/no-snapshot");
  // Without snapshots there is no model to report, so the repository is passed over although its
  // directory and refs/main remain.
  fs::remove_all(hub_subdir(dir_.path()) / "models--org--no-snapshot" / "snapshots");
  fs::create_directories(hub_subdir(dir_.path()) / "datasets--org--x");
  add_repo(extra.path(), "org/extra", {{"e.gguf", "x"}});

  const ModelInventory inventory = build(roots_of(dir_.path(), {extra.path().string()}));
  EXPECT_FALSE(inventory.truncated);
  // Sorted by id within a root, with the primary root first. That is why org/extra comes after
  // vlmr/readable.
  ASSERT_EQ(repo_ids(inventory),
            (std::vector<std::string>{"org/a-large", "org/b-model", "vlmr/readable", "org/extra"}));

  const json::OJson& a = inventory.entries[0];
  EXPECT_EQ(a["sizeBytes"], 1610612736u);  // the 40-character ref plus the sparse file
  EXPECT_EQ(a["sizeGb"], 1.5);
  // The key is absent, not an empty list, when a repository has no weight files of this format.
  EXPECT_FALSE(a.contains("quants"));
  const json::OJson& b = inventory.entries[1];
  std::vector<std::string> keys;
  for (const auto& [key, value] : b.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"hfRepo", "revision", "sizeGb", "sizeBytes", "disk",
                                            "quants", "quantSelections"}));
  EXPECT_EQ(b["revision"], kRev);
  EXPECT_EQ(b["disk"], "primary");
  EXPECT_EQ(strings_of(b["quants"]), (std::vector<std::string>{"Q4_0/b-Q4_0.gguf"}));
  EXPECT_EQ(b["quantSelections"][0]["weightBytes"], 4u);
  EXPECT_EQ(inventory.entries[2]["privateMetadata"]["handle"], "vlmr/readable");
  // A fixed word for referenced roots, not the name of the directory.
  EXPECT_EQ(inventory.entries[3]["disk"], "extra");
  EXPECT_EQ(inventory.digest, inventory_digest(inventory.entries));

  // The next build replaces the whole slot.
  fs::remove_all(hub_subdir(dir_.path()));
  // The hub is gone and the second root is not passed this time, so any entry left over would have
  // to come from the build before.
  const ModelInventory empty = build(roots_of(dir_.path()));
  EXPECT_EQ(repo_ids(empty), (std::vector<std::string>{}));
  EXPECT_EQ(empty.digest, util::fnv1a64_hex(""));
}

TEST_F(Inventory, ASnapshotLinkedBackToItsParentIsListedOnce) {
  const fs::path repo =
      add_repo(dir_.path(), "org/cyclic", {{"m-Q4_0.gguf", "12"}, {"d/m-Q8_0.gguf", "1234"}});
  // Both links lead back up, `up1` to snapshots and `up2` to the snapshot itself. If either were
  // followed, the same two files would turn up again under longer names and form groups of their
  // own.
  fs::create_symlink("..", repo / "snapshots" / kRev / "up1");
  fs::create_symlink("..", repo / "snapshots" / kRev / "d" / "up2");
  const ModelInventory inventory = build(roots_of(dir_.path()));
  ASSERT_EQ(inventory.entries.size(), 1u);
  // The order is by weight, 2 bytes before 4, not by name or depth.
  EXPECT_EQ(strings_of(inventory.entries[0]["quants"]),
            (std::vector<std::string>{"m-Q4_0.gguf", "d/m-Q8_0.gguf"}));
}

// A downloaded repository keeps its bytes in blobs/ and links them from the snapshot: the size
// counts each blob once (links count nothing), while the groups follow the links to the blobs'
// sizes, into linked folders and into a snapshot that is itself a link.
TEST_F(Inventory, SnapshotLinksIntoBlobsCountTheBlobsOnceAndGroupByTheirSizes) {
  const fs::path repo = add_repo(dir_.path(), "org/linked");
  write_file(repo / "blobs" / "b1", std::string(100, 'x'));
  write_file(repo / "blobs" / "b2", std::string(30, 'x'));
  write_file(repo / "blobs" / "b3", std::string(7, 'x'));
  write_file(repo / "blobs" / "q8" / "inner-Q8_0.gguf", std::string(50, 'x'));
  const fs::path snapshot = repo / "snapshots" / kRev;
  fs::create_symlink("../../blobs/b1", snapshot / "model-Q4_0.gguf");
  fs::create_symlink("../../blobs/b2", snapshot / "config.json");
  fs::create_symlink("../../blobs/q8", snapshot / "quants");
  fs::create_directories(repo / "elsewhere");
  fs::create_symlink("../blobs/b3", repo / "elsewhere" / "old-IQ1_S.gguf");
  // The old snapshot is a link to a folder whose file is again a link. The inner target,
  // ../blobs/b3, is resolved from the real folder and not from snapshots, so it still reaches the
  // blob.
  fs::create_symlink("../elsewhere", repo / "snapshots" / kOldRev);

  const ModelInventory inventory = build(roots_of(dir_.path()));
  ASSERT_EQ(inventory.entries.size(), 1u);
  const json::OJson& entry = inventory.entries[0];
  // Four blobs and the 40 bytes of refs/main make 227. Had the links been followed for the size as
  // well, the blobs would count twice.
  EXPECT_EQ(entry["sizeBytes"].get<std::uint64_t>(), 100u + 30u + 7u + 50u + kRev.size());
  EXPECT_EQ(
      strings_of(entry["quants"]),
      (std::vector<std::string>{"old-IQ1_S.gguf", "quants/inner-Q8_0.gguf", "model-Q4_0.gguf"}));
  // The groups weigh 7, 50 and 100. The 30 bytes behind config.json are in the total but in no
  // group, since it is not a weight file.
  const json::OJson& groups = entry["quantSelections"];
  EXPECT_EQ(groups[0]["weightBytes"].get<std::uint64_t>(), 7u);
  EXPECT_EQ(groups[0]["revision"].get<std::string>(), kOldRev);
  EXPECT_EQ(groups[1]["weightBytes"].get<std::uint64_t>(), 50u);
  EXPECT_EQ(groups[2]["weightBytes"].get<std::uint64_t>(), 100u);
}

TEST_F(Inventory, SixHundredRepositoriesStopAtTheLimitWithoutAskingTheOrigin) {
  // The numbers are padded to three digits so that the order by name is also the order by number,
  // which makes m511 the last of 512.
  for (int i = 0; i < 600; ++i) add_repo(dir_.path(), fmt::format("org/m{:03}", i));
  CacheRootSet roots = roots_of(dir_.path());
  roots.shared_origin = nfs_origin();
  CountingLister origin;
  origin.models = {origin_model("org/shared")};
  const ModelInventory inventory = build(roots, origin.lister());
  EXPECT_EQ(inventory.entries.size(), kMaxInventoryEntries);
  EXPECT_TRUE(inventory.truncated);
  EXPECT_EQ(inventory.entries.back()["hfRepo"], "org/m511");
  // The local roots have filled the list, so there is no room to fill and the origin is spared a
  // listing.
  EXPECT_TRUE(origin.limits->empty());
}

TEST_F(Inventory, TheOriginIsAskedForOneMoreThanTheRoomLeft) {
  for (int i = 0; i < 500; ++i) add_repo(dir_.path(), fmt::format("org/m{:03}", i));
  CacheRootSet roots = roots_of(dir_.path());
  roots.shared_origin = core::PathOrigin{"/srv/models"};
  CountingLister origin;
  for (int i = 0; i < 20; ++i) origin.models.push_back(origin_model(fmt::format("org/s{:02}", i)));
  const ModelInventory inventory = build(roots, origin.lister());
  // 512 less 500 leaves room for 12. Asking for 13 tells whether there is more: the thirteenth
  // comes back, so the list is marked as truncated and ends at the twelfth, s11.
  EXPECT_EQ(*origin.limits, (std::vector<std::size_t>{13}));
  EXPECT_EQ(inventory.entries.size(), kMaxInventoryEntries);
  EXPECT_TRUE(inventory.truncated);
  EXPECT_EQ(inventory.entries.back()["hfRepo"], "org/s11");
  EXPECT_EQ(inventory.entries.back()["disk"], "shared");
}

TEST_F(Inventory, SharedEntriesAndWhenTheOriginIsNotAsked) {
  add_repo(dir_.path(), "org/local");
  CacheRootSet roots = roots_of(dir_.path());
  roots.shared_origin = core::PathOrigin{"/srv/models"};
  CountingLister origin;
  SharedOriginModel no_revision = origin_model("org/plain");
  no_revision.revision.reset();
  no_revision.size_bytes = 1610612736;
  SharedOriginModel private_model = origin_model("vlmr/private");
  private_model.private_metadata = json::OJson{{"handle", "vlmr/private"}};
  // The middle one has a vlmr id but no private metadata and is left out, just as a local private
  // repository without a usable record is.
  origin.models = {no_revision, origin_model("vlmr/no-metadata"), private_model};

  const ModelInventory inventory = build(roots, origin.lister());
  ASSERT_EQ(repo_ids(inventory),
            (std::vector<std::string>{"org/local", "org/plain", "vlmr/private"}));
  // Here a missing revision is written as null, with its key kept in place.
  EXPECT_EQ(json::dump_compact(inventory.entries[1]),
            R"({"hfRepo":"org/plain","revision":null,"sizeGb":1.5,"sizeBytes":1610612736,)"
            R"("disk":"shared"})");
  EXPECT_EQ(inventory.entries[2]["privateMetadata"]["handle"], "vlmr/private");
  // Leaving out a model for lack of metadata is not truncation; the flag is for the limit alone.
  EXPECT_FALSE(inventory.truncated);

  // The manifest can turn the origin's models off.
  roots.shared_origin_inventory = false;
  EXPECT_EQ(build(roots, origin.lister()).entries.size(), 1u);
  // Still the one call from the first build. A path origin's listing is not cached, so the count
  // shows that the origin was not asked, and not that a stored answer was used.
  EXPECT_EQ(origin.limits->size(), 1u);
}

TEST_F(Inventory, AnOriginThatCannotBeListedIsLoggedAndLeftOut) {
  add_repo(dir_.path(), "org/local");
  CacheRootSet roots = roots_of(dir_.path());
  roots.shared_origin = nfs_origin();
  CountingLister failing;
  failing.error = "nfs origin mount: connection refused";
  // Must exist before the build, because it catches what is logged while it is alive.
  log::CaptureLogs logs;
  const ModelInventory inventory = build(roots, failing.lister());
  EXPECT_EQ(repo_ids(inventory), (std::vector<std::string>{"org/local"}));
  const auto warning = logs.find("shared origin inventory unavailable");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->level, log::Level::Warn);
  EXPECT_EQ(*warning->field("origin"), "nfs://10.0.0.5/export/models");
  EXPECT_EQ(*warning->field("error"), "nfs origin mount: connection refused");
  // Nothing was cached: the next build asks again.
  CountingLister working;
  working.models = {origin_model("org/shared")};
  // An NFS listing would be reused on this host had it been stored, so the second entry shows that
  // the failure was not remembered as an empty origin.
  EXPECT_EQ(build(roots, working.lister()).entries.size(), 2u);
  EXPECT_EQ(working.limits->size(), 1u);
}

TEST_F(Inventory, AnNfsListingIsReusedForSixtySeconds) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  // Given to the host before the first build, so that the collection uses this cache and its
  // clock. The clock is shared by pointer, so the test can move time on without waiting.
  host_->provide(std::make_shared<OriginListingCache>([now] { return *now; }));
  add_repo(dir_.path(), "org/local");
  CacheRootSet roots = roots_of(dir_.path());
  roots.shared_origin = nfs_origin();
  CountingLister origin;
  origin.models = {origin_model("org/s1"), origin_model("org/s2")};

  EXPECT_EQ(build(roots, origin.lister()).entries.size(), 3u);
  *now += std::chrono::seconds(60);
  // At exactly 60 seconds the listing still counts as fresh; it takes the further second below to
  // make it too old.
  EXPECT_EQ(build(roots, origin.lister()).entries.size(), 3u);
  // One local repository leaves room for 511, and asking for one more gives 512.
  EXPECT_EQ(*origin.limits, (std::vector<std::size_t>{512}));
  *now += std::chrono::seconds(1);
  EXPECT_EQ(build(roots, origin.lister()).entries.size(), 3u);
  EXPECT_EQ(*origin.limits, (std::vector<std::size_t>{512, 512}));

  // A path origin is listed every time.
  roots.shared_origin = core::PathOrigin{"/srv/models"};
  build(roots, origin.lister());
  build(roots, origin.lister());
  // Two calls from the NFS builds and two from these: with a path origin the second build asks
  // again although no time has passed.
  EXPECT_EQ(origin.limits->size(), 4u);
}

TEST(OriginListingCache, AHitNeedsTheKeyTheAgeAndAListingThatCoversTheLimit) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  OriginListingCache cache([now] { return *now; });
  const std::vector<SharedOriginModel> three = {origin_model("a"), origin_model("b"),
                                                origin_model("c")};
  EXPECT_FALSE(cache.lookup("nfs://h/e", 1));
  // The last argument is the limit the listing was asked with. Set against the number of models
  // received, it tells whether the listing is the whole origin or may have been cut.
  cache.store("nfs://h/e", three, 3);
  ASSERT_TRUE(cache.lookup("nfs://h/e", 2));
  // A smaller request is served from the stored listing, cut to its first two models.
  EXPECT_EQ(cache.lookup("nfs://h/e", 2)->size(), 2u);
  EXPECT_EQ(cache.lookup("nfs://h/e", 3)->size(), 3u);
  // Asked for 3 and got 3: the origin may hold more.
  EXPECT_FALSE(cache.lookup("nfs://h/e", 4));
  EXPECT_FALSE(cache.lookup("nfs://h/other", 2));
  // Asked for 10 and got 3: that is the whole origin.
  cache.store("nfs://h/e", three, 10);
  EXPECT_EQ(cache.lookup("nfs://h/e", 400)->size(), 3u);
  *now += std::chrono::seconds(61);
  // A complete listing ages like any other: at 61 seconds even a request for one model misses.
  EXPECT_FALSE(cache.lookup("nfs://h/e", 1));
}

}  // namespace
}  // namespace velmora::cache

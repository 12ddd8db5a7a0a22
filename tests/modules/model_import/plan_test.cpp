/*
 * Checks how a cached model repository becomes an import plan: which files form which importable
 * unit, how units are keyed, labelled, sized and ordered, and which of link, move and copy they
 * may use. The fixture lays out a hub folder in a temporary directory; a test writes a repository
 * there, alters files or inputs, calls build_import_plan and compares the returned plan or its
 * error text. Error texts are compared word for word, so rewording one in the planner means
 * changing it here too. Tables whose cases alter the disk empty the folders before each round,
 * because the cases share one fixture.
 */
#include "modules/model_import/plan.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "modules/model_import/source_fs.hpp"
#include "support/hub_repos.hpp"
#include "support/test_support.hpp"
#include "util/error.hpp"
#include "util/sha256.hpp"

namespace velmora::model_import {
namespace {

namespace fs = std::filesystem;
using testing::HubRepoOptions;
using testing::kHubRevision;
using testing::RepoFiles;
using testing::write_hub_repo;
using testing::write_text;

constexpr std::string_view kPlanRepo = "org/name";
// The reason given for link. Move is refused for the same cause with a text of its own, spelled
// out in the device test.
constexpr std::string_view kPlanOtherFilesystem =
    "source files and primary cache are on different filesystems";

// The order is link, move, copy, as in the expected values below that refuse only the middle one.
const ProbeModes kPlanAllModes{ModeAvailability::yes(), ModeAvailability::yes(),
                               ModeAvailability::yes()};

// stat follows symlinks, so for a link this describes the target. A failure is only recorded: the
// zeroed struct is still returned and the test goes on with device and inode 0.
struct stat plan_stat(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// The key must be the unit's group key, which for shards is not a file name: three files
// m-Q4_K_M-0000x-of-00003.gguf share the key "m-q4_k_m.gguf".
std::string plan_gguf_id(std::string_view key) {
  return import_unit_id("gguf_quant", kPlanRepo, kHubRevision, key);
}

// Like write_text, creating the folders on the way.
void plan_write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  write_text(path, text);
}

// Modes as text, so that a failed comparison shows which mode differs and why.
std::string plan_describe(const ProbeModes& modes) {
  std::string text;
  // Pointers let the list refer to the modes without copying them into the pairs. A mode that
  // carries no reason prints a dash.
  for (const auto& [name, mode] : {std::pair{"link", &modes.link}, std::pair{"move", &modes.move},
                                   std::pair{"copy", &modes.copy}}) {
    text += fmt::format("{}={} {}; ", name, mode->available, mode->reason.value_or("-"));
  }
  return text;
}

// The failure, or a text no failure has when the plan was built.
std::string plan_error(const std::expected<RepositoryPlan, std::string>& plan) {
  // Reading error() of an expected that holds a value is undefined, so a plan built against
  // expectation has to show up as ordinary text in the comparison.
  return plan ? "(planned)" : plan.error();
}

// The relative paths of unit `unit`'s files.
std::vector<std::string> plan_unit_paths(const RepositoryPlan& plan, std::size_t unit) {
  // unit_files holds indices into files, not paths. at() throws on a bad index, which fails the
  // test instead of reading past the end.
  std::vector<std::string> paths;
  for (const std::size_t i : plan.unit_files.at(unit))
    paths.push_back(plan.files.at(i).relative_path);
  return paths;
}

// GoogleTest builds a new fixture for each test, so each starts with an empty hub. The hub sits
// one level below the temporary root, which leaves room for files that lie outside the selected
// folder but are still cleaned up with the rest.
class ImportPlanTest : public ::testing::Test {
 protected:
  // The temporary path is resolved first, since paths built from it are compared with the
  // planner's and a symlink in it could make them differ. Members are initialised in declaration
  // order, dir_, root_, hub_, and each needs the one before.
  ImportPlanTest() : root_(*real_path(dir_.path())), hub_(root_ / "hub") {
    fs::create_directories(hub_);
    device_ = plan_stat(root_).st_dev;
  }

  // Loops call this right after removing hub_, so they rely on write_hub_repo creating the missing
  // folders again.
  fs::path repo(const RepoFiles& files, const HubRepoOptions& options = {}) {
    return write_hub_repo(hub_, kPlanRepo, files, options);
  }

  // The starting point from which every mode is available: an external source on the cache's own
  // device with no absolute link seen. Tests copy it and change single fields. The values are
  // positional, so reordering the fields of ImportPlanInputs needs a change here. The 4096 comes
  // back unchanged in the ProbeRepository of the first plan test.
  ImportPlanInputs inputs(const fs::path& repo_dir) const {
    return ImportPlanInputs{std::string(kPlanRepo),     kHubRevision, repo_dir, hub_, device_,
                            SourceOwnership::kExternal, 4096,         false};
  }

  static fs::path snapshot(const fs::path& repo_dir) {
    return repo_dir / "snapshots" / kHubRevision;
  }

  testing::TempDir dir_;
  fs::path root_;
  fs::path hub_;  // the selected folder
  // Device of the temporary tree, passed as that of the primary cache as well, so that link and
  // move stay possible unless a test changes the number.
  dev_t device_ = 0;
};

// The fixed digest pins the hash and the order of its parts. The first inequality uses "r" with
// "ab" and "ra" with "b", which both join to "rab" and differ only through their lengths.
TEST(ImportUnitId, DigestsTheLengthPrefixedNames) {
  EXPECT_EQ(
      import_unit_id("repository", "org/name", "0123456789abcdef0123456789abcdef01234567", ""),
      "68db78460d4336962f2fc3f1d66a848e760f24903f0c2f638d20e7dbe25f26a9");
  // The lengths keep the parts apart: moving a byte across a boundary is another unit.
  EXPECT_NE(import_unit_id("gguf_quant", "org/name", "r", "ab"),
            import_unit_id("gguf_quant", "org/name", "ra", "b"));
  // An empty part must still contribute its length: without it, "r" followed by nothing and
  // nothing followed by "r" would be the same input.
  EXPECT_NE(import_unit_id("gguf_quant", "org/name", "r", ""),
            import_unit_id("gguf_quant", "org/name", "", "r"));
}

// A candidate counts at the end of the stem or before a separator, so Q4_K_M is found although
// shard numbers follow it. The last one that counts wins: "model-q4_0-f16x" gives q4_0 because f16
// runs on into the x. With no candidate the whole stem is the label. Letter case is kept as
// written.
TEST(ImportQuantLabel, TakesTheLastMatchThatEndsAtASeparator) {
  struct Case {
    std::string_view stem;
    std::string_view label;
  };
  const Case cases[] = {
      {"qwen2-q4_0-f16", "f16"},
      {"Llama-3-8B-Instruct-Q4_K_M-00001-of-00002", "Q4_K_M"},
      {"model-Q8_0", "Q8_0"},
      {"model-IQ3_XXS", "IQ3_XXS"},
      {"model-tq1_0", "tq1_0"},
      {"model-BF16", "BF16"},
      {"model.fp32", "fp32"},
      {"gpt_MXFP4", "MXFP4"},
      {"Q5_K_S", "Q5_K_S"},
      {"tinyllama", "tinyllama"},
      // A match that runs on into the word is no label.
      {"model-f16x", "model-f16x"},
      {"model-q4k", "model-q4k"},
      {"model-q4_0-f16x", "q4_0"},
  };
  for (const Case& c : cases) EXPECT_EQ(import_quant_label(c.stem), c.label) << c.stem;
}

// config.json (2 bytes) and the mmproj file (3 bytes) are shared, so their 5 bytes count in both
// units: 6 + 5 = 11 for Q8_0 and 12 + 5 = 17 for Q4_K_M. The mmproj file is a GGUF with f16 in its
// name, yet it forms no unit of its own. Adding up the units therefore gives more than the
// repository holds.
TEST_F(ImportPlanTest, OneUnitPerQuantisationCarryingTheSharedFiles) {
  const fs::path dir = repo({{"config.json", "{}"},
                             {"mmproj-model-f16.gguf", "mmp"},
                             {"model-Q4_K_M.gguf", std::string(12, 'q')},
                             {"model-Q8_0.gguf", std::string(6, 'e')}});
  auto plan = build_import_plan(inputs(dir), {});
  ASSERT_TRUE(plan) << plan.error();

  // The lighter quantisation comes first although its key sorts later.
  const GgufQuantUnit q8{plan_gguf_id("model-Q8_0.gguf"),
                         "Q8_0",
                         11,
                         kPlanAllModes,
                         std::string(kPlanRepo),
                         kHubRevision,
                         "model-Q8_0.gguf",
                         6,
                         5,
                         1};
  const GgufQuantUnit q4{plan_gguf_id("model-Q4_K_M.gguf"),
                         "Q4_K_M",
                         17,
                         kPlanAllModes,
                         std::string(kPlanRepo),
                         kHubRevision,
                         "model-Q4_K_M.gguf",
                         12,
                         5,
                         1};
  EXPECT_EQ(plan->units, (std::vector<ProbeImportUnit>{q8, q4}));
  EXPECT_EQ(plan_unit_paths(*plan, 0),
            (std::vector<std::string>{"config.json", "mmproj-model-f16.gguf", "model-Q8_0.gguf"}));
  EXPECT_EQ(
      plan_unit_paths(*plan, 1),
      (std::vector<std::string>{"config.json", "mmproj-model-f16.gguf", "model-Q4_K_M.gguf"}));
  // The unit ids follow the order of plan->units, lighter first, and not the order of the files.
  EXPECT_EQ(plan->repository, (ProbeRepository{std::string(kPlanRepo),
                                               kHubRevision,
                                               4096,
                                               "models--org--name",
                                               {q8.id, q4.id},
                                               true,
                                               kPlanAllModes}));
  EXPECT_EQ(plan->repo_dir, dir);
}

// The shard suffix is dropped and the rest lower-cased to get the group key, while the label keeps
// its capitals. The shards weigh 2 + 3 + 1 = 6 bytes together, less than the 20 of the single
// file, so their unit comes first.
TEST_F(ImportPlanTest, ShardsOfOneQuantisationFormOneUnit) {
  const fs::path dir = repo({{"m-Q4_K_M-00001-of-00003.gguf", "aa"},
                             {"m-Q4_K_M-00002-of-00003.gguf", "bbb"},
                             {"m-Q4_K_M-00003-of-00003.gguf", "c"},
                             {"Model-Q8_0.gguf", std::string(20, 'x')}});
  auto plan = build_import_plan(inputs(dir), {});
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->units.size(), 2U);

  const auto& shards = std::get<GgufQuantUnit>(plan->units[0]);
  EXPECT_EQ(shards.group_key, "m-q4_k_m.gguf");
  EXPECT_EQ(shards.id, plan_gguf_id("m-q4_k_m.gguf"));
  EXPECT_EQ(shards.label, "Q4_K_M");
  EXPECT_EQ(shards.shard_count, 3U);
  EXPECT_EQ(shards.weight_bytes, 6U);
  // Indices refer to the byte-ordered list, where "Model-" sorts before "m-".
  EXPECT_EQ(plan->unit_files[0], (std::vector<std::size_t>{1, 2, 3}));

  // Without a shard suffix the key is the path exactly as listed.
  const auto& single = std::get<GgufQuantUnit>(plan->units[1]);
  EXPECT_EQ(single.group_key, "Model-Q8_0.gguf");
  EXPECT_EQ(single.shard_count, 1U);
  EXPECT_EQ(plan->unit_files[1], (std::vector<std::size_t>{0}));
}

// All three files weigh four bytes, which leaves the order to the labels. They are compared after
// the repeated Q4_0 has been replaced by paths: "Q8_0" precedes "a/model-Q4_0" because capitals
// sort before small letters. Sorting by the plain labels would have put Q8_0 last.
TEST_F(ImportPlanTest, RepeatedLabelsBecomePathsAndEqualWeightsSortByLabel) {
  const fs::path dir = repo({{"a/model-Q4_0.gguf", "1234"},
                             {"b/model-Q4_0.gguf", "5678"},
                             {"c/model-Q8_0.gguf", "9abc"}});
  auto plan = build_import_plan(inputs(dir), {});
  ASSERT_TRUE(plan) << plan.error();
  std::vector<std::string> labels;
  for (const ProbeImportUnit& unit : plan->units)
    labels.push_back(std::get<GgufQuantUnit>(unit).label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Q8_0", "a/model-Q4_0", "b/model-Q4_0"}));
}

// The unit takes the repository's name as its label and an empty key for its id. Its size is 2 + 7
// + 3 = 12 bytes.
TEST_F(ImportPlanTest, RepositoryWithoutGgufIsOneUnitOfEveryFile) {
  const fs::path dir =
      repo({{"config.json", "{}"}, {"model.safetensors", "weights"}, {"tokenizer.json", "tok"}},
           {.blob_links = true});
  auto plan = build_import_plan(inputs(dir), {});
  ASSERT_TRUE(plan) << plan.error();

  const RepositoryUnit expected{import_unit_id("repository", kPlanRepo, kHubRevision, ""),
                                std::string(kPlanRepo),
                                12,
                                kPlanAllModes,
                                std::string(kPlanRepo),
                                kHubRevision};
  EXPECT_EQ(plan->units, (std::vector<ProbeImportUnit>{expected}));
  EXPECT_EQ(plan->unit_files, (std::vector<std::vector<std::size_t>>{{0, 1, 2}}));
  EXPECT_TRUE(plan->repository.root_fully_listed);
  EXPECT_EQ(plan_describe(plan->repository.modes), plan_describe(kPlanAllModes));

  // A link is planned as the blob it resolves to, so the import can tell that blob from another.
  const SnapshotFile& weights = plan->files.at(1);
  // Blobs are named by the SHA-256 of their content, so the expected path can be worked out from
  // the text written above. File 1 is model.safetensors, second in path order.
  const fs::path blob = dir / "blobs" / util::sha256_hex("weights");
  const struct stat st = plan_stat(blob);
  EXPECT_EQ(weights, (SnapshotFile{"model.safetensors", blob, 7, st.st_dev, st.st_ino, true}));
}

// Both paths resolve to one blob of 4 bytes, but the unit counts 4 + 4 = 8. The size is that of
// the listed paths, not of the space taken in blobs.
TEST_F(ImportPlanTest, PathsSharingABlobCountOncePerPath) {
  const fs::path dir = repo({{"a.json", "same"}, {"sub/b.json", "same"}}, {.blob_links = true});
  auto plan = build_import_plan(inputs(dir), {});
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->files.size(), 2U);
  EXPECT_EQ(plan->files[0].file_path, plan->files[1].file_path);
  EXPECT_EQ(unit_size_bytes(plan->units.at(0)), 8U);
  EXPECT_TRUE(plan->repository.root_fully_listed);
}

// Each case adds something the plan cannot list. The plan is still built, and link and copy stay
// available; root_fully_listed turns false and move carries the reason, on the repository and on
// its unit alike.
TEST_F(ImportPlanTest, ContentBeyondTheListedUnitsOnlyTakesAwayMove) {
  struct Case {
    std::string_view name;
    std::function<void(const fs::path& repo)> add;
    std::string_view reason;
  };
  const std::string other_revision(40, 'f');
  const Case cases[] = {
      {"weights of another format beside GGUF",
       [](const fs::path& r) { plan_write(snapshot(r) / "model.safetensors", "st"); },
       "repository contains weights in another format that are not listed"},
      {"a second snapshot",
       [&](const fs::path& r) { fs::create_directories(r / "snapshots" / other_revision); },
       "repository contains another snapshot revision that is not listed"},
      {"a link to the snapshot in snapshots",
       [](const fs::path& r) {
         // The target is relative and resolves to the listed snapshot right beside the link. A
         // second name for the same revision still counts as another snapshot.
         fs::create_directory_symlink(kHubRevision, r / "snapshots" / "alias");
       },
       "repository contains another snapshot revision that is not listed"},
      {"an unreferenced blob", [](const fs::path& r) { plan_write(r / "blobs" / "stray", "x"); },
       "repository contains cached model blobs that are not referenced by the listed snapshot"},
      {"an unreferenced blob in a subfolder",
       [](const fs::path& r) { plan_write(r / "blobs" / "sub" / "stray", "x"); },
       "repository contains cached model blobs that are not referenced by the listed snapshot"},
      {"a link among the blobs",
       [](const fs::path& r) { fs::create_symlink(util::sha256_hex("{}"), r / "blobs" / "alias"); },
       "repository contains cached model blobs that are not referenced by the listed snapshot"},
      {"a ref other than main",
       [](const fs::path& r) { plan_write(r / "refs" / "pr" / "1", kHubRevision); },
       "repository contains cache content that is not represented by the listed revision"},
      {"a README beside the layout folders",
       [](const fs::path& r) { plan_write(r / "README.md", "hi"); },
       "repository contains cache content that is not represented by the listed revision"},
      {"a link into a sibling repository",
       [this](const fs::path& r) {
         // The sibling is written into the same hub, so the link leaves the repository but not the
         // selected folder. Leaving the selected folder as well would fail the whole plan, as a
         // later test shows.
         write_hub_repo(hub_, "org/other", {{"extra.json", "[]"}}, {.blob_links = true});
         // The link lies in snapshots/<revision>, so three steps up lead through snapshots and the
         // repository to the hub.
         fs::create_symlink(fs::path("../../../models--org--other/blobs") / util::sha256_hex("[]"),
                            snapshot(r) / "extra.json");
       },
       "repository links to model content outside its own root"},
      {"a second snapshot and a README",
       [&](const fs::path& r) {
         // Both additions rule out the move, but there is room for one reason: the extra snapshot
         // is reported ahead of the README.
         plan_write(r / "README.md", "hi");
         fs::create_directories(r / "snapshots" / other_revision);
       },
       "repository contains another snapshot revision that is not listed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What an earlier case added would otherwise still be there and could supply the reason this
    // case is meant to produce.
    fs::remove_all(hub_);
    const fs::path dir =
        repo({{"model-Q4_0.gguf", "w"}, {"config.json", "{}"}}, {.blob_links = true});
    c.add(dir);
    auto plan = build_import_plan(inputs(dir), {});
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_FALSE(plan->repository.root_fully_listed);
    const ProbeModes expected{ModeAvailability::yes(), ModeAvailability::no(c.reason),
                              ModeAvailability::yes()};
    EXPECT_EQ(plan_describe(plan->repository.modes), plan_describe(expected));
    ASSERT_EQ(plan->units.size(), 1U);
    EXPECT_EQ(plan_describe(unit_modes(plan->units[0])), plan_describe(expected));
    // Matters for the first case, where safetensors weights lie beside the GGUF: they block the
    // move but must not slip into the unit as a shared file.
    for (const std::string& path : plan_unit_paths(*plan, 0)) {
      EXPECT_FALSE(path.ends_with(".safetensors")) << path;
    }
  }
}

// Apart from single causes, the table fixes which reason wins when two apply: a referenced source
// is reported before incomplete listing, and incomplete listing before an absolute link.
TEST_F(ImportPlanTest, MoveNeedsAnOwnedRelativeListedSource) {
  struct Case {
    std::string_view name;
    HubRepoOptions options;
    SourceOwnership ownership;
    // Stands for an absolute link seen outside this repository. The case that sets it uses plain
    // files, so the flag alone has to rule out the move.
    bool source_absolute_symlink;
    bool readme;
    ModeAvailability move;
  };
  const auto absolute = ModeAvailability::no(
      "source cannot be renamed safely because it contains an absolute symlink");
  const auto read_only = ModeAvailability::no("referenced cache sources are read-only");
  const Case cases[] = {
      {"plain files", {}, SourceOwnership::kExternal, false, false, ModeAvailability::yes()},
      {"managed relative links",
       {.blob_links = true},
       SourceOwnership::kManaged,
       false,
       false,
       ModeAvailability::yes()},
      {"absolute links",
       {.blob_links = true, .absolute_links = true},
       SourceOwnership::kExternal,
       false,
       false,
       absolute},
      {"an absolute link elsewhere in the source",
       {},
       SourceOwnership::kExternal,
       true,
       false,
       absolute},
      {"referenced", {}, SourceOwnership::kReferenced, false, false, read_only},
      {"referenced and not fully listed", {}, SourceOwnership::kReferenced, false, true, read_only},
      {"absolute links and not fully listed",
       {.blob_links = true, .absolute_links = true},
       SourceOwnership::kExternal,
       false,
       true,
       ModeAvailability::no(
           "repository contains cache content that is not represented by the listed revision")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(hub_);
    const fs::path dir = repo({{"config.json", "{}"}, {"model.safetensors", "w"}}, c.options);
    if (c.readme) plan_write(dir / "README.md", "hi");
    ImportPlanInputs in = inputs(dir);
    in.ownership = c.ownership;
    in.source_absolute_symlink = c.source_absolute_symlink;
    auto plan = build_import_plan(in, {});
    ASSERT_TRUE(plan) << plan.error();
    // Only the README makes the listing incomplete. Absolute links and ownership affect the move
    // without touching this flag.
    EXPECT_EQ(plan->repository.root_fully_listed, !c.readme);
    const ProbeModes expected{ModeAvailability::yes(), c.move, ModeAvailability::yes()};
    EXPECT_EQ(plan_describe(plan->repository.modes), plan_describe(expected));
    EXPECT_EQ(plan_describe(unit_modes(plan->units.at(0))), plan_describe(expected));
  }
}

TEST_F(ImportPlanTest, AnotherDeviceThanThePrimaryCacheRulesOutLinkAndMove) {
  const fs::path dir = repo({{"model-Q4_0.gguf", "w"}, {"config.json", "{}"}});
  ImportPlanInputs in = inputs(dir);
  // Any number other than the real device will do, so the test needs no second filesystem. The
  // files keep their true device, and each compares as different.
  in.primary_device = device_ + 1;
  auto plan = build_import_plan(in, {});
  ASSERT_TRUE(plan) << plan.error();
  const ProbeModes expected{
      ModeAvailability::no(kPlanOtherFilesystem),
      ModeAvailability::no("source repository and primary cache are on different filesystems"),
      ModeAvailability::yes()};
  EXPECT_EQ(plan_describe(plan->repository.modes), plan_describe(expected));
  EXPECT_EQ(plan_describe(unit_modes(plan->units.at(0))), plan_describe(expected));
  for (const SnapshotFile& file : plan->files) EXPECT_FALSE(file.same_filesystem);
}

// The path is empty when the selected folder is the repository itself. A folder that does not
// contain the repository fails the plan instead of giving a path with "..".
TEST_F(ImportPlanTest, SourceRelativePathIsTheRepositoryBelowTheSelectedFolder) {
  const fs::path dir = repo({{"config.json", "{}"}});
  struct Case {
    fs::path selected;
    std::expected<std::string, std::string> relative;
  };
  const Case cases[] = {
      {hub_, "models--org--name"},
      {root_, "hub/models--org--name"},
      {dir, ""},
      {root_ / "elsewhere", std::unexpected("repository escaped the selected source folder")},
  };
  for (const Case& c : cases) {
    ImportPlanInputs in = inputs(dir);
    in.selected_folder = c.selected;
    auto plan = build_import_plan(in, {});
    if (c.relative) {
      ASSERT_TRUE(plan) << plan.error();
      EXPECT_EQ(plan->repository.source_relative_path, *c.relative) << c.selected;
    } else {
      EXPECT_EQ(plan_error(plan), c.relative.error()) << c.selected;
    }
  }
}

// Unlike the extra content above, each of these fails the whole plan. The setup returns the
// expected text because most texts contain a path that is known only at run time.
TEST_F(ImportPlanTest, SnapshotsThatCannotBePlannedFailWithTheirReason) {
  struct Case {
    std::string_view name;
    // Changes the repository; returns the failure expected.
    std::function<std::string(const fs::path& repo, const fs::path& snapshot)> setup;
  };
  // Taken from the same helper family as the code under test, so that the system's wording of the
  // error is not written out here.
  const std::string enoent = util::errno_message(ENOENT);
  const Case cases[] = {
      {"a link out of the selected folder",
       [this](const fs::path&, const fs::path& s) {
         // Beside the hub: within the temporary root, yet outside the selected folder.
         plan_write(root_ / "outside.bin", "x");
         fs::create_symlink(root_ / "outside.bin", s / "w.bin");
         return "symlink " + (s / "w.bin").native() + " escapes the selected source folder";
       }},
      {"a link to a directory",
       [](const fs::path& r, const fs::path& s) {
         // refs belongs to the repository, so the link does not escape. It fails for the type of
         // its target.
         fs::create_directory_symlink(r / "refs", s / "dir");
         return "symlink " + (s / "dir").native() + " does not target a regular file";
       }},
      {"a dangling link",
       [&](const fs::path&, const fs::path& s) {
         fs::create_symlink("missing", s / "gone.json");
         return "cannot resolve symlink " + (s / "gone.json").native() + ": " + enoent;
       }},
      {"a FIFO",
       [](const fs::path&, const fs::path& s) {
         // Opening a FIFO for reading can block until a writer appears, so a plan that opened it
         // instead of refusing it by type could hang here.
         EXPECT_EQ(::mkfifo((s / "pipe").c_str(), 0600), 0);
         return "unsupported snapshot entry " + (s / "pipe").native();
       }},
      {"a backslash in a name",
       [](const fs::path&, const fs::path& s) {
         // On POSIX systems a backslash is an ordinary byte of a name, so this is one file
         // directly in the snapshot.
         plan_write(s / "a\\b.json", "{}");
         return std::string("invalid snapshot file path: expected a canonical relative path");
       }},
      {"a name that is not UTF-8",
       [](const fs::path&, const fs::path& s) {
         // The byte 0xff cannot occur in UTF-8. The escape ends at the dot, which is no hex digit.
         plan_write(s / "sub" / "\xff.json", "{}");
         return std::string("snapshot contains a non-UTF-8 path");
       }},
      {"an active snapshot that is a link",
       [](const fs::path& r, const fs::path& s) {
         // The content stays reachable through the link, so the refusal rests on the link itself
         // and not on missing files.
         fs::rename(s, r / "snapshots" / "real");
         fs::create_directory_symlink("real", s);
         return "active snapshot " + s.native() + " is not a real directory";
       }},
      {"no active snapshot",
       [&](const fs::path&, const fs::path& s) {
         fs::remove_all(s);
         return "cannot inspect active snapshot " + s.native() + ": " + enoent;
       }},
      {"a snapshot of folders only",
       [](const fs::path&, const fs::path& s) {
         // Removing the only file and adding a folder shows that folders do not count as content.
         fs::remove(s / "config.json");
         fs::create_directories(s / "empty");
         return std::string("repository org/name active snapshot contains no regular files");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole root goes, not just the hub, because the first case writes outside.bin beside it.
    // device_ stays valid, as the tree is rebuilt in the same place.
    fs::remove_all(root_);
    fs::create_directories(hub_);
    const fs::path dir = repo({{"config.json", "{}"}});
    // The setup must finish before the plan is built, so it has a statement of its own rather than
    // being called within the comparison.
    const std::string expected = c.setup(dir, snapshot(dir));
    EXPECT_EQ(plan_error(build_import_plan(inputs(dir), {})), expected);
  }
}

TEST_F(ImportPlanTest, SnapshotFoldersNestSixteenLevelsDeep) {
  for (const int levels : {16, 17}) {
    fs::remove_all(hub_);
    const fs::path dir = repo({{"config.json", "{}"}});
    fs::path deepest = snapshot(dir);
    for (int i = 0; i < levels; ++i) deepest /= "d";
    plan_write(deepest / "f.json", "{}");
    auto plan = build_import_plan(inputs(dir), {});
    if (levels == 16) {
      ASSERT_TRUE(plan) << plan.error();
      EXPECT_EQ(plan->files.size(), 2U);
    } else {
      EXPECT_EQ(plan_error(plan), "source tree exceeds the maximum depth of 16");
    }
  }
}

// m0000 to m2047 make exactly 2048 units, and m2048 is the one too many. The files are empty,
// which shows that a weight of zero bytes still forms a unit.
TEST_F(ImportPlanTest, AtMost2048UnitsPerRepository) {
  const fs::path dir = repo({});
  for (int i = 0; i < 2048; ++i) plan_write(snapshot(dir) / fmt::format("m{:04}-Q4_0.gguf", i), "");
  auto plan = build_import_plan(inputs(dir), {});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->units.size(), 2048U);

  plan_write(snapshot(dir) / "m2048-Q4_0.gguf", "");
  EXPECT_EQ(plan_error(build_import_plan(inputs(dir), {})),
            "repository org/name contains more than 2048 importable units");
}

// The flag is set before the call, so the result must be the cancellation text and no plan. The
// check is given the flag's address, so the flag has to outlive the call.
TEST_F(ImportPlanTest, ACancelledImportStopsThePlan) {
  const fs::path dir = repo({{"config.json", "{}"}});
  std::atomic<bool> cancelled{true};
  EXPECT_EQ(plan_error(build_import_plan(inputs(dir), ImportCancelCheck(&cancelled))),
            kImportCancelledText);
}

}  // namespace
}  // namespace velmora::model_import

/*
 * Tests the deletion of selected model units from a hub cache folder. Each test builds a folder on
 * disk, probes it to obtain a plan, usually changes the folder, and then asks for units of that
 * plan to be removed. The plan records what the caller saw, and a folder that no longer matches it
 * is refused with nothing deleted. Units that are already gone are reported as absent rather than
 * as errors, provided everything left unselected is still in place.
 */
#include "modules/model_import/cleanup.hpp"

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "modules/model_import/request_checks.hpp"
#include "support/hub_repos.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"
#include "util/sha256.hpp"

namespace velmora::model_import {
namespace {

namespace fs = std::filesystem;

// The two weights differ in content and in length, so they get separate blobs named by their
// hashes, and their sizes in a tree listing tell them apart.
const std::string kCleanupQ4 = std::string(64, 'q');
const std::string kCleanupQ8 = std::string(96, 'e');

// Every entry below `root` with what it is, so that a refused deletion can be shown to have
// changed nothing.
std::vector<std::string> cleanup_tree(const fs::path& root) {
  std::vector<std::string> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path relative = it->path().lexically_relative(root);
    // Has to come first: is_regular_file() follows links, so a snapshot link to its blob would
    // otherwise be listed as a plain file. Recording the target also works for a dangling link.
    if (it->is_symlink()) {
      entries.push_back(relative.native() + " -> " + fs::read_symlink(it->path()).native());
    } else if (it->is_regular_file()) {
      entries.push_back(fmt::format("{} ({} bytes)", relative.native(), it->file_size()));
    } else {
      entries.push_back(relative.native() + "/");
    }
  }
  // Directory iteration order is unspecified, so two listings can be compared only after sorting.
  std::ranges::sort(entries);
  return entries;
}

// A hub cache folder outside the node's caches with a plain repository and one of two GGUF
// quantisations sharing a configuration and a projector, every file a link into blobs/ as a
// download leaves it; a primary cache beside it.
struct CleanupFixture {
  testing::TempDir temp;
  // Resolves the temporary directory up front, since cleanup compares resolved paths and the
  // system's temporary folder may itself sit behind a link. The members below build on one
  // another, so their declaration order matters.
  fs::path dir = fs::canonical(temp.path());
  fs::path source = dir / "downloads";
  fs::path hub = source / "hub";
  fs::path plain;
  fs::path quants;
  ImportCacheConfig config;

  CleanupFixture() {
    fs::create_directories(dir / "cache");
    config.manifest_path = dir / "manifest.json";
    config.environment.cache_host_path = (dir / "cache").native();
    const testing::HubRepoOptions links{.blob_links = true};
    plain = testing::write_hub_repo(
        hub, "org/plain", {{"config.json", "{}"}, {"model.safetensors", std::string(32, 'w')}},
        links);
    quants = testing::write_hub_repo(hub, "org/quants",
                                     {{"config.json", R"({"q":1})"},
                                      {"mmproj-f16.gguf", "projector"},
                                      {"tiny-Q4_K_M.gguf", kCleanupQ4},
                                      {"tiny-Q8_0.gguf", kCleanupQ8}},
                                     links);
  }

  fs::path snapshot(const fs::path& repo) const {
    return repo / "snapshots" / testing::kHubRevision;
  }

  // Runs the real analysis, so the plan is what a caller would receive. A failure is recorded and
  // an empty plan returned, which makes later unit lookups fail visibly too.
  ProbeModelFolderResponse probe() const {
    auto analysis = analyse_import_source(source.native(), config, ImportCancelCheck{});
    EXPECT_TRUE(analysis) << analysis.error();
    return analysis ? analysis->response : ProbeModelFolderResponse{};
  }

  // The id of the unit labelled `label`.
  static std::string unit(const ProbeModelFolderResponse& plan, std::string_view label) {
    // A unit is a variant whose alternatives all have a label, so a visitor reads it without
    // knowing the kind. Ids are looked up this way because they come out of the probe and cannot
    // be written into the tests.
    for (const ProbeImportUnit& u : plan.units) {
      const std::string& shown =
          std::visit([](const auto& v) -> const std::string& { return v.label; }, u);
      if (shown == label) return unit_id(u);
    }
    ADD_FAILURE() << "no unit " << label;
    return {};
  }

  // Follows the request path: the payload check first, then the removal. The payload keeps the
  // selection in the given order, while the set passed beside it holds the same ids sorted and
  // without duplicates.
  CleanupResult remove(const ProbeModelFolderResponse& plan,
                       const std::vector<std::string>& selected) const {
    const DeleteModelFolderUnitsPayload payload{plan.canonical_path, plan, selected};
    auto checked = check_delete_payload(payload);
    EXPECT_TRUE(checked) << checked.error().to_string();
    return cleanup_model_folder_units(config, payload,
                                      std::set<std::string>(selected.begin(), selected.end()));
  }
};

// A success is turned into text as well, so comparing it with an expected error fails with a
// readable message instead of reading an error that is not there.
std::string cleanup_error(const CleanupResult& result) {
  return result ? "(answered " + result->dump() + ")" : result.error().to_string();
}

TEST(ModelFolderCleanup, EveryCheckPassesBeforeTheFirstRemoval) {
  struct RefusalCase {
    std::string_view name;
    std::function<void(CleanupFixture&)> change;
    // Takes the plan because some messages contain a unit id, which is known only after the probe;
    // the text helper below wraps the messages that do not.
    std::function<std::string(const ProbeModelFolderResponse&)> error;
  };
  const auto text = [](std::string error) {
    return [error](const ProbeModelFolderResponse&) { return error; };
  };
  const RefusalCase cases[] = {
      {"another revision",
       [](CleanupFixture& f) {
         testing::write_text(f.quants / "refs" / "main", std::string(40, 'a'));
       },
       text("repository org/quants changed identity since the cleanup probe")},
      {"a file added",
       [](CleanupFixture& f) { testing::write_text(f.snapshot(f.quants) / "notes.txt", "x"); },
       text("repository org/quants contains new content since the cleanup probe")},
      {"a folder beside the layout",
       [](CleanupFixture& f) { fs::create_directories(f.quants / "tmp"); },
       text("repository org/quants root coverage changed since the cleanup probe")},
      {"a unit's weights shrunk",
       [](CleanupFixture& f) {
         // Shrinks the blob behind the snapshot link from 96 to 10 bytes. Q8_0 is not selected,
         // yet the request is refused: units that are to stay are verified as well.
         fs::resize_file(f.quants / "blobs" / util::sha256_hex(kCleanupQ8), 10);
       },
       [](const ProbeModelFolderResponse& plan) {
         return fmt::format("cleanup unit {} changed since the probe",
                            CleanupFixture::unit(plan, "Q8_0"));
       }},
      {"an unselected unit gone",
       [](CleanupFixture& f) {
         // Removes both the link and its blob, so the unit is gone entirely. Absence is tolerated
         // for a selected unit, but not for one that was meant to remain.
         fs::remove(f.snapshot(f.quants) / "tiny-Q8_0.gguf");
         fs::remove(f.quants / "blobs" / util::sha256_hex(kCleanupQ8));
       },
       [](const ProbeModelFolderResponse& plan) {
         return fmt::format("unselected cleanup unit {} disappeared since the probe",
                            CleanupFixture::unit(plan, "Q8_0"));
       }},
      {"a selected unit renamed",
       [](CleanupFixture& f) {
         // After the rename the selected Q4_K_M is missing, which alone would be acceptable, but a
         // Q5_K_M the plan never listed has appeared, and that is what gets reported.
         fs::rename(f.snapshot(f.quants) / "tiny-Q4_K_M.gguf",
                    f.snapshot(f.quants) / "tiny-Q5_K_M.gguf");
       },
       text("repository org/quants contains a new unit since the cleanup probe")},
      {"a repository added",
       [](CleanupFixture& f) {
         testing::write_hub_repo(f.hub, "org/new", {{"a.bin", "a"}});
       },
       text("cleanup source contains a new repository since the probe")},
      {"a repository made a link",
       [](CleanupFixture& f) {
         // The same content is still reachable through the link; the refusal is about the
         // repository folder itself no longer being a real directory.
         fs::rename(f.quants, f.dir / "moved");
         fs::create_directory_symlink(f.dir / "moved", f.quants);
       },
       text("cleanup repository org/quants is not a real directory")},
      {"a repository gone with an unselected unit",
       [](CleanupFixture& f) { fs::remove_all(f.quants); },
       text("repository org/quants disappeared while unselected units were expected to remain")},
      {"the source moved behind a link",
       [](CleanupFixture& f) {
         // Every file can still be opened through the old path, but that path now resolves to
         // dir/moved, which differs from the one stored in the plan.
         fs::rename(f.source, f.dir / "moved");
         fs::create_directory_symlink(f.dir / "moved", f.source);
       },
       text("cleanup source no longer resolves to its probed path")},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, because the changes damage the folder and must not carry over.
    CleanupFixture f;
    const ProbeModelFolderResponse plan = f.probe();
    // org/plain passes every check and comes first: it must still be there afterwards.
    const std::vector<std::string> selected = {f.unit(plan, "org/plain"), f.unit(plan, "Q4_K_M")};
    c.change(f);
    // Listed after the change and before the request, so any difference afterwards can only come
    // from the cleanup.
    const std::vector<std::string> before = cleanup_tree(f.dir);
    const CleanupResult result = f.remove(plan, selected);
    ASSERT_FALSE(result) << result->dump();
    EXPECT_EQ(result.error().kind(), core::ModuleError::Kind::Failed);
    EXPECT_EQ(result.error().message(), c.error(plan));
    EXPECT_EQ(cleanup_tree(f.dir), before);
  }
}

TEST(ModelFolderCleanup, AVanishedSourceAnswersFromThePlan) {
  CleanupFixture f;
  const ProbeModelFolderResponse plan = f.probe();
  fs::remove_all(f.source);
  std::vector<std::string> every;
  for (const ProbeImportUnit& unit : plan.units) every.push_back(unit_id(unit));
  // The reversed list differs from plan order, so the answer can match only if it keeps the order
  // of the request.
  std::ranges::reverse(every);

  const CleanupResult all = f.remove(plan, every);
  ASSERT_TRUE(all) << cleanup_error(all);
  // In the order the controller sent them.
  EXPECT_EQ(*all, (json::OJson{{"deletedUnitIds", json::OJson::array()},
                               {"alreadyAbsentUnitIds", every}}));

  // With one unit selected, the others should still exist, so a missing source is an error here
  // and not a finished job.
  EXPECT_EQ(cleanup_error(f.remove(plan, {every.front()})),
            "cleanup source disappeared while unselected units were expected to remain");
  // Same folder state and selection, but the plan now claims managed ownership. That claim is
  // checked against the configured roots even though the folder is gone, and here it does not
  // hold.
  ProbeModelFolderResponse managed = plan;
  managed.source_ownership = SourceOwnership::kManaged;
  EXPECT_EQ(cleanup_error(f.remove(managed, every)),
            "absent cleanup source is no longer authorized by its probed roots");
}

TEST(ModelFolderCleanup, ARepositoryNotFullyListedKeepsWhatNoUnitLists) {
  CleanupFixture f;
  // Created before the probe, so the plan already accounts for this extra folder and the deletion
  // may go ahead; the same kind of folder added after the probe is refused in the test above.
  fs::create_directories(f.quants / "notes");
  testing::write_text(f.quants / "notes" / "README", "kept");
  const ProbeModelFolderResponse plan = f.probe();
  ASSERT_FALSE(plan.repositories[1].root_fully_listed);
  // Selecting both quantisations leaves no user for the shared configuration and projector, so
  // those go too, and blobs/ ends up empty in the listing below.
  std::vector<std::string> quants = {f.unit(plan, "Q8_0"), f.unit(plan, "Q4_K_M")};

  const CleanupResult removed = f.remove(plan, quants);
  ASSERT_TRUE(removed) << cleanup_error(removed);
  // Deleted ids come back in ascending order, not in request order, so the expected list is
  // sorted. The repeat below then sends this sorted list.
  std::ranges::sort(quants);
  EXPECT_EQ(*removed, (json::OJson{{"deletedUnitIds", quants},
                                   {"alreadyAbsentUnitIds", json::OJson::array()}}));
  // The snapshot's files and their blobs went; the folders of the layout and what no unit
  // listed stay.
  EXPECT_EQ(cleanup_tree(f.quants),
            (std::vector<std::string>{"blobs/", "notes/", "notes/README (4 bytes)", "refs/",
                                      "refs/main (40 bytes)", "snapshots/",
                                      "snapshots/" + testing::kHubRevision + "/"}));

  // What is left of the snapshot is folders only: the repeat finds the units already gone.
  const CleanupResult again = f.remove(plan, quants);
  ASSERT_TRUE(again) << cleanup_error(again);
  EXPECT_EQ(*again, (json::OJson{{"deletedUnitIds", json::OJson::array()},
                                 {"alreadyAbsentUnitIds", quants}}));
}

TEST(ModelFolderCleanup, AResidualSnapshotIsEmptyOnlyWithFoldersAlone) {
  testing::TempDir temp;
  const fs::path root = fs::canonical(temp.path());
  fs::create_directories(root / "folders" / "a" / "b");
  fs::create_directories(root / "file" / "a");
  testing::write_text(root / "file" / "a" / "f", "x");
  fs::create_directories(root / "link");
  // The target does not exist, yet the link still counts as content: the check looks at the entry
  // itself and does not follow it.
  fs::create_symlink("nowhere", root / "link" / "l");
  EXPECT_EQ(snapshot_tree_is_empty(root / "folders"), true);
  EXPECT_EQ(snapshot_tree_is_empty(root / "file"), false);
  EXPECT_EQ(snapshot_tree_is_empty(root / "link"), false);
  // An absent folder gives an error, not true, so a failed inspection cannot be mistaken for an
  // empty snapshot.
  EXPECT_EQ(
      snapshot_tree_is_empty(root / "absent"),
      std::unexpected(std::string(
          "cannot inspect residual active snapshot: No such file or directory (os error 2)")));
}

}  // namespace
}  // namespace velmora::model_import

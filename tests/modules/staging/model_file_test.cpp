/*
 * Checks how resolve_launch_model_file turns a model reference and a host cache folder into the
 * path an engine is given, or into an error text. The table test builds a small hub repository in
 * a temporary folder for each row, resolves it with an optional revision and pin, and compares the
 * outcome as one string. Expected paths are spelled out by hand, so they do not lean on the layout
 * helpers that build the fixture. The later tests take parts of the repository away, vary the two
 * roots and the runtime, and check the relative path builder by itself.
 */
#include "modules/staging/model_file.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/cache/layout.hpp"
#include "support/hub_repos.hpp"
#include "support/test_support.hpp"

namespace velmora::staging {
namespace {

namespace fs = std::filesystem;
using testing::kHubRevision;
using testing::RepoFiles;
using testing::TempDir;

constexpr std::string_view kModelFileRepo = "org/m";
// The trailing slash is deliberate input: expected paths hold a single slash after /models, so a
// plain join that doubled it would fail.
constexpr std::string_view kContainerRoot = "/models/";

// A missing value and an empty string are different inputs here. The table uses both, and expects
// an empty revision or pin to act like a missing one.
ModelRef model_ref(std::optional<std::string> revision, std::optional<std::string> pin) {
  ModelRef model;
  model.hf_repo = std::string(kModelFileRepo);
  model.revision = std::move(revision);
  model.gguf_file = std::move(pin);
  return model;
}

// The parent folders have to exist before the file can be written. The tests only compare paths,
// so one letter of content is enough.
void write_file(const fs::path& path) {
  fs::create_directories(path.parent_path());
  testing::write_text(path, "w");
}

// The main snapshot holds `files`. Beside it lie a second snapshot "v2" and GGUF files that a
// revision climbing out of snapshots/ or into a nested folder would reach.
fs::path write_repo(const fs::path& host_root, const RepoFiles& files) {
  // No revision is passed, so the helper's default names the main snapshot. The expected paths
  // rely on that default being kHubRevision.
  const fs::path repo =
      testing::write_hub_repo(cache::hub_subdir(host_root), kModelFileRepo, files);
  // The file name differs from those in the main snapshot, so a failure shows at once which
  // snapshot was read.
  write_file(repo / "snapshots" / "v2" / "v2.Q8_0.gguf");
  // Joined to snapshots/, the revision "../x" lands in this folder. A resolver that followed it
  // would return outside.Q2_K.gguf instead of falling back to the main snapshot.
  write_file(repo / "x" / "outside.Q2_K.gguf");
  write_file(repo / "snapshots" / "a" / "b" / "nested.Q2_K.gguf");
  // On POSIX a backslash is an ordinary character, so this is one folder directly under
  // snapshots/. It exists, yet the table still expects the fallback: the name alone must rule the
  // revision out.
  write_file(repo / "snapshots" / "a\\b" / "odd.Q2_K.gguf");
  return repo;
}

// The slash of the repository id becomes two dashes in the folder name, so org/m is stored as
// models--org--m.
std::string in_container(std::string_view revision, std::string_view file) {
  return "/models/hub/models--org--m/snapshots/" + std::string(revision) + "/" + std::string(file);
}

// Both outcomes as one text, so that a failure shows which one came.
std::string shown(const std::expected<std::string, std::string>& outcome) {
  // The prefixes keep a path and an error with the same text from comparing equal.
  return outcome ? "path " + *outcome : "error " + outcome.error();
}

struct Case {
  std::string label;
  RepoFiles files;
  std::optional<std::string> revision;
  std::optional<std::string> pin;
  // The path the engine sees, or the error text.
  std::expected<std::string, std::string> want;
};

// A revision is used only when it names a snapshot folder directly, as "v2" does; otherwise the
// main snapshot is used. Within the snapshot, projector files do not count as models and the
// shards of one model count as a single choice.
TEST(LaunchModelFile, PicksTheFileOfTheRevisionAndPin) {
  const RepoFiles one = {{"m.Q4_K_M.gguf", "w"}, {"README.md", "r"}};
  // The files are given with b first, but the expected errors list a first, so the message must
  // sort the names.
  const RepoFiles two_quants = {{"b.Q8_0.gguf", "w"}, {"a.Q4_0.gguf", "w"}};
  // Pins match without regard to case and with the shard suffix dropped: "m.gguf" finds
  // q4/M-00001-of-00002.gguf. The q8 file reduces to the same name, and the q4 one is expected;
  // the pin "q8/m.gguf" adds the folder to choose the other.
  const std::vector<Case> cases = {
      {"single file", one, std::nullopt, std::nullopt, in_container(kHubRevision, "m.Q4_K_M.gguf")},
      {"revision with a snapshot", one, "v2", std::nullopt, in_container("v2", "v2.Q8_0.gguf")},
      {"empty revision", one, "", std::nullopt, in_container(kHubRevision, "m.Q4_K_M.gguf")},
      {"revision without a snapshot", one, "feature", std::nullopt,
       in_container(kHubRevision, "m.Q4_K_M.gguf")},
      {"revision climbing out", one, "../x", std::nullopt,
       in_container(kHubRevision, "m.Q4_K_M.gguf")},
      {"revision naming a nested folder", one, "a/b", std::nullopt,
       in_container(kHubRevision, "m.Q4_K_M.gguf")},
      {"revision of the snapshots folder", one, ".", std::nullopt,
       in_container(kHubRevision, "m.Q4_K_M.gguf")},
      {"revision with a backslash", one, "a\\b", std::nullopt,
       in_container(kHubRevision, "m.Q4_K_M.gguf")},
      {"shards of one model",
       {{"m-00002-of-00002.gguf", "w"}, {"m-00001-of-00002.gguf", "w"}},
       std::nullopt,
       std::nullopt,
       in_container(kHubRevision, "m-00001-of-00002.gguf")},
      {"projector beside the model",
       {{"mmproj-m-f16.gguf", "p"}, {"m.Q4_K_M.gguf", "w"}},
       std::nullopt,
       std::nullopt,
       in_container(kHubRevision, "m.Q4_K_M.gguf")},
      {"two quantisations without a pin", two_quants, std::nullopt, std::nullopt,
       std::unexpected(
           "model org/m stages 2 GGUF quantisations side by side (a.Q4_0.gguf, b.Q8_0.gguf); pin "
           "the file to launch on the recipe (gguf_file) or keep a single quantisation")},
      {"empty pin counts as none", two_quants, std::nullopt, "",
       std::unexpected(
           "model org/m stages 2 GGUF quantisations side by side (a.Q4_0.gguf, b.Q8_0.gguf); pin "
           "the file to launch on the recipe (gguf_file) or keep a single quantisation")},
      {"pin by file name", two_quants, std::nullopt, "b.Q8_0.gguf",
       in_container(kHubRevision, "b.Q8_0.gguf")},
      {"pin by bare name of a file in a subfolder",
       {{"Q4/m.Q4_0.gguf", "w"}, {"Q8/m.Q8_0.gguf", "w"}},
       std::nullopt,
       "m.Q8_0.gguf",
       in_container(kHubRevision, "Q8/m.Q8_0.gguf")},
      {"pin by relative path",
       {{"Q4/m.gguf", "w"}, {"Q8/m.gguf", "w"}},
       std::nullopt,
       "Q8/m.gguf",
       in_container(kHubRevision, "Q8/m.gguf")},
      {"pin by the name shards share",
       {{"q4/M-00001-of-00002.gguf", "w"},
        {"q4/M-00002-of-00002.gguf", "w"},
        {"q8/M-00001-of-00001.gguf", "w"}},
       std::nullopt,
       "m.gguf",
       in_container(kHubRevision, "q4/M-00001-of-00002.gguf")},
      {"pin by quantisation name",
       {{"q4/M-00001-of-00002.gguf", "w"},
        {"q4/M-00002-of-00002.gguf", "w"},
        {"q8/M-00001-of-00001.gguf", "w"}},
       std::nullopt,
       "q8/m.gguf",
       in_container(kHubRevision, "q8/M-00001-of-00001.gguf")},
      {"pin matching nothing", two_quants, std::nullopt, "c.gguf",
       std::unexpected("model org/m does not stage the pinned GGUF file \"c.gguf\"; staged: "
                       "a.Q4_0.gguf, b.Q8_0.gguf")},
      {"pin without GGUF files",
       {{"model.safetensors", "w"}},
       std::nullopt,
       "c.gguf",
       std::unexpected("model org/m does not stage the pinned GGUF file \"c.gguf\"; staged: none")},
      {"no GGUF file",
       {{"model.safetensors", "w"}, {"mmproj-f16.gguf", "p"}},
       std::nullopt,
       std::nullopt,
       std::unexpected("model org/m has no .gguf file in its staged snapshot — this engine loads a "
                       "local GGUF file")},
  };
  for (const Case& c : cases) {
    // A fresh folder for each row keeps the files of earlier rows from showing up as extra
    // quantisations.
    TempDir dir;
    const fs::path host = dir / "cache";
    write_repo(host, c.files);
    EXPECT_EQ(shown(resolve_launch_model_file(host.string(), kContainerRoot, "docker",
                                              model_ref(c.revision, c.pin))),
              shown(c.want))
        << c.label;
  }
}

TEST(LaunchModelFile, ReportsAModelThatIsNotStaged) {
  TempDir dir;
  const fs::path host = dir / "cache";
  const fs::path repo = write_repo(host, {{"m.gguf", "w"}});

  // The ref stays behind and still names the revision, which is how the error can say which
  // snapshot is missing.
  fs::remove_all(repo / "snapshots" / kHubRevision);
  EXPECT_EQ(shown(resolve_launch_model_file(host.string(), kContainerRoot, "docker",
                                            model_ref(std::nullopt, std::nullopt))),
            "error model org/m snapshot " + kHubRevision + " is missing from the cache");

  // Without a ref there is nothing to fall back to. The v2 snapshot is still on disk but must not
  // be picked, and "feature" has no snapshot of its own, so both rows end in the same error.
  fs::remove_all(repo / "refs");
  for (const auto& revision : std::vector<std::optional<std::string>>{std::nullopt, "feature"}) {
    EXPECT_EQ(shown(resolve_launch_model_file(host.string(), kContainerRoot, "docker",
                                              model_ref(revision, std::nullopt))),
              "error model org/m is not staged (no revision ref)")
        << revision.value_or("no revision");
  }
}

TEST(LaunchModelFile, PathIsUnderTheRuntimesViewOfTheCache) {
  TempDir dir;
  const fs::path host = dir / "cache";
  write_repo(host, {{"m.gguf", "w"}});
  const std::string tail = "/hub/models--org--m/snapshots/" + kHubRevision + "/m.gguf";
  const ModelRef model = model_ref(std::nullopt, std::nullopt);

  // Extra slashes at the end of either root must not reach the result: "/models//" gives
  // /models/hub/..., not /models///hub/....
  EXPECT_EQ(shown(resolve_launch_model_file(host.string() + "/", "/models//", "docker", model)),
            "path /models" + tail);
  // A process runtime sees the host's own file system, so the path starts at the host root and the
  // container root is ignored.
  EXPECT_EQ(shown(resolve_launch_model_file(host.string() + "//", "/models", "process", model)),
            "path " + host.string() + tail);
}

// The result has no leading slash, so it can be joined to either root, and the subfolder of the
// file is kept.
TEST(LaunchModelFile, SnapshotFileRelpath) {
  EXPECT_EQ(snapshot_file_relpath("org/m", "abc", "q/m.gguf"),
            "hub/models--org--m/snapshots/abc/q/m.gguf");
}

}  // namespace
}  // namespace velmora::staging

/*
 * Checks how hubs below a shared origin on the local file system are probed and listed. The
 * fixture's origin() is a fresh temporary directory, and tests build repositories in its "hub"
 * folder before asking for one snapshot, for a list of models, or for the files below a directory.
 * Asynchronous calls run to completion through runtime_.block_on, so each assertion sees a
 * finished result. A missing snapshot is a success holding no value, while a failure carries a
 * message, and the tests keep these two apart.
 */
#include "modules/cache/origin/mod.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/cache/layout.hpp"
#include "support/hub_repos.hpp"
#include "support/test_support.hpp"
#include "util/runtime.hpp"

namespace velmora::cache {

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the type's own
// namespace; inside the unnamed namespace below it would not be found, and failures would print
// raw bytes.
void PrintTo(const OriginSnapshotFile& file, std::ostream* out) {
  *out << '"' << file.path << "\" " << file.size;
}

namespace {

namespace fs = std::filesystem;
using testing::kHubRevision;
using testing::TempDir;
using testing::write_hub_repo;
using testing::write_text;
using OriginFiles = std::vector<OriginSnapshotFile>;
using SnapshotListing = std::expected<std::optional<OriginSnapshot>, std::string>;

// A successful result with an empty optional. Comparing against it fails both when a snapshot was
// found and when the listing returned an error.
const SnapshotListing kNone{std::optional<OriginSnapshot>{}};

// Directory iteration has no specified order, so listings are put in path order before they are
// compared with a literal.
OriginFiles sorted(OriginFiles files) {
  std::ranges::sort(files, {}, &OriginSnapshotFile::path);
  return files;
}

// Inside this namespace the bare name PathOrigin means the fixture, which is why the origin type
// is written core::PathOrigin throughout.
class PathOrigin : public ::testing::Test {
 public:
  core::SharedOrigin origin() const { return core::PathOrigin{dir_.path().string()}; }
  fs::path hub() const { return dir_ / "hub"; }

  SnapshotListing listing(const std::string& repo) {
    return runtime_.block_on(list_origin_snapshots(origin(), repo));
  }

  util::Runtime runtime_{1};
  TempDir dir_;
};

TEST_F(PathOrigin, ProbeTellsMissingFromUnreadable) {
  const fs::path missing = dir_ / "missing";
  EXPECT_EQ(runtime_.block_on(probe_shared_origin(core::PathOrigin{missing.string()})),
            std::unexpected("shared origin not mounted at " + missing.string()));

  // A regular file exists but cannot be opened as a directory, so it must give the "not readable"
  // message with the system's reason, not the "not mounted" one.
  write_text(dir_ / "file", "x");
  EXPECT_EQ(runtime_.block_on(probe_shared_origin(core::PathOrigin{(dir_ / "file").string()})),
            std::unexpected("shared origin not readable: " + (dir_ / "file").string() +
                            " (Not a directory)"));

  // The directory itself is enough: no hub has been created in it yet.
  EXPECT_TRUE(runtime_.block_on(probe_shared_origin(origin())));
}

TEST_F(PathOrigin, ASnapshotIsNoneUntilRefsAndItsDirectoryExist) {
  EXPECT_EQ(listing("org/model"), kNone) << "no hub";

  const fs::path repo = write_hub_repo(hub(), "org/model", {{"a", "1"}});
  // Takes away the snapshot while refs still names its revision.
  fs::remove_all(repo / "snapshots" / kHubRevision);
  EXPECT_EQ(listing("org/model"), kNone) << "no snapshot directory";

  // The reverse state: the snapshot directory is back, and refs is what is lacking.
  fs::remove_all(repo / "refs");
  fs::create_directories(repo / "snapshots" / kHubRevision);
  EXPECT_EQ(listing("org/model"), kNone) << "no refs";
}

TEST_F(PathOrigin, ASnapshotListsItsFilesWithLinksFollowed) {
  const fs::path repo =
      write_hub_repo(hub(), "org/model", {{"config.json", "{}"}, {"sub/f", "1"}, {"x\\y", "22"}});
  const fs::path snapshot = repo / "snapshots" / kHubRevision;
  fs::create_directories(repo / "blobs");
  // Seven bytes, so model.bin must be listed with size 7, the size of the link's target, and not
  // 15, the length of the link text.
  write_text(repo / "blobs" / "abc", "weights");
  fs::create_symlink("../../blobs/abc", snapshot / "model.bin");
  // The target does not exist. The link is left out of the listing and does not make it fail.
  fs::create_symlink("../../blobs/gone", snapshot / "dangling");
  // The byte 0xff is not valid UTF-8, and the listing shows U+FFFD (ef bf bd) in its place. In the
  // same way the backslash in "x\y" comes back as a slash.
  write_text(snapshot / std::string("bad\xff", 4), "333");

  auto listed = listing("org/model");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_TRUE(*listed);
  EXPECT_EQ((*listed)->revision, kHubRevision);
  EXPECT_EQ(
      sorted((*listed)->files),
      (OriginFiles{
          {"bad\xef\xbf\xbd", 3}, {"config.json", 2}, {"model.bin", 7}, {"sub/f", 1}, {"x/y", 2}}));
}

// Links back up the tree once made the walk list every file again at each level until the
// kernel's link limit, and two such links made it exponential.
TEST_F(PathOrigin, LinksUpTheTreeEndTheWalkAndTwoLinksToOneDirectoryListItTwice) {
  const fs::path repo = write_hub_repo(hub(), "org/model", {{"f", "1"}, {"sub/g", "22"}});
  const fs::path snapshot = repo / "snapshots" / kHubRevision;
  // Relative to the snapshot, ".." is the snapshots directory, an ancestor of where the walk
  // starts. Nothing below up1 or up2 may be listed.
  fs::create_symlink("..", snapshot / "up1");
  fs::create_symlink("..", snapshot / "up2");
  // Leads from sub back to the snapshot, and "here" leads to sub itself; both are directories the
  // walk is already inside.
  fs::create_symlink("..", snapshot / "sub" / "back");
  fs::create_symlink(".", snapshot / "sub" / "here");
  fs::create_directories(repo / "blobs");
  write_text(repo / "blobs" / "b", "333");
  // l1 and l2 share a target that is not an ancestor of either. Skipping any directory seen before
  // would lose l2/b, so the walk may only refuse directories on its current path.
  fs::create_symlink("../../blobs", snapshot / "l1");
  fs::create_symlink("../../blobs", snapshot / "l2");

  auto listed = listing("org/model");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_TRUE(*listed);
  EXPECT_EQ(sorted((*listed)->files),
            (OriginFiles{{"f", 1}, {"l1/b", 3}, {"l2/b", 3}, {"sub/g", 2}}));
}

TEST_F(PathOrigin, SnapshotFilesArePathsBelowTheRoot) {
  fs::create_directories(dir_ / "root" / "dir");
  write_text(dir_ / "root" / "dir" / "f", "1");
  OriginFiles files;
  // The first path is the root that names are relative to, the second is where the walk starts:
  // hence "dir/f" and not "f".
  ASSERT_TRUE(list_local_snapshot_files(dir_ / "root", dir_ / "root" / "dir", files));
  EXPECT_EQ(files, (OriginFiles{{"dir/f", 1}}));

  // Emptied here so that the last check proves neither failing call left an entry behind.
  files.clear();
  auto outside = list_local_snapshot_files(dir_ / "root" / "dir", dir_ / "root", files);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(),
            (dir_ / "root").string() + " is not below " + (dir_ / "root" / "dir").string());

  auto missing = list_local_snapshot_files(dir_ / "root", dir_ / "root" / "nothing", files);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (dir_ / "root" / "nothing").string() + ": No such file or directory");
  EXPECT_TRUE(files.empty());
}

TEST_F(PathOrigin, ModelsOfTheHubInNameOrderUpToTheLimit) {
  // Written before org/a, so that creation order differs from the expected name order.
  write_hub_repo(hub(), "org/b", {{"w", "12345"}});
  write_hub_repo(hub(), "org/a", {{"w", "123"}});
  const fs::path no_snapshot = write_hub_repo(hub(), "org/c", {{"w", "1"}});
  fs::remove_all(no_snapshot / "snapshots");
  write_hub_repo(hub(), "org/d", {{"w", "1"}}, "not-a-revision");
  fs::create_directories(hub() / "other");
  // Has the repository prefix but is a plain file. list_hub_repos goes by name and returns it,
  // leaves out "other", and list_origin_models later drops it.
  write_text(hub() / "models--file", "x");
  const PrivateModelMetadata good = testing::write_private_repo(hub(), "vlmr/good", {{"w", "1"}});
  const fs::path bad = hub() / hub_repo_dir_name("vlmr/bad");
  testing::write_private_repo(hub(), "vlmr/bad", {{"w", "1"}});
  // Without its metadata record a vlmr repository is no longer listed as a model, although its
  // snapshot remains.
  fs::remove(bad / kPrivateMetadataFile);

  std::vector<std::string> repos = list_hub_repos(hub());
  std::ranges::sort(repos);
  EXPECT_EQ(repos, (std::vector<std::string>{"models--file", "models--org--a", "models--org--b",
                                             "models--org--c", "models--org--d",
                                             "models--vlmr--bad", "models--vlmr--good"}));
  EXPECT_TRUE(list_hub_repos(dir_ / "missing").empty());

  auto models = runtime_.block_on(list_origin_models(origin(), 10));
  ASSERT_TRUE(models) << models.error();
  ASSERT_EQ(models->size(), 3u);
  // A model's size includes the text of its refs entry as well as its files: for org/a that is the
  // revision's length plus 3 bytes of "w".
  const std::uint64_t refs = kHubRevision.size();
  EXPECT_EQ((*models)[0].hf_repo, "org/a");
  EXPECT_EQ((*models)[0].revision, kHubRevision);
  EXPECT_EQ((*models)[0].size_bytes, refs + 3);
  EXPECT_FALSE((*models)[0].private_metadata);
  EXPECT_EQ((*models)[1].hf_repo, "org/b");
  EXPECT_EQ((*models)[1].size_bytes, refs + 5);
  EXPECT_EQ((*models)[2].hf_repo, "vlmr/good");
  EXPECT_EQ((*models)[2].revision, good.manifest.root_sha256);
  EXPECT_EQ((*models)[2].private_metadata, private_metadata_value(good));
  // 64 characters of root hash, one byte of "w", and the metadata record itself.
  EXPECT_EQ((*models)[2].size_bytes,
            64 + 1 + fs::file_size(hub() / hub_repo_dir_name("vlmr/good") / kPrivateMetadataFile));

  // The limit cuts after ordering by name, so org/a and org/b remain and vlmr/good falls away.
  auto two = runtime_.block_on(list_origin_models(origin(), 2));
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].hf_repo, "org/b");

  // An origin that does not exist gives an empty list here, whereas probe_shared_origin reports it
  // as an error.
  auto none = runtime_.block_on(list_origin_models(core::PathOrigin{(dir_ / "x").string()}, 10));
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace velmora::cache

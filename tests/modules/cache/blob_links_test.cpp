/*
 * Checks how blobs of a cached repository are deleted once the snapshot links to them are gone.
 * The tests build a repository on disk, open a SnapshotEntryRemoval on it, remove entries one at a
 * time and then sweep. Removing an entry leaves its blob in place; the sweep searches the
 * remaining links and deletes a blob only if none leads to it. The same removal object has to
 * serve both steps, since the sweep acts on blobs that its removed entries led to. Two further
 * tests cover the depth limit of the link search and the pruning of empty folders.
 */
#include "modules/cache/blob_links.hpp"

#include <fcntl.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "util/fs.hpp"

namespace velmora::cache {
namespace {

namespace fs = std::filesystem;

// A repository folder with blobs/ and snapshots/, written by the test entry by entry.
struct BlobLinksRepo {
  testing::TempDir temp;
  // Initialised from temp, so temp must stay declared first. The path is canonical so that
  // absolute link targets built from it contain no links of their own.
  fs::path repo = fs::canonical(temp.path()) / "models--org--m";

  void blob(const std::string& name, const std::string& content) const {
    fs::create_directories((repo / "blobs" / name).parent_path());
    testing::write_text(repo / "blobs" / name, content);
  }
  // snapshots/<entry> linking to `target` (relative to the link unless absolute).
  void link(const std::string& entry, const fs::path& target) const {
    fs::create_directories((repo / "snapshots" / entry).parent_path());
    fs::create_symlink(target, repo / "snapshots" / entry);
  }
  // Looks at the entry itself, so a link whose target is gone still counts as present.
  bool has(const std::string& below_repo) const {
    return fs::exists(fs::symlink_status(repo / below_repo));
  }

  SnapshotEntryRemoval open() const {
    auto opened = SnapshotEntryRemoval::open(repo);
    EXPECT_TRUE(opened) << opened.error().to_string();
    return std::move(*opened);
  }
  // Removes snapshots/<entry> through `removal`.
  void remove(SnapshotEntryRemoval& removal, const std::string& entry) const {
    const fs::path relative(entry);
    const fs::path folder = relative.parent_path();
    // Owns the opened folder until remove_entry has returned; dir_fd only borrows from it. For an
    // entry directly in snapshots/, such as "top.gguf", it stays empty and the removal's own
    // descriptor is used.
    util::UniqueFd below;
    int dir_fd = removal.snapshots_fd();
    if (!folder.empty()) {
      auto opened = util::open_directory_below(removal.snapshots_fd(), folder, repo / "snapshots");
      ASSERT_TRUE(opened) << opened.error().to_string();
      below = std::move(*opened);
      dir_fd = below.get();
    }
    auto removed = removal.remove_entry(dir_fd, folder, relative.filename().native());
    ASSERT_TRUE(removed) << removed.error().to_string();
  }
  void sweep(SnapshotEntryRemoval& removal) const {
    auto swept = removal.remove_unreferenced_blobs();
    ASSERT_TRUE(swept) << swept.error().text << swept.error().path;
  }
};

TEST(BlobLinks, ABlobGoesWithItsLastLinkInAnySnapshot) {
  BlobLinksRepo r;
  r.blob("shared", "weights");
  r.blob("config", "{}");
  r.blob("nested/deep", "nested");
  r.link("a/one.gguf", "../../blobs/shared");
  r.link("a/two.gguf", "../../blobs/shared");
  r.link("a/config.json", "../../blobs/config");
  r.link("b/config.json", r.repo / "blobs" / "config");  // absolute, as some tools write them
  // This link lies one folder deeper than the others, so it needs three steps up to reach the
  // repository: sub, a, snapshots.
  r.link("a/sub/deep.bin", "../../../blobs/nested/deep");
  SnapshotEntryRemoval removal = r.open();

  r.remove(removal, "a/one.gguf");
  r.sweep(removal);
  EXPECT_TRUE(r.has("blobs/shared"));  // a/two.gguf still leads there
  // The earlier sweep spared this blob, so removing its second link has to make it a candidate
  // again for the next sweep.
  r.remove(removal, "a/two.gguf");
  r.remove(removal, "a/config.json");
  r.sweep(removal);
  EXPECT_FALSE(r.has("blobs/shared"));
  EXPECT_TRUE(r.has("blobs/config"));  // b/config.json still leads there
  r.remove(removal, "b/config.json");
  r.remove(removal, "a/sub/deep.bin");
  r.sweep(removal);
  EXPECT_FALSE(r.has("blobs/config"));
  EXPECT_FALSE(r.has("blobs/nested"));  // left empty by its last blob
  // All three blobs are gone by now, so this shows that the emptied blobs/ folder itself is kept.
  EXPECT_TRUE(r.has("blobs"));

  // A plain file and a link that leads nowhere go without touching blobs/.
  testing::write_text(r.repo / "snapshots" / "a" / "README", "x");
  r.link("a/dangling", "../../blobs/none");
  // No link ever led to this blob. It must survive, because a sweep does not collect every
  // unlinked file, only those that removed entries pointed to.
  r.blob("other", "other");
  r.remove(removal, "a/README");
  r.remove(removal, "a/dangling");
  r.sweep(removal);
  EXPECT_TRUE(r.has("blobs/other"));
  EXPECT_FALSE(r.has("snapshots/a/README"));
}

TEST(BlobLinks, ABlobStaysWhenItCannotBeKnownUnreferenced) {
  struct StayCase {
    std::string name;
    std::function<void(const BlobLinksRepo&)> change;  // after the links' removal
    std::vector<std::string> kept;                     // below the repository
  };
  const std::vector<StayCase> cases = {
      // Another file in its place is not the content the link led to.
      {"replaced",
       [](const BlobLinksRepo& r) {
         // Moving the old file aside instead of deleting it keeps its inode in use, so the new
         // file at the same path is sure to have a different one.
         fs::rename(r.repo / "blobs" / "w", r.repo / "w.old");
         r.blob("w", "new content");
       },
       {"blobs/w"}},
      // What lies behind a directory link was not searched.
      {"directory link",
       [](const BlobLinksRepo& r) { r.link("b/dir", "../../blobs"); },
       {"blobs/w", "blobs/in/x"}},
      // A folder of blobs/ swapped for a link is not entered.
      {"folder swapped for a link",
       [](const BlobLinksRepo& r) {
         // After the swap blobs/in/x still resolves to the same file through the link, so a sweep
         // working by path alone would delete elsewhere/x.
         fs::rename(r.repo / "blobs" / "in", r.repo / "elsewhere");
         fs::create_directory_symlink(r.repo / "elsewhere", r.repo / "blobs" / "in");
       },
       {"elsewhere/x"}},
  };
  for (const StayCase& c : cases) {
    SCOPED_TRACE(c.name);
    BlobLinksRepo r;
    r.blob("w", "weights");
    r.blob("in/x", "inner");
    r.link("a/w.gguf", "../../blobs/w");
    r.link("a/x.gguf", "../../blobs/in/x");
    SnapshotEntryRemoval removal = r.open();
    // Both blobs lose their only link here, so without the change that follows nothing would speak
    // for keeping them.
    r.remove(removal, "a/w.gguf");
    r.remove(removal, "a/x.gguf");
    c.change(r);
    r.sweep(removal);
    for (const std::string& kept : c.kept) EXPECT_TRUE(r.has(kept)) << kept;
  }
}

TEST(BlobLinks, SnapshotTreesAreSearchedSixteenLevelsDeep) {
  BlobLinksRepo r;
  r.blob("w", "weights");
  // "rev" is level 1 and the loop adds d2 to d16, which makes sixteen folders below snapshots/.
  std::string sixteen = "rev";
  for (int level = 2; level <= 16; ++level) sixteen += "/d" + std::to_string(level);
  fs::create_directories(r.repo / "snapshots" / sixteen);
  r.link(sixteen + "/w.gguf",
         (r.repo / "blobs" / "w").lexically_relative(r.repo / "snapshots" / sixteen));
  SnapshotEntryRemoval removal = r.open();
  auto found = snapshot_link_targets(removal.snapshots_fd());
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->files.size(), 1u);

  r.link("top.gguf", "../blobs/w");
  // Even an empty folder at level 17 fails the search, since the limit applies to folders and not
  // just to the links found in them.
  fs::create_directories(r.repo / "snapshots" / sixteen / "d17");
  auto too_deep = snapshot_link_targets(removal.snapshots_fd());
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), "snapshot tree exceeds the maximum depth of 16");
  // The sweep keeps the blob and says why.
  r.remove(removal, "top.gguf");
  // Deleted behind the removal's back, so no link to the blob is left at all. The sweep must still
  // keep it, because a search that was cut short cannot prove that.
  fs::remove(r.repo / "snapshots" / sixteen / "w.gguf");
  auto swept = removal.remove_unreferenced_blobs();
  ASSERT_FALSE(swept);
  EXPECT_EQ(swept.error().kind, BlobSweepError::Kind::kReferences);
  EXPECT_EQ(swept.error().text, "snapshot tree exceeds the maximum depth of 16");
  EXPECT_TRUE(r.has("blobs/w"));
}

TEST(BlobLinks, EmptyFoldersArePrunedUpToTheBaseOnly) {
  testing::TempDir temp;
  const fs::path base = fs::canonical(temp.path());
  fs::create_directories(base / "a" / "b" / "c");
  testing::write_text(base / "a" / "keep", "x");
  const util::UniqueFd base_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The folder is given relative to the descriptor; base supplies the full path for errors. c and
  // b are empty and go, while a stays because of its file.
  ASSERT_TRUE(prune_empty_folders_below(base_fd.get(), "a/b/c", base));
  EXPECT_FALSE(fs::exists(base / "a" / "b"));
  EXPECT_TRUE(fs::exists(base / "a" / "keep"));

  fs::remove(base / "a" / "keep");
  ASSERT_TRUE(prune_empty_folders_below(base_fd.get(), "a/b/c", base));  // c and b already gone
  EXPECT_FALSE(fs::exists(base / "a"));
  EXPECT_TRUE(fs::exists(base));

  // A link in the place of a folder is neither entered nor removed.
  fs::create_directories(base / "real" / "x");
  fs::create_directory_symlink(base / "real", base / "l");
  // real/x is empty, so following the link would have removed it. The error names the link, not
  // the full path asked for.
  auto through_link = prune_empty_folders_below(base_fd.get(), "l/x", base);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().path, base / "l");
  EXPECT_EQ(through_link.error().code, std::errc::too_many_symbolic_link_levels);
  EXPECT_TRUE(fs::exists(base / "real" / "x"));
  // As the last part of the path the link is reported with a different code than when it stands on
  // the way.
  auto link_itself = prune_empty_folders_below(base_fd.get(), "l", base);
  ASSERT_FALSE(link_itself);
  EXPECT_EQ(link_itself.error().code, std::errc::not_a_directory);
  EXPECT_TRUE(fs::is_symlink(base / "l"));
}

}  // namespace
}  // namespace velmora::cache

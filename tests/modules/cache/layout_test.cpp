/*
 * Builds small hub directory trees in temporary directories and checks what the layout functions
 * report about them. The name checks are pure string work: repository id to directory name and
 * back, shard name to model name, and path form. The others read the disk: a ref under refs gives
 * the revision, the revision names a directory under snapshots, and files there may be links into
 * blobs. The two size walks differ on links, which one skips and the other follows.
 */
#include "modules/cache/layout.hpp"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace velmora::cache {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// The letter a is a hexadecimal digit, so this passes as a revision; it serves both as ref text
// and as a snapshot directory name.
const std::string kRev40(40, 'a');

TEST(HubNames, RepositoryDirectoryNamesAndTheirInverse) {
  EXPECT_EQ(hub_subdir("/c"), fs::path("/c/hub"));
  EXPECT_EQ(hub_repo_dir_name("org/name"), "models--org--name");
  struct Case {
    std::string name;
    std::optional<std::string> id;
  };
  // The prefix is matched with its case, and each "--" after it turns into "/", so
  // "models--a--b--c" gives "a/b/c". A bare prefix leaves an empty id and is refused.
  const Case cases[] = {
      {"models--org--name", "org/name"},
      {"models--a--b--c", "a/b/c"},
      {"models--solo", "solo"},
      {"models--", std::nullopt},
      {"Models--org--name", std::nullopt},
      {"datasets--org--name", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(repo_id_from_hub_dir(c.name), c.id) << c.name;
}

TEST(MainRevision, RefChoiceAndRevisionForm) {
  struct Case {
    std::string name;
    // Each pair is a file name under refs and the exact text written to it.
    std::vector<std::pair<std::string, std::string>> refs;
    std::optional<std::string> expected;
  };
  const std::string rev64(64, 'F');
  // "main" wins when it holds a revision; otherwise the first name in byte order does, so "Beta"
  // (B is 0x42) comes before "zeta" (z is 0x7a). Surrounding whitespace is dropped from the text,
  // but it does not count towards the length: eight digits and 32 spaces make 40 characters and
  // are still refused. A dot sorts before any letter, so ".main.vlmr-publish" would beat "dev" if
  // dot names were not passed over.
  const std::vector<Case> cases = {
      {"main", {{"main", kRev40 + "\n"}, {"dev", std::string(40, 'b')}}, kRev40},
      {"only dev", {{"dev", " " + kRev40 + "\n"}}, kRev40},
      {"first in byte order", {{"zeta", std::string(40, 'c')}, {"Beta", kRev40}}, kRev40},
      {"64 upper-case digits", {{"main", rev64}}, rev64},
      {"39 digits", {{"main", std::string(39, 'a')}}, std::nullopt},
      {"8 digits padded to 40", {{"main", "abcdef12" + std::string(32, ' ')}}, std::nullopt},
      {"not hexadecimal", {{"main", std::string(39, 'a') + "g"}}, std::nullopt},
      {"empty refs", {}, std::nullopt},
      // The next refs/main of a publication cut before its rename is not a ref.
      {"only a writer's temporary ref", {{".main.vlmr-publish", kRev40}}, std::nullopt},
      {"a dot name before dev",
       {{".main.vlmr-publish", kRev40}, {"dev", std::string(40, 'b')}},
       std::string(40, 'b')},
  };
  for (const Case& c : cases) {
    // A new directory for each case keeps the refs of one case from being found by the next.
    TempDir repo;
    fs::create_directories(repo / "refs");
    for (const auto& [name, text] : c.refs) write_text(repo / "refs" / name, text);
    EXPECT_EQ(read_main_revision(repo.path()), c.expected) << c.name;
  }

  TempDir none;
  EXPECT_EQ(read_main_revision(none.path()), std::nullopt);
  // The file holds a well-formed revision, so a reader that took refs itself for a ref would
  // return it.
  write_text(none / "refs", kRev40);
  EXPECT_EQ(read_main_revision(none.path()), std::nullopt) << "refs as a file";
  TempDir dir_ref;
  fs::create_directories(dir_ref / "refs" / "main");
  EXPECT_EQ(read_main_revision(dir_ref.path()), std::nullopt) << "main as a directory";
}

TEST(Snapshots, MainSnapshotFileSizesAndMissingFiles) {
  TempDir hub;
  const fs::path repo = hub / "models--org--name";
  EXPECT_FALSE(has_main_snapshot(repo));
  fs::create_directories(repo / "refs");
  write_text(repo / "refs" / "main", kRev40);
  // The ref alone is not enough: the snapshot directory it names must exist too. Once that
  // directory is made the answer turns true, although it holds no files yet.
  EXPECT_FALSE(has_main_snapshot(repo));
  fs::create_directories(repo / "blobs");
  fs::create_directories(repo / "snapshots" / kRev40 / "sub");
  EXPECT_TRUE(has_main_snapshot(repo));

  write_text(repo / "blobs" / "b1", "123456");
  // The target is resolved from the link's own directory, so two steps up from
  // snapshots/<revision> reach the repository and its blobs.
  fs::create_symlink("../../blobs/b1", repo / "snapshots" / kRev40 / "model.safetensors");
  write_text(repo / "snapshots" / kRev40 / "sub" / "x.json", "{}");
  fs::create_symlink("../../blobs/gone", repo / "snapshots" / kRev40 / "dangling");
  // The size is the blob's 6 bytes, not the 14 characters of the link's target text.
  EXPECT_EQ(snapshot_file_size(repo, kRev40, "model.safetensors"), 6u);
  EXPECT_EQ(snapshot_file_size(repo, kRev40, "sub/x.json"), 2u);
  EXPECT_EQ(snapshot_file_size(repo, kRev40, "dangling"), std::nullopt);
  EXPECT_EQ(snapshot_file_size(repo, kRev40, "absent"), std::nullopt);

  // The file sub/x.json is planned twice: 3 bytes differs from the 2 on disk and is reported,
  // while the entry for 2 matches and is not. A planned size of 0 does not excuse an absent or
  // dangling file. The result keeps the order of the plan.
  const std::vector<PlannedFile> plan = {{"model.safetensors", 6},
                                         {"sub/x.json", 3},
                                         {"absent", 0},
                                         {"dangling", 0},
                                         {"sub/x.json", 2}};
  EXPECT_EQ(missing_snapshot_files(repo, kRev40, plan),
            (std::vector<PlannedFile>{{"sub/x.json", 3}, {"absent", 0}, {"dangling", 0}}));
}

TEST(GgufShards, ShardsNameTheirWholeModel) {
  struct Case {
    std::string name;
    std::string expected;
  };
  // Only a full match, with five digits on both sides of "-of-" and a gguf extension in either
  // case, is shortened and lower-cased. Anything else comes back untouched, which is why
  // "Llama.GGUF" keeps its capitals while "Llama-00002-of-00004.GGUF" becomes "llama.gguf".
  const Case cases[] = {
      {"Llama-00002-of-00004.GGUF", "llama.gguf"},
      {"m-00001-of-00001.gguf", "m.gguf"},
      {"-00001-of-00003.gguf", ".gguf"},
      {"llama.gguf", "llama.gguf"},
      {"Llama.GGUF", "Llama.GGUF"},
      {"Llama-0002-of-00004.GGUF", "Llama-0002-of-00004.GGUF"},
      {"Llama-00002_of-00004.gguf", "Llama-00002_of-00004.gguf"},
      {"Llama-0000a-of-00004.gguf", "Llama-0000a-of-00004.gguf"},
      {"Notes-00001-of-00002.txt", "Notes-00001-of-00002.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(split_gguf_shard_name(c.name), c.expected) << c.name;
}

TEST(CanonicalRelativePath, OnlyPlainRelativeComponentsPass) {
  const std::string error =
      "invalid weights manifest file path: expected a canonical relative path";
  // The last entry needs its explicit length of 3: built from the literal alone, the string would
  // end at the NUL and become "a", which is accepted.
  const std::string refused[] = {"",      "/a",   "a//b", "a/", ".",   "..",
                                 "a/./b", "a/..", "a\\b", "\\", "./a", std::string("a\0b", 3)};
  for (const std::string& path : refused) {
    auto checked = check_canonical_relative_path(path, "weights manifest file path");
    ASSERT_FALSE(checked) << path;
    EXPECT_EQ(checked.error(), error) << path;
  }
  // Dots are refused only when they make up a whole "." or ".." component, so "..a", "b." and
  // ".hidden" pass, as do spaces.
  for (const std::string path : {"a/b.safetensors", "a", "..a/b.", "a/.hidden", "a b/c"}) {
    EXPECT_TRUE(check_canonical_relative_path(path, "path")) << path;
  }
  // The caller's words name what was refused.
  EXPECT_EQ(check_canonical_relative_path("/", "published model file path").error(),
            "invalid published model file path: expected a canonical relative path");
}

TEST(DirectorySizes, TreeWalkStopsSixLevelsDownAndSkipsLinks) {
  TempDir dir;
  fs::path deep = dir.path();
  // The file at level n holds 2^n bytes, so the total shows exactly which levels were counted.
  for (int level = 0; level <= 7; ++level) {
    write_text(deep / "f", std::string(std::size_t{1} << level, 'x'));
    deep /= "d";
    fs::create_directory(deep);
  }
  // This file lies in the walked directory and counts once as a regular file; following file-link
  // would add another 1000.
  write_text(dir / "outside", std::string(1000, 'x'));
  fs::create_symlink(dir / "outside", dir / "file-link");
  fs::create_directory_symlink(dir / "d", dir / "dir-link");
  // Levels 0 to 6 hold 1 + 2 + ... + 64 bytes; level 7 is beyond the walk.
  EXPECT_EQ(dir_tree_bytes(dir.path()), 1000u + 127u);
  // The second argument is the level the walk starts at. Starting at 6 leaves room for the top
  // directory's own files only, 1000 + 1 bytes, and starting at 7 is already past the limit.
  EXPECT_EQ(dir_tree_bytes(dir.path(), 6), 1000u + 1u);
  EXPECT_EQ(dir_tree_bytes(dir.path(), 7), 0u);
  EXPECT_EQ(dir_tree_bytes(dir / "absent"), 0u);
}

TEST(DirectorySizes, UsageFollowsLinksAndEndsOnCycles) {
  TempDir dir;
  fs::create_directories(dir / "a" / "b");
  write_text(dir / "a" / "one", "1");
  write_text(dir / "a" / "b" / "two", "22");
  // This lies outside the measured directory "a", so its 4 bytes can only be reached through
  // file-link.
  write_text(dir / "elsewhere", "4444");
  fs::create_symlink(dir / "elsewhere", dir / "a" / "b" / "file-link");
  fs::create_symlink(dir / "gone", dir / "a" / "dangling");
  // Links to its own ancestors, and a pair of links to each other.
  fs::create_directory_symlink(dir / "a", dir / "a" / "b" / "up");
  fs::create_directory_symlink("..", dir / "a" / "b" / "parent");
  // Neither of these two links ever resolves to a file, so they must add nothing and must not stop
  // the walk.
  fs::create_symlink(dir / "a" / "loop2", dir / "a" / "loop1");
  fs::create_symlink(dir / "a" / "loop1", dir / "a" / "loop2");

  // Both up and parent lead back to "a", yet its files count once: 1 for one, 2 for two and 4 for
  // the linked file.
  EXPECT_EQ(dir_usage_bytes(dir / "a"), 1u + 2u + 4u);
  EXPECT_EQ(dir_usage_bytes(dir / "a" / "b" / "up"), 1u + 2u + 4u) << "the start through a link";
  EXPECT_EQ(dir_usage_bytes(dir / "absent"), 0u);
}

}  // namespace
}  // namespace velmora::cache

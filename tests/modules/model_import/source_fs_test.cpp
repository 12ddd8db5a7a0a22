/*
 * Checks two file system helpers against real temporary trees. Links of many shapes go through one
 * LinkResolver and through real_path: both must agree on success, error and final path, while the
 * resolver also returns the link's own text and the target's stat data. The directory listing is
 * checked for its order and for how it reports a folder it cannot open.
 */
#include "modules/model_import/source_fs.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace velmora::model_import {
namespace {

namespace fs = std::filesystem;

// The resolver must answer exactly what realpath(3) answers, for every shape a link can take.
TEST(LinkResolver, AgreesWithRealpath) {
  testing::TempDir temp;
  const fs::path dir = fs::canonical(temp.path());
  fs::create_directories(dir / "blobs" / "deep");
  fs::create_directories(dir / "snap" / "sub");
  testing::write_text(dir / "blobs" / "b1", "b1");
  testing::write_text(dir / "blobs" / "deep" / "b2", "b2");
  fs::create_directory_symlink("blobs", dir / "blobs-link");
  fs::create_symlink("b1", dir / "blobs" / "alias");

  struct Case {
    const char* name;  // under snap/sub
    std::string target;
  };
  // Targets are relative to snap/sub. "dots" climbs to snap, then to the root of the tree, enters
  // blobs and deep, steps back to blobs and ends at blobs/b1.
  const std::vector<Case> cases = {
      {"relative", "../../blobs/b1"},
      {"absolute", (dir / "blobs" / "b1").native()},
      {"through-dir-link", "../../blobs-link/deep/b2"},
      {"to-link", "../../blobs/alias"},
      {"dots", "./../.././blobs//deep/../b1"},
      {"to-dir", "../../blobs/deep"},
      {"to-dir-slash", "../../blobs/deep/"},
      {"file-slash", "../../blobs/b1/"},
      {"through-file", "../../blobs/b1/x"},
      {"dangling", "../../blobs/missing"},
      {"empty-parent", "../../../../../../../../../../.."},
      {"loop-a", "loop-b"},
      {"loop-b", "loop-a"},
      {"self", "self"},
      {"chain", "to-link"},
  };
  for (const Case& c : cases) fs::create_symlink(c.target, dir / "snap" / "sub" / c.name);

  LinkResolver resolver;
  for (const Case& c : cases) {
    const fs::path link = dir / "snap" / "sub" / c.name;
    auto expected = real_path(link);
    auto resolved = resolver.resolve(link);
    ASSERT_EQ(resolved.has_value(), expected.has_value()) << c.name;
    if (!expected) {
      EXPECT_EQ(resolved.error(), expected.error()) << c.name;
      continue;
    }
    EXPECT_EQ(resolved->path, *expected) << c.name;
    // The text is the link's first hop, unresolved: "chain" keeps "to-link" although its path ends
    // at blobs/b1.
    EXPECT_EQ(resolved->text, c.target) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(expected->c_str(), &st), 0);
    EXPECT_EQ(resolved->target.st_ino, st.st_ino) << c.name;
    EXPECT_EQ(resolved->target.st_mode, st.st_mode) << c.name;
  }
}

TEST(SortedEntryNames, ListsInByteOrderAndReportsTheOpen) {
  testing::TempDir temp;
  for (const char* name : {"b", "B", "a", "_x", "a.b"}) testing::write_text(temp / name, "");
  auto names = sorted_entry_names(temp.path());
  ASSERT_TRUE(names);
  // Byte order, not a locale's: B is 0x42, _ is 0x5F, a is 0x61, and "a" precedes "a.b" as its
  // prefix.
  EXPECT_EQ(*names, (std::vector<std::string>{"B", "_x", "a", "a.b", "b"}));
  auto missing = sorted_entry_names(temp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().opening);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace velmora::model_import

/*
 * Checks two helpers that have no state in common. One adds up the sizes of regular files below a
 * destination and returns an error, not a partial sum, when the tree cannot be listed or is too
 * deep. The other picks a unit by comparing its ids with a selected set.
 */
#include "modules/cache/measure.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace velmora::cache {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;

void write_bytes(const fs::path& path, std::size_t n) {
  std::ofstream(path) << std::string(n, 'x');
}

// `levels` directories nested below `root`, with a 3-byte file in the deepest.
void nest(const fs::path& root, int levels) {
  // With 16 levels the file's directory is root/d/d/... sixteen deep; with 0 the file would lie in
  // root itself.
  fs::path dir = root;
  for (int i = 0; i < levels; ++i) dir /= "d";
  fs::create_directories(dir);
  write_bytes(dir / "f", 3);
}

TEST(MeasureDestinationTree, SumsRegularFilesOnly) {
  TempDir tmp;
  const fs::path root = tmp / "dest";
  fs::create_directories(root);
  auto empty = measure_destination_tree(root, 0);
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(*empty, 0u);

  write_bytes(root / "a", 10);
  fs::create_directories(root / "sub" / "deeper");
  write_bytes(root / "sub" / "b", 5);
  write_bytes(root / "sub" / "deeper" / "c", 7);
  // This file lies outside the destination. Following either link would add its 1 MiB, and
  // link-to-dir would also lead back into the destination itself. The expected 22 is 10 + 5 + 7.
  write_bytes(tmp / "large", 1 << 20);
  fs::create_symlink(tmp / "large", root / "link-to-file");
  fs::create_directory_symlink(tmp.path(), root / "link-to-dir");
  auto sum = measure_destination_tree(root, 0);
  ASSERT_TRUE(sum.has_value()) << sum.error();
  EXPECT_EQ(*sum, 22u);
}

TEST(MeasureDestinationTree, DescendsSixteenLevelsAndNoFurther) {
  TempDir tmp;
  nest(tmp / "sixteen", 16);
  nest(tmp / "seventeen", 17);
  auto ok = measure_destination_tree(tmp / "sixteen", 0);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(*ok, 3u);
  auto deep = measure_destination_tree(tmp / "seventeen", 0);
  // One level too many fails the whole measurement, so a caller cannot mistake a cut-off sum for
  // the full size.
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "destination tree is too deep to verify");
}

TEST(MeasureDestinationTree, UnreadableDestinationNamesTheListing) {
  TempDir tmp;
  write_bytes(tmp / "file", 1);
  // A regular file as the destination is an error too, not a tree of 1 byte.
  const std::pair<fs::path, std::string> cases[] = {
      {tmp / "missing", "read import destination: No such file or directory (os error 2)"},
      {tmp / "file", "read import destination: Not a directory (os error 20)"},
  };
  for (const auto& [path, text] : cases) {
    auto r = measure_destination_tree(path, 0);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error(), text);
  }
}

// The search accepts this local type, so it is generic over units and works on their unit_ids; the
// name lets the test tell which unit came back.
struct Unit {
  std::string name;
  std::vector<std::string> unit_ids;
};

TEST(FindSelectedUnit, ReturnsTheEarliestUnitHoldingASelectedId) {
  const std::vector<Unit> units = {
      {"first", {"a", "b"}},
      {"second", {"c", "d"}},
      {"third", {"e", "b"}},
  };
  struct Case {
    std::set<std::string, std::less<>> selected;
    std::optional<std::string> expected;
  };
  // The order of the units decides, not that of the ids: for d and b the first unit holds b and
  // wins over the second, which holds d. An id found in two units, such as b, also goes to the
  // earlier one. An empty selection matches nothing.
  const Case cases[] = {
      {{"d", "b"}, "first"}, {{"e", "d"}, "second"}, {{"e"}, "third"},
      {{"x"}, std::nullopt}, {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto found = find_selected_unit(units, c.selected);
    EXPECT_EQ(found ? std::optional(found->name) : std::nullopt, c.expected);
  }
}

}  // namespace
}  // namespace velmora::cache

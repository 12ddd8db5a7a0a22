/*
 * Checks the small path and JSON helpers of staging: spotting model repositories in a folder,
 * listing cache candidates under a home directory, stepping through critical entries and comparing
 * paths. Each test builds its own input, on disk in a TempDir or in memory, and feeds it straight
 * to one helper.
 */
#include "modules/staging/utilities.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "util/json.hpp"

namespace velmora::staging {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;

void touch(const fs::path& path) { std::ofstream(path).put('x'); }

TEST(StagingUtilities, HubReposAreFoundByTheirFolderPrefix) {
  TempDir tmp;
  EXPECT_FALSE(dir_has_hub_repos(tmp / "missing"));
  EXPECT_FALSE(dir_has_hub_repos(tmp.path()));

  fs::create_directories(tmp / "other" / "datasets--org--set");
  fs::create_directories(tmp / "other" / "models");
  fs::create_directories(tmp / "other" / "xmodels--org--name");
  // The leading byte 0xff is not valid UTF-8. Such a name must be passed over quietly, and the
  // prefix counts only at the very start.
  fs::create_directories(tmp / "other" /
                         "\xff"
                         "models--org--name");
  EXPECT_FALSE(dir_has_hub_repos(tmp / "other"));

  fs::create_directories(tmp / "hub" / "datasets--org--set");
  fs::create_directories(tmp / "hub" / "models--org--name");
  EXPECT_TRUE(dir_has_hub_repos(tmp / "hub"));

  touch(tmp / "file");
  EXPECT_FALSE(dir_has_hub_repos(tmp / "file"));
}

TEST(StagingUtilities, HomeCandidatesAreTheEntriesCachesUpToSixtyFour) {
  TempDir tmp;
  EXPECT_TRUE(home_hub_candidates(tmp / "missing").empty());

  fs::create_directories(tmp / "few" / "alice");
  fs::create_directories(tmp / "few" / "bob");
  // A plain file yields a candidate as well: entries are not filtered by type, nor by whether the
  // cache folder below them exists.
  touch(tmp / "few" / "notes");
  const std::vector<fs::path> few = home_hub_candidates(tmp / "few");
  // Directory order is unspecified, so the results are compared as sets.
  const std::set<fs::path> got(few.begin(), few.end());
  const std::set<fs::path> want = {tmp / "few" / "alice" / ".cache/huggingface",
                                   tmp / "few" / "bob" / ".cache/huggingface",
                                   tmp / "few" / "notes" / ".cache/huggingface"};
  EXPECT_EQ(got, want);

  // Seventy entries exceed the limit. Which ones are kept depends on directory order, so the
  // checks below look only at their number and shape.
  for (int i = 0; i < 70; ++i) fs::create_directories(tmp / "many" / ("user" + std::to_string(i)));
  const std::vector<fs::path> many = home_hub_candidates(tmp / "many");
  EXPECT_EQ(many.size(), kMaxHomeHubCandidates);
  for (const fs::path& p : many) {
    EXPECT_EQ(p.parent_path().parent_path().parent_path(), tmp / "many") << p;
    EXPECT_EQ(p.filename(), "huggingface");
  }
}

TEST(StagingUtilities, CriticalEntriesAreThoseMarkedWithJsonTrue) {
  auto items = json::parse(R"([
    {"id": 0, "critical": false}, {"id": 1}, {"id": 2, "critical": "true"},
    {"id": 3, "critical": true}, 5, null, {"id": 4, "critical": 1},
    {"id": 5, "critical": [true]}, {"id": 6, "critical": true}])");
  ASSERT_TRUE(items.has_value());
  const json::Value::Array& array = *items->if_array();
  // The cursor carries the position from one call to the next. It finds ids 3 and 6, ends at 9,
  // the array's size, and a further call then finds nothing.
  std::size_t cursor = 0;
  std::vector<std::uint64_t> ids;
  while (auto entry = next_critical_entry(array, cursor))
    ids.push_back(*entry->find("id")->as_u64());
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{3, 6}));
  EXPECT_EQ(cursor, array.size());
  EXPECT_FALSE(next_critical_entry(array, cursor).has_value());
}

TEST(StagingUtilities, PathsCompareComponentByComponent) {
  const std::vector<fs::path> list = {"/var/lib/models", "relative/cache", "/root/.cache/hf"};
  struct Case {
    const char* path;
    bool found;
  };
  // Repeated slashes, a trailing slash and "." make no difference, but ".." is not resolved,
  // letter case counts, and neither a parent nor a child of a listed path matches.
  const Case cases[] = {
      {"/var/lib/models", true},       {"/var//lib///models", true}, {"/var/lib/models/", true},
      {"/var/./lib/models", true},     {"relative/cache", true},     {"relative//cache/", true},
      {"/relative/cache", false},      {"/var/lib", false},          {"/var/lib/models/x", false},
      {"/var/lib/x/../models", false}, {"/root/.cache/hf", true},    {"/Var/lib/models", false},
  };
  for (const Case& c : cases) EXPECT_EQ(contains_path(list, c.path), c.found) << c.path;
  EXPECT_FALSE(contains_path({}, "/var/lib/models"));
}

}  // namespace
}  // namespace velmora::staging

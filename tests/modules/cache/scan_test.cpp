/*
 * Checks how model caches already present on a machine are found: cache_scan_candidates builds the
 * ordered list of places to look, and scan_model_caches turns such a list into records. The
 * fixture builds folder trees below a temporary directory and passes them to the scan as
 * candidates, together with a root set whose folders must stay out of the result. The first test
 * covers the candidate list alone; the others cover what is reported, what a path policy keeps out
 * and where the result is cut off.
 */
#include "modules/cache/scan.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "modules/cache/layout.hpp"
#include "modules/host/policy.hpp"
#include "support/hub_repos.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"

namespace velmora::cache {
namespace {

namespace fs = std::filesystem;
using model_import::BrowseVerdict;
using model_import::PolicyDecision;

constexpr std::uint64_t kScanGiB = 1ULL << 30;

class CacheScan : public ::testing::Test {
 protected:
  // A cache root whose hub holds the given repositories.
  fs::path cache_with(const std::string& name, std::vector<std::string> repos) {
    const fs::path root = dir_ / name;
    // Missing parents are created too, so a name such as "sys/cache" works, and an empty repos
    // list still leaves a root with a hub folder.
    fs::create_directories(hub_subdir(root));
    for (const std::string& repo : repos) {
      testing::write_hub_repo(hub_subdir(root), repo, {{"config.json", "{}"}});
    }
    return root;
  }

  // The node's own roots: a primary, a read-only extra root and a mounted shared origin, each
  // holding a repository so that only being known keeps them out.
  CacheRootSet node_roots() {
    CacheRootSet set;
    set.primary =
        CacheRoot{.host_path = cache_with("primary", {"org/p"}).string(), .primary = true};
    // The order matters to the tests: the extra root is looked up as roots[1], here and in the
    // candidate list.
    set.roots = {set.primary, CacheRoot{.host_path = cache_with("extra", {"org/e"}).string(),
                                        .read_only = true}};
    set.referenced_paths = {set.roots[1].host_path};
    set.shared_origin = core::PathOrigin{cache_with("origin", {"org/o"}).string()};
    return set;
  }

  std::vector<std::string> paths_of(const std::vector<CacheCandidate>& found) {
    std::vector<std::string> out;
    for (const CacheCandidate& c : found) out.push_back(c.path);
    return out;
  }

  testing::TempDir tmp_;
  // Resolved up front, so that expected paths can match the resolved ones even where the temporary
  // directory is reached through a link. It must stay below tmp_, because members are initialised
  // in the order they are declared.
  const fs::path dir_ = fs::canonical(tmp_.path());
};

TEST_F(CacheScan, CandidatesAreTheFixedPlacesTheHomesAndThenTheEnvironment) {
  const fs::path home = dir_ / "home";
  // Six more homes than the limit of 64, so the cut is really exercised.
  for (int i = 0; i < 70; ++i) fs::create_directories(home / fmt::format("user{}", i));
  const std::map<std::string, std::string> env = {{"HF_HOME", ""},
                                                  {"HF_HUB_CACHE", "/data/hf/hub"}};
  CacheScanCandidates places{.fixed = {"/a", "/b"}, .home = home, .env = [&](const char* name) {
                               auto it = env.find(name);
                               return it == env.end() ? std::nullopt
                                                      : std::optional<std::string>(it->second);
                             }};

  std::vector<fs::path> candidates = cache_scan_candidates(places);
  // Two fixed places, 64 of the 70 homes and HF_HUB_CACHE make 67.
  ASSERT_EQ(candidates.size(), 2u + 64u + 1u)
      << "64 homes at most; an empty HF_HOME counts as unset";
  EXPECT_EQ(candidates[0], "/a");
  EXPECT_EQ(candidates[1], "/b");
  // Entries 2 to 65 are the homes. Directory iteration has no defined order, so the loop checks
  // the shape of each path, three levels below home, and not which users were kept.
  for (std::size_t i = 2; i < 66; ++i) {
    EXPECT_EQ(candidates[i].parent_path().parent_path().parent_path(), home) << candidates[i];
    EXPECT_EQ(candidates[i].filename(), "huggingface");
  }
  EXPECT_EQ(candidates.back(), "/data/hf/hub");

  // Without a readable home, the fixed places and both variables in order.
  places.home = dir_ / "no-home";
  const std::map<std::string, std::string> both = {{"HF_HOME", "/h"}, {"HF_HUB_CACHE", "/c"}};
  // at() throws for a name outside the table, so asking for a third variable would fail the test.
  places.env = [&](const char* name) { return std::optional<std::string>(both.at(name)); };
  EXPECT_EQ(cache_scan_candidates(places), (std::vector<fs::path>{"/a", "/b", "/h", "/c"}));
}

TEST_F(CacheScan, ReportsForeignCachesOnceAndNeverTheNodesOwnRoots) {
  const CacheRootSet roots = node_roots();
  const fs::path user = cache_with("user", {"org/a", "org/b"});
  // A hub named directly (as HF_HUB_CACHE does) stands for its parent.
  const fs::path named = cache_with("named", {"org/c"});
  // Setting the length to 1.5 GiB avoids writing that much data. resize_file needs an existing
  // file, hence the lambda that creates it first and returns its path.
  fs::resize_file(
      [&] {
        const fs::path big = hub_subdir(named) / "models--org--c" / "blobs" / "big";
        fs::create_directories(big.parent_path());
        testing::write_text(big, "");
        return big;
      }(),
      3 * kScanGiB / 2);
  const fs::path empty = cache_with("empty", {});
  // Markers share their repository's prefix, but they are files and count as none.
  testing::write_text(hub_subdir(user) / "models--org--a.vlmr.lock", "{}");
  testing::write_text(hub_subdir(user) / "models--org--b.vlmr.manifest.ok", "{}");
  testing::write_text(hub_subdir(empty) / "models--org--gone.vlmr.lock", "{}");
  // The link spells the primary differently, so comparing plain path text would not be enough to
  // leave it out.
  fs::create_symlink(roots.primary.host_path, dir_ / "primary-link");
  testing::write_text(dir_ / "file", "x");

  // The first five name the node's own roots, directly, through a link or by their hub. The next
  // three hold no cache to report. The last three are foreign, with "user" given both as root and
  // as hub, which must give a single record.
  const std::vector<fs::path> candidates = {
      roots.primary.host_path,
      dir_ / "primary-link",
      hub_subdir(roots.primary.host_path),
      roots.roots[1].host_path,
      std::get<core::PathOrigin>(*roots.shared_origin).host_path,
      dir_ / "missing",
      dir_ / "file",
      empty,
      user,
      hub_subdir(user),
      hub_subdir(named),
  };
  const std::vector<CacheCandidate> found = scan_model_caches(roots, candidates);
  ASSERT_EQ(paths_of(found), (std::vector<std::string>{user.string(), named.string()}));
  EXPECT_EQ(found[0].repo_count, 2u);
  EXPECT_TRUE(found[0].writable);
  EXPECT_EQ(found[0].owner_uid, ::geteuid());
  EXPECT_EQ(found[1].repo_count, 1u);
  // The small config.json disappears in the rounding to two decimals.
  EXPECT_EQ(found[1].total_gb, 1.5);
  EXPECT_EQ(json::dump_compact(json::to_json(found[1])),
            R"({"path":")" + named.string() +
                R"(","repoCount":1,"totalGb":1.5,"writable":true,"ownerUid":)" +
                std::to_string(::geteuid()) + "}");
  // Finding out whether the folder is writable must leave no probe file behind in somebody else's
  // cache.
  EXPECT_FALSE(fs::exists(named / ".vlmr-write-probe"));
}

TEST_F(CacheScan, OnlySelectableFoldersAndRootsAreReported) {
  const CacheRootSet roots = node_roots();
  // Stand-ins for system trees: "sys" is denied and "wide" only traversable.
  const fs::path sys = dir_ / "sys";
  const fs::path wide = dir_ / "wide";
  const PathPolicy policy = [&](const fs::path& path) {
    const std::string text = path.string();
    // The added slash limits the match to what lies below "sys"; a sibling named "system" would
    // not be denied.
    if (text == sys.string() || text.starts_with(sys.string() + "/")) {
      return PolicyDecision{"system", BrowseVerdict::kDenied};
    }
    // Only "wide" itself is matched. Its hub falls through to the ordinary policy, so the hub
    // passes when judged alone and the refusal has to come from the root it stands for.
    if (path == wide) return PolicyDecision{"deeper", BrowseVerdict::kTraversable};
    return model_import::browse_scope_policy(path);
  };
  const fs::path system_cache = cache_with("sys/cache", {"org/a"});
  fs::create_symlink(system_cache, dir_ / "into-sys");
  cache_with("wide", {"org/b"});
  const fs::path allowed = cache_with("allowed", {"org/c"});

  const std::vector<CacheCandidate> found = scan_model_caches(
      roots, {system_cache, dir_ / "into-sys", hub_subdir(wide), allowed}, policy);
  EXPECT_EQ(paths_of(found), (std::vector<std::string>{allowed.string()}))
      << "a link is judged where it leads; a hub is judged again as its root";

  // The real policy: a system tree is never even looked at.
  EXPECT_TRUE(scan_model_caches(roots, {"/etc", "/proc/self", "/"}).empty());
}

TEST_F(CacheScan, StopsAtThirtyTwoCaches) {
  const CacheRootSet roots = node_roots();
  std::vector<fs::path> candidates;
  // One more than the limit: c0 to c31 are kept in candidate order and c32 is dropped.
  for (int i = 0; i < 33; ++i) {
    candidates.push_back(cache_with(fmt::format("c{}", i), {"org/m"}));
  }
  const std::vector<CacheCandidate> found = scan_model_caches(roots, candidates);
  ASSERT_EQ(found.size(), 32u);
  EXPECT_EQ(found.back().path, candidates[31].string());
}

}  // namespace
}  // namespace velmora::cache

/*
 * Tests how the set of cache directories is worked out from a manifest, a saved local folder and
 * environment values. resolve_cache_roots turns these into an ordered list with one primary root,
 * plus the shared origin and policies; load_cache_roots does the same starting from files on disk.
 * The tests pass a CacheEnvironment explicitly and keep the default folder inside a temporary
 * directory, so that its presence shows whether a call created it. same_directory and
 * save_local_models_root are tested on their own as well.
 */
#include "modules/cache/roots.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/led/state.hpp"
#include "support/test_support.hpp"

namespace velmora::cache {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// Leaves out container path and budget, which tests set afterwards where they matter.
core::CacheDisk disk(std::string host, bool read_only, std::optional<std::string> label = {}) {
  return {.host_path = std::move(host), .label = std::move(label), .read_only = read_only};
}

class CacheRoots : public ::testing::Test {
 protected:
  // Names the default folder without creating it and leaves the other sources unset, so a test
  // adds just those it is about.
  CacheEnvironment env() const { return {.default_host_path = (dir_ / "default").string()}; }

  TempDir dir_;
};

TEST_F(CacheRoots, WithoutManifestOrEnvironmentTheCreatedDefaultIsTheOnlyPrimary) {
  // The arguments are manifest, saved local folder, whether to create the default folder, and
  // environment.
  const CacheRootSet set = resolve_cache_roots(std::nullopt, std::nullopt, true, env());

  const CacheRoot expected{.host_path = (dir_ / "default").string(),
                           .container_path = "/root/.cache/huggingface",
                           .label = "models-local",
                           .primary = true};
  EXPECT_EQ(set.roots, std::vector<CacheRoot>{expected});
  EXPECT_EQ(set.primary, expected);
  EXPECT_TRUE(fs::is_directory(dir_ / "default"));
  EXPECT_TRUE(set.referenced_paths.empty());
  EXPECT_FALSE(set.shared_origin);
  EXPECT_EQ(set.eviction, core::EvictionPolicy{});
  EXPECT_TRUE(set.shared_origin_inventory);
}

TEST_F(CacheRoots, TheFirstWritableDiskIsPrimaryElseTheDefaultIsAppended) {
  struct Case {
    std::string name;
    std::vector<core::CacheDisk> disks;
    std::vector<std::string> hosts;  // of every root, in order
    std::size_t primary;
    std::vector<std::string> referenced;
  };
  const std::string def = (dir_ / "default").string();
  // The primary is given as an index into hosts: with "/ro" before "/rw" it is 1, and the order of
  // the disks is kept. Read-only directories are reported as referenced unless they are the
  // primary's own directory, so "/rw/" is left out beside "/rw".
  const std::vector<Case> cases = {
      {"first read-only", {disk("/ro", true), disk("/rw", false)}, {"/ro", "/rw"}, 1, {"/ro"}},
      {"two writable", {disk("/a", false), disk("/b", false)}, {"/a", "/b"}, 0, {}},
      {"only read-only",
       {disk("/ro1", true), disk("/ro2", true)},
       {"/ro1", "/ro2", def},
       2,
       {"/ro1", "/ro2"}},
      {"read-only copy of the primary's directory",
       {disk("/rw", false), disk("/rw/", true)},
       {"/rw", "/rw/"},
       0,
       {}},
      {"no disks", {}, {def}, 0, {}},
  };
  for (const Case& c : cases) {
    core::Manifest manifest;
    manifest.cache_disks = c.disks;
    const CacheRootSet set = resolve_cache_roots(manifest, std::nullopt, false, env());
    std::vector<std::string> hosts;
    for (const CacheRoot& root : set.roots) {
      hosts.push_back(root.host_path);
      // The host was pushed just above, so hosts.size() - 1 is the index of the current root.
      // Checking each root also catches a second one marked primary.
      EXPECT_EQ(root.primary, hosts.size() - 1 == c.primary) << c.name << " " << root.host_path;
    }
    EXPECT_EQ(hosts, c.hosts) << c.name;
    EXPECT_EQ(set.primary.host_path, c.hosts[c.primary]) << c.name;
    EXPECT_TRUE(set.primary.primary) << c.name;
    EXPECT_EQ(set.referenced_paths, c.referenced) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "default")) << "created without the create flag";
}

TEST_F(CacheRoots, DiskFieldsAndContainerPaths) {
  core::Manifest manifest;
  core::CacheDisk blank = disk("/blank", true, "nvme");
  // Whitespace alone counts as no container path, so the root falls back to hf_home, "/srv/hf".
  blank.container_path = " \t ";
  blank.budget_gb = 120.5;
  core::CacheDisk own = disk("/own", false);
  own.container_path = " /models ";
  manifest.cache_disks = {blank, own};

  CacheEnvironment e = env();
  e.hf_home = "/srv/hf";
  const CacheRootSet set = resolve_cache_roots(manifest, std::nullopt, true, e);

  ASSERT_EQ(set.roots.size(), 2u);
  EXPECT_EQ(set.roots[0], (CacheRoot{.budget_gb = 120.5,
                                     .host_path = "/blank",
                                     .container_path = "/srv/hf",
                                     .label = "nvme",
                                     .read_only = true}));
  EXPECT_EQ(set.roots[1].container_path, " /models ") << "used as written, not trimmed";
  // The writable "/own" is primary, so the default root is not part of the set and is not created
  // even though the create flag is on.
  EXPECT_FALSE(fs::exists(dir_ / "default"));
}

TEST_F(CacheRoots, DefaultRootHostPathPrecedence) {
  struct Case {
    std::optional<std::string> cache_host_path;
    std::optional<std::string> hf_home;
    std::optional<std::string> local;
    std::string expected;
  };
  const std::string def = (dir_ / "default").string();
  // Each row drops the strongest remaining source: cache_host_path, then hf_home, then the saved
  // local folder, then the default.
  const Case cases[] = {
      {"/c", "/h", "/l", "/c"},
      {std::nullopt, "/h", "/l", "/h"},
      {std::nullopt, std::nullopt, "/l", "/l"},
      {std::nullopt, std::nullopt, std::nullopt, def},
  };
  for (const Case& c : cases) {
    CacheEnvironment e = env();
    e.cache_host_path = c.cache_host_path;
    e.hf_home = c.hf_home;
    const CacheRootSet set = resolve_cache_roots(std::nullopt, c.local, false, e);
    EXPECT_EQ(set.primary.host_path, c.expected);
    // The container path depends on hf_home alone. In the first row the host path is "/c" while
    // the container path is "/h".
    EXPECT_EQ(set.primary.container_path, c.hf_home.value_or("/root/.cache/huggingface"));
  }
}

TEST_F(CacheRoots, CreatesMissingParentsAndIgnoresAFailure) {
  CacheEnvironment e = env();
  // Neither "c" nor "d" exists yet, so the parent has to be created too.
  e.cache_host_path = (dir_ / "c" / "d").string();
  EXPECT_EQ(resolve_cache_roots(std::nullopt, std::nullopt, true, e).primary.host_path,
            e.cache_host_path);
  EXPECT_TRUE(fs::is_directory(dir_ / "c" / "d"));

  write_text(dir_ / "file", "x");
  // A regular file stands where the parent directory would be, so creation must fail. The path is
  // still returned as primary, and the caller gets no error.
  e.cache_host_path = (dir_ / "file" / "d").string();
  EXPECT_EQ(resolve_cache_roots(std::nullopt, std::nullopt, true, e).primary.host_path,
            e.cache_host_path);
}

TEST_F(CacheRoots, SharedOrigin) {
  fs::create_directories(dir_ / "primary");
  fs::create_directories(dir_ / "origin");
  // A second name for the primary, which can be recognized only by resolving the link.
  fs::create_directory_symlink(dir_ / "primary", dir_ / "link-to-primary");
  core::Manifest with_disk;
  with_disk.cache_disks = {disk((dir_ / "primary").string(), false)};
  core::Manifest with_nfs = with_disk;
  // The subpath consists of spaces, and the expected origin below has none set.
  with_nfs.shared_origin = core::NfsOrigin{.host = "nas", .export_path = "/e", .subpath = "  "};
  core::Manifest with_path = with_disk;
  // The trailing slash makes the text differ from the disk's path although both name one
  // directory.
  with_path.shared_origin = core::PathOrigin{(dir_ / "primary/").string()};

  struct Case {
    std::string name;
    core::Manifest manifest;
    std::optional<std::string> env_path;
    std::optional<core::SharedOrigin> expected;
  };
  // An origin that is the primary itself is dropped. In the last case the manifest's origin is
  // dropped that way and the valid one from the environment does not step in, so a manifest origin
  // shuts out the environment even when it is unusable.
  const std::vector<Case> cases = {
      {"none", with_disk, std::nullopt, std::nullopt},
      {"environment", with_disk, (dir_ / "origin").string(),
       core::PathOrigin{(dir_ / "origin").string()}},
      {"environment naming the primary through a link", with_disk,
       (dir_ / "link-to-primary").string(), std::nullopt},
      {"manifest before environment, blank subpath absent", with_nfs, (dir_ / "origin").string(),
       core::NfsOrigin{.host = "nas", .export_path = "/e"}},
      {"manifest path origin naming the primary", with_path, (dir_ / "origin").string(),
       std::nullopt},
  };
  for (const Case& c : cases) {
    CacheEnvironment e = env();
    e.models_shared_path = c.env_path;
    EXPECT_EQ(resolve_cache_roots(c.manifest, std::nullopt, false, e).shared_origin, c.expected)
        << c.name;
  }
}

TEST_F(CacheRoots, ManifestPoliciesAreCopied) {
  core::Manifest manifest;
  // Set against the default, since a set resolved without a manifest has this flag true.
  manifest.shared_origin_inventory = false;
  manifest.eviction = {.allow_unmanaged = true, .free_space_floor_gb = 50};
  const CacheRootSet set = resolve_cache_roots(manifest, std::nullopt, false, env());
  EXPECT_EQ(set.eviction, manifest.eviction);
  EXPECT_FALSE(set.shared_origin_inventory);
}

TEST_F(CacheRoots, SavingTheLocalRootRecordsOnlyTheDefaultRootsFolder) {
  struct Case {
    std::string name;
    std::optional<std::vector<core::CacheDisk>> disks;  // none: no manifest
    std::optional<std::string> recorded;
  };
  const std::string def = (dir_ / "default").string();
  // The folder is recorded when the default root ends up as primary, which happens without a
  // writable disk. With "/rw" the default is not used and nothing is recorded.
  const std::vector<Case> cases = {
      {"no manifest", std::nullopt, def},
      {"no disks", std::vector<core::CacheDisk>{}, def},
      {"a writable disk", std::vector{disk("/rw", false)}, std::nullopt},
      // The disk carries the default root's label but is not the default root.
      {"a read-only disk labelled like the default",
       std::vector{disk((dir_ / "ro").string(), true, "models-local")}, def},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that a folder recorded by an earlier case cannot be read
    // back in a later one.
    TempDir node;
    const fs::path manifest_path = node / "manifest.json";
    std::optional<core::Manifest> manifest;
    if (c.disks) {
      // An engaged manifest with an empty disk list is a different input from no manifest at all,
      // and both are covered.
      manifest.emplace();
      manifest->cache_disks = *c.disks;
    }
    auto saved = save_local_models_root(manifest, manifest_path, env());
    // Saving succeeds in each case, also when there is nothing to record.
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(local_models_path(manifest_path), c.recorded);
    if (c.recorded) EXPECT_TRUE(fs::is_directory(*c.recorded));
  }
}

TEST(SameDirectory, CanonicalWhenBothResolveElseComponentByComponent) {
  TempDir dir;
  fs::create_directories(dir / "a" / "b");
  fs::create_directory_symlink(dir / "a", dir / "link");
  const std::string base = dir.path().string();
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  // Under base the paths exist, so links and ".." are resolved on disk. "/absent" paths are
  // compared by component: extra slashes and "." do not count, but ".." is not folded, so
  // "/absent/x/../y" differs from "/absent/y". A relative path does not equal an absolute one.
  const Case cases[] = {
      {base + "/link/b", base + "/a/b", true}, {base + "/a/../a/b", base + "/a/b", true},
      {base + "/a", base + "/a/b", false},     {"/absent/x/", "/absent//x", true},
      {"/absent/./x", "/absent/x", true},      {"/absent/x/../y", "/absent/y", false},
      {"absent/x", "/absent/x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_directory(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST(LoadCacheRoots, UnloadableManifestCountsAsNoneAndTheSavedFolderIsTheDefault) {
  TempDir dir;
  const fs::path manifest = dir / "manifest.json";
  // Not valid JSON, so loading it fails; the result must be the same as with no manifest.
  write_text(manifest, "{not json");
  const std::string saved = (dir / "saved" / "models").string();
  // The saved folder is kept in the worker state file, whose location is derived from the manifest
  // path, so it can be read although the manifest cannot.
  write_text(led::worker_state_path(manifest),
             "{\"version\":1,\"localModelsPath\":\"" + saved + "\"}");

  const CacheRootSet set =
      load_cache_roots(manifest, {.default_host_path = (dir / "default").string()});

  // The saved folder wins over default_host_path but still gets the default root's label.
  EXPECT_EQ(set.primary.host_path, saved);
  EXPECT_EQ(set.primary.label, "models-local");
  EXPECT_TRUE(fs::is_directory(saved));
  EXPECT_TRUE(set.shared_origin_inventory);
  // No state was written for this other manifest path, which gives no value and not an error.
  EXPECT_EQ(local_models_path(dir / "elsewhere" / "manifest.json"), std::nullopt);
}

}  // namespace
}  // namespace velmora::cache

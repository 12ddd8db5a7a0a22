/*
 * Drives the description of a cached model snapshot at two levels: through the
 * `cmd:describe_model_files` command, and by direct calls to the snapshot functions where a test
 * needs the limits or the per-file hash callback. A repository is laid out on disk, described, and
 * the reply is compared with a manifest built from the same contents. A successful run leaves a
 * verification marker that a later run can answer from, while the failing runs tested here leave
 * none. The cache directory does not exist until a test creates it, so the setup steps decide what
 * the command can find.
 */
#include "modules/staging/describe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "modules/cache/roots.hpp"
#include "modules/model_import/target_lock.hpp"
#include "modules/weights/weights.hpp"
#include "support/module_kit.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"
#include "util/sha256.hpp"

namespace velmora::staging {
namespace {

namespace fs = std::filesystem;
using cache::ManifestFile;
using cache::WeightsManifest;
using testing::ModuleKit;
using testing::TempDir;
using testing::write_text;

// Both constants are the same 40-digit id and differ only in letter case, so a test can store one
// spelling and request the other.
constexpr std::string_view kDescribedRevision = "0123456789abcdef0123456789abcdef01234567";
constexpr std::string_view kUpperRevision = "0123456789ABCDEF0123456789ABCDEF01234567";

// A reply without `success` counts as succeeded, so it yields "<succeeded>" and fails the
// comparison with an expected error.
std::string describe_error_of(const json::OJson& reply) {
  return reply.value("success", true) ? "<succeeded>" : reply.value("error", std::string());
}

// The values are pasted in without JSON escaping, so they must hold no quotes or backslashes.
// Doubled braces are fmt's way to write a literal brace.
std::string request(std::string_view repo, std::string_view revision) {
  return fmt::format(R"({{"hfRepo":"{}","revision":"{}"}})", repo, revision);
}

// Files keep the order they are given in, and comparisons cover that order, so callers list paths
// in the byte order the listing should have. The root digest comes from the production function; a
// match therefore proves that the file entries agree, not that the digest scheme is right.
WeightsManifest described_manifest(
    const std::vector<std::pair<std::string, std::string>>& contents) {
  WeightsManifest manifest{.version = 1, .files = {}, .total_size = 0, .root_sha256 = {}};
  for (const auto& [path, content] : contents) {
    manifest.files.push_back(ManifestFile{path, util::sha256_hex(content), content.size()});
    manifest.total_size += content.size();
  }
  manifest.root_sha256 = cache::compute_root_sha256(manifest.files);
  return manifest;
}

// A repository of the hub layout: refs/main, blobs named by their digest, and a snapshot whose
// files link to them (../../blobs/<sha> from the top, one more ../ per level below it).
struct HubRepo {
  // refs/main ends in a newline, so the revision matches only if the reader drops it.
  explicit HubRepo(fs::path dir) : repo(std::move(dir)) {
    fs::create_directories(snapshot);
    fs::create_directories(repo / "blobs");
    fs::create_directories(repo / "refs");
    write_text(repo / "refs" / "main", std::string(kDescribedRevision) + "\n");
  }

  // Equal contents share one blob because its name is the digest. Adding the same path twice
  // throws, since create_symlink refuses an existing name.
  void add(const std::string& path, const std::string& content) {
    const std::string sha = util::sha256_hex(content);
    write_text(repo / "blobs" / sha, content);
    const fs::path link = snapshot / path;
    fs::create_directories(link.parent_path());
    // The target is worked out from the link's own directory, because that is where a relative
    // link is resolved from.
    fs::create_symlink(fs::relative(repo / "blobs" / sha, link.parent_path()), link);
  }

  // Must stay declared before `snapshot`: members are initialised in declaration order, and the
  // initialiser of `snapshot` reads `repo`.
  fs::path repo;
  fs::path snapshot = repo / "snapshots" / std::string(kDescribedRevision);
};

// The production catalogue with the primary cache at `cache_dir`.
struct DescribeKit : ModuleKit {
  // Only the path is handed to the host; nothing is created on disk. The member initialisers have
  // already run here, so `cache_dir` is set.
  DescribeKit() {
    cache::CacheEnvironment env;
    env.cache_host_path = cache_dir.string();
    host().provide(std::make_shared<cache::CacheEnvironment>(env));
  }

  json::OJson describe(std::string_view repo, std::string_view revision) {
    return command_text("cmd:describe_model_files", request(repo, revision));
  }

  // Each path is built from the one before it, so the order of these three members matters.
  const fs::path cache_dir = dir() / "cache";
  const fs::path hub = cache_dir / "hub";
  const fs::path repo = hub / "models--org--name";
};

// Every payload is refused with its exact message, and the cache directory must still be absent
// after the last one, which shows that validation comes before any directory is made.
TEST(DescribeModelFiles, PayloadsAreCheckedBeforeAnyPathIsMade) {
  DescribeKit kit;
  struct Case {
    std::string payload;
    std::string error;
  };
  // One fault per case: a `..` segment in the repository id, a revision cut to 39 characters, and
  // a field beyond the two known ones.
  const std::vector<Case> cases = {
      {request("org/../x", kDescribedRevision),
       "bad payload: hfRepo must be a complete safe repository id"},
      {request("org/name", kDescribedRevision.substr(1)),
       "bad payload: revision must be an exact 40- or 64-character hexadecimal id"},
      {fmt::format(R"({{"hfRepo":"org/name","revision":"{}","path":"x"}})", kDescribedRevision),
       "bad payload: unknown field `path`, expected `hfRepo` or `revision`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe_error_of(kit.command_text("cmd:describe_model_files", c.payload)), c.error)
        << c.payload;
  }
  EXPECT_FALSE(fs::exists(kit.cache_dir));
}

TEST(DescribeModelFiles, LinksIntoBlobsAreDescribedUnderTheirOwnPathsInByteOrder) {
  DescribeKit kit;
  HubRepo hub(kit.repo);
  hub.add("config.json", R"({"layers":2})");
  // 3 << 20 is 3145728 bytes. The expected manifest below calls the generator again with the same
  // arguments, so it has to return the same bytes both times.
  hub.add("sub/model.safetensors", testing::random_bytes(3 << 20, 7));
  // '.' sorts before '/', so this file comes before the directory of the same stem.
  hub.add("sub.bin", "x");
  // An ordinary file among the links is part of the model too and must be listed.
  write_text(hub.snapshot / "plain.txt", "not a link");
  // The worker's own files inside the snapshot are not the model's.
  write_text(hub.snapshot / ".vlmr.lock", "");
  fs::create_directories(hub.snapshot / "sub" / ".vlmr.partial");
  write_text(hub.snapshot / "sub" / ".vlmr.partial" / "chunk", "half");

  // Requested in upper case; refs/main and the directory spell it in lower case.
  const json::OJson reply = kit.describe("org/name", kUpperRevision);
  ASSERT_EQ(reply["success"], true) << reply.dump();
  const WeightsManifest expected = described_manifest({
      {"config.json", R"({"layers":2})"},
      {"plain.txt", "not a link"},
      {"sub.bin", "x"},
      {"sub/model.safetensors", testing::random_bytes(3 << 20, 7)},
  });
  EXPECT_EQ(reply["data"], cache::serialize_weights_manifest(expected));
  EXPECT_TRUE(fs::exists(cache::verification_marker_path(kit.repo)));
}

// Each case damages the layout at a later step than the one before or in a different way, and
// expects the message of the step that notices. The setups run in the loop, not while the table is
// built, and capture by reference, so `kit`, `outside` and `other` must outlive the table. A
// HubRepo inside a setup is only a builder: the tree it wrote stays after it is destroyed.
TEST(DescribeModelFiles, EachStepNamesWhatItFoundWrong) {
  DescribeKit kit;
  const TempDir outside;
  write_text(outside / "secret", "s");
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string error;
  };
  // Forty characters of valid hexadecimal, so this passes as a revision and fails only because it
  // is not the requested one.
  const std::string other(40, 'f');
  const std::vector<Case> cases = {
      {"no cache", [] {}, "resolve primary model hub: No such file or directory (os error 2)"},
      {"no repository", [&] { fs::create_directories(kit.hub); },
       "model org/name is not present in the primary cache: No such file or directory (os error "
       "2)"},
      {"repository linked out of the hub",
       [&] {
         // The hub itself has to exist, or the earlier "resolve primary model hub" error would be
         // reported instead.
         fs::create_directories(kit.hub);
         fs::create_directory_symlink(outside.path(), kit.repo);
       },
       "model repository resolves outside the primary cache"},
      {"no refs/main",
       [&] {
         HubRepo hub(kit.repo);
         hub.add("a", "a");
         fs::remove(kit.repo / "refs" / "main");
       },
       "model org/name has no complete exact revision"},
      {"another revision",
       [&] {
         HubRepo hub(kit.repo);
         write_text(kit.repo / "refs" / "main", other);
       },
       fmt::format("model org/name holds revision {}, not {}", other, kDescribedRevision)},
      {"no snapshot directory",
       [&] {
         HubRepo hub(kit.repo);
         // refs/main still names the requested revision, so the run gets past that check and fails
         // on the missing snapshot.
         fs::remove_all(kit.repo / "snapshots");
       },
       fmt::format("model org/name revision {} is incomplete", kDescribedRevision)},
      {"empty snapshot", [&] { HubRepo hub(kit.repo); },
       "model snapshot contains no transferable files"},
      {"link out of the repository",
       [&] {
         HubRepo hub(kit.repo);
         // A valid file next to the bad link keeps the empty-snapshot error out of the way.
         hub.add("a", "a");
         fs::create_symlink(outside / "secret", hub.snapshot / "b");
       },
       "model snapshot file \"b\" resolves outside its repository"},
      {"link to a directory",
       [&] {
         HubRepo hub(kit.repo);
         hub.add("a", "a");
         // The target lies inside the repository, so the link passes the containment check and is
         // refused for being a directory.
         fs::create_directory_symlink(kit.repo / "blobs", hub.snapshot / "b");
       },
       "unsupported non-file model snapshot entry \"b\""},
      {"dangling link",
       [&] {
         HubRepo hub(kit.repo);
         fs::create_symlink(kit.repo / "blobs" / "gone", hub.snapshot / "b");
       },
       "resolve model snapshot file b: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    // Each case starts without a cache. remove_all deletes links without following them, so
    // `outside` survives the cases that link to it.
    fs::remove_all(kit.cache_dir);
    c.setup();
    EXPECT_EQ(describe_error_of(kit.describe("org/name", kDescribedRevision)), c.error) << c.name;
    EXPECT_FALSE(fs::exists(cache::verification_marker_path(kit.repo))) << c.name;
  }
}

void touch_empty(const fs::path& path) {
  // Without O_TRUNC an existing file would keep its contents.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  // A fatal assertion in a helper returns from the helper only; the calling test goes on.
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

TEST(DescribeModelFiles, TheWalkStopsAtItsFileAndDepthLimits) {
  {
    const TempDir dir;
    const fs::path snapshot = dir / "snapshots" / "rev";
    for (std::size_t d = 0; d < 100; ++d) {
      const fs::path sub = snapshot / fmt::format("d{:02}", d);
      fs::create_directories(sub);
      // With the limit of 100000 this makes 1000 files in each of 100 directories, which is
      // exactly the limit. The sum works out only while the limit is divisible by 100.
      for (std::size_t i = 0; i < kMaxSnapshotFiles / 100; ++i) {
        touch_empty(sub / fmt::format("f{:04}", i));
      }
    }
    auto full = resolve_model_snapshot(dir.path(), snapshot);
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(full->size(), kMaxSnapshotFiles);
    // One file above the limit turns the same snapshot from accepted to refused.
    touch_empty(snapshot / "one-more");
    auto over = resolve_model_snapshot(dir.path(), snapshot);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), "model snapshot exceeds the limit of 100000 files");
  }
  {
    const TempDir dir;
    const fs::path snapshot = dir / "snapshots" / "rev";
    fs::path deepest = snapshot;
    for (std::uint32_t level = 0; level < kMaxSnapshotDepth; ++level) deepest /= "d";
    fs::create_directories(deepest);
    write_text(deepest / "f", "deep");
    auto at_limit = resolve_model_snapshot(dir.path(), snapshot);
    ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
    ASSERT_EQ(at_limit->size(), 1u);
    // 64 levels of "d/" are 128 characters, and the final "f" makes 129.
    EXPECT_EQ(at_limit->front().path.size(), kMaxSnapshotDepth * 2 + 1);
    // An empty directory at level 65 is enough to fail; it needs no file in it.
    fs::create_directory(deepest / "d");
    auto over = resolve_model_snapshot(dir.path(), snapshot);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), "model snapshot exceeds the maximum depth of 64");
  }
}

TEST(DescribeModelFiles, AFileChangedWhileHashedFailsAndIsHashedAgainNextTime) {
  const TempDir dir;
  HubRepo hub(dir / "models--org--name");
  hub.add("a.bin", "aaa");
  hub.add("x", "payload");
  int calls = 0;
  auto touched = list_model_snapshot_files(hub.repo, hub.snapshot, "n1", [&](const fs::path& f) {
    // The second file hashed is "x". last_write_time follows links, so the blob's own time moves,
    // and a full second shows even on coarse timestamps.
    if (++calls == 2) fs::last_write_time(f, fs::last_write_time(f) + std::chrono::seconds(1));
  });
  ASSERT_FALSE(touched.has_value());
  EXPECT_EQ(touched.error(), "model file \"x\" changed while it was hashed");
  EXPECT_FALSE(fs::exists(cache::verification_marker_path(hub.repo)));

  calls = 0;
  auto again =
      list_model_snapshot_files(hub.repo, hub.snapshot, "n1", [&](const fs::path&) { ++calls; });
  ASSERT_TRUE(again.has_value()) << again.error();
  // The failed run saved nothing, not even for "a.bin", so both files are hashed again.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(*again, described_manifest({{"a.bin", "aaa"}, {"x", "payload"}}));
}

TEST(DescribeModelFiles, AnUnchangedSnapshotIsAnsweredFromItsMarkerWithoutHashing) {
  DescribeKit kit;
  HubRepo hub(kit.repo);
  hub.add("a.bin", "aaa");
  hub.add("b/c.bin", "ccc");
  const json::OJson first = kit.describe("org/name", kDescribedRevision);
  ASSERT_EQ(first["success"], true) << first.dump();
  const auto marker = cache::read_verification_marker(kit.repo);
  ASSERT_TRUE(marker.has_value());
  // The direct calls below pass the same node id as the one the command recorded.
  EXPECT_EQ(marker->node_id, "n1");

  int hashed = 0;
  auto count = [&](const fs::path&) { ++hashed; };
  auto second = list_model_snapshot_files(kit.repo, hub.snapshot, "n1", count);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(hashed, 0);
  EXPECT_EQ(cache::serialize_weights_manifest(*second), first["data"]);

  // The marker still holds for its two files, but it does not know the third.
  hub.add("d.bin", "ddd");
  auto grown = list_model_snapshot_files(kit.repo, hub.snapshot, "n1", count);
  ASSERT_TRUE(grown.has_value()) << grown.error();
  // `hashed` was still 0 after the second run, so all three files were hashed here, not just the
  // new one.
  EXPECT_EQ(hashed, 3);
  EXPECT_EQ(*grown, described_manifest({{"a.bin", "aaa"}, {"b/c.bin", "ccc"}, {"d.bin", "ddd"}}));
}

TEST(DescribeModelFiles, WaitsForTheModelsTargetLock) {
  DescribeKit kit;
  HubRepo hub(kit.repo);
  hub.add("a.bin", "aaa");
  // The registry comes from the kit's own host, so the test and the command contend for the same
  // lock.
  auto locks = kit.host().service_or_default<model_import::ModelTargetLockRegistry>();
  auto lock = model_import::lock_model_target(*locks, {.repository = "org/name", .shared = false});
  // Taken before the thread starts, so the command cannot get in first.
  std::optional<model_import::ModelTargetGuard> held = lock->try_lock();
  ASSERT_TRUE(held.has_value());

  std::atomic<bool> done{false};
  // Not atomic: it is read only after join(), which orders the thread's write before the read.
  json::OJson reply;
  std::thread describing([&] {
    reply = kit.describe("org/name", kDescribedRevision);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Non-fatal checks are needed until the join, because returning early would destroy a joinable
  // thread and terminate the process.
  EXPECT_FALSE(done.load());
  EXPECT_FALSE(fs::exists(cache::verification_marker_path(kit.repo)));
  // The lock has to be released before the join, or the command would keep waiting for it.
  held.reset();
  describing.join();
  EXPECT_EQ(reply["success"], true) << reply.dump();
}

}  // namespace
}  // namespace velmora::staging

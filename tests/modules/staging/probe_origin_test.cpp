/*
 * Checks the command that tells whether a node's shared origin is configured and mounted, how fast
 * it reads and whether it holds a given repository. The fixture lays out a node in a temporary
 * directory and writes its manifest; tests then put blobs or a repository into the origin's hub
 * folder, send a JSON payload and compare the reply. A test that needs another origin calls
 * configure again, which replaces the manifest written by the constructor. The choice of blob, the
 * sampled read and the rate arithmetic are also called directly.
 */
#include "modules/staging/probe_origin.hpp"

#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/cache/layout.hpp"
#include "modules/cache/roots.hpp"
#include "modules/manifest.hpp"
#include "support/hub_repos.hpp"
#include "support/module_kit.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"

namespace velmora::staging {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::uint64_t kMiB = 1048576;

// Creates the parent folders first, so a test can name a blob in a repository that does not exist
// yet. The content is only filler: the tests look at sizes.
void write_bytes(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  testing::write_text(path, std::string(size, 'b'));
}

// A node whose primary cache and, unless a test says otherwise, mounted-path origin are folders
// of the kit's temporary directory.
class ProbeOrigin : public ::testing::Test {
 protected:
  ProbeOrigin() {
    // The folder has to exist before a probe, because an origin path that is missing is reported
    // as not mounted.
    fs::create_directories(origin());
    cache::CacheEnvironment env;
    env.default_host_path = (kit_.dir() / "default").string();
    kit_.host().provide(std::make_shared<cache::CacheEnvironment>(env));
    configure(core::PathOrigin{origin().string()});
  }

  // Passing nullopt writes a manifest without a shared origin. A failed ASSERT_TRUE returns from
  // this function only; the calling test goes on.
  void configure(std::optional<core::SharedOrigin> shared) {
    fs::create_directories(kit_.dir() / "primary");
    core::Manifest manifest;
    manifest.cache_disks = {core::CacheDisk{.host_path = (kit_.dir() / "primary").string()}};
    manifest.shared_origin = std::move(shared);
    ASSERT_TRUE(core::write_manifest(manifest, kit_.context()->manifest_path).has_value());
  }

  fs::path origin() const { return kit_.dir() / "origin"; }
  fs::path hub() const { return cache::hub_subdir(origin()); }
  fs::path blob(const std::string& repo_dir, const std::string& name) const {
    return hub() / repo_dir / "blobs" / name;
  }

  // Expects the command itself to succeed even when the origin is unusable, since that finding is
  // carried by "ok" inside the data. A reply without data comes back as JSON null.
  json::OJson probe(std::string_view payload) {
    const json::OJson reply = kit_.command_text("cmd:probe_origin", payload);
    EXPECT_EQ(reply.value("success", false), true) << reply.dump();
    return reply.value("data", json::OJson());
  }

  testing::ModuleKit kit_;
};

TEST_F(ProbeOrigin, NodeWithoutOriginAnswersOnlyThatItHasNone) {
  configure(std::nullopt);
  for (const char* payload : {"{}", R"({"measure":true,"hfRepo":"org/name","revision":"x"})"}) {
    EXPECT_EQ(json::dump_compact(probe(payload)), R"({"configured":false})") << payload;
  }
}

TEST_F(ProbeOrigin, UnmountedOriginFailsTheProbeAndSkipsMeasurementAndListing) {
  const std::string missing = (kit_.dir() / "not-mounted").string();
  configure(core::PathOrigin{missing});
  const json::OJson reply = probe(R"({"measure":true,"hfRepo":"org/name"})");
  // The replies are compared as text, so the keys must be added in the order the command writes
  // them. Both readMbps and repo stay null although the payload asks for them.
  json::OJson expected = json::OJson::object();
  expected["configured"] = true;
  expected["ok"] = false;
  expected["detail"] = "shared origin not mounted at " + missing;
  expected["origin"] = missing;
  expected["readMbps"] = nullptr;
  expected["repo"] = nullptr;
  EXPECT_EQ(json::dump_compact(reply), json::dump_compact(expected));
}

TEST_F(ProbeOrigin, ReadRateIsMeasuredOnlyWhenAskedAndAFileHasBytes) {
  struct Case {
    const char* name;
    const char* payload;
    std::vector<std::uint64_t> blob_sizes;
    bool measured;
  };
  // Only the JSON value true asks for a measurement. Text or a number is treated as not asked, and
  // the probe still answers ok.
  const Case cases[] = {
      {"largest of 3 MiB", R"({"measure":true})", {3 * kMiB, 10}, true},
      {"measure as text", R"({"measure":"yes"})", {3 * kMiB}, false},
      {"measure as number", R"({"measure":1})", {3 * kMiB}, false},
      {"not asked", R"({})", {3 * kMiB}, false},
      {"only empty blobs", R"({"measure":true})", {0, 0}, false},
      {"no blobs", R"({"measure":true})", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the blobs of the previous case, then leaves an empty hub so that "no blobs" differs
    // from a missing folder.
    fs::remove_all(hub());
    fs::create_directories(hub());
    for (std::size_t i = 0; i < c.blob_sizes.size(); ++i) {
      write_bytes(blob("models--org--name", "b" + std::to_string(i)), c.blob_sizes[i]);
    }
    const json::OJson reply = probe(c.payload);
    EXPECT_EQ(reply.at("ok"), true);
    EXPECT_EQ(reply.at("detail"), nullptr);
    EXPECT_EQ(reply.at("origin"), origin().string());
    EXPECT_EQ(reply.at("repo"), nullptr);
    if (c.measured) {
      ASSERT_TRUE(reply.at("readMbps").is_number()) << reply.dump();
      // The speed depends on the machine, so only its sign is checked. After rounding to two
      // decimals, 3 MiB would show as 0 only if reading took more than ten minutes.
      EXPECT_GT(reply.at("readMbps").get<double>(), 0.0);
    } else {
      EXPECT_EQ(reply.at("readMbps"), nullptr);
    }
  }
}

TEST_F(ProbeOrigin, RepositoryFindingComparesTheRequestedRevisionExactly) {
  testing::write_hub_repo(hub(), "org/name", {{"config.json", "{}"}});
  const std::string& held = testing::kHubRevision;
  std::string upper = held;
  // The cast is needed because std::toupper is undefined for negative char values other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string payload;
    std::string repo;
  };
  const std::string found_held = R"({"present":true,"revision":")" + held + R"("})";
  // A revision that is absent or not a string matches whatever is held. A different one gives
  // present false but still names the held revision, while an unknown repository has none to name.
  // Without a usable hfRepo the whole finding is null.
  const Case cases[] = {
      {R"({"hfRepo":"org/name","revision":")" + held + R"("})", found_held},
      {R"({"hfRepo":"org/name"})", found_held},
      {R"({"hfRepo":"org/name","revision":7})", found_held},
      {R"({"hfRepo":"org/name","revision":")" + upper + R"("})",
       R"({"present":false,"revision":")" + held + R"("})"},
      {R"({"hfRepo":"org/other","revision":")" + held + R"("})",
       R"({"present":false,"revision":null})"},
      {R"({"hfRepo":["org/name"]})", "null"},
      {R"({})", "null"},
  };
  for (const Case& c : cases) {
    const json::OJson reply = probe(c.payload);
    EXPECT_EQ(reply.at("ok"), true) << c.payload;
    EXPECT_EQ(json::dump_compact(reply.at("repo")), c.repo) << c.payload;
  }
}

TEST_F(ProbeOrigin, LargestBlobIsTheFirstOfItsSizeInRepositoryNameOrder) {
  // The repository that sorts last is written first, so creation order cannot produce the expected
  // answer for the two 64-byte blobs.
  write_bytes(blob("models--b--late", "same"), 64);
  write_bytes(blob("models--a--early", "small"), 3);
  write_bytes(blob("models--a--early", "same"), 64);
  write_bytes(blob("models--a--early", "empty"), 0);
  // Neither a non-repository folder nor a link nor a directory among the blobs is a candidate.
  write_bytes(hub() / "not-a-repo" / "blobs" / "big", 1000);
  // At 1000 bytes, each of these would beat the 64-byte blobs if it were wrongly considered.
  write_bytes(origin() / "outside", 1000);
  fs::create_directories(hub() / "models--c--links" / "blobs" / "folder");
  fs::create_symlink(origin() / "outside", hub() / "models--c--links" / "blobs" / "link");
  write_bytes(hub() / "models--c--links" / "blobs" / "folder" / "nested", 1000);
  EXPECT_EQ(largest_hub_blob(hub()), blob("models--a--early", "same"));

  // One byte more is enough to win: name order only settles ties.
  write_bytes(blob("models--b--late", "larger"), 65);
  EXPECT_EQ(largest_hub_blob(hub()), blob("models--b--late", "larger"));

  EXPECT_EQ(largest_hub_blob(kit_.dir() / "no-hub"), std::nullopt);
}

TEST_F(ProbeOrigin, SampleReadsWholeSmallFilesAndStopsAtEightMiB) {
  struct Case {
    std::uint64_t size;
    std::uint64_t read;
  };
  // A file of 1 MiB + 1 is read to its last byte, not cut to whole MiB, and 9 MiB + 5 stops at 8
  // MiB. An empty file still gives a sample, of 0 bytes, whereas a missing one gives none.
  const Case cases[] = {
      {3 * kMiB, 3 * kMiB}, {kMiB + 1, kMiB + 1}, {9 * kMiB + 5, 8 * kMiB}, {0, 0}};
  for (const Case& c : cases) {
    const fs::path file = kit_.dir() / ("sample-" + std::to_string(c.size));
    write_bytes(file, c.size);
    const std::optional<ReadSample> sample = sample_file_read(file);
    ASSERT_TRUE(sample.has_value()) << c.size;
    EXPECT_EQ(sample->bytes, c.read) << c.size;
  }
  EXPECT_EQ(sample_file_read(kit_.dir() / "missing"), std::nullopt);
}

TEST(ProbeOriginRate, RoundsToTwoDecimalsAndTreatsZeroTimeAsOneMicrosecond) {
  // Rates count megabytes of 1,000,000 bytes: 3 MiB is 3,145,728 bytes, so one second gives
  // 3.145728, rounded to 3.15.
  EXPECT_DOUBLE_EQ(read_rate_mbps(3 * kMiB, seconds(1)), 3.15);
  EXPECT_DOUBLE_EQ(read_rate_mbps(1234567, seconds(2)), 0.62);
  EXPECT_DOUBLE_EQ(read_rate_mbps(8 * kMiB, nanoseconds(1500000000)), 5.59);
  // With no time elapsed, 1,000,000 bytes are divided by one microsecond, which avoids a division
  // by zero and gives 1,000,000 MB/s.
  EXPECT_DOUBLE_EQ(read_rate_mbps(1000000, nanoseconds(0)), 1000000.0);
}

}  // namespace
}  // namespace velmora::staging

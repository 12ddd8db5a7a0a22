#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "modules/cache/layout.hpp"
#include "modules/cache/lock.hpp"
#include "modules/cache/origin/nfs/mod.hpp"
#include "modules/cache/roots.hpp"
#include "modules/manifest.hpp"
#include "nfs/origin_fixture.hpp"
#include "support/hub_repos.hpp"
#include "support/module_kit.hpp"
#include "support/rpc_relay.hpp"
#include "util/json.hpp"

namespace velmora::cache::nfs_test {
namespace {

constexpr std::uint32_t kProcWrite = 7;
constexpr std::uint32_t kProcRemove = 12;
constexpr std::uint32_t kProcFsStat = 18;
constexpr std::uint32_t kNfs3ErrIo = 5;
constexpr std::uint64_t kSeedModelNfsMiB = 1048576;

constexpr std::string_view kSeedModelNfsRepoDir = "models--org--name";

// Seeds org/name from the kit's primary cache to the test's folder of the NFS export, through a
// relay in front of the server's NFS port so that tests can rewrite replies and count calls.
class SeedToNfs : public OriginTest {
 protected:
  void SetUp() override {
    OriginTest::SetUp();
    if (IsSkipped()) return;
    relay_ = std::make_unique<testing::RpcRelay>(peer().nfs_port());
    core::NfsOrigin settings = peer().settings(name_);
    settings.nfs_port = relay_->port();
    configure(settings);
  }

  void configure(const core::NfsOrigin& settings) {
    // The copy is paced at this rate; the tests must not wait for it.
    use_shared_origin(kit_, settings, 4096);
    url_ = nfs_origin_url(settings);
  }

  fs::path primary() const { return kit_.dir() / "primary"; }
  fs::path local() const { return hub_subdir(primary()) / kSeedModelNfsRepoDir; }
  fs::path published() const { return dir_ / "hub" / kSeedModelNfsRepoDir; }
  fs::path staging(const std::string& revision = testing::kHubRevision) const {
    return dir_ / "hub" / (std::string(kSeedModelNfsRepoDir) + ".staging-tmp-" + revision);
  }

  // The reply's data, or its error text.
  json::OJson seed() {
    const json::OJson reply = kit_.command("cmd:seed_model_to_origin",
                                           json::from_ordered(json::OJson{{"hfRepo", "org/name"}}));
    return reply["success"] == true ? reply["data"] : reply["error"];
  }

  void expect_published(const testing::RepoFiles& files) const {
    for (const auto& [path, bytes] : files) {
      EXPECT_EQ(testing::read_text(published() / "snapshots" / testing::kHubRevision / path), bytes)
          << path;
    }
  }

  testing::ModuleKit kit_;
  std::unique_ptr<testing::RpcRelay> relay_;
  std::string url_;
};

json::OJson published_reply(const std::string& url) {
  return {{"seeded", true},
          {"hfRepo", "org/name"},
          {"revision", testing::kHubRevision},
          {"originPath", url}};
}

// A WRITE reply turned into a refusal: WRITE3resfail is the resok without count, committed and
// the verifier. The server has written the bytes all the same.
std::string refuse_write(std::string reply) {
  const std::size_t results = testing::rpc_reply_results_offset(reply);
  testing::xdr_put_u32(reply, results, kNfs3ErrIo);
  reply.resize(reply.size() - 16);
  return reply;
}

TEST_F(SeedToNfs, PublishesWithItsMarkerThenReportsItPresent) {
  const testing::RepoFiles files = {
      {"config.json", "{}"}, {"weights/model.safetensors", pattern(2 * kSeedModelNfsMiB + 5)}};
  testing::write_hub_repo(hub_subdir(primary()), "org/name", files);
  // A link into the blobs, as a download leaves them, stays a relative link.
  fs::create_directories(local() / "blobs");
  testing::write_text(local() / "blobs" / "abc", "blob");
  fs::create_symlink("../../blobs/abc", local() / "snapshots" / testing::kHubRevision / "linked");

  EXPECT_EQ(seed().dump(), published_reply(url_).dump());
  expect_published(files);
  EXPECT_EQ(fs::read_symlink(published() / "snapshots" / testing::kHubRevision / "linked"),
            "../../blobs/abc");
  const json::OJson marker = json::OJson::parse(
      testing::read_text(dir_ / "hub" / (std::string(kSeedModelNfsRepoDir) + ".vlmr.lock")));
  EXPECT_EQ(marker.at("source"), "seed");
  EXPECT_EQ(marker.at("revision"), testing::kHubRevision);
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_FALSE(fs::exists(published() / ".vlmr-staging-revision"));
  EXPECT_FALSE(fs::exists(dir_ / ".vlmr-write-probe"));

  EXPECT_EQ(seed().dump(), json::OJson({{"seeded", false},
                                        {"reason", "already present in the shared origin"},
                                        {"hfRepo", "org/name"}})
                               .dump());
}

// The first command loses its connection's answers halfway through the upload and gives up after
// its attempts; the next one sends only what the origin does not hold yet.
TEST_F(SeedToNfs, InterruptedSeedIsResumedByTheNextCommand) {
  testing::RepoFiles files;
  for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin"})
    files[name] = pattern(3 * kSeedModelNfsMiB + 17);
  testing::write_hub_repo(hub_subdir(primary()), "org/name", files);

  // The write probe and the staging revision file go first, then about half the pieces.
  auto writes = std::make_shared<std::atomic<int>>(0);
  auto cut = std::make_shared<std::atomic<bool>>(true);
  relay_->rewrite(kProcWrite, [writes, cut](std::string_view, std::string reply) {
    if (++*writes > 2 + 8 && *cut) return std::optional<std::string>(refuse_write(reply));
    return std::optional<std::string>(reply);
  });
  EXPECT_EQ(seed(), "nfs origin: seed failed after 3 attempts: nfs origin write: NFS3ERR_IO");
  ASSERT_EQ(testing::read_text(staging() / ".vlmr-staging-revision"), testing::kHubRevision);
  EXPECT_FALSE(fs::exists(published()));

  // What the next command has to send, in pieces of the server's 1 MiB write size.
  const fs::path snapshot = fs::path("snapshots") / testing::kHubRevision;
  std::size_t pieces = 0;
  int complete = 0;
  int partial = 0;
  std::map<std::string, std::uint64_t> remote_sizes;
  for (const auto& [name, bytes] : files) {
    std::error_code ec;
    const std::uint64_t remote = fs::file_size(staging() / snapshot / name, ec);
    const std::uint64_t have = ec ? 0 : remote;
    pieces += (bytes.size() - have + kSeedModelNfsMiB - 1) / kSeedModelNfsMiB;
    complete += have == bytes.size();
    partial += have > 0 && have < bytes.size();
  }
  if (!fs::exists(staging() / "refs" / "main") ||
      fs::file_size(staging() / "refs" / "main") < testing::kHubRevision.size()) {
    ++pieces;
  }
  EXPECT_GE(complete, 1);
  EXPECT_EQ(partial, 1);

  *cut = false;
  relay_->reset_counts();
  EXPECT_EQ(seed().dump(), published_reply(url_).dump());
  expect_published(files);
  // The pieces, the write probe and the ownership marker.
  EXPECT_EQ(relay_->calls(kProcWrite), pieces + 2);
  EXPECT_FALSE(fs::exists(staging()));
}

// A file of the right size in a resumed staging directory counts as complete, so whether the
// seed resumed or rebuilt the directory shows in the published bytes.
TEST_F(SeedToNfs, StagingDirectoryIsResumedOnlyForItsOwnRevision) {
  struct Case {
    const char* name;
    std::string identity;
    bool resumed;
  };
  const Case cases[] = {
      {"same revision with a line end", testing::kHubRevision + "\n", true},
      {"another revision", std::string(40, 'e'), false},
  };
  const std::string ours(64, 'o');
  const std::string stale(64, 's');
  testing::write_hub_repo(hub_subdir(primary()), "org/name", {{"config.json", ours}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "hub");
    testing::write_hub_repo(staging().parent_path(), "org/name", {{"config.json", stale}});
    fs::rename(staging().parent_path() / kSeedModelNfsRepoDir, staging());
    testing::write_text(staging() / ".vlmr-staging-revision", c.identity);

    EXPECT_EQ(seed().dump(), published_reply(url_).dump());
    EXPECT_EQ(testing::read_text(published() / "snapshots" / testing::kHubRevision / "config.json"),
              c.resumed ? stale : ours);
    EXPECT_FALSE(fs::exists(published() / ".vlmr-staging-revision"));
  }
}

TEST_F(SeedToNfs, AnotherWriterOfTheSameRevisionWinsTheRename) {
  const testing::RepoFiles files = {{"config.json", "{}"}};
  testing::write_hub_repo(hub_subdir(primary()), "org/name", files);
  // Once the upload is complete, another node moves its own copy into place.
  const fs::path hub = dir_ / "hub";
  auto done = std::make_shared<std::atomic<bool>>(false);
  relay_->rewrite(kProcRemove, [hub, done](std::string_view call, std::string reply) {
    if (call.find(".vlmr-staging-revision") != std::string_view::npos && !done->exchange(true)) {
      testing::write_hub_repo(hub, "org/name", {{"config.json", "theirs"}});
    }
    return std::optional<std::string>(reply);
  });
  EXPECT_EQ(seed().dump(), published_reply(url_).dump());
  EXPECT_TRUE(*done);
  EXPECT_EQ(testing::read_text(published() / "snapshots" / testing::kHubRevision / "config.json"),
            "theirs");
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_TRUE(fs::exists(hub / (std::string(kSeedModelNfsRepoDir) + ".vlmr.lock")));
}

TEST_F(SeedToNfs, DestinationOfAnotherRevisionIsAConflict) {
  testing::write_hub_repo(hub_subdir(primary()), "org/name", {{"config.json", "{}"}});
  // refs/main of another revision whose snapshot is not there (yet): not a published copy.
  const std::string other(40, 'e');
  fs::create_directories(published() / "refs");
  testing::write_text(published() / "refs" / "main", other);
  EXPECT_EQ(seed(), "nfs origin: seed failed after 3 attempts: nfs origin: publish conflict — " +
                        std::string(kSeedModelNfsRepoDir) + " already holds revision " + other);
  EXPECT_EQ(testing::read_text(published() / "refs" / "main"), other);
}

TEST_F(SeedToNfs, SpaceCheckUsesTheServersFigures) {
  testing::write_hub_repo(hub_subdir(primary()), "org/name", {{"model.bin", pattern(5000)}});
  const std::uint64_t needed = dir_usage_bytes(local());
  ASSERT_GT(needed, 1000u);

  // FSSTAT3resok ends with tbytes, fbytes, abytes, tfiles, ffiles, afiles and invarsec.
  relay_->rewrite(kProcFsStat, [](std::string_view, std::string reply) {
    const std::size_t abytes = reply.size() - 36;
    testing::xdr_put_u32(reply, abytes, 0);
    testing::xdr_put_u32(reply, abytes + 4, 1000);
    return std::optional<std::string>(reply);
  });
  EXPECT_EQ(seed(), "The shared origin \"" + url_ +
                        "\" has 1000 bytes free but \"org/name\" needs " + std::to_string(needed) +
                        ".");
  EXPECT_FALSE(fs::exists(dir_ / "hub"));

  // Without figures there is no check.
  relay_->rewrite(kProcFsStat, [](std::string_view, std::string reply) {
    return std::optional<std::string>(testing::rpc_failed_reply(reply, kNfs3ErrIo));
  });
  EXPECT_EQ(seed().dump(), published_reply(url_).dump());
}

TEST_F(SeedToNfs, OriginThatCannotBeMountedIsNotWritable) {
  testing::write_hub_repo(hub_subdir(primary()), "org/name", {{"config.json", "{}"}});
  core::NfsOrigin settings = peer().settings(name_);
  // That server answers MNT with PROG_UNAVAIL.
  settings.mount_port = peer().v4_only_port();
  configure(settings);
  EXPECT_EQ(seed(), "The shared cache origin \"" + url_ + "\" is not writable by this node.");
}

}  // namespace
}  // namespace velmora::cache::nfs_test

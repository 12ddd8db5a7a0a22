/*
 * Sends the probe command to a module kit whose shared origin lies on the NFS test server, and
 * checks the reported state, read rate and repository. Setup puts a relay in front of the NFS port
 * before the origin is configured, so the tests can count the READ calls a probe causes. Files are
 * written straight into the export, so they add nothing to those counts.
 */
#include "modules/staging/probe_origin.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nfsc/libnfs-raw-nfs.h>

#include "modules/cache/roots.hpp"
#include "modules/manifest.hpp"
#include "nfs/origin_fixture.hpp"
#include "support/hub_repos.hpp"
#include "support/module_kit.hpp"
#include "support/rpc_relay.hpp"
#include "util/json.hpp"

namespace velmora::cache::nfs_test {
namespace {

using testing::kHubRevision;
using testing::RpcRelay;

constexpr std::uint64_t kProbeOriginMiB = 1048576;

// A node whose shared origin is this test's folder of the export, reached through a relay that
// counts the NFS calls.
class ProbeNfsOrigin : public OriginTest {
 protected:
  void SetUp() override {
    OriginTest::SetUp();
    // A skip or fatal failure in the base setup returns only from that function, so it has to be
    // checked here before the server is used.
    if (IsSkipped() || HasFatalFailure()) return;
    relay_ = std::make_unique<RpcRelay>(peer().nfs_port());
    settings_ = peer().settings(name_);
    settings_.nfs_port = relay_->port();
    use_shared_origin(kit_, settings_);
  }

  // The outer "success" says only that the command ran. The outcome of the probe is "ok" inside
  // the returned data, so an origin that cannot be opened still passes the check here.
  json::OJson probe(const std::string& payload) {
    const json::OJson reply = kit_.command_text("cmd:probe_origin", payload);
    EXPECT_EQ(reply.value("success", false), true) << reply.dump();
    return reply.value("data", json::OJson());
  }

  testing::ModuleKit kit_;
  std::unique_ptr<RpcRelay> relay_;
  core::NfsOrigin settings_;
};

TEST_F(ProbeNfsOrigin, MeasuresTheLargestBlobReadingAtMostEightMiB) {
  // Opened separately to learn the transfer size, on which the expected number of READ calls
  // depends.
  const std::uint64_t read_size = open({}, relay_->port()).read_size;
  ASSERT_GT(read_size, 0u);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::uint64_t>> blobs;
    std::uint64_t expected_bytes;
  };
  const Case cases[] = {
      {"larger than the sample",
       {{"models--a--small/blobs/s", kProbeOriginMiB},
        {"models--b--big/blobs/b", 9 * kProbeOriginMiB + 5}},
       8 * kProbeOriginMiB},
      {"smaller than the sample",
       {{"models--a--one/blobs/s", kProbeOriginMiB},
        {"models--a--one/blobs/m", 3 * kProbeOriginMiB + 17}},
       3 * kProbeOriginMiB + 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the 9 MiB blob of the first case would still be the largest in the second.
    fs::remove_all(dir_ / "hub");
    for (const auto& [path, size] : c.blobs) file("hub/" + path, pattern(size));
    relay_->reset_counts();
    const json::OJson reply = probe(R"({"measure":true})");
    EXPECT_EQ(reply.at("ok"), true) << reply.dump();
    EXPECT_EQ(reply.at("origin"), nfs_origin_url(settings_));
    ASSERT_TRUE(reply.at("readMbps").is_number()) << reply.dump();
    EXPECT_GT(reply.at("readMbps").get<double>(), 0.0);
    // Rounds up to whole transfers: with a read size of 1 MiB, 3 MiB + 17 bytes take 4 calls and
    // the 8 MiB sample takes 8. Any read of the smaller blob would raise the count.
    EXPECT_EQ(relay_->calls(NFS3_READ), (c.expected_bytes + read_size - 1) / read_size);
  }
}

TEST_F(ProbeNfsOrigin, NoNonEmptyBlobGivesNoRate) {
  file("hub/models--a--b/blobs/empty", "");
  // Has content, but its folder lacks the form of a repository name, so it must not be measured.
  file("hub/not-a-repo/blobs/big", pattern(kProbeOriginMiB));
  const json::OJson reply = probe(R"({"measure":true})");
  EXPECT_EQ(reply.at("ok"), true);
  // Having nothing to measure is no failure: the probe stays ok and the rate is null.
  EXPECT_EQ(reply.at("readMbps"), nullptr);
  EXPECT_EQ(relay_->calls(NFS3_READ), 0u);
}

TEST_F(ProbeNfsOrigin, FindsTheRepositoryAndItsRevision) {
  testing::write_hub_repo(dir_ / "hub", "org/name", {{"config.json", "{}"}});
  // Has the length of a revision but is not in the repository. The reply then says it is not
  // present, yet still names the revision that is there.
  const std::string other(40, 'f');
  struct Case {
    std::string payload;
    std::string repo;
  };
  const Case cases[] = {
      {R"({"hfRepo":"org/name","revision":")" + kHubRevision + R"("})",
       R"({"present":true,"revision":")" + kHubRevision + R"("})"},
      {R"({"hfRepo":"org/name","revision":")" + other + R"("})",
       R"({"present":false,"revision":")" + kHubRevision + R"("})"},
      {R"({"hfRepo":"org/missing"})", R"({"present":false,"revision":null})"},
  };
  for (const Case& c : cases) {
    const json::OJson reply = probe(c.payload);
    EXPECT_EQ(reply.at("ok"), true) << c.payload;
    EXPECT_EQ(reply.at("readMbps"), nullptr) << c.payload;
    // Compares the compact text, so the order of the keys counts too.
    EXPECT_EQ(json::dump_compact(reply.at("repo")), c.repo) << c.payload;
  }
}

TEST_F(ProbeNfsOrigin, MissingOriginFolderFailsTheProbeWithItsText) {
  core::NfsOrigin missing = settings_;
  missing.subpath = name_ + "/no-such-folder";
  // Replaces the origin configured during setup.
  use_shared_origin(kit_, missing);
  const json::OJson reply = probe(R"({"measure":true,"hfRepo":"org/name"})");
  EXPECT_EQ(reply.at("ok"), false);
  EXPECT_EQ(reply.at("detail"),
            "nfs origin: subpath component \"no-such-folder\" not found under " +
                nfs_origin_url(missing));
  // Both a rate and a repository were asked for; with no origin to read, both come back null.
  EXPECT_EQ(reply.at("readMbps"), nullptr);
  EXPECT_EQ(reply.at("repo"), nullptr);
}

}  // namespace
}  // namespace velmora::cache::nfs_test

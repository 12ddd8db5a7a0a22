/*
 * Builds the model inventory three times against one NFS origin and counts the listing calls that
 * reach the server. The node talks to the server through a relay that counts procedures, and the
 * listing cache takes its time from a clock the test moves by hand. Host, cache and clock are
 * shared by the builds, so a later one can reuse the first listing.
 */
#include "modules/cache/inventory.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nfsc/libnfs-raw-nfs.h>

#include "module/host.hpp"
#include "nfs/origin_fixture.hpp"
#include "support/rpc_relay.hpp"
#include "support/test_support.hpp"

namespace velmora::cache::nfs_test {
namespace {

using InventoryOrigin = OriginTest;

// The origin's models are listed once per minute however often the inventory is built: a
// second build within 60 s sends nothing to the server.
TEST_F(InventoryOrigin, TwoBuildsWithinAMinuteListTheOriginOnce) {
  const std::string revision(40, 'c');
  for (const char* repo : {"models--org--one", "models--org--two"}) {
    file(fs::path("hub") / repo / "refs" / "main", revision);
    file(fs::path("hub") / repo / "snapshots" / revision / "model-Q4_0.gguf", "weights");
  }
  testing::RpcRelay relay(peer().nfs_port());
  core::NfsOrigin settings = peer().settings(name_);
  settings.nfs_port = relay.port();

  testing::TempDir local;
  CacheRootSet roots;
  roots.primary.host_path = local.path().string();
  roots.shared_origin = settings;
  // The cache's lambda reads this value at each call, so time passes only when the test adds to
  // it.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  auto host = std::make_shared<core::ModuleHost>();
  host->provide(std::make_shared<OriginListingCache>([now] { return *now; }));

  // These counts only grow, so an unchanged sum means that no listing call was sent in between.
  auto calls = [&] {
    return relay.calls(NFS3_READDIRPLUS) + relay.calls(NFS3_READDIR) + relay.calls(NFS3_LOOKUP);
  };
  auto shared_repos = [&] {
    runtime_.block_on(collect_model_inventory(host, roots));
    std::vector<std::string> ids;
    for (const auto& entry : read_model_inventory(*host).entries) {
      EXPECT_EQ(entry["disk"], "shared");
      ids.push_back(entry["hfRepo"].get<std::string>());
    }
    return ids;
  };
  const std::vector<std::string> expected = {"org/one", "org/two"};
  EXPECT_EQ(shared_repos(), expected);
  const std::size_t first = calls();
  EXPECT_GT(first, 0u);
  *now += std::chrono::seconds(59);
  EXPECT_EQ(shared_repos(), expected);
  EXPECT_EQ(calls(), first);
  *now += std::chrono::seconds(2);
  // 59 + 2 = 61 s after the first listing the kept result is too old, and the server is asked
  // again.
  EXPECT_EQ(shared_repos(), expected);
  EXPECT_GT(calls(), first);
}

}  // namespace
}  // namespace velmora::cache::nfs_test

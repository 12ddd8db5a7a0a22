/*
 * Sends the cache commands to a ModuleKit as text and compares the JSON replies with state planted
 * on the kit's host. cmd:pull_inventory is checked as a reader of snapshots that were published
 * before it, cmd:refresh_cache_status as the command that computes and publishes them, and
 * cmd:scan_model_caches as a search for caches under home folders. The fixtures provide their
 * services in their constructors, so the cache folder, the scan's folders and the probe are in
 * place before a test's first command. The derived fixture adds a manifest with an NFS origin that
 * cannot be reached.
 */
#include "modules/staging/inventory.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.hpp"
#include "modules/cache/inventory.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/module_roots.hpp"
#include "modules/cache/origin/nfs/mod.hpp"
#include "modules/cache/roots.hpp"
#include "modules/cache/scan.hpp"
#include "modules/cache/status.hpp"
#include "modules/manifest.hpp"
#include "support/hub_repos.hpp"
#include "support/module_kit.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"

namespace velmora::staging {
namespace {

namespace fs = std::filesystem;
using json::OJson;

// Keys come out in the order items() yields them, so comparing the result with a vector checks the
// order of the reply's members as well as their names.
std::vector<std::string> keys_of(const OJson& object) {
  std::vector<std::string> out;
  for (const auto& item : object.items()) out.push_back(item.key());
  return out;
}

// The node's primary cache in the kit's directory, and a scan that looks only at the kit's
// folders, so nothing here reads the host's own caches.
class CacheReportCommands : public ::testing::Test {
 protected:
  // Nothing here creates the two folders; a test that needs content in them writes a repo there
  // first.
  CacheReportCommands() {
    cache::CacheEnvironment env;
    env.cache_host_path = root_.string();
    kit_.host().provide(std::make_shared<cache::CacheEnvironment>(env));
    kit_.host().provide(std::make_shared<cache::CacheScanCandidates>(
        cache::CacheScanCandidates{.fixed = {}, .home = home_, .env = [](const char*) {
                                     // Each variable reads as unset, so a cache folder named in
                                     // the host's environment cannot enter the scan.
                                     return std::optional<std::string>();
                                   }}));
  }

  // A reply without a success member counts as failed here. The check does not stop the test: on
  // failure the caller gets a null value, or whatever data the reply carried, and its own checks
  // run on that.
  OJson data(const std::string& type, std::string_view payload = "{}") {
    const OJson reply = kit_.command_text(type, payload);
    EXPECT_TRUE(reply.value("success", false)) << reply.dump();
    return reply.value("data", OJson());
  }

  // The default is turned round from data(): a reply without a success member counts as a success,
  // so it fails this check as well.
  std::string error(const std::string& type, std::string_view payload) {
    const OJson reply = kit_.command_text(type, payload);
    EXPECT_FALSE(reply.value("success", true)) << reply.dump();
    return reply.value("error", std::string());
  }

  // kit_ must stay declared before the two paths, because members are built in declaration order
  // and both initialisers call kit_.dir().
  testing::ModuleKit kit_;
  const fs::path root_ = kit_.dir() / "cache";
  const fs::path home_ = kit_.dir() / "home";
};

TEST_F(CacheReportCommands, PullInventoryNeedsKnownKinds) {
  struct Case {
    std::string payload;
    std::string error;
  };
  const std::string kNoKinds = "bad payload: kinds must be a non-empty array";
  // Entries that are not strings are dropped before the list is judged, so
  // [1,null,{"kind":"models"}] ends up empty and gets the same text as a missing list. Names are
  // matched with their case, which is why "Models" is unknown.
  for (const Case& c : std::vector<Case>{
           {"{}", kNoKinds},
           {R"({"kinds":null})", kNoKinds},
           {R"({"kinds":"models"})", kNoKinds},
           {R"({"kinds":[]})", kNoKinds},
           {R"({"kinds":[1,null,{"kind":"models"}]})", kNoKinds},
           {R"({"kinds":["models","bogus"]})", "bad payload: unknown inventory kind: bogus"},
           {R"({"kinds":["Models"]})", "bad payload: unknown inventory kind: Models"},
       }) {
    EXPECT_EQ(error("cmd:pull_inventory", c.payload), c.error) << c.payload;
  }
}

TEST_F(CacheReportCommands, PullInventoryBeforeAnythingWasPublished) {
  // The 7 is skipped and the two known kinds are still answered. With nothing published,
  // cacheReady is null rather than false, so a reader can tell "not computed yet" from "not
  // ready".
  const OJson reply = data("cmd:pull_inventory", R"({"kinds":["models",7,"cache"]})");
  EXPECT_EQ(reply, OJson::parse(R"({"models":{"models":[],"digest":"","truncated":false},)"
                                R"("cache":{"cacheStatus":[],"cacheReady":null,)"
                                R"("cacheCritical":false,"digest":""}})"));
  EXPECT_EQ(keys_of(reply["cache"]),
            (std::vector<std::string>{"cacheStatus", "cacheReady", "cacheCritical", "digest"}));
}

TEST_F(CacheReportCommands, PullInventoryCopiesThePublishedSnapshots) {
  cache::ModelInventory inventory;
  inventory.entries = {OJson{{"hfRepo", "org/m"}}};
  inventory.digest = "d1";
  inventory.truncated = true;
  kit_.host().service_or_default<cache::ModelInventorySlot>()->store(inventory);

  // The managed containers are reached without the kit's host, so they would outlive this test.
  // The old value is kept here and put back as soon as the reply is in.
  const core::ManagedContainers before = core::snapshot_managed_containers();
  core::store_managed_containers({{{"engine-a", "id-a"}, {"engine-b", "id-b"}}, "fp1"});

  std::vector<cache::DiskStatus> status(2);
  status[0].path = "/a";
  status[1].id = 1;
  status[1].path = "/b";
  status[1].critical = true;
  const cache::CacheReadiness ready{.local_ok = true};
  auto report = kit_.host().service_or_default<cache::CacheReport>();
  cache::publish_report_digest(*report, status, ready);

  // The kinds are asked for in another order than they were published, and the reply has to follow
  // the order of the request.
  const OJson reply = data("cmd:pull_inventory", R"({"kinds":["containers","cache","models"]})");
  core::store_managed_containers(before);

  EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"containers", "cache", "models"}));
  EXPECT_EQ(reply["models"],
            OJson::parse(R"({"models":[{"hfRepo":"org/m"}],"digest":"d1","truncated":true})"));
  // Compared as text, so the order of the members inside a container entry is checked too.
  EXPECT_EQ(json::dump_compact(reply["containers"]),
            R"({"containers":[{"dockerContainerId":"id-a","name":"engine-a"},)"
            R"({"dockerContainerId":"id-b","name":"engine-b"}],"digest":"fp1"})");
  EXPECT_EQ(reply["cache"]["cacheStatus"], json::to_json(status));
  EXPECT_EQ(reply["cache"]["cacheReady"], json::to_json(ready));
  EXPECT_EQ(reply["cache"]["cacheCritical"], true);
  EXPECT_EQ(reply["cache"]["digest"], cache::report_digest(status, ready));

  // One critical disk of the two was enough for cacheCritical to be true. With it cleared and the
  // report published again, the next pull must show the new snapshot.
  status[1].critical = false;
  cache::publish_report_digest(*report, status, ready);
  EXPECT_EQ(data("cmd:pull_inventory", R"({"kinds":["cache"]})")["cache"]["cacheCritical"], false);
}

// An NFS shared origin whose readiness probe a test answers; its server refuses connections, so
// the origin's own status record reads as absent.
class RefreshWithNfsOrigin : public CacheReportCommands {
 protected:
  RefreshWithNfsOrigin() {
    origin_ = core::NfsOrigin{.host = "127.0.0.1",
                              .export_path = "export",
                              .nfs_port = refusing_.port(),
                              .mount_port = refusing_.port()};
    core::Manifest manifest;
    // The one cache disk is the folder the base fixture named as the primary cache, so a refresh
    // lists two places: this disk and the origin.
    manifest.cache_disks = {core::CacheDisk{.host_path = root_.string()}};
    manifest.shared_origin = origin_;
    manifest.shared_origin_inventory = false;
    EXPECT_TRUE(core::write_manifest(manifest, kit_.context()->manifest_path).has_value());
    fs::create_directories(root_);

    // The probe captures the shared counter and not the fixture, so the count stays valid for as
    // long as the host keeps the probe.
    auto probes = probes_;
    cache::ReadinessProbing probing;
    probing.clock = [] { return kNow; };
    probing.probe = [probes](core::SharedOrigin) -> util::Task<cache::ProbeResult> {
      ++*probes;
      co_return std::unexpected(std::string("origin down"));
    };
    kit_.host().provide(std::make_shared<cache::ReadinessProbing>(probing));
  }

  // The clock stands still at this instant, so an answer stored at kNow has age zero at each later
  // look and cannot expire while a test runs.
  static constexpr std::chrono::steady_clock::time_point kNow{std::chrono::hours(1)};
  testing::SilentTcpListener refusing_{false};
  core::NfsOrigin origin_;
  std::shared_ptr<std::atomic<int>> probes_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(RefreshWithNfsOrigin, RecomputesPastTheOriginCachesAndPublishes) {
  const std::string key = cache::nfs_origin_url(origin_);
  // Fresh answers that would be reused for seconds yet; the refresh must not trust them.
  kit_.host().service_or_default<cache::ReadinessProbeCache>()->store(key, kNow, {});
  auto listing = kit_.host().service_or_default<cache::OriginListingCache>();
  listing->store(key, {cache::SharedOriginModel{.hf_repo = "org/shared"}}, 10);
  testing::write_hub_repo(cache::hub_subdir(root_), "org/local", {{"config.json", "{}"}});

  // Three things are checked against this one call: the probe ran although a fresh answer was
  // stored, the planted listing is gone, and the reply equals what was published.
  const OJson status = data("cmd:refresh_cache_status");
  EXPECT_EQ(*probes_, 1);
  EXPECT_FALSE(listing->lookup(key, 1));
  ASSERT_TRUE(status.is_array());
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0]["path"], root_.string());
  EXPECT_EQ(status[0]["writable"], true);
  // The origin comes after the local disk and is named by its URL, the same string that keys both
  // caches.
  EXPECT_EQ(status[1]["path"], key);
  EXPECT_EQ(status[1]["exists"], false);

  const std::optional<cache::CacheReport::Published> published =
      kit_.host().service_or_default<cache::CacheReport>()->latest();
  ASSERT_TRUE(published);
  EXPECT_EQ(json::to_json(published->status), status);
  EXPECT_FALSE(published->ready.shared_ok);
  EXPECT_EQ(published->ready.shared_reason, "origin down");
  // The refresh also published the models: the repo on disk is there, and org/shared from the
  // planted listing is not.
  const OJson models = data("cmd:pull_inventory", R"({"kinds":["models"]})")["models"]["models"];
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0]["hfRepo"], "org/local");

  // Inside the reuse window still, and probed again.
  data("cmd:refresh_cache_status");
  EXPECT_EQ(*probes_, 2);
}

TEST_F(CacheReportCommands, ScanModelCachesAnswersTheCachesFound) {
  // The scan reports the huggingface folder above hub, as a canonical path, which is why the
  // expected value is the parent of the folder written here.
  const fs::path user_hub = home_ / "alice" / ".cache" / "huggingface" / "hub";
  testing::write_hub_repo(user_hub, "org/theirs", {{"config.json", "{}"}});
  testing::write_hub_repo(cache::hub_subdir(root_), "org/ours", {{"config.json", "{}"}});

  const OJson reply = data("cmd:scan_model_caches");
  ASSERT_EQ(keys_of(reply), (std::vector<std::string>{"caches"}));
  // org/ours lies in the node's own primary cache and must not be counted, so a single cache with
  // a single repo remains.
  ASSERT_EQ(reply["caches"].size(), 1u) << reply.dump();
  EXPECT_EQ(reply["caches"][0]["path"], fs::canonical(user_hub.parent_path()).string());
  EXPECT_EQ(reply["caches"][0]["repoCount"], 1);
}

}  // namespace
}  // namespace velmora::staging

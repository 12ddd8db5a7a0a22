/*
 * Sends the delete command to a node whose shared origin is a live NFS export, then checks both
 * the reply and what is left on disk. The repositories are written straight into the export
 * folder, so the test sees the result without going through NFS. The command runs twice, and the
 * second run meets a repository that is already gone.
 */
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "modules/cache/layout.hpp"
#include "modules/cache/lock.hpp"
#include "modules/cache/roots.hpp"
#include "modules/manifest.hpp"
#include "nfs/origin_fixture.hpp"
#include "support/hub_repos.hpp"
#include "support/module_kit.hpp"
#include "util/json.hpp"

namespace velmora::cache::nfs_test {
namespace {

using OriginModelDeletion = OriginTest;

TEST_F(OriginModelDeletion, RepositoryAndMarkerLeaveTheNfsOrigin) {
  const fs::path repo = testing::write_hub_repo(
      dir_ / "hub", "org/name", {{"config.json", "{}"}, {"sub/model.bin", pattern(70000)}});
  testing::write_text(ownership_marker_path(repo), "{}");
  // A neighbour in the same hub, whose refs/main must survive the deletion.
  const fs::path other = testing::write_hub_repo(dir_ / "hub", "org/other", {{"a.bin", "a"}});

  testing::ModuleKit kit;
  use_shared_origin(kit, peer().settings(name_));

  const std::string url = nfs_origin_url(peer().settings(name_));
  json::OJson reply = kit.command_text("cmd:delete_origin_model", R"({"repoId":"org/name"})");
  ASSERT_TRUE(reply.value("success", false)) << reply.dump();
  EXPECT_EQ(reply["data"], (json::OJson{{"deleted", true}, {"origin", url}}));
  EXPECT_FALSE(fs::exists(repo));
  EXPECT_FALSE(fs::exists(ownership_marker_path(repo)));
  EXPECT_TRUE(fs::exists(other / "refs" / "main"));

  // Deleting an absent repository is still a success; only `deleted` turns false.
  reply = kit.command_text("cmd:delete_origin_model", R"({"repoId":"org/name"})");
  ASSERT_TRUE(reply.value("success", false)) << reply.dump();
  EXPECT_EQ(reply["data"], (json::OJson{{"deleted", false}, {"origin", url}}));
}

}  // namespace
}  // namespace velmora::cache::nfs_test

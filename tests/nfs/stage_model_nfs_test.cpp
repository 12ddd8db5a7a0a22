/*
 * Stages a model from a hub repository on the shared NFS origin and checks what arrives in the
 * primary cache root. The test writes the repository into the exported folder, runs the staging
 * call to its end, and then compares the snapshot's bytes, the ownership marker and the activity
 * messages that were sent meanwhile.
 */
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "modules/bandwidth/bandwidth.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/lock.hpp"
#include "modules/cache/roots.hpp"
#include "modules/manifest.hpp"
#include "modules/staging/operation.hpp"
#include "modules/staging/stage_model.hpp"
#include "modules/traffic/traffic.hpp"
#include "nfs/origin_fixture.hpp"
#include "support/hub_repos.hpp"
#include "support/module_kit.hpp"
#include "util/json.hpp"

namespace velmora::cache::nfs_test {
namespace {

using StageModelFromNfs = OriginTest;

TEST_F(StageModelFromNfs, ModelTheOriginHoldsArrivesWholeAsACopy) {
  // 3 * 1048576 + 17 bytes are three whole MiB and a tail of 17, so a copy that stops at a MiB
  // boundary fails the comparison below.
  const testing::RepoFiles files = {{"config.json", "{}"},
                                    {"model.safetensors", pattern(3 * 1048576 + 17)}};
  testing::write_hub_repo(dir_ / "hub", "org/name", files);

  testing::ModuleKit kit;
  const fs::path primary = use_shared_origin(kit, peer().settings(name_));

  staging::StageModelRequest request;
  request.context = kit.context();
  request.model.hf_repo = "org/name";
  request.model.source = "hub";
  request.model.downloadable = true;
  request.operation_id = "op1";
  request.operation = std::make_shared<staging::StageOperation>(
      bandwidth::new_bandwidth_limiter(traffic::init_traffic_state(kit.host()), std::nullopt), 4);
  auto staged = kit.rt().block_on(staging::stage_model(std::move(request)));
  ASSERT_TRUE(staged.has_value()) << staged.error().message;

  const fs::path model_dir = hub_subdir(primary) / "models--org--name";
  for (const auto& [path, bytes] : files) {
    EXPECT_EQ(testing::read_text(model_dir / "snapshots" / testing::kHubRevision / path), bytes)
        << path;
  }
  // The copy has to have left its temporary sibling behind by now: with the model folder in place,
  // no folder of the same name plus this suffix may remain.
  EXPECT_FALSE(fs::exists(model_dir.string() + ".staging-tmp"));
  const json::OJson marker =
      json::OJson::parse(testing::read_text(ownership_marker_path(model_dir)));
  EXPECT_EQ(marker.at("source"), "copy");
  EXPECT_EQ(marker.at("revision"), testing::kHubRevision);

  bool copy_detail = false;
  for (const core::WsMessage& message : kit.sent()) {
    const json::OJson& activity = message.payload["activity"];
    // The object check has to come before value(), which looks a key up in an object. An activity
    // without a detail yields the empty default and does not match.
    if (message.type == "worker:activity" && activity.is_object() &&
        activity.value("detail", "") == "copying from shared cache") {
      copy_detail = true;
    }
  }
  EXPECT_TRUE(copy_detail);
}

}  // namespace
}  // namespace velmora::cache::nfs_test

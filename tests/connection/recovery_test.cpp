#include "connection/recovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connection/handling.hpp"
#include "connection/self_heal.hpp"
#include "fakes/pki.hpp"
#include "fakes/test_controller.hpp"
#include "fakes/udp_announcer.hpp"
#include "handover.hpp"
#include "health.hpp"
#include "identity.hpp"
#include "modules/selfupdate/marker.hpp"
#include "support/test_support.hpp"
#include "tls.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace velmora::link {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::WorkerError;
using testing::TempDir;

// The controller at the configured address answers a directed discovery under a new CA pin; what
// the node does then depends on the enrollment mode it announces and on the enrollment answer.
class DeadTrustAnchorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::set_health_mode(core::HealthMode::kWorker);
    const std::string& dead_ca = testing::TestPki::shared().other_root.cert_pem;
    identity_.ca_pem = dead_ca;
    identity_.meta = IdentityMeta{
        "worker-0", "org", "worker", "2030-01-01T00:00:00Z", spki_pin_of_pem(dead_ca).value_or(""),
        ""};
    ASSERT_TRUE(persist_test_identity());
  }

  bool persist_test_identity() {
    fs::create_directories(identity_dir_);
    testing::write_text(identity_dir_ / "identity.json", *serialize_identity_meta(identity_.meta));
    testing::write_text(identity_dir_ / "key.pem", "key");
    testing::write_text(identity_dir_ / "cert.pem", "cert");
    testing::write_text(identity_dir_ / "ca.pem", identity_.ca_pem);
    return load_identity(identity_dir_).has_value();
  }

  // Runs the recovery against `controller`, announced with `mode` under its own pin.
  bool recover(testing::TestController& controller, const std::string& mode) {
    testing::AnnounceSpec spec;
    spec.spki_pin = controller.ca_pin();
    spec.mtls_port = controller.port();
    spec.enrollment_mode = mode;
    testing::UdpAnnouncer announcer(
        testing::always_reply({{testing::announce_datagram(spec), {}}}));
    config_.discovery_port = announcer.port();

    RecoveryParams params;
    params.config = std::make_shared<const core::WorkerConfig>(config_);
    params.gpu = gpu::GpuBackend::unavailable("NVML init failed: test");
    params.enroll.identity_dir = identity_dir_;
    params.enroll.machine_id_file = dir_ / "machine-id";
    params.enroll.limits = HttpsLimits{5s, 15s};
    params.directed_discovery_window = 5s;
    params.discovery.bind_address = "127.0.0.1";
    params.discovery.min_query_interval = 50ms;
    const WorkerError dead =
        WorkerError::tls("handshake: certificate verify failed: " + std::string(kPinNotFound));
    EXPECT_TRUE(trust_anchor_dead(dead));
    return runtime_.block_on(recover_dead_trust_anchor(
        dead, identity_, controller_ws_url(controller.url()), std::move(params)));
  }

  util::Runtime runtime_{2};
  TempDir dir_;
  fs::path identity_dir_ = dir_ / "identity";
  Identity identity_;
  core::WorkerConfig config_;
  log::CaptureLogs logs_;
};

TEST_F(DeadTrustAnchorTest, LanReenrollmentReplacesTheIdentityOnlyWhenTheControllerIssues) {
  config_.display_name = "Rack 7";
  struct Case {
    std::string name;
    std::string mode;
    nlohmann::json routes;  // the controller's script for "/enroll/discovery"
    bool reenrolled;
    std::size_t requests;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"issued", "automatic", nullptr, true, 1,
       "LAN re-enrollment persisted; reconnecting with the replacement CA"},
      {"disabled", "disabled", nullptr, false, 0,
       "controller found, but LAN re-enrollment is disabled"},
      {"server error", "approval", nlohmann::json::array({{{"status", 500}, {"body", "x"}}}), false,
       1, "LAN re-enrollment is not ready; keeping the existing identity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    core::set_health_mode(core::HealthMode::kWorker);
    ASSERT_TRUE(persist_test_identity());
    nlohmann::json script = nlohmann::json::object();
    if (!c.routes.is_null()) script["routes"] = {{"/enroll/discovery", c.routes}};
    testing::TestController controller(dir_ / ("controller-" + c.mode), script);

    EXPECT_EQ(recover(controller, c.mode), c.reenrolled);
    EXPECT_TRUE(logs_.contains(c.message));
    const auto requests = controller.requests("/enroll/discovery");
    ASSERT_EQ(requests.size(), c.requests);
    auto identity = load_identity(identity_dir_);
    ASSERT_TRUE(identity) << identity.error().to_string();
    if (c.reenrolled) {
      EXPECT_EQ(spki_pin_of_pem(identity->ca_pem), controller.ca_pin());
      EXPECT_EQ(core::health_mode(), core::HealthMode::kWorker);
      const auto sent = nlohmann::json::parse(requests[0]["body"].get<std::string>());
      EXPECT_EQ(sent["metadata"]["display_name"], "Rack 7");
      EXPECT_EQ(sent["metadata"]["gpu_summary"], "0 GPU(s)");
    } else {
      EXPECT_EQ(identity->meta.worker_id, "worker-0");
      EXPECT_EQ(core::health_mode(), core::HealthMode::kAwaitingEnrollment);
    }
  }
}

// A self-update that started a hand-over: the self-heal must give the controller connection's
// ports up while the hand-over is still active, before it takes the hand-over as abandoned.
TEST(ProtocolSelfHeal, PreparedHandoverIsWaitedOutBeforeReconnecting) {
  util::Runtime runtime{2};
  TempDir dir;
  log::CaptureLogs logs;
  update::set_handover_active(true);
  int yields = 0;
  SelfHealParams params;
  params.self_update = [](json::OJson,
                          fs::path) -> util::Task<std::expected<json::OJson, core::ModuleError>> {
    co_return json::OJson{{"handover", true}};
  };
  params.update_marker_path = dir / std::string(update::kUpdateMarkerFileName);
  params.runtime_dir = dir / "run";
  params.sleep = [](std::chrono::steady_clock::duration) -> util::Task<void> { co_return; };
  params.yield_gateway = [&yields]() -> util::Task<void> {
    ++yields;
    update::set_handover_active(false);
    co_return;
  };
  SessionProtocolMismatch mismatch{"rev-controller", "rev-worker", "https://releases.test",
                                   "b-yield"};
  const bool reconnect = runtime.block_on(
      heal_protocol_mismatch(std::move(mismatch), "wss://ctl-a:8443/ws/worker", params));
  EXPECT_TRUE(reconnect);
  EXPECT_EQ(yields, 1);
  EXPECT_TRUE(logs.contains("protocol self-heal handover was abandoned"));
  EXPECT_EQ(last_self_heal_build(), "b-yield");
}

}  // namespace
}  // namespace velmora::link

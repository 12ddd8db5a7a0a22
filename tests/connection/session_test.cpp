#include "connection/session.hpp"
#include "connection/handling.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_engine.hpp"
#include "fakes/pki.hpp"
#include "fakes/ws_controller.hpp"
#include "health.hpp"
#include "lib.hpp"
#include "module/registry.hpp"
#include "gateway/serve/data_gateway.hpp"
#include "modules/cache/inventory.hpp"
#include "modules/registry/containerd.hpp"
#include "modules/registry/registry.hpp"
#include "modules/staging/operation.hpp"
#include "modules/staging/stage_commands.hpp"
#include "modules/traffic/traffic.hpp"
#include "support/module_kit.hpp"
#include "support/test_support.hpp"
#include "support/worker_identity.hpp"
#include "tls.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace velmora::link {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using testing::EngineReply;
using testing::eventually;
using testing::FakeEngine;
using testing::TestPki;
using testing::WsConnectionScript;
using testing::WsController;
using Clock = std::chrono::steady_clock;
using SessionResult = std::expected<SessionOutcome, core::WorkerError>;

std::string read_trimmed(const std::filesystem::path& path) {
  std::string text = testing::read_text(path);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

SessionOutcome outcome(const std::expected<SessionOutcome, core::WorkerError>& result) {
  if (!result) {
    ADD_FAILURE() << "session failed: " << result.error().to_string();
    return SessionEnded{};
  }
  return *result;
}

std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No session may make a data-gateway key (RSA is slow, and the gateway is not built).
    ::setenv("VLMR_DATA_GATEWAY", "off", 1);
    for (const char* name : {"VLMR_DATA_HOST", "VLMR_FAT_IMAGE_DIGEST", "VLMR_ENGINE_IMAGE_DIGEST",
                             "VLMR_ENGINE_RUNTIME", "VLMR_DATA_PORT", "VLMR_MODEL_TRANSFER_PORT",
                             "VLMR_HANDOVER_GENERATION", "NOTIFY_SOCKET"}) {
      ::unsetenv(name);
    }
    rt_ = std::make_unique<util::Runtime>(4, 4);
  }
  void TearDown() override {
    rt_.reset();
    ::unsetenv("VLMR_DATA_GATEWAY");
  }

  SessionParams params(const WsController& controller) {
    static const Identity kIdentity = testing::enrolled_worker_identity();
    auto worker = std::make_shared<core::WorkerContext>();
    auto config = std::make_shared<core::WorkerConfig>();
    config->node_labels = labels;
    config->display_name = display_name;
    worker->config = std::move(config);
    worker->build = core::BuildInfo{"build-7",
                                    "release",
                                    "2026-01-01T00:00:00Z",
                                    "abc",
                                    false,
                                    std::string(64, 'f'),
                                    std::string(core::kProtocolRevision)};
    worker->gpu = gpu::GpuBackend::unavailable("NVML init failed: test");
    worker->manifest_path = dir_ / "manifest.json";
    SessionParams p;
    p.ws_url = controller.url();
    p.identity = kIdentity;
    p.worker = std::move(worker);
    p.connect_timeout = 5s;
    p.keepalive = keepalive;
    p.identity_dir = dir_ / "identity";
    p.machine_id_file = dir_ / "machine-id";
    p.runtime_dir = dir_ / "run";
    p.docker_socket = docker_socket ? *docker_socket : dir_ / "no-docker.sock";
    p.host = host;
    p.module_grace = module_grace;
    // The default model cache root would otherwise be created under /var/lib.
    p.cache_environment = cache::CacheEnvironment{};
    p.cache_environment->default_host_path = (dir_ / "model-cache").string();
    return p;
  }

  util::TaskHandle<SessionResult> start(const WsController& controller) {
    return util::spawn(rt_->executor(), run_controller_session(params(controller)), "session");
  }

  SessionResult finish(const util::TaskHandle<SessionResult>& session,
                       std::chrono::milliseconds limit = 20s) {
    auto joined = rt_->block_on(util::with_timeout(limit, session.join()));
    if (!joined) {
      session.abort();
      ADD_FAILURE() << "session did not end";
      return SessionResult(SessionEnded{});
    }
    if (!joined->has_value()) {
      ADD_FAILURE() << "session task failed: " << joined->error().to_string();
      return SessionResult(SessionEnded{});
    }
    return std::move(**joined);
  }

  SessionResult run(const WsController& controller) { return finish(start(controller)); }

  testing::TempDir dir_;
  std::unique_ptr<util::Runtime> rt_;
  std::chrono::milliseconds keepalive = 10s;
  std::map<std::string, std::string> labels;
  std::optional<std::string> display_name;
  std::optional<std::filesystem::path> docker_socket;
  // The module host the sessions share; none: each session makes the production one.
  std::shared_ptr<core::ModuleHost> host;
  std::chrono::milliseconds module_grace{5000};
};

TEST_F(SessionTest, RegistersFirstThenReportsGpusAndAnswersCommands) {
  log::CaptureLogs logs;
  WsController controller;
  auto session = start(controller);
  ASSERT_TRUE(controller.wait_type(0, "worker:gpu_inventory").has_value());

  const std::vector<json> first = controller.frames(0);
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first[0]["type"], "worker:register");
  EXPECT_FALSE(first[0].contains("requestId"));
  const json& reg = first[0]["payload"];
  EXPECT_EQ(keys_of(reg),
            (std::vector<std::string>{"nodeId", "installationId", "hostname", "displayName",
                                      "version", "buildInfo", "capabilities", "serverInfo",
                                      "labels", "controllerHost", "controllerPort"}));
  EXPECT_EQ(reg["nodeId"], "worker-1");
  EXPECT_EQ(reg["installationId"], read_trimmed(dir_ / "machine-id"));
  EXPECT_EQ(reg["displayName"], reg["hostname"]);
  EXPECT_EQ(reg["version"], "build-7");
  EXPECT_EQ(reg["buildInfo"]["buildId"], "build-7");
  EXPECT_EQ(reg["capabilities"],
            json::parse(R"({"docker":false,"gpuCount":0,"modelTransferPort":8301})"));
  EXPECT_EQ(keys_of(reg["capabilities"]),
            (std::vector<std::string>{"docker", "gpuCount", "modelTransferPort"}));
  EXPECT_EQ(reg["labels"], json::object());
  EXPECT_EQ(reg["controllerHost"], "127.0.0.1");
  EXPECT_EQ(reg["controllerPort"], controller.port());
  EXPECT_EQ(first[1]["type"], "worker:gpu_inventory");
  EXPECT_EQ(first[1]["payload"], json::parse(R"({"nodeId":"worker-1","gpus":[]})"));
  EXPECT_TRUE(logs.contains("connected (mTLS)"));
  EXPECT_EQ(controller.client_pin(0),
            spki_pin_of_pem(params(controller).identity.cert_pem).value());

  const std::string status = controller.send_command(0, "cmd:host_status");
  auto answer = controller.wait_reply(0, status);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["success"], true);
  std::vector<std::string> names;
  for (const auto& entry : (*answer)["data"]["modules"]) names.push_back(entry["name"]);
  EXPECT_EQ(names, std::vector<std::string>(core::kModuleOrder.begin(), core::kModuleOrder.end()));

  // Frames that are not envelopes are dropped and the session carries on.
  controller.send_text(0, "not json");
  controller.send_text(0, R"({"type":"controller:whatever","payload":{},"timestamp":1})");
  const std::string unknown = controller.send_command(0, "cmd:x");
  auto unknown_answer = controller.wait_reply(0, unknown);
  ASSERT_TRUE(unknown_answer.has_value());
  EXPECT_EQ((*unknown_answer)["success"], false);
  EXPECT_EQ((*unknown_answer)["error"], "not implemented: cmd:x");

  const std::string launch = controller.send_command(0, "cmd:docker_launch", {{"image", "x"}});
  auto launch_answer = controller.wait_reply(0, launch);
  ASSERT_TRUE(launch_answer.has_value());
  // No engine is reachable here, so the docker module refuses its commands.
  EXPECT_TRUE((*launch_answer)["error"].get<std::string>().starts_with(
      "capability unavailable: docker — docker socket unavailable: "))
      << (*launch_answer)["error"];

  controller.close(0, 1000, "bye");
  EXPECT_EQ(outcome(finish(session)), SessionOutcome(SessionEnded{}));
}

// This build has no data gateway: announcing one would send peers to a port where nothing
// listens, so the registration leaves its keys out and no gateway key is made, whatever
// VLMR_DATA_GATEWAY says.
TEST_F(SessionTest, RegistrationAnnouncesTheBoundDataGatewayAndTrimsLabels) {
  ::unsetenv("VLMR_DATA_GATEWAY");
  ::setenv("VLMR_DATA_HOST", "10.1.2.3", 1);
  for (int i = 0; i < 40; ++i) labels[fmt::format("k{:02}", i)] = "v";
  labels[std::string(64, 'a')] = "too long a key";
  labels["zone"] = std::string(300, 'z');
  display_name = "rack 4";
  host = std::make_shared<core::ModuleHost>(core::production_catalog());
  gateway::gateway_bound_port(*host)->set(41234);
  WsController controller;
  auto session = start(controller);
  ASSERT_TRUE(controller.wait_connections(1));
  auto frame = controller.wait_type(0, "worker:register");
  ASSERT_TRUE(frame.has_value());
  const json& reg = (*frame)["payload"];
  EXPECT_EQ(keys_of(reg), (std::vector<std::string>{
                              "nodeId", "installationId", "hostname", "displayName", "version",
                              "buildInfo", "capabilities", "serverInfo", "labels", "controllerHost",
                              "controllerPort", "dataHost", "dataGatewayCsr"}));
  EXPECT_EQ(reg["displayName"], "rack 4");
  EXPECT_EQ(reg["dataHost"], "10.1.2.3");
  EXPECT_TRUE(
      reg["dataGatewayCsr"].get<std::string>().starts_with("-----BEGIN CERTIFICATE REQUEST-----"));
  EXPECT_EQ(keys_of(reg["capabilities"]),
            (std::vector<std::string>{"docker", "gpuCount", "dataGateway", "dataGatewayPort",
                                      "modelTransferPort"}));
  EXPECT_EQ(reg["capabilities"]["dataGatewayPort"], 41234);
  const json& sent_labels = reg["labels"];
  EXPECT_EQ(sent_labels.size(), 32u);
  EXPECT_FALSE(sent_labels.contains(std::string(64, 'a')));
  EXPECT_EQ(sent_labels.begin().key(), "k00");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "identity" / "data_gateway_key.pem"));
  controller.close(0, 1000);
  EXPECT_EQ(outcome(finish(session)), SessionOutcome(SessionEnded{}));
  ::unsetenv("VLMR_DATA_HOST");
}

TEST_F(SessionTest, DisabledDataGatewayStaysOutOfTheRegistration) {
  ::setenv("VLMR_DATA_GATEWAY", "Off", 1);
  WsController controller;
  auto session = start(controller);
  ASSERT_TRUE(controller.wait_connections(1));
  auto frame = controller.wait_type(0, "worker:register");
  ASSERT_TRUE(frame.has_value());
  const json& reg = (*frame)["payload"];
  EXPECT_FALSE(reg.contains("dataGatewayCsr"));
  EXPECT_EQ(keys_of(reg["capabilities"]),
            (std::vector<std::string>{"docker", "gpuCount", "modelTransferPort"}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "identity" / "data_gateway_key.pem"));
  controller.close(0, 1000);
  EXPECT_EQ(outcome(finish(session)), SessionOutcome(SessionEnded{}));
}

TEST_F(SessionTest, AcknowledgementStoresCredentialsAndReleaseBase) {
  log::CaptureLogs logs;
  core::set_protocol_mismatch_state(core::ProtocolMismatchState{"a", "b"});
  const auto gateway_version = gateway_credentials_changed().version();
  const auto model_transfer_version = model_transfer_credentials_changed().version();
  WsConnectionScript script;
  script.on_register = testing::register_ack({{"dataGatewayCert", "CERT"},
                                              {"dataToken", "DATA"},
                                              {"modelTransferToken", "MODEL"},
                                              {"metricsScrapeToken", "METRICS"},
                                              {"releaseBase", "https://c.example/rel//"}});
  WsController controller({.scripts = {script}});
  auto session = start(controller);
  const auto dir = dir_ / "identity";
  ASSERT_TRUE(eventually([&] { return logs.contains("model-transfer credentials updated"); }, 10s));
  // The watches are bumped after the files are written and logged, the model-transfer one last.
  ASSERT_TRUE(eventually(
      [&] { return model_transfer_credentials_changed().version() > model_transfer_version; },
      10s));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"data_gateway_cert.pem", "CERT"},
      {"data_token", "DATA"},
      {"metrics_scrape_token", "METRICS"},
      {"model_transfer_token", "MODEL"}};
  for (const auto& [name, content] : expected) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    EXPECT_EQ(testing::read_text(dir / name), content);
  }
  EXPECT_TRUE(logs.contains("data-gateway credentials updated"));
  EXPECT_EQ(core::release_base(), "https://c.example/rel");
  EXPECT_EQ(core::protocol_mismatch_state(), std::nullopt);
  // The version moves once the blocking writes have returned, a moment after their log lines.
  EXPECT_TRUE(
      eventually([&] { return gateway_credentials_changed().version() > gateway_version; }));
  controller.close(0, 1000);
  EXPECT_EQ(outcome(finish(session)), SessionOutcome(SessionEnded{}));
  core::set_release_base(std::nullopt);
}

TEST_F(SessionTest, RegistrationVerdictsAndCloseCodesEndTheSession) {
  struct Case {
    std::string name;
    WsConnectionScript script;
    SessionOutcome expected;
  };
  auto rejecting = [](json payload) {
    WsConnectionScript script;
    script.on_register = testing::register_rejected(std::move(payload));
    return script;
  };
  using testing::WsCloseEnd;
  auto closing = [](std::uint16_t code, std::string reason,
                    WsCloseEnd end = WsCloseEnd::kCloseNotify) {
    WsConnectionScript script;
    script.close_at_once = std::make_pair(code, std::move(reason));
    script.close_end = end;
    return script;
  };
  auto closing_after_register = [](std::uint16_t code, std::string reason,
                                   WsCloseEnd end = WsCloseEnd::kCloseNotify) {
    WsConnectionScript script;
    script.on_register.reset();
    script.close_after_register = std::make_pair(code, std::move(reason));
    script.close_end = end;
    return script;
  };
  const std::string own = std::string(core::kProtocolRevision);
  std::vector<Case> cases = {
      {"rejected", rejecting({{"reason", "capacity"}}), SessionRejected{}},
      {"redirect", rejecting({{"reason", "not_leader"}, {"leader_addr", "10.9.8.7:9443"}}),
       SessionRedirect{"wss://10.9.8.7:9443/ws/worker"}},
      {"mismatch",
       rejecting({{"reason", "protocol_mismatch"},
                  {"expectedRevision", "r2"},
                  {"releaseBase", "https://c/rel"},
                  {"buildId", " b9 "}}),
       SessionProtocolMismatch{"r2", own, "https://c/rel", "b9"}},
      {"4401 empty", closing(4401, ""), SessionRefused{"client certificate refused"}},
      {"4401 reason", closing(4401, "node revoked"), SessionRefused{"node revoked"}},
      {"4412", closing(4412, "upgrade"), SessionProtocolMismatch{"unknown", own, {}, {}}},
      {"normal close", closing(1000, ""), SessionEnded{}},
      // The worker has written its first frames and is still writing when the close arrives:
      // the close frame already read decides, not the write that fails under it.
      {"4401 after the first frames", closing_after_register(4401, "node revoked"),
       SessionRefused{"node revoked"}},
      {"4412 after the first frames", closing_after_register(4412, ""),
       SessionProtocolMismatch{"unknown", own, {}, {}}},
      // TCP dropped after the closing handshake, without a TLS close_notify: the read ends with a
      // truncated stream, and the close frame already read still decides.
      {"4401, TCP dropped", closing(4401, "node revoked", WsCloseEnd::kDropTcp),
       SessionRefused{"node revoked"}},
      {"4412, TCP dropped", closing(4412, "", WsCloseEnd::kDropTcp),
       SessionProtocolMismatch{"unknown", own, {}, {}}},
      {"normal close, TCP dropped", closing(1000, "", WsCloseEnd::kDropTcp), SessionEnded{}},
      {"4401 after the first frames, TCP dropped",
       closing_after_register(4401, "", WsCloseEnd::kDropTcp),
       SessionRefused{"client certificate refused"}},
  };
  WsController controller;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    controller.set_scripts({c.script});
    EXPECT_EQ(outcome(run(controller)), SessionOutcome(c.expected));
  }
}

TEST_F(SessionTest, PongsKeepTheSessionAlive) {
  log::CaptureLogs logs;
  // A reading controller answers every ping: three silent periods never pass, through more pings
  // than two silence limits hold. Each pong must still come within two periods of its ping, so the
  // period leaves a loaded machine's scheduling pauses room.
  keepalive = 500ms;
  WsController controller;
  auto alive = start(controller);
  ASSERT_TRUE(controller.wait_type(0, "worker:register").has_value());
  ASSERT_TRUE(controller.wait_pings(0, 7, 30s));
  EXPECT_FALSE(alive.is_finished());
  controller.close(0, 1000);
  EXPECT_EQ(outcome(finish(alive)), SessionOutcome(SessionEnded{}));
  EXPECT_FALSE(logs.contains("controller WebSocket silent for three keepalives; reconnecting"));
}

TEST_F(SessionTest, SilenceForThreeKeepalivesEndsTheSession) {
  // Silence counts from the end of the worker's own start, however long that took (a sanitizer
  // build's first session takes longer than three of these periods).
  log::CaptureLogs logs;
  keepalive = 100ms;
  WsController controller;
  WsConnectionScript silent;
  silent.silent = true;
  controller.set_scripts({silent});
  const auto started = Clock::now();
  EXPECT_EQ(outcome(run(controller)), SessionOutcome(SessionEnded{}));
  EXPECT_GE(Clock::now() - started, 300ms);
  EXPECT_TRUE(logs.contains("controller WebSocket silent for three keepalives; reconnecting"));
}

TEST_F(SessionTest, ConnectFailuresAreWorkerErrors) {
  WsController controller;
  const TestPki& pki = TestPki::shared();
  {
    SCOPED_TRACE("pin of another CA");
    SessionParams p = params(controller);
    p.identity.ca_pem = pki.other_root.cert_pem;
    auto result = rt_->block_on(run_controller_session(std::move(p)));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), core::WorkerError::Kind::Tls);
    EXPECT_NE(result.error().to_string().find(kPinNotFound), std::string::npos)
        << result.error().to_string();
  }
  {
    SCOPED_TRACE("CA without a certificate");
    SessionParams p = params(controller);
    p.identity.ca_pem = "nothing";
    auto result = rt_->block_on(run_controller_session(std::move(p)));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "identity store: persisted CA has no SPKI");
  }
  {
    SCOPED_TRACE("key not PKCS#8");
    SessionParams p = params(controller);
    p.identity.key_pem = "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n";
    auto result = rt_->block_on(run_controller_session(std::move(p)));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "identity store: persisted key not PKCS#8");
  }
  {
    SCOPED_TRACE("a server that never answers the TLS handshake");
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor mute(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    SessionParams p = params(controller);
    p.ws_url = fmt::format("wss://127.0.0.1:{}/ws/worker", mute.local_endpoint().port());
    p.connect_timeout = 300ms;
    auto result = rt_->block_on(run_controller_session(std::move(p)));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "io: controller connection timed out");
    EXPECT_EQ(result.error().io_code(), std::errc::timed_out);
  }
  EXPECT_EQ(controller.connection_count(), 0u);
}

// ---- modules that record what the session does to them ---------------------------------------

struct Journal {
  std::mutex mu;
  std::vector<std::string> entries;
  // Commands that have begun to hang (kept out of the entries, whose count the tests check).
  std::atomic<int> hanging{0};
  void add(std::string entry) {
    std::lock_guard lock(mu);
    entries.push_back(std::move(entry));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return entries;
  }
  std::ptrdiff_t index_of(const std::string& entry) {
    auto all = snapshot();
    auto it = std::find(all.begin(), all.end(), entry);
    return it == all.end() ? -1 : it - all.begin();
  }
};

struct OnDrop {
  std::shared_ptr<Journal> journal;
  std::string entry;
  ~OnDrop() { journal->add(entry); }
};

util::Task<void> hold_forever(std::shared_ptr<Journal> journal, std::string entry) {
  OnDrop guard{std::move(journal), std::move(entry)};
  auto sleeping = util::sleep_for(1h);
  co_await std::move(sleeping);
}

// Long-running work: with a gate it stops when the gate starts closing; without, it never does.
util::Task<void> background_work(std::shared_ptr<Journal> journal, std::string entry,
                                 core::Gate* gate) {
  OnDrop guard{journal, entry + "-dropped"};
  auto working = util::sleep_for(1h);
  if (gate == nullptr) {
    co_await std::move(working);
    co_return;
  }
  auto closing = gate->closing();
  auto racing = util::race(std::move(working), std::move(closing));
  co_await std::move(racing);
  journal->add(entry + "-wound-down");
}

util::Task<core::ModuleResult> recorded_command(std::string type,
                                                std::shared_ptr<core::ModuleContext> context,
                                                std::shared_ptr<Journal> journal,
                                                std::string name) {
  if (type == "cmd:download") {
    core::Gate& gate = context->host->gate(name);
    gate.spawn(background_work(journal, "stubborn", nullptr), "stubborn download");
    gate.spawn(background_work(journal, "polite", &gate), "polite download");
    co_return velmora::json::OJson::object();
  }
  if (type == "cmd:flood") {
    // Fills the channel and keeps it full: first the socket buffers take what they can, then
    // the writer blocks and the channel's places run out. Filling by count instead (thousands of
    // events, each refusal logged) made a slow machine spend the controller's keepalive budget on
    // log lines. Full for a whole second means the writer is blocked; one more event is then
    // dropped the usual way, with its warning.
    const std::string blob(16 * 1024, 'x');
    auto flood_event = [&] {
      velmora::json::OJson payload = velmora::json::OJson::object();
      payload["blob"] = blob;
      return core::worker_message("worker:flood", std::move(payload));
    };
    int full_checks = 0;
    for (int attempt = 0; attempt < 200000 && full_checks < 20; ++attempt) {
      if (context->outbound.try_send(flood_event())) {
        full_checks = 0;
        continue;
      }
      ++full_checks;
      auto pause = util::sleep_for(50ms);
      co_await std::move(pause);
    }
    core::send_worker_event(context->outbound, flood_event());
    co_return velmora::json::OJson::object();
  }
  auto holding = hold_forever(journal, name + ":command-dropped");
  journal->hanging.fetch_add(1);
  co_await std::move(holding);
  co_return velmora::json::OJson::object();
}

// A module that records what the session does to it; "alpha" owns two commands.
std::unique_ptr<core::Module> recording_module(std::string_view name,
                                               std::shared_ptr<Journal> journal) {
  std::vector<std::string_view> commands;
  if (name == "alpha") commands = {"cmd:hang", "cmd:flood", "cmd:download"};
  auto module = std::make_unique<testing::ScriptedModule>(name, std::move(commands));
  const std::string label(name);
  module->handler = [journal, label](std::string type, velmora::json::Value,
                                     std::shared_ptr<core::ModuleContext> context) {
    return recorded_command(std::move(type), std::move(context), journal, label);
  };
  module->on_start = [journal, label](std::shared_ptr<core::ModuleContext>) {
    std::vector<util::TaskHandle<void>> tasks;
    tasks.push_back(util::spawn(hold_forever(journal, label + ":task-aborted")));
    return tasks;
  };
  module->on_shutdown = [journal, label] { journal->add(label + ":shutdown"); };
  return module;
}

std::shared_ptr<core::ModuleHost> recording_registry(std::shared_ptr<Journal> journal) {
  return std::make_shared<core::ModuleHost>(core::ModuleCatalog{
      testing::catalog_entry("alpha", [journal] { return recording_module("alpha", journal); }),
      testing::catalog_entry("beta", [journal] { return recording_module("beta", journal); })});
}

// A host whose only module, `name`, answers `command` with `{key: <value>}`, calling `on_call`
// first. Names and command must be literals (the module keeps views of them).
std::shared_ptr<core::ModuleHost> one_command_host(std::string_view name, std::string_view command,
                                                   std::string key, std::string value,
                                                   std::function<void()> on_call = {}) {
  auto answer = std::make_shared<const std::string>(std::move(value));
  return std::make_shared<core::ModuleHost>(core::ModuleCatalog{testing::catalog_entry(name, [=] {
    auto module =
        std::make_unique<testing::ScriptedModule>(name, std::vector<std::string_view>{command});
    module->handler = [=](std::string, velmora::json::Value,
                          std::shared_ptr<core::ModuleContext>) -> util::Task<core::ModuleResult> {
      if (on_call) on_call();
      velmora::json::OJson data = velmora::json::OJson::object();
      data[key] = *answer;
      co_return data;
    };
    return module;
  })});
}

// Never reads from the socket, so whatever the worker writes stays in the socket buffers.
WsConnectionScript deaf_controller() {
  WsConnectionScript script;
  script.silent = true;
  return script;
}

TEST_F(SessionTest, ACloseArrivingWhileALargeReplyIsWrittenStillDecidesTheOutcome) {
  host = one_command_host("bulky", "cmd:bulky", "blob", std::string(8 << 20, 'r'));
  for (const std::uint16_t code : {std::uint16_t{4401}, std::uint16_t{4412}}) {
    SCOPED_TRACE(code);
    // A controller that does not read: the reply fills the socket buffers and is still being
    // written when the close goes out; the close handshake then drains it.
    WsController controller;
    controller.set_scripts({deaf_controller()});
    auto session = start(controller);
    ASSERT_TRUE(controller.wait_connections(1));
    std::this_thread::sleep_for(300ms);
    controller.send_command(0, "cmd:bulky");
    std::this_thread::sleep_for(300ms);
    controller.close(0, code, "revoked");
    const SessionOutcome expected =
        code == 4401 ? SessionOutcome(SessionRefused{"revoked"})
                     : SessionOutcome(SessionProtocolMismatch{
                           "unknown", std::string(core::kProtocolRevision), {}, {}});
    EXPECT_EQ(outcome(finish(session)), expected);
  }
}

TEST_F(SessionTest, AFrameOverTheSizeLimitIsRefusedWithCloseCode1009) {
  WsController controller;
  auto session = start(controller);
  ASSERT_TRUE(controller.wait_type(0, "worker:gpu_inventory").has_value());
  // One byte over 16 MiB; the limit itself still passes (the status command after it is read).
  controller.send_text(0, std::string(16u << 20, ' '));
  const std::string id = controller.send_command(0, "cmd:host_status");
  ASSERT_TRUE(controller.wait_reply(0, id, 10s).has_value());
  controller.send_text(0, std::string((16u << 20) + 1, ' '));
  EXPECT_EQ(outcome(finish(session)), SessionOutcome(SessionEnded{}));
  EXPECT_TRUE(controller.wait_ended(0));
  EXPECT_EQ(controller.close_code_received(0), std::optional<std::uint16_t>(1009));
}

TEST_F(SessionTest, AControllerThatStopsReadingIsNotReadFurtherOnceTheQueueIsFull) {
  std::atomic<int> handled{0};
  host = one_command_host("chatty", "cmd:chatty", "text", std::string(10000, 'c'),
                          [&handled] { handled.fetch_add(1); });
  WsController controller;
  controller.set_scripts({deaf_controller()});
  auto session = start(controller);
  ASSERT_TRUE(controller.wait_connections(1));
  constexpr int kSent = 12000;
  for (int i = 0; i < kSent; ++i) controller.send_command(0, "cmd:chatty");
  // Replies fill the socket buffers and then the outbound queue; from there on the session
  // leaves the rest of the commands unread instead of piling up their replies.
  const int capacity = static_cast<int>(core::kOutboundCapacity);
  ASSERT_TRUE(eventually([&] { return handled.load() > capacity; }, 60s)) << handled.load();
  int seen = -1;
  ASSERT_TRUE(eventually(
      [&] {
        const int now = handled.load();
        if (now == seen) return true;
        seen = now;
        std::this_thread::sleep_for(300ms);
        return false;
      },
      60s));
  EXPECT_LT(handled.load(), kSent);
  session.abort();
  EXPECT_TRUE(rt_->block_on(util::with_timeout(10s, session.join())).has_value());
}

TEST_F(SessionTest, TeardownDropsCommandsBeforeShutdownHooksAndModuleTasksLast) {
  auto journal = std::make_shared<Journal>();
  host = recording_registry(journal);
  WsController controller;
  auto session = start(controller);
  ASSERT_TRUE(controller.wait_type(0, "worker:gpu_inventory").has_value());
  const std::string hanging = controller.send_command(0, "cmd:hang");
  // The command is running once a status reply for a later command has come back.
  const std::string probe = controller.send_command(0, "cmd:host_status");
  ASSERT_TRUE(controller.wait_reply(0, probe).has_value());
  controller.close(0, 1000);
  EXPECT_EQ(outcome(finish(session)), SessionOutcome(SessionEnded{}));
  ASSERT_TRUE(eventually([&] { return journal->snapshot().size() == 5; }, 10s));

  const auto dropped = journal->index_of("alpha:command-dropped");
  const auto alpha_down = journal->index_of("alpha:shutdown");
  const auto beta_down = journal->index_of("beta:shutdown");
  ASSERT_GE(dropped, 0);
  EXPECT_LT(dropped, alpha_down);
  EXPECT_LT(alpha_down, beta_down);
  EXPECT_GT(journal->index_of("alpha:task-aborted"), beta_down);
  EXPECT_GT(journal->index_of("beta:task-aborted"), beta_down);
  EXPECT_FALSE(controller.wait_reply(0, hanging, 100ms).has_value());
}

TEST_F(SessionTest, LongRunningModuleWorkGetsTheGraceThenIsAbortedBeforeTheSessionEnds) {
  log::CaptureLogs logs;
  auto journal = std::make_shared<Journal>();
  host = recording_registry(journal);
  module_grace = 300ms;
  WsController controller;
  auto session = start(controller);
  ASSERT_TRUE(controller.wait_type(0, "worker:gpu_inventory").has_value());
  const std::string download = controller.send_command(0, "cmd:download");
  ASSERT_TRUE(controller.wait_reply(0, download).has_value());
  EXPECT_EQ(host->gate("alpha").running(), 3u);  // the start task and the two downloads
  const auto closed_at = std::chrono::steady_clock::now();
  controller.close(0, 1000);
  EXPECT_EQ(outcome(finish(session)), SessionOutcome(SessionEnded{}));
  EXPECT_GE(std::chrono::steady_clock::now() - closed_at, 300ms);

  // When the session has returned, nothing of it runs any more.
  const auto entries = journal->snapshot();
  EXPECT_GE(journal->index_of("polite-wound-down"), 0);
  EXPECT_GE(journal->index_of("polite-dropped"), 0);
  EXPECT_GE(journal->index_of("stubborn-dropped"), 0);
  EXPECT_LT(journal->index_of("beta:shutdown"), journal->index_of("stubborn-dropped"));
  EXPECT_EQ(host->gate("alpha").running(), 0u);
  auto warning = logs.find("module work still running at session end — aborted");
  ASSERT_TRUE(warning);
  EXPECT_EQ(*warning->field("module"), "alpha");
  EXPECT_EQ(*warning->field("task"), "stubborn download");

  // The next session opens the gates again.
  WsController next;
  auto again = start(next);
  ASSERT_TRUE(next.wait_type(0, "worker:gpu_inventory").has_value());
  EXPECT_FALSE(host->gate("alpha").is_closed());
  next.close(0, 1000);
  EXPECT_EQ(outcome(finish(again)), SessionOutcome(SessionEnded{}));
}

TEST_F(SessionTest, AnAbortedSessionStillStopsWhatItStarted) {
  auto journal = std::make_shared<Journal>();
  host = recording_registry(journal);
  WsController controller;
  auto session = start(controller);
  ASSERT_TRUE(controller.wait_type(0, "worker:gpu_inventory").has_value());
  controller.send_command(0, "cmd:hang");
  ASSERT_TRUE(eventually([&] { return journal->hanging.load() == 1; }, 10s));
  session.abort();
  auto joined = rt_->block_on(util::with_timeout(10s, session.join()));
  ASSERT_TRUE(joined.has_value());
  ASSERT_FALSE(joined->has_value());
  EXPECT_TRUE(joined->error().is_cancelled());
  ASSERT_TRUE(eventually([&] { return journal->snapshot().size() == 5; }, 10s));
  EXPECT_LT(journal->index_of("alpha:command-dropped"), journal->index_of("alpha:shutdown"));
  EXPECT_TRUE(controller.wait_ended(0));
}

TEST_F(SessionTest, AReplyThatCannotBeQueuedEndsTheSession) {
  log::CaptureLogs logs;
  auto journal = std::make_shared<Journal>();
  host = recording_registry(journal);
  WsController controller;
  auto session = start(controller);
  ASSERT_TRUE(controller.wait_type(0, "worker:gpu_inventory").has_value());
  controller.stop_reading(0);
  const std::string flood = controller.send_command(0, "cmd:flood");
  EXPECT_EQ(outcome(finish(session, 60s)), SessionOutcome(SessionEnded{}));
  EXPECT_TRUE(logs.contains("outbound WS channel full — dropping event"));
  EXPECT_TRUE(logs.contains("terminal worker event could not be queued — reconnecting"));
  EXPECT_FALSE(logs.contains("controller WebSocket write failed or timed out; reconnecting"));
  EXPECT_FALSE(controller.wait_reply(0, flood, 100ms).has_value());
}

// ---- the inference-pressure gate across sessions --------------------------------------------

TEST_F(SessionTest, TheEndOfASessionTakesTheControllersPressureReportBack) {
  host = recording_registry(std::make_shared<Journal>());
  WsController controller;
  auto session = start(controller);
  ASSERT_TRUE(controller.wait_type(0, "worker:gpu_inventory").has_value());
  const std::shared_ptr<traffic::TrafficState> state = host->service<traffic::TrafficState>();
  ASSERT_NE(state, nullptr);
  // The controller says "no pressure" while an engine runs, and leaves a floor behind.
  traffic::insert_inference_workload(*state, 8000, {"engine-1", "127.0.0.1"});
  traffic::apply_inference_pressure(*state, false, "throttled", 5000000);
  EXPECT_EQ(traffic::traffic_gate_state(*state), traffic::GateState(traffic::NoCap{}));
  controller.close(0, 1000);
  EXPECT_EQ(outcome(finish(session)), SessionOutcome(SessionEnded{}));
  // Without the report the running engine is pressure again, at the floor the controller set.
  EXPECT_EQ(traffic::traffic_gate_state(*state), traffic::GateState(traffic::Cap{5000000}));

  // Pressure the controller turned on stays on after its session, engine or not.
  traffic::forget_inference_workload(*state, "engine-1");
  WsController next;
  auto again = start(next);
  ASSERT_TRUE(next.wait_type(0, "worker:gpu_inventory").has_value());
  EXPECT_EQ(host->service<traffic::TrafficState>(), state);
  traffic::apply_inference_pressure(*state, true, "strict", std::nullopt);
  next.close(0, 1000);
  EXPECT_EQ(outcome(finish(again)), SessionOutcome(SessionEnded{}));
  EXPECT_EQ(traffic::traffic_gate_state(*state), traffic::GateState(traffic::Hold{}));
}

// ---- the start-up images event --------------------------------------------------------------

TEST_F(SessionTest, TheEngineImagesFollowTheRegistration) {
  const std::string digest = "sha256:" + std::string(64, 'a');
  const json images = json::parse(fmt::format(
      R"([{{"Id":"sha256:1","RepoTags":["app:1","app:2"],"RepoDigests":["app@{}"],"Size":10}},
          {{"Id":"sha256:2","RepoTags":["<none>:<none>"],"RepoDigests":null,"Size":-5}}])",
      digest));
  docker_socket = dir_ / "docker.sock";
  FakeEngine engine(*docker_socket);
  engine.on("GET", "/v1.45/images/json", EngineReply::json(200, images.dump()));
  // The containerd store check is the registry module's own business (and its tests').
  host = std::make_shared<core::ModuleHost>();
  docker::RegistryOptions registry;
  registry.containerd_store =
      [](docker::EngineClient) -> util::Task<std::expected<std::string, std::string>> {
    co_return std::unexpected(std::string(docker::kNotOnContainerdStore));
  };
  host->provide(std::make_shared<docker::RegistryOptions>(std::move(registry)));
  WsController controller;
  auto session = start(controller);
  ASSERT_TRUE(controller.wait_type(0, "worker:images_event").has_value());
  const auto frames = controller.frames(0);
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0]["type"], "worker:register");
  EXPECT_EQ(frames[1]["type"], "worker:gpu_inventory");
  EXPECT_EQ(frames[2]["type"], "worker:images_event");
  EXPECT_EQ(frames[2]["payload"], json::parse(fmt::format(R"({{"nodeId":"worker-1","images":[
                {{"ref":"app:1","imageId":"sha256:1","sizeBytes":10,"manifestDigest":"{0}"}},
                {{"ref":"app:2","imageId":"sha256:1","sizeBytes":10,"manifestDigest":"{0}"}}]}})",
                                                          digest)));
  // The docker module's ping (which this engine does not answer with success), then the list.
  ASSERT_EQ(engine.requests().size(), 2u);
  EXPECT_EQ(engine.requests()[0].target, "/v1.45/_ping");
  EXPECT_EQ(engine.requests()[1].target, "/v1.45/images/json");
  controller.close(0, 1000);
  EXPECT_EQ(outcome(finish(session)), SessionOutcome(SessionEnded{}));
}

// The inventory is built before the registration goes out, from the roots as they are then: the
// default root, removed between two sessions, is made again.
TEST_F(SessionTest, EverySessionBuildsTheModelInventoryBeforeItRegisters) {
  host = std::make_shared<core::ModuleHost>();
  const std::filesystem::path root = dir_ / "model-cache";
  for (int pass = 0; pass < 2; ++pass) {
    std::filesystem::remove_all(root);
    if (pass == 1) {
      const std::filesystem::path repo = root / "hub" / "models--org--model";
      std::filesystem::create_directories(repo / "snapshots" / std::string(40, 'a'));
      std::filesystem::create_directories(repo / "refs");
      testing::write_text(repo / "refs" / "main", std::string(40, 'a'));
    }
    WsController controller;
    auto session = start(controller);
    ASSERT_TRUE(controller.wait_type(0, "worker:register").has_value());
    EXPECT_TRUE(std::filesystem::is_directory(root));
    const cache::ModelInventory inventory = cache::read_model_inventory(*host);
    ASSERT_EQ(inventory.entries.size(), static_cast<std::size_t>(pass));
    if (pass == 1) {
      EXPECT_EQ(inventory.entries[0]["hfRepo"], "org/model");
    }
    controller.close(0, 1000);
    EXPECT_EQ(outcome(finish(session)), SessionOutcome(SessionEnded{}));
  }
}

// ---- stage operations across sessions -------------------------------------------------------

// The scripted model staging: the first run holds on until its operation is cancelled, every
// later one succeeds at once.
util::Task<std::expected<void, staging::StageFailure>> stage_first_until_cancelled(
    std::shared_ptr<std::atomic<int>> runs, staging::StageModelRequest request) {
  if (++*runs == 1) co_await staging::wait_stage_cancelled(request.operation);
  co_return std::expected<void, staging::StageFailure>{};
}

// A session that ends while a stage operation runs leaves nothing behind: the operation's cleanup
// frees its model target, so the next session stages the same target under a new id.
TEST_F(SessionTest, AStageCutOffByTheSessionsEndFreesItsTargetForTheNextSession) {
  host = std::make_shared<core::ModuleHost>();
  module_grace = 1000ms;
  auto runs = std::make_shared<std::atomic<int>>(0);
  staging::StagingJobs jobs;
  jobs.stage_model = [runs](staging::StageModelRequest request) {
    return stage_first_until_cancelled(runs, std::move(request));
  };
  host->provide(std::make_shared<staging::StagingJobs>(std::move(jobs)));
  const json model = {{"hfRepo", "org/model"}, {"source", "hf"}, {"downloadable", true}};
  auto stage = [&](const std::string& id) {
    return json{{"model", model}, {"targetStorage", "primary"}, {"operationId", id}};
  };

  WsController controller;
  auto session = start(controller);
  ASSERT_TRUE(controller.wait_type(0, "worker:gpu_inventory").has_value());
  controller.send_command(0, "cmd:stage_resources", stage("op-1"));
  ASSERT_TRUE(eventually([&] { return runs->load() == 1; }, 10s))
      << "the stage command never ran its job: " << controller.frames(0).back().dump();
  const std::string listed = controller.send_command(0, "cmd:list_stage_operations");
  const auto running = controller.wait_reply(0, listed);
  ASSERT_TRUE(running.has_value());
  ASSERT_EQ((*running)["data"]["operations"].size(), 1u) << running->dump();
  EXPECT_EQ((*running)["data"]["operations"][0]["operationId"], "op-1");
  controller.close(0, 1000);
  EXPECT_EQ(outcome(finish(session)), SessionOutcome(SessionEnded{}));

  WsController next;
  auto again = start(next);
  ASSERT_TRUE(next.wait_type(0, "worker:gpu_inventory").has_value());
  const std::string staged = next.send_command(0, "cmd:stage_resources", stage("op-2"));
  const auto reply = next.wait_reply(0, staged, 20s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["success"], true) << reply->dump();
  EXPECT_EQ((*reply)["data"], json::parse(R"({"staged":true})"));
  EXPECT_EQ(runs->load(), 2);
  const std::string after = next.send_command(0, "cmd:list_stage_operations");
  const auto none = next.wait_reply(0, after);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ((*none)["data"], json::parse(R"({"operations":[]})"));
  next.close(0, 1000);
  EXPECT_EQ(outcome(finish(again)), SessionOutcome(SessionEnded{}));
}

}  // namespace
}  // namespace velmora::link

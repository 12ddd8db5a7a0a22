/*
 * Follows an engine container launch from the create request to the removal of a container that
 * failed. Plain function tests compare the create body and the choice of address; scripted engines
 * then check the exact requests sent, and real Docker and Podman engines confirm the behaviour end
 * to end. A launch creates and starts the container, then inspects it and tries its health URL
 * until it is healthy, has exited or has run out of time. Failures after the create end with a
 * forced delete, and an aborted launch leaves that delete to a separate service that the tests
 * wait on.
 */
#include "modules/staging/engine.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_engine.hpp"
#include "gpu/workloads.hpp"
#include "modules/docker/docker.hpp"
#include "modules/docker/engine_client.hpp"
#include "modules/docker/log_frames.hpp"
#include "support/engine_peers.hpp"
#include "support/module_kit.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"

namespace velmora::staging {
namespace {

using namespace std::chrono_literals;
using testing::EngineKind;
using testing::EnginePeer;
using testing::EngineReply;
using testing::FakeEngine;
using testing::ModuleKit;
using testing::ScopedEnv;
using testing::TempDir;

const ContainerLaunchTimes kTimes{200ms, 1000ms, 2s};

// GPU ids, arguments and entrypoint stay empty for the tests to fill in. `image` is what the
// container runs, while `engine_image` only ends up in a label, which is why the two differ here.
EngineLaunchSpec base_spec(std::string name, std::uint16_t port) {
  EngineLaunchSpec spec;
  spec.name = std::move(name);
  spec.engine = "vllm";
  spec.engine_image = "vllm/vllm-openai:v0.6.3";
  spec.image = "vlmr-test/engine:1";
  spec.env = {"HF_HOME=/models", "A=two words"};
  spec.bind = "/srv/models:/models:ro";
  spec.health_path = "/health";
  spec.health_timeout = 20s;
  spec.port = port;
  return spec;
}

// ---- the create body ------------------------------------------------------------------------

TEST(EngineLaunchBody, MembersFollowTheSpecAndTheNodeSettings) {
  // `network` and `bind_ip` are settings of the node and are passed beside the spec; the other
  // inputs are copied into it.
  struct Case {
    const char* label;
    std::vector<std::uint64_t> gpu_ids;
    std::vector<std::string> args;
    std::vector<std::string> entrypoint;
    std::optional<std::string> network;
    std::string bind_ip;
    const char* want;
  };
  // Empty options drop their key altogether: without them there is no Cmd, Entrypoint,
  // DeviceRequests or NetworkMode. The gpu-ids label is the exception and stays as an empty
  // string. GPU ids 0 and 3 appear twice in the first case, joined as "0,3" in the label and as
  // separate strings in DeviceIDs.
  const Case cases[] = {
      {"everything set",
       {0, 3},
       {"--port", "8000"},
       {"python3", "-m", "vllm.entrypoints.openai.api_server"},
       "backend",
       "10.0.0.5",
       R"({"Image":"vlmr-test/engine:1","Env":["HF_HOME=/models","A=two words"],
           "Cmd":["--port","8000"],"Entrypoint":["python3","-m","vllm.entrypoints.openai.api_server"],
           "ExposedPorts":{"8000/tcp":{}},
           "Labels":{"com.gpu-velmora.engine-metrics.engine":"vllm",
                     "com.gpu-velmora.engine-metrics.image":"vllm/vllm-openai:v0.6.3",
                     "com.gpu-velmora.engine-metrics.gpu-ids":"0,3",
                     "com.gpu-velmora.engine-metrics.port":"8000"},
           "Healthcheck":{"Test":["NONE"]},
           "HostConfig":{
             "PortBindings":{"8000/tcp":[{"HostIp":"10.0.0.5","HostPort":"8000"}]},
             "DeviceRequests":[{"Driver":"","Count":0,"DeviceIDs":["0","3"],
                                "Capabilities":[["gpu"]],"Options":{}}],
             "LogConfig":{"Type":"json-file","Config":{"max-size":"10m","max-file":"3"}},
             "Binds":["/srv/models:/models:ro"],
             "NetworkMode":"backend",
             "IpcMode":"host"}})"},
      {"nothing optional",
       {},
       {},
       {},
       std::nullopt,
       "127.0.0.1",
       R"({"Image":"vlmr-test/engine:1","Env":["HF_HOME=/models","A=two words"],
           "ExposedPorts":{"8000/tcp":{}},
           "Labels":{"com.gpu-velmora.engine-metrics.engine":"vllm",
                     "com.gpu-velmora.engine-metrics.image":"vllm/vllm-openai:v0.6.3",
                     "com.gpu-velmora.engine-metrics.gpu-ids":"",
                     "com.gpu-velmora.engine-metrics.port":"8000"},
           "Healthcheck":{"Test":["NONE"]},
           "HostConfig":{
             "PortBindings":{"8000/tcp":[{"HostIp":"127.0.0.1","HostPort":"8000"}]},
             "LogConfig":{"Type":"json-file","Config":{"max-size":"10m","max-file":"3"}},
             "Binds":["/srv/models:/models:ro"],
             "IpcMode":"host"}})"},
      {"arguments without an entrypoint, one GPU",
       {7},
       {"serve"},
       {},
       std::nullopt,
       "127.0.0.1",
       R"({"Image":"vlmr-test/engine:1","Env":["HF_HOME=/models","A=two words"],
           "Cmd":["serve"],
           "ExposedPorts":{"8000/tcp":{}},
           "Labels":{"com.gpu-velmora.engine-metrics.engine":"vllm",
                     "com.gpu-velmora.engine-metrics.image":"vllm/vllm-openai:v0.6.3",
                     "com.gpu-velmora.engine-metrics.gpu-ids":"7",
                     "com.gpu-velmora.engine-metrics.port":"8000"},
           "Healthcheck":{"Test":["NONE"]},
           "HostConfig":{
             "PortBindings":{"8000/tcp":[{"HostIp":"127.0.0.1","HostPort":"8000"}]},
             "DeviceRequests":[{"Driver":"","Count":0,"DeviceIDs":["7"],
                                "Capabilities":[["gpu"]],"Options":{}}],
             "LogConfig":{"Type":"json-file","Config":{"max-size":"10m","max-file":"3"}},
             "Binds":["/srv/models:/models:ro"],
             "IpcMode":"host"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EngineLaunchSpec spec = base_spec("recipe-body", 8000);
    spec.gpu_ids = c.gpu_ids;
    spec.args = c.args;
    spec.entrypoint = c.entrypoint;
    const json::OJson body = engine_create_body(spec, c.bind_ip, c.network);
    // Both sides are parsed again, so key order and whitespace do not matter, but the order inside
    // arrays does.
    EXPECT_EQ(nlohmann::json::parse(json::dump_compact(body)), nlohmann::json::parse(c.want))
        << json::dump_compact(body);
  }
}

// The address is looked for in three places in turn: the preferred network, then the other
// endpoints, then the top-level address. An empty IPAddress counts as no address at each of them.
TEST(EngineLaunchHost, PreferredNetworkThenAnyEndpointThenTheTopLevelAddress) {
  struct Case {
    const char* label;
    const char* networks;  // JSON
    std::string top_level;
    std::optional<std::string_view> preferred;
    std::optional<std::string> want;
  };
  const char* two = R"({"a":{"IPAddress":"10.0.1.2"},"backend":{"IPAddress":"10.0.9.9"}})";
  const Case cases[] = {
      {"the preferred network", two, "172.17.0.2", "backend", "10.0.9.9"},
      {"no preference", two, "172.17.0.2", std::nullopt, "10.0.1.2"},
      {"preferred endpoint without an address",
       R"({"backend":{"IPAddress":""},"b":{"IPAddress":"10.0.2.2"}})", "", "backend", "10.0.2.2"},
      {"preferred network missing", two, "", "other", "10.0.1.2"},
      {"only the top-level address", R"({"host":{"IPAddress":""}})", "172.17.0.2", "host",
       "172.17.0.2"},
      {"no networks at all", "null", "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto networks = json::parse(c.networks);
    ASSERT_TRUE(networks);
    // A JSON null is passed as a null pointer, the form for a container without networks.
    EXPECT_EQ(docker::container_ip_address(networks->is_null() ? nullptr : &*networks, c.top_level,
                                           c.preferred),
              c.want);
  }
}

// ---- what only a scripted engine shows ----------------------------------------------------

std::string frame(int stream, std::string_view payload) {
  // Builds one frame of the engine's multiplexed log stream: the stream number in byte 0, three
  // zero bytes, then the payload size in four bytes, highest first. "loading weights\n" is 16
  // bytes long, so its size field is 00 00 00 10.
  std::string out(8, '\0');
  out[0] = static_cast<char>(stream);
  const auto size = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<char>((size >> (24 - 8 * i)) & 0xFF);
  return out + std::string(payload);
}

// The content type has to fit the body: framed bodies go with the multiplexed type, plain text
// with the raw one.
EngineReply log_reply(std::string_view content_type, std::string body) {
  EngineReply reply = EngineReply::chunked({std::move(body)}, 0ms);
  reply.content_type = content_type;
  return reply;
}

// A loopback port nothing listens on.
std::uint16_t unused_port() {
  // The port in the zeroed address is 0, which lets the kernel pick a free one; getsockname then
  // reads back which. The socket never listens, so connections to the port are refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// Compared as part of the whole request target, so a change in the order or value of a parameter
// fails the tests.
constexpr std::string_view kLogQuery =
    "?follow=false&stdout=true&stderr=true&timestamps=false&since=0&until=0&tail=200";

// Runs the launcher against fake engines that answer from a script and record what they were
// asked. A test asks for an engine with engine(), adds or replaces replies, calls launch() and
// compares requests() with the sequence it expects. The kit and its services are shared by all
// launches within one test.
class EngineLaunchScripted : public ::testing::Test {
 protected:
  // A fresh engine whose create answers with container `id` and whose start answers `start`.
  FakeEngine& engine(std::string id, EngineReply start = EngineReply::text(204, "")) {
    // The size is read before the new element is added, giving e0.sock, e1.sock and so on. Holding
    // the fakes by pointer keeps returned references valid when the vector grows.
    auto& e = engines_.emplace_back(
        std::make_unique<FakeEngine>(dir_ / fmt::format("e{}.sock", engines_.size())));
    // The routes that are called with a query string (`?name=`, `?t=`, `?force=`) are registered
    // with a trailing `true`; start is called without one.
    e->on("POST", "/v1.45/containers/create",
          EngineReply::json(201, fmt::format(R"({{"Id":"{}","Warnings":[]}})", id)), true);
    e->on("POST", fmt::format("/v1.45/containers/{}/start", id), std::move(start));
    e->on("POST", fmt::format("/v1.45/containers/{}/stop", id), EngineReply::text(204, ""), true);
    e->on("DELETE", fmt::format("/v1.45/containers/{}", id), EngineReply::text(204, ""), true);
    return *e;
  }

  EngineLaunchResult launch(const FakeEngine& e, EngineLaunchSpec spec) {
    // The client gets no API version here, and the scripted routes expect /v1.45. The launches
    // against real engines ask for 1.41.
    return kit_.rt().block_on(launch_engine_container(docker::EngineClient(e.socket()),
                                                      std::move(spec), kit_.context(), kTimes));
  }

  // Returns method and target, query included, in the order received, so a comparison covers the
  // sequence as well as the set of requests.
  static std::vector<std::string> requests(const FakeEngine& e) {
    std::vector<std::string> seen;
    for (const auto& r : e.requests()) seen.push_back(r.method + " " + r.target);
    return seen;
  }

  std::optional<gpu::GpuWorkload> workload(std::string_view id) {
    return kit_.host().service_or_default<gpu::GpuWorkloadRegistry>()->find(id);
  }

  // Members are destroyed in reverse order, so the fake engines go before the folder that holds
  // their sockets.
  TempDir dir_;
  ModuleKit kit_;
  std::vector<std::unique_ptr<FakeEngine>> engines_;
};

// A start that fails must be followed by a forced delete, and a create that fails by nothing at
// all. Port conflicts are reported through a flag of their own; the other failures carry a message
// with the step and the HTTP status.
TEST_F(EngineLaunchScripted, CreateAndStartFailuresLeaveNoContainer) {
  struct Case {
    const char* label;
    std::optional<EngineReply> create;  // none: the container is created
    std::optional<EngineReply> start;   // none: it starts
    std::optional<std::string> want;    // none: the port-conflict outcome
    // Decides whether a start, a delete and a GPU workload are expected.
    bool created;
  };
  // A conflict is recognised by the message and not by the status, since the third case is an HTTP
  // 500 as well. Letter case is ignored. The refused create also says "already in use", but about
  // the name, and must not be taken for a port conflict.
  const Case cases[] = {
      {"port already allocated", std::nullopt,
       EngineReply::json(500, R"({"message":"driver failed programming external connectivity on )"
                              R"(endpoint recipe-x: Bind for 0.0.0.0:8000 failed: port is )"
                              R"(already allocated"})"),
       std::nullopt, true},
      {"address in use, in capitals", std::nullopt,
       EngineReply::json(500, R"({"message":"listen tcp4 127.0.0.1:8000: bind: ADDRESS ALREADY )"
                              R"(IN USE"})"),
       std::nullopt, true},
      {"another start failure", std::nullopt,
       EngineReply::json(500, R"({"message":"OCI runtime create failed"})"),
       "start_container: HTTP 500: OCI runtime create failed", true},
      {"create refused",
       EngineReply::json(409, R"({"message":"Conflict. The container name is already in use"})"),
       std::nullopt, "create_container: HTTP 409: Conflict. The container name is already in use",
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The workload registry lives as long as the test, so each case needs its own container id to
    // avoid finding the entry of an earlier one.
    const std::string id = fmt::format("c{}", n++);
    FakeEngine& e = engine(id, c.start.value_or(EngineReply::text(204, "")));
    // Registered under the full target with its query, so it takes the place of the general create
    // reply set up by engine().
    if (c.create) e.on("POST", "/v1.45/containers/create?name=recipe-x", *c.create);
    EngineLaunchSpec spec = base_spec("recipe-x", 8000);
    spec.gpu_ids = {2, 0};
    const EngineLaunchResult result = launch(e, spec);
    ASSERT_FALSE(result);
    if (c.want) {
      EXPECT_FALSE(result.error().port_conflict);
      EXPECT_EQ(result.error().failure.message, *c.want);
    } else {
      EXPECT_TRUE(result.error().port_conflict) << result.error().failure.message;
    }
    // The list holds no stop request: a container that failed to start is deleted by force
    // straight away.
    std::vector<std::string> want_requests = {"POST /v1.45/containers/create?name=recipe-x"};
    if (c.created) {
      want_requests.push_back("POST /v1.45/containers/" + id + "/start");
      want_requests.push_back("DELETE /v1.45/containers/" + id + "?force=true");
    }
    EXPECT_EQ(requests(e), want_requests);
    // The events watcher, not the launcher, ends a container's GPU workload.
    const std::optional<gpu::GpuWorkload> gpus = workload(id);
    // The workload is there even though the start failed, so it is tied to the create having
    // succeeded.
    ASSERT_EQ(gpus.has_value(), c.created);
    if (gpus) {
      // The ids keep the order of the spec and are not sorted.
      EXPECT_EQ(gpus->gpus, (std::vector<std::uint32_t>{2, 0}));
      EXPECT_FALSE(gpus->self_tracked);
      EXPECT_FALSE(gpus->ended_at);
    }
  }
}

// An engine that exits during the launch gives an error made of the reason and, if there is any,
// the end of its log. The whole request sequence is checked too.
TEST_F(EngineLaunchScripted, AnEngineThatStopsIsReportedWithItsLogTailThenStoppedAndRemoved) {
  struct Case {
    const char* label;
    const char* inspection;
    EngineReply logs;
    std::string want;
  };
  // OOMKilled takes precedence over the exit code, so 137 is not mentioned. A reply without State
  // is treated as an exit with code 0. A log that is blank or cannot be read drops the tail
  // section but keeps the reason.
  const Case cases[] = {
      {"killed for memory", R"({"State":{"Running":false,"OOMKilled":true,"ExitCode":137}})",
       log_reply(docker::kMultiplexedStreamType,
                 frame(1, "loading weights\n") + frame(2, "CUDA out of memory\n")),
       "engine OOM-killed\n--- engine logs (tail) ---\nloading weights\nCUDA out of memory"},
      {"no state, a blank log", R"({"Id":"c"})", log_reply(docker::kRawStreamType, "\n  \n"),
       "engine exited (code 0)"},
      {"an exit code, the log unreadable", R"({"State":{"Running":false,"ExitCode":3}})",
       EngineReply::json(500, R"({"message":"log driver failed"})"), "engine exited (code 3)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string id = fmt::format("s{}", n++);
    FakeEngine& e = engine(id);
    e.on("GET", "/v1.45/containers/" + id + "/json", EngineReply::json(200, c.inspection));
    e.on("GET", "/v1.45/containers/" + id + "/logs", c.logs, true);
    const EngineLaunchResult result = launch(e, base_spec("recipe-s", 8000));
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().port_conflict);
    EXPECT_EQ(result.error().failure.message, c.want);
    const std::string path = "/v1.45/containers/" + id;
    // The container is inspected twice, and the logs are fetched before the stop and the delete
    // because they are gone once the container is removed.
    EXPECT_EQ(requests(e), (std::vector<std::string>{
                               "POST /v1.45/containers/create?name=recipe-s",
                               "POST " + path + "/start",
                               "GET " + path + "/json",
                               "GET " + path + "/json",
                               "GET " + path + "/logs" + std::string(kLogQuery),
                               "POST " + path + "/stop?t=2",
                               "DELETE " + path + "?force=true",
                           }));
    EXPECT_FALSE(workload(id)) << "no GPUs, no workload";
  }
}

// Covers the choice of health address and the timeout together: nothing listens on the port, so
// the launch keeps trying until its time is up, and the URL in the message shows which address it
// used.
TEST_F(EngineLaunchScripted, TheHealthUrlUsesTheBackendNetworkAddressAndTimesOut) {
  ScopedEnv network("BACKEND_DOCKER_NETWORK", "backend");
  const std::uint16_t port = unused_port();
  FakeEngine& e = engine("h1");
  e.on("GET", "/v1.45/containers/h1/json", EngineReply::json(200, R"({"State":{"Running":true},
           "NetworkSettings":{"IPAddress":"127.0.0.4",
             "Networks":{"bridge":{"IPAddress":"127.0.0.3"},"backend":{"IPAddress":"127.0.0.2"}}}})"));
  e.on("GET", "/v1.45/containers/h1/logs", log_reply(docker::kRawStreamType, "still loading\n"),
       true);
  EngineLaunchSpec spec = base_spec("recipe-h", port);
  spec.health_path = "/v1/ready";
  // The message gives whole seconds, so 1500 ms reads as "1s" there, while the launch still waits
  // the full time, as the lower bound on `took` checks.
  spec.health_timeout = 1500ms;
  const auto started = std::chrono::steady_clock::now();
  const EngineLaunchResult result = launch(e, spec);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().failure.message,
            fmt::format("engine health check on http://127.0.0.2:{}/v1/ready timed out after 1s\n"
                        "--- engine logs (tail) ---\nstill loading",
                        port));
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 10s);
  const std::vector<std::string> seen = requests(e);
  // How often the container is inspected depends on timing, so only the last two requests are
  // compared.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2], "POST /v1.45/containers/h1/stop?t=2");
  EXPECT_EQ(seen.back(), "DELETE /v1.45/containers/h1?force=true");
  // The first request is the create. Its body shows that the same variable also puts the container
  // on the backend network.
  const nlohmann::json created = nlohmann::json::parse(e.requests().front().body);
  EXPECT_EQ(created["HostConfig"]["NetworkMode"], "backend");
}

// Dropping a launch must not leave a container behind, whichever step it had reached. What can be
// removed differs: once the create has answered, the container id is known; before that there is
// only the name the launch asked for.
TEST_F(EngineLaunchScripted, AnAbortedLaunchRemovesWhatItAskedForAndSaysWhenThatIsDone) {
  struct Case {
    const char* label;
    bool create_answers;  // else the launch is dropped while the create is under way
    const char* removal;  // the request that removes what the launch left
  };
  const Case cases[] = {
      {"waiting for health", true, "DELETE /v1.45/containers/a1?force=true"},
      {"creating", false, "DELETE /v1.45/containers/recipe-a?force=true"},
  };
  for (const Case& c : cases) {
    // Both cases can use the id "a1", as each has an engine of its own with its own request log.
    FakeEngine& e = engine("a1");
    if (!c.create_answers) {
      // The create stays open, so the launcher never learns an id.
      e.on("POST", "/v1.45/containers/create?name=recipe-a", EngineReply::never_answer());
    }
    e.on("GET", "/v1.45/containers/a1/json",
         EngineReply::json(200, R"({"State":{"Running":true}})"));
    // Needed for the second case, where the removal goes by name.
    e.on("DELETE", "/v1.45/containers/recipe-a", EngineReply::text(204, ""), true);
    // Nothing answers the health URL: the launch waits there until it is dropped.
    util::TaskHandle<EngineLaunchResult> launching = util::spawn(
        kit_.rt().executor(),
        launch_engine_container(docker::EngineClient(e.socket()),
                                base_spec("recipe-a", unused_port()), kit_.context(), kTimes));
    // The request that proves the launch has reached the step under test; an abort before it would
    // exercise something else.
    const std::string reached = c.create_answers ? "GET /v1.45/containers/a1/json"
                                                 : "POST /v1.45/containers/create?name=recipe-a";
    ASSERT_TRUE(testing::eventually([&] {
      const std::vector<std::string> seen = requests(e);
      return std::ranges::find(seen, reached) != seen.end();
    })) << c.label;
    launching.abort();
    // An aborted task joins without a result.
    EXPECT_FALSE(kit_.rt().block_on(launching.join())) << c.label;

    // The removal goes on after the launch is gone. Waiting here, for names starting with
    // "recipe-", ensures that the request has been made before the log is read.
    kit_.rt().block_on(kit_.host().service_or_default<AbandonedEngines>()->removed("recipe-"));
    const std::vector<std::string> seen = requests(e);
    EXPECT_EQ(std::ranges::count(seen, std::string(c.removal)), 1) << c.label;
  }
}

// A launch that ends by itself leaves no removal behind: nobody waits for a container it handed
// over or removed on its own.
TEST_F(EngineLaunchScripted, AFinishedLaunchLeavesNoRemovalBehind) {
  // The start is refused, so the launcher deletes the container itself.
  FakeEngine& e = engine("f1", EngineReply::json(500, R"({"message":"no"})"));
  EXPECT_FALSE(launch(e, base_spec("recipe-f", unused_port())));
  kit_.rt().block_on(kit_.host().service_or_default<AbandonedEngines>()->removed("recipe-"));
  // A removal left behind would show up as a second delete.
  EXPECT_EQ(std::ranges::count(requests(e), std::string("DELETE /v1.45/containers/f1?force=true")),
            1);
}

// ---- against real engines -----------------------------------------------------------------

class RealEngineLaunch : public ::testing::Test {
 protected:
  explicit RealEngineLaunch(EngineKind kind) : kind_(kind) {}

  EnginePeer& peer() const {
    return kind_ == EngineKind::docker ? EnginePeer::docker() : EnginePeer::podman();
  }

  void SetUp() override {
    // The engine check comes first because the image load and the kit below both need the engine.
    VLMR_REQUIRE_ENGINE(peer());
    // Static, so the image is loaded once per engine kind for the whole test process. The flag is
    // set only after the load, so a load that throws is tried again by the next test.
    static bool loaded[2] = {false, false};
    bool& done = loaded[kind_ == EngineKind::docker ? 0 : 1];
    if (!done) {
      testing::load_test_image(peer(), {"vlmr-test/engine:1", {"sleep", "300"}, {}, {}});
      done = true;
    }
    kit_ = testing::kit_in_network_of(peer());
    // The scripts serve this folder with httpd, so the file answers the "/health" path of
    // base_spec.
    std::ofstream(www_ / "health") << "ok\n";
  }

  // A spec whose container runs `script` under "sh -c", with the test's folder at /www.
  EngineLaunchSpec script_spec(std::string name, std::uint16_t port, std::string script) {
    // The script is passed as a single argument, because `sh -c` takes its commands from one
    // string. The folder is mounted read-only.
    EngineLaunchSpec spec = base_spec(std::move(name), port);
    spec.entrypoint = {"sh", "-c"};
    spec.args = {std::move(script)};
    spec.bind = www_.path().string() + ":/www:ro";
    return spec;
  }

  EngineLaunchResult launch(EngineLaunchSpec spec) {
    return kit_->rt().block_on(launch_engine_container(
        docker::EngineClient(peer().socket(), "1.41"), std::move(spec), kit_->context(), kTimes));
  }

  testing::EngineResponse inspect(const std::string& id) const {
    return testing::engine_request(peer(), "GET", "/v1.41/containers/" + id + "/json");
  }

  // The containers, running or not, named `name`.
  nlohmann::json named(const std::string& name) const {
    // The encoded filter reads {"name":["<name>"]}. The name goes in unescaped, so it must be
    // URL-safe, and the engines match it as a pattern, so it should not be part of another
    // container's name.
    return testing::engine_request(
               peer(), "GET",
               "/v1.41/containers/json?all=true&filters=%7B%22name%22%3A%5B%22" + name +
                   "%22%5D%7D")
        .json();
  }

  EngineKind kind_;
  // The engine's only network is loopback: its "host" network.
  ScopedEnv network_{"BACKEND_DOCKER_NETWORK", "host"};
  ScopedEnv bind_ip_{"VLMR_ENGINE_BIND_IP", std::nullopt};
  TempDir www_;
  std::unique_ptr<ModuleKit> kit_;
};

// Runs its tests once for each engine kind.
class EngineLaunchReal : public RealEngineLaunch, public ::testing::WithParamInterface<EngineKind> {
 protected:
  EngineLaunchReal() : RealEngineLaunch(GetParam()) {}
};

// For behaviour whose error text is particular to dockerd, so it takes no parameter.
class EngineLaunchDockerd : public RealEngineLaunch {
 protected:
  EngineLaunchDockerd() : RealEngineLaunch(EngineKind::docker) {}
};

TEST_P(EngineLaunchReal, AHealthyEngineIsLeftRunningWithTheNodeSettings) {
  // Each engine has its own port, and the name is derived from it, so the two runs share neither.
  const std::uint16_t port = kind_ == EngineKind::docker ? 18611 : 18612;
  const std::string name = fmt::format("recipe-healthy-{}", port);
  const EngineLaunchResult result =
      launch(script_spec(name, port, fmt::format("exec httpd -f -p {} -h /www", port)));
  ASSERT_TRUE(result) << result.error().failure.message;
  EXPECT_EQ(result->engine_host, "127.0.0.1");

  const nlohmann::json info = inspect(result->workload_id).json();
  EXPECT_EQ(info["State"]["Running"], true);
  EXPECT_EQ(info["Config"]["Labels"]["com.gpu-velmora.engine-metrics.engine"], "vllm");
  EXPECT_EQ(info["Config"]["Labels"]["com.gpu-velmora.engine-metrics.image"],
            "vllm/vllm-openai:v0.6.3");
  EXPECT_EQ(info["Config"]["Labels"]["com.gpu-velmora.engine-metrics.gpu-ids"], "");
  EXPECT_EQ(info["Config"]["Labels"]["com.gpu-velmora.engine-metrics.port"], std::to_string(port));
  EXPECT_EQ(info["HostConfig"]["LogConfig"]["Type"], "json-file");
  EXPECT_EQ(info["Config"]["Healthcheck"]["Test"], nlohmann::json::array({"NONE"}));
  ASSERT_TRUE(info["HostConfig"]["Binds"].is_array());
  // Only the start is compared, since an engine may add mount options after "ro".
  EXPECT_TRUE(info["HostConfig"]["Binds"][0].get<std::string>().starts_with(www_.path().string() +
                                                                            ":/www:ro"))
      << info["HostConfig"]["Binds"].dump();
  // podman reports no log options, drops port bindings on the host network and names its own
  // IPC mode; dockerd reports the create body as sent.
  if (kind_ == EngineKind::docker) {
    EXPECT_EQ(info["HostConfig"]["LogConfig"]["Config"],
              (nlohmann::json{{"max-size", "10m"}, {"max-file", "3"}}));
    const std::string key = std::to_string(port) + "/tcp";
    EXPECT_EQ(
        info["HostConfig"]["PortBindings"][key],
        (nlohmann::json::array({{{"HostIp", "127.0.0.1"}, {"HostPort", std::to_string(port)}}})));
    EXPECT_EQ(info["HostConfig"]["IpcMode"], "host");
  }
  const auto env = info["Config"]["Env"];
  // The space in the value must not split the entry in two.
  EXPECT_NE(std::find(env.begin(), env.end(), "A=two words"), env.end()) << env.dump();
  EXPECT_FALSE(
      kit_->host().service_or_default<gpu::GpuWorkloadRegistry>()->find(result->workload_id));

  // A successful launch hands the container over to its caller, so the test has to remove it.
  testing::engine_request(peer(), "DELETE",
                          "/v1.41/containers/" + result->workload_id + "?force=true");
}

TEST_P(EngineLaunchReal, AnEngineThatExitsFailsWithItsLogsAndIsRemoved) {
  const std::uint16_t port = kind_ == EngineKind::docker ? 18621 : 18622;
  const std::string name = fmt::format("recipe-exits-{}", port);
  const EngineLaunchResult result =
      launch(script_spec(name, port, "echo loading the model; echo no kernel image >&2; exit 1"));
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().port_conflict);
  const std::string& message = result.error().failure.message;
  // The lines are then searched for one by one, because the order between stdout and stderr is not
  // fixed.
  EXPECT_TRUE(message.starts_with("engine exited (code 1)\n--- engine logs (tail) ---\n"))
      << message;
  EXPECT_NE(message.find("loading the model"), std::string::npos) << message;
  EXPECT_NE(message.find("no kernel image"), std::string::npos) << message;
  EXPECT_EQ(named(name).size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(EngineLaunch, EngineLaunchReal,
                         ::testing::Values(EngineKind::docker, EngineKind::podman),
                         [](const ::testing::TestParamInfo<EngineKind>& info) {
                           // The returned text becomes part of the test name, where GoogleTest
                           // allows only letters, digits and underscores.
                           return info.param == EngineKind::docker ? "dockerd" : "podman";
                         });

TEST_F(EngineLaunchDockerd, AGpuRequestWithoutGpusFailsToStartAndLeavesNoContainer) {
  EngineLaunchSpec spec = script_spec("recipe-gpu-less", 18631, "exec sleep 300");
  // The create accepts the device request; the error prefix checked below shows that it is the
  // start that fails. That makes it a case where a container exists and has to be deleted.
  spec.gpu_ids = {0};
  const EngineLaunchResult result = launch(spec);
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().port_conflict);
  EXPECT_TRUE(result.error().failure.message.starts_with("start_container: HTTP "))
      << result.error().failure.message;
  EXPECT_NE(result.error().failure.message.find("could not select device driver"),
            std::string::npos)
      << result.error().failure.message;
  EXPECT_EQ(named("recipe-gpu-less").size(), 0u);
}

}  // namespace
}  // namespace velmora::staging

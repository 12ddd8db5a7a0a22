/*
 * Tests of the docker module, driven as a controller would: a command type and a JSON payload go
 * in, a reply comes out, and the test checks the reply and often the engine's own view too. One
 * group runs against real Docker and Podman sockets, one against a fake engine with canned HTTP
 * replies, and one with no engine at all. DockerKit ties them together: building one runs the
 * session start against a socket, and its run() then sends commands through the module kit. Since
 * the session start happens in that constructor, environment overrides, log capture and fake
 * replies that it depends on must be in place before the kit is built.
 */
#include "modules/docker/docker.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine_metrics.hpp"
#include "fakes/fake_engine.hpp"
#include "gpu/workloads.hpp"
#include "module/registry.hpp"
#include "modules/traffic/traffic.hpp"
#include "support/engine_peers.hpp"
#include "support/module_kit.hpp"
#include "support/test_support.hpp"
#include "util/log.hpp"

namespace velmora::docker {
namespace {

using namespace std::chrono_literals;
using testing::EnginePeer;
using testing::EngineReply;
using testing::FakeEngine;
using testing::ModuleKit;
using testing::ScopedEnv;

// The production catalogue's docker module against `socket`, with the module's seams.
struct DockerKit {
  // The order matters: the options and the socket path must be set before contribute(), which is
  // the session start and already talks to the engine through them. A socket set afterwards would
  // come too late for the listing and for the registration kept here.
  explicit DockerKit(const std::filesystem::path& socket, DockerOptions options = {}) {
    kit.host().provide(std::make_shared<DockerOptions>(std::move(options)));
    kit.context()->docker_socket = socket;
    registration = kit.contribute();
  }

  // Looks the module up by name in the registry instead of building one, so tests see the instance
  // that commands reach. A missing module throws logic_error and one of another type throws
  // bad_cast, so a wrong setup ends the test rather than returning null.
  const DockerModule& module() {
    for (const auto& m : kit.registry()->modules()) {
      if (m->name() == kDockerModuleName) return dynamic_cast<const DockerModule&>(*m);
    }
    throw std::logic_error("no docker module");
  }

  // The reply payload of one command: {"success", "data"/"error", ...}.
  json::OJson run(std::string type, std::string_view payload) {
    return kit.command_text(std::move(type), payload);
  }

  ModuleKit kit;
  // The result of the first contribute(). Calling kit.contribute() again, as the relay test does,
  // runs another session start but leaves this value as it was.
  core::RegistrationContributions registration;
};

// A reply without an "error" key gives an empty string, so comparing with an expected message
// fails cleanly instead of throwing when a command unexpectedly succeeds.
std::string error_of(const json::OJson& reply) { return reply.value("error", std::string()); }

// Pins the API version to 1.41 for the real engines. The fake engine tests keep the default
// options and therefore expect /v1.45 paths, so a change of the default has to be followed there
// and not here.
DockerOptions for_dockerd() {
  DockerOptions options;
  options.api_version = "1.41";
  return options;
}

// Asks the engine directly and not through the module, so a mistake in how the module reads
// containers cannot hide a mistake in how it creates them. The path repeats the version set in
// for_dockerd().
nlohmann::json inspect_raw(const EnginePeer& peer, const std::string& id) {
  return testing::engine_request(peer, "GET", "/v1.41/containers/" + id + "/json").json();
}

// ---- against the real dockerd -------------------------------------------------------------

class DockerdModule : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before the image loading below, which needs a reachable engine.
    VLMR_REQUIRE_ENGINE(peer());
    // A function-local static is initialised once per process, so the images are loaded for the
    // first test that gets here and reused by the later ones.
    static const bool loaded = [] {
      testing::load_test_image(EnginePeer::docker(),
                               {"vlmr-test/sleeper:1", {"sleep", "300"}, {}, {}});
      testing::load_test_image(EnginePeer::docker(),
                               {"vlmr-test/healthy:1",
                                {"sleep", "300"},
                                {},
                                testing::ImageHealthcheck{{"CMD-SHELL", "true"}, 500ms}});
      return true;
    }();
    (void)loaded;
  }
  static EnginePeer& peer() { return EnginePeer::docker(); }
};

TEST_F(DockerdModule, LaunchSendsTheConfigurationTheControllerAsked) {
  struct Case {
    const char* label;
    std::optional<std::string> bind_ip;
    std::optional<std::string> backend_network;
    std::string network_mode;  // the payload's, "" for none
    std::string want_network;  // HostConfig.NetworkMode the engine reports
    bool want_ports;
  };
  const Case cases[] = {
      {"default", std::nullopt, std::nullopt, "", "default", true},
      {"bind address", "127.0.0.2", std::nullopt, "", "default", true},
      {"backend network", std::nullopt, "none", "bridge", "none", true},
      {"host", std::nullopt, "none", "host", "host", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv bind("VLMR_ENGINE_BIND_IP", c.bind_ip);
    ScopedEnv network("BACKEND_DOCKER_NETWORK", c.backend_network);
    DockerKit docker(peer().socket(), for_dockerd());
    // Braced lists are evaluated left to right, so n++ in the name has taken effect by the time
    // the port is computed: the first pass creates infer-launch-0 with host port 18001. The later
    // check of 18000 + n relies on this. The command has leading, trailing and mixed blanks on
    // purpose; it must become exactly the two arguments sleep and 200.
    nlohmann::json payload = {{"image", "vlmr-test/sleeper:1"},
                              {"name", "infer-launch-" + std::to_string(n++)},
                              {"ports", {{"8000/tcp", 18000 + n}}},
                              {"env", {{"A", "1"}, {"B", "two words"}}},
                              {"command", "  sleep \t 200 "}};
    if (!c.network_mode.empty()) payload["networkMode"] = c.network_mode;
    // GPUs are asked for only in the host case, where the launch is expected to send no device
    // request. With one, an engine without GPUs would refuse the start, as the next test shows.
    if (c.network_mode == "host") payload["gpuIds"] = {0, 1};
    const json::OJson reply = docker.run("cmd:docker_launch", payload.dump());
    ASSERT_TRUE(reply.value("success", false)) << reply.dump();
    const std::string id = reply["data"].get<std::string>();

    const nlohmann::json info = inspect_raw(peer(), id);
    const auto& env = info["Config"]["Env"];
    EXPECT_NE(std::find(env.begin(), env.end(), "A=1"), env.end());
    EXPECT_NE(std::find(env.begin(), env.end(), "B=two words"), env.end());
    EXPECT_EQ(info["Config"]["Cmd"], (nlohmann::json{"sleep", "200"}));
    EXPECT_EQ(info["HostConfig"]["NetworkMode"], c.want_network);
    const auto& bindings = info["HostConfig"]["PortBindings"];
    if (c.want_ports) {
      ASSERT_TRUE(bindings.contains("8000/tcp")) << info["HostConfig"].dump();
      // The engine keeps a list of bindings for each container port, so the single one asked for
      // is entry 0, and its host port is reported as a string.
      EXPECT_EQ(bindings["8000/tcp"][0]["HostIp"], c.bind_ip.value_or("127.0.0.1"));
      EXPECT_EQ(bindings["8000/tcp"][0]["HostPort"], std::to_string(18000 + n));
    } else {
      // An engine may report an absent map as null or as an empty object, so both count as no
      // published ports.
      EXPECT_TRUE(bindings.is_null() || bindings.empty()) << bindings.dump();
      EXPECT_TRUE(info["HostConfig"]["DeviceRequests"].is_null() ||
                  info["HostConfig"]["DeviceRequests"].empty());
      // The GPUs were not passed to the engine, yet the workload registry must still hold them
      // under the container id, so that their use is accounted for.
      auto workload = docker.kit.host().service_or_default<gpu::GpuWorkloadRegistry>()->find(id);
      ASSERT_TRUE(workload);
      EXPECT_EQ(workload->gpus, (std::vector<std::uint32_t>{0, 1}));
    }
    // The container is still sleeping, so the removal needs force; a plain one would be refused.
    docker.run("cmd:docker_remove", nlohmann::json{{"containerId", id}, {"force", true}}.dump());
  }
}

// Creating the container works and only starting it fails, which is why the error carries the
// start_container prefix. The launch then has to take back the container it had created, or its
// name would stay occupied for the next attempt.
TEST_F(DockerdModule, AGpuLaunchOnAnEngineWithoutGpusLeavesNoContainer) {
  DockerKit docker(peer().socket(), for_dockerd());
  const json::OJson reply =
      docker.run("cmd:docker_launch",
                 R"({"image":"vlmr-test/sleeper:1","name":"infer-gpu-less","gpuIds":[3]})");
  EXPECT_FALSE(reply.value("success", true));
  EXPECT_TRUE(error_of(reply).starts_with("start_container: ")) << error_of(reply);
  EXPECT_NE(error_of(reply).find("could not select device driver"), std::string::npos);
  // The filter is percent-encoded JSON, {"name":["infer-gpu-less"]}. all=true is essential: the
  // default listing shows running containers only, so one that was created but never started would
  // be missed and the check would pass wrongly.
  const auto listed = testing::engine_request(
      peer(), "GET",
      "/v1.41/containers/json?all=true&filters=%7B%22name%22%3A%5B%22infer-gpu-less%22%5D%7D");
  EXPECT_EQ(listed.json().size(), 0u) << listed.body;
  // The workload entry stays: the events watcher ends it when the engine reports the end.
  bool registered = false;
  // The failed launch returns no container id to look up, so the entry is recognised by its GPU
  // list. GPU 3 is used by no other launch in this kit.
  docker.kit.host().service_or_default<gpu::GpuWorkloadRegistry>()->visit_all(
      [&](const std::string&, gpu::GpuWorkload& w) {
        if (w.gpus == std::vector<std::uint32_t>{3}) registered = true;
      });
  EXPECT_TRUE(registered);
}

TEST_F(DockerdModule, StopInspectWaitAndRemove) {
  DockerKit docker(peer().socket(), for_dockerd());
  const json::OJson launched = docker.run(
      "cmd:docker_launch", R"({"image":"vlmr-test/sleeper:1","name":"infer-lifecycle"})");
  ASSERT_TRUE(launched.value("success", false)) << launched.dump();
  const std::string id = launched["data"].get<std::string>();
  const std::string ref = nlohmann::json{{"containerId", id}}.dump();

  json::OJson inspected = docker.run("cmd:docker_inspect", ref);
  ASSERT_TRUE(inspected.value("success", false)) << inspected.dump();
  // The whole text is compared, which fixes the key order and also proves that healthStatus is
  // left out for an image without a health check.
  EXPECT_EQ(inspected["data"].dump(),
            R"({"running":true,"exitCode":0,"oomKilled":false,"status":"running"})");

  // With force the container is killed by SIGKILL, which is signal 9. The wait below therefore
  // reports 128 + 9 = 137.
  const json::OJson killed =
      docker.run("cmd:docker_stop", nlohmann::json{{"containerId", id}, {"force", true}}.dump());
  ASSERT_TRUE(killed.value("success", false)) << killed.dump();
  EXPECT_TRUE(killed["data"].is_null());
  const json::OJson waited = docker.run(
      "cmd:docker_wait_exit", nlohmann::json{{"containerId", id}, {"timeoutMs", 5000}}.dump());
  ASSERT_TRUE(waited.value("success", false)) << waited.dump();
  EXPECT_EQ(waited["data"].dump(), R"({"exitCode":137})");

  // No force here: the wait has already confirmed the exit, and the engine removes a stopped
  // container without it.
  const json::OJson removed = docker.run("cmd:docker_remove", ref);
  EXPECT_TRUE(removed.value("success", false)) << removed.dump();
  // Gone already: still null.
  const json::OJson again = docker.run("cmd:docker_remove", ref);
  EXPECT_TRUE(again.value("success", false)) << again.dump();
  EXPECT_TRUE(again["data"].is_null());
  // An unknown container is an error for inspect, while remove treats it as work already done.
  const json::OJson unknown = docker.run("cmd:docker_inspect", R"({"containerId":"no-such"})");
  EXPECT_TRUE(error_of(unknown).starts_with("inspect_container: ")) << error_of(unknown);
}

TEST_F(DockerdModule, HealthStatusOnlyWithAHealthCheck) {
  DockerKit docker(peer().socket(), for_dockerd());
  const json::OJson launched =
      docker.run("cmd:docker_launch", R"({"image":"vlmr-test/healthy:1","name":"infer-healthy"})");
  ASSERT_TRUE(launched.value("success", false)) << launched.dump();
  const std::string id = launched["data"].get<std::string>();
  const json::OJson inspected =
      docker.run("cmd:docker_inspect", nlohmann::json{{"containerId", id}}.dump());
  ASSERT_TRUE(inspected.value("success", false));
  ASSERT_TRUE(inspected["data"].contains("healthStatus")) << inspected.dump();
  const std::string health = inspected["data"]["healthStatus"].get<std::string>();
  // Both values are right, depending on whether the first probe has finished by the time of the
  // inspection. The probe runs true, so it has no reason to report unhealthy.
  EXPECT_TRUE(health == "starting" || health == "healthy") << health;
  docker.run("cmd:docker_remove", nlohmann::json{{"containerId", id}, {"force", true}}.dump());
}

TEST_F(DockerdModule, WaitExitAnswersAtOnceForAnExitedContainerAndTimesOutOnARunningOne) {
  DockerKit docker(peer().socket(), for_dockerd());
  const json::OJson failing = docker.run(
      "cmd:docker_launch",
      R"({"image":"vlmr-test/sleeper:1","name":"infer-cat","command":"cat /nonexistent"})");
  ASSERT_TRUE(failing.value("success", false)) << failing.dump();
  const std::string failed_id = failing["data"].get<std::string>();
  // The launch returns once the container has started, so cat may still be running. Waiting until
  // the engine reports the exit makes sure the next command begins with an exited container, which
  // is the case being timed.
  ASSERT_TRUE(testing::eventually(
      [&] { return !inspect_raw(peer(), failed_id)["State"]["Running"].get<bool>(); }));
  auto start = std::chrono::steady_clock::now();
  const json::OJson exited =
      docker.run("cmd:docker_wait_exit",
                 nlohmann::json{{"containerId", failed_id}, {"timeoutMs", 5000}}.dump());
  EXPECT_EQ(exited["data"].dump(), R"({"exitCode":1})") << exited.dump();
  // Far below the 5000 ms allowed, so an exit that has already happened must be noticed at the
  // first look and not after waiting out the time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  const json::OJson running =
      docker.run("cmd:docker_launch", R"({"image":"vlmr-test/sleeper:1","name":"infer-runs-on"})");
  const std::string id = running["data"].get<std::string>();
  start = std::chrono::steady_clock::now();
  const json::OJson waited = docker.run(
      "cmd:docker_wait_exit", nlohmann::json{{"containerId", id}, {"timeoutMs", 5000}}.dump());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(error_of(waited), "container " + id + " did not exit within 5000ms");
  // timeoutMs is not the moment of the answer: for 5000 ms the reply is expected between 5.9 s and
  // 8 s after sending. A change that cuts the wait off at exactly 5 s would fail here, although
  // the message still names 5000ms.
  EXPECT_GE(took, 5900ms);
  EXPECT_LT(took, 8s);
  for (const std::string& c : {failed_id, id}) {
    docker.run("cmd:docker_remove", nlohmann::json{{"containerId", c}, {"force", true}}.dump());
  }
}

TEST_F(DockerdModule, AManagedEngineBoundToEveryAddressIsReportedAtSessionStart) {
  {
    // This block ends the launching kit and its bind override while the container runs on. The
    // second kit must then learn of the open binding from the engine, not from the current
    // setting.
    ScopedEnv bind("VLMR_ENGINE_BIND_IP", "0.0.0.0");
    DockerKit launcher(peer().socket(), for_dockerd());
    const json::OJson launched = launcher.run(
        "cmd:docker_launch",
        R"({"image":"vlmr-test/sleeper:1","name":"infer-open","ports":{"8000/tcp":18990}})");
    ASSERT_TRUE(launched.value("success", false)) << launched.dump();
  }
  // Capture has to start before the kit is built, since the warning is logged during the session
  // start in its constructor.
  log::CaptureLogs logs;
  DockerKit session(peer().socket(), for_dockerd());
  const auto warning = logs.find("engine still bound to 0.0.0.0 — relaunch to secure (F18)");
  ASSERT_TRUE(warning);
  // The log carries the 12-character short form of the id, and the port is the published host port
  // 18990, not the container's 8000.
  EXPECT_EQ(warning->field("container_id")->get<std::string>().size(), 12u);
  EXPECT_EQ(*warning->field("port"), "18990");
  session.run("cmd:docker_remove", R"({"containerId":"infer-open","force":true})");
}

// Runs the same launch, inspect, kill, wait and remove sequence against Podman's Docker-compatible
// API, with the same API version and the same expected exit code 137.
TEST(PodmanModule, TheSecondEngineRunsTheContainerCommands) {
  EnginePeer& podman = EnginePeer::podman();
  VLMR_REQUIRE_ENGINE(podman);
  testing::load_test_image(podman, {"vlmr-test/sleeper:1", {"sleep", "300"}, {}, {}});
  ScopedEnv network("BACKEND_DOCKER_NETWORK", "none");
  DockerKit docker(podman.socket(), for_dockerd());
  const json::OJson launched =
      docker.run("cmd:docker_launch", R"({"image":"vlmr-test/sleeper:1","name":"infer-podman"})");
  ASSERT_TRUE(launched.value("success", false)) << launched.dump();
  const std::string ref = nlohmann::json{{"containerId", launched["data"]}}.dump();
  const json::OJson inspected = docker.run("cmd:docker_inspect", ref);
  EXPECT_TRUE(inspected["data"].value("running", false)) << inspected.dump();
  const json::OJson killed = docker.run(
      "cmd:docker_stop", nlohmann::json{{"containerId", launched["data"]}, {"force", true}}.dump());
  EXPECT_TRUE(killed.value("success", false)) << killed.dump();
  const json::OJson waited =
      docker.run("cmd:docker_wait_exit",
                 nlohmann::json{{"containerId", launched["data"]}, {"timeoutMs", 5000}}.dump());
  EXPECT_EQ(waited["data"].dump(), R"({"exitCode":137})") << waited.dump();
  EXPECT_TRUE(docker.run("cmd:docker_remove", ref).value("success", false));
}

// ---- against the fake Engine --------------------------------------------------------------

class FakeEngineModule : public ::testing::Test {
 protected:
  // dir_ must stay declared before engine_, because members are initialised in declaration order
  // and the socket path is taken from dir_. Destruction runs in reverse, so the engine goes before
  // its directory. The empty listings give the session start nothing to find.
  FakeEngineModule() : engine_(dir_.path() / "engine.sock") {
    engine_.on("GET", "/v1.45/_ping", EngineReply::text(200, "OK"));
    engine_.on("GET", "/v1.45/containers/json", EngineReply::json(200, "[]"));
    engine_.on("GET", "/v1.45/images/json", EngineReply::json(200, "[]"));
  }
  testing::TempDir dir_;
  FakeEngine engine_;
};

TEST_F(FakeEngineModule, EveryRequestCarriesTheVersionAndIdsAreOneSegment) {
  // The path given is only the beginning of the real target; the last argument lets this reply
  // serve the longer ones, id and query included.
  engine_.on(
      "DELETE", "/v1.45/containers/",
      EngineReply::json(409, R"({"message":"removal of container x is already in progress"})"),
      true);
  DockerKit docker(engine_.socket());
  EXPECT_TRUE(docker.registration.docker);
  EXPECT_EQ(docker.registration.engine_runtime, "docker");
  const core::ModuleStatus status = docker.module().status(*docker.kit.context());
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status.detail, "docker socket reachable");

  // The id holds characters that have a meaning in a URL. Put in unescaped, it would cut the path
  // at x and smuggle in a force=1 of its own; escaped, ? becomes %3F and = becomes %3D, and the
  // only query left is the module's, with force=false.
  const json::OJson removed = docker.run("cmd:docker_remove", R"({"containerId":"x?force=1"})");
  EXPECT_TRUE(removed.value("success", false)) << removed.dump();
  EXPECT_TRUE(removed["data"].is_null());

  std::vector<std::string> targets;
  for (const auto& request : engine_.requests()) targets.push_back(request.target);
  ASSERT_FALSE(targets.empty());
  for (const auto& target : targets) EXPECT_TRUE(target.starts_with("/v1.45/")) << target;
  // The removal was the last command sent, so its request is the last one recorded; those before
  // it belong to the session start and the status check.
  EXPECT_EQ(targets.back(), "/v1.45/containers/x%3Fforce%3D1?force=false&v=false&link=false");
}

TEST_F(FakeEngineModule, RemoveAnswersOnlyNotFoundAndRemovalInProgressWithNull) {
  struct Case {
    int status;
    const char* message;
    bool success;
  };
  // Two rows share status 409 and differ only in the message, so the status alone cannot decide. A
  // removal in progress reaches the wanted end by itself, whereas a running container would stay,
  // and so must be reported.
  const Case cases[] = {
      {404, "No such container: a", true},
      {409, "removal of container a is already in progress", true},
      {409, "You cannot remove a running container a", false},
      {500, "boom", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Each row gets its own engine and socket, so replies do not carry over. c is a reference into
    // the array, so &c - cases is the row's index: e0.sock, e1.sock and so on.
    FakeEngine engine(dir_.path() / ("e" + std::to_string(&c - cases) + ".sock"));
    engine.on("GET", "/v1.45/_ping", EngineReply::text(200, "OK"));
    engine.on("GET", "/v1.45/containers/json", EngineReply::json(200, "[]"));
    engine.on("DELETE", "/v1.45/containers/a",
              EngineReply::json(c.status, nlohmann::json{{"message", c.message}}.dump()), true);
    DockerKit docker(engine.socket());
    const json::OJson reply = docker.run("cmd:docker_remove", R"({"containerId":"a"})");
    EXPECT_EQ(reply.value("success", false), c.success) << reply.dump();
    if (!c.success) {
      EXPECT_TRUE(error_of(reply).starts_with("remove_container: ")) << error_of(reply);
      EXPECT_NE(error_of(reply).find(c.message), std::string::npos);
    }
  }
}

// Uses the real time-out of the stop command, so this test takes at least a minute. Besides the
// message, it checks that giving up also closes the connection; otherwise each stuck stop would
// keep one open.
TEST_F(FakeEngineModule, AStopThatNeverEndsIsAnsweredAtTheWorkerTimeOut) {
  engine_.on("POST", "/v1.45/containers/a/stop", EngineReply::never_answer(), true);
  DockerKit docker(engine_.socket());
  const auto start = std::chrono::steady_clock::now();
  const json::OJson reply = docker.run("cmd:docker_stop", R"({"containerId":"a"})");
  EXPECT_EQ(error_of(reply), "cmd:docker_stop exceeded worker timeout of 60000ms");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60s);
  // The abandoned request's connection is closed.
  EXPECT_TRUE(testing::eventually([&] { return engine_.open_connections() == 0; }));
}

TEST_F(FakeEngineModule, AWaitBeyondTheClocksRangeEndsWithTheWorkerTimeOut) {
  engine_.on("GET", "/v1.45/containers/a/json",
             EngineReply::json(200, R"({"State":{"Running":true}})"), true);
  DockerOptions options;
  options.wait_poll = 20ms;
  // The same short limit applies to every command type, since the argument is ignored. With a poll
  // every 20 ms there is room for about 15 polls before the 300 ms are over.
  options.timeout_of = [](std::string_view) -> std::optional<std::chrono::milliseconds> {
    return 300ms;
  };
  DockerKit docker(engine_.socket(), options);
  // 10000000000000 ms is 10^19 ns, above the largest signed 64-bit value of about 9.22 * 10^18, so
  // adding it to a nanosecond clock would overflow. The second value is 2^64 - 1 and does not even
  // fit a signed 64-bit count of milliseconds. A wrapped deadline could lie in the past and end
  // the wait at once with the wrong error.
  for (const char* payload : {R"({"containerId":"a","timeoutMs":10000000000000})",
                              R"({"containerId":"a","timeoutMs":18446744073709551615})"}) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(error_of(docker.run("cmd:docker_wait_exit", payload)),
              "cmd:docker_wait_exit exceeded worker timeout of 300ms");
  }
}

// The labels an engine container of a launch recipe carries for its metrics.
nlohmann::json inspected_engine(std::string_view engine, std::string_view image,
                                std::string_view port, std::string_view gpus,
                                nlohmann::json networks) {
  // nlohmann turns a braced list into an object when every element is a pair starting with a
  // string, hence the depth of braces. Port and GPU ids are strings because container labels hold
  // only text.
  return {{"Config",
           {{"Labels",
             {{"com.gpu-velmora.engine-metrics.engine", engine},
              {"com.gpu-velmora.engine-metrics.image", image},
              {"com.gpu-velmora.engine-metrics.port", port},
              {"com.gpu-velmora.engine-metrics.gpu-ids", gpus}}}}},
          {"NetworkSettings", {{"IPAddress", ""}, {"Networks", std::move(networks)}}}};
}

TEST_F(FakeEngineModule, EngineContainersFoundAtSessionStartAreMetricsTargetsAndRelayRoutes) {
  ScopedEnv network("BACKEND_DOCKER_NETWORK", "backend");
  FakeEngine engine(dir_.path() / "labelled.sock");
  engine.on("GET", "/v1.45/_ping", EngineReply::text(200, "OK"));
  engine.on("GET", "/v1.45/containers/json", EngineReply::json(200, R"([
      {"Id":"aaa","Names":["/infer-vllm"]},
      {"Id":"bbb","Names":["/recipe-sglang"]},
      {"Id":"ccc","Names":["/infer-unknown-release"]},
      {"Id":"ddd","Names":["/not-ours"]},
      {"Id":"eee","Names":["/infer-bad-port"]},
      {"Id":"fff","Names":["/infer-bad-gpus"]},
      {"Id":"ggg","Names":["/infer-no-labels"]}])"));
  const nlohmann::json two_networks = {{"bridge", {{"IPAddress", "172.17.0.5"}}},
                                       {"backend", {{"IPAddress", "10.0.0.7"}}}};
  // Each container tests one rule. aaa is complete; bbb has a differently cased engine name, an
  // image with a suffix and digest, and no network; ccc has a release without known metrics; ddd
  // is fully labelled but its name lacks the infer- or recipe- prefix; eee has a port above 65535;
  // fff has a GPU list that does not parse; ggg has no labels.
  const std::pair<std::string, nlohmann::json> inspected[] = {
      {"aaa", inspected_engine("vllm", "vllm/vllm-openai:v0.26.0", "8001", "0,1", two_networks)},
      {"bbb", inspected_engine("SGLang", "lmsysorg/sglang:v0.5.17-cu129@sha256:00", "30000", "",
                               nlohmann::json::object())},
      {"ccc", inspected_engine("vllm", "vllm/vllm-openai:v0.9.0", "8002", "0", two_networks)},
      {"ddd", inspected_engine("vllm", "vllm/vllm-openai:v0.26.0", "8003", "0", two_networks)},
      {"eee", inspected_engine("vllm", "vllm/vllm-openai:v0.26.0", "70000", "0", two_networks)},
      {"fff", inspected_engine("vllm", "vllm/vllm-openai:v0.26.0", "8005", "0,x", two_networks)},
      {"ggg", {{"Config", {{"Labels", nlohmann::json::object()}}}}},
  };
  for (const auto& [id, body] : inspected) {
    engine.on("GET", "/v1.45/containers/" + id + "/json", EngineReply::json(200, body.dump()));
  }
  // Only aaa and bbb qualify for metrics. bbb lists no network, so its address falls back to
  // 127.0.0.1.
  const std::vector<metrics::EngineMetricsTarget> found = {
      {"aaa", "10.0.0.7", {0, 1}, 8001, metrics::EngineRelease{0}},
      {"bbb", "127.0.0.1", {}, 30000, metrics::EngineRelease{2}},
  };

  DockerKit docker(engine.socket());
  const auto table = docker.kit.host().service<metrics::EngineMetrics>();
  ASSERT_TRUE(table);
  EXPECT_EQ(table->targets(), found);

  // The relay reaches every engine found with a port, whether or not its metrics are known.
  const auto traffic = traffic::init_traffic_state(docker.kit.host());
  // Keyed by port. ccc and fff appear here though they are no metrics targets, because a usable
  // port is enough for the relay. eee and ggg have none, and ddd is not taken for an engine of
  // ours.
  const traffic::WorkloadTable routes = {
      {8001, {"aaa", "10.0.0.7"}},
      {8002, {"ccc", "10.0.0.7"}},
      {8005, {"fff", "10.0.0.7"}},
      {30000, {"bbb", "127.0.0.1"}},
  };
  EXPECT_EQ(traffic::lock_traffic_state(*traffic).table(), routes);

  // The next connection start rebuilds the targets: an entry nobody found again is gone. A route
  // stays (a launch may have added it beside the listing) and the found ones are refreshed.
  table->insert_target({"stale", "127.0.0.1", {3}, 8009, metrics::EngineRelease{1}});
  traffic::insert_inference_workload(*traffic, 8009, {"launched", "127.0.0.1"});
  // Port 8001 belongs to aaa, which the next listing finds again, so this outdated entry must be
  // overwritten, while 8009 is not found and must survive.
  traffic::insert_inference_workload(*traffic, 8001, {"old", "127.0.0.1"});
  docker.kit.contribute();
  EXPECT_EQ(table->targets(), found);
  traffic::WorkloadTable after = routes;
  after.emplace(8009, traffic::InferenceWorkload{"launched", "127.0.0.1"});
  EXPECT_EQ(traffic::lock_traffic_state(*traffic).table(), after);
}

TEST_F(FakeEngineModule, PayloadErrorsAndUnknownTypes) {
  DockerKit docker(engine_.socket());
  EXPECT_EQ(error_of(docker.run("cmd:docker_launch", R"({"image":"i"})")),
            "bad payload: missing field `name`");
  // Only the first 25 characters, exactly the length of the expected text, are compared; the
  // detail that follows is left open.
  EXPECT_EQ(error_of(docker.run("cmd:docker_stop", R"({"containerId":7})")).substr(0, 25),
            "bad payload: invalid type");
  // Calls the module directly and not through run(), so the refusal checked is the module's own
  // answer to a command it does not own.
  auto handled = docker.kit.rt().block_on(docker.module().handle(
      "cmd:docker_pause", json::Value(json::Value::Object{}), docker.kit.context()));
  ASSERT_FALSE(handled);
  EXPECT_EQ(handled.error().to_string(), "docker owns no command cmd:docker_pause");
}

// ---- without an engine --------------------------------------------------------------------

TEST(DockerModuleWithoutEngine, ProcessRuntimeAnswersWhatItCan) {
  // The process runtime needs no engine socket, so the module counts as available although the
  // path does not exist, and the registration reports neither docker nor an engine runtime.
  ScopedEnv runtime("VLMR_ENGINE_RUNTIME", "process");
  ScopedEnv command("VLMR_PROCESS_ENGINE_COMMAND", std::nullopt);
  testing::TempDir dir;
  DockerKit docker(dir.path() / "missing.sock");
  const core::ModuleStatus status = docker.module().status(*docker.kit.context());
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status.detail, kProcessRuntimeDetail);
  EXPECT_FALSE(docker.registration.docker);
  EXPECT_FALSE(docker.registration.engine_runtime);

  EXPECT_EQ(error_of(docker.run("cmd:log_stream_start",
                                R"({"containerId":"a","streamId":"s","tail":10})")),
            "capability unavailable: docker");
  // The payload is checked before the configuration: a missing image is reported first, and only a
  // launch that names one gets as far as the unset engine command. The wording also differs from
  // the docker runtime, which says "missing field".
  EXPECT_EQ(error_of(docker.run("cmd:docker_stop", R"({})")),
            "bad payload: containerId is required");
  EXPECT_EQ(error_of(docker.run("cmd:docker_launch", R"({"name":"x"})")),
            "bad payload: image is required");
  EXPECT_EQ(error_of(docker.run("cmd:docker_launch", R"({"image":"i"})")),
            "VLMR_PROCESS_ENGINE_COMMAND is required for process runtime");
  EXPECT_EQ(error_of(docker.run("cmd:docker_inspect", R"({"containerId":"process-x-1"})")),
            "process workload not found");
  auto handled = docker.kit.rt().block_on(docker.module().handle(
      "cmd:docker_pause", json::Value(json::Value::Object{}), docker.kit.context()));
  ASSERT_FALSE(handled);
  EXPECT_EQ(handled.error().to_string(),
            "capability unavailable: process runtime has no equivalent for cmd:docker_pause");
}

TEST(DockerModuleWithoutEngine, DockerRuntimeWithoutASocketIsUnavailable) {
  // With the variable unset the module falls back to the docker runtime, so the same missing
  // socket that the process runtime tolerates makes it unavailable.
  ScopedEnv runtime("VLMR_ENGINE_RUNTIME", std::nullopt);
  testing::TempDir dir;
  DockerKit docker(dir.path() / "missing.sock");
  const core::ModuleStatus status = docker.module().status(*docker.kit.context());
  EXPECT_FALSE(status.available);
  EXPECT_TRUE(status.detail.starts_with("docker socket unavailable: ")) << status.detail;
  // The dispatch refuses every command of an unavailable module, the health check included.
  EXPECT_EQ(error_of(docker.run("cmd:health_check", R"({"port":1,"path":"/","timeoutMs":1})")),
            "capability unavailable: docker — " + status.detail);
}

}  // namespace
}  // namespace velmora::docker

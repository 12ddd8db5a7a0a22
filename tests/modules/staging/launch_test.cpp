/*
 * Runs cmd:launch_recipe from the payload to the reply, with real sockets and folders. For the
 * process runtime busybox's web server stands in for the engine and serves files the tests write;
 * for docker a fake engine answers on a socket in the kit's directory. The fixture sets up the
 * manifest, the shortened waits and the first port before a launch, and its destructor stops what
 * was started. Refusals, the wait for the model's lock and port conflicts go through the same
 * command, and the last tests call the port scan, the cache bind and the model name reader
 * directly.
 */
#include "modules/staging/launch.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_engine.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/roots.hpp"
#include "modules/docker/watchers.hpp"
#include "modules/manifest.hpp"
#include "modules/model_import/target_lock.hpp"
#include "modules/staging/runtime.hpp"
#include "modules/traffic/traffic.hpp"
#include "support/hub_repos.hpp"
#include "support/module_kit.hpp"
#include "support/test_support.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace velmora::staging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;

// Both constants appear on two sides: kRepo is written to the origin and asked for by the recipe,
// and kImage is the recipe's image as well as the default digest of the process runtime.
constexpr std::string_view kRepo = "org/name";
constexpr std::string_view kImage = "registry.example/engine:v1";

// A listening socket on 0.0.0.0:port (or a port of the system's choice), for as long as it lives.
class HeldPort {
 public:
  // Construction does not fail when the port is taken. Callers have to ask bound() before they
  // rely on holding it.
  explicit HeldPort(std::uint16_t port = 0) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // SO_REUSEADDR lets a port be bound again while old connections on it are still in TIME_WAIT.
    // On Linux it does not let two sockets listen on the same port, so bound() still tells whether
    // the port was free.
    int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(fd_.get(), 16) == 0;
    // With port 0 the kernel picks the number at bind, so the real one has to be read back. length
    // goes in as the size of the buffer and comes back as the size used.
    socklen_t length = sizeof address;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  bool bound() const { return bound_; }
  std::uint16_t port() const { return port_; }

 private:
  util::UniqueFd fd_;
  bool bound_ = false;
  std::uint16_t port_ = 0;
};

// A port nothing listens on now, with a free one after it: where a launch's scan should start.
std::uint16_t free_port_pair() {
  // The probe stays open while its neighbour is tried: if the system gives 40000, then 40001 must
  // bind too. Both are closed on return, so the pair was free a moment ago but is not reserved.
  // After 50 failed tries the result is 0.
  for (int tries = 0; tries < 50; ++tries) {
    HeldPort probe;
    // Leaves room above the start for a scan that moves upwards, as in the conflict test with its
    // 21 ports.
    if (probe.port() >= 65000) continue;
    if (HeldPort(static_cast<std::uint16_t>(probe.port() + 1)).bound()) return probe.port();
  }
  return 0;
}

// A node whose primary cache and mounted-path origin are folders of the kit, with the model in the
// origin and the waits of the launchers shortened.
class Launch : public ::testing::Test {
 protected:
  Launch() {
    fs::create_directories(primary());
    // The repo is written to the origin and not to the primary cache, so finding it in the primary
    // cache later proves that a launch staged it.
    testing::write_hub_repo(cache::hub_subdir(origin()), kRepo, {{"config.json", "{}"}});
    core::Manifest manifest;
    manifest.cache_disks = {core::CacheDisk{.host_path = primary().string()}};
    manifest.shared_origin = core::PathOrigin{origin().string()};
    EXPECT_TRUE(core::write_manifest(manifest, kit_.context()->manifest_path).has_value());
    cache::CacheEnvironment env;
    env.default_host_path = (kit_.dir() / "default").string();
    kit_.host().provide(std::make_shared<cache::CacheEnvironment>(env));
    // Short polls and stop periods keep the tests quick; the launch picks these settings up from
    // the host.
    ProcessRuntimeTimes times;
    times.health_poll = 100ms;
    times.stop_grace = 2000ms;
    times.exit_poll = 50ms;
    kit_.host().provide(std::make_shared<ProcessRuntimeTimes>(times));
    LaunchSettings settings;
    // A start found at run time keeps the tests off the fixed default port, which another program
    // on the machine may hold.
    settings.first_port = free_port_pair();
    settings.health_wait = std::chrono::seconds(10);
    settings.container_times.health_poll = 100ms;
    settings.container_times.stop_grace = std::chrono::seconds(1);
    kit_.host().provide(std::make_shared<LaunchSettings>(settings));
    fs::create_directories(www() / "v1");
    testing::write_text(www() / "index.html", "up");
  }

  ~Launch() override {
    // Whatever a test launched goes with it.
    std::vector<std::string> ids;
    // This runs before the members are destroyed, so the kit's runtime and the environment
    // variables are still in place while the workloads stop.
    auto table = kit_.host().service_or_default<ProcessWorkloadTable>();
    kit_.rt().block_on([](std::shared_ptr<ProcessWorkloadTable> table,
                          std::vector<std::string>& ids) -> util::Task<void> {
      // The ids are copied while the table is locked. The guard ends with this coroutine, so the
      // stops below run after it has let go of the mutex.
      auto locking = table->mu.lock();
      auto guard = co_await std::move(locking);
      for (const auto& [id, workload] : table->workloads) ids.push_back(id);
    }(table, ids));
    for (const std::string& id : ids) {
      kit_.rt().block_on(stop_process_workload(kit_.host_ptr(), id, false));
    }
  }

  fs::path primary() const { return kit_.dir() / "primary"; }
  fs::path origin() const { return kit_.dir() / "origin"; }
  fs::path www() const { return kit_.dir() / "www"; }
  // Read from the same settings the launch uses, so expected ports follow whatever free_port_pair
  // found.
  std::uint16_t first_port() {
    return kit_.host().service_or_default<LaunchSettings>()->first_port;
  }

  // The process runtime running busybox's web server on the port the launch picks.
  void use_process_runtime(std::string digest = std::string(kImage)) {
    // The variables last until env_ is destroyed at the end of the test, and a launch must come
    // after this call.
    env_.emplace_back(std::make_unique<ScopedEnv>("VLMR_ENGINE_RUNTIME", "process"));
    // -f keeps the server in the foreground, so the process that was started is the server itself
    // and can be watched and stopped. -h names the folder it serves. The port is missing here
    // because the recipe's argsMap adds it.
    env_.emplace_back(std::make_unique<ScopedEnv>("VLMR_PROCESS_ENGINE_COMMAND",
                                                  "busybox httpd -f -h " + www().string()));
    env_.emplace_back(std::make_unique<ScopedEnv>("VLMR_ENGINE_IMAGE_DIGEST", digest));
  }

  // The health path must exist under www() for a launch to succeed: /index.html is written by the
  // fixture, while /v1/models is there once a test writes it.
  static json::OJson recipe(std::string_view health_path = "/v1/models") {
    json::OJson engine = json::OJson::object();
    engine["name"] = "busybox";
    engine["dockerImage"] = kImage;
    // Maps the port the launch picked to "-p", the option busybox httpd takes its port from. Like
    // healthCheck below, the value is a string holding JSON and not a nested object.
    engine["argsMap"] = R"({"port":{"flag":"-p","source":"runtime.port"}})";
    engine["healthCheck"] =
        json::OJson{{"path", health_path}, {"port_source", "runtime.port"}}.dump();
    json::OJson payload = json::OJson::object();
    payload["name"] = "recipe-t";
    payload["gpuIds"] = json::OJson::array();
    payload["engine"] = std::move(engine);
    payload["model"] = {{"hfRepo", kRepo}, {"source", "hub"}, {"downloadable", true}};
    return payload;
  }

  json::OJson launch(const json::OJson& payload) {
    return kit_.command_text("cmd:launch_recipe", payload.dump());
  }

  // A reply that succeeded by mistake becomes a text no expected error equals, so the comparison
  // fails and shows why. A reply without a success member is treated the same way.
  static std::string error_of(const json::OJson& reply) {
    return reply.value("success", true) ? "<succeeded>" : reply.value("error", std::string());
  }

  testing::ModuleKit kit_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(Launch, ProcessEngineIsStartedRegisteredAndAskedForItsModel) {
  use_process_runtime();
  // One file serves two purposes: it answers the health check on /v1/models and is the listing
  // from which the served model's name is read.
  testing::write_text(www() / "v1" / "models", R"({"data":[{"id":"served-model"}]})");
  const json::OJson reply = launch(recipe());
  ASSERT_EQ(reply.value("success", false), true) << reply.dump();
  const json::OJson& data = reply["data"];
  // No container exists for a process engine, so its workload id is also returned as the container
  // id.
  const std::string id = data["workloadId"].get<std::string>();
  EXPECT_TRUE(id.starts_with("process-")) << id;
  EXPECT_EQ(data["dockerContainerId"], id);
  EXPECT_EQ(data["apiPort"], first_port());
  EXPECT_EQ(data["servedModelName"], "served-model");
  EXPECT_EQ(data["engineHost"], "127.0.0.1");
  // The order of the reply's members is checked here as well, not just their presence.
  EXPECT_EQ((std::vector<std::string>{"workloadId", "dockerContainerId", "apiPort",
                                      "servedModelName", "engineHost"}),
            [&] {
              std::vector<std::string> keys;
              for (const auto& item : data.items()) keys.push_back(item.key());
              return keys;
            }());

  // The engine's port is in the workload table, so background transfers see it.
  const auto state = traffic::init_traffic_state(kit_.host());
  {
    const traffic::WorkloadTableView view = traffic::lock_traffic_state(*state);
    ASSERT_EQ(view.table().count(first_port()), 1U);
    EXPECT_EQ(view.table().at(first_port()).workload_id, id);
  }
  // The model was staged into the primary cache on the way.
  EXPECT_TRUE(fs::exists(cache::hub_subdir(primary()) / cache::hub_repo_dir_name(kRepo)));
}

TEST_F(Launch, ServedModelNameIsNullWhenTheEngineDoesNotListModels) {
  use_process_runtime();
  // www() has no v1/models file in this test. The engine is healthy through /index.html, and the
  // missing listing must not fail the launch.
  const json::OJson reply = launch(recipe("/index.html"));
  ASSERT_EQ(reply.value("success", false), true) << reply.dump();
  EXPECT_TRUE(reply["data"]["servedModelName"].is_null());
}

TEST_F(Launch, PortScanSkipsAPortInUse) {
  use_process_runtime();
  // The first port is taken, and free_port_pair saw the one after it free, so the scan has to end
  // at first_port() + 1.
  HeldPort held(first_port());
  ASSERT_TRUE(held.bound());
  const json::OJson reply = launch(recipe("/index.html"));
  ASSERT_EQ(reply.value("success", false), true) << reply.dump();
  EXPECT_EQ(reply["data"]["apiPort"], first_port() + 1);
}

TEST_F(Launch, RefusedBeforeAnythingStarts) {
  // "[1]" is valid JSON but not a map, and it is reported the same way as a missing args map.
  json::OJson bad_map = recipe();
  bad_map["engine"]["argsMap"] = "[1]";
  json::OJson too_many = recipe();
  too_many["engine"]["failurePatterns"] = json::OJson::array();
  // 33 entries, one more than the limit. Each is valid on its own, so the count alone causes the
  // refusal.
  for (int i = 0; i < 33; ++i) {
    json::OJson pattern = json::OJson::object();
    pattern["id"] = fmt::format("p{}", i);
    pattern["failure_class"] = "oom";
    pattern["pattern"] = "x";
    too_many["engine"]["failurePatterns"].push_back(std::move(pattern));
  }
  // An opening parenthesis without its partner is no valid regular expression. The text after the
  // colon may differ, so the expected error ends there.
  json::OJson bad_pattern = recipe();
  bad_pattern["engine"]["failurePatterns"] =
      json::OJson::array({{{"id", "a"}, {"failure_class", "oom"}, {"pattern", "("}}});
  json::OJson negative_gpu = recipe();
  // The first id is fine, so the message has to name the position of the second, gpuIds[1], along
  // with its value.
  negative_gpu["gpuIds"] = json::OJson::array({0, -1});
  json::OJson control = recipe();
  control["model"]["hfRepo"] = std::string("org/na\x01me");
  json::OJson env_name = recipe();
  // What follows "env:" is taken as the variable's name, here PATH=/evil: with an equals sign in
  // it. An environment entry ends its name at the first "=", so the entry PATH=/evil:=v would set
  // PATH.
  env_name["engine"]["argsMap"] =
      R"({"p":{"flag":"env:PATH=/evil:","source":"fixed","value":"v"}})";
  json::OJson nul_arg = recipe();
  // The length 3 is needed: without it the string would end at the NUL and hold just "a". The
  // expected message shows that byte as the two characters \0.
  nul_arg["recipeParams"] = {{"x", std::string("a\0b", 3)}};
  nul_arg["engine"]["argsMap"] = R"({"x":{"flag":"--x","source":"recipe.params"}})";
  struct Case {
    json::OJson payload;
    std::string error;
  };
  const Case cases[] = {
      {bad_map, "Engine \"busybox\" is missing args_map configuration."},
      {too_many, "failurePatterns exceeds 32 entries"},
      {bad_pattern, "failurePatterns[0] is invalid: "},
      {control, "bad payload: model.hfRepo must not contain control characters"},
      {negative_gpu, "bad payload: gpuIds[1] is not a GPU index: -1"},
      {env_name, "engine environment variable name \"PATH=/evil:\" must not contain \"=\""},
      {nul_arg, "engine argument \"a\\0b\" must not contain a NUL character"},
  };
  use_process_runtime();
  // Expected texts are compared as prefixes, so they may leave off details that follow.
  for (const Case& c : cases) {
    const std::string error = error_of(launch(c.payload));
    EXPECT_TRUE(error.starts_with(c.error)) << error;
  }
  // One look after the loop covers the whole table, since a model staged by an earlier case would
  // still be there.
  EXPECT_FALSE(fs::exists(cache::hub_subdir(primary()) / cache::hub_repo_dir_name(kRepo)))
      << "nothing may be staged for a refused recipe";
}

TEST_F(Launch, ProcessRuntimeRefusesAnImageThatIsNotTheBakedOne) {
  // A single trailing space is enough for a mismatch, so the names are compared exactly. It shows
  // up in the message as the space before the comma.
  use_process_runtime(std::string(kImage) + " ");
  EXPECT_EQ(error_of(launch(recipe())),
            fmt::format("engine mismatch: baked={} , requested={}", kImage, kImage));
  // The model staged before the refusal showed its activity; the launch's end clears it.
  std::optional<json::OJson> last_activity;
  // Later messages overwrite earlier ones, so what remains is the final state a listener would
  // show.
  for (const core::WsMessage& message : kit_.sent()) {
    if (message.type == "worker:activity") last_activity = message.payload;
  }
  ASSERT_TRUE(last_activity.has_value());
  EXPECT_TRUE((*last_activity)["activity"].is_null()) << last_activity->dump();
  // The operation id may be left out or be null; a real id would tie the cleared activity to an
  // operation.
  EXPECT_FALSE(last_activity->contains("operationId") && !(*last_activity)["operationId"].is_null())
      << last_activity->dump();
}

// A launch and a stage operation of one model write the same folders: the launch waits for the
// model's writer.
TEST_F(Launch, WaitsForTheModelsWriter) {
  use_process_runtime();
  // The lock comes from the registry on the kit's host, where the launch looks too, and is keyed
  // by the model. A lock from a registry of the test's own would hold nothing back.
  auto locks = kit_.host().service_or_default<model_import::ModelTargetLockRegistry>();
  auto lock =
      model_import::lock_model_target(*locks, model_import::ModelTarget{std::string(kRepo), false});
  std::optional<model_import::ModelTargetGuard> held = lock->try_lock();
  ASSERT_TRUE(held.has_value());
  // The launch blocks its caller, so it runs on another thread. The future of std::async waits in
  // its destructor and is destroyed before held, so leaving the test early between here and
  // held.reset() would wait for a launch that is itself waiting for the lock. That is why the
  // checks in between are EXPECT and not ASSERT.
  std::future<json::OJson> launched =
      std::async(std::launch::async, [&] { return launch(recipe("/index.html")); });
  // The timeout shows the launch is still waiting, and the missing folder below shows that it
  // wrote nothing of the model meanwhile.
  EXPECT_EQ(launched.wait_for(700ms), std::future_status::timeout);
  EXPECT_FALSE(fs::exists(cache::hub_subdir(primary()) / cache::hub_repo_dir_name(kRepo)));
  // Releasing the guard is what lets the launch go on; get() then waits for its reply.
  held.reset();
  const json::OJson reply = launched.get();
  EXPECT_EQ(reply.value("success", false), true) << reply.dump();
}

// The container runtime against an engine that always finds the port taken: every attempt scans
// again from the port after the refused one, and the 21st refusal ends the launch.
TEST_F(Launch, HostPortConflictsAreRetriedOnTheNextPortTwentyOneTimes) {
  ScopedEnv runtime("VLMR_ENGINE_RUNTIME", "docker");
  testing::FakeEngine engine(kit_.dir() / "docker.sock");
  engine.on("GET", "/v1.41/images/", testing::EngineReply::json(200, R"({"Id":"sha256:aa"})"),
            true);
  engine.on("POST", "/v1.41/containers/create",
            testing::EngineReply::json(201, R"({"Id":"c1","Warnings":[]})"), true);
  // The message names 8001 whatever port was asked for, so the rising ports checked below cannot
  // have been taken from it.
  engine.on("POST", "/v1.41/containers/c1/start",
            testing::EngineReply::json(
                500, R"({"message":"Bind for 0.0.0.0:8001 failed: port is already allocated"})"));
  engine.on("DELETE", "/v1.41/containers/c1", testing::EngineReply::text(204, ""), true);
  kit_.context()->docker_socket = engine.socket();
  // The version has to match the /v1.41 in the paths above, or the requests would miss the
  // prepared replies.
  kit_.host().provide(std::make_shared<docker::EngineAccess>(
      docker::EngineAccess{"1.41", std::chrono::seconds(30)}));

  EXPECT_EQ(error_of(launch(recipe())), "host port conflict");
  std::vector<std::uint16_t> ports;
  // Host ports are fixed when a container is created, so an attempt shows up as its own create
  // request. The other requests are skipped.
  for (const testing::EngineRequest& request : engine.requests()) {
    if (request.method != "POST" || !request.target.starts_with("/v1.41/containers/create")) {
      continue;
    }
    const json::OJson body = json::OJson::parse(request.body);
    // Docker's API carries HostPort as a string. The bindings are an object keyed by the
    // container's port, whose first value is a list, and the first item of that list is read.
    ports.push_back(static_cast<std::uint16_t>(std::stoi(
        body["HostConfig"]["PortBindings"].begin().value()[0]["HostPort"].get<std::string>())));
  }
  // The first attempt plus twenty retries.
  ASSERT_EQ(ports.size(), 21U);
  EXPECT_EQ(ports.front(), first_port());
  // Strictly rising is what can be promised. A step may be larger than one when another program
  // holds a port in between.
  for (std::size_t i = 1; i < ports.size(); ++i) EXPECT_GT(ports[i], ports[i - 1]);
}

TEST(LaunchPorts, ScanStartsAtTheGivenPortAndEndsBeforeTheLimit) {
  EXPECT_EQ(LaunchSettings{}.first_port, 8001);
  const std::uint16_t start = free_port_pair();
  ASSERT_NE(start, 0);
  EXPECT_EQ(find_free_host_port(start), start);
  // The same start gives another answer once its port is held, so the scan tests the port at the
  // time of the call.
  HeldPort held(start);
  EXPECT_EQ(find_free_host_port(start), start + 1);
  // Near the top only the ports below 65535 are looked at.
  HeldPort last(65534);
  // 65534 is the last port the scan considers, so with it held there is no candidate left and
  // 65535 is not offered. If another program already has 65534, this part is skipped.
  if (last.bound()) {
    EXPECT_EQ(find_free_host_port(65534), std::nullopt);
  }
}

TEST(LaunchCacheBind, TheNodesPathPolicyJudgesTheCacheFolder) {
  testing::TempDir dir;
  EXPECT_EQ(cache_bind(dir.path().string(), "/root/.cache/huggingface"),
            dir.path().string() + ":/root/.cache/huggingface");
  // /etc exists, so it is not refused for being absent: the policy turns down the folder itself.
  const std::expected<std::string, std::string> system = cache_bind("/etc", "/cache");
  ASSERT_FALSE(system.has_value());
  EXPECT_NE(system.error(), "");
  // rfind with position 0 can match at the very start alone, so 0 means the error begins with this
  // text. The folder was not created, and that is enough for a refusal.
  EXPECT_EQ(cache_bind((dir.path() / "missing").string(), "/cache")
                .error()
                .rfind("refusing to bind-mount ", 0),
            0U);
}

TEST(LaunchServedModel, FirstModelIdOfTheListing) {
  struct Case {
    std::string_view body;
    std::optional<std::string> name;
  };
  // Just the first entry counts, so "b" is ignored. An empty list, an entry without an id, data
  // that is no array and text that is no JSON give no name instead of an error, which fits the
  // null servedModelName of a launch.
  const Case cases[] = {
      {R"({"data":[{"id":"a"},{"id":"b"}]})", "a"},
      {R"({"data":[]})", std::nullopt},
      {R"({"data":[{"name":"a"}]})", std::nullopt},
      {R"({"data":{"id":"a"}})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(served_model_name(c.body), c.name) << c.body;
}

}  // namespace
}  // namespace velmora::staging

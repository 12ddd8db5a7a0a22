// The real engines the docker module's tests run against: they start, run test images' containers
// to their real exit codes, and leave nothing of themselves on the host when they stop.
#include <dirent.h>
#include <signal.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/engine_peers.hpp"
#include "support/test_support.hpp"

namespace velmora::testing {
namespace {

// Returns the new container's id; the image must have been loaded into the peer before. An empty
// network_mode leaves HostConfig out, so the engine chooses its default network. Any answer but
// 201 throws and so fails the calling test.
std::string create_container(const EnginePeer& peer, const std::string& image,
                             const std::string& network_mode) {
  nlohmann::json body = {{"Image", image}};
  if (!network_mode.empty()) body["HostConfig"] = {{"NetworkMode", network_mode}};
  auto created = engine_request(peer, "POST", "/v1.41/containers/create", body.dump());
  if (created.status != 201) throw std::runtime_error("create: " + created.body);
  return created.json().at("Id").get<std::string>();
}

// Accepts 204 alone. Docker answers 304 for a container that already runs, so a second start
// throws too.
void start_container(const EnginePeer& peer, const std::string& id) {
  auto started = engine_request(peer, "POST", "/v1.41/containers/" + id + "/start");
  if (started.status != 204) throw std::runtime_error("start: " + started.body);
}

// The status is not checked: an error body has no "State", and the caller's at() then throws.
nlohmann::json inspect(const EnginePeer& peer, const std::string& id) {
  return engine_request(peer, "GET", "/v1.41/containers/" + id + "/json").json();
}

// Blocks until the container has stopped. One that ended before the call is answered at once, so a
// quick exit is not missed, but the container must have been started first.
int wait_exit(const EnginePeer& peer, const std::string& id) {
  auto waited = engine_request(peer, "POST", "/v1.41/containers/" + id + "/wait");
  return waited.json().at("StatusCode").get<int>();
}

// A process may exit while its files are read (the stream then throws "No such process"): what
// could not be read counts as empty, as the files of a process that is gone.
std::string read_proc(const std::string& path) {
  // Stream buffer iterators copy raw bytes, so the NULs between the arguments in cmdline are kept
  // for the search. A file that cannot be opened gives an empty string as well.
  std::ifstream in(path, std::ios::binary);
  try {
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// Processes whose command line (arguments joined by NULs) contains `needle`.
std::vector<std::string> processes_with(const std::string& needle) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    // Only the numeric names in /proc are processes; this also skips "self", which would list this
    // process a second time.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_proc("/proc/" + pid + "/cmdline");
    if (cmdline.find(needle) != std::string::npos) found.push_back(pid + " " + cmdline);
  }
  return found;
}

// Cgroups whose name contains `needle`, or is it when `exact`.
std::vector<std::string> cgroups_with(const std::string& needle, bool exact = false) {
  std::vector<std::string> found;
  std::error_code ec;
  // Errors are reported through ec instead of thrown, and the first one ends the walk with the
  // matches found so far.
  for (auto it = std::filesystem::recursive_directory_iterator(
           "/sys/fs/cgroup", std::filesystem::directory_options::skip_permission_denied, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename();
    if (it->is_directory() && (exact ? name == needle : name.find(needle) != std::string::npos)) {
      found.push_back(it->path());
    }
  }
  return found;
}

std::string ip_forward() { return read_proc("/proc/sys/net/ipv4/ip_forward"); }

TEST(DockerPeer, AnswersItsVersionAndRefusesNewerClients) {
  auto& docker = EnginePeer::docker();
  VLMR_REQUIRE_ENGINE(docker);

  auto version = engine_request(docker, "GET", "/v1.41/version");
  ASSERT_EQ(version.status, 200u) << version.body;
  EXPECT_EQ(version.json().at("ApiVersion"), "1.41");

  auto ping = engine_request(docker, "GET", "/v1.45/_ping");
  EXPECT_EQ(ping.status, 400u);
  EXPECT_EQ(ping.json().at("message"),
            "client version 1.45 is too new. Maximum supported API version is 1.41");
}

// The exit code is 3 and not 0, so a default value cannot pass for it, and it must be the same
// from the wait and from a later inspect.
TEST(DockerPeer, ContainersEndWithTheirExitCodeInEveryWorkingNetworkMode) {
  auto& docker = EnginePeer::docker();
  VLMR_REQUIRE_ENGINE(docker);
  load_test_image(docker, {.name = "vlmr-test:exit3",
                           .cmd = {"sh", "-c", "echo hi from $GREETING; exit 3"},
                           .env = {"GREETING=busybox"}});

  // "" is the engine's default network, a bridge it was told not to create.
  for (const std::string mode : {"none", "host", ""}) {
    SCOPED_TRACE("network mode '" + mode + "'");
    auto id = create_container(docker, "vlmr-test:exit3", mode);
    start_container(docker, id);
    EXPECT_EQ(wait_exit(docker, id), 3);
    EXPECT_EQ(inspect(docker, id).at("State").at("ExitCode"), 3);
    auto logs = engine_request(docker, "GET", "/v1.41/containers/" + id + "/logs?stdout=1");
    // Searched for, not compared whole: without a terminal, Docker puts a binary header before
    // each piece of log output.
    EXPECT_NE(logs.body.find("hi from busybox\n"), std::string::npos) << logs.body;
  }
}

// A kill request without a signal sends SIGKILL, number 9, and a process ended by a signal is
// reported as 128 plus its number: 137.
TEST(DockerPeer, KillEndsALongRunningContainerWith137) {
  auto& docker = EnginePeer::docker();
  VLMR_REQUIRE_ENGINE(docker);
  load_test_image(docker, {.name = "vlmr-test:sleeper", .cmd = {"sleep", "1000"}});

  auto id = create_container(docker, "vlmr-test:sleeper", "none");
  start_container(docker, id);
  ASSERT_EQ(inspect(docker, id).at("State").at("Running"), true);
  EXPECT_EQ(engine_request(docker, "POST", "/v1.41/containers/" + id + "/kill").status, 204u);
  EXPECT_EQ(wait_exit(docker, id), 137);
  EXPECT_EQ(inspect(docker, id).at("State").at("ExitCode"), 137);
}

TEST(DockerPeer, TheImageHealthcheckRunsInTheContainer) {
  auto& docker = EnginePeer::docker();
  VLMR_REQUIRE_ENGINE(docker);
  // The command creates /ready in the container's own file system, so the check passes only if it
  // runs in there. The short interval leaves room for many checks within the 10 s allowed below.
  load_test_image(docker,
                  {.name = "vlmr-test:healthy",
                   .cmd = {"sh", "-c", "touch /ready; exec sleep 1000"},
                   .healthcheck = ImageHealthcheck{.test = {"CMD-SHELL", "test -f /ready"},
                                                   .interval = std::chrono::milliseconds(200)}});

  auto id = create_container(docker, "vlmr-test:healthy", "none");
  start_container(docker, id);
  // Declared outside the lambda so that a failure prints the last status seen.
  std::string health;
  EXPECT_TRUE(eventually(
      [&] {
        health = inspect(docker, id).at("State").at("Health").at("Status").get<std::string>();
        return health == "healthy";
      },
      std::chrono::seconds(10)))
      << health;
  // The sleep would otherwise keep the container running long after this test.
  engine_request(docker, "POST", "/v1.41/containers/" + id + "/kill");
}

// Podman is driven through the same Docker-style paths and helpers, and must report the same
// codes: 3 for a normal exit and 137 after a kill.
TEST(PodmanPeer, RunsAContainerToItsExitCodeWithoutNetwork) {
  auto& podman = EnginePeer::podman();
  VLMR_REQUIRE_ENGINE(podman);
  auto version = engine_request(podman, "GET", "/v1.41/version");
  ASSERT_EQ(version.status, 200u) << version.body;
  load_test_image(podman, {.name = "vlmr-test:exit3", .cmd = {"sh", "-c", "echo hi; exit 3"}});

  auto id = create_container(podman, "vlmr-test:exit3", "none");
  start_container(podman, id);
  EXPECT_EQ(wait_exit(podman, id), 3);
  EXPECT_EQ(inspect(podman, id).at("State").at("ExitCode"), 3);

  load_test_image(podman, {.name = "vlmr-test:sleeper", .cmd = {"sleep", "1000"}});
  auto sleeper = create_container(podman, "vlmr-test:sleeper", "none");
  start_container(podman, sleeper);
  EXPECT_EQ(engine_request(podman, "POST", "/v1.41/containers/" + sleeper + "/kill").status, 204u);
  EXPECT_EQ(wait_exit(podman, sleeper), 137);
}

class EngineTeardown : public ::testing::TestWithParam<EngineKind> {};

// The engine is stopped with a container still running, the case a failing test leaves.
TEST_P(EngineTeardown, StoppingLeavesNoProcessCgroupOrSysctlBehind) {
  // Read before the engine starts, because a Docker daemon may switch IPv4 forwarding on.
  const std::string forward_before = ip_forward();
  // An engine of its own, since this test stops it.
  EnginePeer peer(GetParam());
  VLMR_REQUIRE_ENGINE(peer);
  const std::string dir = peer.dir().string();
  const std::string engine_cgroup = "vlmr-engine-" + std::to_string(peer.pid());
  // A duration of its own per engine: the two cases may run at the same time, and each must
  // find only its own container's process.
  const std::string seconds = GetParam() == EngineKind::docker ? "7031" : "7033";
  // Matches the form of /proc's cmdline, where a NUL stands between the arguments. Appending it as
  // a char keeps it; inside a plain literal it would end the string.
  const std::string command_line = std::string("sleep") + '\0' + seconds;
  load_test_image(peer, {.name = "vlmr-test:sleeper", .cmd = {"sleep", seconds}});
  auto id = create_container(peer, "vlmr-test:sleeper", "none");
  start_container(peer, id);
  // The start is answered once the runtime has created the process, maybe before it runs sleep.
  ASSERT_TRUE(
      eventually([&] { return !processes_with(command_line).empty(); }, std::chrono::seconds(10)));

  // The wait above has shown that the container's process existed, so an empty list from here on
  // means it is gone, not that it never ran.
  peer.stop();
  EXPECT_EQ(processes_with(dir), std::vector<std::string>{});
  EXPECT_EQ(processes_with(command_line), std::vector<std::string>{});
  // The first 12 characters of the id are enough, because the name is searched for a part.
  EXPECT_EQ(cgroups_with(id.substr(0, 12)), std::vector<std::string>{});
  // Compared whole, since a part would also match a longer pid: "vlmr-engine-12" is contained in
  // "vlmr-engine-123".
  EXPECT_EQ(cgroups_with(engine_cgroup, true), std::vector<std::string>{});
  // No mount under the engine's directory may remain in this process's view.
  EXPECT_EQ(read_proc("/proc/self/mountinfo").find(dir), std::string::npos);
  EXPECT_EQ(ip_forward(), forward_before);
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineTeardown,
                         ::testing::Values(EngineKind::docker, EngineKind::podman),
                         [](const auto& info) {
                           // Becomes the last part of the test's name, so a failure shows which
                           // engine it was.
                           return info.param == EngineKind::docker ? "docker" : "podman";
                         });

// SIGKILL cannot be caught, so the starter gets no chance to clean up and peer.stop() is not
// called before the check; the engine and the container must end because the starter did.
TEST(DockerPeerTeardown, KillingItsStarterTakesTheEngineAndContainersAlong) {
  EnginePeer peer(EngineKind::docker);
  VLMR_REQUIRE_ENGINE(peer);
  const std::string dir = peer.dir().string();
  // Differs from the durations 7031 and 7033 above, so tests running at the same time do not find
  // each other's process.
  load_test_image(peer, {.name = "vlmr-test:sleeper", .cmd = {"sleep", "7032"}});
  start_container(peer, create_container(peer, "vlmr-test:sleeper", "none"));

  ::kill(peer.pid(), SIGKILL);
  std::vector<std::string> left;
  EXPECT_TRUE(eventually(
      [&] {
        left = processes_with(dir);
        // An octal escape takes at most three digits, so this is "sleep", a NUL and "7032". The
        // length, 5 + 1 + 4 = 10, must be given, or the string would end at the NUL.
        auto sleepers = processes_with(std::string("sleep\0007032", 10));
        left.insert(left.end(), sleepers.begin(), sleepers.end());
        // The killed starter stays a zombie with an empty command line until it is reaped.
        return left.empty();
      },
      std::chrono::seconds(10)))
      << ::testing::PrintToString(left);
}

}  // namespace
}  // namespace velmora::testing

/*
 * Checks how a started app container is judged healthy or not. The probe combines three sources:
 * docker's own health check, the container's state, and a GET of /health on the app's port. The
 * tests first fix the port choice, then pair a small TCP server or a refusing port with a fake
 * docker whose inspect answer is set per case. A window of zero makes those probes decide at their
 * first look. The last test runs real containers on one engine and waits for the state a case
 * needs before it probes.
 */
#include "modules/appcontainer/probe.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/app_images.hpp"
#include "support/engine_peers.hpp"
#include "support/test_support.hpp"
#include "util/fs.hpp"

namespace velmora::docker {
namespace {

using namespace std::chrono_literals;
using testing::EnginePeer;
using testing::ScopedEnv;

// Builds the few manifest fields the probe tests depend on; host networking is the default, where
// the app is reached at 127.0.0.1.
core::Manifest app_manifest(std::string mode, std::map<std::string, std::string> env,
                            std::string network_mode = "host") {
  core::Manifest manifest;
  manifest.image = "vlmr-test/app:1";
  manifest.mode = std::move(mode);
  manifest.env = std::move(env);
  manifest.network_mode = std::move(network_mode);
  return manifest;
}

TEST(AppHealthPort, WorkerModeTakesItsHealthPortOtherModesTheAppPort) {
  struct Case {
    const char* mode;
    std::map<std::string, std::string> env;
    std::uint16_t port;
  };
  // A value that is no port from 0 to 65535 is passed over, not reported. "+9002" parses, while
  // "70000" is too large and " 9003" begins with a blank, so both leave the worker at 8001. Other
  // modes try VLMR_PORT, then PORT, then 8080: with "x" and "3000" the result is 3000. The mode is
  // matched exactly, so "Worker" takes the app port.
  const Case cases[] = {
      {"worker", {}, 8001},
      {"worker", {{"VLMR_WORKER_HEALTH_PORT", "9001"}}, 9001},
      {"worker", {{"VLMR_WORKER_HEALTH_PORT", "+9002"}}, 9002},
      {"worker", {{"VLMR_WORKER_HEALTH_PORT", "70000"}}, 8001},
      {"worker", {{"VLMR_WORKER_HEALTH_PORT", " 9003"}}, 8001},
      {"worker", {{"PORT", "3000"}, {"VLMR_PORT", "4000"}}, 8001},
      {"controller", {}, 8080},
      {"controller", {{"PORT", "3000"}}, 3000},
      {"controller", {{"PORT", "3000"}, {"VLMR_PORT", "4000"}}, 4000},
      {"controller", {{"PORT", "3000"}, {"VLMR_PORT", "x"}}, 3000},
      {"controller", {{"PORT", "-1"}, {"VLMR_PORT", ""}}, 8080},
      {"controller", {{"VLMR_WORKER_HEALTH_PORT", "9001"}}, 8080},
      {"Worker", {{"VLMR_WORKER_HEALTH_PORT", "9001"}}, 8080},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app_health_port(app_manifest(c.mode, c.env)), c.port)
        << c.mode << " " << ::testing::PrintToString(c.env);
  }
}

// One connection on 127.0.0.1 answered with `pieces` (written one by one, the last followed by
// the close); the request head it read is kept.
class OneAnswer {
 public:
  // Once the constructor returns, the port is known and connections are queued by the kernel, even
  // if the thread has not reached its accept yet.
  explicit OneAnswer(std::vector<std::string> pieces) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one at the bind; getsockname then reads it back
    // into the same struct.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(addr);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), size), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    EXPECT_EQ(::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &size), 0);
    port_ = ntohs(addr.sin_port);
    // The thread works on this object's members, so the object has to stay where it is until the
    // thread is joined.
    thread_ = std::thread([this, pieces = std::move(pieces)] {
      util::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // The accept fails once the listener is shut down, which is how the thread ends when nobody
      // ever connected.
      if (!conn) return;
      char buffer[512];
      // One read may return only part of the request, so reading goes on until the blank line that
      // ends the head, or until the peer closes or an error comes.
      while (request_.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(conn.get(), buffer, sizeof(buffer));
        if (n <= 0) break;
        request_.append(buffer, static_cast<std::size_t>(n));
      }
      // With no pieces the loop is skipped, and the connection closes as soon as the request has
      // been read.
      for (const std::string& piece : pieces) {
        // Apart, so that the reader meets them in separate reads.
        if (::write(conn.get(), piece.data(), piece.size()) < 0) return;
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~OneAnswer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    // The thread must be joined before its std::thread member is destroyed, or the program would
    // terminate. The shutdown above wakes an accept that is still waiting.
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t port() const { return port_; }
  // After the probe has returned.
  const std::string& request() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    // Joining orders the thread's writes to request_ before this read, as no lock guards the
    // string. The joinable check lets the destructor run, or this be called again, after the join.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  util::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

// The fake docker answering every "inspect" with `container`, for the probe without an engine.
class InspectAnswers {
 public:
  explicit InspectAnswers(std::string_view container)
      : rules_(dir_ / "rules"), env_("FAKE_DOCKER_RULES", rules_.string()) {
    // The container is put in brackets because docker inspect prints an array, even for a single
    // name.
    testing::write_text(rules_,
                        "inspect --type container *\tok [" + std::string(container) + "]\n");
  }
  DockerCli docker() const {
    return DockerCli(
        DockerCliOptions{.program = testing::source_dir() + "/tests/fakes/docker_cli/docker"});
  }

 private:
  // The order of these members matters: rules_ is built from dir_, and env_ from rules_.
  testing::TempDir dir_;
  std::filesystem::path rules_;
  ScopedEnv env_;
};

TEST(AppContainerProbe, AsksForHealthWithOneHttp10RequestAndReadsOnlyItsStatusLine) {
  const InspectAnswers running(R"({"State":{"Status":"running","Running":true}})");
  // A zero window leaves the probe one look and brings the end-of-window verdict at once. The io
  // limit bounds the wait for a server that does not answer.
  const ProbeTimes once{.window = 0ms, .interval = 0ms, .io = 500ms};
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool passes;       // at once, else accepted at the window's end
    std::string note;  // {} is the address and port
  };
  // The split case must be joined before it is judged: after its second piece the status would
  // read 20. A 204 is understood even without a line end, but does not pass at once as the 200
  // does. The overlong line still yields its 503 because the status stands at its beginning, and
  // 2000 is rejected as a whole instead of being read as 200.
  const std::vector<Case> cases = {
      {"200", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, true, "HTTP 200 on {}/health"},
      {"split status line", {"HTT", "P/1.0 20", "0 OK\r\n"}, true, "HTTP 200 on {}/health"},
      {"status without reason or line end", {"HTTP/1.1 204"}, false, "HTTP 204 on {}/health"},
      {"more than the read limit",
       {"HTTP/1.1 503 " + std::string(4096, 'x') + "\r\n"},
       false,
       "HTTP 503 on {}/health"},
      {"closed at once", {}, false, "could not parse HTTP status line"},
      {"not HTTP", {"SSH-2.0-OpenSSH\r\n"}, false, "could not parse HTTP status line"},
      {"four-digit status", {"HTTP/1.1 2000 OK\r\n"}, false, "could not parse HTTP status line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneAnswer server(c.pieces);
    const std::string at = "127.0.0.1:" + std::to_string(server.port());
    const core::Manifest manifest =
        app_manifest("controller", {{"VLMR_PORT", std::to_string(server.port())}});
    const ProbeOutcome outcome =
        probe_app_container_health(running.docker(), manifest, "app", once);
    const std::string note = fmt::format(fmt::runtime(c.note), at);
    // True in every case, because the container is running with no restart on record. The text is
    // what tells a passed request from a container accepted without one.
    EXPECT_EQ(outcome.healthy, true);
    EXPECT_EQ(
        outcome.text,
        c.passes ? note : "running but health probe inconclusive (" + note + "); accepted as up");
    // The request is compared byte for byte, so an added header or a second request line would
    // fail here.
    EXPECT_EQ(server.request(),
              "GET /health HTTP/1.0\r\nHost: " + at + "\r\nConnection: close\r\n\r\n");
  }

  // Here the connection is made but no byte comes back, so the read runs into its 500 ms limit,
  // which the socket reports as EAGAIN (11).
  testing::SilentTcpListener silent;
  const ProbeOutcome silence = probe_app_container_health(
      running.docker(), app_manifest("controller", {{"PORT", std::to_string(silent.port())}}),
      "app", once);
  EXPECT_EQ(silence.text,
            "running but health probe inconclusive (read: Resource temporarily unavailable (os "
            "error 11)); accepted as up");

  // Here the connection itself fails, so the note comes from the connect and names the address
  // that was tried.
  testing::SilentTcpListener refusing(false);
  const ProbeOutcome refused = probe_app_container_health(
      running.docker(), app_manifest("controller", {{"PORT", std::to_string(refusing.port())}}),
      "app", once);
  EXPECT_EQ(refused.text, "running but health probe inconclusive (connect 127.0.0.1:" +
                              std::to_string(refusing.port()) +
                              ": Connection refused (os error 111)); accepted as up");
}

TEST(AppContainerProbe, TheStateDecidesWhereTheEndpointGivesNoAnswer) {
  const ProbeTimes once{.window = 0ms, .interval = 0ms, .io = 500ms};
  // Nothing answers on this port, so the verdict of a case can come only from its inspect answer.
  testing::SilentTcpListener refusing(false);
  const std::string port = std::to_string(refusing.port());
  const std::string refused = "connect 127.0.0.1:" + port + ": Connection refused (os error 111)";
  auto accepted = [](const std::string& note) {
    return "running but health probe inconclusive (" + note + "); accepted as up";
  };
  struct Case {
    const char* container;
    const char* network_mode;
    bool healthy;
    std::string text;
  };
  // At the window's end a container is accepted if it is running, is not marked as restarting and
  // has no restart counted. "dead" is reported as an exit, while "restarting" is refused although
  // Running is true. A health check that is still "starting" does not stand in the way. On "lan"
  // the empty top-level address gives way to the one listed under the network. On "none" there is
  // no address at all, which leaves ":" and the port as an invalid address, yet the running
  // container is accepted.
  const Case cases[] = {
      {R"({"State":{"Status":"dead","Running":false}})", "host", false,
       "container exited (status: dead)"},
      {R"({"State":{"Status":"restarting","Running":true}})", "host", false,
       "timed out after 0s (" + refused + ")"},
      // Back from a crash by its restart policy: running at the look, the engine's count tells.
      {R"({"State":{"Status":"running","Running":true},"RestartCount":1})", "host", false,
       "timed out after 0s (" + refused + ")"},
      {R"({"State":{"Status":"running","Running":true},"RestartCount":0})", "host", true,
       accepted(refused)},
      // Created but never started: neither running nor exited.
      {R"({"State":{"Status":"created","Running":false}})", "host", false,
       "timed out after 0s (" + refused + ")"},
      {R"({"State":{"Status":"running","Running":true,"Health":{"Status":"starting"}}})", "host",
       true, accepted(refused)},
      // Off the host network the container's own address is asked.
      {R"({"State":{"Status":"running","Running":true},"NetworkSettings":{"IPAddress":"",)"
       R"("Networks":{"lan":{"IPAddress":"127.0.0.2"}}}})",
       "lan", true, accepted("connect 127.0.0.2:" + port + ": Connection refused (os error 111)")},
      {R"({"State":{"Status":"running","Running":true}})", "none", true,
       accepted("bad address :" + port + ": invalid IP address syntax")},
  };
  for (const Case& c : cases) {
    // Lives for one case, so the next one starts with its own rules file.
    const InspectAnswers answers(c.container);
    const core::Manifest manifest = app_manifest("controller", {{"PORT", port}}, c.network_mode);
    const ProbeOutcome outcome =
        probe_app_container_health(answers.docker(), manifest, "app", once);
    EXPECT_EQ(outcome.healthy, c.healthy) << c.container;
    EXPECT_EQ(outcome.text, c.text) << c.container;
  }
}

// Waits until something accepts connections on 127.0.0.1:`port` of the calling thread's network.
bool listening_within(std::uint16_t port, std::chrono::seconds limit) {
  // The steady clock keeps the limit right even if the system time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (testing::connect_loopback_tcp(port)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Whether the engine has restarted `name` at least `count` times within `limit`.
bool restarted_within(const DockerCli& docker, const std::string& name, int count,
                      std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // A call that could not be made or that failed counts as "not yet" and is tried again. The
    // output is a number and a line end: atoi reads "1\n" as 1, and text without a leading number
    // as 0.
    auto seen = docker.call({"inspect", "--type", "container", "-f", "{{.RestartCount}}", name});
    if (seen && seen->ok && std::atoi(seen->out.c_str()) >= count) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Every case against one dockerd, one container at a time on the engine's host network; the
// probe runs inside that network so that its 127.0.0.1 is the containers'.
TEST(AppContainerProbeDockerd, DecidesFromTheHealthCheckTheStateAndTheHealthEndpoint) {
  EnginePeer& peer = EnginePeer::docker();
  VLMR_REQUIRE_ENGINE(peer);
  // With one retry the first failed check already makes a container unhealthy, and the short
  // interval brings the first result soon.
  testing::ImageHealthcheck passing{.test = {"CMD-SHELL", "true"}, .interval = 200ms, .retries = 1};
  testing::ImageHealthcheck failing{
      .test = {"CMD-SHELL", "false"}, .interval = 200ms, .retries = 1};
  testing::load_test_image(peer, testing::app_image("vlmr-test/app:1"));
  testing::load_test_image(peer, testing::app_image("vlmr-test/app-checked:1", {}, passing));
  testing::load_test_image(peer, testing::app_image("vlmr-test/app-failing:1", {}, failing));
  // Points the docker client at the test engine. The address is a socket file and not a TCP port,
  // so it can still be reached from inside the engine's network.
  ScopedEnv host("DOCKER_HOST", "unix://" + peer.socket());
  const DockerCli docker(DockerCliOptions{.program = "/usr/bin/docker"});

  struct Case {
    std::string name;
    std::string image;
    std::vector<std::string> create;  // options of "docker create" besides the name
    std::vector<std::string> command;
    core::Manifest manifest;
    std::optional<std::uint16_t> wait_for_port;  // the app listens before the probe starts
    ProbeTimes times;
    bool healthy;
    std::string text;
    // The engine has counted this many restarts before the probe starts.
    std::optional<int> wait_for_restarts = std::nullopt;
  };
  // Short windows only where the outcome comes at the window's end; the others must end early.
  const ProbeTimes early{.interval = 200ms};
  const ProbeTimes scaled{.window = 2s, .interval = 200ms};
  // The checked-healthy container only sleeps, so no endpoint could have passed it. The unhealthy
  // one is told apart from a plain HTTP 500 by its failing check. The 500 case waits for its port
  // first, since otherwise the note could report a refused connection instead of the status. The
  // restarting case waits for one counted restart for the same reason: before it, the container
  // would look like a running app.
  const std::vector<Case> cases = {
      {"checked-healthy",
       "vlmr-test/app-checked:1",
       {"--network", "host"},
       {"sleep", "600"},
       app_manifest("worker", {}),
       std::nullopt,
       early,
       true,
       "docker healthcheck: healthy"},
      {"checked-unhealthy",
       "vlmr-test/app-failing:1",
       {"--network", "host", "-e", "APP_STATUS=500", "-e", "APP_PORT=8002"},
       {},
       app_manifest("worker", {{"VLMR_WORKER_HEALTH_PORT", "8002"}}),
       std::nullopt,
       early,
       false,
       "docker healthcheck reports unhealthy"},
      {"exits",
       "vlmr-test/app:1",
       {"--network", "host", "-e", "APP_EXIT=0"},
       {},
       app_manifest("worker", {}),
       std::nullopt,
       early,
       false,
       "container exited (status: exited)"},
      {"serves-200",
       "vlmr-test/app:1",
       {"--network", "host"},
       {},
       app_manifest("worker", {}),
       std::nullopt,
       early,
       true,
       "HTTP 200 on 127.0.0.1:8001/health"},
      {"serves-500",
       "vlmr-test/app:1",
       {"--network", "host", "-e", "APP_STATUS=500", "-e", "APP_PORT=3000"},
       {},
       app_manifest("controller", {{"PORT", "3000"}}),
       3000,
       scaled,
       true,
       "running but health probe inconclusive (HTTP 500 on 127.0.0.1:3000/health); accepted as "
       "up"},
      // Between crashes a restarting app looks running, and a busy machine may hold it running
      // through the whole window: the engine's record of its first restart is what rejects it,
      // whatever state each look catches.
      {"keeps-restarting",
       "vlmr-test/app:1",
       {"--network", "host", "--restart", "always", "-e", "APP_EXIT=1"},
       {},
       app_manifest("worker", {{"VLMR_WORKER_HEALTH_PORT", "8003"}}),
       std::nullopt,
       scaled,
       false,
       "timed out after 2s (connect 127.0.0.1:8003: Connection refused (os error 111))",
       1},
  };

  testing::in_network_of(peer, [&] {
    // A failed ASSERT returns from this lambda only, which ends the loop over the cases.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<std::string> create = {"create", "--name", c.name};
      // The order is docker's own: options go before the image, and whatever follows the image is
      // the command run in the container.
      create.insert(create.end(), c.create.begin(), c.create.end());
      create.push_back(c.image);
      create.insert(create.end(), c.command.begin(), c.command.end());
      auto created = docker.run(create, "docker create failed");
      ASSERT_TRUE(created) << created.error();
      auto started = docker.run({"start", c.name}, "docker start failed");
      ASSERT_TRUE(started) << started.error();
      if (c.wait_for_port) ASSERT_TRUE(listening_within(*c.wait_for_port, 30s));
      // Read before the probe starts, so that the count it meets is already above zero whatever
      // state the container is in by then.
      if (c.wait_for_restarts) {
        ASSERT_TRUE(restarted_within(docker, c.name, *c.wait_for_restarts, 60s));
      }

      const ProbeOutcome outcome = probe_app_container_health(docker, c.manifest, c.name, c.times);
      EXPECT_EQ(outcome.healthy, c.healthy) << outcome.text;
      EXPECT_EQ(outcome.text, c.text);
      // The cases share the engine's host network and partly the same ports, so a container has to
      // be gone before the next one starts.
      docker.remove(c.name);
    }
  });
}

}  // namespace
}  // namespace velmora::docker

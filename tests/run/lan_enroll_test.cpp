// LAN enrollment at start-up, in process with its waits shrunk: the back-off of
// the discovery loop and how the controller count follows the passes. The
// end-to-end cases (enrolling, refusal, a closed controller) run the executable
// in run_test.cpp.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "config.hpp"
#include "fakes/udp_announcer.hpp"
#include "health.hpp"
#include "support/test_support.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"
#include "worker.hpp"

namespace velmora::core {
namespace {

using namespace std::chrono_literals;
using testing::always_reply;
using testing::announce_datagram;
using testing::AnnounceReply;
using testing::AnnounceSpec;
using testing::UdpAnnouncer;

class LanEnrollment : public ::testing::Test {
 protected:
  void TearDown() override {
    controller_count().store(0);
    set_enrollment_health_mode(false);
  }

  std::shared_ptr<const WorkerConfig> config(std::uint16_t discovery_port) const {
    auto c = std::make_shared<WorkerConfig>();
    c->discovery_port = discovery_port;
    return c;
  }

  // One second of the protocol is 10 ms here.
  LanEnrollSettings settings(std::chrono::steady_clock::duration window) const {
    LanEnrollSettings s;
    s.first_wait = 20ms;
    s.max_wait = 300ms;
    s.window = window;
    s.discovery.bind_address = "127.0.0.1";
    s.discovery.broadcast_addresses = {"127.0.0.1"};
    s.discovery.min_query_interval = 10ms;
    s.enroll.identity_dir = dir_ / "identity";
    s.enroll.machine_id_file = dir_ / "machine-id";
    s.enroll.limits = {.connect = 1s, .overall = 2s};
    return s;
  }

  // Runs the loop until `done` holds (checked every few milliseconds) or `limit` has passed;
  // it must still be looking by then. What the loop has logged decides, not a fixed run time:
  // a loaded machine makes fewer passes in the same time.
  void run_until(std::function<bool()> done, std::shared_ptr<const WorkerConfig> c,
                 LanEnrollSettings s, std::chrono::milliseconds limit = 20s) {
    auto loop = util::spawn(rt_.executor(), enroll_over_lan(std::move(c), 0, std::move(s)));
    EXPECT_TRUE(testing::eventually(done, limit));
    EXPECT_FALSE(loop.is_finished());
    loop.abort();
  }

  static std::vector<std::string> backoffs(const log::CaptureLogs &logs, std::string_view message) {
    std::vector<std::string> out;
    for (const log::Event &e : logs.events()) {
      if (e.message == message) out.push_back(e.field("discovery_backoff")->get<std::string>());
    }
    return out;
  }

  testing::TempDir dir_;
  util::Runtime rt_{2, 2};
};

TEST_F(LanEnrollment, WaitsDoubleUpToTheirCapWhileNobodyAnswers) {
  const LanEnrollSettings protocol;
  EXPECT_EQ(protocol.first_wait, 2s);
  EXPECT_EQ(protocol.max_wait, 30s);
  EXPECT_EQ(protocol.window, 5s);

  UdpAnnouncer silent;
  log::CaptureLogs logs;
  run_until([&] { return backoffs(logs, "awaiting LAN enrollment").size() >= 7; },
            config(silent.port()), settings(10ms));

  const auto waits = backoffs(logs, "awaiting LAN enrollment");
  ASSERT_GE(waits.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(waits.begin(), waits.begin() + 7),
            (std::vector<std::string>{"20ms", "40ms", "80ms", "160ms", "300ms", "300ms", "300ms"}));
  auto searching = logs.find("not enrolled; searching for a controller on the LAN");
  ASSERT_TRUE(searching);
  EXPECT_EQ(*searching->field("cluster"), "default");
  EXPECT_EQ(*searching->field("broadcast"), true);
  EXPECT_EQ(*logs.find("awaiting LAN enrollment")->field("directed"), false);
  EXPECT_TRUE(silent.wait_for(1, 0ms));
}

TEST_F(LanEnrollment, ControllerCountFollowsThePassesAndFailedAttemptsRetry) {
  set_enrollment_health_mode(true);
  AnnounceSpec first;
  first.spki_pin = std::string(43, 'A');
  AnnounceSpec second = first;
  second.spki_pin = std::string(43, 'B');
  UdpAnnouncer peer(
      always_reply({{announce_datagram(first), {}}, {announce_datagram(second), {}}}));
  log::CaptureLogs logs;
  run_until(
      [&] {
        return backoffs(logs,
                        "automatic LAN enrollment is ambiguous; choose a cluster or "
                        "controller address")
                   .size() >= 2;
      },
      // Both answers must arrive within one pass to count as two controllers; a loaded machine
      // can hold the announcer's thread for longer than the other runs' short window.
      config(peer.port()), settings(1s));

  const auto ambiguous = backoffs(logs,
                                  "automatic LAN enrollment is ambiguous; choose a cluster "
                                  "or controller address");
  ASSERT_GE(ambiguous.size(), 2u);
  EXPECT_EQ(ambiguous[0], "20ms");
  EXPECT_EQ(ambiguous[1], "40ms");
  EXPECT_EQ(*logs.find("automatic LAN enrollment is ambiguous; choose a "
                       "cluster or controller "
                       "address")
                 ->field("controller_count"),
            2);
  EXPECT_EQ(controller_count().load(), 2u);
  EXPECT_EQ(health_body(health_mode(), controller_count().load(), protocol_mismatch_state()),
            R"({"status":"healthy","mode":"awaiting_enrollment","detail":"ambiguous_controllers",)"
            R"("controller_count":2})");

  // One controller left, at a port where nothing listens: it is chosen (the
  // count goes back to 0) and every failed attempt leads to another pass.
  const std::uint16_t nothing_listens = testing::free_loopback_port(SOCK_STREAM);
  AnnounceSpec lone = first;
  lone.mtls_port = nothing_listens;
  peer.set_responder(always_reply({{announce_datagram(lone), {}}}));
  logs.clear();
  auto attempts_logged = [&] {
    std::vector<log::Event> attempts;
    for (const log::Event &e : logs.events()) {
      if (e.message == "LAN enrollment attempt ended; retrying discovery") attempts.push_back(e);
    }
    return attempts;
  };
  run_until([&] { return attempts_logged().size() >= 2; }, config(peer.port()), settings(100ms));
  const std::vector<log::Event> attempts = attempts_logged();
  ASSERT_GE(attempts.size(), 2u) << logs.events().size();
  EXPECT_EQ(*attempts[0].field("host"), "127.0.0.1");
  EXPECT_FALSE(attempts[0].field("error")->get<std::string>().empty());
  EXPECT_EQ(controller_count().load(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "identity" / "identity.json"));
}

// The worker announces a wait on the signals and then awaits it: a supervisor that stops it on
// the announcement sends its signal in between, which must end the wait, not the process by the
// signal's default action. The second watch shows that each watch keeps its own.
TEST(ShutdownSignals, ASignalBetweenTheWatchAndTheWaitEndsTheWait) {
  util::Runtime rt{1, 1};
  for (const int signal : {SIGTERM, SIGINT}) {
    auto watch_then_wait = [](int signal) -> util::Task<bool> {
      ShutdownSignals signals(co_await boost::asio::this_coro::executor);
      ::kill(::getpid(), signal);
      co_return co_await util::with_timeout(30s, signals.wait());
    };
    EXPECT_TRUE(rt.block_on(watch_then_wait(signal))) << signal;
  }
}

}  // namespace
}  // namespace velmora::core

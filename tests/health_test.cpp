#include "health.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config.hpp"
#include "handover.hpp"
#include "support/idle_clients.hpp"
#include "support/test_support.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace velmora::core {
namespace {

using namespace std::chrono_literals;
using util::UniqueFd;
using velmora::testing::eventually;
using velmora::testing::ReconnectingIdleClients;

constexpr std::string_view kWorkerBody = R"({"status":"healthy","mode":"worker"})";
constexpr std::string_view kAwaitingBody = R"({"status":"healthy","mode":"awaiting_enrollment"})";
constexpr std::string_view kAmbiguousThreeBody =
    R"({"status":"healthy","mode":"awaiting_enrollment",)"
    R"("detail":"ambiguous_controllers","controller_count":3})";
constexpr std::string_view kExplicitBody =
    R"({"status":"healthy","mode":"awaiting_enrollment","detail":"explicit_token_required"})";

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A socket bound to 127.0.0.1:port (0 picks one), listening when asked.
UniqueFd bound_socket(std::uint16_t port, bool listening) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  if (listening) ::listen(fd.get(), 16);
  return fd;
}

std::uint16_t port_of(const UniqueFd& fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

std::uint16_t free_port() { return port_of(bound_socket(0, false)); }

UniqueFd connect_to(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

void send_text(const UniqueFd& fd, std::string_view text) {
  ASSERT_EQ(::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(text.size()));
}

// Everything the peer sends until it closes, or nullopt when `limit` passes first.
std::optional<std::string> read_until_close(const UniqueFd& fd, std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[512];
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string expected_answer(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

std::size_t count_events(const log::CaptureLogs& logs, std::string_view message) {
  std::size_t n = 0;
  for (const log::Event& e : logs.events()) n += e.message == message ? 1 : 0;
  return n;
}

// A read limit that no test outlives: a client of a test that sets it is answered only because of
// the event the test checks, and how long an answer may take is no part of what it checks.
constexpr std::chrono::steady_clock::duration kNoReadLimit = std::chrono::minutes(10);
// How long to wait for an answer that such an event must bring.
constexpr std::chrono::milliseconds kAnswerWait = 30s;

// This process's sockets whose local port is `port`: the endpoint's listener and the connections
// it has accepted.
std::vector<int> endpoint_fds(std::uint16_t port) {
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    if (addr.sin_family == AF_INET && ntohs(addr.sin_port) == port) fds.push_back(fd);
  }
  return fds;
}

void reset_process_state() {
  set_health_mode(HealthMode::kWorker);
  controller_count().store(0);
  set_protocol_mismatch_state(std::nullopt);
  update::set_gateway_yield_requested(false);
  update::set_handover_active(false);
}

TEST(HealthBody, ChosenByMismatchThenMode) {
  const ProtocolMismatchState mismatch{"82a46f", "unknown"};
  struct Case {
    HealthMode mode;
    std::uint32_t count;
    std::optional<ProtocolMismatchState> mismatch;
    std::string want;
  };
  const std::vector<Case> cases = {
      {HealthMode::kWorker, 0, std::nullopt, std::string(kWorkerBody)},
      {HealthMode::kWorker, 4, std::nullopt, std::string(kWorkerBody)},
      {HealthMode::kAwaitingEnrollment, 0, std::nullopt, std::string(kAwaitingBody)},
      {HealthMode::kAwaitingEnrollment, 1, std::nullopt, std::string(kAwaitingBody)},
      {HealthMode::kAwaitingEnrollment, 3, std::nullopt, std::string(kAmbiguousThreeBody)},
      {HealthMode::kExplicitTokenRequired, 5, std::nullopt, std::string(kExplicitBody)},
      {static_cast<HealthMode>(9), 0, std::nullopt, std::string(kWorkerBody)},
      {HealthMode::kAwaitingEnrollment, 3, mismatch,
       R"({"status":"degraded","mode":"protocol_mismatch",)"
       R"("expected_revision":"82a46f","received_revision":"unknown"})"},
      {HealthMode::kWorker, 0, ProtocolMismatchState{"a\"b", "c\\d"},
       R"({"status":"degraded","mode":"protocol_mismatch",)"
       R"("expected_revision":"a\"b","received_revision":"c\\d"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(health_body(c.mode, c.count, c.mismatch), c.want);
  }
}

TEST(HealthState, EnrollmentModesResetCountAndMismatch) {
  reset_process_state();
  const ProtocolMismatchState mismatch{"e", "r"};

  set_protocol_mismatch_state(mismatch);
  controller_count().store(3);
  set_enrollment_health_mode(true);
  EXPECT_EQ(health_mode(), HealthMode::kAwaitingEnrollment);
  EXPECT_EQ(protocol_mismatch_state(), std::nullopt);
  EXPECT_EQ(controller_count().load(), 3u);

  set_protocol_mismatch_state(mismatch);
  set_explicit_token_required();
  EXPECT_EQ(health_mode(), HealthMode::kExplicitTokenRequired);
  EXPECT_EQ(protocol_mismatch_state(), std::nullopt);
  EXPECT_EQ(controller_count().load(), 0u);

  controller_count().store(2);
  set_protocol_mismatch_state(mismatch);
  set_enrollment_health_mode(false);
  EXPECT_EQ(health_mode(), HealthMode::kWorker);
  EXPECT_EQ(controller_count().load(), 0u);
  EXPECT_EQ(protocol_mismatch_state(), mismatch);
  reset_process_state();
}

TEST(HealthState, AddressFromEnvironment) {
  struct Case {
    const char* bind;
    const char* port;
    std::string want_bind;
    std::uint16_t want_port;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, "127.0.0.1", 8001}, {"", "", "127.0.0.1", 8001},
      {"0.0.0.0", "9100", "0.0.0.0", 9100},  {"::1", "eighty", "::1", 8001},
      {"localhost", "+0", "localhost", 0},
  };
  for (const Case& c : cases) {
    if (c.bind)
      ::setenv("VLMR_HEALTH_BIND", c.bind, 1);
    else
      ::unsetenv("VLMR_HEALTH_BIND");
    if (c.port)
      ::setenv("VLMR_WORKER_HEALTH_PORT", c.port, 1);
    else
      ::unsetenv("VLMR_WORKER_HEALTH_PORT");
    EXPECT_EQ(health_bind_from_env(), c.want_bind);
    EXPECT_EQ(health_port_from_env(), c.want_port);
  }
  ::unsetenv("VLMR_HEALTH_BIND");
  ::unsetenv("VLMR_WORKER_HEALTH_PORT");
}

TEST(HealthState, AcceptBackoffDoublesUpToFiveSeconds) {
  std::vector<std::int64_t> seen;
  std::chrono::milliseconds b = 50ms;
  for (int i = 0; i < 10; ++i) {
    seen.push_back(b.count());
    b = next_accept_backoff(b);
  }
  EXPECT_EQ(seen,
            (std::vector<std::int64_t>{50, 100, 200, 400, 800, 1600, 3200, 5000, 5000, 5000}));
}

// A running endpoint on a runtime of its own; the process-wide state is reset around each test.
class HealthEndpoint : public ::testing::Test {
 protected:
  void SetUp() override { reset_process_state(); }

  void TearDown() override {
    task_.abort();
    rt_.block_on(util::with_timeout(5s, task_.join()));
    reset_process_state();
  }

  void start(std::uint16_t port, HealthEndpointOptions options) {
    options.on_listening = [this](std::uint16_t bound) {
      port_.store(bound);
      listening_.fetch_add(1);
    };
    task_ = util::spawn(rt_.executor(), run_health_endpoint("127.0.0.1", port, std::move(options)),
                        "health endpoint");
  }

  std::uint16_t start_listening(HealthEndpointOptions options = {}, std::uint16_t port = 0) {
    start(port, std::move(options));
    EXPECT_TRUE(eventually([&] { return listening_.load() > 0; }, 3s));
    return port_.load();
  }

  // One complete exchange: request text, then end of the sending side.
  std::optional<std::string> ask(std::uint16_t port, std::string_view request) {
    UniqueFd fd = connect_to(port);
    if (!fd) return std::nullopt;
    if (!request.empty()) send_text(fd, request);
    ::shutdown(fd.get(), SHUT_WR);
    return read_until_close(fd, 2000ms);
  }

  util::Runtime rt_{2};
  util::TaskHandle<void> task_;
  std::atomic<std::uint16_t> port_{0};
  std::atomic<int> listening_{0};
};

TEST_F(HealthEndpoint, AnswersAnyRequestWithTheCurrentState) {
  const std::uint16_t port = start_listening();
  const std::vector<std::string> requests = {
      "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /anything/else HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc",
      "this is not http at all\n",
      "",
  };
  for (const std::string& request : requests) {
    EXPECT_EQ(ask(port, request), expected_answer(kWorkerBody)) << request;
  }

  set_enrollment_health_mode(true);
  controller_count().store(3);
  EXPECT_EQ(ask(port, "GET / HTTP/1.1\r\n\r\n"), expected_answer(kAmbiguousThreeBody));

  // A mismatch wins over the enrollment modes; Content-Length counts bytes, not characters.
  set_protocol_mismatch_state(ProtocolMismatchState{"r\xC3\xA9v", "82a4"});
  const std::string degraded =
      R"({"status":"degraded","mode":"protocol_mismatch","expected_revision":"r)"
      "\xC3\xA9"
      R"(v","received_revision":"82a4"})";
  EXPECT_EQ(ask(port, "GET / HTTP/1.1\r\n\r\n"), expected_answer(degraded));

  set_protocol_mismatch_state(std::nullopt);
  set_explicit_token_required();
  EXPECT_EQ(ask(port, "GET / HTTP/1.1\r\n\r\n"), expected_answer(kExplicitBody));
}

TEST_F(HealthEndpoint, IdleClientIsAnsweredAfterTheReadLimit) {
  HealthEndpointOptions options;
  options.read_limit = 200ms;
  const std::uint16_t port = start_listening(options);

  UniqueFd idle = connect_to(port);
  ASSERT_TRUE(idle);
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::string> answer = read_until_close(idle, 3000ms);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(answer, expected_answer(kWorkerBody));
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 2000ms);
}

TEST_F(HealthEndpoint, ClientThatClosesItsSendingSideIsAnsweredAtOnce) {
  HealthEndpointOptions options;
  options.read_limit = kNoReadLimit;
  const std::uint16_t port = start_listening(options);

  UniqueFd fd = connect_to(port);
  ASSERT_TRUE(fd);
  ::shutdown(fd.get(), SHUT_WR);
  EXPECT_EQ(read_until_close(fd, kAnswerWait), expected_answer(kWorkerBody));
}

TEST_F(HealthEndpoint, AtTheCapTheOldestWaitingClientIsAnsweredAtOnce) {
  HealthEndpointOptions options;
  options.max_connections = 3;
  options.read_limit = kNoReadLimit;
  const std::uint16_t port = start_listening(options);

  std::vector<UniqueFd> holders;
  for (int i = 0; i < 3; ++i) holders.push_back(connect_to(port));
  for (const UniqueFd& h : holders) ASSERT_TRUE(h);

  // Accepted after the holders; it sends its request but keeps its sending side open, as probes
  // do.
  UniqueFd newcomer = connect_to(port);
  ASSERT_TRUE(newcomer);
  send_text(newcomer, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_until_close(newcomer, kAnswerWait), expected_answer(kWorkerBody));

  // The oldest holder gave its place up without sending anything, long before its read limit;
  // the others still wait for their requests.
  EXPECT_EQ(read_until_close(holders[0], kAnswerWait), expected_answer(kWorkerBody));
  EXPECT_EQ(read_until_close(holders[1], 300ms), std::nullopt);
  for (std::size_t i = 1; i < holders.size(); ++i) {
    ::shutdown(holders[i].get(), SHUT_WR);
    EXPECT_EQ(read_until_close(holders[i], kAnswerWait), expected_answer(kWorkerBody));
  }
}

// With the production cap: idle clients beyond it make the oldest ones be answered, and a probe
// is answered without waiting for any of them. No read limit runs out meanwhile, so only the cap
// can have answered them.
TEST_F(HealthEndpoint, FiveHundredIdleClientsDoNotShutOutAProbe) {
  HealthEndpointOptions options;
  options.read_limit = kNoReadLimit;
  const std::uint16_t port = start_listening(options);
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 500; ++i) {
    idle.push_back(connect_to(port));
    ASSERT_TRUE(idle.back()) << i;
  }
  UniqueFd probe = connect_to(port);
  ASSERT_TRUE(probe);
  send_text(probe, "GET /health HTTP/1.1\r\n\r\n");
  ::shutdown(probe.get(), SHUT_WR);
  EXPECT_EQ(read_until_close(probe, kAnswerWait), expected_answer(kWorkerBody));
  EXPECT_EQ(read_until_close(idle.front(), kAnswerWait), expected_answer(kWorkerBody));
}

// With the production cap, idle clients that come back as soon as they are closed keep more
// connections open than the cap allows, all the time; every probe is still answered. No read limit
// runs out meanwhile, so a probe that only got through when idle clients were answered by it would
// never be answered. (How long a probe takes under this load is measured by bench_health.)
TEST_F(HealthEndpoint, ReconnectingIdleClientsDoNotDelayAProbe) {
  HealthEndpointOptions options;
  options.read_limit = kNoReadLimit;
  const std::uint16_t port = start_listening(options);
  ReconnectingIdleClients holders(port, 300);
  // The cap has been met: the endpoint has closed some holders, and they came back.
  ASSERT_TRUE(eventually([&] { return holders.reopened() > 0; }, kAnswerWait));

  for (int round = 0; round < 12; ++round) {
    UniqueFd probe = connect_to(port);
    ASSERT_TRUE(probe) << "round " << round;
    send_text(probe, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(read_until_close(probe, kAnswerWait), expected_answer(kWorkerBody))
        << "round " << round;
    std::this_thread::sleep_for(100ms);
  }
}

// The worker starts child processes (engines, the docker CLI); none may inherit the endpoint's
// listening or accepted sockets.
TEST_F(HealthEndpoint, SocketsAreCloseOnExec) {
  HealthEndpointOptions options;
  options.read_limit = kNoReadLimit;
  const std::uint16_t port = start_listening(options);
  UniqueFd idle = connect_to(port);
  ASSERT_TRUE(idle);

  std::vector<int> fds;
  ASSERT_TRUE(eventually(
      [&] {
        fds = endpoint_fds(port);
        return fds.size() >= 2;  // the listener and the accepted connection
      },
      3s));
  for (const int fd : fds) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
  ::shutdown(idle.get(), SHUT_WR);
  EXPECT_EQ(read_until_close(idle, kAnswerWait), expected_answer(kWorkerBody));
}

TEST_F(HealthEndpoint, PortTakenOutsideHandoverDisablesTheEndpoint) {
  log::CaptureLogs logs;
  UniqueFd other = bound_socket(0, true);
  const std::uint16_t port = port_of(other);

  start(port, {});
  auto joined = rt_.block_on(util::with_timeout(3s, task_.join()));
  ASSERT_TRUE(joined.has_value()) << "the endpoint task should end by itself";
  EXPECT_TRUE(joined->has_value());

  std::optional<log::Event> warn = logs.find("health port unavailable, endpoint disabled");
  ASSERT_TRUE(warn.has_value());
  EXPECT_EQ(warn->level, log::Level::Warn);
  EXPECT_EQ(*warn->field("bind"), "127.0.0.1");
  EXPECT_EQ(*warn->field("port"), port);
  EXPECT_NE(warn->field("error")->get<std::string>().find("os error"), std::string::npos);
  EXPECT_EQ(count_events(logs, "health port unavailable, endpoint disabled"), 1u);
  EXPECT_FALSE(logs.contains("health endpoint listening"));
}

TEST_F(HealthEndpoint, PortTakenInsideHandoverIsRetriedUntilFree) {
  log::CaptureLogs logs;
  UniqueFd other = bound_socket(0, true);
  const std::uint16_t port = port_of(other);

  HealthEndpointOptions options;
  options.in_handover = true;
  options.rebind_delay = 50ms;
  start(port, options);
  ASSERT_TRUE(eventually(
      [&] { return count_events(logs, "health port unavailable during handover, retrying") >= 2; },
      3s));
  EXPECT_EQ(listening_.load(), 0);

  other.reset();
  ASSERT_TRUE(eventually([&] { return listening_.load() == 1; }, 3s));
  EXPECT_EQ(port_.load(), port);
  EXPECT_EQ(ask(port, "GET / HTTP/1.1\r\n\r\n"), expected_answer(kWorkerBody));
}

TEST_F(HealthEndpoint, YieldsItsPortToTheReplacementAndTakesItBackWhenAbandoned) {
  log::CaptureLogs logs;
  update::set_handover_active(true);
  HealthEndpointOptions options;
  options.rebind_delay = 50ms;
  options.max_connections = 1;
  options.read_limit = kNoReadLimit;
  const std::uint16_t port = start_listening(options, free_port());

  // A full endpoint still yields: the cap must not delay the hand-over.
  UniqueFd holder = connect_to(port);
  ASSERT_TRUE(holder);
  // Accepted before the yield, or the closed listener would drop it.
  ASSERT_TRUE(eventually([&] { return endpoint_fds(port).size() >= 2; }, 3s));
  update::request_gateway_yield();
  ASSERT_TRUE(eventually(
      [&] { return logs.contains("health endpoint yielded to handover replacement"); }, 3s));

  // The replacement can bind the port now; it keeps it while the old process waits.
  UniqueFd replacement;
  ASSERT_TRUE(eventually(
      [&] {
        replacement = bound_socket(port, true);
        return replacement.valid();
      },
      3s));
  // The connection accepted before the yield is still served.
  ::shutdown(holder.get(), SHUT_WR);
  EXPECT_EQ(read_until_close(holder, kAnswerWait), expected_answer(kWorkerBody));

  // Abandoned hand-over: the old process takes the port back, retrying while it is taken.
  update::set_gateway_yield_requested(false);
  update::set_handover_active(false);
  ASSERT_TRUE(eventually(
      [&] { return logs.contains("health port unavailable during handover, retrying"); }, 3s));
  EXPECT_EQ(listening_.load(), 1);
  replacement.reset();
  ASSERT_TRUE(eventually([&] { return listening_.load() == 2; }, 3s));
  EXPECT_EQ(port_.load(), port);
  EXPECT_EQ(ask(port, "GET / HTTP/1.1\r\n\r\n"), expected_answer(kWorkerBody));
}

TEST_F(HealthEndpoint, YieldRequestOutsideAnActiveHandoverIsIgnored) {
  const std::uint16_t port = start_listening();
  update::set_gateway_yield_requested(true);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ask(port, "GET / HTTP/1.1\r\n\r\n"), expected_answer(kWorkerBody));
  EXPECT_EQ(listening_.load(), 1);
}

}  // namespace
}  // namespace velmora::core

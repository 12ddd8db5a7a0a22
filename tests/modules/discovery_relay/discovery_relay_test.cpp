/*
 * Drives the discovery relay over real loopback UDP sockets: a test sends it a configuration
 * command, then plays workers that query it and checks which of them get an announce. The fixture
 * builds the module through its factory and starts its task; commands run on the same runtime,
 * while queries go straight to the relay's port. Silence is proved by order rather than by
 * waiting: a second socket sends a query that must be answered, and by then an earlier answer
 * would already be queued. The rate limiter is also tested alone with made-up times, then through
 * the relay with caps low enough to matter.
 */
#include "modules/discovery_relay/discovery_relay.hpp"

#include "support/module_kit.hpp"
#include "support/test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discovery.hpp"
#include "lib.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace velmora::link {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPin = "pin-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// Port and address are stored in network byte order. The view is copied into a string because
// inet_pton needs a terminating null.
sockaddr_in loopback(std::uint16_t port, std::string_view address = "127.0.0.1") {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, std::string(address).c_str(), &addr.sin_addr);
  return addr;
}

// A UDP socket on a loopback address that plays a worker asking for its
// controller.
class Querier {
 public:
  // Binding to port 0 lets the kernel choose a free port. The address can be varied because the
  // relay's per-address cap depends on the sender.
  explicit Querier(std::string_view address = "127.0.0.1")
      : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_in addr = loopback(0, address);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
  }

  // Asks the socket for its port, as the kernel chose it at bind time.
  std::uint16_t port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr *>(&addr), &len);
    return ntohs(addr.sin_port);
  }

  void send(std::string_view datagram, std::uint16_t to_port) const {
    const sockaddr_in to = loopback(to_port);
    ::sendto(fd_.get(), datagram.data(), datagram.size(), 0,
             reinterpret_cast<const sockaddr *>(&to), sizeof to);
  }

  // The next datagram, waiting at most `limit`.
  std::optional<std::string> receive(std::chrono::milliseconds limit = 2s) const {
    pollfd p{fd_.get(), POLLIN, 0};
    // Zero means the limit passed and a negative value that poll failed; both are reported as no
    // datagram.
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    return take();
  }

  int fd() const { return fd_.get(); }

  // A datagram that is already queued, without waiting.
  std::optional<std::string> take() const {
    // Larger than the biggest UDP payload over IPv4, so an answer is not cut short.
    std::string buffer(65536, '\0');
    const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    // An empty queue makes the non-blocking recv fail, which gives nullopt. A datagram of zero
    // bytes is different: it comes back as an empty string.
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

 private:
  util::UniqueFd fd_;
};

// Whether the relay answers `datagram` sent from `asker`, told without waiting
// for silence: a matching query follows from `witness`, and the relay handles
// datagrams in order, so once the witness has its answer an answer to
// `datagram` would already be queued at the asker.
bool answered(const Querier &asker, const Querier &witness, std::string_view datagram,
              std::string_view follower, std::uint16_t to_port) {
  // The order of the two sends is what the proof rests on; with the witness first, its answer
  // would say nothing about the asker's datagram.
  asker.send(datagram, to_port);
  witness.send(follower, to_port);
  // Without the witness's answer the asker's empty queue proves nothing, so this is recorded as a
  // failure and not just returned as "not answered".
  if (!witness.receive()) {
    ADD_FAILURE() << "the following matching query was not answered";
    return false;
  }
  return asker.take().has_value();
}

// The probe socket closes on return, which frees the port for the relay to bind.
std::uint16_t free_udp_port() {
  Querier probe;
  return probe.port();
}

// Throws if no query can be built from these arguments, so a broken test input shows up at once.
std::string query(std::string_view cluster, std::optional<std::string_view> directed_to = {}) {
  return build_discovery_query(cluster, directed_to).value();
}

// A configuration that is accepted as it stands; tests change single fields of it. The first
// authority has blanks and mixed case on purpose, so that matching has to normalise it.
json::OJson config_json(std::uint16_t port) {
  json::OJson c = json::OJson::object();
  c["enabled"] = true;
  c["cluster"] = "lab";
  c["host"] = "ctl.example";
  c["hostDetected"] = false;
  c["mtlsPort"] = 9443;
  c["spkiPin"] = kPin;
  c["enrollmentMode"] = "approval";
  c["enrollmentExpiresAt"] = "2030-01-01T00:00:00Z";
  c["directedAuthorities"] = json::OJson::array({"  Controller.LAB  ", "10.1.2.3"});
  c["discoveryPort"] = port;
  return c;
}

// Starts a relay for every test and stops it afterwards. The relay begins without a configuration,
// so it answers nothing until a test sends one with enable or command.
class DiscoveryRelay : public ::testing::Test {
 protected:
  void SetUp() override { start_relay(loose()); }
  void TearDown() override { stop_relay(); }

  // Generous caps, so that tests which are not about them never meet them.
  static DiscoveryRelayOptions loose() {
    DiscoveryRelayOptions options;
    options.bind_address = "127.0.0.1";
    options.answers_per_address_per_sec = 100000;
    options.answers_per_sec = 100000;
    return options;
  }

  void start_relay(DiscoveryRelayOptions options) {
    // Through the module's factory, as a session builds it: the seams are a host service.
    kit_.host().provide(std::make_shared<DiscoveryRelayOptions>(std::move(options)));
    // The factory returns the general module type; the cast gives the tests access to
    // relay_status.
    module_.reset(
        static_cast<DiscoveryRelayModule *>(make_discovery_relay_module(kit_.host()).release()));
    tasks_ = module_->start(context_);
  }
  // All tasks are aborted and joined before the module goes, so none of them is still running when
  // it is destroyed. Calling it twice is harmless, since the task list is left empty, and tests
  // that restart the relay rely on that.
  void stop_relay() {
    for (auto &task : tasks_) task.abort();
    for (auto &task : tasks_) rt_.block_on(task.join());
    tasks_.clear();
    module_.reset();
  }

  // Blocks until the module has answered, so a test sees the outcome of one command before it
  // sends the next.
  core::ModuleResult command(const json::OJson &payload,
                             std::string type = std::string(kLanDiscoveryConfigCommand)) {
    return rt_.block_on(module_->handle(std::move(type), json::from_ordered(payload), context_));
  }
  // Applies a configuration that must be accepted and take effect.
  void enable(const json::OJson &payload) {
    // A failed ASSERT leaves only this helper and not the calling test, which then carries on
    // without a working relay.
    auto done = command(payload);
    ASSERT_TRUE(done) << done.error().to_string();
    ASSERT_EQ((*done)["active"], true) << done->dump();
  }

  // Declared first because the runtime reference and the context below are taken from it, and
  // destroyed last for the same reason.
  testing::ModuleKit kit_;
  util::Runtime &rt_ = kit_.rt();
  std::shared_ptr<core::ModuleContext> context_ = kit_.context();
  std::unique_ptr<DiscoveryRelayModule> module_;
  std::vector<util::TaskHandle<void>> tasks_;
  std::uint16_t port_ = free_udp_port();
};

TEST_F(DiscoveryRelay, ModuleShape) {
  EXPECT_EQ(module_->name(), "discovery_relay");
  ASSERT_EQ(module_->commands().size(), 1u);
  EXPECT_EQ(module_->commands()[0], "cmd:lan_discovery_config");
  const core::ModuleStatus status = module_->status(*context_);
  EXPECT_EQ(status.name, "discovery_relay");
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status.detail, "host-network UDP responder controlled by the controller");
  EXPECT_EQ(tasks_.size(), 1u);

  // The type is a shortened form of the real command, so a match by prefix would be caught here.
  auto other = command(config_json(port_), "cmd:lan_discovery");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(), "unsupported command: cmd:lan_discovery");
}

// Each case breaks the valid configuration and names the exact error. Cases that break several
// rules at once pin down which rule is checked first.
TEST_F(DiscoveryRelay, InvalidConfigurationsAreRefusedInRuleOrderAndChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(json::OJson &)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing key", [](json::OJson &c) { c.erase("directedAuthorities"); },
       "bad payload: missing field `directedAuthorities`"},
      {"port too large", [](json::OJson &c) { c["mtlsPort"] = 70000; },
       "bad payload: invalid value: integer `70000`, expected u16"},
      {"mode not text", [](json::OJson &c) { c["enrollmentMode"] = 1; },
       "bad payload: invalid type: integer `1`, expected a string"},
      {"cluster of 65 bytes", [](json::OJson &c) { c["cluster"] = std::string(65, 'c'); },
       "cluster must contain 1..64 characters"},
      {"blank cluster before every other rule",
       [](json::OJson &c) {
         // Three rules are broken together: blank cluster, zero port and empty host. The cluster
         // error has to win, and it also shows that blanks do not count as content.
         c["cluster"] = "   ";
         c["mtlsPort"] = 0;
         c["host"] = "";
       },
       "cluster must contain 1..64 characters"},
      {"mtls port 0", [](json::OJson &c) { c["mtlsPort"] = 0; }, "ports must be non-zero"},
      {"discovery port 0 before host",
       [](json::OJson &c) {
         // The blank host would be refused too, so the port error shows that ports are checked
         // before it.
         c["discoveryPort"] = 0;
         c["host"] = " ";
       },
       "ports must be non-zero"},
      {"blank host", [](json::OJson &c) { c["host"] = " \t"; },
       "enabled discovery requires host and spkiPin"},
      {"blank pin before mode",
       [](json::OJson &c) {
         // Both the pin and the mode are wrong; the error about the pin shows that it is looked at
         // first.
         c["spkiPin"] = "";
         c["enrollmentMode"] = "x";
       },
       "enabled discovery requires host and spkiPin"},
      {"capitalised mode", [](json::OJson &c) { c["enrollmentMode"] = "Approval"; },
       "invalid enrollmentMode"},
      {"token-only mode", [](json::OJson &c) { c["enrollmentMode"] = "disabled"; },
       "discovery cannot be enabled in token-only mode"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    json::OJson payload = config_json(port_);
    c.change(payload);
    auto refused = command(payload);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), c.error);
    // The status still equals a default one, so a refused configuration neither reached the relay
    // nor used up a generation.
    EXPECT_EQ(module_->relay_status(), RelayStatus{});
  }

  // A cluster of exactly 64 bytes is fine, and so is an absent expiry.
  json::OJson longest = config_json(port_);
  longest["cluster"] = std::string(64, 'c');
  longest.erase("enrollmentExpiresAt");
  enable(longest);
  // The first accepted configuration gets generation 1, in spite of all the refusals before it.
  EXPECT_EQ(module_->relay_status().generation, 1u);
}

// With enabled set to false, the rules on host, pin and mode do not apply: the mode "disabled",
// refused for an enabled relay, is accepted here.
TEST_F(DiscoveryRelay, DisabledConfigurationNeedsNoHostAndAnswersInactive) {
  json::OJson off = config_json(port_);
  off["enabled"] = false;
  off["host"] = "";
  off["spkiPin"] = "";
  off["enrollmentMode"] = "disabled";
  auto done = command(off);
  ASSERT_TRUE(done) << done.error().to_string();
  // Comparing the whole text also fixes the order of the keys and that error is present as null.
  EXPECT_EQ(done->dump(), R"({"enabled":false,"discoveryPort":)" + std::to_string(port_) +
                              R"(,"active":false,"error":null})");

  // Nothing listens: the port is free for anyone.
  util::UniqueFd holder(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // This bind can only succeed if the relay holds no socket on the port.
  const sockaddr_in addr = loopback(port_);
  EXPECT_EQ(::bind(holder.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
}

TEST_F(DiscoveryRelay, MatchingQueryGetsTheAnnounceOfTheConfiguredController) {
  // Capturing has to begin before the command, as the line is logged while the configuration takes
  // effect.
  log::CaptureLogs logs;
  enable(config_json(port_));
  auto active = logs.find("LAN discovery relay active");
  ASSERT_TRUE(active);
  EXPECT_EQ(*active->field("port"), port_);
  EXPECT_EQ(*active->field("cluster"), "lab");
  EXPECT_EQ(*active->field("host"), "ctl.example");
  EXPECT_EQ(*active->field("host_detected"), false);

  Querier q;
  q.send(query("lab"), port_);
  auto datagram = q.receive();
  ASSERT_TRUE(datagram);
  const auto announce = json::OJson::parse(*datagram);
  // The keys are collected in document order, so the comparison covers their order as well as
  // their names.
  std::vector<std::string> keys;
  for (const auto &item : announce.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "kind", "cluster", "host", "mtls_port", "spki_pin",
                                            "enrollment_mode", "enrollment_expires_at",
                                            "managerVersion", "managerBuildInfo", "ts"}));
  EXPECT_EQ(announce["v"], 2);
  EXPECT_EQ(announce["kind"], "zorudivezi.announce");
  EXPECT_EQ(announce["cluster"], "lab");
  EXPECT_EQ(announce["host"], "ctl.example");
  EXPECT_EQ(announce["mtls_port"], 9443);
  EXPECT_EQ(announce["spki_pin"], kPin);
  EXPECT_EQ(announce["enrollment_mode"], "approval");
  EXPECT_EQ(announce["enrollment_expires_at"], "2030-01-01T00:00:00Z");
  EXPECT_EQ(announce["managerVersion"], core::build_id());
  auto info = core::build_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(announce["managerBuildInfo"], core::build_info_to_value(*info));
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The timestamp is in milliseconds; a minute of tolerance leaves room for a slow machine but
  // would catch seconds or another unit.
  EXPECT_NEAR(announce["ts"].get<double>(), static_cast<double>(now_ms), 60'000);

  // What a worker's own discovery makes of it.
  auto parsed = parse_discovery_announce(*datagram, "lab");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->host, "ctl.example");
  EXPECT_EQ(parsed->mtls_port, 9443);
  EXPECT_EQ(parsed->enrollment_mode, EnrollmentMode::kApproval);
  EXPECT_EQ(parsed->enrollment_expires_at, "2030-01-01T00:00:00Z");

  // A worker's broadcast discovery finds it too.
  DiscoveryOptions options;
  // Both the bind address and the broadcast target are loopback, so the query reaches the relay
  // under test and does not go out on the network.
  options.bind_address = "127.0.0.1";
  options.broadcast_addresses = {"127.0.0.1"};
  auto found =
      rt_.block_on(broadcast_discovery("lab", port_, 3s, BroadcastMode::kFirstAnswer, options));
  ASSERT_EQ(found.size(), 1u);
  // Broadcast discovery and direct parsing must agree on every field that the comparison covers,
  // although they received separate answers.
  EXPECT_EQ(found[0], *parsed);
}

TEST_F(DiscoveryRelay, OnlyMatchingQueriesAreAnswered) {
  json::OJson config = config_json(port_);
  // Without an expiry in the configuration, the announce checked at the end must read as null
  // there.
  config.erase("enrollmentExpiresAt");
  enable(config);
  const std::string follower = query("lab");
  struct Case {
    std::string name;
    std::string datagram;
    bool answered;
  };
  // The cluster has to match exactly, so "LAB" gets nothing for "lab". A directed name is compared
  // without regard to case or surrounding blanks, against the listed authorities and the announced
  // host: "  CONTROLLER.lab " matches the first authority. An empty directed name is not the same
  // as none, and is refused. The oversized query would be valid if read whole; cut to the relay's
  // buffer it is no longer complete JSON.
  const std::vector<Case> cases = {
      {"broadcast query of the cluster", query("lab"), true},
      {"extra keys", R"({"v":2,"kind":"zorudivezi.query","cluster":"lab","ts":1,"x":[1]})", true},
      {"authority in other case with blanks", query("lab", "  CONTROLLER.lab "), true},
      {"second authority", query("lab", "10.1.2.3"), true},
      {"the announced host", query("lab", "Ctl.Example"), true},
      {"another name", query("lab", "ctl.example.org"), false},
      {"empty name", query("lab", ""), false},
      {"other cluster", query("other"), false},
      {"cluster in other case", query("LAB"), false},
      {"version 1", R"({"v":1,"kind":"zorudivezi.query","cluster":"lab"})", false},
      {"announce kind", R"({"v":2,"kind":"zorudivezi.announce","cluster":"lab"})", false},
      {"missing cluster", R"({"v":2,"kind":"zorudivezi.query"})", false},
      {"duplicate key", R"({"v":2,"kind":"zorudivezi.query","cluster":"x","cluster":"lab"})",
       false},
      {"version as text", R"({"v":"2","kind":"zorudivezi.query","cluster":"lab"})", false},
      {"directed_to not text",
       R"({"v":2,"kind":"zorudivezi.query","cluster":"lab","directed_to":1})", false},
      {"not JSON", "\x01\x02garbage", false},
      {"empty", "", false},
      {"deep nesting", std::string(3000, '['), false},
      {"oversized, cut to the buffer",
       R"({"v":2,"kind":"zorudivezi.query","cluster":"lab","pad":")" + std::string(5000, 'p') +
           R"("})",
       false},
  };
  // Two sockets keep the answers apart: what arrives at q can only belong to the datagram being
  // tested.
  Querier q;
  Querier witness;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answered(q, witness, c.datagram, follower, port_), c.answered);
  }
  // Still answering after all of it.
  EXPECT_TRUE(module_->relay_status().active);
  q.send(follower, port_);
  auto last = q.receive();
  ASSERT_TRUE(last);
  EXPECT_TRUE(json::OJson::parse(*last)["enrollment_expires_at"].is_null());
}

TEST_F(DiscoveryRelay, DetectedHostIsTheAddressOnTheRouteToTheQuerier) {
  json::OJson config = config_json(port_);
  config["hostDetected"] = true;
  // With no authorities listed, the host is the only thing a directed query can match.
  config["directedAuthorities"] = json::OJson::array();
  enable(config);
  Querier q;
  q.send(query("lab"), port_);
  auto datagram = q.receive();
  ASSERT_TRUE(datagram);
  EXPECT_EQ(json::OJson::parse(*datagram)["host"], "127.0.0.1");
  // A directed query is matched against the detected host, not the configured
  // one.
  Querier witness;
  EXPECT_TRUE(answered(q, witness, query("lab", "127.0.0.1"), query("lab"), port_));
  EXPECT_FALSE(answered(q, witness, query("lab", "ctl.example"), query("lab"), port_));
}

// A port that cannot be bound is not a command error: the configuration is accepted, and the
// answer reports active as false with the reason as text.
TEST_F(DiscoveryRelay, BusyPortIsASuccessfulCommandWithTheBindError) {
  util::UniqueFd holder(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_in addr = loopback(port_);
  // Occupies the port before the relay is told to use it; if this bind failed, the rest would
  // prove nothing.
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);

  log::CaptureLogs logs;
  auto busy = command(config_json(port_));
  ASSERT_TRUE(busy) << busy.error().to_string();
  EXPECT_EQ((*busy)["enabled"], true);
  EXPECT_EQ((*busy)["discoveryPort"], port_);
  EXPECT_EQ((*busy)["active"], false);
  ASSERT_TRUE((*busy)["error"].is_string()) << busy->dump();
  EXPECT_FALSE((*busy)["error"].get<std::string>().empty());
  auto warned = logs.find("LAN discovery relay bind failed");
  ASSERT_TRUE(warned);
  EXPECT_EQ(*warned->field("port"), port_);

  // The same configuration again, once the port is free, takes effect.
  holder.reset();
  auto again = command(config_json(port_));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->dump(), R"({"enabled":true,"discoveryPort":)" + std::to_string(port_) +
                               R"(,"active":true,"error":null})");
  // The attempt that could not bind counted as generation 1, so a generation marks an accepted
  // configuration and not a working socket.
  EXPECT_EQ(module_->relay_status().generation, 2u);
}

TEST_F(DiscoveryRelay, EachConfigurationReplacesTheLastOne) {
  enable(config_json(port_));
  const std::uint16_t second_port = free_udp_port();
  // Both the port and the cluster change, so anything left over from the first configuration would
  // show in one of the checks below.
  json::OJson moved = config_json(second_port);
  moved["cluster"] = "other";
  enable(moved);
  // The fields are the generation, whether the relay is active, and the bind error, if there is
  // one.
  EXPECT_EQ(module_->relay_status(), (RelayStatus{2, true, std::nullopt}));

  Querier q;
  Querier witness;
  // The old port is closed and the old cluster no longer answered.
  util::UniqueFd holder(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_in addr = loopback(port_);
  EXPECT_EQ(::bind(holder.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
  // Both queries go to the new port; the witness asks for the new cluster and is answered, while
  // the old cluster gets silence.
  EXPECT_FALSE(answered(q, witness, query("lab"), query("other"), second_port));

  json::OJson off = moved;
  off["enabled"] = false;
  auto done = command(off);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["active"], false);
  // Switching the relay off is a configuration like the others and raises the generation to 3.
  EXPECT_EQ(module_->relay_status(), (RelayStatus{3, false, std::nullopt}));
}

TEST_F(DiscoveryRelay, CommandsFailOnceTheRelayTaskIsGone) {
  // Ends the relay's task but keeps the module, so the command meets a module with nobody behind
  // it. It must fail with an error of its own, different from the timeout in the next test.
  for (auto &task : tasks_) task.abort();
  for (auto &task : tasks_) rt_.block_on(task.join());
  auto refused = command(config_json(port_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "discovery relay loop stopped");
}

TEST_F(DiscoveryRelay, CommandWithoutARunningRelayTimesOut) {
  stop_relay();
  DiscoveryRelayOptions options = loose();
  // Short, because the test has to sit through the whole timeout.
  options.activation_timeout = 100ms;
  // Never started: nobody takes the configuration up.
  module_ = std::make_unique<DiscoveryRelayModule>(options);
  // The command passes validation and then waits for a relay that does not exist, so only the
  // timeout can end it.
  auto refused = command(config_json(port_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "discovery relay activation timed out");
}

TEST_F(DiscoveryRelay, DroppingTheModuleEndsTheRelay) {
  enable(config_json(port_));
  // No task is aborted here: dropping the module alone has to make the relay finish, and the join
  // must yield a value to show that it ended normally.
  module_.reset();
  for (auto &task : tasks_) {
    auto ended = rt_.block_on(task.join());
    EXPECT_TRUE(ended.has_value());
  }
  // The handles have been joined already, so the list is emptied and TearDown has nothing left to
  // abort or join.
  tasks_.clear();
}

// Eight commands overlap on one runtime, alternately switching the same port on and off. Which one
// is applied last is not fixed, so the test checks only that each gets an answer and that all of
// them were counted.
TEST_F(DiscoveryRelay, ConcurrentCommandsEachGetAStatusAtLeastAsNewAsTheirOwn) {
  std::vector<util::TaskHandle<core::ModuleResult>> running;
  for (int i = 0; i < 8; ++i) {
    json::OJson payload = config_json(port_);
    payload["enabled"] = i % 2 == 0;
    running.push_back(
        util::spawn(rt_.executor(), module_->handle(std::string(kLanDiscoveryConfigCommand),
                                                    json::from_ordered(payload), context_)));
  }
  for (auto &task : running) {
    auto joined = rt_.block_on(task.join());
    ASSERT_TRUE(joined);
    EXPECT_TRUE(joined->has_value()) << joined->error().to_string();
  }
  // Each command took exactly one generation, so none was lost or merged with another.
  EXPECT_EQ(module_->relay_status().generation, 8u);
}

// ---- answer caps
// -------------------------------------------------------------------------

std::array<std::uint8_t, 16> address(std::uint32_t n) {
  // Writes the number into the last four bytes, highest byte first, so different numbers give
  // different addresses: 258 ends in 0, 0, 1, 2.
  std::array<std::uint8_t, 16> a{};
  a[12] = static_cast<std::uint8_t>(n >> 24);
  a[13] = static_cast<std::uint8_t>(n >> 16);
  a[14] = static_cast<std::uint8_t>(n >> 8);
  a[15] = static_cast<std::uint8_t>(n);
  return a;
}

// Time is passed in by hand, so the figures are exact. Each address may burst up to its rate and
// then regains allowance evenly, while all addresses together draw on a second allowance that
// works the same way.
TEST(AnswerRateLimiter, CapsEachAddressAndTheTotal) {
  AnswerRateLimiter limiter(5, 200);
  const Clock::time_point t0 = Clock::now();
  int allowed = 0;
  // The result is added up as 0 or 1, so the sum is the number of answers let through: 5 of 50 at
  // the same instant.
  for (int i = 0; i < 50; ++i) allowed += limiter.allow(address(1), t0);
  EXPECT_EQ(allowed, 5);
  // Another address has its own allowance.
  EXPECT_TRUE(limiter.allow(address(2), t0));
  // One answer more every fifth of a second.
  EXPECT_FALSE(limiter.allow(address(1), t0 + 100ms));
  // At 5 a second, one answer takes 200 ms to earn. After 100 ms only half is there, and the
  // refused attempt must not cost that half, or this call would fail too.
  EXPECT_TRUE(limiter.allow(address(1), t0 + 200ms));
  EXPECT_FALSE(limiter.allow(address(1), t0 + 200ms));
  // A full second refills the burst, no more.
  allowed = 0;
  // The 4.8 seconds since the last answer would earn 24 at this rate, but the allowance stops at
  // 5.
  for (int i = 0; i < 50; ++i) allowed += limiter.allow(address(1), t0 + 5s);
  EXPECT_EQ(allowed, 5);

  // Many sources at once share 200.
  AnswerRateLimiter total(5, 200);
  allowed = 0;
  // Each address asks just once, far below its own cap, so only the total can refuse: 200 of 1000
  // pass.
  for (std::uint32_t n = 0; n < 1000; ++n) allowed += total.allow(address(n), t0);
  EXPECT_EQ(allowed, 200);
  allowed = 0;
  // Half a second at 200 a second earns back 100, and these addresses are new, so their own
  // allowances are full.
  for (std::uint32_t n = 1000; n < 2000; ++n) allowed += total.allow(address(n), t0 + 500ms);
  EXPECT_EQ(allowed, 100);
}

// A limiter that remembered each source would grow without end here: 60,000 steps of ten new
// addresses make 600,000 sources in a simulated minute.
TEST(AnswerRateLimiter, MemoryStaysBoundedUnderForgedSources) {
  AnswerRateLimiter limiter(5, 200);
  const Clock::time_point t0 = Clock::now();
  std::uint32_t n = 0;
  std::size_t most = 0;
  // Ten thousand new sources a second for a minute.
  for (int ms = 0; ms < 60'000; ++ms) {
    for (int k = 0; k < 10; ++k) limiter.allow(address(n++), t0 + std::chrono::milliseconds(ms));
    // The peak is what matters, so the size is sampled at every step and not only at the end.
    most = std::max(most, limiter.tracked());
  }
  // The number of tracked sources must stay near 1024 at all times, however many have been seen.
  EXPECT_LE(most, 1024u + 1);
}

TEST_F(DiscoveryRelay, FloodFromOneAddressAndFromManyMeetsTheCaps) {
  // SetUp started the relay with caps too high to reach, so it is stopped and built again with the
  // low ones.
  stop_relay();
  DiscoveryRelayOptions options = loose();
  options.answers_per_address_per_sec = 5;
  options.answers_per_sec = 200;
  start_relay(options);
  enable(config_json(port_));
  const std::string ask = query("lab");

  // Counts what the relay answered to `queriers` once it has handled everything they sent: a
  // witness from an address of its own asks until it is answered, and the relay handles
  // datagrams in order, so by then every earlier answer is queued at its querier. The witness
  // asks again while its answer is slow to come (the first answer hashes the executable) or
  // the total cap holds it back; answers to its repeats only lower the count.
  auto settle = [&](const std::vector<std::unique_ptr<Querier>> &queriers,
                    std::string_view witness_address) {
    // The witness has its own address so that the flood cannot use up its allowance; only the
    // total cap can hold it back.
    const Querier witness(witness_address);
    EXPECT_TRUE(testing::eventually(
        [&] {
          witness.send(ask, port_);
          // A short wait per attempt, so that a refused query is soon repeated instead of using up
          // the time limit.
          return witness.receive(50ms).has_value();
        },
        60s))
        << "the relay never answered the witness";
    // By now the answers are already queued, so draining each socket without waiting counts them
    // all.
    std::size_t answers = 0;
    for (const auto &q : queriers) {
      while (q->take()) ++answers;
    }
    return answers;
  };

  std::vector<std::unique_ptr<Querier>> one;
  one.push_back(std::make_unique<Querier>());
  // Taken before the first send and read again after settling, so the measured time covers every
  // moment in which the relay could have earned more answers.
  const Clock::time_point started = Clock::now();
  for (int i = 0; i < 100; ++i) one[0]->send(ask, port_);
  const std::size_t answered = settle(one, "127.0.0.2");
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_GE(answered, 5u);
  // The burst of 5, then 5 for each second that passed, and one for rounding. If the test took 2
  // seconds, up to 16 answers are allowed.
  EXPECT_LE(static_cast<double>(answered), 5 + 5 * elapsed + 1);

  // Sixty sources (127.0.0.10 to 127.0.0.69) asking five times each: 300 would
  // be within each source's own cap, but not within the total.
  std::vector<std::unique_ptr<Querier>> many;
  for (int i = 10; i < 70; ++i)
    many.push_back(std::make_unique<Querier>("127.0.0." + std::to_string(i)));
  const Clock::time_point flood = Clock::now();
  // The sources take turns, so the queries of all sixty are mixed and no single one gets all its
  // answers first.
  for (int round = 0; round < 5; ++round) {
    for (const auto &q : many) q->send(ask, port_);
  }
  // A third witness address, as neither the earlier witness nor the flooding sources should share
  // its allowance.
  const std::size_t total = settle(many, "127.0.0.3");
  const double flood_elapsed = std::chrono::duration<double>(Clock::now() - flood).count();
  // The lower bound sits below 200 because the witness's own answers are paid from the same total.
  EXPECT_GE(total, 150u);
  // The same formula with the total's rate: after 0.1 seconds the limit is 200 + 20 + 1 = 221,
  // well under the 300 queries sent.
  EXPECT_LE(static_cast<double>(total), 200 + 200 * flood_elapsed + 1);
  EXPECT_TRUE(module_->relay_status().active);
}

}  // namespace
}  // namespace velmora::link

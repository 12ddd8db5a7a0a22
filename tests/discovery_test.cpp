/*
 * Tests how a worker finds its controller over UDP, first as separate steps and then over loopback
 * sockets. A query is built as JSON, announces that come back are parsed and filtered, answers are
 * merged by their pin, and a choice is made from the resulting list. Broadcast discovery gathers
 * answers from anyone, while directed discovery asks the hosts named in URLs and accepts only the
 * address and port it queried. The socket tests run against a scripted announcer that records the
 * queries it gets, which lets them check timing and pacing as well as results.
 */
#include "discovery.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/udp_announcer.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace velmora::link {
namespace {

using namespace std::chrono_literals;
using testing::always_reply;
using testing::announce_datagram;
using testing::AnnounceReply;
using testing::AnnounceSpec;
using testing::ReceivedDatagram;
using testing::UdpAnnouncer;
using Clock = std::chrono::steady_clock;
using Mode = EnrollmentMode;
using Kind = ControllerChoice::Kind;

// The helper spec() sets no cluster, so its announces are accepted only because the default
// cluster of AnnounceSpec equals this name.
constexpr std::string_view kCluster = "default";

// Controllers share one host unless a test names another, so in most tables the pin and the mode
// alone tell them apart.
DiscoveredController controller(std::string pin, Mode mode, std::string host = "10.0.0.1") {
  return DiscoveredController{.host = std::move(host),
                              .spki_pin = std::move(pin),
                              .enrollment_expires_at = std::nullopt,
                              .mtls_port = 8443,
                              .enrollment_mode = mode};
}

// The empty second field sends the reply from the queried socket itself. A reply that names an
// address there comes from a different socket.
AnnounceReply reply(AnnounceSpec spec) { return AnnounceReply{announce_datagram(spec), {}}; }

// The mode is passed as text, not as the enum, so that tests can also send spellings the parser
// must refuse, such as "Automatic".
AnnounceSpec spec(std::string pin, std::string mode, std::string host = "10.0.0.1") {
  AnnounceSpec s;
  s.host = std::move(host);
  s.spki_pin = std::move(pin);
  s.enrollment_mode = std::move(mode);
  return s;
}

// The expected strings are compared byte for byte, so key order counts: directed_to belongs
// between cluster and ts. The stamp is cut to whole milliseconds, 1700000000123456 microseconds
// becoming 1700000000123, and a time before the epoch is sent as 0 instead of a negative number.
TEST(DiscoveryQuery, KeysInProtocolOrderWithMillisecondStamp) {
  const auto at = std::chrono::system_clock::time_point(1'700'000'000'123'456us);
  EXPECT_EQ(build_discovery_query("lab", std::nullopt, at).value(),
            R"({"v":2,"kind":"zorudivezi.query","cluster":"lab","ts":1700000000123})");
  EXPECT_EQ(build_discovery_query("lab", "ctl.example", at).value(),
            R"({"v":2,"kind":"zorudivezi.query","cluster":"lab","directed_to":"ctl.example",)"
            R"("ts":1700000000123})");
  const auto before_epoch = std::chrono::system_clock::time_point(-5s);
  EXPECT_EQ(build_discovery_query("lab", std::nullopt, before_epoch).value(),
            R"({"v":2,"kind":"zorudivezi.query","cluster":"lab","ts":0})");
}

// The byte 0xff never occurs in UTF-8, and 0xc3 opens a two-byte character that is not finished
// here. One bad text is given as the cluster and one as the directed host, because either would
// end up in the JSON.
TEST(DiscoveryQuery, TextThatIsNotUtf8CannotBeSent) {
  EXPECT_FALSE(build_discovery_query("bad\xff", std::nullopt).has_value());
  EXPECT_FALSE(build_discovery_query("lab", std::string_view("h\xc3")).has_value());
}

constexpr std::string_view kFull =
    R"({"v":2,"kind":"zorudivezi.announce","cluster":"default","host":"ctl.lan",)"
    R"("mtls_port":9443,"spki_pin":"PIN","enrollment_mode":"approval",)"
    R"("enrollment_expires_at":"2030-01-01T00:00:00Z"})";

TEST(DiscoveryAnnounce, AcceptedAnnounceKeepsControllerFields) {
  EXPECT_EQ(parse_discovery_announce(kFull, kCluster),
            (DiscoveredController{.host = "ctl.lan",
                                  .spki_pin = "PIN",
                                  .enrollment_expires_at = "2030-01-01T00:00:00Z",
                                  .mtls_port = 9443,
                                  .enrollment_mode = Mode::kApproval}));
  // Each mode text is parsed to its enum value and then turned back by enrollment_mode_name(), so
  // the two mappings cannot drift apart unnoticed.
  for (auto [text, mode] :
       {std::pair{"disabled", Mode::kDisabled}, std::pair{"approval", Mode::kApproval},
        std::pair{"automatic", Mode::kAutomatic}}) {
    auto parsed = parse_discovery_announce(announce_datagram(spec("P", text)), kCluster);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(parsed->enrollment_mode, mode);
    EXPECT_EQ(enrollment_mode_name(mode), text);
  }
}

TEST(DiscoveryAnnounce, EachRuleOfTheRecord) {
  struct Case {
    const char* name;
    std::string datagram;
    bool accepted;
  };
  // The version is left out so that each case can supply its own. The head goes in front and must
  // end with a comma, while the tail follows and must begin with one.
  const std::string base = R"("kind":"zorudivezi.announce","cluster":"default","host":"h",)"
                           R"("mtls_port":1,"spki_pin":"p","enrollment_mode":"automatic")";
  auto with = [&](std::string head, std::string tail = "") {
    return "{" + head + base + tail + "}";
  };
  // Most rows differ from a valid announce in a single point, so a failing row names the rule that
  // broke. Version must be the integer 2, as 2.0 and "2" are both refused, and 65536 is one more
  // than a 16-bit port can hold. Unknown keys are skipped and may even repeat, but a repeated
  // known key, or bytes that are not UTF-8 anywhere, reject the whole datagram.
  const std::vector<Case> cases = {
      {"minimal, no expiry", with(R"("v":2,)"), true},
      {"null expiry", with(R"("v":2,)", R"(,"enrollment_expires_at":null)"), true},
      {"relay extras ignored",
       with(R"("v":2,)", R"(,"ts":1,"managerVersion":"x","managerBuildInfo":{"a":[1]})"), true},
      {"key order free",
       R"({"enrollment_mode":"automatic","spki_pin":"p","mtls_port":1,"host":"h",)"
       R"("cluster":"default","kind":"zorudivezi.announce","v":2})",
       true},
      {"version 1", with(R"("v":1,)"), false},
      {"version as text", with(R"("v":"2",)"), false},
      {"version as float", with(R"("v":2.0,)"), false},
      {"version missing", with(""), false},
      {"query kind",
       R"({"v":2,"kind":"zorudivezi.query","cluster":"default","host":"h",)"
       R"("mtls_port":1,"spki_pin":"p","enrollment_mode":"automatic"})",
       false},
      {"other cluster", announce_datagram([] {
         // Differs from the expected cluster only in its capital letter, which shows that cluster
         // names are compared exactly.
         AnnounceSpec s;
         s.cluster = "Default";
         return s;
       }()),
       false},
      {"empty host", announce_datagram(spec("p", "automatic", "")), false},
      {"empty pin", announce_datagram(spec("", "automatic")), false},
      {"port 0",
       R"({"v":2,"kind":"zorudivezi.announce","cluster":"default","host":"h",)"
       R"("mtls_port":0,"spki_pin":"p","enrollment_mode":"automatic"})",
       false},
      {"port above u16",
       R"({"v":2,"kind":"zorudivezi.announce","cluster":"default","host":"h",)"
       R"("mtls_port":65536,"spki_pin":"p","enrollment_mode":"automatic"})",
       false},
      {"mode capitalised", announce_datagram(spec("p", "Automatic")), false},
      {"mode null",
       R"({"v":2,"kind":"zorudivezi.announce","cluster":"default","host":"h",)"
       R"("mtls_port":1,"spki_pin":"p","enrollment_mode":null})",
       false},
      {"mode missing",
       R"({"v":2,"kind":"zorudivezi.announce","cluster":"default","host":"h",)"
       R"("mtls_port":1,"spki_pin":"p"})",
       false},
      {"expiry not text", with(R"("v":2,)", R"(,"enrollment_expires_at":5)"), false},
      {"duplicate key", with(R"("v":2,)", R"(,"host":"h")"), false},
      {"duplicate ignored key is fine", with(R"("v":2,)", R"(,"ts":1,"ts":2)"), true},
      {"truncated", with(R"("v":2,)").substr(0, 40), false},
      {"not utf-8 in an ignored key", with(R"("v":2,)", ",\"ts\":\"\xff\""), false},
      {"empty datagram", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_discovery_announce(c.datagram, kCluster).has_value(), c.accepted)
        << c.name << ": " << c.datagram;
  }
}

TEST(DiscoveryMerge, AnswersAreToldApartByPin) {
  struct Case {
    const char* name;
    std::vector<DiscoveredController> arrivals;
    std::vector<DiscoveredController> merged;
  };
  // The three answers share pin A but carry different hosts, so the merged list shows which of
  // them was kept.
  const auto a_disabled = controller("A", Mode::kDisabled, "first");
  const auto a_approval = controller("A", Mode::kApproval, "second");
  const auto a_automatic = controller("A", Mode::kAutomatic, "third");
  const auto b = controller("B", Mode::kAutomatic);
  const auto lower_a = controller("a", Mode::kApproval);
  // A later answer replaces an earlier one with the same pin in just one case: the earlier is
  // disabled and the later is open. It then takes over the old position, so disabled A, B,
  // approval A gives approval A, B. Position matters because the broadcast choice goes by the
  // order of the list.
  const std::vector<Case> cases = {
      {"distinct pins keep arrival order", {b, a_approval}, {b, a_approval}},
      {"pins compare case-sensitively", {a_approval, lower_a}, {a_approval, lower_a}},
      {"open answer replaces disabled in its place", {a_disabled, b, a_approval}, {a_approval, b}},
      {"open answer does not replace open", {a_approval, a_automatic}, {a_approval}},
      {"disabled does not replace open", {a_approval, a_disabled}, {a_approval}},
      {"disabled does not replace disabled",
       {a_disabled, controller("A", Mode::kDisabled, "other")},
       {a_disabled}},
  };
  for (const Case& c : cases) {
    std::vector<DiscoveredController> list;
    for (const auto& answer : c.arrivals) merge_discovered(list, answer);
    EXPECT_EQ(list, c.merged) << c.name;
  }
}

TEST(DiscoveryChoice, BroadcastListRule) {
  struct Case {
    const char* name;
    std::vector<DiscoveredController> answers;
    Kind kind;
    std::optional<std::string> chosen_pin;
    std::uint32_t count;
  };
  // Disabled answers are passed over and the first open one decides. In approval mode it is chosen
  // whatever else answered; in automatic mode it is chosen only if it is the sole answer. The
  // ambiguity count includes disabled answers, so disabled A with automatic B is ambiguous with a
  // count of 2, while disabled A, approval B, automatic C chooses B. Outside the ambiguous case
  // the count stays 0.
  const std::vector<Case> cases = {
      {"no answers", {}, Kind::kNone, std::nullopt, 0},
      {"only disabled",
       {controller("A", Mode::kDisabled), controller("B", Mode::kDisabled)},
       Kind::kNone,
       std::nullopt,
       0},
      {"single automatic", {controller("A", Mode::kAutomatic)}, Kind::kChosen, "A", 0},
      {"first automatic of two",
       {controller("A", Mode::kAutomatic), controller("B", Mode::kApproval)},
       Kind::kAmbiguous,
       std::nullopt,
       2},
      {"first approval of two",
       {controller("A", Mode::kApproval), controller("B", Mode::kAutomatic)},
       Kind::kChosen,
       "A",
       0},
      {"disabled counts toward ambiguity",
       {controller("A", Mode::kDisabled), controller("B", Mode::kAutomatic)},
       Kind::kAmbiguous,
       std::nullopt,
       2},
      {"disabled passed over",
       {controller("A", Mode::kDisabled), controller("B", Mode::kApproval),
        controller("C", Mode::kAutomatic)},
       Kind::kChosen,
       "B",
       0},
  };
  for (const Case& c : cases) {
    const ControllerChoice choice = choose_broadcast_controller(c.answers);
    EXPECT_EQ(choice.kind, c.kind) << c.name;
    EXPECT_EQ(choice.controller_count, c.count) << c.name;
    // Mapping a missing controller to nullopt lets one comparison cover both whether a controller
    // is set and which one it is.
    EXPECT_EQ(choice.controller ? std::optional(choice.controller->spki_pin) : std::nullopt,
              c.chosen_pin)
        << c.name;
  }
}

TEST(DiscoveryChoice, DirectedAnswerIsChosenOrClosed) {
  EXPECT_EQ(choose_directed_controller(std::nullopt).kind, Kind::kNone);
  // A directed query asked for this very controller, so a disabled answer is reported as closed
  // and still carries the controller. The broadcast rule would give kNone for the same answer.
  const ControllerChoice closed = choose_directed_controller(controller("A", Mode::kDisabled));
  EXPECT_EQ(closed.kind, Kind::kClosed);
  EXPECT_EQ(closed.controller->spki_pin, "A");
  EXPECT_EQ(choose_directed_controller(controller("A", Mode::kApproval)).kind, Kind::kChosen);
}

TEST(DiscoveryTargets, HostOfEachUrlAtTheDiscoveryPort) {
  const std::vector<std::string> urls = {
      "wss://127.0.0.1:9443/ws/worker",  // its own port is not used
      "https://localhost:1234/x",        // the same address again: keeps the first host
      "wss://[::1]:8443",                // IPv6 only
      "wss://:8443",                     // no host
      "ws://127.0.0.2:port",             // bad port
      "http://127.0.0.3",
  };
  EXPECT_EQ(directed_targets(urls, 48700),
            (std::vector<DirectedTarget>{{{127, 0, 0, 1}, 48700, "127.0.0.1"},
                                         {{127, 0, 0, 3}, 48700, "127.0.0.3"}}));
  // A bare host without a scheme is accepted too, and the host text is kept as written next to the
  // resolved address.
  EXPECT_EQ(directed_targets(std::vector<std::string>{"localhost"}, 7),
            (std::vector<DirectedTarget>{{{127, 0, 0, 1}, 7, "localhost"}}));
}

// Runs the discovery coroutines to completion on a real runtime, so each test can call them like
// ordinary functions and time them from outside.
class DiscoveryOverUdp : public ::testing::Test {
 protected:
  DiscoveryOptions loopback(Clock::duration interval = 50ms) const {
    DiscoveryOptions options;
    options.bind_address = "127.0.0.1";
    options.broadcast_addresses = {"127.0.0.1"};
    options.min_query_interval = interval;
    return options;
  }

  std::vector<DiscoveredController> broadcast(const UdpAnnouncer& announcer, Clock::duration window,
                                              BroadcastMode mode, DiscoveryOptions options) {
    return runtime_.block_on(broadcast_discovery(std::string(kCluster), announcer.port(), window,
                                                 mode, std::move(options)));
  }

  // Takes a bare port instead of an announcer because one test queries without any announcer
  // running.
  std::optional<DiscoveredController> directed(std::vector<std::string> urls, std::uint16_t port,
                                               Clock::duration window, DiscoveryOptions options) {
    return runtime_.block_on(discover_controllers(std::move(urls), std::string(kCluster), port,
                                                  window, std::move(options)));
  }

  // Gaps between consecutive queries, as the announcer saw them.
  static std::vector<Clock::duration> gaps(const std::vector<ReceivedDatagram>& queries) {
    std::vector<Clock::duration> out;
    // Starting at 1 pairs each query with the one before it, so n queries give n - 1 gaps, and
    // none or one gives an empty list.
    for (std::size_t i = 1; i < queries.size(); ++i) {
      out.push_back(queries[i].at - queries[i - 1].at);
    }
    return out;
  }

  util::Runtime runtime_{2};
};

TEST_F(DiscoveryOverUdp, CollectingKeepsEveryDistinctValidAnswer) {
  AnnounceSpec foreign = spec("F", "automatic");
  foreign.cluster = "other";
  // The announcer sends this whole batch for every query. The text that is not JSON and the
  // foreign cluster must vanish, and the open answer of S must take the place of its disabled one.
  UdpAnnouncer announcer(always_reply({
      {"not json", {}},
      reply(foreign),
      reply(spec("A", "automatic", "a.lan")),
      reply(spec("S", "disabled", "s-first")),
      reply(spec("B", "approval", "b.lan")),
      reply(spec("S", "approval", "s-second")),
  }));
  const auto answers = broadcast(announcer, 300ms, BroadcastMode::kCollect, loopback());

  std::vector<std::string> hosts;
  for (const auto& a : answers) hosts.push_back(a.host);
  // Later queries draw the same batch again, yet the list stays at three: known pins add no
  // entries, and a disabled S no longer replaces the open one.
  EXPECT_THAT(hosts, ::testing::ElementsAre("a.lan", "s-second", "b.lan"));
  // The first open answer, A, is automatic and not alone, so three controllers make the choice
  // ambiguous.
  const ControllerChoice choice = choose_broadcast_controller(answers);
  EXPECT_EQ(choice.kind, Kind::kAmbiguous);
  EXPECT_EQ(choice.controller_count, 3u);

  const auto queries = announcer.received();
  ASSERT_FALSE(queries.empty());
  const auto query = json::parse(queries.front().payload).value();
  EXPECT_EQ(query.find("v")->as_u64(), 2u);
  EXPECT_EQ(*query.find("kind")->if_string(), "zorudivezi.query");
  EXPECT_EQ(*query.find("cluster")->if_string(), "default");
  // A broadcast query leaves the key out altogether instead of sending it as null.
  EXPECT_EQ(query.find("directed_to"), nullptr);
}

TEST_F(DiscoveryOverUdp, FirstAnswerReturnsAsSoonAsOneIsAccepted) {
  // The leading "{}" is valid JSON but no valid announce, so it must not end the wait. The first
  // accepted answer does, and "second" must not appear in the result although it belongs to the
  // same batch.
  UdpAnnouncer announcer(always_reply({{"{}", {}},
                                       reply(spec("A", "approval", "first")),
                                       reply(spec("B", "automatic", "second"))}));
  const auto started = Clock::now();
  const auto answers = broadcast(announcer, 4s, BroadcastMode::kFirstAnswer, loopback());
  // Half the window is a generous bound for a slow machine and still proves that the call did not
  // wait for the window to end.
  EXPECT_LT(Clock::now() - started, 2s);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers.front().host, "first");
}

TEST_F(DiscoveryOverUdp, SilenceGivesNothingAfterTheWindow) {
  UdpAnnouncer silent;
  const auto started = Clock::now();
  EXPECT_TRUE(broadcast(silent, 200ms, BroadcastMode::kCollect, loopback()).empty());
  // Without answers, collecting has to use up the whole window, since a controller could still
  // reply until then.
  EXPECT_GE(Clock::now() - started, 200ms);
  EXPECT_GE(silent.received().size(), 1u);
}

TEST_F(DiscoveryOverUdp, SocketThatCannotBindGivesNothingAtOnce) {
  UdpAnnouncer announcer(always_reply({reply(spec("A", "approval"))}));
  DiscoveryOptions options = loopback();
  options.bind_address = "192.0.2.1";  // not an address of this host
  // One clock covers both calls. Each has a window of 3 s, so finishing within 1 s shows that
  // neither waited for it.
  const auto started = Clock::now();
  EXPECT_TRUE(broadcast(announcer, 3s, BroadcastMode::kCollect, options).empty());
  EXPECT_FALSE(directed({"127.0.0.1"}, announcer.port(), 3s, options).has_value());
  EXPECT_LT(Clock::now() - started, 1s);
  // This announcer would have answered, so an empty record shows that no query was sent at all.
  EXPECT_TRUE(announcer.received().empty());
}

TEST_F(DiscoveryOverUdp, DirectedQueryNamesTheHostAsWritten) {
  UdpAnnouncer announcer(always_reply({reply(spec("A", "disabled", "ctl"))}));
  // The host goes into directed_to as written in the URL, not as the address it resolves to. The
  // disabled answer is returned as well, which leaves it to choose_directed_controller() to report
  // it as closed.
  const auto answer =
      directed({"wss://localhost:9443/ws/worker"}, announcer.port(), 3s, loopback());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->host, "ctl");
  EXPECT_EQ(choose_directed_controller(answer).kind, Kind::kClosed);

  const auto query = json::parse(announcer.received().front().payload).value();
  EXPECT_EQ(*query.find("directed_to")->if_string(), "localhost");
  EXPECT_EQ(*query.find("kind")->if_string(), "zorudivezi.query");
}

TEST_F(DiscoveryOverUdp, DirectedIgnoresAnswersFromOtherAddressesAndPorts) {
  // Every query draws two valid-looking answers from sockets that were not queried; only the
  // second query also gets one from the queried address itself.
  std::atomic<int> calls{0};
  UdpAnnouncer announcer([&](const ReceivedDatagram&) {
    std::vector<AnnounceReply> replies = {
        {announce_datagram(spec("X", "automatic", "other-address")), "127.0.0.2"},
        {announce_datagram(spec("Y", "automatic", "other-port")), "127.0.0.1"},
    };
    if (++calls == 2) replies.push_back(reply(spec("R", "automatic", "real")));
    return replies;
  });
  // An interval of 0 ms removes the pacing, so the second query can follow the rejected strays at
  // once.
  const auto answer = directed({"127.0.0.1"}, announcer.port(), 3s, loopback(0ms));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->host, "real");
  // A single query would mean that one of the strays had been accepted, since the real answer
  // comes only with the second.
  EXPECT_GE(announcer.received().size(), 2u);
}

TEST_F(DiscoveryOverUdp, DirectedWithoutIpv4AddressEndsAtOnce) {
  const auto started = Clock::now();
  // One URL offers only an IPv6 address and the other no host, which leaves no target to query.
  // The call must then return without waiting out its window of 5 s.
  EXPECT_FALSE(directed({"wss://[::1]:8443", "wss://:1"}, 48700, 5s, loopback()).has_value());
  EXPECT_LT(Clock::now() - started, 1s);
}

TEST_F(DiscoveryOverUdp, DirectedSilenceGivesNothingAfterTheWindow) {
  UdpAnnouncer silent;
  const auto started = Clock::now();
  EXPECT_FALSE(directed({"127.0.0.1"}, silent.port(), 200ms, loopback()).has_value());
  // With a valid target but no reply, the directed call waits out its full window just as the
  // broadcast one does.
  EXPECT_GE(Clock::now() - started, 200ms);
}

TEST_F(DiscoveryOverUdp, AnswersDoNotMultiplyQueries) {
  // Three answers per query, as from three controllers: answered re-sends must not snowball.
  UdpAnnouncer announcer(always_reply(
      {reply(spec("A", "approval")), reply(spec("B", "approval")), reply(spec("C", "approval"))}));
  const auto answers = broadcast(announcer, 400ms, BroadcastMode::kCollect, loopback(100ms));
  EXPECT_EQ(answers.size(), 3u);
  // The bound is one query at the start plus one per interval: 400 ms / 100 ms + 1 = 5. If each
  // answer triggered a query of its own, three answers per query would triple the traffic every
  // round.
  EXPECT_LE(announcer.received().size(), 5u);
}

TEST_F(DiscoveryOverUdp, FloodKeepsQueriesToOnePerInterval) {
  constexpr auto kInterval = 100ms;
  // Long enough that a loaded machine still gets its four re-sends in.
  constexpr auto kWindow = 1000ms;
  // One query at the start and at most one per interval after it.
  constexpr std::size_t kMostQueries = kWindow / kInterval + 1;
  // Each run gets its own announcer, so the recorded queries of paced and unpaced runs do not mix.
  // The discovery result is ignored, because junk can never produce one and only the queries
  // matter.
  auto run = [&](bool directed_mode, Clock::duration interval) {
    UdpAnnouncer flooder;
    flooder.start_flood("junk", 3ms);
    if (directed_mode) {
      directed({"127.0.0.1"}, flooder.port(), kWindow, loopback(interval));
    } else {
      broadcast(flooder, kWindow, BroadcastMode::kCollect, loopback(interval));
    }
    return flooder.received();
  };
  for (bool directed_mode : {false, true}) {
    // Adds the mode to any failure message below, since both modes go through the same checks.
    SCOPED_TRACE(directed_mode ? "directed" : "broadcast");
    // This paced run is the baseline for the checks that follow. Its upper limit is 1000 ms / 100
    // ms + 1 = 11 queries, and its gaps may fall 20 ms short of the interval to allow for jitter,
    // so 80 ms still passes. The unpaced run has to exceed three times its count: after 11 paced
    // queries, at least 34.
    const auto queries = run(directed_mode, kInterval);
    // Re-sends still happen while datagrams keep coming, but never sooner than the interval.
    EXPECT_GE(queries.size(), 4u);
    EXPECT_LE(queries.size(), kMostQueries);
    // Arrival times are the kernel's, so a late announcer thread does not shorten the gaps.
    for (const auto gap : gaps(queries)) EXPECT_GE(gap, kInterval - 20ms);
    // Without the pacing every junk datagram would draw a query.
    EXPECT_GT(run(directed_mode, 0ms).size(), 3 * queries.size());
  }
}

}  // namespace
}  // namespace velmora::link

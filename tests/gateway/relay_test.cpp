/*
 * Tests how the gateway relays a request to an inference engine on a loopback port. Target parsing
 * and drain counting are tested alone; the RelayTest fixture then sends whole requests through
 * relay_to_engine, using a client, traffic state and drain state of its own for each test. Answers
 * come from a fake engine process shared by the whole test process, from nginx, or from nobody
 * when a closed port is wanted. A successful relay hands back a stream that the test must read and
 * drop, because the relay stays counted in both the drain and the traffic gate until that stream
 * is gone. The fixture's teardown checks that both counts are clear.
 */
#include "gateway/relay.hpp"

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/upstream_client.hpp"
#include "modules/traffic/traffic.hpp"
#include "support/nginx_peer.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace velmora::gateway {

// GoogleTest finds this printer by argument-dependent lookup in the namespace of RelayTarget.
// Inside the unnamed namespace below it would not be found, and failures would print without port
// and path.
void PrintTo(const RelayTarget& target, std::ostream* out) {
  *out << "port " << target.port << " path \"" << target.path << "\"";
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::NginxPeer;

TEST(RelayTarget, PortAndForwardedPath) {
  struct Case {
    std::string_view target;
    std::optional<RelayTarget> expected;
  };
  // Port digits are judged by value, not by count: 08000 is 8000 and a long run of zeros before
  // 65535 is accepted, while 0, 65536 and a number too large for 64 bits are refused. A slash must
  // directly follow the digits, so the slash inside the query of /engine/8000?x=/y does not start
  // a path. What follows the port is forwarded untouched, including a double slash.
  const std::vector<Case> cases = {
      {"/engine/8000/v1/models", RelayTarget{8000, "/v1/models"}},
      {"/engine/8000/v1/models?x=1&y=/z", RelayTarget{8000, "/v1/models?x=1&y=/z"}},
      {"/engine/8000/", RelayTarget{8000, "/"}},
      {"/engine/08000/x", RelayTarget{8000, "/x"}},
      {"/engine/1/x", RelayTarget{1, "/x"}},
      {"/engine/65535/x", RelayTarget{65535, "/x"}},
      {"/engine/000000000000000000065535/x", RelayTarget{65535, "/x"}},
      {"/engine/8000//x", RelayTarget{8000, "//x"}},
      {"/engine/8000", std::nullopt},
      {"/engine/8000?x=/y", std::nullopt},
      {"/engine/0/x", std::nullopt},
      {"/engine/000/x", std::nullopt},
      {"/engine//x", std::nullopt},
      {"/engine/65536/x", std::nullopt},
      {"/engine/70000/x", std::nullopt},
      {"/engine/99999999999999999999/x", std::nullopt},
      {"/engine/+8000/x", std::nullopt},
      {"/engine/-1/x", std::nullopt},
      {"/engine/80 00/x", std::nullopt},
      {"/engine/0x1f/x", std::nullopt},
      {"/engine/", std::nullopt},
      {"/engines/8000/x", std::nullopt},
      {"/Engine/8000/x", std::nullopt},
      {"engine/8000/x", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_relay_target(c.target), c.expected) << c.target;
  }
}

TEST(GatewayDrainState, DrainWaitsForTheLastRelayAndEndsWithReadmission) {
  util::Runtime rt{2};
  GatewayDrainState drain;

  // Nothing in flight: the drain is complete at once.
  EXPECT_EQ(drain.begin_drain(), 0u);
  EXPECT_TRUE(rt.block_on(util::with_timeout(1s, drain.wait_idle())));
  // Being idle does not reopen the gate: entry stays refused from begin_drain until end_drain.
  EXPECT_FALSE(drain.try_enter());
  drain.end_drain();

  ASSERT_TRUE(drain.try_enter());
  ASSERT_TRUE(drain.try_enter());
  // begin_drain returns the number of relays still inside, here the two that entered above.
  EXPECT_EQ(drain.begin_drain(), 2u);
  EXPECT_FALSE(drain.accepting());
  EXPECT_FALSE(drain.try_enter());
  EXPECT_EQ(drain.in_flight(), 2u);

  // The wait starts while two relays are inside, so it has to be woken by a later leave instead of
  // finding the count at zero.
  util::TaskHandle<void> waiting = util::spawn(rt.executor(), drain.wait_idle(), "wait idle");
  drain.leave();
  // Gives the spawned wait time to run and to react to the first leave; without the pause, a wait
  // that ended one relay too early could still look unfinished.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(waiting.is_finished()) << "one relay is still in flight";
  drain.leave();
  // There are two layers to check: the outer value is missing if the two seconds ran out, the
  // inner one if the task itself did not finish properly.
  const auto joined = rt.block_on(util::with_timeout(2s, waiting.join()));
  ASSERT_TRUE(joined.has_value()) << "the last relay out did not wake the drain";
  EXPECT_TRUE(joined->has_value());

  // The count is already zero here, so this leave has no matching try_enter.
  drain.leave();
  EXPECT_EQ(drain.in_flight(), 0u) << "a surplus leave must not wrap around";
  drain.end_drain();
  EXPECT_TRUE(drain.accepting());
  EXPECT_TRUE(drain.try_enter());
  EXPECT_EQ(drain.in_flight(), 1u);
}

// A request body handed over in pieces of at most 1 MiB, optionally failing after its bytes.
class PiecedBody final : public RequestBody {
 public:
  // The body keeps a view, not a copy, so the bytes must outlive it. The declared length is
  // independent of the real one, which lets a test announce 10 bytes and deliver 3, or announce
  // nothing as a chunked request would.
  PiecedBody(std::string_view bytes, std::optional<std::uint64_t> declared,
             std::optional<std::string> failure = std::nullopt)
      : bytes_(bytes), declared_(declared), failure_(std::move(failure)) {}

  std::optional<std::uint64_t> declared_length() const override { return declared_; }

  // Hands out the next piece, then an empty optional at the end, or the failure text if one was
  // given. A body of 1 MiB plus one byte yields a full piece, a piece of one byte, and then the
  // end.
  util::Task<std::expected<std::optional<std::string_view>, std::string>> next() override {
    // Counted before anything else, so calls() is zero only if the relay never tried to read the
    // body.
    ++calls_;
    if (bytes_.empty()) {
      if (failure_) co_return std::unexpected(*failure_);
      co_return std::optional<std::string_view>();
    }
    const std::string_view piece = bytes_.substr(0, 1 << 20);
    bytes_.remove_prefix(piece.size());
    co_return std::optional<std::string_view>(piece);
  }

  int calls() const { return calls_; }

 private:
  std::string_view bytes_;
  std::optional<std::uint64_t> declared_;
  std::optional<std::string> failure_;
  int calls_ = 0;
};

// tests/fakes/sse_engine, one per test process.
class SseEngine {
 public:
  // The function-local static starts the engine on first use and stops it at process exit, so
  // tests share its request and connection counters and must compare them relative to an earlier
  // answer.
  static SseEngine& instance() {
    static SseEngine engine;
    return engine;
  }

  SseEngine() {
    const fs::path log = dir_ / "engine.log";
    pid_ = testing::spawn_tied_child({(fs::path(VLMR_FAKES_DIR) / "fake_sse_engine").string(), "0"},
                                     log.string());
    testing::wait_for_peer(pid_, [&] {
      const std::string text = testing::read_text(log);
      const std::size_t at = text.find("PORT ");
      // Waits for the line break as well as the marker: a log read in the middle of a write could
      // end in "PORT 80" when the port is 8000.
      if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
      port_ = static_cast<std::uint16_t>(std::stoul(text.substr(at + 5)));
      return true;
    });
  }
  ~SseEngine() {
    if (pid_ > 0) testing::stop_tied_child(pid_);
  }

  std::uint16_t port() const { return port_; }

 private:
  // Members are destroyed after the destructor body, so the directory holding the log outlives the
  // child process that writes to it.
  testing::TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// Pieces are kept apart so that a test can check where the boundaries fell. If error is set, the
// pieces are what arrived before the failure.
struct RelayDrained {
  std::vector<std::string> pieces;
  std::optional<std::string> error;
  std::string joined() const {
    std::string all;
    for (const std::string& p : pieces) all += p;
    return all;
  }
};

// Reads until the end or the first error, copying each view into a string before asking for more.
// The body is borrowed: the caller must keep it alive until the task is done, and still has to
// drop it to release the relay.
util::Task<RelayDrained> drain_stream(StreamBody* body) {
  RelayDrained out;
  for (;;) {
    util::Task<std::expected<std::optional<std::string_view>, std::string>> reading = body->next();
    std::expected<std::optional<std::string_view>, std::string> piece = co_await std::move(reading);
    if (!piece) {
      out.error = piece.error();
      co_return out;
    }
    if (!*piece) co_return out;
    // An empty piece is not the end of the stream; only a missing one is. Empty pieces are skipped
    // so that they do not disturb comparisons of the piece list.
    if (!(*piece)->empty()) out.pieces.emplace_back(**piece);
  }
}

// Reads a single piece and leaves the stream open. End and failure both give nullopt, so a test
// expecting text fails on either.
util::Task<std::optional<std::string>> next_piece(StreamBody* body) {
  util::Task<std::expected<std::optional<std::string_view>, std::string>> reading = body->next();
  std::expected<std::optional<std::string_view>, std::string> piece = co_await std::move(reading);
  if (!piece || !*piece) co_return std::nullopt;
  co_return std::string(**piece);
}

// Compares names exactly, including case, so callers pass them in lower case. The pointer refers
// into the given vector and is valid only while that vector is unchanged.
const HttpHeader* find_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const HttpHeader& h : headers) {
    if (h.name == name) return &h;
  }
  return nullptr;
}

json::OJson error_of(const GatewayError& error) {
  return json::OJson::parse(gateway_error_response(error).body)["error"];
}

class RelayTest : public ::testing::Test {
 protected:
  using Outcome = std::expected<GatewayResponse, GatewayError>;

  void SetUp() override {
    // A controller report without pressure: the gate then shows the relays alone.
    traffic::apply_inference_pressure(*traffic_, false, "strict", std::nullopt);
  }

  // Runs after the test body has returned, when its local outcomes and their streams are already
  // destroyed. A count left over here therefore belongs to a relay that was never released, even
  // if the test ended early at an ASSERT.
  void TearDown() override {
    EXPECT_EQ(drain_->in_flight(), 0u) << "a relay was not released";
    EXPECT_TRUE(std::holds_alternative<traffic::NoCap>(traffic::traffic_gate_state(*traffic_)));
  }

  // The engine process is shared but the traffic state is new for each test, so the port has to be
  // registered again each time.
  std::uint16_t engine() {
    const std::uint16_t port = SseEngine::instance().port();
    route(port);
    return port;
  }

  void route(std::uint16_t port) {
    traffic::insert_inference_workload(*traffic_, port,
                                       {"workload-" + std::to_string(port), "127.0.0.1"});
  }

  // Returns once the relay has an answer or an error; the body of an answer is still to be read
  // from its stream. The default argument is evaluated per call, so each relay gets its own empty
  // body with a declared length of 0.
  Outcome relay(std::string method, std::string target, std::vector<HttpHeader> headers = {},
                std::shared_ptr<RequestBody> body = std::make_shared<PiecedBody>("", 0)) {
    GatewayRequest request{std::move(method), std::move(target), std::move(headers),
                           std::move(body)};
    return rt_.block_on(relay_to_engine(std::move(request), {client_, traffic_, drain_}));
  }

  std::string path(std::uint16_t port, std::string_view rest) {
    return "/engine/" + std::to_string(port) + std::string(rest);
  }

  // Relays to the fake's /echo and reads its report; the answer's body is dropped.
  json::OJson echo(std::string method, std::string target, std::vector<HttpHeader> headers = {},
                   std::shared_ptr<RequestBody> body = std::make_shared<PiecedBody>("", 0)) {
    Outcome outcome =
        relay(std::move(method), std::move(target), std::move(headers), std::move(body));
    if (!outcome) {
      // ASSERT macros need a void function, so failures are recorded by hand and an empty object
      // is returned to let the caller's checks run on.
      ADD_FAILURE() << "relay refused: " << error_of(outcome.error()).dump();
      return json::OJson::object();
    }
    EXPECT_EQ(outcome->status, 200u);
    if (!outcome->stream) {
      ADD_FAILURE() << "no stream body";
      return json::OJson::object();
    }
    const RelayDrained drained = rt_.block_on(drain_stream(outcome->stream.get()));
    EXPECT_FALSE(drained.error) << *drained.error;
    return json::OJson::parse(drained.joined());
  }

  // SetUp reported no pressure from the controller, so any state other than NoCap comes from
  // relays in flight.
  bool under_pressure() const {
    return !std::holds_alternative<traffic::NoCap>(traffic::traffic_gate_state(*traffic_));
  }

  // Declared first and so destroyed last: the fixture gives up its client, drain and traffic state
  // while the runtime still exists.
  util::Runtime rt_{2};
  std::shared_ptr<traffic::TrafficState> traffic_ = std::make_shared<traffic::TrafficState>();
  std::shared_ptr<GatewayDrainState> drain_ = std::make_shared<GatewayDrainState>();
  std::shared_ptr<UpstreamClient> client_ = std::make_shared<UpstreamClient>();
};

TEST_F(RelayTest, EngineReceivesTheCallersRequestWithoutTokenHostAndHopByHopHeaders) {
  const std::uint16_t port = engine();
  // x-drop is an ordinary header that must vanish because connection names it, in different case.
  // The content-length of 999 contradicts the body on purpose: the engine must see 5, the length
  // the body declares.
  const std::vector<HttpHeader> sent = {
      {"host", "gateway.example:8300"},
      {"authorization", "Bearer data-token"},
      {"connection", "keep-alive, X-Drop"},
      {"x-drop", "1"},
      {"keep-alive", "timeout=5"},
      {"te", "trailers"},
      {"accept-encoding", "gzip"},
      {"expect", "100-continue"},
      {"x-custom", "a"},
      {"content-type", "text/plain"},
      {"x-custom", "b"},
      {"upgrade", "h2c"},
      {"proxy-authorization", "Basic eDp5"},
      {"transfer-encoding", "chunked"},
      {"content-length", "999"},
  };
  const json::OJson report =
      echo("BREW", path(port, "/echo/a?x=1&y=%20"), sent, std::make_shared<PiecedBody>("hello", 5));
  EXPECT_EQ(report["method"], "BREW");
  EXPECT_EQ(report["target"], "/echo/a?x=1&y=%20");
  EXPECT_EQ(report["body_length"], 5);
  // The headers are compared as a JSON array, so order and repetition count: both x-custom values
  // must survive, with content-type still between them.
  const json::OJson expected =
      json::OJson::parse(R"([["host","127.0.0.1:)" + std::to_string(port) +
                         R"("],["x-custom","a"],["content-type","text/plain"],["x-custom","b"],)"
                         R"(["content-length","5"]])");
  EXPECT_EQ(report["headers"], expected);
}

TEST_F(RelayTest, TargetsReachTheEngineAsPathAndQuery) {
  const std::uint16_t port = engine();
  struct Case {
    std::string target;
    std::string forwarded;
  };
  // The first target has a zero before the port; the second is in absolute form, whose scheme and
  // host must be removed. The escape %2F must arrive undecoded, since decoding would turn it into
  // a slash.
  const std::vector<Case> cases = {
      {"/engine/0" + std::to_string(port) + "/echo?q=1", "/echo?q=1"},
      {"http://gateway.example" + path(port, "/echo/b?q=%2F"), "/echo/b?q=%2F"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(echo("GET", c.target)["target"], c.forwarded) << c.target;
  }
}

TEST_F(RelayTest, EngineAnswersPassThroughWithTheirStatusAndBody) {
  NginxPeer& nginx = NginxPeer::instance();
  VLMR_REQUIRE_NGINX(nginx);
  route(nginx.port());
  const std::string file = testing::read_text(nginx.dir() / "www" / "8m");
  struct Case {
    std::string path;
    unsigned status;
    std::optional<std::uint64_t> length;
    std::string body;
  };
  // A missing length skips the length check and an empty body skips the body comparison. The 503
  // comes from the server itself, so it must arrive as a normal response and not as a
  // GatewayError.
  const std::vector<Case> cases = {
      {"/files/8m", 200, file.size(), file},
      {"/chunked/8m", 200, std::nullopt, file},
      {"/unavailable", 503, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Outcome outcome = relay("GET", path(nginx.port(), c.path));
    ASSERT_TRUE(outcome.has_value()) << error_of(outcome.error()).dump();
    EXPECT_EQ(outcome->status, c.status);
    EXPECT_EQ(find_header(outcome->headers, "content-length"), nullptr);
    EXPECT_EQ(find_header(outcome->headers, "transfer-encoding"), nullptr);
    EXPECT_EQ(find_header(outcome->headers, "connection"), nullptr);
    ASSERT_TRUE(outcome->stream);
    if (c.length) {
      EXPECT_EQ(outcome->stream->length(), c.length);
    }
    const RelayDrained drained = rt_.block_on(drain_stream(outcome->stream.get()));
    EXPECT_FALSE(drained.error);
    if (!c.body.empty()) {
      // Compares with == inside EXPECT_TRUE so that a mismatch prints the received size, not two
      // bodies of several megabytes.
      EXPECT_TRUE(drained.joined() == c.body) << drained.joined().size();
    }
  }
}

TEST_F(RelayTest, EventStreamArrivesPieceByPieceAndCountsUntilDropped) {
  const std::uint16_t port = engine();
  // The clock starts after engine(), so launching the fake process does not count against the time
  // limit below.
  const Clock::time_point start = Clock::now();
  Outcome outcome = relay("GET", path(port, "/v1/stream?events=4&interval_ms=300"));
  ASSERT_TRUE(outcome.has_value()) << error_of(outcome.error()).dump();
  EXPECT_EQ(outcome->status, 200u);
  ASSERT_NE(find_header(outcome->headers, "content-type"), nullptr);
  EXPECT_EQ(find_header(outcome->headers, "content-type")->value, "text/event-stream");
  EXPECT_EQ(find_header(outcome->headers, "transfer-encoding"), nullptr);
  EXPECT_EQ(find_header(outcome->headers, "content-length"), nullptr);
  ASSERT_TRUE(outcome->stream);
  EXPECT_EQ(outcome->stream->length(), std::nullopt);

  EXPECT_EQ(rt_.block_on(next_piece(outcome->stream.get())), "data: 0\n\n");
  // The engine sends its last event 900 ms after the first.
  EXPECT_LT(Clock::now() - start, 600ms) << "the first event waited for later ones";
  EXPECT_TRUE(under_pressure());
  EXPECT_EQ(drain_->in_flight(), 1u);

  const RelayDrained rest = rt_.block_on(drain_stream(outcome->stream.get()));
  EXPECT_FALSE(rest.error);
  // Each event must be a piece of its own; the 300 ms between events keeps them from arriving
  // together.
  EXPECT_EQ(rest.pieces, (std::vector<std::string>{"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}));
  EXPECT_TRUE(under_pressure()) << "the relay counts until its body is dropped";
  outcome->stream.reset();
  EXPECT_FALSE(under_pressure());
  EXPECT_EQ(drain_->in_flight(), 0u);
}

TEST_F(RelayTest, CallerGoingAwayMidStreamReleasesTheRelayAndTheConnection) {
  const std::uint16_t port = engine();
  // Fifty events 50 ms apart take well over two seconds, so the engine is still sending when the
  // stream is dropped after the first one.
  Outcome outcome = relay("GET", path(port, "/v1/stream?events=50&interval_ms=50"));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->stream);
  EXPECT_EQ(rt_.block_on(next_piece(outcome->stream.get())), "data: 0\n\n");
  EXPECT_TRUE(under_pressure());
  outcome->stream.reset();
  EXPECT_FALSE(under_pressure());
  EXPECT_EQ(drain_->in_flight(), 0u);
  EXPECT_EQ(client_->idle_connections(), 0u) << "a half-read answer's connection was kept";
}

TEST_F(RelayTest, DrainingRefusesWithoutContactingTheEngine) {
  const std::uint16_t port = engine();
  // The engine numbers the requests it receives. If the refused one had reached it, the echo after
  // the drain would report before + 2.
  const std::uint64_t before = echo("GET", path(port, "/echo"))["request"];

  drain_->begin_drain();
  Outcome refused = relay("GET", path(port, "/echo"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), GatewayError::gateway_draining());
  EXPECT_EQ(gateway_error_response(refused.error()).status, 503u);
  EXPECT_EQ(drain_->in_flight(), 0u);
  EXPECT_FALSE(under_pressure());

  drain_->end_drain();
  EXPECT_EQ(echo("GET", path(port, "/echo"))["request"], before + 1)
      << "the refused request reached the engine";
}

TEST_F(RelayTest, RequestBodyIsCappedAndReadFailuresAreTheEngineUnreachable) {
  const std::uint16_t port = engine();
  // Static storage keeps the bytes alive for the bodies that only view them. The string is one
  // byte over the cap, and the view below covers exactly the cap, which must still be accepted.
  static const std::string big(kRelayBodyCap + 1, 'b');
  const std::string_view cap(big.data(), kRelayBodyCap);

  const json::OJson report =
      echo("POST", path(port, "/echo"), {}, std::make_shared<PiecedBody>(cap, std::nullopt));
  EXPECT_EQ(report["body_length"], kRelayBodyCap);

  struct Case {
    std::string name;
    std::shared_ptr<PiecedBody> body;
    GatewayError error;
    bool read_at_all;
  };
  // Without a declared length the excess shows only while reading, so next() must have been
  // called. A declared length over the cap must be refused before the first read. The third body
  // fails after 3 of its 10 bytes, and its text must appear in the error.
  const std::vector<Case> cases = {
      {"one byte over the cap, chunked", std::make_shared<PiecedBody>(big, std::nullopt),
       GatewayError::body_too_large(), true},
      {"declared over the cap", std::make_shared<PiecedBody>(big, big.size()),
       GatewayError::body_too_large(), false},
      {"cut short",
       std::make_shared<PiecedBody>("abc", 10, "connection closed inside a request body"),
       GatewayError::engine_unreachable(
           "read request body: connection closed inside a request body"),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case keeps its own reference to the body, so the call count can still be read after the
    // relay has let go of it.
    Outcome outcome = relay("POST", path(port, "/echo"), {}, c.body);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_EQ(c.body->calls() > 0, c.read_at_all);
    EXPECT_EQ(drain_->in_flight(), 0u);
    EXPECT_FALSE(under_pressure());
  }
  EXPECT_EQ(error_of(GatewayError::body_too_large())["message"],
            "request body exceeds the 67108864-byte cap");
}

TEST_F(RelayTest, UnknownPortIsNotFoundAndClosedPortIsUnreachable) {
  const std::uint16_t closed = testing::free_loopback_port(SOCK_STREAM);
  Outcome unknown = relay("GET", path(closed, "/v1/models"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), GatewayError::no_such_engine_route());

  // The same port is tried twice, and only this registration differs: an unregistered port is
  // refused as an unknown route, a registered one with no listener fails at connect.
  route(closed);
  Outcome unreachable = relay("GET", path(closed, "/v1/models"));
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(
      error_of(unreachable.error())["message"],
      "engine unreachable: connect 127.0.0.1:" + std::to_string(closed) + ": Connection refused");
  EXPECT_EQ(gateway_error_response(unreachable.error()).status, 502u);
}

TEST_F(RelayTest, SequentialRelaysShareOneEngineConnection) {
  const std::uint16_t port = engine();
  const json::OJson first = echo("GET", path(port, "/echo"));
  // echo() reads the answer to its end before dropping it, which lets the connection go back to
  // the client as idle; a half-read answer would leave none.
  EXPECT_EQ(client_->idle_connections(), 1u);
  const json::OJson second =
      echo("POST", path(port, "/echo"), {}, std::make_shared<PiecedBody>("x", 1));
  EXPECT_EQ(second["connection"], first["connection"]);
  EXPECT_EQ(client_->idle_connections(), 1u);

  // The engine hangs up after an answer that promised to keep the connection: the next relay
  // must not fail on the dead connection.
  const json::OJson closing = echo("GET", path(port, "/echo?close=1"));
  EXPECT_EQ(closing["connection"], first["connection"]);
  const json::OJson after = echo("GET", path(port, "/echo"));
  EXPECT_NE(after["connection"], first["connection"]);
}

}  // namespace
}  // namespace velmora::gateway

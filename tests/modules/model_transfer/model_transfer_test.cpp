/*
 * Exercises the two model-transfer commands through a ModuleKit: one reports the listener's status
 * record, the other probes a peer over TCP and classifies what it answers. The status tests hand
 * the kit's host a shared record and change it between commands. The probe tests aim the command
 * at loopback sockets, either a Listener that stays silent or a ScriptedPeer thread that plays a
 * fixed answer, and call the host, timeout and status-line helpers directly. run() folds both
 * outcomes into one JSON value: a failed command gives its error text, while a probe verdict, even
 * a negative one, is an object.
 */
#include "modules/model_transfer/model_transfer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/serve/limits.hpp"
#include "gateway/serve/model_transfer.hpp"
#include "support/module_kit.hpp"
#include "support/nginx_peer.hpp"

namespace velmora::staging {
namespace {

using json::OJson;
using namespace std::chrono_literals;

// A TCP socket listening on a free loopback port. Nobody accepts on it unless a test does, so a
// client's connect completes from the backlog and then hears nothing.
class Listener {
 public:
  // The port in the zeroed address is 0, so the kernel picks a free one at bind, and getsockname
  // writes the chosen number back into addr. ADD_FAILURE is used because gtest's ASSERT macros
  // return from the function and cannot stand in a constructor.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // The calls run left to right and stop at the first failure. getsockname has to come after
    // bind, since the port is not assigned before that.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { close(); }
  // A copy would hold the same descriptor and close it a second time.
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }
  // Resetting fd_ makes a second call harmless. A test may close early to free the port, and the
  // destructor then must not close a descriptor number that the process has reused meanwhile.
  // port_ keeps its value.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// True also when the other end hung up or the socket has an error, because poll reports those
// without being asked; the recv that follows then returns 0 or -1. A time-out (0) and a failed
// poll (-1) both give false.
bool readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

// Accepts one connection, reads the request's header, sends `chunks` with a pause between them,
// then closes, or with `hold_open` keeps the connection until the client closes it.
class ScriptedPeer {
 public:
  // The thread starts in the constructor body, when all three members exist, and reaches listener_
  // and request_ through `this`. The listener is already listening by then, so a client may
  // connect before the thread gets to accept.
  ScriptedPeer(std::vector<std::string> chunks, bool hold_open) {
    thread_ = std::thread([this, chunks = std::move(chunks), hold_open] {
      // Without a limit, a client that never connects would leave the join in the destructor
      // waiting forever.
      if (!readable(listener_.fd(), 10s)) return;
      const int conn = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      char buf[1024];
      // The request may come in several pieces, even split inside the blank line, so the search
      // runs over everything collected so far and not over the last read.
      while (request_.find("\r\n\r\n") == std::string::npos && readable(conn, 10s)) {
        const ssize_t n = ::recv(conn, buf, sizeof(buf), 0);
        if (n <= 0) break;
        request_.append(buf, static_cast<std::size_t>(n));
      }
      // MSG_NOSIGNAL keeps a client that has already hung up from ending the test process with
      // SIGPIPE. The result is ignored, as the probe may stop reading before the last chunk.
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        // The pause gives the client time to read one chunk before the next arrives. It comes
        // before every chunk but the first, so the answer itself starts at once.
        if (i > 0) std::this_thread::sleep_for(100ms);
        (void)::send(conn, chunks[i].data(), chunks[i].size(), MSG_NOSIGNAL);
      }
      // Reads and discards until recv returns 0 because the client closed, or until 15 quiet
      // seconds pass. While this runs the client sees no end of stream, so it must recognise the
      // end of the header by itself.
      while (hold_open && readable(conn, 15s) && ::recv(conn, buf, sizeof(buf), 0) > 0) {
      }
      ::close(conn);
    });
  }
  // The thread uses the members through `this`, so it has to end before they are destroyed.
  // request() may have joined it already, hence the check.
  ~ScriptedPeer() {
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t port() const { return listener_.port(); }
  // What the client sent, once the peer is done.
  std::string request() {
    // The join makes reading request_ here free of a race with the thread that appends to it. Call
    // this only after the probe has answered: with hold_open the thread runs on until the client
    // closes.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  Listener listener_;
  std::string request_;
  std::thread thread_;
};

std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

OJson probe_payload(const std::string& host, std::uint16_t port, std::uint64_t timeout_ms) {
  return OJson{{"host", host}, {"port", port}, {"timeoutMs", timeout_ms}};
}

// The answer's data on success, else its error text.
OJson run(testing::ModuleKit& kit, std::string_view type, std::string_view payload) {
  OJson reply = kit.command_text(std::string(type), payload);
  // A plain string cannot equal an expected record, so a missing reply fails the comparison and
  // shows up as readable text.
  if (reply.is_null()) return "no reply";
  return reply["success"] == true ? reply["data"] : reply["error"];
}

// A refused host, a time-out or a wrong status still counts as a successful command whose data is
// the verdict. Callers that index the result first check that it is an object.
OJson probe(testing::ModuleKit& kit, const OJson& payload) {
  return run(kit, kProbeModelTransferCommand, payload.dump());
}

// Keeps the order in which the object iterates, so comparing with a list checks the order of the
// fields as well as their names.
std::vector<std::string> keys_of(const OJson& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Nothing is provided to the host here, so the command has no listener record to read. The port
// and the connection limit then come from the gateway's own functions, and the bound port is null.
TEST(ModelTransferStatus, ReportsTheInitialRecordBeforeTheListenerPublishes) {
  testing::ModuleKit kit;
  const OJson status = run(kit, kModelTransferStatusCommand, "null");
  EXPECT_EQ(keys_of(status), (std::vector<std::string>{"state", "configuredPort", "boundPort",
                                                       "detail", "activeConnections",
                                                       "rejectedConnections", "maxConnections"}));
  EXPECT_EQ(status, (OJson{{"state", "waiting_for_credentials"},
                           {"configuredPort", gateway::model_transfer_port()},
                           {"boundPort", nullptr},
                           {"detail", nullptr},
                           {"activeConnections", 0},
                           {"rejectedConnections", 0},
                           {"maxConnections", gateway::model_transfer_max_connections()}}));
  // The payload is ignored, whatever it is.
  EXPECT_EQ(run(kit, kModelTransferStatusCommand, R"({"anything":[1,2]})"), status);
}

// The record must be provided before the first command. Its limit of 1 and port 9001 differ from
// what the gateway functions would have to supply, and both must show up in the answer.
TEST(ModelTransferStatus, ReportsWhatTheListenerPublishedWithLiveCounts) {
  testing::ModuleKit kit;
  auto shared =
      std::make_shared<gateway::ModelTransferShared>(gateway::make_listener_config(1), 9001);
  kit.host().provide(shared);

  shared->set_status("bind_failed", 9001, std::nullopt, "address already in use");
  OJson status = run(kit, kModelTransferStatusCommand, "{}");
  EXPECT_EQ(status["state"], "bind_failed");
  EXPECT_EQ(status["boundPort"], nullptr);
  EXPECT_EQ(status["detail"], "address already in use");

  shared->set_status("ready", 9001, 9001, std::nullopt);
  // Connections come and go after the listener last published: the counts are read now.
  gateway::ListenerCounters& counters = *shared->config().counters;
  counters.active_connections = 1;
  counters.rejected_connections = 5;
  status = run(kit, kModelTransferStatusCommand, "{}");
  EXPECT_EQ(status, (OJson{{"state", "ready"},
                           {"configuredPort", 9001},
                           {"boundPort", 9001},
                           {"detail", nullptr},
                           {"activeConnections", 1},
                           {"rejectedConnections", 5},
                           {"maxConnections", 1}}));

  // The two counts are separate: the active one falls back to 0 while the 5 rejections stay.
  counters.active_connections = 0;
  status = run(kit, kModelTransferStatusCommand, "{}");
  EXPECT_EQ(status["activeConnections"], 0);
  EXPECT_EQ(status["rejectedConnections"], 5);
}

// After mark_broken the published "ready" on port 9001 is no longer shown. Port and limit come
// from the gateway functions instead of the record's 9001 and 1, yet the rejected count of 2 is
// still read from the live counters.
TEST(ModelTransferStatus, ARecordLeftBrokenGivesTheFallbackRecord) {
  testing::ModuleKit kit;
  auto shared =
      std::make_shared<gateway::ModelTransferShared>(gateway::make_listener_config(1), 9001);
  kit.host().provide(shared);
  shared->set_status("ready", 9001, 9001, std::nullopt);
  shared->config().counters->rejected_connections = 2;
  shared->mark_broken();
  // The listener's later updates change nothing either.
  shared->set_status("bind_failed", 9001, std::nullopt, "x");
  EXPECT_EQ(run(kit, kModelTransferStatusCommand, "{}"),
            (OJson{{"state", "starting"},
                   {"configuredPort", gateway::model_transfer_port()},
                   {"boundPort", nullptr},
                   {"detail", "listener state lock is unavailable"},
                   {"activeConnections", 0},
                   {"rejectedConnections", 2},
                   {"maxConnections", gateway::model_transfer_max_connections()}}));
}

TEST(ModelTransferModule, IsAlwaysAvailableAndServesItsTwoCommands) {
  testing::ModuleKit kit;
  const core::Module* module = kit.registry()->owner_of(kProbeModelTransferCommand);
  // Fatal, because the pointer is dereferenced on the next line.
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->name(), "model_transfer");
  EXPECT_EQ(kit.registry()->owner_of(kModelTransferStatusCommand), module);
  EXPECT_EQ(module->commands().size(), 2u);
  // No listener record was provided to this kit, and the module still has to call itself
  // available.
  const core::ModuleStatus status = module->status(*kit.context());
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status.detail, "plain-LAN listener status and peer reachability diagnostics");
  EXPECT_TRUE(module->start(kit.context()).empty());
}

// A payload that does not fit the request fails the command, so run() gives the error string and
// no verdict object. Each case breaks one rule: an unknown, missing or repeated field, a number
// outside its type such as 70000 for a 16-bit port, or a wrong JSON shape. No field has a default,
// not even timeoutMs.
TEST(ModelTransferProbe, PayloadsThatDoNotBindFailTheCommand) {
  testing::ModuleKit kit;
  struct Case {
    const char* payload;
    const char* error;
  };
  const Case cases[] = {
      {R"({"host":"10.0.0.5","port":8301,"timeoutMs":100,"extra":1})",
       "bad payload: unknown field `extra`, expected one of `host`, `port`, `timeoutMs`"},
      {R"({"port":8301,"timeoutMs":100})", "bad payload: missing field `host`"},
      {R"({"host":"10.0.0.5","timeoutMs":100})", "bad payload: missing field `port`"},
      {R"({"host":"10.0.0.5","port":8301})", "bad payload: missing field `timeoutMs`"},
      {R"({"host":"10.0.0.5","port":8301,"port":8302,"timeoutMs":100})",
       "bad payload: duplicate field `port`"},
      {R"({"host":"10.0.0.5","port":70000,"timeoutMs":100})",
       "bad payload: invalid value: integer `70000`, expected u16"},
      {R"({"host":"10.0.0.5","port":8301,"timeoutMs":-1})",
       "bad payload: invalid value: integer `-1`, expected u64"},
      {R"({"host":5,"port":8301,"timeoutMs":100})",
       "bad payload: invalid type: integer `5`, expected a string"},
      {R"(["10.0.0.5",8301])",
       "bad payload: invalid length 2, expected struct ProbeRequest with 3 elements"},
      {R"("10.0.0.5:8301")",
       "bad payload: invalid type: string \"10.0.0.5:8301\", expected struct ProbeRequest"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(kit, kProbeModelTransferCommand, c.payload), c.error) << c.payload;
  }
}

// These payloads bind, so the command succeeds and the refusal is a verdict. Blank text and empty
// brackets leave no host after trimming, and 254 characters is one over the limit of 253.
TEST(ModelTransferProbe, HostsThatAreNotBareAddressesOrNamesAreRefusedWithoutNetwork) {
  testing::ModuleKit kit;
  const std::string invalid[] = {"",
                                 "   ",
                                 "10.0.0.5 extra",
                                 "http://10.0.0.5",
                                 "10.0.0.5/files",
                                 "host?x=1",
                                 "host#frag",
                                 "[]",
                                 "[ ]",
                                 std::string(254, 'a')};
  for (const std::string& host : invalid) {
    const OJson answer = probe(kit, probe_payload(host, 8301, 1000));
    // A failed command would give a string, on which the lookups by key below cannot work.
    ASSERT_TRUE(answer.is_object()) << host << ": " << answer;
    EXPECT_EQ(answer["code"], "invalid_address") << host;
    EXPECT_EQ(answer["detail"], "host must be a bare IP address or DNS name") << host;
    EXPECT_EQ(answer["httpStatus"], nullptr) << host;
    // Far below the 1000 ms budget, so no lookup or connection attempt can have been waited for.
    EXPECT_LT(answer["latencyMs"].get<std::uint64_t>(), 100u) << host;
  }
}

TEST(ModelTransferProbe, HostChecksAndAuthorities) {
  struct Case {
    std::string host;
    std::optional<std::string> bare;
    std::string authority;  // with port 8301
  };
  const std::string longest(253, 'a');
  const Case cases[] = {
      {"10.0.0.5", "10.0.0.5", "10.0.0.5:8301"},
      {"  10.0.0.5\t", "10.0.0.5", "10.0.0.5:8301"},
      {"fe80::1", "fe80::1", "[fe80::1]:8301"},
      {"[fe80::1]", "fe80::1", "[fe80::1]:8301"},
      {" [fe80::1] ", "fe80::1", "[fe80::1]:8301"},
      {"[10.0.0.5]", "10.0.0.5", "10.0.0.5:8301"},
      {"peer-1.lan", "peer-1.lan", "peer-1.lan:8301"},
      {"\u00a0peer\u2003", "peer", "peer:8301"},
      {longest, longest, longest + ":8301"},
      // Characters, not bytes, count towards the limit.
      {std::string(126, 'a') + "\u00e9\u00e9" + std::string(125, 'a'),
       std::string(126, 'a') + "\u00e9\u00e9" + std::string(125, 'a'), ""},
      {std::string(254, 'a'), std::nullopt, ""},
      {"peer\u00a0one", std::nullopt, ""},
      {"a:b/c", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> bare = probe_host(c.host);
    EXPECT_EQ(bare, c.bare) << c.host;
    // An empty authority marks a case that checks only the host, either because it is refused or
    // because its authority is not of interest.
    if (bare && !c.authority.empty()) {
      EXPECT_EQ(probe_authority(*bare, 8301), c.authority);
    }
  }
}

// The budget is kept within 100 to 10000 ms. UINT64_MAX checks that clamping happens before the
// conversion to a signed count, which would otherwise turn it into -1 and so into the lower bound.
TEST(ModelTransferProbe, TimeoutsAreClampedToTheBudget) {
  const std::pair<std::uint64_t, std::int64_t> cases[] = {
      {0, 100},       {99, 100},      {100, 100},     {2500, 2500},
      {10000, 10000}, {10001, 10000}, {60000, 10000}, {UINT64_MAX, 10000}};
  for (const auto& [given, budget] : cases) {
    EXPECT_EQ(clamp_probe_timeout(given).count(), budget) << given;
  }
}

// The status is the second word of the first line, and it must be digits only and fit 16 bits:
// "0204" gives 204 and 65535 passes, but 65536, "20a" and a sign do not. A 204 that stands after
// the newline is not found. Bytes that are not UTF-8 do no harm after the first line but spoil the
// result within it.
TEST(ModelTransferProbe, ReadsTheStatusFromTheFirstLineOnly) {
  const std::pair<std::string_view, std::optional<std::uint16_t>> cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", 204},
      {"HTTP/1.0 404\r\n", 404},
      {"HTTP/1.1 0204 X", 204},
      {"HTTP/1.1 0", 0},
      {"HTTP/1.1 65535 X", 65535},
      {"  HTTP/1.1 \t 200  \r\r\n", 200},
      {"HTTP/1.1 204\n\xff\xfe", 204},
      {"HTTP/1.1 65536 X", std::nullopt},
      {"HTTP/1.1 99999999999999999999", std::nullopt},
      {"HTTP/1.1 20a", std::nullopt},
      {"HTTP/1.1 -1", std::nullopt},
      {"HTTP/1.1 +204", std::nullopt},
      {"HTTP/1.1\n204 x", std::nullopt},
      {"HTTP/1.1", std::nullopt},
      {"\xff 204 X\r\n", std::nullopt},
      {"", std::nullopt},
      {"\r\n\r\n", std::nullopt},
  };
  for (const auto& [bytes, status] : cases) {
    EXPECT_EQ(parse_probe_status_line(bytes), status) << bytes;
  }
}

// Each case plays one answer and checks the whole verdict along with the exact request sent. A
// status line followed by a close is enough for "available", even without the blank line that ends
// a header.
TEST(ModelTransferProbe, ClassifiesWhatThePeerAnswers) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    bool hold_open;
    const char* code;
    // Empty for the oversized header, whose message has the authority in the middle and is put
    // together in the loop.
    std::string detail_after_authority;
    OJson status;
  };
  // 32 bytes of status line and field name, 3000 of padding and 4 of line ends make 3036, which
  // stays under the 4096-byte limit.
  const std::string padded_204 =
      "HTTP/1.1 204 No Content\r\nX-Pad: " + std::string(3000, 'p') + "\r\n\r\n";
  // 32 + 5000 = 5032 bytes with no blank line, so the limit is passed before the header ends. The
  // verdict then carries no status, although the first line says 204.
  const std::string endless_header = "HTTP/1.1 204 No Content\r\nX-Pad: " + std::string(5000, 'p');
  const Case cases[] = {
      {"the probe response",
       {"HTTP/1.1 204 No Content\r\n\r\n"},
       true,
       "available",
       " returned the model-transfer probe response",
       204},
      {"blank line split across reads",
       {"HTTP/1.1 204 No Content\r\n\r", "\n"},
       true,
       "available",
       " returned the model-transfer probe response",
       204},
      {"a header longer than the first buffer",
       {padded_204},
       true,
       "available",
       " returned the model-transfer probe response",
       204},
      {"status line, then close",
       {"HTTP/1.1 204 No Content\r\n"},
       false,
       "available",
       " returned the model-transfer probe response",
       204},
      {"another status",
       {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
       true,
       "unexpected_http",
       " returned 404 instead of HTTP 204",
       404},
      {"close without a byte",
       {},
       false,
       "unexpected_http",
       " returned an invalid HTTP response instead of HTTP 204",
       nullptr},
      {"not HTTP",
       {"SSH-2.0-OpenSSH_9.2\r\n\r\n"},
       true,
       "unexpected_http",
       " returned an invalid HTTP response instead of HTTP 204",
       nullptr},
      {"header without end", {endless_header}, true, "unexpected_http", "", nullptr},
  };
  testing::ModuleKit kit;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new peer for each case, since one accepts a single connection.
    ScriptedPeer peer(c.chunks, c.hold_open);
    const std::string authority = loopback(peer.port());
    const OJson answer = probe(kit, probe_payload("127.0.0.1", peer.port(), 5000));
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(keys_of(answer),
              (std::vector<std::string>{"code", "detail", "latencyMs", "httpStatus"}));
    EXPECT_EQ(answer["code"], c.code);
    const std::string detail =
        c.detail_after_authority.empty()
            ? "HTTP response header from " + authority + " exceeds 4096 bytes"
            : authority + c.detail_after_authority;
    EXPECT_EQ(answer["detail"], detail);
    EXPECT_EQ(answer["httpStatus"], c.status);
    // Well under the 5000 ms budget. Where the peer holds the connection open, this shows that the
    // probe answered from what it had read and did not wait for a close.
    EXPECT_LT(answer["latencyMs"].get<std::uint64_t>(), 4000u);
    EXPECT_EQ(peer.request(), "GET /__vlmr_model_transfer_probe__ HTTP/1.1\r\nHost: " + authority +
                                  "\r\nConnection: close\r\n\r\n");
  }
}

// The peer listens on IPv4 only, so where "localhost" also resolves to ::1 the probe still has to
// reach 127.0.0.1. The detail and the Host header keep the name as it was given, not the address
// it resolved to.
TEST(ModelTransferProbe, ResolvesNames) {
  testing::ModuleKit kit;
  ScriptedPeer peer({"HTTP/1.1 204 No Content\r\n\r\n"}, true);
  OJson answer = probe(kit, probe_payload("localhost", peer.port(), 5000));
  EXPECT_EQ(answer["code"], "available") << answer;
  EXPECT_EQ(answer["detail"], "localhost:" + std::to_string(peer.port()) +
                                  " returned the model-transfer probe response");
  EXPECT_EQ(peer.request(), "GET /__vlmr_model_transfer_probe__ HTTP/1.1\r\nHost: localhost:" +
                                std::to_string(peer.port()) + "\r\nConnection: close\r\n\r\n");

  // The .invalid domain is reserved and never resolves. The budget is the largest one allowed, to
  // give a slow resolver time to say so.
  answer = probe(kit, probe_payload("no-such-host.invalid", 8301, 10000));
  // A resolver that cannot answer in time is a time-out, not a wrong verdict.
  if (answer["code"] != "timeout") {
    EXPECT_EQ(answer["code"], "dns_error") << answer;
    // Only the start is compared, since the reason after it is the resolver's own wording.
    EXPECT_TRUE(answer["detail"].get<std::string>().starts_with(
        "cannot resolve no-such-host.invalid:8301: "))
        << answer;
    EXPECT_EQ(answer["httpStatus"], nullptr);
  }
}

TEST(ModelTransferProbe, ARefusedConnectionIsReportedAsSuch) {
  testing::ModuleKit kit;
  Listener closed;
  const std::uint16_t port = closed.port();
  // With the socket closed nothing listens on the port, so the kernel refuses the connection at
  // once.
  closed.close();
  const std::string detail = "cannot connect to " + loopback(port) + ": Connection refused";
  for (const std::string& payload : {probe_payload("127.0.0.1", port, 2000).dump(),
                                     // The array form of the payload.
                                     OJson::array({"127.0.0.1", port, 2000}).dump()}) {
    const OJson answer = run(kit, kProbeModelTransferCommand, payload);
    // The latency varies, so it is copied from the answer. If the field were missing, the expected
    // record would hold null there and the comparison would still fail.
    EXPECT_EQ(answer, (OJson{{"code", "connection_refused"},
                             {"detail", detail},
                             {"latencyMs", answer.value("latencyMs", OJson())},
                             {"httpStatus", nullptr}}));
  }
}

// The connect succeeds from the backlog, so the budget runs out while the probe waits for an
// answer, not while it connects.
TEST(ModelTransferProbe, APeerThatNeverAnswersTimesOutAtTheBudget) {
  testing::ModuleKit kit;
  Listener silent;
  const std::string authority = loopback(silent.port());
  // A requested 0 is raised to 100, and the detail names the raised value.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{300, 300}, {0, 100}};
  for (const auto& [given, budget] : cases) {
    const auto start = std::chrono::steady_clock::now();
    const OJson answer = probe(kit, probe_payload("127.0.0.1", silent.port(), given));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer["code"], "timeout") << answer;
    EXPECT_EQ(answer["detail"],
              authority + " did not answer within " + std::to_string(budget) + " ms");
    EXPECT_EQ(answer["httpStatus"], nullptr);
    const std::uint64_t latency = answer["latencyMs"].get<std::uint64_t>();
    // For a budget of 300 ms the reported latency may lie from 295 to 999 ms. The time taken
    // around the whole command gets a wider margin, as it includes the trip through the kit.
    EXPECT_GE(latency, budget - 5);
    EXPECT_LT(latency, budget + 700);
    EXPECT_LT(took, std::chrono::milliseconds(budget + 1500));
  }
}

// The same verdict as the scripted 404, this time from a real server with its own headers and
// body.
TEST(ModelTransferProbe, AnHttpServerWithoutTheProbePathIsUnexpected) {
  auto& nginx = testing::NginxPeer::instance();
  VLMR_REQUIRE_NGINX(nginx);
  testing::ModuleKit kit;
  const OJson answer = probe(kit, probe_payload("127.0.0.1", nginx.port(), 5000));
  EXPECT_EQ(answer["code"], "unexpected_http") << answer;
  EXPECT_EQ(answer["detail"], loopback(nginx.port()) + " returned 404 instead of HTTP 204");
  EXPECT_EQ(answer["httpStatus"], 404);
}

}  // namespace
}  // namespace velmora::staging

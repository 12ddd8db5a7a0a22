/*
 * Tests the gateway's HTTP layer: first the small parsing and comparison helpers, then the
 * connection core driven over real loopback TCP sockets. For the socket tests a fixture connects a
 * blocking client and serves the accepted end as a task on its own runtime. Requests reach a
 * shared handler state that records them and builds the answer, so a test fills in that state
 * before it sends and locks it to inspect what was seen. The scenarios then check the bytes the
 * client receives and often the task's result, which is empty after a clean end and otherwise a
 * text saying why the connection ended.
 */
#include "gateway/serve/http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/scripted_stream.hpp"
#include "support/test_support.hpp"
#include "util/fs.hpp"
#include "util/runtime.hpp"
#include "util/sync.hpp"
#include "util/task.hpp"

namespace velmora::gateway {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using util::UniqueFd;

// The path ends at the first '?', so "/a?b?c" gives "/a". An absolute target loses its scheme and
// host, and a target left with no path of its own, such as "", "?x=1" or "host:443", becomes "/".
// The lone "*" is kept as it is.
TEST(GatewayRequestPath, TargetWithoutQuery) {
  struct Case {
    std::string target;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"/files/models/x?y", "/files/models/x"},
      {"/v2/", "/v2/"},
      {"/a?b?c", "/a"},
      {"/", "/"},
      {"", "/"},
      {"?x=1", "/"},
      {"http://host:8301", "/"},
      {"http://host:8301?q", "/"},
      {"http://host/engine/8000/metrics?x", "/engine/8000/metrics"},
      {"host:443", "/"},
      {"*", "*"},
  };
  for (const Case& c : cases) {
    GatewayRequest request;
    request.target = c.target;
    EXPECT_EQ(request.path(), c.path) << c.target;
  }
}

// The scheme matches in any letter case but must be followed by a space, so a tab after it is
// refused. Blanks around the token are trimmed while one inside it stays. A control or non-ASCII
// byte voids the token. Only the first authorization header counts: "Basic abc" followed by a good
// bearer header still gives none.
TEST(BearerToken, FirstAuthorizationHeaderOnly) {
  struct Case {
    std::vector<HttpHeader> headers;
    std::optional<std::string> token;
  };
  const std::vector<Case> cases = {
      {{{"authorization", "Bearer abc"}}, "abc"},
      {{{"authorization", "bearer abc"}}, "abc"},
      {{{"authorization", "BEARER   abc \t"}}, "abc"},
      {{{"authorization", "Bearer a b"}}, "a b"},
      {{{"authorization", "bearer    "}}, std::nullopt},
      {{{"authorization", "Bearer"}}, std::nullopt},
      {{{"authorization", "Bearer\tabc"}}, std::nullopt},
      {{{"authorization", "Basic abc"}}, std::nullopt},
      {{{"authorization", "Bearer ab\xc3\xa9"}}, std::nullopt},
      {{{"authorization", "Bearer a\x01"}}, std::nullopt},
      {{{"x-other", "Bearer abc"}}, std::nullopt},
      {{{"authorization", "Basic abc"}, {"authorization", "Bearer abc"}}, std::nullopt},
      {{{"host", "x"}, {"authorization", "Bearer t"}, {"authorization", "Bearer u"}}, "t"},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    // One case has no headers at all, so its first element must not be touched when the trace text
    // is built.
    SCOPED_TRACE(c.headers.empty() ? std::string("<none>") : c.headers[0].value);
    EXPECT_EQ(bearer_token(c.headers), c.token);
  }
}

TEST(ConstantTimeEq, EqualOnlyForSameBytes) {
  EXPECT_TRUE(constant_time_eq("", ""));
  EXPECT_TRUE(constant_time_eq("token", "token"));
  EXPECT_FALSE(constant_time_eq("token", "tokeN"));
  EXPECT_FALSE(constant_time_eq("token", "Token"));
  EXPECT_FALSE(constant_time_eq("token", "token1"));
  EXPECT_FALSE(constant_time_eq("token", ""));
  // The explicit length keeps the bytes after the NUL in the view. The pair on the next line
  // differs only there, so a comparison that stopped at the NUL would wrongly call it equal.
  EXPECT_TRUE(constant_time_eq(std::string_view("a\0b", 3), std::string_view("a\0b", 3)));
  EXPECT_FALSE(constant_time_eq(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

// ---- the connection core over real loopback sockets -------------------------------------------

struct ParsedResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;

  // The match is exact, including letter case, and the first field of that name wins. Tests
  // therefore ask for names spelled as the server sends them, in lower case.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
};

// A blocking client with its own read-ahead, so several answers can be read off one connection.
class Client {
 public:
  // The client takes over the descriptor, and the socket closes with it.
  explicit Client(UniqueFd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }

  void send(std::string_view text) const {
    // The whole text must go out in one call. MSG_NOSIGNAL turns a write to a closed peer into an
    // error instead of SIGPIPE. A failed ASSERT returns from this helper only, so the calling test
    // runs on with the failure recorded.
    ASSERT_EQ(::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }

  // One answer; `head_request` answers carry no body whatever their content-length says.
  std::optional<ParsedResponse> read_response(bool head_request = false,
                                              std::chrono::milliseconds limit = 3000ms) {
    // Taken before the head is read, so that head and body together share one limit instead of
    // getting one each.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<ParsedResponse> response = read_head(limit);
    if (!response) return std::nullopt;
    const std::optional<std::string> length = response->header("content-length");
    // An answer without a content-length comes back with an empty body and leaves its body bytes
    // in `pending_`. Chunked or close-delimited answers are therefore read with read_head()
    // followed by read_exact() or read_until_close().
    if (!head_request && length) {
      const std::size_t n = std::stoull(*length);
      while (pending_.size() < n) {
        // The head has already been taken out of the buffer here, so a read that timed out in the
        // body cannot be repeated.
        if (!fill(deadline)) return std::nullopt;
      }
      response->body = pending_.substr(0, n);
      pending_.erase(0, n);
    }
    return response;
  }

  // The status line and header fields of the next answer; its body is left unread.
  std::optional<ParsedResponse> read_head(std::chrono::milliseconds limit = 3000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t end = std::string::npos;
    // A single receive may bring part of a head or several answers at once, so the search runs
    // over whatever has been buffered so far.
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    ParsedResponse response;
    const std::string head = pending_.substr(0, end);
    // The 4 skips the blank line that ends the head. What follows, be it a body or the next
    // answer, stays for later reads.
    pending_.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    // An answer must begin exactly here. Stray body bytes left over from the previous answer would
    // land in front of the status line and make this return none, which is how many tests detect
    // them.
    if (!status_line.starts_with("HTTP/1.1 ")) return std::nullopt;
    // "HTTP/1.1 " is nine characters long, so in "HTTP/1.1 204 ..." the three from index 9 on are
    // "204".
    response.status = std::stoi(status_line.substr(9, 3));
    // `line_end` is where the previous line stopped. The last field has no CRLF after it, because
    // `head` was cut before the terminator; the search then gives npos, the substr length below
    // becomes huge and is clamped to the end of `head`, and the loop stops.
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line = head.substr(start, line_end - start);
      const std::size_t colon = line.find(": ");
      response.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    return response;
  }

  // Exactly `n` more bytes, or none when they do not arrive within `limit`.
  std::optional<std::string> read_exact(std::size_t n, std::chrono::milliseconds limit = 3000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Asking for 0 bytes returns an empty string at once without touching the socket, which the
    // bodiless cases rely on. On a timeout the bytes that did arrive stay buffered.
    while (pending_.size() < n) {
      if (!fill(deadline)) return std::nullopt;
    }
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
  }

  // Ends the connection from the client's side at once.
  void close() { fd_ = UniqueFd(); }

  // The server ended the connection with a reset rather than an orderly close.
  bool was_reset() const { return reset_; }

  // Everything still to come until the server closes, or none when `limit` passes first.
  std::optional<std::string> read_until_close(std::chrono::milliseconds limit = 3000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // fill() returns false both at the end of the connection and at the deadline; `closed_` tells
    // the two apart afterwards. A reset counts as closed too, so a caller that cares must also ask
    // was_reset().
    while (fill(deadline)) {
    }
    if (closed_) return std::exchange(pending_, {});
    return std::nullopt;
  }

 private:
  // Waits until the deadline for input and appends what one recv delivers to `pending_`. A false
  // result means that nothing was added, because time ran out, the peer closed or the socket
  // failed; only the latter two set `closed_`.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions of a millisecond, so this also ends the wait when less than 1ms is
    // left. A negative timeout must not reach poll, which would then wait without limit.
    if (left.count() <= 0) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    // Polling first keeps the blocking recv below from outlasting the deadline.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[64 * 1024];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n <= 0) {
      // Sticky: after a reset the next recv reports a plain end.
      if (n < 0 && errno == ECONNRESET) reset_ = true;
      closed_ = true;
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  UniqueFd fd_;
  // Bytes received but not yet handed out. They may already belong to the next answer, so readers
  // remove just what they return.
  std::string pending_;
  bool closed_ = false;
  bool reset_ = false;
};

// What the handler saw, and what it answers: the answer is built by `respond` on the runtime.
struct HttpHandlerState {
  // Guards `seen`. The two callbacks are read without it, so a test sets them before it sends the
  // request that will use them.
  std::mutex mu;
  std::vector<GatewayRequest> seen;
  std::function<GatewayResponse(const GatewayRequest&)> respond;
  // When set, answers instead of `respond`, reading the request body as it likes.
  util::Task<GatewayResponse> (*serve)(GatewayRequest) = nullptr;

  // Takes the mutex itself, so it must not be called by code that already holds it.
  std::size_t count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

// Both parameters are taken by value: the coroutine frame then owns them, and they stay valid
// across suspension even if the caller's copies are gone. With `serve` set the request is recorded
// before the handler runs, otherwise after `respond` has built the answer. Either way it is in
// `seen` before the answer is returned to the server.
util::Task<GatewayResponse> record_and_answer(std::shared_ptr<HttpHandlerState> state,
                                              GatewayRequest request) {
  if (state->serve) {
    {
      // The enclosing block releases the lock before the co_await below. The coroutine may resume
      // on another thread, and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(state->mu);
      // A copy, since the request itself is moved into the handler next.
      state->seen.push_back(request);
    }
    util::Task<GatewayResponse> serving = state->serve(std::move(request));
    GatewayResponse served = co_await std::move(serving);
    co_return served;
  }
  GatewayResponse response;
  if (state->respond) {
    // Called without the lock held, so a slow callback does not block a test that is looking at
    // `seen`.
    response = state->respond(request);
  } else {
    response.headers.push_back({"content-type", "text/plain"});
    // Echoing the target lets a test tell which request an answer belongs to, and makes the body
    // length predictable: 14 characters plus the target.
    response.body = "you asked for " + request.target;
  }
  std::lock_guard lock(state->mu);
  state->seen.push_back(std::move(request));
  co_return response;
}

// Gives each test its own listener, runtime and handler state. start() may be called several times
// in one test, but there is only one `task_`, so a looping test finishes or aborts the previous
// connection before it opens the next.
class HttpConnection : public ::testing::Test {
 protected:
  // Some tests drop the client while the server is still writing. By default the resulting SIGPIPE
  // would kill the whole test process instead of showing up as a write error.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in `addr` is still 0, so the kernel picks a free one and tests running side by side
    // do not collide. The number is read back with getsockname below.
    ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener_.get(), 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }

  void TearDown() override {
    // Several tests end with their connection still open, so it is cancelled first. Joining then
    // makes sure the task has stopped before the fixture's members go away, and the 5s limit keeps
    // a stuck task from hanging the run.
    task_.abort();
    rt_.block_on(util::with_timeout(5s, task_.join()));
  }

  // Connects a client and serves the accepted end on the runtime.
  Client start(HttpConnectionOptions options = {}, int client_rcvbuf = 0) {
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Set before connect, because the receive window offered to the server follows from the buffer
    // size. A small one makes a server that sends to a client that does not read run out of room
    // quickly.
    if (client_rcvbuf > 0) {
      ::setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &client_rcvbuf, sizeof client_rcvbuf);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    // The kernel completes the handshake into the listen queue, so connect returns before accept4
    // has been called and one thread can do both in turn.
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const int accepted = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(accepted, 0);
    boost::asio::ip::tcp::socket socket(rt_.executor());
    // The asio socket owns the accepted descriptor from here on and closes it when it is closed or
    // destroyed.
    socket.assign(boost::asio::ip::tcp::v4(), accepted);
    // The handler holds its own reference to the state, so the state lives as long as the
    // connection may call it.
    RequestHandler handler = [state = state_](GatewayRequest request) {
      return record_and_answer(state, std::move(request));
    };
    task_ = util::spawn(rt_.executor(),
                        serve_http1_connection(std::move(socket), std::move(handler), options),
                        "http connection");
    return Client(std::move(client));
  }

  // The served connection's result once it has ended.
  std::optional<std::optional<std::string>> result(std::chrono::milliseconds limit = 3000ms) {
    // The result has three outcomes. None means the task did not end within the limit or ended
    // without a value; an empty inner optional means a clean end; a text is the reason the
    // connection was ended.
    auto joined = rt_.block_on(util::with_timeout(limit, task_.join()));
    if (!joined || !joined->has_value()) return std::nullopt;
    return **joined;
  }

  void expect_ended_cleanly() {
    auto served = result();
    ASSERT_TRUE(served);
    // The streamed operand is evaluated only when the check fails, which is exactly when there is
    // a text to dereference.
    EXPECT_FALSE(served->has_value()) << **served;
  }

  // Declared first and so destroyed last: the task handle and the handler state go away while the
  // runtime still exists.
  util::Runtime rt_{2};
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::shared_ptr<HttpHandlerState> state_ = std::make_shared<HttpHandlerState>();
  util::TaskHandle<std::optional<std::string>> task_;
};

TEST_F(HttpConnection, KeepAliveServesRequestsInOrderOnOneConnection) {
  Client client = start();
  client.send("GET /first?x=1 HTTP/1.1\r\nHost: a\r\nX-Mixed-Case: Value\r\n\r\n");
  std::optional<ParsedResponse> first = client.read_response();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "you asked for /first?x=1");
  // The exact count also shows that a kept HTTP/1.1 connection carries no "connection" header.
  ASSERT_EQ(first->headers.size(), 3u);
  EXPECT_EQ(first->headers[0], (std::pair<std::string, std::string>{"content-type", "text/plain"}));
  EXPECT_EQ(first->headers[1].first, "content-length");
  // "you asked for " is 14 characters and "/first?x=1" is 10, together 24.
  EXPECT_EQ(first->headers[1].second, "24");
  EXPECT_EQ(first->headers[2].first, "date");
  EXPECT_TRUE(std::regex_match(
      first->headers[2].second,
      std::regex(
          R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)")))
      << first->headers[2].second;

  // Two requests in one write: both answered, in order.
  client.send("GET /second HTTP/1.1\r\nHost: a\r\n\r\nHEAD /third HTTP/1.1\r\nHost: a\r\n\r\n");
  std::optional<ParsedResponse> second = client.read_response();
  // The flag matters: the HEAD answer declares a length but sends no body, and without it the read
  // would wait for 20 bytes that never come.
  std::optional<ParsedResponse> third = client.read_response(true);
  ASSERT_TRUE(second && third);
  EXPECT_EQ(second->body, "you asked for /second");
  EXPECT_EQ(third->header("content-length"), "20");

  ::shutdown(client.fd(), SHUT_WR);
  // The client has closed only its sending side, so it can still read. The server takes the end of
  // input between two requests as a proper finish and closes without sending anything more.
  EXPECT_EQ(client.read_until_close(), "");
  expect_ended_cleanly();

  std::lock_guard lock(state_->mu);
  ASSERT_EQ(state_->seen.size(), 3u);
  EXPECT_EQ(state_->seen[0].method, "GET");
  EXPECT_EQ(state_->seen[0].target, "/first?x=1");
  // The client sent the name as "X-Mixed-Case". The lower-case name finds it, and the value keeps
  // its capitals.
  EXPECT_EQ(*state_->seen[0].header("x-mixed-case"), "Value");
  EXPECT_EQ(state_->seen[2].method, "HEAD");
}

TEST_F(HttpConnection, Http2PrefaceInPiecesIsAnsweredAsHttp2) {
  Client client = start();
  // In two pieces: the decision waits for the whole preface while it still matches.
  client.send("PRI * HTTP/2.0\r\n");
  // Gives the first piece time to arrive on its own; sent back to back, the two could reach the
  // server as one.
  std::this_thread::sleep_for(50ms);
  client.send("\r\nSM\r\n\r\n");
  // The server's first frame is its SETTINGS (type 4) on stream 0, not an HTTP/1.1 answer.
  std::optional<std::string> frame = client.read_exact(9);
  ASSERT_TRUE(frame);
  // An HTTP/2 frame header is 9 bytes: three of length, then the type at index 3, the flags at
  // index 4 and the stream id in the last four.
  EXPECT_EQ((*frame)[3], '\x04');
  EXPECT_EQ(frame->substr(5), std::string(4, '\0'));
  // Only the preface was sent and no request, so the handler must not have run.
  EXPECT_EQ(state_->count(), 0u);
}

TEST_F(HttpConnection, ShortRequestsAreAnsweredWithoutWaitingForMoreBytes) {
  // Shorter than the HTTP/2 preface, and one that shares its first byte.
  for (std::string_view request : {"GET / HTTP/1.1\r\n\r\n", "PUT / HTTP/1.1\r\n\r\n"}) {
    SCOPED_TRACE(request);
    HttpConnectionOptions options;
    // Longer than the 2000ms the client waits below, so an answer that depended on this timeout
    // running out would come too late. The requests are 18 bytes and the preface is 24, so a
    // server that insisted on a full preface's worth of input would hang here.
    options.header_read_timeout = 10s;
    Client client = start(options);
    client.send(request);
    std::optional<ParsedResponse> response = client.read_response(false, 2000ms);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    // The connection is kept alive and would wait for another request; it is ended before start()
    // replaces the handle.
    task_.abort();
  }
}

TEST_F(HttpConnection, SilentSlowAndIdleClientsAreClosedAfterTheHeaderTimeout) {
  struct Case {
    const char* name;
    std::string before;  // a complete exchange first, for the idle kept-alive case
    std::string partial;
  };
  const std::vector<Case> cases = {
      {"silent", "", ""},
      {"partial header", "", "GET / HTTP/1.1\r\nHost: x\r\n"},
      {"idle after one request", "GET / HTTP/1.1\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnectionOptions options;
    options.header_read_timeout = 200ms;
    Client client = start(options);
    if (!c.before.empty()) {
      client.send(c.before);
      // This exchange must be finished before the clock starts, so that what is measured is the
      // idle time after it.
      ASSERT_TRUE(client.read_response());
    }
    if (!c.partial.empty()) client.send(c.partial);
    const auto started = std::chrono::steady_clock::now();
    // An empty result means the connection was closed without an error answer, even when half a
    // header had arrived.
    EXPECT_EQ(client.read_until_close(3000ms), "");
    const auto waited = std::chrono::steady_clock::now() - started;
    // The server's timer may have started slightly before `started` was taken, so the lower bound
    // sits below the 200ms limit. The upper bound stays well under the 3000ms read limit.
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, 2000ms);
    auto served = result();
    ASSERT_TRUE(served);
    // A header timeout is reported as a reason, even for a kept-alive connection that had already
    // served a request.
    EXPECT_TRUE(served->has_value());
  }
}

TEST_F(HttpConnection, MalformedAndOversizedHeadersCloseTheConnection) {
  // The first header is complete but four times the limit. The second never ends, so the limit has
  // to act on what has arrived without waiting for the blank line. The last request declares two
  // different lengths, which leaves the end of its body undecidable.
  const std::vector<std::string> requests = {
      "GET / HTTP/1.1\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n",
      "GET / HTTP/1.1\r\nX-Big: " + std::string(8 * 1024, 'a'),
      "this is not http\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request.substr(0, 40));
    HttpConnectionOptions options;
    options.header_limit = 1024;
    Client client = start(options);
    client.send(request);
    std::optional<std::string> rest = client.read_until_close();
    ASSERT_TRUE(rest);
    // Either an error answer or a bare close is accepted; what must not happen is a 200.
    EXPECT_FALSE(rest->starts_with("HTTP/1.1 200"));
    auto served = result();
    ASSERT_TRUE(served);
    EXPECT_TRUE(served->has_value());
  }
  // Checked once after the loop, so it covers the four requests together: none may reach the
  // handler.
  EXPECT_EQ(state_->count(), 0u);
}

// HTTP/1.1 stays open unless the client says close, and HTTP/1.0 closes unless it says keep-alive,
// which the answer then confirms. The header is a list matched in any letter case, so "Upgrade,
// Close" closes too.
TEST_F(HttpConnection, PersistenceFollowsVersionAndConnectionHeader) {
  struct Case {
    std::string request;
    bool kept;
    std::optional<std::string> connection_header;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\n\r\n", true, std::nullopt},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false, "close"},
      {"GET / HTTP/1.1\r\nConnection: Upgrade, Close\r\n\r\n", false, "close"},
      {"GET / HTTP/1.0\r\n\r\n", false, "close"},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, "keep-alive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Client client = start();
    client.send(c.request);
    // The reader accepts only an HTTP/1.1 status line, so the answers to the HTTP/1.0 requests
    // must carry that version as well.
    std::optional<ParsedResponse> response = client.read_response();
    ASSERT_TRUE(response);
    // An expected value of none means the header has to be absent, not empty.
    EXPECT_EQ(response->header("connection"), c.connection_header);
    if (c.kept) {
      // Staying open is proved by a second answer on the same connection, not just by the header.
      client.send(c.request);
      EXPECT_TRUE(client.read_response());
      task_.abort();
    } else {
      EXPECT_EQ(client.read_until_close(), "");
      expect_ended_cleanly();
    }
  }
}

// The handler leaves these bodies unread, so the server must get past them before the next
// request. Up to the limit it reads and drops the bytes; beyond it, it still answers but announces
// the close and ends the connection.
TEST_F(HttpConnection, SmallBodiesAreDroppedLargeOnesAnsweredThenClosed) {
  struct Case {
    const char* name;
    std::string request;
    bool kept;
  };
  const std::string big(200, 'b');
  const std::vector<Case> cases = {
      {"small", "POST /a HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789", true},
      {"small chunked",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true},
      {"declared too large", "POST /a HTTP/1.1\r\nContent-Length: 200\r\n\r\n" + big, false},
      {"chunked too large",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nc8\r\n" + big + "\r\n0\r\n\r\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnectionOptions options;
    // The dropped bodies hold 10 and 5 bytes. The others hold 200, once declared by content-length
    // and once as a single chunk of size c8, which is hexadecimal 200.
    options.body_discard_limit = 100;
    Client client = start(options);
    client.send(c.request);
    std::optional<ParsedResponse> response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "you asked for /a");
    if (c.kept) {
      EXPECT_FALSE(response->header("connection"));
      // The dropped body was not taken for the next request.
      client.send("GET /next HTTP/1.1\r\n\r\n");
      std::optional<ParsedResponse> next = client.read_response();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "you asked for /next");
      task_.abort();
    } else {
      EXPECT_EQ(response->header("connection"), "close");
      EXPECT_EQ(client.read_until_close(), "");
    }
  }
}

// Of the handler's five headers only x-b and x-a survive, in that order, followed by the server's
// own date. Its content-length and connection fields are dropped because the server decides
// framing and persistence, and x-bad is dropped whole because its line break would start a new
// header field.
TEST_F(HttpConnection, HandlerHeadersKeepTheirOrderAndFramingIsTheServers) {
  state_->respond = [](const GatewayRequest&) {
    GatewayResponse response;
    response.status = 204;
    response.headers = {{"x-b", "2"},
                        {"content-length", "999"},
                        {"x-a", "1"},
                        {"x-bad", "evil\r\nx-injected: 1"},
                        {"connection", "close"}};
    response.body = "not sent";
    return response;
  };
  Client client = start();
  client.send("GET / HTTP/1.1\r\n\r\n");
  std::optional<ParsedResponse> response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 204);
  ASSERT_EQ(response->headers.size(), 3u);
  EXPECT_EQ(response->headers[0].first, "x-b");
  EXPECT_EQ(response->headers[1].first, "x-a");
  EXPECT_EQ(response->headers[2].first, "date");
  // Still open: the handler's "connection: close" is not the server's decision.
  client.send("GET / HTTP/1.1\r\n\r\n");
  // This also shows that the 204 carried no body: the text "not sent" would otherwise stand in
  // front of this status line and the read would fail.
  EXPECT_TRUE(client.read_response());
}

// ---- file bodies ----

std::string http_pattern(std::size_t size) {
  std::string data(size, '\0');
  // i * 7 alone repeats after 256 bytes, which would make 4096-byte pages identical. Adding i /
  // 4096 shifts each page against its neighbour: byte 0 is 0, while byte 4096 is 1. Data read from
  // the page next door therefore does not match.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  return data;
}

UniqueFd http_open_file(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

struct HttpPacing {
  // Guards `steps` only. `on_step` is set by the test before the request is sent.
  std::mutex mu;
  std::vector<std::uint64_t> steps;
  std::function<void(std::size_t)> on_step;  // with the step's index
};

// Stands in for a rate limiter that never delays. The server awaits it with a step's size before
// it reads and sends that step, which the shrinking-file test depends on.
util::Task<void> http_record_pace(std::shared_ptr<HttpPacing> pacing, std::uint64_t step) {
  std::size_t index = 0;
  {
    std::lock_guard lock(pacing->mu);
    index = pacing->steps.size();
    pacing->steps.push_back(step);
  }
  // Runs after the lock is released, so the callback may lock `mu` itself. Because it finishes
  // before the task does, whatever it changes is in place when the server goes on with the step.
  if (pacing->on_step) pacing->on_step(index);
  co_return;
}

std::function<util::Task<void>(std::uint64_t)> pace_into(std::shared_ptr<HttpPacing> pacing) {
  // The lambda and the task it starts each hold their own reference, so the record outlives the
  // file body that carries the pacer.
  return [pacing](std::uint64_t step) { return http_record_pace(pacing, step); };
}

TEST_F(HttpConnection, FileBodyStreamsTheExactRangeInPacedSteps) {
  TempDir dir;
  const std::uint64_t offset = 100;
  const std::uint64_t length = 3 * 1024 * 1024 + 512 * 1024;
  // The 100 bytes before the range and the 50 after it would show up if the server started at the
  // wrong offset or read on to the end of the file.
  const std::string data = http_pattern(offset + length + 50);
  testing::write_text(dir / "model.bin", data);

  auto pacing = std::make_shared<HttpPacing>();
  // A token whose lifetime can be observed. It moves from here into the callback and on into the
  // file body, so `held` expires when the body is let go.
  auto hold = std::make_shared<int>(1);
  std::weak_ptr<int> held = hold;
  // The lambda is mutable because it gives its token away on the "/file" request. If it kept a
  // reference, the token would live as long as the handler and the release check below could not
  // succeed.
  state_->respond = [&, hold = std::move(hold)](const GatewayRequest& request) mutable {
    GatewayResponse response;
    if (request.target != "/file") return response;
    response.headers.push_back({"accept-ranges", "bytes"});
    response.file = FileBody{http_open_file(dir / "model.bin"), offset, length, pace_into(pacing),
                             std::move(hold)};
    return response;
  };
  Client client = start();
  client.send("GET /file HTTP/1.1\r\n\r\n");
  std::optional<ParsedResponse> response = client.read_response(false, 10000ms);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->header("content-length"), std::to_string(length));
  EXPECT_EQ(response->body.size(), length);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 3.5 MiB strings on a mismatch.
  EXPECT_TRUE(response->body == data.substr(offset, length));
  {
    std::lock_guard lock(pacing->mu);
    // 3.5 MiB goes out as three steps of 1 MiB and a last one of 524288 bytes; the pacer is told
    // the real size of the short step, not a full one.
    EXPECT_EQ(pacing->steps, (std::vector<std::uint64_t>{1048576, 1048576, 1048576, 524288}));
  }
  // Released with the body, while the connection stays open for the next request.
  EXPECT_TRUE(testing::eventually([&] { return held.expired(); }, 2000ms));
  client.send("GET /other HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(client.read_response());
}

// A file takes precedence over `body`, so the HEAD answer declares the 8 bytes of the file range
// and not the 7 of "ignored". The GET drops the file, and the text is sent instead.
TEST_F(HttpConnection, HeadOfAFileBodySendsOnlyTheHead) {
  TempDir dir;
  testing::write_text(dir / "f", "0123456789");
  auto pacing = std::make_shared<HttpPacing>();
  state_->respond = [&](const GatewayRequest& request) {
    GatewayResponse response;
    response.body = "ignored";
    response.file = FileBody{http_open_file(dir / "f"), 2, 8, pace_into(pacing), nullptr};
    if (request.method == "GET") response.file.reset();
    return response;
  };
  Client client = start();
  client.send("HEAD /f HTTP/1.1\r\n\r\nGET /g HTTP/1.1\r\n\r\n");
  std::optional<ParsedResponse> head = client.read_response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("content-length"), "8");
  // The very next bytes are the second answer: the HEAD answer carried no body.
  std::optional<ParsedResponse> get = client.read_response();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "ignored");
  std::lock_guard lock(pacing->mu);
  // Nothing was paced, since HEAD sends no file content.
  EXPECT_TRUE(pacing->steps.empty());
}

TEST_F(HttpConnection, FileThatShrinksMidBodyEndsTheConnectionEarly) {
  TempDir dir;
  const std::uint64_t length = 3 * 1024 * 1024;
  const std::string data = http_pattern(length);
  testing::write_text(dir / "model.bin", data);
  // One full step plus 4096 bytes, 1052672 in all, so the file runs out inside the second step.
  const std::uint64_t kept = 1024 * 1024 + 4096;

  auto pacing = std::make_shared<HttpPacing>();
  pacing->on_step = [&](std::size_t index) {
    // Index 1 is the second step. The file is cut before that step is read, when the head
    // promising 3145728 bytes has long been sent.
    if (index == 1) std::filesystem::resize_file(dir / "model.bin", kept);
  };
  auto hold = std::make_shared<int>(1);
  std::weak_ptr<int> held = hold;
  state_->respond = [&, hold = std::move(hold)](const GatewayRequest&) mutable {
    GatewayResponse response;
    response.file =
        FileBody{http_open_file(dir / "model.bin"), 0, length, pace_into(pacing), std::move(hold)};
    return response;
  };
  Client client = start();
  client.send("GET /file HTTP/1.1\r\n\r\n");
  // The raw stream is read instead of a parsed response, because the declared length never arrives
  // in full.
  std::optional<std::string> received = client.read_until_close(10000ms);
  ASSERT_TRUE(received);
  const std::size_t body_start = received->find("\r\n\r\n") + 4;
  EXPECT_NE(received->find("content-length: 3145728\r\n"), std::string::npos);
  // What was still in the file is delivered. The missing rest is not padded; the client recognises
  // the short body by the content-length it was promised.
  EXPECT_EQ(received->size() - body_start, kept);
  EXPECT_TRUE(received->substr(body_start) == data.substr(0, kept));
  auto served = result();
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->has_value());
  // The task has ended by now, so the file body must already be gone and no waiting is needed.
  EXPECT_TRUE(held.expired());
}

TEST_F(HttpConnection, ClientThatStopsReadingIsCutOff) {
  TempDir dir;
  const std::uint64_t length = 256ull * 1024 * 1024;
  {
    UniqueFd fd(::open((dir / "sparse.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    // Extending an empty file leaves a hole, so 256 MiB costs almost no disk space. The size only
    // has to exceed by far what the socket buffers on both ends can absorb.
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(length)), 0);
  }
  auto hold = std::make_shared<int>(1);
  std::weak_ptr<int> held = hold;
  state_->respond = [&, hold = std::move(hold)](const GatewayRequest&) mutable {
    GatewayResponse response;
    // The empty function means no pacing, so the client's full window is the only thing that can
    // hold the server up.
    response.file = FileBody{http_open_file(dir / "sparse.bin"), 0, length, {}, std::move(hold)};
    return response;
  };
  HttpConnectionOptions options;
  options.send_stall_timeout = 300ms;
  Client client = start(options, 4096);
  client.send("GET /file HTTP/1.1\r\n\r\n");
  // The client stays open but never reads, so only the stall timeout can end the task within this
  // limit.
  auto served = result(5000ms);
  ASSERT_TRUE(served);
  ASSERT_TRUE(served->has_value());
  EXPECT_NE((*served)->find("no data"), std::string::npos) << **served;
  EXPECT_TRUE(held.expired());
}

TEST_F(HttpConnection, AbortClosesTheSocketPromptly) {
  HttpConnectionOptions options;
  // Far longer than the test waits, so the header timeout cannot be what closes the connection.
  options.header_read_timeout = 30s;
  Client client = start(options);
  client.send("GET / HTTP/1.1\r\n");
  // Lets the server take in the partial request, so that the abort hits it while it waits for the
  // rest of the header.
  std::this_thread::sleep_for(50ms);
  task_.abort();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(client.read_until_close(2000ms), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms);
}

// ---- streamed answers ----

using test::fail;
using test::pause;
using test::piece;
using test::Piece;
using test::ScriptedStream;
using test::StreamScript;

// Each case twice: with a stream that never says its pieces are at hand (the server watches the
// client while it waits for them), and with one that says so (the server sends them at once, the
// first together with the head).
template <class Case>
std::vector<std::pair<Case, bool>> cases_with_and_without_at_hand(const std::vector<Case>& cases) {
  std::vector<std::pair<Case, bool>> out;
  for (const bool at_hand : {false, true}) {
    for (const Case& c : cases) out.emplace_back(c, at_hand);
  }
  return out;
}

// "/stream" answers with the script (and `status`); anything else with a short fixed body.
std::function<GatewayResponse(const GatewayRequest&)> http_stream_at(
    std::shared_ptr<StreamScript> script, unsigned status = 200) {
  return [script, status](const GatewayRequest& request) {
    GatewayResponse response;
    if (request.target != "/stream") {
      response.body = "you asked for " + request.target;
      return response;
    }
    response.status = status;
    response.headers.push_back({"content-type", "text/event-stream"});
    // Requests share one script, but each "/stream" request gets a new stream object over it.
    response.stream = std::make_unique<ScriptedStream>(script);
    return response;
  };
}

// A known length is declared and the bytes go out raw. Without one, HTTP/1.1 uses chunks, while
// HTTP/1.0, which has none, ends the body by closing. HEAD, 204 and 304 send no body, and for 304
// even the known length of 11 is left out.
TEST_F(HttpConnection, StreamFramingFollowsTheDeclaredLengthTheVersionAndTheMethod) {
  struct Case {
    const char* name;
    std::string request;
    std::optional<std::uint64_t> length;
    unsigned status;
    std::optional<std::string> content_length;
    std::optional<std::string> transfer_encoding;
    std::string body;  // the raw bytes after the head
    bool kept;
    bool stream_read;
  };
  const std::string get11 = "GET /stream HTTP/1.1\r\n\r\n";
  const std::vector<Case> cases = {
      // The empty piece leaves no trace: a zero-size chunk would end the body early.
      {"chunked", get11, std::nullopt, 200, std::nullopt, "chunked",
       "5\r\nhello\r\n6\r\nworld!\r\n0\r\n\r\n", true, true},
      {"known length", get11, 11, 200, "11", std::nullopt, "helloworld!", true, true},
      {"http/1.0 until close", "GET /stream HTTP/1.0\r\n\r\n", std::nullopt, 200, std::nullopt,
       std::nullopt, "helloworld!", false, true},
      {"head", "HEAD /stream HTTP/1.1\r\n\r\n", 11, 200, "11", std::nullopt, "", true, false},
      {"no content", get11, std::nullopt, 204, std::nullopt, std::nullopt, "", true, false},
      {"not modified", get11, 11, 304, std::nullopt, std::nullopt, "", true, false},
  };
  for (const auto& [c, at_hand] : cases_with_and_without_at_hand(cases)) {
    SCOPED_TRACE(std::string(c.name) + (at_hand ? ", pieces at hand" : ""));
    auto script = std::make_shared<StreamScript>();
    script->steps = {piece("hello"), piece(""), piece("world!")};
    script->length = c.length;
    script->tells_at_hand = at_hand;
    state_->respond = http_stream_at(script, c.status);
    Client client = start();
    client.send(c.request);
    std::optional<ParsedResponse> head = client.read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, static_cast<int>(c.status));
    EXPECT_EQ(head->header("content-length"), c.content_length);
    EXPECT_EQ(head->header("transfer-encoding"), c.transfer_encoding);
    if (c.kept) {
      // For the bodiless cases this asks for 0 bytes and passes at once; the request that follows
      // proves that no body was sent.
      EXPECT_EQ(client.read_exact(c.body.size()), c.body);
      // The next answer starts right after: nothing more of the stream was sent.
      client.send("GET /next HTTP/1.1\r\n\r\n");
      std::optional<ParsedResponse> next = client.read_response();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "you asked for /next");
      task_.abort();
    } else {
      EXPECT_EQ(head->header("connection"), "close");
      EXPECT_EQ(client.read_until_close(), c.body);
      expect_ended_cleanly();
    }
    // The server may let go of the stream shortly after the client has its last byte, so the flag
    // is polled instead of read once.
    EXPECT_TRUE(testing::eventually([&] { return script->destroyed.load(); }, 2000ms));
    // When no body is to be sent the stream is dropped without being asked for a single piece.
    EXPECT_EQ(script->asked.load() > 0, c.stream_read);
  }
}

TEST_F(HttpConnection, StreamPiecesLeaveAsSoonAsTheyAreProduced) {
  for (const bool at_hand : {false, true}) {
    SCOPED_TRACE(at_hand ? "pieces at hand" : "pieces awaited");
    auto script = std::make_shared<StreamScript>();
    script->steps = {piece("first"), pause(), piece("second")};
    script->tells_at_hand = at_hand;
    state_->respond = http_stream_at(script);
    Client client = start();
    client.send("GET /stream HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(client.read_head());
    // Arrives while the stream still holds back its next piece.
    EXPECT_EQ(client.read_exact(10), "5\r\nfirst\r\n");
    EXPECT_TRUE(testing::eventually([&] { return script->paused.load(); }, 1000ms));
    script->release.notify_one();
    // The second chunk takes 11 bytes and the end marker "0\r\n\r\n" another 5.
    EXPECT_EQ(client.read_exact(16), "6\r\nsecond\r\n0\r\n\r\n");
    task_.abort();
  }
}

// The client must be able to tell a broken body from a finished one. A chunked body lacks its
// final zero chunk and a declared one falls short of its length, so a plain close is enough there.
// An HTTP/1.0 body ends with the close itself, so only a reset can signal the failure.
TEST_F(HttpConnection, BrokenStreamsCutTheConnectionWithoutAProperEnd) {
  struct Case {
    const char* name;
    std::string request;
    std::vector<StreamScript::Step> steps;
    std::optional<std::uint64_t> length;
    std::optional<std::string> received;  // none: the connection is reset
    std::string failure;
  };
  const std::string get11 = "GET /stream HTTP/1.1\r\n\r\n";
  // In the overrun case "he" fits within 4 bytes but "llo" would make 5. That piece is held back
  // entirely, not cut to fit, so the client gets just "he".
  const std::vector<Case> cases = {
      {"chunked stream fails",
       get11,
       {piece("hello"), fail("engine went away")},
       std::nullopt,
       "5\r\nhello\r\n",
       "engine went away"},
      {"ends short of its length", get11, {piece("hello")}, 10, "hello", "ended after 5 of 10"},
      {"runs over its length", get11, {piece("he"), piece("llo")}, 4, "he", "ran over"},
      // Closing would look like the proper end of a body delimited by the close.
      {"http/1.0 stream fails",
       "GET /stream HTTP/1.0\r\n\r\n",
       {fail("engine went away")},
       std::nullopt,
       std::nullopt,
       "engine went away"},
  };
  for (const auto& [c, at_hand] : cases_with_and_without_at_hand(cases)) {
    SCOPED_TRACE(std::string(c.name) + (at_hand ? ", pieces at hand" : ""));
    auto script = std::make_shared<StreamScript>();
    script->steps = c.steps;
    script->length = c.length;
    script->tells_at_hand = at_hand;
    state_->respond = http_stream_at(script);
    Client client = start();
    client.send(c.request);
    std::optional<ParsedResponse> head = client.read_head();
    // Read before the head is judged, because a reset may overtake the head. The reset case
    // therefore checks only the reset itself.
    std::optional<std::string> rest = client.read_until_close();
    if (c.received) {
      ASSERT_TRUE(head);
      EXPECT_EQ(rest, c.received);
      EXPECT_FALSE(client.was_reset());
    } else {
      EXPECT_TRUE(client.was_reset());
    }
    auto served = result();
    ASSERT_TRUE(served && served->has_value());
    EXPECT_NE((*served)->find(c.failure), std::string::npos) << **served;
    EXPECT_TRUE(script->destroyed.load());
  }
}

TEST_F(HttpConnection, ClientLeavingWhileTheStreamWaitsDropsTheStream) {
  auto script = std::make_shared<StreamScript>();
  // The script ends at the pause and the test never releases it, so the client's departure is all
  // that can end the wait.
  script->steps = {piece("first"), pause()};
  state_->respond = http_stream_at(script);
  Client client = start();
  client.send("GET /stream HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(client.read_head());
  ASSERT_EQ(client.read_exact(10), "5\r\nfirst\r\n");
  ASSERT_TRUE(testing::eventually([&] { return script->paused.load(); }, 2000ms));
  client.close();
  // The stream must go although it is still waiting for its next piece, so the server has to be
  // watching the socket during that wait.
  EXPECT_TRUE(testing::eventually([&] { return script->destroyed.load(); }, 1000ms));
  auto served = result();
  ASSERT_TRUE(served && served->has_value());
  EXPECT_NE((*served)->find("client closed"), std::string::npos) << **served;
}

// Pieces of 1 MiB without end.
class HttpEndlessStream final : public StreamBody {
 public:
  explicit HttpEndlessStream(std::shared_ptr<std::atomic<bool>> destroyed)
      : destroyed_(std::move(destroyed)) {}
  // The flag lives outside the stream, so the test can still read it after the object is gone.
  ~HttpEndlessStream() override { *destroyed_ = true; }
  std::optional<std::uint64_t> length() const override { return std::nullopt; }
  // Hands out a view, not a copy, so the bytes must outlive the call; that is why they sit in a
  // member and not in a local.
  util::Task<Piece> next() override { co_return std::string_view(piece_); }

 private:
  std::shared_ptr<std::atomic<bool>> destroyed_;
  std::string piece_ = std::string(1024 * 1024, 's');
};

TEST_F(HttpConnection, ClientThatStopsReadingAStreamIsCutOffForStalling) {
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  state_->respond = [destroyed](const GatewayRequest&) {
    GatewayResponse response;
    response.stream = std::make_unique<HttpEndlessStream>(destroyed);
    return response;
  };
  HttpConnectionOptions options;
  options.send_stall_timeout = 300ms;
  Client client = start(options, 4096);
  client.send("GET /stream HTTP/1.1\r\n\r\n");
  auto served = result(5000ms);
  ASSERT_TRUE(served && served->has_value());
  // The stall limit also cancels the watch on the client; that is not the client leaving.
  EXPECT_NE((*served)->find("no data"), std::string::npos) << **served;
  EXPECT_TRUE(destroyed->load());
}

TEST_F(HttpConnection, RequestPipelinedDuringAStreamIsAnsweredAfterIt) {
  auto script = std::make_shared<StreamScript>();
  script->steps = {piece("a"), pause(), piece("b")};
  state_->respond = http_stream_at(script);
  Client client = start();
  client.send("GET /stream HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(client.read_head());
  ASSERT_EQ(client.read_exact(6), "1\r\na\r\n");
  client.send("GET /next HTTP/1.1\r\n\r\n");
  // Gives the server time to notice the early bytes. Input during a stream must not be mistaken
  // for the client leaving, so the stream has to be alive still.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(script->destroyed.load());
  script->release.notify_one();
  // The chunk "1\r\nb\r\n" takes 6 bytes and the end marker 5. The stream is completed before the
  // pipelined request gets its answer.
  EXPECT_EQ(client.read_exact(11), "1\r\nb\r\n0\r\n\r\n");
  std::optional<ParsedResponse> next = client.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "you asked for /next");
}

// ---- request bodies read by the handler ----

// "/echo" answers "<declared length or none>|<body>" or "error=<why>"; "/partial" reads at least
// 100 bytes and answers how many it read; anything else answers without reading.
util::Task<GatewayResponse> body_handler(GatewayRequest request) {
  GatewayResponse response;
  if (request.target == "/echo" || request.target == "/partial") {
    const std::optional<std::uint64_t> declared = request.body->declared_length();
    std::string body;
    for (;;) {
      // Tested before each read, so "/partial" stops as soon as it has 100 bytes and leaves the
      // rest of the body to the server.
      if (request.target == "/partial" && body.size() >= 100) break;
      util::Task<Piece> reading = request.body->next();
      Piece got = co_await std::move(reading);
      // A read has three outcomes: an error, a piece, or an empty optional at the end of the body.
      // The error has to be checked before the piece is looked at.
      if (!got) {
        response.body = "error=" + got.error();
        co_return response;
      }
      if (!*got) break;
      // A non-fatal check, because a fatal ASSERT contains a plain return, which a coroutine does
      // not allow.
      EXPECT_FALSE((*got)->empty());
      body.append(**got);
    }
    if (request.target == "/partial") {
      response.body = "read=" + std::to_string(body.size());
    } else {
      response.body = (declared ? std::to_string(*declared) : std::string("none")) + "|" + body;
    }
    co_return response;
  }
  response.body = "refused " + request.target;
  co_return response;
}

TEST_F(HttpConnection, HandlerReadsTheBodyAsItArrives) {
  struct Case {
    const char* name;
    std::string first;
    std::string later;  // sent once the handler waits for it
    std::string answer;
  };
  // The chunked case carries the extension ";x=1" after its chunk size, which must be ignored and
  // must not show up in the body. The GET has a body object as well, one that declares no length
  // and ends at once.
  const std::vector<Case> cases = {
      {"content-length", "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\n01234", "56789",
       "10|0123456789"},
      {"chunked", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       "6;x=1\r\n world\r\n0\r\n\r\n", "none|hello world"},
      {"no body", "GET /echo HTTP/1.1\r\n\r\n", "", "none|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_->serve = body_handler;
    Client client = start();
    client.send(c.first);
    // Lets the handler use up the first part and start waiting, so the later part arrives in the
    // middle of a read.
    std::this_thread::sleep_for(50ms);
    if (!c.later.empty()) client.send(c.later);
    std::optional<ParsedResponse> response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, c.answer);
    // A body read to its end leaves the connection reusable, so no close is announced; the request
    // below confirms it.
    EXPECT_FALSE(response->header("connection"));
    client.send("GET /after HTTP/1.1\r\n\r\n");
    std::optional<ParsedResponse> after = client.read_response();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "refused /after");
    task_.abort();
  }
}

TEST_F(HttpConnection, BodyReadFailuresReachTheHandlerAndEndTheConnection) {
  struct Case {
    const char* name;
    std::string request;
    bool half_close;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"stalled", "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123", false,
       "error=request body read timed out"},
      {"client ended", "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123", true,
       "error=connection closed inside a request body"},
      {"bad chunk", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       "error=malformed request: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_->serve = body_handler;
    HttpConnectionOptions options;
    // The same timeout also limits the wait for body bytes, so the stalled upload fails after
    // 300ms.
    options.header_read_timeout = 300ms;
    Client client = start(options);
    client.send(c.request);
    // Only the sending side is closed, so the client can still receive the answer that describes
    // its cut-off body.
    if (c.half_close) ::shutdown(client.fd(), SHUT_WR);
    std::optional<ParsedResponse> response = client.read_response();
    ASSERT_TRUE(response);
    // Only the start is compared, because the text for the malformed chunk goes on after the
    // colon.
    EXPECT_TRUE(response->body.starts_with(c.error)) << response->body;
    EXPECT_EQ(response->header("connection"), "close");
    EXPECT_EQ(client.read_until_close(), "");
    client.close();
    auto served = result();
    ASSERT_TRUE(served && served->has_value());
    // The connection ends with the same reason that the handler was given for its failed read.
    EXPECT_EQ("error=" + **served, response->body);
  }
}

TEST_F(HttpConnection, TheRestOfAPartlyReadBodyIsDroppedWhenSmall) {
  struct Case {
    const char* name;
    std::string first;  // the head and 100 bytes of body
    std::string later;
    bool kept;
  };
  const std::string hundred(100, 'x');
  const std::vector<Case> cases = {
      {"small rest", "POST /partial HTTP/1.1\r\nContent-Length: 150\r\n\r\n" + hundred,
       std::string(50, 'y'), true},
      {"large rest", "POST /partial HTTP/1.1\r\nContent-Length: 400\r\n\r\n" + hundred,
       std::string(300, 'y'), false},
      {"small chunked rest",
       "POST /partial HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" + hundred + "\r\n",
       "32\r\n" + std::string(50, 'y') + "\r\n0\r\n\r\n", true},
      {"large chunked rest",
       "POST /partial HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" + hundred + "\r\n",
       "c8\r\n" + std::string(200, 'y') + "\r\n0\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_->serve = body_handler;
    HttpConnectionOptions options;
    // The limit applies to what the handler left unread, not to the whole body. 150 bytes less the
    // 100 read leave 50, which are dropped, while 400 leave 300, which end the connection. In the
    // chunked cases the sizes are hexadecimal: 64 is the 100 bytes read, 32 leaves 50 and c8
    // leaves 200.
    options.body_discard_limit = 100;
    Client client = start(options);
    client.send(c.first);
    // Keeps the two parts apart. If they arrived together the handler could receive more than 100
    // bytes in one piece, and the answer would no longer be "read=100".
    std::this_thread::sleep_for(50ms);
    client.send(c.later);
    std::optional<ParsedResponse> response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "read=100");
    if (c.kept) {
      EXPECT_FALSE(response->header("connection"));
      client.send("GET /next HTTP/1.1\r\n\r\n");
      std::optional<ParsedResponse> next = client.read_response();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "refused /next");
      task_.abort();
    } else {
      EXPECT_EQ(response->header("connection"), "close");
      EXPECT_EQ(client.read_until_close(), "");
      client.close();
      // Closing over a large unread rest is a normal decision of the server, so it is not reported
      // as a failure the way a broken body read is.
      expect_ended_cleanly();
    }
  }
}

TEST_F(HttpConnection, ClientExpectingContinueIsToldToSendOnlyWhenTheHandlerReads) {
  state_->serve = body_handler;
  Client client = start();
  client.send("POST /echo HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // The interim 100 is a head alone and comes before the real answer, so it is read separately. It
  // appears only because "/echo" asks for the body.
  std::optional<ParsedResponse> go_ahead = client.read_head();
  ASSERT_TRUE(go_ahead);
  EXPECT_EQ(go_ahead->status, 100);
  client.send("hello");
  std::optional<ParsedResponse> answer = client.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "5|hello");

  // A refusal never asks for the body; the client may never send it, so the connection ends.
  client.send("POST /refuse HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // The first thing to arrive must be the final 200; a 100 sent ahead of it would be read here
  // instead and fail the status check.
  std::optional<ParsedResponse> refused = client.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 200);
  EXPECT_EQ(refused->body, "refused /refuse");
  EXPECT_EQ(refused->header("connection"), "close");
}

}  // namespace
}  // namespace velmora::gateway

#include "util/curl.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fakes/echo_http.hpp"
#include "fakes/scripted_http.hpp"
#include "support/nginx_peer.hpp"
#include "support/test_support.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace velmora::util {
namespace {

using namespace std::chrono_literals;
using testing::NginxPeer;

// A task that ends (a session's, aborted at its end) takes its transfer with it at once, although
// the request itself would wait a minute.
TEST(HttpRequest, AnAbortedTaskStopsItsTransfer) {
  testing::EchoHttp echo;
  echo.hold = true;
  Runtime rt(2, 2);
  HttpRequest request;
  request.url = echo.url("/never");
  request.timeout = 60s;
  auto handle = spawn(rt.executor(), http_request(std::move(request)), "request");
  ASSERT_TRUE(testing::eventually([&] { return echo.requests().size() == 1; }));
  const auto aborted = std::chrono::steady_clock::now();
  handle.abort();
  auto joined = rt.block_on(handle.join());
  ASSERT_FALSE(joined);
  EXPECT_FALSE(joined.error().is_panic());
  EXPECT_TRUE(testing::eventually([&] { return echo.open_connections() == 0; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - aborted, 5s);
}

// A header that would split the request (CR, LF, NUL) or a name that is not a token is refused,
// and the request then fails before it reaches the network, streamed or not.
TEST(HttpRequest, AnInvalidHeaderFailsTheRequestWithoutAConnection) {
  struct Case {
    std::string name;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"X-Grant", "a\r\nInjected: yes"},
      {"X-Grant", "a\nb"},
      {"X-Grant", std::string("a\0b", 3)},
      {"X-Grant", "a\rb"},
      {"Bad Name", "v"},
      {"", "v"},
      {"Bad:Name", "v"},
      {"X\nName", "v"},
  };
  testing::EchoHttp echo;
  Runtime rt(2, 2);
  auto client = HttpClient::create();
  ASSERT_TRUE(client) << client.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.name) + " " + ::testing::PrintToString(c.value));
    HttpRequest request;
    request.url = echo.url("/h");
    set_request_header(request, "Accept", "*/*");
    set_request_header(request, c.name, c.value);
    ASSERT_EQ(request.invalid, "invalid HTTP header " + c.name);
    ASSERT_EQ(request.headers.size(), 1u);

    auto sent = rt.block_on(http_request(request));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, HttpError::Kind::kTransport);
    EXPECT_EQ(sent.error().message, *request.invalid);

    auto opened = rt.block_on(open_http_stream(*client, request));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, HttpError::Kind::kTransport);
    EXPECT_EQ(opened.error().message, *request.invalid);
  }
  EXPECT_TRUE(echo.requests().empty());
}

// ---- streams ------------------------------------------------------------------------------------

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Drained {
  std::string body;
  std::size_t blocks = 0;
  bool oversized_or_empty_block = false;
  std::optional<HttpError> error;
};

// Reads the stream to its end, waiting `pause` before each block after the first.
Task<Drained> drain(HttpStream& stream, std::chrono::milliseconds pause = 0ms) {
  Drained out;
  for (;;) {
    if (out.blocks > 0 && pause > 0ms) co_await sleep_for(pause);
    auto next = co_await stream.next();
    if (!next) {
      out.error = next.error();
      co_return out;
    }
    if (!*next) co_return out;
    const HttpBlock& block = **next;
    if (block->empty() || block->size() > HttpStream::kBlockSize) {
      out.oversized_or_empty_block = true;
    }
    out.body += *block;
    ++out.blocks;
  }
}

HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

// The connection number nginx logged for the last request of `uri` (ranges.log).
std::optional<std::string> connection_of(const NginxPeer& nginx, const std::string& uri) {
  std::optional<std::string> found;
  std::istringstream log(file_text(nginx.dir() / "ranges.log"));
  for (std::string line; std::getline(log, line);) {
    std::istringstream fields(line);
    std::string connection, number, logged_uri;
    fields >> connection >> number >> logged_uri;
    if (logged_uri == uri) found = connection;
  }
  return found;
}

std::optional<std::string> eventual_connection_of(const NginxPeer& nginx, const std::string& uri) {
  std::optional<std::string> found;
  testing::eventually([&] { return (found = connection_of(nginx, uri)).has_value(); });
  return found;
}

class HttpStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nginx_ = &NginxPeer::instance();
    VLMR_REQUIRE_NGINX(*nginx_);
    auto client = HttpClient::create();
    ASSERT_TRUE(client) << client.error();
    client_ = std::move(*client);
  }

  NginxPeer& nginx() { return *nginx_; }
  std::string file(const std::string& name) { return file_text(nginx().dir() / "www" / name); }

  std::expected<HttpStream, HttpError> open(HttpRequest request) {
    return rt_.block_on(open_http_stream(client_, std::move(request)));
  }

  NginxPeer* nginx_ = nullptr;
  Runtime rt_{2, 8};
  std::shared_ptr<HttpClient> client_;
};

TEST_F(HttpStreamTest, StreamsAWholeFileAndARangeOfIt) {
  auto whole = open(get(nginx().url("/files/8m")));
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->status(), 200);
  EXPECT_EQ(whole->header("content-length"), "8388608");
  Drained body = rt_.block_on(drain(*whole));
  EXPECT_FALSE(body.error) << body.error->message;
  EXPECT_FALSE(body.oversized_or_empty_block);
  EXPECT_EQ(body.blocks, 8u);
  EXPECT_TRUE(body.body == file("8m"));
  // The end is sticky.
  auto again = rt_.block_on(whole->next());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  // Without a declared length, and one byte past a whole block.
  auto chunked = open(get(nginx().url("/chunked/8m1")));
  ASSERT_TRUE(chunked) << chunked.error().message;
  body = rt_.block_on(drain(*chunked));
  EXPECT_FALSE(body.error);
  EXPECT_EQ(body.blocks, 9u);
  EXPECT_TRUE(body.body == file("8m1"));

  HttpRequest ranged = get(nginx().url("/files/8m"));
  set_request_header(ranged, "Range", "bytes=1-10");
  auto part = open(std::move(ranged));
  ASSERT_TRUE(part) << part.error().message;
  EXPECT_EQ(part->status(), 206);
  body = rt_.block_on(drain(*part));
  EXPECT_FALSE(body.error);
  EXPECT_EQ(body.body, file("8m").substr(1, 10));
}

// Any status opens the stream; the caller classifies it.
TEST_F(HttpStreamTest, AnErrorStatusOpensWithItsHeaders) {
  auto throttled = open(get(nginx().url("/throttled/x")));
  ASSERT_TRUE(throttled) << throttled.error().message;
  EXPECT_EQ(throttled->status(), 429);
  EXPECT_EQ(throttled->header("Retry-After"), "0");
  Drained body = rt_.block_on(drain(*throttled));
  EXPECT_FALSE(body.error);

  auto refused = rt_.block_on(open_http_stream(client_, get("http://127.0.0.1:1/x")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpError::Kind::kTransport);
  EXPECT_FALSE(refused.error().message.empty());
}

TEST_F(HttpStreamTest, SequentialStreamsReuseAConnectionAndConcurrentOnesDoNot) {
  for (const char* uri : {"/files/8m?seq=1", "/files/8m?seq=2"}) {
    auto stream = open(get(nginx().url(uri)));
    ASSERT_TRUE(stream) << stream.error().message;
    EXPECT_FALSE(rt_.block_on(drain(*stream)).error);
  }
  const auto first = eventual_connection_of(nginx(), "/files/8m?seq=1");
  const auto second = eventual_connection_of(nginx(), "/files/8m?seq=2");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);

  // Both are open at once: the first one's transfer waits for its reader, mid-body.
  auto a = open(get(nginx().url("/files/8m?par=a")));
  auto b = open(get(nginx().url("/files/8m?par=b")));
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(rt_.block_on(drain(*a)).body == file("8m"));
  EXPECT_TRUE(rt_.block_on(drain(*b)).body == file("8m"));
  const auto conn_a = eventual_connection_of(nginx(), "/files/8m?par=a");
  const auto conn_b = eventual_connection_of(nginx(), "/files/8m?par=b");
  ASSERT_TRUE(conn_a && conn_b);
  EXPECT_NE(*conn_a, *conn_b);
}

// Dropping a stream mid-body ends its transfer at once: the runtime, which waits for running
// blocking jobs, goes away promptly, and the client's next stream works.
TEST(HttpStream, DroppingAStreamMidBodyEndsItsTransfer) {
  NginxPeer& nginx = NginxPeer::instance();
  VLMR_REQUIRE_NGINX(nginx);
  auto client = HttpClient::create();
  ASSERT_TRUE(client);
  auto rt = std::make_unique<Runtime>(2, 8);
  {
    auto stream = rt->block_on(open_http_stream(*client, get(nginx.url("/files/8m?drop=1"))));
    ASSERT_TRUE(stream) << stream.error().message;
    auto first = rt->block_on(stream->next());
    ASSERT_TRUE(first && *first);
  }
  auto stream = rt->block_on(open_http_stream(*client, get(nginx.url("/files/8m?drop=2"))));
  ASSERT_TRUE(stream);
  EXPECT_TRUE(rt->block_on(drain(*stream)).body == file_text(nginx.dir() / "www" / "8m"));
  // Aborting the task that waits for the headers stops that transfer too.
  testing::EchoHttp echo;
  echo.hold = true;
  auto handle = spawn(rt->executor(), open_http_stream(*client, get(echo.url("/never"))), "open");
  ASSERT_TRUE(testing::eventually([&] { return echo.requests().size() == 1; }));
  handle.abort();
  EXPECT_FALSE(rt->block_on(handle.join()));
  EXPECT_TRUE(testing::eventually([&] { return echo.open_connections() == 0; }, 5s));
  handle = {};  // a handle holds its task's executor, which must not outlive the runtime

  const auto start = std::chrono::steady_clock::now();
  rt.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// A loopback server that answers one request with `head` and `body`, then either holds the
// connection open, sending nothing more, or closes it.
class ScriptedSource {
 public:
  ScriptedSource(std::string head, std::string body, bool close_after)
      : head_(std::move(head)), body_(std::move(body)), close_after_(close_after) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedSource() {
    done_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/file"; }

 private:
  void serve() {
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const std::string answer = head_ + body_;
    (void)!::write(conn, answer.data(), answer.size());
    while (!close_after_ && !done_) std::this_thread::sleep_for(10ms);
    ::close(conn);
  }

  std::string head_;
  std::string body_;
  bool close_after_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The bytes that arrived before the body broke off are handed on, then the failure.
TEST(HttpStream, ABodyThatStallsOrEndsShortFailsAfterItsBytes) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  Runtime rt(2, 4);
  auto client = HttpClient::create();
  ASSERT_TRUE(client);
  {
    ScriptedSource source(head, "0123456789", false);
    HttpRequest request = get(source.url());
    request.stall_timeout = 300ms;
    auto stream = rt.block_on(open_http_stream(*client, request));
    ASSERT_TRUE(stream) << stream.error().message;
    const auto start = std::chrono::steady_clock::now();
    Drained body = rt.block_on(drain(*stream));
    EXPECT_EQ(body.body, "0123456789");
    ASSERT_TRUE(body.error);
    EXPECT_EQ(body.error->message, "stalled: no data for 300 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
  {
    ScriptedSource source(head, "0123456789", true);
    auto stream = rt.block_on(open_http_stream(*client, get(source.url())));
    ASSERT_TRUE(stream) << stream.error().message;
    Drained body = rt.block_on(drain(*stream));
    EXPECT_EQ(body.body, "0123456789");
    ASSERT_TRUE(body.error);
    EXPECT_EQ(body.error->kind, HttpError::Kind::kTransport);
  }
}

// A runtime that ends while streams are still held (one whose reader went away with a full queue,
// one whose task waits for a silent source) does not wait for their transfers.
TEST(HttpStream, ARuntimeEndsWithoutWaitingForHeldStreams) {
  NginxPeer& nginx = NginxPeer::instance();
  VLMR_REQUIRE_NGINX(nginx);
  ScriptedSource silent("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "", false);
  auto client = HttpClient::create();
  ASSERT_TRUE(client);
  auto rt = std::make_unique<Runtime>(2, 8);
  auto unread = rt->block_on(open_http_stream(*client, get(nginx.url("/files/8m?held=1"))));
  ASSERT_TRUE(unread) << unread.error().message;
  auto waiting = rt->block_on(open_http_stream(*client, get(silent.url())));
  ASSERT_TRUE(waiting) << waiting.error().message;
  // Detached: the task goes on waiting, but no handle outlives the runtime's executors.
  spawn(rt->executor(), drain(*waiting), "reader");
  std::this_thread::sleep_for(300ms);

  const auto start = std::chrono::steady_clock::now();
  rt.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// The time the transfer waits for a slow reader is not the source's silence.
// The open web as a browser sees it: redirects followed, the Authorization value kept to the host
// it was meant for. Other requests take the redirect answer itself.
TEST(HttpStream, WebRequestsFollowRedirectsAndKeepTheAuthorizationToTheFirstHost) {
  testing::ScriptedHttp first;
  testing::ScriptedHttp second;
  second.serve("/f", "payload");
  const testing::ScriptedAnswer moved{
      .status = 302,
      .headers = {{"Location", fmt::format("http://localhost:{}/f", second.port())}}};
  Runtime rt(2, 2);
  auto client = HttpClient::create();
  ASSERT_TRUE(client) << client.error();
  const auto fetch = [&](bool web) {
    first.script("/f", {moved});
    HttpRequest request;
    request.url = first.url("/f");
    request.web = web;
    set_request_header(request, "Authorization", "Bearer secret");
    auto opened = rt.block_on(open_http_stream(*client, std::move(request)));
    EXPECT_TRUE(opened) << opened.error().message;
    if (!opened) return std::pair<long, std::string>{0, ""};
    Drained body = rt.block_on(drain(*opened));
    EXPECT_FALSE(body.error);
    return std::pair{opened->status(), body.body};
  };

  EXPECT_EQ(fetch(true), (std::pair<long, std::string>{200, "payload"}));
  ASSERT_EQ(second.requests("/f").size(), 1u);
  EXPECT_EQ(first.requests("/f").back().authorization, "Bearer secret");
  EXPECT_EQ(second.requests("/f").back().authorization, std::nullopt);

  EXPECT_EQ(fetch(false).first, 302);
  EXPECT_EQ(second.requests("/f").size(), 1u);
}

// Only web requests take the proxy the environment names; the rest go straight to their host.
TEST(HttpStream, WebRequestsTakeTheEnvironmentsProxy) {
  testing::ScriptedHttp proxy;
  testing::ScriptedHttp direct;
  proxy.serve("http://upstream.invalid/f", "via proxy");
  direct.serve("/g", "direct");
  Runtime rt(2, 2);
  auto client = HttpClient::create();
  ASSERT_TRUE(client) << client.error();
  const auto body_of = [&](std::string url, bool web) -> std::optional<std::string> {
    HttpRequest request;
    request.url = std::move(url);
    request.web = web;
    auto opened = rt.block_on(open_http_stream(*client, std::move(request)));
    if (!opened) return std::nullopt;
    Drained body = rt.block_on(drain(*opened));
    if (body.error) return std::nullopt;
    return body.body;
  };
  testing::ScopedEnv all("all_proxy", std::nullopt);
  testing::ScopedEnv all_upper("ALL_PROXY", std::nullopt);
  testing::ScopedEnv none("no_proxy", std::nullopt);
  testing::ScopedEnv none_upper("NO_PROXY", std::nullopt);
  {
    testing::ScopedEnv lower("http_proxy", proxy.url(""));
    testing::ScopedEnv upper("HTTP_PROXY", std::nullopt);
    EXPECT_EQ(body_of("http://upstream.invalid/f", true), "via proxy");
    EXPECT_EQ(body_of(direct.url("/g"), false), "direct");
  }
  {
    // The upper-case name counts too, and NO_PROXY still keeps hosts from it.
    testing::ScopedEnv lower("http_proxy", std::nullopt);
    testing::ScopedEnv upper("HTTP_PROXY", proxy.url(""));
    EXPECT_EQ(body_of("http://upstream.invalid/f", true), "via proxy");
    testing::ScopedEnv excluded("NO_PROXY", "127.0.0.1");
    EXPECT_EQ(body_of(direct.url("/g"), true), "direct");
  }
  EXPECT_EQ(proxy.requests().size(), 2u);
}

// The peer's TLS listener is vouched for only by the test CA: a request that names it gets the
// file, directly or through a web request's redirect from plain http; one that relies on the
// system's store fails on the certificate, at the redirect's second hop too.
TEST(HttpRequest, HttpsTrustsTheNamedAuthoritiesInsteadOfTheSystemStore) {
  NginxPeer& nginx = NginxPeer::instance();
  VLMR_REQUIRE_NGINX(nginx);
  struct Case {
    std::string url;
    bool web;
    std::string file;
  };
  const std::vector<Case> cases = {
      {nginx.https_url("/files/8m"), false, "8m"},
      {nginx.url("/to-tls/8m1"), true, "8m1"},
  };
  testing::ScopedEnv no_proxy("no_proxy", "127.0.0.1");
  Runtime rt(2, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    HttpRequest request = get(c.url);
    request.web = c.web;
    request.ca_file = nginx.ca_file();
    auto trusted = rt.block_on(http_request(request));
    ASSERT_TRUE(trusted) << trusted.error().message << ": " << trusted.error().detail;
    EXPECT_EQ(trusted->status, 200);
    EXPECT_TRUE(trusted->body == file_text(nginx.dir() / "www" / c.file));

    request.ca_file.reset();
    auto untrusted = rt.block_on(http_request(request));
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().kind, HttpError::Kind::kTransport);
    EXPECT_THAT(untrusted.error().message, ::testing::HasSubstr("certificate"));
  }
}

TEST_F(HttpStreamTest, ASlowReaderDoesNotTripTheStallTimeout) {
  HttpRequest request = get(nginx().url("/files/8m?slow=1"));
  request.stall_timeout = 200ms;
  auto stream = open(std::move(request));
  ASSERT_TRUE(stream) << stream.error().message;
  Drained body = rt_.block_on(drain(*stream, 300ms));
  EXPECT_FALSE(body.error) << body.error->message;
  EXPECT_TRUE(body.body == file("8m"));
}

}  // namespace
}  // namespace velmora::util

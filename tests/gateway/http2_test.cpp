/*
 * Runs the server's connection code over a loopback socket and checks its HTTP/2 answers, flow
 * control, timeouts and cleanup. The fixture listens on a free port, accepts a connection on a
 * helper thread and spawns the serving task on its runtime. Requests reach handle, which records
 * them in the shared HandlerState and answers by target or through the `respond` callback a test
 * installs. A test prepares that state first, then connects, drives the client until a condition
 * holds and inspects the exchange. Tests that call start more than once end the earlier connection
 * and clear task_started_ in between.
 */
#include "gateway/serve/http2.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway/scripted_stream.hpp"
#include "support/h2_client.hpp"
#include "support/test_support.hpp"
#include "util/fs.hpp"
#include "util/runtime.hpp"
#include "util/sync.hpp"
#include "util/task.hpp"

namespace velmora::gateway {
namespace {

using namespace std::chrono_literals;
using testing::H2Client;
using testing::H2ClientOptions;
using testing::TempDir;
using util::UniqueFd;

// HTTP/2 error codes as RST_STREAM and GOAWAY frames carry them: NO_ERROR, INTERNAL_ERROR and
// REFUSED_STREAM.
constexpr std::uint32_t kNoError = 0;
constexpr std::uint32_t kInternalError = 2;
constexpr std::uint32_t kRefusedStream = 7;
// The payload of one DATA frame the server sends at most: the budget's last free sliver may stay
// unused.
constexpr std::uint64_t kDataFrameSizeForTest = 16384;

using test::fail;
using test::pause;
using test::piece;
using test::Piece;
using test::ScriptedStream;
using test::StreamScript;

// Pieces of 1 MiB without end.
class EndlessStream final : public StreamBody {
 public:
  explicit EndlessStream(std::shared_ptr<std::atomic<bool>> destroyed)
      : destroyed_(std::move(destroyed)) {}
  // The flag is shared with the test, which can therefore still read it after the stream is gone.
  ~EndlessStream() override { *destroyed_ = true; }
  std::optional<std::uint64_t> length() const override { return std::nullopt; }
  // Hands out a view of the member rather than a copy, so a piece is valid only as long as this
  // stream. An empty piece would mean the end, and this one is never empty.
  util::Task<Piece> next() override { co_return std::string_view(piece_); }

 private:
  std::shared_ptr<std::atomic<bool>> destroyed_;
  std::string piece_ = std::string(1024 * 1024, 's');
};

// What the handler saw and how it answers. `respond` builds the answer of a plain request;
// "/echo" reads the body and answers "<declared or none>|<size>|<body or error>"; "/latch..."
// waits until `latch_at` requests have been inside it at once, or `latch_open`.
struct HandlerState {
  // Guards `seen` only. The counters are atomic, and `respond` is read without the lock, so tests
  // replace it between requests.
  std::mutex mu;
  std::vector<GatewayRequest> seen;
  std::function<GatewayResponse(const GatewayRequest&)> respond;
  std::size_t latch_at = 0;
  std::atomic<std::size_t> inside{0};
  // A high-water mark that does not fall when requests leave. Waiters test this one, so a request
  // that wakes up late still passes after others have already left.
  std::atomic<std::size_t> most_inside{0};
  std::atomic<bool> latch_open{false};

  std::size_t count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

// Reads pieces until an empty one marks the end; a failed read becomes the answer's text. "hello"
// without a declared length gives "none|5|hello".
util::Task<GatewayResponse> echo(GatewayRequest request) {
  GatewayResponse response;
  const std::optional<std::uint64_t> declared = request.body->declared_length();
  std::string body;
  for (;;) {
    util::Task<Piece> reading = request.body->next();
    Piece got = co_await std::move(reading);
    if (!got) {
      response.body = "error=" + got.error();
      co_return response;
    }
    if (!*got) break;
    body.append(**got);
  }
  response.body = fmt::format("{}|{}|", declared ? std::to_string(*declared) : "none", body.size());
  // Longer bodies are reported by size alone, which keeps the answer to a multi-megabyte upload
  // small: 3 MiB with a declared length gives "3145728|3145728|".
  if (body.size() <= 64) response.body += body;
  co_return response;
}

util::Task<GatewayResponse> handle(std::shared_ptr<HandlerState> state, GatewayRequest request) {
  {
    // The recorded copy has no body, since the body stays with the request being answered. The
    // block ends before the first co_await, so the lock is not held while the coroutine is
    // suspended.
    std::lock_guard lock(state->mu);
    state->seen.push_back(GatewayRequest{request.method, request.target, request.headers, nullptr});
  }
  if (request.target == "/echo") {
    util::Task<GatewayResponse> echoing = echo(std::move(request));
    co_return co_await std::move(echoing);
  }
  if (request.target.starts_with("/latch")) {
    const std::size_t now = ++state->inside;
    // The destructor also runs when the coroutine is destroyed while it sleeps. That is how a test
    // can see `inside` return to 0 after a connection is dropped.
    struct Leave {
      std::atomic<std::size_t>& inside;
      ~Leave() { --inside; }
    } leave{state->inside};
    std::size_t most = state->most_inside.load();
    // Raises the maximum without a lock. A failed exchange reloads `most`: if request 5 loses to
    // request 6, `most` becomes 6 and the loop ends, because 5 is not greater.
    while (now > most && !state->most_inside.compare_exchange_weak(most, now)) {
    }
    // Bounds the wait, so a latch that is not reached shows up as a wrong count in the test and
    // not as a hang.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!state->latch_open && state->most_inside.load() < state->latch_at &&
           std::chrono::steady_clock::now() < deadline) {
      util::Task<void> napping = util::sleep_for(5ms);
      co_await std::move(napping);
    }
    GatewayResponse response;
    response.body = "through " + request.target;
    co_return response;
  }
  GatewayResponse response;
  if (state->respond) {
    response = state->respond(request);
  } else {
    response.body = "you asked for " + request.target;
  }
  co_return response;
}

// The i * 7 term varies neighbouring bytes and i / 4096 shifts each 4 KiB block by one, so
// misplaced blocks show. Byte 0 is 0, while byte 4096 is 28672 + 1, which is 1 modulo 256.
std::string pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  return data;
}

UniqueFd open_file(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

class Http2Connection : public ::testing::Test {
 protected:
  // Writing to a socket whose peer has closed raises SIGPIPE, which would end the whole test
  // process. Ignored, it leaves the write to fail with an error.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener_.get(), 8), 0);
    // The port was left at 0 in the bind, so the kernel picked a free one. It has to be read back
    // before a client can connect.
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }

  // Ends the connection before the fixture's members go away. The 5 s limit keeps a connection
  // that does not end from hanging the run.
  void TearDown() override {
    task_.abort();
    rt_.block_on(util::with_timeout(5s, task_.join()));
  }

  // Serves the next connection to the listener on the runtime, through the protocol choice of
  // the HTTP/1.1 server.
  void serve_next(HttpConnectionOptions options = {}) {
    // accept4 blocks until a client connects, and the client is created on the test's own thread,
    // so accepting needs another one. Each call takes exactly one connection.
    std::thread([this, options] {
      const int accepted = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      boost::asio::ip::tcp::socket socket(rt_.executor());
      socket.assign(boost::asio::ip::tcp::v4(), accepted);
      RequestHandler handler = [state = state_](GatewayRequest request) {
        return handle(state, std::move(request));
      };
      // task_ is written on this thread and used on the test's. Setting the flag under the same
      // lock lets start wait until the handle is in place.
      std::lock_guard lock(task_mu_);
      task_ = util::spawn(rt_.executor(),
                          serve_http1_connection(std::move(socket), std::move(handler), options),
                          "http connection");
      task_started_ = true;
    }).detach();
  }

  // The client can connect before accept4 returns, because the listening socket queues it. The
  // checks are EXPECT because gtest's ASSERT macros need a function that returns void.
  std::unique_ptr<H2Client> start(HttpConnectionOptions options = {},
                                  H2ClientOptions client_options = {}) {
    serve_next(options);
    auto client = std::make_unique<H2Client>(port_, client_options);
    EXPECT_TRUE(client->connected());
    // Without this wait a test could call result or abort on a task_ that has not been assigned
    // yet.
    EXPECT_TRUE(testing::eventually([&] {
      std::lock_guard lock(task_mu_);
      return task_started_;
    }));
    return client;
  }

  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }

  // The served connection's result once it has ended.
  std::optional<std::optional<std::string>> result(std::chrono::milliseconds limit = 3000ms) {
    // The outer optional is empty when the join times out or the task yields no value. The inner
    // one is empty when the connection ended without a complaint, and otherwise holds the reason,
    // such as "no stream within 200 ms".
    auto joined = rt_.block_on(util::with_timeout(limit, task_.join()));
    if (!joined || !joined->has_value()) return std::nullopt;
    return **joined;
  }

  // Declared first and so destroyed last, after the task handle that runs on it.
  util::Runtime rt_{2};
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::shared_ptr<HandlerState> state_ = std::make_shared<HandlerState>();
  std::mutex task_mu_;
  // A test that loops must clear this after each connection. Left true, it would let the next
  // start return while task_ still refers to the previous connection.
  bool task_started_ = false;
  util::TaskHandle<std::optional<std::string>> task_;
};

TEST_F(Http2Connection, AnswersCarryTheirStatusFilteredHeadersAndLength) {
  // Mixes two plain headers with a wrong length, connection-level headers that HTTP/2 does not
  // allow and a value containing a line break. Only x-b and x-a may survive, in lower case and in
  // this order.
  state_->respond = [](const GatewayRequest& request) {
    GatewayResponse response;
    response.headers = {{"X-B", "2"},
                        {"content-length", "999"},
                        {"connection", "close"},
                        {"keep-alive", "timeout=5"},
                        {"transfer-encoding", "chunked"},
                        {"upgrade", "h2c"},
                        {"proxy-connection", "x"},
                        {"x-bad", "evil\r\nx-injected: 1"},
                        {"x-a", "1"}};
    response.body = "you asked for " + request.target;
    if (request.target == "/empty") response.status = 204;
    // An informational status cannot stand as a final answer. The client must get 500, with the
    // body and its length kept.
    if (request.target == "/informational") response.status = 101;
    return response;
  };
  auto client = start();
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::optional<std::string> content_length;
    std::string body;
  };
  // HEAD reports the length its body would have, 14 + 6 = 20 for "you asked for /first", but
  // carries no bytes. A 204 has no content-length at all.
  const std::vector<Case> cases = {
      {"GET", "/first?x=1", 200, "24", "you asked for /first?x=1"},
      {"HEAD", "/first", 200, "20", ""},
      {"GET", "/empty", 204, std::nullopt, ""},
      {"GET", "/informational", 500, "28", "you asked for /informational"},
  };
  std::vector<std::int32_t> ids;
  // The requests are opened together on one connection and then waited for as a group.
  for (const Case& c : cases) ids.push_back(client->request(c.method, c.path, {{"X-Mixed", "V"}}));
  ASSERT_TRUE(client->run_until([&] {
    return std::all_of(ids.begin(), ids.end(),
                       [&](auto id) { return client->exchange(id).closed; });
  }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.method + " " + c.path);
    const testing::H2Exchange& e = client->exchange(ids[i]);
    EXPECT_EQ(e.status, c.status);
    EXPECT_TRUE(e.ended);
    EXPECT_EQ(e.body, c.body);
    std::vector<std::string> names;
    for (const auto& [n, v] : e.headers) names.push_back(n);
    std::vector<std::string> expected = {"x-b", "x-a"};
    if (c.content_length) expected.push_back("content-length");
    expected.push_back("date");
    EXPECT_EQ(names, expected);
    EXPECT_EQ(e.header("content-length"), c.content_length);
    EXPECT_TRUE(std::regex_match(e.header("date").value_or(""),
                                 std::regex(R"(\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT)")));
  }

  std::lock_guard lock(state_->mu);
  ASSERT_EQ(state_->seen.size(), cases.size());
  const GatewayRequest& first = state_->seen[0];
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.target, "/first?x=1");
  // Exactly two headers reach the handler: the host and the client's own, with its name in lower
  // case. HTTP/2 pseudo-headers must not appear among them.
  ASSERT_EQ(first.headers.size(), 2u);
  EXPECT_EQ(first.headers[0].name, "host");
  EXPECT_EQ(first.headers[0].value, "127.0.0.1");
  EXPECT_EQ(first.headers[1].name, "x-mixed");
  EXPECT_EQ(state_->seen[1].method, "HEAD");
}

TEST_F(Http2Connection, NghttpGetsAnswersAndUploadsOverPriorKnowledge) {
  TempDir dir;
  // The extra 17 bytes keep the upload from being a whole number of 16 KiB frames, so the last
  // frame is a short one.
  const std::string upload = testing::random_bytes(3 * 1024 * 1024 + 17, 5);
  testing::write_text(dir / "upload.bin", upload);
  serve_next();
  const testing::ProcessResult get =
      testing::run_process({"/usr/bin/nghttp", url("/hello"), url("/again")});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, "you asked for /helloyou asked for /again");
  // The first connection is dropped here because the next serve_next replaces task_.
  task_.abort();

  serve_next();
  const testing::ProcessResult post =
      testing::run_process({"/usr/bin/nghttp", "-d", (dir / "upload.bin").string(), url("/echo")});
  EXPECT_EQ(post.status, 0) << post.err;
  // The declared and the received size must agree, 3145745 each. The third field is empty because
  // echo repeats only bodies of up to 64 bytes.
  EXPECT_EQ(post.out, fmt::format("{0}|{0}|", upload.size()));
}

TEST_F(Http2Connection, TwentyStreamsAreInTheHandlerAtOnce) {
  // No request leaves the latch before the twentieth has entered, short of the 10 s deadline. A
  // server that handled streams one after another would leave most_inside at 1.
  state_->latch_at = 20;
  serve_next();
  // -n discards the bodies and -v prints the frames, whose ":status: 200" lines are counted below.
  std::vector<std::string> argv = {"/usr/bin/nghttp", "-n", "-v"};
  for (int i = 0; i < 20; ++i) argv.push_back(url(fmt::format("/latch/{}", i)));
  const testing::ProcessResult run = testing::run_process(argv);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(state_->most_inside.load(), 20u);
  std::size_t answered = 0;
  for (std::size_t at = 0; (at = run.out.find(":status: 200", at)) != std::string::npos; ++at) {
    ++answered;
  }
  EXPECT_EQ(answered, 20u);
}

TEST_F(Http2Connection, StreamsBeyondTheLimitAreRefused) {
  // The latch holds the admitted requests open until the limit is reached, so the ten extra ones
  // arrive while no stream has been freed.
  state_->latch_at = kHttp2MaxConcurrentStreams;
  auto client = start();
  std::vector<std::int32_t> ids;
  for (std::uint32_t i = 0; i < kHttp2MaxConcurrentStreams + 10; ++i) {
    ids.push_back(client->request("GET", fmt::format("/latch/{}", i)));
  }
  // All sent before the server's SETTINGS can have been read.
  ASSERT_TRUE(client->flush());
  const auto refused = [&] {
    return std::count_if(ids.begin(), ids.end(), [&](std::int32_t id) {
      return client->exchange(id).reset == kRefusedStream;
    });
  };
  ASSERT_TRUE(client->run_until([&] { return refused() == 10; }));
  ASSERT_TRUE(client->run_until([&] {
    return std::all_of(ids.begin(), ids.end(),
                       [&](auto id) { return client->exchange(id).closed; });
  }));
  // The ten refusals must not cost an admitted stream its answer, and none of the refused requests
  // may have entered the handler.
  std::size_t served = 0;
  for (std::int32_t id : ids) served += client->exchange(id).status == 200 ? 1 : 0;
  EXPECT_EQ(served, kHttp2MaxConcurrentStreams);
  EXPECT_EQ(state_->most_inside.load(), kHttp2MaxConcurrentStreams);
}

TEST_F(Http2Connection, OversizedHeaderListIsRefusedAndTheConnectionServesOn) {
  HttpConnectionOptions options;
  options.header_limit = 1024;
  auto client = start(options);
  // A 2000-byte value exceeds the 1024-byte limit, while the 500-byte one sent afterwards on the
  // same connection fits.
  const std::int32_t big = client->request("GET", "/big", {{"x-big", std::string(2000, 'a')}});
  ASSERT_TRUE(client->finish(big));
  EXPECT_EQ(client->exchange(big).status, 431);
  const std::int32_t fine = client->request("GET", "/fine", {{"x-small", std::string(500, 'a')}});
  ASSERT_TRUE(client->finish(fine));
  EXPECT_EQ(client->exchange(fine).status, 200);
  // Only the second request was recorded, so the oversized one was answered with 431 without
  // reaching the handler.
  EXPECT_EQ(state_->count(), 1u);
}

TEST_F(Http2Connection, HandlerReadsLargeBodiesThroughTheWindow) {
  auto client = start();
  // Three times the stream window: only the handler's reading lets the rest in.
  const std::string body = testing::random_bytes(3 * 1024 * 1024, 7);
  const std::int32_t id =
      client->request("POST", "/echo", {{"content-length", std::to_string(body.size())}}, body);
  // Sent while the large upload may still be waiting for window, so one stream's flow control must
  // not block another. Without a declared length, echo reports "none".
  const std::int32_t small = client->request("POST", "/echo", {}, std::string("hello"));
  ASSERT_TRUE(client->finish(id, 10000ms));
  ASSERT_TRUE(client->finish(small));
  EXPECT_EQ(client->exchange(id).body, fmt::format("{0}|{0}|", body.size()));
  EXPECT_EQ(client->exchange(small).body, "none|5|hello");
}

TEST_F(Http2Connection, UnreadBodiesAreStoppedAndTheirWindowReturned) {
  auto client = start();
  // Together more than the connection's window: the ones nobody reads must give it back.
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    // "/refuse" has no branch of its own in handle. It falls through to the default answer, which
    // does not touch the body.
    const std::int32_t id =
        client->request("POST", "/refuse", {}, testing::random_bytes(2 * 1024 * 1024, i));
    ASSERT_TRUE(client->finish(id));
    EXPECT_EQ(client->exchange(id).status, 200);
    EXPECT_EQ(client->exchange(id).body, "you asked for /refuse");
    // The answer must arrive whole and without an error code, although the upload was not read to
    // its end.
    EXPECT_EQ(client->exchange(id).reset, kNoError);
  }
  // Six unread uploads come to 12 MiB. This last one gets through only if the connection window
  // they used was given back.
  const std::int32_t read = client->request("POST", "/echo", {}, std::string(2 * 1024 * 1024, 'r'));
  ASSERT_TRUE(client->finish(read));
  EXPECT_EQ(client->exchange(read).body, "none|2097152|");
}

TEST_F(Http2Connection, StalledBodyTimesOutForTheHandler) {
  HttpConnectionOptions options;
  // The header timeout also bounds the wait for the next part of a request body.
  options.header_read_timeout = 300ms;
  auto client = start(options);
  // The last argument leaves the request body open: "part" arrives and then nothing follows.
  const std::int32_t id = client->request("POST", "/echo", {}, std::string("part"), false);
  // Waits for the server's end of the stream rather than for a full close, because the client has
  // not finished its own side.
  ASSERT_TRUE(client->run_until([&] { return client->exchange(id).ended; }));
  EXPECT_EQ(client->exchange(id).body, "error=request body read timed out");
}

// Collects the step sizes a file body asks its pacer for. `on_step` lets a test act at a chosen
// step, counted from 0.
struct Pacing {
  std::mutex mu;
  std::vector<std::uint64_t> steps;
  std::function<void(std::size_t)> on_step;
};

util::Task<void> record_pace(std::shared_ptr<Pacing> pacing, std::uint64_t step) {
  std::size_t index = 0;
  {
    std::lock_guard lock(pacing->mu);
    index = pacing->steps.size();
    pacing->steps.push_back(step);
  }
  // Runs after the lock is released, so the hook can take its time or look at `steps` itself.
  if (pacing->on_step) pacing->on_step(index);
  co_return;
}

TEST_F(Http2Connection, FileBodyStreamsTheRangeInPacedStepsAndReleasesItsHold) {
  TempDir dir;
  const std::uint64_t offset = 100;
  // 3.5 MiB makes three full 1 MiB steps and a last one of 524288 bytes, as checked below.
  const std::uint64_t length = 3 * 1024 * 1024 + 512 * 1024;
  // The file has 100 bytes before the range and 50 after it, so a wrong offset or a read past the
  // end changes the result.
  const std::string data = pattern(offset + length + 50);
  testing::write_text(dir / "model.bin", data);
  auto pacing = std::make_shared<Pacing>();
  auto hold = std::make_shared<int>(1);
  std::weak_ptr<int> held = hold;
  // The hold is moved into the GET's answer and HEAD gets none. The lambda then keeps no
  // reference, so `held` expires once the GET's file body lets go.
  state_->respond = [&, hold = std::move(hold)](const GatewayRequest& request) mutable {
    GatewayResponse response;
    response.file = FileBody{open_file(dir / "model.bin"), offset, length,
                             [pacing](std::uint64_t step) { return record_pace(pacing, step); },
                             request.method == "GET" ? std::move(hold) : nullptr};
    return response;
  };
  auto client = start();
  const std::int32_t head = client->request("HEAD", "/file");
  ASSERT_TRUE(client->finish(head));
  EXPECT_EQ(client->exchange(head).header("content-length"), std::to_string(length));
  EXPECT_EQ(client->exchange(head).body, "");
  {
    // HEAD sends no file bytes, so it must not have asked the pacer for anything.
    std::lock_guard lock(pacing->mu);
    EXPECT_TRUE(pacing->steps.empty());
  }
  const std::int32_t get = client->request("GET", "/file");
  ASSERT_TRUE(client->finish(get, 10000ms));
  const testing::H2Exchange& e = client->exchange(get);
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.header("content-length"), std::to_string(length));
  EXPECT_TRUE(e.ended);
  EXPECT_EQ(e.body.size(), length);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
  EXPECT_TRUE(e.body == data.substr(offset, length));
  {
    std::lock_guard lock(pacing->mu);
    EXPECT_EQ(pacing->steps, (std::vector<std::uint64_t>{1048576, 1048576, 1048576, 524288}));
  }
  // The server may release the hold slightly after the client has seen the end, hence the wait.
  EXPECT_TRUE(testing::eventually([&] { return held.expired(); }, 2000ms));
}

// File bytes are laid out as the frames they become; a client window that cuts frames short of
// that layout, and several files at once, must still bring every byte in order.
TEST_F(Http2Connection, FileBodiesArriveWholeWhateverTheClientWindow) {
  TempDir dir;
  const std::uint64_t offset = 7;
  const std::uint64_t length = 2 * 1024 * 1024 + 12345;
  const std::string data = pattern(offset + length + 3);
  testing::write_text(dir / "model.bin", data);
  state_->respond = [&](const GatewayRequest&) {
    GatewayResponse response;
    // Neither a pacer nor a hold is given here; both are optional.
    response.file = FileBody{open_file(dir / "model.bin"), offset, length, nullptr, nullptr};
    return response;
  };
  // 10000 is less than one 16384-byte frame, 17384 leaves 1000 bytes after a full frame, and 16
  // MiB is more than the whole file.
  for (const std::uint32_t window : {10000u, 16384u + 1000u, 16u << 20}) {
    H2ClientOptions client_options;
    client_options.window = window;
    auto client = start({}, client_options);
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(client->request("GET", "/file"));
    for (const std::int32_t id : ids) {
      ASSERT_TRUE(client->finish(id, 20000ms)) << "window " << window;
      const testing::H2Exchange& e = client->exchange(id);
      EXPECT_EQ(e.status, 200) << "window " << window;
      EXPECT_TRUE(e.ended) << "window " << window;
      EXPECT_EQ(e.body.size(), length) << "window " << window;
      EXPECT_TRUE(e.body == data.substr(offset, length)) << "window " << window;
    }
    // Destroys the client, which closes the connection. The old task must have ended before the
    // next round replaces task_.
    client.reset();
    ASSERT_TRUE(result(5000ms).has_value()) << "window " << window;
    std::lock_guard lock(task_mu_);
    task_started_ = false;
  }
}

TEST_F(Http2Connection, FileThatShrinksResetsItsStreamOnly) {
  TempDir dir;
  const std::uint64_t length = 3 * 1024 * 1024;
  const std::string data = pattern(length);
  testing::write_text(dir / "model.bin", data);
  // The file is cut when the second step is announced and then ends 4096 bytes into that step, so
  // the promised length cannot be met.
  const std::uint64_t kept = 1024 * 1024 + 4096;
  auto pacing = std::make_shared<Pacing>();
  pacing->on_step = [&](std::size_t index) {
    if (index == 1) std::filesystem::resize_file(dir / "model.bin", kept);
  };
  auto hold = std::make_shared<int>(1);
  std::weak_ptr<int> held = hold;
  state_->respond = [&, hold = std::move(hold)](const GatewayRequest& request) mutable {
    GatewayResponse response;
    if (request.target != "/file") return response;
    response.file = FileBody{open_file(dir / "model.bin"), 0, length,
                             [pacing](std::uint64_t step) { return record_pace(pacing, step); },
                             std::move(hold)};
    return response;
  };
  auto client = start();
  const std::int32_t id = client->request("GET", "/file");
  ASSERT_TRUE(client->finish(id, 10000ms));
  const testing::H2Exchange& e = client->exchange(id);
  // The content-length promised 3 MiB, so a normal end would pass a short body off as complete.
  // The reset tells the client that it is not.
  EXPECT_EQ(e.reset, kInternalError);
  EXPECT_FALSE(e.ended);
  EXPECT_LE(e.body.size(), kept);
  // How much arrived before the reset depends on timing. Whatever did arrive must be a true prefix
  // of the file.
  EXPECT_TRUE(e.body == data.substr(0, e.body.size()));
  EXPECT_TRUE(testing::eventually([&] { return held.expired(); }, 2000ms));
  const std::int32_t next = client->request("GET", "/next");
  ASSERT_TRUE(client->finish(next));
  EXPECT_EQ(client->exchange(next).status, 200);
}

// "/stream" answers with the script; anything else with a short fixed body.
std::function<GatewayResponse(const GatewayRequest&)> stream_at(
    std::shared_ptr<StreamScript> script) {
  return [script](const GatewayRequest& request) {
    GatewayResponse response;
    if (request.target != "/stream") {
      response.body = "you asked for " + request.target;
      return response;
    }
    response.headers.push_back({"content-type", "text/event-stream"});
    // The stream and the test share the script, so the test can release a pause and see the
    // `destroyed` flag.
    response.stream = std::make_unique<ScriptedStream>(script);
    return response;
  };
}

TEST_F(Http2Connection, StreamPiecesLeaveAsSoonAsTheyAreProduced) {
  auto script = std::make_shared<StreamScript>();
  // The second piece is not produced until the test releases the pause. A server that gathered
  // pieces before sending would leave the client waiting for "first".
  script->steps = {piece("first"), pause(), piece("second")};
  state_->respond = stream_at(script);
  auto client = start();
  const std::int32_t id = client->request("GET", "/stream");
  ASSERT_TRUE(client->run_until([&] { return client->exchange(id).body == "first"; }));
  EXPECT_TRUE(testing::eventually([&] { return script->paused.load(); }, 1000ms));
  EXPECT_FALSE(client->exchange(id).ended);
  script->release.notify_one();
  ASSERT_TRUE(client->finish(id));
  EXPECT_EQ(client->exchange(id).body, "firstsecond");
  EXPECT_TRUE(client->exchange(id).ended);
  // The script sets no length, so the answer cannot announce one.
  EXPECT_FALSE(client->exchange(id).header("content-length"));
  EXPECT_TRUE(testing::eventually([&] { return script->destroyed.load(); }, 1000ms));
}

TEST_F(Http2Connection, BrokenStreamsResetOnlyTheirStream) {
  struct Case {
    const char* name;
    std::vector<StreamScript::Step> steps;
    std::optional<std::uint64_t> length;
  };
  // Five bytes against a length of 10 fall short at the end of the stream. Against a length of 4,
  // the overrun comes with the second piece, 2 + 3 = 5.
  const std::vector<Case> cases = {
      {"stream fails", {piece("hello"), fail("engine went away")}, std::nullopt},
      {"ends short of its length", {piece("hello")}, 10},
      {"runs over its length", {piece("he"), piece("llo")}, 4},
  };
  auto client = start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<StreamScript>();
    script->steps = c.steps;
    script->length = c.length;
    state_->respond = stream_at(script);
    const std::int32_t id = client->request("GET", "/stream");
    ASSERT_TRUE(client->finish(id));
    EXPECT_EQ(client->exchange(id).reset, kInternalError);
    EXPECT_FALSE(client->exchange(id).ended);
    EXPECT_TRUE(testing::eventually([&] { return script->destroyed.load(); }, 1000ms));
    const std::int32_t next = client->request("GET", "/next");
    ASSERT_TRUE(client->finish(next));
    EXPECT_EQ(client->exchange(next).body, "you asked for /next");
  }
}

TEST_F(Http2Connection, ClientResetDropsTheStreamAtOnce) {
  auto script = std::make_shared<StreamScript>();
  script->steps = {piece("first"), pause(), piece("never")};
  state_->respond = stream_at(script);
  auto client = start();
  const std::int32_t id = client->request("GET", "/stream");
  ASSERT_TRUE(client->run_until([&] { return client->exchange(id).body == "first"; }));
  // Makes sure the stream is suspended in its pause before the reset. Nobody releases that pause,
  // so only dropping the stream can destroy it.
  ASSERT_TRUE(testing::eventually([&] { return script->paused.load(); }, 1000ms));
  // Resets the one HTTP/2 stream, unlike client.reset(), which destroys the client. The frame goes
  // out with the flush below.
  client->reset(id);
  ASSERT_TRUE(client->flush());
  EXPECT_TRUE(testing::eventually([&] { return script->destroyed.load(); }, 1000ms));
  const std::int32_t next = client->request("GET", "/next");
  ASSERT_TRUE(client->finish(next));
  EXPECT_EQ(client->exchange(next).status, 200);
}

TEST_F(Http2Connection, EndOfTheConnectionDropsEveryStream) {
  for (const bool client_closes : {true, false}) {
    SCOPED_TRACE(client_closes ? "client closes" : "owner aborts");
    auto script = std::make_shared<StreamScript>();
    script->steps = {piece("first"), pause()};
    state_->respond = stream_at(script);
    // One request cannot reach 1000, so it sleeps in the latch until its 10 s deadline. An earlier
    // exit must come from the end of the connection.
    state_->latch_at = 1000;
    state_->latch_open = false;
    auto client = start();
    const std::int32_t streaming = client->request("GET", "/stream");
    client->request("GET", "/latch/held");
    ASSERT_TRUE(client->run_until([&] { return client->exchange(streaming).body == "first"; }));
    ASSERT_TRUE(testing::eventually([&] { return state_->inside.load() == 1; }, 1000ms));
    if (client_closes) {
      client.reset();
      auto served = result();
      ASSERT_TRUE(served);
      // A client that closes is an ordinary end, so the result carries no reason.
      EXPECT_FALSE(served->has_value()) << **served;
    } else {
      task_.abort();
      // The predicate is never true, so this only drives the client until the server closes or the
      // second is over.
      EXPECT_FALSE(client->run_until([] { return false; }, 1000ms));
      EXPECT_TRUE(client->server_closed());
    }
    // Nothing of the connection outlives it.
    EXPECT_TRUE(script->destroyed.load());
    EXPECT_EQ(state_->inside.load(), 0u);
    std::lock_guard lock(task_mu_);
    task_started_ = false;
  }
}

TEST_F(Http2Connection, IdleConnectionGetsGoawayAfterTheHeaderTimeout) {
  struct Case {
    const char* name;
    bool one_request;
  };
  for (const Case& c : {Case{"silent", false}, Case{"idle after a request", true}}) {
    SCOPED_TRACE(c.name);
    HttpConnectionOptions options;
    options.header_read_timeout = 200ms;
    auto client = start(options);
    if (c.one_request) {
      ASSERT_TRUE(client->finish(client->request("GET", "/one")));
    }
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->run_until([] { return false; }, 3000ms));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(client->server_closed());
    EXPECT_EQ(client->goaway(), kNoError);
    // Less than the configured 200 ms, because the server's timer may have started before
    // `started` was taken.
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, 2000ms);
    auto served = result();
    ASSERT_TRUE(served && served->has_value());
    // The number in the reason is the configured timeout.
    EXPECT_EQ(**served, "no stream within 200 ms");
    std::lock_guard lock(task_mu_);
    task_started_ = false;
  }
}

TEST_F(Http2Connection, OpenStreamKeepsTheConnectionBeyondTheIdleLimit) {
  auto script = std::make_shared<StreamScript>();
  script->steps = {piece("first"), pause(), piece("second")};
  state_->respond = stream_at(script);
  HttpConnectionOptions options;
  options.header_read_timeout = 200ms;
  auto client = start(options);
  const std::int32_t id = client->request("GET", "/stream");
  ASSERT_TRUE(client->run_until([&] { return client->exchange(id).body == "first"; }));
  // Waits three times the idle limit while the stream is paused and sends nothing. The connection
  // must stay open, since an open stream does not count as idle.
  EXPECT_FALSE(client->run_until([&] { return client->server_closed(); }, 600ms));
  script->release.notify_one();
  ASSERT_TRUE(client->finish(id));
  EXPECT_EQ(client->exchange(id).body, "firstsecond");
}

TEST_F(Http2Connection, ClientThatStopsReadingIsCutOff) {
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  state_->respond = [destroyed](const GatewayRequest&) {
    GatewayResponse response;
    response.stream = std::make_unique<EndlessStream>(destroyed);
    return response;
  };
  HttpConnectionOptions options;
  options.send_stall_timeout = 300ms;
  H2ClientOptions client_options;
  // 2^31 - 1 is the largest window HTTP/2 allows. It keeps flow control out of the way, so that
  // the socket's full buffers are what stops the server.
  client_options.window = (1u << 31) - 1;
  auto client = start(options, client_options);
  client->request("GET", "/endless");
  ASSERT_TRUE(client->flush());
  // The client is not driven after the flush, so it reads nothing while this waits. Sending then
  // stalls for longer than 300 ms and the server gives up.
  auto served = result(10000ms);
  ASSERT_TRUE(served && served->has_value());
  EXPECT_NE((*served)->find("no data"), std::string::npos) << **served;
  EXPECT_TRUE(destroyed->load());
}

// Answers of streams the client does not read: the connection reads no more of their files than
// its budget and the client's windows allow, however many streams there are, and every byte still
// arrives once the client reads.
TEST_F(Http2Connection, UnreadStreamsHoldNoMoreThanTheBudgetAndTheWindows) {
  TempDir dir;
  constexpr std::size_t kStreams = 24;
  // 24 streams of this size come to a little over 24 MiB, far more than either bound below.
  const std::string data = pattern(1024 * 1024 + 777);
  testing::write_text(dir / "model.bin", data);
  state_->respond = [&](const GatewayRequest&) {
    GatewayResponse response;
    response.file = FileBody{open_file(dir / "model.bin"), 0, data.size(), nullptr, nullptr};
    return response;
  };
  struct Case {
    std::string name;
    std::uint32_t client_window;
    std::size_t budget;
    // Most answer bytes the connection may hold at once.
    std::uint64_t bound;
    // Whether the budget, not the windows, is what stops the reading while the client waits.
    bool budget_binds;
  };
  // The first bound is the budget itself, 262144 bytes. The second is 2 * 24 * 16384 = 786432
  // bytes, well below its 64 MiB budget, so there the windows do the limiting.
  const std::vector<Case> cases = {
      {"wide windows, small budget", (1u << 31) - 1, 256 * 1024, 256 * 1024, true},
      // Each stream holds at most its window read ahead and its window being written.
      {"small windows", 16 * 1024, 64u << 20, 2 * kStreams * 16 * 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnectionOptions options;
    options.http2_answer_budget = c.budget;
    // A fresh gauge for each case, because its peak would otherwise carry over from the previous
    // one.
    options.answer_gauge = std::make_shared<BufferGauge>();
    const std::shared_ptr<BufferGauge> gauge = options.answer_gauge;
    H2ClientOptions client_options;
    client_options.window = c.client_window;
    auto client = start(options, client_options);
    std::vector<std::int32_t> ids;
    for (std::size_t i = 0; i < kStreams; ++i) ids.push_back(client->request("GET", "/file"));
    ASSERT_TRUE(client->flush());
    // With the small windows the held bytes do not come near the budget, so waiting for it to fill
    // would time out. With the wide ones, held must pass 262144 - 16384 = 245760.
    if (c.budget_binds) {
      // The socket fills long before 24 MiB; from then on only the budget limits the reading.
      ASSERT_TRUE(testing::eventually(
          [&] { return gauge->held.load() + kDataFrameSizeForTest > c.budget; }, 10000ms))
          << "held " << gauge->held.load();
      EXPECT_LE(gauge->peak.load(), c.bound);
    }
    // Only now does the client read. Freed budget has to let the waiting streams go on, or some of
    // them would not finish.
    ASSERT_TRUE(client->run_until(
        [&] {
          return std::all_of(ids.begin(), ids.end(),
                             [&](std::int32_t id) { return client->exchange(id).closed; });
        },
        30000ms));
    for (const std::int32_t id : ids) {
      const testing::H2Exchange& e = client->exchange(id);
      EXPECT_EQ(e.status, 200);
      EXPECT_TRUE(e.ended);
      EXPECT_TRUE(e.body == data) << "stream " << id << ": " << e.body.size() << " bytes";
    }
    // Checked again after the transfer, since refilling the budget while streams drain must
    // respect the bound too.
    EXPECT_LE(gauge->peak.load(), c.bound);
    // Bytes that were counted and not given back would shrink the budget for later answers, so the
    // gauge must return to zero.
    EXPECT_TRUE(testing::eventually([&] { return gauge->held.load() == 0; }))
        << "held " << gauge->held.load();
    client.reset();
    ASSERT_TRUE(result(5000ms).has_value());
    std::lock_guard lock(task_mu_);
    task_started_ = false;
  }
}

}  // namespace
}  // namespace velmora::gateway

/*
 * Runs HTTPS exchanges on loopback between real clients, curl or a plain socket, and the server's
 * TLS transport and HTTP connection loop. An accept loop gives each connection a task that
 * performs the handshake, then serves requests through a handler which picks its answer by target.
 * The task ends in a string that says how the connection finished, and the test thread polls the
 * mutex-guarded list of those strings. A shared site object carries the file path in and brings
 * the stream-destruction count and pacing steps back. Files a request needs must be written before
 * it is sent, and the listener must be stopped before the SSL context is freed.
 */
#include "gateway/serve/transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "fakes/pki.hpp"
#include "gateway/serve/http.hpp"
#include "support/test_support.hpp"
#include "util/fs.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace velmora::gateway {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using testing::TempDir;

using Piece = std::expected<std::optional<std::string_view>, std::string>;

// The test PKI's server certificate with its chain, as a listener would present it.
SSL_CTX* make_server_context() {
  const testing::TestPki& pki = testing::TestPki::shared();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  const std::string chain = pki.chain_pem(pki.leaf);
  // The memory BIO reads the string in place without copying it, so `chain` has to outlive
  // `certs`.
  BIO* certs = BIO_new_mem_buf(chain.data(), static_cast<int>(chain.size()));
  X509* leaf = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr);
  EXPECT_EQ(SSL_CTX_use_certificate(ctx, leaf), 1);
  X509_free(leaf);
  // The first certificate was the leaf; whatever follows is its chain, and the null at the end of
  // the buffer stops the loop. SSL_CTX_add_extra_chain_cert takes ownership, so `extra` is not
  // freed here, while the leaf was freed above because SSL_CTX_use_certificate holds a reference
  // of its own.
  while (X509* extra = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr)) {
    SSL_CTX_add_extra_chain_cert(ctx, extra);
  }
  BIO_free(certs);
  BIO* key_bio =
      BIO_new_mem_buf(pki.leaf.key_pem.data(), static_cast<int>(pki.leaf.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  // The certificate is already set, so OpenSSL also checks here that the key belongs to it. The
  // context keeps its own reference, and the free below drops only the local one.
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx, key), 1);
  EVP_PKEY_free(key);
  BIO_free(key_bio);
  return ctx;
}

// Pieces with no declared length; then the end, or with `hang` a wait that only the server's
// giving up ends.
class PiecesStream final : public StreamBody {
 public:
  PiecesStream(std::vector<std::string> pieces, bool hang,
               std::shared_ptr<std::atomic<int>> destroyed)
      : pieces_(std::move(pieces)), hang_(hang), destroyed_(std::move(destroyed)) {}
  // This count is how a test learns that the server has let go of the body. The counter is shared
  // because it is read after the stream is gone.
  ~PiecesStream() override { ++*destroyed_; }

  std::optional<std::uint64_t> length() const override { return std::nullopt; }

  util::Task<Piece> next() override {
    // The view points into `pieces_`, which is not changed after construction, so it holds for as
    // long as the stream lives.
    if (position_ < pieces_.size()) co_return std::string_view(pieces_[position_++]);
    // One hour is far beyond the time limits of these tests, so a hanging stream stays suspended
    // here instead of reaching its end.
    if (hang_) co_await util::sleep_for(1h);
    co_return std::nullopt;
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t position_ = 0;
  bool hang_;
  std::shared_ptr<std::atomic<int>> destroyed_;
};

// Shared between the test body and the tasks that serve connections. `mu` guards `paced`,
// `streams_dropped` is atomic and needs no lock, and `file` is set before the listener starts.
struct Site {
  std::filesystem::path file;
  std::shared_ptr<std::atomic<int>> streams_dropped = std::make_shared<std::atomic<int>>(0);
  std::mutex mu;
  std::vector<std::uint64_t> paced;
};

util::Task<void> record_pace(std::shared_ptr<Site> site, std::uint64_t step) {
  // Nothing is awaited while the lock is held, so the coroutine cannot be suspended with the mutex
  // locked.
  std::lock_guard lock(site->mu);
  site->paced.push_back(step);
  co_return;
}

// "/small": a buffered body; "/stream": three streamed pieces; "/file": the site's file;
// "/upload": the request body echoed; "/forever": one piece, then a stream that never ends.
util::Task<GatewayResponse> answer(GatewayRequest request, std::shared_ptr<Site> site) {
  GatewayResponse response;
  if (request.target == "/small") {
    response.body = "small answer";
  } else if (request.target == "/stream" || request.target == "/forever") {
    const bool forever = request.target == "/forever";
    std::vector<std::string> pieces = {"one ", "two ", "three"};
    if (forever) pieces = {"data: tick\n\n"};
    response.stream =
        std::make_unique<PiecesStream>(std::move(pieces), forever, site->streams_dropped);
  } else if (request.target == "/file") {
    // O_CLOEXEC keeps this descriptor from leaking into child processes, as the tests start curl
    // from this same process. Ownership then moves into the response's file body.
    util::UniqueFd fd(::open(site->file.c_str(), O_RDONLY | O_CLOEXEC));
    const auto size = static_cast<std::uint64_t>(std::filesystem::file_size(site->file));
    response.file =
        FileBody{std::move(fd), 0, size,
                 [site](std::uint64_t step) { return record_pace(site, step); }, nullptr};
  } else if (request.target == "/upload") {
    for (;;) {
      util::Task<Piece> reading = request.body->next();
      Piece got = co_await std::move(reading);
      // A read has three results: an error becomes a 400 with its text, an empty optional is the
      // end of the body, and a view is appended, and so copied, before the next read.
      if (!got) {
        response.status = 400;
        response.body = got.error();
        break;
      }
      if (!*got) break;
      response.body.append(**got);
    }
  } else {
    response.status = 404;
  }
  co_return response;
}

// Every way out returns a different text, and the tests match on its beginning, so a change of
// wording here must be made there too.
util::Task<std::string> serve_tls(tcp::socket socket, SSL_CTX* ctx, RequestHandler handler,
                                  std::chrono::milliseconds limit) {
  auto accepted = TlsTransport::accept(std::move(socket), ctx);
  if (!accepted) co_return "accept: " + accepted.error();
  std::unique_ptr<TlsTransport> tls = std::move(*accepted);
  util::Task<HandshakeResult> shaking = tls->handshake(limit);
  HandshakeResult shaken = co_await std::move(shaking);
  if (shaken.outcome == HandshakeOutcome::kTimedOut) co_return "handshake timed out";
  if (shaken.outcome == HandshakeOutcome::kFailed) co_return "handshake failed: " + shaken.error;
  // The transport moves into the HTTP loop, so this coroutine no longer holds the connection and
  // learns of its end from the returned optional: empty for a clean end, otherwise the error text.
  util::Task<std::optional<std::string>> serving =
      serve_http_connection(std::move(tls), std::move(handler), HttpConnectionOptions{});
  std::optional<std::string> ended = co_await std::move(serving);
  co_return ended ? "ended: " + *ended : "ended cleanly";
}

struct Outcomes {
  std::mutex mu;
  std::vector<std::string> seen;

  // Hands out a copy made under the lock, so the caller can index it while connection tasks go on
  // appending.
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return seen;
  }
};

util::Task<void> record_outcome(util::Task<std::string> serving, std::shared_ptr<Outcomes> out) {
  // The connection is awaited before the lock is taken; otherwise the mutex would be held for its
  // whole lifetime. Entries therefore stand in the order in which connections finish.
  std::string outcome = co_await std::move(serving);
  std::lock_guard lock(out->mu);
  out->seen.push_back(std::move(outcome));
}

// Accepts connections until aborted and serves each on a task of its own.
util::Task<void> listen(tcp::acceptor& acceptor, SSL_CTX* ctx, std::shared_ptr<Site> site,
                        std::chrono::milliseconds limit, std::shared_ptr<Outcomes> out) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  for (;;) {
    // as_tuple returns an accept error as a value, so the loop ends with a plain return and not an
    // exception.
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    RequestHandler handler = [site](GatewayRequest request) {
      return answer(std::move(request), site);
    };
    util::Task<std::string> serving = serve_tls(std::move(socket), ctx, std::move(handler), limit);
    // Spawned and not awaited, so a client that stalls in its handshake does not hold up the next
    // accept.
    util::spawn(executor, record_outcome(std::move(serving), out), "tls connection");
  }
}

class TlsConnection : public ::testing::Test {
 protected:
  // Writing to a socket whose peer has gone raises SIGPIPE, which by default ends the process;
  // ignored, the write fails with an error instead. A test below kills its client in mid-stream.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    ctx_ = make_server_context();
    // curl is given only the root, so it accepts the server only if the chain presented in the
    // handshake leads there.
    testing::write_text(dir_ / "root.crt", testing::TestPki::shared().root.cert_pem);
    site_->file = dir_ / "model.bin";
  }

  void TearDown() override {
    // The listener hands the raw `ctx_` to new connections, so it is aborted and joined before the
    // context is freed. The timeout keeps a listener that will not stop from hanging the run.
    listener_.abort();
    rt_.block_on(util::with_timeout(5s, listener_.join()));
    SSL_CTX_free(ctx_);
  }

  void start(std::chrono::milliseconds handshake_limit = 10s) {
    acceptor_.open(tcp::v4());
    // Port 0 lets the kernel pick a free port, read back below. The socket already listens before
    // the accept task is spawned, so a client that connects right after `start` waits in the
    // backlog and is not refused.
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    listener_ = util::spawn(rt_.executor(),
                            listen(acceptor_, ctx_, site_, handshake_limit, outcomes_), "listener");
  }

  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  std::vector<std::string> curl(std::vector<std::string> args) const {
    // --max-time turns a server that never finishes into a curl error after 20 seconds.
    std::vector<std::string> argv = {
        "/usr/bin/curl", "-sS", "--max-time", "20", "--cacert", (dir_ / "root.crt").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  util::Runtime rt_{2};
  TempDir dir_;
  SSL_CTX* ctx_ = nullptr;
  // Built from the runtime's executor, so it must stay declared after `rt_`; it is then also
  // destroyed before it.
  tcp::acceptor acceptor_{rt_.executor()};
  std::uint16_t port_ = 0;
  std::shared_ptr<Site> site_ = std::make_shared<Site>();
  std::shared_ptr<Outcomes> outcomes_ = std::make_shared<Outcomes>();
  util::TaskHandle<void> listener_;
};

TEST_F(TlsConnection, BufferedAndStreamedAnswersShareOneKeptAliveConnection) {
  start();
  // num_connects counts the new connections a transfer needed: 1 for the first and 0 for the
  // others shows reuse, even after a streamed answer whose length was not declared.
  testing::ProcessResult run = testing::run_process(curl(
      {"-w", "|%{http_code} %{num_connects}\\n", url("/small"), url("/stream"), url("/small")}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "small answer|200 1\none two three|200 0\nsmall answer|200 0\n");
  // curl closes without a close_notify of its own; the server sees the end of the stream.
  ASSERT_TRUE(testing::eventually([&] { return outcomes_->get().size() == 1; }, 3000ms));
  EXPECT_EQ(outcomes_->get()[0], "ended cleanly");
  EXPECT_EQ(site_->streams_dropped->load(), 1);
}

TEST_F(TlsConnection, LargeFileAndRequestBodiesCrossIntact) {
  // Two full steps of 1 MiB and a remainder: 2097152 + 12345 bytes are paced as 1048576, 1048576
  // and 12345, as checked below.
  const std::size_t file_size = 2 * 1024 * 1024 + 12345;
  testing::write_text(site_->file, testing::random_bytes(file_size, 7));
  const std::string upload = testing::random_bytes(3 * 1024 * 1024 + 77, 11);
  testing::write_text(dir_ / "upload.bin", upload);
  start();

  testing::ProcessResult got =
      testing::run_process(curl({"-o", (dir_ / "got.bin").string(), url("/file")}));
  ASSERT_EQ(got.status, 0) << got.err;
  // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(testing::read_text(dir_ / "got.bin") == testing::read_text(site_->file));
  {
    std::lock_guard lock(site_->mu);
    EXPECT_EQ(site_->paced, (std::vector<std::uint64_t>{1048576, 1048576, 12345}));
  }

  testing::ProcessResult echoed = testing::run_process(
      curl({"--data-binary", "@" + (dir_ / "upload.bin").string(), "-o",
            (dir_ / "echoed.bin").string(), "-w", "%{http_code}", url("/upload")}));
  ASSERT_EQ(echoed.status, 0) << echoed.err;
  EXPECT_EQ(echoed.out, "200");
  EXPECT_TRUE(testing::read_text(dir_ / "echoed.bin") == upload);
}

TEST_F(TlsConnection, KilledClientEndsTheStreamItWasReading) {
  start();
  const pid_t pid =
      testing::spawn_tied_child(curl({"-N", url("/forever")}), (dir_ / "curl.log").string());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::read_text(dir_ / "curl.log").find("data: tick") != std::string::npos; },
      5000ms));
  // Zero at this point shows that the stream is still alive, so the later count of one comes from
  // the kill.
  EXPECT_EQ(site_->streams_dropped->load(), 0);
  ::kill(pid, SIGKILL);
  testing::stop_tied_child(pid);
  // SIGKILL leaves curl no chance to end the TLS session, and the stream has nothing more to send,
  // so the server must notice the closed socket while it waits for the next piece.
  EXPECT_TRUE(testing::eventually([&] { return site_->streams_dropped->load() == 1; }, 2000ms));
}

TEST_F(TlsConnection, HandshakeOfASilentOrPlainClientEnds) {
  struct Case {
    const char* name;
    std::string send;
    std::string outcome_prefix;
  };
  const std::vector<Case> cases = {
      {"silent", "", "handshake timed out"},
      {"plain http", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "handshake failed: "},
  };
  // A short handshake limit, as the silent client's case lasts until it runs out.
  start(300ms);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    util::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const auto started = std::chrono::steady_clock::now();
    if (!c.send.empty()) {
      ASSERT_EQ(::send(client.get(), c.send.data(), c.send.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(c.send.size()));
    }
    // Outcomes pile up across the cases, so case `i` waits for `i + 1` entries and reads entry
    // `i`. The client socket stays open until the iteration ends, which means the silent case is
    // ended by the limit and not by a disconnect.
    ASSERT_TRUE(testing::eventually([&] { return outcomes_->get().size() == i + 1; }, 3000ms));
    const std::string outcome = outcomes_->get()[i];
    EXPECT_TRUE(outcome.starts_with(c.outcome_prefix)) << outcome;
    if (c.send.empty()) {
      // A little below the 300 ms limit, because the server may have accepted the connection and
      // begun its countdown before `started` was taken.
      EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    } else {
      // Longer than the prefix means that an error text follows it.
      EXPECT_GT(outcome.size(), c.outcome_prefix.size()) << outcome;
    }
  }
}

}  // namespace
}  // namespace velmora::gateway

/*
 * Runs the data gateway inside the test process and talks to it over real loopback sockets, with
 * curl, openssl s_client, a small blocking TLS client and an HTTP/2 client. The fixture writes
 * identity and credential files into a temporary directory, starts the gateway as a task on its
 * own runtime and learns the port from the module host that both share. Tests then change files
 * and bump a watch value to start a credential pass, or register an engine in the host's traffic
 * state to open a relay path. Results are read from the answers, captured log events, listener
 * counters and the traffic gate. Files, and a listener configuration where a test needs one, go in
 * before the start.
 */
#include "gateway/serve/data_gateway.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fakes/pki.hpp"
#include "gateway/credentials.hpp"
#include "gateway/relay.hpp"
#include "identity.hpp"
#include "module/host.hpp"
#include "modules/traffic/traffic.hpp"
#include "support/h2_client.hpp"
#include "support/nginx_peer.hpp"
#include "support/test_support.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"

namespace velmora::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestCert;
using testing::TestPki;

// write_credentials() stores this token with a newline after it, while requests send it bare and
// are accepted, so the line end in the file is not part of the token.
constexpr std::string_view kDataToken = "data-token-1";
constexpr std::string_view kScrapeToken = "scrape-token-1";

std::string field_text(const log::Event& event, std::string_view name) {
  const nlohmann::ordered_json* value = event.field(name);
  if (value == nullptr) return "<none>";
  return value->is_string() ? value->get<std::string>() : value->dump();
}

// Worker certificates signed by `issuer` with the given URI names, for client authentication.
TestCert client_cert(const TestCert& issuer, std::vector<std::string> uris) {
  testing::CertSpec spec;
  spec.common_name = "peer";
  spec.client_auth = true;
  spec.uri_names = std::move(uris);
  return testing::make_cert(spec, &issuer);
}

// ---- a blocking TLS client over a raw socket, for what curl cannot show (the server side of the
// same connection, ALPN refusals)

struct TlsClientOptions {
  // Borrowed, and read only while the TlsClient constructor runs; null means that no client
  // certificate is offered.
  const TestCert* cert = nullptr;
  std::optional<std::string> alpn;  // one protocol
};

// The constructor connects and shakes hands at once. It reports failure through handshaken()
// instead of throwing, and the request methods then give an empty text, 0 or false, so a test can
// assert on a refusal directly. Reads block for at most the socket's receive limit.
class TlsClient {
 public:
  TlsClient(std::uint16_t port, const TlsClientOptions& options) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    // The server certificate is not checked here; the curl() helper of the fixture does that
    // against the test root.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    if (options.cert != nullptr) {
      // A memory BIO reads the PEM in place, so the string has to live until the parse is done;
      // the BIO can go right after it.
      BIO* cert_bio = BIO_new_mem_buf(options.cert->cert_pem.data(),
                                      static_cast<int>(options.cert->cert_pem.size()));
      X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
      BIO_free(cert_bio);
      BIO* key_bio = BIO_new_mem_buf(options.cert->key_pem.data(),
                                     static_cast<int>(options.cert->key_pem.size()));
      EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
      BIO_free(key_bio);
      // The context takes its own references to the certificate and the key, which is why both
      // local ones are released below.
      SSL_CTX_use_certificate(ctx_, cert);
      SSL_CTX_use_PrivateKey(ctx_, key);
      X509_free(cert);
      EVP_PKEY_free(key);
    }
    if (options.alpn) {
      // ALPN lists are sent as one length byte followed by the name: "h2" becomes the three bytes
      // 2, 'h', '2'. One byte limits a name to 255 characters.
      std::string wire(1, static_cast<char>(options.alpn->size()));
      wire += *options.alpn;
      SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned>(wire.size()));
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Bounds each blocking read, including those inside the handshake, to 10 s, so a server that
    // stays silent fails a test instead of hanging it. closed_by_server() relies on this limit
    // too.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On a refused connection ssl_ stays null and handshaken_ false, a state the destructor and
    // closed_by_server() both check for.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // A TLS 1.3 server checks the client certificate after the client's handshake is over: a
    // refusal shows in the first read.
    handshaken_ = SSL_connect(ssl_) == 1;
  }
  // SSL_set_fd leaves the descriptor with its caller, so SSL_free does not close it and it is
  // closed separately. No TLS shutdown is sent: the server just sees the TCP connection end.
  ~TlsClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  // The object owns raw OpenSSL handles and a descriptor; a copy would release them twice.
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool handshaken() const { return handshaken_; }
  // The client's own port is what the server's socket reports as its peer port, so it identifies
  // the matching server socket in server_socket_priority().
  std::uint16_t local_port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }

  // One GET; the whole answer as text, or empty when the connection failed.
  std::string get(std::string_view target, std::string_view token = {}) {
    if (!handshaken_) return {};
    // "connection: close" makes the server end the connection after its answer, so the loop below
    // can read until the end without parsing any lengths.
    std::string text =
        fmt::format("GET {} HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n", target);
    if (!token.empty()) text += fmt::format("authorization: Bearer {}\r\n", token);
    text += "\r\n";
    if (SSL_write(ssl_, text.data(), static_cast<int>(text.size())) <= 0) return {};
    std::string answer;
    char buf[16384];
    for (;;) {
      // A close, an error and the receive time-out all end the loop. A client certificate refused
      // after a finished TLS 1.3 handshake therefore gives an empty answer.
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
    return answer;
  }

  // One GET on a kept-alive connection: the answer's status, or 0 when the connection failed.
  int get_kept_alive(std::string_view target) {
    // HTTP/1.1 keeps a connection open unless told otherwise, so leaving out the connection header
    // is enough to allow further requests on it.
    if (!send(fmt::format("GET {} HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n", target))) return 0;
    return read_status();
  }

  // Sends `text` as it is; false when the connection failed.
  bool send(std::string_view text) {
    // Takes raw text so that a test can send part of a request and finish it later, which holds
    // the connection in the middle of being served.
    return handshaken_ && SSL_write(ssl_, text.data(), static_cast<int>(text.size())) > 0;
  }

  // The status of the next answer once all of it has arrived, or 0 when the connection failed.
  int read_status() {
    // The buffer is local, so bytes of a following answer that arrive in the same read are lost
    // with it. Read one answer before sending the next request.
    std::string answer;
    char buf[16384];
    for (;;) {
      // The check comes before the read, and again after each one, because head and body may
      // arrive in any number of pieces.
      const std::size_t end = answer.find("\r\n\r\n");
      if (end != std::string::npos) {
        // Header names may come in any case, so the head is lowered before the search.
        const std::string head = util::to_lower_ascii(answer.substr(0, end));
        const std::size_t at = head.find("content-length:");
        // "content-length:" has 15 characters, so the number starts at or after at + 15, and stoul
        // skips the space before it. Without that header the body counts as empty.
        const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 15));
        // The 4 is the blank line after the head. In "HTTP/1.1 404 ..." the version and its space
        // take 9 characters, so the status starts at offset 9. With a head ending at 100 and a
        // length of 20, the answer is complete at 124 bytes.
        if (answer.size() >= end + 4 + length) return std::atoi(answer.c_str() + 9);
      }
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return 0;
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }

  // True when the server ended the connection before the receive time-out.
  bool closed_by_server() {
    // Whatever the server still sends is read and dropped; what counts is how the stream ends.
    char buf[256];
    if (ssl_ == nullptr) return false;
    for (;;) {
      if (SSL_read(ssl_, buf, sizeof buf) > 0) continue;
      // An expired receive limit shows as EAGAIN or EWOULDBLOCK; any other end of the reads is
      // taken as the server's doing.
      return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }

 private:
  // Null and -1 mark what was never created, so the destructor can run after a constructor that
  // returned early.
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool handshaken_ = false;
};

// The server side of the connection whose client end is `client_port`: this process's socket
// connected to it, with its priority and TOS.
struct ServerSocketPriority {
  // -1 remains when the option could not be read, so a failed getsockopt cannot pass for one of
  // the expected values.
  int priority = -1;
  int tos = -1;
};
// Works because the gateway runs in this very process: its accepted sockets are among the
// descriptors of /proc/self/fd. The client's end is not mistaken for the server's, since its peer
// port is the gateway's port. Returns nullopt while no socket matches, so callers poll.
std::optional<ServerSocketPriority> server_socket_priority(std::uint16_t client_port) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // Fails for files, pipes and listening sockets, and for a descriptor that another thread
    // closed since the directory was read; all of these are passed over.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != client_port) continue;
    ServerSocketPriority out;
    // getsockopt both reads and writes the length, so it is set again before the second call.
    socklen_t size = sizeof out.priority;
    ::getsockopt(fd, SOL_SOCKET, SO_PRIORITY, &out.priority, &size);
    size = sizeof out.tos;
    ::getsockopt(fd, IPPROTO_IP, IP_TOS, &out.tos, &size);
    return out;
  }
  return std::nullopt;
}

// A plain TCP connection to `port` on the loopback, with a 10 s receive limit; -1 when refused.
int connect_tcp(std::uint16_t port, std::chrono::seconds receive_limit = std::chrono::seconds(10)) {
  // release() gives up the owning wrapper, so each caller has to close the descriptor itself.
  const int fd = testing::connect_loopback_tcp(port).release();
  if (fd < 0) return -1;
  timeval tv{static_cast<time_t>(receive_limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// True when the server closed (or reset) the connection before the receive time-out.
bool tcp_closed_by_server(int fd) {
  char byte;
  for (;;) {
    // Reads one byte at a time and drops it until the stream ends. 0 is an orderly close and
    // ECONNRESET a reset; an expired receive limit gives another errno and so false.
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

// exit_status is that of the curl process, status the HTTP code. When no answer arrived, curl
// prints the code as 000, which reads as 0.
struct CurlAnswer {
  int exit_status = -1;
  int status = 0;
  std::string body;
  std::string err;
};

// Each test gets its own directory, host, runtime and captured logs. The usual path is serve(),
// then optionally register_engine(), then requests. Tests that look at the start itself call
// write_identity(), write_credentials() and start() one by one.
class DataGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(identity_dir_); }
  // The gateway is ended here, while the members it uses are still alive; the members are
  // destroyed only after TearDown.
  void TearDown() override { stop(); }

  const TestPki& pki() { return TestPki::shared(); }

  void write_identity(std::string_view worker_id = "worker-0") {
    link::IdentityMeta meta{std::string(worker_id), "org", "worker",
                            "2030-01-01T00:00:00Z", "pin", ""};
    testing::write_text(identity_dir_ / "key.pem", "key");
    testing::write_text(identity_dir_ / "cert.pem", "cert");
    // Client certificates are accepted when they chain to this file, so those signed by the test
    // root pass and those of the other root fail until a test adds that root here.
    testing::write_text(identity_dir_ / "ca.pem", pki().root.cert_pem);
    testing::write_text(identity_dir_ / "identity.json", *link::serialize_identity_meta(meta));
  }
  void write_credentials() {
    testing::write_text(identity_dir_ / "data_gateway_key.pem", pki().leaf.key_pem);
    // The whole chain goes into the file, since clients such as curl are given just the root to
    // verify against.
    testing::write_text(identity_dir_ / "data_gateway_cert.pem", pki().chain_pem(pki().leaf));
    testing::write_text(identity_dir_ / "data_token", std::string(kDataToken) + "\n");
  }

  // Port 0 lets the kernel choose a free port, so tests do not collide; bound_port() then tells
  // which one it is. The delays are short to keep waiting and restarting within a test's patience.
  DataGatewayParams params(std::uint16_t port = 0) {
    DataGatewayParams p;
    p.host = host_;
    p.identity_dir = identity_dir_;
    p.manifest_path = dir_ / "manifest.json";
    p.bind_address = "127.0.0.1";
    p.port = port;
    // The gateway keeps a pointer to the fixture's member, which therefore has to outlive the
    // gateway's tasks.
    p.credentials_changed = &changed_;
    p.credentials_poll = 100ms;
    p.restart_delay = 200ms;
    p.watch_period = 1h;  // only the wake-ups of `changed_` start a pass
    return p;
  }
  void start(DataGatewayParams p) {
    gateway_ = util::spawn(rt_.executor(), run_data_gateway(std::move(p)), "gateway");
  }
  // Abort only asks the task to end, so the join waits until it has. The handle is then cleared,
  // which makes a second call harmless: a test may stop the gateway itself and TearDown calls this
  // again.
  void stop() {
    if (!gateway_.valid()) return;
    gateway_.abort();
    (void)rt_.block_on(gateway_.join());
    gateway_ = {};
  }
  // 0 while the gateway is not listening: before the bind, after a failed start and after a stop.
  std::uint16_t bound_port() { return gateway_bound_port(*host_)->get(); }
  // Writes all files before the start, so the first look finds them complete. The wait uses EXPECT
  // because gtest's ASSERT macros cannot be used in a function that returns a value; after a
  // failure the result is 0.
  std::uint16_t serve() {
    write_identity();
    write_credentials();
    start(params());
    EXPECT_TRUE(testing::eventually([&] { return bound_port() != 0; }, 10s));
    return bound_port();
  }
  // Starts a credential pass and waits for it to log `expected`.
  void wake_watcher(std::string_view expected) {
    // Counted before the wake-up, so a line left by an earlier pass does not satisfy the wait.
    // With one old line, the wait ends at the second.
    const std::size_t before = count_logs(expected);
    // The new value differs from the last one, which is what tells the waiting task that something
    // changed.
    changed_.set(changed_.get() + 1);
    EXPECT_TRUE(testing::eventually([&] { return count_logs(expected) > before; }, 10s))
        << "no \"" << expected << "\" after a credential pass";
  }

  // Registers `engine_port` as a running engine at 127.0.0.1.
  void register_engine(std::uint16_t engine_port) {
    // The entry goes into the traffic state of host_, the same host the gateway was given, so a
    // relay to /engine/<port> finds it at its next request.
    traffic::insert_inference_workload(*traffic::init_traffic_state(*host_), engine_port,
                                       traffic::InferenceWorkload{"engine-1", "127.0.0.1"});
  }

  CurlAnswer curl(std::uint16_t port, std::string_view target,
                  std::vector<std::string> extra = {}) {
    // Written on the first call and reused by later ones in the same test.
    const fs::path ca = dir_ / "ca.pem";
    if (!fs::exists(ca)) testing::write_text(ca, pki().root.cert_pem);
    // The body goes to standard output, followed by a newline and the status code, so one stream
    // carries both.
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "30", "--cacert",
                                     ca.string(),     "-o",  "-",          "-w", "\n%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(fmt::format("https://127.0.0.1:{}{}", port, target));
    testing::ProcessResult r = testing::run_process(argv);
    CurlAnswer answer;
    answer.exit_status = r.status;
    answer.err = r.err;
    // The last newline is the one added by the -w format, even if the body has its own. For body
    // "ok\n" the output is "ok\n\n200": the cut falls at index 3, leaving "ok\n" as the body and
    // 200 as the status.
    const std::size_t cut = r.out.rfind('\n');
    if (cut != std::string::npos) {
      answer.body = r.out.substr(0, cut);
      answer.status = std::atoi(r.out.c_str() + cut + 1);
    }
    return answer;
  }
  static std::string bearer(std::string_view token) {
    return fmt::format("authorization: Bearer {}", token);
  }

  // Compares the whole message, not a part of it; values such as a port are in the event's fields
  // and do not affect the count.
  std::size_t count_logs(std::string_view message) {
    const auto events = logs_.events();
    return static_cast<std::size_t>(std::count_if(
        events.begin(), events.end(), [&](const log::Event& e) { return e.message == message; }));
  }
  std::optional<log::Event> find_log(std::string_view message) { return logs_.find(message); }

  // Declared first and so destroyed last: lines logged while the other members go away still have
  // a live capture.
  log::CaptureLogs logs_;
  // Before the runtime: the gateway's credential watcher may still run until the runtime stops.
  util::Watch<std::uint64_t> changed_{0};
  util::Runtime rt_{4};
  TempDir dir_;
  // Built from dir_, so it has to be declared after it.
  fs::path identity_dir_ = dir_ / "identity";
  std::shared_ptr<core::ModuleHost> host_ =
      std::make_shared<core::ModuleHost>(core::ModuleCatalog{});
  util::TaskHandle<void> gateway_;
};

// ---- switches

TEST(DataGatewaySwitches, OnlyOffInAnyCaseDisables) {
  // The value is compared without trimming, so " OFF" and "off " leave the gateway enabled, as do
  // "0" and an unset variable.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true}, {"off", false}, {"OFF", false}, {"Off", false},
      {" OFF", true},       {"off ", true}, {"0", true},    {"on", true},
  };
  for (const auto& [value, enabled] : cases) {
    ScopedEnv env("VLMR_DATA_GATEWAY", value);
    EXPECT_EQ(data_gateway_enabled(), enabled) << value.value_or("<unset>");
  }
}

TEST(DataGatewaySwitches, PortIsTheHandoverPortElseTheConfiguredOne) {
  // Clears any handover setting inherited from the environment, which would otherwise win over the
  // ports set below.
  ScopedEnv generation("VLMR_HANDOVER_GENERATION", std::nullopt);
  {
    ScopedEnv port("VLMR_DATA_PORT", std::nullopt);
    EXPECT_EQ(data_gateway_port(), 8300);
  }
  {
    // 0 is not taken as a port to bind: it falls back to the default 8300, just as an unset
    // variable does.
    ScopedEnv port("VLMR_DATA_PORT", "0");
    EXPECT_EQ(data_gateway_port(), 8300);
  }
  // A leading plus sign is accepted in the number.
  ScopedEnv port("VLMR_DATA_PORT", "+9000");
  EXPECT_EQ(data_gateway_port(), 9000);
  // With the handover variables set, their port 9443 wins although VLMR_DATA_PORT still says 9000.
  ScopedEnv g("VLMR_HANDOVER_GENERATION", "gen");
  ScopedEnv t("VLMR_HANDOVER_TOKEN", "tok");
  ScopedEnv hp("VLMR_HANDOVER_GATEWAY_PORT", "9443");
  ScopedEnv pid("VLMR_HANDOVER_OLD_PID", "77");
  EXPECT_EQ(data_gateway_port(), 9443);
}

TEST_F(DataGatewayTest, DisabledGatewayLogsOnceAndEnds) {
  ScopedEnv off("VLMR_DATA_GATEWAY", "OFF");
  // Identity and credentials are complete, so nothing but the switch can keep the gateway from
  // binding.
  write_identity();
  write_credentials();
  start(params());
  // The task itself has to finish; a supervisor that kept waiting or retrying would fail here.
  ASSERT_TRUE(testing::eventually([&] { return gateway_.is_finished(); }, 5s));
  EXPECT_EQ(count_logs("data gateway disabled (VLMR_DATA_GATEWAY=off)"), 1u);
  EXPECT_EQ(bound_port(), 0);
}

// ---- supervisor

TEST_F(DataGatewayTest, WaitsSilentlyForCredentialsThenBinds) {
  // Only the identity is there; the server key, its certificate and the data token are still
  // missing.
  write_identity();
  start(params());
  // Covers several of the 100 ms credential polls, so a line logged on each poll would show up
  // below.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(bound_port(), 0);
  for (const log::Event& e : logs_.events())
    EXPECT_NE(e.target, "gpu_velmora_worker::gateway") << e.message;

  write_credentials();
  ASSERT_TRUE(testing::eventually([&] { return bound_port() != 0; }, 3s));
  // The port is published a moment before the line is logged.
  ASSERT_TRUE(testing::eventually(
      [&] { return count_logs("data gateway listening on https://127.0.0.1") == 1; }, 5s));
  std::optional<log::Event> listening = find_log("data gateway listening on https://127.0.0.1");
  ASSERT_TRUE(listening);
  // The port was chosen by the kernel, so the logged field has to carry the real one and not the 0
  // that was asked for.
  EXPECT_EQ(field_text(*listening, "port"), std::to_string(bound_port()));

  // Aborted from outside, the gateway gives its port up.
  stop();
  EXPECT_EQ(bound_port(), 0);
}

TEST_F(DataGatewayTest, PortInUseRestartsUntilItIsFree) {
  write_identity();
  write_credentials();
  // Holds the port first, so that each bind of the gateway fails until the listener is destroyed.
  auto blocker = std::make_unique<testing::SilentTcpListener>();
  const std::uint16_t port = blocker->port();
  start(params(port));
  // Two failures prove that the gateway tries again after the first. The "5s" is part of the
  // message text; the delay in this fixture is 200 ms.
  ASSERT_TRUE(testing::eventually(
      [&] { return count_logs("data gateway failed — restarting in 5s") >= 2; }, 10s));
  std::optional<log::Event> failed = find_log("data gateway failed — restarting in 5s");
  ASSERT_TRUE(failed);
  EXPECT_EQ(field_text(*failed, "port"), std::to_string(port));
  EXPECT_TRUE(field_text(*failed, "error").starts_with(fmt::format("bind 127.0.0.1:{}: ", port)))
      << field_text(*failed, "error");
  EXPECT_EQ(bound_port(), 0);

  // Frees the port. Nothing else wakes the gateway, so it is a later restart that binds it.
  blocker.reset();
  ASSERT_TRUE(testing::eventually([&] { return bound_port() == port; }, 10s));
}

TEST_F(DataGatewayTest, BadLeafFailsTheStartWithItsText) {
  write_identity();
  write_credentials();
  // Key and certificate are both valid PEM but do not belong together. Files that are present but
  // wrong fail the start with a logged error, unlike missing ones, which are waited for in
  // silence.
  testing::write_text(identity_dir_ / "data_gateway_key.pem", pki().other_leaf.key_pem);
  start(params());
  ASSERT_TRUE(testing::eventually(
      [&] { return count_logs("data gateway failed — restarting in 5s") >= 1; }, 10s));
  EXPECT_EQ(field_text(*find_log("data gateway failed — restarting in 5s"), "error"),
            "tls: server key does not match the certificate");
  EXPECT_EQ(bound_port(), 0);
}

// ---- routes over TLS

TEST_F(DataGatewayTest, RoutesAnswerAsTheRouterSays) {
  // Shows which routes ask for the data token. /files answers 404 without one, while /engine and
  // /v2 answer 401 before anything else.
  testing::NginxPeer& nginx = testing::NginxPeer::instance();
  VLMR_REQUIRE_NGINX(nginx);
  const std::uint16_t port = serve();
  register_engine(nginx.port());
  const std::string engine = fmt::format("/engine/{}", nginx.port());

  CurlAnswer files = curl(port, "/files/models/x");
  EXPECT_EQ(files.status, 404) << files.err;
  EXPECT_NE(files.body.find("\"code\":\"not_found\""), std::string::npos) << files.body;

  CurlAnswer no_token = curl(port, engine + "/ok");
  EXPECT_EQ(no_token.status, 401);
  EXPECT_EQ(
      no_token.body,
      R"({"error":{"message":"missing or invalid data token","type":"gateway_error","code":"unauthorized"}})");

  CurlAnswer relayed = curl(port, engine + "/ok", {"-H", bearer(kDataToken)});
  EXPECT_EQ(relayed.status, 200) << relayed.err;
  // The body is exactly what nginx sent, its newline included, so the relay neither adds nor drops
  // bytes.
  EXPECT_EQ(relayed.body, "ok\n");

  // The trailing slash matters: "/v2/" is not found even without a token, whereas "/v2" asks for
  // the token first and gives 404 only once it is right.
  EXPECT_EQ(curl(port, "/v2/").status, 404);
  EXPECT_EQ(curl(port, "/v2").status, 401);
  EXPECT_EQ(curl(port, "/v2", {"-H", bearer(kDataToken)}).status, 404);
}

TEST_F(DataGatewayTest, MetricsScrapeTokenOpensOnlyMetricsReads) {
  testing::NginxPeer& nginx = testing::NginxPeer::instance();
  VLMR_REQUIRE_NGINX(nginx);
  // Written before serve(), so the gateway has the scrape token from its first load on.
  testing::write_text(identity_dir_ / "metrics_scrape_token", std::string(kScrapeToken));
  const std::uint16_t port = serve();
  register_engine(nginx.port());
  const std::string engine = fmt::format("/engine/{}", nginx.port());
  // nginx has no /metrics page on 127.0.0.1: its 404 shows the request was relayed.
  CurlAnswer metrics = curl(port, engine + "/metrics", {"-H", bearer(kScrapeToken)});
  EXPECT_EQ(metrics.status, 404);
  // Both nginx and the gateway can answer 404; the gateway's own errors carry "gateway_error", so
  // its absence means that nginx answered.
  EXPECT_EQ(metrics.body.find("gateway_error"), std::string::npos) << metrics.body;
  // The token is tied to both method and path: a POST to the same page and a GET of another page
  // are each refused.
  EXPECT_EQ(curl(port, engine + "/metrics", {"-X", "POST", "-H", bearer(kScrapeToken)}).status,
            401);
  EXPECT_EQ(curl(port, engine + "/ok", {"-H", bearer(kScrapeToken)}).status, 401);
}

// ---- handshakes, identity and socket priority

TEST_F(DataGatewayTest, ClientCertificatesDecidePriorityAndForeignOnesFail) {
  const std::uint16_t port = serve();
  {
    // No client certificate is still a good connection, only with another socket priority than a
    // worker's: 6 here against 1 below.
    TlsClient anonymous(port, {});
    ASSERT_TRUE(anonymous.handshaken());
    // Set once the server's side of the handshake is over, which may be just after the client's:
    // the type of service first, which alone makes Linux derive a priority of its own, then the
    // priority.
    std::optional<ServerSocketPriority> priority;
    EXPECT_TRUE(testing::eventually([&] {
      priority = server_socket_priority(anonymous.local_port());
      return priority && priority->priority == 6;
    }));
    ASSERT_TRUE(priority);
    EXPECT_EQ(priority->priority, 6);
    EXPECT_EQ(priority->tos, 0x88);
    EXPECT_NE(anonymous.get("/files/x").find("404"), std::string::npos);
  }
  {
    // Signed by the root in ca.pem and carrying a worker URI, which moves the connection to
    // priority 1.
    const TestCert peer = client_cert(pki().root, {"vlmr://worker/node-7?org=x"});
    TlsClient worker(port, {&peer, std::nullopt});
    ASSERT_TRUE(worker.handshaken());
    std::optional<ServerSocketPriority> priority;
    EXPECT_TRUE(testing::eventually([&] {
      priority = server_socket_priority(worker.local_port());
      return priority && priority->priority == 1;
    }));
    ASSERT_TRUE(priority);
    EXPECT_EQ(priority->priority, 1);
    EXPECT_EQ(priority->tos, 0x20);
    EXPECT_NE(worker.get("/files/x").find("404"), std::string::npos);
  }
  {
    // The URI is the same as the accepted one's; just the issuer differs, so the refusal comes
    // from the chain and not from the name.
    const TestCert foreign = client_cert(pki().other_root, {"vlmr://worker/node-7?org=x"});
    TlsClient refused(port, {&foreign, std::nullopt});
    // The handshake result is not asserted, because under TLS 1.3 the client may consider it
    // complete before the server refuses the certificate.
    EXPECT_EQ(refused.get("/files/x"), "");
  }
}

TEST_F(DataGatewayTest, AlpnWithoutHttp11FailsTheHandshake) {
  const std::uint16_t port = serve();
  // The server ends the handshake when the client offers protocols and HTTP/1.1 is not among them;
  // the next line shows that offering it is enough.
  EXPECT_FALSE(TlsClient(port, {nullptr, "h2"}).handshaken());
  EXPECT_TRUE(TlsClient(port, {nullptr, "http/1.1"}).handshaken());
  // The same refusal seen by another client. The "Q" line makes s_client quit if the handshake
  // succeeds after all, so the test fails instead of waiting.
  const testing::ProcessResult s_client =
      testing::run_process({"/usr/bin/openssl", "s_client", "-connect",
                            fmt::format("127.0.0.1:{}", port), "-alpn", "h2"},
                           testing::ProcessOptions{{}, std::string("Q\n"), 30});
  EXPECT_NE(s_client.status, 0) << s_client.out;
}

TEST_F(DataGatewayTest, SilentClientIsClosedAfterTheHandshakeLimit) {
  const std::uint16_t port = serve();
  // The 20 s receive limit lies above the 15 s upper bound checked below, so a read that ends in
  // time was ended by the server and not by the client's own limit.
  const int fd = connect_tcp(port, std::chrono::seconds(20));
  ASSERT_GE(fd, 0);
  const auto started = std::chrono::steady_clock::now();
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  const auto waited = std::chrono::steady_clock::now() - started;
  ::close(fd);
  // A close gives 0 and a reset -1; both are accepted here, and the log line checked last names
  // the reason.
  EXPECT_LE(n, 0);
  EXPECT_GE(waited, 9s);
  EXPECT_LT(waited, 15s);
  EXPECT_TRUE(testing::eventually(
      [&] { return count_logs("data-gateway TLS handshake timed out") == 1; }, 2s));
}

// ---- admission at the connection limit

// A full gateway gives the place of a connection that has not completed its handshake or its
// first request head to a newcomer, which is served; the holder is closed, nothing is refused.
TEST_F(DataGatewayTest, FullGatewayEvictsAHolderBeforeItsFirstRequestHead) {
  // Room for a single connection, so the second one always meets a full gateway. Provided before
  // serve(), so that the listener starts with this limit.
  host_->provide(
      std::make_shared<DataGatewayListener>(DataGatewayListener{make_listener_config(1)}));
  const std::uint16_t port = serve();
  // The counters are shared with the running listener, so this pointer shows its live values.
  const auto counters = data_gateway_listener_config(*host_).counters;
  auto active_is = [&](std::uint64_t n) {
    return testing::eventually([&] { return counters->active_connections.load() == n; });
  };

  {
    SCOPED_TRACE("silent TCP client");
    ASSERT_TRUE(active_is(0));
    const int silent = connect_tcp(port);
    ASSERT_GE(silent, 0);
    // Waits until the server has counted the silent client. Otherwise the newcomer might be
    // admitted first and the roles would be swapped.
    ASSERT_TRUE(active_is(1));
    TlsClient newcomer(port, {});
    // Kept alive, so the newcomer still holds the only place when the closing of the silent client
    // is checked.
    EXPECT_EQ(newcomer.get_kept_alive("/files/x"), 404);
    EXPECT_TRUE(tcp_closed_by_server(silent));
    ::close(silent);
  }
  {
    SCOPED_TRACE("handshaken client without a request");
    // The newcomer of the block above has just gone; its place has to be free again before this
    // holder can take it.
    ASSERT_TRUE(active_is(0));
    TlsClient holder(port, {});
    ASSERT_TRUE(holder.handshaken());
    ASSERT_TRUE(active_is(1));
    TlsClient newcomer(port, {});
    EXPECT_EQ(newcomer.get_kept_alive("/files/x"), 404);
    EXPECT_TRUE(holder.closed_by_server());
  }
  // Giving away a place is not counted as a rejection.
  EXPECT_EQ(counters->rejected_connections.load(), 0u);
}

// While every connection is in the middle of a request (here its body is still coming, so its
// answer cannot end), a newcomer is refused and counted as before.
TEST_F(DataGatewayTest, FullGatewayRefusesWhenEveryConnectionIsServed) {
  host_->provide(
      std::make_shared<DataGatewayListener>(DataGatewayListener{make_listener_config(1)}));
  const std::uint16_t port = serve();
  const auto counters = data_gateway_listener_config(*host_).counters;
  TlsClient held(port, {});
  // Announces 8 body bytes but sends two, "ab", so the request stays open until the other six
  // follow.
  ASSERT_TRUE(held.send("GET /files/x HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: 8\r\n\r\nab"));
  const std::shared_ptr<util::WaitingLine> line = data_gateway_listener_config(*host_).waiting;
  // One active connection with none in the waiting line means that the held one is being served
  // and cannot be given up. Until both are true, a newcomer could still take its place.
  ASSERT_TRUE(testing::eventually(
      [&] { return counters->active_connections.load() == 1 && line->waiting() == 0; }));

  // Plain TCP is enough, since the refusal comes without any TLS exchange.
  const int refused = connect_tcp(port);
  ASSERT_GE(refused, 0);
  EXPECT_TRUE(tcp_closed_by_server(refused));
  ::close(refused);
  EXPECT_EQ(counters->rejected_connections.load(), 1u);
  const std::optional<log::Event> warning = find_log("listener saturated; connection rejected");
  ASSERT_TRUE(warning.has_value());
  EXPECT_EQ(field_text(*warning, "listener"), "data_gateway");
  // "ab" and "cdefgh" make up the 8 announced bytes. The held connection then gets its answer and
  // serves a further request, so the refusal did not disturb it.
  ASSERT_TRUE(held.send("cdefgh"));
  EXPECT_EQ(held.read_status(), 404);
  EXPECT_EQ(held.get_kept_alive("/files/x"), 404);
}

// A kept-alive connection that has had its answers gives its place to a newcomer.
TEST_F(DataGatewayTest, FullGatewayEvictsAConnectionIdleBetweenRequests) {
  host_->provide(
      std::make_shared<DataGatewayListener>(DataGatewayListener{make_listener_config(1)}));
  const std::uint16_t port = serve();
  const auto counters = data_gateway_listener_config(*host_).counters;
  TlsClient held(port, {});
  // Two answers on one connection show that it is past its first request head and really being
  // reused.
  ASSERT_EQ(held.get_kept_alive("/files/x"), 404);
  ASSERT_EQ(held.get_kept_alive("/files/x"), 404);
  // The answer can reach the client just before the server has gone back to waiting.
  const std::shared_ptr<util::WaitingLine> line = data_gateway_listener_config(*host_).waiting;
  // The connection can be evicted only while it stands in the waiting line; a newcomer arriving
  // earlier would be refused.
  ASSERT_TRUE(testing::eventually([&] { return line->waiting() == 1; }));

  TlsClient newcomer(port, {});
  EXPECT_EQ(newcomer.get_kept_alive("/files/x"), 404);
  EXPECT_TRUE(held.closed_by_server());
  EXPECT_EQ(counters->rejected_connections.load(), 0u);
}

// ---- credential reload

TEST_F(DataGatewayTest, RotatedTokenAndReloadedCaApplyToTheNextRequest) {
  testing::NginxPeer& nginx = testing::NginxPeer::instance();
  VLMR_REQUIRE_NGINX(nginx);
  const std::uint16_t port = serve();
  register_engine(nginx.port());
  const std::string ok = fmt::format("/engine/{}/ok", nginx.port());

  testing::write_text(identity_dir_ / "data_token", "data-token-2");
  wake_watcher("data gateway: data token rotated");
  // Exactly one line: the pass that found the new token reported it once.
  EXPECT_EQ(count_logs("data gateway: data token rotated"), 1u);
  // The gateway was not restarted: the same port refuses the old token and accepts the new one
  // straight away.
  EXPECT_EQ(curl(port, ok, {"-H", bearer(kDataToken)}).status, 401);
  EXPECT_EQ(curl(port, ok, {"-H", bearer("data-token-2")}).status, 200);

  const TestCert peer = client_cert(pki().other_root, {"vlmr://worker/node-9?o=1"});
  // Baseline before the reload: the other root is not yet trusted, so its client gets no answer.
  EXPECT_EQ(TlsClient(port, {&peer, std::nullopt}).get("/files/x"), "");
  // Both roots go into one file, so the new one is added without dropping the first.
  testing::write_text(identity_dir_ / "ca.pem", pki().root.cert_pem + pki().other_root.cert_pem);
  wake_watcher("data gateway: worker client CA reloaded");
  EXPECT_EQ(count_logs("data gateway: worker client CA reloaded"), 1u);
  EXPECT_NE(TlsClient(port, {&peer, std::nullopt}).get("/files/x").find("404"), std::string::npos);
}

TEST_F(DataGatewayTest, NewLeafIsServedAndABrokenOneIsNot) {
  const std::uint16_t port = serve();
  // Makes a fresh connection on each call, since a new leaf shows only in a new handshake, and
  // returns the subject line from s_client's output, or an empty text if there is none.
  const auto served_subject = [&] {
    const testing::ProcessResult r = testing::run_process(
        {"/usr/bin/openssl", "s_client", "-connect", fmt::format("127.0.0.1:{}", port)},
        testing::ProcessOptions{{}, std::string("Q\n"), 30});
    const std::size_t at = r.out.find("subject=");
    return at == std::string::npos ? std::string() : r.out.substr(at, r.out.find('\n', at) - at);
  };
  EXPECT_NE(served_subject().find("vlmr test controller"), std::string::npos);

  testing::CertSpec spec;
  spec.common_name = "vlmr reloaded leaf";
  spec.ip_addresses = {"127.0.0.1"};
  spec.server_auth = true;
  // Signed by the same intermediate as before, so the root given to clients stays valid and just
  // the leaf changes.
  const TestCert fresh = testing::make_cert(spec, &pki().intermediate);
  // Key and certificate are two files. The pass is started only after both are written, and the
  // one-hour watch period keeps another pass from meeting the new key beside the old certificate.
  testing::write_text(identity_dir_ / "data_gateway_key.pem", fresh.key_pem);
  testing::write_text(identity_dir_ / "data_gateway_cert.pem", pki().chain_pem(fresh));
  wake_watcher("data gateway: server leaf reloaded");
  EXPECT_EQ(count_logs("data gateway: server leaf reloaded"), 1u);
  EXPECT_NE(served_subject().find("vlmr reloaded leaf"), std::string::npos);

  testing::write_text(identity_dir_ / "data_gateway_cert.pem", "not a certificate\n");
  wake_watcher("data gateway: leaf reload failed");
  std::optional<log::Event> failed = find_log("data gateway: leaf reload failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(field_text(*failed, "error"), "tls: no server cert in PEM");
  // A failed reload leaves the last good leaf in use, so new connections still succeed.
  EXPECT_NE(served_subject().find("vlmr reloaded leaf"), std::string::npos);
}

// ---- relay through the listener

TEST_F(DataGatewayTest, EventStreamFlowsAsSentAndEndsWithItsClient) {
  const std::uint16_t port = serve();
  // The fake engine prints its port, then serves until killed.
  const fs::path engine_log = dir_ / "sse.log";
  pid_t engine =
      testing::spawn_tied_child({testing::fake_program("sse_engine"), "0"}, engine_log.string());
  std::uint16_t engine_port = 0;
  // The engine chooses its own port and prints it, so the test polls the log for the number after
  // "PORT ", which is 5 characters long.
  ASSERT_EQ(testing::wait_for_peer(engine,
                                   [&] {
                                     const std::string text = testing::read_text(engine_log);
                                     const std::size_t at = text.find("PORT ");
                                     if (at == std::string::npos) return false;
                                     engine_port = static_cast<std::uint16_t>(
                                         std::atoi(text.c_str() + at + 5));
                                     return engine_port != 0;
                                   }),
            testing::PeerStart::kReady);
  register_engine(engine_port);
  auto traffic = traffic::init_traffic_state(*host_);
  // With the controller reporting no pressure, only relays in flight hold transfers.
  (void)traffic::apply_inference_pressure(*traffic, false, "strict", std::nullopt);
  // The baseline: with no pressure and no relay the gate is open, so a later Hold can come only
  // from the relay.
  ASSERT_EQ(traffic::traffic_gate_state(*traffic), traffic::GateState(traffic::NoCap{}));

  // Ten events 200 ms apart: the first ones arrive long before the stream ends.
  testing::write_text(dir_ / "ca.pem", pki().root.cert_pem);
  const fs::path out = dir_ / "events.txt";
  // exec replaces the shell with curl, so stopping this pid stops curl itself. -N turns off curl's
  // output buffering, so events reach the file as they arrive, and the backslash keeps the shell
  // from reading & as an operator.
  pid_t curl = testing::spawn_tied_child(
      {"/bin/sh", "-c",
       fmt::format("exec curl -sS -N --cacert {} -H 'authorization: Bearer {}' "
                   "https://127.0.0.1:{}/engine/{}/v1/stream?events=10\\&interval_ms=200",
                   (dir_ / "ca.pem").string(), kDataToken, port, engine_port)},
      out.string());
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::read_text(out).find("data: 1\n\n") != std::string::npos; }, 10s));
  // An early event is there while a late one is not, so the gateway passes events on as they come
  // instead of collecting the whole answer.
  EXPECT_EQ(testing::read_text(out).find("data: 9"), std::string::npos);
  EXPECT_EQ(traffic::traffic_gate_state(*traffic), traffic::GateState(traffic::Hold{}));

  // Ending the client has to end the relay, which releases the hold on transfers.
  testing::stop_tied_child(curl);
  EXPECT_TRUE(testing::eventually(
      [&] { return traffic::traffic_gate_state(*traffic) == traffic::GateState(traffic::NoCap{}); },
      5s));
  testing::stop_tied_child(engine);
}

TEST_F(DataGatewayTest, DrainingRefusesNewRelays) {
  testing::NginxPeer& nginx = testing::NginxPeer::instance();
  VLMR_REQUIRE_NGINX(nginx);
  const std::uint16_t port = serve();
  register_engine(nginx.port());
  // The query makes this target unique, so the count in the shared nginx's log cannot include
  // requests of other tests.
  const std::string target = fmt::format("/engine/{}/ok?drain-check", nginx.port());
  std::shared_ptr<GatewayDrainState> drain = gateway_drain_state(*host_);
  EXPECT_EQ(drain->begin_drain(), 0u);
  CurlAnswer refused = curl(port, target, {"-H", bearer(kDataToken)});
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("gateway generation is draining"), std::string::npos);
  // The 503 came from the gateway itself: nginx has no record of the request.
  EXPECT_EQ(nginx.requests("GET " + target + " 200"), 0u);
  // Draining can be undone; the same request is then relayed.
  drain->end_drain();
  EXPECT_EQ(curl(port, target, {"-H", bearer(kDataToken)}).status, 200);
}

TEST_F(DataGatewayTest, OversizeBodyIsRefusedWithTheFixedCap) {
  testing::NginxPeer& nginx = testing::NginxPeer::instance();
  VLMR_REQUIRE_NGINX(nginx);
  const std::uint16_t port = serve();
  register_engine(nginx.port());
  const fs::path body = dir_ / "body.bin";
  {
    std::FILE* f = std::fopen(body.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Extends the empty file to one byte over the cap, 67108865 bytes, without writing them: the
    // file is sparse and reads as zeros.
    ASSERT_EQ(::ftruncate(::fileno(f), static_cast<off_t>(kRelayBodyCap + 1)), 0);
    std::fclose(f);
  }
  CurlAnswer refused = curl(port, fmt::format("/engine/{}/ok", nginx.port()),
                            {"-H", bearer(kDataToken), "--data-binary", "@" + body.string()});
  EXPECT_EQ(refused.status, 413) << refused.err;
  EXPECT_NE(refused.body.find("request body exceeds the 67108864-byte cap"), std::string::npos)
      << refused.body;
}

TEST_F(DataGatewayTest, PrefaceAfterAHandshakeWithoutH2IsServedHttp2) {
  const std::uint16_t port = serve();
  // Covers a client that offers no protocol and one that agrees on http/1.1. In both cases the
  // HTTP/2 preface in the first bytes decides, not the outcome of the handshake.
  for (const std::optional<std::string>& alpn :
       {std::optional<std::string>(), std::optional<std::string>("http/1.1")}) {
    SCOPED_TRACE(alpn.value_or("no ALPN"));
    testing::H2ClientOptions options;
    options.tls = true;
    options.alpn = alpn;
    testing::H2Client client(port, options);
    ASSERT_TRUE(client.connected());
    // Both requests are open at once on one connection, so each answer has to come back on its own
    // stream. The statuses match those over HTTP/1.1.
    const std::int32_t files = client.request("GET", "/files/models/x");
    const std::int32_t v2 = client.request("GET", "/v2");
    ASSERT_TRUE(client.finish(files));
    ASSERT_TRUE(client.finish(v2));
    EXPECT_EQ(client.exchange(files).status, 404);
    EXPECT_NE(client.exchange(files).body.find("\"code\":\"not_found\""), std::string::npos);
    EXPECT_EQ(client.exchange(v2).status, 401);
  }
}

TEST_F(DataGatewayTest, EventStreamFlowsOverHttp2AndEndsWithItsStream) {
  const std::uint16_t port = serve();
  const fs::path engine_log = dir_ / "sse.log";
  pid_t engine =
      testing::spawn_tied_child({testing::fake_program("sse_engine"), "0"}, engine_log.string());
  std::uint16_t engine_port = 0;
  ASSERT_EQ(testing::wait_for_peer(engine,
                                   [&] {
                                     const std::string text = testing::read_text(engine_log);
                                     const std::size_t at = text.find("PORT ");
                                     if (at == std::string::npos) return false;
                                     engine_port = static_cast<std::uint16_t>(
                                         std::atoi(text.c_str() + at + 5));
                                     return engine_port != 0;
                                   }),
            testing::PeerStart::kReady);
  register_engine(engine_port);
  auto traffic = traffic::init_traffic_state(*host_);
  (void)traffic::apply_inference_pressure(*traffic, false, "strict", std::nullopt);

  testing::H2ClientOptions options;
  options.tls = true;
  testing::H2Client client(port, options);
  ASSERT_TRUE(client.connected());
  const std::int32_t id = client.request(
      "GET", fmt::format("/engine/{}/v1/stream?events=10&interval_ms=200", engine_port),
      {{"authorization", fmt::format("Bearer {}", kDataToken)}});
  // The first events arrive long before the stream ends.
  ASSERT_TRUE(client.run_until(
      [&] { return client.exchange(id).body.find("data: 1\n\n") != std::string::npos; }, 10s));
  EXPECT_EQ(client.exchange(id).status, 200);
  EXPECT_EQ(client.exchange(id).body.find("data: 9"), std::string::npos);
  // Checked while the stream is still running: a relay over HTTP/2 holds transfers just as one
  // over HTTP/1.1 does.
  EXPECT_EQ(traffic::traffic_gate_state(*traffic), traffic::GateState(traffic::Hold{}));

  // Resetting the stream ends the relay while the connection stays.
  client.reset(id);
  // The reset has to leave the client before the gate is watched, since nothing else tells the
  // server that the stream is over.
  ASSERT_TRUE(client.flush());
  EXPECT_TRUE(testing::eventually(
      [&] { return traffic::traffic_gate_state(*traffic) == traffic::GateState(traffic::NoCap{}); },
      5s));
  // A new request on the same client succeeds, so the reset ended one stream and not the
  // connection.
  const std::int32_t after = client.request("GET", "/files/x");
  ASSERT_TRUE(client.finish(after));
  EXPECT_EQ(client.exchange(after).status, 404);
  testing::stop_tied_child(engine);
}

}  // namespace
}  // namespace velmora::gateway

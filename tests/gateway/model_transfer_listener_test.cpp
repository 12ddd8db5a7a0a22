/*
 * Runs the model transfer listener on loopback and checks what a peer, a status query and the log
 * see of it. The fixture writes identity, token, manifest and model files into a temporary
 * directory, spawns the listener on its own runtime and talks to it through raw sockets, an HTTP/2
 * client, curl, nghttp or the chunked downloader. Tests that need another connection limit or
 * header time-out put a ModelTransferShared into the host before the listener starts, because both
 * sides read that one record. Listener and test run on different threads, so a change in state,
 * counters or logs is generally awaited by polling.
 */
#include "gateway/serve/model_transfer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "identity.hpp"
#include "module/host.hpp"
#include "modules/staging/chunked/download.hpp"
#include "modules/staging/operation.hpp"
#include "modules/staging/recording_progress.hpp"
#include "support/h2_client.hpp"
#include "support/test_support.hpp"
#include "util/curl.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace velmora::gateway {

void PrintTo(const ModelTransferStatus& s, std::ostream* os) {
  *os << fmt::format(
      "{{detail={}, state={}, active={}, rejected={}, max={}, bound={}, configured={}}}",
      s.detail.value_or("<none>"), s.state, s.active_connections, s.rejected_connections,
      s.max_connections, s.bound_port ? std::to_string(*s.bound_port) : "<none>",
      s.configured_port);
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

constexpr std::string_view kWorkerId = "worker-0";
// The same repository and revision appear in three forms that must stay in step: here for the
// grants, as models--org--model in file_url() and repo_dir_, and as the snapshot directory that
// write_file() fills.
constexpr std::string_view kRepo = "org/model";
constexpr std::string_view kRevision = "rev1";
constexpr std::uint64_t kMiB = 1 << 20;

std::string hmac_sha256(std::string_view key, std::string_view data) {
  // Sized for the largest digest OpenSSL knows; HMAC reports the length it really wrote in len, 32
  // bytes for SHA-256. The result is raw binary and may contain zero bytes, hence the string built
  // from pointer and length.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// A grant for the test repository signed with `token`.
std::string grant(std::string_view token, std::string_view source = kWorkerId) {
  // The claims are encoded first and the signature is taken over that encoded text, not over the
  // JSON, so the token reads payload.signature with both halves in base64url. The expiry lies
  // 3,600,000 ms, one hour, ahead, far beyond the run time of a test. Passing another source
  // yields a correctly signed grant that names a different node.
  const std::string payload = util::base64url_encode(fmt::format(
      R"({{"sourceNodeId":"{}","destNodeId":"peer-1","kind":"models","hfRepo":"{}","revision":"{}","expiresAt":{}}})",
      source, kRepo, kRevision, now_unix_millis() + 3'600'000));
  return payload + "." + util::base64url_encode(hmac_sha256(token, payload));
}

// ---- a blocking HTTP/1.1 client over a raw socket

class Conn {
 public:
  // Connects in the constructor and keeps the outcome instead of throwing, because some tests
  // expect the refusal. The time-out applies to one receive call, not to a whole answer.
  explicit Conn(std::uint16_t port, std::chrono::milliseconds timeout = 10s) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Splits milliseconds into the seconds and microseconds that timeval wants: 1500 ms becomes 1
    // s and 500,000 us.
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // errno is saved at once, since a later library call may overwrite it.
    if (!connected_) connect_errno_ = errno;
  }
  ~Conn() { ::close(fd_); }
  // Not copyable: a copy would close the same descriptor a second time.
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return connected_; }
  int connect_errno() const { return connect_errno_; }

  // Loops because a send may take only part of the text. A failure ends it silently, as the server
  // may close the connection at any moment in the eviction tests; the caller notices through the
  // missing answer. MSG_NOSIGNAL keeps a write to a closed peer from killing the test process with
  // SIGPIPE.
  void send(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // True when the server closed the connection (or reset it) before the receive time-out.
  bool closed_by_server() {
    char byte;
    // Bytes that still arrive are read and thrown away, so only the end of the stream counts. This
    // also means that no answer can be read from the connection afterwards. A receive time-out
    // shows up as an errno other than ECONNRESET and gives false.
    for (;;) {
      const ssize_t n = ::recv(fd_, &byte, 1, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

  struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
  };

  // One answer; without a body for HEAD.
  std::optional<Answer> read_answer(bool head = false) {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Answer answer;
    const std::string head_text = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    std::size_t line_end = head_text.find("\r\n");
    const std::string status_line = head_text.substr(0, line_end);
    // The code sits at a fixed offset: in "HTTP/1.1 204 ..." the version takes 8 characters and a
    // space, so positions 9 to 11 hold 204.
    answer.status = std::stoi(status_line.substr(9, 3));
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head_text.find("\r\n", start);
      // For the last header no further line break is found and line_end becomes npos; the count is
      // then huge and substr clamps it to the end of the text, after which the loop stops.
      const std::string line = head_text.substr(start, line_end - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      // Names are stored in lower case so that a look-up does not depend on how the server spells
      // them. A repeated header keeps its last value.
      answer.headers[util::to_lower_ascii(line.substr(0, colon))] =
          std::string(util::trim(line.substr(colon + 1)));
    }
    // An answer to HEAD may state the content-length of a body that never follows, so waiting for
    // it would run into the time-out.
    if (head) return answer;
    const auto length = answer.headers.find("content-length");
    // Without a content-length the body is taken as empty; chunked transfer coding is not decoded
    // here.
    const std::size_t want = length == answer.headers.end() ? 0 : std::stoull(length->second);
    while (buffer_.size() < want) {
      if (!fill()) return std::nullopt;
    }
    answer.body = buffer_.substr(0, want);
    buffer_.erase(0, want);
    return answer;
  }

 private:
  // One receive appended to buffer_. False covers end of stream, error and time-out alike.
  bool fill() {
    char chunk[64 * 1024];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  int connect_errno_ = 0;
  std::string buffer_;
};

// One request on a connection of its own, which closes on return, so the listener sees a new
// connection for each call. Headers are given as "name: value" without a line break.
std::optional<Conn::Answer> request(std::uint16_t port, std::string_view method,
                                    std::string_view target,
                                    std::vector<std::string> headers = {}) {
  Conn conn(port);
  if (!conn.connected()) return std::nullopt;
  std::string text = fmt::format("{} {} HTTP/1.1\r\nhost: 127.0.0.1\r\n", method, target);
  for (const auto& header : headers) text += header + "\r\n";
  text += "\r\n";
  conn.send(text);
  return conn.read_answer(method == "HEAD");
}

// Maps a missing answer to 0, which no HTTP status equals, so a comparison fails with a readable
// value instead of dereferencing an empty optional.
int status_of(const std::optional<Conn::Answer>& answer) { return answer ? answer->status : 0; }

// ---- fixture

class ModelTransferListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only directories, manifest and one file are prepared; identity and token are left out on
    // purpose, because several tests start the listener without them. The snapshot directory must
    // exist before write_file(), which does not create it.
    fs::create_directories(identity_dir_);
    write_manifest(0);
    fs::create_directories(repo_dir_ / "snapshots" / kRevision);
    fs::create_directories(dir_ / "cache");
    // The disk of the manifest and the default root share one hub, whichever of them serves.
    fs::create_directory_symlink(dir_ / "disk" / "hub", dir_ / "cache" / "hub");
    write_file("ten.bin", "0123456789");
  }

  // Must run before the members are destroyed: the listener holds a pointer to changed_, which
  // goes away earlier than rt_, on whose threads the listener runs.
  void TearDown() override { stop(); }

  // Can be called again with another id to rename the node under a running listener, as the
  // watcher test does.
  void write_identity(std::string_view worker_id = kWorkerId) {
    link::IdentityMeta meta{std::string(worker_id), "org", "worker",
                            "2030-01-01T00:00:00Z", "pin", ""};
    testing::write_text(identity_dir_ / "key.pem", "key");
    testing::write_text(identity_dir_ / "cert.pem", "cert");
    testing::write_text(identity_dir_ / "ca.pem", "ca");
    testing::write_text(identity_dir_ / "identity.json", *link::serialize_identity_meta(meta));
  }
  // Writes the text exactly as given, so tests can add blanks and line breaks and check that the
  // listener trims them.
  void write_token(std::string_view token) {
    testing::write_text(identity_dir_ / "model_transfer_token", std::string(token));
  }
  // The rate test calls this a second time before serve() to replace the value 0 that SetUp wrote.
  // The doubled braces are fmt escapes for single ones in the JSON.
  void write_manifest(std::uint32_t aggregate_mibps) {
    testing::write_text(
        manifest_path_,
        fmt::format(R"({{"image":"","dataRoot":"{}","cacheDisks":[{{"hostPath":"{}"}}],)"
                    R"("peerServe":{{"enabled":true,"aggregateMiBps":{},"maxSessions":4}}}})",
                    (dir_ / "data").string(), (dir_ / "disk").string(), aggregate_mibps));
  }
  void write_file(const std::string& name, const std::string& content) {
    std::ofstream(repo_dir_ / "snapshots" / kRevision / name, std::ios::binary) << content;
  }
  static std::string file_url(std::string_view name) {
    return fmt::format("/files/models/models--org--model/{}", name);
  }

  // Port 0 lets the kernel choose a free port, which the test then learns from
  // status().bound_port. The retry and poll periods are cut to between 20 and 200 ms so that
  // recovery from a missing token, a missing identity or a taken port fits well within the waits
  // of the tests.
  ModelTransferListenerParams params(std::optional<std::uint16_t> port = 0) {
    ModelTransferListenerParams p;
    p.host = host_;
    p.identity_dir = identity_dir_;
    p.manifest_path = manifest_path_;
    p.bind_address = "127.0.0.1";
    p.port = port;
    cache::CacheEnvironment env;
    env.default_host_path = (dir_ / "cache").string();
    p.cache_env = env;
    // A borrowed pointer: changed_ has to outlive the listener task, which stop() ensures.
    p.credentials_changed = &changed_;
    p.token_poll = 20ms;
    p.identity_retry = 100ms;
    p.bind_retry = 200ms;
    p.watch_period = 1h;  // only the wake-ups of `changed_` start a pass
    return p;
  }

  // Keeps a single handle, so a listener that is already running has to be stopped before another
  // is started.
  void start(ModelTransferListenerParams p) {
    listener_ = util::spawn(rt_.executor(), run_model_transfer_listener(std::move(p)), "listener");
  }
  void stop() {
    // Does nothing if no listener was started or it has already been stopped, so a test may call
    // stop() itself and TearDown() can still follow. The join after the abort matters: abort only
    // asks for the end, and only after the join is the task known to be gone.
    if (!listener_.valid()) return;
    listener_.abort();
    (void)rt_.block_on(listener_.join());
    listener_ = {};
  }

  // Looks the record up in the host every time, so it sees a record that a test provided before
  // the start. The reference counted record belongs to the host side, not to the listener task.
  ModelTransferStatus status() { return model_transfer_shared(*host_)->status(); }
  bool wait_state(std::string_view state) {
    return testing::eventually([&] { return status().state == state; }, 10s);
  }
  // Starts a listener with identity and token in place and returns its port once it is ready.
  std::uint16_t serve(std::string_view token = "secret-1") {
    write_identity();
    write_token(token);
    start(params());
    EXPECT_TRUE(wait_state("ready"));
    return status().bound_port.value_or(0);
  }

  // Wakes the watcher and waits for its pass to be over (the pass logs or not; a probe of the
  // identity reload is the one line every pass may write, so wait on time instead).
  void wake_watcher() {
    // The watch must receive a new value to signal a change, hence the increment.
    changed_.set(changed_.get() + 1);
    std::this_thread::sleep_for(300ms);
  }
  // Wakes the watcher and waits for its pass to log `expected`.
  void wake_watcher(std::string_view expected) {
    // Counted before the wake-up, so a line logged right after it cannot be missed, and compared
    // with > so that lines from earlier passes do not satisfy the wait.
    const std::size_t before = count_logs(expected);
    changed_.set(changed_.get() + 1);
    EXPECT_TRUE(testing::eventually([&] { return count_logs(expected) > before; }, 10s))
        << "no \"" << expected << "\" after a credential pass";
  }

  std::size_t count_logs(std::string_view message) {
    const auto events = logs_.events();
    return static_cast<std::size_t>(std::count_if(
        events.begin(), events.end(), [&](const log::Event& e) { return e.message == message; }));
  }

  // Declared before rt_ and therefore destroyed after it, so the capture covers the whole life of
  // the runtime's threads.
  log::CaptureLogs logs_;
  util::Runtime rt_{4};
  // Has to stand before the three paths below, which are initialised from it in declaration order.
  TempDir dir_;
  fs::path identity_dir_ = dir_ / "identity";
  fs::path manifest_path_ = dir_ / "manifest.json";
  fs::path repo_dir_ = dir_ / "disk" / "hub" / "models--org--model";
  std::shared_ptr<core::ModuleHost> host_ =
      std::make_shared<core::ModuleHost>(core::ModuleCatalog{});
  util::Watch<std::uint64_t> changed_{0};
  util::TaskHandle<void> listener_;
};

// ---- token file and status record

TEST(ModelTransferToken, TrimmedTextOrNone) {
  TempDir dir;
  struct Case {
    std::optional<std::string> content;
    std::optional<std::string> token;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \n\t ", std::nullopt},
      {"\xe2\x80\x83 tok en\n\xc2\xa0", "tok en"},  // Unicode blanks are trimmed too
      {"tok\xff", std::nullopt},                    // not UTF-8
      {"abc", "abc"},
  };
  for (const auto& c : cases) {
    // Removed before each case, so that the case without content really finds no file rather than
    // the text of the case before it. In the blanks case only the ends are trimmed: the space
    // inside "tok en" stays.
    fs::remove(dir.path() / "model_transfer_token");
    if (c.content) testing::write_text(dir.path() / "model_transfer_token", *c.content);
    EXPECT_EQ(load_model_transfer_token(dir.path()), c.token) << c.content.value_or("<none>");
  }
}

TEST(ModelTransferShared, StatusTakesTheCountsAndTheLimitWhenSet) {
  ModelTransferShared shared(make_listener_config(2), 8301);
  // Field order of the status: detail, state, active, rejected, limit, bound port, configured
  // port. The arguments of set_status() come in another order: state, configured port, bound port,
  // detail. The bind_failed step below shows the difference, with 9000 configured and nothing
  // bound.
  EXPECT_EQ(shared.status(), (ModelTransferStatus{std::nullopt, "waiting_for_credentials", 0, 0, 2,
                                                  std::nullopt, 8301}));
  // The permit lives until the end of the test, which is why the active count stays 1 in both
  // later checks. Only set_status() is called between them, so the counts must come from the
  // shared counters and not from its arguments.
  auto held = try_acquire_connection(shared.config(), kModelTransferListener);
  ASSERT_TRUE(held);
  shared.config().counters->rejected_connections += 3;
  shared.set_status("ready", 9000, 9000, std::nullopt);
  EXPECT_EQ(shared.status(), (ModelTransferStatus{std::nullopt, "ready", 1, 3, 2, 9000, 9000}));
  shared.set_status("bind_failed", 9000, std::nullopt, "bind 0.0.0.0:9000: x");
  EXPECT_EQ(shared.status(), (ModelTransferStatus{"bind 0.0.0.0:9000: x", "bind_failed", 1, 3, 2,
                                                  std::nullopt, 9000}));
}

// ---- the listener's states

TEST_F(ModelTransferListenerTest, WaitsForTheTokenThenServesOnItsPort) {
  const std::uint16_t port = testing::free_loopback_port(SOCK_STREAM);
  write_identity();
  start(params(port));
  // Long enough for several of the 20 ms token polls, so the state below is one the listener holds
  // and not one it merely passes through. The refused connection shows that the port is not bound
  // before the token is there.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(status(), (ModelTransferStatus{std::nullopt, "waiting_for_credentials", 0, 0,
                                           model_transfer_max_connections(), std::nullopt, port}));
  EXPECT_FALSE(Conn(port).connected());

  write_token("secret-1\n");
  ASSERT_TRUE(wait_state("ready"));
  EXPECT_EQ(status().bound_port, port);
  EXPECT_EQ(status().configured_port, port);
  EXPECT_EQ(status().detail, std::nullopt);
  // The state is published just before the line is logged.
  ASSERT_TRUE(testing::eventually(
      [&] { return logs_.contains("model transfer listener listening on http://127.0.0.1"); }, 5s));
  auto listening = logs_.find("model transfer listener listening on http://127.0.0.1");
  ASSERT_TRUE(listening);
  EXPECT_EQ(*listening->field("port"), port);
  EXPECT_EQ(status_of(request(port, "GET", kModelTransferProbePath)), 204);
}

TEST_F(ModelTransferListenerTest, MissingIdentityIsRetriedUntilItAppears) {
  // The token is in place from the start, so the identity is the only thing the listener lacks and
  // the state moves past waiting_for_credentials to starting.
  write_token("secret-1");
  start(params());
  ASSERT_TRUE(testing::eventually([&] { return status().detail.has_value(); }, 10s));
  const ModelTransferStatus starting = status();
  EXPECT_EQ(starting.state, "starting");
  EXPECT_TRUE(starting.detail->starts_with("worker identity unavailable: ")) << *starting.detail;
  EXPECT_EQ(starting.bound_port, std::nullopt);
  // The state is published just before the line is logged.
  ASSERT_TRUE(testing::eventually(
      [&] { return logs_.contains("model transfer identity unavailable"); }, 5s));
  auto logged = logs_.find("model transfer identity unavailable");
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->level, log::Level::Error);
  // Status and log must carry the same reason: the detail is a fixed prefix followed by the text
  // logged as error.
  EXPECT_TRUE(starting.detail->ends_with(logged->field("error")->get<std::string>()));
  // Retried, not given up: after a few periods it has failed more than once.
  EXPECT_TRUE(testing::eventually(
      [&] { return count_logs("model transfer identity unavailable") >= 2; }, 5s));

  write_identity();
  ASSERT_TRUE(wait_state("ready"));
  EXPECT_EQ(status().detail, std::nullopt);
  EXPECT_EQ(status_of(request(*status().bound_port, "GET", kModelTransferProbePath)), 204);
}

TEST_F(ModelTransferListenerTest, PortInUseIsRetriedUntilItIsFree) {
  write_identity();
  write_token("secret-1");
  // Held through a pointer so that reset() can free the port in the middle of the test. The
  // listener gets this exact port, not 0, and so collides with it.
  auto holder = std::make_unique<testing::SilentTcpListener>();
  const std::uint16_t port = holder->port();
  start(params(port));
  ASSERT_TRUE(wait_state("bind_failed"));
  EXPECT_EQ(status().detail, fmt::format("bind 127.0.0.1:{}: Address already in use", port));
  EXPECT_EQ(status().bound_port, std::nullopt);
  // The state is set just before the line is logged.
  ASSERT_TRUE(testing::eventually(
      [&] { return count_logs("model transfer listener bind failed — retrying in 5s") >= 1; }, 5s));
  auto logged = logs_.find("model transfer listener bind failed — retrying in 5s");
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->level, log::Level::Error);
  EXPECT_EQ(*logged->field("port"), port);
  EXPECT_EQ(*logged->field("error"), "Address already in use");

  holder.reset();
  ASSERT_TRUE(wait_state("ready"));
  EXPECT_EQ(status().bound_port, port);
  EXPECT_EQ(status().detail, std::nullopt);
  EXPECT_EQ(status_of(request(port, "GET", kModelTransferProbePath)), 204);
}

TEST_F(ModelTransferListenerTest, AbortClosesThePortAndANewListenerServesAgain) {
  const std::uint16_t port = serve();
  ASSERT_EQ(status_of(request(port, "GET", kModelTransferProbePath)), 204);
  stop();
  Conn refused(port);
  EXPECT_FALSE(refused.connected());
  // ECONNREFUSED shows that nobody listens on the port any more; a mere time-out would also leave
  // connected() false.
  EXPECT_EQ(refused.connect_errno(), ECONNREFUSED);

  start(params(port));
  // Polls with real requests: the status record lives in the host and outlasts the aborted task,
  // so a state read from it need not stem from the new listener.
  ASSERT_TRUE(testing::eventually(
      [&] { return status_of(request(port, "GET", kModelTransferProbePath)) == 204; }, 10s));
  EXPECT_EQ(status().bound_port, port);
}

// ---- the watcher

TEST_F(ModelTransferListenerTest, WatcherFollowsTheTokenAndTheWorkerId) {
  const std::uint16_t port = serve("secret-1");
  const std::string url = file_url("ten.bin");
  // Both grants carry the same claims and differ in the signing token, so the swap from 200/401 to
  // 401/200 after the rotation can only come from the token in use. The port stays the same
  // throughout, as the listener is not restarted.
  const std::string old_grant = "authorization: Bearer " + grant("secret-1");
  const std::string new_grant = "authorization: Bearer " + grant("secret-2");
  EXPECT_EQ(status_of(request(port, "GET", url, {old_grant})), 200);
  EXPECT_EQ(status_of(request(port, "GET", url, {new_grant})), 401);

  write_token("  secret-2\n");
  wake_watcher("model transfer token rotated");
  EXPECT_EQ(count_logs("model transfer token rotated"), 1u);
  EXPECT_EQ(status_of(request(port, "GET", url, {old_grant})), 401);
  EXPECT_EQ(status_of(request(port, "GET", url, {new_grant})), 200);

  // Rewritten with the same token, and then removed: the token in use stays.
  write_token("secret-2");
  wake_watcher();
  fs::remove(identity_dir_ / "model_transfer_token");
  wake_watcher();
  EXPECT_EQ(count_logs("model transfer token rotated"), 1u);
  EXPECT_EQ(status_of(request(port, "GET", url, {new_grant})), 200);
  EXPECT_EQ(status().state, "ready");

  // The grants name this node by its worker id; a new id takes effect at the next pass.
  const std::string renamed = "authorization: Bearer " + grant("secret-2", "worker-9");
  write_identity("worker-9");
  wake_watcher("model transfer source identity reloaded");
  EXPECT_EQ(count_logs("model transfer source identity reloaded"), 1u);
  EXPECT_EQ(status_of(request(port, "GET", url, {new_grant})), 401);
  EXPECT_EQ(status_of(request(port, "GET", url, {renamed})), 200);

  // An identity that cannot be read keeps the id in use, without a log.
  fs::remove(identity_dir_ / "identity.json");
  wake_watcher();
  EXPECT_EQ(count_logs("model transfer source identity reloaded"), 1u);
  EXPECT_EQ(status_of(request(port, "GET", url, {renamed})), 200);
}

TEST_F(ModelTransferListenerTest, WatcherPollsWithoutAWakeUp) {
  write_identity();
  write_token("secret-1");
  ModelTransferListenerParams p = params();
  // Without a watch to wait on, the period is the only thing that can start a pass; 100 ms
  // replaces the hour from params().
  p.credentials_changed = nullptr;
  p.watch_period = 100ms;
  start(std::move(p));
  ASSERT_TRUE(wait_state("ready"));
  write_token("secret-2");
  EXPECT_TRUE(
      testing::eventually([&] { return logs_.contains("model transfer token rotated"); }, 5s));
}

TEST_F(ModelTransferListenerTest, WatcherLoadsATokenWrittenBeforeItFirstLooked) {
  // The listener read "secret-1"; the file changed before the watcher started.
  write_identity();
  write_token("secret-2");
  // The cell still holds the token that the listener is assumed to have read, while the file is
  // already newer. The watcher therefore has to compare file and cell on its first passes, not
  // wait for the file to change again.
  auto token = std::make_shared<SwapCell<std::string>>("secret-1");
  auto node_id = std::make_shared<SwapCell<std::string>>(std::string(kWorkerId));
  util::TaskHandle<void> watcher = util::spawn(
      rt_.executor(),
      watch_model_transfer_credentials(identity_dir_, token, node_id, nullptr, 50ms), "watcher");
  EXPECT_TRUE(testing::eventually([&] { return *token->load() == "secret-2"; }, 5s));
  // The line is logged just after the swap, on the watcher's thread.
  EXPECT_TRUE(
      testing::eventually([&] { return count_logs("model transfer token rotated") == 1u; }, 5s));
  watcher.abort();
  (void)rt_.block_on(watcher.join());
}

TEST_F(ModelTransferListenerTest, WatcherKeepsASignalGivenBeforeItFirstLooked) {
  // The listener read "secret-1" at version 0; the controller wrote a new token and signalled
  // before the watcher started. With an hour between ticks, only that signal can start a pass.
  write_identity();
  write_token("secret-2");
  util::Watch<std::uint64_t> changed{0};
  // Moves the watch past version 0, which is handed to the watcher below as the last version seen.
  // Had the watcher taken the current version as its starting point instead, the signal would be
  // lost and the new token would wait an hour.
  changed.set(1);
  auto token = std::make_shared<SwapCell<std::string>>("secret-1");
  auto node_id = std::make_shared<SwapCell<std::string>>(std::string(kWorkerId));
  util::TaskHandle<void> watcher = util::spawn(
      rt_.executor(),
      watch_model_transfer_credentials(identity_dir_, token, node_id, &changed, 1h, 0), "watcher");
  // EXPECT and not ASSERT, because a return at this point would skip the abort and join below
  // while the watcher still holds a pointer to the local watch.
  EXPECT_TRUE(testing::eventually([&] { return *token->load() == "secret-2"; }, 5s));
  watcher.abort();
  (void)rt_.block_on(watcher.join());
}

// ---- admission

TEST_F(ModelTransferListenerTest, FullListenerClosesNewConnectionsAndCountsThem) {
  // Provided before serve(), so the listener starts with a limit of one connection.
  host_->provide(std::make_shared<ModelTransferShared>(make_listener_config(1), 0));
  const std::uint16_t port = serve();
  const auto counters = model_transfer_shared(*host_)->config().counters;

  // In the middle of a request (its body still coming, so its answer cannot end): a connection
  // that is being served is not evicted for a newcomer.
  auto held = std::make_unique<Conn>(port);
  ASSERT_TRUE(held->connected());
  // Announces 20 body bytes and sends 5. The remaining 15 follow near the end of the test, which
  // lets the same request finish with 204 and proves that the refusals did not disturb it.
  held->send(fmt::format("GET {} HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: 20\r\n\r\n01234",
                         kModelTransferProbePath));
  const std::shared_ptr<util::WaitingLine> line = model_transfer_shared(*host_)->config().waiting;
  // One active connection and an empty waiting line together mean that the head has been read and
  // the connection is in service. With the active count alone the newcomer could arrive while the
  // holder may still be evicted.
  ASSERT_TRUE(testing::eventually(
      [&] { return counters->active_connections.load() == 1 && line->waiting() == 0; }));
  for (int i = 0; i < 10; ++i) {
    Conn refused(port, 5s);
    // The TCP connection succeeds even when the listener is full; the refusal is the close that
    // follows.
    ASSERT_TRUE(refused.connected());
    EXPECT_TRUE(refused.closed_by_server()) << i;
  }
  EXPECT_EQ(counters->rejected_connections.load(), 10u);
  std::vector<std::uint64_t> warned;
  for (const auto& event : logs_.events()) {
    if (event.message != "listener saturated; connection rejected") continue;
    EXPECT_EQ(*event.field("listener"), "model_transfer");
    warned.push_back(event.field("rejected_connections")->get<std::uint64_t>());
  }
  // Warnings are written when the rejection count reaches a power of two, so ten rejections give
  // four lines, for 1, 2, 4 and 8, while the counter still reaches 10.
  EXPECT_EQ(warned, (std::vector<std::uint64_t>{1, 2, 4, 8}));

  held->send("567890123456789");
  EXPECT_EQ(status_of(held->read_answer()), 204);

  held.reset();
  ASSERT_TRUE(testing::eventually([&] { return counters->active_connections.load() == 0; }));
  EXPECT_EQ(status_of(request(port, "GET", kModelTransferProbePath)), 204);
}

// A full listener gives the place of a connection that has not completed its first request head
// to a newcomer, which is served at once; the holder is closed and nothing is refused.
TEST_F(ModelTransferListenerTest, FullListenerEvictsAHolderWithoutARequestHead) {
  host_->provide(std::make_shared<ModelTransferShared>(make_listener_config(1), 0));
  const std::uint16_t port = serve();
  const auto counters = model_transfer_shared(*host_)->config().counters;
  struct Holder {
    std::string_view name;
    std::string_view sent;
  };
  const Holder holders[] = {
      {"silent", ""},
      {"part of a head", "GET /files/models/models--org--model/ten.bin HTTP/1.1\r\nhost: a\r\n"},
      {"HTTP/2 preface only", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
  };
  for (const Holder& holder : holders) {
    SCOPED_TRACE(holder.name);
    // The permits of the previous round are given back some time after its sockets close; without
    // this wait the new holder could meet a listener that is still full.
    ASSERT_TRUE(testing::eventually([&] { return counters->active_connections.load() == 0; }));
    Conn held(port);
    ASSERT_TRUE(held.connected());
    held.send(holder.sent);
    ASSERT_TRUE(testing::eventually([&] { return counters->active_connections.load() == 1; }));

    EXPECT_EQ(status_of(request(port, "GET", kModelTransferProbePath)), 204);
    EXPECT_TRUE(held.closed_by_server());
  }
  EXPECT_EQ(counters->rejected_connections.load(), 0u);
}

TEST_F(ModelTransferListenerTest, SilentClientIsClosedAfterTheHeaderTimeOut) {
  ListenerConfig config = make_listener_config(4);
  config.header_read_timeout = 300ms;
  host_->provide(std::make_shared<ModelTransferShared>(std::move(config), 0));
  const std::uint16_t port = serve();
  Conn silent(port, 10s);
  ASSERT_TRUE(silent.connected());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.closed_by_server());
  const auto waited = std::chrono::steady_clock::now() - started;
  // The clock starts after the connection is made, so the measured time can fall a little short of
  // the 300 ms; the lower bound leaves room for that. The client's own time-out of 10 s lies above
  // the upper bound, so it cannot pass for a close by the server.
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 5s);
}

// An HTTP/2 connection with an answer under way (a file the client reads slowly) is being
// served: a newcomer is refused.
TEST_F(ModelTransferListenerTest, FullListenerKeepsAServedHttp2Connection) {
  host_->provide(std::make_shared<ModelTransferShared>(make_listener_config(1), 0));
  const std::uint16_t port = serve();
  const auto counters = model_transfer_shared(*host_)->config().counters;
  const std::string data = testing::random_bytes(kMiB, 3);
  write_file("one.bin", data);
  testing::H2ClientOptions slow;
  // Flow control lets the server send only 16 KiB ahead of the client, and the 1 MiB file needs 64
  // such windows. The answer is thus still under way when the newcomer arrives, although its
  // status has been received.
  slow.window = 16 * 1024;
  testing::H2Client held(port, slow);
  ASSERT_TRUE(held.connected());
  const std::int32_t stream =
      held.request("GET", file_url("one.bin"), {{"authorization", "Bearer " + grant("secret-1")}});
  ASSERT_TRUE(held.run_until([&] { return held.exchange(stream).status != 0; }));
  ASSERT_EQ(held.exchange(stream).status, 200);

  Conn refused(port, 5s);
  ASSERT_TRUE(refused.connected());
  EXPECT_TRUE(refused.closed_by_server());
  EXPECT_EQ(counters->rejected_connections.load(), 1u);
  // The refusal must not have harmed the stream: the whole file still arrives, and a further
  // request on the same connection is answered.
  ASSERT_TRUE(held.finish(stream, 10000ms));
  EXPECT_TRUE(held.exchange(stream).body == data);
  const std::int32_t again = held.request("GET", kModelTransferProbePath);
  ASSERT_TRUE(held.finish(again));
  EXPECT_EQ(held.exchange(again).status, 204);
}

// A kept-alive connection that has had its answers and waits for its next request gives its
// place to a newcomer, over HTTP/1.1 and HTTP/2 alike; nothing is refused.
TEST_F(ModelTransferListenerTest, FullListenerEvictsAConnectionIdleBetweenRequests) {
  host_->provide(std::make_shared<ModelTransferShared>(make_listener_config(1), 0));
  const std::uint16_t port = serve();
  const auto counters = model_transfer_shared(*host_)->config().counters;
  const std::string probe =
      fmt::format("GET {} HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n", kModelTransferProbePath);
  // An answer can reach the client just before the server has gone back to waiting.
  const std::shared_ptr<util::WaitingLine> line = model_transfer_shared(*host_)->config().waiting;
  // One connection in the waiting line means the holder is idle again and can be evicted. Without
  // this wait the newcomer might find it still in service and be refused.
  auto back_in_line = [&] { return testing::eventually([&] { return line->waiting() == 1; }); };
  {
    SCOPED_TRACE("HTTP/1.1");
    Conn held(port);
    ASSERT_TRUE(held.connected());
    for (int i = 0; i < 2; ++i) {
      held.send(probe);
      ASSERT_EQ(status_of(held.read_answer()), 204);
    }
    ASSERT_TRUE(back_in_line());
    EXPECT_EQ(status_of(request(port, "GET", kModelTransferProbePath)), 204);
    EXPECT_TRUE(held.closed_by_server());
  }
  {
    SCOPED_TRACE("HTTP/2");
    // The first block's connections must have released the only place before the HTTP/2 client
    // takes it.
    ASSERT_TRUE(testing::eventually([&] { return counters->active_connections.load() == 0; }));
    testing::H2Client held(port);
    ASSERT_TRUE(held.connected());
    for (int i = 0; i < 2; ++i) {
      const std::int32_t stream = held.request("GET", kModelTransferProbePath);
      ASSERT_TRUE(held.finish(stream));
      ASSERT_EQ(held.exchange(stream).status, 204);
    }
    ASSERT_TRUE(back_in_line());
    EXPECT_EQ(status_of(request(port, "GET", kModelTransferProbePath)), 204);
    (void)held.run_until([] { return false; }, 5000ms);
    EXPECT_TRUE(held.server_closed());
  }
  EXPECT_EQ(counters->rejected_connections.load(), 0u);
}

// ---- requests through the listener

TEST_F(ModelTransferListenerTest, CurlSeesProbeRefusalsFilesAndRanges) {
  const std::uint16_t port = serve();
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  const std::string auth = "authorization: Bearer " + grant("secret-1");

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string status_line;
    std::vector<std::string> headers;  // lower-case, each must appear
    std::optional<std::string> body;
  };
  // Compared byte for byte with the answer to a POST on the probe path: only GET is served there,
  // and HEAD gets a 404 as well.
  const std::string not_found =
      R"({"error":{"message":"no such engine route","type":"gateway_error","code":"not_found"}})";
  // The ranges refer to the ten bytes of ten.bin: the suffix -3 selects bytes 7 to 9, "789", while
  // 10- starts one past the last byte, 9, and is answered with 416 and the real size. An empty
  // body text is compared, whereas a case without a body skips the check.
  const std::vector<Case> cases = {
      {"probe", {base + std::string(kModelTransferProbePath)}, "HTTP/1.1 204", {}, ""},
      {"head probe", {"-I", base + std::string(kModelTransferProbePath)}, "HTTP/1.1 404", {}, {}},
      {"post probe",
       {"-X", "POST", base + std::string(kModelTransferProbePath)},
       "HTTP/1.1 404",
       {"content-type: application/json"},
       not_found},
      {"whole file",
       {"-H", auth, base + file_url("ten.bin")},
       "HTTP/1.1 200",
       {"accept-ranges: bytes", "content-length: 10"},
       "0123456789"},
      {"suffix range",
       {"-H", auth, "-H", "range: bytes=-3", base + file_url("ten.bin")},
       "HTTP/1.1 206",
       {"content-range: bytes 7-9/10", "content-length: 3"},
       "789"},
      {"range past the end",
       {"-H", auth, "-H", "range: bytes=10-", base + file_url("ten.bin")},
       "HTTP/1.1 416",
       {"content-range: bytes */10"},
       {}},
      {"no grant", {base + file_url("ten.bin")}, "HTTP/1.1 401", {}, {}},
  };
  for (const Case& c : cases) {
    const fs::path headers = dir_ / "headers.txt";
    const fs::path body = dir_ / "body.bin";
    std::vector<std::string> argv = {"/usr/bin/curl",  "-sS", "--max-time", "10", "-D",
                                     headers.string(), "-o",  body.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const testing::ProcessResult run = testing::run_process(argv);
    // curl is run without --fail, so 401, 404 and 416 also exit with 0; another value means that
    // the transfer itself failed.
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
    const std::string head = util::to_lower_ascii(testing::read_text(headers));
    EXPECT_TRUE(head.starts_with(util::to_lower_ascii(c.status_line))) << c.name << ": " << head;
    // The line break is part of the search, so "content-length: 10" does not match a longer number
    // such as 100.
    for (const auto& h : c.headers)
      EXPECT_NE(head.find(h + "\r\n"), std::string::npos) << c.name << ": " << h;
    if (c.body) {
      EXPECT_EQ(testing::read_text(body), *c.body) << c.name;
    }
  }
}

TEST_F(ModelTransferListenerTest, AggregateRateIsSharedByConcurrentDownloads) {
  // Written before serve(), so the listener starts with a limit of 1 MiB/s.
  write_manifest(1);
  write_file("two.bin", testing::random_bytes(2 * kMiB, 2));
  const std::uint16_t port = serve();
  const std::string auth = "authorization: Bearer " + grant("secret-1");
  std::atomic<int> ok{0};
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> downloads;
  for (int i = 0; i < 2; ++i) {
    downloads.emplace_back([&] {
      // The threads only count successes; the checks are left to the test's thread after the join.
      auto answer = request(port, "GET", file_url("two.bin"), {auth});
      if (answer && answer->status == 200 && answer->body.size() == 2 * kMiB) ++ok;
    });
  }
  for (auto& t : downloads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(ok.load(), 2);
  // Two files of 2 MiB make 4 MiB, about 4 s at a shared 1 MiB/s. A limit applied to each download
  // separately would take about 2 s and miss the lower bound of 3.2 s.
  EXPECT_GE(seconds, 3.2);
  EXPECT_LE(seconds, 6.0);
}

TEST_F(ModelTransferListenerTest, ChunkedDownloadFetchesAFileInEightParts) {
  const std::string content = testing::random_bytes(64 * kMiB, 64);
  write_file("big.bin", content);
  const std::uint16_t port = serve();

  auto client = util::HttpClient::create();
  ASSERT_TRUE(client.has_value()) << client.error();
  staging::ChunkedDownload d;
  d.client = *client;
  d.url = fmt::format("http://127.0.0.1:{}{}", port, file_url("big.bin"));
  d.authorization = "Bearer " + grant("secret-1");
  d.part_path = dir_ / "big.bin.part";
  d.size = content.size();
  d.connections = std::make_shared<staging::ConnectionBudget>(8);
  d.progress = std::make_shared<staging::RecordingProgress>();
  // 64 MiB at no less than 8 MiB a part gives eight parts, which matches the budget of eight
  // connections. The plan is checked before the download because d is moved into it.
  d.config.min_part_size = 8 * kMiB;
  d.stall_timeout = 5s;
  ASSERT_EQ(staging::plan_part_count(d.size, 8, d.config), 8u);

  auto result = rt_.block_on(staging::download_file_chunked(std::move(d)));
  ASSERT_TRUE(result.has_value()) << staging::chunked_error_text(result.error());
  const std::string digest = util::sha256_hex(content);
  // The digest that the download returns and one computed afresh from the file on disk must both
  // match the source, so a part written at the wrong offset would show.
  EXPECT_EQ(*result, digest);
  EXPECT_EQ(util::sha256_file(dir_ / "big.bin.part").value_or(""), digest);
}

TEST_F(ModelTransferListenerTest, Http2StreamsShareOnePermitAndFilesArriveWhole) {
  host_->provide(std::make_shared<ModelTransferShared>(make_listener_config(1), 0));
  // The five extra bytes make the size, 3,145,733, no multiple of a power-of-two block, so a short
  // last piece has to arrive too.
  const std::string data = testing::random_bytes(3 * kMiB + 5, 9);
  write_file("big.bin", data);
  const std::uint16_t port = serve();
  const std::string base = fmt::format("http://127.0.0.1:{}", port);

  // Twenty probes on one connection, while the listener admits only one.
  std::vector<std::string> argv = {"/usr/bin/nghttp", "-n", "-v"};
  // Distinct targets: nghttp fetches each URI once.
  for (int i = 0; i < 20; ++i) {
    argv.push_back(fmt::format("{}{}?n={}", base, kModelTransferProbePath, i));
  }
  const testing::ProcessResult probes = testing::run_process(argv);
  EXPECT_EQ(probes.status, 0) << probes.err;
  std::size_t no_content = 0;
  // Counts the status lines in nghttp's verbose output; the ++at steps past the start of a match
  // so that the search does not find it again.
  for (std::size_t at = 0; (at = probes.out.find(":status: 204", at)) != std::string::npos; ++at) {
    ++no_content;
  }
  EXPECT_EQ(no_content, 20u);
  EXPECT_EQ(model_transfer_shared(*host_)->config().counters->rejected_connections.load(), 0u);

  const testing::ProcessResult file =
      testing::run_process({"/usr/bin/nghttp", "-H", "authorization: Bearer " + grant("secret-1"),
                            base + file_url("big.bin")});
  EXPECT_EQ(file.status, 0) << file.err;
  EXPECT_EQ(file.out.size(), data.size());
  EXPECT_TRUE(file.out == data);
}

}  // namespace
}  // namespace velmora::gateway

// The worker's two listeners for peers under clients that hold their places and come back as
// soon as they are closed: how long a real request takes from connect to its whole answer, and
// what the process keeps resident after serving files over HTTP/2. Figures are reported as
// counters; nothing here asserts a speed. See README.md.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_session.hpp"
#include "fakes/pki.hpp"
#include "gateway/peer_files.hpp"
#include "gateway/serve/data_gateway.hpp"
#include "gateway/serve/http2.hpp"
#include "gateway/serve/model_transfer.hpp"
#include "identity.hpp"
#include "module/host.hpp"
#include "run/worker_run.hpp"
#include "support/h2_client.hpp"
#include "support/idle_clients.hpp"
#include "util/fs.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"
#include "util/text.hpp"

namespace velmora::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kWorkerId = "bench-source";
constexpr std::string_view kToken = "bench-model-transfer-token";
constexpr std::string_view kRevision = "rev1";
constexpr std::string_view kSmallFile = "small.bin";
constexpr std::string_view kBulkFile = "bulk.bin";
constexpr std::uint64_t kBulkBytes = 8u << 20;

std::string file_target(std::string_view name) {
  return fmt::format("/files/models/models--org--model/{}", name);
}

std::string grant(std::string_view worker_id = kWorkerId, std::string_view token = kToken) {
  const std::string payload = util::base64url_encode(fmt::format(
      R"({{"sourceNodeId":"{}","destNodeId":"peer-1","kind":"models","hfRepo":"org/model",)"
      R"("revision":"{}","expiresAt":{}}})",
      worker_id, kRevision, gateway::now_unix_millis() + 3'600'000));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
       reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), mac, &size);
  return payload + "." +
         util::base64url_encode(std::string_view(reinterpret_cast<const char*>(mac), size));
}

// A node under `dir`: an identity (the gateway's credentials from the test PKI, the
// model-transfer token), a manifest that lets peers fetch, and a cache whose model "org/model"
// holds a small file and an 8 MiB one.

// A node manifest that serves its one cache disk to peers, and that disk's model: a small file
// and the bulk file the benchmarks fetch.
void write_serving_node(const fs::path& manifest, const fs::path& data_root, const fs::path& disk) {
  testing::write_text(
      manifest,
      fmt::format(R"({{"image":"","dataRoot":"{}","cacheDisks":[{{"hostPath":"{}"}}],)"
                  R"("peerServe":{{"enabled":true,"aggregateMiBps":0,"maxSessions":64}}}})",
                  data_root.string(), disk.string()));
  const fs::path snapshot = disk / "hub" / "models--org--model" / "snapshots" / kRevision;
  fs::create_directories(snapshot);
  std::ofstream(snapshot / kSmallFile, std::ios::binary) << std::string(4096, 's');
  std::ofstream(snapshot / kBulkFile, std::ios::binary) << std::string(kBulkBytes, 'b');
}

struct Node {
  testing::TempDir dir;
  fs::path identity = dir / "identity";
  fs::path manifest = dir / "manifest.json";
  fs::path disk = dir / "disk";
  std::shared_ptr<core::ModuleHost> host =
      std::make_shared<core::ModuleHost>(core::ModuleCatalog{});
  util::Watch<std::uint64_t> changed{0};

  Node() {
    const testing::TestPki& pki = testing::TestPki::shared();
    fs::create_directories(identity);
    link::IdentityMeta meta{std::string(kWorkerId), "org", "worker",
                            "2099-01-01T00:00:00Z", "pin", ""};
    testing::write_text(identity / "key.pem", "key");
    testing::write_text(identity / "cert.pem", "cert");
    testing::write_text(identity / "ca.pem", pki.root.cert_pem);
    testing::write_text(identity / "identity.json", *link::serialize_identity_meta(meta));
    testing::write_text(identity / "data_gateway_key.pem", pki.leaf.key_pem);
    testing::write_text(identity / "data_gateway_cert.pem", pki.chain_pem(pki.leaf));
    testing::write_text(identity / "data_token", "bench-data-token\n");
    testing::write_text(identity / "model_transfer_token", std::string(kToken));
    write_serving_node(manifest, dir / "data", disk);
  }

  gateway::ModelTransferListenerParams listener_params() {
    gateway::ModelTransferListenerParams p;
    p.host = host;
    p.identity_dir = identity;
    p.manifest_path = manifest;
    p.bind_address = "127.0.0.1";
    p.port = 0;
    cache::CacheEnvironment env;
    env.cache_host_path = disk.string();
    env.default_host_path = disk.string();
    p.cache_env = env;
    p.credentials_changed = &changed;
    return p;
  }

  gateway::DataGatewayParams gateway_params() {
    gateway::DataGatewayParams p;
    p.host = host;
    p.identity_dir = identity;
    p.manifest_path = manifest;
    p.bind_address = "127.0.0.1";
    p.port = 0;
    p.credentials_changed = &changed;
    return p;
  }
};

// Waits until `fd` is readable or `deadline` passes.
bool readable_by(int fd, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
}

enum class Probe { kAnswered, kClosedUnanswered, kFailed };

// A peer's fetch of the small file with a grant over plain HTTP/1.1, read to the listener's
// close: answered when the whole answer is a 200 within `limit`.
Probe probe_listener(std::uint16_t port, const std::string& grant_text,
                     std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  util::UniqueFd fd = testing::connect_loopback_tcp(port);
  if (!fd) return Probe::kFailed;
  const std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer {}\r\nconnection: close\r\n\r\n",
      file_target(kSmallFile), grant_text);
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return Probe::kFailed;
  }
  std::string answer;
  for (;;) {
    if (!readable_by(fd.get(), deadline)) return Probe::kFailed;
    char buf[8192];
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0 && answer.empty()) return Probe::kClosedUnanswered;
    if (n < 0) return Probe::kFailed;
    if (n == 0) {
      return answer.starts_with("HTTP/1.1 200 ") && answer.size() > 4096 ? Probe::kAnswered
                                                                         : Probe::kFailed;
    }
    answer.append(buf, static_cast<std::size_t>(n));
  }
}

// A TLS client's request to the gateway (a path the router answers itself, 404), read to the
// gateway's close: answered when the whole answer came within `limit`.
Probe probe_gateway(SSL_CTX* ctx, std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  util::UniqueFd fd = testing::connect_loopback_tcp(port);
  if (!fd) return Probe::kFailed;
  // The handshake and the reads block, bounded by the receive time-out.
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  timeval tv{static_cast<time_t>(left.count() / 1'000'000),
             static_cast<suseconds_t>(left.count() % 1'000'000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx), SSL_free);
  SSL_set_fd(ssl.get(), fd.get());
  if (SSL_connect(ssl.get()) != 1) {
    return Clock::now() < deadline ? Probe::kClosedUnanswered : Probe::kFailed;
  }
  const std::string_view request =
      "GET /files/x HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n";
  if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0) {
    return Probe::kClosedUnanswered;
  }
  std::string answer;
  char buf[4096];
  for (;;) {
    const int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  if (answer.empty() && Clock::now() < deadline) return Probe::kClosedUnanswered;
  return Clock::now() < deadline && answer.starts_with("HTTP/1.1 404 ") ? Probe::kAnswered
                                                                        : Probe::kFailed;
}

// Holders on the listener: reconnecting clients, trickling a head that never ends (true) or
// silent (false). Probes start once the listener is full and holders have been closed and have
// come back; one every 50 ms, so that a run spans a head limit.
template <class ProbeFn>
void measure_probes(benchmark::State& state, std::uint16_t port, bool trickle, ProbeFn probe) {
  const auto probes = static_cast<std::size_t>(state.range(0));
  const auto holders = static_cast<std::size_t>(state.range(1));
  std::vector<double> latencies;
  std::size_t failed = 0;
  std::size_t closed = 0;
  for (auto _ : state) {
    testing::ReconnectingIdleClients::Trickle slow;
    if (trickle) {
      slow.start = fmt::format("GET {} HTTP/1.1\r\nhost: 127.0.0.1\r\n", file_target(kSmallFile));
      slow.repeat = "x-slow: 1\r\n";
    }
    testing::ReconnectingIdleClients idle(port, holders, std::move(slow));
    if (!testing::eventually([&] { return idle.reopened() > 0; }, 30s)) {
      fail(state, "the holders were never closed: the cap was not met");
      return;
    }
    std::this_thread::sleep_for(1s);
    for (std::size_t i = 0; i < probes; ++i) {
      const Clock::time_point started = Clock::now();
      const Probe outcome = probe();
      if (outcome == Probe::kAnswered) {
        latencies.push_back(ms_between(started, Clock::now()));
      } else {
        ++failed;
        if (outcome == Probe::kClosedUnanswered) ++closed;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  std::sort(latencies.begin(), latencies.end());
  state.counters["p50_ms"] = percentile(latencies, 0.50);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["max_ms"] = latencies.empty() ? 0 : latencies.back();
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["closed_unanswered"] = static_cast<double>(closed);
}

// The model-transfer listener of `node`, run on `runtime` until this goes; `port` is 0 when it
// did not bind.
struct RunningListener {
  RunningListener(util::Runtime& on, Node& node)
      : runtime(on),
        shared(gateway::model_transfer_shared(*node.host)),
        task(util::spawn(on.executor(),
                         gateway::run_model_transfer_listener(node.listener_params()),
                         "listener")) {
    if (testing::eventually([&] { return shared->status().bound_port.has_value(); }, 10s)) {
      port = *shared->status().bound_port;
    }
  }
  RunningListener(const RunningListener&) = delete;
  RunningListener& operator=(const RunningListener&) = delete;
  ~RunningListener() {
    task.abort();
    runtime.block_on(util::with_timeout(5s, task.join()));
  }

  util::Runtime& runtime;
  const std::shared_ptr<gateway::ModelTransferShared> shared;
  util::TaskHandle<void> task;
  std::uint16_t port = 0;
};

// The production runtime size and limits (64 connections, 15 s head limit).
void BM_ModelTransferProbeUnderSlowClients(benchmark::State& state) {
  util::Runtime runtime(util::worker_threads_from_env().value_or(util::available_cpus()));
  Node node;
  const RunningListener listener(runtime, node);
  if (listener.port == 0) {
    fail(state, "the model-transfer listener did not bind");
    return;
  }
  const std::uint16_t port = listener.port;
  const std::string grant_text = grant();
  measure_probes(state, port, true, [&] { return probe_listener(port, grant_text, 5000ms); });
  state.counters["rejected"] =
      static_cast<double>(listener.shared->config().counters->rejected_connections.load());
}

// The production runtime size and limits (256 connections, 10 s handshake limit).
void BM_DataGatewayProbeUnderSilentClients(benchmark::State& state) {
  util::Runtime runtime(util::worker_threads_from_env().value_or(util::available_cpus()));
  Node node;
  util::TaskHandle<void> gateway =
      util::spawn(runtime.executor(), gateway::run_data_gateway(node.gateway_params()), "gateway");
  const auto bound = gateway::gateway_bound_port(*node.host);
  if (!testing::eventually([&] { return bound->get() != 0; }, 10s)) {
    fail(state, "the data gateway did not bind");
    return;
  }
  const std::uint16_t port = bound->get();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  measure_probes(state, port, false, [&] { return probe_gateway(ctx.get(), port, 5000ms); });
  state.counters["rejected"] = static_cast<double>(
      gateway::data_gateway_listener_config(*node.host).counters->rejected_connections.load());
  gateway.abort();
  runtime.block_on(util::with_timeout(5s, gateway.join()));
}

// range(0) files of 8 MiB fetched with a grant over HTTP/2 (prior knowledge, one connection,
// range(1) streams at a time) by h2load from the listener, which runs in this process on a runtime
// of the worker's size: this process's resident set before, right after, and 2 s after.
void BM_RssAfterHttp2Bulk(benchmark::State& state) {
  const auto files = static_cast<std::size_t>(state.range(0));
  const auto streams = state.range(1);
  util::Runtime runtime(util::worker_threads_from_env().value_or(util::available_cpus()));
  Node node;
  std::optional<RunningListener> listener(std::in_place, runtime, node);
  if (listener->port == 0) {
    fail(state, "the model-transfer listener did not bind");
    return;
  }
  const std::uint16_t port = listener->port;
  const std::string url = fmt::format("http://127.0.0.1:{}{}", port, file_target(kBulkFile));
  // h2load rather than curl: curl 7.88 fails every request after the first on a reused
  // prior-knowledge connection ("Error in the HTTP2 framing layer").
  const std::vector<std::string> args = {"/usr/bin/h2load",
                                         "-n",
                                         std::to_string(files),
                                         "-c",
                                         "1",
                                         "-m",
                                         std::to_string(streams),
                                         "-H",
                                         "authorization: Bearer " + grant(),
                                         url};
  std::this_thread::sleep_for(1s);
  const long before = proc_status_kib(0).value_or(0);
  long after = 0;
  long settled = 0;
  double seconds = 0;
  for (auto _ : state) {
    const Clock::time_point started = Clock::now();
    const testing::ProcessResult run = testing::run_process(args, {.timeout_seconds = 600});
    seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const std::string all_2xx = fmt::format("status codes: {} 2xx,", files);
    const std::string all_done = fmt::format("{} succeeded, 0 failed", files);
    if (run.status != 0 || run.out.find(all_2xx) == std::string::npos ||
        run.out.find(all_done) == std::string::npos) {
      fail(state, ("h2load: " + run.out + run.err).c_str());
      break;
    }
    after = proc_status_kib(0).value_or(0);
    std::this_thread::sleep_for(2s);
    settled = proc_status_kib(0).value_or(0);
  }
  listener.reset();
  state.counters["rss_before_kib"] = static_cast<double>(before);
  state.counters["rss_after_kib"] = static_cast<double>(after);
  state.counters["rss_settled_kib"] = static_cast<double>(settled);
  state.counters["MiB_per_s"] =
      seconds > 0 ? static_cast<double>(files * (kBulkBytes >> 20)) / seconds : 0;
}

// Clients that each send one complete request, read its answer and then keep the connection
// open without a word, and come back as soon as the server closes it; one thread each.
class KeptAliveHolders {
 public:
  // `tls`: a TLS client context (the data gateway); null: plain HTTP (the model-transfer
  // listener). `request` is sent whole once per connection.
  KeptAliveHolders(std::uint16_t port, std::size_t count, SSL_CTX* tls, std::string request) {
    for (std::size_t i = 0; i < count; ++i) {
      threads_.emplace_back([this, port, tls, request] { hold(port, tls, request); });
    }
  }
  ~KeptAliveHolders() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }
  KeptAliveHolders(const KeptAliveHolders&) = delete;
  KeptAliveHolders& operator=(const KeptAliveHolders&) = delete;

  std::size_t answered() const { return answered_.load(); }
  std::size_t closed() const { return closed_.load(); }

 private:
  void hold(std::uint16_t port, SSL_CTX* tls, const std::string& request) {
    while (!stop_) {
      util::UniqueFd fd = testing::connect_loopback_tcp(port);
      if (!fd) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      timeval tv{0, 200'000};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
      if (tls != nullptr) {
        ssl.reset(SSL_new(tls));
        SSL_set_fd(ssl.get(), fd.get());
        int rc = 0;
        while ((rc = SSL_connect(ssl.get())) != 1 && !stop_ &&
               SSL_get_error(ssl.get(), rc) == SSL_ERROR_WANT_READ) {
        }
        if (rc != 1) continue;
      }
      const auto sent = tls != nullptr
                            ? SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()))
                            : ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
      if (sent <= 0) continue;
      bool got_answer = false;
      while (!stop_) {
        char buf[16384];
        const int n = tls != nullptr ? SSL_read(ssl.get(), buf, sizeof buf)
                                     : static_cast<int>(::recv(fd.get(), buf, sizeof buf, 0));
        if (n > 0) {
          if (!got_answer) ++answered_;
          got_answer = true;
          continue;
        }
        const bool timed_out = tls != nullptr
                                   ? SSL_get_error(ssl.get(), n) == SSL_ERROR_WANT_READ
                                   : (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
        if (timed_out) continue;
        ++closed_;
        break;
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> answered_{0};
  std::atomic<std::size_t> closed_{0};
  std::vector<std::thread> threads_;
};

// The worker executable's `run`, enrolled with the controller double, with both listeners for
// peers (the data gateway's credentials from the test PKI, a model-transfer token, a manifest
// that lets peers fetch, the small and the 8 MiB file in its cache), at its production limits.
// Then, in turn: 16 HTTP/2 connections to the model-transfer listener, each with as many streams
// as the listener allows, asking for the 8 MiB file and never reading (client windows wide
// open), and the worker's resident set 3 s later; and 300 clients holding each listener with a
// kept-alive connection after one answered request (coming back when closed), while 30 probes
// (as in the benchmarks above) try each listener.
void BM_WorkerProcessUnderHolders(benchmark::State& state) {
  // Another worker (a test_run) holds the node lock: taking its lock file away would disturb it.
  if (util::UniqueFd held(::open(testing::kNodeLockPath.c_str(), O_RDONLY | O_CLOEXEC));
      held && ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) {
    state.SkipWithError("the node lock is held (a worker or its tests are running)");
    return;
  }
  testing::NodeLockFile lock_file;
  testing::TempDir dir;
  testing::TestController controller(dir / "controller");
  const std::uint16_t gateway_port = testing::free_loopback_port(SOCK_STREAM);
  const std::vector<std::string> env = testing::worker_env(
      dir.path(), {"VLMR_DATA_GATEWAY=on", "VLMR_DATA_PORT=" + std::to_string(gateway_port)});
  std::uint16_t transfer_port = 0;
  for (const std::string& kv : env) {
    if (kv.starts_with("VLMR_MODEL_TRANSFER_PORT=")) transfer_port = std::stoi(kv.substr(25));
  }
  std::string worker_id;
  testing::RunningWorker worker;
  const std::string started =
      testing::start_enrolled_worker(controller, env, dir / "worker.log", worker, [&] {
        const testing::TestPki& pki = testing::TestPki::shared();
        const fs::path identity = dir / "identity";
        testing::write_text(identity / "data_gateway_key.pem", pki.leaf.key_pem);
        testing::write_text(identity / "data_gateway_cert.pem", pki.chain_pem(pki.leaf));
        testing::write_text(identity / "data_token", "bench-data-token\n");
        testing::write_text(identity / "model_transfer_token", std::string(kToken));
        if (auto loaded = link::load_identity(identity)) worker_id = loaded->meta.worker_id;
        write_serving_node(dir / "manifest.json", dir / "data", dir / "model-cache");
      });
  if (!started.empty()) {
    fail(state, started.c_str());
    return;
  }
  if (!testing::eventually(
          [&] {
            return testing::log_has(worker.log, "data gateway listening") &&
                   testing::log_has(worker.log, "model transfer listener listening");
          },
          20s)) {
    fail(state, ("the listeners did not start: " + testing::read_text(worker.log)).c_str());
    return;
  }
  const std::string grant_text = grant(worker_id, kToken);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);

  long rss_idle = 0;
  long rss_unread = 0;
  long hwm_unread = 0;
  std::size_t streams_answered = 0;
  std::size_t served[2] = {0, 0};
  std::size_t holders_answered[2] = {0, 0};
  std::size_t holders_closed[2] = {0, 0};
  constexpr std::size_t kConnections = 16;
  constexpr std::size_t kProbes = 30;
  constexpr std::size_t kHolders = 300;
  for (auto _ : state) {
    rss_idle = proc_status_kib(worker.pid).value_or(0);
    {
      testing::H2ClientOptions wide;
      wide.window = (1u << 31) - 1;
      std::vector<std::unique_ptr<testing::H2Client>> clients;
      for (std::size_t i = 0; i < kConnections; ++i) {
        auto client = std::make_unique<testing::H2Client>(transfer_port, wide);
        for (std::uint32_t k = 0; k < gateway::kHttp2MaxConcurrentStreams; ++k) {
          client->request("GET", file_target(kBulkFile),
                          {{"authorization", "Bearer " + grant_text}});
        }
        client->flush();
        clients.push_back(std::move(client));
      }
      // Each client reads only its answers' heads: enough to know the streams are answered.
      for (auto& client : clients) {
        (void)client->run_until([] { return false; }, 200ms);
      }
      std::this_thread::sleep_for(3s);
      rss_unread = proc_status_kib(worker.pid).value_or(0);
      hwm_unread = proc_status_kib(worker.pid, "VmHWM").value_or(0);
      for (auto& client : clients) {
        for (std::int32_t id = 1;
             id < 2 * static_cast<std::int32_t>(gateway::kHttp2MaxConcurrentStreams); id += 2) {
          if (client->exchange(id).status == 200) ++streams_answered;
        }
      }
    }
    const std::string probe_head =
        fmt::format("GET {} HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n", gateway::kModelTransferProbePath);
    for (int listener = 0; listener < 2; ++listener) {
      const bool tls = listener == 1;
      const std::uint16_t port = tls ? gateway_port : transfer_port;
      KeptAliveHolders holders(
          port, kHolders, tls ? ctx.get() : nullptr,
          tls ? "GET /files/x HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n" : probe_head);
      std::this_thread::sleep_for(5s);
      for (std::size_t i = 0; i < kProbes; ++i) {
        const Probe outcome =
            tls ? probe_gateway(ctx.get(), port, 5000ms) : probe_listener(port, grant_text, 5000ms);
        if (outcome == Probe::kAnswered) ++served[listener];
        std::this_thread::sleep_for(50ms);
      }
      holders_answered[listener] = holders.answered();
      holders_closed[listener] = holders.closed();
    }
  }
  state.counters["rss_idle_kib"] = static_cast<double>(rss_idle);
  state.counters["rss_unread_h2_kib"] = static_cast<double>(rss_unread);
  state.counters["hwm_unread_h2_kib"] = static_cast<double>(hwm_unread);
  state.counters["h2_streams_answered"] = static_cast<double>(streams_answered);
  state.counters["transfer_probes_served"] = static_cast<double>(served[0]);
  state.counters["gateway_probes_served"] = static_cast<double>(served[1]);
  state.counters["transfer_holders_answered"] = static_cast<double>(holders_answered[0]);
  state.counters["gateway_holders_answered"] = static_cast<double>(holders_answered[1]);
  state.counters["transfer_holders_closed"] = static_cast<double>(holders_closed[0]);
  state.counters["gateway_holders_closed"] = static_cast<double>(holders_closed[1]);
}

void register_benchmarks() {
  const bool smoke = std::getenv("VLMR_BENCH_SMOKE") != nullptr;
  const std::int64_t probes = smoke ? 20 : 300;
  // First: the others grow this process's heap and would inflate its baseline.
  benchmark::RegisterBenchmark("BM_RssAfterHttp2Bulk", BM_RssAfterHttp2Bulk)
      ->ArgNames({"files", "streams"})
      ->Args({smoke ? 20 : 2000, 16})
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_ModelTransferProbeUnderSlowClients",
                               BM_ModelTransferProbeUnderSlowClients)
      ->ArgNames({"probes", "slow"})
      ->Args({probes, 200})
      ->Iterations(smoke ? 1 : 2)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  auto* gateway = benchmark::RegisterBenchmark("BM_DataGatewayProbeUnderSilentClients",
                                               BM_DataGatewayProbeUnderSilentClients)
                      ->ArgNames({"probes", "silent"})
                      ->Args({probes, 300})
                      ->Iterations(smoke ? 1 : 2)
                      ->Unit(benchmark::kMillisecond)
                      ->UseRealTime();
  if (!smoke) gateway->Args({probes, 200});
  // Runs the worker executable with its fixed node lock: run alone, not in the smoke run.
  if (!smoke) {
    benchmark::RegisterBenchmark("BM_WorkerProcessUnderHolders", BM_WorkerProcessUnderHolders)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
  // A TLS probe that writes to a connection the gateway has closed gets an error, not SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  velmora::bench::register_benchmarks();
  return velmora::bench::run_benchmarks(argc, argv);
}

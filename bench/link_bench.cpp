// Controller-link benchmarks: command round trip through the real TLS WebSocket, event
// throughput on the outbound path, and the resident memory of an idle connected worker.
// Figures are reported as counters; nothing here asserts a speed. See README.md.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "bench_session.hpp"
#include "connection/beast_sink.hpp"
#include "connection/writer.hpp"
#include "fakes/pki.hpp"
#include "module/outbound.hpp"
#include "support/test_support.hpp"
#include "util/log.hpp"
#include "util/sync.hpp"

extern char** environ;

namespace velmora::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// A small telemetry-sized event, as modules send them.
core::WsMessage sample_event(std::size_t seq) {
  json payload = json::object();
  payload["nodeId"] = "worker-bench";
  payload["seq"] = seq;
  payload["gpu"] = 0;
  payload["utilization"] = 57;
  payload["memoryUsedMiB"] = 12345;
  return core::worker_message("worker:bench_event", std::move(payload));
}

// The producer waits for room by sleeping briefly: spinning on sched_yield would take a core from
// the worker threads it is waiting for.
void back_off() { std::this_thread::sleep_for(std::chrono::microseconds(20)); }

// ---- idle resident memory ---------------------------------------------------------------------

// Runs first: later benchmarks grow this process's heap, and freed memory is not always
// handed back, which would inflate the in-process baseline.
void BM_IdleRssInProcess(benchmark::State& state) {
  BenchSession s;
  (void)bench_identity();  // the test PKI is generated before the baseline
  const long baseline = proc_status_kib(0).value_or(0);
  for (auto _ : state) {
    if (auto error = s.connect()) {
      fail(state, error->c_str());
      return;
    }
    std::this_thread::sleep_for(2s);
  }
  const long rss = proc_status_kib(0).value_or(0);
  state.counters["rss_kib"] = static_cast<double>(rss);
  state.counters["session_delta_kib"] = static_cast<double>(rss - baseline);
  state.counters["threads"] = static_cast<double>(proc_status_kib(0, "Threads").value_or(0));
  s.end();
}

const fs::path kNodeLock = "/run/lock/gpu-velmora-worker.lock";

// Whether nobody holds the worker's node lock now (a missing file counts as free).
bool node_lock_free() {
  const int fd = ::open(kNodeLock.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

constexpr int kDroppedCommands = 60000;

// How long the idle worker's CPU use is measured: VLMR_BENCH_IDLE_CPU_SECONDS, 60 by default.
long idle_cpu_seconds() {
  const char* value = std::getenv("VLMR_BENCH_IDLE_CPU_SECONDS");
  if (value == nullptr) return 60;
  const long seconds = std::strtol(value, nullptr, 10);
  return seconds > 0 ? seconds : 60;
}

// User plus system CPU time the process has used, in seconds (fields 14 and 15 of its stat).
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14 || index == 15) ticks += std::stoull(field);
    if (index == 15) break;
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The worker executable's `run`, enrolled with an identity issued by the test PKI, connected to
// the controller double and left idle. It takes the node lock at its fixed path, like the
// worker's own run tests, so it steps aside when another worker holds it.
void BM_IdleRssWorkerProcess(benchmark::State& state) {
  if (!node_lock_free()) {
    state.SkipWithError("the node lock is held (a worker or its tests are running)");
    return;
  }
  const bool lock_file_existed = fs::exists(kNodeLock);
  testing::TempDir dir;
  testing::WsController controller;
  const link::Identity identity = bench_identity();
  link::EnrollResponse response{
      identity.meta.worker_id, identity.meta.org_id,   identity.meta.role,     identity.cert_pem,
      identity.ca_pem,         identity.meta.spki_pin, identity.meta.not_after};
  auto stored = link::persist_identity(dir / "identity", "127.0.0.1", controller.port(), response,
                                       identity.key_pem);
  if (!stored) {
    fail(state, stored.error().to_string().c_str());
    return;
  }
  // listeners:1 gives the worker what it needs to run both listeners for peers: the gateway's
  // credentials (the test PKI's server certificate) and the model-transfer token.
  const bool listeners = state.range(0) != 0;
  if (listeners) {
    const testing::TestPki& pki = testing::TestPki::shared();
    testing::write_text(dir / "identity" / "data_gateway_key.pem", pki.leaf.key_pem);
    testing::write_text(dir / "identity" / "data_gateway_cert.pem", pki.chain_pem(pki.leaf));
    testing::write_text(dir / "identity" / "data_token", "bench-data-token\n");
    testing::write_text(dir / "identity" / "model_transfer_token", "bench-transfer-token\n");
  }

  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const char* name :
       {"VLMR_CONTROLLER_URLS", "VLMR_SELF_ENROLL_FILE", "NOTIFY_SOCKET", "INVOCATION_ID",
        "VLMR_HANDOVER_GENERATION", "VLMR_HANDOVER_TOKEN", "VLMR_HANDOVER_GATEWAY_PORT",
        "VLMR_HANDOVER_OLD_PID", "VLMR_HEALTH_BIND", "VLMR_LOG_FORMAT", "NODE_ID"}) {
    env.erase(name);
  }
  env["VLMR_IDENTITY_DIR"] = (dir / "identity").string();
  env["VLMR_MACHINE_ID_FILE"] = (dir / "machine-id").string();
  env["VLMR_MANIFEST_PATH"] = (dir / "manifest.json").string();
  env["VLMR_RUNTIME_DIR"] = (dir / "run").string();
  env["HOME"] = dir.path().string();
  env["DOCKER_HOST"] = "unix://" + (dir / "no-docker.sock").string();
  env["VLMR_WORKER_HEALTH_PORT"] =
      std::to_string(velmora::testing::free_loopback_port(SOCK_STREAM));
  env["VLMR_DISCOVERY_PORT"] = std::to_string(velmora::testing::free_loopback_port(SOCK_DGRAM));
  env["VLMR_DATA_PORT"] = std::to_string(velmora::testing::free_loopback_port(SOCK_STREAM));
  env["VLMR_MODEL_TRANSFER_PORT"] =
      std::to_string(velmora::testing::free_loopback_port(SOCK_STREAM));
  env["SPDLOG_LEVEL"] = "info";
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& kv : env_strings) envp.push_back(kv.data());
  envp.push_back(nullptr);

  std::string exe = testing::worker_exe();
  std::string sub = "run";
  std::vector<char*> argv = {exe.data(), sub.data(), nullptr};
  const std::string log_path = (dir / "worker.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    fail(state, "cannot start the worker executable");
    return;
  }

  std::string failure;
  long rss = 0;
  long rss_anon = 0;
  long hwm = 0;
  long threads = 0;
  double idle_cpu_percent = 0;
  long threads_settled = 0;
  long rss_after_drop = 0;
  long hwm_after_drop = 0;
  const auto idle_window = std::chrono::seconds(idle_cpu_seconds());
  for (auto _ : state) {
    if (!controller.wait_connections(1, 20s) ||
        !controller.wait_type(0, "worker:gpu_inventory", 20s)) {
      failure = "the worker did not connect and register; its log: " + testing::read_text(log_path);
      break;
    }
    if (listeners && !testing::eventually(
                         [&] {
                           const std::string log = testing::read_text(log_path);
                           return log.find("data gateway listening") != std::string::npos &&
                                  log.find("model transfer listener listening") !=
                                      std::string::npos;
                         },
                         20s)) {
      failure = "the worker's listeners did not start; its log: " + testing::read_text(log_path);
      break;
    }
    std::this_thread::sleep_for(2s);
    rss = proc_status_kib(pid).value_or(0);
    rss_anon = proc_status_kib(pid, "RssAnon").value_or(0);
    hwm = proc_status_kib(pid, "VmHWM").value_or(0);
    threads = proc_status_kib(pid, "Threads").value_or(0);

    const double cpu_before = cpu_seconds(pid);
    const Clock::time_point idle_from = Clock::now();
    std::this_thread::sleep_for(idle_window);
    const double idle_span = std::chrono::duration<double>(Clock::now() - idle_from).count();
    idle_cpu_percent = 100.0 * (cpu_seconds(pid) - cpu_before) / idle_span;
    // Taken once the blocking threads that start-up used have been idle long enough to end.
    threads_settled = proc_status_kib(pid, "Threads").value_or(0);

    // Still connected and answering once measured.
    const std::string id = controller.send_command(0, "cmd:host_status");
    auto answer = controller.wait_reply(0, id, 10s);
    if (!answer || !answer->value("success", false)) {
      failure = "cmd:host_status was not answered";
      break;
    }

    // A controller that stops reading while commands keep coming: the worker gives the session
    // up, reconnects, and should be back near its idle size.
    controller.stop_reading(0);
    for (int i = 0; i < kDroppedCommands; ++i) controller.send_command(0, "cmd:host_status");
    if (!controller.wait_ended(0, 120s) || !controller.wait_connections(2, 30s) ||
        !controller.wait_type(1, "worker:gpu_inventory", 30s)) {
      failure = "the worker did not give up the stalled session and reconnect; its log: " +
                testing::read_text(log_path);
      break;
    }
    std::this_thread::sleep_for(3s);
    rss_after_drop = proc_status_kib(pid).value_or(0);
    hwm_after_drop = proc_status_kib(pid, "VmHWM").value_or(0);
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  const auto deadline = Clock::now() + 10s;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (!lock_file_existed) {
    std::error_code ec;
    fs::remove(kNodeLock, ec);
  }
  if (!failure.empty()) {
    fail(state, failure.c_str());
    return;
  }
  state.counters["rss_kib"] = static_cast<double>(rss);
  state.counters["rss_anon_kib"] = static_cast<double>(rss_anon);
  state.counters["hwm_kib"] = static_cast<double>(hwm);
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["idle_cpu_pct"] = idle_cpu_percent;
  state.counters["threads_settled"] = static_cast<double>(threads_settled);
  state.counters["rss_after_drop_kib"] = static_cast<double>(rss_after_drop);
  state.counters["hwm_after_drop_kib"] = static_cast<double>(hwm_after_drop);
}

// ---- command round trip -----------------------------------------------------------------------

// The echo's rate from this run, so the worker's can be shown as a fraction of it.
std::atomic<double> g_echo_rate{0};

// Puts `count` request texts on the wire at once from the controller double and waits for a
// reply to each; each reply's latency is taken from just before its request was handed to the
// double to when the double had the reply. `reply_id` gives a received frame's request id (empty
// when it is no reply). Records p50/p99/max and the reply rate and returns that rate; nullopt
// after fail().
std::optional<double> measure_round_trips(
    benchmark::State& state, testing::WsController& controller, std::size_t conn, std::size_t count,
    const std::function<std::string(const std::string& id)>& request_text,
    const std::function<std::string(const json& frame, bool& ok)>& reply_id) {
  std::vector<double> latencies;
  std::size_t failed = 0;
  std::size_t round = 0;
  Clock::duration busy{};
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> texts;
    std::unordered_map<std::string, std::size_t> index;
    texts.reserve(count);
    index.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      std::string id = "bench-" + std::to_string(round) + "-" + std::to_string(i);
      texts.push_back(request_text(id));
      index.emplace(std::move(id), i);
    }
    ++round;
    std::vector<Clock::time_point> sent(count);
    std::vector<Clock::time_point> seen(count);
    std::size_t replies = 0;
    FrameFollower follower(controller, conn, [&](const json& frame, Clock::time_point at) {
      bool ok = true;
      auto it = index.find(reply_id(frame, ok));
      if (it == index.end()) return false;
      seen[it->second] = at;
      if (!ok) ++failed;
      return ++replies == count;
    });
    state.ResumeTiming();

    const Clock::time_point start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      sent[i] = Clock::now();
      controller.send_text(conn, std::move(texts[i]));
    }
    const bool complete = follower.wait(60s);
    busy += Clock::now() - start;
    if (!complete) {
      fail(state, "not every request was answered within 60 s");
      return std::nullopt;
    }
    for (std::size_t i = 0; i < count; ++i) latencies.push_back(ms_between(sent[i], seen[i]));
  }
  std::sort(latencies.begin(), latencies.end());
  state.counters["p50_ms"] = percentile(latencies, 0.50);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["max_ms"] = latencies.empty() ? 0 : latencies.back();
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["replies_per_s"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
  const double seconds = std::chrono::duration<double>(busy).count();
  return seconds > 0 ? static_cast<double>(count * round) / seconds : 0.0;
}

using ClientWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

util::Task<std::optional<std::string>> open_client(std::shared_ptr<ClientWs> ws,
                                                   std::uint16_t port) {
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  auto connecting = beast::get_lowest_layer(*ws).async_connect(endpoint, kUseTuple);
  auto [connect_ec] = co_await std::move(connecting);
  if (connect_ec) co_return "connect: " + connect_ec.message();
  auto handshaking = ws->next_layer().async_handshake(ssl::stream_base::client, kUseTuple);
  auto [tls_ec] = co_await std::move(handshaking);
  if (tls_ec) co_return "TLS handshake: " + tls_ec.message();
  auto upgrading = ws->async_handshake("127.0.0.1", "/ws/worker", kUseTuple);
  auto [ws_ec] = co_await std::move(upgrading);
  if (ws_ec) co_return "WebSocket handshake: " + ws_ec.message();
  co_return std::nullopt;
}

// The least a client can do over the same stack: one thread, one coroutine that reads a frame
// and writes it back, over mutually authenticated TLS to the controller double.
class EchoClient {
 public:
  EchoClient() : ctx_(ssl::context::tls_client) {
    static const link::Identity kIdentity = bench_identity();
    ctx_.set_verify_mode(ssl::verify_none);
    ctx_.use_certificate_chain(asio::buffer(kIdentity.cert_pem));
    ctx_.use_private_key(asio::buffer(kIdentity.key_pem), ssl::context::pem);
  }
  ~EchoClient() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::optional<std::string> connect(std::uint16_t port) {
    auto ws = std::make_shared<ClientWs>(io_, ctx_);
    std::promise<std::optional<std::string>> opened;
    auto result = opened.get_future();
    asio::co_spawn(io_, run(ws, port, std::move(opened)), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    return result.get();
  }

 private:
  static asio::awaitable<void> run(std::shared_ptr<ClientWs> ws, std::uint16_t port,
                                   std::promise<std::optional<std::string>> opened) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    auto [connect_ec] = co_await beast::get_lowest_layer(*ws).async_connect(endpoint, kUseTuple);
    if (connect_ec) {
      opened.set_value("connect: " + connect_ec.message());
      co_return;
    }
    beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
    auto [tls_ec] = co_await ws->next_layer().async_handshake(ssl::stream_base::client, kUseTuple);
    auto [ws_ec] = tls_ec ? std::make_tuple(tls_ec)
                          : co_await ws->async_handshake("127.0.0.1", "/ws/worker", kUseTuple);
    if (tls_ec || ws_ec) {
      opened.set_value("handshake: " + (tls_ec ? tls_ec : ws_ec).message());
      co_return;
    }
    opened.set_value(std::nullopt);
    beast::flat_buffer buffer;
    for (;;) {
      auto [read_ec, n] = co_await ws->async_read(buffer, kUseTuple);
      if (read_ec) co_return;
      ws->text(true);
      auto [write_ec, written] = co_await ws->async_write(buffer.data(), kUseTuple);
      if (write_ec) co_return;
      buffer.consume(n);
    }
  }

  asio::io_context io_{1};
  ssl::context ctx_;
  std::thread thread_;
};

// A "cmd:host_status" envelope padded to the size of the worker's reply to it.
std::string padded_command(const std::string& id) {
  return testing::ws_envelope("cmd:host_status", json{{"pad", std::string(1700, 'x')}}, id).dump();
}

// range(0) requests from the controller double echoed by EchoClient: the ceiling the worker's
// round trip is measured against.
void BM_EchoRoundTrip(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  testing::WsController controller;
  EchoClient echo;
  if (auto error = echo.connect(controller.port())) {
    fail(state, error->c_str());
    return;
  }
  if (!controller.wait_connections(1, 10s)) {
    fail(state, "the echo client did not connect");
    return;
  }
  auto reply_id = [](const json& frame, bool&) {
    if (!is_type(frame, "cmd:host_status")) return std::string();
    return frame.value("requestId", "");
  };
  // The first request also proves the echo is reading (the double may take a moment to start
  // its side of a fresh connection).
  controller.send_text(0, padded_command("probe"));
  auto probed = controller.wait_frame(
      0, [](const json& frame) { return frame.value("requestId", "") == "probe"; }, 10s);
  if (!probed) {
    fail(state, "the echo client does not answer");
    return;
  }
  if (auto rate = measure_round_trips(state, controller, 0, count, padded_command, reply_id)) {
    g_echo_rate.store(*rate);
  }
}

// range(0) "cmd:host_status" commands through a real session.
void BM_CommandRoundTrip(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  BenchSession s;
  if (auto error = s.connect()) {
    fail(state, error->c_str());
    return;
  }
  testing::WsController& controller = s.controller();
  const std::size_t conn = s.connection();
  {
    const std::string id = controller.send_command(conn, "cmd:host_status");
    auto answer = controller.wait_reply(conn, id, 10s);
    if (!answer || !answer->value("success", false) || (*answer)["data"]["modules"].size() != 16) {
      fail(state, "cmd:host_status is not answered with 16 modules");
      return;
    }
  }
  auto request = [](const std::string& id) {
    return testing::ws_envelope("cmd:host_status", json::object(), id).dump();
  };
  auto reply_id = [](const json& frame, bool& ok) {
    if (!is_type(frame, "worker:command_response")) return std::string();
    const json& payload = frame["payload"];
    ok = payload.value("success", false);
    return payload.value("requestId", "");
  };
  auto rate = measure_round_trips(state, controller, conn, count, request, reply_id);
  if (!rate) return;
  // The worker's rate as a share of the echo's over the same stack in this run (0: no echo ran).
  const double echo = g_echo_rate.load();
  state.counters["of_echo"] = echo > 0 ? *rate / echo : 0.0;
  s.end();
}

// ---- events through the outbound path ---------------------------------------------------------

// Producers never wait on the channel (a full channel drops the event), so a sustained rate is
// only meaningful without drops: the producer keeps at most this many events unacknowledged by
// the receiving end, half the channel's room.
constexpr std::size_t kEventWindow = core::kOutboundCapacity / 2;

// Events put on a live session's channel (the one its modules use) reach the controller double
// over TLS. The double parses and keeps every frame, so this is a floor for the worker's side.
void BM_EventsToController(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  BenchSession s;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh connection per round: the double keeps every frame it received.
    if (auto error = s.connect()) {
      fail(state, error->c_str());
      return;
    }
    std::atomic<std::size_t> delivered{0};
    FrameFollower follower(s.controller(), s.connection(),
                           [&](const json& frame, Clock::time_point) {
                             if (!is_type(frame, "worker:bench_event")) return false;
                             return delivered.fetch_add(1) + 1 == count;
                           });
    state.ResumeTiming();

    for (std::size_t i = 0; i < count; ++i) {
      while (i - delivered.load(std::memory_order_relaxed) >= kEventWindow) back_off();
      s.events().send(sample_event(i));
    }
    const bool complete = follower.wait(60s);
    state.PauseTiming();
    s.end();
    state.ResumeTiming();
    if (!complete) {
      fail(state, "not every event reached the controller within 60 s");
      return;
    }
  }
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
}

// A TLS WebSocket server on 127.0.0.1 that only counts the text frames it reads.
class CountingServer {
 public:
  CountingServer()
      : ctx_(ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    const testing::TestPki& pki = testing::TestPki::shared();
    const std::string chain = pki.chain_pem(pki.leaf);
    ctx_.use_certificate_chain(asio::buffer(chain));
    ctx_.use_private_key(asio::buffer(pki.leaf.key_pem), ssl::context::pem);
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~CountingServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::size_t frames() const { return frames_.load(std::memory_order_relaxed); }

 private:
  asio::awaitable<void> serve() {
    auto [ec, socket] = co_await acceptor_.async_accept(kUseTuple);
    if (ec) co_return;
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(socket), ctx_);
    auto [hs] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, kUseTuple);
    if (hs) co_return;
    auto [accepted] = co_await ws.async_accept(kUseTuple);
    if (accepted) co_return;
    beast::flat_buffer buffer;
    for (;;) {
      auto [read_ec, n] = co_await ws.async_read(buffer, kUseTuple);
      if (read_ec) co_return;
      buffer.consume(n);
      frames_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  asio::io_context io_;
  ssl::context ctx_;
  tcp::acceptor acceptor_;
  std::atomic<std::size_t> frames_{0};
  std::thread thread_;
};

// The outbound channel and the writer task over a real TLS WebSocket (BeastFrameSink, as the
// session uses) to a reader that only counts frames: the worker's side of the event path
// without the controller double's parsing.
void BM_EventsThroughWriter(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  util::Runtime rt(util::available_cpus(), 4);
  CountingServer server;
  ssl::context client_ctx(ssl::context::tls_client);
  client_ctx.set_verify_mode(ssl::verify_none);
  auto ws = std::make_shared<ClientWs>(asio::make_strand(rt.executor()), client_ctx);
  auto opened = rt.block_on(open_client(ws, server.port()));
  if (opened) {
    fail(state, opened->c_str());
    return;
  }
  auto [tx, rx] = core::make_outbound_channel();
  auto sink = std::make_shared<link::BeastFrameSink<ClientWs>>(ws);
  // On the stream's strand, as in a session.
  auto writer =
      util::spawn_on(ws->get_executor(), link::run_ws_writer(sink, std::move(rx), 10s), "writer");

  std::size_t sent = 0;
  for (auto _ : state) {
    const std::size_t base = server.frames();
    for (std::size_t i = 0; i < count; ++i, ++sent) {
      while (sent - server.frames() >= kEventWindow) back_off();
      core::send_worker_event(tx, sample_event(i));
    }
    while (server.frames() < base + count) back_off();
  }
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
  // The writer ends quietly once its last sender is gone.
  { auto gone = std::move(tx); }
  (void)rt.block_on(util::with_timeout(10s, writer.join()));
}

// Registration order is run order: the in-process memory figure comes first (see above). With
// VLMR_BENCH_SMOKE set (the ctest smoke run) every benchmark runs once on a small load.
void register_benchmarks() {
  const bool smoke = std::getenv("VLMR_BENCH_SMOKE") != nullptr;
  const std::int64_t rounds = smoke ? 1 : 5;
  benchmark::RegisterBenchmark("BM_IdleRssInProcess", BM_IdleRssInProcess)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  if (!smoke) {
    benchmark::RegisterBenchmark("BM_IdleRssWorkerProcess", BM_IdleRssWorkerProcess)
        ->ArgName("listeners")
        ->Arg(0)
        ->Arg(1)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("BM_EchoRoundTrip", BM_EchoRoundTrip)
      ->Arg(smoke ? 100 : 1000)
      ->Iterations(rounds)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_CommandRoundTrip", BM_CommandRoundTrip)
      ->Arg(smoke ? 100 : 1000)
      ->Iterations(rounds)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_EventsToController", BM_EventsToController)
      ->Arg(smoke ? 1000 : 20000)
      ->Iterations(smoke ? 1 : 3)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_EventsThroughWriter", BM_EventsThroughWriter)
      ->Arg(smoke ? 2000 : 100000)
      ->Iterations(smoke ? 1 : 3)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
  velmora::bench::register_benchmarks();
  return velmora::bench::run_benchmarks(argc, argv);
}

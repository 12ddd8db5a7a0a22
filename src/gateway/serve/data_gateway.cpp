/*
 * Keeps the TLS listener running: run_data_gateway starts it, accepts sockets and gives each
 * admitted one its own task, where handshake_and_serve does the TLS handshake and then serves HTTP
 * with the router as handler. start_gateway does one start, in a fixed order: poll for
 * credentials, build the TLS context, bind, publish the port, spawn the credential watcher. A
 * StartGuard owns the last two, so a failed or aborted start takes them back. Resolver, client
 * verifier and token cells are shared by the watcher and the connections, which is how rotated
 * credentials reach a listener that stays bound.
 */
#include "gateway/serve/data_gateway.hpp"

#include <expected>
#include <string>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "config.hpp"
#include "gateway/credentials.hpp"
#include "gateway/peer_files.hpp"
#include "gateway/serve/http.hpp"
#include "gateway/serve/server_tls.hpp"
#include "gateway/serve/transport.hpp"
#include "gateway/upstream_client.hpp"
#include "handover.hpp"
#include "identity.hpp"
#include "module/host.hpp"
#include "modules/traffic/traffic.hpp"
#include "util/log.hpp"
#include "util/net.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"

namespace velmora::gateway {

namespace {

namespace fs = std::filesystem;
using boost::asio::ip::tcp;
using boost::system::error_code;

constexpr std::string_view kDataGatewayTarget = "gpu_velmora_worker::gateway";
// How many connections the kernel may queue while the accept loop pauses or waits for a permit;
// the system's own limit can lower it.
constexpr int kListenBacklog = 1024;
// Out of descriptors the listener stays readable: accepting again at once would spin a core until
// one is freed.
constexpr std::chrono::milliseconds kAcceptErrorPause{100};

// What one start has set up that must not outlive it: the credential watcher and the published
// port. Runs on the start's failure and when the supervisor is aborted from outside.
class StartGuard {
 public:
  explicit StartGuard(std::shared_ptr<GatewayBoundPort> bound) : bound_(std::move(bound)) {}
  // A copy's destructor would set the published port to 0 while the original's listener is still
  // open.
  StartGuard(const StartGuard&) = delete;
  StartGuard& operator=(const StartGuard&) = delete;
  ~StartGuard() { release(); }

  void publish(std::uint16_t port) { bound_->set(port); }
  void watch(util::TaskHandle<void> watcher) { watcher_ = std::move(watcher); }
  // Runs twice after a failed start: by hand before the pause, then in the destructor. The second
  // pass meets an empty handle and stores 0 again, which wakes no waiter.
  void release() {
    watcher_.abort();
    watcher_ = {};
    bound_->set(0);
  }

 private:
  std::shared_ptr<GatewayBoundPort> bound_;
  util::TaskHandle<void> watcher_;
};

// What the accept loop needs from a successful start. Connections copy the two shared pointers, so
// the TLS context and the state live on after the acceptor is gone.
struct Started {
  tcp::acceptor acceptor;
  std::shared_ptr<GatewayTlsContext> tls;
  std::shared_ptr<DataGatewayState> state;
};

// params and guard are references into the caller's frame, so the caller must await this task
// before either goes away. Errors come back as text; undoing what was published or spawned is left
// to the guard.
util::Task<std::expected<Started, std::string>> start_gateway(const DataGatewayParams& params,
                                                              std::uint16_t port,
                                                              StartGuard& guard) {
  const fs::path identity_dir = params.identity_dir;
  for (;;) {
    // The probe only tells that the credentials can be loaded; its result is dropped. They are
    // loaded again below because seen_version has to be taken before the read that counts. The
    // wait has no limit: without credentials the start stays here, looking again after each
    // credentials_poll.
    auto probing = [identity_dir] { return load_gateway_credentials(identity_dir).has_value(); };
    if (co_await util::spawn_blocking(std::move(probing))) break;
    co_await util::sleep_for(params.credentials_poll);
  }
  // Read before the files are: a rotation written from here on wakes the watcher at once.
  const std::uint64_t seen_version =
      params.credentials_changed != nullptr ? params.credentials_changed->version() : 0;
  auto loading = [identity_dir] {
    return std::pair{load_gateway_credentials(identity_dir), link::load_identity(identity_dir)};
  };
  auto [credentials, identity] = co_await util::spawn_blocking(std::move(loading));
  // Possible even after a successful probe, when the files change or vanish between the two reads.
  if (!credentials) co_return std::unexpected(std::string("no data-gateway identity on disk"));

  auto leaf = build_server_certified_key(credentials->cert_pem, credentials->key_pem);
  if (!leaf) co_return std::unexpected(leaf.error().to_string());
  auto resolver = std::make_shared<ReloadingResolver>(std::move(*leaf));
  auto data_token = std::make_shared<SwapCell<std::string>>(credentials->data_token);
  auto scrape_token =
      std::make_shared<SwapCell<std::optional<std::string>>>(credentials->metrics_scrape_token);

  if (!identity) co_return std::unexpected("load worker identity: " + identity.error().to_string());
  auto worker_id = std::make_shared<SwapCell<std::string>>(identity->meta.worker_id);

  auto ca = build_worker_ca_verifier(identity->ca_pem);
  if (!ca) co_return std::unexpected(ca.error().to_string());
  auto verifier = std::make_shared<ReloadingClientVerifier>(std::move(*ca));

  auto tls = GatewayTlsContext::build(resolver, verifier);
  if (!tls) co_return std::unexpected(tls.error().to_string());

  const std::string where = fmt::format("{}:{}", params.bind_address, port);
  auto executor = co_await boost::asio::this_coro::executor;
  error_code ec;
  const boost::asio::ip::address ip = boost::asio::ip::make_address(params.bind_address, ec);
  if (ec) co_return std::unexpected(fmt::format("bind {}: {}", where, ec.message()));
  auto opened = util::open_tcp_listener(executor, tcp::endpoint(ip, port), kListenBacklog);
  if (!opened)
    co_return std::unexpected(fmt::format("bind {}: {}", where, opened.error().message()));
  // Asked of the socket because the requested port may be 0, for which the kernel picks a free
  // one: a request for 0 might publish 40123.
  const tcp::endpoint local = opened->local_endpoint(ec);
  if (ec) co_return std::unexpected("inspect bound data gateway address: " + ec.message());
  // Published only after the listener is open, so a waiter woken by it does not find the port
  // closed.
  guard.publish(local.port());

  GatewayCredentialWatch watch;
  watch.identity_dir = identity_dir;
  watch.resolver = resolver;
  watch.data_token = data_token;
  watch.metrics_scrape_token = scrape_token;
  watch.worker_id = worker_id;
  watch.verifier = verifier;
  watch.cert_pem = credentials->cert_pem;
  watch.key_pem = credentials->key_pem;
  watch.ca_pem = identity->ca_pem;
  watch.changed = params.credentials_changed;
  watch.period = params.watch_period;
  watch.seen_version = seen_version;
  // The guard takes the handle, so the watcher ends with the start it belongs to. No step after
  // this one returns an error.
  guard.watch(util::spawn(executor, watch_gateway_credentials(std::move(watch)),
                          "data gateway credential watcher"));
  log::info(kDataGatewayTarget, "data gateway listening on https://" + params.bind_address,
            {{"port", local.port()}});

  auto state = std::make_shared<DataGatewayState>();
  state->manifest_path = params.manifest_path;
  // The local pointers can be moved from now, since the watch took its own copies above.
  state->data_token = std::move(data_token);
  state->metrics_scrape_token = std::move(scrape_token);
  state->worker_id = std::move(worker_id);
  state->relay.client = std::make_shared<UpstreamClient>();
  state->relay.traffic = traffic::init_traffic_state(*params.host);
  state->relay.drain = gateway_drain_state(*params.host);
  state->pacing = std::make_shared<PacingClock>(std::chrono::steady_clock::now());
  state->host = params.host;
  co_return Started{std::move(*opened), std::move(*tls), std::move(state)};
}

}  // namespace

bool data_gateway_enabled() {
  const std::optional<std::string> setting = core::env_string("VLMR_DATA_GATEWAY");
  return !(setting && util::iequals_ascii(*setting, "off"));
}

std::uint16_t data_gateway_port() {
  if (auto env = update::read_handover_env()) return env->gateway_port;
  return configured_data_port();
}

// The port is stored before the counter moves, so a waiter woken by the new version reads the new
// port. Reading the counter and writing it back are two steps, which counts right only with a
// single writer. A 0 leaves the counter alone, so waiters sleep on until there is a real port.
void GatewayBoundPort::set(std::uint16_t port) {
  port_.store(port, std::memory_order_release);
  if (port != 0) bound_.set(bound_.get() + 1);
}

util::Task<std::optional<std::uint16_t>> GatewayBoundPort::wait_bound(
    std::chrono::steady_clock::duration limit) {
  // Fixed once, so wake-ups do not lengthen the wait: with a limit of 10 s, a wake-up after 4 s
  // that finds the port already cleared again leaves 6 s.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The version is read before the port, so a store between the two is not missed.
    const std::uint64_t seen = bound_.version();
    if (const std::uint16_t port = get(); port != 0) co_return port;
    const auto now = std::chrono::steady_clock::now();
    // Checked after the port, so even a limit of zero returns a port that is already bound.
    if (now >= deadline) co_return std::nullopt;
    const std::chrono::steady_clock::duration left = deadline - now;
    util::Task<std::optional<std::uint64_t>> waiting =
        util::with_timeout(left, bound_.changed(seen));
    std::optional<std::uint64_t> woke = co_await std::move(waiting);
    if (!woke) {
      // A last look, for a port stored just as the time ran out.
      if (const std::uint16_t port = get(); port != 0) co_return port;
      co_return std::nullopt;
    }
  }
}

std::shared_ptr<GatewayBoundPort> gateway_bound_port(core::ModuleHost& host) {
  return host.service_or_default<GatewayBoundPort>();
}

// The shared_ptr is gone on return, so the reference relies on the host keeping the service and
// must not be used after the host is destroyed.
const ListenerConfig& data_gateway_listener_config(core::ModuleHost& host) {
  return host.service_or_default<DataGatewayListener>()->config;
}

util::Task<void> run_data_gateway(DataGatewayParams params) {
  if (!data_gateway_enabled()) {
    log::info(kDataGatewayTarget, "data gateway disabled (VLMR_DATA_GATEWAY=off)");
    co_return;
  }
  // Settled once outside the loop, so each restart asks for the same port; with 0, each start may
  // get a different one.
  const std::uint16_t port = params.port ? *params.port : data_gateway_port();
  const std::shared_ptr<GatewayBoundPort> bound = gateway_bound_port(*params.host);
  const ListenerConfig config = data_gateway_listener_config(*params.host);
  auto executor = co_await boost::asio::this_coro::executor;

  for (;;) {
    // One guard per attempt. Declared before started, it is destroyed after it: the acceptor
    // closes first, then the watcher stops and the port reads 0.
    StartGuard guard(bound);
    util::Task<std::expected<Started, std::string>> starting = start_gateway(params, port, guard);
    std::expected<Started, std::string> started = co_await std::move(starting);
    if (!started) {
      // Released here rather than by the destructor after the pause, so the port already reads 0
      // and no watcher runs during the wait.
      guard.release();
      log::error(kDataGatewayTarget, "data gateway failed — restarting in 5s",
                 {{"port", port}, {"error", started.error()}});
      co_await util::sleep_for(params.restart_delay);
      continue;
    }

    // Has no exit of its own: an accept error pauses and retries on the same acceptor, without a
    // new start.
    for (;;) {
      // Connections go to the I/O threads in turn rather than all to the supervisor's strand.
      util::Runtime* runtime = util::Runtime::current();
      // Asked for on each pass, since one executor kept for the whole loop would carry every
      // connection. Without a runtime they run on the supervisor's.
      const boost::asio::any_io_executor home = runtime != nullptr ? runtime->executor() : executor;
      auto accepting = util::accept_tcp(started->acceptor, home);
      std::expected<tcp::socket, error_code> accepted = co_await std::move(accepting);
      if (!accepted) {
        co_await util::sleep_for(kAcceptErrorPause);
        continue;
      }
      std::optional<AdmittedConnection> admitted =
          co_await admit_connection(config, kDataGatewayListener);
      // Without a permit the socket is closed before any TLS work is spent on it.
      if (!admitted) {
        error_code ignored;
        accepted->close(ignored);
        continue;
      }
      // The handle is dropped, so the supervisor cannot abort the connection later; the task has
      // its own copies of what it needs.
      util::spawn(home,
                  serve_data_gateway_connection(std::move(*accepted), config, std::move(*admitted),
                                                started->tls, started->state),
                  "data gateway connection");
    }
  }
}

namespace {

// Takes the socket through the handshake and then serves requests until the connection ends. An
// early return destroys the transport, and the socket with it. Neither hook runs before
// serve_http_connection starts, so a connection still in its handshake has not been marked as
// served.
util::Task<void> handshake_and_serve(tcp::socket socket, ListenerConfig config,
                                     std::function<void()> on_request_head,
                                     std::function<void()> on_idle,
                                     std::shared_ptr<GatewayTlsContext> tls,
                                     std::shared_ptr<DataGatewayState> state) {
  auto accepted = TlsTransport::accept(std::move(socket), tls->native());
  if (!accepted) {
    log::debug(kDataGatewayTarget, "data-gateway TLS handshake failed",
               {{"error", accepted.error()}});
    co_return;
  }
  std::unique_ptr<TlsTransport> transport = std::move(*accepted);
  util::Task<HandshakeResult> handshaking = transport->handshake(config.tls_handshake_timeout);
  const HandshakeResult handshake = co_await std::move(handshaking);
  if (handshake.outcome == HandshakeOutcome::kTimedOut) {
    log::debug(kDataGatewayTarget, "data-gateway TLS handshake timed out");
    co_return;
  }
  if (handshake.outcome != HandshakeOutcome::kDone) {
    log::debug(kDataGatewayTarget, "data-gateway TLS handshake failed",
               {{"error", handshake.error}});
    co_return;
  }

  // No identity is not an error: the connection is served all the same, and the router is given
  // the empty optional.
  std::optional<std::string> peer = peer_worker_identity(transport->ssl());
  if (auto applied = apply_socket_priority(transport->socket().native_handle(), peer.has_value());
      !applied) {
    log::debug(kDataGatewayTarget, "could not apply data-gateway socket priority",
               {{"error", applied.error().message()}});
  }

  // Not a coroutine itself: the router copies the state and the identity into its own frame.
  RequestHandler handler = [state = std::move(state),
                            peer = std::move(peer)](GatewayRequest request) {
    // state and peer are copied, not moved, because the same handler answers each request of a
    // kept-alive connection.
    return route_gateway_request(std::move(request), state, peer);
  };
  HttpConnectionOptions options;
  options.header_read_timeout = config.header_read_timeout;
  options.on_request_head = std::move(on_request_head);
  options.on_idle = std::move(on_idle);
  // The result is the text of what broke the connection off, if anything; it is dropped, so such
  // an end is not logged here.
  util::Task<std::optional<std::string>> serving =
      serve_http_connection(std::move(transport), std::move(handler), options);
  (void)co_await std::move(serving);
}

}  // namespace

util::Task<void> serve_data_gateway_connection(tcp::socket socket, ListenerConfig config,
                                               AdmittedConnection admitted,
                                               std::shared_ptr<GatewayTlsContext> tls,
                                               std::shared_ptr<DataGatewayState> state) {
  // Until the first request head is complete (the handshake included), and whenever it waits
  // for the next request, a newer connection may evict this one; while a request is answered it
  // keeps its permit.
  auto admission = std::make_shared<AdmittedConnection>(std::move(admitted));
  // The hooks and serve_until_evicted share one AdmittedConnection, so they must be made before
  // admission is moved below. config is copied here for the same reason.
  util::Task<void> serving =
      handshake_and_serve(std::move(socket), config, mark_served_hook(admission),
                          mark_idle_hook(admission), std::move(tls), std::move(state));
  // The serving task is handed over rather than awaited directly, so that an eviction can end it
  // while it is still waiting, even inside the handshake.
  auto serving_admitted =
      serve_until_evicted(std::move(admission), std::move(serving), std::move(config));
  co_await std::move(serving_admitted);
}

}  // namespace velmora::gateway

#include "gateway/serve/model_transfer.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gateway/serve/http.hpp"
#include "identity.hpp"
#include "module/host.hpp"
#include "modules/traffic/traffic.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/net.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"

namespace velmora::gateway {

namespace {

namespace fs = std::filesystem;
using boost::asio::ip::tcp;
using boost::system::error_code;

constexpr std::string_view kModelTransferTarget = "gpu_velmora_worker::gateway";
constexpr int kModelTransferListenBacklog = 1024;
// A token file is a short secret; anything far larger is not one.
constexpr std::size_t kTokenFileLimit = 64 * 1024;

// Ends the watcher with the listener, whose only end is an abort: a listener spawned again after
// a hand-over yield starts a watcher of its own, so watchers must not pile up.
struct AbortOnExit {
  explicit AbortOnExit(util::TaskHandle<void> handle) : task(std::move(handle)) {}
  AbortOnExit(const AbortOnExit&) = delete;
  AbortOnExit& operator=(const AbortOnExit&) = delete;
  ~AbortOnExit() { task.abort(); }

  util::TaskHandle<void> task;
};

// A listening socket on `address`:`port`; the error is the OS text of the failed step.
std::expected<tcp::acceptor, std::string> open_listener(
    const boost::asio::any_io_executor& executor, const std::string& address, std::uint16_t port) {
  error_code ec;
  const boost::asio::ip::address ip = boost::asio::ip::make_address(address, ec);
  if (ec) return std::unexpected(ec.message());
  auto opened =
      util::open_tcp_listener(executor, tcp::endpoint(ip, port), kModelTransferListenBacklog);
  if (!opened) return std::unexpected(opened.error().message());
  return std::move(*opened);
}

// One connection task. Until its first request head is complete, and while it waits between
// requests, the connection may be evicted by a newer one (the listener is full); while a request
// is answered it keeps its permit.
util::Task<void> serve_admitted(tcp::socket socket, std::shared_ptr<PeerServingState> state,
                                ListenerConfig config, AdmittedConnection admitted) {
  auto admission = std::make_shared<AdmittedConnection>(std::move(admitted));
  util::Task<std::optional<std::string>> serving =
      serve_gateway_connection(std::move(socket), std::move(state), config.header_read_timeout,
                               mark_served_hook(admission), mark_idle_hook(admission));
  auto serving_admitted =
      serve_until_evicted(std::move(admission), std::move(serving), std::move(config));
  co_await std::move(serving_admitted);
}

struct WatchPass {
  FileFingerprint fingerprint;
  std::optional<std::string> token;  // read only when the fingerprint moved
  std::optional<std::string> worker_id;
};

}  // namespace

ModelTransferShared::ModelTransferShared(ListenerConfig config, std::uint16_t configured_port)
    : config_(std::move(config)) {
  status_.max_connections = config_.max_connections;
  status_.configured_port = configured_port;
}

ModelTransferStatus ModelTransferShared::status() const {
  std::shared_lock lock(mu_);
  return status_;
}

std::optional<ModelTransferStatus> ModelTransferShared::try_status() const {
  std::shared_lock lock(mu_);
  if (broken_) return std::nullopt;
  return status_;
}

void ModelTransferShared::mark_broken() {
  std::unique_lock lock(mu_);
  broken_ = true;
}

void ModelTransferShared::set_status(std::string_view state, std::uint16_t configured_port,
                                     std::optional<std::uint16_t> bound_port,
                                     std::optional<std::string> detail) {
  std::unique_lock lock(mu_);
  if (broken_) return;
  status_.detail = std::move(detail);
  try {
    status_.state = std::string(state);
  } catch (...) {
    broken_ = true;  // the detail is new, the state old: no reader may see that mixture
    throw;
  }
  if (config_.counters) {
    status_.active_connections = config_.counters->active_connections.load();
    status_.rejected_connections = config_.counters->rejected_connections.load();
  }
  status_.max_connections = config_.max_connections;
  status_.bound_port = bound_port;
  status_.configured_port = configured_port;
}

std::shared_ptr<ModelTransferShared> model_transfer_shared(core::ModuleHost& host) {
  return host.service_or<ModelTransferShared>([] {
    return std::make_shared<ModelTransferShared>(
        make_listener_config(model_transfer_max_connections()), model_transfer_port());
  });
}

std::optional<std::string> load_model_transfer_token(const fs::path& identity_dir) {
  auto text = util::read_file(identity_dir / kModelTransferTokenFile, kTokenFileLimit);
  if (!text || !util::is_utf8(*text)) return std::nullopt;
  const std::string_view trimmed = util::trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

util::Task<void> run_model_transfer_listener(ModelTransferListenerParams params) {
  const std::shared_ptr<ModelTransferShared> shared = model_transfer_shared(*params.host);
  const std::uint16_t port = params.port ? *params.port : model_transfer_port();
  const fs::path identity_dir = params.identity_dir;
  shared->set_status("waiting_for_credentials", port, std::nullopt, std::nullopt);

  auto executor = co_await boost::asio::this_coro::executor;
  std::optional<tcp::acceptor> acceptor;
  std::string token;
  std::string worker_id;
  std::uint64_t seen_version = 0;  // of the credential wake-ups, read before the token was
  while (!acceptor) {
    for (;;) {
      seen_version =
          params.credentials_changed != nullptr ? params.credentials_changed->version() : 0;
      auto reading = [identity_dir] { return load_model_transfer_token(identity_dir); };
      std::optional<std::string> loaded = co_await util::spawn_blocking(std::move(reading));
      if (loaded) {
        token = std::move(*loaded);
        break;
      }
      shared->set_status("waiting_for_credentials", port, std::nullopt, std::nullopt);
      co_await util::sleep_for(params.token_poll);
    }
    shared->set_status("starting", port, std::nullopt, std::nullopt);

    auto loading = [identity_dir] { return link::load_identity(identity_dir); };
    std::expected<link::Identity, core::WorkerError> identity =
        co_await util::spawn_blocking(std::move(loading));
    if (!identity) {
      const std::string error = identity.error().to_string();
      shared->set_status("starting", port, std::nullopt, "worker identity unavailable: " + error);
      log::error(kModelTransferTarget, "model transfer identity unavailable", {{"error", error}});
      co_await util::sleep_for(params.identity_retry);
      continue;
    }
    worker_id = identity->meta.worker_id;

    std::expected<tcp::acceptor, std::string> bound =
        open_listener(executor, params.bind_address, port);
    if (!bound) {
      shared->set_status(
          "bind_failed", port, std::nullopt,
          "bind " + params.bind_address + ":" + std::to_string(port) + ": " + bound.error());
      log::error(kModelTransferTarget, "model transfer listener bind failed — retrying in 5s",
                 {{"port", port}, {"error", bound.error()}});
      co_await util::sleep_for(params.bind_retry);
      continue;
    }
    acceptor.emplace(std::move(*bound));
  }

  error_code ec;
  const tcp::endpoint local = acceptor->local_endpoint(ec);
  const std::uint16_t bound_port = ec ? port : local.port();

  auto token_cell = std::make_shared<SwapCell<std::string>>(std::move(token));
  auto node_id_cell = std::make_shared<SwapCell<std::string>>(std::move(worker_id));
  AbortOnExit watcher{
      util::spawn(executor,
                  watch_model_transfer_credentials(identity_dir, token_cell, node_id_cell,
                                                   params.credentials_changed, params.watch_period,
                                                   seen_version),
                  "model transfer credential watcher")};
  shared->set_status("ready", port, bound_port, std::nullopt);
  log::info(kModelTransferTarget,
            "model transfer listener listening on http://" + params.bind_address,
            {{"port", bound_port}});

  auto state = std::make_shared<PeerServingState>();
  state->manifest_path = params.manifest_path;
  state->token = token_cell;
  state->node_id = node_id_cell;
  state->pacing = std::make_shared<PacingClock>(std::chrono::steady_clock::now());
  state->traffic = traffic::init_traffic_state(*params.host);
  state->cache_env = params.cache_env;
  const ListenerConfig& config = shared->config();

  for (;;) {
    // Connections go to the I/O threads in turn rather than all to the listener's own strand.
    util::Runtime* runtime = util::Runtime::current();
    const boost::asio::any_io_executor home = runtime != nullptr ? runtime->executor() : executor;
    auto accepting = util::accept_tcp(*acceptor, home);
    std::expected<tcp::socket, error_code> accepted = co_await std::move(accepting);
    if (!accepted) {
      // Out of descriptors the listener stays readable: accepting again at once would spin a core
      // until one is freed.
      co_await util::sleep_for(params.accept_error_pause);
      continue;
    }
    std::optional<AdmittedConnection> admitted =
        co_await admit_connection(config, kModelTransferListener);
    if (!admitted) {
      accepted->close(ec);
      continue;
    }
    if (auto applied = apply_socket_priority(accepted->native_handle(), true); !applied) {
      log::debug(kModelTransferTarget, "could not apply model-transfer socket priority",
                 {{"error", applied.error().message()}});
    }
    util::spawn(home, serve_admitted(std::move(*accepted), state, config, std::move(*admitted)),
                "model transfer connection");
  }
}

util::Task<void> watch_model_transfer_credentials(std::filesystem::path identity_dir,
                                                  std::shared_ptr<SwapCell<std::string>> token,
                                                  std::shared_ptr<SwapCell<std::string>> node_id,
                                                  util::Watch<std::uint64_t>* changed,
                                                  std::chrono::steady_clock::duration period,
                                                  std::uint64_t seen_version) {
  const fs::path token_path = identity_dir / kModelTransferTokenFile;
  // No fingerprint to start from: a token written after the listener read its own and before
  // this task first looked would otherwise be taken as the one in use and never loaded. The
  // first pass reads the file once and changes nothing when it holds the token in use.
  FileFingerprint last;
  std::uint64_t seen = seen_version;
  for (;;) {
    if (changed != nullptr) {
      auto waking = changed->changed(seen);
      auto waiting = util::with_timeout(period, std::move(waking));
      (void)co_await std::move(waiting);
      // Taken before the files are read: a token written during the pass, and the bump that
      // follows it, start the next pass at once instead of waiting for the next tick.
      seen = changed->version();
    } else {
      co_await util::sleep_for(period);
    }

    auto pass = [token_path, identity_dir, last] {
      WatchPass seen;
      seen.fingerprint = file_fingerprint(token_path);
      if (fingerprints_differ(last, seen.fingerprint)) {
        seen.token = load_model_transfer_token(identity_dir);
      }
      if (auto identity = link::load_identity(identity_dir)) {
        seen.worker_id = std::move(identity->meta.worker_id);
      }
      return seen;
    };
    WatchPass seen = co_await util::spawn_blocking(std::move(pass));
    if (fingerprints_differ(last, seen.fingerprint)) {
      last = seen.fingerprint;
      if (seen.token && *seen.token != *token->load()) {
        token->store(std::move(*seen.token));
        log::info(kModelTransferTarget, "model transfer token rotated");
      }
    }
    if (seen.worker_id && *seen.worker_id != *node_id->load()) {
      node_id->store(std::move(*seen.worker_id));
      log::info(kModelTransferTarget, "model transfer source identity reloaded");
    }
  }
}

util::Task<std::optional<std::string>> serve_gateway_connection(
    tcp::socket socket, std::shared_ptr<PeerServingState> state,
    std::chrono::steady_clock::duration header_read_timeout, std::function<void()> on_request_head,
    std::function<void()> on_idle) {
  // Not a coroutine itself: serve_peer_files copies the state into its own frame, so nothing the
  // answer needs lives in this closure.
  RequestHandler handler = [state](GatewayRequest request) {
    return serve_peer_files(std::move(request), state);
  };
  HttpConnectionOptions options;
  options.header_read_timeout = header_read_timeout;
  options.on_request_head = std::move(on_request_head);
  options.on_idle = std::move(on_idle);
  util::Task<std::optional<std::string>> serving =
      serve_http1_connection(std::move(socket), std::move(handler), options);
  std::optional<std::string> ended = co_await std::move(serving);
  co_return ended;
}

}  // namespace velmora::gateway

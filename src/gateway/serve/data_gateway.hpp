// The data gateway: the worker's TLS port for peers and the controller. Its supervisor waits for
// the gateway's credentials in the identity directory, builds the TLS context, binds, follows
// credential changes and admits connections under the listener's limit; after any failure of a
// start it logs, waits 5 s and starts again. Each connection is handshaken (10 s at most), given
// its socket priority by who the client is, and served with the gateway router.
//
// The controller link spawns the supervisor once for the life of the process. Aborting it closes
// the port (and clears the bound port); connections already admitted run on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "gateway/router.hpp"
#include "gateway/serve/limits.hpp"
#include "util/sync.hpp"
#include "util/task.hpp"

namespace velmora::core {
class ModuleHost;
}

namespace velmora::gateway {

class GatewayTlsContext;

// False only when VLMR_DATA_GATEWAY is "off" in any ASCII case (untrimmed).
bool data_gateway_enabled();

// The hand-over gateway port in a replacement, else configured_data_port().
std::uint16_t data_gateway_port();

// The port the gateway listens on now: 0 while it has none. One per process: a host service
// (gateway_bound_port); the gateway is its only writer.
class GatewayBoundPort {
 public:
  std::uint16_t get() const { return port_.load(std::memory_order_acquire); }
  // Stores and, for a non-zero port, wakes every waiter.
  void set(std::uint16_t port);
  // The port once it is non-zero (at once when it is); none when `limit` passed first.
  util::Task<std::optional<std::uint16_t>> wait_bound(std::chrono::steady_clock::duration limit);

 private:
  std::atomic<std::uint16_t> port_{0};
  util::Watch<std::uint64_t> bound_;
};

std::shared_ptr<GatewayBoundPort> gateway_bound_port(core::ModuleHost& host);

// The host service that keeps the data gateway's listener config; a test may provide its own.
struct DataGatewayListener {
  ListenerConfig config = make_listener_config(data_gateway_max_connections());
};

// The host's data-gateway listener config (limit VLMR_DATA_GATEWAY_MAX_CONNS), made on first use
// and kept, so a restarted gateway keeps counting and limiting.
const ListenerConfig& data_gateway_listener_config(core::ModuleHost& host);

struct DataGatewayParams {
  std::shared_ptr<core::ModuleHost> host;
  std::filesystem::path identity_dir;
  std::filesystem::path manifest_path;
  std::string bind_address = "0.0.0.0";
  // None: data_gateway_port() at the start. 0 binds any free port (tests) and publishes it.
  std::optional<std::uint16_t> port;
  // Bumped by the controller link after it wrote new credentials. Must outlive the gateway.
  util::Watch<std::uint64_t>* credentials_changed = nullptr;
  std::chrono::steady_clock::duration credentials_poll = std::chrono::seconds(3);
  std::chrono::steady_clock::duration restart_delay = std::chrono::seconds(5);
  std::chrono::steady_clock::duration watch_period = std::chrono::seconds(30);
};

// The supervisor: returns only when the gateway is disabled.
util::Task<void> run_data_gateway(DataGatewayParams params);

// One admitted connection, from the handshake to its end. Until its first request head is
// complete, and while it waits between requests, a newer connection may evict it (see
// admit_connection); while a request is answered the permit is held.
util::Task<void> serve_data_gateway_connection(boost::asio::ip::tcp::socket socket,
                                               ListenerConfig config, AdmittedConnection admitted,
                                               std::shared_ptr<GatewayTlsContext> tls,
                                               std::shared_ptr<DataGatewayState> state);

}  // namespace velmora::gateway

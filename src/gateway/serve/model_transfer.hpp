// The plain-LAN model-transfer listener: the port from which peers fetch model files under
// transfer grants. It waits for the node's model-transfer token, binds, retries after failures,
// admits connections under its limit and serves each with the peer-file handler; it publishes its
// state for the model_transfer module, and a watcher follows changes of the token and of the
// node's worker id.
//
// The controller link spawns the listener once and only aborts it around a hand-over yield;
// aborting it closes its port, while connections already admitted run on and keep their permits.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "gateway/credentials.hpp"
#include "gateway/peer_files.hpp"
#include "gateway/serve/limits.hpp"
#include "modules/cache/roots.hpp"
#include "util/sync.hpp"
#include "util/task.hpp"

namespace velmora::core {
class ModuleHost;
}

namespace velmora::gateway {

inline constexpr std::string_view kModelTransferTokenFile = "model_transfer_token";

// The listener's published state; fields in the order the status answer reports them.
struct ModelTransferStatus {
  std::optional<std::string> detail;
  std::string state = "waiting_for_credentials";  // "starting", "bind_failed", "ready"
  std::uint64_t active_connections = 0;
  std::uint64_t rejected_connections = 0;
  std::uint64_t max_connections = 0;
  std::optional<std::uint16_t> bound_port;  // only in "ready"
  std::uint16_t configured_port = 0;

  bool operator==(const ModelTransferStatus&) const = default;
};

// What outlives the listener task for the whole process: its published status and its
// connection limit, counters and permits. A host service (model_transfer_shared); a test may
// provide its own.
class ModelTransferShared {
 public:
  ModelTransferShared(ListenerConfig config, std::uint16_t configured_port);

  const ListenerConfig& config() const { return config_; }
  // A copy taken under the read lock.
  ModelTransferStatus status() const;
  // The same, or none once a writer failed half-way through the record (see mark_broken).
  std::optional<ModelTransferStatus> try_status() const;
  // Replaces every field; the counts and the limit are read now. A broken record stays as it is.
  void set_status(std::string_view state, std::uint16_t configured_port,
                  std::optional<std::uint16_t> bound_port, std::optional<std::string> detail);
  // What a writer that fails half-way through the record leaves behind (set_status does it when
  // an allocation fails mid-update): readers that care take a fallback rather than a mixture.
  void mark_broken();

 private:
  ListenerConfig config_;
  mutable std::shared_mutex mu_;
  ModelTransferStatus status_;  // guarded by mu_
  bool broken_ = false;         // guarded by mu_
};

// The host's record, made on first use with model_transfer_max_connections() and
// model_transfer_port().
std::shared_ptr<ModelTransferShared> model_transfer_shared(core::ModuleHost& host);

// The trimmed content of "model_transfer_token" in `identity_dir`; none when missing, unreadable
// or blank. Blocks on the file system.
std::optional<std::string> load_model_transfer_token(const std::filesystem::path& identity_dir);

struct ModelTransferListenerParams {
  std::shared_ptr<core::ModuleHost> host;
  std::filesystem::path identity_dir;
  std::filesystem::path manifest_path;
  std::string bind_address = "0.0.0.0";
  // None: model_transfer_port() at the start. 0 binds any free port (tests) and publishes it.
  std::optional<std::uint16_t> port;
  // None: this process's environment.
  std::optional<cache::CacheEnvironment> cache_env;
  // Bumped by the controller link right after it wrote a new token; the watcher wakes on it.
  // Null: the watcher only polls. Must outlive the listener.
  util::Watch<std::uint64_t>* credentials_changed = nullptr;
  std::chrono::steady_clock::duration token_poll = std::chrono::milliseconds(250);
  std::chrono::steady_clock::duration identity_retry = std::chrono::seconds(3);
  std::chrono::steady_clock::duration bind_retry = std::chrono::seconds(5);
  std::chrono::steady_clock::duration watch_period = std::chrono::seconds(30);
  std::chrono::steady_clock::duration accept_error_pause = std::chrono::milliseconds(100);
};

// The listener task: never returns (abort it to close the port).
util::Task<void> run_model_transfer_listener(ModelTransferListenerParams params);

// Follows "model_transfer_token" and the identity's worker id every `period` or when `changed`
// moves past `seen_version` (read before the token in use was, so a bump given before this task
// first runs is not missed); never returns.
util::Task<void> watch_model_transfer_credentials(std::filesystem::path identity_dir,
                                                  std::shared_ptr<SwapCell<std::string>> token,
                                                  std::shared_ptr<SwapCell<std::string>> node_id,
                                                  util::Watch<std::uint64_t>* changed,
                                                  std::chrono::steady_clock::duration period,
                                                  std::uint64_t seen_version = 0);

// Serves one admitted connection of the listener with the peer-file handler; `on_request_head`
// and `on_idle` (when set) are the hooks of HttpConnectionOptions.
util::Task<std::optional<std::string>> serve_gateway_connection(
    boost::asio::ip::tcp::socket socket, std::shared_ptr<PeerServingState> state,
    std::chrono::steady_clock::duration header_read_timeout,
    std::function<void()> on_request_head = {}, std::function<void()> on_idle = {});

}  // namespace velmora::gateway

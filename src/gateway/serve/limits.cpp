#include "gateway/serve/limits.hpp"

namespace velmora::gateway {

std::uint16_t parse_port_value(std::optional<std::string_view>, std::uint16_t fallback) {
  return fallback;
}
std::uint16_t configured_data_port() { return kDefaultDataPort; }
std::uint16_t model_transfer_port() { return kDefaultModelTransferPort; }
std::size_t parse_connection_limit(std::string_view, std::optional<std::string_view>,
                                   std::size_t fallback, std::size_t) {
  return fallback;
}
std::size_t data_gateway_max_connections() { return 256; }
std::size_t model_transfer_max_connections() { return 64; }

ListenerConfig make_listener_config(std::size_t max_connections) {
  ListenerConfig config;
  config.max_connections = max_connections;
  config.counters = std::make_shared<ListenerCounters>();
  config.permits = std::make_shared<util::AsyncSemaphore>(max_connections);
  return config;
}

ConnectionPermit::ConnectionPermit(util::AsyncSemaphore::Permit permit,
                                   std::shared_ptr<ListenerCounters> counters)
    : permit_(std::move(permit)), counters_(std::move(counters)) {}
ConnectionPermit::~ConnectionPermit() = default;

std::optional<ConnectionPermit> try_acquire_connection(const ListenerConfig& config,
                                                       std::string_view) {
  auto permit = config.permits->try_acquire();
  if (!permit) return std::nullopt;
  return ConnectionPermit(std::move(*permit), config.counters);
}

std::expected<void, std::error_code> apply_socket_priority(int, bool) { return {}; }

std::vector<std::string> connection_tokens(std::span<const std::string_view>) { return {}; }

bool is_hop_by_hop_header(std::string_view, std::span<const std::string>) { return false; }

}  // namespace velmora::gateway

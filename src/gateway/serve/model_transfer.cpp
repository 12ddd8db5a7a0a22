#include "gateway/serve/model_transfer.hpp"

#include "module/host.hpp"

namespace velmora::gateway {

ModelTransferShared::ModelTransferShared(ListenerConfig config, std::uint16_t configured_port)
    : config_(std::move(config)) {
  status_.max_connections = config_.max_connections;
  status_.configured_port = configured_port;
}

ModelTransferStatus ModelTransferShared::status() const {
  std::shared_lock lock(mu_);
  return status_;
}

void ModelTransferShared::set_status(std::string_view state, std::uint16_t configured_port,
                                     std::optional<std::uint16_t> bound_port,
                                     std::optional<std::string> detail) {
  std::unique_lock lock(mu_);
  status_.state = std::string(state);
  status_.configured_port = configured_port;
  status_.bound_port = bound_port;
  status_.detail = std::move(detail);
}

std::shared_ptr<ModelTransferShared> model_transfer_shared(core::ModuleHost& host) {
  return host.service_or<ModelTransferShared>([] {
    return std::make_shared<ModelTransferShared>(
        make_listener_config(model_transfer_max_connections()), model_transfer_port());
  });
}

std::optional<std::string> load_model_transfer_token(const std::filesystem::path&) {
  return std::nullopt;
}

util::Task<void> run_model_transfer_listener(ModelTransferListenerParams) { co_return; }

util::Task<void> watch_model_transfer_credentials(std::filesystem::path,
                                                  std::shared_ptr<SwapCell<std::string>>,
                                                  std::shared_ptr<SwapCell<std::string>>,
                                                  util::Watch<std::uint64_t>*,
                                                  std::chrono::steady_clock::duration) {
  co_return;
}

util::Task<std::optional<std::string>> serve_gateway_connection(
    boost::asio::ip::tcp::socket, std::shared_ptr<PeerServingState>,
    std::chrono::steady_clock::duration) {
  co_return std::nullopt;
}

}  // namespace velmora::gateway

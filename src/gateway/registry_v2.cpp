#include "gateway/registry_v2.hpp"

#include "gateway/router.hpp"

namespace velmora::gateway {

util::Task<std::expected<GatewayResponse, GatewayError>> serve_registry_v2(
    GatewayRequest /*request*/, std::shared_ptr<DataGatewayState> /*state*/,
    std::optional<std::string> /*peer_identity*/) {
  co_return std::unexpected(GatewayError::no_such_engine_route());
}

}  // namespace velmora::gateway

#include "gateway/relay.hpp"

namespace velmora::gateway {

GatewayResponse gateway_error_response(GatewayError error) {
  (void)error;
  return GatewayResponse{500, {}, {}, std::nullopt};
}

}  // namespace velmora::gateway

// The data gateway's request handler: which requests go to the registry endpoint, which are
// refused, and which must show the data token (or, for engine metrics, the metrics-scrape token)
// before they reach the engine relay. Every refusal is a GatewayError answer.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "gateway/credentials.hpp"
#include "gateway/relay.hpp"
#include "gateway/serve/http.hpp"
#include "util/task.hpp"

namespace velmora::core {
class ModuleHost;
}

namespace velmora::gateway {

struct PacingClock;

// Shared by every connection of one gateway start; the cells are replaced by the credential
// watcher and read afresh for each request.
struct DataGatewayState {
  std::filesystem::path manifest_path;
  std::shared_ptr<SwapCell<std::string>> data_token;
  std::shared_ptr<SwapCell<std::optional<std::string>>> metrics_scrape_token;
  std::shared_ptr<SwapCell<std::string>> worker_id;
  RelayContext relay;
  std::shared_ptr<PacingClock> pacing;
  std::shared_ptr<core::ModuleHost> host;
};

// Never fails: registry paths ("/v2/" and below) go to serve_registry_v2 without a token check;
// "/files/..." is 404; everything else needs the data token (a GET ending in "/metrics" may show
// the metrics-scrape token instead) and then goes to the engine relay.
util::Task<GatewayResponse> route_gateway_request(GatewayRequest request,
                                                  std::shared_ptr<DataGatewayState> state,
                                                  std::optional<std::string> peer_identity);

}  // namespace velmora::gateway

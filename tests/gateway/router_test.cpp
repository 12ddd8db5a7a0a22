/*
 * Runs a table of requests through route_gateway_request and judges, from the status and the JSON
 * error code, whether each one got past the token check. Two gateway states serve the whole table;
 * they differ only in whether a scrape token is set, and each row picks one of them. The requests
 * run one after another, each blocking on the runtime until its response is complete.
 */
#include "gateway/router.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/upstream_client.hpp"
#include "modules/traffic/traffic.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace velmora::gateway {
namespace {

constexpr std::string_view kRouterDataToken = "data-token-0123";
constexpr std::string_view kRouterScrapeToken = "scrape-token-456";

// No engine is registered, so a request that passes the token check ends at the relay's 404; a
// refused one is the router's 401.
TEST(Router, TokenChecksInRoutingOrder) {
  util::Runtime rt{2};
  // A state without a scrape token still has the cell, holding nullopt, so the pointer to it is
  // never null here.
  auto make_state = [](std::optional<std::string> scrape) {
    auto state = std::make_shared<DataGatewayState>();
    state->data_token = std::make_shared<SwapCell<std::string>>(std::string(kRouterDataToken));
    state->metrics_scrape_token =
        std::make_shared<SwapCell<std::optional<std::string>>>(std::move(scrape));
    state->worker_id = std::make_shared<SwapCell<std::string>>("node-a");
    state->relay = {std::make_shared<UpstreamClient>(), std::make_shared<traffic::TrafficState>(),
                    std::make_shared<GatewayDrainState>()};
    return state;
  };
  const std::shared_ptr<DataGatewayState> with_scrape = make_state(std::string(kRouterScrapeToken));
  const std::shared_ptr<DataGatewayState> without_scrape = make_state(std::nullopt);
  const std::string data = "Bearer " + std::string(kRouterDataToken);
  const std::string scrape = "Bearer " + std::string(kRouterScrapeToken);

  struct Case {
    std::string method;
    std::string target;
    std::optional<std::string> authorization;
    bool scrape_configured;
    unsigned status;
  };
  // The scheme matches in any letter case and blanks around the token are dropped, so "BEARER",
  // two blanks, the token and a blank pass, while "Bearer" joined directly to the token does not.
  // The scrape token opens GET on a metrics path, with or without a query; POST, "get" in lower
  // case and "/metrics/x" all end in 401. Paths below "/v2/" need no token, but "/v2" without the
  // slash needs the data token.
  const std::vector<Case> cases = {
      {"GET", "/files/models/x", std::nullopt, true, 404},
      {"GET", "/files/models/x", data, true, 404},
      {"GET", "/v2/", std::nullopt, true, 404},
      {"GET", "/v2/x/manifests/latest", std::nullopt, true, 404},
      {"GET", "/v2/?x=1", "Bearer wrong", true, 404},
      {"GET", "/v2", std::nullopt, true, 401},
      {"GET", "/v2", data, true, 404},
      {"GET", "/engine/8000/v1/models", std::nullopt, true, 401},
      {"GET", "/engine/8000/v1/models", "bearer   ", true, 401},
      {"GET", "/engine/8000/v1/models", "Basic " + std::string(kRouterDataToken), true, 401},
      {"GET", "/engine/8000/v1/models", "Bearer" + std::string(kRouterDataToken), true, 401},
      {"GET", "/engine/8000/v1/models", data + "x", true, 401},
      {"GET", "/engine/8000/v1/models", data.substr(0, data.size() - 1), true, 401},
      {"GET", "/engine/8000/v1/models", data, true, 404},
      {"GET", "/engine/8000/v1/models", "bearer " + std::string(kRouterDataToken), true, 404},
      {"GET", "/engine/8000/v1/models", "BEARER  " + std::string(kRouterDataToken) + " ", true,
       404},
      {"GET", "/engine/8000/v1/models", scrape, true, 401},
      {"GET", "/engine/8000/metrics", scrape, true, 404},
      {"GET", "/engine/8000/metrics?x=1", scrape, true, 404},
      {"GET", "/metrics", scrape, true, 404},
      {"POST", "/engine/8000/metrics", scrape, true, 401},
      {"get", "/engine/8000/metrics", scrape, true, 401},
      {"GET", "/engine/8000/metrics/x", scrape, true, 401},
      {"GET", "/engine/8000/metrics", data, true, 404},
      {"GET", "/engine/8000/metrics", scrape, false, 401},
      {"GET", "/engine/8000/metrics", data, false, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " with " + c.authorization.value_or("nothing") +
                 (c.scrape_configured ? "" : ", no scrape token"));
    GatewayRequest request{c.method, c.target, {}, nullptr};
    // An unrelated header comes first, so the token has to be found by header name, not by
    // position.
    request.headers.push_back({"x-other", "1"});
    // With nullopt the header is left out altogether, which is a different case from the row that
    // sends a scheme followed only by blanks.
    if (c.authorization) request.headers.push_back({"authorization", *c.authorization});
    const GatewayResponse response = rt.block_on(route_gateway_request(
        std::move(request), c.scrape_configured ? with_scrape : without_scrape, std::nullopt));
    EXPECT_EQ(response.status, c.status);
    const json::OJson error = json::OJson::parse(response.body)["error"];
    // The code is derived from the expected status, not the received one, so a row with the wrong
    // outcome fails on both checks.
    EXPECT_EQ(error["code"], c.status == 401 ? "unauthorized" : "not_found");
  }
}

}  // namespace
}  // namespace velmora::gateway

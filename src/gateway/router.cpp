/*
 * Sorts requests by path prefix, checks the bearer token where one is needed, and turns the
 * std::expected outcome of the registry or the relay into a plain answer through answer_of. The
 * registry prefix is tested first, so its requests do not reach the token check. Tokens are loaded
 * from their cells per request, so a swapped token counts from the next request on.
 */
#include "gateway/router.hpp"

#include <string_view>
#include <utility>

#include "gateway/registry_v2.hpp"

namespace velmora::gateway {

namespace {

GatewayResponse answer_of(std::expected<GatewayResponse, GatewayError> outcome) {
  if (outcome) return std::move(*outcome);
  return gateway_error_response(std::move(outcome.error()));
}

// Both comparisons are always made, so the time taken does not tell which token came close.
bool token_accepted(const std::string& token, const DataGatewayState& state, bool metrics) {
  // Holding the pointer keeps this token's text alive through the comparison even if the cell is
  // swapped meanwhile.
  const std::shared_ptr<const std::string> data_token = state.data_token->load();
  bool accepted = constant_time_eq(token, *data_token);
  if (metrics && state.metrics_scrape_token) {
    const std::shared_ptr<const std::optional<std::string>> scrape =
        state.metrics_scrape_token->load();
    // The comparison stands left of ||; on the right it would be skipped once the data token had
    // matched.
    if (*scrape) accepted = constant_time_eq(token, **scrape) || accepted;
  }
  return accepted;
}

}  // namespace

util::Task<GatewayResponse> route_gateway_request(GatewayRequest request,
                                                  std::shared_ptr<DataGatewayState> state,
                                                  std::optional<std::string> peer_identity) {
  const std::string_view path = request.path();
  if (path.starts_with("/v2/")) {
    util::Task<std::expected<GatewayResponse, GatewayError>> serving =
        serve_registry_v2(std::move(request), std::move(state), std::move(peer_identity));
    std::expected<GatewayResponse, GatewayError> served = co_await std::move(serving);
    co_return answer_of(std::move(served));
  }
  if (path.starts_with("/files/")) {
    co_return gateway_error_response(GatewayError::no_such_engine_route());
  }
  // path() cuts off the query, so GET /metrics?x=1 counts and HEAD /metrics does not.
  const bool metrics = request.method == "GET" && path.ends_with("/metrics");

  const std::optional<std::string> token = bearer_token(request.headers);
  if (!token || !token_accepted(*token, *state, metrics)) {
    co_return gateway_error_response(GatewayError::missing_or_invalid_data_token());
  }

  util::Task<std::expected<GatewayResponse, GatewayError>> relaying =
      relay_to_engine(std::move(request), state->relay);
  std::expected<GatewayResponse, GatewayError> relayed = co_await std::move(relaying);
  co_return answer_of(std::move(relayed));
}

}  // namespace velmora::gateway

#include "gateway/serve/http.hpp"

namespace velmora::gateway {

const std::string* GatewayRequest::header(std::string_view lower_name) const {
  for (const HttpHeader& h : headers) {
    if (h.name == lower_name) return &h.value;
  }
  return nullptr;
}

std::string_view GatewayRequest::path() const { return target; }

std::optional<std::string> bearer_token(std::span<const HttpHeader>) { return std::nullopt; }

bool constant_time_eq(std::string_view a, std::string_view b) { return a == b; }

util::Task<std::optional<std::string>> serve_http1_connection(boost::asio::ip::tcp::socket socket,
                                                              RequestHandler handler,
                                                              HttpConnectionOptions options) {
  (void)socket;
  (void)handler;
  (void)options;
  co_return std::string("not built yet");
}

}  // namespace velmora::gateway

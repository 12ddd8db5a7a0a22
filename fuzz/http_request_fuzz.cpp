// Feeds arbitrary bytes to the request-side readers of the gateway and checks what their callers
// rely on: the path is the target's own path or "/", a bearer token is a trimmed visible-ASCII
// tail of the header, connection tokens are clean lower-case pieces, token comparison agrees with
// plain equality, and a port is either the fallback or a non-zero number spelled by the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/serve/http.hpp"
#include "gateway/serve/limits.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::gateway;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  GatewayRequest request;
  request.target = std::string(in);
  const std::string_view path = request.path();
  check(path.find('?') == std::string_view::npos);
  check(path == "/" || path == "*" || in.find(path) != std::string_view::npos);
  if (in.starts_with('/')) check(in.starts_with(path));

  const std::vector<HttpHeader> headers = {{"authorization", std::string(in)}};
  if (std::optional<std::string> token = bearer_token(headers)) {
    check(!token->empty());
    check(!is_blank(token->front()) && !is_blank(token->back()));
    check(in.size() > 7 && in[6] == ' ');
    check(in.find(*token) != std::string_view::npos);
  }

  const std::string_view half_a = in.substr(0, size / 2);
  const std::string_view half_b = in.substr(size / 2);
  const std::vector<std::string_view> values = {half_a, half_b};
  const std::vector<std::string> tokens = connection_tokens(values);
  for (const std::string& token : tokens) {
    check(!token.empty());
    check(token.find(',') == std::string::npos);
    for (char c : token) check(!(c >= 'A' && c <= 'Z'));
    check(!is_blank(token.front()) && !is_blank(token.back()));
    check(is_hop_by_hop_header(token, tokens));
  }

  check(constant_time_eq(half_a, half_b) == (half_a == half_b));
  check(constant_time_eq(in, in));

  const std::uint16_t port = parse_port_value(in, 8301);
  if (port != 8301) {
    check(port != 0);
    check(in.find(std::to_string(port)) != std::string_view::npos);
  }
  return 0;
}

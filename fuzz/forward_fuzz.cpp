// Feeds arbitrary text to the checks "cmd:http_forward" and "cmd:health_check" apply to what the
// controller and the operator give them. The input is cut at newlines into: the allowed-hosts
// list, a URL, a method, a header name, a header value, and a health-check path (whose port is
// the input's length). Beyond not crashing: an accepted URL is http or https with a host and
// passes the check again in the form that will be requested; an accepted method or header holds
// no byte that could end a header line; an accepted health-check URL leads to 127.0.0.1 without
// user information.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "modules/docker/forward.hpp"

namespace {

using namespace velmora;

void check(bool ok) {
  if (!ok) std::abort();
}

bool breaks_a_line(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0; parts.size() < 6;) {
    const std::size_t end = input.find('\n', start);
    parts.push_back(input.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  parts.resize(6);

  const std::vector<docker::ForwardTarget> allowed = docker::parse_forward_targets(parts[0]);
  for (const docker::ForwardTarget& target : allowed) {
    check(!target.host.empty());
    check(target.host.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ,") == std::string::npos);
  }

  if (auto url = docker::check_forward_target(parts[1], allowed)) {
    check(url->scheme() == "http" || url->scheme() == "https");
    check(!url->host().empty());
    auto again = docker::check_forward_target(url->text(), allowed);
    check(again.has_value());
    check(again->host() == url->host() && again->port() == url->port());
  }

  if (docker::check_method(parts[2])) check(!parts[2].empty() && !breaks_a_line(parts[2]));
  if (docker::check_header(parts[3], parts[4])) {
    check(!breaks_a_line(parts[3]) && !breaks_a_line(parts[4]));
    check(parts[3].find(':') == std::string_view::npos);
  }

  const auto port = static_cast<std::uint16_t>(size);
  if (auto url = docker::health_check_url(port, parts[5])) {
    auto parsed = util::CurlUrl::parse(*url);
    check(parsed.has_value());
    check(parsed->host() == "127.0.0.1" && !parsed->has_user_info());
  }
  return 0;
}

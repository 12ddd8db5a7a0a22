// Feeds arbitrary bytes to what the discovery relay reads from outside:
// datagrams from any host on the LAN, and the controller's configuration
// payload. A query the relay considers is always of its own cluster and
// version, and a configuration that passes the rules can be announced.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "discovery.hpp"
#include "modules/discovery_relay/discovery_relay.hpp"
#include "util/text.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace velmora;
  using namespace velmora::link;
  const std::string_view in(reinterpret_cast<const char *>(data), size);

  if (auto query = parse_relay_query(in, "default")) {
    check(query->v == 2 && query->kind == "zorudivezi.query" && query->cluster == "default");
    check(!parse_relay_query(in, "Default").has_value());
    if (query->directed_to) {
      LanDiscoveryConfig config;
      config.host = *query->directed_to;
      check(directed_to_matches(*query->directed_to, config, config.host));
      check(directed_to_matches(util::to_lower_ascii(*query->directed_to), config, config.host));
    }
  }

  auto config = json::from_text<LanDiscoveryConfig>(in);
  if (config && !validate_lan_discovery_config(*config) && config->enabled) {
    check(!util::trim(config->cluster).empty() && config->cluster.size() <= 64);
    check(config->mtls_port != 0 && config->discovery_port != 0);
    check(!util::trim(config->host).empty() && !util::trim(config->spki_pin).empty());
    check(config->enrollment_mode == "approval" || config->enrollment_mode == "automatic");
  }
  return 0;
}

// "cmd:app_preflight": whether this node can take a companion application. The command never
// refuses the application itself; it answers one row per check (docker, disk, port, memory,
// proxy, then kernel when the payload names an incompatible kernel) and fails only on an
// unusable payload or an unreadable node manifest.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "module.hpp"
#include "modules/apps/apps.hpp"
#include "modules/apps/payloads.hpp"
#include "util/task.hpp"

namespace velmora::apps {

// The parts of proxyBaseUrl the proxy row connects to.
struct ProxyAddress {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;

  bool operator==(const ProxyAddress&) const = default;
};

// "<scheme>://<host>[:<port>][/...]": the port defaults to 443 for "https" and 80 for anything
// else. None without "://", with an empty host, or with a port that is not a decimal u16; the
// host is split at its first ":", so a bracketed IPv6 authority is none too.
std::optional<ProxyAddress> parse_proxy_base_url(std::string_view url);

// Bytes of the first "MemAvailable:" line of /proc/meminfo (kibibytes, saturating at 2^64-1), or
// none without such a line or with a number that does not parse.
std::optional<std::uint64_t> parse_mem_available(std::string_view meminfo);

util::Task<core::ModuleResult> app_preflight(PreflightPayload payload,
                                             std::shared_ptr<core::ModuleContext> context,
                                             AppsOptions options);

}  // namespace velmora::apps

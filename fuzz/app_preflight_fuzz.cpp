// Feeds arbitrary bytes to the three readers of an app preflight: the proxy base URL of the
// payload, a kernel release and /proc/meminfo. Each answer must read back the same from the text
// it stands for, so the row shown to the operator names what was actually checked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "modules/apps/preflight.hpp"
#include "modules/host/app_rules.hpp"

namespace {

using velmora::apps::ProxyAddress;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_proxy(std::string_view in) {
  const std::optional<ProxyAddress> address = velmora::apps::parse_proxy_base_url(in);
  if (!address) return;
  check(in.starts_with(address->scheme + "://"));
  check(address->scheme.find("://") == std::string::npos);
  check(!address->host.empty());
  check(address->host.find_first_of(":/") == std::string::npos);
  const std::string again =
      fmt::format("{}://{}:{}", address->scheme, address->host, address->port);
  check(velmora::apps::parse_proxy_base_url(again) == address);
}

void check_kernel(std::string_view in) {
  const auto version = velmora::host::parse_kernel_version(in);
  if (!version) return;
  check(velmora::host::parse_kernel_version(fmt::format("{}.{}", version->major, version->minor)) ==
        version);
}

void check_meminfo(std::string_view in) {
  const std::optional<std::uint64_t> available = velmora::apps::parse_mem_available(in);
  if (!available) return;
  check(*available % 1024 == 0 || *available == std::numeric_limits<std::uint64_t>::max());
  // Only the first MemAvailable line counts, wherever it is.
  check(velmora::apps::parse_mem_available("MemTotal: 1 kB\n" + std::string(in)) == available);
  check(velmora::apps::parse_mem_available(std::string(in) + "\nMemAvailable: 7 kB\n") ==
        available);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  check_proxy(in);
  check_kernel(in);
  check_meminfo(in);
  return 0;
}

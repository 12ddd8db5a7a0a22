// Feeds arbitrary bytes to the relay's reading of a request target and checks what forwarding
// relies on: an accepted target names a port 1..65535 that is the decimal text before the
// forwarded path, and the forwarded path is the target's own tail, starting with "/".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gateway/relay.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto parsed = velmora::gateway::parse_relay_target(in);
  if (!parsed) return 0;
  check(parsed->port != 0);
  check(in.starts_with("/engine/"));
  check(parsed->path.starts_with('/'));
  check(in.ends_with(parsed->path));
  const std::string_view digits = in.substr(8, in.size() - 8 - parsed->path.size());
  check(!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos);
  check(digits.substr(digits.find_first_not_of('0')) == std::to_string(parsed->port));
  return 0;
}

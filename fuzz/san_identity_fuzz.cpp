// Feeds arbitrary bytes as a DER certificate to the worker-id reader and checks what the gateway
// relies on when it trusts the id: it is non-empty UTF-8 without a path separator, and reading
// the same certificate twice gives the same answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gateway/serve/server_tls.hpp"
#include "util/text.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view der(reinterpret_cast<const char*>(data), size);
  const auto identity = velmora::gateway::worker_identity_of_der(der);
  check(identity == velmora::gateway::worker_identity_of_der(der));
  if (!identity) return 0;
  check(!identity->empty());
  check(velmora::util::is_utf8(*identity));
  check(identity->find_first_of("/\\") == std::string::npos);
  return 0;
}

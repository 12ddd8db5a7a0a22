// Feeds arbitrary header values to the registry's Basic credential reader and checks what the
// admission relies on: whatever it accepts is "Basic " and the canonical base64 of UTF-8 text
// "<user>:<password>" with no colon in the user, so one header has exactly one reading.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/registry_v2.hpp"
#include "util/text.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const std::string in(reinterpret_cast<const char*>(data), size);
  const std::vector<gateway::HttpHeader> headers = {{"authorization", in}};
  const auto credentials = gateway::basic_credentials(headers);
  if (!credentials) return 0;
  check(in.starts_with("Basic "));
  check(credentials->user.find(':') == std::string::npos);
  const std::string text = credentials->user + ":" + credentials->password;
  check(util::is_utf8(text));
  check(util::base64_encode(text) == in.substr(6));
  // Only the first header counts.
  const std::vector<gateway::HttpHeader> second = {{"authorization", "Bearer x"},
                                                   {"authorization", in}};
  check(!gateway::basic_credentials(second));
  return 0;
}

// Feeds arbitrary names to the LAN registry's repository decoder: whatever it accepts is valid
// UTF-8 whose hexadecimal form is the name's, and every repository text of 1 to 255 bytes of
// valid UTF-8 survives its encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "modules/registry/references.hpp"
#include "util/text.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto decoded = docker::decode_lan_repository_name(in)) {
    check(util::is_utf8(*decoded));
    check(!decoded->empty() && decoded->size() <= 255);
    check(util::to_lower_ascii(in) == "vlmr/" + util::hex_lower(*decoded));
  }
  if (!in.empty() && in.size() <= 255 && util::is_utf8(in)) {
    check(docker::decode_lan_repository_name("vlmr/" + util::hex_lower(in)) == std::string(in));
  }
  return 0;
}

// Feeds arbitrary bytes to the decoder of one request path segment and checks what the file
// lookup relies on: a decoded segment is valid UTF-8 and can name nothing but one entry of the
// folder it is looked up in, and percent-encoding it byte by byte decodes back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gateway/peer_files.hpp"
#include "util/text.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string percent_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto decoded = velmora::gateway::decode_path_segment(in);
  if (!decoded) {
    check(decoded.error() == velmora::gateway::GatewayError::peer_serving_forbidden());
    return 0;
  }
  const std::string& name = *decoded;
  check(!name.empty() && name != "." && name != "..");
  check(name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos);
  check(velmora::util::is_utf8(name));
  check(name.size() <= in.size());
  auto again = velmora::gateway::decode_path_segment(percent_encode(name));
  check(again.has_value() && *again == name);
  return 0;
}

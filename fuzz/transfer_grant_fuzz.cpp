// Feeds arbitrary bytes to the transfer-grant check twice: as a whole token, and as a grant
// payload that is correctly signed, so the JSON reading behind the signature is reached too.
// Checks what the listener relies on: an accepted grant names this node, has a destination and
// has not expired; a token that differs from an accepted one in its signature is refused; every
// refusal is the one unauthorised answer.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gateway/peer_files.hpp"
#include "util/text.hpp"

namespace {

constexpr std::string_view kKey = "fuzz-model-transfer-token";
constexpr std::string_view kNode = "node-a";
constexpr std::uint64_t kNow = 1'800'000'000'000;

void check(bool ok) {
  if (!ok) std::abort();
}

std::string sign(std::string_view payload_text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()),
       reinterpret_cast<const unsigned char*>(payload_text.data()), payload_text.size(), mac, &len);
  return velmora::util::base64url_encode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

void check_token(const std::string& token) {
  using velmora::gateway::GatewayError;
  auto grant = velmora::gateway::verify_transfer_grant(token, kKey, kNode, kNow);
  if (!grant) {
    check(grant.error() == GatewayError::missing_or_invalid_data_token());
    return;
  }
  check(grant->source_node_id == kNode);
  check(!velmora::util::trim(grant->dest_node_id).empty());
  check(kNow < grant->expires_at);
  std::string tampered = token;
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  check(!velmora::gateway::verify_transfer_grant(tampered, kKey, kNode, kNow));
  check(!velmora::gateway::verify_transfer_grant(token, "other-key", kNode, kNow));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  check_token(std::string(in));
  const std::string payload = velmora::util::base64url_encode(in);
  check_token(payload + "." + sign(payload));
  return 0;
}

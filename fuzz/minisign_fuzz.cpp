// Feeds arbitrary bytes as a minisign signature file to the parser, and to the verifier with a
// fixed key over fixed bytes (the seed signatures were made with that key's secret half over those
// bytes), and checks what the callers rely on: a parsed signature writes back to a text that
// parses the same, the verifier refuses what the parser refuses with the parser's own text, a
// lower floor never turns an acceptance into a refusal, and an accepted signature binds the
// expected artifact to a well-formed build id.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "release_files.hpp"
#include "util/text.hpp"

namespace {

namespace core = velmora::core;

constexpr std::string_view kPublicKey = "RWRdhDvtivVgx10m0CE5xclV9WjLG567bJVcW9zf0W1rNsWknBi5PSOX";
constexpr std::string_view kSignedBytes = "the bytes the seed signatures sign\n";
constexpr std::string_view kArtifact = "gpu-velmora-bench";
constexpr std::string_view kFloor = "20250101000000-00000000000000000000000000000000000000ff";

void check(bool ok) {
  if (!ok) std::abort();
}

template <std::size_t N>
std::string_view bytes_of(const std::array<std::uint8_t, N>& array) {
  return {reinterpret_cast<const char*>(array.data()), N};
}

// "\r\n" line ends, so that a trusted comment ending in "\r" reads back whole.
std::string written(const core::MinisignSignature& signature) {
  std::string blob(bytes_of(signature.algorithm));
  blob += bytes_of(signature.key_id);
  blob += bytes_of(signature.signature);
  return "untrusted comment: rewritten\r\n" + velmora::util::base64_encode(blob) +
         "\r\ntrusted comment: " + signature.trusted_comment + "\r\n" +
         velmora::util::base64_encode(bytes_of(signature.global_signature)) + "\r\n";
}

bool same(const core::MinisignSignature& a, const core::MinisignSignature& b) {
  return a.algorithm == b.algorithm && a.key_id == b.key_id && a.signature == b.signature &&
         a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

bool is_verifier_error(std::string_view error) {
  for (std::string_view prefix : {"invalid signature format: ", "signature verification failed",
                                  "signature is not bound to a release (trusted comment ",
                                  "signature binds no build id (trusted comment ",
                                  "signature is for ", "downgrade refused: signed "}) {
    if (error.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto parsed = core::parse_minisign_signature(in);
  const auto verified =
      core::verify_bench_signature(kPublicKey, kSignedBytes, in, kArtifact, kFloor);
  if (!parsed) {
    check(parsed.error().starts_with("invalid signature format: "));
    check(!verified.has_value() && verified.error() == parsed.error());
    return 0;
  }
  check(parsed->algorithm[0] == 'E' &&
        (parsed->algorithm[1] == 'd' || parsed->algorithm[1] == 'D'));
  check(parsed->trusted_comment.find('\n') == std::string::npos);
  const auto again = core::parse_minisign_signature(written(*parsed));
  check(again.has_value() && same(*again, *parsed));

  const auto unfloored = core::verify_bench_signature(kPublicKey, kSignedBytes, in, kArtifact, "");
  if (!verified) {
    check(is_verifier_error(verified.error()));
    if (verified.error().starts_with("downgrade refused: ")) {
      check(unfloored.has_value());
    } else {
      check(!unfloored.has_value() && unfloored.error() == verified.error());
    }
    return 0;
  }
  check(unfloored.has_value() && *unfloored == *verified);
  check(verified->artifact == kArtifact && core::is_build_id(verified->build_id));
  check(parsed->trusted_comment == verified->artifact + "@" + verified->build_id);
  return 0;
}

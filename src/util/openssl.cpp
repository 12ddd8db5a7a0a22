/*
 * Turns the thread's OpenSSL error queue into text and DER bytes into owned certificates.
 */
#include "util/openssl.hpp"

#include <openssl/err.h>

#include <array>

namespace velmora::util::ossl {

std::string take_error(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return std::string(buf.data());
}

X509Ptr parse_der_certificate(std::string_view der) {
  // d2i_X509 advances the pointer it is given, so it gets a local one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace velmora::util::ossl

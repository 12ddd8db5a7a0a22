// The test controller's view of the test PKI: which certificate is the controller CA, what the
// TLS server presents, signing of the worker's CSRs and judging of client certificates.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "fakes/pki.hpp"

namespace velmora::testing::controller {

struct IssuedCert {
  std::string pem;
  std::int64_t not_after = 0;  // seconds since 1970
};

struct ServerCredentials {
  std::string chain_pem;
  std::string key_pem;
};

class ControllerPki {
 public:
  static ControllerPki generate();

  // `which` is "root", "intermediate" or "other_root" (an unrelated CA: the controller after it
  // replaced its CA); anything else is the intermediate.
  std::string ca_pem(const std::string& which) const;
  std::string ca_pin(const std::string& which) const;

  // The named certificates in order (leaf, expired_leaf, wrong_key_leaf, intermediate, root,
  // other_root, other_leaf) and the key of the first.
  std::expected<ServerCredentials, std::string> server_credentials(
      const std::vector<std::string>& names) const;

  // A client certificate for the CSR's key, signed by the CA `which`, valid for `valid_secs`.
  std::expected<IssuedCert, std::string> sign_csr(const std::string& which,
                                                  const std::string& csr_pem,
                                                  std::int64_t valid_secs) const;

  static std::optional<std::string> pin_of(X509* cert);
  // Whether `leaf` (with the peer's other certificates) verifies up to the CA `which` as the
  // only trust anchor, for client authentication.
  bool chains_to(const std::string& which, X509* leaf, STACK_OF(X509) * chain) const;

 private:
  const TestCert* named(const std::string& name) const;
  const TestCert& ca(const std::string& which) const;

  TestPki pki_;
};

}  // namespace velmora::testing::controller

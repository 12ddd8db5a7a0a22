/*
 * Puts the controller's roles on top of a generated TestPki. Signing, pins, PEMs and client
 * verification all choose their CA through ca(), so one name means the same issuer throughout.
 * Server chains use named() instead, where an unknown name is an error rather than the
 * intermediate. The const methods leave the certificates as generate() made them and report
 * failure as an unexpected, nullopt or false.
 */
#include "fakes/test_controller/controller_pki.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>

#include "tls.hpp"

namespace velmora::testing::controller {

ControllerPki ControllerPki::generate() {
  ControllerPki out;
  out.pki_ = TestPki::generate();
  return out;
}

const TestCert* ControllerPki::named(const std::string& name) const {
  if (name == "root") return &pki_.root;
  if (name == "intermediate") return &pki_.intermediate;
  if (name == "leaf") return &pki_.leaf;
  if (name == "expired_leaf") return &pki_.expired_leaf;
  if (name == "wrong_key_leaf") return &pki_.wrong_key_leaf;
  if (name == "other_root") return &pki_.other_root;
  if (name == "other_leaf") return &pki_.other_leaf;
  return nullptr;
}

const TestCert& ControllerPki::ca(const std::string& which) const {
  if (which == "root") return pki_.root;
  if (which == "other_root") return pki_.other_root;
  return pki_.intermediate;
}

std::string ControllerPki::ca_pem(const std::string& which) const { return ca(which).cert_pem; }

std::string ControllerPki::ca_pin(const std::string& which) const { return ca(which).pin; }

std::expected<ServerCredentials, std::string> ControllerPki::server_credentials(
    const std::vector<std::string>& names) const {
  ServerCredentials out;
  for (const auto& name : names) {
    const TestCert* cert = named(name);
    if (cert == nullptr) return std::unexpected("unknown certificate name " + name);
    // Only the first certificate supplies the key, as a TLS server proves possession of its leaf's
    // key: {leaf, intermediate} gives the leaf's key and both PEMs in that order.
    if (out.key_pem.empty()) out.key_pem = cert->key_pem;
    out.chain_pem += cert->cert_pem;
  }
  if (out.key_pem.empty()) return std::unexpected("empty server chain");
  return out;
}

std::expected<IssuedCert, std::string> ControllerPki::sign_csr(const std::string& which,
                                                               const std::string& csr_pem,
                                                               std::int64_t valid_secs) const {
  const TestCert& issuer = ca(which);
  const auto now =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  // Starting an hour back lets a verifier with a slow clock accept it. A valid_secs of -60 gives a
  // certificate that expired a minute ago after 59 minutes of validity.
  Validity validity{now - std::chrono::hours(1), now + std::chrono::seconds(valid_secs)};
  auto pem = issue_from_csr(issuer, csr_pem, validity);
  if (!pem) return std::unexpected(pem.error());
  return IssuedCert{std::move(*pem), std::chrono::duration_cast<std::chrono::seconds>(
                                         validity.not_after.time_since_epoch())
                                         .count()};
}

std::optional<std::string> ControllerPki::pin_of(X509* cert) {
  unsigned char* der = nullptr;
  // With a null der, i2d_X509 allocates the buffer itself, so it must be released with
  // OPENSSL_free once copied.
  const int len = i2d_X509(cert, &der);
  if (len <= 0) return std::nullopt;
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return link::spki_pin_of_der(bytes);
}

bool ControllerPki::chains_to(const std::string& which, X509* leaf, STACK_OF(X509) * chain) const {
  // BIO_new_mem_buf reads this string in place, so it must outlive the BIO.
  const std::string pem = ca_pem(which);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> ca(
      bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      &X509_STORE_CTX_free);
  bool ok = ca && store && ctx && X509_STORE_add_cert(store.get(), ca.get()) == 1 &&
            X509_STORE_CTX_init(ctx.get(), store.get(), leaf, chain) == 1;
  if (ok) {
    // Lets a CA that is not self-signed end the chain; without it the intermediate, alone in the
    // store, would not be accepted as a trust anchor.
    X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
    ok = X509_verify_cert(ctx.get()) == 1;
  }
  // A failed parse or verification can leave entries in the thread's OpenSSL error queue, where a
  // later TLS call could take them for its own.
  ERR_clear_error();
  return ok;
}

}  // namespace velmora::testing::controller

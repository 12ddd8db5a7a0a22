/*
 * Builds X.509 test certificates with OpenSSL and moves them between memory, PEM text and files.
 * build_cert assembles and signs a certificate from a CertSpec, to_test_cert turns the result into
 * the plain strings of a TestCert, and the parse helpers turn such PEM back into OpenSSL objects
 * when a certificate later acts as issuer. generate therefore works from the root down, since
 * make_cert needs the issuer's finished PEM and key. Failures while building abort through
 * pki_die, whereas read_from and issue_from_csr report input that does not parse to their caller.
 */
#include "util/openssl.hpp"
#include "fakes/pki.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "tls.hpp"

namespace velmora::testing {
namespace {

using util::ossl::BioFree;
using util::ossl::BioPtr;
using util::ossl::PkeyFree;
using util::ossl::PkeyPtr;
using util::ossl::ReqFree;
using util::ossl::X509Free;
using util::ossl::X509Ptr;

// Callers rely on this not returning, as they use the checked pointer right after the test. The
// OpenSSL error queue is printed before the abort because it holds the underlying cause.
[[noreturn]] void pki_die(const char* what) {
  std::fprintf(stderr, "test PKI: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

// Copies the bytes out, because BIO_get_mem_data lends a pointer into the BIO's own buffer, which
// goes away with the caller's BioPtr.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

PkeyPtr new_ec_key() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) pki_die("EC key generation failed");
  return key;
}

std::string key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher leaves the key unencrypted, so parse_key can read it back without a
  // passphrase.
  if (!bio ||
      PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    pki_die("key PEM encoding failed");
  }
  return bio_text(bio.get());
}

// Gives null for text that does not parse, so the caller decides between aborting and reporting;
// the reason stays on the thread's OpenSSL error queue until it is cleared.
PkeyPtr parse_key(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return PkeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

X509Ptr parse_cert(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// key_text is stored as given and not compared with the certificate; issue_from_csr passes an
// empty one because the requester keeps the private key.
TestCert to_test_cert(X509* cert, std::string key_text) {
  TestCert out;
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) pki_die("certificate PEM encoding failed");
  out.cert_pem = bio_text(bio.get());
  // Starting from null makes i2d_X509 allocate the buffer itself, which then has to be released
  // with OPENSSL_free once it is copied.
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0) pki_die("certificate DER encoding failed");
  out.der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  out.pin = link::spki_pin_of_der(out.der).value_or("");
  out.key_pem = std::move(key_text);
  return out;
}

void set_serial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) pki_die("random serial failed");
  // Clearing the top bit keeps the number below 2^127, so its DER INTEGER needs no leading zero
  // byte: a first byte of 0xF3 becomes 0x73 and the serial fits in 16 bytes.
  bytes[0] &= 0x7F;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(bytes, sizeof bytes, nullptr), BN_free);
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) == nullptr) {
    pki_die("serial number failed");
  }
}

void set_validity(X509* cert, const Validity& validity) {
  // The getm accessors return the certificate's own time fields, which are changed in place.
  // Fractions of a second in the Validity are lost, since time_t counts whole seconds here.
  if (ASN1_TIME_set(X509_getm_notBefore(cert),
                    std::chrono::system_clock::to_time_t(validity.not_before)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert),
                    std::chrono::system_clock::to_time_t(validity.not_after)) == nullptr) {
    pki_die("validity failed");
  }
}

void set_common_name(X509* cert, std::string_view cn) {
  X509_NAME* name = X509_get_subject_name(cert);
  // The first -1 below makes OpenSSL measure the text by its terminating zero, which a string_view
  // need not have, hence the copy.
  const std::string text(cn);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(text.c_str()), -1, -1,
                                 0) != 1) {
    pki_die("subject failed");
  }
}

// The context supplies the certificates that computed values draw on: "hash" is made from the
// public key of cert, and "keyid" copies the subject key identifier of issuer. Both must already
// be in place when this is called.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) pki_die("extension failed");
  // X509_add_ext stores a copy, so the extension made here still has to be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// `issuer` null: self-signed. `signer` is the key that signs (normally the
// issuer's own key).
X509Ptr build_cert(const CertSpec& spec, EVP_PKEY* subject_key, X509* issuer, EVP_PKEY* signer) {
  X509Ptr cert(X509_new());
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  if (!cert || X509_set_version(cert.get(), 2) != 1) pki_die("X509_new failed");
  set_serial(cert.get());
  set_validity(cert.get(), spec.validity);
  set_common_name(cert.get(), spec.common_name);
  // A self-signed certificate is its own issuer, so its subject must be set before the issuer name
  // is copied from it below.
  X509* issuer_cert = issuer != nullptr ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert)) != 1 ||
      X509_set_pubkey(cert.get(), subject_key) != 1) {
    pki_die("issuer or key failed");
  }
  add_ext(cert.get(), issuer_cert, NID_basic_constraints,
          spec.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_ext(
      cert.get(), issuer_cert, NID_key_usage,
      spec.is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  add_ext(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
  // For a certificate with a separate issuer this lets a verifier match that issuer by key as well
  // as by name.
  if (issuer != nullptr) add_ext(cert.get(), issuer_cert, NID_authority_key_identifier, "keyid");
  std::string eku;
  if (spec.server_auth) eku = "serverAuth";
  if (spec.client_auth) eku += eku.empty() ? "clientAuth" : ",clientAuth";
  if (!eku.empty()) add_ext(cert.get(), issuer_cert, NID_ext_key_usage, eku);
  std::string san;
  for (const auto& dns : spec.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : spec.ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  for (const auto& uri : spec.uri_names) san += (san.empty() ? "URI:" : ",URI:") + uri;
  if (!san.empty()) add_ext(cert.get(), issuer_cert, NID_subject_alt_name, san);
  // Signing comes last because the signature covers all fields and extensions set above; a later
  // change would invalidate it.
  if (X509_sign(cert.get(), signer, EVP_sha256()) <= 0) pki_die("signing failed");
  return cert;
}

CertSpec server_spec(std::string cn, Validity validity) {
  CertSpec spec;
  spec.common_name = std::move(cn);
  spec.dns_names = {"localhost"};
  spec.ip_addresses = {"127.0.0.1"};
  spec.server_auth = true;
  spec.validity = validity;
  return spec;
}

CertSpec ca_spec(std::string cn) {
  CertSpec spec;
  spec.common_name = std::move(cn);
  spec.is_ca = true;
  spec.validity = valid_for(std::chrono::hours(24 * 365));
  return spec;
}

// A file that cannot be opened reads as empty text, which then fails to parse in read_from.
std::string read_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

// Starting an hour back keeps a new certificate valid for a peer whose clock runs slightly behind.
Validity valid_for(std::chrono::seconds lifetime) {
  const auto now = std::chrono::system_clock::now();
  return Validity{now - std::chrono::hours(1), now + lifetime};
}

// The issuer is rebuilt from its PEM text, so it must carry its private key as well. The new
// certificate gets a fresh key on each call.
TestCert make_cert(const CertSpec& spec, const TestCert* issuer) {
  PkeyPtr key = new_ec_key();
  if (issuer == nullptr) {
    X509Ptr cert = build_cert(spec, key.get(), nullptr, key.get());
    return to_test_cert(cert.get(), key_pem(key.get()));
  }
  X509Ptr issuer_cert = parse_cert(issuer->cert_pem);
  PkeyPtr issuer_key = parse_key(issuer->key_pem);
  if (!issuer_cert || !issuer_key) pki_die("issuer does not parse");
  X509Ptr cert = build_cert(spec, key.get(), issuer_cert.get(), issuer_key.get());
  return to_test_cert(cert.get(), key_pem(key.get()));
}

TestPki TestPki::generate() {
  using std::chrono::hours;
  TestPki pki;
  pki.root = make_cert(ca_spec("vlmr test root"), nullptr);
  pki.intermediate = make_cert(ca_spec("vlmr test intermediate"), &pki.root);
  pki.leaf =
      make_cert(server_spec("vlmr test controller", valid_for(hours(24 * 30))), &pki.intermediate);
  const auto now = std::chrono::system_clock::now();
  // The window is 48 hours long and closed a day ago, so small clock differences cannot make it
  // valid again.
  pki.expired_leaf =
      make_cert(server_spec("vlmr expired controller", Validity{now - hours(72), now - hours(24)}),
                &pki.intermediate);
  {
    // The real intermediate supplies the issuer name and key identifier while impostor signs, so a
    // verifier finds the expected issuer and then fails on the signature. The leaf's own key still
    // matches its certificate.
    X509Ptr intermediate = parse_cert(pki.intermediate.cert_pem);
    PkeyPtr impostor = new_ec_key();
    PkeyPtr key = new_ec_key();
    X509Ptr cert = build_cert(server_spec("vlmr wrong key controller", valid_for(hours(24))),
                              key.get(), intermediate.get(), impostor.get());
    pki.wrong_key_leaf = to_test_cert(cert.get(), key_pem(key.get()));
  }
  pki.other_root = make_cert(ca_spec("vlmr other root"), nullptr);
  pki.other_leaf =
      make_cert(server_spec("vlmr other controller", valid_for(hours(24))), &pki.other_root);
  return pki;
}

const TestPki& TestPki::shared() {
  // Initialisation of a function-local static is thread-safe: threads that arrive during
  // generation wait for it.
  static const TestPki pki = generate();
  return pki;
}

std::string TestPki::chain_pem(const TestCert& server, bool with_root) const {
  // Comparing the DER bytes, not addresses, also recognises a copy of other_leaf.
  if (server.der == other_leaf.der) {
    return server.cert_pem + (with_root ? other_root.cert_pem : "");
  }
  return server.cert_pem + intermediate.cert_pem + (with_root ? root.cert_pem : "");
}

void TestPki::write_to(const std::filesystem::path& dir) const {
  std::filesystem::create_directories(dir);
  auto put = [&](const char* name, const TestCert& cert) {
    std::ofstream(dir / (std::string(name) + ".crt"), std::ios::binary) << cert.cert_pem;
    std::ofstream(dir / (std::string(name) + ".key"), std::ios::binary) << cert.key_pem;
  };
  put("root", root);
  put("intermediate", intermediate);
  put("leaf", leaf);
  put("expired_leaf", expired_leaf);
  put("wrong_key_leaf", wrong_key_leaf);
  put("other_root", other_root);
  put("other_leaf", other_leaf);
}

// All or nothing: the first missing or unparsable file stops the reading and gives nullopt. der
// and pin are not on disk; to_test_cert computes them again from the certificate.
std::optional<TestPki> TestPki::read_from(const std::filesystem::path& dir) {
  TestPki pki;
  auto get = [&](const char* name, TestCert& out) {
    const std::string cert_pem = read_file_text(dir / (std::string(name) + ".crt"));
    std::string key_text = read_file_text(dir / (std::string(name) + ".key"));
    X509Ptr cert = parse_cert(cert_pem);
    if (!cert || !parse_key(key_text)) return false;
    out = to_test_cert(cert.get(), std::move(key_text));
    return true;
  };
  if (!get("root", pki.root) || !get("intermediate", pki.intermediate) || !get("leaf", pki.leaf) ||
      !get("expired_leaf", pki.expired_leaf) || !get("wrong_key_leaf", pki.wrong_key_leaf) ||
      !get("other_root", pki.other_root) || !get("other_leaf", pki.other_leaf)) {
    // Drops the parse errors so that a later OpenSSL call on this thread does not take them for
    // its own.
    ERR_clear_error();
    return std::nullopt;
  }
  return pki;
}

// Takes nothing but the public key from the request: its subject and requested extensions are
// ignored. Bad input gives an error text, but a failure inside build_cert still aborts.
std::expected<std::string, std::string> issue_from_csr(const TestCert& issuer,
                                                       std::string_view csr_pem,
                                                       const Validity& validity,
                                                       std::string_view common_name) {
  BioPtr bio(BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size())));
  std::unique_ptr<X509_REQ, ReqFree> req(
      bio ? PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!req) {
    ERR_clear_error();
    return std::unexpected("CSR does not parse");
  }
  // Borrowed from req, which therefore has to outlive the build_cert call.
  EVP_PKEY* subject_key = X509_REQ_get0_pubkey(req.get());
  // Verifying with the request's own key shows that the sender holds the matching private key. The
  // result may be negative on an error, hence the comparison with 1.
  if (subject_key == nullptr || X509_REQ_verify(req.get(), subject_key) != 1) {
    ERR_clear_error();
    return std::unexpected("CSR signature does not verify");
  }
  X509Ptr issuer_cert = parse_cert(issuer.cert_pem);
  PkeyPtr issuer_key = parse_key(issuer.key_pem);
  if (!issuer_cert || !issuer_key) {
    ERR_clear_error();
    return std::unexpected("issuer does not parse");
  }
  CertSpec spec;
  spec.common_name = std::string(common_name);
  spec.client_auth = true;
  spec.validity = validity;
  X509Ptr cert = build_cert(spec, subject_key, issuer_cert.get(), issuer_key.get());
  return to_test_cert(cert.get(), {}).cert_pem;
}

}  // namespace velmora::testing

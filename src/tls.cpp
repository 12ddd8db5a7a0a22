/*
 * Supplies the TLS side of the controller link, where trust rests on one pinned public-key hash
 * instead of a store of authorities. build_controller_tls_config makes an SSL_CTX that owns a
 * PinVerifier and routes each handshake to verify_peer_chain, which passes the peer's certificates
 * on as DER. A refusal is stored on the SSL object, from where tls_error_text adds it to the plain
 * error message. The rest prepares what such a connection needs: PEM reading, the client key and
 * its signing request, and the controller's host and port.
 */
#include "tls.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <exception>
#include <utility>

#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>

#include "config.hpp"
#include "identity.hpp"
#include "util/openssl.hpp"
#include "util/text.hpp"

namespace velmora::link {
namespace {

using util::ossl::BioFree;
using util::ossl::BioPtr;
using util::ossl::NameFree;
using util::ossl::P8Free;
using util::ossl::parse_der_certificate;
using util::ossl::PkeyFree;
using util::ossl::PkeyPtr;
using util::ossl::ReqFree;
using util::ossl::StoreCtxFree;
using util::ossl::StoreFree;
using util::ossl::X509Free;
using util::ossl::X509Ptr;

using core::WorkerError;

// Frees the stack and every certificate in it, so a reference pushed onto such a stack must no
// longer be released elsewhere.
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

// Like util::ossl::take_error, for code running between ERR_set_mark and
// ERR_pop_to_mark: reads the newest entry and leaves the queue to the caller.
std::string peek_openssl_error(std::string_view fallback) {
  const unsigned long code = ERR_peek_last_error();
  if (code == 0) return std::string(fallback);
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return std::string(buf.data());
}

std::optional<std::string> to_der(X509* cert) {
  // With out null, i2d_X509 allocates the buffer itself; it belongs to the caller and goes back
  // through OPENSSL_free after the copy.
  unsigned char* out = nullptr;
  const int len = i2d_X509(cert, &out);
  if (len <= 0) return std::nullopt;
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
  OPENSSL_free(out);
  return der;
}

// One DER element: where its content starts and ends, and where the next
// element begins. Only what certificates use (single-byte tags, lengths up
// to four bytes) is understood.
struct Tlv {
  unsigned char tag = 0;
  // Offsets count from the start of the whole buffer, not from the element, so they can be passed
  // straight back to read_tlv.
  std::size_t content = 0;
  std::size_t end = 0;
};

// Reads the element header at pos and refuses an element that runs past the buffer. The bytes 30
// 82 01 0A at position 0 announce two length bytes, so len is 266, content 4 and end 270; a buffer
// shorter than 270 bytes gives none.
std::optional<Tlv> read_tlv(std::string_view der, std::size_t pos) {
  if (pos + 2 > der.size()) return std::nullopt;
  Tlv tlv;
  tlv.tag = static_cast<unsigned char>(der[pos]);
  if ((tlv.tag & 0x1F) == 0x1F) return std::nullopt;
  std::size_t len = static_cast<unsigned char>(der[pos + 1]);
  std::size_t at = pos + 2;
  if (len & 0x80) {
    const std::size_t n = len & 0x7F;
    // n == 0 is the indefinite length, which DER forbids; the limit of 4 also keeps the shifts
    // below from losing bits.
    if (n == 0 || n > 4 || at + n > der.size()) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(der[at + i]);
    at += n;
  }
  if (len > der.size() - at) return std::nullopt;
  tlv.content = at;
  tlv.end = at + len;
  return tlv;
}

// The raw bytes of the certificate's SubjectPublicKeyInfo exactly as they
// appear in the certificate (no re-encoding).
std::optional<std::string_view> raw_spki(std::string_view der) {
  auto cert = read_tlv(der, 0);
  if (!cert || cert->tag != 0x30) return std::nullopt;
  auto tbs = read_tlv(der, cert->content);
  if (!tbs || tbs->tag != 0x30) return std::nullopt;
  std::size_t pos = tbs->content;
  auto first = read_tlv(der, pos);
  if (!first) return std::nullopt;
  // A version 1 certificate omits this field, so its first element is already the serial number
  // and pos must stay.
  if (first->tag == 0xA0) pos = first->end;  // explicit version
  // serialNumber, signature, issuer, validity, subject, then the key.
  for (int skip = 0; skip < 5; ++skip) {
    auto element = read_tlv(der, pos);
    if (!element || element->end > tbs->end) return std::nullopt;
    pos = element->end;
  }
  auto spki = read_tlv(der, pos);
  if (!spki || spki->tag != 0x30 || spki->end > tbs->end) return std::nullopt;
  // The view includes the tag and length bytes, as the pin is a hash over the whole element, and
  // it is valid only as long as the bytes behind der.
  return der.substr(pos, spki->end - pos);
}

bool is_ip_literal(std::string_view host) {
  // inet_pton needs a zero-terminated string without brackets, so "[::1]" is tried as "::1".
  std::string bare(host);
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  unsigned char buf[16];
  return ::inet_pton(AF_INET, bare.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, bare.c_str(), buf) == 1;
}

// Per-SSL_CTX: the verifier, owned by the context so that every SSL made from
// it keeps it alive. Per-SSL: why the verifier refused the peer.
void free_verifier(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  // OpenSSL runs this when the SSL_CTX is freed; the pointer may be null if the slot was never
  // filled, and delete accepts that.
  delete static_cast<PinVerifier*>(ptr);
}
void free_failure(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(ptr);
}

// Registered once per process on first use; later calls return the same number. A negative index
// means registration failed, and build_controller_tls_config then refuses to build.
int verifier_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_verifier);
  return index;
}

int failure_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_failure);
  return index;
}

void record_failure(SSL* ssl, std::string text) {
  if (ssl == nullptr || failure_index() < 0) return;
  delete static_cast<std::string*>(SSL_get_ex_data(ssl, failure_index()));
  auto* stored = new std::string(std::move(text));
  if (SSL_set_ex_data(ssl, failure_index(), stored) != 1) delete stored;
}

// Replaces OpenSSL's own chain verification for controller connections.
int verify_peer_chain(X509_STORE_CTX* store_ctx, void* arg) noexcept {
  SSL* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  // The caller is C code, so no exception may pass through it; one thrown by the conversions or
  // the verifier ends in the catch and counts as a refusal.
  try {
    const auto* verifier = static_cast<const PinVerifier*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
    if (verifier == nullptr || leaf == nullptr) {
      record_failure(ssl, "no server certificate");
      X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
    auto leaf_der = to_der(leaf);
    std::vector<std::string> intermediates;
    STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(store_ctx);
    for (int i = 0; presented != nullptr && i < sk_X509_num(presented); ++i) {
      X509* cert = sk_X509_value(presented, i);
      if (i == 0 && X509_cmp(cert, leaf) == 0) continue;  // the peer's chain starts with the leaf
      if (auto der = to_der(cert)) intermediates.push_back(std::move(*der));
    }
    if (!leaf_der) {
      record_failure(ssl, "unreadable server certificate");
      X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
    auto verdict =
        verifier->verify_server_cert(*leaf_der, intermediates, std::chrono::system_clock::now());
    if (verdict) {
      // The code set on the store context is what OpenSSL later reports as the verify result, so
      // it is set on both outcomes, beside the return value.
      X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
      return 1;
    }
    record_failure(ssl, std::move(verdict.error()));
  } catch (...) {
    record_failure(ssl, "server certificate check failed");
  }
  X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

std::string_view trim_scheme(std::string_view text) {
  for (std::string_view scheme : {"wss://", "https://", "ws://", "http://"}) {
    if (text.starts_with(scheme)) return text.substr(scheme.size());
  }
  return text;
}

std::expected<std::string, WorkerError> key_to_pkcs8_pem(EVP_PKEY* key) {
  // No cipher is passed below, so the section is labelled "PRIVATE KEY", the one label
  // read_pem_private_key looks for.
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(WorkerError::key_generation(
        "keypair: " + util::ossl::take_error("PKCS#8 encoding failed")));
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

// Decodes the sections with exactly this label, in text order. The dashes are part of the search,
// so "PRIVATE KEY" does not match "RSA PRIVATE KEY". A section whose base64 cannot be decoded is
// skipped, and one without an end line stops the search.
std::vector<std::string> pem_sections(std::string_view pem, std::string_view label) {
  const std::string begin = fmt::format("-----BEGIN {}-----", label);
  const std::string end = fmt::format("-----END {}-----", label);
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t b = pem.find(begin, pos);
    if (b == std::string_view::npos) break;
    const std::size_t body_start = b + begin.size();
    const std::size_t e = pem.find(end, body_start);
    if (e == std::string_view::npos) break;
    auto decoded = util::base64_decode(
        util::remove_unicode_whitespace(pem.substr(body_start, e - body_start)));
    if (decoded) out.push_back(std::move(*decoded));
    pos = e + end.size();
  }
  return out;
}

// Order matters to build_controller_tls_config, which takes the first certificate as the client's
// own and the rest as its chain.
std::vector<std::string> read_pem_certificates(std::string_view pem) {
  return pem_sections(pem, "CERTIFICATE");
}

std::optional<std::string> read_pem_private_key(std::string_view pem) {
  auto keys = pem_sections(pem, "PRIVATE KEY");
  if (keys.empty()) return std::nullopt;
  return std::move(keys.front());
}

std::optional<std::string> spki_pin_of_der(std::string_view der) {
  // A certificate that does not parse is an ordinary answer here, so the errors it leaves are
  // dropped again.
  ERR_set_mark();
  const bool parses = parse_der_certificate(der) != nullptr;
  ERR_pop_to_mark();
  if (!parses) return std::nullopt;
  auto spki = raw_spki(der);
  if (!spki) return std::nullopt;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(spki->data()), spki->size(), digest);
  return util::base64url_encode(
      std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::optional<std::string> spki_pin_of_pem(std::string_view pem) {
  auto certs = read_pem_certificates(pem);
  if (certs.empty()) return std::nullopt;
  return spki_pin_of_der(certs.front());
}

std::string PinVerifier::debug_string() const {
  return fmt::format("PinVerifier {{ pin: \"{}\", provider: CryptoProvider {{ {} default }} }}",
                     pin_, OpenSSL_version(OPENSSL_VERSION));
}

// Accepts when a presented certificate carries the pinned key and the leaf chains to that
// certificate at time now. A value means accepted; otherwise the error text says why. The pin
// picks the anchor first, then OpenSSL checks signatures, validity and purpose against that single
// anchor.
std::expected<void, std::string> PinVerifier::verify_server_cert(
    std::string_view end_entity_der, std::span<const std::string> intermediates_der,
    std::chrono::system_clock::time_point now) const {
  // Our own checks must leave this thread's OpenSSL error queue as they found
  // it: the TLS layer reports the queue's oldest entry for a failed handshake.
  ERR_set_mark();
  // Runs on every return path. Being declared first it is destroyed last, after the error text has
  // been built and the OpenSSL objects below are freed.
  struct PopMark {
    ~PopMark() { ERR_pop_to_mark(); }
  } pop_mark;

  std::optional<std::string_view> pinned;
  // A certificate without a readable key yields an empty optional, which never equals pin_. The
  // leaf is tried first, so a pinned leaf acts as its own anchor.
  if (spki_pin_of_der(end_entity_der) == pin_) {
    pinned = end_entity_der;
  } else {
    for (const std::string& der : intermediates_der) {
      if (spki_pin_of_der(der) == pin_) {
        pinned = der;
        break;
      }
    }
  }
  if (!pinned) return std::unexpected(std::string(kPinNotFound));

  // The store holds this one certificate and nothing else, so no other root can complete a chain.
  // Adding it takes a separate reference; anchor still releases its own.
  X509Ptr anchor = parse_der_certificate(*pinned);
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!anchor || !store || X509_STORE_add_cert(store.get(), anchor.get()) != 1) {
    return std::unexpected("invalid pinned CA: " +
                           peek_openssl_error("cannot be used as a trust anchor"));
  }
  X509Ptr leaf = parse_der_certificate(end_entity_der);
  if (!leaf) return std::unexpected("bad end-entity certificate: " + peek_openssl_error("DER"));
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  if (!untrusted) return std::unexpected(std::string("out of memory"));
  for (const std::string& der : intermediates_der) {
    if (der == *pinned) continue;
    if (X509Ptr cert = parse_der_certificate(der)) {
      // The stack owns the certificate only after a successful push, which returns the new count;
      // otherwise cert still frees it.
      if (sk_X509_push(untrusted.get(), cert.get()) > 0) cert.release();
    }
  }
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  // The "ssl_server" defaults make OpenSSL require that the certificates may be used for a TLS
  // server.
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()) != 1 ||
      X509_STORE_CTX_set_default(ctx.get(), "ssl_server") != 1) {
    return std::unexpected("certificate verification setup: " + peek_openssl_error("failed"));
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // The pinned certificate is the trust anchor even when it is not a root.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(now));
  if (X509_verify_cert(ctx.get()) == 1) return {};
  const int err = X509_STORE_CTX_get_error(ctx.get());
  return std::unexpected(std::string(X509_verify_cert_error_string(err)));
}

struct ControllerTlsConfig::Impl {
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_client};
};

ControllerTlsConfig::ControllerTlsConfig(std::unique_ptr<Impl> impl, std::string pin,
                                         bool has_client)
    : impl_(std::move(impl)), verifier_(std::move(pin)), has_client_identity_(has_client) {}

ControllerTlsConfig::~ControllerTlsConfig() = default;

boost::asio::ssl::context& ControllerTlsConfig::context() const { return impl_->context; }

// Sets up the context in steps: protocol range, verifier, then the optional client identity. An
// error return destroys impl and with it the context and whatever is attached. Without client, no
// certificate is installed for the controller to see.
std::expected<TlsConfig, WorkerError> build_controller_tls_config(
    std::string pin, std::optional<ClientIdentity> client) {
  std::unique_ptr<ControllerTlsConfig::Impl> impl;
  try {
    impl = std::make_unique<ControllerTlsConfig::Impl>();
  } catch (const std::exception& e) {
    return std::unexpected(WorkerError::tls(e.what()));
  }
  SSL_CTX* ctx = impl->context.native_handle();
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return std::unexpected(WorkerError::tls(util::ossl::take_error("cannot select TLS 1.2/1.3")));
  }
  if (verifier_index() < 0 || failure_index() < 0) {
    return std::unexpected(WorkerError::tls("cannot register the pin verifier"));
  }
  // Owned here only until the ex-data call succeeds; from then on free_verifier deletes it with
  // the context, also when a later step returns an error. pin is copied because the constructor
  // call at the end still needs it.
  auto* verifier = new PinVerifier(pin);
  if (SSL_CTX_set_ex_data(ctx, verifier_index(), verifier) != 1) {
    delete verifier;
    return std::unexpected(
        WorkerError::tls(util::ossl::take_error("cannot attach the pin verifier")));
  }
  // No certificate-authority store is loaded: the verifier is the only judge.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_peer_chain, verifier);

  const bool has_client = client.has_value();
  if (client) {
    if (client->cert_chain_der.empty()) {
      return std::unexpected(WorkerError::tls("client identity has no certificate"));
    }
    for (std::size_t i = 0; i < client->cert_chain_der.size(); ++i) {
      X509Ptr cert = parse_der_certificate(client->cert_chain_der[i]);
      if (!cert) {
        return std::unexpected(
            WorkerError::tls("client certificate: " + util::ossl::take_error("invalid DER")));
      }
      // The first certificate must be the one that belongs to the key. Both calls take their own
      // reference, so cert may be released at the end of each round.
      const int ok = i == 0 ? SSL_CTX_use_certificate(ctx, cert.get())
                            : static_cast<int>(SSL_CTX_add1_chain_cert(ctx, cert.get()));
      if (ok != 1) {
        return std::unexpected(
            WorkerError::tls("client certificate: " + util::ossl::take_error("rejected")));
      }
    }
    const auto* p = reinterpret_cast<const unsigned char*>(client->key_pkcs8_der.data());
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(client->key_pkcs8_der.size())));
    PkeyPtr key(p8 ? EVP_PKCS82PKEY(p8.get()) : nullptr);
    if (!key) {
      return std::unexpected(
          WorkerError::tls("client key: " + util::ossl::take_error("not a PKCS#8 private key")));
    }
    // The certificate is already installed at this point, so a key belonging to another one is
    // caught here instead of during a handshake.
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      return std::unexpected(WorkerError::tls(
          "client key: " + util::ossl::take_error("does not match the client certificate")));
    }
  }
  return std::shared_ptr<const ControllerTlsConfig>(
      new ControllerTlsConfig(std::move(impl), std::move(pin), has_client));
}

void set_server_name(ssl_st* ssl, std::string_view host) {
  // The server-name extension carries DNS names only, so an IP literal goes without it.
  if (ssl == nullptr || host.empty() || is_ip_literal(host)) return;
  const std::string name(host);
  SSL_set_tlsext_host_name(ssl, name.c_str());
}

// Gives the text that record_failure stored during the handshake, copied because the SSL object
// owns the original; none if no refusal was recorded.
std::optional<std::string> pin_failure(const ssl_st* ssl) {
  if (ssl == nullptr || failure_index() < 0) return std::nullopt;
  const auto* text = static_cast<const std::string*>(SSL_get_ex_data(ssl, failure_index()));
  if (text == nullptr) return std::nullopt;
  return *text;
}

std::string tls_error_text(const ssl_st* ssl, const std::error_code& ec) {
  std::string text = ec.message();
  if (auto failure = pin_failure(ssl)) text += ": " + *failure;
  return text;
}

std::expected<std::string, WorkerError> build_csr(evp_pkey_st* key) {
  ERR_clear_error();
  std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
  std::unique_ptr<X509_NAME, NameFree> name(X509_NAME_new());
  const auto* cn = reinterpret_cast<const unsigned char*>("gpu-velmora-worker");
  // Version 0 is how a version 1 request is encoded. The first -1 lets OpenSSL measure the name,
  // the second appends the entry. The key stays owned by the caller.
  if (!req || !name || key == nullptr || X509_REQ_set_version(req.get(), 0) != 1 ||
      X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8, cn, -1, -1, 0) != 1 ||
      X509_REQ_set_subject_name(req.get(), name.get()) != 1 ||
      X509_REQ_set_pubkey(req.get(), key) != 1) {
    return std::unexpected(WorkerError::key_generation(
        "csr params: " + util::ossl::take_error("cannot build request")));
  }
  // Returns the signature size on success, so zero or less is the failure case.
  if (X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
    return std::unexpected(
        WorkerError::key_generation("csr sign: " + util::ossl::take_error("signing failed")));
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1) {
    return std::unexpected(
        WorkerError::key_generation("csr sign: " + util::ossl::take_error("PEM encoding failed")));
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::expected<KeyPairPem, WorkerError> generate_key_pair() {
  ERR_clear_error();
  // The key size is read as a variadic argument, so it must be passed as exactly std::size_t.
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048)));
  if (!key) {
    return std::unexpected(WorkerError::key_generation(
        "keypair: " + util::ossl::take_error("RSA key generation failed")));
  }
  auto key_pem = key_to_pkcs8_pem(key.get());
  if (!key_pem) return std::unexpected(key_pem.error());
  auto csr = build_csr(key.get());
  if (!csr) return std::unexpected(csr.error());
  return KeyPairPem{std::move(*key_pem), std::move(*csr)};
}

std::expected<std::string, WorkerError> build_csr_for_key(std::string_view key_pem) {
  auto der = read_pem_private_key(key_pem);
  if (!der) {
    return std::unexpected(WorkerError::key_generation("load key: no PRIVATE KEY section"));
  }
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der->size())));
  PkeyPtr key(p8 ? EVP_PKCS82PKEY(p8.get()) : nullptr);
  if (!key) {
    return std::unexpected(
        WorkerError::key_generation("load key: " + util::ossl::take_error("not a PKCS#8 key")));
  }
  return build_csr(key.get());
}

// Reduces a controller URL to host and port. With h:9443/ws/worker, the path is cut at the first
// slash and the last colon splits off port 9443. Without a colon, port keeps the value
// ControllerEndpoint starts with.
std::expected<ControllerEndpoint, WorkerError> controller_endpoint_url(std::string_view url) {
  std::string_view rest = trim_scheme(util::trim_unicode(url));
  rest = rest.substr(0, rest.find('/'));
  ControllerEndpoint endpoint;
  if (const std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    auto port = core::parse_port(rest.substr(colon + 1));
    if (!port) return std::unexpected(WorkerError::config(fmt::format("bad port in {}", url)));
    endpoint.host = std::string(rest.substr(0, colon));
    endpoint.port = *port;
  } else {
    endpoint.host = std::string(rest);
  }
  if (endpoint.host.empty()) {
    return std::unexpected(WorkerError::config(fmt::format("no host in {}", url)));
  }
  return endpoint;
}

// Only checks; despite its name it changes nothing, and a caller goes on with its own text. Host
// and port are left to controller_endpoint_url.
std::expected<void, WorkerError> normalize_controller_url(std::string_view url) {
  constexpr std::string_view kExpected =
      "expected authority only (scheme://host:port; the worker adds /ws/worker itself)";
  std::string_view rest = trim_scheme(util::trim_unicode(url));
  // Looked at before the slash, so that h?x=/y is reported as a query and not as a path.
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return std::unexpected(WorkerError::config(
        fmt::format("controller URL {} carries a query/fragment — {}", url, kExpected)));
  }
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  std::string_view path = rest.substr(slash + 1);
  // A bare trailing slash and the exact worker path pass; "ws/worker/" with another slash does
  // not.
  if (path.empty() || path == "ws/worker") return {};
  return std::unexpected(WorkerError::config(
      fmt::format("controller URL {} carries a path (/{}) — {}", url, path, kExpected)));
}

}  // namespace velmora::link

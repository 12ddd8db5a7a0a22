/*
 * Serves certificates, checks client chains and picks the protocol for TLS handshakes, and reads
 * worker ids out of client certificates. Two builders turn PEM text into a certified key and a CA
 * store, and two reloading holders hand out whichever of these was put in last.
 * `GatewayTlsContext::build` attaches both holders to an SSL_CTX, and the callbacks find them
 * again through the connection's SSL_CTX, so a replacement reaches later handshakes without
 * rebuilding the context. The chain callback records its verdict in the store context, and
 * `peer_worker_identity` reads it after the handshake before it accepts an id from the
 * certificate.
 */
#include "gateway/serve/server_tls.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <array>
#include <utility>

#include <fmt/format.h>

#include "tls.hpp"
#include "util/openssl.hpp"
#include "util/text.hpp"

namespace velmora::gateway {
namespace {

using util::ossl::CtxFree;
using util::ossl::NamesFree;
using util::ossl::P8Free;
using util::ossl::parse_der_certificate;
using util::ossl::PkeyFree;
using util::ossl::PkeyPtr;
using util::ossl::StoreCtxFree;
using util::ossl::StoreFree;
using util::ossl::X509Free;
using util::ossl::X509Ptr;

using core::WorkerError;

// The stack only: its certificates belong to someone else.
struct ShallowStackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
using ShallowStack = std::unique_ptr<STACK_OF(X509), ShallowStackFree>;

// Decodes the DER in two steps, the PKCS#8 wrapper and then the key inside it, and lets through
// RSA, EC and Ed25519 only. Another type, such as Ed448, parses but is refused here, when the key
// is loaded, rather than in a handshake.
std::expected<PkeyPtr, std::string> parse_pkcs8_key(std::string_view der) {
  // d2i moves the pointer it is given past what it read, so it gets this local copy.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) return std::unexpected(util::ossl::take_error("server key does not parse"));
  PkeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (!key) return std::unexpected(util::ossl::take_error("server key does not parse"));
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_EC:
    case EVP_PKEY_ED25519:
      return key;
    default: {
      const char* type = EVP_PKEY_get0_type_name(key.get());
      return std::unexpected(
          fmt::format("unsupported server key type {}", type != nullptr ? type : "unknown"));
    }
  }
}

// Decodes %XX escapes; none when a "%" is not followed by two hex digits: an id that could be
// read more than one way is not trusted.
std::optional<std::string> percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // An escape needs two more characters: in "%41" `i` is 0 and 0 + 2 < 3, so it decodes to "A";
    // in "%4" 2 >= 2 ends the decoding.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex(text[i + 1]);
    const int lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::optional<std::string> worker_identity_of_cert(X509* cert) {
  int san_index = -1;
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    const ASN1_OBJECT* oid = X509_EXTENSION_get_object(X509_get_ext(cert, i));
    if (OBJ_obj2nid(oid) != NID_subject_alt_name) continue;
    if (san_index >= 0) return std::nullopt;  // which of two would be the real one is unknowable
    san_index = i;
  }
  if (san_index < 0) return std::nullopt;
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(
      static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(X509_get_ext(cert, san_index))));
  if (!names) {
    // The failed decoding leaves its reason on the thread's error queue, where a later OpenSSL
    // call on this thread could take it for its own.
    ERR_clear_error();
    return std::nullopt;
  }
  std::optional<std::string> identity;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type != GEN_URI) continue;
    const ASN1_IA5STRING* uri_text = name->d.uniformResourceIdentifier;
    // Pointer and length together, since an ASN.1 string may hold zero bytes that would cut a C
    // string short.
    const std::string_view uri(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri_text)),
                               static_cast<std::size_t>(ASN1_STRING_length(uri_text)));
    if (!uri.starts_with(kWorkerUriPrefix)) continue;
    const std::string_view rest = uri.substr(kWorkerUriPrefix.size());
    const std::size_t query = rest.find('?');
    if (query == std::string_view::npos) continue;
    // The "?" is searched for before decoding, so an escaped "%3F" stays part of the id instead of
    // ending it.
    std::optional<std::string> candidate = percent_decode(rest.substr(0, query));
    // These checks run on the decoded text: "a%2Fb" has no slash as written but becomes "a/b" and
    // is refused.
    if (!candidate || candidate->empty() || !util::is_utf8(*candidate) ||
        candidate->find_first_of("/\\") != std::string::npos) {
      return std::nullopt;
    }
    if (!identity) {
      identity = std::move(*candidate);
    } else if (*identity != *candidate) {
      return std::nullopt;
    }
  }
  return identity;
}

// What the callbacks of one SSL_CTX reach; owned by the SSL_CTX itself (ex_data), so connections
// still running after their GatewayTlsContext is gone keep the plug-ins they were built with.
struct Plugins {
  std::shared_ptr<ReloadingResolver> resolver;
  std::shared_ptr<ReloadingClientVerifier> verifier;
};

// OpenSSL calls this when an SSL_CTX is freed, also with a null pointer for a context that never
// had plug-ins set; deleting null does nothing.
void free_plugins(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<Plugins*>(ptr);
}

// Registers the ex_data slot once per process, on first use; the static's initialisation is
// thread-safe. A failed registration stays -1 for good, which is why callers test for a negative
// index.
int plugins_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_plugins);
  return index;
}

const Plugins* plugins_of(SSL* ssl) {
  if (ssl == nullptr || plugins_index() < 0) return nullptr;
  return static_cast<const Plugins*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), plugins_index()));
}

// Runs in each handshake and installs the key current at that moment. Returning 0 fails the
// handshake. No exception may leave through OpenSSL's C frames, so each one becomes a 0 too.
int select_certificate(SSL* ssl, void*) noexcept {
  try {
    const Plugins* plugins = plugins_of(ssl);
    if (plugins == nullptr) return 0;
    // This shared_ptr keeps the certificates and the key alive until the call below has taken its
    // references, even if `replace` runs meanwhile.
    const std::shared_ptr<const CertifiedKey> key = plugins->resolver->current();
    if (!key) return 0;
    ShallowStack chain(sk_X509_new_null());
    if (!chain) return 0;
    // Starts at 1 because the leaf is passed separately; with it in the stack too, the client
    // would be sent the leaf twice.
    for (std::size_t i = 1; i < key->chain().size(); ++i) {
      if (sk_X509_push(chain.get(), key->chain()[i]) <= 0) return 0;
    }
    // Takes its own references: the certified key may be replaced while this handshake runs.
    return SSL_use_cert_and_key(ssl, key->leaf(), key->key(), chain.get(), 1) == 1 ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// Stands in for OpenSSL's own chain check: 1 accepts the chain, 0 fails the handshake. The error
// set on the store context becomes the connection's verify result, so it must agree with the
// return value. Missing plug-ins, a missing leaf, a refused chain and an exception all fall
// through to the rejection at the end.
int verify_client_chain(X509_STORE_CTX* store_ctx, void*) noexcept {
  try {
    SSL* ssl = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const Plugins* plugins = plugins_of(ssl);
    X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
    if (plugins != nullptr && leaf != nullptr) {
      std::vector<X509*> intermediates;
      STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(store_ctx);
      for (int i = 0; presented != nullptr && i < sk_X509_num(presented); ++i) {
        X509* cert = sk_X509_value(presented, i);
        if (i == 0 && X509_cmp(cert, leaf) == 0) continue;  // the peer's chain starts with the leaf
        intermediates.push_back(cert);
      }
      if (plugins->verifier->verify(leaf, intermediates)) {
        X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
        return 1;
      }
    }
  } catch (...) {
  }
  X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// Walks the client's list, in which each name follows a byte holding its length. For "h2" and
// "http/1.1" (12 bytes) the first entry has length 2 and moves `at` to 3; there the length is 8,
// and 12 - 3 - 1 = 8 bytes remain, so the name fits and matches. `*out` points into the client's
// list, not at a copy.
int select_alpn(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
                unsigned int in_len, void*) noexcept {
  static constexpr std::string_view kHttp11 = "http/1.1";
  unsigned int at = 0;
  while (at < in_len) {
    const unsigned int len = in[at];
    // An empty name or one running past the end makes the list malformed. The subtraction cannot
    // wrap, since `at` is below `in_len` here.
    if (len == 0 || len > in_len - at - 1) break;
    const std::string_view offered(reinterpret_cast<const char*>(in + at + 1), len);
    if (offered == kHttp11) {
      *out = in + at + 1;
      *out_len = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    at += 1 + len;
  }
  // A client that asks for protocols must get one it named; there is only this one to give.
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

CertifiedKey::CertifiedKey(std::vector<x509_st*> chain, evp_pkey_st* key)
    : chain_(std::move(chain)), key_(key) {}

// Gives up one reference to each object. Connections that installed this key hold their own, so
// they outlive it.
CertifiedKey::~CertifiedKey() {
  for (X509* cert : chain_) X509_free(cert);
  EVP_PKEY_free(key_);
}

// The certificates are read before the key, so when both are bad the certificate's error is
// reported. The order of the blocks matters: the first one is taken as the leaf and must match the
// key.
std::expected<std::shared_ptr<const CertifiedKey>, WorkerError> build_server_certified_key(
    std::string_view cert_pem, std::string_view key_pem) {
  const std::vector<std::string> ders = link::read_pem_certificates(cert_pem);
  if (ders.empty()) return std::unexpected(WorkerError::tls("no server cert in PEM"));
  std::vector<X509Ptr> chain;
  for (const std::string& der : ders) {
    X509Ptr cert = parse_der_certificate(der);
    if (!cert) {
      return std::unexpected(
          WorkerError::tls(util::ossl::take_error("server cert does not parse")));
    }
    chain.push_back(std::move(cert));
  }
  const std::optional<std::string> key_der = link::read_pem_private_key(key_pem);
  if (!key_der) return std::unexpected(WorkerError::tls("server key not PKCS#8"));
  std::expected<PkeyPtr, std::string> key = parse_pkcs8_key(*key_der);
  if (!key) return std::unexpected(WorkerError::tls(std::move(key.error())));
  if (X509_check_private_key(chain.front().get(), key->get()) != 1) {
    ERR_clear_error();
    return std::unexpected(WorkerError::tls("server key does not match the certificate"));
  }
  std::vector<X509*> owned;
  // With the space reserved, no push_back can throw between a certificate's release and its place
  // in `owned`.
  owned.reserve(chain.size());
  for (X509Ptr& cert : chain) owned.push_back(cert.release());
  return std::make_shared<const CertifiedKey>(std::move(owned), key->release());
}

ReloadingResolver::ReloadingResolver(std::shared_ptr<const CertifiedKey> initial)
    : current_(std::move(initial)) {}

void ReloadingResolver::replace(std::shared_ptr<const CertifiedKey> key) {
  current_.store(std::move(key));
}

std::string ReloadingResolver::debug_string() const { return "ReloadingResolver { .. }"; }

WorkerCaVerifier::WorkerCaVerifier(x509_store_st* store) : store_(store) {}

WorkerCaVerifier::~WorkerCaVerifier() { X509_STORE_free(store_); }

// Uses a fresh store context per call, so concurrent checks share nothing but the store. The stack
// borrows the caller's certificates. The client purpose refuses a leaf whose extended key usage
// allows server authentication alone.
std::expected<void, std::string> WorkerCaVerifier::verify(
    x509_st* leaf, std::span<x509_st* const> intermediates) const {
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  ShallowStack untrusted(sk_X509_new_null());
  if (!ctx || !untrusted) {
    ERR_clear_error();
    return std::unexpected("out of memory");
  }
  for (X509* cert : intermediates) {
    if (sk_X509_push(untrusted.get(), cert) <= 0) {
      ERR_clear_error();
      return std::unexpected("out of memory");
    }
  }
  if (X509_STORE_CTX_init(ctx.get(), store_, leaf, untrusted.get()) != 1 ||
      X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT) != 1) {
    return std::unexpected(util::ossl::take_error("client chain check could not start"));
  }
  const int verdict = X509_verify_cert(ctx.get());
  // The reason returned below is kept in the store context, not on the error queue, so clearing
  // the queue does not lose it.
  ERR_clear_error();
  if (verdict == 1) return {};
  return std::unexpected(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
}

std::expected<std::shared_ptr<const WorkerCaVerifier>, WorkerError> build_worker_ca_verifier(
    std::string_view ca_pem) {
  const std::vector<std::string> ders = link::read_pem_certificates(ca_pem);
  if (ders.empty()) return std::unexpected(WorkerError::tls("no worker CA cert in PEM"));
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) {
    return std::unexpected(
        WorkerError::tls("client verifier: " + util::ossl::take_error("no store")));
  }
  // Every certificate of the file is a trust anchor, as a root store would hold it: a worker CA
  // that is itself signed by another (not in the file) must still vouch for its clients.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  // One bad certificate fails the whole build, and the partly filled store is freed. The store
  // takes its own reference on adding, so `cert` can be released at the end of each round.
  for (const std::string& der : ders) {
    X509Ptr cert = parse_der_certificate(der);
    if (!cert || X509_STORE_add_cert(store.get(), cert.get()) != 1) {
      return std::unexpected(
          WorkerError::tls("invalid worker CA: " + util::ossl::take_error("certificate refused")));
    }
  }
  return std::make_shared<const WorkerCaVerifier>(store.release());
}

ReloadingClientVerifier::ReloadingClientVerifier(std::shared_ptr<const WorkerCaVerifier> initial)
    : current_(std::move(initial)) {}

std::expected<void, std::string> ReloadingClientVerifier::verify(
    x509_st* leaf, std::span<x509_st* const> intermediates) const {
  // The lock is held through the whole chain check, so `replace` waits for running checks, and
  // once it returns no check made here uses the previous store.
  std::shared_lock lock(mu_);
  if (!current_) return std::unexpected("no worker CA");
  return current_->verify(leaf, intermediates);
}

void ReloadingClientVerifier::replace(std::shared_ptr<const WorkerCaVerifier> verifier) {
  std::unique_lock lock(mu_);
  current_ = std::move(verifier);
}

std::string ReloadingClientVerifier::debug_string() const {
  return fmt::format(
      "ReloadingClientVerifier {{ provider: CryptoProvider {{ {} default }}, current: "
      "WorkerCaVerifier {{ .. }} }}",
      OpenSSL_version(OPENSSL_VERSION));
}

GatewayTlsContext::~GatewayTlsContext() { SSL_CTX_free(ctx_); }

std::expected<std::shared_ptr<GatewayTlsContext>, WorkerError> GatewayTlsContext::build(
    std::shared_ptr<ReloadingResolver> resolver,
    std::shared_ptr<ReloadingClientVerifier> verifier) {
  auto failed = [](std::string_view step) {
    return std::unexpected(WorkerError::tls(util::ossl::take_error(step)));
  };
  // The handshake callbacks use both pointers without a null check of their own, so neither may be
  // missing from here on.
  if (!resolver || !verifier) return std::unexpected(WorkerError::tls("missing TLS plug-in"));
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return failed("server context could not be made");
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    return failed("protocol versions refused");
  }
  // No resumption: a resumed session would bring back the identity of a chain verified against
  // a worker CA that may since have been replaced.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  // SSL_OP_NO_TICKET alone does not stop TLS 1.3 from issuing stateful tickets; a count of zero
  // does.
  if (SSL_CTX_set_num_tickets(ctx.get(), 0) != 1) return failed("session tickets refused");

  // Copies both pointers, since the same plug-ins are also moved into the returned object below.
  // Until the SSL_CTX has accepted the struct, the unique_ptr frees it on failure.
  auto plugins = std::make_unique<Plugins>(Plugins{resolver, verifier});
  if (plugins_index() < 0 || SSL_CTX_set_ex_data(ctx.get(), plugins_index(), plugins.get()) != 1) {
    return failed("plug-ins could not be attached");
  }
  plugins.release();  // the SSL_CTX frees it

  SSL_CTX_set_cert_cb(ctx.get(), select_certificate, nullptr);
  // Asked for, never required: a client without a certificate is served without an identity.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Replaces the library's chain verification altogether, so the context's own certificate store
  // is not consulted.
  SSL_CTX_set_cert_verify_callback(ctx.get(), verify_client_chain, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx.get(), select_alpn, nullptr);

  // The constructor is private, out of reach of make_shared, hence the plain new.
  std::shared_ptr<GatewayTlsContext> built(new GatewayTlsContext());
  built->ctx_ = ctx.release();
  built->resolver_ = std::move(resolver);
  built->verifier_ = std::move(verifier);
  return built;
}

// Reads the id without checking any chain, so the result is what the certificate claims, unlike
// that of `peer_worker_identity`.
std::optional<std::string> worker_identity_of_der(std::string_view der) {
  X509Ptr cert = parse_der_certificate(der);
  if (!cert) {
    ERR_clear_error();
    return std::nullopt;
  }
  return worker_identity_of_cert(cert.get());
}

std::optional<std::string> peer_worker_identity(ssl_st* ssl) {
  if (ssl == nullptr) return std::nullopt;
  X509* peer = SSL_get0_peer_certificate(ssl);
  // Both tests are needed: without a client certificate the verify result is X509_V_OK as well.
  // `peer` is borrowed from the connection and must not be freed.
  if (peer == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) return std::nullopt;
  return worker_identity_of_cert(peer);
}

}  // namespace velmora::gateway

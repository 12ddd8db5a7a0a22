// The data gateway's TLS: its server certificate and the worker CA that vouches for client
// certificates, both replaceable while the listener runs, the server context built over them,
// and the peer worker identity a verified client certificate carries.
//
// A running listener's context never changes; what changes is what its two plug-ins hand out:
// the resolver (OpenSSL's certificate callback) gives every handshake the certified key current
// at that moment, and the client verifier checks a presented chain against the worker CA store
// current at that moment. Handshakes already done keep what they negotiated.
//
// Everything here is callable from any thread. OpenSSL objects live behind RAII owners.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "gateway/credentials.hpp"

struct ssl_st;
struct ssl_ctx_st;
struct x509_st;
struct x509_store_st;
struct evp_pkey_st;

namespace velmora::gateway {

inline constexpr std::string_view kWorkerUriPrefix = "vlmr://worker/";

// A certificate chain (leaf first) and the private key that signs for it. Immutable once built.
class CertifiedKey {
 public:
  CertifiedKey(std::vector<x509_st*> chain, evp_pkey_st* key);  // takes ownership
  ~CertifiedKey();
  CertifiedKey(const CertifiedKey&) = delete;
  CertifiedKey& operator=(const CertifiedKey&) = delete;

  x509_st* leaf() const { return chain_.front(); }
  const std::vector<x509_st*>& chain() const { return chain_; }
  evp_pkey_st* key() const { return key_; }

 private:
  std::vector<x509_st*> chain_;  // never empty
  evp_pkey_st* key_;
};

// Every CERTIFICATE block of `cert_pem` in order and the PKCS#8 PRIVATE KEY of `key_pem`. Errors
// (kind Tls, shown "tls: ..."): "no server cert in PEM", "server key not PKCS#8", the library's
// text for a certificate or key it refuses, and "server key does not match the certificate" when
// the key is not the leaf's: such a pair would fail every handshake.
std::expected<std::shared_ptr<const CertifiedKey>, core::WorkerError> build_server_certified_key(
    std::string_view cert_pem, std::string_view key_pem);

// The server certificate of every handshake: whatever was stored last, for any server name.
class ReloadingResolver {
 public:
  explicit ReloadingResolver(std::shared_ptr<const CertifiedKey> initial);
  std::shared_ptr<const CertifiedKey> current() const { return *current_.load(); }
  void replace(std::shared_ptr<const CertifiedKey> key);
  // "ReloadingResolver { .. }".
  std::string debug_string() const;

 private:
  SwapCell<std::shared_ptr<const CertifiedKey>> current_;
};

// A store of worker CA certificates that client chains are verified against. Immutable once built.
class WorkerCaVerifier {
 public:
  explicit WorkerCaVerifier(x509_store_st* store);  // takes ownership
  ~WorkerCaVerifier();
  WorkerCaVerifier(const WorkerCaVerifier&) = delete;
  WorkerCaVerifier& operator=(const WorkerCaVerifier&) = delete;

  // Verifies `leaf` with `intermediates` up to a CA of the store, for client authentication, at
  // the current time; the error is the library's reason.
  std::expected<void, std::string> verify(x509_st* leaf, std::span<x509_st* const> intermediates) const;

 private:
  x509_store_st* store_;
};

// Every CERTIFICATE block of `ca_pem` in one new store. Errors (kind Tls): "no worker CA cert in
// PEM", "invalid worker CA: " + the library's text for the first certificate refused.
std::expected<std::shared_ptr<const WorkerCaVerifier>, core::WorkerError> build_worker_ca_verifier(
    std::string_view ca_pem);

// The client-certificate check of every handshake: certificates are asked for, not required, no CA
// names are sent, and a presented chain must verify against the current worker CA or the
// handshake fails.
class ReloadingClientVerifier {
 public:
  explicit ReloadingClientVerifier(std::shared_ptr<const WorkerCaVerifier> initial);
  // Under the read lock.
  std::expected<void, std::string> verify(x509_st* leaf, std::span<x509_st* const> intermediates) const;
  // Under the write lock.
  void replace(std::shared_ptr<const WorkerCaVerifier> verifier);
  // "ReloadingClientVerifier { provider: .., current: .. }".
  std::string debug_string() const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const WorkerCaVerifier> current_;  // guarded by mu_
};

// The server context of one gateway start: TLS 1.3 and 1.2, the resolver as certificate callback,
// the verifier as the chain check, ALPN "http/1.1" only (a client that offers ALPN without it
// fails the handshake; one that offers none is served). Both plug-ins are kept alive by the
// context.
class GatewayTlsContext {
 public:
  ~GatewayTlsContext();
  GatewayTlsContext(const GatewayTlsContext&) = delete;
  GatewayTlsContext& operator=(const GatewayTlsContext&) = delete;

  ssl_ctx_st* native() const { return ctx_; }
  const std::shared_ptr<ReloadingResolver>& resolver() const { return resolver_; }
  const std::shared_ptr<ReloadingClientVerifier>& verifier() const { return verifier_; }

  // Errors (kind Tls): the library's text of a setting it refused.
  static std::expected<std::shared_ptr<GatewayTlsContext>, core::WorkerError> build(
      std::shared_ptr<ReloadingResolver> resolver, std::shared_ptr<ReloadingClientVerifier> verifier);

 private:
  GatewayTlsContext() = default;
  ssl_ctx_st* ctx_ = nullptr;
  std::shared_ptr<ReloadingResolver> resolver_;
  std::shared_ptr<ReloadingClientVerifier> verifier_;
};

// The worker id of a DER end-entity certificate: its one subjectAltName extension's URIs that
// begin with "vlmr://worker/" and carry a "?" after the id; each id percent-decoded, non-empty,
// valid UTF-8, without "/" or "\" (any other rejects the certificate), and all equal. Pure.
std::optional<std::string> worker_identity_of_der(std::string_view der);

// The worker id of the connection's client certificate, only when the client presented one and
// its chain verified in the handshake; none otherwise.
std::optional<std::string> peer_worker_identity(ssl_st* ssl);

}  // namespace velmora::gateway

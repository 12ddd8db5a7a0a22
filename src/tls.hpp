// Trust towards the controller: PEM handling, the SPKI pin, the pin verifier,
// the one TLS client context builder every controller connection uses
// (WebSocket and HTTPS alike), the worker's key pair and CSRs, and the
// parsing of configured controller URLs.
//
// A controller connection trusts exactly one thing: a pin, the unpadded
// base64url SHA-256 of a certificate's DER SubjectPublicKeyInfo (43
// characters, compared byte for byte). The server is accepted when one
// certificate of its chain has that pin and the end-entity certificate
// verifies up to that certificate as the only trust anchor. The host name is
// never compared and no system trust store is consulted.
//
// All functions are reentrant and may be called from any thread; none throws
// except std::bad_alloc. Key generation takes noticeable CPU time: run it on
// the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "error.hpp"

struct ssl_st;
struct evp_pkey_st;

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace velmora::link {

// The text a pin failure carries; the connection loop recognises a dead trust
// anchor by it, so it must appear verbatim in the resulting Tls error.
inline constexpr std::string_view kPinNotFound = "SPKI pin not found in server chain";
inline constexpr std::uint16_t kDefaultControllerPort = 8443;

// Decoded bodies of every well-formed section labelled `label` ("CERTIFICATE",
// "PRIVATE KEY", ...), in order. Whitespace (any Unicode White_Space) inside a
// body is ignored; a body that is not canonical padded Base64 is skipped; a
// begin marker without its end marker ends the scan. "RSA PRIVATE KEY" is not
// a "PRIVATE KEY" section.
std::vector<std::string> pem_sections(std::string_view pem, std::string_view label);
// DER of every "CERTIFICATE" section, in order.
std::vector<std::string> read_pem_certificates(std::string_view pem);
// DER of the first "PRIVATE KEY" (PKCS#8) section, or none.
std::optional<std::string> read_pem_private_key(std::string_view pem);
// The pin of a DER certificate; none when it does not parse as X.509.
std::optional<std::string> spki_pin_of_der(std::string_view der);
// The pin of the first "CERTIFICATE" section; none when there is none.
std::optional<std::string> spki_pin_of_pem(std::string_view pem);

// The server-certificate check of every controller connection. Immutable;
// share it freely between threads.
class PinVerifier {
 public:
  explicit PinVerifier(std::string pin) : pin_(std::move(pin)) {}

  const std::string& pin() const { return pin_; }
  // "PinVerifier { pin: \"...\", provider: ... }".
  std::string debug_string() const;

  // The chain is the end-entity certificate followed by the intermediates as
  // the server presented them (DER). The first certificate whose pin matches
  // becomes the only trust anchor; the end-entity certificate must chain to it
  // through the other intermediates, be valid at `now` and fit server
  // authentication. Errors: kPinNotFound, "invalid pinned CA: <reason>", or
  // the X.509 library's path error ("certificate has expired", ...).
  std::expected<void, std::string> verify_server_cert(
      std::string_view end_entity_der, std::span<const std::string> intermediates_der,
      std::chrono::system_clock::time_point now) const;

 private:
  std::string pin_;
};

// A client certificate chain (DER, end-entity first) and its PKCS#8 key (DER).
struct ClientIdentity {
  std::vector<std::string> cert_chain_der;
  std::string key_pkcs8_der;
};

// A built TLS client configuration: TLS 1.3 and 1.2 only, OpenSSL's default
// suites and groups, server verification by a PinVerifier, and the client
// certificate when one was given. Immutable once built; any number of
// connections on any threads may use it at the same time. Each SSL object made
// from context() keeps what the verifier needs alive by itself, so the config
// may be dropped while connections still run.
class ControllerTlsConfig {
 public:
  ~ControllerTlsConfig();
  ControllerTlsConfig(const ControllerTlsConfig&) = delete;
  ControllerTlsConfig& operator=(const ControllerTlsConfig&) = delete;

  // For constructing asio/Beast ssl streams; do not change its settings.
  boost::asio::ssl::context& context() const;
  const PinVerifier& verifier() const { return verifier_; }
  bool has_client_identity() const { return has_client_identity_; }

  struct Impl;

 private:
  friend std::expected<std::shared_ptr<const ControllerTlsConfig>, core::WorkerError>
  build_controller_tls_config(std::string pin, std::optional<ClientIdentity> client);
  ControllerTlsConfig(std::unique_ptr<Impl> impl, std::string pin, bool has_client);

  std::unique_ptr<Impl> impl_;
  PinVerifier verifier_;
  bool has_client_identity_;
};

using TlsConfig = std::shared_ptr<const ControllerTlsConfig>;

// Tls with the library's text when the key or certificate is unusable (also a
// key that does not match the certificate) or the versions cannot be set.
std::expected<TlsConfig, core::WorkerError> build_controller_tls_config(
    std::string pin, std::optional<ClientIdentity> client = std::nullopt);

// Sets the SNI name of a client connection made from a ControllerTlsConfig:
// DNS names only (IP literals, bracketed or not, are not sent). Call before
// the handshake. The name is never checked against the certificate.
void set_server_name(ssl_st* ssl, std::string_view host);

// Why the pin verifier refused the server of this connection (kPinNotFound,
// "invalid pinned CA: ...", or the path error), or none when it did not.
std::optional<std::string> pin_failure(const ssl_st* ssl);

// The text of a failed TLS operation on `ssl`: `ec`'s message followed by
// ": " and the pin verifier's reason when it refused the server. Callers put
// it into WorkerError::tls, so a pin failure's text holds kPinNotFound.
std::string tls_error_text(const ssl_st* ssl, const std::error_code& ec);

// A new RSA-2048 key as PKCS#8 PEM ("PRIVATE KEY") and its CSR as PEM
// ("CERTIFICATE REQUEST"). KeyGeneration "keypair: ...", "csr params: ...",
// "csr sign: ...".
struct KeyPairPem {
  std::string key_pem;
  std::string csr_pem;
};
std::expected<KeyPairPem, core::WorkerError> generate_key_pair();

// A CSR for `key`: one common name, no extensions, sha256WithRSAEncryption
// for RSA keys. The key is only read.
std::expected<std::string, core::WorkerError> build_csr(evp_pkey_st* key);
// The same for a PKCS#8 PEM key (renewal keeps the enrolled key);
// KeyGeneration "load key: ..." when it cannot be read.
std::expected<std::string, core::WorkerError> build_csr_for_key(std::string_view key_pem);

struct ControllerEndpoint {
  std::string host;
  std::uint16_t port = kDefaultControllerPort;

  bool operator==(const ControllerEndpoint&) const = default;
};

// Host and port of a configured controller URL ("wss://", "https://",
// "ws://", "http://" or no scheme; default port 8443; anything after the first
// "/" ignored; a bracketed IPv6 host keeps its brackets). Config
// "bad port in <url>" or "no host in <url>".
std::expected<ControllerEndpoint, core::WorkerError> controller_endpoint_url(std::string_view url);

// Accepts an authority with an optional scheme and optionally "/" or
// "/ws/worker" after it; Config errors for a query, fragment or other path.
std::expected<void, core::WorkerError> normalize_controller_url(std::string_view url);

}  // namespace velmora::link

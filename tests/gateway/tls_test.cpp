/*
 * Exercises the TLS side of the gateway from the bottom up: reading a worker id out of certificate
 * DER, building the server key and the worker CA verifier from PEM text, and finally complete
 * handshakes. Certificates come from the test PKI or are made on the spot. The handshake tests
 * share a fixture that joins a replaceable leaf and a replaceable worker CA in one context, and
 * they connect to it through handshake(), which plays both ends and returns what each end saw.
 */
#include "util/openssl.hpp"
#include "gateway/serve/server_tls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fakes/pki.hpp"

namespace velmora::gateway {
namespace {

using util::ossl::BioFree;
using util::ossl::BioPtr;
using util::ossl::PkeyFree;
using util::ossl::PkeyPtr;
using util::ossl::SessionFree;
using util::ossl::X509Free;
using util::ossl::X509Ptr;

using testing::CertSpec;
using testing::TestCert;

using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

// Yields the first certificate in the text, or null if there is none. The BIO only refers to the
// bytes of `pem`, which therefore have to stay alive until the parse is done.
X509Ptr tls_parse_pem_cert(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Reads PKCS#8 as well as the older key-specific PEM forms, which lets traditional_pem() start
// from one and write the other. Keys must be unencrypted, since no password callback is given.
PkeyPtr parse_pem_key(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::string tls_der_of(X509* cert) {
  // A null start pointer makes i2d_X509 allocate the buffer, which then belongs to the caller and
  // has to go back through OPENSSL_free after the copy. An encoding failure gives an empty string.
  unsigned char* out = nullptr;
  const int len = i2d_X509(cert, &out);
  if (len <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
  OPENSSL_free(out);
  return der;
}

const testing::TestPki& pki() { return testing::TestPki::shared(); }

// A worker CA of its own, with client certificates issued the way the controller issues them.
struct WorkerCa {
  // Every instance makes its CA under the same common name, so tests with a second WorkerCa cannot
  // pass merely because the issuer names differ.
  TestCert ca = testing::make_cert(CertSpec{.common_name = "worker ca", .is_ca = true}, nullptr);

  // An empty list gives a certificate that this CA vouches for but that carries no worker id.
  TestCert client(std::vector<std::string> uris) const {
    return testing::make_cert(
        CertSpec{.common_name = "worker", .uri_names = std::move(uris), .client_auth = true}, &ca);
  }
};

// The common name is a parameter so that a renewed leaf can be made with a different subject under
// the same issuer.
TestCert server_leaf(const TestCert& issuer, std::string cn = "data gateway") {
  return testing::make_cert(
      CertSpec{.common_name = std::move(cn), .dns_names = {"localhost"}, .server_auth = true},
      &issuer);
}

std::shared_ptr<const CertifiedKey> certified(const TestCert& leaf, const TestCert& issuer) {
  // The leaf has to come first, because the chain is kept in file order and the key belongs to the
  // leaf.
  auto built = build_server_certified_key(leaf.cert_pem + issuer.cert_pem, leaf.key_pem);
  // ASSERT cannot be used in a function that returns a value, so a failure is recorded here and
  // null is returned. The message is only evaluated when the check fails, so error() is not read
  // from a success.
  EXPECT_TRUE(built) << built.error().to_string();
  return built ? *built : nullptr;
}

// Takes one or more CA certificates as joined PEM text. As in certified(), a failure marks the
// test as failed and gives null.
std::shared_ptr<const WorkerCaVerifier> ca_verifier(const std::string& ca_pem) {
  auto built = build_worker_ca_verifier(ca_pem);
  EXPECT_TRUE(built) << built.error().to_string();
  return built ? *built : nullptr;
}

// ---- worker identity of a certificate

// `der` with the subjectAltName extension of `donor` appended, or with `raw` as the value of an
// added subjectAltName extension.
std::string with_extra_san(const std::string& der, const TestCert* donor, std::string_view raw) {
  // d2i_X509 advances the pointer it is given, hence a local copy.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (donor != nullptr) {
    X509Ptr other = tls_parse_pem_cert(donor->cert_pem);
    // X509_get_ext returns a pointer still owned by `other`; X509_add_ext stores a duplicate, so
    // `other` may be released afterwards. The last -1 appends the extension behind the existing
    // ones.
    X509_add_ext(
        cert.get(),
        X509_get_ext(other.get(), X509_get_ext_by_NID(other.get(), NID_subject_alt_name, -1)), -1);
  } else {
    // The bytes go in as the extension value without being parsed, which makes it possible to
    // build a name extension that cannot be read.
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
    // Creating the extension copies the value and adding it copies the extension, so both
    // originals are freed below.
    X509_EXTENSION* ext = X509_EXTENSION_create_by_NID(nullptr, NID_subject_alt_name, 0, value);
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(value);
  }
  // Signing is what makes the library encode the changed body rather than the one it parsed.
  PkeyPtr signer(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  // The throwaway key is not the issuer's, so the result would no longer verify against the CA.
  // That does not matter here: worker_identity_of_der is given the DER alone and no CA.
  X509_sign(cert.get(), signer.get(), EVP_sha256());
  return tls_der_of(cert.get());
}

TEST(WorkerIdentityOfDer, UrisOfTheSubjectAltName) {
  const WorkerCa ca;
  struct Case {
    std::vector<std::string> uris;
    std::optional<std::string> id;
  };
  // The id is compared after percent-decoding: "n%C3%A9" becomes the two bytes C3 A9 behind the n.
  // "a%2Fb" and "a%5cb" would decode to a slash and a backslash and are refused, like the plain
  // backslash. Two URIs with different ids give no identity, while the same id twice counts as
  // one.
  const std::vector<Case> cases = {
      {{"vlmr://worker/node-7?org=x"}, "node-7"},
      {{"vlmr://worker/node-7"}, std::nullopt},  // an id must be followed by a query
      {{"vlmr://worker/a?x", "vlmr://worker/b?x"}, std::nullopt},
      {{"vlmr://worker/node-7?a", "vlmr://worker/node-7?b"}, "node-7"},
      {{"vlmr://worker/a%2Fb?x"}, std::nullopt},
      {{"vlmr://worker/a%5cb?x"}, std::nullopt},
      {{"vlmr://worker/a\\b?x"}, std::nullopt},
      {{"vlmr://worker/?x"}, std::nullopt},
      {{"vlmr://worker/%FF?x"}, std::nullopt},  // decodes to a byte that is not UTF-8
      {{"vlmr://worker/n%C3%A9?x"}, "n\xC3\xA9"},
      {{"vlmr://worker/a%2?x"}, std::nullopt},  // malformed escapes are not guessed at
      {{"vlmr://worker/a%zz?x"}, std::nullopt},
      {{"vlmr://worker/node-7%"}, std::nullopt},
      {{"https://example.com/x?y", "vlmr://other/z?x", "vlmr://worker/node-7?org=x"}, "node-7"},
      {{"vlmr://worker/node-6", "vlmr://worker/node-7?x"}, "node-7"},       // skipped, not refused
      {{"vlmr://worker/node-7?x", "vlmr://worker/a%2Fb?x"}, std::nullopt},  // refused later
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    // back() must not be called on an empty vector, so the row without URIs gets a placeholder.
    const std::string label = c.uris.empty() ? "<no uri>" : c.uris.back();
    EXPECT_EQ(worker_identity_of_der(ca.client(c.uris).der), c.id) << label;
  }
}

TEST(WorkerIdentityOfDer, NeedsExactlyOneReadableSubjectAltName) {
  const WorkerCa ca;
  const TestCert named = ca.client({"vlmr://worker/node-7?x"});
  // The second certificate names the same id on purpose. Two equal URIs inside one extension are
  // accepted, so a refusal below can only come from the second extension.
  const TestCert same = ca.client({"vlmr://worker/node-7?x"});
  // Confirms that the unaltered certificate yields its id, so that the refusals that follow are
  // due to the alterations.
  ASSERT_EQ(worker_identity_of_der(named.der), "node-7");
  EXPECT_EQ(worker_identity_of_der(with_extra_san(named.der, &same, "")), std::nullopt);
  // The common name looks like a usable id, which shows that the subject is not consulted when the
  // extension is absent.
  const TestCert no_san = testing::make_cert(CertSpec{.common_name = "node-7"}, &ca.ca);
  EXPECT_EQ(worker_identity_of_der(with_extra_san(no_san.der, nullptr, "\x30\x05\x86\x03")),
            std::nullopt);
  EXPECT_EQ(worker_identity_of_der(no_san.der), std::nullopt);
  // Half of the encoding can no longer be parsed as a certificate; the answer is nullopt, as for
  // empty input.
  EXPECT_EQ(worker_identity_of_der(named.der.substr(0, named.der.size() / 2)), std::nullopt);
  EXPECT_EQ(worker_identity_of_der(""), std::nullopt);
}

// ---- server certified key and worker CA

std::string traditional_pem(const std::string& pkcs8_pem) {
  // Parses the key and writes it again in the form specific to its type, so the same key is
  // presented in another encoding.
  PkeyPtr key = parse_pem_key(pkcs8_pem);
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // The pointer leads into memory owned by the BIO, so the text is copied before the BIO goes
  // away.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// Wraps any base64 text in well-formed PEM markers, so a test can get past the search for a block
// and fail on its content.
std::string pem_block(std::string_view label, std::string_view body_base64) {
  return fmt::format("-----BEGIN {0}-----\n{1}\n-----END {0}-----\n", label, body_base64);
}

TEST(BuildServerCertifiedKey, RefusesWhatNoHandshakeCouldUse) {
  const TestCert& leaf = pki().leaf;
  struct Case {
    std::string name;
    std::string cert_pem;
    std::string key_pem;
    std::string error;  // a prefix of the shown text
  };
  // Each row spoils one input and mostly leaves the other good, so the message shows which check
  // refused it. The garbage rows only fix the "tls: " prefix.
  const std::vector<Case> cases = {
      {"no certificate", "", leaf.key_pem, "tls: no server cert in PEM"},
      {"key only", leaf.key_pem, leaf.key_pem, "tls: no server cert in PEM"},
      {"no key", leaf.cert_pem, "", "tls: server key not PKCS#8"},
      {"SEC1 key", leaf.cert_pem, traditional_pem(leaf.key_pem), "tls: server key not PKCS#8"},
      {"certificate of another key", leaf.cert_pem, pki().other_leaf.key_pem,
       "tls: server key does not match the certificate"},
      {"garbage certificate", pem_block("CERTIFICATE", "AAECAwQF"), leaf.key_pem, "tls: "},
      {"garbage key", leaf.cert_pem, pem_block("PRIVATE KEY", "AAECAwQF"), "tls: "},
  };
  for (const Case& c : cases) {
    auto built = build_server_certified_key(c.cert_pem, c.key_pem);
    // Stops the test here if the build succeeded, since error() may only be read from a failure.
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error().kind(), core::WorkerError::Kind::Tls) << c.name;
    EXPECT_TRUE(built.error().to_string().starts_with(c.error))
        << c.name << ": " << built.error().to_string();
  }
}

// A self-signed certificate for a new key of `type` ("RSA", "ED25519"), as PEM, and the key.
std::pair<std::string, std::string> self_signed(const char* type) {
  PkeyPtr key(std::string_view(type) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", 2048)
                                              : EVP_PKEY_Q_keygen(nullptr, nullptr, type));
  X509Ptr cert(X509_new());
  // X.509 versions count from zero, so 2 means version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Validity runs from an hour ago to an hour ahead, so the certificate is valid as soon as it is
  // made.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("gateway"), -1, -1, 0);
  // Issuer and subject are the same name and the key below signs its own certificate, which makes
  // it self-signed.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  X509_set_pubkey(cert.get(), key.get());
  // Ed25519 does its own hashing and signing fails if a digest is named, so null is passed for it;
  // RSA needs one.
  X509_sign(cert.get(), key.get(), std::string_view(type) == "RSA" ? EVP_sha256() : nullptr);
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cert_bio.get(), cert.get());
  // The key has to be written as PKCS#8, because build_server_certified_key refuses other key
  // encodings. No cipher is given, so it is not encrypted.
  PEM_write_bio_PKCS8PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  auto text = [](BIO* bio) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(len));
  };
  return {text(cert_bio.get()), text(key_bio.get())};
}

TEST(BuildServerCertifiedKey, TakesTheChainInFileOrderWithRsaEcdsaOrEd25519Keys) {
  auto built = build_server_certified_key(pki().chain_pem(pki().leaf, true), pki().leaf.key_pem);
  ASSERT_TRUE(built) << built.error().to_string();
  // The size is asserted first because the next lines index the chain: leaf at 0, intermediate at
  // 1, root at 2.
  ASSERT_EQ((*built)->chain().size(), 3u);
  EXPECT_EQ(tls_der_of((*built)->chain()[0]), pki().leaf.der);
  EXPECT_EQ(tls_der_of((*built)->chain()[1]), pki().intermediate.der);
  EXPECT_EQ(tls_der_of((*built)->chain()[2]), pki().root.der);
  for (const char* type : {"RSA", "ED25519"}) {
    const auto [cert_pem, key_pem] = self_signed(type);
    auto typed = build_server_certified_key(cert_pem, key_pem);
    EXPECT_TRUE(typed) << type << ": " << typed.error().to_string();
  }
}

TEST(BuildWorkerCaVerifier, NeedsACertificateTheStoreTakes) {
  struct Case {
    std::string pem;
    std::string error;
  };
  // In the last row a good root comes before the garbage block: one unusable certificate refuses
  // the whole bundle instead of being left out.
  const std::vector<Case> cases = {
      {"", "tls: no worker CA cert in PEM"},
      {pki().root.key_pem, "tls: no worker CA cert in PEM"},
      {pki().root.cert_pem + pem_block("CERTIFICATE", "AAECAwQF"), "tls: invalid worker CA: "},
  };
  for (const Case& c : cases) {
    auto built = build_worker_ca_verifier(c.pem);
    ASSERT_FALSE(built) << c.error;
    EXPECT_TRUE(built.error().to_string().starts_with(c.error)) << built.error().to_string();
  }
}

TEST(WorkerCaVerifier, VerifiesClientChainsUpToAnyCaOfTheStore) {
  const WorkerCa first;
  const WorkerCa second;
  // Both CAs go into one bundle, and each of the two clients below is issued by a different one.
  auto verifier = ca_verifier(first.ca.cert_pem + second.ca.cert_pem);
  ASSERT_TRUE(verifier);
  X509Ptr from_first = tls_parse_pem_cert(first.client({}).cert_pem);
  X509Ptr from_second = tls_parse_pem_cert(second.client({}).cert_pem);
  EXPECT_TRUE(verifier->verify(from_first.get(), {}));
  EXPECT_TRUE(verifier->verify(from_second.get(), {}));

  // Through an intermediate the client presents; a server-only certificate is refused.
  auto pki_verifier = ca_verifier(pki().root.cert_pem);
  X509Ptr intermediate = tls_parse_pem_cert(pki().intermediate.cert_pem);
  const TestCert via_intermediate = testing::make_cert(
      CertSpec{.common_name = "worker", .client_auth = true}, &pki().intermediate);
  X509Ptr client = tls_parse_pem_cert(via_intermediate.cert_pem);
  // The list borrows its pointers, so `intermediate` has to outlive the verify calls that receive
  // it.
  std::vector<X509*> presented = {intermediate.get()};
  EXPECT_TRUE(pki_verifier->verify(client.get(), presented));
  // Without the intermediate there is no path from the client certificate to the root, the only
  // anchor of this verifier.
  EXPECT_FALSE(pki_verifier->verify(client.get(), {}));
  X509Ptr server_only = tls_parse_pem_cert(pki().leaf.cert_pem);
  // The intermediate is supplied here too, so the chain is complete and the certificate's purpose
  // is what remains to refuse it.
  EXPECT_FALSE(pki_verifier->verify(server_only.get(), presented));

  // A worker CA that is not self-signed is an anchor of its own.
  auto intermediate_verifier = ca_verifier(pki().intermediate.cert_pem);
  EXPECT_TRUE(intermediate_verifier->verify(client.get(), {}));

  // The temporary CA is gone after this statement; the parsed certificate stands on its own.
  X509Ptr foreign = tls_parse_pem_cert(WorkerCa().client({}).cert_pem);
  auto refused = verifier->verify(foreign.get(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unable to get local issuer certificate");
}

// ---- handshakes

struct TlsTestClient {
  // Borrowed, and needed only during the handshake. Null means that the client presents no
  // certificate.
  const TestCert* cert = nullptr;
  std::vector<std::string> alpn;
  // Used as both the lowest and the highest version, so the handshake cannot settle on another
  // one.
  int version = TLS1_3_VERSION;
  SSL_SESSION* session = nullptr;  // offered for resumption
};

struct Outcome {
  // This is the server's view. A TLS 1.3 client can finish its side before the server rejects its
  // certificate, so the fields the client fills in may be set even when this is false.
  bool accepted = false;  // the server completed the handshake
  std::optional<std::string> identity;
  std::string served_leaf;  // DER, as the client saw it
  std::string alpn;
  bool resumed = false;
  SessionPtr session;
};

// One handshake over a socket pair: the server on a thread of its own, the client here. The
// server sends one byte after its handshake, so a TLS 1.3 client also reads what follows it.
Outcome handshake(SSL_CTX* server, const TlsTestClient& client) {
  // Writing to a socket whose other end has gone would raise SIGPIPE and end the test process. The
  // static makes this happen once per process.
  static const bool sigpipe_ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  EXPECT_TRUE(sigpipe_ignored);
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Bounds each blocking read and write on both ends to five seconds, so a stuck handshake fails
  // instead of hanging the run.
  const timeval limit{5, 0};
  for (int fd : fds) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  Outcome outcome;
  // The thread writes only `accepted` and `identity` and the client code only the other fields, so
  // no lock is needed as long as nobody reads the outcome before the join.
  std::thread server_side([&] {
    SSL* ssl = SSL_new(server);
    SSL_set_fd(ssl, fds[0]);
    outcome.accepted = SSL_accept(ssl) == 1;
    if (outcome.accepted) {
      outcome.identity = peer_worker_identity(ssl);
      SSL_write(ssl, "k", 1);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    // OpenSSL keeps an error queue per thread, so this one is emptied here and the client's at the
    // end. The shutdown that follows wakes a client still waiting for data, while the descriptor
    // stays open until both sides are done.
    ERR_clear_error();
    ::shutdown(fds[0], SHUT_RDWR);
  });

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, client.version);
  SSL_CTX_set_max_proto_version(ctx, client.version);
  // The client accepts any server certificate; the tests compare the served leaf themselves.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (client.cert != nullptr) {
    X509Ptr cert = tls_parse_pem_cert(client.cert->cert_pem);
    PkeyPtr key = parse_pem_key(client.cert->key_pem);
    // The context takes its own references, so the local certificate and key may be released at
    // the end of this block.
    EXPECT_EQ(SSL_CTX_use_certificate(ctx, cert.get()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx, key.get()), 1);
  }
  if (!client.alpn.empty()) {
    std::string wire;
    for (const std::string& protocol : client.alpn) {
      // Each name is preceded by its length in one byte: "h2" and "http/1.1" give 2, h2, 8,
      // http/1.1, which is 12 bytes in all.
      wire += static_cast<char>(protocol.size());
      wire += protocol;
    }
    // Unlike the calls above, this one returns 0 on success.
    EXPECT_EQ(SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                      static_cast<unsigned int>(wire.size())),
              0);
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fds[1]);
  // The session has to be set before connecting, since it is offered in the client's first
  // message.
  if (client.session != nullptr) SSL_set_session(ssl, client.session);
  if (SSL_connect(ssl) == 1) {
    if (X509* leaf = SSL_get0_peer_certificate(ssl)) outcome.served_leaf = tls_der_of(leaf);
    const unsigned char* selected = nullptr;
    unsigned int selected_len = 0;
    SSL_get0_alpn_selected(ssl, &selected, &selected_len);
    // If no protocol was agreed, the length is 0 and the string stays empty.
    outcome.alpn.assign(reinterpret_cast<const char*>(selected), selected_len);
    outcome.resumed = SSL_session_reused(ssl) == 1;
    // In TLS 1.3 the session ticket arrives after the handshake and is processed during a read.
    // Without the read, the session taken below could not be resumed.
    char byte;
    (void)SSL_read(ssl, &byte, 1);
    SSL_shutdown(ssl);  // a session is only kept for resumption after an orderly end
    // Takes a reference of its own, so the session outlives the connection and can be offered in a
    // later handshake.
    outcome.session.reset(SSL_get1_session(ssl));
  }
  // The join comes before the descriptors are closed, because the server thread may still be using
  // its end, and before the outcome is returned.
  server_side.join();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  ::close(fds[0]);
  ::close(fds[1]);
  return outcome;
}

class GatewayTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The context is built on the same resolver and verifier objects the fixture keeps, so a later
    // replace() on them reaches it without a rebuild.
    auto built = GatewayTlsContext::build(resolver_, verifier_);
    ASSERT_TRUE(built) << built.error().to_string();
    context_ = *built;
  }

  // Members are initialised in the order they are declared: `leaf_` has to stand before
  // `resolver_` and `workers_` before `verifier_`, whose initialisers read them.
  WorkerCa workers_;
  TestCert leaf_ = server_leaf(pki().intermediate);
  std::shared_ptr<ReloadingResolver> resolver_ =
      std::make_shared<ReloadingResolver>(certified(leaf_, pki().intermediate));
  std::shared_ptr<ReloadingClientVerifier> verifier_ =
      std::make_shared<ReloadingClientVerifier>(ca_verifier(workers_.ca.cert_pem));
  std::shared_ptr<GatewayTlsContext> context_;
};

TEST_F(GatewayTlsTest, ClientCertificatesAreOptionalButMustComeFromTheWorkerCa) {
  const TestCert worker = workers_.client({"vlmr://worker/node-7?org=x"});
  const TestCert nameless = workers_.client({});
  // It carries the same valid id as the worker's certificate, so only the issuing CA can account
  // for the refusal.
  const TestCert foreign = WorkerCa().client({"vlmr://worker/node-7?org=x"});
  struct Case {
    const char* name;
    const TestCert* cert;
    bool accepted;
    std::optional<std::string> identity;
  };
  const std::vector<Case> cases = {
      {"no certificate", nullptr, true, std::nullopt},
      {"worker certificate", &worker, true, "node-7"},
      {"worker certificate without id", &nameless, true, std::nullopt},
      {"foreign CA", &foreign, false, std::nullopt},
  };
  // The two versions exchange client certificates at different points of the handshake, so every
  // row runs under both.
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    for (const Case& c : cases) {
      const Outcome outcome =
          handshake(context_->native(), TlsTestClient{.cert = c.cert, .version = version});
      EXPECT_EQ(outcome.accepted, c.accepted) << c.name << " " << version;
      EXPECT_EQ(outcome.identity, c.identity) << c.name << " " << version;
      if (c.accepted) {
        EXPECT_EQ(outcome.served_leaf, leaf_.der) << c.name << " " << version;
      }
    }
  }
}

TEST_F(GatewayTlsTest, OnlyHttp11CanBeNegotiated) {
  struct Case {
    std::vector<std::string> offered;
    bool accepted;
    std::string selected;
  };
  // A client that offers no protocols is served without one, but a client whose list lacks
  // http/1.1 is turned away rather than served without an agreed protocol. In the third row the
  // server passes over h2, although the client lists it first.
  const std::vector<Case> cases = {
      {{}, true, ""},
      {{"http/1.1"}, true, "http/1.1"},
      {{"h2", "http/1.1"}, true, "http/1.1"},
      {{"h2"}, false, ""},
      {{"http/1.0", "spdy/3"}, false, ""},
  };
  for (const Case& c : cases) {
    const Outcome outcome = handshake(context_->native(), TlsTestClient{.alpn = c.offered});
    const std::string label = c.offered.empty() ? "<no ALPN>" : c.offered.front();
    EXPECT_EQ(outcome.accepted, c.accepted) << label;
    EXPECT_EQ(outcome.alpn, c.selected) << label;
  }
}

TEST_F(GatewayTlsTest, NewHandshakesSeeTheReplacedLeafAndCa) {
  const TestCert next_leaf = server_leaf(pki().intermediate, "data gateway renewed");
  resolver_->replace(certified(next_leaf, pki().intermediate));
  EXPECT_EQ(handshake(context_->native(), TlsTestClient{}).served_leaf, next_leaf.der);

  const WorkerCa next_ca;
  const TestCert old_worker = workers_.client({"vlmr://worker/node-7?x"});
  const TestCert new_worker = next_ca.client({"vlmr://worker/node-8?x"});
  // Shows that the new worker is refused before the swap, so its later acceptance is the effect of
  // replace().
  ASSERT_FALSE(handshake(context_->native(), TlsTestClient{.cert = &new_worker}).accepted);
  verifier_->replace(ca_verifier(next_ca.ca.cert_pem));
  const Outcome accepted = handshake(context_->native(), TlsTestClient{.cert = &new_worker});
  EXPECT_TRUE(accepted.accepted);
  EXPECT_EQ(accepted.identity, "node-8");
  // The new CA takes the place of the old one and is not added to it, so workers of the old CA are
  // locked out from the next handshake on.
  EXPECT_FALSE(handshake(context_->native(), TlsTestClient{.cert = &old_worker}).accepted);
}

TEST_F(GatewayTlsTest, ClientsOfferingOldSessionsAreVerifiedByTheCurrentCa) {
  const TestCert worker = workers_.client({"vlmr://worker/node-7?x"});
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    // The previous round ended with a foreign CA in place, so the workers' own CA is restored
    // before each version.
    verifier_->replace(ca_verifier(workers_.ca.cert_pem));
    Outcome first =
        handshake(context_->native(), TlsTestClient{.cert = &worker, .version = version});
    ASSERT_TRUE(first.accepted) << version;
    ASSERT_TRUE(first.session) << version;
    // Borrows the session from `first`, which therefore has to live until the last handshake of
    // the round.
    const TlsTestClient returning{
        .cert = &worker, .version = version, .session = first.session.get()};
    const Outcome again = handshake(context_->native(), returning);
    // Whether the session was really resumed is left open; what counts is that the worker still
    // gets in under its id.
    EXPECT_TRUE(again.accepted) << version;
    EXPECT_EQ(again.identity, "node-7") << version;

    // Only the CA changes between the two attempts. A resumed handshake does not send the client
    // certificate again, so accepting the old session would carry over an identity that the
    // current CA never confirmed.
    verifier_->replace(ca_verifier(WorkerCa().ca.cert_pem));
    const Outcome after_rotation = handshake(context_->native(), returning);
    EXPECT_FALSE(after_rotation.resumed) << version;
    EXPECT_FALSE(after_rotation.accepted) << version;
    EXPECT_EQ(after_rotation.identity, std::nullopt) << version;
  }
}

TEST_F(GatewayTlsTest, ConnectionsOutliveTheirContextObject) {
  // What a connection still being set up holds: the SSL_CTX, not the object that built it.
  SSL_CTX* held = context_->native();
  // The extra reference keeps the SSL_CTX alive through the resets below and is given back after
  // the handshake.
  SSL_CTX_up_ref(held);
  // With all three owners gone, the handshake can only succeed if the SSL_CTX itself keeps alive
  // the leaf and the CA it works with.
  context_.reset();
  resolver_.reset();
  verifier_.reset();
  const TestCert worker = workers_.client({"vlmr://worker/node-7?x"});
  const Outcome outcome = handshake(held, TlsTestClient{.cert = &worker});
  SSL_CTX_free(held);
  EXPECT_TRUE(outcome.accepted);
  EXPECT_EQ(outcome.served_leaf, leaf_.der);
  EXPECT_EQ(outcome.identity, "node-7");
}

}  // namespace
}  // namespace velmora::gateway

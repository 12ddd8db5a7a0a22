#include "tls.hpp"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "fakes/pki.hpp"
#include "util/text.hpp"

namespace velmora::link {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using testing::CertSpec;
using testing::make_cert;
using testing::TestCert;
using testing::TestPki;

const TestPki& pki() { return TestPki::shared(); }

std::string pem_block(std::string_view label, std::string_view body) {
  return fmt::format("-----BEGIN {}-----\n{}\n-----END {}-----\n", label, body, label);
}

TEST(PemSections, DecodesWellFormedSectionsAndSkipsTheRest) {
  const std::string hello = util::base64_encode("hello");  // "aGVsbG8="
  const std::string world = util::base64_encode("world");
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"two sections with text around",
       "junk\n" + pem_block("CERTIFICATE", hello) + "between\n" + pem_block("CERTIFICATE", world),
       {"hello", "world"}},
      {"whitespace inside the body, Unicode spaces too",
       pem_block("CERTIFICATE", "aGV s\tb\r\n G8\u00a0=\u2003"),
       {"hello"}},
      {"invalid Base64 skipped, next still read",
       pem_block("CERTIFICATE", "aGVsbG8") + pem_block("CERTIFICATE", world),
       {"world"}},
      {"non-canonical padding skipped", pem_block("CERTIFICATE", "aGVsbG9="), {}},
      {"begin without end stops the scan",
       "-----BEGIN CERTIFICATE-----\n" + hello + "\n" + pem_block("PRIVATE KEY", world),
       {}},
      {"other labels ignored", pem_block("CERTIFICATE REQUEST", hello), {}},
      {"empty body decodes to nothing", pem_block("CERTIFICATE", ""), {""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pem_sections(c.text, "CERTIFICATE"), c.want) << c.name;
  }
}

TEST(PemSections, PrivateKeyIsOnlyPkcs8) {
  const std::string body = util::base64_encode("key-bytes");
  EXPECT_EQ(read_pem_private_key(pem_block("RSA PRIVATE KEY", body)), std::nullopt);
  EXPECT_EQ(read_pem_private_key(pem_block("EC PRIVATE KEY", body)), std::nullopt);
  EXPECT_EQ(read_pem_private_key(pem_block("RSA PRIVATE KEY", util::base64_encode("x")) +
                                 pem_block("PRIVATE KEY", body) +
                                 pem_block("PRIVATE KEY", util::base64_encode("second"))),
            "key-bytes");
}

// The pin computed independently of the code under test: OpenSSL re-encodes
// the public key, which for these certificates is the same DER.
std::string reference_pin(const TestCert& cert) {
  const auto* p = reinterpret_cast<const unsigned char*>(cert.der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.der.size()));
  unsigned char* spki = nullptr;
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &spki);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(spki, static_cast<std::size_t>(len), digest);
  OPENSSL_free(spki);
  X509_free(x);
  return util::base64url_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

TEST(SpkiPin, IsBase64UrlSha256OfTheSubjectPublicKeyInfo) {
  for (const TestCert* cert : {&pki().root, &pki().intermediate, &pki().leaf}) {
    auto pin = spki_pin_of_der(cert->der);
    ASSERT_TRUE(pin.has_value());
    EXPECT_EQ(pin->size(), 43u);
    EXPECT_EQ(*pin, reference_pin(*cert));
  }
  EXPECT_NE(*spki_pin_of_der(pki().root.der), *spki_pin_of_der(pki().intermediate.der));
  // The first certificate of a PEM chain counts.
  EXPECT_EQ(spki_pin_of_pem(pki().chain_pem(pki().leaf)), pki().leaf.pin);
  EXPECT_EQ(spki_pin_of_pem("no certificate here"), std::nullopt);
  EXPECT_EQ(spki_pin_of_der("not DER at all"), std::nullopt);
  EXPECT_EQ(spki_pin_of_der(pki().root.der.substr(0, pki().root.der.size() / 2)), std::nullopt);
}

std::string flip_case(std::string pin) {
  for (char& c : pin) {
    if (std::islower(static_cast<unsigned char>(c))) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      break;
    }
  }
  return pin;
}

TEST(PinVerifier, AcceptsOnlyChainsThatVerifyUpToThePinnedCertificate) {
  const TestPki& p = pki();
  const auto now = std::chrono::system_clock::now();
  // A server certificate that is its own issuer: pinning it is the whole trust.
  static const TestCert self_signed = make_cert(
      CertSpec{.common_name = "self", .ip_addresses = {"127.0.0.1"}, .server_auth = true}, nullptr);
  struct Case {
    const char* name;
    const TestCert* leaf;
    std::vector<std::string> intermediates;
    std::string pin;
    std::optional<std::string> error;  // substring; none means accepted
  };
  const std::vector<Case> cases = {
      {"pin on the intermediate", &p.leaf, {p.intermediate.der}, p.intermediate.pin, {}},
      {"pin on the root, root presented",
       &p.leaf,
       {p.intermediate.der, p.root.der},
       p.root.pin,
       {}},
      {"pin on a self-signed end-entity", &self_signed, {}, self_signed.pin, {}},
      // A CA certificate is not fit to serve TLS, even when it is the pinned one.
      {"CA certificate presented as end-entity",
       &p.other_root,
       {},
       p.other_root.pin,
       "unsuitable certificate purpose"},
      {"pin on the root, root not presented",
       &p.leaf,
       {p.intermediate.der},
       p.root.pin,
       std::string(kPinNotFound)},
      {"pin of another CA",
       &p.leaf,
       {p.intermediate.der},
       p.other_root.pin,
       std::string(kPinNotFound)},
      {"pin differing in letter case",
       &p.leaf,
       {p.intermediate.der},
       flip_case(p.intermediate.pin),
       std::string(kPinNotFound)},
      {"expired end-entity", &p.expired_leaf, {p.intermediate.der}, p.intermediate.pin, "expired"},
      {"end-entity signed by another key",
       &p.wrong_key_leaf,
       {p.intermediate.der},
       p.intermediate.pin,
       "signature"},
      {"pinned certificate present but not an issuer",
       &p.leaf,
       {p.other_root.der},
       p.other_root.pin,
       "unable to get local issuer"},
      {"leaf's real issuer missing",
       &p.leaf,
       {p.root.der},
       p.root.pin,
       "unable to get local issuer"},
  };
  for (const Case& c : cases) {
    PinVerifier verifier(c.pin);
    auto verdict = verifier.verify_server_cert(c.leaf->der, c.intermediates, now);
    if (!c.error) {
      EXPECT_TRUE(verdict.has_value()) << c.name << ": " << verdict.error();
    } else {
      ASSERT_FALSE(verdict.has_value()) << c.name;
      EXPECT_NE(verdict.error().find(*c.error), std::string::npos)
          << c.name << ": " << verdict.error();
    }
  }
}

TEST(PinVerifier, ChecksValidityAtTheGivenTime) {
  PinVerifier verifier(pki().intermediate.pin);
  const std::vector<std::string> chain = {pki().intermediate.der};
  const auto now = std::chrono::system_clock::now();
  EXPECT_TRUE(verifier.verify_server_cert(pki().leaf.der, chain, now).has_value());
  auto late = verifier.verify_server_cert(pki().leaf.der, chain, now + std::chrono::hours(24 * 60));
  ASSERT_FALSE(late.has_value());
  EXPECT_NE(late.error().find("expired"), std::string::npos) << late.error();
}

TEST(PinVerifier, DebugTextNamesTypeAndFields) {
  const std::string text = PinVerifier("abc").debug_string();
  EXPECT_TRUE(text.starts_with("PinVerifier {")) << text;
  EXPECT_NE(text.find("pin: \"abc\""), std::string::npos) << text;
  EXPECT_NE(text.find("provider:"), std::string::npos) << text;
}

// A TLS server on 127.0.0.1 that presents a fixed chain, answers "ok" after a
// successful handshake and optionally requires a client certificate.
class TlsServer {
 public:
  TlsServer(const std::string& chain_pem, const std::string& key_pem,
            std::optional<std::string> client_ca_pem = std::nullopt)
      : ctx_(ssl::context::tls_server),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    ctx_.use_certificate_chain(asio::buffer(chain_pem));
    ctx_.use_private_key(asio::buffer(key_pem), ssl::context::pem);
    if (client_ca_pem) {
      ctx_.add_certificate_authority(asio::buffer(*client_ca_pem));
      ctx_.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    }
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::optional<std::string> client_subject() const {
    std::lock_guard lock(mutex_);
    return client_subject_;
  }

 private:
  void serve() {
    while (!stop_) {
      ssl::stream<tcp::socket> stream(io_, ctx_);
      boost::system::error_code ec;
      acceptor_.accept(stream.next_layer(), ec);
      if (ec || stop_) return;
      stream.handshake(ssl::stream_base::server, ec);
      if (ec) continue;
      if (X509* peer = SSL_get0_peer_certificate(stream.native_handle())) {
        char buf[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof buf);
        std::lock_guard lock(mutex_);
        client_subject_ = buf;
      }
      asio::write(stream, asio::buffer(std::string_view("ok\n")), ec);
      stream.shutdown(ec);
    }
  }

  asio::io_context io_;
  ssl::context ctx_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::optional<std::string> client_subject_;
  std::thread thread_;
};

struct Outcome {
  bool ok = false;
  std::string error;
};

Outcome handshake(const TlsConfig& config, std::uint16_t port, std::string_view server_name) {
  asio::io_context io;
  ssl::stream<tcp::socket> stream(io, config->context());
  boost::system::error_code ec;
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return {false, "connect: " + ec.message()};
  set_server_name(stream.native_handle(), server_name);
  stream.handshake(ssl::stream_base::client, ec);
  if (!ec) {
    std::string reply(3, '\0');
    asio::read(stream, asio::buffer(reply), ec);
    if (!ec && reply == "ok\n") return {true, {}};
  }
  return {false, tls_error_text(stream.native_handle(), ec)};
}

TEST(ControllerTls, PinnedHandshakes) {
  const TestPki& p = pki();
  struct Case {
    const char* name;
    const TestCert* server;
    std::string pin;
    std::string server_name;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"intermediate pin, unrelated host name",
       &p.leaf,
       p.intermediate.pin,
       "not-the-controller.example",
       {}},
      {"intermediate pin, IP literal", &p.leaf, p.intermediate.pin, "127.0.0.1", {}},
      {"wrong pin", &p.leaf, p.other_root.pin, "localhost", std::string(kPinNotFound)},
      {"expired leaf", &p.expired_leaf, p.intermediate.pin, "localhost", "expired"},
      {"leaf not signed by the pinned key", &p.wrong_key_leaf, p.intermediate.pin, "localhost",
       "signature"},
  };
  for (const Case& c : cases) {
    TlsServer server(p.chain_pem(*c.server), c.server->key_pem);
    auto config = build_controller_tls_config(c.pin);
    ASSERT_TRUE(config.has_value()) << config.error().to_string();
    EXPECT_FALSE((*config)->has_client_identity());
    Outcome outcome = handshake(*config, server.port(), c.server_name);
    if (!c.error) {
      EXPECT_TRUE(outcome.ok) << c.name << ": " << outcome.error;
    } else {
      EXPECT_FALSE(outcome.ok) << c.name;
      EXPECT_NE(outcome.error.find(*c.error), std::string::npos) << c.name << ": " << outcome.error;
      EXPECT_NE(core::WorkerError::tls(outcome.error).to_string().find("tls: "), std::string::npos);
    }
  }
}

TEST(ControllerTls, OneConfigServesConcurrentConnections) {
  TlsServer server(pki().chain_pem(pki().leaf), pki().leaf.key_pem);
  auto config = build_controller_tls_config(pki().intermediate.pin);
  ASSERT_TRUE(config.has_value());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { ok += handshake(*config, server.port(), "localhost").ok ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
}

TEST(ControllerTls, PresentsTheClientCertificateChain) {
  const TestPki& p = pki();
  auto pair = generate_key_pair();
  ASSERT_TRUE(pair.has_value()) << pair.error().to_string();
  auto issued = testing::issue_from_csr(p.intermediate, pair->csr_pem,
                                        testing::valid_for(std::chrono::hours(1)), "worker-7");
  ASSERT_TRUE(issued.has_value()) << issued.error();
  ClientIdentity identity;
  identity.cert_chain_der = read_pem_certificates(*issued + p.intermediate.cert_pem);
  identity.key_pkcs8_der = *read_pem_private_key(pair->key_pem);
  ASSERT_EQ(identity.cert_chain_der.size(), 2u);

  TlsServer server(p.chain_pem(p.leaf), p.leaf.key_pem, p.root.cert_pem);
  auto config = build_controller_tls_config(p.intermediate.pin, identity);
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  EXPECT_TRUE((*config)->has_client_identity());
  Outcome outcome = handshake(*config, server.port(), "localhost");
  EXPECT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(server.client_subject(), "worker-7");
}

TEST(ControllerTls, RefusesUnusableClientIdentities) {
  const TestPki& p = pki();
  struct Case {
    const char* name;
    ClientIdentity identity;
  };
  const std::vector<Case> cases = {
      {"key of another certificate", {{p.leaf.der}, *read_pem_private_key(p.intermediate.key_pem)}},
      {"key that is not PKCS#8", {{p.leaf.der}, "garbage"}},
      {"certificate that is not DER", {{"garbage"}, *read_pem_private_key(p.leaf.key_pem)}},
      {"no certificate", {{}, *read_pem_private_key(p.leaf.key_pem)}},
  };
  for (const Case& c : cases) {
    auto config = build_controller_tls_config(p.intermediate.pin, c.identity);
    ASSERT_FALSE(config.has_value()) << c.name;
    EXPECT_EQ(config.error().kind(), core::WorkerError::Kind::Tls) << c.name;
  }
}

struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};

std::unique_ptr<X509_REQ, ReqFree> parse_csr(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return std::unique_ptr<X509_REQ, ReqFree>(req);
}

std::string public_key_der(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  const int len = i2d_PUBKEY(key, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
  OPENSSL_free(out);
  return der;
}

TEST(KeyPair, Rsa2048Pkcs8WithSha256Csr) {
  auto pair = generate_key_pair();
  ASSERT_TRUE(pair.has_value()) << pair.error().to_string();
  EXPECT_TRUE(pair->key_pem.starts_with("-----BEGIN PRIVATE KEY-----")) << pair->key_pem;
  EXPECT_TRUE(pair->csr_pem.starts_with("-----BEGIN CERTIFICATE REQUEST-----"));

  auto req = parse_csr(pair->csr_pem);
  ASSERT_TRUE(req);
  EVP_PKEY* key = X509_REQ_get0_pubkey(req.get());
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  EXPECT_EQ(X509_REQ_verify(req.get(), key), 1);
  EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_sha256WithRSAEncryption);
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
  EXPECT_EQ(sk_X509_EXTENSION_num(exts), 0);  // also 0 for a null stack
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);

  // Renewal asks for a certificate for the same key.
  auto again = build_csr_for_key(pair->key_pem);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  auto req2 = parse_csr(*again);
  ASSERT_TRUE(req2);
  EXPECT_EQ(public_key_der(X509_REQ_get0_pubkey(req2.get())), public_key_der(key));
}

TEST(KeyPair, CsrForKeyNeedsAPkcs8Key) {
  const std::string rsa_label = pem_block("RSA PRIVATE KEY", util::base64_encode("x"));
  for (const std::string& pem : {rsa_label, std::string("nothing"),
                                 pem_block("PRIVATE KEY", util::base64_encode("not a key"))}) {
    auto csr = build_csr_for_key(pem);
    ASSERT_FALSE(csr.has_value()) << pem;
    EXPECT_EQ(csr.error().kind(), core::WorkerError::Kind::KeyGeneration);
    EXPECT_TRUE(csr.error().text().starts_with("load key: ")) << csr.error().text();
  }
}

TEST(ControllerUrl, EndpointTable) {
  struct Case {
    std::string url;
    std::optional<ControllerEndpoint> want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"wss://ctl.example:9443", ControllerEndpoint{"ctl.example", 9443}, ""},
      {"https://ctl.example", ControllerEndpoint{"ctl.example", 8443}, ""},
      {"ws://10.0.0.5:80/ws/worker", ControllerEndpoint{"10.0.0.5", 80}, ""},
      {"http://h:+81", ControllerEndpoint{"h", 81}, ""},
      {"  ctl.example:0 \n", ControllerEndpoint{"ctl.example", 0}, ""},
      {"wss://[::1]:9443", ControllerEndpoint{"[::1]", 9443}, ""},
      {"WSS://ctl:1", std::nullopt, "bad port in WSS://ctl:1"},
      {"wss://ctl.example:65536", std::nullopt, "bad port in wss://ctl.example:65536"},
      {"wss://ctl.example:", std::nullopt, "bad port in wss://ctl.example:"},
      {"wss://:9443", std::nullopt, "no host in wss://:9443"},
      {"wss:///ws/worker", std::nullopt, "no host in wss:///ws/worker"},
  };
  for (const Case& c : cases) {
    auto got = controller_endpoint_url(c.url);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.url << ": " << got.error().to_string();
      EXPECT_EQ(*got, *c.want) << c.url;
    } else {
      ASSERT_FALSE(got.has_value()) << c.url;
      EXPECT_EQ(got.error().to_string(), "config: " + c.error);
    }
  }
}

TEST(ControllerUrl, NormalizeAcceptsOnlyAnAuthority) {
  const std::string tail =
      " — expected authority only (scheme://host:port; the worker adds /ws/worker itself)";
  struct Case {
    std::string url;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"wss://ctl:9443", ""},
      {"wss://ctl:9443/", ""},
      {"ctl:9443/ws/worker", ""},
      {"https://ctl", ""},
      {"wss://ctl:9443/api", "controller URL wss://ctl:9443/api carries a path (/api)" + tail},
      {"wss://ctl/ws/worker/",
       "controller URL wss://ctl/ws/worker/ carries a path (/ws/worker/)" + tail},
      {"wss://ctl:9443?x=1", "controller URL wss://ctl:9443?x=1 carries a query/fragment" + tail},
      {"wss://ctl/ws/worker#top",
       "controller URL wss://ctl/ws/worker#top carries a query/fragment" + tail},
  };
  for (const Case& c : cases) {
    auto got = normalize_controller_url(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.url << ": " << got.error().to_string();
    } else {
      ASSERT_FALSE(got.has_value()) << c.url;
      EXPECT_EQ(got.error().kind(), core::WorkerError::Kind::Config);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace velmora::link

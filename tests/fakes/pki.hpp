// A test PKI generated at test time with OpenSSL: a root CA, an intermediate
// CA, server certificates for 127.0.0.1 and "localhost" (valid, expired, and
// one that names the intermediate as issuer but is signed by another key), an
// unrelated root with its own server certificate, and issuing of client
// certificates from certificate signing requests.
//
// CA and server keys are EC P-256 (fast to make); requests may carry any key
// type OpenSSL reads. Generation failures are environmental and abort the
// process with a message. Everything is plain data: copy it, write it to a
// directory for a child program (the test controller) and read it back there.
// Thread-safe: shared() is generated once, the free functions are reentrant.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::testing {

struct TestCert {
  std::string cert_pem;  // this certificate only
  std::string key_pem;   // its private key, PKCS#8 PEM
  std::string der;       // the certificate, DER
  std::string pin;       // unpadded base64url SHA-256 of its SubjectPublicKeyInfo
};

struct Validity {
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;
};

// From an hour ago to `lifetime` from now.
Validity valid_for(std::chrono::seconds lifetime);

struct CertSpec {
  std::string common_name;
  bool is_ca = false;
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  std::vector<std::string> uri_names;  // subjectAltName URIs, e.g. "vlmr://worker/node-7?org=x"
  bool server_auth = false;
  bool client_auth = false;
  Validity validity = valid_for(std::chrono::hours(24));
};

// A new EC P-256 key and its certificate, signed by `issuer` (self-signed when
// null).
TestCert make_cert(const CertSpec& spec, const TestCert* issuer);

struct TestPki {
  TestCert root;
  TestCert intermediate;    // signed by root
  TestCert leaf;            // server certificate, signed by intermediate
  TestCert expired_leaf;    // same names, expired yesterday
  TestCert wrong_key_leaf;  // issuer name of intermediate, signature of another key
  TestCert other_root;      // unrelated self-signed CA
  TestCert other_leaf;      // server certificate signed by other_root

  static TestPki generate();
  // One PKI per process, generated on first use.
  static const TestPki& shared();

  // What a server presents: `server` followed by the intermediate (and the
  // root when asked). For other_leaf, other_root follows instead.
  std::string chain_pem(const TestCert& server, bool with_root = false) const;

  // Writes every certificate and key as "<name>.crt" / "<name>.key" into
  // `dir`; read_from gives back the same PKI. Names: root, intermediate, leaf,
  // expired_leaf, wrong_key_leaf, other_root, other_leaf.
  void write_to(const std::filesystem::path& dir) const;
  static std::optional<TestPki> read_from(const std::filesystem::path& dir);
};

// A client certificate for the public key of `csr_pem` (its signature is
// checked first), signed by `issuer`, with clientAuth usage and the given
// common name. Error: a text saying why the request was refused.
std::expected<std::string, std::string> issue_from_csr(const TestCert& issuer,
                                                       std::string_view csr_pem,
                                                       const Validity& validity,
                                                       std::string_view common_name = "worker");

}  // namespace velmora::testing

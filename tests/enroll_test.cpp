#include "enroll.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/test_controller.hpp"
#include "identity.hpp"
#include "support/test_support.hpp"
#include "tls.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace velmora::link {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::WorkerError;
using nlohmann::json;
using testing::TempDir;
using testing::TestController;
using EnrollKind = WorkerError::Kind;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// The DER SubjectPublicKeyInfo of a CSR's key, or of a PKCS#8 key.
std::string csr_public_key(const std::string& csr_pem, int* bits = nullptr) {
  BIO* bio = BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (req == nullptr) return {};
  EVP_PKEY* key = X509_REQ_get0_pubkey(req);
  if (bits) *bits = key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? EVP_PKEY_get_bits(key) : 0;
  unsigned char* out = nullptr;
  const int len = key ? i2d_PUBKEY(key, &out) : 0;
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(len > 0 ? len : 0));
  OPENSSL_free(out);
  X509_REQ_free(req);
  return der;
}

std::string key_public_key(const std::string& key_pem) {
  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return {};
  unsigned char* out = nullptr;
  const int len = i2d_PUBKEY(key, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(len > 0 ? len : 0));
  OPENSSL_free(out);
  EVP_PKEY_free(key);
  return der;
}

// The body of a PEM text without its markers: what must never reach a log line.
std::string pem_body_line(const std::string& pem) {
  const std::size_t first = pem.find('\n');
  return pem.substr(first + 1, 40);
}

std::vector<std::string> keys_of(const std::string& body) {
  std::vector<std::string> keys;
  const auto parsed = nlohmann::ordered_json::parse(body);
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  return keys;
}

// Every captured event, as the text formatter and the JSON formatter write it.
std::string everything_logged(const log::CaptureLogs& logs) {
  std::string all;
  for (const log::Event& e : logs.events()) {
    all += log::format_text(e, false);
    all += log::format_json(e);
  }
  return all;
}

TEST(EnrollmentToken, ParseTable) {
  const std::string part(43, 'A');
  const std::string pin = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ-_01234";
  struct Case {
    std::string token;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"vl_enroll_" + part + "_" + pin, ""},
      {"vl_enroll_" + std::string(43, '_') + "_" + std::string(43, '-'), ""},
      {"vl_enrol_" + part + "_" + pin, "missing vl_enroll_ prefix"},
      {"VL_ENROLL_" + part + "_" + pin, "missing vl_enroll_ prefix"},
      {" vl_enroll_" + part + "_" + pin, "missing vl_enroll_ prefix"},
      {"vl_enroll_" + part + "_" + pin + "\n", "wrong length"},
      {"vl_enroll_" + std::string(86, 'A'), "wrong length"},
      {"vl_enroll_" + part + "A" + pin, "missing separator"},
      {"vl_enroll_" + part + "_" + pin.substr(0, 42) + "+", "non-base64url content"},
      {"vl_enroll_" + std::string(42, 'A') + "=_" + pin, "non-base64url content"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_enrollment_token(c.token);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << c.token << ": " << parsed.error().to_string();
      EXPECT_EQ(parsed->pin, c.token.substr(c.token.size() - 43));
      EXPECT_EQ(parsed->secret, c.token.substr(10, 43));
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.token;
      EXPECT_EQ(parsed.error().to_string(), "enrollment token malformed: " + c.error) << c.token;
    }
  }
}

class Enrollment : public ::testing::Test {
 protected:
  EnrollOptions options() const {
    EnrollOptions o;
    o.identity_dir = tmp_ / "identity";
    o.machine_id_file = tmp_ / "machine-id";
    o.limits.connect = 5s;
    o.limits.overall = 10s;
    o.first_claim_delay = 10ms;
    o.max_claim_delay = 50ms;
    return o;
  }

  std::expected<void, WorkerError> enroll(std::string url, std::string token) {
    return runtime_.block_on(enroll_with_token(std::move(url), std::move(token), options()));
  }

  std::expected<void, WorkerError> enroll_lan(DiscoveredController discovered, EnrollOptions opts) {
    EnrollMetadata metadata{"node-7", "Rack 7", "2 GPU(s)"};
    return runtime_.block_on(
        run_lan_enrollment(std::move(discovered), "lab", std::move(metadata), std::move(opts)));
  }

  DiscoveredController discovered(EnrollmentMode mode = EnrollmentMode::kApproval) const {
    return DiscoveredController{.host = "127.0.0.1",
                                .spki_pin = controller_.ca_pin(),
                                .enrollment_expires_at = std::nullopt,
                                .mtls_port = controller_.port(),
                                .enrollment_mode = mode};
  }

  void script(const std::string& route, const json& steps) {
    controller_.set_script(json{{"routes", {{route, steps}}}});
  }

  // Nothing of an identity may be left after a failed enrollment (the installation id lives
  // elsewhere and may exist).
  void expect_no_identity() const {
    EXPECT_EQ(load_identity(tmp_ / "identity").error().kind(), EnrollKind::NotEnrolled);
    EXPECT_TRUE(names_in(tmp_ / "identity").empty());
  }

  TempDir tmp_;
  TestController controller_{tmp_ / "controller"};
  util::Runtime runtime_{2};
};

TEST_F(Enrollment, TokenEnrollmentPersistsTheIssuedIdentity) {
  log::CaptureLogs logs;
  const std::string token = controller_.token();
  auto done = enroll(controller_.url(), token);
  ASSERT_TRUE(done.has_value()) << done.error().to_string();

  const fs::path dir = tmp_ / "identity";
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "key.pem"), 0600u);
  EXPECT_EQ(mode_of(dir / "cert.pem"), 0600u);
  EXPECT_EQ(mode_of(dir / "identity.json"), 0600u);
  EXPECT_EQ(mode_of(dir / "ca.pem"), 0666u & ~current_umask());
  EXPECT_EQ(names_in(dir),
            (std::set<std::string>{"ca.pem", "cert.pem", "identity.json", "key.pem"}));

  auto identity = load_identity(dir);
  ASSERT_TRUE(identity.has_value()) << identity.error().to_string();
  EXPECT_EQ(identity->meta.controller_url,
            "wss://127.0.0.1:" + std::to_string(controller_.port()) + "/ws/worker");
  EXPECT_EQ(identity->meta.spki_pin, controller_.ca_pin());
  EXPECT_EQ(identity->meta.worker_id, "worker-1");
  EXPECT_EQ(identity->ca_pem, controller_.ca_pem());
  EXPECT_TRUE(identity->key_pem.starts_with("-----BEGIN PRIVATE KEY-----"));

  const auto requests = controller_.requests("/enroll");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["content_type"], "application/json");
  const std::string body = requests[0]["body"];
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"csr", "token", "installation_id"}));
  const json sent = json::parse(body);
  EXPECT_EQ(sent["token"], token);
  EXPECT_EQ(sent["installation_id"], testing::read_text(tmp_ / "machine-id").substr(0, 36));
  int bits = 0;
  const std::string csr = sent["csr"];
  EXPECT_TRUE(csr.starts_with("-----BEGIN CERTIFICATE REQUEST-----"));
  EXPECT_EQ(csr_public_key(csr, &bits), key_public_key(identity->key_pem));
  EXPECT_EQ(bits, 2048);

  const std::string logged = everything_logged(logs);
  EXPECT_EQ(logged.find(token.substr(10, 43)), std::string::npos);
  EXPECT_EQ(logged.find(pem_body_line(identity->key_pem)), std::string::npos);
  EXPECT_EQ(logged.find(pem_body_line(csr)), std::string::npos);
}

TEST_F(Enrollment, TokenEnrollmentFailuresLeaveNoIdentity) {
  const std::string root_pin = controller_.info()["root_pin"];
  const std::string root_pem = controller_.info()["root_pem"];
  struct Case {
    const char* name;
    json steps;  // for "/enroll"
    std::string token;
    std::string url;
    EnrollKind kind;
    std::string text;  // the whole display text, or
    std::string part;  // a part of it
    bool reaches_controller = true;
  };
  const std::string good = controller_.token();
  const std::string url = controller_.url();
  const std::vector<Case> cases = {
      {"malformed token", json::array(), "vl_enroll_short", url, EnrollKind::TokenMalformed,
       "enrollment token malformed: wrong length", "", false},
      {"bad controller port", json::array(), good, "wss://127.0.0.1:70000", EnrollKind::Config,
       "config: bad port in wss://127.0.0.1:70000", "", false},
      {"HTTP error status", json::array({{{"status", 403}, {"body", "token revoked"}}}), good, url,
       EnrollKind::EnrollHttp, "enroll HTTP 403: token revoked", ""},
      {"no content", json::array({{{"status", 204}, {"body", ""}}}), good, url,
       EnrollKind::EnrollHttp, "enroll HTTP 204: ", ""},
      {"answer over 1 MiB", json::array({{{"body_bytes", 1024 * 1024 + 1}}}), good, url,
       EnrollKind::Io, "io: enrollment HTTPS response exceeds 1 MiB", ""},
      {"answer names another pin", json::array({{{"override", {{"spki_pin", root_pin}}}}}), good,
       url, EnrollKind::PinVerification,
       "pin verification failed: controller returned a different CA than the enrollment pin", ""},
      {"answer carries another CA", json::array({{{"override", {{"ca", root_pem}}}}}), good, url,
       EnrollKind::PinVerification,
       "pin verification failed: returned CA PEM does not hash to the enrollment pin", ""},
      {"answer without not_after", json::array({{{"omit", {"not_after"}}}}), good, url,
       EnrollKind::IdentityStore, "", "identity store: enroll response: missing field `not_after`"},
      {"server chain without the pinned key", json::array(), TestController::token_for(root_pin),
       url, EnrollKind::Tls, "", std::string(kPinNotFound), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script("/enroll", c.steps);
    const std::size_t before = controller_.requests("/enroll").size();
    auto result = enroll(c.url, c.token);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind) << result.error().to_string();
    if (!c.text.empty()) {
      EXPECT_EQ(result.error().to_string(), c.text);
    }
    if (!c.part.empty()) {
      EXPECT_NE(result.error().to_string().find(c.part), std::string::npos)
          << result.error().to_string();
    }
    EXPECT_EQ(controller_.requests("/enroll").size() - before, c.reaches_controller ? 1u : 0u);
    expect_no_identity();
  }
}

TEST_F(Enrollment, TokenEnrollmentAccepts201) {
  script("/enroll", json::array({{{"issue", true}, {"status", 201}}}));
  auto done = enroll(controller_.url(), controller_.token());
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_TRUE(load_identity(tmp_ / "identity").has_value());
}

// The head estimate is 17 + reason + each header's name and value + 4; together with the body it
// may fill 1 MiB exactly.
TEST_F(Enrollment, AnswerLimitCountsTheHeadEstimate) {
  const std::string filler(2048 - 4 - 8, 'h');  // one header of 2 KiB in the estimate
  auto head_estimate = [&](std::size_t body) {
    return 17 + std::string("OK").size() + (8 + filler.size() + 4) +
           (std::string("Content-Length").size() + std::to_string(body).size() + 4);
  };
  std::size_t fits = kMaxControllerAnswerBytes - head_estimate(1000000);
  ASSERT_EQ(fits + head_estimate(fits), kMaxControllerAnswerBytes);

  auto exchange = [&](json step) {
    script("/enroll", json::array({step}));
    auto config = build_controller_tls_config(controller_.ca_pin());
    return runtime_.block_on(controller_https_json(*config, "127.0.0.1", controller_.port(),
                                                   "/enroll", "{}", options().limits));
  };
  auto at_limit = exchange({{"body_bytes", fits}, {"headers", {{"X-Filler", filler}}}});
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().to_string();
  EXPECT_EQ(at_limit->status, 200);
  EXPECT_EQ(at_limit->body.size(), fits);

  auto over = exchange({{"body_bytes", fits + 1}, {"headers", {{"X-Filler", filler}}}});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().to_string(), "io: enrollment HTTPS response exceeds 1 MiB");

  // Without an announced length the body is counted as it arrives.
  auto chunked = exchange({{"body_bytes", kMaxControllerAnswerBytes}, {"chunked", true}});
  ASSERT_FALSE(chunked.has_value());
  EXPECT_EQ(chunked.error().to_string(), "io: enrollment HTTPS response exceeds 1 MiB");

  auto huge_head =
      exchange({{"headers", {{"X-Filler", std::string(kMaxControllerAnswerBytes, 'h')}}}});
  ASSERT_FALSE(huge_head.has_value());
  EXPECT_EQ(huge_head.error().to_string(), "io: enrollment HTTPS response exceeds 1 MiB");
}

TEST_F(Enrollment, TransportFailuresAreClassified) {
  auto config = build_controller_tls_config(controller_.ca_pin());
  ASSERT_TRUE(config.has_value());

  // Slower than the overall limit: a time-out.
  script("/enroll", json::array({{{"delay_ms", 2000}}}));
  HttpsLimits short_limits{.connect = 1s, .overall = 300ms};
  auto slow = runtime_.block_on(controller_https_json(*config, "127.0.0.1", controller_.port(),
                                                      "/enroll", "{}", short_limits));
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().kind(), EnrollKind::Io);
  EXPECT_EQ(slow.error().io_code(), std::errc::timed_out) << slow.error().to_string();

  // Nobody listening: the operating system's refusal.
  std::uint16_t closed_port = 0;
  {
    TempDir other;
    TestController gone(other / "c");
    closed_port = gone.port();
  }
  auto refused = runtime_.block_on(
      controller_https_json(*config, "127.0.0.1", closed_port, "/enroll", "{}", options().limits));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), EnrollKind::Io);
  EXPECT_EQ(refused.error().io_code(), std::errc::connection_refused)
      << refused.error().to_string();

  // A server outside the pin.
  auto wrong = build_controller_tls_config(controller_.info()["root_pin"].get<std::string>());
  auto pinned_out = runtime_.block_on(
      controller_https_json(*wrong, "127.0.0.1", controller_.port(), "/enroll", "{}", {}));
  ASSERT_FALSE(pinned_out.has_value());
  EXPECT_EQ(pinned_out.error().kind(), EnrollKind::Tls);
  EXPECT_NE(pinned_out.error().to_string().find(kPinNotFound), std::string::npos)
      << pinned_out.error().to_string();
}

TEST_F(Enrollment, LanEnrollmentPollsTheClaimWithGrowingDelays) {
  log::CaptureLogs logs;
  controller_.set_script(json{{"routes",
                               {{"/enroll/discovery", json::array({{{"pending", true}}})},
                                {"claim", json::array({
                                              {{"status", 202}, {"body", {{"status", "pending"}}}},
                                              {{"status", 202}, {"body", {{"status", "approved"}}}},
                                              {{"status", 202}, {"body", {{"status", "pending"}}}},
                                              {{"status", 202}, {"body", {{"status", "pending"}}}},
                                              {{"status", 202}, {"body", {{"status", "pending"}}}},
                                              {{"issue", true}},
                                          })}}}});
  // One second of the protocol is 40 ms here.
  EnrollOptions opts = options();
  opts.first_claim_delay = 40ms;
  opts.max_claim_delay = 400ms;
  auto done = enroll_lan(discovered(), opts);
  ASSERT_TRUE(done.has_value()) << done.error().to_string();

  auto identity = load_identity(tmp_ / "identity");
  ASSERT_TRUE(identity.has_value()) << identity.error().to_string();
  EXPECT_EQ(identity->meta.spki_pin, controller_.ca_pin());
  EXPECT_EQ(identity->meta.controller_url,
            "wss://127.0.0.1:" + std::to_string(controller_.port()) + "/ws/worker");

  const auto first = controller_.requests("/enroll/discovery");
  ASSERT_EQ(first.size(), 1u);
  const std::string body = first[0]["body"];
  EXPECT_EQ(keys_of(body),
            (std::vector<std::string>{"csr", "cluster", "installation_id", "metadata"}));
  const auto sent = nlohmann::ordered_json::parse(body);
  EXPECT_EQ(sent["cluster"], "lab");
  EXPECT_EQ(sent["metadata"].dump(),
            R"j({"hostname":"node-7","display_name":"Rack 7","gpu_summary":"2 GPU(s)"})j");
  EXPECT_EQ(csr_public_key(sent["csr"]), key_public_key(identity->key_pem));

  const auto claims = controller_.requests("claim");
  ASSERT_EQ(claims.size(), 6u);
  const auto pending = logs.find("LAN enrollment is awaiting administrator approval");
  ASSERT_TRUE(pending.has_value());
  ASSERT_NE(pending->field("request_id"), nullptr);
  const std::string request_id = pending->field("request_id")->get<std::string>();
  ASSERT_NE(pending->field("expires_at"), nullptr);
  for (const auto& claim : claims) {
    EXPECT_EQ(claim["path"], "/enroll/requests/" + request_id + "/claim");
    EXPECT_EQ(keys_of(claim["body"]), std::vector<std::string>{"claim_secret"});
  }
  // 1, 2, 4, 8, 10 seconds, scaled: each wait at least as long as the protocol's.
  const std::vector<std::int64_t> waits_ms = {40, 80, 160, 320, 400, 400};
  std::int64_t previous = first[0]["at_ms"];
  for (std::size_t i = 0; i < claims.size(); ++i) {
    const std::int64_t at = claims[i]["at_ms"];
    EXPECT_GE(at - previous, waits_ms[i] - 5) << "claim " << i;
    previous = at;
  }
  const std::string secret = json::parse(claims[0]["body"].get<std::string>())["claim_secret"];
  EXPECT_EQ(everything_logged(logs).find(secret), std::string::npos);
}

TEST_F(Enrollment, LanEnrollmentOutcomes) {
  struct Case {
    const char* name;
    json routes;
    EnrollKind kind;
    std::string text;  // whole display text, or a prefix when it ends with "*"
    bool claims_made;
  };
  auto claim_answer = [](json body) { return json::array({{{"status", 202}, {"body", body}}}); };
  const json pending = json::array({{{"pending", true}}});
  const std::vector<Case> cases = {
      {"rejected without reason",
       {{"/enroll/discovery", pending}, {"claim", claim_answer({{"status", "rejected"}})}},
       EnrollKind::TokenlessRefused,
       "tokenless enrollment refused; an explicit enrollment token is required: rejected",
       true},
      {"rejected with reason",
       {{"/enroll/discovery", pending},
        {"claim", claim_answer({{"status", "rejected"}, {"reason", "not this rack"}})}},
       EnrollKind::TokenlessRefused,
       "tokenless enrollment refused; an explicit enrollment token is required: not this rack",
       true},
      {"expired",
       {{"/enroll/discovery", pending}, {"claim", claim_answer({{"status", "expired"}})}},
       EnrollKind::EnrollHttp,
       "enroll HTTP 403: expired",
       true},
      {"unknown claim status",
       {{"/enroll/discovery", pending}, {"claim", claim_answer({{"status", "lost"}})}},
       EnrollKind::IdentityStore,
       "identity store: unknown enrollment claim status: lost",
       true},
      {"claim answered with an error",
       {{"/enroll/discovery", pending}, {"claim", json::array({{{"status", 500}, {"body", "x"}}})}},
       EnrollKind::EnrollHttp,
       "enroll HTTP 500: x",
       true},
      {"pending answer changes the pin",
       {{"/enroll/discovery",
         json::array({{{"pending", true}, {"override", {{"spki_pin", std::string(43, 'P')}}}}})}},
       EnrollKind::PinVerification,
       "pin verification failed: pending enrollment response changed the discovery CA pin",
       false},
      {"pending answer not pending",
       {{"/enroll/discovery",
         json::array({{{"pending", true}, {"override", {{"status", "approved"}}}}})}},
       EnrollKind::PinVerification,
       "pin verification failed: pending enrollment response changed the discovery CA pin",
       false},
      {"pending answer unparsable",
       {{"/enroll/discovery", json::array({{{"pending", true}, {"omit", {"claim_secret"}}}})}},
       EnrollKind::IdentityStore,
       "identity store: pending enrollment response: missing field `claim_secret`*",
       false},
      {"source address blocked",
       {{"/enroll/discovery",
         json::array(
             {{{"status", 403}, {"body", {{"error", {{"code", "discovery_ip_blocked"}}}}}}})}},
       EnrollKind::TokenlessRefused,
       "tokenless enrollment refused; an explicit enrollment token is required: this source IP "
       "was rejected by the controller",
       false},
      {"other refusal code",
       {{"/enroll/discovery",
         json::array({{{"status", 403}, {"body", {{"error", {{"code", "cluster_full"}}}}}}})}},
       EnrollKind::EnrollHttp,
       R"(enroll HTTP 403: {"error":{"code":"cluster_full"}})",
       false},
      {"answer returns another CA",
       {{"/enroll/discovery",
         json::array({{{"issue", true}, {"override", {{"ca", controller_.info()["root_pem"]}}}}})}},
       EnrollKind::PinVerification,
       "pin verification failed: returned CA PEM does not hash to the discovery pin",
       false},
      {"answer names another pin",
       {{"/enroll/discovery",
         json::array(
             {{{"issue", true}, {"override", {{"spki_pin", controller_.info()["root_pin"]}}}}})}},
       EnrollKind::PinVerification,
       "pin verification failed: controller returned a different CA than the discovery pin",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller_.set_script(json{{"routes", c.routes}});
    const std::size_t claims_before = controller_.requests("claim").size();
    auto result = enroll_lan(discovered(), options());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind) << result.error().to_string();
    if (c.text.ends_with("*")) {
      EXPECT_TRUE(result.error().to_string().starts_with(c.text.substr(0, c.text.size() - 1)))
          << result.error().to_string();
    } else {
      EXPECT_EQ(result.error().to_string(), c.text);
    }
    EXPECT_EQ(controller_.requests("claim").size() > claims_before, c.claims_made);
    expect_no_identity();
  }
}

TEST_F(Enrollment, LanEnrollmentImmediateAndClosed) {
  // Mode "disabled" is refused without asking the controller.
  auto closed = enroll_lan(discovered(EnrollmentMode::kDisabled), options());
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().to_string(),
            "enroll HTTP 403: controller discovery enrollment is disabled");
  EXPECT_TRUE(controller_.requests("/enroll/discovery").empty());

  script("/enroll/discovery", json::array({{{"issue", true}, {"status", 201}}}));
  auto done = enroll_lan(discovered(EnrollmentMode::kAutomatic), options());
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_TRUE(controller_.requests("claim").empty());
  EXPECT_TRUE(load_identity(tmp_ / "identity").has_value());
}

}  // namespace
}  // namespace velmora::link

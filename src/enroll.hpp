// Enrollment: turning a node without identity into an enrolled worker. The worker makes a key
// pair, sends its CSR to the controller over HTTPS pinned to the controller CA, and persists the
// issued certificate, the CA and the assigned identifiers (identity.hpp). Two ways in: with an
// enrollment token, which names the CA pin, or tokenless against a controller found on the LAN,
// which may queue the request for an administrator while the worker polls its claim.
//
// Also the one HTTPS JSON exchange with the controller (`controller_https_json`), which renewal
// uses as well.
//
// The Task functions run on the runtime (started through util::spawn or Runtime::block_on);
// key generation and file work go to the blocking pool. Nothing is written to the identity
// directory before the controller's answer has been checked; only persist_identity's own
// failure can leave a partial identity behind. Keys, tokens and CSRs are never logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "discovery.hpp"
#include "error.hpp"
#include "identity.hpp"
#include "tls.hpp"
#include "util/binder.hpp"
#include "util/task.hpp"

namespace velmora::link {

// Largest answer (estimated status line and headers plus body) the controller may send.
inline constexpr std::size_t kMaxControllerAnswerBytes = 1024 * 1024;
inline constexpr std::string_view kEnrollTokenPrefix = "vl_enroll_";

// "vl_enroll_" + 43 base64url characters + "_" + the controller CA's SPKI pin (43 characters).
struct EnrollmentToken {
  std::string secret;
  std::string pin;
};

// TokenMalformed "missing vl_enroll_ prefix", "wrong length", "missing separator" or
// "non-base64url content". The text is taken as is (not trimmed).
std::expected<EnrollmentToken, core::WorkerError> parse_enrollment_token(std::string_view token);

// 202 answer of "/enroll/discovery".
struct PendingEnrollResponse {
  std::string request_id;
  std::string claim_secret;
  std::string status;
  std::string expires_at;
  std::string spki_pin;
};

// 202 answer of a claim.
struct ClaimStatusResponse {
  std::string status;
  std::optional<std::string> reason;
};

// What a tokenless request tells the controller about the node.
struct EnrollMetadata {
  std::string hostname;
  std::string display_name;
  std::string gpu_summary;
};

struct HttpsReply {
  std::uint16_t status = 0;
  // The body as UTF-8, invalid sequences replaced.
  std::string body;
};

// Time limits of one exchange. The defaults are the protocol's; tests shorten them.
struct HttpsLimits {
  std::chrono::steady_clock::duration connect = std::chrono::seconds(10);
  std::chrono::steady_clock::duration overall = std::chrono::seconds(30);
};

// POST `body` (compact JSON) to "https://host:port" + path with "Content-Type:
// application/json", over a fresh connection made from `config`. The connection set-up (TCP and
// TLS handshake) must finish within `limits.connect` and the whole exchange within
// `limits.overall`. Errors: Io of kind time-out; Io "enrollment HTTPS response exceeds 1 MiB"
// when the head estimate plus the body exceed 1 MiB; Tls (its text holds kPinNotFound when the
// pin refused the server); Io with the operating-system cause (refused, unreachable, ...);
// WebSocket for any other transport failure. Any HTTP status is a success here.
util::Task<std::expected<HttpsReply, core::WorkerError>> controller_https_json(
    TlsConfig config, std::string host, std::uint16_t port, std::string path, std::string body,
    HttpsLimits limits = {});

// Parses an enrollment answer and checks it against the pin the worker trusts (the discovery
// pin): IdentityStore "enroll response: <parser text> — body=<body>", or PinVerification
// "controller returned a different CA than the discovery pin" / "returned CA PEM does not hash
// to the discovery pin".
std::expected<EnrollResponse, core::WorkerError> check_ca_against_pin(std::string_view body,
                                                                      std::string_view pin);

// Where enrollment writes and how long it waits. Seams for tests; production uses
// default_enroll_options().
struct EnrollOptions {
  std::filesystem::path identity_dir;
  std::filesystem::path machine_id_file;
  HttpsLimits limits;
  // Claim polling: the first wait, doubled after every undecided answer up to the maximum.
  std::chrono::steady_clock::duration first_claim_delay = std::chrono::seconds(1);
  std::chrono::steady_clock::duration max_claim_delay = std::chrono::seconds(10);
};

// identity_dir(), machine_id_path() and the protocol's time limits.
EnrollOptions default_enroll_options();

// Enrolls with a token against `controller_url` (the text as configured; default port 8443) and
// persists the identity. Errors: TokenMalformed, Config (bad URL), the installation id's errors,
// KeyGeneration, Tls/Io/WebSocket (transport), EnrollHttp (status other than 200/201, with the
// body), IdentityStore (unparsable answer), PinVerification (the answer's pin or CA differs from
// the token's pin), and persist_identity's errors.
util::Task<std::expected<void, core::WorkerError>> enroll_with_token(std::string controller_url,
                                                                     std::string token,
                                                                     EnrollOptions options);
util::Task<std::expected<void, core::WorkerError>> enroll_with_token(std::string controller_url,
                                                                     std::string token);

// Tokenless enrollment with a controller found on the LAN, trusting the discovery pin. Polls a
// queued request until the controller decides it (there is no limit on the number of polls).
// Errors besides the transport ones: EnrollHttp 403 "controller discovery enrollment is
// disabled" (announced mode "disabled"), TokenlessRefused (source address blocked, request
// rejected), EnrollHttp 403 (request expired), EnrollHttp (unexpected status), IdentityStore
// (unparsable answer, unknown claim status), PinVerification.
util::Task<std::expected<void, core::WorkerError>> run_lan_enrollment(
    DiscoveredController controller, std::string cluster, EnrollMetadata metadata,
    EnrollOptions options);
util::Task<std::expected<void, core::WorkerError>> run_lan_enrollment(
    DiscoveredController controller, std::string cluster, EnrollMetadata metadata);

}  // namespace velmora::link

template <>
struct velmora::json::Record<velmora::link::PendingEnrollResponse> {
  using T = velmora::link::PendingEnrollResponse;
  static constexpr std::string_view kName = "PendingEnrollResponse";
  static constexpr auto kFields =
      std::make_tuple(field("request_id", &T::request_id), field("claim_secret", &T::claim_secret),
                      field("status", &T::status), field("expires_at", &T::expires_at),
                      field("spki_pin", &T::spki_pin));
};

template <>
struct velmora::json::Record<velmora::link::ClaimStatusResponse> {
  using T = velmora::link::ClaimStatusResponse;
  static constexpr std::string_view kName = "ClaimStatusResponse";
  static constexpr auto kFields =
      std::make_tuple(field("status", &T::status), field("reason", &T::reason));
};

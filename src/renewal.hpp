// Client-certificate renewal: a watchdog task, started once by the connection loop, that sleeps
// until two thirds of the certificate's remaining life have passed, asks the controller for a new
// certificate for the same key over mutually authenticated HTTPS, and replaces "cert.pem" and the
// expiry in "identity.json". Transient failures are retried with a growing delay; a refusal, or
// an identity that can no longer be loaded or stored, ends the whole process with status 1.
//
// The watchdog runs on the runtime (util::spawn); its file work goes to the blocking pool. It
// reads the identity without locks: every file is replaced whole, so a connection built at the
// same time sees the old or the new certificate.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "enroll.hpp"
#include "error.hpp"
#include "util/binder.hpp"
#include "util/task.hpp"

namespace velmora::link {

// 200 answer of "/renew"; other keys are ignored.
struct RenewResponse {
  std::string certificate;
  std::string not_after;
};

inline constexpr std::string_view kNotAfterFormat = "YYYY-MM-DDTHH:MM:SS[.SSS]Z";

// Seconds since 1970 of a UTC expiry written exactly as kNotAfterFormat (the three fraction
// digits are ignored); none for anything else, including impossible dates.
std::optional<std::int64_t> parse_not_after(std::string_view text);

// How long to wait before renewing: two thirds of the remaining life, at least one second.
std::chrono::seconds renewal_wait(std::int64_t expiry_unix, std::int64_t now_unix);

// Delay before retry `retry` (1 for the first; 0 counts as 1): 30 s doubled per retry, at most
// 600 s.
std::chrono::seconds renewal_retry_delay(std::uint32_t retry);

enum class RenewalFailure { kTransient, kRefused };

// Transport failures (Io, Tls, WebSocket) and answers 408, 429 or outside 4xx are transient;
// every other answer and every other error is a refusal.
RenewalFailure classify_renewal_error(const core::WorkerError& error);

// One renewal request with the identity persisted in `dir`: the persisted CA's pin, the current
// client certificate and key, a CSR for that same key. Errors: load_identity's, Config (bad
// controller URL), IdentityStore "persisted CA has no SPKI" / "persisted key not PKCS#8" /
// "renew response: <parser text>", KeyGeneration, Tls, the transport errors and EnrollHttp
// (status other than 200, with the body).
util::Task<std::expected<RenewResponse, core::WorkerError>> renew_certificate(
    std::filesystem::path dir, HttpsLimits limits = {});

// The watchdog's clock, sleeps and way out; tests replace them.
struct RenewalOptions {
  // Wall-clock seconds since 1970.
  std::function<std::int64_t()> now;
  std::function<util::Task<void>(std::chrono::seconds)> sleep;
  // Ends the process with the status. The production one never returns; when a replacement
  // does, the watchdog returns right after calling it.
  std::function<void(int)> exit_process;
  HttpsLimits limits;
};

// The system clock, timer sleeps and an immediate process exit (other tasks are not shut down).
RenewalOptions default_renewal_options();

// Loops for the life of the process: load, sleep, renew (retrying transient failures), persist.
// Exits the process with status 1 after logging when the identity cannot be loaded at the start
// of a cycle, the controller refuses, or the renewed certificate cannot be stored.
util::Task<void> run_cert_renewal(std::filesystem::path identity_dir, RenewalOptions options);
util::Task<void> run_cert_renewal(std::filesystem::path identity_dir);

}  // namespace velmora::link

template <>
struct velmora::json::Record<velmora::link::RenewResponse> {
  using T = velmora::link::RenewResponse;
  static constexpr std::string_view kName = "RenewResponse";
  static constexpr auto kFields =
      std::make_tuple(field("certificate", &T::certificate), field("not_after", &T::not_after));
};

/*
 * Implements the certificate renewal loop and the date, delay and error rules it rests on. Each
 * cycle of run_cert_renewal loads the identity from disk, turns its expiry text into seconds,
 * sleeps, then repeats renew_certificate until a new certificate arrives or the error counts as
 * refused. store_renewed then writes the result and the next cycle reads it back, so the disk is
 * what links one cycle to the next. Clock, sleep and process exit come in through RenewalOptions.
 */
#include "renewal.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "identity.hpp"
#include "tls.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace velmora::link {
namespace {

using core::WorkerError;

constexpr std::string_view kLogTarget = "gpu_velmora_worker::renewal";

// A steady-clock timer counts nanoseconds in 64 bits (about 292 years); a certificate valid until
// year 9999 would overflow it and fire at once, renewing in a tight loop. Waking after a century
// and sleeping again is indistinguishable from one long sleep.
constexpr std::chrono::seconds kLongestSleep = std::chrono::hours(24 * 365 * 100);

bool digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Needs text that digits() has accepted; the longest slice passed here is the four-digit year, far
// from overflowing an int.
int number(std::string_view text) {
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value;
}

bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, since it indexes kDays; parse_not_after tests the month first and
// relies on || stopping there. February of 2000 has 29 days, that of 1900 has 28.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap_year(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end: January and February belong
  // to the year before. For 1970-01-01 y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and
  // 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Rounds down for negative years too, so yoe stays within 0 to 399; January of year 0 gives y =
  // -1 and era -1, where plain division would give era 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

util::Task<std::expected<Identity, WorkerError>> load(std::filesystem::path dir) {
  auto job = [dir = std::move(dir)] { return load_identity(dir); };
  auto loading = util::spawn_blocking(std::move(job));
  std::expected<Identity, WorkerError> identity = co_await std::move(loading);
  co_return identity;
}

// "cert.pem" first, then the expiry in "identity.json" of the identity as it is now on disk.
// An identity that cannot be reloaded after the certificate is in place keeps its old expiry;
// the next cycle then renews early rather than never.
std::expected<void, WorkerError> store_renewed(const std::filesystem::path& dir,
                                               const RenewResponse& renewed) {
  if (auto written = write_secret_file(dir / "cert.pem", renewed.certificate); !written) {
    return written;
  }
  auto identity = load_identity(dir);
  if (!identity) return {};
  identity->meta.not_after = renewed.not_after;
  auto text = serialize_identity_meta(identity->meta);
  if (!text) return std::unexpected(std::move(text.error()));
  return write_secret_file(dir / "identity.json", *text);
}

}  // namespace

std::optional<std::int64_t> parse_not_after(std::string_view text) {
  // The length test comes first because the fixed positions below are read without further bounds
  // checks. 20 characters is the form without a fraction, 24 the one with three digits.
  if (text.size() != 20 && text.size() != 24) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      text.back() != 'Z') {
    return std::nullopt;
  }
  if (text.size() == 24 && (text[19] != '.' || !digits(text.substr(20, 3)))) return std::nullopt;
  const std::string_view y = text.substr(0, 4), mo = text.substr(5, 2), d = text.substr(8, 2),
                         h = text.substr(11, 2), mi = text.substr(14, 2), s = text.substr(17, 2);
  if (!digits(y) || !digits(mo) || !digits(d) || !digits(h) || !digits(mi) || !digits(s)) {
    return std::nullopt;
  }
  const int year = number(y), month = number(mo), day = number(d);
  const int hour = number(h), minute = number(mi), second = number(s);
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // Day 19782 at 01:00:00 gives 19782 * 86400 + 3600 = 1709168400. The day count is 64-bit, so
  // late years do not overflow.
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         hour * 3600 + minute * 60 + second;
}

// With 90 days left, 7776000 s doubled and divided by 3 gives 5184000 s, or 60 days. An expiry at
// or before now leaves remaining at 0 and so waits the one-second minimum.
std::chrono::seconds renewal_wait(std::int64_t expiry_unix, std::int64_t now_unix) {
  std::int64_t remaining = 0;
  // Both overflow checks saturate at the largest 64-bit value instead of wrapping, since a wrapped
  // negative result would end as a one-second wait.
  if (expiry_unix > now_unix && __builtin_sub_overflow(expiry_unix, now_unix, &remaining)) {
    remaining = std::numeric_limits<std::int64_t>::max();
  }
  std::int64_t doubled = 0;
  if (__builtin_mul_overflow(remaining, 2, &doubled)) {
    doubled = std::numeric_limits<std::int64_t>::max();
  }
  return std::chrono::seconds(std::max<std::int64_t>(doubled / 3, 1));
}

std::chrono::seconds renewal_retry_delay(std::uint32_t retry) {
  // Gives 30, 60, 120, 240, 480 and then 600 s, as the sixth retry's 960 is cut. Capping the shift
  // at 10 keeps it defined for huge retry counts; 30 << 10 is already far above the limit.
  const std::uint32_t shift = std::min<std::uint32_t>(retry == 0 ? 0 : retry - 1, 10);
  return std::chrono::seconds(std::min<std::int64_t>(std::int64_t{30} << shift, 600));
}

RenewalFailure classify_renewal_error(const WorkerError& error) {
  switch (error.kind()) {
    case WorkerError::Kind::EnrollHttp: {
      // A 503 or a 429 is retried, a 403 is not: 408 and 429 are the two client errors treated as
      // passing with time.
      const std::uint16_t status = error.http_status();
      const bool client_error = status >= 400 && status <= 499;
      return client_error && status != 408 && status != 429 ? RenewalFailure::kRefused
                                                            : RenewalFailure::kTransient;
    }
    case WorkerError::Kind::Io:
    case WorkerError::Kind::Tls:
    case WorkerError::Kind::WebSocket:
      return RenewalFailure::kTransient;
    default:
      // Also covers a 200 reply whose body cannot be parsed, as renew_certificate reports that as
      // an identity-store error.
      return RenewalFailure::kRefused;
  }
}

util::Task<std::expected<RenewResponse, WorkerError>> renew_certificate(std::filesystem::path dir,
                                                                        HttpsLimits limits) {
  auto loading = load(dir);
  std::expected<Identity, WorkerError> identity = co_await std::move(loading);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  auto endpoint = controller_endpoint_url(identity->meta.controller_url);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  auto pin = spki_pin_of_pem(identity->ca_pem);
  if (!pin) co_return std::unexpected(WorkerError::identity_store("persisted CA has no SPKI"));
  auto key = read_pem_private_key(identity->key_pem);
  if (!key) co_return std::unexpected(WorkerError::identity_store("persisted key not PKCS#8"));
  auto config = build_controller_tls_config(
      std::move(*pin), ClientIdentity{read_pem_certificates(identity->cert_pem), std::move(*key)});
  if (!config) co_return std::unexpected(std::move(config.error()));
  // The job holds its own copy of the key text while it runs on the blocking pool. Signing with
  // the stored key keeps the key pair unchanged across renewals.
  auto csr_job = [key_pem = identity->key_pem] { return build_csr_for_key(key_pem); };
  auto signing = util::spawn_blocking(std::move(csr_job));
  std::expected<std::string, WorkerError> csr = co_await std::move(signing);
  if (!csr) co_return std::unexpected(std::move(csr.error()));

  json::OJson request = json::OJson::object();
  request["csr"] = std::move(*csr);
  auto exchange = controller_https_json(std::move(*config), endpoint->host, endpoint->port,
                                        "/renew", json::dump_compact(request), limits);
  std::expected<HttpsReply, WorkerError> reply = co_await std::move(exchange);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->status != 200) {
    co_return std::unexpected(WorkerError::enroll_http(reply->status, std::move(reply->body)));
  }
  auto renewed = json::from_text<RenewResponse>(reply->body);
  if (!renewed) {
    co_return std::unexpected(
        WorkerError::identity_store("renew response: " + renewed.error().to_string()));
  }
  co_return std::move(*renewed);
}

RenewalOptions default_renewal_options() {
  RenewalOptions options;
  options.now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  options.sleep = [](std::chrono::seconds duration) -> util::Task<void> {
    // The cap is about 3.15e18 ns, within the 9.22e18 a signed 64-bit count holds. A replaced
    // sleep gets the uncapped value from renewal_wait.
    co_await util::sleep_for(std::min(duration, kLongestSleep));
  };
  options.exit_process = [](int status) {
    // _Exit runs no destructors or atexit handlers and need not flush streams, so buffered C
    // output is written out first.
    std::fflush(nullptr);
    std::_Exit(status);
  };
  return options;
}

util::Task<void> run_cert_renewal(std::filesystem::path identity_dir) {
  auto watchdog = run_cert_renewal(std::move(identity_dir), default_renewal_options());
  co_await std::move(watchdog);
}

util::Task<void> run_cert_renewal(std::filesystem::path identity_dir, RenewalOptions options) {
  for (;;) {
    auto loading = load(identity_dir);
    std::expected<Identity, WorkerError> identity = co_await std::move(loading);
    if (!identity) {
      log::error(kLogTarget, "renewal watchdog: cannot load identity",
                 {{"error", identity.error().to_string()}});
      options.exit_process(1);
      co_return;
    }
    const std::int64_t now = options.now();
    std::optional<std::int64_t> expiry = parse_not_after(identity->meta.not_after);
    if (!expiry) {
      log::warn(kLogTarget, "invalid certificate expiry from controller; renewing immediately",
                {{"not_after", identity->meta.not_after}, {"expected", kNotAfterFormat}});
      expiry = now;
    }
    auto sleeping = options.sleep(renewal_wait(*expiry, now));
    co_await std::move(sleeping);

    // Starts again at 0 in each cycle, so delays from an earlier renewal do not carry over.
    std::uint32_t attempt = 0;
    RenewResponse renewed;
    for (;;) {
      auto renewing = renew_certificate(identity_dir, options.limits);
      std::expected<RenewResponse, WorkerError> outcome = co_await std::move(renewing);
      if (outcome) {
        renewed = std::move(*outcome);
        break;
      }
      if (classify_renewal_error(outcome.error()) == RenewalFailure::kRefused) {
        log::error(kLogTarget, "cert renewal refused — exiting, re-enroll required",
                   {{"error", outcome.error().to_string()}});
        options.exit_process(1);
        co_return;
      }
      // Stops at the maximum; wrapping to 0 would shorten the delay back to 30 s.
      if (attempt < std::numeric_limits<std::uint32_t>::max()) ++attempt;
      const std::chrono::seconds delay = renewal_retry_delay(attempt);
      log::warn(kLogTarget, "cert renewal failed transiently — retrying",
                {{"error", outcome.error().to_string()},
                 {"attempt", attempt},
                 {"retry_in_secs", delay.count()}});
      auto waiting = options.sleep(delay);
      co_await std::move(waiting);
    }

    // renewed is copied into the job, not moved, because the log line below still reads it.
    auto store_job = [dir = identity_dir, renewed] { return store_renewed(dir, renewed); };
    auto storing = util::spawn_blocking(std::move(store_job));
    std::expected<void, WorkerError> stored = co_await std::move(storing);
    if (!stored) {
      log::error(kLogTarget, "failed to persist renewed cert",
                 {{"error", stored.error().to_string()}});
      options.exit_process(1);
      co_return;
    }
    log::info(kLogTarget, "client cert renewed", {{"not_after", renewed.not_after}});
  }
}

}  // namespace velmora::link

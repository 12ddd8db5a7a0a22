/*
 * Checks certificate renewal in two layers: pure functions for expiry parsing, wait times and
 * error classification, then the whole watchdog against a scripted controller. The fixture enrolls
 * a fresh identity on disk, and each test scripts the controller's answers before it calls run(),
 * which drives the watchdog with a frozen clock and a sleep that records instead of waiting.
 * Results are then read from four places: the recorded sleeps, the exit status, the identity files
 * and the captured logs. Recorded sleeps and exit status last for the whole test, so a test that
 * runs the watchdog more than once resets what it checks again.
 */
#include "renewal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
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

TEST(RenewalExpiry, ParseTable) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> unix_secs;
  };
  // Accepted fractions are either absent or exactly three digits, and they are dropped, not
  // rounded: .999 gives the same second as none. The February rows cover the Gregorian rule: 2000
  // is a leap year because 400 divides it, 1900 is not. A leap second, an offset instead of Z, and
  // a sign in place of a digit are rejected.
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", 0},
      {"2030-01-01T00:00:00Z", 1893456000},
      {"2030-01-01T00:00:00.999Z", 1893456000},
      {"2024-02-29T12:00:00.123Z", 1709208000},
      {"2000-02-29T00:00:00Z", 951782400},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2030-04-31T00:00:00Z", std::nullopt},
      {"2030-13-01T00:00:00Z", std::nullopt},
      {"2030-00-01T00:00:00Z", std::nullopt},
      {"2030-01-01T24:00:00Z", std::nullopt},
      {"2030-01-01T00:60:00Z", std::nullopt},
      {"2030-01-01T00:00:60Z", std::nullopt},
      {"2030-01-01T00:00:00+00:00", std::nullopt},
      {"2030-01-01T00:00:00.1Z", std::nullopt},
      {"2030-01-01T00:00:00.12Z", std::nullopt},
      {"2030-01-01 00:00:00Z", std::nullopt},
      {"2030-01-01T00:00:00z", std::nullopt},
      {"+030-01-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_not_after(c.text), c.unix_secs) << c.text;
}

TEST(RenewalTiming, WaitsAndRetryDelays) {
  // The wait is two thirds of the remaining life: 30 days left gives 20 days. An expiry equal to
  // now or already past gives the one second floor, not zero or a negative wait.
  EXPECT_EQ(renewal_wait(30 * 86400, 0), std::chrono::seconds(20 * 86400));
  EXPECT_EQ(renewal_wait(100, 100), 1s);
  EXPECT_EQ(renewal_wait(50, 100), 1s);
  EXPECT_EQ(renewal_wait(101, 100), 1s);  // 2/3 of a second rounds down, then the floor
  // Four seconds left gives 8/3, which rounds down to 2 and is already above the floor.
  EXPECT_EQ(renewal_wait(104, 100), 2s);
  // The difference of these two does not fit in a signed 64-bit integer, so a plain subtraction
  // would overflow; the result still has to be a positive wait.
  EXPECT_GT(renewal_wait(INT64_MAX, INT64_MIN), 0s);

  // The delay doubles from 30 s and is capped at 600 s: retry 5 gives 480, and retry 6 would give
  // 960 but is held at 600. Retry 0 counts as retry 1, and UINT32_MAX checks that a huge count
  // neither overflows the doubling nor wraps to a short delay.
  const std::map<std::uint32_t, std::int64_t> delays = {{0, 30},  {1, 30},   {2, 60},
                                                        {3, 120}, {4, 240},  {5, 480},
                                                        {6, 600}, {11, 600}, {UINT32_MAX, 600}};
  for (const auto& [retry, secs] : delays) {
    EXPECT_EQ(renewal_retry_delay(retry), std::chrono::seconds(secs)) << retry;
  }
}

TEST(RenewalTiming, WhichErrorsAreRetried) {
  using F = RenewalFailure;
  // Among the HTTP statuses, 4xx is final except 408 and 429, which a later attempt may get past;
  // 5xx and an unexpected redirect are retried. Connection-level errors are retried too, while
  // faults in the local identity, configuration or keys are refused, since repeating the request
  // would not change them.
  const std::vector<std::pair<WorkerError, F>> cases = {
      {WorkerError::enroll_http(400, ""), F::kRefused},
      {WorkerError::enroll_http(401, ""), F::kRefused},
      {WorkerError::enroll_http(403, ""), F::kRefused},
      {WorkerError::enroll_http(404, ""), F::kRefused},
      {WorkerError::enroll_http(499, ""), F::kRefused},
      {WorkerError::enroll_http(408, ""), F::kTransient},
      {WorkerError::enroll_http(429, ""), F::kTransient},
      {WorkerError::enroll_http(500, ""), F::kTransient},
      {WorkerError::enroll_http(503, ""), F::kTransient},
      {WorkerError::enroll_http(302, ""), F::kTransient},
      {WorkerError::tls("x"), F::kTransient},
      {WorkerError::websocket("x"), F::kTransient},
      {WorkerError::io(util::IoError::from_errno("x", ECONNREFUSED)), F::kTransient},
      {WorkerError::identity_store("x"), F::kRefused},
      {WorkerError::not_enrolled(), F::kRefused},
      {WorkerError::config("x"), F::kRefused},
      {WorkerError::key_generation("x"), F::kRefused},
      {WorkerError::pin_verification("x"), F::kRefused},
  };
  for (const auto& [error, want] : cases) {
    EXPECT_EQ(classify_renewal_error(error), want) << error.to_string();
  }
}

// The whole watchdog against the test controller, with a clock and sleeps it does not wait on.
// The identity comes from a real enrollment with that controller.
class RenewalWatchdog : public ::testing::Test {
 protected:
  static constexpr std::int64_t kNotAfter = 1893456000;  // 2030-01-01T00:00:00Z

  void SetUp() override {
    // The enrolled certificate's expiry is pinned to the same instant as kNotAfter, so tests can
    // choose a remaining life by subtracting from that constant.
    controller_.set_script(
        json{{"routes", {{"/enroll", json::array({{{"not_after", "2030-01-01T00:00:00Z"}}})}}}});
    EnrollOptions options;
    options.identity_dir = dir_;
    options.machine_id_file = tmp_ / "machine-id";
    auto enrolled = runtime_.block_on(
        enroll_with_token(controller_.url(), controller_.token(), std::move(options)));
    ASSERT_TRUE(enrolled.has_value()) << enrolled.error().to_string();
  }

  // Thrown from the fake sleep to break out of the watchdog's endless loop. It does not derive
  // from std::exception, so a handler for that type would not swallow it.
  struct Stop {};

  // Runs the watchdog until it asks to exit or has slept `max_sleeps` times (the last sleep
  // ends it). The clock reads `now`.
  void run(std::int64_t now, std::size_t max_sleeps) {
    RenewalOptions options;
    options.now = [now] { return now; };
    options.sleep = [this, max_sleeps](std::chrono::seconds duration) -> util::Task<void> {
      // Recorded before the limit is checked, so the sleep that ends the run is in the list as
      // well. The limit counts entries left by earlier runs too, unless the test has cleared them.
      sleeps_.push_back(duration);
      if (sleeps_.size() >= max_sleeps) throw Stop{};
      co_return;
    };
    // Unlike a real exit this returns, so the watchdog carries on after the call; tests use the
    // number of sleeps to see that it made no further attempt.
    options.exit_process = [this](int status) { exit_status_ = status; };
    try {
      runtime_.block_on(run_cert_renewal(dir_, std::move(options)));
    } catch (const Stop&) {
    }
  }

  // Snapshot of the identity folder, file name to content, so that two moments can be compared
  // whole: a changed, added or deleted file makes the maps differ.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      out[entry.path().filename().string()] = testing::read_text(entry.path());
    }
    return out;
  }

  void script_renew(const json& steps) {
    controller_.set_script(json{{"routes", {{"/renew", steps}}}});
  }

  // Declaration order matters: the folder and the controller are built from paths inside tmp_, so
  // it must be constructed before them and is destroyed after them.
  TempDir tmp_;
  fs::path dir_ = tmp_ / "identity";
  TestController controller_{tmp_ / "controller"};
  util::Runtime runtime_{2};
  std::vector<std::chrono::seconds> sleeps_;
  std::optional<int> exit_status_;
};

TEST_F(RenewalWatchdog, RenewsAtTwoThirdsWithTheSameKeyAndReplacesTheCertificate) {
  log::CaptureLogs logs;
  script_renew(json::array({{{"issue", true}, {"not_after", "2030-06-01T00:00:00.000Z"}}}));
  const auto before = files();
  // Keep the old certificate open: a replacement by rename leaves this reader the old file
  // whole, an in-place rewrite would not.
  const int old_cert = ::open((dir_ / "cert.pem").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_cert, 0);

  // With 30 days left the first sleep is 20 days, then the renewal runs and the second sleep ends
  // the loop. The clock stays frozen, so the new certificate has 181 days left at that point and
  // the second sleep is 10425600 s.
  run(kNotAfter - 30 * 86400, 2);
  EXPECT_FALSE(exit_status_.has_value());
  ASSERT_EQ(sleeps_.size(), 2u);
  EXPECT_EQ(sleeps_[0], std::chrono::seconds(20 * 86400));

  const auto after = files();
  EXPECT_EQ(after.size(), before.size()) << "no temporary file may stay behind";
  EXPECT_EQ(after.at("key.pem"), before.at("key.pem"));
  EXPECT_EQ(after.at("ca.pem"), before.at("ca.pem"));
  EXPECT_NE(after.at("cert.pem"), before.at("cert.pem"));
  EXPECT_TRUE(after.at("cert.pem").starts_with("-----BEGIN CERTIFICATE-----"));
  auto identity = load_identity(dir_);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->meta.not_after, "2030-06-01T00:00:00.000Z");
  auto old_meta = json::parse(before.at("identity.json"));
  auto new_meta = json::parse(after.at("identity.json"));
  // Copying the new expiry into the old metadata cancels the one expected difference, so the
  // comparison below covers the remaining fields.
  old_meta["not_after"] = new_meta["not_after"];
  EXPECT_EQ(old_meta, new_meta) << "only the expiry changes";
  // The next cycle sleeps two thirds of the new certificate's remaining life.
  EXPECT_EQ(sleeps_[1],
            renewal_wait(*parse_not_after("2030-06-01T00:00:00.000Z"), kNotAfter - 30 * 86400));

  // Sixteen bytes longer than the old certificate, so that a file that has grown reads back longer
  // and fails the comparison instead of being cut to a matching length.
  std::string old_text(before.at("cert.pem").size() + 16, '\0');
  const ssize_t n = ::pread(old_cert, old_text.data(), old_text.size(), 0);
  ::close(old_cert);
  // A failed read returns -1; mapping it to zero gives an empty string that fails the comparison,
  // where a direct cast would ask for an enormous size.
  old_text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_EQ(old_text, before.at("cert.pem"));

  // Mutually authenticated, for a certificate of the enrolled key.
  const auto renewals = controller_.requests("/renew");
  ASSERT_EQ(renewals.size(), 1u);
  EXPECT_TRUE(renewals[0]["client_verified"].get<bool>());
  const json sent = json::parse(renewals[0]["body"].get<std::string>());
  // The CSR is the sole field of the request body.
  EXPECT_EQ(sent.size(), 1u);
  auto same_key_csr = build_csr_for_key(before.at("key.pem"));
  ASSERT_TRUE(same_key_csr.has_value());
  // CSR signatures are deterministic for RSA PKCS#1 v1.5: the same key gives the same request.
  EXPECT_EQ(sent["csr"], *same_key_csr);

  const auto renewed = logs.find("client cert renewed");
  ASSERT_TRUE(renewed.has_value());
  EXPECT_EQ(*renewed->field("not_after"), "2030-06-01T00:00:00.000Z");
  for (const log::Event& e : logs.events()) {
    const std::string line = log::format_json(e);
    EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos) << line;
    EXPECT_EQ(line.find("CERTIFICATE REQUEST"), std::string::npos) << line;
  }
}

TEST_F(RenewalWatchdog, TransientFailuresAreRetriedAfter30_60_120Seconds) {
  log::CaptureLogs logs;
  script_renew(json::array({{{"status", 503}, {"body", "busy"}},
                            {{"status", 503}, {"body", "busy"}},
                            {{"status", 503}, {"body", "busy"}},
                            {{"issue", true}}}));
  const std::string old_cert = testing::read_text(dir_ / "cert.pem");
  // The expiry equals now, so the first wait is the 1 s floor. Three failures add 30, 60 and 120
  // s, the fourth request succeeds, and the fifth sleep, which belongs to the next cycle, ends the
  // run.
  run(kNotAfter, 5);
  EXPECT_FALSE(exit_status_.has_value());
  ASSERT_GE(sleeps_.size(), 4u);
  EXPECT_EQ(std::vector(sleeps_.begin(), sleeps_.begin() + 4),
            (std::vector<std::chrono::seconds>{1s, 30s, 60s, 120s}));
  EXPECT_EQ(controller_.requests("/renew").size(), 4u);
  EXPECT_NE(testing::read_text(dir_ / "cert.pem"), old_cert);

  std::vector<std::int64_t> attempts;
  for (const log::Event& e : logs.events()) {
    if (e.message != "cert renewal failed transiently — retrying") continue;
    attempts.push_back(e.field("attempt")->get<std::int64_t>());
    EXPECT_EQ(e.field("retry_in_secs")->get<std::int64_t>(),
              renewal_retry_delay(static_cast<std::uint32_t>(attempts.back())).count());
    EXPECT_NE(e.field("error")->get<std::string>().find("enroll HTTP 503: busy"),
              std::string::npos);
  }
  EXPECT_EQ(attempts, (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_F(RenewalWatchdog, RefusalEndsTheProcessAndChangesNoFile) {
  struct Case {
    const char* name;
    json steps;
    std::string error_part;
  };
  // The second case is an answer that issues a certificate but leaves out its expiry. It must fail
  // before anything is written, otherwise a new certificate would sit beside old metadata.
  const std::vector<Case> cases = {
      {"403", json::array({{{"status", 403}, {"body", "revoked"}}}), "enroll HTTP 403: revoked"},
      {"answer without not_after", json::array({{{"issue", true}, {"omit", {"not_after"}}}}),
       "identity store: renew response: missing field `not_after`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureLogs logs;
    // The cases share one fixture: without this the first case's sleep would still be counted and
    // the second would see two.
    sleeps_.clear();
    exit_status_.reset();
    script_renew(c.steps);
    const auto before = files();
    run(kNotAfter, 3);
    EXPECT_EQ(exit_status_, 1);
    EXPECT_EQ(sleeps_.size(), 1u) << "a refusal is not retried";
    EXPECT_EQ(files(), before);
    const auto refused = logs.find("cert renewal refused — exiting, re-enroll required");
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(refused->field("error")->get<std::string>().find(c.error_part), std::string::npos)
        << refused->field("error")->dump();
  }
}

TEST_F(RenewalWatchdog, UnusableIdentityEndsTheProcess) {
  // An expiry that is not a date renews at once, with a warning.
  {
    log::CaptureLogs logs;
    auto identity = load_identity(dir_);
    // 2023 has no 29 February, so the stored text has the right shape but does not parse.
    identity->meta.not_after = "2023-02-29T00:00:00Z";
    ASSERT_TRUE(
        write_secret_file(dir_ / "identity.json", *serialize_identity_meta(identity->meta)));
    script_renew(json::array({{{"status", 401}, {"body", "no"}}}));
    // A readable expiry 100 days ahead would give a first sleep of 5760000 s, so the 1 s seen
    // below can only come from the fallback.
    run(kNotAfter - 86400 * 100, 3);
    ASSERT_FALSE(sleeps_.empty());
    EXPECT_EQ(sleeps_[0], 1s);
    const auto warn = logs.find("invalid certificate expiry from controller; renewing immediately");
    ASSERT_TRUE(warn.has_value());
    EXPECT_EQ(*warn->field("expected"), "YYYY-MM-DDTHH:MM:SS[.SSS]Z");
    EXPECT_EQ(exit_status_, 1);
  }
  // A CA without a certificate section: refused without asking the controller.
  {
    log::CaptureLogs logs;
    exit_status_.reset();
    // The controller already holds the request from the block above, so the check compares against
    // this count and not against zero.
    const std::size_t asked = controller_.requests("/renew").size();
    testing::write_text(dir_ / "ca.pem", "not a certificate");
    run(kNotAfter, 3);
    EXPECT_EQ(exit_status_, 1);
    EXPECT_EQ(controller_.requests("/renew").size(), asked);
    const auto refused = logs.find("cert renewal refused — exiting, re-enroll required");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused->field("error"), "identity store: persisted CA has no SPKI");
  }
  // No identity at all.
  {
    log::CaptureLogs logs;
    exit_status_.reset();
    // Cleared because this block expects no sleep at all: the identity fails to load before the
    // first wait is reached.
    sleeps_.clear();
    fs::remove(dir_ / "identity.json");
    run(kNotAfter, 3);
    EXPECT_EQ(exit_status_, 1);
    EXPECT_TRUE(sleeps_.empty());
    EXPECT_TRUE(logs.contains("renewal watchdog: cannot load identity"));
  }
}

}  // namespace
}  // namespace velmora::link

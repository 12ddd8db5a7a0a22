/*
 * Tries to get a worker that its controller no longer accepts back to a usable identity, with a
 * token from a local file or by enrolling over the LAN. Both recovery coroutines start with the
 * local file; only the dead-anchor one goes on to discovery. They answer with one bool: true once
 * an enrollment call succeeded and the caller can reconnect, false when the old identity stays.
 * The enrollment health mode is shared state: it goes on before an attempt and off only after a
 * success, so a failed pass leaves it on for the next one.
 */
#include "connection/recovery.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "health.hpp"
#include "host_facts.hpp"
#include "tls.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/sync.hpp"
#include "util/text.hpp"

namespace velmora::link {

namespace {

using core::WorkerError;

constexpr std::string_view kRecoveryTarget = "gpu_velmora_worker::connection";
constexpr std::size_t kMaxTokenFileBytes = 64 * 1024;

constexpr std::string_view kRevokedNodeError =
    "this node was removed or its certificate revoked — re-enroll with a fresh token (on the "
    "controller: Nodes & GPU → Add nodes; on this host: wipe the identity dir then 'sudo vlmr "
    "install --mode worker --controller <url> --enroll-token <token>'). Backing off 30s.";
constexpr std::string_view kCaReplacedError =
    "the controller replaced its worker CA, but LAN automatic/approval recovery is unavailable — "
    "generate a fresh token (Nodes & GPU → Add nodes) and run 'sudo vlmr install --mode worker "
    "--controller <url> --enroll-token <token>'";

// Suspends the awaiting coroutine for good: the Notify lives in this frame and is handed to
// nobody, so no other code can signal it.
util::Task<void> wait_forever() {
  util::Notify never;
  co_await never.notified();
}

// A missing backend and a failed count both read "0 GPU(s)", so a GPU library problem cannot stop
// an enrollment; a count of 2 reads "2 GPU(s)".
std::string gpu_summary(const std::shared_ptr<gpu::GpuBackend>& gpu) {
  std::uint32_t count = 0;
  if (gpu) {
    auto counted = gpu->count_gpus();
    if (counted) count = *counted;
  }
  return fmt::format("{} GPU(s)", count);
}

}  // namespace

util::Task<bool> try_local_reenrollment(std::shared_ptr<const core::WorkerConfig> config,
                                        std::string controller_url,
                                        std::optional<std::string> dead_pin,
                                        EnrollOptions options) {
  if (!config || !config->self_enroll_file) co_return false;
  const std::filesystem::path path = *config->self_enroll_file;
  // Set before the file is read, so a missing or empty file already shows as waiting for
  // enrollment. A node without a configured file has returned above with its health mode
  // untouched.
  core::set_enrollment_health_mode(true);

  auto job = [path] { return util::read_file(path, kMaxTokenFileBytes); };
  std::expected<std::string, util::IoError> text = co_await util::spawn_blocking(std::move(job));
  if (!text) {
    log::warn(kRecoveryTarget, "cannot read local enrollment file",
              {{"path", path.string()}, {"error", text.error().to_string()}});
    co_return false;
  }
  // Trimming keeps a trailing newline out of the token and makes a file of blanks count as empty.
  const std::string token(util::trim(*text));
  if (token.empty()) {
    log::warn(kRecoveryTarget, "local enrollment file is empty", {{"path", path.string()}});
    co_return false;
  }
  // Enrolling with a token that names the dead pin would tie the node to the CA it is trying to
  // leave. With dead pin P, a token for P is held back and one for Q is tried. A token that does
  // not parse is not held back either: enroll_with_token decides on it.
  if (dead_pin) {
    auto parsed = parse_enrollment_token(token);
    if (parsed && parsed->pin == *dead_pin) {
      log::info(kRecoveryTarget,
                "the published local token still carries the dead CA pin — waiting for the "
                "controller to republish it",
                {{"path", path.string()}});
      co_return false;
    }
  }
  log::info(kRecoveryTarget, "trying controller-managed local re-enrollment",
            {{"path", path.string()}});
  // controller_url and options are moved from here, so neither may be read further down.
  util::Task<std::expected<void, WorkerError>> enrolling =
      enroll_with_token(std::move(controller_url), token, std::move(options));
  std::expected<void, WorkerError> enrolled = co_await std::move(enrolling);
  if (!enrolled) {
    log::warn(kRecoveryTarget, "local re-enrollment is not ready; retrying after backoff",
              {{"error", enrolled.error().to_string()}});
    co_return false;
  }
  core::set_enrollment_health_mode(false);
  log::info(kRecoveryTarget,
            "local worker re-enrolled; reconnecting with the replacement certificate");
  co_return true;
}

// Passes no dead pin: a refusal by the controller does not show that its CA changed, so a token
// with the current pin is still worth trying.
util::Task<bool> recover_refused_session(std::string reason, std::string controller_url,
                                         RecoveryParams params) {
  log::warn(kRecoveryTarget, "controller refused the connection", {{"reason", reason}});
  util::Task<bool> reenrolling =
      try_local_reenrollment(params.config, controller_url, std::nullopt, params.enroll);
  const bool reenrolled = co_await std::move(reenrolling);
  if (reenrolled) co_return true;
  // Without a token file a later pass has nothing new to read, hence an error with the operator's
  // remedy; with one, the next pass may find a fresh token. Nothing sleeps here: the 30 s in both
  // messages is the caller's delay, so the texts and that delay must change together.
  if (!params.config->self_enroll_file) {
    log::error(kRecoveryTarget, kRevokedNodeError);
  } else {
    log::warn(kRecoveryTarget,
              "waiting for the controller-managed local enrollment token; backing off 30s");
  }
  co_return false;
}

// The Tls kind alone is too broad, so the error text must also contain kPinNotFound. An error
// reworded without that text would no longer lead to the trust anchor recovery.
bool trust_anchor_dead(const WorkerError& error) {
  return error.kind() == WorkerError::Kind::Tls &&
         error.to_string().find(kPinNotFound) != std::string::npos;
}

util::Task<bool> recover_dead_trust_anchor(WorkerError error, Identity identity,
                                           std::string controller_url, RecoveryParams params) {
  log::warn(kRecoveryTarget,
            "the controller does not present the pinned CA — this identity's trust anchor is dead",
            {{"error", error.to_string()}});
  // The pin is computed from the stored CA certificate itself; the pin noted in the metadata
  // serves only when the certificate yields none.
  const std::string dead_pin = spki_pin_of_pem(identity.ca_pem).value_or(identity.meta.spki_pin);
  // params is held by value in the coroutine frame, so this reference stays valid across the
  // co_awaits below.
  const core::WorkerConfig& config = *params.config;

  util::Task<bool> reenrolling =
      try_local_reenrollment(params.config, controller_url, dead_pin, params.enroll);
  const bool reenrolled = co_await std::move(reenrolling);
  if (reenrolled) co_return true;

  // Needed again here because try_local_reenrollment returns before setting the mode when no token
  // file is configured.
  core::set_enrollment_health_mode(true);
  std::vector<std::string> targets{controller_url};
  util::Task<std::optional<DiscoveredController>> discovering =
      discover_controllers(std::move(targets), config.cluster, config.discovery_port,
                           params.directed_discovery_window, params.discovery);
  std::optional<DiscoveredController> answer = co_await std::move(discovering);
  // Each test rules out one reason not to enroll: no answer, an answer with the old pin,
  // enrollment switched off. Only an answer that passes all three is used, and the other cases
  // fall through to the final false.
  if (!answer) {
    log::info(
        kRecoveryTarget,
        "no directed LAN discovery response from the controller; keeping the existing identity");
  } else if (answer->spki_pin == dead_pin) {
    log::info(kRecoveryTarget,
              "the discovery response still names the dead CA pin; keeping the existing identity",
              {{"host", answer->host}});
  } else if (answer->enrollment_mode == EnrollmentMode::kDisabled) {
    log::info(kRecoveryTarget, "controller found, but LAN re-enrollment is disabled",
              {{"host", answer->host}});
  } else {
    log::info(kRecoveryTarget, "trying LAN re-enrollment after controller CA replacement",
              {{"host", answer->host},
               {"mode", std::string(enrollment_mode_name(answer->enrollment_mode))}});
    // The GPU library may block: counted on the blocking pool with the host facts.
    auto facts_job = [gpu = params.gpu] {
      return std::pair{read_host_facts(std::nullopt, std::nullopt), gpu_summary(gpu)};
    };
    auto reading = util::spawn_blocking(std::move(facts_job));
    auto [facts, gpus] = co_await std::move(reading);
    EnrollMetadata metadata;
    metadata.hostname = facts.hostname;
    // An empty configured display name counts as unset, so the host name is sent instead of a
    // blank.
    metadata.display_name = config.display_name && !config.display_name->empty()
                                ? *config.display_name
                                : facts.hostname;
    metadata.gpu_summary = std::move(gpus);
    util::Task<std::expected<void, WorkerError>> enrolling =
        run_lan_enrollment(*answer, config.cluster, std::move(metadata), params.enroll);
    std::expected<void, WorkerError> enrolled = co_await std::move(enrolling);
    if (enrolled) {
      core::set_enrollment_health_mode(false);
      log::info(kRecoveryTarget,
                "LAN re-enrollment persisted; reconnecting with the replacement CA");
      co_return true;
    }
    // The one failure treated as final, since repeating the same tokenless request needs an
    // operator's decision first. The health state and both log lines must come before the wait,
    // which never returns and so also holds up the caller awaiting this coroutine.
    if (enrolled.error().kind() == WorkerError::Kind::TokenlessRefused) {
      core::set_explicit_token_required();
      log::warn(kRecoveryTarget, "LAN re-enrollment requires an explicit token",
                {{"reason", enrolled.error().text()}});
      log::error(kRecoveryTarget,
                 "LAN re-enrollment was rejected — a fresh explicit enrollment token is required");
      co_await wait_forever();
    } else {
      log::warn(kRecoveryTarget, "LAN re-enrollment is not ready; keeping the existing identity",
                {{"error", enrolled.error().to_string()}});
    }
  }

  // Logged only without a token file; with one, the controller may still publish a token that a
  // later pass picks up.
  if (!config.self_enroll_file) log::error(kRecoveryTarget, kCaReplacedError);
  co_return false;
}

}  // namespace velmora::link

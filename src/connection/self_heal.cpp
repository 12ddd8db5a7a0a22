/*
 * Decides whether a protocol mismatch can be answered by replacing this worker with the build the
 * controller names, and runs that attempt. The candidate passes cheap in-memory checks first, then
 * the update marker is read, and only then is the self-update prepared. A prepared update leads
 * either to a hand-over or to a timed wait for a restart; code that runs after either one means
 * this process was not replaced. Each failed attempt is stored in a mutex-guarded slot, which the
 * next mismatch consults before trying again.
 */
#include "connection/self_heal.hpp"

#include <fmt/format.h>

#include <mutex>
#include <string_view>
#include <utility>

#include "config.hpp"
#include "connection/handling.hpp"
#include "handover.hpp"
#include "lib.hpp"
#include "modules/selfupdate/marker.hpp"
#include "modules/staging/engine_env.hpp"
#include "release_files.hpp"
#include "util/sd_notify.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmora::link {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSelfHealTarget = "gpu_velmora_worker::connection";
constexpr std::chrono::seconds kSelfHealRestartWait = 30s;

std::mutex& self_heal_mutex() {
  static std::mutex mu;
  return mu;
}

// Hands out a bare reference, so callers hold self_heal_mutex() for as long as they use it.
std::optional<std::string>& self_heal_slot() {
  static std::optional<std::string> build;
  return build;
}

// The update marker's verdict on `build`: true when the marker says that build was rolled back. A
// missing or unreadable marker counts as none.
bool marker_rolled_back(const std::filesystem::path& path, std::string_view build) {
  // State and version must both match: a marker recording the rollback of build A does not block
  // build B.
  std::optional<update::UpdateMarker> marker = update::read_update_marker(path);
  return marker && marker->state == update::kMarkerRolledBack && marker->version == build;
}

}  // namespace

std::optional<std::string> last_self_heal_build() {
  std::lock_guard lock(self_heal_mutex());
  return self_heal_slot();
}

void remember_self_heal_build(std::string build) {
  std::lock_guard lock(self_heal_mutex());
  // The slot holds one build. If A fails and then B fails, it holds B, and A qualifies again when
  // the controller next names it.
  self_heal_slot() = std::move(build);
}

util::Task<bool> heal_protocol_mismatch(SessionProtocolMismatch mismatch,
                                        std::string controller_url, SelfHealParams params) {
  // An absent or blank field becomes an empty string, which rules the attempt out below.
  const std::string candidate(util::trim(mismatch.build_id.value_or("")));
  const std::string base(util::trim(mismatch.release_base.value_or("")));

  bool attempt = !candidate.empty() && !base.empty() && candidate != core::build_id() &&
                 candidate != last_self_heal_build().value_or("");
  if (attempt) {
    // The job owns copies of the path and the build, so it does not refer to this coroutine's
    // frame from the blocking pool.
    auto job = [path = params.update_marker_path, candidate] {
      return marker_rolled_back(path, candidate);
    };
    const bool rolled_back = co_await util::spawn_blocking(std::move(job));
    attempt = !rolled_back;
  }

  if (attempt) {
    log::info(kSelfHealTarget,
              "worker protocol mismatch — self-updating to the controller's worker build",
              {{"controller", controller_url},
               {"from", std::string(core::build_id())},
               {"to", candidate}});
    (void)util::notify_systemd_status(
        fmt::format("Protocol mismatch: self-updating to worker build {}", candidate));
    set_release_base(base);

    // Starts as an error, so the process runtime skips the preparation and lands in the failure
    // branch, where the build is remembered.
    std::expected<json::OJson, core::ModuleError> prepared = std::unexpected(
        core::ModuleError::failed("self-update unavailable in immutable process runtime"));
    if (staging::configured_engine_runtime() != staging::EngineRuntime::kProcess) {
      json::OJson request = json::OJson::object();
      request["url"] = core::release_endpoint_url().value_or(base) + "/gpu-velmora-worker";
      request["version"] = candidate;
      util::Task<std::expected<json::OJson, core::ModuleError>> preparing =
          params.self_update(std::move(request), params.runtime_dir);
      prepared = co_await std::move(preparing);
    }

    if (!prepared) {
      log::warn(kSelfHealTarget, "protocol self-heal failed",
                {{"error", prepared.error().to_string()}, {"build", candidate}});
      remember_self_heal_build(candidate);
    } else {
      const json::OJson& answer = *prepared;
      // The order matters: the key is looked up only in an object and read only as a boolean, so
      // an unexpected answer counts as no hand-over.
      const bool handover = answer.is_object() && answer.contains("handover") &&
                            answer["handover"].is_boolean() && answer["handover"].get<bool>();
      if (handover) {
        // The hand-over may already be over by now, in which case there is nothing to wait for.
        if (update::handover_active()) co_await params.yield_gateway();
        log::warn(kSelfHealTarget, "protocol self-heal handover was abandoned",
                  {{"build", candidate}});
        remember_self_heal_build(candidate);
        co_return true;
      }
      // A restart would end this process during the wait.
      co_await params.sleep(kSelfHealRestartWait);
      log::warn(kSelfHealTarget, "protocol self-heal restart did not happen",
                {{"build", candidate}});
      remember_self_heal_build(candidate);
    }
  }

  (void)util::notify_systemd_status(
      fmt::format("Protocol mismatch: controller {}, worker {}; rebuild worker",
                  mismatch.expected_revision, mismatch.received_revision));
  log::warn(kSelfHealTarget,
            "worker protocol mismatch — rebuild or update this worker before retrying; backing off "
            "15 minutes",
            {{"controller", controller_url},
             {"expected_revision", mismatch.expected_revision},
             {"received_revision", mismatch.received_revision}});
  co_return false;
}

}  // namespace velmora::link

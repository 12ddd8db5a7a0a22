// The protocol self-heal: when the controller refuses this worker's protocol revision and names a
// worker build of its own, the node tries once per build to replace itself with that build (a
// self-update beside this process); a build that failed, was rolled back or did not restart is not
// tried again. Whatever happens, the operator is told to rebuild and the loop backs off.
//
// heal_protocol_mismatch runs on the runtime (awaited by the connection loop); the marker read goes
// to the blocking pool. The self-heal build slot is process-wide and callable from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "connection/session.hpp"
#include "module.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::link {

// The controller build of the last protocol self-heal that failed, was abandoned or did not
// restart; none before the first. Process-wide, thread-safe.
std::optional<std::string> last_self_heal_build();
void remember_self_heal_build(std::string build);

// The connection-side self-update preparation: takes the request {"url", "version"} and the runtime
// directory, answers the self-update command's result object ("handover" true when a replacement
// was started beside this process) or the command error.
using SelfUpdatePreparer = std::function<util::Task<std::expected<json::OJson, core::ModuleError>>(
    json::OJson request, std::filesystem::path runtime_dir)>;

// What the self-heal calls out to; the connection loop fills it from its own parameters.
struct SelfHealParams {
  // Required: the self-update preparation (production: update::prepare_link_self_update).
  SelfUpdatePreparer self_update;
  // The update marker: a build it records as rolled back is not tried.
  std::filesystem::path update_marker_path;
  std::filesystem::path runtime_dir;
  // The wait for the restart after a prepared self-update, with its nominal 30 s.
  std::function<util::Task<void>(std::chrono::steady_clock::duration)> sleep = util::sleep_for;
  // Required: gives the controller connection's ports up to an active hand-over and waits until
  // it is over.
  std::function<util::Task<void>()> yield_gateway;
};

// Acts on a protocol mismatch reported by the controller at `controller_url`. The build named by
// the controller is tried when the controller also names a release base, the build is not this
// one, not the last one tried, and not rolled back per the update marker; not at all under the
// process engine runtime (VLMR_ENGINE_RUNTIME=process), where the attempt counts as failed. The
// release base (or VLMR_CONTROLLER_RELEASE_URL) gives the download address. True when a hand-over
// to the new build was started and then abandoned: the loop reconnects at once. Otherwise the
// rebuild request goes to the log and the systemd status, and false tells the loop to back off
// for the mismatch's 15 minutes.
util::Task<bool> heal_protocol_mismatch(SessionProtocolMismatch mismatch,
                                        std::string controller_url, SelfHealParams params);

}  // namespace velmora::link

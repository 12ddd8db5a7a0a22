// The self-update preparation: turns the controller's request to run a given build into a verified
// new executable in place of the running one, then restarts the worker in place.
//
// The preparation is guarded (one at a time per process, a signing key, no live hand-over, the
// node lock held), fetches the executable and its minisign signature (from the request's url, from
// files staged on the node, or from the controller's release files), verifies that the signature
// binds "gpu-velmora-worker" to a build not older than this one and to the requested version,
// swaps the executable (keeping the running image as ".bak") and writes the "fresh" update marker.
// Everything after the swap that fails puts the old executable back.
//
// With the data gateway off the process then ends 250 ms later with status 0 so that the service
// manager starts the new build. With it on, a restart would drop the node's inference traffic: the
// new build is started beside this process as its replacement and the two hand the node over
// through the hand-over record while both gateways serve (handover_driver.hpp). Before it
// downloads anything the preparation then checks that systemd could take the replacement as the
// unit's main process.
//
// Run the tasks on the runtime; file work goes to the blocking pool. Callable from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "handover/store.hpp"
#include "handover/systemd.hpp"
#include "lib.hpp"
#include "module.hpp"
#include "modules/selfupdate/handover_driver.hpp"
#include "modules/selfupdate/marker.hpp"
#include "modules/selfupdate/swap.hpp"
#include "node_lock.hpp"
#include "util/binder.hpp"
#include "util/json.hpp"
#include "util/child.hpp"
#include "util/sync.hpp"
#include "util/task.hpp"

namespace velmora::core {
class ModuleHost;
}

namespace velmora::update {

inline constexpr std::string_view kWorkerArtifact = "gpu-velmora-worker";
inline constexpr std::string_view kStagedBinaryName = "gpu-velmora-worker.incoming";
inline constexpr std::string_view kStagedSignatureName = "gpu-velmora-worker.incoming.minisig";
// How long the answer has to reach the controller before the process ends for its restart.
inline constexpr std::chrono::milliseconds kRestartInPlaceDelay{250};

// The request of "cmd:worker_self_update" (and of the protocol self-heal). Every member is an
// optional string; other members are ignored.
struct SelfUpdateRequest {
  std::optional<std::string> version;  // the build the controller wants this node to run
  std::optional<std::string> url;
  std::optional<std::string> binary_url;
  std::optional<std::string> signature;  // the minisign signature text itself
  std::optional<std::string> signature_url;
  std::optional<std::string> binary;          // an executable already placed on the node
  std::optional<std::string> signature_path;  // its signature
};

// The one permit of this process: at most one preparation runs at a time.
std::shared_ptr<util::AsyncSemaphore> self_update_permit();

// What this process has done to its own executable, so that a request sent again is answered from
// the installation it asked for instead of swapping over it: the build being installed or
// installed and not rolled back, its answer once the replacement runs or the restart is scheduled,
// and whether the hand-over driver of this process still runs. One per process
// (self_update_ledger()); a test gives each node its own. Thread-safe.
class SelfUpdateLedger {
 public:
  using Outcome = std::expected<json::OJson, core::ModuleError>;

  // The installation of `version` has begun (under the permit).
  void begin(std::string version);
  // Its outcome: an answer keeps the installation on record; an error (the installation was
  // undone) forgets it. Ignored once another installation has begun.
  void settle(std::string_view version, const Outcome& outcome);
  // The installation of `version` was rolled back after its hand-over failed or was aborted.
  void forget(std::string_view version);
  // The answer of this process's installation of `version`, waited for while it is under way;
  // none when there is no such installation or it failed.
  util::Task<std::optional<json::OJson>> answer_of(std::string version) const;

  void set_driver_running(bool running);
  bool driver_running() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> version_;  // guarded by mu_
  std::optional<json::OJson> answer_;   // guarded by mu_; set once settled
  bool driver_running_ = false;         // guarded by mu_
  // Bumped on every settle and forget.
  util::Watch<bool> changed_;
};

std::shared_ptr<SelfUpdateLedger> self_update_ledger();

// Everything the preparation takes from the process and the machine. The defaults are the
// product's (an empty function member stands for the product's function); tests replace them.
struct SelfUpdateSettings {
  // The embedded minisign public key; none: self-update is not configured.
  std::optional<std::string> public_key = core::update_public_key();
  // This executable's build id: the floor of the signed build and what "alreadyCurrent" compares.
  std::string build_id = std::string(core::build_id());
  // Holds the staged files and the hand-over record. Empty: update::runtime_dir().
  std::filesystem::path state_dir;
  std::filesystem::path marker_path = std::filesystem::path(kUpdateMarkerPath);
  std::filesystem::path node_lock_path = core::node_lock_path();
  // Whether a hand-over record in the state directory is still acted on: handover_is_active.
  std::function<bool(const std::filesystem::path& state_dir)> handover_active;
  // gateway::data_gateway_enabled.
  std::function<bool()> data_gateway_enabled;
  // With the gateway on, whether systemd would accept the replacement as the unit's main process:
  // require_main_pid_transfer with `systemd`. Runs on the blocking pool.
  std::function<HandoverResult<void>()> require_main_pid_transfer;
  // Where the systemd checks find the unit and its NotifyAccess ("cmd:handover_status" and the
  // product's require_main_pid_transfer).
  SystemdSettings systemd;
  // How often a replacement's report task reads the record for its barrier-failure count.
  std::chrono::milliseconds handover_report_period{100};
  std::function<std::expected<std::filesystem::path, std::string>()> exe_path = current_exe_path;
  SwapFaults swap_faults;
  // Milliseconds since the Unix epoch, for the marker: unix_now_ms.
  std::function<std::uint64_t()> now_ms;
  // Ends the process for its restart in place. Production: std::exit.
  std::function<void(int status)> exit_process;
  std::shared_ptr<util::AsyncSemaphore> permit = self_update_permit();
  std::shared_ptr<SelfUpdateLedger> ledger = self_update_ledger();
  // The host whose node gate runs the work from the swap on, so that a session that ends drops
  // only the answer. None: that work runs detached on the runtime.
  std::shared_ptr<core::ModuleHost> host;
  // Where the rollback copy comes from (swap.hpp).
  std::filesystem::path running_image = std::filesystem::path(kRunningImagePath);

  // The hand-over road (data gateway on).
  // The port the old data gateway listens on: the bound one, else gateway::data_gateway_port().
  std::function<std::uint16_t()> old_gateway_port;
  // Starts the new executable `exe` as "run" with the worker's environment plus `extra_env`
  // (the hand-over variables). Production: util::start_child.
  std::function<std::expected<util::ChildProcess, std::string>(
      const std::filesystem::path& exe, const std::vector<std::string>& extra_env)>
      start_replacement;
  // For the old generation's driver; its drain state should be the data gateway's.
  HandoverDriverSettings handover_driver;
};

// Runs the preparation for `request`; `release_base` is where the controller's release files are
// when the request names no source. With the data gateway off it answers {"ok":true,
// "handover":false,"restart":true,"version":<signed build>} once the new executable is in place
// and the restart is scheduled. With the gateway on it writes the "prepared" hand-over record,
// starts the new executable beside this process as its replacement, starts the old generation's
// driver and answers {"ok":true,"handover":true,"version","generation","gatewayPort"}.
//
// From the swap on the work belongs to the node (settings.host's node gate): aborting this task
// drops the answer, never the work, which runs to its answer or its undo and keeps the permit
// until the hand-over record exists and the replacement runs (or the restart is scheduled); the
// driver then runs on under the same gate. A request for a build this process is installing, or
// has installed and not rolled back, gets that installation's answer and changes nothing.
//
// Errors: capability-unavailable "self-update is not configured (no signing key embedded)";
// bad-payload "cannot read new binary P: E", "cannot read signature P: E", "signature is N bytes,
// more than the 8192-byte cap"; every other refusal the failure kind with its text (the guards,
// the systemd readiness detail, the download and verification errors, "signed worker build B is
// not the requested V", "cannot locate exe: E", the swap's errors, "cannot persist update
// probation marker: E", the hand-over record's errors (code 10 for the record's own), "cannot
// start replacement worker: E", "the worker is stopping; the self-update was not started").
util::Task<std::expected<json::OJson, core::ModuleError>> prepare_self_update(
    SelfUpdateRequest request, std::optional<std::string> release_base,
    SelfUpdateSettings settings);

// The preparation with this process's release base (core::release_endpoint_url()) and the
// context's runtime directory as the state directory (unless `settings` names one).
util::Task<std::expected<json::OJson, core::ModuleError>> self_update_from_release(
    const core::ModuleContext& context, SelfUpdateRequest request,
    SelfUpdateSettings settings = {});

// The hand-over settings of the process's module host: its gateway's bound port and drain state.
void use_host_gateway(SelfUpdateSettings& settings, core::ModuleHost& host);

// The controller link's preparation (link::SelfUpdatePreparer): the request object as the
// self-heal builds it, the runtime directory as the state directory, this process's release base,
// the gateway of `host` (when there is one) for a hand-over.
util::Task<std::expected<json::OJson, core::ModuleError>> prepare_link_self_update(
    json::OJson request, std::filesystem::path runtime_dir,
    std::shared_ptr<core::ModuleHost> host = nullptr);

}  // namespace velmora::update

template <>
struct velmora::json::Record<velmora::update::SelfUpdateRequest> {
  using T = velmora::update::SelfUpdateRequest;
  static constexpr std::string_view kName = "SelfUpdateRequest";
  static constexpr auto kFields = std::make_tuple(
      field("version", &T::version), field("url", &T::url), field("binaryUrl", &T::binary_url),
      field("signature", &T::signature), field("signatureUrl", &T::signature_url),
      field("binary", &T::binary), field("signaturePath", &T::signature_path));
};

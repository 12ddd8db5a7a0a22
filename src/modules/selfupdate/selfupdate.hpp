// The selfupdate module: the controller's handle on the worker's own executable.
// "cmd:worker_self_update" runs the self-update preparation (prepare.hpp) unless the node already
// runs the requested build; the four hand-over commands report a running hand-over and carry the
// controller's drain, abort and abort-finalisation decisions to its record
// (handover_commands.hpp). In a replacement that has not taken over yet, start() runs the
// hand-over report task.
//
// The status is decided afresh on every call: unavailable in the process engine runtime (whose
// executable the operator manages) and without an embedded signing key, else available with the
// update marker's state in its text. Between commands the module keeps nothing itself; the
// abort-finalisation slot is a service of the host.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "module.hpp"
#include "module/command_table.hpp"
#include "modules/selfupdate/prepare.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::core {
class ModuleHost;
}

namespace velmora::update {

inline constexpr std::string_view kSelfUpdateModuleName = "selfupdate";
inline constexpr std::string_view kWorkerSelfUpdateCommand = "cmd:worker_self_update";
inline constexpr std::string_view kHandoverDrainCommand = "cmd:handover_drain";
inline constexpr std::string_view kHandoverStatusCommand = "cmd:handover_status";
inline constexpr std::string_view kHandoverAbortCommand = "cmd:handover_abort";
inline constexpr std::string_view kHandoverAbortFinalizeCommand = "cmd:handover_abort_finalize";

inline constexpr std::string_view kProcessRuntimeDetail =
    "self-update unavailable in immutable process runtime";
inline constexpr std::string_view kNoSigningKeyDetail =
    "not configured (no VLMR_UPDATE_PUBKEY embedded)";
inline constexpr std::string_view kSigningKeyDetail = "signing key present";
inline constexpr std::string_view kPendingConfirmationDetail =
    "signing key present; update pending confirmation";
inline constexpr std::string_view kRolledBackDetailPrefix = "rolled back after crash loop: ";

class SelfUpdateModule final : public core::Module {
 public:
  // `settings` as for prepare_self_update; its build id decides "alreadyCurrent", its key and
  // marker path the status, its node lock path and systemd settings "cmd:handover_status". An
  // empty state directory stands for the session's runtime directory.
  explicit SelfUpdateModule(SelfUpdateSettings settings = {});

  std::string_view name() const override { return kSelfUpdateModuleName; }
  std::span<const std::string_view> commands() const override { return table_.types(); }
  // A type outside the five commands is unavailable "selfupdate owns no command <type>".
  util::Task<core::ModuleResult> handle(
      std::string type, json::Value payload,
      std::shared_ptr<core::ModuleContext> context) const override;
  // The hand-over report task when this process is a replacement that has not taken over yet;
  // call on a runtime.
  std::vector<util::TaskHandle<void>> start(
      std::shared_ptr<core::ModuleContext> context) const override;
  // Reads the update marker (a small file): call it where blocking on the disk is fine.
  core::ModuleStatus status(const core::ModuleContext& context) const override;

 private:
  SelfUpdateSettings settings_;
  core::CommandTable table_;
};

// "cmd:worker_self_update": refused in the process runtime and without "version"; the running
// build's own id answers {"ok":true,"alreadyCurrent":true,"version":V} without touching disk or
// network; any other version runs the preparation with the release base of this process.
util::Task<core::ModuleResult> worker_self_update(SelfUpdateRequest request,
                                                  std::shared_ptr<core::ModuleContext> context,
                                                  SelfUpdateSettings settings);

// The module of the product: the settings' defaults.
std::unique_ptr<core::Module> make_selfupdate_module(core::ModuleHost& host);

}  // namespace velmora::update

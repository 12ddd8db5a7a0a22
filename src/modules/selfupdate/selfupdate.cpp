/*
 * Connects the controller's command strings to the update and hand-over functions. The constructor
 * registers a handler for each command in the table, and handle() forwards a payload to it by
 * type. An update request passes the cheap refusals in worker_self_update before the preparation
 * is awaited. status() applies the same runtime check first, then looks at the key and the marker
 * on disk, so its text can change between calls without any state in the module.
 */
#include "modules/selfupdate/selfupdate.hpp"

#include <utility>

#include "modules/selfupdate/handover_commands.hpp"
#include "modules/staging/engine_env.hpp"

namespace velmora::update {
namespace {

using core::ModuleError;
using core::ModuleResult;

bool process_runtime() {
  return staging::configured_engine_runtime() == staging::EngineRuntime::kProcess;
}

json::OJson already_current_answer(const std::string& version) {
  json::OJson answer = json::OJson::object();
  answer["ok"] = true;
  answer["alreadyCurrent"] = true;
  answer["version"] = version;
  return answer;
}

}  // namespace

util::Task<ModuleResult> worker_self_update(SelfUpdateRequest request,
                                            std::shared_ptr<core::ModuleContext> context,
                                            SelfUpdateSettings settings) {
  if (process_runtime()) {
    co_return std::unexpected(ModuleError::unavailable(std::string(kProcessRuntimeDetail)));
  }
  // The version is dereferenced just below, so an absent one has to be refused first.
  if (!request.version) {
    co_return std::unexpected(ModuleError::bad_payload("cmd:worker_self_update requires version"));
  }
  // Plain string equality, with no ordering: on build "b7" a request for "b7" ends here, while
  // "b6" and "b8" both go on to the preparation. It must run before the request and settings are
  // moved from.
  if (*request.version == settings.build_id) co_return already_current_answer(*request.version);
  // The preparation takes the context by reference; this coroutine's own shared pointer keeps it
  // alive until the await ends.
  auto preparing = self_update_from_release(*context, std::move(request), std::move(settings));
  ModuleResult result = co_await std::move(preparing);
  co_return result;
}

SelfUpdateModule::SelfUpdateModule(SelfUpdateSettings settings) : settings_(std::move(settings)) {
  // Handlers capture copies of the member, since the constructor's parameter has already been
  // moved from. The copies still share one permit and one ledger through their shared pointers.
  table_.on<SelfUpdateRequest>(
      kWorkerSelfUpdateCommand,
      [settings = settings_](SelfUpdateRequest request,
                             std::shared_ptr<core::ModuleContext> context) {
        return worker_self_update(std::move(request), std::move(context), settings);
      });
  table_.on<HandoverCommandRequest>(
      kHandoverDrainCommand, [settings = settings_](HandoverCommandRequest request,
                                                    std::shared_ptr<core::ModuleContext> context) {
        return handover_drain(std::move(request), std::move(context), settings);
      });
  // Takes a raw JSON value and ignores it, so no request fields are needed.
  table_.on<json::Value>(
      kHandoverStatusCommand,
      [settings = settings_](json::Value, std::shared_ptr<core::ModuleContext> context) {
        return handover_status(std::move(context), settings);
      });
  table_.on<HandoverCommandRequest>(
      kHandoverAbortCommand, [settings = settings_](HandoverCommandRequest request,
                                                    std::shared_ptr<core::ModuleContext> context) {
        return handover_abort(std::move(request), std::move(context), settings);
      });
  table_.on<HandoverCommandRequest>(
      kHandoverAbortFinalizeCommand,
      [settings = settings_](HandoverCommandRequest request,
                             std::shared_ptr<core::ModuleContext> context) {
        return handover_abort_finalize(std::move(request), std::move(context), settings);
      });
}

std::vector<util::TaskHandle<void>> SelfUpdateModule::start(
    std::shared_ptr<core::ModuleContext> context) const {
  std::vector<util::TaskHandle<void>> tasks;
  if (auto report = start_handover_report(std::move(context), settings_)) {
    tasks.push_back(std::move(*report));
  }
  return tasks;
}

util::Task<ModuleResult> SelfUpdateModule::handle(
    std::string type, json::Value payload, std::shared_ptr<core::ModuleContext> context) const {
  if (!table_.owns(type)) {
    // This function is not a coroutine, so the refusal has to be wrapped in a task.
    return core::CommandTable::ready(std::unexpected(
        ModuleError::unavailable(std::string(kSelfUpdateModuleName) + " owns no command " + type)));
  }
  return table_.handle(type, std::move(payload), std::move(context));
}

core::ModuleStatus SelfUpdateModule::status(const core::ModuleContext&) const {
  if (process_runtime()) {
    return core::ModuleStatus{name(), false, std::string(kProcessRuntimeDetail)};
  }
  if (!settings_.public_key) {
    return core::ModuleStatus{name(), false, std::string(kNoSigningKeyDetail)};
  }
  const std::optional<UpdateMarker> marker = read_update_marker(settings_.marker_path);
  // A rollback leaves the module available, so only the text tells of it. A marker without a
  // reason yields the bare prefix; an absent marker or any other state falls through to the last
  // return.
  if (marker && marker->state == kMarkerRolledBack) {
    return core::ModuleStatus{
        name(), true,
        std::string(kRolledBackDetailPrefix) + marker->rollback_reason.value_or(std::string())};
  }
  if (marker && marker->state == kMarkerFresh) {
    return core::ModuleStatus{name(), true, std::string(kPendingConfirmationDetail)};
  }
  return core::ModuleStatus{name(), true, std::string(kSigningKeyDetail)};
}

// The default settings use the process-wide permit and ledger.
std::unique_ptr<core::Module> make_selfupdate_module(core::ModuleHost&) {
  return std::make_unique<SelfUpdateModule>();
}

}  // namespace velmora::update

/*
 * Serves the module's four commands. Each one checks its payload before any other work; a probe
 * and a deletion then do their file work in one job on the blocking pool, while an import becomes
 * an operation in the registry with a task of its own on the module's gate. The import command, a
 * cancellation and the shutdown all wait for the outcome stored in that operation, so an operation
 * that is admitted must be finished, or they would wait for ever. The registry and the cleanup
 * lock are the only state the commands share.
 */
#include "modules/model_import/model_import.hpp"

#include <malloc.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "module/host.hpp"
#include "modules/cache/module_roots.hpp"
#include "modules/host/policy.hpp"
#include "modules/manifest.hpp"
#include "modules/model_import/cleanup.hpp"
#include "modules/model_import/engine.hpp"
#include "modules/model_import/probe.hpp"
#include "modules/model_import/request_checks.hpp"
#include "modules/staging/engine_env.hpp"

namespace velmora::model_import {
namespace {

using core::ModuleError;
using core::ModuleResult;

bool process_runtime() {
  return staging::configured_engine_runtime() == staging::EngineRuntime::kProcess;
}

// A gate refuses work only once its session is ending; an import admitted then never runs.
constexpr std::string_view kImportNotStartedText =
    "model import could not start: the session is ending";

json::OJson cancel_answer(const std::string& operation_id, bool stopped) {
  json::OJson answer = json::OJson::object();
  answer["operationId"] = operation_id;
  answer["stopped"] = stopped;
  return answer;
}

}  // namespace

util::Task<ModuleResult> probe_model_folder(ProbeModelFolderPayload payload,
                                            std::shared_ptr<core::ModuleContext> context) {
  auto checked = check_host_path_text(payload.path);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // The job owns its path, manifest path and environment. The environment is taken here, on the
  // calling task, so the job itself no longer needs the context.
  auto work = [path = std::move(*checked), manifest_path = context->manifest_path,
               environment = cache::cache_environment(*context->host)]() mutable -> ModuleResult {
    // Declared outside the inner block so that it outlives it. The config and the whole analysis
    // are destroyed at that block's end, and only then can the trim below hand their memory back
    // to the system.
    ModuleResult answer;
    {
      const ImportCacheConfig config =
          load_import_cache_config(std::move(manifest_path), std::move(environment));
      // A probe belongs to no import operation, so there is no cancel flag to pass on and the
      // check is default-constructed.
      std::expected<SourceAnalysis, std::string> analysis =
          analyse_import_source(path, config, ImportCancelCheck{});
      if (!analysis) {
        answer = std::unexpected(ModuleError::failed(std::move(analysis.error())));
      } else {
        answer = probe_response_json(analysis->response);
      }
    }
    // The walk of a folder of many entries leaves tens of MB of freed heap that the allocator
    // would otherwise keep for good; a probe is an operator's rare action, so the trim is cheap.
    ::malloc_trim(0);
    return answer;
  };
  auto running = util::spawn_blocking(std::move(work));
  co_return co_await std::move(running);
}

util::Task<ModuleResult> import_model_folder(ImportModelFolderPayload payload,
                                             std::shared_ptr<core::ModuleContext> context,
                                             std::shared_ptr<ImportOperationRegistry> imports) {
  // Comes before the admission, so a refused payload never occupies the registry.
  if (auto checked = check_import_payload(payload); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  auto admitted = imports->admit(payload);
  if (!admitted) co_return std::unexpected(ModuleError::failed(std::move(admitted.error())));
  std::shared_ptr<ImportOperation> operation = std::move(admitted->operation);
  // Only the command that created the operation starts its task. One that joined goes straight to
  // the wait below, otherwise the same import would run twice.
  if (admitted->created) {
    // Stays empty both without a host and when the gate refuses the task, so the two cases end in
    // the same branch below. The handle is not awaited: the result travels through the operation.
    std::optional<util::TaskHandle<void>> task;
    if (context->host) {
      task = context->host->gate(kModelImportModuleName)
                 .spawn(run_model_import_command(context, operation, imports), "model-import");
    }
    if (!task) {
      // Whoever joined meanwhile must not wait for a task that will never run.
      operation->finish(std::unexpected(
          std::make_shared<const ImportError>(ImportError{std::string(kImportNotStartedText)})));
      // Without this the entry would stay in the registry, and a later import with another id
      // would be refused as long as it did.
      imports->remove(*operation);
    }
  }
  // The local shared pointer keeps the operation alive through this wait, even after its entry has
  // left the registry.
  auto waiting = operation->outcome();
  ImportOutcome outcome = co_await std::move(waiting);
  if (!outcome) {
    co_return std::unexpected(ModuleError::failed(outcome.error()->message, outcome.error()->code));
  }
  co_return std::move(*outcome);
}

util::Task<ModuleResult> delete_model_folder_units(DeleteModelFolderUnitsPayload payload,
                                                   std::shared_ptr<core::ModuleContext> context,
                                                   std::shared_ptr<util::AsyncMutex> cleanup_lock) {
  if (auto checked = check_delete_payload(payload); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  auto locking = cleanup_lock->lock();
  // Taken before the job is spawned, so a deletion that queues behind another holds no thread of
  // the blocking pool while it waits.
  const util::AsyncMutex::Guard held = co_await std::move(locking);
  auto work = [payload = std::move(payload), manifest_path = context->manifest_path,
               environment = cache::cache_environment(*context->host)]() mutable -> ModuleResult {
    const ImportCacheConfig config =
        load_import_cache_config(std::move(manifest_path), std::move(environment));
    // A set, so an id given twice counts once.
    const std::set<std::string> selected(payload.selected_unit_ids.begin(),
                                         payload.selected_unit_ids.end());
    // The branch follows the kind in the probe answer that the caller sent back; the folder itself
    // is not looked at here.
    if (payload.expected.kind == ModelFolderKind::kRawWeights) {
      return cleanup_raw_model_folder(config, payload, selected);
    }
    return cleanup_model_folder_units(config, payload, selected);
  };
  // The job runs to its end even when this command is abandoned, under the lock held here.
  auto running = util::spawn_blocking(std::move(work));
  co_return co_await std::move(running);
}

util::Task<ModuleResult> cancel_model_import(CancelModelImportPayload payload,
                                             std::shared_ptr<ImportOperationRegistry> imports) {
  if (auto checked = check_operation_id(payload.operation_id); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  std::shared_ptr<ImportOperation> operation = imports->find(payload.operation_id);
  // An id that was never admitted and one whose import has already left the registry look the same
  // here: neither is an error, both answer stopped false.
  if (!operation) co_return cancel_answer(payload.operation_id, false);
  operation->cancel();
  auto finishing = operation->outcome();
  // Only the end of the import matters, not how it ended: one that still succeeds after the flag
  // was set is answered with stopped true as well.
  co_await std::move(finishing);
  co_return cancel_answer(payload.operation_id, true);
}

// The handlers capture shared pointers instead of `this` and pass them by value into the
// coroutines, so a command that is still running keeps the registry or the lock alive by itself.
ModelImportModule::ModelImportModule() {
  table_.on<ProbeModelFolderPayload>(kProbeModelFolderCommand, probe_model_folder);
  table_.on<ImportModelFolderPayload>(
      kImportModelFolderCommand,
      [imports = imports_](ImportModelFolderPayload payload,
                           std::shared_ptr<core::ModuleContext> context) {
        return import_model_folder(std::move(payload), std::move(context), imports);
      });
  table_.on<DeleteModelFolderUnitsPayload>(
      kDeleteModelFolderUnitsCommand,
      [cleanup_lock = cleanup_lock_](DeleteModelFolderUnitsPayload payload,
                                     std::shared_ptr<core::ModuleContext> context) {
        return delete_model_folder_units(std::move(payload), std::move(context), cleanup_lock);
      });
  table_.on<CancelModelImportPayload>(
      kCancelModelImportCommand,
      [imports = imports_](CancelModelImportPayload payload, std::shared_ptr<core::ModuleContext>) {
        return cancel_model_import(std::move(payload), imports);
      });
}

util::Task<ModuleResult> ModelImportModule::handle(
    std::string type, json::Value payload, std::shared_ptr<core::ModuleContext> context) const {
  if (!table_.owns(type)) {
    return core::CommandTable::ready(std::unexpected(ModuleError::unavailable(
        std::string(kModelImportModuleName) + " owns no command " + type)));
  }
  return table_.handle(type, std::move(payload), std::move(context));
}

core::ModuleStatus ModelImportModule::status(const core::ModuleContext&) const {
  if (process_runtime()) {
    return core::ModuleStatus{name(), false, std::string(kModelImportProcessRuntimeDetail)};
  }
  return core::ModuleStatus{name(), true, std::string(kModelImportAvailableDetail)};
}

util::Task<void> ModelImportModule::shutdown() const {
  // A copy of the entries, so the registry's mutex is not held during the waits below and an
  // ending import can still take itself out.
  std::vector<std::shared_ptr<ImportOperation>> running = imports_->snapshot();
  // All are told to stop before the first wait, so that they wind down side by side instead of one
  // after another.
  for (const auto& operation : running) operation->cancel();
  for (const auto& operation : running) {
    auto finishing = operation->outcome();
    co_await std::move(finishing);
  }
}

std::unique_ptr<core::Module> make_model_import_module(core::ModuleHost&) {
  return std::make_unique<ModelImportModule>();
}

}  // namespace velmora::model_import

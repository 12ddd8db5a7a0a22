// The model_import module: lets the controller's operator bring models that already lie in a
// folder of the node (a hub cache, one hub repository, or raw weight files) into the node's
// caches. The probe analyses such a folder (probe.hpp) and answers what it holds and how it can
// be imported; the operator then approves units of that answer for import or deletion.
//
// The file work of a probe and of a deletion runs on the blocking pool. Any number of probes may
// run at once; deletions run one at a time (the module's cleanup lock), and imports do not wait
// for them.
//
// The module object owns the imports of its session (the operation registry, shared with each
// import's task). An import runs as a task of the module's gate, apart from the command that
// started it: abandoning that command stops nothing; a cancellation, the session's shutdown or
// the import's own end does. A repeated command with the same operation id and payload joins the
// running import and receives its answer.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "module.hpp"
#include "module/command_table.hpp"
#include "modules/model_import/operation.hpp"
#include "modules/model_import/payloads.hpp"
#include "util/json.hpp"
#include "util/sync.hpp"
#include "util/task.hpp"

namespace velmora::core {
class ModuleHost;
}

namespace velmora::model_import {

inline constexpr std::string_view kModelImportModuleName = "model_import";
inline constexpr std::string_view kProbeModelFolderCommand = "cmd:probe_model_folder";
inline constexpr std::string_view kImportModelFolderCommand = "cmd:import_model_folder";
inline constexpr std::string_view kDeleteModelFolderUnitsCommand = "cmd:delete_model_folder_units";
inline constexpr std::string_view kCancelModelImportCommand = "cmd:cancel_model_import";

inline constexpr std::string_view kModelImportAvailableDetail =
    "local model-folder import available";
inline constexpr std::string_view kModelImportProcessRuntimeDetail =
    "local model import unavailable in process runtime";

// The answer of "cmd:probe_model_folder": the path checked as a host path (a bad payload when
// blank, relative or going up), then analysed against the caches of the context's manifest and
// host; the analysis' failure is the command's, word for word. A manifest that cannot be loaded
// leaves the analysis without one. Runs its file work on the blocking pool.
util::Task<core::ModuleResult> probe_model_folder(ProbeModelFolderPayload payload,
                                                  std::shared_ptr<core::ModuleContext> context);

class ModelImportModule final : public core::Module {
 public:
  ModelImportModule();

  std::string_view name() const override { return kModelImportModuleName; }
  std::span<const std::string_view> commands() const override { return table_.types(); }
  // A type outside the table is unavailable "model_import owns no command <type>".
  util::Task<core::ModuleResult> handle(
      std::string type, json::Value payload,
      std::shared_ptr<core::ModuleContext> context) const override;
  // Unavailable when engines run as processes (VLMR_ENGINE_RUNTIME=process): the dispatch then
  // refuses every command of the module with the detail.
  core::ModuleStatus status(const core::ModuleContext& context) const override;
  // Cancels every import of this session and waits until each has published its outcome.
  util::Task<void> shutdown() const override;

  // The imports of this session.
  const std::shared_ptr<ImportOperationRegistry>& imports() const { return imports_; }

 private:
  std::shared_ptr<ImportOperationRegistry> imports_ = std::make_shared<ImportOperationRegistry>();
  // Held by a deletion from its first look at the folder to its answer.
  std::shared_ptr<util::AsyncMutex> cleanup_lock_ = std::make_shared<util::AsyncMutex>();
  core::CommandTable table_;
};

// "cmd:import_model_folder": the payload checks (request_checks.hpp), then admission into
// `imports`, which either joins the running import of this operation id or starts a new one on
// the module's gate; the answer is the import's outcome, its failure carrying the import's code.
util::Task<core::ModuleResult> import_model_folder(
    ImportModelFolderPayload payload, std::shared_ptr<core::ModuleContext> context,
    std::shared_ptr<ImportOperationRegistry> imports);

// "cmd:delete_model_folder_units": the payload checks (request_checks.hpp), then, under
// `cleanup_lock`, the deletion of cleanup.hpp against the context's manifest and caches; the answer
// is {"deletedUnitIds", "alreadyAbsentUnitIds"}.
util::Task<core::ModuleResult> delete_model_folder_units(
    DeleteModelFolderUnitsPayload payload, std::shared_ptr<core::ModuleContext> context,
    std::shared_ptr<util::AsyncMutex> cleanup_lock);

// "cmd:cancel_model_import": {"operationId","stopped"}; stopped is true only for a running import,
// and then the answer waits until that import has published its outcome.
util::Task<core::ModuleResult> cancel_model_import(
    CancelModelImportPayload payload, std::shared_ptr<ImportOperationRegistry> imports);

std::unique_ptr<core::Module> make_model_import_module(core::ModuleHost& host);

}  // namespace velmora::model_import

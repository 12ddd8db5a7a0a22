#include "modules/model_import/model_import.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <utility>

#include "module/host.hpp"
#include "modules/cache/module_roots.hpp"
#include "modules/host/policy.hpp"
#include "modules/manifest.hpp"
#include "modules/model_import/probe.hpp"
#include "modules/staging/engine_env.hpp"

namespace velmora::model_import {
namespace {

using core::ModuleError;
using core::ModuleResult;

bool process_runtime() {
  return staging::configured_engine_runtime() == staging::EngineRuntime::kProcess;
}

// The commands whose work is still to come: their payloads are checked now, so that a controller
// sending a malformed one learns it from this build as it will from the next.
template <class Payload>
void add_not_yet_built(core::CommandTable& table, std::string_view type) {
  table.on<Payload>(type, [type](Payload, std::shared_ptr<core::ModuleContext>) {
    return core::CommandTable::ready(std::unexpected(
        ModuleError::failed(std::string(type) + " is not available in this build")));
  });
}

}  // namespace

util::Task<ModuleResult> probe_model_folder(ProbeModelFolderPayload payload,
                                            std::shared_ptr<core::ModuleContext> context) {
  auto checked = check_host_path_text(payload.path);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto work = [path = std::move(*checked), manifest_path = context->manifest_path,
               environment = cache::cache_environment(*context->host)]() mutable -> ModuleResult {
    std::expected<core::Manifest, std::string> loaded = core::load_node_manifest(manifest_path);
    std::optional<core::Manifest> manifest;
    if (loaded) manifest = std::move(*loaded);
    const ImportCacheConfig config{std::move(manifest), std::move(manifest_path),
                                   std::move(environment)};
    std::expected<SourceAnalysis, std::string> analysis =
        analyse_import_source(path, config, ImportCancelCheck{});
    if (!analysis) return std::unexpected(ModuleError::failed(std::move(analysis.error())));
    return probe_response_json(analysis->response);
  };
  auto running = util::spawn_blocking(std::move(work));
  co_return co_await std::move(running);
}

ModelImportModule::ModelImportModule() {
  table_.on<ProbeModelFolderPayload>(kProbeModelFolderCommand, probe_model_folder);
  add_not_yet_built<ImportModelFolderPayload>(table_, kImportModelFolderCommand);
  add_not_yet_built<DeleteModelFolderUnitsPayload>(table_, kDeleteModelFolderUnitsCommand);
  add_not_yet_built<CancelModelImportPayload>(table_, kCancelModelImportCommand);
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

std::unique_ptr<core::Module> make_model_import_module(core::ModuleHost&) {
  return std::make_unique<ModelImportModule>();
}

}  // namespace velmora::model_import

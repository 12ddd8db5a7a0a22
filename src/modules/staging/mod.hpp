// The staging module: the controller's commands that put models and engine images on the node or
// take them off again (stage operations, the inference-pressure setting, launch recipes, seeding
// to the shared origin and the model-cache commands).
//
// The module object holds no state of its own: everything a command touches lives in the host's
// services (stage operations, model targets, traffic state) or on disk, so one module per
// session is as good as one per process. Handlers run from command tasks of the runtime, any
// number at a time; status() is called synchronously by the command task and by host status.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "module.hpp"
#include "module/command_table.hpp"
#include "util/task.hpp"

namespace velmora::core {
class ModuleHost;
}

namespace velmora::staging {

inline constexpr std::string_view kStagingModuleName = "staging";

inline constexpr std::array<std::string_view, 18> kStagingCommands = {
    "cmd:stage_resources",      "cmd:cancel_stage_resources",    "cmd:list_stage_operations",
    "cmd:update_stage_limits",  "cmd:update_inference_pressure", "cmd:launch_recipe",
    "cmd:refresh_cache_status", "cmd:describe_model_files",      "cmd:probe_origin",
    "cmd:scan_model_caches",    "cmd:list_unowned_models",       "cmd:delete_unowned_model",
    "cmd:delete_cached_model",  "cmd:delete_cached_model_files", "cmd:delete_origin_model",
    "cmd:evict_stale",          "cmd:seed_model_to_origin",      "cmd:pull_inventory"};

// Handled by the module but not in its list, so the dispatch never routes it here and answers it
// as a command nobody implements.
inline constexpr std::string_view kExtendStageSourcesCommand = "cmd:extend_stage_sources";

// One line about the primary cache directory P of the context's cache roots, looked at afresh:
// "primary cache dir missing: P", "primary cache dir not readable: P" (it exists but its listing
// cannot be opened: a file, no permission) or "cache ready: P". Resolving the roots never creates
// a directory here: a status request must not bring back a cache folder someone deleted. A few
// system calls (the manifest, the worker state, one stat, one open); any thread.
std::string staging_status(const core::ModuleContext& context);

class StagingModule final : public core::Module {
 public:
  StagingModule();

  std::string_view name() const override { return kStagingModuleName; }
  // kStagingCommands, in that order, whatever order the handlers were registered in.
  std::span<const std::string_view> commands() const override { return kStagingCommands; }
  // The listed types and "cmd:extend_stage_sources"; any other type (letter case counts) fails
  // with "staging owns no command " + type. A payload that does not fit its record fails with
  // "bad payload: " and the reader's text before anything changes.
  util::Task<core::ModuleResult> handle(
      std::string type, json::Value payload,
      std::shared_ptr<core::ModuleContext> context) const override;
  // The hub watcher and the cache status reporter (start_staging_module).
  std::vector<util::TaskHandle<void>> start(
      std::shared_ptr<core::ModuleContext> context) const override;
  // Always available; the detail is staging_status.
  core::ModuleStatus status(const core::ModuleContext& context) const override;

 private:
  core::CommandTable table_;
  core::CommandTable unlisted_;
};

std::unique_ptr<core::Module> make_staging_module(core::ModuleHost& host);

}  // namespace velmora::staging

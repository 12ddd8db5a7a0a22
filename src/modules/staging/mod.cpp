/*
 * Connects the staging commands to the functions that carry them out and answers for the module's
 * status. The constructor fills two tables, one with the listed commands and one with a single
 * command that is answered but not listed; handle() asks the first, then tests for the second by
 * name, and otherwise returns an error. The handlers are short lambdas that pass payload and
 * context on, so a command's real work is found in the function its lambda calls. The
 * inference-pressure command has its body here and changes the traffic state reached through the
 * context's host.
 */
#include "modules/staging/mod.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "module/host.hpp"
#include "modules/cache/module_roots.hpp"
#include "modules/cache/origin/seed_model.hpp"
#include "modules/cache/status.hpp"
#include "modules/staging/cache_tasks.hpp"
#include "modules/staging/deletions.hpp"
#include "modules/staging/describe.hpp"
#include "modules/staging/eviction.hpp"
#include "modules/staging/inventory.hpp"
#include "modules/staging/launch.hpp"
#include "modules/staging/payloads.hpp"
#include "modules/staging/probe_origin.hpp"
#include "modules/staging/stage_commands.hpp"
#include "modules/traffic/traffic.hpp"

namespace velmora::staging {
namespace {

using core::CommandTable;
using core::ModuleContext;
using core::ModuleError;
using core::ModuleResult;
using Context = std::shared_ptr<ModuleContext>;

// Adapts the pressure command to the traffic module: the three fields are passed on one by one,
// and whatever apply_inference_pressure returns becomes the command's result. The context is taken
// by value, so the coroutine frame keeps it and its host alive while the body runs.
util::Task<ModuleResult> update_inference_pressure(InferencePressure pressure, Context context) {
  // The traffic state is looked up through the host, which is dereferenced just below, so a
  // context without one ends here as a failed command.
  if (!context->host) {
    co_return std::unexpected(ModuleError::failed("traffic state is unavailable"));
  }
  const std::shared_ptr<traffic::TrafficState> state = traffic::init_traffic_state(*context->host);
  co_return traffic::apply_inference_pressure(*state, pressure.active, pressure.mode,
                                              pressure.floor_bytes_per_second);
}

}  // namespace

std::string staging_status(const ModuleContext& context) {
  // The set has to stay in a local: path below is a reference into it and is used until the last
  // return.
  const cache::CacheRootSet roots = cache::load_cache_roots(context, /*create_default=*/false);
  const std::string& path = roots.primary.host_path;
  const cache::DirAccess access = cache::probe_dir_listing(path);
  // Existence is tested before readability so that an absent directory is reported as missing.
  // With exists true and readable false the next line answers instead, and the ready text needs
  // both to be true.
  if (!access.exists) return fmt::format("primary cache dir missing: {}", path);
  if (!access.readable) return fmt::format("primary cache dir not readable: {}", path);
  return fmt::format("cache ready: {}", path);
}

// The names registered in table_ must stay the same set as kStagingCommands, because commands()
// reports that array and never asks the table. A name only in the array would reach handle() and
// be refused as not owned; a name only in the table would be handled here but not reported. The
// template argument of on() is the type in which the handler receives its payload.
StagingModule::StagingModule() {
  table_
      .on<StageResourcesPayload>("cmd:stage_resources",
                                 [](StageResourcesPayload payload, Context context) {
                                   return stage_resources(std::move(payload), std::move(context));
                                 })
      .on<StageControlCommand>("cmd:cancel_stage_resources",
                               [](StageControlCommand command, Context context) {
                                 return cancel_stage_resources(std::move(command),
                                                               std::move(context));
                               })
      .on<json::Value>("cmd:list_stage_operations",
                       [](json::Value, Context context) {
                         // Listing gives its result directly instead of a task, so ready() wraps
                         // it to fit the handler's return type. The payload is ignored, which is
                         // why its parameter has no name.
                         return CommandTable::ready(list_stage_operations(*context));
                       })
      .on<StageOperationLimits>("cmd:update_stage_limits",
                                [](StageOperationLimits limits, Context context) {
                                  return update_stage_limits(std::move(limits), std::move(context));
                                })
      .on<InferencePressure>("cmd:update_inference_pressure",
                             [](InferencePressure pressure, Context context) {
                               return update_inference_pressure(std::move(pressure),
                                                                std::move(context));
                             })
      .on<json::Value>("cmd:evict_stale",
                       [](json::Value payload, Context context) {
                         // Registered with json::Value, so the payload arrives as plain JSON with
                         // no record type behind it; which fields it needs is up to the called
                         // function. The same goes for the other json::Value handlers that pass
                         // their payload on.
                         return evict_stale(std::move(payload), std::move(context));
                       })
      .on<json::Value>("cmd:refresh_cache_status",
                       [](json::Value payload, Context context) {
                         return refresh_cache_status(std::move(payload), std::move(context));
                       })
      .on<json::Value>("cmd:pull_inventory",
                       [](json::Value payload, Context context) {
                         return pull_inventory(std::move(payload), std::move(context));
                       })
      .on<json::Value>("cmd:scan_model_caches",
                       [](json::Value payload, Context context) {
                         return scan_model_caches(std::move(payload), std::move(context));
                       })
      .on<DescribeModelFilesPayload>("cmd:describe_model_files",
                                     [](DescribeModelFilesPayload payload, Context context) {
                                       return describe_model_files(std::move(payload),
                                                                   std::move(context));
                                     })
      .on<json::Value>("cmd:probe_origin",
                       [](json::Value payload, Context context) {
                         return probe_origin(std::move(payload), std::move(context));
                       })
      .on<json::Value>("cmd:seed_model_to_origin",
                       [](json::Value payload, Context context) {
                         return cache::seed_model_to_origin(std::move(payload), std::move(context));
                       })
      .on<json::Value>("cmd:list_unowned_models",
                       [](json::Value payload, Context context) {
                         return list_unowned_models(std::move(payload), std::move(context));
                       })
      .on<json::Value>("cmd:delete_unowned_model",
                       [](json::Value payload, Context context) {
                         return delete_unowned_model(std::move(payload), std::move(context));
                       })
      .on<json::Value>("cmd:delete_cached_model",
                       [](json::Value payload, Context context) {
                         return delete_cached_model(std::move(payload), std::move(context));
                       })
      .on<json::Value>("cmd:delete_cached_model_files",
                       [](json::Value payload, Context context) {
                         return delete_cached_model_files(std::move(payload), std::move(context));
                       })
      .on<json::Value>("cmd:delete_origin_model",
                       [](json::Value payload, Context context) {
                         return delete_origin_model(std::move(payload), std::move(context));
                       })
      .on<LaunchRecipePayload>("cmd:launch_recipe",
                               [](LaunchRecipePayload payload, Context context) {
                                 return run_launch_recipe(std::move(payload), std::move(context));
                               });
  // Kept in a table of its own, so table_.owns() does not claim it and handle() has to name the
  // command explicitly.
  unlisted_.on<ExtendStageSourcesPayload>(
      kExtendStageSourcesCommand, [](ExtendStageSourcesPayload payload, Context context) {
        // Runs to its end before the task is made, so a reference to the context is enough here,
        // where the task-returning handlers take the shared pointer.
        return CommandTable::ready(extend_stage_sources(std::move(payload), *context));
      });
}

// An ordinary function, not a coroutine: it picks a table and returns that table's task. Payload
// and context are moved only in the branch that is taken, so the later tests still find them
// whole.
util::Task<ModuleResult> StagingModule::handle(std::string type, json::Value payload,
                                               Context context) const {
  if (table_.owns(type)) return table_.handle(type, std::move(payload), std::move(context));
  if (type == kExtendStageSourcesCommand) {
    return unlisted_.handle(type, std::move(payload), std::move(context));
  }
  // A refusal is still a task, one that already holds its result, so the caller awaits it like any
  // other. For the type "CMD:probe_origin" the text is "staging owns no command CMD:probe_origin".
  return CommandTable::ready(
      std::unexpected(ModuleError::failed("staging owns no command " + type)));
}

// The handles go straight to the caller and the module keeps none, so whoever called start()
// decides how long the background tasks are held.
std::vector<util::TaskHandle<void>> StagingModule::start(Context context) const {
  return start_staging_module(std::move(context));
}

// The flag stays true even when the detail reports a missing or unreadable cache directory; a
// reader who wants to know about the cache must look at the text.
core::ModuleStatus StagingModule::status(const ModuleContext& context) const {
  return {kStagingModuleName, true, staging_status(context)};
}

std::unique_ptr<core::Module> make_staging_module(core::ModuleHost&) {
  return std::make_unique<StagingModule>();
}

}  // namespace velmora::staging

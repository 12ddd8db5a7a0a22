#include "modules/staging/mod.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "module/host.hpp"
#include "modules/cache/module_roots.hpp"
#include "modules/cache/roots.hpp"
#include "modules/manifest.hpp"
#include "modules/staging/payloads.hpp"
#include "modules/staging/stage_commands.hpp"
#include "modules/traffic/traffic.hpp"

namespace velmora::staging {
namespace {

using core::CommandTable;
using core::ModuleContext;
using core::ModuleError;
using core::ModuleResult;
using Context = std::shared_ptr<ModuleContext>;

// The commands whose work is not part of this build. They are refused before their payload is
// read, so the controller learns that the command is missing rather than that its payload is
// wrong.
bool available_in_this_build(std::string_view type) {
  return type == "cmd:stage_resources" || type == "cmd:cancel_stage_resources" ||
         type == "cmd:list_stage_operations" || type == "cmd:update_stage_limits" ||
         type == "cmd:update_inference_pressure";
}

util::Task<ModuleResult> update_inference_pressure(InferencePressure pressure, Context context) {
  if (!context->host) {
    co_return std::unexpected(ModuleError::failed("traffic state is unavailable"));
  }
  const std::shared_ptr<traffic::TrafficState> state = traffic::init_traffic_state(*context->host);
  co_return traffic::apply_inference_pressure(*state, pressure.active, pressure.mode,
                                              pressure.floor_bytes_per_second);
}

}  // namespace

std::string staging_status(const ModuleContext& context) {
  std::optional<core::Manifest> manifest;
  if (auto loaded = core::load_node_manifest(context.manifest_path)) manifest = std::move(*loaded);
  const cache::CacheEnvironment env =
      context.host ? cache::cache_environment(*context.host) : cache::process_cache_environment();
  const cache::CacheRootSet roots = cache::resolve_cache_roots(
      manifest, cache::local_models_path(context.manifest_path), /*create_default=*/false, env);
  const std::string& path = roots.primary.host_path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return fmt::format("primary cache dir missing: {}", path);
    }
    return fmt::format("primary cache dir not readable: {}", path);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fmt::format("primary cache dir not readable: {}", path);
  ::close(fd);
  return fmt::format("cache ready: {}", path);
}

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
                         return CommandTable::ready(list_stage_operations(*context));
                       })
      .on<StageOperationLimits>("cmd:update_stage_limits",
                                [](StageOperationLimits limits, Context context) {
                                  return update_stage_limits(std::move(limits), std::move(context));
                                })
      .on<InferencePressure>(
          "cmd:update_inference_pressure", [](InferencePressure pressure, Context context) {
            return update_inference_pressure(std::move(pressure), std::move(context));
          });
  for (std::string_view type : kStagingCommands) {
    if (available_in_this_build(type)) continue;
    table_.on<json::Value>(type, [type](json::Value, Context) {
      return CommandTable::ready(std::unexpected(
          ModuleError::failed(fmt::format("{} is not available in this build", type))));
    });
  }
  unlisted_.on<ExtendStageSourcesPayload>(
      kExtendStageSourcesCommand, [](ExtendStageSourcesPayload payload, Context context) {
        return CommandTable::ready(extend_stage_sources(std::move(payload), *context));
      });
}

util::Task<ModuleResult> StagingModule::handle(std::string type, json::Value payload,
                                               Context context) const {
  for (std::string_view owned : table_.types()) {
    if (owned == type) return table_.handle(type, std::move(payload), std::move(context));
  }
  if (type == kExtendStageSourcesCommand) {
    return unlisted_.handle(type, std::move(payload), std::move(context));
  }
  return CommandTable::ready(
      std::unexpected(ModuleError::failed("staging owns no command " + type)));
}

core::ModuleStatus StagingModule::status(const ModuleContext& context) const {
  return {kStagingModuleName, true, staging_status(context)};
}

std::unique_ptr<core::Module> make_staging_module(core::ModuleHost&) {
  return std::make_unique<StagingModule>();
}

}  // namespace velmora::staging

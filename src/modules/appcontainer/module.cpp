#include "modules/appcontainer/module.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "module/host.hpp"
#include "modules/appcontainer/tasks.hpp"
#include "modules/cache/inventory.hpp"
#include "modules/cache/module_roots.hpp"
#include "modules/manifest.hpp"
#include "modules/staging/engine_env.hpp"

namespace velmora::docker {
namespace {

using core::ModuleError;
using core::ModuleResult;
using JobResult = std::expected<json::OJson, std::string>;

constexpr std::string_view kProcessRuntimeStatus =
    "host application controls unavailable in process runtime";
constexpr std::string_view kProcessRuntimeRefusal =
    "host application and self-update unavailable in process runtime";
constexpr std::string_view kNoAppContainer =
    "no app container in manifest (this node runs GPU workloads only)";

ModuleResult failed(std::string message) {
  return std::unexpected(ModuleError::failed(std::move(message)));
}

bool process_runtime() {
  return staging::configured_engine_runtime() == staging::EngineRuntime::kProcess;
}

// The manifest when it declares an app container; none when it cannot be read or its image is
// blank.
std::optional<core::Manifest> app_manifest(const std::filesystem::path& path) {
  auto manifest = core::load_manifest(path);
  if (!manifest || core::trim_white_space(manifest->image).empty()) return std::nullopt;
  return std::move(*manifest);
}

// Runs `job` on the blocking pool; what it throws is reported, not propagated, so a fault in one
// apply never takes the session down.
template <class Job>
util::Task<ModuleResult> run_job(Job job) {
  auto guarded = [job = std::move(job)]() mutable -> JobResult {
    try {
      return job();
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("apply task panicked: {}", e.what()));
    } catch (...) {
      return std::unexpected(std::string("apply task panicked: unknown exception"));
    }
  };
  std::optional<JobResult> result;
  try {
    auto running = util::spawn_blocking(std::move(guarded));
    result = co_await std::move(running);
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::resource_unavailable_try_again) throw;
    result = std::unexpected(fmt::format("OS can't spawn worker thread: {}", e.what()));
  }
  if (!*result) co_return failed(std::move(result->error()));
  co_return std::move(**result);
}

// Old proxy generations drain beyond the command, watched by the module's gate so that the end
// of the session stops them.
ProxyDrains proxy_drains(const core::ModuleContext& context) {
  return ProxyDrains(&context.host->gate(kAppContainerModuleName));
}

}  // namespace

AppContainerModule::AppContainerModule(AppContainerOptions options) : options_(std::move(options)) {
  table_
      .on<json::Value>("cmd:host_apply",
                       [this](json::Value, std::shared_ptr<core::ModuleContext> context) {
                         return host_apply(std::move(context));
                       })
      .on<json::Value>("cmd:host_update",
                       [this](json::Value payload, std::shared_ptr<core::ModuleContext> context) {
                         return host_update(std::move(payload), std::move(context));
                       })
      .on<json::Value>("cmd:host_prefetch",
                       [this](json::Value payload, std::shared_ptr<core::ModuleContext> context) {
                         return host_prefetch(std::move(payload), std::move(context));
                       })
      .on<json::Value>("cmd:host_manifest",
                       [this](json::Value payload, std::shared_ptr<core::ModuleContext> context) {
                         return host_manifest(std::move(payload), std::move(context));
                       });
}

util::Task<ModuleResult> AppContainerModule::handle(
    std::string type, json::Value payload, std::shared_ptr<core::ModuleContext> context) const {
  if (!table_.owns(type)) {
    return core::CommandTable::ready(failed("appcontainer owns no command " + type));
  }
  // Every command drives the node's containers or its manifest for the app: none of them has a
  // meaning when engines run as processes.
  if (process_runtime()) {
    return core::CommandTable::ready(failed(std::string(kProcessRuntimeRefusal)));
  }
  return table_.handle(type, std::move(payload), std::move(context));
}

core::ModuleStatus AppContainerModule::status(const core::ModuleContext& context) const {
  if (process_runtime()) {
    return {kAppContainerModuleName, false, std::string(kProcessRuntimeStatus)};
  }
  const bool configured = app_manifest(context.manifest_path).has_value();
  return {kAppContainerModuleName, true,
          configured ? "app container configured" : "inert (no app container in manifest)"};
}

util::Task<ModuleResult> AppContainerModule::host_apply(
    std::shared_ptr<core::ModuleContext> context) const {
  auto job = [context, options = options_]() -> JobResult {
    auto manifest = app_manifest(context->manifest_path);
    if (!manifest) return std::unexpected(std::string(kNoAppContainer));
    return run_app_container_apply(*manifest, context->manifest_path, context->runtime_dir, options,
                                   proxy_drains(*context));
  };
  return run_job(std::move(job));
}

util::Task<ModuleResult> AppContainerModule::host_update(
    json::Value payload, std::shared_ptr<core::ModuleContext> context) const {
  SnapshotChoice choice = SnapshotChoice::kYes;
  if (const json::Value* snapshot = payload.find("snapshotDatabase");
      snapshot != nullptr && !snapshot->is_null()) {
    const bool* yes = snapshot->if_bool();
    if (yes == nullptr) {
      return core::CommandTable::ready(
          failed(fmt::format("cmd:host_update snapshotDatabase must be a boolean, not {}",
                             json::dump_compact(json::to_ordered(*snapshot)))));
    }
    choice = *yes ? SnapshotChoice::kYes : SnapshotChoice::kNo;
  }
  auto job = [context, options = options_, choice]() -> JobResult {
    auto manifest = app_manifest(context->manifest_path);
    // A node without an app container updates the worker itself.
    if (!manifest) return std::unexpected(std::string(kWorkerSelfUpdateNotInThisBuild));
    return run_app_container_update(*manifest, context->runtime_dir, choice, options,
                                    proxy_drains(*context));
  };
  return run_job(std::move(job));
}

util::Task<ModuleResult> AppContainerModule::host_prefetch(
    json::Value payload, std::shared_ptr<core::ModuleContext> context) const {
  const json::Value* image = payload.find("image");
  const std::string* text = image != nullptr ? image->if_string() : nullptr;
  if (text == nullptr || text->empty()) {
    return core::CommandTable::ready(failed("cmd:host_prefetch requires an image"));
  }
  auto job = [context, options = options_, reference = *text]() -> JobResult {
    if (!app_manifest(context->manifest_path)) {
      return std::unexpected(std::string(kNoAppContainer));
    }
    if (auto ok = check_docker_operand("image", reference); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    return prefetch_release_image(DockerCli(options.docker), reference, context->runtime_dir);
  };
  return run_job(std::move(job));
}

util::Task<ModuleResult> AppContainerModule::host_manifest(
    json::Value payload, std::shared_ptr<core::ModuleContext> context) const {
  const json::Value* patch = payload.find("patch");
  if (patch == nullptr || patch->if_object() == nullptr) {
    co_return failed("cmd:host_manifest requires a 'patch' object");
  }
  auto job = [context, patch = *patch]() -> JobResult {
    return persist_manifest_task(context->manifest_path, patch,
                                 cache::cache_environment(*context->host));
  };
  auto persisting = run_job(std::move(job));
  ModuleResult persisted = co_await std::move(persisting);
  if (!persisted) co_return persisted;
  // The cache roots may have changed with the manifest: the inventory follows them now rather
  // than at the next scan.
  auto load_roots = [context] { return cache::load_cache_roots(*context); };
  auto loading = util::spawn_blocking(std::move(load_roots));
  cache::CacheRootSet roots = co_await std::move(loading);
  auto collecting = cache::collect_model_inventory(context->host, std::move(roots));
  co_await std::move(collecting);
  co_return persisted;
}

std::unique_ptr<core::Module> make_appcontainer_module(core::ModuleHost& host) {
  std::shared_ptr<AppContainerOptions> options = host.service<AppContainerOptions>();
  return std::make_unique<AppContainerModule>(options ? *options : AppContainerOptions{});
}

}  // namespace velmora::docker

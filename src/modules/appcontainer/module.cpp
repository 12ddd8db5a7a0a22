#include "modules/appcontainer/module.hpp"

#include <exception>
#include <system_error>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "module/host.hpp"
#include "module/self_update_service.hpp"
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
// apply never takes the session down. `job` returns std::expected<..., std::string>.
template <class Job, class R = std::invoke_result_t<Job&>>
util::Task<R> run_job(Job job) {
  auto guarded = [job = std::move(job)]() mutable -> R {
    try {
      return job();
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("apply task panicked: {}", e.what()));
    } catch (...) {
      return std::unexpected(std::string("apply task panicked: unknown exception"));
    }
  };
  std::optional<R> result;
  try {
    auto running = util::spawn_blocking(std::move(guarded));
    result = co_await std::move(running);
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::resource_unavailable_try_again) throw;
    result = std::unexpected(fmt::format("OS can't spawn worker thread: {}", e.what()));
  }
  co_return std::move(*result);
}

// `job` as work of the node rather than of the session: once begun, an apply, an update, a
// prefetch or a persist runs to its end or its own rollback, since a cut would leave the
// containers or the manifest half-changed. The command only waits for it; a session that ends
// drops the answer and nothing else. `what` names it in the failure when the worker is stopping.
template <class Job>
util::Task<ModuleResult> run_node_job(std::shared_ptr<core::ModuleHost> host, std::string what,
                                      Job job) {
  auto awaiting = core::await_node_work<JobResult>(*host, what, run_job(std::move(job)));
  std::optional<JobResult> result = co_await std::move(awaiting);
  if (!result) {
    co_return failed(fmt::format("the worker is stopping: the {} did not run to its end", what));
  }
  if (!*result) co_return failed(std::move(result->error()));
  co_return std::move(**result);
}

using ManifestLoad = std::expected<std::optional<core::Manifest>, std::string>;

// app_manifest() on the blocking pool.
util::Task<ManifestLoad> load_app_manifest(std::filesystem::path path) {
  auto loading = run_job([path = std::move(path)]() -> ManifestLoad { return app_manifest(path); });
  co_return co_await std::move(loading);
}

// Old proxy generations drain beyond the apply that moved them aside, and beyond its session:
// node work, stopped only when the worker stops.
ProxyDrains proxy_drains(core::ModuleHost& host) { return ProxyDrains(&host.node_gate()); }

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
  const AppContainerOptions options = options_;
  auto loading = load_app_manifest(context->manifest_path);
  ManifestLoad manifest = co_await std::move(loading);
  if (!manifest) co_return failed(std::move(manifest.error()));
  if (!*manifest) co_return failed(std::string(kNoAppContainer));
  auto job = [manifest = std::move(**manifest), manifest_path = context->manifest_path,
              runtime_dir = context->runtime_dir, options,
              drains = proxy_drains(*context->host)]() -> JobResult {
    return run_app_container_apply(manifest, manifest_path, runtime_dir, options, drains);
  };
  auto applying = run_node_job(context->host, "app container apply", std::move(job));
  co_return co_await std::move(applying);
}

util::Task<ModuleResult> AppContainerModule::host_update(
    json::Value payload, std::shared_ptr<core::ModuleContext> context) const {
  const AppContainerOptions options = options_;
  SnapshotChoice choice = SnapshotChoice::kYes;
  if (const json::Value* snapshot = payload.find("snapshotDatabase");
      snapshot != nullptr && !snapshot->is_null()) {
    const bool* yes = snapshot->if_bool();
    if (yes == nullptr) {
      co_return failed(fmt::format("cmd:host_update snapshotDatabase must be a boolean, not {}",
                                   json::dump_compact(json::to_ordered(*snapshot))));
    }
    choice = *yes ? SnapshotChoice::kYes : SnapshotChoice::kNo;
  }
  auto loading = load_app_manifest(context->manifest_path);
  ManifestLoad manifest = co_await std::move(loading);
  if (!manifest) co_return failed(std::move(manifest.error()));
  if (!*manifest) {
    // A node without an app container updates the worker itself.
    auto service = context->host->service<core::WorkerSelfUpdateService>();
    if (!service || !service->from_release) {
      co_return failed(std::string(kWorkerSelfUpdateUnavailable));
    }
    auto updating = service->from_release(context);
    co_return co_await std::move(updating);
  }
  auto job = [manifest = std::move(**manifest), runtime_dir = context->runtime_dir, choice, options,
              drains = proxy_drains(*context->host)]() -> JobResult {
    return run_app_container_update(manifest, runtime_dir, choice, options, drains);
  };
  auto updating = run_node_job(context->host, "app container update", std::move(job));
  co_return co_await std::move(updating);
}

util::Task<ModuleResult> AppContainerModule::host_prefetch(
    json::Value payload, std::shared_ptr<core::ModuleContext> context) const {
  const AppContainerOptions options = options_;
  const json::Value* image = payload.find("image");
  const std::string* text = image != nullptr ? image->if_string() : nullptr;
  if (text == nullptr || text->empty()) co_return failed("cmd:host_prefetch requires an image");
  std::string reference = *text;
  auto loading = load_app_manifest(context->manifest_path);
  ManifestLoad manifest = co_await std::move(loading);
  if (!manifest) co_return failed(std::move(manifest.error()));
  if (!*manifest) co_return failed(std::string(kNoAppContainer));
  if (auto ok = check_docker_operand("image", reference); !ok) {
    co_return failed(std::move(ok.error()));
  }
  auto job = [docker = options.docker, reference = std::move(reference),
              runtime_dir = context->runtime_dir]() -> JobResult {
    return prefetch_release_image(DockerCli(docker), reference, runtime_dir);
  };
  auto prefetching = run_node_job(context->host, "release image prefetch", std::move(job));
  co_return co_await std::move(prefetching);
}

util::Task<ModuleResult> AppContainerModule::host_manifest(
    json::Value payload, std::shared_ptr<core::ModuleContext> context) const {
  const json::Value* patch = payload.find("patch");
  if (patch == nullptr || patch->if_object() == nullptr) {
    co_return failed("cmd:host_manifest requires a 'patch' object");
  }
  auto job = [manifest_path = context->manifest_path, patch = *patch,
              env = cache::cache_environment(*context->host)]() -> JobResult {
    return persist_manifest_task(manifest_path, patch, env);
  };
  auto persisting = run_node_job(context->host, "manifest persist", std::move(job));
  ModuleResult persisted = co_await std::move(persisting);
  if (!persisted) co_return persisted;
  // The cache roots may have changed with the manifest: the inventory follows them now rather
  // than at the next scan. This part stays with the session: the manifest on disk is whole
  // already, and the next session collects the inventory afresh anyway.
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

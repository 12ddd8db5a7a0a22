/*
 * Turns one controller command into one queued reply. run_controller_command hands the command to
 * route_command, which answers the host status itself or awaits the module that owns the type, and
 * then wraps the result, the module error or an escaped exception with the request id. Host status
 * is built from two sources: build info, manifest and write check, which may block and so run on
 * the blocking pool, and the modules' own status, asked on the task afterwards. Cancellation is
 * the one path that ends without a reply.
 */
#include "module/dispatch.hpp"

#include <exception>
#include <utility>

#include "gpu/write_access.hpp"
#include "lib.hpp"
#include "module/host.hpp"
#include "util/log.hpp"

namespace velmora::core {

namespace {

// Host facts that need the disk: read together on the blocking pool.
struct HostStatusFiles {
  // Stays null when build_info() yields nothing, so the reply still carries the key with a null
  // value.
  json::OJson build_info = nullptr;
  // Empty means nothing blocks NVML writes; otherwise it holds the reason as text.
  std::optional<std::string> write_blocker;
  json::OJson manifest = nullptr;
};

std::optional<std::string> write_blocker(const gpu::GpuBackend* backend,
                                         const std::filesystem::path& status_file) {
  // The check takes a reference, so a null backend is replaced by an unavailable one. That
  // temporary lives until the end of the return expression, long enough for the call.
  if (backend == nullptr)
    return gpu::nvml_write_blocker(*gpu::GpuBackend::unavailable("no GPU backend"), status_file);
  return gpu::nvml_write_blocker(*backend, status_file);
}

// Blocks, so it is meant for the pool. The raw pointers are borrowed: the caller's closure holds
// the shared pointers that keep them valid during the call.
HostStatusFiles read_host_status_files(const gpu::GpuBackend* backend,
                                       const std::filesystem::path& status_file,
                                       const ManifestSource* manifest,
                                       const std::filesystem::path& manifest_path) {
  HostStatusFiles files;
  if (auto info = build_info()) files.build_info = build_info_to_value(*info);
  files.write_blocker = write_blocker(backend, status_file);
  if (manifest != nullptr) files.manifest = manifest->read(manifest_path);
  return files;
}

// Builds the status object of one module. Extra fields are merged last, so an extra "detail"
// replaces the value set here, while a new key lands after the three standard ones.
json::OJson module_entry(const Module& module, const ModuleContext& context) {
  ModuleStatus status = module.status(context);
  json::OJson entry = json::OJson::object();
  entry["name"] = std::string(status.name);
  entry["available"] = status.available;
  entry["detail"] = std::move(status.detail);
  // Extra status that is not a JSON object has no keys to merge and is ignored.
  if (auto extra = module.extra_status(context); extra && extra->is_object()) {
    // ordered_json's operator[] keeps an existing key where it is and appends new ones.
    for (auto& [key, value] : extra->items()) entry[key] = std::move(value);
  }
  return entry;
}

// Parameters are taken by value because a coroutine can outlive its caller's arguments; the
// registry held here also keeps the module pointer below valid across the await.
util::Task<ModuleResult> route_command(std::string type, json::Value payload,
                                       std::shared_ptr<const ModuleRegistry> registry,
                                       std::shared_ptr<ModuleContext> context) {
  // Checked before the registry is asked, so a module listing this type would never receive it.
  if (type == kHostStatusCommand) {
    auto status_task = host_status_data(registry, context);
    json::OJson data = co_await std::move(status_task);
    co_return ModuleResult(std::move(data));
  }
  const Module* module = registry->owner_of(type);
  if (module == nullptr) {
    co_return std::unexpected(ModuleError::failed("not implemented: " + type));
  }
  // Status is asked anew for every command, so a module that has become unavailable refuses with
  // its current detail instead of being run.
  ModuleStatus status = module->status(*context);
  if (!status.available) {
    co_return std::unexpected(
        ModuleError::unavailable(std::string(module->name()) + " — " + status.detail));
  }
  auto handling = module->handle(std::move(type), std::move(payload), context);
  ModuleResult result = co_await std::move(handling);
  co_return result;
}

// Writes either "data" or "error", never both, with "success" telling the controller which one to
// expect.
json::OJson reply_payload(const std::string& request_id, ModuleResult outcome) {
  json::OJson payload = json::OJson::object();
  payload["requestId"] = request_id;
  payload["success"] = outcome.has_value();
  if (outcome) {
    payload["data"] = std::move(*outcome);
  } else {
    payload["error"] = outcome.error().to_string();
  }
  return payload;
}

}  // namespace

util::Task<json::OJson> host_status_data(std::shared_ptr<const ModuleRegistry> registry,
                                         std::shared_ptr<ModuleContext> context) {
  std::shared_ptr<gpu::GpuBackend> backend = context->gpu;
  std::shared_ptr<ManifestSource> manifest =
      context->host ? context->host->service<ManifestSource>() : nullptr;
  std::filesystem::path manifest_path = context->manifest_path;
  std::shared_ptr<gpu::WriteAccessOptions> access =
      context->host ? context->host->service<gpu::WriteAccessOptions>() : nullptr;
  std::filesystem::path status_file =
      access ? access->status_file : std::filesystem::path(gpu::kProcSelfStatus);
  // The files change rarely: when neither has since the last look, only the write check (a
  // status file and NVML) needs the blocking pool.
  HostStatusFiles files;
  std::optional<BuildInfo> info = cached_build_info();
  // Without a manifest source this is a filled optional holding JSON null, not an empty one. A
  // host with no manifest can therefore still take the short path, and an empty optional means
  // only that a real read is needed.
  std::optional<json::OJson> manifest_now =
      manifest ? manifest->read_if_unchanged(manifest_path) : std::optional<json::OJson>(nullptr);
  // Both values must be at hand: if just one is missing, the other branch reads both again in a
  // single pool job.
  if (info && manifest_now) {
    files.build_info = build_info_to_value(*info);
    files.manifest = std::move(*manifest_now);
    auto check = [backend, status_file] { return write_blocker(backend.get(), status_file); };
    auto checking = util::spawn_blocking(std::move(check));
    files.write_blocker = co_await std::move(checking);
  } else {
    // The closure copies the shared pointers and paths, so the job never refers to this
    // coroutine's locals and its raw pointers stay valid while it runs.
    auto read_files = [backend, status_file, manifest, manifest_path] {
      return read_host_status_files(backend.get(), status_file, manifest.get(), manifest_path);
    };
    auto reading = util::spawn_blocking(std::move(read_files));
    files = co_await std::move(reading);
  }

  json::OJson modules = json::OJson::array();
  for (const auto& module : registry->modules()) modules.push_back(module_entry(*module, *context));

  json::OJson data = json::OJson::object();
  data["available"] = true;
  data["version"] = std::string(build_id());
  data["buildInfo"] = std::move(files.build_info);
  // Both fields come from the same optional: no blocker gives true and null, a blocker "x" gives
  // false and "x".
  data["nvmlWriteSupported"] = !files.write_blocker.has_value();
  data["nvmlWriteBlocker"] =
      files.write_blocker ? json::OJson(std::move(*files.write_blocker)) : json::OJson(nullptr);
  data["manifest"] = std::move(files.manifest);
  data["modules"] = std::move(modules);
  co_return data;
}

// Runs routing inside a catch-all so that a throwing module still yields a reply. By the time the
// reply is built, outcome has been filled either by the normal result or by the internal error.
util::Task<void> run_controller_command(std::string type, std::string request_id,
                                        json::Value payload,
                                        std::shared_ptr<const ModuleRegistry> registry,
                                        std::shared_ptr<ModuleContext> context) {
  std::optional<ModuleResult> outcome;
  // Carries the exception out of the handler, since C++ does not allow co_await inside a catch
  // block and the cancellation check below needs one.
  std::exception_ptr escaped;
  // Copied first because type is moved into route_command, and the panic report still has to name
  // the command.
  std::string command_type = type;
  try {
    auto routing = route_command(std::move(type), std::move(payload), registry, context);
    ModuleResult routed = co_await std::move(routing);
    outcome.emplace(std::move(routed));
  } catch (...) {
    escaped = std::current_exception();
  }
  if (escaped) {
    // An abort also arrives here as an exception. Rethrowing it lets the task end as cancelled;
    // otherwise a session ending would be reported as a panic and answered.
    const bool aborted =
        util::detail::cancelled(co_await boost::asio::this_coro::cancellation_state);
    if (aborted) std::rethrow_exception(escaped);
    const std::string what = util::describe_exception(escaped);
    util::report_panic("controller command " + command_type, what);
    outcome.emplace(std::unexpected(ModuleError::failed("internal error: " + what)));
  }
  WsMessage reply = worker_message(std::string(kCommandResponseType),
                                   reply_payload(request_id, std::move(*outcome)));
  std::shared_ptr<const ModuleContext> shared_context = context;
  auto queueing = queue_terminal_event(std::move(shared_context), std::move(reply));
  co_await std::move(queueing);
}

}  // namespace velmora::core

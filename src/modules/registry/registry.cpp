/*
 * Connects the controller's two registry commands, the status line and the registration to the
 * Engine helpers. The command table sends a payload to configure or stage, and both end a
 * successful change with a fresh images event. configure and contribute share check_store, but a
 * failed check is an error for the first and only a missing capability for the second. Each call
 * opens its own Engine access from the options, and the LAN switch is the one thing here that a
 * command changes for others to see.
 */
#include "modules/registry/registry.hpp"

#include <optional>
#include <utility>

#include "module/host.hpp"
#include "modules/docker/watchers.hpp"
#include "modules/registry/containerd.hpp"
#include "modules/registry/images.hpp"
#include "modules/registry/pull.hpp"
#include "modules/registry/references.hpp"
#include "util/text.hpp"

namespace velmora::docker {
namespace {

using core::ModuleError;
using core::ModuleResult;

ModuleResult failed(std::string message) {
  return std::unexpected(ModuleError::failed(std::move(message)));
}

}  // namespace

RegistryModule::RegistryModule(RegistryOptions options,
                               std::shared_ptr<LanRegistrySwitch> lan_registry)
    : options_(std::move(options)), lan_registry_(std::move(lan_registry)) {
  // Filled in once here, so check_store can call it without a test; calling an empty std::function
  // would throw.
  if (!options_.containerd_store) {
    options_.containerd_store = [](EngineClient engine) {
      return query_containerd_image_store(std::move(engine));
    };
  }
  // The handlers hold a bare `this`, so the module must stay at its address and outlive the
  // commands it has started.
  table_
      .on<json::Value>("cmd:registry_config",
                       [this](json::Value payload, std::shared_ptr<core::ModuleContext> context) {
                         return configure(std::move(payload), std::move(context));
                       })
      .on<json::Value>("cmd:stage_engine_image",
                       [this](json::Value payload, std::shared_ptr<core::ModuleContext> context) {
                         return stage(std::move(payload), std::move(context));
                       });
}

util::Task<ModuleResult> RegistryModule::handle(
    std::string type, json::Value payload, std::shared_ptr<core::ModuleContext> context) const {
  if (table_.owns(type)) return table_.handle(type, std::move(payload), std::move(context));
  return core::CommandTable::ready(failed("registry owns no command " + type));
}

core::ModuleStatus RegistryModule::status(const core::ModuleContext&) const {
  return {kRegistryModuleName, true,
          std::string(lan_registry_->enabled() ? kLanRegistryEnabledDetail
                                               : kLanRegistryDisabledDetail)};
}

// The context is taken by reference into a coroutine, so the caller must keep it alive until the
// result is there; configure and contribute do so with the shared pointer in their own frames.
util::Task<std::expected<std::string, std::string>> RegistryModule::check_store(
    const core::ModuleContext& context) const {
  auto engine = EngineAccess{options_.api_version, options_.request_timeout}.open(context);
  // Without an Engine there is no store of the Engine's to read.
  if (!engine) co_return std::unexpected(std::string(kNotOnContainerdStore));
  auto checking = options_.containerd_store(std::move(*engine));
  co_return co_await std::move(checking);
}

util::Task<void> RegistryModule::contribute(core::RegistrationContributions& registration,
                                            std::shared_ptr<core::ModuleContext> context) const {
  auto checking = check_store(*context);
  // The reason for a failed check is dropped: the flag keeps its value and the registration goes
  // on to the images event.
  if (std::expected<std::string, std::string> store = co_await std::move(checking)) {
    registration.containerd_image_store = true;
  }
  auto building =
      images_event(EngineAccess{options_.api_version, options_.request_timeout}, context);
  if (std::optional<core::WsMessage> event = co_await std::move(building)) {
    registration.events.push_back(std::move(*event));
  }
}

util::Task<ModuleResult> RegistryModule::configure(
    json::Value payload, std::shared_ptr<core::ModuleContext> context) const {
  const json::Value* enabled = payload.find("enabled");
  if (enabled == nullptr || enabled->if_bool() == nullptr) co_return failed("enabled is required");
  json::OJson answer = json::OJson::object();
  // Switching off asks nothing of the Engine, so it works while the Engine is down.
  if (!*enabled->if_bool()) {
    lan_registry_->set(false);
    answer["enabled"] = false;
    answer["ready"] = false;
    answer["detail"] = std::string(kLanRegistryDisabledDetail);
    co_return answer;
  }
  // The store is checked before the switch is touched, so a failure leaves the switch as it was,
  // even when it was already on.
  auto checking = check_store(*context);
  std::expected<std::string, std::string> store = co_await std::move(checking);
  if (!store) co_return failed(std::move(store.error()));
  lan_registry_->set(true);
  // Sent after the switch is on, and its outcome does not change the answer.
  auto emitting =
      emit_images_event(EngineAccess{options_.api_version, options_.request_timeout}, context);
  co_await std::move(emitting);
  answer["enabled"] = true;
  answer["ready"] = true;
  answer["detail"] = std::move(*store);
  co_return answer;
}

util::Task<ModuleResult> RegistryModule::stage(json::Value payload,
                                               std::shared_ptr<core::ModuleContext> context) const {
  const json::Value* image = payload.find("image");
  if (image == nullptr || image->if_string() == nullptr ||
      util::trim_unicode(*image->if_string()).empty()) {
    co_return failed("image is required");
  }
  // Refers into `payload`, which lives in this coroutine's frame and so outlasts the pull; the
  // error below quotes the text as it was sent, not its canonical form.
  const std::string& text = *image->if_string();
  const EngineAccess access{options_.api_version, options_.request_timeout};
  auto engine = access.open(*context);
  if (!engine) co_return failed("docker: " + engine.error());
  // The pull goes out without credentials and without a progress sink; the stall limit alone
  // bounds a silent stream.
  auto pulling = pull_image(*engine, canonical_image_reference(text), std::nullopt, {},
                            options_.pull_stall_limit);
  if (std::optional<std::string> error = co_await std::move(pulling)) {
    co_return failed("pull " + text + ": " + *error);
  }
  // Reached only after a complete pull, so the event can already list the new image.
  auto emitting = emit_images_event(access, context);
  co_await std::move(emitting);
  json::OJson answer = json::OJson::object();
  answer["ok"] = true;
  co_return answer;
}

std::unique_ptr<core::Module> make_registry_module(core::ModuleHost& host) {
  // May be null, in which case the defaults apply; otherwise the module takes its own copy, and
  // later changes to the service do not reach it.
  std::shared_ptr<RegistryOptions> options = host.service<RegistryOptions>();
  return std::make_unique<RegistryModule>(options ? *options : RegistryOptions{},
                                          host.service_or_default<LanRegistrySwitch>());
}

}  // namespace velmora::docker

/*
 * Lists the module factories a session is built from and turns the built modules into a lookup
 * from command type to owner. ModuleRegistry::create() takes ownership of the modules, then
 * indexes their command lists, and owner_of() answers from that index. UnbuiltModule fills a
 * module's place with fixed answers: its commands fail as unavailable, while its registration part
 * can still run through a hook.
 */
#include "module/registry.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "modules/appcontainer/module.hpp"
#include "modules/apps/apps.hpp"
#include "modules/bench/bench.hpp"
#include "modules/discovery_relay/discovery_relay.hpp"
#include "modules/docker/docker.hpp"
#include "modules/gpu_reintegration/mod.hpp"
#include "modules/host/host.hpp"
#include "modules/hwctl/hwctl.hpp"
#include "modules/led/module.hpp"
#include "modules/model_import/model_import.hpp"
#include "modules/model_transfer/model_transfer.hpp"
#include "modules/monitor/monitor.hpp"
#include "modules/pcie/pcie.hpp"
#include "modules/registry/registry.hpp"
#include "modules/selfupdate/selfupdate.hpp"
#include "modules/staging/mod.hpp"

namespace velmora::core {

namespace {

class UnbuiltModule final : public Module {
 public:
  UnbuiltModule(std::string_view name, std::span<const std::string_view> commands,
                RegistrationHook contribute)
      : name_(name), commands_(commands), contribute_(std::move(contribute)) {}

  std::string_view name() const override { return name_; }
  std::span<const std::string_view> commands() const override { return commands_; }

  // The text is built when the task runs, from this object's name_, so the module must outlive the
  // task.
  util::Task<ModuleResult> handle(std::string, json::Value,
                                  std::shared_ptr<ModuleContext>) const override {
    co_return std::unexpected(
        ModuleError::unavailable(std::string(name_) + " — " + std::string(kNotInThisBuild)));
  }

  ModuleStatus status(const ModuleContext&) const override {
    return ModuleStatus{name_, false, std::string(kNotInThisBuild)};
  }

  util::Task<void> contribute(RegistrationContributions& registration,
                              std::shared_ptr<ModuleContext> context) const override {
    // Calling an empty std::function would throw, so without a hook the base class's contribution
    // is used.
    if (!contribute_) return Module::contribute(registration, std::move(context));
    return contribute_(registration, std::move(context));
  }

 private:
  std::string_view name_;
  std::span<const std::string_view> commands_;
  RegistrationHook contribute_;
};

}  // namespace

// Only factories are stored here; no module is made until one is called. Entries are kept by hand
// in kModuleOrder's order. A factory's namespace need not match the module name: "hwctl" comes
// from gpu, "registry" from docker.
ModuleCatalog production_catalog() {
  return {
      {"discovery_relay", link::make_discovery_relay_module},
      {"monitor", monitor::make_monitor_module},
      {"gpu_reintegration", gpu::make_gpu_reintegration_module},
      {"model_transfer", staging::make_model_transfer_module},
      {"docker", docker::make_docker_module},
      {"hwctl", gpu::make_hwctl_module},
      {"pcie", pcie::make_pcie_module},
      {"led", led::make_led_module},
      {"host", host::make_host_module},
      {"model_import", model_import::make_model_import_module},
      {"registry", docker::make_registry_module},
      {"appcontainer", docker::make_appcontainer_module},
      {"apps", apps::make_apps_module},
      {"selfupdate", update::make_selfupdate_module},
      {"staging", staging::make_staging_module},
      {"bench", bench::make_bench_module},
  };
}

ModuleRegistry::ModuleRegistry(std::vector<std::unique_ptr<Module>> modules)
    : modules_(std::move(modules)) {}

std::expected<std::shared_ptr<const ModuleRegistry>, std::string> ModuleRegistry::create(
    std::vector<std::unique_ptr<Module>> modules) {
  // The constructor is private, which std::make_shared could not reach. The modules move in before
  // indexing, since owners_ keeps raw pointers to them and views of their command texts; both stay
  // valid as long as the registry does.
  std::shared_ptr<ModuleRegistry> registry(new ModuleRegistry(std::move(modules)));
  for (const auto& module : registry->modules_) {
    for (std::string_view type : module->commands()) {
      // emplace leaves an existing entry alone, so on a clash `it` is the earlier owner: if
      // "docker" and "registry" both listed one type, the error would name `docker` first. A
      // module listing a type twice fails too, named as both owners.
      auto [it, inserted] = registry->owners_.emplace(type, module.get());
      if (!inserted) {
        return std::unexpected(fmt::format("command `{}` is owned by both `{}` and `{}`", type,
                                           it->second->name(), module->name()));
      }
    }
  }
  return registry;
}

const Module* ModuleRegistry::owner_of(std::string_view type) const {
  auto it = owners_.find(type);
  return it == owners_.end() ? nullptr : it->second;
}

std::unique_ptr<Module> unbuilt_module(std::string_view name,
                                       std::span<const std::string_view> commands,
                                       RegistrationHook contribute) {
  return std::make_unique<UnbuiltModule>(name, commands, std::move(contribute));
}

}  // namespace velmora::core

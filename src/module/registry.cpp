#include "module/registry.hpp"

#include <algorithm>
#include <utility>

#include "modules/discovery_relay.hpp"

namespace velmora::core {

namespace {

// Command lists of the modules still built as stand-ins. A module that is built for real owns
// its list in its own code; its entry here goes away with the stand-in.
constexpr std::array<std::string_view, 4> kMonitorCommands = {
    "cmd:gpu_live_start", "cmd:gpu_live_stop", "cmd:gpu_crash_diagnostic", "cmd:gpu_xid_journal"};
constexpr std::array<std::string_view, 3> kGpuReintegrationCommands = {
    "cmd:gpu_torture_start", "cmd:gpu_torture_cancel", "cmd:gpu_burn_in"};
constexpr std::array<std::string_view, 2> kModelTransferCommands = {"cmd:model_transfer_status",
                                                                    "cmd:probe_model_transfer"};
constexpr std::array<std::string_view, 12> kDockerCommands = {
    "cmd:docker_launch",    "cmd:docker_start",    "cmd:docker_restart", "cmd:docker_stop",
    "cmd:docker_remove",    "cmd:docker_inspect",  "cmd:docker_logs",    "cmd:docker_wait_exit",
    "cmd:log_stream_start", "cmd:log_stream_stop", "cmd:health_check",   "cmd:http_forward"};
constexpr std::array<std::string_view, 3> kHwctlCommands = {
    "cmd:host_nvidia", "cmd:apply_throttles", "cmd:gpu_details"};
constexpr std::array<std::string_view, 2> kPcieCommands = {"cmd:pcie_aer", "cmd:pcie_bandwidth"};
constexpr std::array<std::string_view, 2> kLedCommands = {"cmd:host_led", "cmd:host_led_refresh"};
constexpr std::array<std::string_view, 2> kHostCommands = {"cmd:host_mkdir", "cmd:host_browse"};
constexpr std::array<std::string_view, 4> kModelImportCommands = {
    "cmd:probe_model_folder", "cmd:import_model_folder", "cmd:delete_model_folder_units",
    "cmd:cancel_model_import"};
constexpr std::array<std::string_view, 2> kRegistryCommands = {"cmd:registry_config",
                                                               "cmd:stage_engine_image"};
constexpr std::array<std::string_view, 4> kAppcontainerCommands = {
    "cmd:host_apply", "cmd:host_update", "cmd:host_prefetch", "cmd:host_manifest"};
constexpr std::array<std::string_view, 5> kAppsCommands = {
    "cmd:app_preflight", "cmd:app_pull", "cmd:app_launch", "cmd:app_network_remove",
    "cmd:app_purge_data"};
constexpr std::array<std::string_view, 5> kSelfupdateCommands = {
    "cmd:worker_self_update", "cmd:handover_drain", "cmd:handover_status", "cmd:handover_abort",
    "cmd:handover_abort_finalize"};
constexpr std::array<std::string_view, 18> kStagingCommands = {
    "cmd:stage_resources",      "cmd:cancel_stage_resources",    "cmd:list_stage_operations",
    "cmd:update_stage_limits",  "cmd:update_inference_pressure", "cmd:launch_recipe",
    "cmd:refresh_cache_status", "cmd:describe_model_files",      "cmd:probe_origin",
    "cmd:scan_model_caches",    "cmd:list_unowned_models",       "cmd:delete_unowned_model",
    "cmd:delete_cached_model",  "cmd:delete_cached_model_files", "cmd:delete_origin_model",
    "cmd:evict_stale",          "cmd:seed_model_to_origin",      "cmd:pull_inventory"};
constexpr std::array<std::string_view, 3> kBenchCommands = {
    "cmd:run_benchmark", "cmd:cancel_benchmark", "cmd:cancel_benchmark_session"};

class UnbuiltModule final : public Module {
 public:
  UnbuiltModule(std::string_view name, std::span<const std::string_view> commands)
      : name_(name), commands_(commands) {}

  std::string_view name() const override { return name_; }
  std::span<const std::string_view> commands() const override { return commands_; }

  util::Task<ModuleResult> handle(std::string, json::Value,
                                  std::shared_ptr<ModuleContext>) const override {
    co_return std::unexpected(
        ModuleError::unavailable(std::string(name_) + " — " + std::string(kNotInThisBuild)));
  }

  ModuleStatus status(const ModuleContext&) const override {
    return ModuleStatus{name_, false, std::string(kNotInThisBuild)};
  }

 private:
  std::string_view name_;
  std::span<const std::string_view> commands_;
};

// One factory per module, in registry order; each later subsystem replaces its own.
std::unique_ptr<Module> make_discovery_relay_module(ModuleRegistryInputs&) {
  return std::make_unique<link::DiscoveryRelayModule>();
}
std::unique_ptr<Module> make_monitor_module(ModuleRegistryInputs&) {
  return unbuilt_module("monitor", kMonitorCommands);
}
std::unique_ptr<Module> make_gpu_reintegration_module(ModuleRegistryInputs&) {
  return unbuilt_module("gpu_reintegration", kGpuReintegrationCommands);
}
std::unique_ptr<Module> make_model_transfer_module(ModuleRegistryInputs&) {
  return unbuilt_module("model_transfer", kModelTransferCommands);
}
std::unique_ptr<Module> make_docker_module(ModuleRegistryInputs& inputs) {
  if (inputs.docker) return std::move(inputs.docker);
  return unbuilt_module("docker", kDockerCommands);
}
std::unique_ptr<Module> make_hwctl_module(ModuleRegistryInputs&) {
  return unbuilt_module("hwctl", kHwctlCommands);
}
std::unique_ptr<Module> make_pcie_module(ModuleRegistryInputs&) {
  return unbuilt_module("pcie", kPcieCommands);
}
std::unique_ptr<Module> make_led_module(ModuleRegistryInputs&) {
  return unbuilt_module("led", kLedCommands);
}
std::unique_ptr<Module> make_host_module(ModuleRegistryInputs&) {
  return unbuilt_module("host", kHostCommands);
}
std::unique_ptr<Module> make_model_import_module(ModuleRegistryInputs&) {
  return unbuilt_module("model_import", kModelImportCommands);
}
std::unique_ptr<Module> make_registry_module(ModuleRegistryInputs&) {
  return unbuilt_module("registry", kRegistryCommands);
}
std::unique_ptr<Module> make_appcontainer_module(ModuleRegistryInputs&) {
  return unbuilt_module("appcontainer", kAppcontainerCommands);
}
std::unique_ptr<Module> make_apps_module(ModuleRegistryInputs&) {
  return unbuilt_module("apps", kAppsCommands);
}
std::unique_ptr<Module> make_selfupdate_module(ModuleRegistryInputs&) {
  return unbuilt_module("selfupdate", kSelfupdateCommands);
}
std::unique_ptr<Module> make_staging_module(ModuleRegistryInputs&) {
  return unbuilt_module("staging", kStagingCommands);
}
std::unique_ptr<Module> make_bench_module(ModuleRegistryInputs&) {
  return unbuilt_module("bench", kBenchCommands);
}

}  // namespace

const Module* ModuleRegistry::owner_of(std::string_view type) const {
  for (const auto& module : modules_) {
    const auto commands = module->commands();
    if (std::find(commands.begin(), commands.end(), type) != commands.end()) return module.get();
  }
  return nullptr;
}

std::unique_ptr<Module> unbuilt_module(std::string_view name,
                                       std::span<const std::string_view> commands) {
  return std::make_unique<UnbuiltModule>(name, commands);
}

std::shared_ptr<const ModuleRegistry> build_module_registry(ModuleRegistryInputs inputs) {
  std::vector<std::unique_ptr<Module>> modules;
  modules.reserve(kModuleOrder.size());
  modules.push_back(make_discovery_relay_module(inputs));
  modules.push_back(make_monitor_module(inputs));
  modules.push_back(make_gpu_reintegration_module(inputs));
  modules.push_back(make_model_transfer_module(inputs));
  modules.push_back(make_docker_module(inputs));
  modules.push_back(make_hwctl_module(inputs));
  modules.push_back(make_pcie_module(inputs));
  modules.push_back(make_led_module(inputs));
  modules.push_back(make_host_module(inputs));
  modules.push_back(make_model_import_module(inputs));
  modules.push_back(make_registry_module(inputs));
  modules.push_back(make_appcontainer_module(inputs));
  modules.push_back(make_apps_module(inputs));
  modules.push_back(make_selfupdate_module(inputs));
  modules.push_back(make_staging_module(inputs));
  modules.push_back(make_bench_module(inputs));
  return std::make_shared<const ModuleRegistry>(std::move(modules));
}

}  // namespace velmora::core

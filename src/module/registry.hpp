// The ordered set of modules of one controller session, and the one place that names every
// module: a session gets all sixteen, each new, in the fixed order used for start, routing, the
// "cmd:host_status" list and shutdown.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "module.hpp"

namespace velmora::core {

// The registry order.
inline constexpr std::array<std::string_view, 16> kModuleOrder = {"discovery_relay",
                                                                  "monitor",
                                                                  "gpu_reintegration",
                                                                  "model_transfer",
                                                                  "docker",
                                                                  "hwctl",
                                                                  "pcie",
                                                                  "led",
                                                                  "host",
                                                                  "model_import",
                                                                  "registry",
                                                                  "appcontainer",
                                                                  "apps",
                                                                  "selfupdate",
                                                                  "staging",
                                                                  "bench"};

// Built once per session and shared read-only by the session and its command tasks.
class ModuleRegistry {
 public:
  explicit ModuleRegistry(std::vector<std::unique_ptr<Module>> modules)
      : modules_(std::move(modules)) {}

  std::span<const std::unique_ptr<Module>> modules() const { return modules_; }
  std::size_t size() const { return modules_.size(); }

  // The first module (in registry order) whose command list holds exactly `type`; nullptr when
  // none does.
  const Module* owner_of(std::string_view type) const;

 private:
  std::vector<std::unique_ptr<Module>> modules_;
};

// What a session hands to the module constructors. A module the session built ahead of the
// registry (the docker module, whose engine client the registration reports) is passed in; an
// empty slot gets that module's stand-in.
struct ModuleRegistryInputs {
  std::shared_ptr<ModuleContext> context;
  std::unique_ptr<Module> docker;
};

// The sixteen modules in kModuleOrder, each new. Modules whose subsystem is not part of this
// build are stand-ins that own their command list and report `available` false with a detail
// saying so.
std::shared_ptr<const ModuleRegistry> build_module_registry(ModuleRegistryInputs inputs);

// The stand-in for a module whose subsystem is not in this build: `name` and `commands` must be
// static data.
std::unique_ptr<Module> unbuilt_module(std::string_view name,
                                       std::span<const std::string_view> commands);

// The detail an unbuilt module reports.
inline constexpr std::string_view kNotInThisBuild = "not in this build";

}  // namespace velmora::core

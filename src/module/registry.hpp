// The ordered set of modules of one controller session, and (registry.cpp) the one place that
// names every module: a session gets all sixteen, each new, in the fixed order used for start,
// routing, the "cmd:host_status" list and shutdown. Adding a module is one line there.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <unordered_map>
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

class ModuleHost;

// How a module of the catalogue is made for a session. Each module folder exports one.
using ModuleFactory = std::function<std::unique_ptr<Module>(ModuleHost& host)>;

struct ModuleCatalogEntry {
  std::string_view name;
  ModuleFactory make;
};

// The modules a host builds for every session, in registry order.
using ModuleCatalog = std::vector<ModuleCatalogEntry>;

// The sixteen modules of this build in kModuleOrder. Modules whose subsystem is not part of this
// build are stand-ins that own their command list and report `available` false with a detail
// saying so.
ModuleCatalog production_catalog();

// Built once per session and shared read-only by the session and its command tasks.
class ModuleRegistry {
 public:
  // Fails with "command `<type>` is owned by both `<a>` and `<b>`" when two modules list the same
  // type: routing must never depend on which comes first.
  static std::expected<std::shared_ptr<const ModuleRegistry>, std::string> create(
      std::vector<std::unique_ptr<Module>> modules);

  std::span<const std::unique_ptr<Module>> modules() const { return modules_; }
  std::size_t size() const { return modules_.size(); }

  // The module whose command list holds exactly `type`; nullptr when none does.
  const Module* owner_of(std::string_view type) const;

 private:
  explicit ModuleRegistry(std::vector<std::unique_ptr<Module>> modules);

  std::vector<std::unique_ptr<Module>> modules_;
  std::unordered_map<std::string_view, const Module*> owners_;
};

// What a stand-in adds to the registration: a module that is not built may still own the part of
// the registration that needs no module state (the soft capabilities, the image list).
using RegistrationHook =
    std::function<util::Task<void>(RegistrationContributions&, std::shared_ptr<ModuleContext>)>;

// The stand-in for a module whose subsystem is not in this build: `name` and `commands` must be
// static data.
std::unique_ptr<Module> unbuilt_module(std::string_view name,
                                       std::span<const std::string_view> commands,
                                       RegistrationHook contribute = {});

// The detail an unbuilt module reports.
inline constexpr std::string_view kNotInThisBuild = "not in this build";

}  // namespace velmora::core

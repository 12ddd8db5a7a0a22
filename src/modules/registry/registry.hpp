// The registry module: the controller switches the worker's LAN image registry on and off
// ("cmd:registry_config") and has the worker pull an engine image through the Docker Engine
// ("cmd:stage_engine_image"). It also adds the registration's containerd image store capability
// and the start-up images event.
//
// The switch outlives sessions: it is a service of the process-lifetime ModuleHost, off when the
// process starts and changed only by "cmd:registry_config". The module object itself holds no
// state, so any number of its commands may run at once; for the switch, the last write wins.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "module.hpp"
#include "module/command_table.hpp"
#include "modules/docker/engine_client.hpp"
#include "modules/registry/pull.hpp"
#include "util/task.hpp"

namespace velmora::core {
class ModuleHost;
}

namespace velmora::docker {

inline constexpr std::string_view kRegistryModuleName = "registry";
inline constexpr std::string_view kLanRegistryEnabledDetail = "LAN image registry enabled";
inline constexpr std::string_view kLanRegistryDisabledDetail = "LAN image registry disabled";

// `lan_registry_enabled`: whether the data gateway serves the Engine's images to peer workers.
// A host service (one per process); readable and writable from any thread.
class LanRegistrySwitch {
 public:
  bool enabled() const { return enabled_.load(std::memory_order_acquire); }
  void set(bool on) { enabled_.store(on, std::memory_order_release); }

 private:
  std::atomic<bool> enabled_{false};
};

// Whether the Engine keeps its images in a readable containerd store: the detail text, or why
// not.
using ContainerdStoreCheck =
    std::function<util::Task<std::expected<std::string, std::string>>(EngineClient engine)>;

// Seams of the module, provided as a host service by tests (production: the defaults).
struct RegistryOptions {
  // How the module's Engine clients speak (tests meet dockerd, which serves up to 1.41).
  std::string api_version = std::string(kEngineApiVersion);
  std::chrono::steady_clock::duration request_timeout = kEngineRequestTimeout;
  // Default: query_containerd_image_store with the default socket candidates.
  ContainerdStoreCheck containerd_store;
  // How long "cmd:stage_engine_image" lets its pull go without progress.
  std::chrono::steady_clock::duration pull_stall_limit = kPullStallLimit;
};

class RegistryModule final : public core::Module {
 public:
  RegistryModule(RegistryOptions options, std::shared_ptr<LanRegistrySwitch> lan_registry);

  std::string_view name() const override { return kRegistryModuleName; }
  std::span<const std::string_view> commands() const override { return table_.types(); }
  // Any type outside the module's list fails with "registry owns no command " + type.
  util::Task<core::ModuleResult> handle(
      std::string type, json::Value payload,
      std::shared_ptr<core::ModuleContext> context) const override;
  // Always available; the text follows the LAN registry switch.
  core::ModuleStatus status(const core::ModuleContext& context) const override;
  // "containerdImageStore" true when the store check succeeds, and the images event when the
  // Engine can be listed.
  util::Task<void> contribute(core::RegistrationContributions& registration,
                              std::shared_ptr<core::ModuleContext> context) const override;

 private:
  util::Task<core::ModuleResult> configure(json::Value payload,
                                           std::shared_ptr<core::ModuleContext> context) const;
  util::Task<core::ModuleResult> stage(json::Value payload,
                                       std::shared_ptr<core::ModuleContext> context) const;
  util::Task<std::expected<std::string, std::string>> check_store(
      const core::ModuleContext& context) const;

  RegistryOptions options_;
  std::shared_ptr<LanRegistrySwitch> lan_registry_;
  core::CommandTable table_;
};

// The module's factory: the switch is the host's LanRegistrySwitch service (made on first use),
// the seams the host's RegistryOptions service when one is provided.
std::unique_ptr<core::Module> make_registry_module(core::ModuleHost& host);

}  // namespace velmora::docker

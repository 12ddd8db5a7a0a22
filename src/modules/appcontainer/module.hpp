// The `appcontainer` module: the controller's handle on the app container of a controller
// manifest. It applies the manifest, updates the app to a new release (database snapshot and
// rollback), prefetches release images and persists the controller's patches of the manifest.
//
// The module keeps no state between commands: each one reloads the manifest. Its work blocks
// (docker child processes, copies, probes) and runs on the blocking pool, one job per command;
// applies and updates queue on the apply lock (apply.hpp). That work belongs to the node, not to
// the session: once begun it runs to its end (or its own rollback) under the host's node gate,
// and a session that ends only drops the answer. "cmd:host_update" on a node without an app
// container runs the host's WorkerSelfUpdateService instead.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "module.hpp"
#include "module/command_table.hpp"
#include "modules/appcontainer/apply.hpp"

namespace velmora::core {
class ModuleHost;
}

namespace velmora::docker {

inline constexpr std::string_view kAppContainerModuleName = "appcontainer";
// "cmd:host_update" without an app container on a host that provides no worker self-update.
inline constexpr std::string_view kWorkerSelfUpdateUnavailable =
    "worker self-update is not available here (no self-update service on this host)";

class AppContainerModule final : public core::Module {
 public:
  explicit AppContainerModule(AppContainerOptions options);

  std::string_view name() const override { return kAppContainerModuleName; }
  std::span<const std::string_view> commands() const override { return table_.types(); }
  // Any type outside the module's list fails with "appcontainer owns no command " + type.
  util::Task<core::ModuleResult> handle(
      std::string type, json::Value payload,
      std::shared_ptr<core::ModuleContext> context) const override;
  // Unavailable under the process runtime; else whether the manifest declares an app container.
  core::ModuleStatus status(const core::ModuleContext& context) const override;

 private:
  util::Task<core::ModuleResult> host_apply(std::shared_ptr<core::ModuleContext> context) const;
  util::Task<core::ModuleResult> host_update(json::Value payload,
                                             std::shared_ptr<core::ModuleContext> context) const;
  util::Task<core::ModuleResult> host_prefetch(json::Value payload,
                                               std::shared_ptr<core::ModuleContext> context) const;
  util::Task<core::ModuleResult> host_manifest(json::Value payload,
                                               std::shared_ptr<core::ModuleContext> context) const;

  AppContainerOptions options_;
  core::CommandTable table_;
};

// The module's factory; its seams come from the host's AppContainerOptions service when one was
// provided.
std::unique_ptr<core::Module> make_appcontainer_module(core::ModuleHost& host);

}  // namespace velmora::docker

/*
 * Binds the app commands to the functions that carry them out. The constructor fills the command
 * table once, and each entry passes its typed payload and the shared context on to a coroutine.
 * The factory supplies the options, which only the preflight receives.
 */
#include "modules/apps/apps.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "module/host.hpp"
#include "module/registry.hpp"
#include "modules/apps/commands.hpp"
#include "modules/apps/launch.hpp"
#include "modules/apps/preflight.hpp"

namespace velmora::apps {

// Fixes the verdict at "fail", so a failing check always comes with a detail and a fix text from
// its caller.
PreflightCheck fail_check(std::string_view id, std::string detail, std::string fix) {
  return PreflightCheck{id, "fail", std::move(detail), std::move(fix)};
}

// Copies the check's texts into a row of its own, so the row does not depend on the check's
// lifetime.
json::OJson preflight_check_json(const PreflightCheck& check) {
  json::OJson row = json::OJson::object();
  row["id"] = std::string(check.id);
  row["verdict"] = std::string(check.verdict);
  row["detail"] = check.detail;
  row["fix"] = check.fix;
  return row;
}

AppsModule::AppsModule(AppsOptions options) : options_(std::move(options)) {
  table_
      .on<PreflightPayload>(
          kAppPreflightCommand,
          [this](PreflightPayload payload, std::shared_ptr<core::ModuleContext> context) {
            // Captures `this` to reach `options_`, so the module must stay at its address and
            // outlive the calls made through the table.
            return app_preflight(std::move(payload), std::move(context), options_);
          })
      .on<PullPayload>(kAppPullCommand,
                       [](PullPayload payload, std::shared_ptr<core::ModuleContext> context) {
                         // Needs no capture: this handler and those after it work from payload and
                         // context alone.
                         return app_pull(std::move(payload), std::move(context));
                       })
      .on<LaunchPayload>(kAppLaunchCommand,
                         [](LaunchPayload payload, std::shared_ptr<core::ModuleContext> context) {
                           return app_launch(std::move(payload), std::move(context));
                         })
      .on<NetworkPayload>(kAppNetworkRemoveCommand,
                          [](NetworkPayload payload, std::shared_ptr<core::ModuleContext> context) {
                            return app_network_remove(std::move(payload), std::move(context));
                          })
      .on<PurgePayload>(kAppPurgeDataCommand,
                        [](PurgePayload payload, std::shared_ptr<core::ModuleContext> context) {
                          return app_purge_data(std::move(payload), std::move(context));
                        });
}

core::ModuleStatus AppsModule::status(const core::ModuleContext&) const {
  // Does not consult the context, so the answer is the same whatever the node's state.
  return core::ModuleStatus{kAppsModuleName, true, std::string(kAppsStatusDetail)};
}

std::unique_ptr<core::Module> make_apps_module(core::ModuleHost& host) {
  std::shared_ptr<AppsOptions> options = host.service<AppsOptions>();
  // The module takes its own copy of the options. A host that provides none gets the defaults:
  // "/proc" and a proxy connection bound of 3 s.
  return std::make_unique<AppsModule>(options ? *options : AppsOptions{});
}

}  // namespace velmora::apps

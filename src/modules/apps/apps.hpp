// The `apps` module: companion applications that the controller installs on this node as Docker
// containers. It answers whether the node can take one (preflight), pulls its image, creates its
// network and launches its container on a data directory below "<dataRoot>/apps", removes its
// network and purges its data directory.
//
// The module keeps no state: each command reads its payload, the node manifest where it needs
// the data root, and opens its own Engine client. Commands may run concurrently; races between
// them on the node are left to the Engine and the file system.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string_view>

#include "module.hpp"
#include "module/command_table.hpp"
#include "modules/apps/payloads.hpp"

namespace velmora::core {
class ModuleHost;
}

namespace velmora::apps {

inline constexpr std::string_view kAppsModuleName = "apps";
inline constexpr std::string_view kAppsStatusDetail = "companion application containers";

inline constexpr std::string_view kAppPreflightCommand = "cmd:app_preflight";
inline constexpr std::string_view kAppPullCommand = "cmd:app_pull";
inline constexpr std::string_view kAppLaunchCommand = "cmd:app_launch";
inline constexpr std::string_view kAppNetworkRemoveCommand = "cmd:app_network_remove";
inline constexpr std::string_view kAppPurgeDataCommand = "cmd:app_purge_data";

// Seams of the module; tests point the procfs reads elsewhere and shorten the proxy probe.
struct AppsOptions {
  // Where "meminfo" and "sys/kernel/osrelease" are read.
  std::filesystem::path proc_root = "/proc";
  // Bound on the preflight's connection to the proxy, name resolution included.
  std::chrono::steady_clock::duration proxy_connect_timeout = std::chrono::seconds(3);
  // Usable bytes of the file system holding a directory; unset reads the file system itself.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> usable_disk_bytes;
};

class AppsModule final : public core::TableModule {
 public:
  explicit AppsModule(AppsOptions options = {});

  std::string_view name() const override { return kAppsModuleName; }
  // Always available: a node without Docker fails the Docker commands one by one and shows the
  // missing Docker in the preflight instead.
  core::ModuleStatus status(const core::ModuleContext& context) const override;

 private:
  AppsOptions options_;
};

// The module's factory; its seams come from the host's AppsOptions service when one is provided.
std::unique_ptr<core::Module> make_apps_module(core::ModuleHost& host);

}  // namespace velmora::apps

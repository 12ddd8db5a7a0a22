// The host module: lets the controller's operator look through the node's folders and create
// one, to pick where a cache lives or where models are imported from. Everything it shows or
// creates is filtered by the fixed node path policy (policy.hpp).
//
// No state between commands; the file work of each command runs on the blocking pool, and a large
// listing hands the heap it freed back to the system, the reply's after a moment. Browsing
// answers every path problem as data ({"error", "scope"}) so the operator's view can show the
// text beside the allowed scope; creating a folder reports them as command errors.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "module.hpp"
#include "module/command_table.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::core {
class ModuleHost;
}

namespace velmora::host {

inline constexpr std::string_view kHostModuleName = "host";
inline constexpr std::string_view kHostMkdirCommand = "cmd:host_mkdir";
inline constexpr std::string_view kHostBrowseCommand = "cmd:host_browse";
inline constexpr std::string_view kHostProcessRuntimeDetail =
    "host filesystem controls unavailable in process runtime";

// The answer of "cmd:host_browse" for `payload` (only its string "path" is read). Blocks.
json::OJson browse_host(const json::Value& payload);

// The answer of "cmd:host_mkdir" for `payload`. Blocks.
core::ModuleResult make_host_directory(const json::Value& payload);

// Creates the directory `resolved` and its missing parents (0777 before the umask), one
// component at a time from "/" without following any link: `resolved` comes from
// resolve_host_path, so its existing part is canonical and a link on the way can only have been
// planted since, and is refused (ELOOP) rather than entered. An existing directory is no error.
// Blocks.
std::expected<void, util::IoError> create_host_directories(const std::filesystem::path& resolved);

class HostModule final : public core::Module {
 public:
  HostModule();

  std::string_view name() const override { return kHostModuleName; }
  std::span<const std::string_view> commands() const override { return table_.types(); }
  // A type outside the table is unavailable "host owns no command <type>"; in the process
  // runtime both commands are refused with the status detail.
  util::Task<core::ModuleResult> handle(
      std::string type, json::Value payload,
      std::shared_ptr<core::ModuleContext> context) const override;
  // Unavailable when engines run as processes (VLMR_ENGINE_RUNTIME=process).
  core::ModuleStatus status(const core::ModuleContext& context) const override;

 private:
  core::CommandTable table_;
};

std::unique_ptr<core::Module> make_host_module(core::ModuleHost& host);

}  // namespace velmora::host

// "cmd:app_launch": the app's data directory placed below the apps root, its network created
// when missing, and its container created and started.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "module.hpp"
#include "modules/apps/payloads.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::apps {

// The container-create body: Env sorted by key, Cmd only when given, the one bind, ports
// published on 0.0.0.0 only when both ports are given, json-file logs of 10m x 3, and nothing
// else (no labels, user, entrypoint or GPU requests).
json::OJson launch_create_body(const LaunchPayload& launch, std::string_view bind);

// The network-create body of a missing app network: the engine's default driver, no IPAM
// configuration, nothing internal, attachable or IPv6.
json::OJson network_create_body(std::string_view network);

// Creates the host data directory `data_root`/`data_subdir` (a checked dataSubdir) with mode
// 0700 and answers its canonical path, allowed by the host path policy. The apps root itself is
// made and resolved by path (it may be a link the operator placed); everything below it is
// created and secured through descriptors opened from the canonical apps root without following
// a link. A link anywhere below the apps root, the data directory itself included, is refused
// (refuse_linked_data_folder) before any mode changes: an app that plants one in its own data
// cannot make a launch secure or bind the apps root, another app's data or a place outside.
// Blocks.
std::expected<std::filesystem::path, core::ModuleError> place_app_data_directory(
    const std::filesystem::path& data_root, std::string_view data_subdir);

// "cmd:app_launch": {"containerId": id} of the started container.
util::Task<core::ModuleResult> app_launch(LaunchPayload payload,
                                          std::shared_ptr<core::ModuleContext> context);

}  // namespace velmora::apps

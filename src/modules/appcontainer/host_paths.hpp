// Host folders that a container may bind-mount: a path is made canonical first, so that a symbolic
// link or ".." cannot lead around the node's path policy, and then judged by that policy. The
// canonical path is only judged; the mount uses the path as configured.
//
// Canonicalisation touches the disk (it blocks briefly); both functions may run on any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "module.hpp"
#include "util/error.hpp"

namespace velmora::docker {

// Why a host path may not be used: either the path could not be made canonical (it is missing,
// unreadable, a link loop...) or the policy refused the canonical path.
struct HostPathRefusal {
  // The path as given, trimmed.
  std::string path;
  // Set when canonicalisation failed; `reason` is empty then.
  std::optional<util::IoError> unresolved;
  // The policy's reason, shown to the operator.
  std::string reason;
};

using HostPathResolution = std::expected<std::filesystem::path, HostPathRefusal>;

// None for a path that is empty or white space only; else the canonical path when the node's path
// policy lets it be selected, or the refusal. Folders the policy only lets one browse through
// ("/", "/home"...) are refused like system trees.
std::optional<HostPathResolution> resolve_allowed_host_path(std::string_view host_path);

// The verdict on a bind-mount source, as resolve_allowed_host_path gave it: success for an allowed
// path, else the text that refuses the mount.
std::expected<void, std::string> check_bind_mount_source(
    const std::optional<HostPathResolution>& resolution);

// The command error of a refused host path: a plain failure with check_bind_mount_source's text,
// except a path that could not be resolved for another reason than its absence, which is a
// file-system error of the node rather than a refusal.
core::ModuleError host_path_command_error(const HostPathRefusal& refusal);

}  // namespace velmora::docker

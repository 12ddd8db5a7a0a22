// The names and places a companion application may take on this node: its container and
// network names, its data directory under the data root, and the small renderings its preflight
// shows (byte amounts, kernel versions). Shared by the apps module's commands; pure text rules
// except is_under_root, which reads the file system. Every function may run on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::host {

// Every companion container and network carries this prefix, so the apps commands can never
// touch the node's own containers.
inline constexpr std::string_view kAppNamePrefix = "vlmr-app-";
// Every app data directory lies below this folder of the data root.
inline constexpr std::string_view kAppDataPrefix = "apps/";
inline constexpr std::string_view kAppsRootFolder = "apps";

// Accepts a name that, without its leading "/" (the engine shows container names with one),
// is the prefix followed by at least one byte. The refusal names the name as received:
// "refusing to launch <name>: a companion app container must be named vlmr-app-<slug>". A name
// holding a NUL, which the engine and its logs would read as a shorter name, is refused with
// "refusing to launch an app container whose name contains a NUL byte".
std::expected<void, std::string> check_app_container_name(std::string_view name);

// Accepts a canonical relative path strictly below "apps/" (apps/wiki, apps/wiki/db); the
// refusal is the canonical-path text for the label dataSubdir, or "invalid dataSubdir <value>:
// expected a path under apps/".
std::expected<void, std::string> check_app_data_subdir(std::string_view value);

// Whether the canonical `path` is the canonical `root` or lies below it, component by component
// (/data/apps2 is not below /data/apps). A root that cannot be canonicalised holds nothing.
// Reads the file system.
bool is_under_root(const std::filesystem::path& path, const std::filesystem::path& root);

// bytes / 2^30 with one decimal and the unit: "1.5 GiB", "0.0 GiB".
std::string format_gib(std::uint64_t bytes);

struct KernelVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;

  auto operator<=>(const KernelVersion&) const = default;
};

// The major and minor number of a kernel release text such as "6.8.0-45-generic": the first two
// runs between non-digits, after trimming. None when the text does not start with a number
// that fits 32 bits ("linux-6.8"); a missing or unreadable minor number is 0 ("6..2" is 6.0).
std::optional<KernelVersion> parse_kernel_version(std::string_view text);

}  // namespace velmora::host

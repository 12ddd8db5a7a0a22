// The payloads of the apps commands and the preflight's row. Each payload binds from an object
// by key (other keys ignored) or from an array of its values in field order; the binder's texts
// name the record ("struct LaunchPayload with 12 elements").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "util/binder.hpp"
#include "util/json.hpp"

namespace velmora::apps {

struct PullPayload {
  std::string image;
};

struct PurgePayload {
  std::string data_subdir;
};

struct NetworkPayload {
  std::string network;
};

struct PreflightPayload {
  std::string data_subdir;
  std::uint16_t host_port = 0;
  std::uint64_t min_free_bytes = 0;
  std::uint64_t min_memory_bytes = 0;
  std::string proxy_base_url;
  // Both given, or no kernel row.
  std::optional<std::string> kernel_incompatible_from;
  std::optional<std::string> kernel_incompatible_reason;
};

struct LaunchPayload {
  std::string name;
  std::string image;
  std::optional<std::uint16_t> host_port;
  std::optional<std::uint16_t> container_port;
  std::optional<std::string> network;
  std::optional<std::string> network_alias;
  std::string data_subdir;
  std::string container_data_path;
  // Ordered by key in byte order, as the container's Env list must be.
  std::map<std::string, std::string> env;
  std::vector<std::string> extra_hosts;
  std::string restart_policy;
  // None keeps the image's own command; an empty list is sent as given.
  std::optional<std::vector<std::string>> command;
};

// One row of the preflight answer.
struct PreflightCheck {
  std::string_view id;       // "docker", "disk", "port", "memory", "proxy" or "kernel"
  std::string_view verdict;  // "pass", "fail" or "unknown"
  std::string detail;
  std::string fix;  // empty except on "fail" rows

  bool operator==(const PreflightCheck&) const = default;
};

// A "fail" row.
PreflightCheck fail_check(std::string_view id, std::string detail, std::string fix);

// {"id","verdict","detail","fix"}.
json::OJson preflight_check_json(const PreflightCheck& check);

}  // namespace velmora::apps

template <>
struct velmora::json::Record<velmora::apps::PullPayload> {
  using T = velmora::apps::PullPayload;
  static constexpr std::string_view kName = "PullPayload";
  static constexpr auto kFields = std::make_tuple(field("image", &T::image));
};

template <>
struct velmora::json::Record<velmora::apps::PurgePayload> {
  using T = velmora::apps::PurgePayload;
  static constexpr std::string_view kName = "PurgePayload";
  static constexpr auto kFields = std::make_tuple(field("dataSubdir", &T::data_subdir));
};

template <>
struct velmora::json::Record<velmora::apps::NetworkPayload> {
  using T = velmora::apps::NetworkPayload;
  static constexpr std::string_view kName = "NetworkPayload";
  static constexpr auto kFields = std::make_tuple(field("network", &T::network));
};

// The two kernel fields may be left off the end of the array form (kDefault); every other field
// must be there.
template <>
struct velmora::json::Record<velmora::apps::PreflightPayload> {
  using T = velmora::apps::PreflightPayload;
  static constexpr std::string_view kName = "PreflightPayload";
  static constexpr auto kFields = std::make_tuple(
      field("dataSubdir", &T::data_subdir), field("hostPort", &T::host_port),
      field("minFreeBytes", &T::min_free_bytes), field("minMemoryBytes", &T::min_memory_bytes),
      field("proxyBaseUrl", &T::proxy_base_url),
      field("kernelIncompatibleFrom", &T::kernel_incompatible_from, kDefault),
      field("kernelIncompatibleReason", &T::kernel_incompatible_reason, kDefault));
};

// The optional ports read as the binder reads any optional u16 (null or absent is none, an
// integer beyond 0..65535 is refused), which is read_optional_port's rule.
template <>
struct velmora::json::Record<velmora::apps::LaunchPayload> {
  using T = velmora::apps::LaunchPayload;
  static constexpr std::string_view kName = "LaunchPayload";
  static constexpr auto kFields = std::make_tuple(
      field("name", &T::name), field("image", &T::image), field("hostPort", &T::host_port),
      field("containerPort", &T::container_port), field("network", &T::network),
      field("networkAlias", &T::network_alias), field("dataSubdir", &T::data_subdir),
      field("containerDataPath", &T::container_data_path), field("env", &T::env),
      field("extraHosts", &T::extra_hosts), field("restartPolicy", &T::restart_policy),
      field("command", &T::command, kDefault));
};

/*
 * Decides whether a manifest record may be used, and merges controller patches into one.
 * Validation walks its rules in a fixed order and returns the text of the first one broken. A
 * patch takes a round trip: record to JSON, merge, bind back to a record, validate, and only then
 * assignment to the caller's manifest. Nothing here takes the manifest lock or writes the file, so
 * a caller that persists the result does both itself.
 */
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "modules/manifest.hpp"

namespace velmora::core {
namespace {

using json::OJson;

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// The restart policies docker knows: the app container and its proxy are created with this one,
// and a value docker refuses would only fail there, after the serving container was moved aside.
bool is_docker_restart_policy(std::string_view policy) {
  if (policy == "no" || policy == "always" || policy == "unless-stopped" ||
      policy == "on-failure") {
    return true;
  }
  constexpr std::string_view kCounted = "on-failure:";
  if (!policy.starts_with(kCounted)) return false;
  const std::string_view count = policy.substr(kCounted.size());
  // The digits are checked before parsing because from_chars would accept a leading minus sign. A
  // bare "on-failure:" is refused here too.
  if (count.empty() || !std::ranges::all_of(count, [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // "on-failure:3" yields 3 and passes. "on-failure:0" parses but is not positive, and
  // "on-failure:2147483648" does not fit 32 signed bits, so from_chars reports an error.
  std::int32_t retries = 0;
  const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), retries);
  return error == std::errc() && end == count.data() + count.size() && retries > 0;
}

}  // namespace

std::expected<void, std::string> validate_manifest(const Manifest& m) {
  // The migration of version 1 belongs to parse_manifest. A patch is bound without it, so one that
  // sets schemaVersion to 1 is refused here.
  if (m.schema_version != kCurrentSchemaVersion) {
    return std::unexpected(fmt::format(
        "manifest.schemaVersion is {}, this worker reads version {}; regenerate it explicitly "
        "with: vlmr install --reset-manifest",
        m.schema_version, kCurrentSchemaVersion));
  }
  if (is_blank(m.data_root)) return std::unexpected("manifest.dataRoot is empty");
  if (is_blank(m.container_name)) return std::unexpected("manifest.containerName is empty");
  if (m.peer_serve.max_sessions == 0) {
    return std::unexpected("manifest.peerServe.maxSessions must be positive");
  }
  if (!is_docker_restart_policy(m.restart_policy)) {
    return std::unexpected(fmt::format(
        "manifest.restartPolicy \"{}\" is not a restart policy docker knows: no, always, "
        "unless-stopped, on-failure or on-failure:N with N a positive count",
        m.restart_policy));
  }
  // A proxy and a controller manifest go together: either one without the other is an error. The
  // rules after this block concern the proxy alone.
  if (!m.proxy) {
    if (is_controller_manifest(m)) {
      return std::unexpected(
          "a controller manifest declares its proxy container (manifest.proxy, PRX-84)");
    }
    return {};
  }
  const ProxyContainer& proxy = *m.proxy;
  if (!is_controller_manifest(m)) {
    return std::unexpected(
        "manifest.proxy belongs to a controller manifest only (an image and a mode other than "
        "worker)");
  }
  // Both names are compared trimmed, so "app" and " app " count as the same container.
  const std::string_view proxy_name = trim_white_space(proxy.container_name);
  if (proxy_name.empty() || proxy_name == trim_white_space(m.container_name)) {
    return std::unexpected(
        "manifest.proxy.containerName must be set and differ from the app container's");
  }
  if (proxy.listen_port == 0) {
    return std::unexpected("manifest.proxy.listenPort must be a port in 1..65535");
  }
  if (proxy.drain_timeout_secs == 0) {
    return std::unexpected("manifest.proxy.drainTimeoutSecs must be positive");
  }
  for (const auto& entry : proxy.env) {
    const std::string& name = entry.first;
    if (std::find(std::begin(kProxyReservedEnv), std::end(kProxyReservedEnv), name) !=
        std::end(kProxyReservedEnv)) {
      return std::unexpected(
          fmt::format("manifest.proxy.env cannot set {}: the worker derives it (PRX-84)", name));
    }
  }
  return {};
}

std::expected<void, std::string> apply_manifest_patch(Manifest& manifest,
                                                      const json::Value& patch) {
  if (patch.if_object() == nullptr) return std::unexpected("patch must be a JSON object");
  const OJson changes = json::to_ordered(patch);
  // The mere presence of the key is refused, even with null or an unchanged value.
  if (changes.contains("secretsRef")) {
    return std::unexpected("secretsRef cannot be modified via patch");
  }
  OJson base = manifest_to_value(manifest);
  if (!base.is_object()) {
    return std::unexpected("internal: manifest did not serialize to an object");
  }
  for (const auto& [key, change] : changes.items()) {
    auto existing = base.find(key);
    // With env {"A":"1","B":"2"}, the change {"A":null,"C":"3"} leaves {"B":"2","C":"3"}. An
    // object nested deeper replaces its predecessor whole.
    if (existing != base.end() && existing->is_object() && change.is_object()) {
      for (const auto& [inner_key, inner_change] : change.items()) {
        if (inner_change.is_null()) {
          existing->erase(inner_key);
        } else {
          (*existing)[inner_key] = inner_change;
        }
      }
    } else {
      // Arrays and scalars replace the old value whole, and a null is stored as null rather than
      // erasing the key. An unknown name is added here and then refused by the binding, since the
      // Manifest record denies unknown members.
      base[key] = change;
    }
  }
  auto patched = json::bind<Manifest>(json::from_ordered(base));
  if (!patched) return std::unexpected(patched.error().to_string());
  if (auto valid = validate_manifest(*patched); !valid) return valid;
  manifest = std::move(*patched);
  return {};
}

}  // namespace velmora::core

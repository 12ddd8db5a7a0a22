/*
 * Looks up and binds recipe parameters, reads the health check, and matches engine actions against
 * an engine before changing its environment. Matching goes from apply_engine_actions through
 * action_applies to engine_family_matches, which compares against the image reference reduced by
 * image_name. Nothing is shared between calls; the only argument changed in place is the
 * environment list.
 */
#include "modules/staging/launch_recipe.hpp"

#include <algorithm>
#include <utility>

namespace velmora::staging {

const json::Value* RecipeParams::find(std::string_view key) const {
  for (const json::Member& member : members) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

std::optional<HealthCheckConfig> read_health_check(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto config = json::from_text<HealthCheckConfig>(*text);
  if (!config) return std::nullopt;
  return std::move(*config);
}

std::string health_probe_path(const std::optional<HealthCheckConfig>& config) {
  return config ? config->path : std::string(kDefaultHealthPath);
}

std::string_view image_name(std::string_view image) {
  // The digest goes first because it holds a ":" of its own, which rfind would otherwise take for
  // the tag's. "host:5000/team/vllm:v1@sha256:ab" becomes "host:5000/team/vllm:v1", then
  // "host:5000/team/vllm"; without the tag, the last ":" lies before the last "/" and stays.
  if (std::size_t at = image.find('@'); at != std::string_view::npos) image = image.substr(0, at);
  const std::size_t colon = image.rfind(':');
  const std::size_t slash = image.rfind('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    image = image.substr(0, colon);
  }
  return image;
}

bool engine_family_matches(std::string_view family, const std::optional<std::string>& engine_name,
                           std::string_view docker_image) {
  if (family == "*") return true;
  if (engine_name && family == *engine_name) return true;
  std::string_view name = image_name(docker_image);
  if (family == name) return true;
  // For "host/team/vllm" this tries "host", "team" and "vllm" in turn. At the last component slash
  // is npos, so substr takes the whole rest before the loop gives up.
  while (true) {
    const std::size_t slash = name.find('/');
    if (family == name.substr(0, slash)) return true;
    if (slash == std::string_view::npos) return false;
    name.remove_prefix(slash + 1);
  }
}

namespace {

bool action_applies(const CudaDeviceOrder& action, EngineRuntime runtime,
                    const std::optional<std::string>& engine_name, std::string_view docker_image) {
  // An empty runtimes list matches nothing, and neither does an empty engine_families list below.
  if (std::ranges::find(action.runtimes, runtime) == action.runtimes.end()) return false;
  return std::ranges::any_of(action.engine_families, [&](const std::string& family) {
    return engine_family_matches(family, engine_name, docker_image);
  });
}

void apply(std::vector<std::string>& env, const CudaDeviceOrder&) {
  // Erasing must come before appending, or the new entry would be removed too.
  std::erase_if(env,
                [](const std::string& entry) { return entry.starts_with("CUDA_DEVICE_ORDER="); });
  env.emplace_back("CUDA_DEVICE_ORDER=PCI_BUS_ID");
}

}  // namespace

void apply_engine_actions(std::vector<std::string>& env,
                          std::span<const EnginePolicyAction> actions, EngineRuntime runtime,
                          const std::optional<std::string>& engine_name,
                          std::string_view docker_image) {
  for (const EnginePolicyAction& action : actions) {
    // Each alternative of the variant needs its own action_applies and apply overloads for this to
    // compile.
    std::visit(
        [&](const auto& variant) {
          if (action_applies(variant, runtime, engine_name, docker_image)) apply(env, variant);
        },
        action);
  }
}

}  // namespace velmora::staging

namespace velmora::json {

std::expected<staging::RecipeParams, BindError> Record<staging::RecipeParams>::bind(
    const Value& value) {
  const Value::Object* members = value.if_object();
  if (members == nullptr) return std::unexpected(detail::invalid_type(value, "a map"));
  // find would see only the first of two equal keys and to_json would keep only the last, so
  // repeats are refused here.
  if (const Member* repeated = find_repeated_key(value)) {
    return std::unexpected(detail::duplicate_field(repeated->key, *repeated));
  }
  return staging::RecipeParams{*members};
}

OJson Record<staging::RecipeParams>::to_json(const staging::RecipeParams& params) {
  OJson out = OJson::object();
  for (const Member& member : params.members) out[member.key] = to_ordered(member.value);
  return out;
}

}  // namespace velmora::json

// The payload of "cmd:launch_recipe" as the controller sends it, the engine's health check and
// failure patterns it carries, and the engine actions applied to an engine's environment.
//
// Everything here is pure data and pure functions of their inputs: callable from any thread,
// nothing throws except std::bad_alloc. Payloads are read with the payload binder
// (json::bind / json::from_text), whose error texts are the command's failure text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "modules/staging/engine_env.hpp"
#include "modules/staging/payloads.hpp"
#include "modules/staging/source_plan.hpp"
#include "util/binder.hpp"
#include "util/json.hpp"

namespace velmora::staging {

// A JSON object whose members keep their order. Reading refuses any other JSON type (null
// included) and a key repeated at any depth, since a repeated parameter would silently lose one
// of its values.
struct RecipeParams {
  json::Value::Object members;

  // The member named `key`, or nullptr.
  const json::Value* find(std::string_view key) const;
  friend bool operator==(const RecipeParams&, const RecipeParams&) = default;
};

// How a failed launch is classified when one of the engine's log patterns matches.
enum class FailureClass {
  kOom,
  kEngineArg,
  kUnsupportedQuant,
  kModelLoad,
  kImagePull,
  kDriverMismatch,
  kBootTimeout,
  kPreflight,
  kRuntimeTimeout,
  kNoProgress,
  kUnknown,
};

// A controller-supplied log pattern. Only read here: the limits on a list of them and the
// compilation of `pattern` belong to whoever compiles them.
struct FailurePattern {
  std::string id;
  FailureClass failure_class = FailureClass::kUnknown;
  std::string pattern;
  friend bool operator==(const FailurePattern&, const FailurePattern&) = default;
};

// The content of an engine's `healthCheck` text.
struct HealthCheckConfig {
  std::string path;
  std::string port_source;
  std::optional<std::uint16_t> port;
  friend bool operator==(const HealthCheckConfig&, const HealthCheckConfig&) = default;
};

inline constexpr std::string_view kDefaultHealthPath = "/health";

// The memory of each GPU for a recipe, in GB.
struct VramClass {
  double physical_per_gpu_gb = 0;
  double reserved_per_gpu_gb = 0;
  friend bool operator==(const VramClass&, const VramClass&) = default;
};

enum class DeviceOrder { kPciBusId };

// Sets CUDA_DEVICE_ORDER=PCI_BUS_ID for the engines and runtimes it names.
struct CudaDeviceOrder {
  DeviceOrder value = DeviceOrder::kPciBusId;
  std::vector<std::string> engine_families;
  std::vector<EngineRuntime> runtimes;
  friend bool operator==(const CudaDeviceOrder&, const CudaDeviceOrder&) = default;
};

using EnginePolicyAction = std::variant<CudaDeviceOrder>;

struct LaunchEngine {
  std::optional<std::string> name;
  std::string docker_image;
  // JSON text, read when the engine is launched (args_map.hpp).
  std::optional<std::string> args_map;
  std::optional<std::string> process_command;
  // JSON text of a HealthCheckConfig, read tolerantly (read_health_check).
  std::optional<std::string> health_check;
  std::vector<FailurePattern> failure_patterns;
  std::optional<LanRegistrySource> source;
};

struct LaunchRecipePayload {
  std::string name;
  std::vector<std::int64_t> gpu_ids;
  LaunchEngine engine;
  ModelRef model;
  RecipeParams recipe_params;
  std::optional<std::string> fixed_args;
  std::vector<EnginePolicyAction> engine_actions;
  std::optional<VramClass> vram;
  std::optional<std::string> hf_token;
  std::optional<ModelSourcePlan> source_plan;
};

// The engine's health check, or none when there is no text or it does not read as a
// HealthCheckConfig: a malformed health check must not stop a launch, it falls back to the
// default probe.
std::optional<HealthCheckConfig> read_health_check(const std::optional<std::string>& text);

// The HTTP path the launcher probes: the record's path, else kDefaultHealthPath.
std::string health_probe_path(const std::optional<HealthCheckConfig>& config);

// `image` without anything from its first "@" on, and without its tag: the text from the last
// ":" when that comes after the last "/" (a ":" before it is a registry's port).
std::string_view image_name(std::string_view image);

// Whether an engine action's family names this engine: "*", the engine's name, the image name
// or one of the image name's "/"-separated components. Exact and case-sensitive.
bool engine_family_matches(std::string_view family, const std::optional<std::string>& engine_name,
                           std::string_view docker_image);

// Applies `actions` in order to an environment list of "NAME=value" entries. An action applies
// when `runtime` is one of its runtimes and one of its families matches the engine; an applying
// CudaDeviceOrder drops every "CUDA_DEVICE_ORDER=" entry and appends
// "CUDA_DEVICE_ORDER=PCI_BUS_ID", so the list ends with exactly one such entry.
void apply_engine_actions(std::vector<std::string>& env,
                          std::span<const EnginePolicyAction> actions, EngineRuntime runtime,
                          const std::optional<std::string>& engine_name,
                          std::string_view docker_image);

}  // namespace velmora::staging

namespace velmora::json {

template <>
struct Enum<staging::EngineRuntime> {
  static constexpr std::array kValues = {
      std::pair{staging::EngineRuntime::kDocker, std::string_view{"docker"}},
      std::pair{staging::EngineRuntime::kProcess, std::string_view{"process"}}};
};

template <>
struct Enum<staging::FailureClass> {
  using C = staging::FailureClass;
  static constexpr std::array kValues = {
      std::pair{C::kOom, std::string_view{"oom"}},
      std::pair{C::kEngineArg, std::string_view{"engine_arg"}},
      std::pair{C::kUnsupportedQuant, std::string_view{"unsupported_quant"}},
      std::pair{C::kModelLoad, std::string_view{"model_load"}},
      std::pair{C::kImagePull, std::string_view{"image_pull"}},
      std::pair{C::kDriverMismatch, std::string_view{"driver_mismatch"}},
      std::pair{C::kBootTimeout, std::string_view{"boot_timeout"}},
      std::pair{C::kPreflight, std::string_view{"preflight"}},
      std::pair{C::kRuntimeTimeout, std::string_view{"runtime_timeout"}},
      std::pair{C::kNoProgress, std::string_view{"no_progress"}},
      std::pair{C::kUnknown, std::string_view{"unknown"}}};
};

template <>
struct Enum<staging::DeviceOrder> {
  static constexpr std::array kValues = {
      std::pair{staging::DeviceOrder::kPciBusId, std::string_view{"pci_bus_id"}}};
};

template <>
struct Record<staging::RecipeParams> {
  static std::expected<staging::RecipeParams, BindError> bind(const Value& value);
  static OJson to_json(const staging::RecipeParams& params);
};

template <>
struct Record<staging::FailurePattern> {
  using T = staging::FailurePattern;
  static constexpr std::string_view kName = "FailurePattern";
  static constexpr auto kFields =
      std::make_tuple(field("id", &T::id), field("failure_class", &T::failure_class),
                      field("pattern", &T::pattern));
};

template <>
struct Record<staging::HealthCheckConfig> {
  using T = staging::HealthCheckConfig;
  static constexpr std::string_view kName = "HealthCheckConfig";
  static constexpr auto kFields =
      std::make_tuple(field("path", &T::path), field("port_source", &T::port_source),
                      field("port", &T::port, kDefault));
};

template <>
struct Record<staging::VramClass> {
  using T = staging::VramClass;
  static constexpr std::string_view kName = "VramClass";
  static constexpr auto kFields =
      std::make_tuple(field("physical_per_gpu_gb", &T::physical_per_gpu_gb),
                      field("reserved_per_gpu_gb", &T::reserved_per_gpu_gb));
};

template <>
struct Record<staging::CudaDeviceOrder> {
  using T = staging::CudaDeviceOrder;
  static constexpr std::string_view kName = "CudaDeviceOrder";
  static constexpr bool kDenyUnknown = true;
  static constexpr auto kFields =
      std::make_tuple(field("value", &T::value), field("engine_families", &T::engine_families),
                      field("runtimes", &T::runtimes));
};

template <>
struct TaggedUnion<staging::EnginePolicyAction> {
  static constexpr std::string_view kName = "EnginePolicyAction";
  static constexpr std::string_view kTag = "type";
  static constexpr std::array kTags = {std::string_view{"cuda_device_order"}};
};

// Members with a default are marked kDefault, optional ones included, so that the array form may
// stop after the last member it sets, like an object that leaves members out.
template <>
struct Record<staging::LaunchEngine> {
  using T = staging::LaunchEngine;
  static constexpr std::string_view kName = "LaunchEngine";
  static constexpr auto kFields =
      std::make_tuple(field("name", &T::name, kDefault), field("dockerImage", &T::docker_image),
                      field("argsMap", &T::args_map, kDefault),
                      field("processCommand", &T::process_command, kDefault),
                      field("healthCheck", &T::health_check, kDefault),
                      field("failurePatterns", &T::failure_patterns, kDefault),
                      field("source", &T::source, kDefault));
};

template <>
struct Record<staging::LaunchRecipePayload> {
  using T = staging::LaunchRecipePayload;
  static constexpr std::string_view kName = "LaunchRecipePayload";
  static constexpr auto kFields = std::make_tuple(
      field("name", &T::name), field("gpuIds", &T::gpu_ids), field("engine", &T::engine),
      field("model", &T::model), field("recipeParams", &T::recipe_params, kDefault),
      field("fixedArgs", &T::fixed_args, kDefault),
      field("engineActions", &T::engine_actions, kDefault), field("vram", &T::vram, kDefault),
      field("hfToken", &T::hf_token, kDefault), field("sourcePlan", &T::source_plan, kDefault));
};

}  // namespace velmora::json

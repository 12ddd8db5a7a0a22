// The engine argument map: how a launch recipe's parameters and a few facts of the launch become
// an engine's command-line arguments and environment, plus the recipe's fixed arguments, the
// rescaling of the engines' memory-fraction arguments to a VRAM class and the environment every
// engine is started with.
//
// Pure functions of their inputs, callable from any thread; the only side effect is the warning
// about recipe parameters that no entry maps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "modules/staging/launch_recipe.hpp"
#include "util/binder.hpp"
#include "util/json.hpp"

namespace velmora::staging {

// Where an entry's value comes from. kOther stands for any word the worker does not know: such an
// entry is kept when the map is read and never produces a value, so a controller may name
// sources a worker of this version lacks.
enum class ArgSource {
  kModelHfRepo,
  kModelLocalFile,
  kRuntimePort,
  kGpuCount,
  kRecipeParams,
  kFixed,
  kDefault,
  kOther,
};

struct ArgMapping {
  // The engine argument, or "env:" and an environment variable name.
  std::string flag;
  ArgSource source = ArgSource::kOther;
  // JSON null is read as absent.
  std::optional<json::Value> value;
  std::optional<std::string> negative_flag;
  friend bool operator==(const ArgMapping&, const ArgMapping&) = default;
};

// The entries of the map in document order; a key is normally a recipe parameter's name.
using ArgsMap = std::vector<std::pair<std::string, ArgMapping>>;

// `Engine "NAME" is missing args_map configuration.` (nothing between the quotes without a name).
std::string missing_args_map_message(const std::optional<std::string>& engine_name);

// Reads the engine's `argsMap` text. No text, text that is not JSON, JSON that is not an object,
// a member that does not read as an ArgMapping (an object, or an array of its four fields in
// order) or a key repeated at any depth all give missing_args_map_message: the launch cannot go
// on, and the reader's own message would point the operator at the wrong record.
std::expected<ArgsMap, std::string> read_args_map(const std::optional<std::string>& text,
                                                  const std::optional<std::string>& engine_name);

// Whether an entry takes its value from `source`; the launcher resolves the model's local file
// only when one does.
bool args_map_uses(const ArgsMap& map, ArgSource source);

// The facts of one launch that entries may draw on.
struct LaunchFacts {
  std::string hf_repo;
  // The model's file in the node's cache, when the launcher resolved one.
  std::optional<std::string> model_local_file;
  std::uint16_t port = 0;
  std::size_t gpu_count = 0;
};

struct EngineArgs {
  std::vector<std::string> args;
  // Name and value text of each "env:" entry, in map order.
  std::vector<std::pair<std::string, std::string>> env;
  friend bool operator==(const EngineArgs&, const EngineArgs&) = default;
};

// The mapped arguments and environment in map order, then the fixed arguments: `fixed_args` split
// into lines, each trimmed, empty lines and lines beginning with "#" skipped, the rest split at
// runs of white space (no quoting). Recipe parameters that are not null and that no entry's key
// names are not passed on; they are named in one warning (target "args_map", field "params").
// Refuses what the engine could not be given as written: an environment name that is empty or
// holds "=" (the text after it would become part of the value of another variable: "PATH=/x:"
// set to "v" is PATH set to "/x:=v"), and a NUL in a name, a value or an argument (the system
// call would cut the text there). The text names the offender, a NUL shown as "\0".
std::expected<void, std::string> check_engine_args(const EngineArgs& built);

EngineArgs build_engine_args(const ArgsMap& map, const RecipeParams& params,
                             const LaunchFacts& facts,
                             const std::optional<std::string>& fixed_args);

// A JSON value as one argument text: a string unchanged, a number as the controller's JSON
// would show it, "true", "false", "null", an array's elements rendered by these rules and joined
// by ",", an object as "[object Object]".
std::string json_value_arg_text(const json::Value& value);

// `text` times `fraction`, rounded to three decimals (halves away from zero) and written in the
// shortest plain decimal form ("0.788", "1", "0"); none when `text` is not a number in (0, 1]
// that is normal and finite.
std::optional<std::string> scale_vram_fraction(std::string_view text, double fraction);

// Rescales the values of "--gpu-memory-utilization" and "--mem-fraction-static" (given as
// flag=value or as the flag followed by its value) by (physical - reserved) / physical, so the
// engine leaves the reserved memory free. Unchanged unless reserved is positive and finite,
// physical is a positive normal finite number and reserved is below physical. Never adds an
// argument.
void scale_vram_args(std::vector<std::string>& args, const VramClass& vram);

// The engine's environment as "NAME=value" entries: the hub cache at `cache_path` (the cache's
// path inside the engine's container) in offline mode, then `env` in order, then the engine
// actions (apply_engine_actions). An engine whose lower-cased name or whose image reference
// contains "ollama" is also told to keep the reserved memory per GPU free:
// OLLAMA_GPU_OVERHEAD, in bytes, when the reserved GB are positive and fit a 64-bit byte count.
std::vector<std::string> build_engine_env(std::string_view cache_path,
                                          std::span<const std::pair<std::string, std::string>> env,
                                          std::span<const EnginePolicyAction> actions,
                                          EngineRuntime runtime,
                                          const std::optional<std::string>& engine_name,
                                          std::string_view docker_image, const VramClass& vram);

}  // namespace velmora::staging

namespace velmora::json {

template <>
struct Record<staging::ArgSource> {
  static std::expected<staging::ArgSource, BindError> bind(const Value& value);
};

template <>
struct Record<staging::ArgMapping> {
  using T = staging::ArgMapping;
  static constexpr std::string_view kName = "ArgMapping";
  static constexpr auto kFields =
      std::make_tuple(field("flag", &T::flag), field("source", &T::source),
                      field("value", &T::value), field("negative_flag", &T::negative_flag));
};

}  // namespace velmora::json

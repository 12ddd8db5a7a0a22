// Feeds arbitrary bytes to the reader of launch recipe payloads and checks what the launcher
// relies on: a payload that reads carries no repeated parameter key, its health check and
// argument map are read without failing the process, and the engine actions leave at most one
// device-order entry, placed last.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "modules/staging/args_map.hpp"
#include "modules/staging/launch_recipe.hpp"
#include "util/binder.hpp"
#include "util/json.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_actions(const velmora::staging::LaunchRecipePayload& recipe,
                   velmora::staging::EngineRuntime runtime) {
  std::vector<std::string> env = {"CUDA_DEVICE_ORDER=FASTEST_FIRST", "A=1"};
  velmora::staging::apply_engine_actions(env, recipe.engine_actions, runtime, recipe.engine.name,
                                         recipe.engine.docker_image);
  const auto orders = std::ranges::count_if(
      env, [](const std::string& entry) { return entry.starts_with("CUDA_DEVICE_ORDER="); });
  check(orders == 1);
  check(env.size() == 2);
  if (env.back() != "A=1") check(env.back() == "CUDA_DEVICE_ORDER=PCI_BUS_ID");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  auto recipe = json::from_text<staging::LaunchRecipePayload>(in);
  if (!recipe) {
    check(!recipe.error().message.empty());
  } else {
    check(json::find_repeated_key(json::Value(recipe->recipe_params.members)) == nullptr);
    check_actions(*recipe, staging::EngineRuntime::kDocker);
    check_actions(*recipe, staging::EngineRuntime::kProcess);
    const std::string path =
        staging::health_probe_path(staging::read_health_check(recipe->engine.health_check));
    if (!recipe->engine.health_check) check(path == staging::kDefaultHealthPath);
    if (auto map = staging::read_args_map(recipe->engine.args_map, recipe->engine.name)) {
      staging::LaunchFacts facts{recipe->model.hf_repo, std::nullopt, 8000, recipe->gpu_ids.size()};
      staging::EngineArgs built =
          staging::build_engine_args(*map, recipe->recipe_params, facts, recipe->fixed_args);
      const std::size_t count = built.args.size();
      if (recipe->vram) staging::scale_vram_args(built.args, *recipe->vram);
      check(built.args.size() == count);
    } else {
      check(map.error().ends_with("is missing args_map configuration."));
    }
  }

  const std::string_view name = staging::image_name(in);
  check(in.starts_with(name) && name.find('@') == std::string_view::npos);
  return 0;
}

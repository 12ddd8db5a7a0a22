// Feeds arbitrary bytes to the argument map reader, the argument text of JSON values, the
// fixed-argument splitter and the memory-fraction scaling, and checks what the launcher relies
// on: an unusable map is only ever the missing-configuration error, fixed arguments never hold
// white space, and scaling neither adds arguments nor produces a value above 1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "modules/staging/args_map.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const staging::LaunchFacts facts{"org/model", "/models/file", 8000, 2};

  staging::RecipeParams params;
  if (auto parsed = json::parse(in)) {
    (void)staging::json_value_arg_text(*parsed);
    if (const auto* members = parsed->if_object()) params.members = *members;
  }

  auto map = staging::read_args_map(std::string(in), "e");
  if (!map) {
    check(map.error() == staging::missing_args_map_message("e"));
  } else {
    staging::EngineArgs built = staging::build_engine_args(*map, params, facts, std::nullopt);
    const std::size_t count = built.args.size();
    staging::scale_vram_args(built.args, staging::VramClass{80, 10});
    check(built.args.size() == count);
  }

  const staging::EngineArgs fixed =
      staging::build_engine_args({}, staging::RecipeParams{}, facts, std::string(in));
  for (const std::string& arg : fixed.args) {
    check(!arg.empty());
    check(util::split_unicode_whitespace(arg).size() == 1);
  }

  if (auto scaled = staging::scale_vram_fraction(in, 0.875)) {
    const double value = std::stod(*scaled);
    check(value >= 0 && value <= 1 && scaled->find('e') == std::string::npos);
  }
  return 0;
}

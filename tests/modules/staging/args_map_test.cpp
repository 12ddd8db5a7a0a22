/*
 * Checks how an args_map JSON text becomes the command line and environment of an engine.
 * read_args_map yields a map or an error, and build_engine_args combines that map with recipe
 * parameters, launch facts and fixed arguments. check_engine_args, scale_vram_args and
 * build_engine_env are exercised on hand-written lists instead of on that result, so a failure
 * there points at the one function. The tables carry their input into the failure output where a
 * loop would otherwise hide which case broke.
 */
#include "modules/staging/args_map.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "util/binder.hpp"
#include "util/log.hpp"

namespace velmora::staging {
namespace {

using Args = std::vector<std::string>;
using Env = std::vector<std::pair<std::string, std::string>>;

// Text that cannot be read records a failure and the caller carries on with default parameters.
// ASSERT_TRUE is not possible here, because it returns without a value and this function has to
// return one.
RecipeParams params_from(std::string_view text) {
  auto read = json::from_text<RecipeParams>(text);
  EXPECT_TRUE(read.has_value()) << text;
  return read.value_or(RecipeParams{});
}

// The model file is left absent, so an entry with source model.localFile produces nothing unless a
// test sets the file itself.
LaunchFacts facts(std::size_t gpus) { return LaunchFacts{"org/model", std::nullopt, 8000, gpus}; }

// Arguments come out in the order in which the map text lists its entries, not in the order of the
// parameters, and the vectors are compared element by element, so a change of order fails the
// test.
TEST(ArgsMap, ProducesArgumentsAndEnvironmentInMapOrder) {
  struct Case {
    std::string name;
    std::string map;
    std::string params;
    std::size_t gpus;
    // Raw text of extra arguments, split at whitespace and appended after the mapped ones. Lines
    // starting with # are dropped whole: "  --x  \n#--y" adds just --x.
    std::optional<std::string> fixed;
    Args args;
    // Filled by entries whose flag starts with env:, the rest of the flag being the variable's
    // name. Such an entry adds nothing to args.
    Env env;
  };
  // The same value can act differently by case. true emits the bare flag, false emits the negative
  // flag or nothing, and null or an absent value emits nothing. Under env: there is no bare form,
  // so 0 and false are written out as "0" and "false". gpu.count stays silent for one GPU and
  // gives "--tp 2" for two. A default source prefers the parameter: "dt":"half" beats "auto",
  // while "len":null falls back to 4096.
  std::vector<Case> cases = {
      {"integer, true flag, null parameter",
       R"({"tp":{"flag":"--tp","source":"recipe.params"},"eager":{"flag":"--eager","source":"recipe.params"},
           "gone":{"flag":"--gone","source":"recipe.params"}})",
       R"({"tp":2,"eager":true,"gone":null})",
       1,
       std::nullopt,
       {"--tp", "2", "--eager"},
       {}},
      {"false flag with and without a negative flag",
       R"({"a":{"flag":"--a","source":"recipe.params","negative_flag":"--no-a"},
           "b":{"flag":"--b","source":"recipe.params"}})",
       R"({"a":false,"b":false})",
       1,
       std::nullopt,
       {"--no-a"},
       {}},
      {"gpu.count on one GPU",
       R"({"tp":{"flag":"--tp","source":"gpu.count"}})",
       "{}",
       1,
       std::nullopt,
       {},
       {}},
      {"gpu.count on two GPUs",
       R"({"tp":{"flag":"--tp","source":"gpu.count"}})",
       "{}",
       2,
       std::nullopt,
       {"--tp", "2"},
       {}},
      {"env entry from a fixed value",
       R"({"x":{"flag":"env:VLLM_X","source":"fixed","value":1},"o":{"flag":"env:CUDA_DEVICE_ORDER","source":"fixed","value":"FASTEST_FIRST"}})",
       "{}",
       1,
       std::nullopt,
       {},
       {{"VLLM_X", "1"}, {"CUDA_DEVICE_ORDER", "FASTEST_FIRST"}}},
      {"env entries take 0 and false as values",
       R"({"z":{"flag":"env:X","source":"fixed","value":0},"f":{"flag":"env:Y","source":"recipe.params"}})",
       R"({"f":false})",
       1,
       std::nullopt,
       {},
       {{"X", "0"}, {"Y", "false"}}},
      {"fixed true, false, null and absent values",
       R"({"t":{"flag":"--t","source":"fixed","value":true},"f":{"flag":"--f","source":"fixed","value":false,"negative_flag":"--nf"},
           "n":{"flag":"--n","source":"fixed","value":null},"a":{"flag":"--a","source":"fixed"}})",
       "{}",
       1,
       std::nullopt,
       {"--t", "--nf"},
       {}},
      {"default without and with the parameter",
       R"({"len":{"flag":"--len","source":"default","value":4096},"dt":{"flag":"--dt","source":"default","value":"auto"}})",
       R"({"dt":"half"})",
       1,
       std::nullopt,
       {"--len", "4096", "--dt", "half"},
       {}},
      {"default with a null parameter falls back to the value",
       R"({"len":{"flag":"--len","source":"default","value":4096}})",
       R"({"len":null})",
       1,
       std::nullopt,
       {"--len", "4096"},
       {}},
      {"launch facts",
       R"({"m":{"flag":"--model","source":"model.hfRepo"},"p":{"flag":"--port","source":"runtime.port"},
           "f":{"flag":"--file","source":"model.localFile"}})",
       "{}",
       1,
       std::nullopt,
       {"--model", "org/model", "--port", "8000"},
       {}},
      {"an unknown source word gives nothing",
       R"({"x":{"flag":"--x","source":"model.revision","value":1},"y":{"flag":"--y","source":"Fixed","value":1}})",
       R"({"x":1,"y":2})",
       1,
       std::nullopt,
       {},
       {}},
      {"array and object values",
       R"({"l":{"flag":"--l","source":"fixed","value":[1,2]},"o":{"flag":"--o","source":"fixed","value":{"a":1}}})",
       "{}",
       1,
       std::nullopt,
       {"--l", "1,2", "--o", "[object Object]"},
       {}},
      {"array form of an entry",
       R"({"tp":["--tp","recipe.params",null,null]})",
       R"({"tp":4})",
       1,
       std::nullopt,
       {"--tp", "4"},
       {}},
      {"empty map with fixed arguments after the mapped ones",
       "{}",
       "{}",
       1,
       "--a\n# --comment\n\n  --b   c\t \r\n",
       {"--a", "--b", "c"},
       {}},
      {"fixed arguments follow the mapped ones",
       R"({"tp":{"flag":"--tp","source":"gpu.count"}})",
       "{}",
       4,
       "  --x  \n#--y",
       {"--tp", "4", "--x"},
       {}},
  };
  // A source may also be an object with a single key, and the key alone decides: null and {} as
  // its value work alike. With four GPUs tp becomes "--tp 4", q takes "awq" from the parameters,
  // and other.word is dropped like an unknown source word even though the parameter o is 1.
  cases.push_back({"a source given as the one key of an object",
                   R"({"tp":{"flag":"--tp","source":{"gpu.count":null}},
                       "q":{"flag":"--q","source":{"recipe.params":{}}},
                       "o":{"flag":"--o","source":{"other.word":null}}})",
                   R"({"q":"awq","o":1})",
                   4,
                   std::nullopt,
                   {"--tp", "4", "--q", "awq"},
                   {}});
  for (const Case& c : cases) {
    auto map = read_args_map(c.map, "vllm");
    // The map is dereferenced below, so a failed read has to end the test here.
    ASSERT_TRUE(map.has_value()) << c.name;
    const EngineArgs built = build_engine_args(*map, params_from(c.params), facts(c.gpus), c.fixed);
    EXPECT_EQ(built.args, c.args) << c.name;
    EXPECT_EQ(built.env, c.env) << c.name;
  }
}

// A name or text is refused if it could not reach a process intact. Environment entries travel as
// NAME=value, so an = inside a name would move the split point: "PATH=/evil:" with value "v" would
// be read as PATH. A NUL would end the C string early. An empty value, as for B_2, is allowed.
TEST(ArgsMap, NamesAndTextsTheEngineCannotBeGivenAreRefused) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  // The explicit length of 3 keeps the text after the NUL; built from the pointer alone, the
  // string would stop at "a".
  const std::string nul("a\0b", 3);
  // The second member is the expected error, and an empty one means that the check must pass. In
  // messages the NUL appears escaped as \0, so the error text itself stays printable.
  const std::pair<EngineArgs, std::string> cases[] = {
      {{{"--x", "1"}, {{"A", "1"}, {"B_2", ""}}}, ""},
      {{{}, Env{{"", "v"}}}, "an engine environment variable has an empty name"},
      {{{}, Env{{"PATH=/evil:", "v"}}},
       "engine environment variable name \"PATH=/evil:\" must not contain \"=\""},
      {{{}, Env{{"A", nul}}}, "engine environment variable \"A\" must not contain a NUL character"},
      {{{}, Env{{nul, "v"}}},
       "engine environment variable \"a\\0b\" must not contain a NUL character"},
      {{{"--x", nul}, {}}, "engine argument \"a\\0b\" must not contain a NUL character"},
  };
  for (const auto& [built, error] : cases) {
    const auto checked = check_engine_args(built);
    // Success is mapped to an empty string so that both outcomes go through one comparison.
    EXPECT_EQ(checked ? std::string() : checked.error(), error);
  }
}

TEST(ArgsMap, ModelFileOnlyWhenResolved) {
  auto map = read_args_map(R"({"f":{"flag":"--file","source":"model.localFile"}})", "e");
  ASSERT_TRUE(map.has_value());
  // args_map_uses looks at the sources named in the map, not at the launch facts: it answers true
  // here although no model file has been set yet.
  EXPECT_TRUE(args_map_uses(*map, ArgSource::kModelLocalFile));
  EXPECT_FALSE(args_map_uses(*map, ArgSource::kRuntimePort));
  LaunchFacts with_file = facts(1);
  with_file.model_local_file = "/models/m.gguf";
  EXPECT_EQ(build_engine_args(*map, {}, with_file, std::nullopt).args,
            (Args{"--file", "/models/m.gguf"}));
}

// Whatever is wrong with the map, the caller sees one and the same error naming the engine, with
// no hint of the particular defect.
TEST(ArgsMap, UnusableMapIsTheMissingConfigurationError) {
  const std::string missing = R"(Engine "vllm" is missing args_map configuration.)";
  // Besides absent or malformed text, the list covers valid JSON of the wrong shape: an entry
  // without flag or source, a source that is a number or an object with no key or two keys, and an
  // array form with two elements instead of four. Duplicate keys are refused at each level tried,
  // the map, the entry and inside a value, so no definition silently wins over another. A lone
  // surrogate and trailing text are refused too.
  const std::optional<std::string> texts[] = {
      std::nullopt,
      "",
      "not json",
      "[]",
      "null",
      R"({"tp":{"source":"recipe.params"}})",
      R"({"tp":{"flag":"--tp"}})",
      R"({"tp":{"flag":"--tp","source":7}})",
      R"({"tp":{"flag":"--tp","source":"fixed","negative_flag":1}})",
      R"({"tp":null})",
      R"({"tp":["--tp","recipe.params"]})",
      R"({"tp":{"flag":"--tp","source":"fixed","flag":"--x"}})",
      R"({"tp":{"flag":"--tp","source":"fixed"},"tp":{"flag":"--x","source":"fixed"}})",
      R"({"tp":{"flag":"--tp","source":"fixed","value":{"a":1,"a":2}}})",
      R"({"tp":{"flag":"--tp","source":"fixed","value":"\udc00"}})",
      R"({"tp":{"flag":"--tp","source":{}}})",
      R"({"tp":{"flag":"--tp","source":{"fixed":null,"default":null}}})",
      R"({"tp":{"flag":"--tp","source":"fixed"}} trailing)",
  };
  for (const auto& text : texts) {
    auto map = read_args_map(text, "vllm");
    ASSERT_FALSE(map.has_value()) << text.value_or("(none)");
    EXPECT_EQ(map.error(), missing) << text.value_or("(none)");
  }
  // Without an engine name the message keeps its form, with nothing between the quotes.
  EXPECT_EQ(read_args_map(std::nullopt, std::nullopt).error(),
            R"(Engine "" is missing args_map configuration.)");
  // An empty object is a usable map with no entries, unlike an absent or empty text, which is an
  // error.
  auto empty = read_args_map("{}", "vllm");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// A parameter counts as unmapped if it has a value but no entry of its name. From the five given,
// tp and off have entries and none is null, which leaves quant and z. The empty array in z still
// counts as a value.
TEST(ArgsMap, WarnsAboutUnmappedParametersOnly) {
  // The entry off reads a fixed source and has no value, so it emits nothing, yet its presence is
  // enough to keep the parameter off out of the warning.
  auto map = read_args_map(R"({"tp":{"flag":"--tp","source":"recipe.params"},
                                "off":{"flag":"--off","source":"fixed"}})",
                           "vllm");
  ASSERT_TRUE(map.has_value());
  {
    // The block ends this capture before the second one starts, so the warning expected here
    // cannot be mistaken for one from the later call.
    log::CaptureLogs logs;
    const EngineArgs built =
        build_engine_args(*map, params_from(R"({"quant":"awq","tp":2,"none":null,"off":1,"z":[]})"),
                          facts(1), std::nullopt);
    EXPECT_EQ(built.args, (Args{"--tp", "2"}));
    auto warning = logs.find("recipe params without an args_map entry were not emitted");
    ASSERT_TRUE(warning.has_value());
    EXPECT_EQ(warning->level, log::Level::Warn);
    EXPECT_EQ(warning->target, "args_map");
    ASSERT_NE(warning->field("params"), nullptr);
    EXPECT_EQ(*warning->field("params"), nlohmann::ordered_json::parse(R"(["quant","z"])"));
  }
  // The same map with only a mapped and a null parameter must stay quiet.
  log::CaptureLogs logs;
  build_engine_args(*map, params_from(R"({"tp":2,"none":null})"), facts(1), std::nullopt);
  EXPECT_FALSE(logs.contains("recipe params without an args_map entry were not emitted"));
}

// Numbers keep their kind: 2.0 does not shrink to 2, -0 becomes -0.0, and 18446744073709551615,
// the largest unsigned 64-bit integer, loses no digits. Arrays are flattened with commas at any
// depth tried, so [1,[2,3]] gives 1,2,3, and an object gives a fixed text instead of its contents.
TEST(ArgsMap, ValueTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("a b")", "a b"},
      {"1", "1"},
      {"-3", "-3"},
      {"18446744073709551615", "18446744073709551615"},
      {"2.0", "2.0"},
      {"0.5", "0.5"},
      {"1e21", "1e21"},
      {"-0", "-0.0"},
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {"[1,2]", "1,2"},
      {"[1,[2,3]]", "1,2,3"},
      {R"(["a",null,true])", "a,null,true"},
      {"[]", ""},
      {R"({"a":1})", "[object Object]"},
      {"[{}]", "[object Object]"},
  };
  for (const auto& [text, expected] : cases) {
    auto value = json::parse(text);
    ASSERT_TRUE(value.has_value()) << text;
    EXPECT_EQ(json_value_arg_text(*value), expected) << text;
  }
}

// Only a fraction above 0 and up to 1 is scaled; other texts stay exactly as written, including
// one with a leading space. Both --flag=value and --flag value are handled.
TEST(ArgsMap, MemoryFractionsScaleToTheVramClass) {
  struct Case {
    Args in;
    VramClass vram;
    Args out;
  };
  // 10 of 80 are reserved, so the factor is (80 - 10) / 80 = 0.875. 0.9 becomes 0.7875, rounded to
  // three decimals as 0.788.
  const VramClass k80 = {80, 10};
  // A flag takes the next argument as its value even if that looks like a flag. In
  // "--gpu-memory-utilization --mem-fraction-static 0.9" the second word is consumed as an
  // unreadable value, so the 0.9 is left alone. A flag at the end of the list has no value and
  // stays as it is. A reservation of zero, one equal to the total, an infinite one or a total of
  // zero turns scaling off.
  const Case cases[] = {
      {{"--gpu-memory-utilization=0.9"}, k80, {"--gpu-memory-utilization=0.788"}},
      {{"--mem-fraction-static", "0.85"}, k80, {"--mem-fraction-static", "0.744"}},
      {{"--gpu-memory-utilization", "1.5", "--mem-fraction-static=x"},
       k80,
       {"--gpu-memory-utilization", "1.5", "--mem-fraction-static=x"}},
      {{"--gpu-memory-utilization", "1"}, k80, {"--gpu-memory-utilization", "0.875"}},
      {{"--gpu-memory-utilization", "0"}, k80, {"--gpu-memory-utilization", "0"}},
      {{"--gpu-memory-utilization", "-0.5"}, k80, {"--gpu-memory-utilization", "-0.5"}},
      {{"--gpu-memory-utilization", " 0.9"}, k80, {"--gpu-memory-utilization", " 0.9"}},
      {{"--gpu-memory-utilization", "nan"}, k80, {"--gpu-memory-utilization", "nan"}},
      {{"--gpu-memory-utilization", "0.0001"}, k80, {"--gpu-memory-utilization", "0"}},
      {{"--gpu-memory-utilization", "0.9"}, {80, 70}, {"--gpu-memory-utilization", "0.113"}},
      {{"--gpu-memory-utilization"}, k80, {"--gpu-memory-utilization"}},
      {{"--other=0.9", "--other", "0.9"}, k80, {"--other=0.9", "--other", "0.9"}},
      {{"--gpu-memory-utilization", "--mem-fraction-static", "0.9"},
       k80,
       {"--gpu-memory-utilization", "--mem-fraction-static", "0.9"}},
      {{"--gpu-memory-utilization=0.9"}, {80, 0}, {"--gpu-memory-utilization=0.9"}},
      {{"--gpu-memory-utilization=0.9"}, {80, 80}, {"--gpu-memory-utilization=0.9"}},
      {{"--gpu-memory-utilization=0.9"}, {0, 10}, {"--gpu-memory-utilization=0.9"}},
      {{"--gpu-memory-utilization=0.9"},
       {80, std::numeric_limits<double>::infinity()},
       {"--gpu-memory-utilization=0.9"}},
  };
  for (const Case& c : cases) {
    // scale_vram_args edits the list in place, so it gets a copy and the input remains available
    // for the failure message.
    Args args = c.in;
    scale_vram_args(args, c.vram);
    EXPECT_EQ(args, c.out) << ::testing::PrintToString(c.in);
  }
}

// The order of the result is fixed: the base variables, the mapped pairs, the policy actions, then
// the overhead.
TEST(ArgsMap, EngineEnvironment) {
  // The first action applies to any engine family, the second to vllm alone. For vllm both apply
  // and still leave one CUDA_DEVICE_ORDER, which also removes the mapped one; for OLLAMA just the
  // first applies.
  const std::string device_order =
      R"([{"type":"cuda_device_order","value":"pci_bus_id","engine_families":["*"],"runtimes":["docker"]},
          {"type":"cuda_device_order","value":"pci_bus_id","engine_families":["vllm"],"runtimes":["docker"]}])";
  const Args base = {"HF_HOME=/hf", "HF_HUB_OFFLINE=1", "TRANSFORMERS_OFFLINE=1"};
  auto with_base = [&](Args tail) {
    Args out = base;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  struct Case {
    std::string name;
    Env pairs;
    std::string actions;
    std::optional<std::string> engine;
    std::string image;
    // Counted in GiB and written out in bytes: 0.5 gives 536870912. A reservation of 2^-31 GiB is
    // half a byte and rounds up to 1, while 1e10 GiB is about 1.07e19 bytes, beyond the signed
    // 64-bit limit of about 9.22e18, and adds no variable.
    double reserved;
    Args env;
  };
  const Case cases[] = {
      {"pairs follow the base in order",
       {{"B", "2"}, {"A", "x=y"}},
       "[]",
       "vllm",
       "org/vllm:1",
       10,
       with_base({"B=2", "A=x=y"})},
      {"two applying actions replace a mapped device order",
       {{"CUDA_DEVICE_ORDER", "FASTEST_FIRST"}, {"A", "1"}},
       device_order,
       "vllm",
       "org/vllm:1",
       0,
       with_base({"A=1", "CUDA_DEVICE_ORDER=PCI_BUS_ID"})},
      {"overhead for an engine named ollama in any case, after the actions",
       {},
       device_order,
       "OLLAMA",
       "img:1",
       0.5,
       with_base({"CUDA_DEVICE_ORDER=PCI_BUS_ID", "OLLAMA_GPU_OVERHEAD=536870912"})},
      {"overhead for an ollama image without a name",
       {},
       "[]",
       std::nullopt,
       "ollama/ollama:0.5",
       2,
       with_base({"OLLAMA_GPU_OVERHEAD=2147483648"})},
      {"overhead rounds half a byte away from zero",
       {},
       "[]",
       "ollama",
       "img",
       std::ldexp(1.0, -31),
       with_base({"OLLAMA_GPU_OVERHEAD=1"})},
      {"no overhead without a reservation", {}, "[]", "ollama", "img", 0, base},
      {"no overhead for an infinite reservation",
       {},
       "[]",
       "ollama",
       "img",
       std::numeric_limits<double>::infinity(),
       base},
      {"no overhead for a reservation beyond a 64-bit byte count",
       {},
       "[]",
       "ollama",
       "img",
       1e10,
       base},
      {"no overhead for a NaN reservation",
       {},
       "[]",
       "ollama",
       "img",
       std::numeric_limits<double>::quiet_NaN(),
       base},
  };
  for (const Case& c : cases) {
    auto actions = json::from_text<std::vector<EnginePolicyAction>>(c.actions);
    ASSERT_TRUE(actions.has_value()) << c.name;
    EXPECT_EQ(build_engine_env("/hf", c.pairs, *actions, EngineRuntime::kDocker, c.engine, c.image,
                               VramClass{80, c.reserved}),
              c.env)
        << c.name;
  }
}

}  // namespace
}  // namespace velmora::staging

/*
 * Checks how a launch recipe's JSON becomes typed values and how its engine actions change an
 * environment list. The first tests build payload text from small string helpers and read it with
 * json::from_text, looking at the values on success and at the exact error text on failure.
 * Reading the health check is lenient by contrast: unusable text gives the default path and no
 * error. The last tests read actions from text with the same helpers, apply them to a vector of
 * NAME=value entries, and check which runtimes, engine names and images they match.
 */
#include "modules/staging/launch_recipe.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/binder.hpp"

namespace velmora::staging {
namespace {

// The payloads built here share this valid model, so a refusal comes from the part a case changes.
constexpr std::string_view kModel = R"({"hfRepo":"org/model","source":"hf","downloadable":true})";

// A payload with the given members after name, gpuIds and model; `engine` replaces the engine.
std::string payload(std::string_view extra, std::string_view engine = R"({"dockerImage":"img"})",
                    std::string_view gpu_ids = "[0]") {
  // The text is joined by hand and not through a JSON object, because the cases need what an
  // object cannot hold, such as the same key twice. payload(R"("vram":null)") gives name, gpuIds
  // [0], the default engine, the model and then "vram":null.
  std::string text = R"({"name":"r","gpuIds":)";
  for (std::string_view part : {gpu_ids, std::string_view(R"(,"engine":)"), engine,
                                std::string_view(R"(,"model":)"), kModel}) {
    text += part;
  }
  // The comma is added here, so callers pass members without a leading one.
  if (!extra.empty()) (text += ",") += extra;
  return text + "}";
}

std::string action(std::string_view families, std::string_view runtimes,
                   std::string_view extra = "") {
  // Unlike in payload(), extra is pasted as it is and has to bring its own leading comma, as in
  // ,"k":1.
  std::string text = R"({"type":"cuda_device_order","value":"pci_bus_id","engine_families":)";
  for (std::string_view part : {families, std::string_view(R"(,"runtimes":)"), runtimes, extra}) {
    text += part;
  }
  return text + "}";
}

std::string list(std::initializer_list<std::string> items) {
  std::string out = "[";
  // The comma depends on the text so far: it is left out while out is just "[". Items are pasted
  // unquoted, so a string item must come with its own quotes.
  for (const std::string& item : items) out += (out.size() > 1 ? "," : "") + item;
  return out + "]";
}

TEST(LaunchRecipePayload, ReadsDefaultsAndEveryMember) {
  // The smallest payload that is accepted: an empty gpuIds list is fine, and the engine needs no
  // more than dockerImage.
  auto minimal =
      json::from_text<LaunchRecipePayload>(payload("", R"({"dockerImage":"img"})", "[]"));
  ASSERT_TRUE(minimal.has_value()) << minimal.error().to_string();
  EXPECT_TRUE(minimal->gpu_ids.empty());
  EXPECT_TRUE(minimal->recipe_params.members.empty());
  EXPECT_TRUE(minimal->engine_actions.empty());
  EXPECT_TRUE(minimal->engine.failure_patterns.empty());
  EXPECT_FALSE(minimal->engine.name || minimal->engine.args_map || minimal->engine.health_check);
  EXPECT_FALSE(minimal->vram || minimal->fixed_args || minimal->hf_token || minimal->source_plan);

  // argsMap and healthCheck are strings that hold JSON, which is why the quotes inside them are
  // escaped. The null processCommand and the unknown members, here and inside the failure pattern,
  // must not stop the reading.
  const std::string engine =
      R"({"name":"vllm","dockerImage":"org/vllm:1","argsMap":"{}","processCommand":null,)"
      R"("healthCheck":"{\"path\":\"/ready\"}","unknown":[1],)"
      R"("failurePatterns":[{"id":"p","failure_class":"oom","pattern":"CUDA out","x":1}]})";
  auto full = json::from_text<LaunchRecipePayload>(payload(
      R"("recipeParams":{"b":1,"a":{"n":[true]}},"fixedArgs":"--x","engineActions":[)" +
          action(R"(["*"])", R"(["docker","process"])") +
          R"(],"vram":{"physical_per_gpu_gb":80,"reserved_per_gpu_gb":10.5},"hfToken":"t","other":null)",
      engine, "[0, 1]"));
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  EXPECT_EQ(full->gpu_ids, (std::vector<std::int64_t>{0, 1}));
  // The parameters keep the order of the text, b before a, and are not sorted by key.
  ASSERT_EQ(full->recipe_params.members.size(), 2u);
  EXPECT_EQ(full->recipe_params.members[0].key, "b");
  EXPECT_EQ(full->recipe_params.members[1].key, "a");
  EXPECT_EQ(full->engine.name, "vllm");
  // The string is unescaped but not parsed any further at this stage; read_health_check takes it
  // from there.
  EXPECT_EQ(full->engine.health_check, R"({"path":"/ready"})");
  EXPECT_EQ(full->engine.failure_patterns,
            (std::vector<FailurePattern>{{"p", FailureClass::kOom, "CUDA out"}}));
  EXPECT_EQ(
      full->engine_actions,
      (std::vector<EnginePolicyAction>{CudaDeviceOrder{
          DeviceOrder::kPciBusId, {"*"}, {EngineRuntime::kDocker, EngineRuntime::kProcess}}}));
  EXPECT_EQ(full->vram, (VramClass{80, 10.5}));
}

TEST(LaunchRecipePayload, RefusesWhatDoesNotFitWithTheReadersText) {
  struct Case {
    std::string text;
    std::string message;
  };
  // A long list whose last element is wrong: nothing of it may be kept.
  std::string big_ids(1, '[');
  for (int i = 0; i < 200000; ++i) big_ids += "1,";
  big_ids += "0.5]";
  const Case cases[] = {
      {payload(R"("recipeParams":null)"), "invalid type: null, expected a map"},
      {payload(R"("recipeParams":[])"), "invalid type: sequence, expected a map"},
      {payload(R"("recipeParams":{"a":{"x":1,"x":2}})"), "duplicate field `x`"},
      {payload(R"("recipeParams":{"a":1,"a":null})"), "duplicate field `a`"},
      {payload("", R"({"dockerImage":"img"})", "[0.5]"),
       "invalid type: floating point `0.5`, expected i64"},
      {payload("", R"({"dockerImage":"img"})", "[18446744073709551616]"),
       "invalid type: floating point `1.8446744073709552e19`, expected i64"},
      {payload("", R"({"dockerImage":"img"})", "[9223372036854775808]"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {payload("", R"({"dockerImage":"img"})", big_ids),
       "invalid type: floating point `0.5`, expected i64"},
      {payload("", R"({"name":"e"})"), "missing field `dockerImage`"},
      {payload("", R"({"dockerImage":"img","failurePatterns":null})"),
       "invalid type: null, expected a sequence"},
      {payload("", R"({"dockerImage":"img","failurePatterns":[{"id":"a","pattern":"b"}]})"),
       "missing field `failure_class`"},
      {payload(
           "",
           R"({"dockerImage":"img","failurePatterns":[{"id":"a","failure_class":"OOM","pattern":"b"}]})"),
       "unknown variant `OOM`, expected one of `oom`, `engine_arg`, `unsupported_quant`, "
       "`model_load`, `image_pull`, `driver_mismatch`, `boot_timeout`, `preflight`, "
       "`runtime_timeout`, `no_progress`, `unknown`"},
      {payload("", R"({"dockerImage":"img","healthCheck":{"path":"/h"}})"),
       "invalid type: map, expected a string"},
      {payload(R"("engineActions":null)"), "invalid type: null, expected a sequence"},
      {payload(R"("engineActions":[)" + action(R"(["*"])", R"(["docker"])", R"(,"k":1)") + "]"),
       "unknown field `k`, expected one of `value`, `engine_families`, `runtimes`"},
      {payload(
           R"("engineActions":[{"type":"cuda_device_order","value":"PCI_BUS_ID","engine_families":[],"runtimes":[]}])"),
       "unknown variant `PCI_BUS_ID`, expected `pci_bus_id`"},
      {payload(
           R"("engineActions":[{"type":"cuda_device_order","value":"pci_bus_id","engine_families":[]}])"),
       "missing field `runtimes`"},
      {payload(R"("engineActions":[)" + action("[]", R"(["podman"])") + "]"),
       "unknown variant `podman`, expected `docker` or `process`"},
      {payload(R"("engineActions":[{"type":"nvlink","value":"pci_bus_id"}])"),
       "unknown variant `nvlink`, expected `cuda_device_order`"},
      {payload(R"("engineActions":[{"value":"pci_bus_id"}])"), "missing field `type`"},
      {payload(R"("engineActions":[7])"),
       "invalid type: integer `7`, expected internally tagged enum EnginePolicyAction"},
      {payload(R"("vram":{"physical_per_gpu_gb":80})"), "missing field `reserved_per_gpu_gb`"},
      {payload(R"("vram":{"physical_per_gpu_gb":"80","reserved_per_gpu_gb":1})"),
       "invalid type: string \"80\", expected f64"},
      {payload(R"("fixedArgs":["--a"])"), "invalid type: sequence, expected a string"},
      {payload(R"("name":"again")"), "duplicate field `name`"},
      {payload(R"("recipeParams":{"a":")" + std::string("\\ud800") + R"("})"),
       "unexpected end of hex escape"},
      {payload(R"("recipeParams":{"a":)" + std::string(200, '[') + std::string(200, ']') + "}"),
       "recursion limit exceeded"},
  };
  // The message is compared whole, so a change in the reader's wording shows up here. Failure
  // output is cut to 300 characters because the case with the long GPU list is about 400000 long.
  for (const Case& c : cases) {
    auto read = json::from_text<LaunchRecipePayload>(c.text);
    ASSERT_FALSE(read.has_value()) << c.text.substr(0, 300);
    EXPECT_EQ(read.error().message, c.message) << c.text.substr(0, 300);
  }
}

TEST(HealthCheck, AnythingUnreadableProbesTheDefaultPath) {
  struct Case {
    std::optional<std::string> text;
    std::string path;
  };
  // The text is taken whole or not at all: where port_source is missing, port is 65536 (one past
  // 16 bits), path appears twice or something follows the object, the usable path is dropped as
  // well. Unknown members and a null port do no harm. The array form gives path, port_source and
  // port by position, and one element is too few.
  const Case cases[] = {
      {std::nullopt, "/health"},
      {"", "/health"},
      {"not json", "/health"},
      {R"({"path":"/v1/models"})", "/health"},
      {R"({"path":"/ready","port_source":"engine","port":65536})", "/health"},
      {R"({"path":"/ready","path":"/other","port_source":"engine"})", "/health"},
      {R"({"path":"/ready","port_source":"engine"} x)", "/health"},
      {R"(["/ready"])", "/health"},
      {R"({"path":"/ready","port_source":"engine"})", "/ready"},
      {R"({"path":"/ready","port_source":"fixed","port":null,"extra":{}})", "/ready"},
      {R"(["/ready","fixed",8000])", "/ready"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(health_probe_path(read_health_check(c.text)), c.path) << c.text.value_or("(none)");
  }
  // The path alone would not show whether the other two members were read, so one complete config
  // is compared field by field.
  EXPECT_EQ(read_health_check(R"({"path":"/r","port_source":"fixed","port":8000})"),
            (HealthCheckConfig{"/r", "fixed", 8000}));
}

// Text that cannot be read fails the test and yields an empty list, so the caller goes on with no
// actions instead of reading a missing value.
std::vector<EnginePolicyAction> actions_from(std::string_view text) {
  auto read = json::from_text<std::vector<EnginePolicyAction>>(text);
  EXPECT_TRUE(read.has_value()) << text;
  return read.value_or(std::vector<EnginePolicyAction>{});
}

TEST(EngineActions, ApplyOnlyForTheirRuntimes) {
  // The "*" family matches whatever engine is given, which leaves the runtime as the one thing
  // that decides.
  const auto docker_only = actions_from(list({action(R"(["*"])", R"(["docker"])")}));
  std::vector<std::string> env = {"A=1"};
  // The same list and the same env are used twice: the process runtime leaves env as it was, then
  // the docker runtime appends the entry.
  apply_engine_actions(env, docker_only, EngineRuntime::kProcess, "vllm", "org/vllm:1");
  EXPECT_EQ(env, (std::vector<std::string>{"A=1"}));
  apply_engine_actions(env, docker_only, EngineRuntime::kDocker, "vllm", "org/vllm:1");
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "CUDA_DEVICE_ORDER=PCI_BUS_ID"}));

  // An empty list means nobody, not everybody: an action with no families or with no runtimes
  // changes nothing.
  for (const auto& never : {action("[]", R"(["docker","process"])"), action(R"(["*"])", "[]")}) {
    std::vector<std::string> untouched = {"A=1"};
    apply_engine_actions(untouched, actions_from(list({never})), EngineRuntime::kDocker, "vllm",
                         "org/vllm:1");
    EXPECT_EQ(untouched, (std::vector<std::string>{"A=1"})) << never;
  }
}

TEST(EngineActions, LeaveOneDeviceOrderEntryLast) {
  // Both actions apply to this engine. The first matches by engine name; the second matches
  // through "org", a component of the image, although "nope" matches nothing.
  const auto twice = actions_from(list({action(R"(["vllm"])", R"(["docker"])"),
                                        action(R"(["nope","org"])", R"(["process","docker"])")}));
  // Two older entries surround A=1. Both have to go, since a list that names a variable twice
  // leaves it to the reader which value counts.
  std::vector<std::string> env = {"CUDA_DEVICE_ORDER=FASTEST_FIRST", "A=1", "CUDA_DEVICE_ORDER=x",
                                  "B=2"};
  apply_engine_actions(env, twice, EngineRuntime::kDocker, "vllm", "org/vllm:1");
  // The other entries keep their order, and two matching actions still leave a single entry at the
  // end.
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "B=2", "CUDA_DEVICE_ORDER=PCI_BUS_ID"}));
}

TEST(EngineActions, FamiliesMatchNameAndImageComponentsExactly) {
  struct Case {
    std::string image;
    std::optional<std::string> engine;
    std::string family;
    bool matches;
  };
  // A family can match the engine's name, one component of the image between slashes, or the whole
  // image without tag and digest. For registry:5000/org/name:tag these are registry:5000, org,
  // name and registry:5000/org/name. The colon before 5000 comes ahead of the last slash, so it
  // belongs to the registry and starts no tag. With both a tag and a digest, as in
  // org/name:tag@sha256:abc, both are cut off. Case counts, and a prefix such as "or" is not
  // enough.
  const Case cases[] = {
      {"org/name:tag", std::nullopt, "org", true},
      {"org/name:tag", std::nullopt, "name", true},
      {"org/name:tag", std::nullopt, "org/name", true},
      {"org/name:tag", std::nullopt, "tag", false},
      {"org/name:tag", std::nullopt, "name:tag", false},
      {"org/name:tag", std::nullopt, "org/name:tag", false},
      {"org/name:tag", std::nullopt, "Name", false},
      {"org/name:tag", std::nullopt, "or", false},
      {"org/name:tag", std::nullopt, "*", true},
      {"org/name:tag", "SGLang", "SGLang", true},
      {"org/name:tag", "SGLang", "sglang", false},
      {"org/name:tag", std::nullopt, "", false},
      {"registry:5000/org/name:tag", std::nullopt, "registry:5000", true},
      {"registry:5000/org/name:tag", std::nullopt, "5000", false},
      {"registry:5000/org/name:tag", std::nullopt, "registry", false},
      {"registry:5000/org/name:tag", std::nullopt, "org", true},
      {"registry:5000/org/name:tag", std::nullopt, "name", true},
      {"registry:5000/org/name:tag", std::nullopt, "registry:5000/org/name", true},
      {"registry:5000/org/name:tag", std::nullopt, "tag", false},
      {"registry:5000/name", std::nullopt, "registry:5000/name", true},
      {"org/name@sha256:abc", std::nullopt, "name", true},
      {"org/name@sha256:abc", std::nullopt, "sha256", false},
      {"org/name@sha256:abc", std::nullopt, "abc", false},
      {"org/name:tag@sha256:abc", std::nullopt, "org/name", true},
      {"org/name:tag@sha256:abc", std::nullopt, "tag", false},
      {"name", std::nullopt, "name", true},
      {"name:tag", std::nullopt, "name", true},
  };
  // Each row is checked twice, by the matcher itself and through an applied action, so the two
  // cannot drift apart.
  for (const Case& c : cases) {
    EXPECT_EQ(engine_family_matches(c.family, c.engine, c.image), c.matches)
        << c.image << " / " << c.family;
    // The family is put between quotes without escaping, so a new row must not contain a quote or
    // a backslash.
    const auto actions =
        actions_from(list({action(list({"\"" + c.family + "\""}), R"(["process"])")}));
    // Starting from an empty env, its size tells the outcome: one entry if the action matched,
    // none if it did not.
    std::vector<std::string> env;
    apply_engine_actions(env, actions, EngineRuntime::kProcess, c.engine, c.image);
    EXPECT_EQ(env.size(), c.matches ? 1u : 0u) << c.image << " / " << c.family;
  }
}

}  // namespace
}  // namespace velmora::staging

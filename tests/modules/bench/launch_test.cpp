/*
 * Checks both ends of an engine launch: the payload made from a run request, and the endpoint read
 * from the launch's answer. Request text is first bound to a typed payload, which is combined with
 * the GPU list and compared as compact JSON. In the other direction an answer gives a container, a
 * port and a host, or no endpoint at all, and a base URL is formed from such an endpoint.
 */
#include "modules/bench/launch.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "modules/bench/payloads.hpp"
#include "util/binder.hpp"
#include "util/json.hpp"

namespace velmora::bench {
namespace {

RunBenchmarkPayload request_from(const std::string& text) {
  std::expected<RunBenchmarkPayload, json::BindError> request =
      json::from_text<RunBenchmarkPayload>(text);
  // A function that returns a value cannot use ASSERT, so a text that does not bind is recorded as
  // a failure and the test goes on with an empty payload.
  EXPECT_TRUE(request) << request.error().to_string();
  return request.value_or(RunBenchmarkPayload{});
}

TEST(BenchLaunchPayload, CarriesTheRequestInTheLaunchRecipesOrder) {
  // The members stand in another order than in the expected text, so the launch order cannot come
  // from the input. Inside free-form objects the input order does stay: `b` before `a`, `revision`
  // before `hfRepo`. The unknown member "ignored" is dropped.
  const RunBenchmarkPayload full = request_from(R"({
    "hfToken": "hf_x", "vram": {"physical_per_gpu_gb": 80, "reserved_per_gpu_gb": 2},
    "engineActions": [{"type": "cuda_device_order", "value": "pci_bus_id",
                       "engine_families": ["*"], "runtimes": ["docker"]}],
    "fixedArgs": "--x 1", "recipeParams": {"b": 1, "a": {"z": [1, 2]}},
    "model": {"revision": "main", "hfRepo": "org/model", "downloadable": true},
    "engine": {"source": {"kind": "lan"}, "failurePatterns": [
                 {"id": "p1", "failure_class": "engine_arg", "pattern": "bad flag"}],
               "dockerImage": "engine:1", "name": "vllm"},
    "recipeId": 12,
    "runs": [{"benchmarkId": 7, "resultId": 70, "loadProfile": "chat"},
             {"benchmarkId": 8, "resultId": 80, "loadProfile": "long"}],
    "ignored": true})");
  const std::vector<std::int64_t> gpus = {2, 0};
  // The name joins the recipe id and the benchmark id of the first run: 12 and 7 give
  // "bench-infer-12-7", and the second run's 8 plays no part.
  EXPECT_EQ(json::dump_compact(launch_recipe_payload(full, gpus)),
            R"({"name":"bench-infer-12-7","gpuIds":[2,0],)"
            R"("engine":{"name":"vllm","dockerImage":"engine:1","argsMap":null,)"
            R"("processCommand":null,"healthCheck":null,"failurePatterns":[)"
            R"({"id":"p1","failure_class":"engine_arg","pattern":"bad flag"}],)"
            R"("source":{"kind":"lan"}},)"
            R"("model":{"revision":"main","hfRepo":"org/model","downloadable":true},)"
            R"("recipeParams":{"b":1,"a":{"z":[1,2]}},"fixedArgs":"--x 1",)"
            R"("engineActions":[{"type":"cuda_device_order","value":"pci_bus_id",)"
            R"("engine_families":["*"],"runtimes":["docker"]}],)"
            R"("vram":{"physical_per_gpu_gb":80,"reserved_per_gpu_gb":2},"hfToken":"hf_x"})");

  // Absent members are null, and a session without GPUs launches on none.
  const RunBenchmarkPayload bare = request_from(
      R"({"runs": [{"benchmarkId": 1, "resultId": 2, "loadProfile": "p"}], "recipeId": 3,
          "engine": {"dockerImage": "e"}, "model": {"hfRepo": "o/m"}})");
  // Not every absent member turns into null: the two lists become [] and `recipeParams` becomes
  // {}.
  EXPECT_EQ(json::dump_compact(launch_recipe_payload(bare, {})),
            R"({"name":"bench-infer-3-1","gpuIds":[],)"
            R"("engine":{"name":null,"dockerImage":"e","argsMap":null,"processCommand":null,)"
            R"("healthCheck":null,"failurePatterns":[],"source":null},"model":{"hfRepo":"o/m"},)"
            R"("recipeParams":{},"fixedArgs":null,"engineActions":[],"vram":null,"hfToken":null})");
}

TEST(BenchLaunchAnswer, GivesTheEngineEndpointOrNone) {
  struct Case {
    const char* answer;
    std::optional<EngineEndpoint> endpoint;
  };
  // The host is optional, and one of the wrong type (7) falls back to 127.0.0.1. The container id
  // and the port are required: an empty or non-string id gives no endpoint, nor does a port
  // outside 1 to 65535, a string or a fraction. An answer that is not an object is refused without
  // an exception.
  const Case cases[] = {
      {R"({"dockerContainerId":"c1","apiPort":8000})", EngineEndpoint{"c1", 8000, "127.0.0.1"}},
      {R"({"dockerContainerId":"c1","apiPort":8000,"engineHost":"10.0.0.5"})",
       EngineEndpoint{"c1", 8000, "10.0.0.5"}},
      {R"({"dockerContainerId":"c1","apiPort":65535,"engineHost":7})",
       EngineEndpoint{"c1", 65535, "127.0.0.1"}},
      {R"({"dockerContainerId":"c1"})", std::nullopt},
      {R"({"apiPort":8000})", std::nullopt},
      {R"({"dockerContainerId":"","apiPort":8000})", std::nullopt},
      {R"({"dockerContainerId":"c1","apiPort":0})", std::nullopt},
      {R"({"dockerContainerId":"c1","apiPort":65536})", std::nullopt},
      {R"({"dockerContainerId":"c1","apiPort":-1})", std::nullopt},
      {R"({"dockerContainerId":"c1","apiPort":"8000"})", std::nullopt},
      {R"({"dockerContainerId":"c1","apiPort":8000.5})", std::nullopt},
      {R"({"dockerContainerId":5,"apiPort":8000})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(engine_endpoint_of(json::OJson::parse(c.answer)), c.endpoint);
  }
  // A port held as a signed number (as an answer built in code holds it) is a port all the same.
  EXPECT_EQ(engine_endpoint_of(json::OJson{{"dockerContainerId", "c1"}, {"apiPort", 8000}}),
            (EngineEndpoint{"c1", 8000, "127.0.0.1"}));
  // Only host and port enter the URL; the container id has no place in it.
  EXPECT_EQ(engine_base_url(EngineEndpoint{"c", 8000, "10.0.0.5"}), "http://10.0.0.5:8000");
}

}  // namespace
}  // namespace velmora::bench

/*
 * Checks how engine settings are read from environment variables and how container names are
 * recognised as managed. Each environment case sets or clears one variable for its own scope, then
 * calls the reader, so cases do not affect each other.
 */
#include "modules/staging/engine_env.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace velmora::staging {
namespace {

using velmora::testing::ScopedEnv;

TEST(EngineEnv, RuntimeIsProcessOnlyForTheWordProcessInAnyCase) {
  struct Case {
    std::optional<std::string> value;
    EngineRuntime expected;
  };
  // Only letter case is forgiven; spaces and longer words fall back to Docker. The last literal is
  // split because `e` is a hex digit and would otherwise join the \xff escape.
  const Case cases[] = {
      {std::nullopt, EngineRuntime::kDocker},
      {"process", EngineRuntime::kProcess},
      {"PROCESS", EngineRuntime::kProcess},
      {"Process", EngineRuntime::kProcess},
      {" process", EngineRuntime::kDocker},
      {"processes", EngineRuntime::kDocker},
      {"docker", EngineRuntime::kDocker},
      {"", EngineRuntime::kDocker},
      {"proc\xff"
       "ess",
       EngineRuntime::kDocker},
  };
  for (const Case& c : cases) {
    ScopedEnv env("VLMR_ENGINE_RUNTIME", c.value);
    EXPECT_EQ(configured_engine_runtime(), c.expected) << c.value.value_or("<unset>");
  }
}

TEST(EngineEnv, BindAddressDefaultsToLoopbackUnlessSet) {
  {
    ScopedEnv env("VLMR_ENGINE_BIND_IP", std::nullopt);
    EXPECT_EQ(engine_bind_ip_from_env(), "127.0.0.1");
  }
  {
    // An empty value counts as unset.
    ScopedEnv env("VLMR_ENGINE_BIND_IP", "");
    EXPECT_EQ(engine_bind_ip_from_env(), "127.0.0.1");
  }
  {
    ScopedEnv env("VLMR_ENGINE_BIND_IP", "10.0.0.7");
    EXPECT_EQ(engine_bind_ip_from_env(), "10.0.0.7");
  }
}

TEST(EngineEnv, ManagedContainerNamesByPrefix) {
  struct Case {
    const char* name;
    bool managed;
  };
  // Leading slashes are skipped, however many. The hyphen belongs to the prefix: "infer-" matches
  // alone, "recipe" does not.
  const Case cases[] = {
      {"recipe-llama", true},
      {"/recipe-llama", true},
      {"//infer-x", true},
      {"bench-infer-1", true},
      {"engine-test-a", true},
      {"infer-", true},
      {"Infer-x", false},
      {"my-infer-x", false},
      {"recipe", false},
      {"", false},
      {"/", false},
      {"bench-x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_managed_container_name(c.name), c.managed) << c.name;
  }
}

}  // namespace
}  // namespace velmora::staging

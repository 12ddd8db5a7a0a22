/*
 * Answers each question from its argument or a fresh environment lookup and keeps no state, so
 * calls need no order.
 */
#include "modules/staging/engine_env.hpp"

#include <array>
#include <optional>

#include "config.hpp"
#include "util/text.hpp"

namespace velmora::staging {

EngineRuntime configured_engine_runtime() {
  const std::optional<std::string> value = core::env_string("VLMR_ENGINE_RUNTIME");
  return value && util::iequals_ascii(*value, "process") ? EngineRuntime::kProcess
                                                         : EngineRuntime::kDocker;
}

std::string engine_bind_ip_from_env() {
  std::optional<std::string> value = core::env_string("VLMR_ENGINE_BIND_IP");
  return value ? std::move(*value) : std::string("127.0.0.1");
}

bool is_managed_container_name(std::string_view name) {
  // The trailing hyphen is part of the match: "infer-7" is managed, while "inference-7" is not.
  static constexpr std::array<std::string_view, 4> kPrefixes = {"recipe-", "bench-infer-",
                                                                "engine-test-", "infer-"};
  while (name.starts_with('/')) name.remove_prefix(1);
  // One hit is enough, so the order of the prefixes does not affect the answer.
  for (std::string_view prefix : kPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace velmora::staging

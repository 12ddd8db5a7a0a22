// What the container-engine side of the worker reads of the node's engine set-up: which runtime
// runs engines, where launched engines bind their ports, and which containers the worker owns.
// Every call reads the environment afresh (an operator's change applies to the next launch).
#pragma once

#include <string>
#include <string_view>

namespace velmora::staging {

enum class EngineRuntime { kDocker, kProcess };

// kProcess when VLMR_ENGINE_RUNTIME equals "process" ignoring ASCII case; kDocker when it is
// unset, not valid UTF-8 or anything else.
EngineRuntime configured_engine_runtime();

// VLMR_ENGINE_BIND_IP when set and not empty, else "127.0.0.1": the host address of a launched
// engine's port bindings, so an engine is not reachable from the network unless asked for.
std::string engine_bind_ip_from_env();

// Whether a container name (leading "/" characters ignored) begins with one of the prefixes the
// worker gives the containers it launches: "recipe-", "bench-infer-", "engine-test-", "infer-".
// Exact and case-sensitive.
bool is_managed_container_name(std::string_view name);

}  // namespace velmora::staging

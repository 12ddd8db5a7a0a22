// The running-workload census: before the worker deletes or evicts a cached model it lists the
// running workloads it manages and takes, for each, one text holding its command line and
// environment; a model is in use when one of the texts names it (cache::repo_in_reference_list).
// One census per engine runtime: the running managed containers of the container engine, or the
// supervised processes of the process runtime.
//
// Tasks of the runtime; each census is a snapshot, so a workload started after it is not seen.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "module.hpp"
#include "modules/cache/eviction.hpp"
#include "modules/docker/engine_client.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::staging {

using cache::WorkloadCensus;

// The text of one inspected container's "Config": the words of "Cmd" joined by spaces, then, when
// it has "Env", a space and the entries joined by spaces.
std::string container_census_text(const json::Value& config);

// The running managed containers' texts, in listing order. A container gone before its inspection
// (404) is skipped. Failures: "cannot list running containers: {}", "a running managed container
// has no id", "cannot inspect running container {}: {}", "running container {} has no config".
util::Task<std::expected<WorkloadCensus, std::string>> census_running_engines(
    docker::EngineClient client);

// The texts of the process runtime's workloads whose process still runs (or whose state cannot
// be read), in table order: the program, each argument and each launch environment entry
// "NAME=VALUE", joined by single spaces. Holds the workload table's lock while it builds them,
// so launches and stops wait meanwhile. Never fails.
util::Task<WorkloadCensus> census_process_workloads(std::shared_ptr<core::ModuleContext> context);

// "workload census unavailable, nothing deleted: {}" for a failed census; a census passes through.
std::expected<WorkloadCensus, std::string> census_unavailable_error(
    std::expected<WorkloadCensus, std::string> census);

// The census a deletion needs: the process census with the process runtime; otherwise the engine
// must open (its "docker socket unavailable: ..." text is the error) and its census succeed
// (census_unavailable_error's text).
util::Task<std::expected<WorkloadCensus, std::string>> census_for_deletion(
    std::shared_ptr<core::ModuleContext> context);

// The census of a staging: as census_for_deletion, but without an engine there is no census
// (warning "runtime inventory unavailable — skipping cache eviction") and a failed one is none
// either (warning "workload census failed"). None: skip eviction.
util::Task<std::optional<WorkloadCensus>> census_for_staging(
    std::shared_ptr<core::ModuleContext> context, std::string repo);

}  // namespace velmora::staging

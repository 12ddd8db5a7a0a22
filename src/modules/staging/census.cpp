/*
 * Builds the list of texts that decides whether a cached model is still in use. The container path
 * lists, filters by name and inspects containers one at a time; the process path reads the
 * workload table under its lock. The two entry points choose between them by the configured
 * runtime and differ in how they treat failure: a deletion gets an error, a staging gets no
 * census. A partial container census is never returned, because a missing text would make a used
 * model look free.
 */
#include "modules/staging/census.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "module/host.hpp"
#include "modules/docker/watchers.hpp"
#include "modules/staging/engine_env.hpp"
#include "modules/staging/runtime.hpp"
#include "util/sync.hpp"
#include "util/log.hpp"

namespace velmora::staging {

namespace {

constexpr std::string_view kCensusLogTarget = "staging";

// The strings of an array member joined by single spaces; none when the member is not an array.
std::optional<std::string> joined_words(const json::Value& object, std::string_view key) {
  // Items that are not strings are skipped: ["run", 5, "--x"] gives "run --x". An empty array
  // gives an empty text, which is distinct from none.
  const json::Value* member = object.find(key);
  const json::Value::Array* items = member != nullptr ? member->if_array() : nullptr;
  if (items == nullptr) return std::nullopt;
  std::string out;
  // A flag rather than a test for empty output, so an empty first word still gets its separator:
  // ["", "a"] gives " a".
  bool first = true;
  for (const json::Value& item : *items) {
    const std::string* word = item.if_string();
    if (word == nullptr) continue;
    if (!first) out += ' ';
    out += *word;
    first = false;
  }
  return out;
}

// The first name without its leading "/" characters; none without a name.
std::optional<std::string_view> first_name_of(const json::Value& listed) {
  // The returned view points into the listed value, which must outlive it. The listing writes
  // names with a leading slash, so "/engine" is compared as "engine".
  const json::Value* names = listed.find("Names");
  const json::Value::Array* list = names != nullptr ? names->if_array() : nullptr;
  if (list == nullptr || list->empty()) return std::nullopt;
  const std::string* name = list->front().if_string();
  if (name == nullptr) return std::nullopt;
  std::string_view trimmed = *name;
  while (trimmed.starts_with('/')) trimmed.remove_prefix(1);
  return trimmed;
}

}  // namespace

std::string container_census_text(const json::Value& config) {
  // A missing "Cmd" counts as empty, so a config with just "Env" yields a text that starts with a
  // space.
  std::string text = joined_words(config, "Cmd").value_or("");
  if (std::optional<std::string> env = joined_words(config, "Env")) {
    text += ' ';
    text += *env;
  }
  return text;
}

util::Task<std::expected<WorkloadCensus, std::string>> census_running_engines(
    docker::EngineClient client) {
  // Without the "all" parameter the Docker API lists running containers only, so stopped ones
  // never count as users of a model.
  auto listing = client.request_json("GET", "/containers/json");
  docker::EngineResult<json::Value> listed = co_await std::move(listing);
  if (!listed) {
    co_return std::unexpected(
        fmt::format("cannot list running containers: {}", docker_error_text(listed.error())));
  }
  const json::Value::Array* containers = listed->if_array();
  if (containers == nullptr) {
    co_return std::unexpected(
        std::string("cannot list running containers: the engine's answer is not a list"));
  }
  WorkloadCensus census;
  for (const json::Value& container : *containers) {
    const std::optional<std::string_view> name = first_name_of(container);
    // Containers without a name or with a foreign name are passed over before their id is looked
    // at, so an oddity in them cannot fail the census.
    if (!name || !is_managed_container_name(*name)) continue;
    const json::Value* id_value = container.find("Id");
    const std::string* id = id_value != nullptr ? id_value->if_string() : nullptr;
    // Without an id the container cannot be inspected, and skipping it would hide the model it may
    // be using, so the whole census fails.
    if (id == nullptr || id->empty()) {
      co_return std::unexpected(std::string("a running managed container has no id"));
    }
    auto inspecting =
        client.request_json("GET", fmt::format("/containers/{}/json", docker::path_segment(*id)));
    docker::EngineResult<json::Value> inspected = co_await std::move(inspecting);
    if (!inspected) {
      // The container ended between the listing and this request, so it uses no model any more.
      // Other failures leave its state unknown and end the census.
      if (inspected.error().is_status(404)) continue;
      co_return std::unexpected(fmt::format("cannot inspect running container {}: {}", *id,
                                            docker_error_text(inspected.error())));
    }
    const json::Value* config = inspected->find("Config");
    if (config == nullptr || config->if_object() == nullptr) {
      co_return std::unexpected(fmt::format("running container {} has no config", *id));
    }
    census.push_back(container_census_text(*config));
  }
  co_return census;
}

util::Task<WorkloadCensus> census_process_workloads(std::shared_ptr<core::ModuleContext> context) {
  std::shared_ptr<ProcessWorkloadTable> table =
      context->host->service_or_default<ProcessWorkloadTable>();
  // The guard lives until the function returns. The loop below does not suspend, so the lock is
  // held just for the time the texts take to build.
  auto locking = table->mu.lock();
  util::AsyncMutex::Guard guard = co_await std::move(locking);
  WorkloadCensus census;
  for (auto& [id, workload] : table->workloads) {
    // An entry without a child has no process that could be using a model.
    if (!workload.child) continue;
    // A status that cannot be read keeps the workload: counting a model as unused while its
    // engine may still run could delete it under the engine.
    const auto status = workload.child->try_wait();
    // Skipped only when the status was read and holds an exit; a read without a status means the
    // process is still running.
    if (status && status->has_value()) continue;
    std::string text = workload.spawn.program;
    for (const std::string& arg : workload.spawn.args) {
      text += ' ';
      text += arg;
    }
    for (const auto& [name, value] : workload.spawn.env) {
      text += ' ';
      text += name;
      text += '=';
      text += value;
    }
    census.push_back(std::move(text));
  }
  co_return census;
}

std::expected<WorkloadCensus, std::string> census_unavailable_error(
    std::expected<WorkloadCensus, std::string> census) {
  if (census) return census;
  return std::unexpected(
      fmt::format("workload census unavailable, nothing deleted: {}", census.error()));
}

util::Task<std::expected<WorkloadCensus, std::string>> census_for_deletion(
    std::shared_ptr<core::ModuleContext> context) {
  if (configured_engine_runtime() == EngineRuntime::kProcess) {
    // The process census has no failure case, so its result converts straight into a successful
    // one.
    auto taking = census_process_workloads(context);
    co_return co_await std::move(taking);
  }
  std::expected<docker::EngineClient, std::string> client =
      docker::engine_access(*context->host).open(*context);
  // The text of a failed opening is passed on without the "nothing deleted" prefix, which is added
  // to census failures alone.
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto taking = census_running_engines(std::move(*client));
  std::expected<WorkloadCensus, std::string> census = co_await std::move(taking);
  co_return census_unavailable_error(std::move(census));
}

// Failure is an empty optional here instead of an error, so a staging can go on without eviction.
util::Task<std::optional<WorkloadCensus>> census_for_staging(
    std::shared_ptr<core::ModuleContext> context, std::string repo) {
  if (configured_engine_runtime() == EngineRuntime::kProcess) {
    auto taking = census_process_workloads(context);
    co_return co_await std::move(taking);
  }
  std::expected<docker::EngineClient, std::string> client =
      docker::engine_access(*context->host).open(*context);
  if (!client) {
    log::warn(kCensusLogTarget, "runtime inventory unavailable — skipping cache eviction",
              {{"repo", repo}, {"error", client.error()}});
    co_return std::nullopt;
  }
  auto taking = census_running_engines(std::move(*client));
  std::expected<WorkloadCensus, std::string> census = co_await std::move(taking);
  if (!census) {
    log::warn(kCensusLogTarget, "workload census failed",
              {{"repo", repo}, {"error", census.error()}});
    // The second warning repeats the text used when the engine cannot be opened, so both causes
    // show the same consequence in the log.
    log::warn(kCensusLogTarget, "runtime inventory unavailable — skipping cache eviction",
              {{"repo", repo}});
    co_return std::nullopt;
  }
  co_return std::move(*census);
}

}  // namespace velmora::staging

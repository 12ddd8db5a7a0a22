/*
 * Keeps the worker's picture of its containers in step with the docker engine and passes container
 * events on. Two long-running tasks do this: watch_docker_availability works on a timer,
 * reconciling the GPU workloads or, without a client, probing until the engine answers;
 * watch_docker_events follows the engine's event stream and subscribes again whenever it ends.
 * EventSplitter cuts that stream into JSON objects, which are handled strictly one after another.
 * Both tasks share the host's GpuWorkloadRegistry and replace the stored container list through
 * store_managed_containers, so the periodic pass also picks up changes that the stream did not
 * deliver.
 */
#include "modules/docker/watchers.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "gpu/workloads.hpp"
#include "module/host.hpp"
#include "modules/staging/engine_env.hpp"
#include "modules/staging/workload_events.hpp"
#include "modules/traffic/traffic.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmora::docker {
namespace {

constexpr std::string_view kWatchersLogTarget = "gpu_velmora_worker::modules::docker";
// Containers with this prefix that are not managed have their events sent on, but touch neither
// the workload records nor the stored list.
constexpr std::string_view kAppPrefix = "vlmr-app-";

// Accepts null so that lookups can be chained: a missing "HostConfig" simply makes the lookup of
// "DeviceRequests" null too.
const json::Value* watchers_member(const json::Value* object, std::string_view key) {
  return object == nullptr ? nullptr : object->find(key);
}

const std::string* text_member(const json::Value* object, std::string_view key) {
  const json::Value* value = watchers_member(object, key);
  return value == nullptr ? nullptr : value->if_string();
}

std::string_view without_slash(std::string_view name) {
  while (name.starts_with('/')) name.remove_prefix(1);
  return name;
}

// The engine's first name for a listed container, without its leading "/".
std::optional<std::string_view> first_name(const json::Value& listed) {
  // The returned view points into `listed` and is valid only as long as that JSON value. Names
  // after the first are not considered.
  const json::Value* names = listed.find("Names");
  if (names == nullptr || names->if_array() == nullptr || names->if_array()->empty()) {
    return std::nullopt;
  }
  const std::string* name = names->if_array()->front().if_string();
  if (name == nullptr) return std::nullopt;
  return without_slash(*name);
}

// Collects GPU indices from all device requests, in order and with duplicates kept. Ids that are
// not plain decimal numbers are left out, so a container that names its GPUs by UUID alone yields
// an empty list.
std::vector<std::uint32_t> requested_gpus(const json::Value& inspected) {
  std::vector<std::uint32_t> gpus;
  const json::Value* requests =
      watchers_member(watchers_member(&inspected, "HostConfig"), "DeviceRequests");
  if (requests == nullptr || requests->if_array() == nullptr) return gpus;
  for (const json::Value& request : *requests->if_array()) {
    const json::Value* ids = request.find("DeviceIDs");
    if (ids == nullptr || ids->if_array() == nullptr) continue;
    for (const json::Value& id : *ids->if_array()) {
      const std::string* text = id.if_string();
      if (text == nullptr) continue;
      std::uint32_t index = 0;
      const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), index);
      // Both tests are needed: "3x" parses as 3 without an error but stops before the end, while a
      // number too large for 32 bits reaches the end with an error.
      if (ec == std::errc() && end == text->data() + text->size()) gpus.push_back(index);
    }
  }
  return gpus;
}

// Translates the engine's action into the event name sent on. "create" and "destroy" have no
// entry, so they can refresh the stored list without producing an event.
std::optional<std::string_view> container_event_of(std::string_view action) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kEvents = {{
      {"start", "started"},
      {"stop", "stopped"},
      {"die", "died"},
      {"oom", "oom"},
  }};
  for (const auto& [engine_action, event] : kEvents) {
    if (engine_action == action) return event;
  }
  return std::nullopt;
}

bool is_one_of(std::string_view action, std::initializer_list<std::string_view> actions) {
  return std::ranges::find(actions, action) != actions.end();
}

// The reference parameters must outlive the coroutine's suspensions; follow_events ensures this by
// awaiting it while holding the event, the context and the registry reference. An event without an
// action or a container name is ignored.
util::Task<void> on_container_event(const json::Value& event, EngineClient client,
                                    const core::ModuleContext& context,
                                    gpu::GpuWorkloadRegistry& workloads) {
  const std::string* action = event.if_object() ? text_member(&event, "Action") : nullptr;
  const json::Value* actor = event.if_object() ? event.find("Actor") : nullptr;
  const std::string* name = text_member(watchers_member(actor, "Attributes"), "name");
  if (action == nullptr || action->empty() || name == nullptr) co_return;
  const std::string_view container_name = without_slash(*name);
  if (container_name.empty()) co_return;
  const bool managed = staging::is_managed_container_name(container_name);
  if (!managed && !container_name.starts_with(kAppPrefix)) co_return;
  const std::string* id_text = text_member(actor, "ID");
  const std::string id = id_text != nullptr ? *id_text : std::string();

  if (managed) {
    // Stopping a container makes the engine report "die" as well as "stop", so this cleanup can
    // run more than once for one id.
    if (is_one_of(*action, {"stop", "die", "destroy", "oom"})) {
      traffic::forget_inference_workload(*context.host->service_or_default<traffic::TrafficState>(),
                                         id);
      staging::forget_launched_workload(*context.host, id);
      workloads.mark_gpu_workload_ended(id);
    }
    if (is_one_of(*action, {"start", "stop", "die", "destroy", "oom", "create"})) {
      // The list is read anew from the engine rather than patched from the event, so each refresh
      // also corrects earlier differences. It is awaited before the event goes out below.
      auto storing = store_managed_containers(client);
      co_await std::move(storing);
    }
  }
  if (std::optional<std::string_view> mapped = container_event_of(*action)) {
    staging::emit_container_event(context, *mapped, id, container_name);
  }
}

// One subscription, until the stream ends or fails; the reason is for the log.
util::Task<std::string> follow_events(EngineClient client,
                                      std::shared_ptr<core::ModuleContext> context,
                                      gpu::GpuWorkloadRegistry& workloads) {
  auto subscribing = client.stream("GET", "/events", {{"filters", R"({"type":["container"]})"}});
  EngineResult<EngineStream> stream = co_await std::move(subscribing);
  if (!stream) co_return docker_error_text(stream.error());
  EventSplitter splitter;
  for (;;) {
    auto reading = stream->next();
    EngineResult<std::optional<std::string>> piece = co_await std::move(reading);
    if (!piece) co_return docker_error_text(piece.error());
    // An end between two events gives an empty reason, which the caller logs without an error
    // field; an end with an object still open is named as such.
    if (!*piece) co_return splitter.partial() ? "the stream ended inside an event" : "";
    splitter.feed(**piece);
    // One piece may hold several events, or only part of one, so the splitter is drained before
    // more is read.
    while (std::optional<std::string> text = splitter.next()) {
      std::expected<json::Value, json::ParseError> event = json::parse(*text);
      if (!event) co_return "an event that is not JSON: " + event.error().to_string();
      auto handling = on_container_event(*event, client, *context, workloads);
      co_await std::move(handling);
    }
    // Tested after draining, so that events completed ahead of the unexpected byte are still
    // handled.
    if (splitter.failed()) co_return "the stream carries something other than events";
  }
}

// A client that cannot be opened and a ping that fails both count as no answer; the reason is
// dropped because the caller simply tries again on its next tick.
util::Task<bool> engine_answers(const core::ModuleContext& context, const EngineAccess& access) {
  std::expected<EngineClient, std::string> opened = access.open(context);
  if (!opened) co_return false;
  auto pinging = opened->ping();
  EngineResult<void> pinged = co_await std::move(pinging);
  co_return pinged.has_value();
}

}  // namespace

// A socket set on the context takes precedence; only without one is the choice left to
// connect_docker.
std::expected<EngineClient, std::string> EngineAccess::open(
    const core::ModuleContext& context) const {
  return context.docker_socket.empty()
             ? connect_docker(api_version, request_timeout)
             : open_docker_socket(context.docker_socket, api_version, request_timeout);
}

EngineAccess engine_access(const core::ModuleHost& host) {
  // An EngineAccess registered with the host replaces the default version and timeout as a whole.
  if (std::shared_ptr<EngineAccess> provided = host.service<EngineAccess>()) return *provided;
  return EngineAccess{std::string(kEngineApiVersion), kEngineRequestTimeout};
}

// Lists stopped containers too, unlike reconcile_managed_containers. A failed request returns the
// same empty list as an engine without managed containers, so callers cannot tell the two apart.
util::Task<std::vector<core::ManagedContainer>> refresh_managed_containers(EngineClient client) {
  std::vector<core::ManagedContainer> containers;
  auto listing =
      client.request_json("GET", "/containers/json", {{"all", "true"}, {"size", "false"}});
  EngineResult<json::Value> listed = co_await std::move(listing);
  if (!listed || listed->if_array() == nullptr) co_return containers;
  for (const json::Value& container : *listed->if_array()) {
    const std::optional<std::string_view> name = first_name(container);
    const std::string* id = text_member(&container, "Id");
    if (!name || id == nullptr || !staging::is_managed_container_name(*name)) continue;
    containers.push_back(core::ManagedContainer{std::string(*name), *id});
  }
  co_return containers;
}

std::string managed_containers_fingerprint(const std::vector<core::ManagedContainer>& containers) {
  std::vector<std::string> rendered;
  rendered.reserve(containers.size());
  for (const core::ManagedContainer& c : containers) rendered.push_back(c.id + "/" + c.name);
  // Sorting makes the fingerprint independent of the engine's listing order: a/x and b/y give the
  // same text, and so the same hash, whichever comes first.
  std::ranges::sort(rendered);
  std::string joined;
  for (const std::string& line : rendered) {
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  return util::fnv1a64_hex(joined);
}

util::Task<void> store_managed_containers(EngineClient client) {
  auto refreshing = refresh_managed_containers(std::move(client));
  std::vector<core::ManagedContainer> containers = co_await std::move(refreshing);
  // Has to be computed before the list is moved into the store call below.
  std::string fingerprint = managed_containers_fingerprint(containers);
  core::store_managed_containers({std::move(containers), std::move(fingerprint)});
}

// Works in two steps from one listing: workloads whose container no longer runs are ended, then
// running containers are inspected and registered with their GPUs. With a and b registered and b
// and c running, a is ended, while b and c are inspected.
util::Task<void> reconcile_managed_containers(EngineClient client,
                                              gpu::GpuWorkloadRegistry& workloads) {
  auto listing =
      client.request_json("GET", "/containers/json", {{"filters", R"({"status":["running"]})"}});
  EngineResult<json::Value> listed = co_await std::move(listing);
  // Leaving here on failure matters: carrying on with an empty list would mark the registered
  // workloads as ended.
  if (!listed || listed->if_array() == nullptr) co_return;
  std::vector<std::string> running;
  for (const json::Value& container : *listed->if_array()) {
    const std::optional<std::string_view> name = first_name(container);
    const std::string* id = text_member(&container, "Id");
    if (name && id != nullptr && staging::is_managed_container_name(*name)) running.push_back(*id);
  }
  const auto now = workloads.now();
  workloads.visit_all([&](const std::string& name, gpu::GpuWorkload& workload) {
    // A workload already ended keeps its first end time, and self-tracked ones are not judged by
    // the container listing.
    if (workload.ended_at || workload.self_tracked) return;
    // The registry's names are compared with container ids, the same key that registration below
    // uses.
    if (std::ranges::find(running, name) == running.end()) workload.ended_at = now;
  });
  for (const std::string& id : running) {
    auto inspecting = client.request_json("GET", "/containers/" + path_segment(id) + "/json");
    EngineResult<json::Value> inspected = co_await std::move(inspecting);
    // A container can disappear between the listing and its inspection; the others are still
    // processed.
    if (!inspected) continue;
    std::vector<std::uint32_t> gpus = requested_gpus(*inspected);
    if (!gpus.empty()) workloads.register_gpu_workload(id, std::move(gpus), false);
  }
}

// Whether `client` is set decides the task's role for its whole life, as it is never assigned
// here: with one it reconciles forever, without one it probes until the engine answers once.
util::Task<void> watch_docker_availability(std::optional<EngineClient> client,
                                           std::shared_ptr<core::ModuleContext> context,
                                           EngineAccess access, WatcherTimes times) {
  std::shared_ptr<gpu::GpuWorkloadRegistry> workloads =
      context->host->service_or_default<gpu::GpuWorkloadRegistry>();
  const auto started = std::chrono::steady_clock::now();
  for (std::int64_t tick = 0;; ++tick) {
    // With a 10 s tick, a pass that ends at 13 s waits 7 s, because tick 2 is due at 20 s.
    if (tick > 0) {
      // Ticks keep to the schedule of the first, however long a pass took.
      auto waiting =
          util::sleep_for(started + tick * times.tick - std::chrono::steady_clock::now());
      co_await std::move(waiting);
    }
    if (client) {
      // The first pass only reconciles; the stored list is rewritten from the second one on.
      if (tick > 0) {
        auto storing = store_managed_containers(*client);
        co_await std::move(storing);
      }
      auto reconciling = reconcile_managed_containers(*client, *workloads);
      co_await std::move(reconciling);
      continue;
    }
    // The first probe comes one full tick after the start.
    if (tick == 0) continue;
    // The bound keeps an engine that accepts the connection but does not reply from holding up the
    // loop. Running out of time leaves `answered` empty, which counts as no.
    auto probing = util::with_timeout(times.recovery_bound, engine_answers(*context, access));
    std::optional<bool> answered = co_await std::move(probing);
    if (answered && *answered) {
      log::info(kWatchersLogTarget,
                "docker recovered — reconnecting to refresh worker capabilities");
      // This task does not take up a client itself; it hands the recovery over to the reconnect
      // signal and ends, so the signal is raised once.
      context->reconnect->raise();
      co_return;
    }
  }
}

util::Task<void> watch_docker_events(EngineClient client,
                                     std::shared_ptr<core::ModuleContext> context,
                                     WatcherTimes times) {
  std::shared_ptr<gpu::GpuWorkloadRegistry> workloads =
      context->host->service_or_default<gpu::GpuWorkloadRegistry>();
  for (;;) {
    // The subscription asks for no past events, so whatever changed during the pause is picked up
    // by listing again in each round.
    auto storing = store_managed_containers(client);
    co_await std::move(storing);
    auto following = follow_events(client, context, *workloads);
    std::string reason = co_await std::move(following);
    log::Fields fields;
    if (!reason.empty()) fields.push_back({"error", std::move(reason)});
    log::warn(kWatchersLogTarget, "docker events stream ended — resubscribing in 5s",
              std::move(fields));
    // The pause also applies when subscribing fails at once, which keeps an unreachable engine
    // from turning this into a busy loop.
    auto waiting = util::sleep_for(times.resubscribe_delay);
    co_await std::move(waiting);
  }
}

void EventSplitter::feed(std::string_view bytes) {
  // Failure is permanent for a splitter: later bytes are dropped. follow_events creates a new one
  // for each subscription.
  if (!failed_) buffer_.append(bytes);
}

bool EventSplitter::partial() const { return !closers_.empty(); }

// Returns the next complete object, or nullopt when more bytes are needed or the splitter has
// failed. The scan position, open brackets and string state survive between calls, so an event may
// be split anywhere. After feeding {"a":1}{"b" the first call returns {"a":1} and the second
// nullopt; feeding :2} then completes {"b":2}.
std::optional<std::string> EventSplitter::next() {
  while (!failed_ && scanned_ < buffer_.size()) {
    const char c = buffer_[scanned_];
    if (closers_.empty()) {
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
        start_ = ++scanned_;
        continue;
      }
      // Between events only whitespace is accepted, and each event must be an object; a top-level
      // array or number fails the stream.
      if (c != '{') {
        failed_ = true;
        break;
      }
      start_ = scanned_++;
      closers_.push_back('}');
      continue;
    }
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
    } else if (c == '"') {
      in_string_ = true;
    } else if (c == '{') {
      closers_.push_back('}');
    } else if (c == '[') {
      closers_.push_back(']');
    } else if (c == '}' || c == ']') {
      // A closer must match the innermost open bracket, so {"a":[} fails at its last byte.
      if (c != closers_.back()) {
        failed_ = true;
        break;
      }
      closers_.pop_back();
    }
    ++scanned_;
    if (closers_.empty()) {
      std::string event = buffer_.substr(start_, scanned_ - start_);
      // The consumed bytes go, and both offsets restart at 0 for whatever follows in the buffer.
      buffer_.erase(0, scanned_);
      start_ = scanned_ = 0;
      return event;
    }
    // Reached only while an object is still open, so this bounds the memory that an unfinished
    // event can take up.
    if (scanned_ - start_ > kMaxEvent) failed_ = true;
  }
  if (failed_) {
    buffer_.clear();
    closers_.clear();
    start_ = scanned_ = 0;
  } else if (start_ > 0) {
    // Drops the whitespace ahead of an unfinished event and shifts the scan position to match: two
    // newlines and a "{" go from start 2, scanned 3 to start 0, scanned 1.
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  return std::nullopt;
}

}  // namespace velmora::docker

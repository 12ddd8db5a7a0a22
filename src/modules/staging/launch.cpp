/*
 * Takes a launch recipe from its payload to a running engine. run_launch_recipe first refuses what
 * can be judged from the recipe alone, then stages the model under its target lock, picks the
 * runtime and makes the image ready. After that it tries ports in a loop, building the whole
 * launch spec anew for each try, because the arguments depend on the port and the launcher
 * consumes the spec. Only a port conflict leads to another try. An engine that started is
 * registered for traffic and, if its release is known, for metrics before it is asked for its
 * model name.
 */
#include "modules/staging/launch.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config.hpp"
#include "engine_metrics.hpp"
#include "module/host.hpp"
#include "modules/appcontainer/host_paths.hpp"
#include "modules/docker/watchers.hpp"
#include "modules/model_import/target_lock.hpp"
#include "modules/staging/activity.hpp"
#include "modules/staging/args_map.hpp"
#include "modules/staging/engine_env.hpp"
#include "modules/staging/failure_classifier.hpp"
#include "modules/staging/image.hpp"
#include "modules/staging/model_file.hpp"
#include "modules/staging/payloads.hpp"
#include "modules/staging/ports.hpp"
#include "modules/staging/runtime.hpp"
#include "modules/staging/stage_commands.hpp"
#include "modules/staging/stage_model.hpp"
#include "modules/traffic/traffic.hpp"
#include "util/curl.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace velmora::staging {
namespace {

using core::ModuleError;
using core::ModuleResult;

ModuleResult failed(std::string message, std::optional<std::int64_t> code = std::nullopt) {
  return std::unexpected(ModuleError::failed(std::move(message), code));
}

// From the cache check on, every end of a launch, success or failure, clears the node's
// activity: the staging and launching phases it showed are over.
class ActivityClearedAtEnd {
 public:
  explicit ActivityClearedAtEnd(std::shared_ptr<core::ModuleContext> context)
      : context_(std::move(context)) {}
  ~ActivityClearedAtEnd() { emit_activity_cleared(*context_); }
  // Copying is ruled out because every copy would clear the activity again at its own end.
  ActivityClearedAtEnd(const ActivityClearedAtEnd&) = delete;
  ActivityClearedAtEnd& operator=(const ActivityClearedAtEnd&) = delete;

 private:
  std::shared_ptr<core::ModuleContext> context_;
};

LaunchSettings launch_settings(core::ModuleHost& host) {
  // Returns a copy, so one launch keeps the same limits from start to end even if the shared
  // settings change.
  return *host.service_or_default<LaunchSettings>();
}

std::uint64_t now_millis() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge number;
  // it becomes 0 instead.
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

// The runtime that starts this launch's engine, chosen once per launch.
struct ChosenRuntime {
  EngineRuntime runtime = EngineRuntime::kDocker;
  std::unique_ptr<EngineLauncher> launcher;
};

std::expected<ChosenRuntime, std::string> choose_runtime(const core::ModuleContext& context,
                                                         const LaunchSettings& settings) {
  ChosenRuntime chosen;
  chosen.runtime = configured_engine_runtime();
  if (chosen.runtime == EngineRuntime::kProcess) {
    const std::optional<std::string> command = core::env_string("VLMR_PROCESS_ENGINE_COMMAND");
    // A command of white space alone counts as missing. The check trims only for the test; the
    // launcher gets the text as it was set.
    if (!command || util::trim_unicode(*command).empty()) {
      return std::unexpected(
          std::string("VLMR_PROCESS_ENGINE_COMMAND is required for process runtime"));
    }
    chosen.launcher = std::make_unique<ProcessLauncher>(*command);
    return chosen;
  }
  std::expected<docker::EngineClient, std::string> client =
      docker::engine_access(*context.host).open(context);
  if (!client) return std::unexpected(std::move(client.error()));
  chosen.launcher = std::make_unique<DockerLauncher>(std::move(*client), settings.container_times);
  return chosen;
}

util::Task<std::optional<std::string>> ask_served_model(std::string host, std::uint16_t port,
                                                        std::chrono::milliseconds limit) {
  util::HttpRequest request;
  request.url = fmt::format("http://{}:{}/v1/models", host, port);
  request.timeout = limit;
  auto sending = util::http_request(std::move(request));
  std::expected<util::HttpResponse, util::HttpError> answer = co_await std::move(sending);
  // The name is a courtesy: an engine that does not answer in time, or answers outside 200 to 299,
  // yields none, and the launch still succeeds.
  if (!answer || answer->status < 200 || answer->status > 299) co_return std::nullopt;
  co_return served_model_name(answer->body);
}

void register_engine(core::ModuleHost& host, const LaunchRecipePayload& payload,
                     const EngineLaunchOutcome& outcome, std::uint16_t port) {
  traffic::insert_inference_workload(
      *traffic::init_traffic_state(host), port,
      traffic::InferenceWorkload{outcome.workload_id, outcome.engine_host});
  // Without a known release no metrics target is added, but the traffic entry above stays.
  const std::optional<metrics::EngineRelease> release =
      metrics::known_engine_release(payload.engine.name.value_or(""), payload.engine.docker_image);
  if (!release) return;
  std::vector<std::uint32_t> gpus;
  for (std::int64_t gpu : payload.gpu_ids) {
    // Indexes that do not fit 32 bits are left out, since the cast would turn them into another
    // GPU: 4294967296 would become 0.
    if (gpu >= 0 && gpu <= std::numeric_limits<std::uint32_t>::max()) {
      gpus.push_back(static_cast<std::uint32_t>(gpu));
    }
  }
  host.service_or_default<metrics::EngineMetrics>()->insert_target(metrics::EngineMetricsTarget{
      outcome.workload_id, outcome.engine_host, std::move(gpus), port, *release});
}

}  // namespace

std::optional<std::uint16_t> find_free_host_port(std::uint16_t first) {
  // The sum is taken in 32 bits, because near the top of the range it would wrap in 16. The end is
  // exclusive, so port 65535 is not probed: a scan from 65530 that reaches the cap looks at 65530
  // to 65534.
  const std::uint32_t end = std::min<std::uint32_t>(std::uint32_t{first} + kPortScanSpan, 65535);
  for (std::uint32_t port = first; port < end; ++port) {
    // The probe only tells that the port is free now. Another process can take it before the
    // engine does, which is why the launch loop handles conflicts.
    if (probe_free_host_port(static_cast<std::uint16_t>(port))) {
      return static_cast<std::uint16_t>(port);
    }
  }
  return std::nullopt;
}

std::expected<std::string, std::string> cache_bind(const std::string& host_root,
                                                   const std::string& container_root) {
  if (!util::trim_unicode(host_root).empty()) {
    // The path is resolved first, so the check judges the place it leads to and not its spelling.
    if (auto allowed =
            docker::check_bind_mount_source(docker::resolve_allowed_host_path(host_root));
        !allowed) {
      return std::unexpected(std::move(allowed.error()));
    }
  }
  // Docker's bind form, source before target: "/srv/hub" and "/cache" give "/srv/hub:/cache".
  return fmt::format("{}:{}", host_root, container_root);
}

std::optional<std::string> served_model_name(std::string_view body) {
  std::expected<json::Value, json::ParseError> parsed = json::parse(body);
  if (!parsed) return std::nullopt;
  const json::Value* data = parsed->find("data");
  if (data == nullptr || data->if_array() == nullptr || data->if_array()->empty()) {
    return std::nullopt;
  }
  // Only the first entry counts: {"data": [{"id": "a"}, {"id": "b"}]} gives "a". A body of another
  // shape gives none, never an error.
  const json::Value* id = data->if_array()->front().find("id");
  if (id == nullptr || id->if_string() == nullptr) return std::nullopt;
  return *id->if_string();
}

util::Task<ModuleResult> run_launch_recipe(LaunchRecipePayload payload,
                                           std::shared_ptr<core::ModuleContext> context) {
  core::ModuleHost& host = *context->host;
  const LaunchSettings settings = launch_settings(host);
  // Before any lock or path is made of it: a NUL would cut the path short at the system call, and
  // a ".." component would name a folder no controller meant.
  if (auto clean = check_writable_repo_id(payload.model.hf_repo, "model.hfRepo"); !clean) {
    co_return std::unexpected(ModuleError::bad_payload(std::move(clean.error())));
  }
  // Negative indexes must stop here, because the launch spec holds them unsigned: -1 would become
  // 18446744073709551615.
  for (std::size_t i = 0; i < payload.gpu_ids.size(); ++i) {
    if (payload.gpu_ids[i] < 0) {
      co_return std::unexpected(ModuleError::bad_payload(
          fmt::format("gpuIds[{}] is not a GPU index: {}", i, payload.gpu_ids[i])));
    }
  }
  // The pattern checker's own text, as the controller shows it to the recipe's author.
  if (auto compiled = compile_failure_patterns(payload.engine.failure_patterns); !compiled) {
    co_return failed(std::move(compiled.error()));
  }

  // Declared after the payload checks, so a recipe refused by them leaves the activity on show
  // untouched.
  const ActivityClearedAtEnd clear_at_end(context);
  auto checking = util::spawn_blocking([context] { return check_primary_cache_ready(*context); });
  if (std::expected<void, std::string> ready = co_await std::move(checking); !ready) {
    co_return failed(std::move(ready.error()));
  }
  std::expected<ArgsMap, std::string> args_map =
      read_args_map(payload.engine.args_map, payload.engine.name);
  if (!args_map) co_return failed(std::move(args_map.error()));
  {
    // What the recipe itself makes unusable is refused before a model is staged for it, once: the
    // port and the model file's path, known later, are the worker's own texts.
    LaunchFacts facts;
    facts.hf_repo = payload.model.hf_repo;
    facts.gpu_count = payload.gpu_ids.size();
    // Uses the same map, parameters and fixed arguments as the real build in the loop, but without
    // a port or a model file.
    const EngineArgs dry_run =
        build_engine_args(*args_map, payload.recipe_params, facts, payload.fixed_args);
    if (auto usable = check_engine_args(dry_run); !usable) {
      co_return failed(std::move(usable.error()));
    }
  }
  const std::optional<HealthCheckConfig> health = read_health_check(payload.engine.health_check);

  // A launch writes the same staging folders as a stage operation of the model: it waits for
  // the model's writer like one.
  StagedModel staged;
  {
    // The lock object is declared before its guard, so the guard is released first. Both end with
    // this block, also on a failed staging, so other writers of the model do not wait for the
    // image pull or the engine's start.
    const std::shared_ptr<model_import::ModelTargetLock> target = model_import::lock_model_target(
        *host.service_or_default<model_import::ModelTargetLockRegistry>(),
        model_import::ModelTarget{payload.model.hf_repo, false});
    auto locking = target->lock();
    model_import::ModelTargetGuard held = co_await std::move(locking);
    StageModelRequest request;
    request.context = context;
    request.model = payload.model;
    request.hf_token = payload.hf_token;
    request.source_plan = payload.source_plan;
    request.target_storage = TargetStorage::kPrimary;
    auto staging = stage_model(std::move(request));
    std::expected<StagedModel, StageFailure> outcome = co_await std::move(staging);
    // The kind of the staging failure travels on as the error's code, so the controller gets more
    // than the text.
    if (!outcome) co_return failed(std::move(outcome.error().message), outcome.error().kind);
    staged = std::move(*outcome);
  }

  // Chosen outside the port loop, so every try uses the same launcher.
  std::expected<ChosenRuntime, std::string> chosen = choose_runtime(*context, settings);
  if (!chosen) co_return failed(std::move(chosen.error()));
  const std::string_view runtime_name = chosen->launcher->runtime_name();
  std::string image_to_run;
  if (chosen->runtime == EngineRuntime::kDocker) {
    // No operation id is given, so the image phases appear as node-level activities and not in a
    // tracker.
    auto imaging = stage_engine_image(context, payload.engine.docker_image, payload.engine.source,
                                      std::nullopt);
    std::expected<std::string, std::string> image = co_await std::move(imaging);
    if (!image) co_return failed(std::move(image.error()));
    // This may be an image id instead of the recipe's reference, when the image came from a peer
    // or through an alias.
    image_to_run = std::move(*image);
  } else {
    // The process runtime pulls no image. It only needs the digest lookup for the recipe's image
    // to succeed; the digest itself is not used here.
    if (auto baked = engine_image_digest_from_env(payload.engine.docker_image); !baked) {
      co_return failed(std::move(baked.error()));
    }
    image_to_run = payload.engine.docker_image;
  }
  emit_stage_activity(*context, kLaunchingPhase, std::nullopt, payload.model.hf_repo,
                      payload.engine.docker_image);

  std::optional<std::string> local_file;
  // The file is looked up only when the argument map asks for it, so other recipes cannot fail on
  // it. The result does not depend on the port and serves all tries.
  if (args_map_uses(*args_map, ArgSource::kModelLocalFile)) {
    auto resolving =
        util::spawn_blocking([staged, runtime = std::string(runtime_name), model = payload.model] {
          return resolve_launch_model_file(staged.host_root, staged.container_root, runtime, model);
        });
    std::expected<std::string, std::string> resolved = co_await std::move(resolving);
    if (!resolved) co_return failed(std::move(resolved.error()));
    local_file = std::move(*resolved);
  }
  const VramClass vram = payload.vram.value_or(VramClass{});

  // The scan's starting point, moved past each port that turned out to be taken.
  std::uint16_t first_port = settings.first_port;
  for (int attempt = 0;; ++attempt) {
    auto probing = util::spawn_blocking([first_port] { return find_free_host_port(first_port); });
    const std::optional<std::uint16_t> port = co_await std::move(probing);
    if (!port) co_return failed("no free host port available");

    EngineLaunchSpec spec;
    // The time stamp gives a later try a new name, so it does not clash with what a failed one may
    // have left under the old name.
    spec.name = fmt::format("{}-{}", payload.name, now_millis());
    LaunchFacts facts;
    facts.hf_repo = payload.model.hf_repo;
    facts.model_local_file = local_file;
    facts.port = *port;
    facts.gpu_count = payload.gpu_ids.size();
    // Built again for each try, because the port can be among the arguments.
    EngineArgs mapped =
        build_engine_args(*args_map, payload.recipe_params, facts, payload.fixed_args);
    scale_vram_args(mapped.args, vram);
    // Only the argument list is moved out; mapped.env must stay intact for the environment built
    // next.
    spec.args = std::move(mapped.args);
    spec.env =
        build_engine_env(staged.container_root, mapped.env, payload.engine_actions, chosen->runtime,
                         payload.engine.name, payload.engine.docker_image, vram);

    auto binding = util::spawn_blocking(
        [staged] { return cache_bind(staged.host_root, staged.container_root); });
    std::expected<std::string, std::string> bind = co_await std::move(binding);
    if (!bind) co_return failed(std::move(bind.error()));

    // The spec carries both forms: engine_image is the reference from the recipe, image is what is
    // actually run, possibly an id.
    spec.engine = payload.engine.name.value_or("");
    spec.engine_image = payload.engine.docker_image;
    spec.image = image_to_run;
    // The cast keeps each value, since negative indexes were refused at the start.
    for (std::int64_t gpu : payload.gpu_ids)
      spec.gpu_ids.push_back(static_cast<std::uint64_t>(gpu));
    // Split at white space with no regard to quotes; without a process command the text is empty.
    spec.entrypoint = util::split_unicode_whitespace(payload.engine.process_command.value_or(""));
    spec.bind = std::move(*bind);
    spec.health_path = health_probe_path(health);
    spec.health_timeout = settings.health_wait;
    spec.port = *port;

    auto launching = chosen->launcher->launch(std::move(spec), context);
    EngineLaunchResult launched = co_await std::move(launching);
    if (!launched) {
      // Any other failure would meet the next port as well, so it ends the launch with the
      // launcher's message and kind.
      if (!launched.error().port_conflict) {
        co_return failed(std::move(launched.error().failure.message),
                         launched.error().failure.kind);
      }
      // attempt counts from 0, so the limit includes the first try: with a limit of 3, the
      // conflict at attempt 2 is the last.
      if (attempt + 1 >= kLaunchAttempts) co_return failed("host port conflict");
      // Guards the sum below, which would wrap from 65535 to 0 in 16 bits.
      if (*port == std::numeric_limits<std::uint16_t>::max()) {
        co_return failed("no free host port available");
      }
      // The next scan starts after the port that conflicted, not after the old start: from 8000
      // with 8001 found and then lost, it goes on at 8002.
      first_port = static_cast<std::uint16_t>(*port + 1);
      continue;
    }

    // Registered before the engine is asked for its model, so an engine that gives no name is
    // still known to traffic.
    register_engine(host, payload, *launched, *port);
    auto asking = ask_served_model(launched->engine_host, *port, settings.served_model_timeout);
    const std::optional<std::string> served = co_await std::move(asking);
    json::OJson answer = json::OJson::object();
    answer["workloadId"] = launched->workload_id;
    // Both members carry the same id, under the process runtime too.
    answer["dockerContainerId"] = launched->workload_id;
    answer["apiPort"] = *port;
    // The member is present even without a name, as null, so the reply has the same shape either
    // way.
    answer["servedModelName"] = served ? json::OJson(*served) : json::OJson(nullptr);
    answer["engineHost"] = launched->engine_host;
    co_return answer;
  }
}

}  // namespace velmora::staging

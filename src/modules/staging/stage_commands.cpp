/*
 * Carries out the stage commands: staging a model and optionally an engine image, cancelling with
 * an optional purge, listing operations, changing their limits and adding sources. stage_resources
 * registers a StageOperation under its id, waits for the model's target lock and races the job
 * against a cancel; the other commands find the same operation through the registry. A cancel
 * waits for the operation to settle before a purge tries the target lock. Registering comes before
 * locking, so a purge can also see an operation that is still waiting for its target.
 */
#include "modules/staging/stage_commands.hpp"

#include <filesystem>
#include <random>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "modules/bandwidth/bandwidth.hpp"
#include "modules/cache/copy.hpp"
#include "modules/cache/inventory.hpp"
#include "modules/cache/module_roots.hpp"
#include "modules/cache/status.hpp"
#include "modules/cache/watch.hpp"
#include "modules/model_import/disk_reservation.hpp"
#include "modules/model_import/target_lock.hpp"
#include "modules/staging/image.hpp"
#include "modules/staging/operation.hpp"
#include "modules/staging/peer/progress.hpp"
#include "modules/staging/stage_model.hpp"
#include "modules/traffic/traffic.hpp"
#include "modules/weights/weights.hpp"

namespace velmora::staging {

namespace fs = std::filesystem;

namespace {

// Parallel connections of an operation whose request names no limit (or 0).
constexpr std::size_t kDefaultConnectionLimit = 8;

using JobOutcome = std::expected<void, StageFailure>;

core::ModuleError command_failure(std::string message) {
  return core::ModuleError::failed(std::move(message));
}

// Which of two raced branches starts first: neither may win ties every time.
bool coin_flip() {
  // Each thread has its own engine, seeded at that thread's first call, so concurrent callers need
  // no lock.
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1u) != 0;
}

// A stage operation has no use for where the model landed.
util::Task<JobOutcome> default_stage_model(StageModelRequest request) {
  auto staging = stage_model(std::move(request));
  std::expected<StagedModel, StageFailure> staged = co_await std::move(staging);
  if (!staged) co_return std::unexpected(std::move(staged.error()));
  co_return JobOutcome{};
}

// Not a coroutine itself: it returns the task of stage_engine_image directly. `engine` is this
// function's own copy, so its members can be moved out.
util::Task<std::expected<std::string, std::string>> default_stage_engine_image(
    std::shared_ptr<core::ModuleContext> context, StageEngine engine,
    std::optional<std::string> operation_id) {
  return stage_engine_image(std::move(context), std::move(engine.docker_image),
                            std::move(engine.source), std::move(operation_id));
}

// The target's lock, or none when the operation was cancelled first.
util::Task<std::optional<model_import::ModelTargetGuard>> wait_for_target(
    std::shared_ptr<model_import::ModelTargetLock> lock,
    std::shared_ptr<StageOperation> operation) {
  // Heads the free target is taken before the cancel flag is looked at; tails the lock below
  // lets a cancel already made win even against a free target.
  if (coin_flip()) {
    // try_lock does not wait. If the target is taken, control falls through to the waiting path
    // below, the same one that tails leads to.
    if (auto held = lock->try_lock()) co_return std::move(held);
  }
  auto cancelled = wait_stage_cancelled(operation);
  // The cancel task is handed to the lock, so waiting for a busy target ends when the operation is
  // cancelled. The empty result is how stage_resources learns of it.
  auto locking = lock->lock(std::move(cancelled));
  co_return co_await std::move(locking);
}

util::Task<JobOutcome> run_stage_job(StageResourcesPayload payload,
                                     std::shared_ptr<core::ModuleContext> context,
                                     std::shared_ptr<StageOperation> operation) {
  // Only a primary target is checked here, before any download starts, so that a missing or full
  // folder is reported at once. The check touches the filesystem and therefore runs on the
  // blocking pool.
  if (payload.target_storage == TargetStorage::kPrimary) {
    auto checking = util::spawn_blocking([context] { return check_primary_cache_ready(*context); });
    std::expected<void, std::string> ready = co_await std::move(checking);
    if (!ready) co_return std::unexpected(StageFailure{std::move(ready.error()), {}});
  }
  // Kept in this frame: the functions may be coroutine lambdas whose captures the tasks use.
  const StagingJobs jobs = staging_jobs(*context->host);
  // The payload's fields are copied, not moved, because the image step below still reads the
  // operation id.
  StageModelRequest request{
      .context = context,
      .model = payload.model,
      .hf_token = payload.hf_token,
      .operation_id = payload.operation_id,
      .source_plan = payload.source_plan,
      .operation = operation,
      .direct_download = payload.direct_download,
      .target_storage = payload.target_storage,
  };
  auto staging = jobs.stage_model(std::move(request));
  JobOutcome staged = co_await std::move(staging);
  if (!staged) co_return staged;

  // The inventory is collected between the model and the image step, so a model that has landed is
  // taken up even when the image then fails.
  auto loading = util::spawn_blocking([context] { return cache::load_cache_roots(*context); });
  cache::CacheRootSet roots = co_await std::move(loading);
  auto collecting = cache::collect_model_inventory(context->host, std::move(roots));
  co_await std::move(collecting);

  if (payload.engine) {
    auto imaging = jobs.stage_engine_image(context, *payload.engine, payload.operation_id);
    std::expected<std::string, std::string> image = co_await std::move(imaging);
    if (!image) co_return std::unexpected(StageFailure{std::move(image.error()), {}});
  }
  co_return JobOutcome{};
}

// The job's outcome, or none when the operation was cancelled first (the job is then dropped at
// its current await).
util::Task<std::optional<JobOutcome>> race_against_cancel(
    util::Task<JobOutcome> job, std::shared_ptr<StageOperation> operation) {
  auto cancelled = wait_stage_cancelled(std::move(operation));
  if (coin_flip()) {
    // The index of the result names the branch that finished, so the job is index 0 in this order
    // and index 1 in the swapped one below. When job and cancel are both ready, either can win.
    auto racing = util::race(std::move(job), std::move(cancelled));
    auto raced = co_await std::move(racing);
    if (raced.index() == 0) co_return std::move(std::get<0>(raced));
    co_return std::nullopt;
  }
  auto racing = util::race(std::move(cancelled), std::move(job));
  auto raced = co_await std::move(racing);
  if (raced.index() == 1) co_return std::move(std::get<1>(raced));
  co_return std::nullopt;
}

// `stopped` is true even when no operation was found, as none is registered under that id then;
// `found` tells the two cases apart. `cleanup` is "not_requested", "blocked", "absent" or
// "purged".
json::OJson cancel_reply(bool found, std::string_view cleanup) {
  return json::OJson{
      {"acknowledged", true}, {"stopped", true}, {"found", found}, {"cleanup", cleanup}};
}

}  // namespace

StagingJobs staging_jobs(core::ModuleHost& host) {
  StagingJobs jobs;
  // The host's functions are copied before the gaps are filled, so the service itself stays
  // unchanged. A host may provide just one of the two and get the default for the other.
  if (auto provided = host.service<StagingJobs>()) jobs = *provided;
  if (!jobs.stage_model) jobs.stage_model = default_stage_model;
  if (!jobs.stage_engine_image) jobs.stage_engine_image = default_stage_engine_image;
  return jobs;
}

// The tests go from the folder's existence to its readability to its space, so the message names
// the first cause and not a consequence of it. It does blocking filesystem work, which is why
// run_stage_job calls it on the blocking pool.
std::expected<void, std::string> check_primary_cache_ready(const core::ModuleContext& context) {
  const cache::CacheRootSet roots = cache::load_cache_roots(context);
  const fs::path primary = roots.primary.host_path;
  const cache::DirAccess access = cache::probe_dir_listing(primary);
  if (!access.exists) {
    return std::unexpected(fmt::format(
        "Models cache \"{}\" does not exist. Configure a cache folder on the controller.",
        roots.primary.host_path));
  }
  if (!access.readable) {
    return std::unexpected(
        fmt::format("Models cache \"{}\" is not readable by the worker.", roots.primary.host_path));
  }
  auto reservations = context.host->service_or_default<model_import::DiskReservationRegistry>();
  const std::optional<std::uint64_t> spare = cache::spare_disk_bytes(primary, *reservations);
  // Space that could not be determined counts as none. Anything above zero passes, so this does
  // not tell whether the model will fit.
  if (!spare || *spare == 0) {
    return std::unexpected(fmt::format(
        "Models cache \"{}\" has no usable space. GPU Velmora keeps 100 MiB free for the OS.",
        roots.primary.host_path));
  }
  return {};
}

util::Task<core::ModuleResult> stage_resources(StageResourcesPayload payload,
                                               std::shared_ptr<core::ModuleContext> context) {
  // Before any lock or path is made of it: a NUL would cut the path short at the system call, and
  // a ".." component would name a folder no controller meant.
  if (auto clean = check_writable_repo_id(payload.model.hf_repo, "model.hfRepo"); !clean) {
    co_return std::unexpected(core::ModuleError::bad_payload(std::move(clean.error())));
  }
  core::ModuleHost& host = *context->host;
  // Copied because the payload is moved into the job, while the activity report after the job
  // still needs the id.
  const std::string operation_id = payload.operation_id;
  // The key is the repository together with its storage, so the same repository staged to primary
  // and to shared storage makes two different targets.
  const model_import::ModelTarget target{
      .repository = payload.model.hf_repo,
      .shared = payload.target_storage == TargetStorage::kShared,
  };
  auto target_locks = host.service_or_default<model_import::ModelTargetLockRegistry>();
  std::shared_ptr<model_import::ModelTargetLock> target_lock =
      model_import::lock_model_target(*target_locks, target);

  // An absent limit and a limit of 0 both give 8; a limit of 3 stays 3.
  const std::size_t connection_limit =
      payload.max_connections.value_or(0) > 0 ? *payload.max_connections : kDefaultConnectionLimit;
  std::optional<std::uint64_t> cap = payload.max_bytes_per_second;
  // A cap of 0 is turned into no cap, so the limiter is not created with a rate of zero.
  if (cap == std::uint64_t{0}) cap.reset();
  auto operation = std::make_shared<StageOperation>(
      bandwidth::new_bandwidth_limiter(traffic::init_traffic_state(host), cap), connection_limit,
      target);

  std::shared_ptr<StageOperationRegistry> registry = stage_operation_registry(host);
  // A second command with a running id is refused before a cleanup guard exists for it, so its
  // early return cannot finish the operation that owns the id.
  if (!registry->insert(operation_id, operation)) {
    co_return std::unexpected(
        command_failure(fmt::format("stage operation {} is already running", operation_id)));
  }
  // No await lies between the insert and this guard, so a command dropped while it waits has the
  // guard in its frame to deal with the registry entry.
  StageCleanupGuard guard(registry, operation_id, operation);

  auto waiting = wait_for_target(std::move(target_lock), operation);
  std::optional<model_import::ModelTargetGuard> held = co_await std::move(waiting);
  // The cancel came before the job was created, so there are no transfers of this operation to
  // wait for and it can be finished at once.
  if (!held) {
    finish_stage_command(guard);
    report_import_activity(*context, operation_id);
    co_return std::unexpected(command_failure(std::string(cache::kTransferCancelled)));
  }
  // The operation takes over the lock, so how long the target stays locked follows the operation
  // and not this local variable.
  operation->hold_target(std::move(*held));

  auto job = run_stage_job(std::move(payload), context, operation);
  auto racing = race_against_cancel(std::move(job), operation);
  std::optional<JobOutcome> outcome = co_await std::move(racing);

  // Whoever won, a transfer of a cancelled operation may still be writing: the target stays
  // locked until the last one has counted out, so that a purge never races it.
  if (operation->cancelled.load(std::memory_order_acquire)) {
    auto idle = wait_operation_idle(operation);
    co_await std::move(idle);
  }
  finish_stage_command(guard);
  report_import_activity(*context, operation_id);

  // No outcome means that the cancel won; an outcome holding an error means that the job itself
  // failed. A job that won is reported by its own result, even if the cancel flag was set
  // meanwhile.
  if (!outcome) co_return std::unexpected(command_failure(std::string(cache::kTransferCancelled)));
  if (!*outcome) {
    StageFailure& failed = outcome->error();
    std::optional<std::int64_t> code;
    // The failure's kind becomes the error code only when there is one; otherwise the error
    // carries the message alone.
    if (failed.kind) code = *failed.kind;
    co_return std::unexpected(core::ModuleError::failed(std::move(failed.message), code));
  }
  co_return json::OJson{{"staged", true}};
}

util::Task<core::ModuleResult> cancel_stage_resources(
    StageControlCommand command, std::shared_ptr<core::ModuleContext> context) {
  // The id is checked whenever it is present, even without a purge, so a malformed one is refused
  // before anything is cancelled.
  if (command.repo_id) {
    if (auto clean = check_no_control_characters(*command.repo_id, "repoId"); !clean) {
      co_return std::unexpected(core::ModuleError::bad_payload(std::move(clean.error())));
    }
  }
  core::ModuleHost& host = *context->host;
  std::shared_ptr<StageOperationRegistry> registry = stage_operation_registry(host);
  std::shared_ptr<StageOperation> operation = registry->find(command.operation_id);
  const bool found = operation != nullptr;
  if (found) {
    // The cancel has to come before the wait, since a running operation would otherwise settle
    // only when its job is done.
    cancel_stage_operation(*operation);
    auto settling = wait_stage_settled(operation);
    const StageOperationState state = co_await std::move(settling);
    // An abandoned operation gives no proof that its writers have stopped, so the command fails
    // here, before the purge could touch the target.
    if (state == StageOperationState::kAbandoned) {
      co_return std::unexpected(command_failure(fmt::format(
          "Staging stop not confirmed for {}; the target remains retained", command.operation_id)));
    }
  }
  if (!command.purge) co_return cancel_reply(found, "not_requested");
  // Checked only after the cancel, so a purge request with bad fields still stops the operation.
  // The dereference of repo_id below relies on this check.
  if (auto checked = check_stage_control(command); !checked) {
    co_return std::unexpected(core::ModuleError::bad_payload(std::move(checked.error())));
  }

  const model_import::ModelTarget target{
      .repository = *command.repo_id,
      .shared = command.target_storage == TargetStorage::kShared,
  };
  auto target_locks = host.service_or_default<model_import::ModelTargetLockRegistry>();
  std::shared_ptr<model_import::ModelTargetLock> target_lock =
      model_import::lock_model_target(*target_locks, target);
  // Held until the reply is built, so no writer of the target starts while the purge runs.
  std::optional<model_import::ModelTargetGuard> held = target_lock->try_lock();
  // A busy target is answered with "blocked" instead of making the command wait. The registry is
  // asked as well, because an operation is registered before it holds the lock and could be about
  // to start on this target.
  if (!held || registry->any(target)) co_return cancel_reply(found, "blocked");

  auto loading = util::spawn_blocking([context] { return cache::load_cache_roots(*context); });
  cache::CacheRootSet roots = co_await std::move(loading);
  fs::path root;
  // The purge needs a local directory. For shared storage only a mounted-path origin has one, so
  // an absent origin or one of another kind ends in the error below.
  if (command.target_storage == TargetStorage::kPrimary) {
    root = roots.primary.host_path;
  } else if (const auto* mounted = roots.shared_origin
                                       ? std::get_if<core::PathOrigin>(&*roots.shared_origin)
                                       : nullptr) {
    root = mounted->host_path;
  } else {
    co_return std::unexpected(
        command_failure("shared purge requires a writable mounted-path origin on this node"));
  }

  auto writes = host.service_or_default<cache::HubWriteRegistry>();
  // Everything is captured by value, so the closure needs nothing from this coroutine's frame
  // while it runs on the blocking pool.
  auto purge = [writes, root,
                repo_id = *command.repo_id]() -> std::expected<cache::PurgeOutcome, std::string> {
    // Exceptions become an error value here, so a throwing purge comes back as a failed command
    // with its text.
    try {
      return cache::purge_repo(*writes, root, repo_id);
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("purge task panicked: {}", e.what()));
    } catch (...) {
      return std::unexpected(std::string("purge task panicked: unknown exception"));
    }
  };
  auto purging = util::spawn_blocking(std::move(purge));
  std::expected<cache::PurgeOutcome, std::string> purged = co_await std::move(purging);
  if (!purged) co_return std::unexpected(command_failure(std::move(purged.error())));
  // Removing either of the two counts as purged; "absent" means that neither was there to remove.
  if (!purged->removed && !purged->staging_removed) co_return cancel_reply(found, "absent");

  // The inventory is collected again because the purge changed the cache; the replies above leave
  // before this step. `roots` is moved only now that its paths are no longer needed.
  auto collecting = cache::collect_model_inventory(context->host, std::move(roots));
  co_await std::move(collecting);
  co_return cancel_reply(found, "purged");
}

core::ModuleResult list_stage_operations(const core::ModuleContext& context) {
  json::OJson operations = json::OJson::array();
  // The walk is already in ascending byte order of the id.
  StageOperationWalk walk = stage_operation_registry(*context.host)->walk();
  // The walk holds the position between calls, and the loop ends when no snapshot is left.
  while (std::optional<StageOperationSnapshot> snapshot = snapshot_stage_operation(walk)) {
    // An operation without a cap is listed with null, so the member is present in each entry.
    json::OJson cap = nullptr;
    if (snapshot->max_bytes_per_second) cap = *snapshot->max_bytes_per_second;
    operations.push_back(json::OJson{
        {"operationId", snapshot->operation_id},
        {"maxBytesPerSecond", std::move(cap)},
        {"maxConnections", snapshot->max_connections},
        {"state", snapshot->abandoned ? "abandoned" : "running"},
    });
  }
  return json::OJson{{"operations", std::move(operations)}};
}

util::Task<core::ModuleResult> update_stage_limits(StageOperationLimits limits,
                                                   std::shared_ptr<core::ModuleContext> context) {
  if (auto checked = check_stage_limits(limits); !checked) {
    co_return std::unexpected(core::ModuleError::bad_payload(std::move(checked.error())));
  }
  std::shared_ptr<StageOperation> operation =
      stage_operation_registry(*context->host)->find(limits.operation_id);
  // An unknown id is no error, since the operation may have ended before the command arrived;
  // nothing changes and the reply says `updated` false.
  if (operation) {
    // The cap is set first and the connection limit only after the await, so for a moment the new
    // cap can apply with the old connection limit.
    auto setting = bandwidth::set_bandwidth_limit(*operation->limiter, limits.max_bytes_per_second);
    co_await std::move(setting);
    // A value below 1 is raised to 1, so that the operation keeps a connection to go on with. The
    // reply repeats the number as requested.
    operation->connections.set_limit(std::max<std::size_t>(limits.max_connections, 1));
  }
  json::OJson cap = nullptr;
  if (limits.max_bytes_per_second) cap = *limits.max_bytes_per_second;
  co_return json::OJson{
      {"operationId", limits.operation_id},
      {"maxBytesPerSecond", std::move(cap)},
      {"maxConnections", limits.max_connections},
      {"updated", operation != nullptr},
  };
}

core::ModuleResult extend_stage_sources(ExtendStageSourcesPayload payload,
                                        const core::ModuleContext& context) {
  std::shared_ptr<StageOperation> operation =
      stage_operation_registry(*context.host)->find(payload.operation_id);
  // For an unknown id the reply says 0 added instead of failing; otherwise the number is what the
  // operation reports.
  const std::size_t added = operation ? operation->add_extra_sources(payload.sources) : 0;
  return json::OJson{{"operationId", payload.operation_id}, {"added", added}};
}

}  // namespace velmora::staging

#include "worker.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection/loop.hpp"
#include "enroll.hpp"
#include "gpu/write_access.hpp"
#include "handover.hpp"
#include "health.hpp"
#include "module/host.hpp"
#include "module/self_update_service.hpp"
#include "host_facts.hpp"
#include "identity.hpp"
#include "modules/cache/roots.hpp"
#include "modules/led/preset.hpp"
#include "modules/manifest.hpp"
#include "modules/selfupdate/prepare.hpp"
#include "panic_hook.hpp"
#include "tls.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/sync.hpp"
#include "util/text.hpp"
#include "worker_context.hpp"
#include "xid_journal.hpp"

namespace velmora::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "gpu_velmora_worker";
// How long node-owned work (an app apply, a self-update, a benchmark winding down) has after
// SIGTERM to end by itself before it is aborted and its children killed.
constexpr std::chrono::seconds kNodeWorkStopGrace{10};
constexpr std::chrono::milliseconds kFirstSelfEnrollWait = 2s;
constexpr std::chrono::milliseconds kMaxSelfEnrollWait = 30s;
constexpr std::size_t kMaxTokenFileBytes = 64 * 1024;

using RunResult = std::expected<void, WorkerError>;

std::string capitalised_profile(std::string_view profile) {
  return profile == "debug" ? "Debug" : "Release";
}

// Suspends until the task is cancelled.
util::Task<void> wait_forever() {
  util::Notify never;
  co_await never.notified();
}

// What start-up job one found. The job itself failing (an exception on the pool) is reported
// by the await, not here.
struct LocalStateOutcome {
  std::optional<std::string> save_error;
};

LocalStateOutcome prepare_local_state(const std::filesystem::path& manifest_path) {
  std::optional<Manifest> manifest;
  // A manifest that cannot be read counts as none; the cache roots then come from defaults.
  if (auto loaded = load_manifest(manifest_path)) manifest = std::move(*loaded);
  auto saved =
      cache::save_local_models_root(manifest, manifest_path, cache::process_cache_environment());
  if (!saved) return {std::move(saved.error())};
  return {};
}

void log_startup(const BuildInfo& info) {
  log::info(kTarget, "worker starting",
            {{"version", info.build_id},
             {"build_profile", capitalised_profile(info.build_profile)},
             {"built_at", info.built_at},
             {"commit", info.commit},
             {"dirty", info.dirty},
             {"artifact_sha256", info.artifact_sha256},
             {"protocol_revision", info.protocol_revision}});
}

util::Task<void> run_default_led_preset(std::shared_ptr<led::LedShared> lighting,
                                        std::filesystem::path manifest,
                                        std::vector<gpu::GpuInventoryEntry> inventory) {
  if (inventory.empty()) {
    log::info(kTarget, "no GPU to give the default LED preset");
    co_return;
  }
  try {
    auto job = [lighting, manifest, inventory] {
      led::apply_default_led_preset(*lighting, manifest, inventory);
    };
    co_await util::spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    log::warn(kTarget, "default LED preset task failed", {{"error", e.what()}});
  }
}

// Start-up jobs one and two, one after the other; the run does not go on while they run.
util::Task<void> run_startup_jobs(std::shared_ptr<WorkerContext> context) {
  const std::filesystem::path manifest = context->manifest_path;
  bool local_state_ok = true;
  try {
    auto job = [manifest] { return prepare_local_state(manifest); };
    LocalStateOutcome outcome = co_await util::spawn_blocking(std::move(job));
    if (outcome.save_error) {
      log::warn(kTarget,
                "could not save local models folder; continuing with resolved configuration",
                {{"error", *outcome.save_error}});
    }
  } catch (const std::exception& e) {
    local_state_ok = false;
    log::warn(kTarget, "worker local-state startup task failed; continuing without LED replay",
              {{"error", e.what()}});
  }
  if (!local_state_ok) co_return;

  auto list_job = [gpu = context->gpu] { return gpu->list_gpus(); };
  auto listing = util::spawn_blocking(std::move(list_job));
  auto listed = co_await std::move(listing);
  // Without an inventory the replay and the preset find no GPU for any entry and say so per
  // entry; the state file is left as it is.
  std::vector<gpu::GpuInventoryEntry> inventory;
  if (listed) {
    inventory = std::move(*listed);
  } else {
    log::warn(kTarget, "could not inventory GPUs for durable LED replay",
              {{"error", listed.error()}});
  }
  std::shared_ptr<led::LedShared> lighting = context->modules->service_or_default<led::LedShared>();
  try {
    auto job = [lighting, manifest, inventory] {
      return led::replay_durable_led_state(*lighting, manifest, inventory);
    };
    led::LedReplayResult outcome = co_await util::spawn_blocking(std::move(job));
    if (outcome.load_failed) {
      log::warn(kTarget, "could not read durable LED state; continuing without replay",
                {{"error", outcome.load_error}});
    } else {
      log::info(kTarget, "durable LED effects replayed", {{"count", outcome.replayed}});
    }
  } catch (const std::exception& e) {
    log::warn(kTarget, "durable LED replay task failed", {{"error", e.what()}});
  }
  // Not awaited: the preset probes every card and must not hold up the controller connection.
  util::spawn(run_default_led_preset(std::move(lighting), manifest, std::move(inventory)),
              "default LED preset");
}

// Enrolls through the token the controller publishes in the self-enroll file, retrying until it
// is accepted.
util::Task<RunResult> self_enroll(std::shared_ptr<const WorkerConfig> config) {
  if (config->controller_urls.empty()) {
    co_return std::unexpected(WorkerError::config(
        "VLMR_SELF_ENROLL_FILE requires a controller URL in VLMR_CONTROLLER_URLS"));
  }
  const std::filesystem::path path = *config->self_enroll_file;
  const std::string controller = config->controller_urls.front();
  std::chrono::milliseconds wait = kFirstSelfEnrollWait;
  for (;;) {
    auto read_job = [path] { return util::read_file(path, kMaxTokenFileBytes); };
    std::expected<std::string, util::IoError> text =
        co_await util::spawn_blocking(std::move(read_job));
    if (!text) {
      if (text.error().is_not_found()) {
        log::info(kTarget, "waiting for the controller to publish local enrollment",
                  {{"path", path.string()}});
      } else {
        log::warn(kTarget, "cannot read local enrollment file",
                  {{"path", path.string()}, {"error", text.error().to_string()}});
      }
    } else if (const std::string token(util::trim(*text)); token.empty()) {
      log::info(kTarget, "local enrollment file is empty; waiting", {{"path", path.string()}});
    } else {
      std::expected<void, WorkerError> enrolled =
          co_await link::enroll_with_token(controller, token);
      if (enrolled) {
        log::info(kTarget, "local enrollment accepted and persisted", {{"path", path.string()}});
        co_return RunResult{};
      }
      log::warn(kTarget, "local enrollment attempt ended; waiting for token rotation",
                {{"error", enrolled.error().to_string()}});
    }
    co_await util::sleep_for(wait);
    wait = next_self_enroll_wait(wait);
  }
}

// "2s" for whole seconds, "250ms" otherwise.
std::string format_wait(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + "s";
  return std::to_string(wait.count()) + "ms";
}

// One look for a controller: directed at the configured URLs, else a collecting broadcast.
util::Task<link::ControllerChoice> look_for_controller(std::shared_ptr<const WorkerConfig> config,
                                                       LanEnrollSettings settings) {
  if (!config->controller_urls.empty()) {
    auto asking =
        link::discover_controllers(config->controller_urls, config->cluster, config->discovery_port,
                                   settings.window, settings.discovery);
    std::optional<link::DiscoveredController> answer = co_await std::move(asking);
    co_return link::choose_directed_controller(answer);
  }
  auto asking = link::broadcast_discovery(config->cluster, config->discovery_port, settings.window,
                                          link::BroadcastMode::kCollect, settings.discovery);
  std::vector<link::DiscoveredController> answers = co_await std::move(asking);
  co_return link::choose_broadcast_controller(answers);
}

}  // namespace

std::chrono::milliseconds next_self_enroll_wait(std::chrono::milliseconds current) {
  return std::min(current * 2, kMaxSelfEnrollWait);
}

util::Task<LanEnrollOutcome> enroll_over_lan(std::shared_ptr<const WorkerConfig> config,
                                             std::uint32_t gpu_count, LanEnrollSettings settings) {
  auto facts_job = [] { return link::read_host_facts(std::nullopt, std::nullopt); };
  link::HostFacts facts = co_await util::spawn_blocking(std::move(facts_job));
  link::EnrollMetadata metadata{
      .hostname = facts.hostname,
      .display_name = config->display_name.value_or(facts.hostname),
      .gpu_summary = std::to_string(gpu_count) + " GPU(s)",
  };
  const bool directed = !config->controller_urls.empty();
  if (directed) {
    log::info(kTarget, "not enrolled; querying configured controller address(es)",
              {{"cluster", config->cluster},
               {"controller_count", config->controller_urls.size()},
               {"broadcast", false}});
  } else {
    log::info(kTarget, "not enrolled; searching for a controller on the LAN",
              {{"cluster", config->cluster}, {"broadcast", true}});
  }

  std::chrono::milliseconds wait = settings.first_wait;
  for (;;) {
    auto looking = look_for_controller(config, settings);
    link::ControllerChoice choice = co_await std::move(looking);
    switch (choice.kind) {
      case link::ControllerChoice::Kind::kNone:
        log::info(kTarget, "awaiting LAN enrollment",
                  {{"cluster", config->cluster},
                   {"directed", directed},
                   {"discovery_backoff", format_wait(wait)}});
        break;
      case link::ControllerChoice::Kind::kAmbiguous:
        controller_count().store(choice.controller_count);
        log::warn(kTarget,
                  "automatic LAN enrollment is ambiguous; choose a cluster or controller address",
                  {{"cluster", config->cluster},
                   {"controller_count", choice.controller_count},
                   {"discovery_backoff", format_wait(wait)}});
        break;
      case link::ControllerChoice::Kind::kClosed:
        controller_count().store(0);
        log::info(kTarget, "controller found; LAN enrollment is closed",
                  {{"host", choice.controller->host}});
        break;
      case link::ControllerChoice::Kind::kChosen: {
        controller_count().store(0);
        const link::DiscoveredController controller = *choice.controller;
        auto enrolling =
            link::run_lan_enrollment(controller, config->cluster, metadata, settings.enroll);
        std::expected<void, WorkerError> enrolled = co_await std::move(enrolling);
        if (enrolled) {
          log::info(kTarget, "LAN enrollment accepted and persisted", {{"host", controller.host}});
          co_return LanEnrollOutcome::kEnrolled;
        }
        if (enrolled.error().kind() == WorkerError::Kind::TokenlessRefused) {
          set_explicit_token_required();
          ShutdownSignals signals(co_await asio::this_coro::executor);
          log::warn(kTarget,
                    "tokenless LAN enrollment was rejected; waiting for explicit token enrollment",
                    {{"host", controller.host}, {"reason", enrolled.error().text()}});
          co_await signals.wait();
          co_return LanEnrollOutcome::kStopped;
        }
        log::warn(kTarget, "LAN enrollment attempt ended; retrying discovery",
                  {{"host", controller.host}, {"error", enrolled.error().to_string()}});
        break;
      }
    }
    co_await util::sleep_for(wait);
    wait = std::min(wait * 2, settings.max_wait);
  }
}

ShutdownSignals::ShutdownSignals(const asio::any_io_executor& executor) : signals_(executor) {
  boost::system::error_code ec;
  signals_.add(SIGTERM, ec);
  if (!ec) signals_.add(SIGINT, ec);
  watching_ = !ec;
}

util::Task<void> ShutdownSignals::wait() {
  if (!watching_) {
    co_await wait_forever();
    co_return;
  }
  co_await signals_.async_wait(asio::use_awaitable);
}

// The Xid listener thread, kept until static destruction at exit: stopping and joining it there,
// before the libraries it calls are torn down, closes its coverage with a last persist instead
// of leaving it to run against destroyed state.
std::optional<std::jthread>& xid_listener_thread() {
  static std::optional<std::jthread> thread;
  return thread;
}

// Loads the journal of this boot, installs it as the host's service and starts the listener
// thread, which lives as long as the process. A thread that cannot start is only a warning: the
// queries then answer from the loaded journal.
util::Task<void> start_xid_journal(const WorkerContext& context) {
  const std::filesystem::path path = gpu::xid_journal_path(context.manifest_path);
  auto load_job = [path] { return gpu::XidJournalState::load(path, gpu::read_boot_id()); };
  auto loading = util::spawn_blocking(std::move(load_job));
  std::shared_ptr<gpu::XidJournalState> state = co_await std::move(loading);
  context.modules->provide<gpu::XidJournalState>(state);
  gpu::XidListenerOptions options;
  options.path = path;
  auto thread = gpu::start_xid_journal_listener(std::move(state), std::move(options));
  if (!thread) {
    log::warn(kTarget, "could not start the Xid journal listener", {{"error", thread.error()}});
    co_return;
  }
  xid_listener_thread() = std::move(*thread);
}

// The runtime directory lives on a tmpfs that a boot empties; the benchmark job files, the
// process runtime's workload file and the hand-over record all expect it. Made here once, private
// to root, so that the first of them after a boot does not fail on a missing folder. An existing
// folder is left as the operator made it.
void ensure_runtime_dir(const std::filesystem::path& dir) {
  if (dir.has_parent_path()) (void)util::create_directories(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    log::warn(kTarget, "cannot create the runtime directory",
              {{"path", dir.string()}, {"error", util::IoError::from_errno("mkdir").to_string()}});
  }
}

std::expected<std::shared_ptr<ModuleHost>, WorkerError> make_module_host() {
  auto host = std::make_shared<ModuleHost>();
  host->provide<ManifestSource>(node_manifest_source());
  // "cmd:host_update" on a node without an app container updates the worker itself: the
  // appcontainer module reaches the selfupdate module's preparation through this service. The
  // service lives in the host, so it holds the host by plain pointer.
  auto from_release = [](std::shared_ptr<core::ModuleContext> context,
                         ModuleHost* node) -> util::Task<core::ModuleResult> {
    update::SelfUpdateSettings settings;
    update::use_host_gateway(settings, *node);
    auto preparing =
        update::self_update_from_release(*context, update::SelfUpdateRequest{}, std::move(settings));
    co_return co_await std::move(preparing);
  };
  host->provide(std::make_shared<core::WorkerSelfUpdateService>(core::WorkerSelfUpdateService{
      [from_release, node = host.get()](std::shared_ptr<core::ModuleContext> context) {
        return from_release(std::move(context), node);
      }}));
  // A command owned by two modules would be routed by accident of order: refuse to start.
  auto checked = host->build_registry();
  if (!checked) return std::unexpected(WorkerError::config(checked.error()));
  return host;
}

util::Task<RunResult> run_worker() {
  auto info_job = [] { return build_info(); };
  std::expected<BuildInfo, WorkerError> info = co_await util::spawn_blocking(std::move(info_job));
  if (!info) co_return std::unexpected(std::move(info.error()));
  log_startup(*info);

  install_panic_hook();

  auto config_job = [] {
    return read_worker_config(
        [](std::string_view url) { return link::normalize_controller_url(url); });
  };
  std::expected<WorkerConfig, WorkerError> read =
      co_await util::spawn_blocking(std::move(config_job));
  if (!read) co_return std::unexpected(std::move(read.error()));
  auto config = std::make_shared<const WorkerConfig>(std::move(*read));
  auto runtime_dir_job = [] { ensure_runtime_dir(update::runtime_dir()); };
  co_await util::spawn_blocking(std::move(runtime_dir_job));

  auto context = std::make_shared<WorkerContext>();
  context->config = config;
  context->build = std::move(*info);
  auto backend_job = [] { return gpu::open_gpu_backend(); };
  std::shared_ptr<gpu::GpuBackend> backend = co_await util::spawn_blocking(std::move(backend_job));
  context->gpu = std::move(backend);
  context->manifest_path = manifest_path();
  auto modules = make_module_host();
  if (!modules) co_return std::unexpected(std::move(modules.error()));
  context->modules = std::move(*modules);

  auto probe_job = [gpu = context->gpu] { return gpu->count_gpus(); };
  auto probing = util::spawn_blocking(std::move(probe_job));
  auto gpus = co_await std::move(probing);
  log::Fields probe{{"node_id", config->node_id}, {"gpu_count", gpus ? *gpus : 0}};
  if (!gpus) probe.push_back({"gpu_error", gpus.error()});
  log::info(kTarget, "gpu probe", std::move(probe));

  auto root_job = [] { return gpu::effective_uid_is_root(); };
  const bool root = co_await util::spawn_blocking(std::move(root_job));
  if (!root) {
    log::warn(kTarget,
              "not running as root (euid != 0) — GPU clock/power control (NVML writes) and native "
              "LED locate are DISABLED. Run the worker as root to pin NVIDIA clock frequency; "
              "monitoring and model serving still work.");
  }

  co_await run_startup_jobs(context);

  co_await start_xid_journal(*context);

  util::spawn(run_health_endpoint(config->health_bind, config->health_port), "health endpoint");

  const std::filesystem::path identity_dir = link::identity_dir();
  auto identity_job = [identity_dir] { return link::load_identity(identity_dir); };
  auto identity = co_await util::spawn_blocking(std::move(identity_job));
  if (!identity) {
    if (identity.error().kind() != WorkerError::Kind::NotEnrolled) {
      co_return std::unexpected(std::move(identity.error()));
    }
    set_enrollment_health_mode(true);
    controller_count().store(0);
    if (config->self_enroll_file) {
      RunResult enrolled = co_await self_enroll(config);
      if (!enrolled) co_return enrolled;
      // Enrolled: the health endpoint must stop reporting that the node waits for it.
      set_enrollment_health_mode(false);
    } else if (!config->controller_urls.empty() || config->discovery_enabled) {
      LanEnrollSettings settings;
      settings.enroll = link::default_enroll_options();
      auto enrolling = enroll_over_lan(config, gpus ? *gpus : 0, std::move(settings));
      const LanEnrollOutcome outcome = co_await std::move(enrolling);
      if (outcome == LanEnrollOutcome::kStopped) co_return RunResult{};
      set_enrollment_health_mode(false);
    } else {
      co_return std::unexpected(
          WorkerError::config("worker is not enrolled and LAN discovery is disabled"));
    }
  }

  // Watched before the link logs anything a supervisor could act on.
  auto signals = std::make_shared<ShutdownSignals>(co_await asio::this_coro::executor);
  auto link_task = link::run_controller_link(context, identity_dir);
  // Node-owned work is told to wind down the moment the signal comes, while the session ends
  // beside it, so the two share one wait instead of adding theirs.
  std::shared_ptr<ModuleHost> host = context->modules;
  auto stopped_at = std::make_shared<std::chrono::steady_clock::time_point>();
  auto stop_task = [](std::shared_ptr<ModuleHost> host,
                      std::shared_ptr<std::chrono::steady_clock::time_point> at,
                      std::shared_ptr<ShutdownSignals> signals) -> util::Task<void> {
    co_await signals->wait();
    *at = std::chrono::steady_clock::now();
    host->node_gate().begin_close();
  }(host, stopped_at, std::move(signals));
  auto outcome = co_await util::race(std::move(link_task), std::move(stop_task));
  if (outcome.index() == 1) {
    log::info(kTarget, "shutting down");
    auto finishing = host->node_gate().finish_close(*stopped_at + kNodeWorkStopGrace);
    co_await std::move(finishing);
    co_return RunResult{};
  }
  co_return std::move(std::get<0>(outcome));
}

}  // namespace velmora::core

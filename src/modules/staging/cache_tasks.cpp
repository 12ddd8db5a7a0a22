/*
 * Turns raw file events under the primary hub into at most one models event per burst, and
 * republishes the cache report on a timer. The watcher task runs its setup in a fixed order, with
 * the directory and watch calls on the blocking pool, then loops. Events cross from the watcher's
 * callback into a channel, next_burst folds them into one yes or no, and a yes is emitted. The
 * reporter task shares only the module context and the host's CacheTaskTimes with it.
 */
#include "modules/staging/cache_tasks.hpp"

#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "module/host.hpp"
#include "modules/cache/inventory.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/module_roots.hpp"
#include "modules/cache/watch.hpp"
#include "modules/staging/engine_env.hpp"
#include "modules/staging/models_events.hpp"
#include "modules/staging/runtime_state.hpp"
#include "util/channel.hpp"
#include "util/log.hpp"

namespace velmora::staging {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "staging";

using HubItem = cache::DirTreeWatchItem;

// The inotify thread must never wait for the task, so its channel has no practical bound.
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// Copies the times out of the host service. Each task calls this once at its start, so a later
// change to the service does not reach a task already running.
CacheTaskTimes task_times(core::ModuleHost& host) {
  return *host.service_or_default<CacheTaskTimes>();
}

// An item that carries no path cannot be classified, so it counts as relevant: one event too many
// is preferred to a missed change.
bool relevant(const HubItem& item, const fs::path& hub, cache::HubWriteRegistry& writes) {
  if (!item) return true;
  return cache::classify_hub_event_path(*item, hub, writes);
}

// Returns an empty code on success. A path that exists but is no directory becomes
// not_a_directory, while a failure of the check itself is returned as it is.
std::error_code create_hub(const fs::path& hub) {
  std::error_code ec;
  fs::create_directories(hub, ec);
  if (ec) return ec;
  if (!fs::is_directory(hub, ec) && !ec) return std::make_error_code(std::errc::not_a_directory);
  return ec;
}

// Waits for a file event and then for a quiet interval after the last one, and reports whether
// anything in the burst was relevant; none when the channel closed.
util::Task<std::optional<bool>> next_burst(util::Receiver<HubItem>& events, const fs::path& hub,
                                           cache::HubWriteRegistry& writes,
                                           std::chrono::steady_clock::duration debounce) {
  auto first = events.recv();
  // The first wait has no timeout, so an idle hub costs no timer; the debounce clock starts with
  // the first event.
  std::optional<HubItem> item = co_await std::move(first);
  if (!item) co_return std::nullopt;
  bool any = relevant(*item, hub, writes);
  auto deadline = std::chrono::steady_clock::now() + debounce;
  for (;;) {
    // A download can queue thousands of events at once; taking them in one go keeps each from
    // costing a timer.
    while (std::optional<HubItem> queued = events.try_recv()) {
      // Once one event is relevant the rest are no longer classified, yet each still moves the
      // deadline. With a debounce of 2 s, events at 0 s, 1.5 s and 3 s form one burst that ends at
      // 5 s.
      any = any || relevant(*queued, hub, writes);
      deadline = std::chrono::steady_clock::now() + debounce;
    }
    const auto remaining = deadline - std::chrono::steady_clock::now();
    if (remaining <= std::chrono::steady_clock::duration::zero()) co_return any;
    auto waiting = util::with_timeout(remaining, events.recv());
    std::optional<std::optional<HubItem>> next = co_await std::move(waiting);
    // The outer optional is empty when the quiet time ran out, the inner one when the channel
    // closed. A close discards the burst collected so far, even a relevant one.
    if (!next) co_return any;
    if (!*next) co_return std::nullopt;
    any = any || relevant(**next, hub, writes);
    deadline = std::chrono::steady_clock::now() + debounce;
  }
}

}  // namespace

util::Task<void> watch_model_hub(std::shared_ptr<core::ModuleContext> context) {
  if (!context || !context->host) co_return;
  const std::shared_ptr<core::ModuleHost> host = context->host;
  const CacheTaskTimes times = task_times(*host);

  // A failed reaping is logged and the task goes on, since watching the hub does not depend on it.
  if (configured_engine_runtime() == EngineRuntime::kProcess) {
    auto reaping = reap_previous_process_workloads(host, context->runtime_dir);
    const std::expected<void, ProcessRuntimeError> reaped = co_await std::move(reaping);
    if (!reaped) {
      log::warn(kLogTarget, "could not reap process-runtime workloads from a previous worker",
                {{"error", reaped.error().text}});
    }
  }

  auto loading = util::spawn_blocking([context] { return cache::load_cache_roots(*context); });
  cache::CacheRootSet roots = co_await std::move(loading);
  // Taken before the roots are moved into the inventory call on the next line.
  const fs::path hub = cache::hub_subdir(roots.primary.host_path);
  auto baseline = cache::collect_model_inventory(host, std::move(roots));
  co_await std::move(baseline);

  auto creating = util::spawn_blocking([hub] { return create_hub(hub); });
  const std::error_code created = co_await std::move(creating);
  if (created) {
    log::warn(kLogTarget, "cannot create primary hub for model watch",
              {{"path", hub.string()}, {"error", created.message()}});
    co_return;
  }

  auto [sender, receiver] = util::channel<HubItem>(kUnbounded);
  util::Receiver<HubItem> events = std::move(receiver);
  // The handler owns the sole sender, so the channel closes when the handler is destroyed, which
  // is how next_burst learns of the end. A refused send is ignored because nobody is left to read
  // it.
  auto handler = [tx = std::move(sender)](HubItem item) { (void)tx.try_send(std::move(item)); };
  std::expected<std::unique_ptr<cache::DirTreeWatcher>, std::string> made =
      cache::DirTreeWatcher::create(std::move(handler));
  if (!made) {
    log::warn(kLogTarget, "cannot create primary model watcher",
              {{"path", hub.string()}, {"error", made.error()}});
    co_return;
  }
  // Shared with the walk below, which finishes on the blocking pool even if this task is aborted.
  const std::shared_ptr<cache::DirTreeWatcher> watcher = std::move(*made);
  auto watching = util::spawn_blocking([watcher, hub] { return watcher->watch(hub); });
  const std::expected<void, std::string> watched = co_await std::move(watching);
  if (!watched) {
    log::warn(kLogTarget, "cannot watch primary model hub",
              {{"path", hub.string()}, {"error", watched.error()}});
    co_return;
  }
  log::info(kLogTarget, "watching primary model hub", {{"path", hub.string()}});

  const std::shared_ptr<cache::HubWriteRegistry> writes =
      host->service_or_default<cache::HubWriteRegistry>();
  for (;;) {
    auto collecting = next_burst(events, hub, *writes, times.debounce);
    const std::optional<bool> burst = co_await std::move(collecting);
    if (!burst) co_return;
    // A burst holding nothing but irrelevant events is dropped without a message.
    if (!*burst) continue;
    auto emitting = emit_models_event(context, "external");
    co_await std::move(emitting);
  }
}

util::Task<void> report_cache_status(std::shared_ptr<core::ModuleContext> context) {
  if (!context || !context->host) co_return;
  const CacheTaskTimes times = task_times(*context->host);
  for (;;) {
    auto refreshing = cache::refresh_cache_report(context);
    co_await std::move(refreshing);
    // The sleep starts after the refresh has finished, so two reports lie one period plus the
    // refresh time apart.
    auto sleeping = util::sleep_for(times.report_period);
    co_await std::move(sleeping);
  }
}

std::vector<util::TaskHandle<void>> start_staging_module(
    std::shared_ptr<core::ModuleContext> context) {
  std::vector<util::TaskHandle<void>> handles;
  // The first task gets a copy of the context and the second takes the original, so these two
  // lines cannot simply be swapped.
  handles.push_back(util::spawn(watch_model_hub(context), "staging hub watcher"));
  handles.push_back(util::spawn(report_cache_status(std::move(context)), "cache status reporter"));
  return handles;
}

}  // namespace velmora::staging

/*
 * Keeps the shared state of running stage operations and sees them through to their release. The
 * registry maps ids to operations, and each operation carries its connection budget, extra
 * sources, held model target, cancel flag and state. Changes that a task may wait for are stored
 * first and signalled second, and a waiter notes the signal's version before it looks at the
 * value, so no change slips past. An operation ends through release_stage_operation, called
 * directly by a finished command or, after a cancel, once its transfers are idle; without a
 * runtime to wait on, it is marked abandoned instead.
 */
#include "modules/staging/operation.hpp"

#include <algorithm>

#include "module/host.hpp"
#include "modules/bandwidth/bandwidth.hpp"
#include "util/log.hpp"

namespace velmora::staging {

namespace {
constexpr std::string_view kOperationLogTarget = "staging";
}  // namespace

std::size_t ConnectionBudget::limit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

// The limit may drop below what is in use; nothing is taken back. With 6 in use and a new limit of
// 4, free_permits() gives 0 and try_take(1) fails until 3 have been returned.
void ConnectionBudget::set_limit(std::size_t limit) {
  {
    std::lock_guard lock(mu_);
    limit_ = limit;
  }
  // Signalled after the lock is released, so a woken task does not run straight into it.
  wakeups_.set({});
}

std::size_t ConnectionBudget::free_permits() const {
  std::lock_guard lock(mu_);
  return limit_ > in_use_ ? limit_ - in_use_ : 0;
}

bool ConnectionBudget::try_take(std::size_t count) {
  std::lock_guard lock(mu_);
  // All or nothing. The first test keeps the unsigned subtraction from wrapping, and comparing
  // with the difference avoids a sum that could overflow.
  if (in_use_ > limit_ || count > limit_ - in_use_) return false;
  in_use_ += count;
  return true;
}

void ConnectionBudget::give_back(std::size_t count) {
  {
    std::lock_guard lock(mu_);
    // Clamped so that returning more than is in use stops at 0 instead of wrapping to a huge
    // count.
    in_use_ -= std::min(count, in_use_);
  }
  wakeups_.set({});
}

// Only says that something changed, not that permits are free, so the caller has to try again.
// seen should be read before the failed try_take, or a return in between goes unnoticed.
util::Task<void> ConnectionBudget::woken(std::uint64_t seen) const {
  auto changed = wakeups_.changed(seen);
  co_await std::move(changed);
}

std::vector<ModelSourceRef> StageOperation::extra_sources() const {
  std::lock_guard lock(sources_mu_);
  return extra_sources_;
}

std::size_t StageOperation::add_extra_sources(const std::vector<ModelSourceRef>& sources) {
  std::lock_guard lock(sources_mu_);
  std::size_t added = 0;
  for (const ModelSourceRef& source : sources) {
    // Sources added earlier in this loop are compared too, so a list naming one new source twice
    // adds it once.
    const bool known = std::ranges::any_of(extra_sources_, [&](const ModelSourceRef& held) {
      return same_stage_source(held, source);
    });
    if (known) continue;
    extra_sources_.push_back(source);
    ++added;
  }
  return added;
}

void StageOperation::hold_target(model_import::ModelTargetGuard guard) {
  std::lock_guard lock(target_mu_);
  target_slot_.emplace(std::move(guard));
}

std::optional<model_import::ModelTargetGuard> StageOperation::take_target() {
  std::lock_guard lock(target_mu_);
  std::optional<model_import::ModelTargetGuard> held = std::move(target_slot_);
  // A moved-from optional still counts as filled; without the reset a second call would hand out
  // an emptied guard.
  target_slot_.reset();
  return held;
}

bool same_stage_source(const ModelSourceRef& a, const ModelSourceRef& b) {
  // With equal kinds established, the std::get calls below cannot throw. Kinds other than Peer and
  // Upstream are equal by kind alone.
  if (a.index() != b.index()) return false;
  if (const auto* peer = std::get_if<model_source::Peer>(&a)) {
    return peer->base_url == std::get<model_source::Peer>(b).base_url;
  }
  if (const auto* upstream = std::get_if<model_source::Upstream>(&a)) {
    return upstream->url == std::get<model_source::Upstream>(b).url;
  }
  return true;
}

bool stage_operation_cancelled(const std::shared_ptr<StageOperation>& operation) {
  return operation && (operation->cancelled.load(std::memory_order_acquire) ||
                       operation->transfers->is_cancelled());
}

void mark_stage_cancelled(StageOperation& operation) {
  // The flag must be set before the signal: a waiter woken first could read false and then wait
  // for a signal that has already gone.
  operation.cancelled.store(true, std::memory_order_release);
  operation.cancel_wakeups.set({});
}

util::Task<void> wait_stage_cancelled(std::shared_ptr<StageOperation> operation,
                                      std::function<void()> after_check) {
  for (;;) {
    // The count is taken before the flag is read: a cancel that lands after the read has bumped
    // it by the time the wait is registered, so the wait returns at once.
    const std::uint64_t seen = operation->cancel_wakeups.version();
    if (operation->cancelled.load(std::memory_order_acquire)) co_return;
    // Runs between the check and the wait, in each round that finds no cancel; an empty function
    // is skipped.
    if (after_check) after_check();
    auto woken = operation->cancel_wakeups.changed(seen);
    co_await std::move(woken);
  }
}

void cancel_stage_operation(StageOperation& operation) {
  // Transfers are cancelled first, so a task woken by the flag finds them already told to stop.
  operation.transfers->cancel();
  mark_stage_cancelled(operation);
}

util::Task<void> wait_operation_idle(std::shared_ptr<StageOperation> operation) {
  auto idle = operation->transfers->wait_idle();
  co_await std::move(idle);
}

void set_stage_operation_state(StageOperation& operation, StageOperationState state) {
  operation.state.store(state, std::memory_order_release);
  operation.state_wakeups.set({});
}

util::Task<StageOperationState> wait_stage_settled(std::shared_ptr<StageOperation> operation) {
  for (;;) {
    // Version before state, as in wait_stage_cancelled: a change after the read is not missed.
    const std::uint64_t seen = operation->state_wakeups.version();
    const StageOperationState state = operation->state.load(std::memory_order_acquire);
    if (state != StageOperationState::kRunning) co_return state;
    auto woken = operation->state_wakeups.changed(seen);
    co_await std::move(woken);
  }
}

const StageOperationWalk::Entry* StageOperationWalk::next() {
  // The pointer leads into the walk's own list and is good only while the walk lives. Past the end
  // every call gives null.
  if (cursor_ >= entries_.size()) return nullptr;
  return &entries_[cursor_++];
}

bool StageOperationRegistry::insert(std::string operation_id,
                                    std::shared_ptr<StageOperation> operation) {
  std::lock_guard lock(mu_);
  // An id already present keeps its operation, and the caller gets false.
  return operations_.try_emplace(std::move(operation_id), std::move(operation)).second;
}

std::shared_ptr<StageOperation> StageOperationRegistry::find(std::string_view operation_id) const {
  std::lock_guard lock(mu_);
  auto it = operations_.find(operation_id);
  return it == operations_.end() ? nullptr : it->second;
}

bool StageOperationRegistry::remove(std::string_view operation_id,
                                    const StageOperation& operation) {
  std::lock_guard lock(mu_);
  auto it = operations_.find(operation_id);
  // The address is compared as well as the id, so a late cleanup cannot remove a newer operation
  // registered under the same id.
  if (it == operations_.end() || it->second.get() != &operation) return false;
  operations_.erase(it);
  return true;
}

bool StageOperationRegistry::any(const model_import::ModelTarget& target) const {
  std::lock_guard lock(mu_);
  return std::ranges::any_of(operations_, [&](const auto& entry) {
    const model_import::ModelTarget& held = entry.second->target;
    return held.shared == target.shared && held.repository == target.repository;
  });
}

StageOperationWalk StageOperationRegistry::walk() const {
  std::vector<StageOperationWalk::Entry> entries;
  {
    std::lock_guard lock(mu_);
    // Copies the shared pointers under the lock, so the walk needs no lock later and its
    // operations stay alive even if they leave the registry meanwhile.
    entries.assign(operations_.begin(), operations_.end());
  }
  return StageOperationWalk(std::move(entries));
}

std::shared_ptr<StageOperationRegistry> stage_operation_registry(core::ModuleHost& host) {
  return host.service_or_default<StageOperationRegistry>();
}

void release_stage_operation(StageOperationRegistry& registry, std::string_view operation_id,
                             StageOperation& operation) {
  registry.remove(operation_id, operation);
  { std::optional<model_import::ModelTargetGuard> held = operation.take_target(); }
  // Comes last: whoever sees kReleased can rely on the id and the target guard having been given
  // up already.
  set_stage_operation_state(operation, StageOperationState::kReleased);
}

util::Task<void> retire_stage_operation(std::shared_ptr<StageOperationRegistry> registry,
                                        std::string operation_id,
                                        std::shared_ptr<StageOperation> operation) {
  // The target stays held until the transfers are idle, so its guard is not dropped while they
  // still run.
  auto idle = wait_operation_idle(operation);
  co_await std::move(idle);
  release_stage_operation(*registry, operation_id, *operation);
}

StageCleanupGuard::~StageCleanupGuard() {
  if (!armed_) return;
  cancel_stage_operation(*operation_);
  if (util::Runtime* runtime = util::Runtime::current()) {
    // Detached, outside any module gate: the release must happen even after the session that ran
    // the command has ended.
    util::spawn(runtime->executor(),
                retire_stage_operation(std::move(registry_), operation_id_, operation_),
                "stage operation cleanup");
    return;
  }
  // With no runtime nothing can wait for the transfers, so the target is not released. The
  // operation also stays registered, which lets a snapshot show it as abandoned.
  set_stage_operation_state(*operation_, StageOperationState::kAbandoned);
  log::warn(kOperationLogTarget, "stage command dropped without a cleanup runtime; target retained",
            {{"operation_id", operation_id_}});
}

void finish_stage_command(StageCleanupGuard& guard) {
  // Releases at once, without waiting for transfers as retire_stage_operation does. Disarming
  // afterwards keeps the destructor from cancelling and retiring the operation again.
  release_stage_operation(*guard.registry_, guard.operation_id_, *guard.operation_);
  guard.armed_ = false;
}

// Each call consumes one entry of the walk. The values are read now, not when the walk was made,
// and a bandwidth cap of 0 is reported as no cap.
std::optional<StageOperationSnapshot> snapshot_stage_operation(StageOperationWalk& walk) {
  const StageOperationWalk::Entry* entry = walk.next();
  if (entry == nullptr) return std::nullopt;
  const StageOperation& operation = *entry->second;
  const std::uint64_t cap = bandwidth::bandwidth_limit(*operation.limiter);
  return StageOperationSnapshot{
      .max_bytes_per_second = cap == 0 ? std::nullopt : std::optional<std::uint64_t>(cap),
      .operation_id = entry->first,
      .max_connections = operation.connections.limit(),
      .abandoned =
          operation.state.load(std::memory_order_acquire) == StageOperationState::kAbandoned};
}

}  // namespace velmora::staging

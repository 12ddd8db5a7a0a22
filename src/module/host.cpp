/*
 * Keeps the state that outlives a session: the module catalogue, one gate per module, the node
 * gate and the current outbound channel. A session attaches its sender, opens the gates and builds
 * a fresh registry, and at its end the gates are closed against one common deadline. Locks are
 * held only for short bookkeeping, never across an await.
 */
#include "module/host.hpp"

#include <algorithm>
#include <utility>

namespace velmora::core {

void EventSink::attach(OutboundSender sender) {
  std::lock_guard lock(mu_);
  sender_.emplace(std::move(sender));
}

void EventSink::detach() {
  // Declared before the lock, so it is destroyed after the mutex is released and the sender's
  // destructor never runs under it.
  std::optional<OutboundSender> dropped;
  std::lock_guard lock(mu_);
  dropped.swap(sender_);
}

bool EventSink::attached() const {
  std::lock_guard lock(mu_);
  return sender_.has_value();
}

bool EventSink::send(WsMessage message) const {
  std::optional<OutboundSender> sender;
  {
    std::lock_guard lock(mu_);
    // Works on a copy, so the lock is free while sending and a concurrent detach() cannot take the
    // sender away midway.
    sender = sender_;
  }
  if (!sender) return false;
  auto sent = sender->try_send(std::move(message));
  if (!sent && sent.error().is_full()) {
    // The same warning as every other dropped event.
    send_worker_event(*sender, std::move(sent.error().value));
  }
  return sent.has_value();
}

ModuleHost::ModuleHost() : ModuleHost(production_catalog()) {}

ModuleHost::ModuleHost(ModuleCatalog catalog) : catalog_(std::move(catalog)) {
  for (const ModuleCatalogEntry& entry : catalog_) gate(entry.name);
}

// Calls every factory again, so no module object is shared between two sessions.
std::expected<std::shared_ptr<const ModuleRegistry>, std::string> ModuleHost::build_registry() {
  std::vector<std::unique_ptr<Module>> modules;
  modules.reserve(catalog_.size());
  for (const ModuleCatalogEntry& entry : catalog_) modules.push_back(entry.make(*this));
  return ModuleRegistry::create(std::move(modules));
}

// The returned reference stays valid when more gates are added, because the map owns each gate
// through a pointer and no entry is erased.
Gate& ModuleHost::gate(std::string_view module) {
  std::lock_guard lock(gates_mu_);
  auto it = gates_.find(module);
  if (it == gates_.end()) {
    it = gates_.emplace(std::string(module), std::make_unique<Gate>(std::string(module))).first;
  }
  return *it->second;
}

void ModuleHost::open_gates() {
  std::lock_guard lock(gates_mu_);
  for (auto& [name, gate] : gates_) gate->reopen();
}

// Collects the gates under the lock and awaits them without it. Catalogue gates come first,
// followed by those made under other names. With a grace of 5 s, three gates share the same 5 s
// instead of getting 5 s each.
util::Task<void> ModuleHost::close_gates(std::chrono::steady_clock::duration grace) {
  std::vector<Gate*> order;
  {
    std::lock_guard lock(gates_mu_);
    for (const ModuleCatalogEntry& entry : catalog_) {
      if (auto it = gates_.find(entry.name); it != gates_.end()) order.push_back(it->second.get());
    }
    for (auto& [name, gate] : gates_) {
      if (std::find(order.begin(), order.end(), gate.get()) == order.end()) {
        order.push_back(gate.get());
      }
    }
  }
  // Every gate stops taking work and tells its work to wind down before any is waited for, so
  // all modules share one deadline.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (Gate* gate : order) gate->begin_close();
  for (Gate* gate : order) {
    auto finishing = gate->finish_close(deadline);
    co_await std::move(finishing);
  }
}

util::Task<void> ModuleHost::close_node_gate(std::chrono::steady_clock::duration grace) {
  auto closing = node_gate_.close(grace);
  co_await std::move(closing);
}

}  // namespace velmora::core

// The module host: the one object beneath the per-session modules that lives as long as the
// process. The run body builds it once and hands it to every controller session; a test builds
// one with its own catalogue and services.
//
// It owns what outlives a session:
// - the catalogue: the factories of the modules, in registry order, from which every session
//   builds its registry (and which is checked once at start-up: no command owned twice);
// - typed services: the process-wide registries of the modules (one object per type, created on
//   first use or provided up front), so a module reaches its state through its context instead
//   of a global, and a test can hand it a fake;
// - the event sink: the current session's outbound channel, for work that outlives the command
//   that started it;
// - one gate per module, closed at the end of every session and at a hand-over;
// - the questions modules ask the controller.
//
// All members are callable from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "module.hpp"
#include "module/gate.hpp"
#include "module/outbound.hpp"
#include "module/registry.hpp"
#include "module/requests.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::core {

// The current session's outbound channel, or none between sessions.
class EventSink {
 public:
  void attach(OutboundSender sender);
  void detach();
  bool attached() const;
  // Offers an event without waiting (send_worker_event's rules); false when it was not queued
  // (no session, channel full or closed). Between sessions events are dropped without a word.
  bool send(WsMessage message) const;

 private:
  mutable std::mutex mu_;
  std::optional<OutboundSender> sender_;
};

// What host_status reads of the node manifest: its controller form, or null when there is none.
class ManifestSource {
 public:
  virtual ~ManifestSource() = default;
  // Reads the file afresh (blocks on the file system).
  virtual json::OJson read(const std::filesystem::path& manifest_path) const = 0;
  // What read() gave last when the file has not changed since, found without reading it (one
  // stat at most, so it may run on an I/O thread); nullopt when read() is needed.
  virtual std::optional<json::OJson> read_if_unchanged(
      const std::filesystem::path& manifest_path) const {
    (void)manifest_path;
    return std::nullopt;
  }
};

class ModuleHost {
 public:
  // A host with the production catalogue.
  ModuleHost();
  explicit ModuleHost(ModuleCatalog catalog);
  ModuleHost(const ModuleHost&) = delete;
  ModuleHost& operator=(const ModuleHost&) = delete;

  const ModuleCatalog& catalog() const { return catalog_; }

  // The registry of one session: every module of the catalogue, new, in order. Fails with the
  // text of the first command owned by two modules.
  std::expected<std::shared_ptr<const ModuleRegistry>, std::string> build_registry();

  // ---- services
  template <class S>
  void provide(std::shared_ptr<S> service) {
    std::lock_guard lock(services_mu_);
    services_[std::type_index(typeid(S))] = std::move(service);
  }
  // The service of type S, or null when none was provided.
  template <class S>
  std::shared_ptr<S> service() const {
    std::lock_guard lock(services_mu_);
    auto it = services_.find(std::type_index(typeid(S)));
    if (it == services_.end()) return nullptr;
    return std::static_pointer_cast<S>(it->second);
  }
  // The service of type S, made with `make` (default: S's default constructor) on first use.
  template <class S, class Make>
  std::shared_ptr<S> service_or(Make make) {
    std::lock_guard lock(services_mu_);
    auto& slot = services_[std::type_index(typeid(S))];
    if (!slot) slot = std::shared_ptr<S>(make());
    return std::static_pointer_cast<S>(slot);
  }
  template <class S>
  std::shared_ptr<S> service_or_default() {
    return service_or<S>([] { return std::make_shared<S>(); });
  }

  // ---- events
  EventSink& events() { return events_; }

  // ---- gates
  // The gate of a module of the catalogue (or any other name: made on first use).
  Gate& gate(std::string_view module);
  // Opens every gate for a new session.
  void open_gates();
  // Closes every gate in catalogue order, each with `grace` for its long-running work.
  util::Task<void> close_gates(std::chrono::steady_clock::duration grace);

  // The gate of work that belongs to the node, not to a session: work that keeps running after
  // its session by design (benchmark sessions, old proxies draining) and work whose cut would
  // leave the node half-changed (an app-container apply once begun, a self-update from its swap
  // on). close_gates() never touches it; it closes only when the process ends or hands the node
  // over (close_node_gate). Spawn through it, or use await_node_work().
  Gate& node_gate() { return node_gate_; }
  // Closes the node gate: tells its work to wind down, waits up to `grace`, aborts the rest.
  util::Task<void> close_node_gate(std::chrono::steady_clock::duration grace);

  // ---- questions to the controller
  ControllerRequests& requests() { return requests_; }
  // Asks through the current session; see ControllerRequests::ask.
  template <class Answer>
  util::Task<std::expected<Answer, AskError>> ask(const AnswerKind& kind,
                                                  ControllerRequests::PayloadBuilder payload,
                                                  std::chrono::steady_clock::duration timeout,
                                                  std::function<bool(const Answer&)> accept = {},
                                                  ControllerRequests::IdMaker make_id = {}) {
    std::function<bool(const WsMessage&)> send = [this](const WsMessage& m) {
      return events_.send(m);
    };
    return requests_.ask<Answer>(kind, std::move(payload), std::move(send), timeout,
                                 std::move(accept), std::move(make_id));
  }

 private:
  ModuleCatalog catalog_;
  mutable std::mutex services_mu_;
  std::map<std::type_index, std::shared_ptr<void>> services_;
  EventSink events_;
  std::mutex gates_mu_;
  std::map<std::string, std::unique_ptr<Gate>, std::less<>> gates_;
  Gate node_gate_{"node"};
  ControllerRequests requests_;
};

// Runs `work` as node-owned work named `name` and waits for its value. Aborting the awaiting
// task (a session that ends) stops only the wait: the work runs on to its end under the node
// gate, keeps what it holds until then, and reports through the host's event sink if it must.
// None when the node gate is closed (the worker is stopping) or the work was aborted by that
// close before it produced its value.
template <class T>
util::Task<std::optional<T>> await_node_work(ModuleHost& host, std::string name,
                                             util::Task<T> work) {
  auto slot = std::make_shared<std::optional<T>>();
  auto wrapper = [](std::shared_ptr<std::optional<T>> out, util::Task<T> inner) -> util::Task<void> {
    out->emplace(co_await std::move(inner));
  };
  std::optional<util::TaskHandle<void>> task =
      host.node_gate().spawn(wrapper(slot, std::move(work)), std::move(name));
  if (!task) co_return std::nullopt;
  auto joining = task->join();
  co_await std::move(joining);
  co_return std::move(*slot);
}

}  // namespace velmora::core

// The Module interface through which every feature area receives controller commands, the
// errors and status a module reports, and the per-session context every module and command task
// shares.
//
// A controller session builds a fresh ModuleRegistry (module/registry.hpp) after it connects,
// starts every module, routes each "cmd:" message to the module that lists it (module/dispatch.hpp)
// and, when it ends, shuts the modules down in registry order and aborts what they started.
// Nothing of a module survives the session except what it keeps in the services of the
// process-lifetime ModuleHost (module/host.hpp), which every context points to.
//
// A module is written as a CommandTable (module/command_table.hpp) plus the operations it
// replaces; see modules/discovery_relay/ for the shape.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "gpu/backend.hpp"
#include "module/outbound.hpp"
#include "util/binder.hpp"
#include "util/json.hpp"
#include "util/sync.hpp"
#include "util/task.hpp"

namespace velmora::core {

// What `Module::status` reports. `available` false makes the command task refuse every command
// of the module with the detail; the module still shows in "cmd:host_status".
struct ModuleStatus {
  std::string_view name;  // the module's static name
  bool available = false;
  std::string detail;
};

// The failure of a command. to_string() is exactly what the controller sees in the reply's
// "error": "capability unavailable: " + message, "bad payload: " + message, or the bare message
// for Failed and Other. The numeric code is for subsystems whose callers tell failures apart by
// number; it is not part of the display text.
class ModuleError {
 public:
  enum class Kind { Unavailable, BadPayload, Failed, Other };

  static ModuleError unavailable(std::string message) {
    return ModuleError(Kind::Unavailable, std::move(message));
  }
  static ModuleError bad_payload(std::string message) {
    return ModuleError(Kind::BadPayload, std::move(message));
  }
  static ModuleError failed(std::string message, std::optional<std::int64_t> code = std::nullopt) {
    ModuleError error(Kind::Failed, std::move(message));
    error.code_ = code;
    return error;
  }
  static ModuleError other(std::string message, std::optional<std::int64_t> code = std::nullopt) {
    ModuleError error(Kind::Other, std::move(message));
    error.code_ = code;
    return error;
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::optional<std::int64_t> code() const { return code_; }
  std::string to_string() const;

 private:
  ModuleError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::optional<std::int64_t> code_;
};

using ModuleResult = std::expected<json::OJson, ModuleError>;

// Binds a command payload to its record; a reading error becomes BadPayload with the reader's
// text ("missing field `path`").
template <class T>
std::expected<T, ModuleError> bind_payload(const json::Value& payload) {
  auto bound = json::bind<T>(payload);
  if (!bound) return std::unexpected(ModuleError::bad_payload(bound.error().to_string()));
  return std::move(*bound);
}

// The session's request to end itself so the connection loop reconnects. Raising is sticky: a
// raise before anyone waits is not lost, and later raises change nothing. raise() and
// is_raised() are callable from any thread; wait() from a task on the runtime.
class ReconnectSignal {
 public:
  void raise() {
    if (!raised_.exchange(true)) changed_.set(true);
  }
  bool is_raised() const { return raised_.load(); }
  // Completes once raise() has been called (at once if it already was).
  util::Task<void> wait() const;

 private:
  std::atomic<bool> raised_{false};
  util::Watch<bool> changed_{false};
};

class ModuleHost;

// The identity values modules may read; the identity itself stays with the link.
struct NodeIdentityValues {
  std::string org_id;
  std::string role;
  std::string spki_pin;
  std::string controller_url;
};

// The shared context of one controller session, built by the session after it connects and
// handed to every module operation and command task. Read-only once built; the members that
// change (channel, signal) are thread-safe themselves.
struct ModuleContext {
  std::string node_id;               // the identity's worker id
  OutboundSender outbound{nullptr};  // closed until the session sets it
  std::shared_ptr<ReconnectSignal> reconnect = std::make_shared<ReconnectSignal>();
  std::shared_ptr<gpu::GpuBackend> gpu;
  std::filesystem::path manifest_path;
  std::filesystem::path runtime_dir;
  std::chrono::system_clock::time_point session_started_at = std::chrono::system_clock::now();
  NodeIdentityValues identity;
  std::shared_ptr<const WorkerConfig> config;
  // The Docker Engine's API socket.
  std::filesystem::path docker_socket;
  // The process-lifetime host: services, gates, event sink, controller questions. Never null in
  // a session.
  std::shared_ptr<ModuleHost> host;
  // How long a terminal message may wait for room in the outbound channel.
  std::chrono::steady_clock::duration terminal_send_timeout = kTerminalSendTimeout;
};

// The context's GPU backend, or one that answers every call with "no GPU backend" when the
// session has none: modules may call it without a test.
std::shared_ptr<gpu::GpuBackend> gpu_backend_of(const ModuleContext& context);

// Queues a terminal message (send_terminal_event with the context's time limit). When it cannot
// be queued it logs the WARN "terminal worker event could not be queued — reconnecting" (field
// `event`), raises the reconnect signal and returns false.
util::Task<bool> queue_terminal_event(std::shared_ptr<const ModuleContext> context,
                                      WsMessage message);

// What the modules add to a session's registration, gathered before it is sent.
struct RegistrationContributions {
  // Capability keys of "worker:register" that belong to the modules.
  bool docker = false;
  std::optional<std::string> engine_runtime;
  std::optional<std::string> fat_image_digest;
  std::optional<std::string> engine_image_digest;
  std::optional<bool> containerd_image_store;
  // The "gpus" list of "worker:gpu_inventory".
  json::OJson gpus = json::OJson::array();
  // Events queued right after "worker:gpu_inventory", in registry order.
  std::vector<WsMessage> events;
};

// One feature area's command handler. The registry owns each module; every command task of the
// session shares it, so every operation may run concurrently with the others (except start and
// shutdown, which only the session calls, one at a time) and a module with mutable state guards
// it itself.
class Module {
 public:
  virtual ~Module() = default;

  // Static data: the same texts on every call, no allocation.
  virtual std::string_view name() const = 0;
  // The message types this module owns, in order; each begins with "cmd:". No type is owned by
  // two modules; "cmd:host_status" is owned by none (the command task answers it).
  virtual std::span<const std::string_view> commands() const = 0;

  // Carries out one command of this module's list; the value becomes the reply's "data". A
  // handler fails by returning its ModuleError; an exception escaping it is a fault, reported to
  // the panic hook and answered "internal error: <what>".
  virtual util::Task<ModuleResult> handle(std::string type, json::Value payload,
                                          std::shared_ptr<ModuleContext> context) const = 0;

  // Called once, right after the registry is built; returns the background tasks it spawned,
  // which the session aborts after shutdown. Default: none.
  virtual std::vector<util::TaskHandle<void>> start(std::shared_ptr<ModuleContext> context) const;

  virtual ModuleStatus status(const ModuleContext& context) const = 0;

  // Awaited once when the session ends, before the start tasks are aborted. Default: nothing.
  virtual util::Task<void> shutdown() const;

  // Members merged into this module's "cmd:host_status" entry. Default: none.
  virtual std::optional<json::OJson> extra_status(const ModuleContext& context) const;

  // Adds this module's part of the registration; awaited once per session, in registry order,
  // before start(). Failures are the module's to log: the registration goes without them.
  // Default: nothing.
  virtual util::Task<void> contribute(RegistrationContributions& registration,
                                      std::shared_ptr<ModuleContext> context) const;
};

}  // namespace velmora::core

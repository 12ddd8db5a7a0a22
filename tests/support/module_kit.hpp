// The module test kit: a module host with test services, a context that captures everything the
// modules and the dispatch send, and one call that runs a command through the real dispatch.
// A module's tests build a ModuleKit (with the production catalogue or their own) instead of a
// hand-made context, and script their doubles with ScriptedModule.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module.hpp"
#include "module/host.hpp"
#include "module/registry.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace velmora::testing {

// A module double whose every operation a test may script. Unscripted, it is available, answers
// each command with its type, starts nothing and shuts down at once.
class ScriptedModule final : public core::Module {
 public:
  using Handler = std::function<util::Task<core::ModuleResult>(
      std::string type, json::Value payload, std::shared_ptr<core::ModuleContext> context)>;

  ScriptedModule(std::string_view name, std::vector<std::string_view> commands)
      : name_(name), commands_(std::move(commands)) {}

  bool available = true;
  std::string detail = "ready";
  std::optional<json::OJson> extra;
  Handler handler;
  std::function<std::vector<util::TaskHandle<void>>(std::shared_ptr<core::ModuleContext>)> on_start;
  std::function<void()> on_shutdown;
  mutable std::atomic<int> handled{0};

  std::string_view name() const override { return name_; }
  std::span<const std::string_view> commands() const override { return commands_; }
  util::Task<core::ModuleResult> handle(
      std::string type, json::Value payload,
      std::shared_ptr<core::ModuleContext> context) const override;
  std::vector<util::TaskHandle<void>> start(
      std::shared_ptr<core::ModuleContext> context) const override;
  core::ModuleStatus status(const core::ModuleContext&) const override {
    return {name_, available, detail};
  }
  util::Task<void> shutdown() const override;
  std::optional<json::OJson> extra_status(const core::ModuleContext&) const override {
    return extra;
  }

 private:
  std::string_view name_;
  std::vector<std::string_view> commands_;
};

// A catalogue entry whose factory calls `make` for every registry built.
core::ModuleCatalogEntry catalog_entry(std::string_view name,
                                       std::function<std::unique_ptr<core::Module>()> make);

// A host for module tests: the given catalogue (default: this build's), the node manifest source,
// the lighting state on a machine without GPU adapters (led::LedShared), and one session's worth
// of context (node id "n1", an unavailable GPU layer, a manifest path in a temporary directory
// that holds no manifest) whose outbound channel the kit reads. The host's event sink carries the
// same channel.
class ModuleKit {
 public:
  explicit ModuleKit(core::ModuleCatalog catalog = core::production_catalog())
      : ModuleKit(std::move(catalog), kTestBlockingThreads) {}
  // A blocking pool of at most `max_blocking_threads` (benchmarks take the worker's own).
  ModuleKit(core::ModuleCatalog catalog, std::size_t max_blocking_threads);
  ~ModuleKit();
  ModuleKit(const ModuleKit&) = delete;
  ModuleKit& operator=(const ModuleKit&) = delete;

  util::Runtime& rt() { return rt_; }
  core::ModuleHost& host() { return *host_; }
  const std::shared_ptr<core::ModuleHost>& host_ptr() { return host_; }
  const std::shared_ptr<core::ModuleContext>& context() { return context_; }
  const TempDir& dir() const { return dir_; }

  // The session's registry, built from the catalogue on first use.
  std::shared_ptr<const core::ModuleRegistry> registry();
  // Replaces the registry (a test that assembles its own).
  void use(std::shared_ptr<const core::ModuleRegistry> registry) {
    registry_ = std::move(registry);
  }

  // Runs every module's registration hook in registry order, as a session does before it starts
  // the modules, and returns what they contributed.
  core::RegistrationContributions contribute();

  // Runs one command through the real dispatch to its end and returns the payload of the one
  // reply it queued (null when it queued none; a second reply fails the test). Events it sent
  // stay for next_message() and sent().
  json::OJson command(std::string type, json::Value payload = json::Value(),
                      std::string request_id = "r1");
  json::OJson command_text(std::string type, std::string_view payload_json,
                           std::string request_id = "r1");

  // command() while playing the controller for the questions of `kind`: each request the command
  // sends is handed to `answer`, and what it returns (nothing: silence) is delivered as the
  // controller's answer. The requests are not kept for next_message() and sent().
  using Answerer = std::function<std::optional<json::OJson>(const json::OJson& request)>;
  json::OJson command_answering(std::string type, json::Value payload, const core::AnswerKind& kind,
                                Answerer answer, std::string request_id = "r1");

  // The next message the modules or the dispatch sent, waiting at most `limit`.
  std::optional<core::WsMessage> next_message(std::chrono::milliseconds limit);
  // Every message sent so far, without waiting.
  std::vector<core::WsMessage> sent();
  // The receiving end itself, for tests about the channel.
  core::OutboundReceiver& outbound() { return *outbound_; }
  // Drops the receiving end, as a session whose writer is gone.
  void drop_outbound() { outbound_.reset(); }
  // Ends this session and starts the next on the same host: a new channel, read from now on,
  // behind a new context() and the host's event sink; the old channel's receiving end is gone,
  // as a finished session's writer is. Contexts taken before keep the old, closed channel.
  void reconnect();

 private:
  static constexpr std::size_t kTestBlockingThreads = 2;

  TempDir dir_;
  util::Runtime rt_;
  std::shared_ptr<core::ModuleHost> host_;
  std::shared_ptr<core::ModuleContext> context_;
  std::optional<core::OutboundReceiver> outbound_;
  std::deque<core::WsMessage> held_;  // events read while looking for a reply
  std::shared_ptr<const core::ModuleRegistry> registry_;
};

}  // namespace velmora::testing

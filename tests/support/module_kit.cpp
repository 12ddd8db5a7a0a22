/*
 * Sets up a module host with its runtime and session context, and runs commands through the
 * dispatch while collecting what they send. Context and event sink feed one outbound channel, read
 * on the test's side. The command calls pick the reply out by its type and park other messages in
 * held_; later reads empty held_ before the channel, which keeps the order of arrival. The
 * registry is built lazily and outlives a reconnect, whereas the channel and the context are
 * replaced.
 */
#include "support/module_kit.hpp"

#include <gtest/gtest.h>

#include "gpu/backend.hpp"
#include "module/dispatch.hpp"
#include "modules/led/session.hpp"
#include "modules/manifest.hpp"

namespace velmora::testing {

// Counts the command before looking for a handler, so the count covers scripted and unscripted
// answers alike.
util::Task<core::ModuleResult> ScriptedModule::handle(
    std::string type, json::Value payload, std::shared_ptr<core::ModuleContext> context) const {
  ++handled;
  if (!handler) co_return json::OJson(type);
  auto handling = handler(std::move(type), std::move(payload), std::move(context));
  core::ModuleResult result = co_await std::move(handling);
  co_return result;
}

std::vector<util::TaskHandle<void>> ScriptedModule::start(
    std::shared_ptr<core::ModuleContext> context) const {
  if (!on_start) return {};
  return on_start(std::move(context));
}

util::Task<void> ScriptedModule::shutdown() const {
  if (on_shutdown) on_shutdown();
  co_return;
}

// The entry owns `make` and ignores the host it is given; a double that needs the host must get it
// through what `make` captures.
core::ModuleCatalogEntry catalog_entry(std::string_view name,
                                       std::function<std::unique_ptr<core::Module>()> make) {
  return {name, [make = std::move(make)](core::ModuleHost&) { return make(); }};
}

// The services are provided here, before registry() can build any module from the catalogue.
ModuleKit::ModuleKit(core::ModuleCatalog catalog, std::size_t max_blocking_threads)
    : rt_(2, max_blocking_threads),
      host_(std::make_shared<core::ModuleHost>(std::move(catalog))),
      context_(std::make_shared<core::ModuleContext>()) {
  host_->provide<core::ManifestSource>(core::node_manifest_source());
  // The lighting code sees a machine without GPU adapters and reports nowhere, so that no test
  // drives the I2C devices of the machine it runs on; a test that wants boards points the
  // hardware at a tree of its own before its first command.
  auto lighting = std::make_shared<led::LedShared>();
  lighting->hardware.paths = led::I2cPaths{
      dir_ / "sys/bus/i2c/devices", dir_ / "sys/bus/pci/devices", (dir_ / "dev/i2c-").string()};
  lighting->report = [](std::string_view, std::string_view, nlohmann::ordered_json) {
    return true;
  };
  host_->provide(std::move(lighting));
  // The sender is copied into the context and only then moved into the event sink at the end;
  // moving it earlier would leave the other without a channel.
  auto [tx, rx] = core::make_outbound_channel();
  outbound_.emplace(std::move(rx));
  context_->node_id = "n1";
  context_->outbound = tx;
  context_->gpu = gpu::GpuBackend::unavailable("NVML init failed: no library");
  context_->manifest_path = dir_ / "manifest.json";
  context_->runtime_dir = dir_ / "run";
  context_->docker_socket = dir_ / "no-docker.sock";
  context_->host = host_;
  host_->events().attach(std::move(tx));
}

// Detaches the sink first, so that host events stop going to the old channel, and drops parked
// messages so that none of the old session shows up in the new one. The registry stays: the same
// module objects serve the next session.
void ModuleKit::reconnect() {
  host_->events().detach();
  held_.clear();
  outbound_.reset();
  auto [tx, rx] = core::make_outbound_channel();
  outbound_.emplace(std::move(rx));
  // A copy, not a change in place, because modules may still hold the old context. Node id, GPU
  // layer, paths and host carry over; the channel, reconnect signal and start time are new.
  auto next = std::make_shared<core::ModuleContext>(*context_);
  next->outbound = tx;
  next->reconnect = std::make_shared<core::ReconnectSignal>();
  next->session_started_at = std::chrono::system_clock::now();
  context_ = std::move(next);
  host_->events().attach(std::move(tx));
}

// Closing the gates needs both the runtime and the host, so it happens in the body. The members go
// afterwards in reverse order of declaration: the registry first, the temporary directory last.
ModuleKit::~ModuleKit() {
  host_->events().detach();
  rt_.block_on(host_->close_gates(std::chrono::seconds(5)));
}

// A failed build fails the test and returns null without being remembered, so the next call tries
// again.
std::shared_ptr<const core::ModuleRegistry> ModuleKit::registry() {
  if (!registry_) {
    auto built = host_->build_registry();
    EXPECT_TRUE(built) << built.error();
    if (built) registry_ = std::move(*built);
  }
  return registry_;
}

namespace {

// Awaits the hooks one after another, so contributions arrive in registry order. `contributions`
// is a plain pointer to the caller's object, which must outlive the task; contribute() ensures
// this by blocking.
util::Task<void> contribute_all(std::shared_ptr<const core::ModuleRegistry> registry,
                                core::RegistrationContributions* contributions,
                                std::shared_ptr<core::ModuleContext> context) {
  for (const auto& module : registry->modules()) {
    auto contributing = module->contribute(*contributions, context);
    co_await std::move(contributing);
  }
}

}  // namespace

core::RegistrationContributions ModuleKit::contribute() {
  core::RegistrationContributions contributions;
  rt_.block_on(contribute_all(registry(), &contributions, context_));
  return contributions;
}

json::OJson ModuleKit::command(std::string type, json::Value payload, std::string request_id) {
  rt_.block_on(core::run_controller_command(std::move(type), std::move(request_id),
                                            std::move(payload), registry(), context_));
  std::optional<core::WsMessage> reply;
  // The command has already ended, so reading without waiting is enough. After drop_outbound()
  // there is no receiver; the loop then ends at once and the result is null.
  while (auto message = outbound_ ? outbound_->try_recv() : std::nullopt) {
    if (message->type != core::kCommandResponseType) {
      held_.push_back(std::move(*message));
      continue;
    }
    EXPECT_FALSE(reply) << "more than one reply";
    reply = std::move(*message);
  }
  if (!reply) return nullptr;
  EXPECT_FALSE(reply->request_id);
  EXPECT_GT(reply->timestamp, 0u);
  return reply->payload;
}

// Runs the command as a task of its own, because this thread must answer the questions the command
// is waiting on; blocking on it as command() does would leave them unanswered.
json::OJson ModuleKit::command_answering(std::string type, json::Value payload,
                                         const core::AnswerKind& kind, Answerer answer,
                                         std::string request_id) {
  util::TaskHandle<void> running =
      util::spawn(rt_.executor(),
                  core::run_controller_command(std::move(type), std::move(request_id),
                                               std::move(payload), registry(), context_),
                  "kit command");
  std::optional<core::WsMessage> reply;
  for (;;) {
    // Must be read before the channel. If the command was finished and the channel is then empty,
    // nothing of its output is left; in the reverse order, a reply sent between the two checks
    // would be missed.
    const bool finished = running.is_finished();
    std::optional<core::WsMessage> message = outbound_->try_recv();
    if (!message) {
      if (finished) break;
      // The short wait keeps the loop from spinning, yet lets it notice a command that ends
      // without sending anything more.
      auto received =
          rt_.block_on(util::with_timeout(std::chrono::milliseconds(20), outbound_->recv()));
      if (!received || !*received) continue;
      message = std::move(**received);
    }
    if (message->type == kind.request_type) {
      // An empty answer delivers nothing, and the loop goes on reading until the command ends by
      // itself.
      if (std::optional<json::OJson> answered = answer(message->payload)) {
        host_->requests().deliver(kind, json::from_ordered(*answered));
      }
    } else if (message->type == core::kCommandResponseType) {
      EXPECT_FALSE(reply) << "more than one reply";
      reply = std::move(*message);
    } else {
      held_.push_back(std::move(*message));
    }
  }
  if (!reply) return nullptr;
  return reply->payload;
}

// Text that does not parse fails the test, but the command still runs, with a default-constructed
// payload.
json::OJson ModuleKit::command_text(std::string type, std::string_view payload_json,
                                    std::string request_id) {
  auto payload = json::parse(payload_json);
  EXPECT_TRUE(payload) << payload_json;
  return command(std::move(type), payload ? std::move(*payload) : json::Value(),
                 std::move(request_id));
}

// Parked messages are older than those in the channel, so they come first; `limit` applies only to
// the channel.
std::optional<core::WsMessage> ModuleKit::next_message(std::chrono::milliseconds limit) {
  if (!held_.empty()) {
    core::WsMessage first = std::move(held_.front());
    held_.pop_front();
    return first;
  }
  auto received = rt_.block_on(util::with_timeout(limit, outbound_->recv()));
  if (!received || !*received) return std::nullopt;
  return std::move(**received);
}

std::vector<core::WsMessage> ModuleKit::sent() {
  std::vector<core::WsMessage> out(std::make_move_iterator(held_.begin()),
                                   std::make_move_iterator(held_.end()));
  held_.clear();
  while (auto message = outbound_->try_recv()) out.push_back(std::move(*message));
  return out;
}

}  // namespace velmora::testing

/*
 * Supplies the shared behaviour behind the module interface: error texts, the wait for a
 * reconnect, the fallback GPU backend, the queueing of terminal messages and the defaults a module
 * inherits when it overrides nothing. A terminal message that cannot be queued raises the
 * context's reconnect signal, which completes ReconnectSignal::wait().
 */
#include "module.hpp"

#include "util/log.hpp"

namespace velmora::core {

namespace {

constexpr std::string_view kLogTarget = "gpu_velmora_worker::module";

}  // namespace

std::string ModuleError::to_string() const {
  switch (kind_) {
    case Kind::Unavailable:
      return "capability unavailable: " + message_;
    case Kind::BadPayload:
      return "bad payload: " + message_;
    case Kind::Failed:
    case Kind::Other:
      break;
  }
  return message_;
}

util::Task<void> ReconnectSignal::wait() const {
  // raise() sets this flag before it sets the watch, so a wait that finds the flag up can finish
  // without the watch.
  if (raised_.load()) co_return;
  co_await changed_.changed(0);
}

std::shared_ptr<gpu::GpuBackend> gpu_backend_of(const ModuleContext& context) {
  if (context.gpu) return context.gpu;
  // Built on first use, which C++ makes thread-safe, and then shared by every context without a
  // backend.
  static const std::shared_ptr<gpu::GpuBackend> kNone =
      gpu::GpuBackend::unavailable("no GPU backend");
  return kNone;
}

util::Task<bool> queue_terminal_event(std::shared_ptr<const ModuleContext> context,
                                      WsMessage message) {
  // Copied before the message is moved into the send, since the warning below still needs it.
  std::string type = message.type;
  OutboundSender outbound = context->outbound;
  auto send =
      send_terminal_event(std::move(outbound), std::move(message), context->terminal_send_timeout);
  auto queued = co_await std::move(send);
  if (queued) co_return true;
  log::warn(kLogTarget, "terminal worker event could not be queued — reconnecting",
            {{"event", type}});
  context->reconnect->raise();
  co_return false;
}

std::vector<util::TaskHandle<void>> Module::start(std::shared_ptr<ModuleContext> context) const {
  context.reset();
  return {};
}

util::Task<void> Module::shutdown() const { co_return; }

std::optional<json::OJson> Module::extra_status(const ModuleContext&) const { return std::nullopt; }

util::Task<void> Module::contribute(RegistrationContributions&,
                                    std::shared_ptr<ModuleContext>) const {
  co_return;
}

}  // namespace velmora::core

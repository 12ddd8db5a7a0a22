/*
 * Reads the hand-over variables from the environment and keeps three process-wide atomic flags,
 * tied to one versioned notification that wakes waiters. A setter stores its flag first and
 * notifies second, while a waiter takes the version first and tests its flag second. A change that
 * falls between the waiter's two reads therefore makes the wait return at once instead of being
 * lost.
 */
#include "handover.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <string_view>

#include "config.hpp"
#include "util/text.hpp"

namespace velmora::update {

namespace {

// A whole unsigned 32-bit decimal; a leading "+" is accepted, nothing else around the digits.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // One sign at most is stripped above, so a bare "+" is refused here as empty and "++5" as a
  // non-digit.
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Digits alone can still be out of range: "4294967296" is one past the largest 32-bit value and
  // gives nullopt.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

std::optional<HandoverEnv> read_handover_env() {
  auto generation = core::env_string("VLMR_HANDOVER_GENERATION");
  auto token = core::env_string("VLMR_HANDOVER_TOKEN");
  auto port_text = core::env_string("VLMR_HANDOVER_GATEWAY_PORT");
  auto pid_text = core::env_string("VLMR_HANDOVER_OLD_PID");
  if (!generation || !token || !port_text || !pid_text) return std::nullopt;
  const std::string_view trimmed_generation = util::trim_unicode(*generation);
  const std::string_view trimmed_token = util::trim_unicode(*token);
  if (trimmed_generation.empty() || trimmed_token.empty()) return std::nullopt;
  auto port = core::parse_port(*port_text);
  if (!port || *port == 0) return std::nullopt;
  auto pid = parse_u32(*pid_text);
  // Pid 0 stands for no process in process_is_same, so it could never match a live old worker.
  if (!pid || *pid == 0) return std::nullopt;
  return HandoverEnv{std::string(trimmed_generation), std::string(trimmed_token), *port, *pid};
}

std::filesystem::path runtime_dir() {
  return core::env_string("VLMR_RUNTIME_DIR").value_or("/run/gpu-velmora");
}

namespace {

std::atomic<bool> g_handover_active{false};
std::atomic<bool> g_gateway_yield_requested{false};
std::atomic<bool> g_replacement_abort_requested{false};

}  // namespace

bool handover_active() { return g_handover_active.load(std::memory_order_acquire); }

void set_handover_active(bool value) {
  g_handover_active.store(value, std::memory_order_release);
  notify_handover_change();
}

bool gateway_yield_requested() { return g_gateway_yield_requested.load(std::memory_order_acquire); }

void set_gateway_yield_requested(bool value) {
  g_gateway_yield_requested.store(value, std::memory_order_release);
  notify_handover_change();
}

bool replacement_abort_requested() {
  return g_replacement_abort_requested.load(std::memory_order_acquire);
}

void set_replacement_abort_requested() {
  g_replacement_abort_requested.store(true, std::memory_order_release);
  notify_handover_change();
}

util::Watch<std::uint64_t>& handover_notification() {
  // Never destroyed: runtime threads may still wait on it while statics are torn down.
  static auto* notification = new util::Watch<std::uint64_t>(0);
  return *notification;
}

void notify_handover_change() {
  auto& notification = handover_notification();
  // The waiter below goes by version(), not by the stored number, which only has to be set again
  // to wake it.
  notification.set(notification.version() + 1);
}

void request_gateway_yield() {
  // Outside a hand-over a request must leave no trace, or the yield flag would stay set with
  // nobody due to clear it.
  if (!handover_active()) return;
  set_gateway_yield_requested(true);
}

util::Task<void> wait_gateway_yield() {
  auto& notification = handover_notification();
  for (;;) {
    const std::uint64_t seen = notification.version();
    if (!handover_active()) co_return;
    // A wake may come from one of the other flags or from storing the same value again, so the
    // loop tests handover_active anew.
    co_await notification.changed(seen);
  }
}

}  // namespace velmora::update

// Hand-over between an old worker process and its replacement: the
// environment a replacement is started with, the runtime directory that
// holds the hand-over files, and the process-wide flags through which the
// health endpoint and the controller connection give their ports up and take
// them back.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "util/sync.hpp"
#include "util/task.hpp"

namespace velmora::update {

// The variables an old worker hands to its replacement.
struct HandoverEnv {
  std::string generation;
  std::string token;
  std::uint16_t gateway_port = 0;
  std::uint32_t old_pid = 0;

  bool operator==(const HandoverEnv&) const = default;
};

// Present only when VLMR_HANDOVER_GENERATION and VLMR_HANDOVER_TOKEN (both
// trimmed of Unicode white space, then non-empty), VLMR_HANDOVER_GATEWAY_PORT
// (non-zero port) and VLMR_HANDOVER_OLD_PID (non-zero 32-bit process id; both
// untrimmed decimals, a leading "+" accepted) are all set and valid: this
// process was started as a hand-over replacement. Reads the environment anew
// on every call; logs nothing.
std::optional<HandoverEnv> read_handover_env();

// VLMR_RUNTIME_DIR, else "/run/gpu-velmora".
std::filesystem::path runtime_dir();

// Process-wide hand-over flags. Reads and writes are atomic (release/acquire)
// and callable from any thread. Every setter wakes handover_notification()
// after the store, so a waiter never misses a change (see below). The
// consumed flag lives in core::handover_env_consumed(); whoever sets it calls
// notify_handover_change().
//
// handover_active: this process has prepared a hand-over record; cleared when
// the hand-over is abandoned or resumed (together with gateway_yield_requested).
bool handover_active();
void set_handover_active(bool value);
// The health endpoint and the connection loop give their ports up while set.
bool gateway_yield_requested();
void set_gateway_yield_requested(bool value);
// Set in a replacement by the abort command; never cleared.
bool replacement_abort_requested();
void set_replacement_abort_requested();

// Bumped on every change of the flags above. Race-free wait for a flag:
//   auto seen = handover_notification().version();
//   if (!condition()) co_await handover_notification().changed(seen);
// and re-check the condition after waking. Lives for the whole process.
util::Watch<std::uint64_t>& handover_notification();
void notify_handover_change();

// When handover_active is set: sets gateway_yield_requested and wakes the
// waiters; otherwise does nothing.
void request_gateway_yield();

// Completes as soon as handover_active reads false (at once when it already
// does). Await it from a runtime task; cancellable.
util::Task<void> wait_gateway_yield();

}  // namespace velmora::update

// The old generation's side of a hand-over: once the self-update preparation has swapped the
// executable, written the "prepared" record and started the replacement, this driver keeps the
// old data gateway serving until the controller authorizes the drain, drains it to zero inference
// streams, commits, makes the replacement systemd's main process and ends the process with status
// 0. An operator abort before the commit puts the old executable back and resumes this generation;
// any other failure abandons the hand-over the same way and also stops the replacement, which
// would otherwise take the node over later with the build that was just rolled back.
//
// Also here: the clean-up task of a finalised operator abort, which waits for the aborted
// replacement to go and then removes the record.
//
// Every wait of the driver also watches the replacement child: whichever comes first decides.
// The record is read on the blocking pool; changes take the record's file lock. Run the tasks on
// the runtime; they are cancellable.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/relay.hpp"
#include "handover/store.hpp"
#include "module/outbound.hpp"
#include "util/child.hpp"
#include "util/task.hpp"

namespace velmora::update {

// Sent by a replacement when it has taken the node over, and by the abort clean-up.
inline constexpr std::string_view kHandoverCompleteEvent = "worker:handover_complete";

// Periods and polls; the defaults are the product's.
struct HandoverTimings {
  // Phase 1: one period of waiting for the drain authorization, and the record poll.
  std::chrono::milliseconds authorization_period{300'000};
  std::chrono::milliseconds authorization_poll{250};
  // Phase 2: the abort watcher's period and record poll, and the stream count poll.
  std::chrono::milliseconds abort_watch_period{300'000};
  std::chrono::milliseconds abort_watch_poll{250};
  std::chrono::milliseconds drain_poll{100};
  // Phase 4: the pause between main-process hand-off attempts.
  std::chrono::milliseconds handoff_retry{1'000};
  // The abort clean-up's wait for the aborted replacement to exit, and its poll.
  std::chrono::milliseconds cleanup_wait{300'000};
  std::chrono::milliseconds cleanup_poll{250};
  // After a failed hand-over: how long a live replacement has after SIGTERM before SIGKILL.
  std::chrono::milliseconds replacement_stop_grace{10'000};
};

// What the old generation knows of its hand-over (fields in the order of the driver context).
struct HandoverDriverContext {
  std::filesystem::path record_path;  // "worker-handover.json"
  std::string generation;             // from the prepared record
  std::string token;
  util::ChildProcess replacement{-1};     // the replacement child; its pid is replacement.pid()
  std::filesystem::path executable_path;  // the install path, for the rollback
  std::filesystem::path marker_path;      // the update marker
  std::optional<std::uint64_t> last_reported_streams;  // the count last written to the record

  OldGenerationHandover old_generation() const { return {record_path, generation, token}; }
};

// What the driver takes from the process; the defaults are the product's.
struct HandoverDriverSettings {
  HandoverTimings timings;
  // The data gateway's admission state (gateway::gateway_drain_state of the host).
  std::shared_ptr<gateway::GatewayDrainState> drain;
  // Empty: transfer_systemd_main_pid with the product's settings. Blocks; run on the pool.
  std::function<HandoverResult<void>(std::uint32_t pid)> transfer_main_pid;
  // Ends the process after the hand-off. Empty: std::exit.
  std::function<void(int status)> exit_process;
};

// How the driver ended, for the caller that started it (the process normally ends instead).
enum class HandoverDriverEnd : std::uint8_t {
  kHandedOff,  // committed and handed off; exit_process(0) was called (and returned, in tests)
  kResumed,    // an operator abort: the old generation runs on, record "old_resumed"
  kAbandoned,  // a failure: backup restored, marker rolled back, record removed, child stopped
};

// Runs the four phases (authorization, drain, commit, main-process hand-off) and the recoveries.
// The replacement child is reaped on every road that ends the driver.
util::Task<HandoverDriverEnd> drive_handover_old_generation(HandoverDriverContext context,
                                                            HandoverDriverSettings settings);

// OperatorAborted: resume_after_operator_abort; anything else: recover_failed_handover with the
// error's text.
HandoverDriverEnd recover_after_handover_error(HandoverDriverContext& context,
                                               const HandoverError& error,
                                               const HandoverDriverSettings& settings);
// Stops and reaps a replacement that still runs, restores ".bak", marks the update "rolled_back"
// with `reason` and removes the record (clearing the prepared and yield flags). When the record
// has meanwhile become another generation's, the executable, marker, record and flags are that
// hand-over's and are left alone. Blocks.
void recover_failed_handover(HandoverDriverContext& context, const std::string& reason,
                             const HandoverDriverSettings& settings);
// Restores ".bak", marks the update "rolled_back" ("worker handover was aborted by the
// operator"), records "old_resumed" and then clears the prepared and yield flags (left set when
// the record cannot be written); nothing when the record has become another generation's. The
// replacement ends itself once the abort is finalised. Blocks.
void resume_after_operator_abort(HandoverDriverContext& context);

// Admission closed / reopened, and the number of open inference streams.
void begin_gateway_drain(gateway::GatewayDrainState& drain);
void end_gateway_drain(gateway::GatewayDrainState& drain);
std::uint64_t local_active_streams(const gateway::GatewayDrainState& drain);

// The aborted replacement this clean-up waits for; no pid: not waited for.
struct AbortedReplacement {
  std::optional<std::uint32_t> pid;
  std::optional<std::uint64_t> start_ticks;
};

// Offers an event to the controller without waiting; false when it was not queued.
using EventSender = std::function<bool(core::WsMessage)>;

// The abort clean-up of "cmd:handover_abort_finalize": waits (cleanup_wait, cleanup_poll) for the
// replacement to exit, then under the record lock moves this generation's record to "aborted" and
// removes it, and sends "worker:handover_complete" {"nodeId", "generation", "aborted": true,
// "systemdBarrierFailures": `barrier_failures`} through `send` (the host's event sink: the
// clean-up outlives the session that finalised the abort). A failure is logged ("could not clean
// the finalized worker handover abort") and returned.
util::Task<HandoverResult<void>> run_handover_task(std::filesystem::path record_dir,
                                                   std::string generation,
                                                   AbortedReplacement replacement,
                                                   std::uint64_t barrier_failures,
                                                   std::string node_id, EventSender send,
                                                   HandoverTimings timings = {});

}  // namespace velmora::update

// The controller's side of a running hand-over: "cmd:handover_status" (either generation),
// "cmd:handover_drain" and "cmd:handover_abort" (answered by the replacement),
// "cmd:handover_abort_finalize" (answered by the old generation), and the replacement's report
// task that tells the controller about failed systemd hand-offs and the completed take-over.
//
// The commands change nothing but the hand-over record (and, for an abort, the process-wide
// abort-requested flag); a refused command leaves the record as it was. Record reads and changes
// and the systemd check block, so they run on the blocking pool. The record's directory is the
// settings' state directory, else the session's runtime directory.
//
// Errors: a missing or non-string "generation" is the bad-payload kind ("handover command requires
// generation"); record errors (HandoverError::is_record_error) are failures with code 10; every
// other hand-over error is a plain failure with its text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module.hpp"
#include "modules/selfupdate/handover_driver.hpp"
#include "modules/selfupdate/prepare.hpp"
#include "util/binder.hpp"
#include "util/task.hpp"

namespace velmora::update {

// The failure code of a hand-over record that cannot be read, parsed or trusted.
inline constexpr std::int64_t kHandoverRecordErrorCode = 10;

inline constexpr std::string_view kHandoverMetricEvent = "worker:handover_metric";

// The payload of the drain, abort and finalize commands. A "generation" that is not a string
// counts as absent; every other member is ignored.
struct HandoverCommandRequest {
  std::optional<std::string> generation;
};

// The hand-over error as the controller sees it.
core::ModuleError handover_module_error(const HandoverError& error);

// The abort finalised last in this process: its generation and the replacement taken from the
// record at that moment, plus the clean-up started for it. One per process (a host service);
// thread-safe.
class AbortFinalizationSlot {
 public:
  // The replacement of `generation` when the slot holds that generation.
  std::optional<AbortedReplacement> replacement_of(std::string_view generation) const;
  // Holds `generation` from now on, forgetting the previous one and its clean-up handle.
  void store(std::string generation, AbortedReplacement replacement);
  // Calls `start` unless the clean-up it last started for `generation` still runs, and keeps the
  // handle it returns. A repeated finalisation so does not report the same abort twice.
  void start_cleanup_once(std::string_view generation,
                          const std::function<std::optional<util::TaskHandle<void>>()>& start);

 private:
  mutable std::mutex mu_;
  std::optional<std::string> generation_;  // guarded by mu_
  AbortedReplacement replacement_;         // guarded by mu_
  util::TaskHandle<void> cleanup_;         // guarded by mu_; empty counts as finished
};

// {"handover": summary or null, "systemdHandover": {"required", "ready", "detail"},
// "localActiveStreams", "ownsKernelLock"}.
util::Task<core::ModuleResult> handover_status(std::shared_ptr<core::ModuleContext> context,
                                               SelfUpdateSettings settings);

// Replacement only: records "drain_authorized" and answers {"ok": true, "generation"}.
util::Task<core::ModuleResult> handover_drain(HandoverCommandRequest request,
                                              std::shared_ptr<core::ModuleContext> context,
                                              SelfUpdateSettings settings);

// Replacement only, before its take-over: records "abort_requested", sets the abort-requested
// flag and answers {"ok": true, "generation", "oldResuming": true}.
util::Task<core::ModuleResult> handover_abort(HandoverCommandRequest request,
                                              std::shared_ptr<core::ModuleContext> context,
                                              SelfUpdateSettings settings);

// Old generation only: moves its own record to "abort_finalized" (token emptied, no expiry, claim
// file removed) once per generation, then starts the abort clean-up, and answers {"ok": true,
// "generation"}. Both are the node's work (the host's node gate): a session that ends drops the
// answer only, and the clean-up reports through the host's event sink. A repeated finalisation
// of the generation does not touch the record again.
util::Task<core::ModuleResult> handover_abort_finalize(HandoverCommandRequest request,
                                                       std::shared_ptr<core::ModuleContext> context,
                                                       SelfUpdateSettings settings);

// The replacement's report task of one session: every `settings.handover_report_period`, and
// whenever a hand-over flag changes, reads the record; each rise of "systemdBarrierFailures"
// sends "worker:handover_metric", and once the hand-over variables are consumed
// "worker:handover_complete" is sent and the task ends. Both events are offered without waiting.
// None when this process is no replacement or has already taken over. Call on a runtime.
std::optional<util::TaskHandle<void>> start_handover_report(
    std::shared_ptr<core::ModuleContext> context, const SelfUpdateSettings& settings);

}  // namespace velmora::update

template <>
struct velmora::json::Record<velmora::update::HandoverCommandRequest> {
  static std::expected<velmora::update::HandoverCommandRequest, BindError> bind(
      const Value& payload);
};

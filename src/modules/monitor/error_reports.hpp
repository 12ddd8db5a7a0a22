// The error report: every 30 s it drains the diagnostics ring and sends one
// "worker:error_report" per diagnostic, the first carrying the count of lost diagnostics.
// Nothing is lost to a full channel: unsent entries and the dropped count they carried go back
// to the ring for the next tick or the next connection. One per controller connection; ticks must
// not overlap. Never blocks: the ring is only tried and the channel only offered to.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "diagnostics.hpp"
#include "module/outbound.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::monitor {

inline constexpr std::chrono::seconds kErrorReportPeriod{30};
// The most occurrences and dropped diagnostics one report states; the excess of occurrences
// becomes dropped, the excess of dropped waits for a later drain.
inline constexpr std::uint32_t kErrorReportCountCap = 1000000;

// "nodeId", "tag", "name", "message", "frames", "context" (only when present), "occurrences",
// "dropped".
json::OJson error_report_payload(const std::string& node_id, const core::DiagnosticEntry& entry,
                                 std::uint32_t dropped);

// One drain of `ring` onto `outbound`. Does nothing when the channel is closed or the ring is
// empty or busy.
void send_error_reports(core::DiagnosticsRing& ring, const core::OutboundSender& outbound,
                        const std::string& node_id);

// The task body over the process-wide ring: a drain at once, then one per `period`.
util::Task<void> run_error_report(std::string node_id, core::OutboundSender outbound,
                                  std::chrono::steady_clock::duration period = kErrorReportPeriod,
                                  core::DiagnosticsRing* ring = &core::diagnostics_ring());

}  // namespace velmora::monitor

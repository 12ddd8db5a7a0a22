/*
 * Fills in a hand-over record that describes the running test process, with fixed identifiers and
 * ports and times read from the clock.
 */
#include "support/handover_record.hpp"

#include <unistd.h>

#include <cstdint>
#include <string>

#include "util/proc.hpp"

namespace velmora::testing {

update::HandoverRecord own_handover_record(update::HandoverState state) {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  update::HandoverRecord r;
  r.generation = "00112233445566778899aabbccddeeff";
  r.token = std::string(64, 'c');
  r.expected_artifact_sha256 = std::string(64, 'd');
  r.old_pid = pid;
  // Becomes 0 when the start ticks cannot be read.
  r.old_start_ticks = util::process_start_ticks(pid).value_or(0);
  r.gateway_port = 8302;
  r.old_gateway_port = 8300;
  r.created_at_ms = update::unix_now_ms();
  // Counted from the stored creation time, so the window has its exact length.
  r.expires_at_ms = r.created_at_ms + update::kHandoverClaimWindowMs;
  r.state = state;
  return r;
}

}  // namespace velmora::testing

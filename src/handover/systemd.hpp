// The service manager's side of a hand-over: making a process the main process of the worker's
// systemd unit.
//
// This build does not speak the notification protocol yet: outside systemd the hand-off is not
// needed and succeeds; under systemd it reports that it is unavailable, and callers carry on as
// they do for any failed hand-off (the replacement logs it; the old generation keeps both
// processes running).
#pragma once

#include <cstdint>
#include <expected>

#include "handover/store.hpp"

namespace velmora::update {

// Makes `pid` the unit's main process. Success without doing anything when neither
// NOTIFY_SOCKET nor INVOCATION_ID is set (not a systemd service). Otherwise a Systemd error:
// "systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all",
// "NOTIFY_SOCKET is not valid UTF-8", or "systemd MainPID hand-off is not available in this
// build". Reads the environment only; any thread.
std::expected<void, HandoverError> transfer_systemd_main_pid(std::uint32_t pid);

}  // namespace velmora::update

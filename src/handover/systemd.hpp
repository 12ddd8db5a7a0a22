// The service manager's side of a hand-over: making a process the main process of the worker's
// systemd unit, acknowledged through a notification barrier.
//
// systemd tracks one main process per unit and stops the service when it exits. During a
// hand-over the replacement is a child of the old process, so before the old process ends
// systemd must accept the replacement as the main process ("MAINPID=") and confirm it: the
// "BARRIER=1" datagram carries a pipe's write end, and systemd closes its copy only after it has
// processed every earlier message. A unit can accept "MAINPID=" from a process other than its
// main one only with NotifyAccess=all, which the readiness check verifies before a hand-over
// starts.
//
// Every call reads NOTIFY_SOCKET and INVOCATION_ID from the environment as they are now and opens
// and closes its own socket; nothing is kept between calls. Thread-safe. Everything here blocks:
// the readiness check waits for `systemctl`, the transfer for systemd's acknowledgement (at most
// the settings' wait, 5 s in the product). Run them on the blocking pool (util::spawn_blocking) or
// from code that may block, never on a runtime thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "handover/store.hpp"
#include "util/fs.hpp"

namespace velmora::update {

// What the machine provides; the defaults are the product's, tests replace them.
struct SystemdSettings {
  // Names this process's cgroups; the worker's unit is found there.
  std::filesystem::path cgroup_file = "/proc/self/cgroup";
  // Looked up on PATH when it holds no "/".
  std::string systemctl = "systemctl";
  // How long the transfer waits for systemd to close the barrier pipe. Failures say "5s"
  // whatever this is: the text is the product's.
  std::chrono::milliseconds acknowledgement_wait{5000};
};

// Whether an acknowledged MainPID transfer can be done now, with the one-sentence reason.
struct SystemdReadiness {
  std::string detail;
  // The worker runs as a systemd service (INVOCATION_ID is set).
  bool required = false;
  // A transfer can be done, or none is needed.
  bool ready = false;

  bool operator==(const SystemdReadiness&) const = default;
};

// Checks, in order: a systemd service at all; NOTIFY_SOCKET set, not empty and UTF-8; the unit
// named by the cgroup file; its NotifyAccess ("systemctl show --property=NotifyAccess --value
// UNIT") being "all"; the notification socket accepting a connection. Never fails: a check that
// does not pass is the answer, with `detail` telling the operator what to change.
SystemdReadiness check_main_pid_transfer(const SystemdSettings& settings = {});

// Systemd error with the readiness detail when check_main_pid_transfer is not ready.
HandoverResult<void> require_main_pid_transfer(const SystemdSettings& settings = {});

// Makes `pid` the unit's main process and waits for systemd to acknowledge it. Success without
// doing anything when neither NOTIFY_SOCKET nor INVOCATION_ID is set (not a systemd service).
// Errors: Systemd "systemd did not expose NOTIFY_SOCKET; reinstall the unit with
// NotifyAccess=all", "NOTIFY_SOCKET is not valid UTF-8", "systemd did not acknowledge the MainPID
// notification within 5s", "systemd barrier pipe returned unexpected data"; SystemdIo for a step
// that failed (connect_notify_socket's, "send systemd MainPID notification", "create systemd
// barrier pipe", "send systemd notification barrier", "wait for systemd notification barrier",
// "read systemd notification barrier").
HandoverResult<void> transfer_systemd_main_pid(std::uint32_t pid,
                                               const SystemdSettings& settings = {});

// util::connect_notify_socket with its failure as a SystemdIo error.
HandoverResult<util::UniqueFd> connect_notify_socket(std::string_view address);

}  // namespace velmora::update

// The connection loop: the one task that keeps the worker linked to its controller. Each pass
// reloads the identity, picks a controller URL (a leader redirect first, then the configured
// addresses in turn, the identity's controller, LAN discovery), runs one session and waits before
// the next one, with a back-off that grows while passes fail. It hands the ends it cannot cure by
// waiting to the recovery steps (connection/recovery.hpp) and to the protocol self-heal
// (connection/self_heal.hpp), and carries the hand-over duties that fall to the controller
// connection: the replacement's start, the gateway yield and the replacement abort.
//
// run_controller_link runs on the runtime (util::spawn or Runtime::block_on); file work goes to the
// blocking pool. The pure helpers are callable from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>

#include "connection/handling.hpp"
#include "connection/self_heal.hpp"
#include "connection/session.hpp"
#include "discovery.hpp"
#include "enroll.hpp"
#include "error.hpp"
#include "gateway/relay.hpp"
#include "modules/selfupdate/marker.hpp"
#include "util/task.hpp"
#include "worker_context.hpp"

namespace velmora::link {

// Whole seconds to wait before the next pass after `outcome`: Ended 1, Rejected 30, Refused 30,
// Redirect 1, ProtocolMismatch 900.
std::chrono::seconds reconnect_delay_secs(const SessionOutcome& outcome);

// controller_ws_url, which the loop shares with the controller message handling, is declared in
// connection/handling.hpp.

// The next back-off delay after sleeping `delay`: twice the delay plus the jitter, at most 30 s.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds delay,
                                       std::chrono::milliseconds jitter);

// The jitter taken from a wall clock reading: |millis mod 1000| milliseconds.
std::chrono::milliseconds backoff_jitter(std::int64_t now_millis);

using SessionRunner =
    std::function<util::Task<std::expected<SessionOutcome, core::WorkerError>>(SessionParams)>;

// Everything the loop waits on or calls out to. The defaults are production's; tests replace the
// session, the sleeps and the clock so no real 30 s or 900 s wait happens.
struct LinkParams {
  SessionRunner session = run_controller_session;
  // Every wait of the loop goes through this, with the nominal duration.
  std::function<util::Task<void>(std::chrono::steady_clock::duration)> sleep = util::sleep_for;
  // Wall-clock milliseconds since the Unix epoch: the back-off jitter source.
  std::function<std::int64_t()> now_millis;
  // Spawns the certificate-renewal watchdog for the identity directory (once, at start). Empty:
  // none is started (only default_link_params() sets it).
  std::function<void(std::filesystem::path)> start_renewal;
  // Makes the model-transfer listener's task. The loop spawns it once at start, aborts it before
  // it waits out a hand-over yield (so the replacement can take the port) and spawns a new one
  // after. Empty: no listener (only the run body's parameters set it).
  std::function<util::Task<void>()> model_transfer_listener;
  // Makes the data gateway's task; the loop spawns it once at start and aborts it only when the
  // loop ends. Empty: no data gateway.
  std::function<util::Task<void>()> data_gateway;
  // A replacement's readiness wait: true once the data gateway has bound its port, false when
  // `limit` passed first. Empty: no gateway can bind, so the wait is `sleep` of the whole limit.
  std::function<util::Task<bool>(std::chrono::steady_clock::duration limit)> wait_gateway_bound;
  // What an aborted replacement drains before it exits. Null: nothing can be in flight.
  std::shared_ptr<gateway::GatewayDrainState> gateway_drain;
  // The protocol self-heal's preparation. Empty: update::prepare_link_self_update.
  SelfUpdatePreparer self_update;
  // Ends the process (the finalised replacement abort). Production: std::exit.
  std::function<void(int)> exit_process;

  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds keepalive{10'000};
  std::chrono::steady_clock::duration broadcast_discovery_window = std::chrono::seconds(10);
  std::chrono::steady_clock::duration directed_discovery_window = std::chrono::seconds(5);
  DiscoveryOptions discovery;
  // Where and how re-enrollment writes; identity_dir is replaced by the loop's own directory.
  EnrollOptions enroll = default_enroll_options();
  std::filesystem::path update_marker_path = std::filesystem::path(update::kUpdateMarkerPath);
  std::filesystem::path runtime_dir;  // empty: update::runtime_dir()
  // The replacement-abort wait: how often the record is read and for how long at most.
  std::chrono::steady_clock::duration abort_poll = std::chrono::milliseconds(250);
  std::chrono::steady_clock::duration abort_deadline = std::chrono::seconds(120);
};

// The parameters of production: the real session, timer sleeps, the system clock, the renewal
// watchdog and std::exit.
LinkParams default_link_params();

// The production data gateway of `worker` (its module host and manifest) reading its credentials
// from `identity_dir`, woken by gateway_credentials_changed(). Empty when the worker has no module
// host.
std::function<util::Task<void>()> data_gateway_of(std::shared_ptr<const core::WorkerContext> worker,
                                                  std::filesystem::path identity_dir);

// The production model-transfer listener of `worker` (its module host and manifest) reading its
// credentials from `identity_dir`, woken by model_transfer_credentials_changed(). Empty when the
// worker has no module host.
std::function<util::Task<void>()> model_transfer_listener_of(
    std::shared_ptr<const core::WorkerContext> worker, std::filesystem::path identity_dir);

// Runs until cancelled, until the process exits from inside it, or until it returns an error: the
// identity cannot be loaded (load_identity's error), a replacement cannot start (Config), or an
// aborted replacement cannot finish (Config "replacement cannot finish the handover abort: ...").
// After an explicit-token rejection of LAN re-enrollment it stays pending for good. The first form
// runs with default_link_params(), the worker's data gateway and model-transfer listener; the
// listener and the gateway it spawned are aborted when the loop ends.
util::Task<std::expected<void, core::WorkerError>> run_controller_link(
    std::shared_ptr<const core::WorkerContext> worker, std::filesystem::path identity_dir);
util::Task<std::expected<void, core::WorkerError>> run_controller_link(
    std::shared_ptr<const core::WorkerContext> worker, std::filesystem::path identity_dir,
    LinkParams params);

}  // namespace velmora::link

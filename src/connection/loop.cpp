/*
 * Keeps the worker connected to a controller. Each pass loads the identity, chooses a URL, runs
 * one session and turns its result into an immediate retry, a back-off sleep, a recovery attempt
 * or the end of the loop. The delay, the URL index and a pending redirect carry over between
 * passes. A process started as a handover replacement must first see its gateway bound and advance
 * the handover record, and it then races each session against an abort of the handover. The
 * functions at the end wire the production hooks into LinkParams, while Link fills in the few
 * hooks it cannot run without.
 */
#include "connection/loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "config.hpp"
#include "connection/recovery.hpp"
#include "gateway/serve/data_gateway.hpp"
#include "gateway/serve/model_transfer.hpp"
#include "handover.hpp"
#include "handover/store.hpp"
#include "health.hpp"
#include "identity.hpp"
#include "modules/selfupdate/prepare.hpp"
#include "renewal.hpp"
#include "util/exit.hpp"
#include "util/log.hpp"
#include "util/sd_notify.hpp"

namespace velmora::link {

namespace {

using namespace std::chrono_literals;
using core::WorkerError;
using LinkResult = std::expected<void, WorkerError>;

constexpr std::string_view kTarget = "gpu_velmora_worker::connection";
constexpr std::chrono::milliseconds kMaxBackoff = 30s;
constexpr std::chrono::milliseconds kRedirectPause = 250ms;
constexpr std::chrono::seconds kReplacementReadyDeadline = 30s;

std::int64_t system_now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What a pass does after handling how the session ended.
enum class Next {
  kNow,    // the next pass starts at once
  kSleep,  // sleep the back-off delay first
};

// Owns what must survive from one session to the next, together with the handles of the two
// background tasks. The hook built by self_heal_params captures `this`, so a Link must stay in
// place until run() has finished; copying is disabled.
class Link {
 public:
  // `worker` must not be null, since its config is read in the initializer list. That read goes
  // through worker_, not the moved-from parameter, and works because worker_ is declared before
  // config_. A null config is allowed and replaced by a default one below.
  Link(std::shared_ptr<const core::WorkerContext> worker, std::filesystem::path identity_dir,
       LinkParams params)
      : worker_(std::move(worker)),
        config_(worker_->config),
        identity_dir_(std::move(identity_dir)),
        params_(std::move(params)) {
    // These hooks are called without a check later, so empty ones get a default here. The
    // listener, gateway, renewal, bound-port and drain hooks may stay empty; their users test them
    // first.
    if (!params_.session) params_.session = run_controller_session;
    if (!params_.sleep) params_.sleep = util::sleep_for;
    if (!params_.now_millis) params_.now_millis = system_now_millis;
    if (!params_.self_update) {
      // Captures the modules by value instead of `this`, so the hook does not depend on the Link
      // object.
      params_.self_update = [host = worker_->modules](json::OJson request,
                                                      std::filesystem::path dir) {
        return update::prepare_link_self_update(std::move(request), std::move(dir), host);
      };
    }
    if (!params_.exit_process)
      params_.exit_process = [](int status) { util::exit_process_now(status); };
    if (params_.runtime_dir.empty()) params_.runtime_dir = update::runtime_dir();
    // Overrides whatever the caller set, so that enrolment and load() work on the same identity
    // directory.
    params_.enroll.identity_dir = identity_dir_;
    if (!config_) config_ = std::make_shared<const core::WorkerConfig>();
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  // The listener and gateway tasks must not outlive the loop that owns their handles (nor the
  // runtime under them).
  ~Link() {
    listener_.abort();
    gateway_.abort();
  }

  util::Task<LinkResult> run();

 private:
  // The job gets its own copy of the path and runs on the blocking pool, which keeps file reads
  // off the session's executor.
  util::Task<std::expected<Identity, WorkerError>> load() {
    auto job = [dir = identity_dir_] { return load_identity(dir); };
    std::expected<Identity, WorkerError> loaded = co_await util::spawn_blocking(std::move(job));
    co_return loaded;
  }

  RecoveryParams recovery_params() const {
    return RecoveryParams{config_, worker_->gpu, params_.enroll, params_.directed_discovery_window,
                          params_.discovery};
  }

  SelfHealParams self_heal_params() {
    return SelfHealParams{params_.self_update, params_.update_marker_path, params_.runtime_dir,
                          params_.sleep, [this] { return yield_gateway(); }};
  }

  // Also called after every gateway yield, so the hook must be able to produce a fresh task each
  // time. Without a hook, listener_ stays empty.
  void start_listener() {
    if (params_.model_transfer_listener) {
      listener_ = util::spawn(params_.model_transfer_listener(), "model transfer listener");
    }
  }

  util::Task<void> yield_gateway();

  util::Task<LinkResult> start_as_replacement();
  util::Task<std::string> choose_url(Identity identity);
  util::Task<Next> handle_error(WorkerError error, Identity identity, std::string url);
  util::Task<Next> handle_outcome(SessionOutcome outcome, std::string url);
  util::Task<LinkResult> finish_replacement_abort();
  // In a replacement: completes once the abort was requested and the record has left the states
  // that wait for its finalisation.
  util::Task<void> abort_finalized_or_failed();
  util::Task<update::HandoverResult<void>> wait_abort_finalized(update::HandoverEnv env);
  util::Task<void> sleep_with_backoff();

  std::shared_ptr<const core::WorkerContext> worker_;
  std::shared_ptr<const core::WorkerConfig> config_;
  std::filesystem::path identity_dir_;
  LinkParams params_;

  // Length of the next back-off sleep. Outcomes may set it directly, even above kMaxBackoff; the
  // cap applies only when next_backoff computes the following value.
  std::chrono::milliseconds delay_ = 1s;
  // Only grows; choose_url reduces it modulo the number of configured URLs.
  std::size_t index_ = 0;
  // A leader URL for one pass only: choose_url takes it and clears it.
  std::optional<std::string> redirect_;
  util::TaskHandle<void> listener_;
  util::TaskHandle<void> gateway_;
};

// The two tasks are treated differently: the gateway is only asked to yield and keeps its task,
// while the listener is aborted, joined and later spawned anew. The listener comes back only after
// wait_gateway_yield completes, so that call decides how long the loop stands still here.
util::Task<void> Link::yield_gateway() {
  update::request_gateway_yield();
  // Joined, not only aborted: the port must be closed before the replacement is told it may go.
  listener_.abort();
  auto stopping = listener_.join();
  (void)co_await std::move(stopping);
  listener_ = {};
  co_await update::wait_gateway_yield();
  start_listener();
}

util::Task<LinkResult> Link::run() {
  std::expected<Identity, WorkerError> first = co_await load();
  // Checked before any background task is started, so a worker without a loadable identity fails
  // with nothing left running.
  if (!first) co_return std::unexpected(std::move(first.error()));

  if (params_.start_renewal) params_.start_renewal(identity_dir_);
  if (params_.data_gateway) gateway_ = util::spawn(params_.data_gateway(), "data gateway");
  start_listener();

  // Must follow the gateway's spawn above: a replacement waits here for that gateway's port and
  // would otherwise run into its deadline.
  LinkResult started = co_await start_as_replacement();
  if (!started) co_return started;

  delay_ = 1s;
  index_ = 0;
  redirect_.reset();

  for (;;) {
    // Read again on every pass because a recovery in the previous pass may have enrolled the
    // worker anew.
    std::expected<Identity, WorkerError> identity = co_await load();
    if (!identity) co_return std::unexpected(std::move(identity.error()));

    util::Task<std::string> choosing = choose_url(*identity);
    std::string url = co_await std::move(choosing);
    log::info(kTarget, "connecting", {{"url", url}});

    SessionParams session;
    session.ws_url = url;
    // A copy, since handle_error may still need the identity after the session has failed.
    session.identity = *identity;
    session.worker = worker_;
    session.connect_timeout = params_.connect_timeout;
    session.keepalive = params_.keepalive;
    session.identity_dir = identity_dir_;
    session.machine_id_file = params_.enroll.machine_id_file;
    session.runtime_dir = params_.runtime_dir;
    // The call's argument is a temporary of the std::function call: create the task first so no
    // such temporary lives across the suspension.
    util::Task<std::expected<SessionOutcome, WorkerError>> running =
        params_.session(std::move(session));
    // Stands only if the abort side wins the race below. That side completes only after an abort
    // was requested, which the check after the race tests before the result is looked at.
    std::expected<SessionOutcome, WorkerError> result =
        std::unexpected(WorkerError::config("session ended for the finalized handover abort"));
    if (update::read_handover_env()) {
      // An aborted replacement goes once the old generation has finalised the abort, whether or
      // not the controller ends its session: otherwise it would serve on, and the old generation's
      // clean-up would wait in vain for it to exit.
      auto racing = util::race(std::move(running), abort_finalized_or_failed());
      auto raced = co_await std::move(racing);
      // Index 0 is the session finishing first; with the other index there is no session result to
      // take.
      if (raced.index() == 0) result = std::move(std::get<0>(raced));
    } else {
      result = co_await std::move(running);
    }

    // Comes before the result is interpreted, so that an aborted replacement finishes its abort
    // instead of reconnecting, whatever way the session ended.
    if (update::replacement_abort_requested()) {
      LinkResult finished = co_await finish_replacement_abort();
      co_return finished;
    }
    // During a handover the session's result is dropped: the gateway yields, the delay returns to
    // 1 s and the next pass starts without a back-off sleep.
    if (update::handover_active()) {
      util::Task<void> yielding = yield_gateway();
      co_await std::move(yielding);
      delay_ = 1s;
      continue;
    }

    Next next = Next::kSleep;
    if (!result) {
      util::Task<Next> handling =
          handle_error(std::move(result.error()), std::move(*identity), url);
      next = co_await std::move(handling);
    } else {
      util::Task<Next> handling = handle_outcome(std::move(*result), url);
      next = co_await std::move(handling);
    }
    // Next::kNow skips both the sleep and the move to the next configured URL, so an immediate
    // retry keeps index_ as it is.
    if (next == Next::kSleep) co_await sleep_with_backoff();
  }
}

// Succeeds at once in a process that is not a replacement, or whose handover environment was
// already consumed. Otherwise an error from here ends run() before the first session.
util::Task<LinkResult> Link::start_as_replacement() {
  if (!update::read_handover_env() || core::handover_env_consumed().load()) co_return LinkResult{};
  // A replacement may only report itself ready once its data gateway has bound.
  bool bound = false;
  if (params_.wait_gateway_bound) {
    util::Task<bool> waiting = params_.wait_gateway_bound(kReplacementReadyDeadline);
    bound = co_await std::move(waiting);
  } else {
    // Without a hook nothing can report the port, so this waits the full deadline and then fails
    // like a gateway that did not bind.
    co_await params_.sleep(kReplacementReadyDeadline);
  }
  if (!bound) {
    co_return std::unexpected(
        WorkerError::config("replacement data gateway did not bind before the readiness deadline"));
  }
  auto advancing = [dir = params_.runtime_dir] {
    return update::advance_handover_as_replacement(update::HandoverState::ReplacementReady, dir);
  };
  update::HandoverResult<update::HandoverRecord> advanced =
      co_await util::spawn_blocking(std::move(advancing));
  if (!advanced) co_return std::unexpected(WorkerError::config(advanced.error().to_string()));
  co_return LinkResult{};
}

// Sources in order of precedence: a pending redirect, the configured list, the address stored with
// the identity, then broadcast discovery if enabled. A configured list hides everything after it,
// even when none of its controllers answers.
util::Task<std::string> Link::choose_url(Identity identity) {
  if (redirect_) {
    std::string url = std::move(*redirect_);
    // Moving the string out leaves the optional engaged, so without the reset the next pass would
    // take a moved-from URL as a redirect.
    redirect_.reset();
    co_return url;
  }
  const std::vector<std::string>& urls = config_->controller_urls;
  // With two URLs and index_ at 3, 3 % 2 picks the second one.
  if (!urls.empty()) co_return controller_ws_url(urls[index_ % urls.size()]);
  if (!identity.meta.controller_url.empty()) {
    co_return controller_ws_url(identity.meta.controller_url);
  }
  if (config_->discovery_enabled) {
    util::Task<std::vector<DiscoveredController>> discovering = broadcast_discovery(
        config_->cluster, config_->discovery_port, params_.broadcast_discovery_window,
        BroadcastMode::kFirstAnswer, params_.discovery);
    std::vector<DiscoveredController> found = co_await std::move(discovering);
    if (!found.empty()) co_return format_ws_url(found.front().host, found.front().mtls_port);
  }
  // Reached only when the stored address is empty. controller_ws_url returns a string even for
  // input that does not parse, so this function needs no error path.
  co_return controller_ws_url(identity.meta.controller_url);
}

// A dead trust anchor is the one error that triggers recovery. Re-enrolling leads straight to a
// new pass with the delay back at 1 s; a failed recovery waits 30 s.
util::Task<Next> Link::handle_error(WorkerError error, Identity identity, std::string url) {
  if (trust_anchor_dead(error)) {
    util::Task<bool> recovering = recover_dead_trust_anchor(std::move(error), std::move(identity),
                                                            std::move(url), recovery_params());
    const bool reenrolled = co_await std::move(recovering);
    delay_ = reenrolled ? 1s : 30s;
    co_return reenrolled ? Next::kNow : Next::kSleep;
  }
  // delay_ is left alone here, so repeated connection errors keep lengthening the back-off from
  // one pass to the next.
  log::warn(kTarget, "connection error", {{"error", error.to_string()}});
  co_return Next::kSleep;
}

util::Task<Next> Link::handle_outcome(SessionOutcome outcome, std::string url) {
  if (std::holds_alternative<SessionEnded>(outcome)) {
    // Back to 1 s: a session that ended this way wipes out the back-off built up by earlier
    // errors.
    delay_ = reconnect_delay_secs(outcome);
    co_return Next::kSleep;
  }
  if (std::holds_alternative<SessionRejected>(outcome)) {
    log::warn(kTarget, "registration rejected — backing off 30s");
    delay_ = reconnect_delay_secs(outcome);
    co_return Next::kSleep;
  }
  if (auto* refused = std::get_if<SessionRefused>(&outcome)) {
    util::Task<bool> recovering =
        recover_refused_session(refused->reason, std::move(url), recovery_params());
    const bool reenrolled = co_await std::move(recovering);
    // Only the reason was handed to the recovery, so `outcome` still holds the refusal and yields
    // its 30 s.
    delay_ = reenrolled ? 1s : reconnect_delay_secs(outcome);
    co_return reenrolled ? Next::kNow : Next::kSleep;
  }
  if (auto* redirect = std::get_if<SessionRedirect>(&outcome)) {
    log::info(kTarget, "following leader redirect", {{"url", redirect->url}});
    redirect_ = redirect->url;
    // Next::kNow skips the back-off, so this pause is what spaces out the passes when controllers
    // keep redirecting to one another.
    co_await params_.sleep(kRedirectPause);
    co_return Next::kNow;
  }
  // The other four alternatives have returned above, so only the mismatch is left. Its state is
  // published before the healing starts and stays set if the healing fails; handle_ack clears it
  // on the next acknowledgement.
  auto mismatch = std::get<SessionProtocolMismatch>(std::move(outcome));
  core::set_protocol_mismatch_state(
      core::ProtocolMismatchState{mismatch.expected_revision, mismatch.received_revision});
  // Taken before `mismatch` is moved into the healing task below.
  const std::chrono::seconds backoff = reconnect_delay_secs(mismatch);
  util::Task<bool> healing =
      heal_protocol_mismatch(std::move(mismatch), std::move(url), self_heal_params());
  const bool handed_over = co_await std::move(healing);
  // A failed heal waits the full 900 s once. Afterwards next_backoff brings the delay down to its
  // 30 s cap, until another mismatch sets it to 900 s again.
  delay_ = handed_over ? 1s : backoff;
  co_return handed_over ? Next::kNow : Next::kSleep;
}

// The jitter lengthens the following delay, not the current sleep. With 1 s and a jitter of 250 ms
// this sleeps 1 s and leaves 2250 ms for next time. With two or more configured URLs, each sleep
// also moves on to the next controller, unless a redirect is pending.
util::Task<void> Link::sleep_with_backoff() {
  if (!redirect_ && config_->controller_urls.size() >= 2) ++index_;
  const std::chrono::milliseconds jitter = backoff_jitter(params_.now_millis());
  co_await params_.sleep(delay_);
  delay_ = next_backoff(delay_, jitter);
}

// Only a timeout is retried, without limit, and the gateway keeps serving meanwhile. Every other
// error ends the loop and is returned through run().
util::Task<LinkResult> Link::finish_replacement_abort() {
  for (;;) {
    std::optional<update::HandoverEnv> env = update::read_handover_env();
    if (!env) {
      co_return std::unexpected(
          WorkerError::config("replacement cannot finish the handover abort: this worker is not a "
                              "handover replacement"));
    }
    util::Task<update::HandoverResult<void>> waiting = wait_abort_finalized(std::move(*env));
    update::HandoverResult<void> waited = co_await std::move(waiting);
    if (waited) break;
    const std::string text = waited.error().to_string();
    if (waited.error().kind() != update::HandoverError::Kind::Timeout) {
      co_return std::unexpected(WorkerError::config(
          fmt::format("replacement cannot finish the handover abort: {}", text)));
    }
    log::error(kTarget, "replacement abort is not finalized; keeping its gateway active",
               {{"error", text}});
    (void)util::notify_systemd_status(
        fmt::format("Worker handover abort still awaits controller finalization: {}", text));
  }
  // Streams the old generation's proxies still route here finish before the process goes.
  if (params_.gateway_drain) {
    (void)params_.gateway_drain->begin_drain();
    co_await params_.gateway_drain->wait_idle();
  }
  // If the hook returns, as a substituted one may, run() ends with success.
  params_.exit_process(0);
  co_return LinkResult{};
}

util::Task<void> Link::abort_finalized_or_failed() {
  for (;;) {
    // The version is read before the flag. A request arriving between the check and the wait has
    // then already moved the version past `seen`, so the wait does not miss it.
    const std::uint64_t seen = update::handover_notification().version();
    if (update::replacement_abort_requested()) break;
    co_await update::handover_notification().changed(seen);
  }
  const std::filesystem::path path = params_.runtime_dir / update::kHandoverRecordName;
  for (;;) {
    auto job = [path] { return update::read_handover_record(path); };
    update::HandoverResult<update::HandoverRecord> record =
        co_await util::spawn_blocking(std::move(job));
    // Anything but the two waiting states is for the abort wait to judge.
    if (!record || (record->state != update::HandoverState::AbortRequested &&
                    record->state != update::HandoverState::OldResumed)) {
      co_return;
    }
    // Calls util::sleep_for directly, so a substituted params_.sleep does not drive this poll.
    co_await util::sleep_for(params_.abort_poll);
  }
}

// Polls the handover record until it reads AbortFinalized. An unreadable record, another
// generation or an unexpected state fails at once; only the two waiting states use up the
// deadline.
util::Task<update::HandoverResult<void>> Link::wait_abort_finalized(update::HandoverEnv env) {
  const std::filesystem::path path = params_.runtime_dir / update::kHandoverRecordName;
  std::chrono::steady_clock::duration waited{0};
  for (;;) {
    auto job = [path] { return update::read_handover_record(path); };
    update::HandoverResult<update::HandoverRecord> record =
        co_await util::spawn_blocking(std::move(job));
    if (!record) co_return std::unexpected(std::move(record.error()));
    // Tested before the state, so that an AbortFinalized belonging to a different handover is not
    // taken for this one.
    if (record->generation != env.generation) {
      co_return std::unexpected(
          update::HandoverError::state("handover record was replaced by another generation"));
    }
    switch (record->state) {
      case update::HandoverState::AbortFinalized:
        co_return update::HandoverResult<void>{};
      case update::HandoverState::AbortRequested:
      case update::HandoverState::OldResumed:
        break;
      default:
        co_return std::unexpected(update::HandoverError::state(
            fmt::format("handover state {} cannot wait for abort finalization",
                        update::to_string(record->state))));
    }
    // `waited` adds up poll intervals and leaves out the time spent reading. The record is read
    // before each test, so a finalisation during the last sleep still counts. With a 10 s deadline
    // and a 3 s poll, the reads fall at 0, 3, 6, 9 and 12 s, and the last one gives up.
    if (waited >= params_.abort_deadline) {
      co_return std::unexpected(update::HandoverError::timeout(
          env.generation,
          std::chrono::duration_cast<std::chrono::nanoseconds>(params_.abort_deadline),
          "the old generation to finalize the abort", std::string(update::to_string(record->state)),
          "keep the replacement gateway active and retry finalization from the controller"));
    }
    co_await params_.sleep(params_.abort_poll);
    waited += params_.abort_poll;
  }
}

// Takes the shared pointer by value, so the coroutine itself keeps the object alive while it
// waits. No port within the limit becomes false.
util::Task<bool> wait_bound_port(std::shared_ptr<gateway::GatewayBoundPort> bound,
                                 std::chrono::steady_clock::duration limit) {
  util::Task<std::optional<std::uint16_t>> waiting = bound->wait_bound(limit);
  std::optional<std::uint16_t> port = co_await std::move(waiting);
  co_return port.has_value();
}

}  // namespace

std::chrono::seconds reconnect_delay_secs(const SessionOutcome& outcome) {
  // One overload per outcome and no catch-all, so a new outcome type needs its own delay before
  // this compiles. For redirects, the loop uses kRedirectPause instead of the 1 s given here.
  struct Delay {
    std::chrono::seconds operator()(const SessionEnded&) const { return 1s; }
    std::chrono::seconds operator()(const SessionRejected&) const { return 30s; }
    std::chrono::seconds operator()(const SessionRefused&) const { return 30s; }
    std::chrono::seconds operator()(const SessionRedirect&) const { return 1s; }
    std::chrono::seconds operator()(const SessionProtocolMismatch&) const { return 900s; }
  };
  return std::visit(Delay{}, outcome);
}

// 20 s with a jitter of 500 ms would be 40.5 s and is cut to 30 s; at the cap the jitter no longer
// has any effect.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds delay,
                                       std::chrono::milliseconds jitter) {
  return std::min(delay * 2 + jitter, kMaxBackoff);
}

// Uses the millisecond part of the clock, giving 0 to 999 ms. The remainder takes the sign of the
// dividend, so a time before the epoch is negated: -1234 gives -234 and then 234.
std::chrono::milliseconds backoff_jitter(std::int64_t now_millis) {
  const std::int64_t rest = now_millis % 1000;
  return std::chrono::milliseconds(rest < 0 ? -rest : rest);
}

LinkParams default_link_params() {
  LinkParams params;
  params.now_millis = system_now_millis;
  // The task's handle is not kept in the Link, so its destructor does not abort the renewal as it
  // does the listener and the gateway.
  params.start_renewal = [](std::filesystem::path dir) {
    util::spawn(run_cert_renewal(std::move(dir)), "certificate renewal");
  };
  params.exit_process = [](int status) { util::exit_process_now(status); };
  return params;
}

// Returns an empty function when there is no worker or no modules, which run() takes as no gateway
// to start. The watch is handed over by address; it is not destroyed before the process ends, so
// the pointer stays valid in every copy of the hook.
std::function<util::Task<void>()> data_gateway_of(std::shared_ptr<const core::WorkerContext> worker,
                                                  std::filesystem::path identity_dir) {
  if (!worker || !worker->modules) return {};
  gateway::DataGatewayParams gateway;
  gateway.host = worker->modules;
  gateway.identity_dir = std::move(identity_dir);
  gateway.manifest_path = worker->manifest_path;
  gateway.credentials_changed = &gateway_credentials_changed();
  return [gateway] { return gateway::run_data_gateway(gateway); };
}

std::function<util::Task<void>()> model_transfer_listener_of(
    std::shared_ptr<const core::WorkerContext> worker, std::filesystem::path identity_dir) {
  if (!worker || !worker->modules) return {};
  gateway::ModelTransferListenerParams listener;
  listener.host = worker->modules;
  listener.identity_dir = std::move(identity_dir);
  listener.manifest_path = worker->manifest_path;
  listener.credentials_changed = &model_transfer_credentials_changed();
  // The parameters are copied for each call, not moved out, because the listener is started again
  // after every gateway yield.
  return [listener] { return gateway::run_model_transfer_listener(listener); };
}

util::Task<std::expected<void, core::WorkerError>> run_controller_link(
    std::shared_ptr<const core::WorkerContext> worker, std::filesystem::path identity_dir) {
  LinkParams params = default_link_params();
  // Both hooks copy `worker` and `identity_dir`, so they must be built before the originals are
  // moved into the Link below.
  params.model_transfer_listener = model_transfer_listener_of(worker, identity_dir);
  params.data_gateway = data_gateway_of(worker, identity_dir);
  if (worker && worker->modules) {
    std::shared_ptr<gateway::GatewayBoundPort> bound =
        gateway::gateway_bound_port(*worker->modules);
    params.wait_gateway_bound = [bound](std::chrono::steady_clock::duration limit) {
      return wait_bound_port(bound, limit);
    };
    params.gateway_drain = gateway::gateway_drain_state(*worker->modules);
  }
  // The Link lives in this coroutine's frame, so `this` stays valid for everything run() awaits.
  // Its destructor aborts the background tasks once the result is in, or when the frame is
  // destroyed early.
  Link link(std::move(worker), std::move(identity_dir), std::move(params));
  util::Task<std::expected<void, core::WorkerError>> running = link.run();
  std::expected<void, core::WorkerError> result = co_await std::move(running);
  co_return result;
}

// Uses the caller's parameters as they are. No gateway, listener, renewal or drain is added; only
// the hooks that Link itself requires are filled in.
util::Task<std::expected<void, core::WorkerError>> run_controller_link(
    std::shared_ptr<const core::WorkerContext> worker, std::filesystem::path identity_dir,
    LinkParams params) {
  Link link(std::move(worker), std::move(identity_dir), std::move(params));
  util::Task<std::expected<void, core::WorkerError>> running = link.run();
  std::expected<void, core::WorkerError> result = co_await std::move(running);
  co_return result;
}

}  // namespace velmora::link

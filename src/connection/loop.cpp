#include "connection/loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "config.hpp"
#include "handover.hpp"
#include "handover/store.hpp"
#include "health.hpp"
#include "host_facts.hpp"
#include "lib.hpp"
#include "renewal.hpp"
#include "tls.hpp"
#include "util/binder.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/sd_notify.hpp"
#include "util/sync.hpp"
#include "util/text.hpp"

namespace velmora::link {

namespace {

struct UpdateMarkerView {
  std::string state;
  std::string version;
};

}  // namespace
}  // namespace velmora::link

template <>
struct velmora::json::Record<velmora::link::UpdateMarkerView> {
  using T = velmora::link::UpdateMarkerView;
  static constexpr std::string_view kName = "UpdateMarker";
  static constexpr auto kFields =
      std::make_tuple(field("state", &T::state), field("version", &T::version));
};

namespace velmora::link {

namespace {

using namespace std::chrono_literals;
using core::WorkerError;
using LinkResult = std::expected<void, WorkerError>;

constexpr std::string_view kTarget = "gpu_velmora_worker::connection";
constexpr std::chrono::milliseconds kMaxBackoff = 30s;
constexpr std::chrono::milliseconds kRedirectPause = 250ms;
constexpr std::chrono::seconds kReplacementReadyDeadline = 30s;
constexpr std::chrono::seconds kSelfHealRestartWait = 30s;
constexpr std::size_t kMaxTokenFileBytes = 64 * 1024;
constexpr std::size_t kMaxMarkerBytes = 64 * 1024;

constexpr std::string_view kRevokedNodeError =
    "this node was removed or its certificate revoked — re-enroll with a fresh token (on the "
    "controller: Nodes & GPU → Add nodes; on this host: wipe the identity dir then 'sudo vlmr "
    "install --mode worker --controller <url> --enroll-token <token>'). Backing off 30s.";
constexpr std::string_view kCaReplacedError =
    "the controller replaced its worker CA, but LAN automatic/approval recovery is unavailable — "
    "generate a fresh token (Nodes & GPU → Add nodes) and run 'sudo vlmr install --mode worker "
    "--controller <url> --enroll-token <token>'";

std::mutex& self_heal_mutex() {
  static std::mutex mu;
  return mu;
}

std::optional<std::string>& self_heal_slot() {
  static std::optional<std::string> build;
  return build;
}

util::Task<void> wait_forever() {
  util::Notify never;
  co_await never.notified();
}

std::int64_t system_now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Neither the data gateway nor the model-transfer listener is part of this build; say so once per
// process rather than on every hand-over.
void report_gateway_absent() {
  static std::once_flag once;
  std::call_once(once, [] {
    log::warn(kTarget,
              "the data gateway and the model-transfer listener are not part of this build; "
              "neither is started");
  });
}

bool process_engine_runtime() {
  const std::optional<std::string> runtime = core::env_string("VLMR_ENGINE_RUNTIME");
  return runtime && *runtime == "process";
}

// The update marker's verdict on `build`: true when the marker says that build was rolled back. A
// missing or unreadable marker counts as none.
bool marker_rolled_back(const std::filesystem::path& path, std::string_view build) {
  auto text = util::read_file(path, kMaxMarkerBytes);
  if (!text) return false;
  auto marker = json::from_text<UpdateMarkerView>(*text);
  return marker && marker->state == "rolled_back" && marker->version == build;
}

std::string gpu_summary(const core::WorkerContext& worker) {
  std::uint32_t count = 0;
  if (worker.gpu) {
    auto counted = worker.gpu->count_gpus();
    if (counted) count = *counted;
  }
  return fmt::format("{} GPU(s)", count);
}

// What a pass does after handling how the session ended.
enum class Next {
  kNow,          // the next pass starts at once
  kSleep,        // sleep the back-off delay first
  kPendForever,  // no further connection attempts
};

class Link {
 public:
  Link(std::shared_ptr<const core::WorkerContext> worker, std::filesystem::path identity_dir,
       LinkParams params)
      : worker_(std::move(worker)),
        config_(worker_->config),
        identity_dir_(std::move(identity_dir)),
        params_(std::move(params)) {
    if (!params_.session) params_.session = run_controller_session;
    if (!params_.sleep) params_.sleep = util::sleep_for;
    if (!params_.now_millis) params_.now_millis = system_now_millis;
    if (!params_.self_update) params_.self_update = self_update_not_in_this_build;
    if (!params_.exit_process) params_.exit_process = [](int status) { std::exit(status); };
    if (params_.runtime_dir.empty()) params_.runtime_dir = update::runtime_dir();
    params_.enroll.identity_dir = identity_dir_;
    if (!config_) config_ = std::make_shared<const core::WorkerConfig>();
  }

  util::Task<LinkResult> run();

 private:
  util::Task<std::expected<Identity, WorkerError>> load() {
    auto job = [dir = identity_dir_] { return load_identity(dir); };
    std::expected<Identity, WorkerError> loaded = co_await util::spawn_blocking(std::move(job));
    co_return loaded;
  }

  util::Task<LinkResult> start_as_replacement();
  util::Task<std::string> choose_url(Identity identity);
  util::Task<Next> handle_error(WorkerError error, Identity identity, std::string url);
  util::Task<Next> handle_outcome(SessionOutcome outcome, std::string url);
  util::Task<Next> self_heal(SessionProtocolMismatch mismatch, std::string url);
  util::Task<Next> recover_ca(std::string dead_pin, std::string url);
  util::Task<LinkResult> finish_replacement_abort();
  util::Task<update::HandoverResult<void>> wait_abort_finalized(update::HandoverEnv env);
  util::Task<void> yield_gateway();
  util::Task<void> sleep_with_backoff();

  std::shared_ptr<const core::WorkerContext> worker_;
  std::shared_ptr<const core::WorkerConfig> config_;
  std::filesystem::path identity_dir_;
  LinkParams params_;

  std::chrono::milliseconds delay_ = 1s;
  std::size_t index_ = 0;
  std::optional<std::string> redirect_;
};

util::Task<LinkResult> Link::run() {
  std::expected<Identity, WorkerError> first = co_await load();
  if (!first) co_return std::unexpected(std::move(first.error()));

  if (params_.start_renewal) params_.start_renewal(identity_dir_);
  report_gateway_absent();

  LinkResult started = co_await start_as_replacement();
  if (!started) co_return started;

  delay_ = 1s;
  index_ = 0;
  redirect_.reset();

  for (;;) {
    std::expected<Identity, WorkerError> identity = co_await load();
    if (!identity) co_return std::unexpected(std::move(identity.error()));

    util::Task<std::string> choosing = choose_url(*identity);
    std::string url = co_await std::move(choosing);
    log::info(kTarget, "connecting", {{"url", url}});

    SessionParams session;
    session.ws_url = url;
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
    std::expected<SessionOutcome, WorkerError> result = co_await std::move(running);

    if (update::replacement_abort_requested()) {
      LinkResult finished = co_await finish_replacement_abort();
      co_return finished;
    }
    if (update::handover_active()) {
      co_await yield_gateway();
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
    switch (next) {
      case Next::kNow:
        break;
      case Next::kSleep:
        co_await sleep_with_backoff();
        break;
      case Next::kPendForever:
        co_await wait_forever();
        co_return LinkResult{};
    }
  }
}

util::Task<LinkResult> Link::start_as_replacement() {
  if (!update::read_handover_env() || core::handover_env_consumed().load()) co_return LinkResult{};
  // A replacement may only report itself ready once its data gateway has bound; this build has no
  // data gateway, so the readiness signal never comes and the deadline decides.
  co_await params_.sleep(kReplacementReadyDeadline);
  co_return std::unexpected(
      WorkerError::config("replacement data gateway did not bind before the readiness deadline"));
}

util::Task<std::string> Link::choose_url(Identity identity) {
  if (redirect_) {
    std::string url = std::move(*redirect_);
    redirect_.reset();
    co_return url;
  }
  const std::vector<std::string>& urls = config_->controller_urls;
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
  co_return controller_ws_url(identity.meta.controller_url);
}

util::Task<Next> Link::handle_error(WorkerError error, Identity identity, std::string url) {
  const std::string text = error.to_string();
  if (error.kind() == WorkerError::Kind::Tls && text.find(kPinNotFound) != std::string::npos) {
    log::warn(
        kTarget,
        "the controller does not present the pinned CA — this identity's trust anchor is dead",
        {{"error", text}});
    std::string dead_pin = spki_pin_of_pem(identity.ca_pem).value_or(identity.meta.spki_pin);
    util::Task<Next> recovering = recover_ca(std::move(dead_pin), std::move(url));
    Next next = co_await std::move(recovering);
    co_return next;
  }
  log::warn(kTarget, "connection error", {{"error", text}});
  co_return Next::kSleep;
}

util::Task<Next> Link::handle_outcome(SessionOutcome outcome, std::string url) {
  if (std::holds_alternative<SessionEnded>(outcome)) {
    delay_ = reconnect_delay_secs(outcome);
    co_return Next::kSleep;
  }
  if (std::holds_alternative<SessionRejected>(outcome)) {
    log::warn(kTarget, "registration rejected — backing off 30s");
    delay_ = reconnect_delay_secs(outcome);
    co_return Next::kSleep;
  }
  if (auto* refused = std::get_if<SessionRefused>(&outcome)) {
    log::warn(kTarget, "controller refused the connection", {{"reason", refused->reason}});
    util::Task<bool> reenrolling =
        try_local_reenrollment(config_, url, std::nullopt, params_.enroll);
    const bool reenrolled = co_await std::move(reenrolling);
    if (reenrolled) {
      delay_ = 1s;
      co_return Next::kNow;
    }
    if (!config_->self_enroll_file) {
      log::error(kTarget, kRevokedNodeError);
    } else {
      log::warn(kTarget,
                "waiting for the controller-managed local enrollment token; backing off 30s");
    }
    delay_ = reconnect_delay_secs(outcome);
    co_return Next::kSleep;
  }
  if (auto* redirect = std::get_if<SessionRedirect>(&outcome)) {
    log::info(kTarget, "following leader redirect", {{"url", redirect->url}});
    redirect_ = redirect->url;
    co_await params_.sleep(kRedirectPause);
    co_return Next::kNow;
  }
  auto mismatch = std::get<SessionProtocolMismatch>(std::move(outcome));
  core::set_protocol_mismatch_state(
      core::ProtocolMismatchState{mismatch.expected_revision, mismatch.received_revision});
  util::Task<Next> healing = self_heal(std::move(mismatch), std::move(url));
  Next next = co_await std::move(healing);
  co_return next;
}

util::Task<Next> Link::self_heal(SessionProtocolMismatch mismatch, std::string url) {
  const std::string candidate(util::trim(mismatch.build_id.value_or("")));
  const std::string base(util::trim(mismatch.release_base.value_or("")));

  bool attempt = !candidate.empty() && !base.empty() && candidate != core::build_id() &&
                 candidate != last_self_heal_build().value_or("");
  if (attempt) {
    auto job = [path = params_.update_marker_path, candidate] {
      return marker_rolled_back(path, candidate);
    };
    const bool rolled_back = co_await util::spawn_blocking(std::move(job));
    attempt = !rolled_back;
  }

  if (attempt) {
    log::info(kTarget, "worker protocol mismatch — self-updating to the controller's worker build",
              {{"controller", url}, {"from", std::string(core::build_id())}, {"to", candidate}});
    (void)util::notify_systemd_status(
        fmt::format("Protocol mismatch: self-updating to worker build {}", candidate));
    set_release_base(base);

    std::expected<json::OJson, core::ModuleError> prepared = std::unexpected(
        core::ModuleError::failed("self-update unavailable in immutable process runtime"));
    if (!process_engine_runtime()) {
      std::string address = core::env_string("VLMR_CONTROLLER_RELEASE_URL").value_or(base);
      while (!address.empty() && address.back() == '/') address.pop_back();
      json::OJson request = json::OJson::object();
      request["url"] = address + "/gpu-velmora-worker";
      request["version"] = candidate;
      util::Task<std::expected<json::OJson, core::ModuleError>> preparing =
          params_.self_update(std::move(request), params_.runtime_dir);
      prepared = co_await std::move(preparing);
    }

    if (!prepared) {
      log::warn(kTarget, "protocol self-heal failed",
                {{"error", prepared.error().to_string()}, {"build", candidate}});
      remember_self_heal_build(candidate);
    } else {
      const json::OJson& answer = *prepared;
      const bool handover = answer.is_object() && answer.contains("handover") &&
                            answer["handover"].is_boolean() && answer["handover"].get<bool>();
      if (handover) {
        if (update::handover_active()) co_await yield_gateway();
        log::warn(kTarget, "protocol self-heal handover was abandoned", {{"build", candidate}});
        remember_self_heal_build(candidate);
        delay_ = 1s;
        co_return Next::kNow;
      }
      co_await params_.sleep(kSelfHealRestartWait);
      log::warn(kTarget, "protocol self-heal restart did not happen", {{"build", candidate}});
      remember_self_heal_build(candidate);
    }
  }

  (void)util::notify_systemd_status(
      fmt::format("Protocol mismatch: controller {}, worker {}; rebuild worker",
                  mismatch.expected_revision, mismatch.received_revision));
  log::warn(kTarget,
            "worker protocol mismatch — rebuild or update this worker before retrying; backing off "
            "15 minutes",
            {{"controller", url},
             {"expected_revision", mismatch.expected_revision},
             {"received_revision", mismatch.received_revision}});
  delay_ = reconnect_delay_secs(SessionOutcome(std::move(mismatch)));
  co_return Next::kSleep;
}

util::Task<Next> Link::recover_ca(std::string dead_pin, std::string url) {
  util::Task<bool> reenrolling = try_local_reenrollment(config_, url, dead_pin, params_.enroll);
  const bool reenrolled = co_await std::move(reenrolling);
  if (reenrolled) {
    delay_ = 1s;
    co_return Next::kNow;
  }

  core::set_enrollment_health_mode(true);
  std::vector<std::string> targets{url};
  util::Task<std::optional<DiscoveredController>> discovering =
      discover_controllers(std::move(targets), config_->cluster, config_->discovery_port,
                           params_.directed_discovery_window, params_.discovery);
  std::optional<DiscoveredController> answer = co_await std::move(discovering);
  if (!answer) {
    log::info(
        kTarget,
        "no directed LAN discovery response from the controller; keeping the existing identity");
  } else if (answer->spki_pin == dead_pin) {
    log::info(kTarget,
              "the discovery response still names the dead CA pin; keeping the existing identity",
              {{"host", answer->host}});
  } else if (answer->enrollment_mode == EnrollmentMode::kDisabled) {
    log::info(kTarget, "controller found, but LAN re-enrollment is disabled",
              {{"host", answer->host}});
  } else {
    log::info(kTarget, "trying LAN re-enrollment after controller CA replacement",
              {{"host", answer->host},
               {"mode", std::string(enrollment_mode_name(answer->enrollment_mode))}});
    auto facts_job = [] { return read_host_facts(std::nullopt, std::nullopt); };
    HostFacts facts = co_await util::spawn_blocking(std::move(facts_job));
    EnrollMetadata metadata;
    metadata.hostname = facts.hostname;
    metadata.display_name = config_->display_name && !config_->display_name->empty()
                                ? *config_->display_name
                                : facts.hostname;
    metadata.gpu_summary = gpu_summary(*worker_);
    util::Task<std::expected<void, WorkerError>> enrolling =
        run_lan_enrollment(*answer, config_->cluster, std::move(metadata), params_.enroll);
    std::expected<void, WorkerError> enrolled = co_await std::move(enrolling);
    if (enrolled) {
      core::set_enrollment_health_mode(false);
      log::info(kTarget, "LAN re-enrollment persisted; reconnecting with the replacement CA");
      delay_ = 1s;
      co_return Next::kNow;
    }
    if (enrolled.error().kind() == WorkerError::Kind::TokenlessRefused) {
      core::set_explicit_token_required();
      log::warn(kTarget, "LAN re-enrollment requires an explicit token",
                {{"reason", enrolled.error().text()}});
      log::error(kTarget,
                 "LAN re-enrollment was rejected — a fresh explicit enrollment token is required");
      co_return Next::kPendForever;
    }
    log::warn(kTarget, "LAN re-enrollment is not ready; keeping the existing identity",
              {{"error", enrolled.error().to_string()}});
  }

  if (!config_->self_enroll_file) log::error(kTarget, kCaReplacedError);
  delay_ = 30s;
  co_return Next::kSleep;
}

util::Task<void> Link::yield_gateway() {
  update::request_gateway_yield();
  // The model-transfer listener that would be aborted here and spawned again afterwards is not part
  // of this build.
  co_await update::wait_gateway_yield();
}

util::Task<void> Link::sleep_with_backoff() {
  if (!redirect_ && config_->controller_urls.size() >= 2) ++index_;
  const std::chrono::milliseconds jitter = backoff_jitter(params_.now_millis());
  co_await params_.sleep(delay_);
  delay_ = next_backoff(delay_, jitter);
}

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
  // The gateway's in-flight hold would be released and drained here; without a data gateway in this
  // build nothing can be in flight.
  params_.exit_process(0);
  co_return LinkResult{};
}

util::Task<update::HandoverResult<void>> Link::wait_abort_finalized(update::HandoverEnv env) {
  const std::filesystem::path path = params_.runtime_dir / update::kHandoverRecordName;
  std::chrono::steady_clock::duration waited{0};
  for (;;) {
    auto job = [path] { return update::read_handover_record(path); };
    update::HandoverResult<update::HandoverRecord> record =
        co_await util::spawn_blocking(std::move(job));
    if (!record) co_return std::unexpected(std::move(record.error()));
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

}  // namespace

std::chrono::seconds reconnect_delay_secs(const SessionOutcome& outcome) {
  struct Delay {
    std::chrono::seconds operator()(const SessionEnded&) const { return 1s; }
    std::chrono::seconds operator()(const SessionRejected&) const { return 30s; }
    std::chrono::seconds operator()(const SessionRefused&) const { return 30s; }
    std::chrono::seconds operator()(const SessionRedirect&) const { return 1s; }
    std::chrono::seconds operator()(const SessionProtocolMismatch&) const { return 900s; }
  };
  return std::visit(Delay{}, outcome);
}

std::optional<std::string> last_self_heal_build() {
  std::lock_guard lock(self_heal_mutex());
  return self_heal_slot();
}

void remember_self_heal_build(std::string build) {
  std::lock_guard lock(self_heal_mutex());
  self_heal_slot() = std::move(build);
}

std::chrono::milliseconds next_backoff(std::chrono::milliseconds delay,
                                       std::chrono::milliseconds jitter) {
  return std::min(delay * 2 + jitter, kMaxBackoff);
}

std::chrono::milliseconds backoff_jitter(std::int64_t now_millis) {
  const std::int64_t rest = now_millis % 1000;
  return std::chrono::milliseconds(rest < 0 ? -rest : rest);
}

util::Task<std::expected<json::OJson, core::ModuleError>> self_update_not_in_this_build(
    json::OJson request, std::filesystem::path runtime_dir) {
  (void)request;
  (void)runtime_dir;
  co_return std::unexpected(core::ModuleError::failed("self-update is not part of this build"));
}

LinkParams default_link_params() {
  LinkParams params;
  params.now_millis = system_now_millis;
  params.start_renewal = [](std::filesystem::path dir) {
    util::spawn(run_cert_renewal(std::move(dir)), "certificate renewal");
  };
  params.exit_process = [](int status) { std::exit(status); };
  return params;
}

util::Task<std::expected<void, core::WorkerError>> run_controller_link(
    std::shared_ptr<const core::WorkerContext> worker, std::filesystem::path identity_dir) {
  LinkParams params = default_link_params();
  Link link(std::move(worker), std::move(identity_dir), std::move(params));
  util::Task<std::expected<void, core::WorkerError>> running = link.run();
  std::expected<void, core::WorkerError> result = co_await std::move(running);
  co_return result;
}

util::Task<std::expected<void, core::WorkerError>> run_controller_link(
    std::shared_ptr<const core::WorkerContext> worker, std::filesystem::path identity_dir,
    LinkParams params) {
  Link link(std::move(worker), std::move(identity_dir), std::move(params));
  util::Task<std::expected<void, core::WorkerError>> running = link.run();
  std::expected<void, core::WorkerError> result = co_await std::move(running);
  co_return result;
}

util::Task<bool> try_local_reenrollment(std::shared_ptr<const core::WorkerConfig> config,
                                        std::string controller_url,
                                        std::optional<std::string> dead_pin,
                                        EnrollOptions options) {
  if (!config || !config->self_enroll_file) co_return false;
  const std::filesystem::path path = *config->self_enroll_file;
  core::set_enrollment_health_mode(true);

  auto job = [path] { return util::read_file(path, kMaxTokenFileBytes); };
  std::expected<std::string, util::IoError> text = co_await util::spawn_blocking(std::move(job));
  if (!text) {
    log::warn(kTarget, "cannot read local enrollment file",
              {{"path", path.string()}, {"error", text.error().to_string()}});
    co_return false;
  }
  const std::string token(util::trim(*text));
  if (token.empty()) {
    log::warn(kTarget, "local enrollment file is empty", {{"path", path.string()}});
    co_return false;
  }
  if (dead_pin) {
    auto parsed = parse_enrollment_token(token);
    if (parsed && parsed->pin == *dead_pin) {
      log::info(kTarget,
                "the published local token still carries the dead CA pin — waiting for the "
                "controller to republish it",
                {{"path", path.string()}});
      co_return false;
    }
  }
  log::info(kTarget, "trying controller-managed local re-enrollment", {{"path", path.string()}});
  util::Task<std::expected<void, WorkerError>> enrolling =
      enroll_with_token(std::move(controller_url), token, std::move(options));
  std::expected<void, WorkerError> enrolled = co_await std::move(enrolling);
  if (!enrolled) {
    log::warn(kTarget, "local re-enrollment is not ready; retrying after backoff",
              {{"error", enrolled.error().to_string()}});
    co_return false;
  }
  core::set_enrollment_health_mode(false);
  log::info(kTarget, "local worker re-enrolled; reconnecting with the replacement certificate");
  co_return true;
}

}  // namespace velmora::link

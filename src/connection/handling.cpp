/*
 * Takes one controller text frame, parses it and lets its type choose the path. A rejection
 * becomes the session outcome, an acknowledgement goes through handle_ack, a known answer goes to
 * the context's host, and a "cmd:" message is spawned as a task. The acknowledgement path has a
 * fixed order: credentials are written on the blocking pool first, and only then are the two
 * process-wide watches bumped, so that listeners woken by them find the new files. Failed writes
 * are logged and leave the session running.
 */
#include "connection/handling.hpp"

#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "config.hpp"
#include "health.hpp"
#include "identity.hpp"
#include "lib.hpp"
#include "module/dispatch.hpp"
#include "module/host.hpp"
#include "tls.hpp"
#include "util/log.hpp"
#include "util/sd_notify.hpp"
#include "util/text.hpp"

namespace velmora::link {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "gpu_velmora_worker::connection";
constexpr std::string_view kInvalidControllerUrl = "wss://invalid.localhost:0/ws/worker";

// Absent, empty and whitespace-only text all collapse to nullopt, so callers have one condition to
// test; " b7 " comes back as "b7".
std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = util::trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A payload that does not bind leaves the default record, with neither reason nor leader, and so
// ends as a plain SessionRejected. The reason is tested before the leader address: a protocol
// mismatch that also names a leader is not followed as a redirect.
SessionOutcome rejection_outcome(const json::Value& payload) {
  ControllerRegisterRejectedPayload rejected;
  if (auto bound = json::bind<ControllerRegisterRejectedPayload>(payload)) {
    rejected = std::move(*bound);
  }
  if (rejected.reason == "protocol_mismatch") {
    SessionProtocolMismatch mismatch;
    mismatch.expected_revision = rejected.expected_revision.value_or("unknown");
    // Without a value from the controller, this worker's own revision is reported as the received
    // one.
    mismatch.received_revision =
        rejected.received_revision.value_or(std::string(core::kProtocolRevision));
    auto release_base = trimmed_non_empty(rejected.release_base);
    auto build_id = trimmed_non_empty(rejected.build_id);
    // A self-heal needs both: where to fetch and which build; one without the other is useless.
    if (release_base && build_id) {
      mismatch.release_base = std::move(release_base);
      mismatch.build_id = std::move(build_id);
    }
    return mismatch;
  }
  if (!rejected.leader_addr) {
    log::warn(kLogTarget, "controller rejected registration",
              {{"reason", rejected.reason ? json::OJson(*rejected.reason) : json::OJson(nullptr)}});
    return SessionRejected{};
  }
  // controller_ws_url has no failure result, so a leader address that does not parse still gives a
  // redirect, to the fixed invalid URL.
  return SessionRedirect{controller_ws_url(*rejected.leader_addr)};
}

std::expected<void, std::string> write_credential(const std::filesystem::path& dir,
                                                  std::string_view name, std::string_view bytes) {
  std::error_code ec;
  // An existing directory is not an error here, so every write can make this call without checking
  // first.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(
        util::IoError{ec, "create identity directory " + dir.string()}.to_string());
  }
  auto written = write_secret_file(dir / name, bytes);
  if (!written) return std::unexpected(written.error().to_string());
  return {};
}

struct CredentialWakeups {
  bool gateway = false;
  bool model_transfer = false;
};

// Steps 6 to 8 of the acknowledgement, in order; blocks on the file system.
CredentialWakeups store_credentials(const ControllerRegisterAckPayload& ack,
                                    const std::filesystem::path& dir) {
  CredentialWakeups wake;
  // Certificate and token are taken only as a pair. The token is attempted once the certificate
  // has been written; otherwise `token` carries the certificate's error, so the single check below
  // covers both writes.
  if (ack.data_gateway_cert && ack.data_token) {
    auto cert = write_credential(dir, "data_gateway_cert.pem", *ack.data_gateway_cert);
    auto token = cert ? write_credential(dir, "data_token", *ack.data_token) : cert;
    if (token) {
      log::info(kLogTarget, "data-gateway credentials updated");
      wake.gateway = true;
    } else {
      log::error(kLogTarget, "failed to persist data-gateway credentials",
                 {{"error", token.error()}});
    }
  }
  // Each block stands alone: a failure above does not keep this token from being stored. It shares
  // the gateway flag, so new gateway credentials and a new scrape token together cause one bump,
  // not two.
  if (ack.metrics_scrape_token) {
    auto written = write_credential(dir, "metrics_scrape_token", *ack.metrics_scrape_token);
    if (written) {
      wake.gateway = true;
    } else {
      log::error(kLogTarget, "failed to persist metrics-scrape token",
                 {{"error", written.error()}});
    }
  }
  if (ack.model_transfer_token) {
    auto written = write_credential(dir, "model_transfer_token", *ack.model_transfer_token);
    if (written) {
      log::info(kLogTarget, "model-transfer credentials updated");
      wake.model_transfer = true;
    } else {
      log::error(kLogTarget, "failed to persist model-transfer credentials",
                 {{"error", written.error()}});
    }
  }
  return wake;
}

void bump(util::Watch<std::uint64_t>& watch) { watch.set(watch.get() + 1); }

// The mismatch state is cleared before the payload is bound, so an acknowledgement with a
// malformed payload still counts as compatible; it just stores nothing and leaves the release base
// as it was.
util::Task<void> handle_ack(json::Value payload, std::filesystem::path identity_dir) {
  core::set_protocol_mismatch_state(std::nullopt);
  (void)util::notify_systemd_status("Protocol compatible; worker connected");
  auto bound = json::bind<ControllerRegisterAckPayload>(payload);
  if (!bound) co_return;
  // Must come before the job below, which moves the whole record away. An acknowledgement without
  // a release base clears the previous one.
  set_release_base(bound->release_base);
  // The qualified name is needed because the parameter hides the function of the same name.
  if (identity_dir.empty()) identity_dir = link::identity_dir();
  auto job = [ack = std::move(*bound), dir = std::move(identity_dir)] {
    return store_credentials(ack, dir);
  };
  auto storing = util::spawn_blocking(std::move(job));
  CredentialWakeups wake = co_await std::move(storing);
  // Bumped only after the blocking job has finished; an earlier bump could make a listener reload
  // the old files.
  if (wake.gateway) bump(gateway_credentials_changed());
  if (wake.model_transfer) bump(model_transfer_credentials_changed());
}

void deliver_answer(const core::AnswerKind& kind, const json::Value& payload,
                    const core::ModuleContext& context) {
  if (!context.host || !context.host->requests().deliver(kind, payload)) {
    log::warn(kLogTarget, kind.ignored_text);
  }
}

}  // namespace

void set_release_base(std::optional<std::string> base) {
  if (base) {
    while (!base->empty() && base->back() == '/') base->pop_back();
    // A base made only of slashes, such as "//", has been popped down to nothing by now and counts
    // as no base.
    if (base->empty()) base.reset();
  }
  core::set_release_base(std::move(base));
}

std::string controller_ws_url(std::string_view address) {
  auto endpoint = controller_endpoint_url(address);
  if (!endpoint) return std::string(kInvalidControllerUrl);
  return format_ws_url(endpoint->host, endpoint->port);
}

// Both never destroyed: the listeners' watchers wait on them, and a waiter left from a runtime
// already gone must not be woken while statics are torn down at exit.
util::Watch<std::uint64_t>& gateway_credentials_changed() {
  static auto* watch = new util::Watch<std::uint64_t>(0);
  return *watch;
}

util::Watch<std::uint64_t>& model_transfer_credentials_changed() {
  static auto* watch = new util::Watch<std::uint64_t>(0);
  return *watch;
}

util::Task<void> handle_controller_message(std::string text, MessageTargets targets) {
  std::optional<core::InboundWsMessage> message = core::parse_ws_message(text);
  if (!message) co_return;
  // Refers into `message`, so it must not be read after message->type is moved into the command
  // below.
  const std::string& type = message->type;
  if (type == "controller:register_rejected") {
    if (targets.outcome != nullptr) *targets.outcome = rejection_outcome(message->payload);
    co_return;
  }
  if (type == "controller:register_ack") {
    auto acknowledging = handle_ack(std::move(message->payload), std::move(targets.identity_dir));
    co_await std::move(acknowledging);
    co_return;
  }
  // A known answer type ends here even when there is no context to deliver it to; it does not fall
  // through to the command check.
  if (const core::AnswerKind* kind = core::answer_kind_of(type)) {
    if (targets.context) deliver_answer(*kind, message->payload, *targets.context);
    co_return;
  }
  if (!type.starts_with("cmd:")) co_return;

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // A command without a request id still runs, with an empty id.
  std::string request_id = message->request_id.value_or(std::string());
  auto command =
      core::run_controller_command(std::move(message->type), std::move(request_id),
                                   std::move(message->payload), targets.registry, targets.context);
  util::TaskHandle<void> handle = util::spawn(executor, std::move(command), "controller command");
  if (targets.commands != nullptr) targets.commands->adopt(std::move(handle));
}

}  // namespace velmora::link

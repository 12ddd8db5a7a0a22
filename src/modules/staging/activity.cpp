/*
 * Reports what a node is staging and checks staged model weights. The senders turn a phase into an
 * activity record and hand it to the context's outbound channel. The check is a coroutine: it
 * settles the cases without a manifest at once, then finds the content directory on the blocking
 * pool, announces the phase, ties the job to the operation's transfer state and awaits the
 * hashing. Failed checks are returned as error values, while standard exceptions are caught and
 * sorted at the end into an abort, which is rethrown, or a task failure.
 */
#include "modules/staging/activity.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "module/outbound.hpp"
#include "modules/cache/copy.hpp"
#include "modules/cache/layout.hpp"
#include "modules/staging/peer/progress.hpp"

namespace velmora::staging {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kPrivateModelPrefix = "vlmr/";

// Copies the viewed text, so that a record does not depend on the caller's buffer.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

ActivityRecord phase_record(std::string kind, std::string_view name,
                            std::optional<std::string_view> label) {
  ActivityRecord record;
  record.kind = std::move(kind);
  record.name = std::string(name);
  record.detail = owned(label);
  record.updated_at = static_cast<std::int64_t>(core::unix_millis_now());
  return record;
}

// The snapshot refs/main names, when it is there; a repository copied without its refs keeps
// its files directly in the repository directory.
fs::path content_dir_of(const fs::path& repo_dir) {
  if (std::optional<std::string> revision = cache::read_main_revision(repo_dir)) {
    fs::path snapshot = repo_dir / "snapshots" / *revision;
    std::error_code ec;
    // With the error code overload a failed lookup counts as "not a directory", so an unreadable
    // or missing snapshot leads to `repo_dir` and not to an exception.
    if (fs::is_directory(snapshot, ec)) return snapshot;
  }
  return repo_dir;
}

cache::WeightsVerifyError task_failure(const std::exception_ptr& failure) {
  return cache::WeightsVerifyError{
      cache::WeightsErrorKind::kTaskFailure,
      fmt::format("verification task panicked: {}", util::describe_exception(failure))};
}

}  // namespace

void emit_stage_activity(const core::ModuleContext& context, std::string_view phase,
                         std::optional<std::string_view> label, std::string_view repo_id,
                         std::string_view image_ref, std::optional<std::string_view> operation_id) {
  // The activity starts out null. A phase that matches neither branch below, such as
  // kLaunchingPhase, leaves it so, and the record sent then clears the node's activity.
  WorkerActivity activity{context.node_id, owned(operation_id), std::nullopt};
  if (phase == kStagingModelPhase) {
    activity.activity = phase_record("model", repo_id, label);
  } else if (phase == kPullingImagePhase) {
    activity.activity = phase_record("image", image_ref, label);
  }
  send_worker_activity(context.outbound, activity);
}

void emit_activity_cleared(const core::ModuleContext& context) {
  send_worker_activity(context.outbound,
                       WorkerActivity{context.node_id, std::nullopt, std::nullopt});
}

// Strings, paths and shared pointers are taken by value because the coroutine suspends and may
// resume after the caller's own arguments are gone.
util::Task<std::expected<void, cache::WeightsVerifyError>> verify_staged_weights(
    std::shared_ptr<const core::ModuleContext> context, std::string repo_id,
    std::optional<cache::WeightsManifest> manifest, fs::path repo_dir,
    std::optional<std::string> operation_id, std::shared_ptr<cache::TransferCancelState> transfer,
    bool force, std::shared_ptr<const cache::TrustedDigests> trusted) {
  using Outcome = std::expected<void, cache::WeightsVerifyError>;
  if (!manifest) {
    if (repo_id.starts_with(kPrivateModelPrefix)) {
      co_return std::unexpected(cache::WeightsVerifyError{
          cache::WeightsErrorKind::kInvalidManifest,
          fmt::format("Private model \"{}\" is missing its controller manifest; refusing to use "
                      "unverified private weights",
                      repo_id)});
    }
    co_return Outcome{};
  }

  // The exception is stored and handled after the try blocks, because C++ does not allow co_await
  // inside a catch handler and the cancellation state has to be awaited first.
  std::exception_ptr failure;
  fs::path content_dir;
  try {
    // The lookup touches the file system, so it runs on the blocking pool. The lambda holds its
    // own copy of the path, as the job may outlast this coroutine and `repo_dir` is needed again
    // below.
    auto resolving = util::spawn_blocking([repo_dir] { return content_dir_of(repo_dir); });
    content_dir = co_await std::move(resolving);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }

  cache::VerifyControl control;
  control.trusted = std::move(trusted);
  if (!failure) {
    // The phase is announced before the cancellation check, so a check refused as cancelled has
    // already been reported as verifying.
    if (operation_id) {
      control.progress = start_model_progress(*context, *operation_id, repo_id);
      report_progress_phase(*control.progress, cache::kVerifyingWeightsLabel);
    } else {
      emit_stage_activity(*context, kStagingModelPhase, cache::kVerifyingWeightsLabel, repo_id, {});
    }

    if (transfer) {
      auto admitted = cache::check_transfer_cancelled(transfer);
      if (!admitted) {
        co_return std::unexpected(
            cache::WeightsVerifyError{cache::WeightsErrorKind::kCancelled, admitted.error()});
      }
      // The flag's owner is the transfer handle: the job holds the flag until it ends, and with
      // it the operation's count of running transfers, even when this task is aborted first.
      auto handle = std::make_shared<const cache::TransferHandle>(std::move(*admitted));
      // The aliasing constructor yields a pointer to the flag that shares ownership of `handle`.
      // Whoever holds `control.cancelled` therefore keeps the transfer handle alive, and dropping
      // the last copy releases it.
      control.cancelled = std::shared_ptr<const std::atomic<bool>>(
          handle, cache::TransferCancelState::cancel_flag(transfer).get());
    }

    try {
      // `manifest` and `control` are moved from here and must not be used afterwards.
      auto verifying = cache::verify_weights_manifest(repo_dir, content_dir, std::move(*manifest),
                                                      context->node_id, force, std::move(control));
      // A failed verification arrives as a value in `outcome` and is passed on unchanged; the
      // handler below sees just what was thrown.
      Outcome outcome = co_await std::move(verifying);
      co_return outcome;
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
  }

  // An abort of this task also surfaces as an exception here; it must travel on as one.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  // `failure` is set whenever this line is reached: either the lookup threw and the block above
  // was skipped, or the verification threw. Turning an abort into kTaskFailure would hide the
  // cancellation from the awaiting code.
  if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
  co_return std::unexpected(task_failure(failure));
}

}  // namespace velmora::staging

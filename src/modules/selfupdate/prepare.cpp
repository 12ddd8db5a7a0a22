/*
 * Takes a self-update request from its guards to an installed, running build. The command part
 * checks ownership, fetches executable and signature, verifies them and enters the signed build on
 * the ledger. It then passes the permit to a node-owned task, which swaps the executable, writes
 * the fresh marker and either starts a replacement with a hand-over driver or schedules a restart.
 * The answer travels back through a watch slot and is also kept on the ledger, where a repeated
 * request for the same build finds it. Steps that fail after the swap put the old executable back
 * before the failure is answered.
 */
#include "modules/selfupdate/prepare.hpp"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "gateway/relay.hpp"
#include "gateway/serve/data_gateway.hpp"
#include "handover/store.hpp"
#include "handover/systemd.hpp"
#include "module/host.hpp"
#include "modules/selfupdate/handover_commands.hpp"
#include "release_files.hpp"
#include "util/error.hpp"
#include "util/exit.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace velmora::update {
namespace {

using core::ModuleError;
using PrepareResult = std::expected<json::OJson, ModuleError>;

constexpr std::string_view kPrepareLogTarget = "gpu_velmora_worker::modules::selfupdate";
constexpr std::string_view kSignatureSuffix = ".minisig";

// Holds what was fetched, not yet verified: prepare_self_update checks the signature against the
// bytes before anything is installed.
struct UpdateSource {
  std::string bytes;
  std::string signature;
};

using SourceResult = std::expected<UpdateSource, ModuleError>;

// The reason a file named by the request, or staged on the node, cannot be used.
std::string read_failure(const util::IoError& error, std::size_t cap) {
  // The size cap gets its own wording because the system's text for this code would not tell the
  // limit.
  if (error.code == std::errc::file_too_large) {
    return fmt::format("larger than the {}-byte cap", cap);
  }
  return error.system_message();
}

// Reads the staged executable and its signature; a file that cannot be read is the request's
// fault.
SourceResult read_staged_source(const std::filesystem::path& binary,
                                const std::filesystem::path& signature) {
  std::expected<std::string, util::IoError> bytes =
      util::read_file(binary, core::kReleaseExecutableCap);
  if (!bytes) {
    return std::unexpected(ModuleError::bad_payload(
        fmt::format("cannot read new binary {}: {}", binary.string(),
                    read_failure(bytes.error(), core::kReleaseExecutableCap))));
  }
  std::expected<std::string, util::IoError> text =
      util::read_file(signature, core::kReleaseSignatureCap);
  if (!text) {
    return std::unexpected(ModuleError::bad_payload(
        fmt::format("cannot read signature {}: {}", signature.string(),
                    read_failure(text.error(), core::kReleaseSignatureCap))));
  }
  return UpdateSource{std::move(*bytes), std::move(*text)};
}

// Uses the overload that does not throw: a path that cannot be examined counts as absent, and
// fetch_source moves on to the next source.
bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The executable at `url` and its signature: `signature_text` when the request carries it, else
// downloaded from `signature_url`, else from the executable's url with ".minisig".
util::Task<SourceResult> download_source(std::string url, std::optional<std::string> signature_text,
                                         std::optional<std::string> signature_url) {
  auto fetching = core::download_release_file(url, core::kReleaseExecutableCap);
  std::expected<std::string, std::string> bytes = co_await std::move(fetching);
  if (!bytes) co_return std::unexpected(ModuleError::failed(std::move(bytes.error())));
  if (signature_text) co_return UpdateSource{std::move(*bytes), std::move(*signature_text)};

  // The default is built from the executable's url, so url must not be moved into the first
  // download. A url ending in "/worker" gives one ending in "/worker.minisig".
  std::string from = signature_url.value_or(url + std::string(kSignatureSuffix));
  auto fetching_signature =
      core::download_release_file(std::move(from), core::kReleaseSignatureCap);
  std::expected<std::string, std::string> signature = co_await std::move(fetching_signature);
  if (!signature) co_return std::unexpected(ModuleError::failed(std::move(signature.error())));
  // A downloaded signature is raw bytes and could be any content, so it has to prove itself text
  // before it is used as such.
  if (std::optional<std::string> bad = util::utf8_error(*signature)) {
    co_return std::unexpected(ModuleError::failed(fmt::format("signature not UTF-8: {}", *bad)));
  }
  co_return UpdateSource{std::move(*bytes), std::move(*signature)};
}

// The request's url first, then the files staged on the node, then the controller's release files.
util::Task<SourceResult> fetch_source(SelfUpdateRequest request,
                                      std::optional<std::string> release_base,
                                      std::filesystem::path state_dir) {
  // Checked before any transfer, so that an oversized signature does not cost the download of an
  // executable. The cap is the one applied to signature files.
  if (request.signature && request.signature->size() > core::kReleaseSignatureCap) {
    co_return std::unexpected(ModuleError::bad_payload(
        fmt::format("signature is {} bytes, more than the {}-byte cap", request.signature->size(),
                    core::kReleaseSignatureCap)));
  }
  // url wins over binary_url when both are given. Once either is set the choice is final: a failed
  // download is returned and the staged files are not tried.
  std::optional<std::string> url = request.url ? request.url : request.binary_url;
  if (url) {
    auto downloading = download_source(std::move(*url), std::move(request.signature),
                                       std::move(request.signature_url));
    SourceResult source = co_await std::move(downloading);
    co_return source;
  }

  // The two paths default separately, so a request naming only the executable is paired with the
  // signature staged in the state directory.
  const std::filesystem::path binary =
      request.binary ? std::filesystem::path(*request.binary) : state_dir / kStagedBinaryName;
  const std::filesystem::path signature = request.signature_path
                                              ? std::filesystem::path(*request.signature_path)
                                              : state_dir / kStagedSignatureName;
  // An empty optional means "not staged" and leads on to the release files; both files must be
  // present to count as staged. If they are present but one cannot be read, the inner error is
  // returned and no download is tried.
  auto reading = util::spawn_blocking([binary, signature]() -> std::optional<SourceResult> {
    if (!file_exists(binary) || !file_exists(signature)) return std::nullopt;
    return read_staged_source(binary, signature);
  });
  std::optional<SourceResult> staged = co_await std::move(reading);
  if (staged) co_return std::move(*staged);

  // The request's own signature is not used here: the release executable is checked against the
  // signature published next to it.
  if (release_base) {
    auto downloading = download_source(fmt::format("{}/{}", *release_base, kWorkerArtifact),
                                       std::nullopt, std::nullopt);
    SourceResult source = co_await std::move(downloading);
    co_return source;
  }
  co_return std::unexpected(ModuleError::failed(
      "no update source: no url/staged binary and no controller release endpoint"));
}

// The guards that read the disk: a hand-over in progress, the node lock.
std::optional<std::string> ownership_refusal(const SelfUpdateSettings& settings) {
  // The driver outlives its record's claim window: an expired "prepared" record no longer counts
  // as live, but a second hand-over would still be undone by the first one's rollback.
  if (settings.ledger->driver_running() || settings.handover_active(settings.state_dir)) {
    return "a worker self-update handover is already active";
  }
  // Runs on the blocking pool together with the record check above, before anything is downloaded
  // or changed.
  if (!core::owns_node_lock(settings.node_lock_path)) {
    return "self-update is refused until this worker owns the kernel singleton lock";
  }
  return std::nullopt;
}

// Carries the path that was swapped, which the undo steps and the driver need, and the digest that
// goes into the hand-over record.
struct Installed {
  std::filesystem::path exe;
  std::string sha256;
};

// Puts the verified executable in place of the running one and marks it fresh; a marker that
// cannot be written undoes the swap, since without it a crash-looping update would never be rolled
// back.
std::expected<Installed, std::string> install(std::string bytes, std::string version,
                                              const SelfUpdateSettings& settings) {
  Installed installed;
  // Computed from the verified bytes in memory, not read back from the installed file.
  installed.sha256 = util::sha256_hex(bytes);
  std::expected<std::filesystem::path, std::string> exe = settings.exe_path();
  // Failures up to and including the swap return without an undo here; from the marker on,
  // restoring the backup is this function's duty.
  if (!exe) return std::unexpected(fmt::format("cannot locate exe: {}", exe.error()));
  installed.exe = std::move(*exe);
  if (auto swapped =
          swap_in_new_binary(installed.exe, bytes, settings.swap_faults, settings.running_image);
      !swapped) {
    return std::unexpected(std::move(swapped.error()));
  }
  // The boots list starts empty, so the first start of the new executable is counted as one. The
  // time stamp later tells this installation's marker from a newer one's.
  UpdateMarker marker;
  marker.state = std::string(kMarkerFresh);
  marker.version = std::move(version);
  marker.updated_at_ms = settings.now_ms();
  if (auto written = write_update_marker(settings.marker_path, marker); !written) {
    if (auto restored = restore_binary_backup(installed.exe); !restored) {
      log::error(kPrepareLogTarget, "cannot restore the previous executable after a failed update",
                 {{"path", installed.exe.string()}, {"error", restored.error()}});
    }
    return std::unexpected(
        fmt::format("cannot persist update probation marker: {}", written.error()));
  }
  return installed;
}

// The delay gives the command's answer time to go out, since install_update schedules this task
// before it answers.
util::Task<void> restart_in_place(std::function<void(int)> exit_process) {
  co_await util::sleep_for(kRestartInPlaceDelay);
  exit_process(0);
}

// The files a request named on the node; they are consumed once a hand-over has started.
struct PayloadFiles {
  std::optional<std::string> binary;
  std::optional<std::string> signature;
};

// The default for settings.start_replacement. Runs the installed path with the argument "run" and
// returns the child handle, which the hand-over driver later watches and reaps.
std::expected<util::ChildProcess, std::string> start_replacement_worker(
    const std::filesystem::path& exe, const std::vector<std::string>& extra_env) {
  util::ChildSpec spec;
  spec.program = exe.string();
  spec.args = {"run"};
  spec.env = util::environment_with(extra_env);
  std::expected<util::StartedChild, util::IoError> started = util::start_child(spec);
  if (!started) return std::unexpected(started.error().to_string());
  return std::move(started->child);
}

// Undoes the install when no hand-over could be started: the old executable back, no marker, so
// that nothing claims an update that never ran.
void undo_install(const Installed& installed, const SelfUpdateSettings& settings) {
  // A marker that is already gone is no error. With no marker left, the next start's crash-loop
  // check finds nothing to count.
  std::error_code ignored;
  std::filesystem::remove(settings.marker_path, ignored);
  if (auto restored = restore_binary_backup(installed.exe); !restored) {
    log::error(kPrepareLogTarget, "cannot restore the previous executable after a failed update",
               {{"path", installed.exe.string()}, {"error", restored.error()}});
  }
}

// Where the node-owned work of one preparation leaves its answer for the command that awaits it.
using OutcomeSlot = util::Watch<std::optional<PrepareResult>>;

// Everything the node-owned part of a preparation owns: it outlives the command that started it.
struct InstallWork {
  // Held here and not by the command, so that a command that goes away does not let a second
  // preparation start while this one is still installing.
  std::shared_ptr<util::AsyncSemaphore::Permit> permit;
  std::shared_ptr<UpdateSource> fetched;
  std::string version;  // the signed build
  PayloadFiles files;
  SelfUpdateSettings settings;
  std::shared_ptr<OutcomeSlot> outcome;
  bool answered = false;

  // Lets the permit go before the answer is out, so that whoever reads the answer finds the
  // permit free again.
  void answer(PrepareResult result) {
    // Set first so that the guard in install_update does not answer a second time. The ledger is
    // settled before the slot is set: by the time the command wakes, a repeated request already
    // finds the result there.
    answered = true;
    permit->release();
    settings.ledger->settle(version, result);
    outcome->set(std::move(result));
  }
};

// With the new executable installed and marked fresh: the "prepared" record, the replacement
// started beside this process with the hand-over variables, the answer, and then the driver that
// sees the hand-over through (or back out).
util::Task<void> hand_over(InstallWork& work, Installed installed) {
  // work lives in the frame of install_update, which awaits this task to its end, so references
  // into it stay good until the driver is done.
  const SelfUpdateSettings& settings = work.settings;
  const std::uint16_t old_port = settings.old_gateway_port();
  auto preparing = util::spawn_blocking([&] {
    HandoverResult<PreparedHandover> prepared = prepare_handover_record(
        installed.sha256, old_port, settings.state_dir, settings.node_lock_path);
    // Undone inside the blocking job because it works on the disk; the answer goes out only after
    // the old executable was put back or the failure logged.
    if (!prepared) undo_install(installed, settings);
    return prepared;
  });
  HandoverResult<PreparedHandover> prepared = co_await std::move(preparing);
  if (!prepared) {
    work.answer(std::unexpected(handover_module_error(prepared.error())));
    co_return;
  }

  // A reference into prepared, used up to the filling of the driver context; prepared must
  // therefore not be moved from or reset before that.
  const HandoverRecord& record = prepared->record;
  const OldGenerationHandover old{prepared->record_path, record.generation, record.token};
  auto starting = util::spawn_blocking([&]() -> std::expected<util::ChildProcess, std::string> {
    // The generation and token are those of the record just written. The port also comes from the
    // record, so that both processes work from the same values.
    std::expected<util::ChildProcess, std::string> child = settings.start_replacement(
        installed.exe,
        {"VLMR_HANDOVER_GENERATION=" + record.generation, "VLMR_HANDOVER_TOKEN=" + record.token,
         fmt::format("VLMR_HANDOVER_GATEWAY_PORT={}", record.gateway_port),
         fmt::format("VLMR_HANDOVER_OLD_PID={}", record.old_pid)});
    if (!child) {
      // The record goes first, then the install is undone, so that no prepared hand-over remains
      // for an executable that is being taken away.
      remove_aborted_handover_record(old);
      undo_install(installed, settings);
      return std::unexpected(fmt::format("cannot start replacement worker: {}", child.error()));
    }
    if (child->pid() <= 0) {
      // No driver can watch a child without a pid: nothing may stay prepared for it.
      remove_aborted_handover_record(old);
      undo_install(installed, settings);
      return std::unexpected(std::string("replacement worker has no process id"));
    }
    return child;
  });
  std::expected<util::ChildProcess, std::string> child = co_await std::move(starting);
  if (!child) {
    work.answer(std::unexpected(ModuleError::failed(std::move(child.error()))));
    co_return;
  }

  // Only paths the request named are removed; files found under the default staged names are not
  // in this list and stay. Errors are ignored because the replacement is already running and a
  // leftover file must not stop the hand-over.
  for (const std::optional<std::string>& path : {work.files.binary, work.files.signature}) {
    std::error_code ignored;
    if (path) std::filesystem::remove(*path, ignored);
  }

  log::info(kPrepareLogTarget, "worker self-update installed; handing the node over",
            {{"version", work.version},
             {"generation", record.generation},
             {"replacement_pid", child->pid()},
             {"gateway_port", record.gateway_port}});
  json::OJson answer = json::OJson::object();
  answer["ok"] = true;
  answer["handover"] = true;
  answer["version"] = work.version;
  answer["generation"] = record.generation;
  answer["gatewayPort"] = record.gateway_port;

  HandoverDriverContext driven;
  driven.record_path = prepared->record_path;
  driven.generation = record.generation;
  driven.token = record.token;
  // The child is moved into the context here, so its pid has to be read before this line, as the
  // log entry above does.
  driven.replacement = std::move(*child);
  driven.executable_path = installed.exe;
  driven.marker_path = settings.marker_path;
  // Marked before the permit goes, so that no second preparation slips in between.
  settings.ledger->set_driver_running(true);
  // Answers while the hand-over is still going on: "ok" says that the replacement was started, not
  // that it has taken the node over.
  work.answer(std::move(answer));

  auto driving = drive_handover_old_generation(std::move(driven), settings.handover_driver);
  const HandoverDriverEnd end = co_await std::move(driving);
  // After an abort or failure the old build is running again, so the stored "ok" must go;
  // otherwise a new request for this build would be answered from the ledger and install nothing.
  // The driver flag falls last, which keeps new preparations out until the ledger is settled.
  if (end != HandoverDriverEnd::kHandedOff) settings.ledger->forget(work.version);
  settings.ledger->set_driver_running(false);
}

// The node-owned part of a preparation: from the swap to the started replacement and its driver,
// or to the scheduled restart. It runs to its end whatever happens to the command that started
// it, and leaves the command's answer in work.outcome.
util::Task<void> install_update(InstallWork work) {
  // Work stopped before its answer (the worker is stopping, or it failed unexpectedly) must not
  // leave a request for the same build waiting on the ledger for ever.
  struct Unanswered {
    // The guard refers to the coroutine's parameter, which is destroyed after the locals, so work
    // is still whole when the destructor answers. That also holds when the suspended task is
    // destroyed before its end.
    InstallWork& work;
    ~Unanswered() {
      if (!work.answered) {
        work.answer(std::unexpected(
            ModuleError::failed("the worker stopped before the self-update was answered")));
      }
    }
  } unanswered{work};
  auto installing = util::spawn_blocking(
      [&work] { return install(std::move(work.fetched->bytes), work.version, work.settings); });
  std::expected<Installed, std::string> installed = co_await std::move(installing);
  // Frees the executable's memory now, since the hand-over below can keep this coroutine alive for
  // a long time.
  work.fetched.reset();
  if (!installed) {
    work.answer(std::unexpected(ModuleError::failed(std::move(installed.error()))));
    co_return;
  }

  // With a data gateway the old process must keep serving until it has drained, hence the
  // hand-over; without one a plain restart is enough.
  if (work.settings.data_gateway_enabled()) {
    auto handing_over = hand_over(work, std::move(*installed));
    co_await std::move(handing_over);
    co_return;
  }

  log::info(kPrepareLogTarget, "worker self-update installed; restarting in place",
            {{"version", work.version},
             {"sha256", installed->sha256},
             {"path", installed->exe.string()}});
  // Scheduled before the answer and delayed. A closed node gate starts nothing, which is accepted
  // here because the worker is then stopping anyway.
  if (work.settings.host) {
    (void)work.settings.host->node_gate().spawn(restart_in_place(work.settings.exit_process),
                                                "self-update restart");
  } else {
    util::spawn(restart_in_place(work.settings.exit_process), "self-update restart");
  }
  json::OJson answer = json::OJson::object();
  answer["ok"] = true;
  answer["handover"] = false;
  answer["restart"] = true;
  answer["version"] = work.version;
  work.answer(std::move(answer));
}

// Starts `work` as the node's (detached when there is no host); none when the node gate is closed.
std::optional<util::TaskHandle<void>> start_node_work(const std::shared_ptr<core::ModuleHost>& host,
                                                      util::Task<void> work, std::string name) {
  if (host) return host->node_gate().spawn(std::move(work), std::move(name));
  return util::spawn(std::move(work), std::move(name));
}

// Fills only what the caller left empty. public_key has no default here: when it is unset,
// prepare_self_update refuses the request.
void fill_product_defaults(SelfUpdateSettings& settings) {
  if (settings.state_dir.empty()) settings.state_dir = runtime_dir();
  if (!settings.handover_active) {
    settings.handover_active = [](const std::filesystem::path& dir) {
      return handover_is_active(dir);
    };
  }
  if (!settings.data_gateway_enabled) settings.data_gateway_enabled = gateway::data_gateway_enabled;
  if (!settings.require_main_pid_transfer) {
    // Captures a copy of the systemd settings, so the function can run on the pool without
    // referring back to this settings object.
    settings.require_main_pid_transfer = [systemd = settings.systemd] {
      return require_main_pid_transfer(systemd);
    };
  }
  if (!settings.exe_path) settings.exe_path = current_exe_path;
  if (!settings.now_ms) settings.now_ms = unix_now_ms;
  if (!settings.exit_process)
    settings.exit_process = [](int status) { util::exit_process_now(status); };
  if (!settings.permit) settings.permit = self_update_permit();
  if (!settings.ledger) settings.ledger = self_update_ledger();
  if (settings.running_image.empty()) settings.running_image = kRunningImagePath;
  if (!settings.old_gateway_port) settings.old_gateway_port = gateway::data_gateway_port;
  if (!settings.start_replacement) settings.start_replacement = start_replacement_worker;
}

}  // namespace

// A version without an answer means "in progress", a version with one means "done", and neither
// means there is nothing to recall. Dropping the old answer keeps it from being given out for the
// new build.
void SelfUpdateLedger::begin(std::string version) {
  std::lock_guard lock(mu_);
  version_ = std::move(version);
  answer_.reset();
}

void SelfUpdateLedger::settle(std::string_view version, const Outcome& outcome) {
  {
    // The inner scope frees the mutex before changed_ is set, so a woken waiter can take it at
    // once.
    std::lock_guard lock(mu_);
    // A later installation has begun since: this one's outcome is no longer the node's.
    if (version_ != version) return;
    if (outcome) {
      answer_ = *outcome;
    } else {
      // A failure is not kept: with the version cleared, waiters get no answer and go on to try
      // for themselves, and later requests may retry.
      version_.reset();
      answer_.reset();
    }
  }
  changed_.set(true);
}

// Drops a settled success whose hand-over did not last; a no-op when another build has been
// entered since.
void SelfUpdateLedger::forget(std::string_view version) {
  {
    std::lock_guard lock(mu_);
    if (version_ != version) return;
    version_.reset();
    answer_.reset();
  }
  changed_.set(true);
}

util::Task<std::optional<json::OJson>> SelfUpdateLedger::answer_of(std::string version) const {
  for (;;) {
    // Read before the state is examined: if settle runs between the check and the wait, the
    // version has moved past seen and the wait ends at once instead of missing the change.
    const std::uint64_t seen = changed_.version();
    {
      // The lock is confined to this block so that it is not held across the co_await below.
      std::lock_guard lock(mu_);
      if (version_ != version) co_return std::nullopt;
      if (answer_) co_return *answer_;
    }
    auto waiting = changed_.changed(seen);
    co_await std::move(waiting);
  }
}

void SelfUpdateLedger::set_driver_running(bool running) {
  std::lock_guard lock(mu_);
  driver_running_ = running;
}

bool SelfUpdateLedger::driver_running() const {
  std::lock_guard lock(mu_);
  return driver_running_;
}

// One ledger for the whole process, created on first use; the links and modules that ask for
// updates must share it to recognise each other's builds.
std::shared_ptr<SelfUpdateLedger> self_update_ledger() {
  static const std::shared_ptr<SelfUpdateLedger> ledger = std::make_shared<SelfUpdateLedger>();
  return ledger;
}

// A single permit for the process, so that two requests arriving by different ways cannot swap the
// executable at the same time.
std::shared_ptr<util::AsyncSemaphore> self_update_permit() {
  static const std::shared_ptr<util::AsyncSemaphore> permit =
      std::make_shared<util::AsyncSemaphore>(1);
  return permit;
}

util::Task<PrepareResult> prepare_self_update(SelfUpdateRequest request,
                                              std::optional<std::string> release_base,
                                              SelfUpdateSettings settings) {
  fill_product_defaults(settings);
  // Waits if the same build is being installed right now. A request without a version skips the
  // recall, and while an installation runs it is refused at the permit below.
  if (request.version) {
    auto recalling = settings.ledger->answer_of(*request.version);
    if (std::optional<json::OJson> answered = co_await std::move(recalling)) {
      log::info(kPrepareLogTarget, "worker self-update to this build already done; answering again",
                {{"version", *request.version}});
      co_return std::move(*answered);
    }
  }
  // Does not queue: a second preparation is refused at once. Until the permit is moved into the
  // work, every early return below releases it by leaving the scope.
  std::optional<util::AsyncSemaphore::Permit> permit = settings.permit->try_acquire();
  if (!permit) {
    co_return std::unexpected(
        ModuleError::failed("a worker self-update is already being prepared"));
  }
  if (!settings.public_key) {
    co_return std::unexpected(
        ModuleError::unavailable("self-update is not configured (no signing key embedded)"));
  }
  auto guarding = util::spawn_blocking([settings] { return ownership_refusal(settings); });
  if (std::optional<std::string> refused = co_await std::move(guarding)) {
    co_return std::unexpected(ModuleError::failed(std::move(*refused)));
  }
  // The hand-over ends by passing systemd's main process on, so a node where that cannot work is
  // refused before anything is downloaded or swapped.
  if (settings.data_gateway_enabled()) {
    auto preflight = util::spawn_blocking(settings.require_main_pid_transfer);
    HandoverResult<void> transferable = co_await std::move(preflight);
    if (!transferable) {
      co_return std::unexpected(ModuleError::failed(transferable.error().to_string()));
    }
  }

  // Both copies are taken before request is moved into fetch_source on the way to the download.
  std::optional<std::string> requested = request.version;
  const PayloadFiles payload_files{request.binary, request.signature_path};
  auto fetching = fetch_source(std::move(request), std::move(release_base), settings.state_dir);
  SourceResult source = co_await std::move(fetching);
  if (!source) co_return std::unexpected(std::move(source.error()));

  // Hashing up to 512 MiB is blocking work.
  auto fetched = std::make_shared<UpdateSource>(std::move(*source));
  // The job shares ownership of the fetched bytes and copies the key, so both stay alive if this
  // command is dropped while the pool is still hashing.
  auto verifying = util::spawn_blocking([fetched, key = *settings.public_key,
                                         floor = settings.build_id] {
    return core::verify_bench_signature(key, fetched->bytes, fetched->signature, kWorkerArtifact,
                                        floor);
  });
  std::expected<core::SignedRelease, std::string> signed_by = co_await std::move(verifying);
  if (!signed_by) co_return std::unexpected(ModuleError::failed(std::move(signed_by.error())));
  // A valid signature proves only which build this is. The comparison stops a properly signed but
  // different build from being installed in place of the requested one.
  if (requested && *requested != signed_by->build_id) {
    co_return std::unexpected(ModuleError::failed(fmt::format(
        "signed worker build {} is not the requested {}", signed_by->build_id, *requested)));
  }

  // On the ledger before the work starts, so that the same request sent right after waits for
  // this one's answer.
  settings.ledger->begin(signed_by->build_id);
  auto outcome = std::make_shared<OutcomeSlot>();
  // From here the permit belongs to the work, which releases it in answer(); this command no
  // longer holds it.
  InstallWork work{std::make_shared<util::AsyncSemaphore::Permit>(std::move(*permit)),
                   std::move(fetched),
                   signed_by->build_id,
                   payload_files,
                   settings,
                   outcome};
  std::optional<util::TaskHandle<void>> task =
      start_node_work(settings.host, install_update(std::move(work)), "worker self-update");
  if (!task) {
    // The work never ran, so nobody else would settle the ledger entry begun above. Settling it as
    // a failure clears the version, and a later request for this build does not wait on it.
    PrepareResult refused = std::unexpected(
        ModuleError::failed("the worker is stopping; the self-update was not started"));
    settings.ledger->settle(signed_by->build_id, refused);
    co_return refused;
  }
  // Waiting for the task alone would hold the command until the hand-over driver ends, long after
  // the answer. Waiting for the slot alone could hang if the task ended without one, so whichever
  // comes first wakes the command.
  auto answering = util::race(outcome->changed(0), task->join());
  (void)co_await std::move(answering);
  // The slot is looked at whichever side won the race, because the task may finish right after
  // setting its answer.
  if (std::optional<PrepareResult> result = outcome->get()) co_return std::move(*result);
  co_return std::unexpected(
      ModuleError::failed("the worker stopped before the self-update was answered"));
}

// Has to run before fill_product_defaults, which would otherwise already have set old_gateway_port
// and leave nothing to fill in here.
void use_host_gateway(SelfUpdateSettings& settings, core::ModuleHost& host) {
  if (!settings.old_gateway_port) {
    settings.old_gateway_port = [bound = gateway::gateway_bound_port(host)] {
      // Read when the hand-over is prepared, not when the settings are made. Port 0 means the
      // gateway has not bound one, and the general gateway port is used instead.
      const std::uint16_t port = bound->get();
      return port != 0 ? port : gateway::data_gateway_port();
    };
  }
  if (!settings.handover_driver.drain) {
    settings.handover_driver.drain = gateway::gateway_drain_state(host);
  }
}

// Not a coroutine itself: context is read before the task is returned, so the reference need not
// outlive this call.
util::Task<PrepareResult> self_update_from_release(const core::ModuleContext& context,
                                                   SelfUpdateRequest request,
                                                   SelfUpdateSettings settings) {
  if (settings.state_dir.empty()) settings.state_dir = context.runtime_dir;
  if (!settings.host) settings.host = context.host;
  if (context.host) use_host_gateway(settings, *context.host);
  return prepare_self_update(std::move(request), core::release_endpoint_url(), std::move(settings));
}

util::Task<PrepareResult> prepare_link_self_update(json::OJson request,
                                                   std::filesystem::path runtime_dir,
                                                   std::shared_ptr<core::ModuleHost> host) {
  // A request that does not bind is answered as an error before any guard runs or the permit is
  // touched.
  std::expected<SelfUpdateRequest, ModuleError> bound =
      core::bind_payload<SelfUpdateRequest>(json::from_ordered(request));
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  SelfUpdateSettings settings;
  settings.state_dir = std::move(runtime_dir);
  settings.host = host;
  if (host) use_host_gateway(settings, *host);
  auto preparing =
      prepare_self_update(std::move(*bound), core::release_endpoint_url(), std::move(settings));
  PrepareResult result = co_await std::move(preparing);
  co_return result;
}

}  // namespace velmora::update

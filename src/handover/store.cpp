/*
 * Keeps the hand-over record, a small private JSON file through which an old worker and its
 * replacement drive one state machine. An update runs under the state lock: it rereads the file,
 * compares generation and token, tests the move against transition_allowed and rewrites the file
 * atomically. prepare_handover_record starts the cycle, and the two sides then advance it through
 * their own update functions. Processes are identified by pid together with start ticks, so that a
 * reused pid is not mistaken for the same worker.
 */
#include "handover/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cerrno>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config.hpp"
#include "util/proc.hpp"
#include "util/text.hpp"

namespace velmora::update {

namespace {

constexpr mode_t kPrivateMode = 0600;
// A record is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxRecordBytes = 1 << 20;
constexpr std::uint16_t kDefaultDataPort = 8300;
constexpr std::uint16_t kDefaultHandoverDataPort = 8302;

constexpr std::string_view kNotPrivate =
    "handover record must be a private, singly-linked regular file owned by root or the "
    "effective user";

std::error_code errno_code(int err) { return std::error_code(err, std::generic_category()); }

// The mode must be exactly 0600: 0400 fails just as 0644 does, and the 07777 mask makes set-uid,
// set-gid and sticky bits count too. Callers pass the result of fstat, so the verdict concerns the
// opened file and not whatever its name points to later.
HandoverResult<void> check_private(const struct stat& st) {
  const bool owner_ok = st.st_uid == 0 || st.st_uid == ::geteuid();
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_mode & 07777) != kPrivateMode ||
      !owner_ok) {
    return std::unexpected(HandoverError::storage(std::string(kNotPrivate)));
  }
  return {};
}

// Meant for cleanup after the main work is done: a missing file is no error to remove(), and a
// real failure must not turn a finished update into a failed one.
void remove_ignoring_errors(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// The error of a failed write of the record, named by its step; success when only the directory
// sync failed, which leaves the new record in place.
HandoverResult<void> record_write_failure(const util::WriteError& error,
                                          std::string_view create_context,
                                          std::string_view publish_context) {
  switch (error.step) {
    case util::WriteStep::kCreate:
      return std::unexpected(handover_io_error(std::string(create_context), error.code));
    // Both steps come after the staging file was created, so the message is fixed and neither
    // caller context applies.
    case util::WriteStep::kWrite:
    case util::WriteStep::kSync:
      return std::unexpected(handover_io_error("persist handover record", error.code));
    case util::WriteStep::kPublish:
      return std::unexpected(handover_io_error(std::string(publish_context), error.code));
    case util::WriteStep::kSyncDirectory:
      break;
  }
  return {};
}

// States at which a replacement's update blanks the token and removes the claim file. The old side
// does this for AbortFinalized alone.
bool is_terminal_for_replacement(HandoverState state) {
  return state == HandoverState::Complete || state == HandoverState::AbortFinalized ||
         state == HandoverState::Aborted;
}

// read_handover_env refuses an empty token, so once this is written no environment it returns
// matches the record, and later replacement updates are turned away.
void scrub(HandoverRecord& record) {
  record.token.clear();
  record.expires_at_ms = 0;
}

// The normal path runs Prepared, Claimed, ReplacementReady, DrainAuthorized, Draining, Committing,
// Complete. Most steps may also jump straight to Complete, which a replacement uses once it owns
// the node lock. The abort path runs AbortRequested, OldResumed, AbortFinalized, Aborted.
bool transition_allowed(HandoverState from, HandoverState to) {
  using S = HandoverState;
  switch (from) {
    case S::Prepared:
      return to == S::Claimed;
    case S::Claimed:
      return to == S::ReplacementReady || to == S::Complete;
    case S::ReplacementReady:
      return to == S::DrainAuthorized || to == S::Complete || to == S::AbortRequested;
    case S::DrainAuthorized:
      // Moving to the same state is allowed so that the record can be refreshed in place. An old
      // worker in DrainAuthorized can report 5 active streams and later 3 without advancing.
      return to == S::DrainAuthorized || to == S::Draining || to == S::Complete ||
             to == S::AbortRequested;
    case S::Draining:
      return to == S::Draining || to == S::Committing || to == S::Complete ||
             to == S::AbortRequested;
    // The point of no return: an abort can be requested from ReplacementReady, DrainAuthorized and
    // Draining, but no longer from here.
    case S::Committing:
      return to == S::Complete;
    case S::Complete:
      return false;
    // The request may be repeated, but the only way on is for the old worker to resume; Complete
    // is no longer reachable.
    case S::AbortRequested:
      return to == S::AbortRequested || to == S::OldResumed;
    case S::OldResumed:
      return to == S::AbortFinalized;
    case S::AbortFinalized:
      return to == S::AbortFinalized || to == S::Aborted;
    case S::Aborted:
      return false;
  }
  return false;
}

std::uint16_t configured_data_port() {
  const std::uint16_t port = core::env_port("VLMR_DATA_PORT", kDefaultDataPort);
  // Port 0 would mean no fixed port, so it falls back to the default and prepare_handover_record
  // compares real port numbers.
  return port == 0 ? kDefaultDataPort : port;
}

std::uint16_t handover_data_port() {
  const std::uint16_t port = core::env_port("VLMR_HANDOVER_DATA_PORT", kDefaultHandoverDataPort);
  return port == 0 ? kDefaultHandoverDataPort : port;
}

// Digits of `fraction` (of `width` places) without trailing zeros, after a dot; empty for 0.
std::string fraction_text(std::uint64_t fraction, int width) {
  if (fraction == 0) return {};
  // Zero padding keeps the place value: 50'000'000 with width 9 becomes "050000000" and then
  // ".05". Without it the result would read ".5".
  std::string digits = fmt::format("{:0{}}", fraction, width);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

}  // namespace

std::string_view to_string(HandoverState state) {
  // Names come from the JSON enum table, so messages need no second list that could drift from it.
  // A value not in the table reads "unknown".
  for (const auto& [value, name] : json::Enum<HandoverState>::kValues) {
    if (value == state) return name;
  }
  return "unknown";
}

std::string short_duration(std::chrono::nanoseconds duration) {
  // A negative duration is treated as zero and so prints as "0ns".
  const std::uint64_t total =
      duration.count() < 0 ? 0 : static_cast<std::uint64_t>(duration.count());
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (total >= kSecond) {
    // 1'500'000'000 ns splits into 1 and 500'000'000, which gives "1.5s"; a whole second gets no
    // fraction at all.
    return fmt::format("{}{}s", total / kSecond, fraction_text(total % kSecond, 9));
  }
  // The largest unit with a non-zero whole part wins, and nothing is rounded: 999'999'999 ns stays
  // "999.999999ms" and does not become "1s".
  if (total >= 1'000'000) {
    return fmt::format("{}{}ms", total / 1'000'000, fraction_text(total % 1'000'000, 6));
  }
  if (total >= 1'000) return fmt::format("{}{}µs", total / 1'000, fraction_text(total % 1'000, 3));
  return fmt::format("{}ns", total);
}

HandoverError HandoverError::timeout(std::string generation, std::chrono::nanoseconds timeout,
                                     std::string operation, std::string last_state,
                                     std::string remediation) {
  // The whole text is built now, so to_string() can return it unchanged, as it does for the other
  // plain-text kinds.
  return {Kind::Timeout,
          fmt::format("timed out after {} waiting for {} in handover generation {} (last state: "
                      "{}); {}",
                      short_duration(timeout), operation, generation, last_state, remediation)};
}

HandoverError HandoverError::record_io(std::string context, std::error_code error) {
  HandoverError out(Kind::RecordIo, std::move(context));
  out.code_ = error;
  return out;
}

HandoverError HandoverError::record_encoding(std::string context, std::string error) {
  HandoverError out(Kind::RecordEncoding, std::move(context));
  out.detail_ = std::move(error);
  return out;
}

HandoverError HandoverError::systemd_io(std::string context, std::error_code error) {
  HandoverError out(Kind::SystemdIo, std::move(context));
  out.code_ = error;
  return out;
}

std::string HandoverError::to_string() const {
  switch (kind_) {
    case Kind::OperatorAborted:
      return "worker handover was aborted by the operator";
    case Kind::RecordIo:
    case Kind::SystemdIo:
      // I/O kinds carry their context and error code separately, which lets claim_handover and
      // others build them from a bare code; the two are joined only here.
      return util::IoError{code_.value_or(std::error_code()), text_}.to_string();
    case Kind::RecordEncoding:
      return fmt::format("{}: {}", text_, detail_);
    case Kind::State:
    case Kind::Timeout:
    case Kind::Storage:
    case Kind::Systemd:
      return text_;
  }
  return text_;
}

HandoverError handover_io_error(std::string context, std::error_code error) {
  return HandoverError::record_io(std::move(context), error);
}

HandoverError handover_io_error(std::string context, int err) {
  return HandoverError::record_io(std::move(context), errno_code(err));
}

std::string box_handover_error(const HandoverError& error) { return error.to_string(); }

std::filesystem::path handover_record_path(const std::filesystem::path& dir) {
  return dir / kHandoverRecordName;
}

std::filesystem::path handover_state_lock_path(const std::filesystem::path& dir) {
  return dir / kHandoverStateLockName;
}

std::filesystem::path handover_claim_path(const std::filesystem::path& dir) {
  return dir / kHandoverClaimName;
}

std::uint64_t unix_now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A system clock set before 1970 yields a negative count, which would turn into a huge unsigned
  // time and make each prepared record look expired.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

HandoverResult<void> open_handover_record(const std::filesystem::path& path) {
  // Non-blocking so that a FIFO planted under the name cannot stall the open.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // Because of O_NOFOLLOW, a symbolic link as the last path component ends here with ELOOP.
  if (!fd) return std::unexpected(handover_io_error("open handover record"));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(handover_io_error("stat handover record"));
  }
  return check_private(st);
}

// Functions that change the record read it this way, so a file with the wrong owner, mode or link
// count stops them before its content counts. load_handover_record and handover_is_active use the
// plain read.
HandoverResult<HandoverRecord> read_checked_handover_record(const std::filesystem::path& path) {
  if (auto checked = open_handover_record(path); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return read_handover_record(path);
}

HandoverResult<HandoverRecord> parse_handover_record(std::string_view text) {
  auto record = json::from_text<HandoverRecord>(text);
  if (!record) {
    return std::unexpected(
        HandoverError::record_encoding("parse handover record", record.error().to_string()));
  }
  return std::move(*record);
}

HandoverResult<HandoverRecord> read_handover_record(const std::filesystem::path& path) {
  auto text = util::read_file(path, kMaxRecordBytes);
  // A missing file takes this route too; callers that treat absence as normal have to turn the
  // error into their own answer.
  if (!text) return std::unexpected(handover_io_error("read handover record", text.error().code));
  return parse_handover_record(*text);
}

util::Task<HandoverResult<HandoverRecord>> load_handover_record_async(std::filesystem::path path) {
  // A named job: GCC 12 destroys a capturing temporary inside a co_await expression twice.
  auto job = [path] { return read_handover_record(path); };
  HandoverResult<HandoverRecord> record = co_await util::spawn_blocking(std::move(job));
  co_return record;
}

HandoverResult<std::string> encode_handover_record(const HandoverRecord& record) {
  // An exception from the conversion or from dump() becomes a RecordEncoding error, so callers
  // deal with HandoverResult alone.
  try {
    return json::to_json(record).dump();
  } catch (const std::exception& e) {
    return std::unexpected(HandoverError::record_encoding("encode handover record", e.what()));
  }
}

HandoverResult<void> write_handover_record(const std::filesystem::path& path,
                                           const HandoverRecord& record) {
  const auto dir = path.parent_path();
  // A bare "record.json" has an empty parent, and "dir/" has no file name; both are refused before
  // anything is created.
  if (dir.empty() || !path.has_filename()) {
    return std::unexpected(HandoverError::state("handover record has no parent"));
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(handover_io_error("create handover directory", ec));

  auto bytes = encode_handover_record(record);
  if (!bytes) return std::unexpected(std::move(bytes.error()));

  // Updates go over an existing record, so replace_existing keeps its default here, whereas
  // prepare_handover_record passes false.
  auto written = util::write_file_atomic(path, *bytes, {.mode = kPrivateMode});
  if (!written) {
    return record_write_failure(written.error(), "stage handover record",
                                "publish handover record");
  }
  return {};
}

// A missing, unreadable or malformed record all give nullopt. The summary carries no token, so it
// can be shown without exposing the secret.
std::optional<HandoverSummary> load_handover_record(const std::filesystem::path& dir) {
  auto record = read_handover_record(handover_record_path(dir));
  if (!record) return std::nullopt;
  return HandoverSummary{record->generation,       record->state,
                         record->old_pid,          record->replacement_pid,
                         record->old_gateway_port, record->gateway_port,
                         record->active_streams,   record->systemd_barrier_failures,
                         record->created_at_ms};
}

bool handover_is_active(const std::filesystem::path& dir) {
  auto record = read_handover_record(handover_record_path(dir));
  // A record that cannot be read counts as no active hand-over.
  return record && record_process_alive(*record, unix_now_ms());
}

HandoverResult<HandoverStateLock> lock_handover_state(const std::filesystem::path& dir) {
  const auto path = handover_state_lock_path(dir);
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
  util::UniqueFd fd;
  // Created exclusively when missing so that the new file gets exactly 0600 whatever the umask;
  // a file that appears in between is opened on the next turn.
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    fd.reset(::open(path.c_str(), kFlags));
    // Only a missing file leads on to creation; an error such as ELOOP for a symbolic link ends
    // the loop and is reported below.
    if (fd || errno != ENOENT) break;
    fd.reset(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, kPrivateMode));
    if (fd) {
      // The umask can also take owner bits away: with 0277 the new file would get 0400, which
      // check_private refuses from then on.
      if (::fchmod(fd.get(), kPrivateMode) != 0) {
        return std::unexpected(handover_io_error("open handover state lock"));
      }
      break;
    }
    // EEXIST means that another process created the file after the first open, so the next turn
    // opens that one. Both sides then lock the same file.
    if (errno != EEXIST) break;
  }
  if (!fd) return std::unexpected(handover_io_error("open handover state lock"));

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(handover_io_error("stat handover record"));
  }
  // The lock file has to meet the same conditions as the record, and a refusal uses the record's
  // wording.
  if (auto checked = check_private(st); !checked) return std::unexpected(checked.error());

  // Both generations hold it only to read or rewrite the small record.
  constexpr std::chrono::seconds kStateLockWait{30};
  // The wait is bounded so that a stuck peer makes the caller fail after 30 seconds instead of
  // hanging it.
  if (auto locked = util::lock_exclusive_bounded(fd.get(), kStateLockWait, "lock handover state");
      !locked) {
    return std::unexpected(
        handover_io_error("lock handover state", std::error_code(locked.error().code)));
  }
  // The descriptor moves into the result, so callers keep that object alive for as long as they
  // read and rewrite the record.
  return HandoverStateLock(std::move(fd));
}

// Changes the copy in memory only; the caller still has to write it. On refusal the record keeps
// its old state.
HandoverResult<void> transition_handover_state(HandoverRecord& record, HandoverState next) {
  if (!transition_allowed(record.state, next)) {
    return std::unexpected(HandoverError::state(fmt::format(
        "handover state {} cannot transition to {}", to_string(record.state), to_string(next))));
  }
  record.state = next;
  return {};
}

HandoverResult<PreparedHandover> prepare_handover_record(std::string_view expected_sha256,
                                                         std::uint16_t old_gateway_port,
                                                         const std::filesystem::path& dir,
                                                         const std::filesystem::path& node_lock) {
  // Checked before any file is touched: a process without the node lock has nothing to hand over
  // and must not publish itself as the old generation.
  if (!core::owns_node_lock(node_lock)) {
    return std::unexpected(
        HandoverError::state("self-update handover must be prepared by the kernel lock owner"));
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(
        handover_io_error(fmt::format("create handover directory {}", dir.string()), ec));
  }

  const std::uint16_t data_port = configured_data_port();
  const std::uint16_t handover_port = handover_data_port();
  // The replacement gets whichever of the two ports the old worker does not use, which only works
  // when they differ.
  if (data_port == handover_port) {
    return std::unexpected(
        HandoverError::state("VLMR_HANDOVER_DATA_PORT must differ from VLMR_DATA_PORT"));
  }

  // Each byte becomes two hex digits, so the generation has 32 characters and the token 64.
  auto generation = new_handover_token(16);
  if (!generation) return std::unexpected(std::move(generation.error()));
  auto token = new_handover_token(32);
  if (!token) return std::unexpected(std::move(token.error()));
  // The claim window starts here, so time spent waiting for the state lock counts against it. The
  // same instant later decides whether an existing record has expired.
  const std::uint64_t now = unix_now_ms();
  auto own_ticks = read_process_identity();
  if (!own_ticks) return std::unexpected(std::move(own_ticks.error()));

  HandoverRecord record;
  record.generation = std::move(*generation);
  record.token = std::move(*token);
  record.expected_artifact_sha256 = std::string(expected_sha256);
  record.old_pid = static_cast<std::uint32_t>(::getpid());
  record.old_start_ticks = *own_ticks;
  // With the defaults, an old gateway on 8300 sends the replacement to 8302, and one on 8302 sends
  // it back to 8300, so successive hand-overs alternate.
  record.gateway_port = old_gateway_port == data_port ? handover_port : data_port;
  record.old_gateway_port = old_gateway_port;
  record.created_at_ms = now;
  record.expires_at_ms = now + kHandoverClaimWindowMs;
  record.state = HandoverState::Prepared;

  // Taken only after ports, tokens and identity are settled, which keeps the time under the lock
  // down to the file work.
  auto lock = lock_handover_state(dir);
  if (!lock) return std::unexpected(std::move(lock.error()));

  const auto record_path = handover_record_path(dir);
  const auto claim_path = handover_claim_path(dir);
  struct stat st {};
  // lstat also sees a dangling symbolic link as an existing entry, which the checked read then
  // refuses.
  if (::lstat(record_path.c_str(), &st) == 0) {
    auto existing = read_checked_handover_record(record_path);
    // A record that fails the checks or does not parse stops the preparation; it is not deleted,
    // as nothing proves it stale.
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (record_process_alive(*existing, now)) {
      return std::unexpected(
          HandoverError::state(fmt::format("worker handover generation {} is still {}",
                                           existing->generation, to_string(existing->state))));
    }
    if (::unlink(record_path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(handover_io_error("remove stale handover record"));
    }
    // A claim file left from the stale generation would make the new replacement fail as already
    // claimed.
    remove_ignoring_errors(claim_path);
  } else if (errno != ENOENT) {
    return std::unexpected(handover_io_error("stat handover record"));
  }

  auto bytes = encode_handover_record(record);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The old record is gone by now, so an entry that has appeared since is reported as an error and
  // not overwritten.
  auto written = util::write_file_atomic(record_path, *bytes,
                                         {.mode = kPrivateMode, .replace_existing = false});
  if (!written) {
    auto failed =
        record_write_failure(written.error(), "create handover record", "create handover record");
    if (!failed) return std::unexpected(std::move(failed.error()));
  }
  { auto release = std::move(*lock); }

  // Set last, when the record is on disk and the state lock released. Until then
  // request_gateway_yield does nothing, so a failed preparation never makes the gateway give up
  // its port.
  set_handover_active(true);
  return PreparedHandover{std::move(record), record_path, claim_path};
}

HandoverResult<HandoverRecord> update_handover_as_old(const OldGenerationHandover& context,
                                                      HandoverState next,
                                                      std::uint64_t active_streams) {
  // Covers the whole read, check and rewrite; otherwise a change by the replacement in between
  // would be overwritten.
  auto lock = lock_handover_state(context.record_path.parent_path());
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto record = read_checked_handover_record(context.record_path);
  if (!record) return std::unexpected(std::move(record.error()));
  if (record->generation != context.generation || record->token != context.token) {
    return std::unexpected(
        HandoverError::state("handover record no longer belongs to the old generation"));
  }
  // Tells the old worker of an abort by a distinct error kind. Even AbortRequested itself is
  // answered this way, although transition_allowed would accept it; only OldResumed gets through.
  if (record->state == HandoverState::AbortRequested && next != HandoverState::OldResumed) {
    return std::unexpected(HandoverError::operator_aborted());
  }
  if (auto moved = transition_handover_state(*record, next); !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  record->active_streams = active_streams;
  const bool finalized = next == HandoverState::AbortFinalized;
  if (finalized) scrub(*record);
  if (auto written = write_handover_record(context.record_path, *record); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // Follows the write, so a failed write leaves the claim file in place beside the unchanged
  // record.
  if (finalized) remove_ignoring_errors(handover_claim_path(context.record_path.parent_path()));
  return std::move(*record);
}

// The caller must hold the state lock: claim_handover has it for its wider check, and
// update_handover_as_replacement takes it just for this call.
HandoverResult<HandoverRecord> apply_replacement_update(const std::filesystem::path& dir,
                                                        const HandoverEnv& env,
                                                        HandoverState next) {
  const auto record_path = handover_record_path(dir);
  auto record = read_checked_handover_record(record_path);
  if (!record) return std::unexpected(std::move(record.error()));
  if (record->generation != env.generation || record->token != env.token) {
    return std::unexpected(
        HandoverError::state("handover record no longer belongs to this replacement"));
  }
  if (auto moved = transition_handover_state(*record, next); !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  auto own_ticks = read_process_identity();
  if (!own_ticks) return std::unexpected(std::move(own_ticks.error()));
  // Written on each update, because record_process_alive falls back on this pair once the old
  // process has gone.
  record->replacement_pid = static_cast<std::uint32_t>(::getpid());
  record->replacement_start_ticks = *own_ticks;
  const bool terminal = is_terminal_for_replacement(next);
  if (terminal) scrub(*record);
  if (auto written = write_handover_record(record_path, *record); !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (terminal) remove_ignoring_errors(handover_claim_path(dir));
  return std::move(*record);
}

HandoverResult<HandoverRecord> update_handover_as_replacement(const HandoverEnv& env,
                                                              HandoverState next,
                                                              const std::filesystem::path& dir) {
  auto lock = lock_handover_state(dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return apply_replacement_update(dir, env, next);
}

HandoverResult<HandoverRecord> advance_handover_as_replacement(HandoverState next,
                                                               const std::filesystem::path& dir) {
  // Without a complete set of valid variables the call ends here, before the lock or the record is
  // touched.
  auto env = read_handover_env();
  if (!env)
    return std::unexpected(HandoverError::state("this worker is not a handover replacement"));
  return update_handover_as_replacement(*env, next, dir);
}

void remove_aborted_handover_record(const OldGenerationHandover& context) {
  // Wrapped in a lambda so that an early return skips only the file cleanup. The flags below are
  // cleared in each case, after the state lock has been released.
  [&] {
    const auto dir = context.record_path.parent_path();
    auto lock = lock_handover_state(dir);
    if (!lock) return;
    auto record = read_checked_handover_record(context.record_path);
    if (!record) return;
    // The pid is compared as well, so only the process that prepared the record deletes it.
    if (record->generation != context.generation || record->token != context.token ||
        record->old_pid != static_cast<std::uint32_t>(::getpid())) {
      return;
    }
    remove_ignoring_errors(handover_claim_path(dir));
    (void)::unlink(context.record_path.c_str());
  }();
  // Cleared before handover_active, whose change completes wait_gateway_yield; a task resumed by
  // it then finds the yield request already withdrawn.
  set_gateway_yield_requested(false);
  set_handover_active(false);
}

bool process_is_same(std::uint32_t pid, std::uint64_t ticks) {
  if (ticks == 0 || pid == 0) return false;
  // A process that no longer exists gives an empty optional, which compares unequal to any number.
  return util::process_start_ticks(pid) == ticks;
}

bool record_process_alive(const HandoverRecord& record, std::uint64_t now_ms) {
  if (record.state == HandoverState::Complete || record.state == HandoverState::Aborted) {
    return false;
  }
  // An unclaimed record lapses with its window even while the old worker runs, which lets that
  // worker prepare a new one. Later states ignore the expiry time.
  if (record.state == HandoverState::Prepared && record.expires_at_ms < now_ms) return false;
  if (process_is_same(record.old_pid, record.old_start_ticks)) return true;
  // Both fields stay empty until a replacement has claimed the record, so they are tested before
  // being dereferenced.
  return record.replacement_pid && record.replacement_start_ticks &&
         process_is_same(*record.replacement_pid, *record.replacement_start_ticks);
}

HandoverResult<std::uint64_t> read_process_identity() {
  auto ticks = util::process_start_ticks(static_cast<std::uint32_t>(::getpid()));
  if (!ticks) {
    return std::unexpected(HandoverError::state("read current worker process identity from /proc"));
  }
  return *ticks;
}

HandoverResult<std::string> new_handover_token(std::size_t n_bytes) {
  std::string bytes(n_bytes, '\0');
  // A request for zero bytes skips the generator and yields an empty string. RAND_bytes reports
  // success only as 1, so other results count as failure.
  if (n_bytes > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n_bytes)) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return std::unexpected(
        HandoverError::state(fmt::format("generate handover secret: {}", reason)));
  }
  return util::hex_lower(bytes);
}

}  // namespace velmora::update

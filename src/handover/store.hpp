// The hand-over record "worker-handover.json" and its store in the runtime directory.
//
// The old worker process and its replacement never talk to each other: they coordinate through
// this one small file, changed only while holding an exclusive flock on
// "worker-handover.state.lock" in the same directory, and checked for ownership (generation and
// token) on every change. Readers that only report read without the lock and rely on the atomic
// rename of every write.
//
// Every function here blocks on file I/O (and lock_handover_state / the state changes wait for
// the file lock as long as it takes): call them from the blocking pool or from start-up code
// that may block, never from a runtime worker thread that must stay responsive. They are
// thread-safe; the file lock serialises processes, and tasks within one process through the
// same lock (each change opens its own descriptor). Every descriptor is close-on-exec.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "handover.hpp"
#include "node_lock.hpp"
#include "util/binder.hpp"
#include "util/fs.hpp"
#include "util/task.hpp"

namespace velmora::update {

inline constexpr std::string_view kHandoverRecordName = "worker-handover.json";
inline constexpr std::string_view kHandoverStateLockName = "worker-handover.state.lock";
inline constexpr std::string_view kHandoverClaimName = "worker-handover.claim";

// How long a "prepared" record may wait for its replacement's claim.
inline constexpr std::uint64_t kHandoverClaimWindowMs = 600'000;

enum class HandoverState : std::uint8_t {
  Prepared,
  Claimed,
  ReplacementReady,
  DrainAuthorized,
  Draining,
  Committing,
  Complete,
  AbortRequested,
  OldResumed,
  AbortFinalized,
  Aborted,
};

// The snake_case name ("replacement_ready"), as stored and as shown in messages.
std::string_view to_string(HandoverState state);

// Members in the order of the stored JSON object (camelCase keys).
struct HandoverRecord {
  std::string generation;                // 32 lower-case hex digits
  std::string token;                     // 64 hex digits; empty once terminal
  std::string expected_artifact_sha256;  // the replacement's executable
  std::uint32_t old_pid = 0;
  std::uint64_t old_start_ticks = 0;
  std::optional<std::uint32_t> replacement_pid;  // set once the replacement acted
  std::optional<std::uint64_t> replacement_start_ticks;
  std::uint16_t gateway_port = 0;  // the replacement's data gateway
  std::uint16_t old_gateway_port = 0;
  std::uint64_t active_streams = 0;
  std::uint64_t systemd_barrier_failures = 0;  // 0 when absent on read
  std::uint64_t created_at_ms = 0;
  std::uint64_t expires_at_ms = 0;  // 0 once terminal
  HandoverState state = HandoverState::Prepared;

  bool operator==(const HandoverRecord&) const = default;
};

// The error of the hand-over layer. Its text is shown to operators and the controller as is.
class HandoverError {
 public:
  enum class Kind {
    State,
    OperatorAborted,
    Timeout,
    Storage,
    RecordIo,
    RecordEncoding,
    Systemd,
    SystemdIo,
  };

  static HandoverError state(std::string message) { return {Kind::State, std::move(message)}; }
  static HandoverError operator_aborted() { return {Kind::OperatorAborted, {}}; }
  static HandoverError timeout(std::string generation, std::chrono::nanoseconds timeout,
                               std::string operation, std::string last_state,
                               std::string remediation);
  static HandoverError storage(std::string message) { return {Kind::Storage, std::move(message)}; }
  static HandoverError record_io(std::string context, std::error_code error);
  // `error` is the JSON reader's or writer's text.
  static HandoverError record_encoding(std::string context, std::string error);
  static HandoverError systemd(std::string message) { return {Kind::Systemd, std::move(message)}; }
  static HandoverError systemd_io(std::string context, std::error_code error);

  Kind kind() const { return kind_; }
  // Present for RecordIo and SystemdIo.
  const std::optional<std::error_code>& io_code() const { return code_; }
  // Storage, RecordIo and RecordEncoding: the record itself could not be used.
  bool is_record_error() const {
    return kind_ == Kind::Storage || kind_ == Kind::RecordIo || kind_ == Kind::RecordEncoding;
  }
  std::string to_string() const;

 private:
  HandoverError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  // The message; for the context kinds, the context; for Timeout, the whole text.
  std::string text_;
  std::string detail_;
  std::optional<std::error_code> code_;
};

// A RecordIo error: "<context>: <system error> (os error N)".
HandoverError handover_io_error(std::string context, std::error_code error);
HandoverError handover_io_error(std::string context, int err = errno);
// The cause text that WorkerError::node_lock_unavailable carries for a hand-over error.
std::string box_handover_error(const HandoverError& error);

// Rust-style short duration text: "300s", "1.5s", "250ms", "20µs", "0ns".
std::string short_duration(std::chrono::nanoseconds duration);

template <class T>
using HandoverResult = std::expected<T, HandoverError>;

std::filesystem::path handover_record_path(const std::filesystem::path& dir);
std::filesystem::path handover_state_lock_path(const std::filesystem::path& dir);
std::filesystem::path handover_claim_path(const std::filesystem::path& dir);

// Milliseconds since the Unix epoch; 0 when the clock is before it.
std::uint64_t unix_now_ms();

// ---- file primitives ----------------------------------------------------------------------

// Checks that `path` is a regular file with one link, permission bits exactly 0600 and owned by
// root or the effective user, without following a symbolic link. RecordIo "open handover
// record" / "stat handover record"; Storage "handover record must be a private, singly-linked
// regular file owned by root or the effective user".
HandoverResult<void> open_handover_record(const std::filesystem::path& path);

// RecordIo "read handover record"; RecordEncoding "parse handover record" with the reader's
// text (unknown keys ignored, repeated or missing keys and unknown states refused).
HandoverResult<HandoverRecord> read_handover_record(const std::filesystem::path& path);
// open_handover_record's checks, then read_handover_record: how every change under the state
// lock reads the record.
HandoverResult<HandoverRecord> read_checked_handover_record(const std::filesystem::path& path);
// The parse step alone.
HandoverResult<HandoverRecord> parse_handover_record(std::string_view text);
// read_handover_record on the runtime's blocking pool, for long-running tasks.
util::Task<HandoverResult<HandoverRecord>> load_handover_record_async(std::filesystem::path path);

// One compact JSON object, keys in declaration order, optional members as null.
HandoverResult<std::string> encode_handover_record(const HandoverRecord& record);

// Replaces the record whole through util::write_file_atomic (mode 0600 from creation on; the
// directory sync is best effort). A failure leaves the previous record in place. Contexts:
// "create handover directory", "stage handover record" (temporary file), "persist handover
// record" (its contents), "publish handover record" (the rename); State "handover record has no
// parent"; RecordEncoding "encode handover record".
HandoverResult<void> write_handover_record(const std::filesystem::path& path,
                                           const HandoverRecord& record);

// What "cmd:handover_status" and the hand-over metric report of the record.
struct HandoverSummary {
  std::string generation;
  HandoverState state = HandoverState::Prepared;
  std::uint32_t old_pid = 0;
  std::optional<std::uint32_t> replacement_pid;
  std::uint16_t old_gateway_port = 0;
  std::uint16_t gateway_port = 0;
  std::uint64_t active_streams = 0;
  std::uint64_t systemd_barrier_failures = 0;
  std::uint64_t created_at_ms = 0;

  bool operator==(const HandoverSummary&) const = default;
};

// The record in `dir`, read without the lock; none on any failure.
std::optional<HandoverSummary> load_handover_record(
    const std::filesystem::path& dir = runtime_dir());
// The record in `dir` can be read and record_process_alive holds for it now.
bool handover_is_active(const std::filesystem::path& dir = runtime_dir());

// ---- the lock -----------------------------------------------------------------------------

// Holds the exclusive flock on "worker-handover.state.lock" until destroyed. Move-only.
class HandoverStateLock {
 public:
  explicit HandoverStateLock(util::UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  util::UniqueFd fd_;
};

// Opens (creating it with 0600, never through a symbolic link) and checks the lock file in `dir`
// like a record, then waits for the exclusive lock. RecordIo "open handover state lock" /
// "lock handover state", or the checks of open_handover_record.
HandoverResult<HandoverStateLock> lock_handover_state(const std::filesystem::path& dir);

// ---- state changes (each takes the lock unless it says otherwise) -------------------------

// The allowed moves of the state machine; State "handover state {from} cannot transition to
// {to}" otherwise. Changes only `state`.
HandoverResult<void> transition_handover_state(HandoverRecord& record, HandoverState next);

struct PreparedHandover {
  HandoverRecord record;
  std::filesystem::path record_path;
  std::filesystem::path claim_path;
};

// Old generation only: creates the "prepared" record for a replacement whose executable has
// `expected_sha256`, after dropping a stale one. Requires this process to hold the node lock
// at `node_lock` (core::owns_node_lock). The record is created whole, never over an existing
// one: RecordIo "create handover record" / "persist handover record". Reads VLMR_DATA_PORT and
// VLMR_HANDOVER_DATA_PORT. Sets handover_active on success.
HandoverResult<PreparedHandover> prepare_handover_record(
    std::string_view expected_sha256, std::uint16_t old_gateway_port,
    const std::filesystem::path& dir = runtime_dir(),
    const std::filesystem::path& node_lock = core::node_lock_path());

// What the old generation knows of its own hand-over.
struct OldGenerationHandover {
  std::filesystem::path record_path;
  std::string generation;
  std::string token;
};

HandoverResult<HandoverRecord> update_handover_as_old(const OldGenerationHandover& context,
                                                      HandoverState next,
                                                      std::uint64_t active_streams);

// The caller already holds lock_handover_state(dir). Rereads the record, checks that it
// belongs to `env`, moves it to `next` with this process as the replacement, scrubs terminal
// states and rewrites it.
HandoverResult<HandoverRecord> apply_replacement_update(const std::filesystem::path& dir,
                                                        const HandoverEnv& env, HandoverState next);
HandoverResult<HandoverRecord> update_handover_as_replacement(
    const HandoverEnv& env, HandoverState next, const std::filesystem::path& dir = runtime_dir());
// update_handover_as_replacement with this process's hand-over environment; State "this worker
// is not a handover replacement" without one.
HandoverResult<HandoverRecord> advance_handover_as_replacement(
    HandoverState next, const std::filesystem::path& dir = runtime_dir());

// Removes this generation's record and claim. Errors are dropped; afterwards handover_active
// and gateway_yield_requested are both cleared and their waiters woken.
void remove_aborted_handover_record(const OldGenerationHandover& context);

// ---- process identity ---------------------------------------------------------------------

// False when `ticks` is 0; else whether `pid` is alive with those start ticks
// (util::process_start_ticks).
bool process_is_same(std::uint32_t pid, std::uint64_t ticks);
// Whether a process of the record still runs the hand-over (see the state machine).
bool record_process_alive(const HandoverRecord& record, std::uint64_t now_ms);
// This process's start ticks; State "read current worker process identity from /proc".
HandoverResult<std::uint64_t> read_process_identity();

// `n_bytes` secure random bytes as lower-case hex; State "generate handover secret: {}".
HandoverResult<std::string> new_handover_token(std::size_t n_bytes);

}  // namespace velmora::update

template <>
struct velmora::json::Enum<velmora::update::HandoverState> {
  using S = velmora::update::HandoverState;
  static constexpr std::array kValues = {
      std::pair{S::Prepared, std::string_view{"prepared"}},
      std::pair{S::Claimed, std::string_view{"claimed"}},
      std::pair{S::ReplacementReady, std::string_view{"replacement_ready"}},
      std::pair{S::DrainAuthorized, std::string_view{"drain_authorized"}},
      std::pair{S::Draining, std::string_view{"draining"}},
      std::pair{S::Committing, std::string_view{"committing"}},
      std::pair{S::Complete, std::string_view{"complete"}},
      std::pair{S::AbortRequested, std::string_view{"abort_requested"}},
      std::pair{S::OldResumed, std::string_view{"old_resumed"}},
      std::pair{S::AbortFinalized, std::string_view{"abort_finalized"}},
      std::pair{S::Aborted, std::string_view{"aborted"}},
  };
};

template <>
struct velmora::json::Record<velmora::update::HandoverRecord> {
  using R = velmora::update::HandoverRecord;
  static constexpr std::string_view kName = "HandoverRecord";
  static constexpr auto kFields = std::make_tuple(
      field("generation", &R::generation), field("token", &R::token),
      field("expectedArtifactSha256", &R::expected_artifact_sha256), field("oldPid", &R::old_pid),
      field("oldStartTicks", &R::old_start_ticks), field("replacementPid", &R::replacement_pid),
      field("replacementStartTicks", &R::replacement_start_ticks),
      field("gatewayPort", &R::gateway_port), field("oldGatewayPort", &R::old_gateway_port),
      field("activeStreams", &R::active_streams),
      field("systemdBarrierFailures", &R::systemd_barrier_failures, kDefault),
      field("createdAtMs", &R::created_at_ms), field("expiresAtMs", &R::expires_at_ms),
      field("state", &R::state));
};

template <>
struct velmora::json::Record<velmora::update::HandoverSummary> {
  using R = velmora::update::HandoverSummary;
  static constexpr std::string_view kName = "HandoverSummary";
  static constexpr auto kFields = std::make_tuple(
      field("generation", &R::generation), field("state", &R::state), field("oldPid", &R::old_pid),
      field("replacementPid", &R::replacement_pid), field("oldGatewayPort", &R::old_gateway_port),
      field("gatewayPort", &R::gateway_port), field("activeStreams", &R::active_streams),
      field("systemdBarrierFailures", &R::systemd_barrier_failures),
      field("createdAtMs", &R::created_at_ms));
};

// How long transfers tell the controller how far they are: the "worker:activity" event, the
// shared status of a multi-file model fetch, and the single-counter tracker of copies, imports,
// hashing and image pulls.
//
// Events are advisory. Every sender here offers its event to the session's outbound channel once,
// without waiting: a full channel drops it with a warning, a closed one silently, and no transfer
// waits for or fails because of an event. Every function is callable from any thread, blocking-pool
// threads included. The locks below are held only while counters change and a record is built,
// never while an event is serialised or offered, so a stalled control connection slows no copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/cache/copy.hpp"
#include "module.hpp"
#include "module/outbound.hpp"
#include "util/json.hpp"

namespace velmora::staging {

using ProgressClock = std::chrono::steady_clock;

inline constexpr std::string_view kActivityEventType = "worker:activity";

// Where a transfer's bytes came from: "shared", "LAN peer", "upstream", or "resumed" for bytes
// found already on disk.
struct ActivitySourceSummary {
  std::string source;
  std::uint64_t files = 0;  // files completed from this source
  std::uint64_t bytes = 0;  // bytes received from this source
};

struct ActivityFileEntry {
  std::string path;  // relative to the snapshot
  std::uint64_t size_bytes = 0;
  std::uint64_t received_bytes = 0;
  std::optional<std::string> source;
  std::string state;  // "pending", "transferring", "verifying" or "done"
};

// One progress record. Absent optionals are left out of the JSON.
struct ActivityRecord {
  std::string kind;  // "model" or "image"
  std::string name;  // what is being transferred, e.g. the repository id
  std::optional<std::string> detail;
  std::optional<std::string> root_sha256;
  std::optional<std::vector<ActivitySourceSummary>> sources;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> transferred_bytes;
  std::optional<std::uint64_t> bytes_per_second;
  std::optional<std::vector<ActivityFileEntry>> files;
  std::int64_t updated_at = 0;  // Unix milliseconds
};

// The event's payload. No operation id: the event belongs to no controller operation. No
// activity: the operation's activity is over (the controller clears it).
struct WorkerActivity {
  std::string node_id;
  std::optional<std::string> operation_id;
  std::optional<ActivityRecord> activity;
};

// The record's JSON: keys in the order kind, name, detail, rootSha256, sources, totalBytes,
// transferredBytes, bytesPerSecond, files, updatedAt.
json::OJson activity_record_json(const ActivityRecord& record);

// "worker:activity" with the payload {nodeId, operationId (when present), activity or null},
// stamped now. Cannot fail: text that is not UTF-8 is replaced when the message is written.
core::WsMessage serialize_activity_event(const WorkerActivity& activity);

// Offers the event; a full channel logs "outbound WS channel full — dropping event". Stage phases
// and cleared activities go out this way.
void send_worker_activity(const core::OutboundSender& outbound, const WorkerActivity& activity);

// Offers {nodeId, operationId, record}; a full channel logs "outbound WS channel full — dropping
// worker:activity event".
void send_activity_progress(const core::OutboundSender& outbound, std::string_view node_id,
                            std::string_view operation_id, ActivityRecord record);

// Sends the operation's activity through the session's channel; none tells the controller the
// operation's activity is over (imports and stage operations send that once when they end,
// whatever the outcome).
void report_import_activity(const core::ModuleContext& context, std::string_view operation_id,
                            std::optional<ActivityRecord> activity = std::nullopt);

// ---- The status of a multi-file model fetch ---------------------------------------------------

// One planned file. `completed_source` is present exactly when the file is done.
struct OriginFileProgress {
  std::optional<std::uint64_t> completion_order;
  std::optional<std::string> current_source;
  std::optional<std::string> completed_source;
  std::map<std::string, std::uint64_t, std::less<>> bytes_by_source;
  std::uint64_t received = 0;
  std::uint64_t size = 0;
  bool verifying = false;
};

// What a record sums over all files, kept up to date by the status operations so that a record
// costs the few files it lists rather than a walk over every file of the operation.
struct OriginTransferTotals;
struct OriginTransferTotalsDeleter {
  void operator()(OriginTransferTotals* totals) const;
};

struct OriginTransferStatus {
  explicit OriginTransferStatus(ProgressClock::time_point created = ProgressClock::now())
      : last_emit(created), window_start(created) {}

  // Completed files stay, so later records still count them. The status operations below keep
  // `totals` in step with it; whoever changes a record directly after the first of them must
  // call rebuild_origin_transfer_totals before the next.
  std::map<std::string, OriginFileProgress, std::less<>> files;
  std::uint64_t window_bytes = 0;
  std::uint64_t completion_counter = 0;
  ProgressClock::time_point last_emit;
  ProgressClock::time_point window_start;
  // Counted from `files` when first needed.
  std::unique_ptr<OriginTransferTotals, OriginTransferTotalsDeleter> totals;
};

// Counts the totals afresh from `files`.
void rebuild_origin_transfer_totals(OriginTransferStatus& status);

// The status behind the lock that all fetches of one operation share. Model staging fills one
// record per planned file under it before the fetches start.
struct LockedTransferStatus {
  explicit LockedTransferStatus(ProgressClock::time_point created = ProgressClock::now())
      : status(created) {}

  std::mutex mu;
  OriginTransferStatus status;  // guarded by mu
};

// What every fetch of one staging operation shares (by shared_ptr); read-only once built except
// for the status behind its lock.
struct OriginTransferContext {
  std::string node_id;
  std::string name;  // the activity's name
  // When present the activity shows it instead of the file count, lists no files, and no file's
  // received count goes above total_bytes (a whole-repository copy reports as one pseudo-file).
  std::optional<std::string> fixed_detail;
  std::optional<std::string> operation_id;
  core::OutboundSender outbound{nullptr};
  std::uint64_t total_bytes = 0;
  std::uint64_t total_files = 0;
  std::shared_ptr<LockedTransferStatus> status = std::make_shared<LockedTransferStatus>();
};

enum class TransferProgressKind : std::uint8_t {
  kResumePoint = 0,  // the transfer restarts on a partial file of `amount` bytes
  kReceived = 1,     // `amount` more bytes arrived from the source
  kTakenBack = 2,    // `amount` bytes were discarded
  kReset = 3,        // the file starts over from nothing
};

// One record from the status, or none when no force is given and less than a second passed since
// the last one. Updates the rate window; the caller holds the status lock. `now` is the monotonic
// time the record is built at.
std::optional<ActivityRecord> update_origin_transfer_status(
    const OriginTransferContext& context, OriginTransferStatus& status, bool force,
    ProgressClock::time_point now = ProgressClock::now());

// Offers the record: with "operationId" when the context has one, without it otherwise. A full
// channel logs "outbound WS channel full — dropping worker:activity event".
void send_cache_activity(const OriginTransferContext& context, ActivityRecord record);

// The operations of the fetches. Each changes the file's record (made on first mention), builds a
// record when one is due, unlocks, then sends it.
//
// Byte accounting; never forces a record. The source counts for kReceived only. A file with a
// planned size never counts more than that size, while the rate window counts every byte.
void report_transfer_progress(const OriginTransferContext& context, std::string_view path,
                              std::string_view source, TransferProgressKind kind,
                              std::uint64_t amount);
// The file is now fetched from `source`; forces a record.
void set_origin_file_source(const OriginTransferContext& context, std::string_view path,
                            std::string_view source);
// The file's bytes are in and its digest is being checked; `force` is the caller's (large files
// show their verification at once).
void set_origin_file_state(const OriginTransferContext& context, std::string_view path, bool force);
// set_origin_file_state without force.
void mark_origin_file_verifying(const OriginTransferContext& context, std::string_view path);
// The file is complete from `source`; with a fixed detail its count is topped up to the total
// bytes and the rest booked to `source`. Forces a record.
void record_origin_file_progress(const OriginTransferContext& context, std::string_view path,
                                 std::string_view source);

// ---- The progress of one file transfer ----------------------------------------------------------

struct StageOperation;

// What check_cancelled found. kRunning carries the handle that counts the transfer in; the caller
// keeps it while it works.
struct TransferCheck {
  enum class Kind : std::uint8_t { kNone, kRunning, kCancelled };
  Kind kind = Kind::kNone;
  std::optional<cache::TransferHandle> handle;
};

// How a transfer of one file (a chunked download, a shared-origin copy, the hash that follows a
// download) reports its bytes and phase and learns of cancellation, without knowing where the
// progress goes. One object is shared by every part of a download and its hasher, on any thread.
class TransferProgress {
 public:
  virtual ~TransferProgress() = default;
  // `n` more bytes arrived.
  virtual void add_bytes(std::uint64_t n) = 0;
  // The file holds `n` bytes from an earlier attempt (0 after the partial file was reset).
  virtual void add_resumed_bytes(std::uint64_t n) = 0;
  // The bytes are in and the digest is being checked; shown at once.
  virtual void mark_file_state() = 0;
  // The same, shown when the status emitter's interval allows.
  virtual void mark_file_verifying() = 0;
  virtual bool is_cancelled() const = 0;
  virtual TransferCheck check_cancelled() const = 0;
};

// The file fetch's progress: everything goes to the operation's per-file status under `label`.
// Without a reporter every call does nothing and nothing is ever cancelled.
class FileFetchProgress final : public TransferProgress {
 public:
  FileFetchProgress(std::string file, std::string label,
                    std::shared_ptr<const OriginTransferContext> reporter,
                    std::shared_ptr<StageOperation> operation);

  void add_bytes(std::uint64_t n) override;
  void add_resumed_bytes(std::uint64_t n) override;
  void mark_file_state() override;
  void mark_file_verifying() override;
  bool is_cancelled() const override;
  TransferCheck check_cancelled() const override;

 private:
  const std::string file_;
  const std::string label_;
  const std::shared_ptr<const OriginTransferContext> reporter_;
  const std::shared_ptr<StageOperation> operation_;
};

// A progress that reports nothing and is never cancelled.
std::shared_ptr<TransferProgress> no_transfer_progress();

// The sink of copies from the shared origin: (kind, n) of one file, booked under "shared". Does
// nothing without a reporter.
struct SharedProgressReporter {
  std::shared_ptr<const OriginTransferContext> reporter;
  std::string file;
  void operator()(TransferProgressKind kind, std::uint64_t n) const;
};

// ---- The single-counter tracker ---------------------------------------------------------------

// Shared by shared_ptr between the task that owns an operation and the blocking jobs that count
// its bytes. The identity members are fixed at construction; the counters are guarded by `mu`.
struct ProgressTracker {
  ProgressTracker(std::string node_id, std::string operation_id, std::string kind, std::string name,
                  core::OutboundSender outbound,
                  ProgressClock::time_point created = ProgressClock::now())
      : node_id(std::move(node_id)),
        operation_id(std::move(operation_id)),
        kind(std::move(kind)),
        name(std::move(name)),
        outbound(std::move(outbound)),
        window_start(created),
        last_emit(created) {}

  const std::string node_id;
  const std::string operation_id;
  const std::string kind;  // "model" or "image"
  const std::string name;  // the activity's name
  const core::OutboundSender outbound;

  std::mutex mu;
  std::uint64_t window_bytes = 0;  // since window_start
  std::uint64_t done_bytes = 0;    // since creation or the last restart_progress_phase
  ProgressClock::time_point window_start;
  ProgressClock::time_point last_emit;
};

// A tracker on a new sender handle of the session's channel.
std::shared_ptr<ProgressTracker> new_progress_tracker(
    const core::ModuleContext& context, std::string operation_id, std::string kind,
    std::string name, ProgressClock::time_point now = ProgressClock::now());
// A tracker of kind "model".
std::shared_ptr<ProgressTracker> start_model_progress(const core::ModuleContext& context,
                                                      std::string operation_id, std::string name);

// Counts `bytes` newly moved and, at most about once a second, sends a record with `label` as its
// detail, the rate over the window since the last record (when that spans at least 0.25 s) and
// the bytes done, never more than `total`. Counting 0 bytes does nothing.
void add_progress_bytes(ProgressTracker& tracker, std::string_view label, std::uint64_t bytes,
                        std::uint64_t total, ProgressClock::time_point now = ProgressClock::now());

struct ByteCounts {
  std::uint64_t transferred = 0;
  std::uint64_t total = 0;
};

// Sends one record of the tracker with `detail`, the byte counts and the rate as given.
void emit_byte_progress(const ProgressTracker& tracker, std::string_view detail,
                        std::optional<ByteCounts> bytes, std::optional<std::uint64_t> rate);

// Announces a phase without byte counts; the next byte record follows at least a second later.
void report_progress_phase(ProgressTracker& tracker, std::string_view label);

// Starts a new counted phase: counters and clocks restart, then the phase is announced.
void restart_progress_phase(ProgressTracker& tracker, std::string_view label);

}  // namespace velmora::staging

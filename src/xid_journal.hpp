// The Xid journal: per GPU UUID, the Xid errors the driver reported, the intervals during which
// the worker was listening (coverage) and the intervals in which events were dropped or could not
// be attributed to a GPU (losses), so that a quiet period can be told from an unwatched one.
//
// Ownership and threads: one XidJournalState per process, shared by pointer between the listener
// thread "xid-journal" (which updates it) and the monitor's queries on the runtime; every member
// function takes the state's mutex and may be called from any thread. The JSON is built under the
// lock; files are written after it is released. The journal file is "xid-journal.json" beside the
// node manifest, mode 0600, and is only trusted at start-up when written during this boot.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace velmora::core {
class ModuleHost;
}

namespace velmora::gpu {

inline constexpr std::size_t kMaxXidJournals = 64;
inline constexpr std::size_t kMaxXidEvents = 256;
inline constexpr std::size_t kMaxXidCoverage = 32;
inline constexpr std::size_t kMaxXidLosses = 32;
inline constexpr std::string_view kXidJournalFileName = "xid-journal.json";

struct XidJournalEvent {
  std::uint64_t code = 0;  // the Xid number; 999 when the driver cannot name it
  std::int64_t at = 0;     // epoch ms when the worker received it
  bool operator==(const XidJournalEvent&) const = default;
};

struct XidCoverageSegment {
  std::int64_t from = 0;
  std::int64_t to = 0;
  bool operator==(const XidCoverageSegment&) const = default;
};

enum class XidLossReason : std::uint8_t { kEvicted, kUnattributed, kCompacted };

struct XidLoss {
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::uint64_t count = 0;  // saturating
  XidLossReason reason = XidLossReason::kEvicted;
  bool operator==(const XidLoss&) const = default;
};

struct GpuJournal {
  std::deque<XidJournalEvent> events;        // oldest first
  std::vector<XidCoverageSegment> coverage;  // oldest first
  std::vector<XidLoss> losses;               // oldest first
  bool operator==(const GpuJournal&) const = default;
};

using GpuJournals = std::map<std::string, GpuJournal, std::less<>>;

struct GpuXidReport {
  std::string uuid;
  bool live = false;
  std::vector<XidJournalEvent> events;
  std::vector<XidCoverageSegment> coverage;
  std::vector<XidLoss> losses;
};

struct XidJournalReport {
  std::vector<GpuXidReport> gpus;
  std::optional<std::string> boot_id;
  std::int64_t events_since = 0;
  std::int64_t sampled_at = 0;
};

// Keeps at most 256 events, each evicted one becoming an "evicted" loss at its own time.
void trim_xid_events(GpuJournal& journal);
// Keeps the newest 32 coverage segments.
void trim_xid_coverage(GpuJournal& journal);
// Merges the oldest losses into "compacted" ones until at most 32 remain.
void compact_xid_losses(GpuJournal& journal);
// Adds a loss; an eviction next to an eviction widens and counts the newest loss instead.
void record_xid_loss(GpuJournal& journal, std::int64_t from, std::int64_t to, XidLossReason reason);

// The trimmed content of "/proc/sys/kernel/random/boot_id" (`path` for tests); none when it
// cannot be read or is empty.
std::optional<std::string> read_boot_id(
    const std::filesystem::path& path = "/proc/sys/kernel/random/boot_id");

// "xid-journal.json" in the manifest's directory, or in "/etc/gpu-velmora" when the manifest
// path has no directory.
std::filesystem::path xid_journal_path(const std::filesystem::path& manifest_path);

// Replaces the journal file crash-safely: a unique temporary file in the same directory (created
// exclusively, mode 0600), fsync, rename, directory fsync; the parent directories are created.
// Two writers (both generations during a hand-over) each publish a whole file; the last wins.
// Blocks on disk I/O. Fails with "journal path has no parent" for a bare file name.
std::expected<void, util::IoError> write_xid_journal(const std::filesystem::path& path,
                                                     std::string_view bytes);

// The journals of a journal file's content when it parses as one, was written during the boot
// `boot_id` and every reason is known; none otherwise (a corrupt or foreign file is not an error:
// the journal simply starts empty). Keeps the first 64 UUIDs and trims each journal.
std::optional<GpuJournals> parse_xid_journal_file(std::string_view text,
                                                  const std::optional<std::string>& boot_id);

// The process-wide journal state. Thread-safe (one mutex).
class XidJournalState {
 public:
  explicit XidJournalState(std::optional<std::string> boot_id, GpuJournals journals = {});

  // The state for start-up: the file at `path` read and trimmed when it belongs to `boot_id`,
  // else empty. Never fails.
  static std::shared_ptr<XidJournalState> load(const std::filesystem::path& path,
                                               std::optional<std::string> boot_id);

  // The file content ("version", "bootId", "gpus"), compact; none without a boot id.
  std::optional<std::string> serialize() const;

  // Answers a query: the first 64 distinct UUIDs in request order, events with
  // since <= at <= now, all coverage and losses.
  XidJournalReport collect(std::span<const std::string> uuids, std::int64_t since,
                           std::int64_t now) const;

  // ---- the listener's updates; each returns the bytes to persist (none without a boot id)
  // Opens a coverage segment {now, now} per UUID that has or gets a journal and marks it live.
  std::optional<std::string> open_coverage(std::span<const std::string> uuids, std::int64_t now);
  // An Xid on a known GPU: the event is journalled and its live segment extended to now.
  std::optional<std::string> record_event(std::string_view uuid, std::uint64_t code,
                                          std::int64_t now);
  // An Xid on a GPU that could not be named: one "unattributed" loss on every live GPU.
  std::optional<std::string> record_unattributed(std::int64_t now);
  // Raises every live GPU's newest segment to `now`; returns the bytes only when `persist`.
  std::optional<std::string> extend_live_coverage(std::int64_t now, bool persist);
  // The end of a listening attempt: coverage extended to now, nothing live any more.
  std::optional<std::string> end_attempt(std::int64_t now);

  std::set<std::string, std::less<>> live() const;
  // The boot the journal belongs to; none when it could not be read.
  std::optional<std::string> boot_id() const;

 private:
  GpuJournal* journal_for_gpu(std::string_view uuid);
  void extend_live_locked(std::int64_t now);
  std::optional<std::string> serialize_locked() const;

  mutable std::mutex mu_;
  std::optional<std::string> boot_id_;
  GpuJournals journals_;
  std::set<std::string, std::less<>> live_;
};

// Epoch milliseconds now.
std::int64_t now_epoch_ms();

// The process's journal, a service of the host. A host the run body did not set up answers from
// an empty journal of this boot (read from `boot_id_file`) rather than failing.
std::shared_ptr<XidJournalState> xid_journal_of(
    core::ModuleHost& host,
    const std::filesystem::path& boot_id_file = "/proc/sys/kernel/random/boot_id");

// The query of the monitor and the reintegration tests, timed now.
XidJournalReport collect_xid_events(const XidJournalState& state,
                                    std::span<const std::string> uuids, std::int64_t since);

// {"bootId", "sampledAt", "eventsSince", "gpus": [{"uuid", "live", "events", "coverage",
// "losses"}]}.
nlohmann::ordered_json serialize_xid_journal_report(const XidJournalReport& report);

// Every event of the report with from <= at <= to, GPU by GPU, oldest first within a GPU.
std::vector<XidJournalEvent> xid_journal_events_in_window(const XidJournalReport& report,
                                                          std::int64_t from, std::int64_t to);

// What the listener thread is given; the periods are parameters so tests run in milliseconds.
struct XidListenerOptions {
  std::filesystem::path path;                     // the journal file
  std::string library = "libnvidia-ml.so.1";      // opened with its own nvmlInit_v2
  std::chrono::milliseconds wait{1000};           // one nvmlEventSetWait_v2
  std::chrono::milliseconds idle_persist{30000};  // at most this often while idle
  std::chrono::milliseconds retry{30000};         // after a failed or ended attempt
  std::function<std::int64_t()> clock = now_epoch_ms;
};

// The listener's body: register every GPU for Xid events, journal what arrives, persist, and
// start over after `retry` whenever NVML fails. Runs until `stop` is requested (the worker never
// requests it: the thread lives as long as the process). Blocks; call it on its own thread.
void run_xid_journal_listener(std::stop_token stop, std::shared_ptr<XidJournalState> state,
                              XidListenerOptions options);

// Starts run_xid_journal_listener on a thread named "xid-journal"; the error text when the
// thread cannot be created. An exception escaping the listener ends the thread with an error
// log line, never the process. Destroying the returned thread requests the stop and joins it.
std::expected<std::jthread, std::string> start_xid_journal_listener(
    std::shared_ptr<XidJournalState> state, XidListenerOptions options);

}  // namespace velmora::gpu

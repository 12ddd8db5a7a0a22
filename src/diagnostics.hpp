// The process-wide ring of recent diagnostics: problems worth the operator's attention but not
// worth failing over (a panic, an RGB controller that does not answer, a benchmark artifact that
// cannot be prepared). The error report drains it every 30 s and sends each entry to the
// controller.
//
// Recording never blocks and never fails the caller: the ring's mutex is only ever tried, so a
// diagnostic that meets a held lock is counted as dropped instead of waiting. That makes every
// function here safe to call from any thread, including a panic hook or a thread outside the
// runtime, also while another thread is inside the ring.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::core {

// Sent as the error report's "tag"; the numeric codes are part of the report's contract.
enum class DiagnosticCategory : std::uint8_t {
  kUnhandled = 0,
  kGpuUnknownModel = 1,
  kGpuNvml = 2,
  kHardwareRgb = 3,
  kHardwareHost = 4,
  kDocker = 5,
  kEngineLaunch = 6,
  kBenchArtifact = 7,
  kModelTransfer = 8,
  kStorageOrigin = 9,
  kStorageDisk = 10,
  kWorkerLink = 11,
  kProxy = 12,
  kDb = 13,
  kCentralLink = 14,
};

// "unhandled", "gpu.unknown_model", ... ; a code outside the table reads as "unhandled".
std::string_view diagnostic_category_text(DiagnosticCategory category);

inline constexpr std::size_t kDiagnosticsCapacity = 64;
inline constexpr std::size_t kDiagnosticNameLimit = 200;
inline constexpr std::size_t kDiagnosticMessageLimit = 4000;
inline constexpr std::size_t kDiagnosticFrameLimit = 400;
inline constexpr std::size_t kDiagnosticMaxFrames = 8;

struct DiagnosticEntry {
  std::string name;
  std::string message;
  std::vector<std::string> frames;
  std::optional<nlohmann::ordered_json> context;
  // How often this diagnostic was recorded since it entered the ring; at least 1, saturating.
  std::uint32_t occurrences = 1;
  DiagnosticCategory category = DiagnosticCategory::kUnhandled;

  // Category, name and message identify a diagnostic; frames and context do not take part.
  bool same_diagnostic(const DiagnosticEntry& other) const {
    return category == other.category && name == other.name && message == other.message;
  }
};

struct DrainedDiagnostics {
  std::vector<DiagnosticEntry> entries;  // oldest first
  // Occurrences lost since the last drain that returned entries.
  std::uint32_t dropped = 0;
};

// `text` cut to at most `limit` bytes, before the UTF-8 character that would cross the limit.
// Shorter texts come back unchanged. Bytes that are not UTF-8 never make the result longer than
// `limit`.
std::string truncate_utf8(std::string_view text, std::size_t limit);

// A bounded ring of distinct diagnostics, oldest at the front, plus the count of occurrences it
// had to lose. The process uses one instance (diagnostics_ring()); tests make their own.
class DiagnosticsRing {
 public:
  DiagnosticsRing() = default;
  DiagnosticsRing(const DiagnosticsRing&) = delete;
  DiagnosticsRing& operator=(const DiagnosticsRing&) = delete;

  // Stores the diagnostic (name, message and frames cut to their limits, at most eight frames)
  // or counts it as one more occurrence of an equal one, whose first frames and context stay.
  // A full ring evicts its oldest entry; its occurrences count as dropped. False when the ring
  // was busy: the diagnostic is counted as dropped and discarded.
  bool record(DiagnosticCategory category, std::string_view name, std::string_view message,
              std::vector<std::string> frames = {},
              std::optional<nlohmann::ordered_json> context = std::nullopt);

  // Takes every entry and resets the dropped count. An empty or busy ring gives no entries and
  // leaves the dropped count for a later drain.
  DrainedDiagnostics drain();

  // Gives unsent entries back (merged into equal ones, otherwise appended at the back with the
  // usual eviction) and adds `extra_dropped` to the dropped count. When the ring is busy the
  // entries' occurrences are counted as dropped instead.
  void requeue(std::vector<DiagnosticEntry> entries, std::uint32_t extra_dropped);

  // The current dropped count, without resetting it.
  std::uint32_t dropped() const;

 private:
  void add_dropped(std::uint64_t count);
  // Requires mu_ held.
  void push_back_evicting(DiagnosticEntry entry);

  std::mutex mu_;
  std::deque<DiagnosticEntry> entries_;  // guarded by mu_
  std::atomic<std::uint32_t> dropped_{0};
};

// The process-wide ring, created on first use and never destroyed.
DiagnosticsRing& diagnostics_ring();

// The operations of the process-wide ring.
bool record_worker_diagnostic(DiagnosticCategory category, std::string_view name,
                              std::string_view message, std::vector<std::string> frames = {},
                              std::optional<nlohmann::ordered_json> context = std::nullopt);
DrainedDiagnostics drain_diagnostics();
void requeue_diagnostics(std::vector<DiagnosticEntry> entries, std::uint32_t extra_dropped);

}  // namespace velmora::core

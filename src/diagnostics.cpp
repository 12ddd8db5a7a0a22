/*
 * Collects diagnostics in a bounded queue, merging equal ones, and hands them over in batches.
 * Entries come in through record, leave through drain and can come back through requeue; the free
 * functions at the end do the same on one process-wide ring. The queue is touched only under a
 * mutex that is tried, not waited for. The count of lost occurrences is a separate atomic, so a
 * caller that fails to get the mutex can still account for its loss.
 */
#include "diagnostics.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace velmora::core {
namespace {

constexpr std::uint32_t kCountMax = std::numeric_limits<std::uint32_t>::max();

// The sum is formed in 64 bits so that passing the 32-bit limit shows: 4294967290 + 10 gives
// 4294967300, which is cut to 4294967295 instead of wrapping to 4.
std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
  const std::uint64_t sum = static_cast<std::uint64_t>(a) + b;
  return sum > kCountMax ? kCountMax : static_cast<std::uint32_t>(sum);
}

// UTF-8 continuation bytes have the form 10xxxxxx: 0xA9 masks to 0x80 and matches, while the lead
// byte 0xC3 masks to 0xC0 and does not.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string_view diagnostic_category_text(DiagnosticCategory category) {
  switch (category) {
    case DiagnosticCategory::kUnhandled:
      return "unhandled";
    case DiagnosticCategory::kGpuUnknownModel:
      return "gpu.unknown_model";
    case DiagnosticCategory::kGpuNvml:
      return "gpu.nvml";
    case DiagnosticCategory::kHardwareRgb:
      return "hardware.rgb";
    case DiagnosticCategory::kHardwareHost:
      return "hardware.host";
    case DiagnosticCategory::kDocker:
      return "docker";
    case DiagnosticCategory::kEngineLaunch:
      return "engine.launch";
    case DiagnosticCategory::kBenchArtifact:
      return "bench.artifact";
    case DiagnosticCategory::kModelTransfer:
      return "model.transfer";
    case DiagnosticCategory::kStorageOrigin:
      return "storage.origin";
    case DiagnosticCategory::kStorageDisk:
      return "storage.disk";
    case DiagnosticCategory::kWorkerLink:
      return "worker.link";
    case DiagnosticCategory::kProxy:
      return "proxy";
    case DiagnosticCategory::kDb:
      return "db";
    case DiagnosticCategory::kCentralLink:
      return "central.link";
  }
  // Reached by a value without an enumerator, such as 200 cast to the enum.
  return "unhandled";
}

std::string truncate_utf8(std::string_view text, std::size_t limit) {
  // Besides saving work, this guarantees that text[limit] exists for the loop below.
  if (text.size() <= limit) return std::string(text);
  // The byte at `limit` starts the first character that no longer fits; a UTF-8 character is at
  // most four bytes, so its start is at most three steps back. Ill-formed input may have no
  // boundary there; cutting at the limit then still keeps the result a prefix within bounds.
  std::size_t cut = limit;
  while (cut > 0 && limit - cut < 3 && is_continuation(text[cut])) --cut;
  // For the bytes 61 C3 A9 and limit 2, the loop steps back from A9 to C3 and the result is the
  // single byte 61. If it still stands on a continuation byte after three steps or at the start,
  // no boundary was found.
  if (is_continuation(text[cut])) cut = limit;
  return std::string(text.substr(0, cut));
}

bool DiagnosticsRing::record(DiagnosticCategory category, std::string_view name,
                             std::string_view message, std::vector<std::string> frames,
                             std::optional<nlohmann::ordered_json> context) {
  // The entry is built before the lock is tried, so the lock is held only for the scan and the
  // insert and concurrent recorders rarely find it busy.
  DiagnosticEntry entry;
  entry.category = category;
  // Cutting comes before the comparison below, so two messages that differ only after their first
  // 4000 bytes count as the same diagnostic.
  entry.name = truncate_utf8(name, kDiagnosticNameLimit);
  entry.message = truncate_utf8(message, kDiagnosticMessageLimit);
  if (frames.size() > kDiagnosticMaxFrames) frames.resize(kDiagnosticMaxFrames);
  for (std::string& frame : frames) {
    if (frame.size() > kDiagnosticFrameLimit) frame = truncate_utf8(frame, kDiagnosticFrameLimit);
  }
  entry.frames = std::move(frames);
  entry.context = std::move(context);

  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    add_dropped(1);
    return false;
  }
  for (DiagnosticEntry& existing : entries_) {
    if (existing.same_diagnostic(entry)) {
      // Only the counter changes: the entry keeps its place in the queue, so a frequent diagnostic
      // can still be the next one evicted.
      existing.occurrences = saturating_add(existing.occurrences, 1);
      return true;
    }
  }
  push_back_evicting(std::move(entry));
  return true;
}

DrainedDiagnostics DiagnosticsRing::drain() {
  DrainedDiagnostics out;
  std::unique_lock lock(mu_, std::try_to_lock);
  // Returning before the exchange below keeps the dropped count for a later drain.
  if (!lock.owns_lock() || entries_.empty()) return out;
  out.entries.reserve(entries_.size());
  for (DiagnosticEntry& entry : entries_) out.entries.push_back(std::move(entry));
  entries_.clear();
  // Recorders that find the lock busy may add to the count at this moment. Reading and zeroing in
  // one atomic step puts each addition either in this batch or in the next.
  out.dropped = dropped_.exchange(0);
  return out;
}

void DiagnosticsRing::requeue(std::vector<DiagnosticEntry> entries, std::uint32_t extra_dropped) {
  add_dropped(extra_dropped);
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    std::uint64_t lost = 0;
    // Weighted by occurrences: losing entries seen 3 and 5 times adds 8, not 2.
    for (const DiagnosticEntry& entry : entries) lost += entry.occurrences;
    add_dropped(lost);
    return;
  }
  for (DiagnosticEntry& entry : entries) {
    auto same = std::find_if(entries_.begin(), entries_.end(),
                             [&](const DiagnosticEntry& e) { return e.same_diagnostic(entry); });
    if (same != entries_.end()) {
      same->occurrences = saturating_add(same->occurrences, entry.occurrences);
    } else {
      // Returned entries go behind those recorded since the drain, and in a full ring each one
      // pushes out the current front.
      push_back_evicting(std::move(entry));
    }
  }
}

std::uint32_t DiagnosticsRing::dropped() const { return dropped_.load(); }

void DiagnosticsRing::add_dropped(std::uint64_t count) {
  if (count == 0) return;
  std::uint32_t current = dropped_.load();
  // A failed exchange reloads `current`, so the capped sum is recomputed from the latest value. A
  // plain atomic add could wrap past the maximum.
  while (!dropped_.compare_exchange_weak(current, saturating_add(current, count))) {
  }
}

void DiagnosticsRing::push_back_evicting(DiagnosticEntry entry) {
  if (entries_.size() >= kDiagnosticsCapacity) {
    // The count must be read before the pop destroys the entry.
    add_dropped(entries_.front().occurrences);
    entries_.pop_front();
  }
  entries_.push_back(std::move(entry));
}

DiagnosticsRing& diagnostics_ring() {
  // Never destroyed: threads may still record while statics are torn down at exit.
  static auto* ring = new DiagnosticsRing();
  return *ring;
}

bool record_worker_diagnostic(DiagnosticCategory category, std::string_view name,
                              std::string_view message, std::vector<std::string> frames,
                              std::optional<nlohmann::ordered_json> context) {
  return diagnostics_ring().record(category, name, message, std::move(frames), std::move(context));
}

DrainedDiagnostics drain_diagnostics() { return diagnostics_ring().drain(); }

// Passing a drained batch's `dropped` as `extra_dropped` restores the count that the drain reset.
void requeue_diagnostics(std::vector<DiagnosticEntry> entries, std::uint32_t extra_dropped) {
  diagnostics_ring().requeue(std::move(entries), extra_dropped);
}

}  // namespace velmora::core

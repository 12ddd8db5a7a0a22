/*
 * Turns byte counts and state changes of running transfers into activity events for the
 * controller. A multi-file fetch goes through change_file, which takes the status lock, alters one
 * file's record, keeps the running totals in step, builds a record when one is due and offers it
 * after unlocking. FileFetchProgress and SharedProgressReporter are thin front ends that feed this
 * path and do nothing without a reporter. Single-counter work uses ProgressTracker instead, with
 * its own lock and the same one-second pacing. The totals hold pointers into the status's file
 * map, so they must be rebuilt whenever that map is changed by other means.
 */
#include "modules/staging/peer/progress.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "modules/staging/operation.hpp"
#include "util/arith.hpp"

namespace velmora::staging {

namespace {

using namespace std::chrono_literals;

// The cap spans all three groups together: with 5 files in progress, 50 done and 10 pending, a
// record lists the 5, then the 35 latest completions, and no pending file.
constexpr std::size_t kMaxListedFiles = 40;
// A shorter window yields no rate and is left running, so its bytes count towards the next one.
// The bound also keeps rate_of from dividing by zero.
constexpr double kMinRateWindowSeconds = 0.25;
constexpr std::string_view kResumedSource = "resumed";

using util::saturating_add;

double seconds_between(ProgressClock::time_point from, ProgressClock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Bytes over a window of at least kMinRateWindowSeconds, truncated; clamped where the quotient
// leaves 64 bits.
std::uint64_t rate_of(std::uint64_t bytes, double seconds) {
  // For example, 1000 bytes over 0.3 seconds give 3333.
  const double rate = static_cast<double>(bytes) / seconds;
  // The literal is 2^64, which a double holds exactly, whereas the largest 64-bit integer would
  // round up to it. Converting a double this large to the integer type is undefined, so the test
  // must come before the cast.
  if (rate >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate);
}

// Wall-clock time for the reader of the event; intervals and rates use the steady clock instead,
// so a clock adjustment does not disturb them.
std::int64_t updated_at_now() { return static_cast<std::int64_t>(core::unix_millis_now()); }

void offer_activity(const core::OutboundSender& outbound, const WorkerActivity& activity,
                    core::DropWarning warning) {
  core::send_worker_event(outbound, serialize_activity_event(activity), warning);
}

// A completed source wins over the current one, and both win over the byte counts. With neither
// set and 300 bytes each from "LAN peer" and "resumed", the answer is "LAN peer", which sorts
// first.
std::optional<std::string> entry_source(const OriginFileProgress& file) {
  if (file.completed_source) return file.completed_source;
  if (file.current_source) return file.current_source;
  // Ties go to the first source in the map's order.
  const auto most =
      std::max_element(file.bytes_by_source.begin(), file.bytes_by_source.end(),
                       [](const auto& a, const auto& b) { return a.second < b.second; });
  // No bytes booked yet, so the entry carries no source at all.
  if (most == file.bytes_by_source.end()) return std::nullopt;
  return most->first;
}

ActivityFileEntry file_entry(const std::string& path, const OriginFileProgress& file,
                             std::string state) {
  return ActivityFileEntry{path, file.size, file.received, entry_source(file), std::move(state)};
}

// Sums over many files are kept exactly past 64 bits and shown saturated, as the walk with
// saturating additions they replace would show them.
using WideCount = unsigned __int128;

// Clamping belongs here, at output. If a stored sum were clamped, uncount_file would later
// subtract from the wrong value and the totals would drift.
std::uint64_t shown_count(WideCount n) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return n > kMax ? kMax : static_cast<std::uint64_t>(n);
}

using FileSlot = const std::pair<const std::string, OriginFileProgress>*;

// Entries of the source summary; one stays while any file names its source.
struct TotalsSource {
  std::uint64_t mentions = 0;  // files naming it as current or completed source, or booking to it
  WideCount bytes = 0;
  std::uint64_t files = 0;
};

struct TotalsByPath {
  bool operator()(FileSlot a, FileSlot b) const { return a->first < b->first; }
};

// The order is a copy, not read through the file pointer, so the sort key of an entry already in
// the set stays put while the file's own completion_order changes.
struct TotalsDone {
  std::uint64_t order = 0;
  FileSlot file = nullptr;
};

// The most recent completion first; equal orders by path, as a stable sort of the files in path
// order gives them.
struct TotalsByRecency {
  bool operator()(const TotalsDone& a, const TotalsDone& b) const {
    if (a.order != b.order) return a.order > b.order;
    return a.file->first < b.file->first;
  }
};

enum class FileListing : std::uint8_t { kInProgress, kDone, kPending };

// Where a file stands in the record's list.
struct ListingPlace {
  // Together with the path, these two fields are what unplace_file needs to find the file's entry
  // again.
  FileListing listing = FileListing::kPending;
  std::uint64_t order = 0;
  bool operator==(const ListingPlace&) const = default;
};

// Completion decides first, then whether bytes have arrived. The verifying flag plays no part; it
// affects the state text in listed_files. A file completed again gets a new order and therefore a
// different place.
ListingPlace listing_place(const OriginFileProgress& file) {
  if (file.completed_source) return {FileListing::kDone, file.completion_order.value_or(0)};
  return {file.received > 0 ? FileListing::kInProgress : FileListing::kPending, 0};
}

}  // namespace

// Running sums over the files of one status, plus three sets that between them hold each file
// once. The sets point at nodes of the status's map; std::map keeps those nodes in place while
// others are inserted, but removing a file from the map would leave a dangling pointer here.
struct OriginTransferTotals {
  WideCount transferred = 0;
  std::uint64_t done = 0;
  std::uint64_t verifying = 0;
  std::map<std::string, TotalsSource, std::less<>> sources;
  std::set<FileSlot, TotalsByPath> in_progress;
  std::set<TotalsDone, TotalsByRecency> completed;
  std::set<FileSlot, TotalsByPath> pending;
};

// Defined where the type is complete, because the header only forward-declares it and a default
// unique_ptr deleter could not delete it there.
void OriginTransferTotalsDeleter::operator()(OriginTransferTotals* totals) const { delete totals; }

namespace {

// One file may mention the same source up to three times: as current source, through booked bytes
// and as completed source. Only the last of these adds to the file count.
void mention_source(OriginTransferTotals& totals, const std::string& source, WideCount bytes,
                    std::uint64_t files) {
  TotalsSource& entry = totals.sources.try_emplace(source).first->second;
  entry.mentions += 1;
  entry.bytes += bytes;
  entry.files += files;
}

// Must receive the same amounts that mention_source was given, since the counters are unsigned and
// would wrap.
void unmention_source(OriginTransferTotals& totals, const std::string& source, WideCount bytes,
                      std::uint64_t files) {
  auto found = totals.sources.find(source);
  if (found == totals.sources.end()) return;
  TotalsSource& entry = found->second;
  entry.mentions -= 1;
  entry.bytes -= bytes;
  entry.files -= files;
  // The last mention is gone, so the source drops out of the summary instead of staying as a row
  // of zeros.
  if (entry.mentions == 0) totals.sources.erase(found);
}

// Adds everything one file contributes to the sums. Any field added here needs its counterpart in
// uncount_file.
void count_file(OriginTransferTotals& totals, const OriginFileProgress& file) {
  totals.transferred += file.received;
  if (file.completed_source) totals.done += 1;
  if (file.verifying) totals.verifying += 1;
  if (file.current_source) mention_source(totals, *file.current_source, 0, 0);
  for (const auto& [source, bytes] : file.bytes_by_source) {
    mention_source(totals, source, bytes, 0);
  }
  if (file.completed_source) mention_source(totals, *file.completed_source, 0, 1);
}

// The exact inverse of count_file. It has to see the record as it was when counted, so it runs
// before any change to the file.
void uncount_file(OriginTransferTotals& totals, const OriginFileProgress& file) {
  totals.transferred -= file.received;
  if (file.completed_source) totals.done -= 1;
  if (file.verifying) totals.verifying -= 1;
  if (file.current_source) unmention_source(totals, *file.current_source, 0, 0);
  for (const auto& [source, bytes] : file.bytes_by_source) {
    unmention_source(totals, source, bytes, 0);
  }
  if (file.completed_source) unmention_source(totals, *file.completed_source, 0, 1);
}

void place_file(OriginTransferTotals& totals, FileSlot slot, ListingPlace place) {
  switch (place.listing) {
    case FileListing::kInProgress:
      totals.in_progress.insert(slot);
      break;
    case FileListing::kDone:
      totals.completed.insert(TotalsDone{place.order, slot});
      break;
    case FileListing::kPending:
      totals.pending.insert(slot);
      break;
  }
}

// The place must be the one the file was inserted under: completions are looked up by order and
// then path, and a wrong order would leave the old entry behind.
void unplace_file(OriginTransferTotals& totals, FileSlot slot, ListingPlace place) {
  switch (place.listing) {
    case FileListing::kInProgress:
      totals.in_progress.erase(slot);
      break;
    case FileListing::kDone:
      totals.completed.erase(TotalsDone{place.order, slot});
      break;
    case FileListing::kPending:
      totals.pending.erase(slot);
      break;
  }
}

// Counts on first use, which lets the caller fill the planned files in directly before any status
// operation runs. The caller holds the status lock.
OriginTransferTotals& totals_of(OriginTransferStatus& status) {
  if (!status.totals) rebuild_origin_transfer_totals(status);
  return *status.totals;
}

// In-progress files by path, then the most recent completions, then pending files by path, at
// most kMaxListedFiles in all.
std::vector<ActivityFileEntry> listed_files(const OriginTransferTotals& totals) {
  std::vector<ActivityFileEntry> listed;
  for (FileSlot slot : totals.in_progress) {
    if (listed.size() >= kMaxListedFiles) return listed;
    const OriginFileProgress& file = slot->second;
    listed.push_back(file_entry(slot->first, file, file.verifying ? "verifying" : "transferring"));
  }
  for (const TotalsDone& done : totals.completed) {
    if (listed.size() >= kMaxListedFiles) return listed;
    listed.push_back(file_entry(done.file->first, done.file->second, "done"));
  }
  for (FileSlot slot : totals.pending) {
    if (listed.size() >= kMaxListedFiles) return listed;
    listed.push_back(file_entry(slot->first, slot->second, "pending"));
  }
  return listed;
}

// A file never shows more bytes than were planned for it, even when a source sends more (the
// operation's rate still counts them). Records made on first mention have no planned size (0)
// and are not capped.
std::uint64_t cap_at_planned_size(const OriginFileProgress& file, std::uint64_t received) {
  return file.size > 0 ? std::min(received, file.size) : received;
}

// Alters the file's record and, for received bytes, the rate window. It leaves the totals alone,
// because change_file takes the file out of them before this runs and adds it back afterwards.
void apply_progress(const OriginTransferContext& context, OriginTransferStatus& status,
                    OriginFileProgress& file, std::string_view source, TransferProgressKind kind,
                    std::uint64_t amount) {
  switch (kind) {
    case TransferProgressKind::kResumePoint:
      // Replaces the count rather than adding to it. With a planned size of 100 and an operation
      // total of 500, a resume point of 120 is recorded as 100.
      file.received = cap_at_planned_size(file, std::min(amount, context.total_bytes));
      file.bytes_by_source.clear();
      // A resume point of 0 books nothing, so "resumed" does not appear as a source without bytes.
      if (file.received > 0) file.bytes_by_source[std::string(kResumedSource)] = file.received;
      file.completed_source.reset();
      break;
    case TransferProgressKind::kReceived: {
      const std::uint64_t before = file.received;
      std::uint64_t after = saturating_add(before, amount);
      if (context.fixed_detail) after = std::min(after, context.total_bytes);
      after = cap_at_planned_size(file, after);
      file.received = after;
      // Only the counted growth is booked. With size 100 and 90 received, 25 more bytes raise the
      // count to 100, book 10 to the source and add 25 to the rate window. Without the test, a
      // file already full would gain an entry of 0 bytes for the source.
      if (after > before) {
        std::uint64_t& booked = file.bytes_by_source[std::string(source)];
        booked = saturating_add(booked, after - before);
      }
      status.window_bytes = saturating_add(status.window_bytes, amount);
      break;
    }
    case TransferProgressKind::kTakenBack: {
      // With 100 received as "resumed" 30, "LAN peer" 50 and "upstream" 20, taking back 60 uses up
      // the 30 resumed bytes, then 30 of "LAN peer". The count becomes 40, matching the 20 and 20
      // still booked.
      std::uint64_t left = std::min(file.received, amount);
      file.received -= left;
      auto take = [&left](std::uint64_t& booked) {
        const std::uint64_t part = std::min(booked, left);
        booked -= part;
        left -= part;
      };
      // Bytes found on disk are the first to go: they are what a discarded partial file held.
      if (auto resumed = file.bytes_by_source.find(kResumedSource);
          resumed != file.bytes_by_source.end()) {
        take(resumed->second);
      }
      for (auto& [label, booked] : file.bytes_by_source) {
        if (left == 0) break;
        if (label != kResumedSource) take(booked);
      }
      // Emptied entries would still mention their source in the totals. They are removed after the
      // loop because erasing inside it would invalidate its iterator.
      std::erase_if(file.bytes_by_source, [](const auto& entry) { return entry.second == 0; });
      file.completed_source.reset();
      break;
    }
    case TransferProgressKind::kReset:
      // The current source and the rate window are kept: those bytes did cross the wire, even
      // though the file starts again.
      file.received = 0;
      file.bytes_by_source.clear();
      file.completed_source.reset();
      file.verifying = false;
      break;
  }
}

// The one pattern of every status operation: change the file's record under the lock, build the
// record when due, send it after unlocking.
template <class Change>
void change_file(const OriginTransferContext& context, std::string_view path, bool force,
                 Change change) {
  std::optional<ActivityRecord> record;
  {
    std::lock_guard lock(context.status->mu);
    OriginTransferStatus& status = context.status->status;
    // Has to come before the insertion below. Totals first counted after it would already include
    // the new file, and count_file would then add it twice.
    OriginTransferTotals& totals = totals_of(status);
    auto found = status.files.find(path);
    if (found == status.files.end()) {
      found = status.files.emplace(path, OriginFileProgress{}).first;
      count_file(totals, found->second);
      place_file(totals, &*found, listing_place(found->second));
    }
    OriginFileProgress& file = found->second;
    // Taken before the change, because the file's entry in the sets is filed under its old place.
    const ListingPlace before = listing_place(file);
    uncount_file(totals, file);
    change(status, file);
    count_file(totals, file);
    // Most byte reports leave the place as it was, for example from 10 to 20 received bytes, and
    // then the sets are not touched.
    if (const ListingPlace after = listing_place(file); after != before) {
      unplace_file(totals, &*found, before);
      place_file(totals, &*found, after);
    }
    // Runs once the file is counted again, so the record sees complete totals, and still under the
    // lock that it requires.
    record = update_origin_transfer_status(context, status, force);
  }
  if (record) send_cache_activity(context, std::move(*record));
}

}  // namespace

// The assignments follow the key order stated in the header, so keep it when adding a field. An
// absent list leaves its key out, while a present but empty one is written as an empty array.
json::OJson activity_record_json(const ActivityRecord& record) {
  json::OJson out = json::OJson::object();
  out["kind"] = record.kind;
  out["name"] = record.name;
  if (record.detail) out["detail"] = *record.detail;
  if (record.root_sha256) out["rootSha256"] = *record.root_sha256;
  if (record.sources) {
    json::OJson sources = json::OJson::array();
    for (const ActivitySourceSummary& summary : *record.sources) {
      json::OJson entry = json::OJson::object();
      entry["source"] = summary.source;
      entry["files"] = summary.files;
      entry["bytes"] = summary.bytes;
      sources.push_back(std::move(entry));
    }
    out["sources"] = std::move(sources);
  }
  if (record.total_bytes) out["totalBytes"] = *record.total_bytes;
  if (record.transferred_bytes) out["transferredBytes"] = *record.transferred_bytes;
  if (record.bytes_per_second) out["bytesPerSecond"] = *record.bytes_per_second;
  if (record.files) {
    json::OJson files = json::OJson::array();
    for (const ActivityFileEntry& file : *record.files) {
      json::OJson entry = json::OJson::object();
      entry["path"] = file.path;
      entry["sizeBytes"] = file.size_bytes;
      entry["receivedBytes"] = file.received_bytes;
      if (file.source) entry["source"] = *file.source;
      entry["state"] = file.state;
      files.push_back(std::move(entry));
    }
    out["files"] = std::move(files);
  }
  out["updatedAt"] = record.updated_at;
  return out;
}

core::WsMessage serialize_activity_event(const WorkerActivity& activity) {
  json::OJson payload = json::OJson::object();
  payload["nodeId"] = activity.node_id;
  if (activity.operation_id) payload["operationId"] = *activity.operation_id;
  // Unlike the operation id, this key is written even without a value: the null is what tells the
  // controller to clear the activity.
  payload["activity"] = activity.activity ? activity_record_json(*activity.activity) : nullptr;
  return core::worker_message(std::string(kActivityEventType), std::move(payload));
}

void send_worker_activity(const core::OutboundSender& outbound, const WorkerActivity& activity) {
  offer_activity(outbound, activity, core::DropWarning::kGeneric);
}

void send_activity_progress(const core::OutboundSender& outbound, std::string_view node_id,
                            std::string_view operation_id, ActivityRecord record) {
  offer_activity(outbound,
                 WorkerActivity{std::string(node_id), std::string(operation_id), std::move(record)},
                 core::DropWarning::kNamed);
}

void report_import_activity(const core::ModuleContext& context, std::string_view operation_id,
                            std::optional<ActivityRecord> activity) {
  send_worker_activity(context.outbound, WorkerActivity{context.node_id, std::string(operation_id),
                                                        std::move(activity)});
}

std::optional<ActivityRecord> update_origin_transfer_status(const OriginTransferContext& context,
                                                            OriginTransferStatus& status,
                                                            bool force,
                                                            ProgressClock::time_point now) {
  // Force skips this wait but still moves last_emit below, so a forced record also delays the next
  // unforced one by a second.
  if (!force && now - status.last_emit < 1s) return std::nullopt;
  const OriginTransferTotals& totals = totals_of(status);

  ActivityRecord record;
  const double window = seconds_between(status.window_start, now);
  // Suppose the window opens at 0 s and a forced record comes at 0.1 s after 100 bytes. It carries
  // no rate and the window stays open; if 1000 more bytes arrive by 1.1 s, the next record shows
  // about 1000 bytes per second.
  if (window >= kMinRateWindowSeconds) {
    record.bytes_per_second = rate_of(status.window_bytes, window);
    status.window_start = now;
    status.window_bytes = 0;
  }
  status.last_emit = now;

  record.kind = "model";
  record.name = context.name;
  if (context.fixed_detail) {
    record.detail = context.fixed_detail;
  } else if (totals.verifying > 0) {
    record.detail = fmt::format("{}/{} files transferred · verifying {}", totals.done,
                                context.total_files, totals.verifying);
  } else {
    record.detail = fmt::format("{}/{} files transferred", totals.done, context.total_files);
  }
  // Created even when no source is known yet, so the record carries an empty list rather than
  // none.
  record.sources.emplace();
  record.sources->reserve(totals.sources.size());
  for (const auto& [source, entry] : totals.sources) {
    record.sources->push_back(ActivitySourceSummary{source, entry.files, shown_count(entry.bytes)});
  }
  record.total_bytes = context.total_bytes;
  record.transferred_bytes = shown_count(totals.transferred);
  if (!context.fixed_detail) record.files = listed_files(totals);
  record.updated_at = updated_at_now();
  return record;
}

// Drops any earlier totals and counts from nothing, so it is correct whatever was changed in the
// files. The caller holds the lock if the status is already shared.
void rebuild_origin_transfer_totals(OriginTransferStatus& status) {
  status.totals.reset(new OriginTransferTotals);
  // Must bind by reference to the map's own element, since its address is stored in the sets; a
  // copy would be gone after the iteration.
  for (const auto& entry : status.files) {
    count_file(*status.totals, entry.second);
    place_file(*status.totals, &entry, listing_place(entry.second));
  }
}

void send_cache_activity(const OriginTransferContext& context, ActivityRecord record) {
  offer_activity(context.outbound,
                 WorkerActivity{context.node_id, context.operation_id, std::move(record)},
                 core::DropWarning::kNamed);
}

void report_transfer_progress(const OriginTransferContext& context, std::string_view path,
                              std::string_view source, TransferProgressKind kind,
                              std::uint64_t amount) {
  change_file(context, path, false, [&](OriginTransferStatus& status, OriginFileProgress& file) {
    apply_progress(context, status, file, source, kind, amount);
  });
}

void set_origin_file_source(const OriginTransferContext& context, std::string_view path,
                            std::string_view source) {
  // Clears the verifying flag because bytes are being fetched again. Bytes already received keep
  // their count and their earlier source.
  change_file(context, path, true, [&](OriginTransferStatus&, OriginFileProgress& file) {
    file.current_source = std::string(source);
    file.verifying = false;
  });
}

void set_origin_file_state(const OriginTransferContext& context, std::string_view path,
                           bool force) {
  change_file(context, path, force,
              [](OriginTransferStatus&, OriginFileProgress& file) { file.verifying = true; });
}

void mark_origin_file_verifying(const OriginTransferContext& context, std::string_view path) {
  set_origin_file_state(context, path, false);
}

void record_origin_file_progress(const OriginTransferContext& context, std::string_view path,
                                 std::string_view source) {
  change_file(context, path, true, [&](OriginTransferStatus& status, OriginFileProgress& file) {
    // With a fixed total of 1000 and 700 received, the missing 300 are booked to the source and
    // the count becomes 1000. The rate window is not raised, so the top-up does not show as a
    // burst of speed.
    if (context.fixed_detail && context.total_bytes > file.received) {
      std::uint64_t& booked = file.bytes_by_source[std::string(source)];
      booked = saturating_add(booked, context.total_bytes - file.received);
      file.received = context.total_bytes;
    }
    file.verifying = false;
    file.current_source = std::string(source);
    file.completed_source = std::string(source);
    // Numbers start at 1 and grow under the status lock, so the newest completion is listed first.
    // Completing a file again gives it a new number and moves it back to the front.
    status.completion_counter = saturating_add(status.completion_counter, 1);
    file.completion_order = status.completion_counter;
  });
}

FileFetchProgress::FileFetchProgress(std::string file, std::string label,
                                     std::shared_ptr<const OriginTransferContext> reporter,
                                     std::shared_ptr<StageOperation> operation)
    : file_(std::move(file)),
      label_(std::move(label)),
      reporter_(std::move(reporter)),
      operation_(std::move(operation)) {}

void FileFetchProgress::add_bytes(std::uint64_t n) {
  if (reporter_)
    report_transfer_progress(*reporter_, file_, label_, TransferProgressKind::kReceived, n);
}

void FileFetchProgress::add_resumed_bytes(std::uint64_t n) {
  if (reporter_) {
    report_transfer_progress(*reporter_, file_, label_, TransferProgressKind::kResumePoint, n);
  }
}

void FileFetchProgress::mark_file_state() {
  if (reporter_) set_origin_file_state(*reporter_, file_, true);
}

void FileFetchProgress::mark_file_verifying() {
  if (reporter_) mark_origin_file_verifying(*reporter_, file_);
}

// Reads one atomic flag and takes no lock, so it suits frequent polling inside a copy loop.
bool FileFetchProgress::is_cancelled() const {
  return reporter_ && operation_ && operation_->cancelled.load(std::memory_order_acquire);
}

// Three outcomes: kNone when there is no reporter or no operation to cancel, kCancelled when no
// handle is given out, and kRunning with the handle. Dropping the returned value early would end
// the counting of this transfer.
TransferCheck FileFetchProgress::check_cancelled() const {
  if (!reporter_ || !operation_) return {};
  auto handle = cache::check_transfer_cancelled(operation_->transfers);
  if (!handle) return TransferCheck{TransferCheck::Kind::kCancelled, std::nullopt};
  return TransferCheck{TransferCheck::Kind::kRunning, std::move(*handle)};
}

std::shared_ptr<TransferProgress> no_transfer_progress() {
  // The null reporter is what makes the object inert, since each method tests it first; the empty
  // names are not used.
  return std::make_shared<FileFetchProgress>(std::string(), std::string(), nullptr, nullptr);
}

void SharedProgressReporter::operator()(TransferProgressKind kind, std::uint64_t n) const {
  if (reporter) report_transfer_progress(*reporter, file, "shared", kind, n);
}

std::shared_ptr<ProgressTracker> new_progress_tracker(const core::ModuleContext& context,
                                                      std::string operation_id, std::string kind,
                                                      std::string name,
                                                      ProgressClock::time_point now) {
  // The given time starts both the rate window and the pacing clock, so the first byte record
  // comes no sooner than a second after creation.
  return std::make_shared<ProgressTracker>(context.node_id, std::move(operation_id),
                                           std::move(kind), std::move(name), context.outbound, now);
}

std::shared_ptr<ProgressTracker> start_model_progress(const core::ModuleContext& context,
                                                      std::string operation_id, std::string name) {
  return new_progress_tracker(context, std::move(operation_id), "model", std::move(name));
}

void add_progress_bytes(ProgressTracker& tracker, std::string_view label, std::uint64_t bytes,
                        std::uint64_t total, ProgressClock::time_point now) {
  if (bytes == 0) return;
  std::optional<std::uint64_t> rate;
  std::uint64_t transferred = 0;
  {
    std::lock_guard lock(tracker.mu);
    tracker.window_bytes = saturating_add(tracker.window_bytes, bytes);
    tracker.done_bytes = saturating_add(tracker.done_bytes, bytes);
    // Returning here loses nothing, as the bytes are already counted. With 10 bytes at 0.4 s, 20
    // at 0.9 s and 30 at 1.2 s after creation, only the third call sends, with a rate of 60 over
    // 1.2 s, or 50 per second.
    if (now - tracker.last_emit < 1s) return;
    const double window = seconds_between(tracker.window_start, now);
    if (window >= kMinRateWindowSeconds) {
      rate = rate_of(tracker.window_bytes, window);
      tracker.window_start = now;
      tracker.window_bytes = 0;
    }
    tracker.last_emit = now;
    // Only the reported figure is limited: 120 bytes done against a total of 100 are sent as 100,
    // while done_bytes keeps 120. The result is copied to a local so that sending needs no lock.
    transferred = std::min(tracker.done_bytes, total);
  }
  emit_byte_progress(tracker, label, ByteCounts{transferred, total}, rate);
}

// Takes no lock because it reads only the tracker's const members; counters arrive as arguments,
// already copied by the caller.
void emit_byte_progress(const ProgressTracker& tracker, std::string_view detail,
                        std::optional<ByteCounts> bytes, std::optional<std::uint64_t> rate) {
  ActivityRecord record;
  record.kind = tracker.kind;
  record.name = tracker.name;
  record.detail = std::string(detail);
  if (bytes) {
    record.total_bytes = bytes->total;
    record.transferred_bytes = bytes->transferred;
  }
  record.bytes_per_second = rate;
  record.updated_at = updated_at_now();
  send_activity_progress(tracker.outbound, tracker.node_id, tracker.operation_id,
                         std::move(record));
}

void report_progress_phase(ProgressTracker& tracker, std::string_view label) {
  {
    std::lock_guard lock(tracker.mu);
    // Moves the pacing clock but not the rate window, so bytes counted before the announcement
    // still enter the next rate, over the whole time since the window opened.
    tracker.last_emit = ProgressClock::now();
  }
  emit_byte_progress(tracker, label, std::nullopt, std::nullopt);
}

void restart_progress_phase(ProgressTracker& tracker, std::string_view label) {
  {
    std::lock_guard lock(tracker.mu);
    const auto now = ProgressClock::now();
    // Both counters and both clocks restart under one lock, so a concurrent add_progress_bytes
    // cannot mix the old phase's bytes with the new phase's time.
    tracker.window_bytes = 0;
    tracker.done_bytes = 0;
    tracker.window_start = now;
    tracker.last_emit = now;
  }
  emit_byte_progress(tracker, label, std::nullopt, std::nullopt);
}

}  // namespace velmora::staging

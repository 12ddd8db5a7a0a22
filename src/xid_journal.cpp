/*
 * Keeps, for each GPU, a bounded journal of NVIDIA Xid critical errors, of the time spans in which
 * they were listened for, and of events that were dropped or could not be assigned, and mirrors it
 * in a JSON file tied to one boot id. A listener thread runs attempts in a loop: it loads NVML,
 * registers the GPUs, opens a coverage segment for them and turns what each wait returns into a
 * state change. State methods work under one mutex and hand back the new file text, which the
 * listener writes after the lock is released. Ending an attempt clears the live set, so the next
 * one starts new segments and the gap between them stays visible. Reports are copied out under the
 * same mutex and serialised without it.
 */
#include "xid_journal.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <condition_variable>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "gpu/nvml_api.hpp"
#include "module/host.hpp"
#include "util/binder.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmora::gpu {

// The file's own shape: vectors where the state keeps a queue.
struct PersistedGpuJournal {
  std::vector<XidJournalEvent> events;
  std::vector<XidCoverageSegment> coverage;
  std::vector<XidLoss> losses;
};

struct PersistedJournal {
  double version = 0;  // must be a number; its value is not compared
  // Compared with the running boot id after parsing; a difference discards the whole file.
  std::string boot_id;
  // Keyed by GPU UUID. When the file holds more GPUs than the limit, the first ones in key order
  // are kept.
  std::map<std::string, PersistedGpuJournal> gpus;
};

}  // namespace velmora::gpu

namespace velmora::json {

// Used when reading the file. Writing goes through reason_text, so a changed or added reason needs
// the same spelling in both places.
template <>
struct Enum<gpu::XidLossReason> {
  static constexpr std::array kValues = {
      std::pair{gpu::XidLossReason::kEvicted, std::string_view{"evicted"}},
      std::pair{gpu::XidLossReason::kUnattributed, std::string_view{"unattributed"}},
      std::pair{gpu::XidLossReason::kCompacted, std::string_view{"compacted"}}};
};

// This and the records below are the reading side of the format. The writing side spells the same
// keys by hand in events_json, coverage_json, losses_json and serialize_locked; a key renamed on
// one side makes saved journals unreadable.
template <>
struct Record<gpu::XidJournalEvent> {
  static constexpr std::string_view kName = "XidJournalEvent";
  static constexpr auto kFields = std::make_tuple(field("code", &gpu::XidJournalEvent::code),
                                                  field("at", &gpu::XidJournalEvent::at));
};

template <>
struct Record<gpu::XidCoverageSegment> {
  static constexpr std::string_view kName = "XidCoverageSegment";
  static constexpr auto kFields = std::make_tuple(field("from", &gpu::XidCoverageSegment::from),
                                                  field("to", &gpu::XidCoverageSegment::to));
};

template <>
struct Record<gpu::XidLoss> {
  static constexpr std::string_view kName = "XidLoss";
  static constexpr auto kFields =
      std::make_tuple(field("from", &gpu::XidLoss::from), field("to", &gpu::XidLoss::to),
                      field("count", &gpu::XidLoss::count), field("reason", &gpu::XidLoss::reason));
};

template <>
struct Record<gpu::PersistedGpuJournal> {
  static constexpr std::string_view kName = "GpuJournal";
  static constexpr auto kFields =
      std::make_tuple(field("events", &gpu::PersistedGpuJournal::events),
                      field("coverage", &gpu::PersistedGpuJournal::coverage),
                      field("losses", &gpu::PersistedGpuJournal::losses));
};

template <>
struct Record<gpu::PersistedJournal> {
  static constexpr std::string_view kName = "PersistedJournal";
  static constexpr auto kFields = std::make_tuple(field("version", &gpu::PersistedJournal::version),
                                                  field("bootId", &gpu::PersistedJournal::boot_id),
                                                  field("gpus", &gpu::PersistedJournal::gpus));
};

}  // namespace velmora::json

namespace velmora::gpu {
namespace {

constexpr std::string_view kTarget = "xid_journal";
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kMaxFileBytes = 64 * 1024 * 1024;

// Tests against kMaxCount - b because that cannot wrap, while a + b can. With a = kMaxCount - 1
// and b = 3 the limit is kMaxCount - 3, a is above it, and the result stays at kMaxCount.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMaxCount - b ? kMaxCount : a + b;
}

std::string_view reason_text(XidLossReason reason) {
  switch (reason) {
    case XidLossReason::kEvicted:
      return "evicted";
    case XidLossReason::kUnattributed:
      return "unattributed";
    case XidLossReason::kCompacted:
      return "compacted";
  }
  // Reached only by a value that matches none of the cases; the switch has no default.
  return "compacted";
}

// Generic because the journal keeps its events in a queue and the report in a list. Starting from
// array() makes an empty input come out as [] and not as null.
nlohmann::ordered_json events_json(const auto& events) {
  auto out = nlohmann::ordered_json::array();
  for (const XidJournalEvent& e : events) out.push_back({{"code", e.code}, {"at", e.at}});
  return out;
}

nlohmann::ordered_json coverage_json(const std::vector<XidCoverageSegment>& coverage) {
  auto out = nlohmann::ordered_json::array();
  for (const XidCoverageSegment& s : coverage) out.push_back({{"from", s.from}, {"to", s.to}});
  return out;
}

nlohmann::ordered_json losses_json(const std::vector<XidLoss>& losses) {
  auto out = nlohmann::ordered_json::array();
  for (const XidLoss& l : losses) {
    out.push_back(
        {{"from", l.from}, {"to", l.to}, {"count", l.count}, {"reason", reason_text(l.reason)}});
  }
  return out;
}

// Moves the end of the newest segment forward, never back, since the wall clock can be set back. A
// segment from 1000 to 5000 stays as it is for now = 4000 and ends at 6000 for now = 6000. Without
// a segment nothing happens.
void raise_newest_segment(GpuJournal& journal, std::int64_t now) {
  if (journal.coverage.empty()) return;
  auto& newest = journal.coverage.back();
  newest.to = std::max(newest.to, now);
}

}  // namespace

// Drops the oldest events but leaves a trace of each as an eviction at its own time. Evicting
// events at 10, 20 and 30 adds up to one loss from 10 to 30 with count 3, because record_xid_loss
// merges successive evictions.
void trim_xid_events(GpuJournal& journal) {
  while (journal.events.size() > kMaxXidEvents) {
    const std::int64_t at = journal.events.front().at;
    journal.events.pop_front();
    record_xid_loss(journal, at, at, XidLossReason::kEvicted);
  }
}

// Dropped segments leave no loss entry: the journal then claims less listening time than there
// was, never more. The early return also keeps the unsigned subtraction below from wrapping.
void trim_xid_coverage(GpuJournal& journal) {
  if (journal.coverage.size() <= kMaxXidCoverage) return;
  const auto drop = static_cast<std::ptrdiff_t>(journal.coverage.size() - kMaxXidCoverage);
  journal.coverage.erase(journal.coverage.begin(), journal.coverage.begin() + drop);
}

// Folds the oldest entry into the next one until the list fits, so the total count survives while
// the separate spans and reasons do not. An eviction 10 to 20 with count 2 and an unattributed
// loss at 30 with count 1 become one compacted loss 10 to 30 with count 3. The limit must be at
// least 1, or there would be no entry left to fold into.
void compact_xid_losses(GpuJournal& journal) {
  while (journal.losses.size() > kMaxXidLosses) {
    // Copied, because the erase below destroys the element.
    const XidLoss oldest = journal.losses.front();
    journal.losses.erase(journal.losses.begin());
    XidLoss& into = journal.losses.front();
    into.from = std::min(into.from, oldest.from);
    into.to = std::max(into.to, oldest.to);
    into.count = saturating_add(into.count, oldest.count);
    into.reason = XidLossReason::kCompacted;
  }
}

// A full event queue evicts one event for each new one, so a run of evictions is merged into the
// newest entry; otherwise it would soon push out all other losses. An unattributed loss is
// appended as its own entry, and an eviction after it starts a new one.
void record_xid_loss(GpuJournal& journal, std::int64_t from, std::int64_t to,
                     XidLossReason reason) {
  if (reason == XidLossReason::kEvicted && !journal.losses.empty() &&
      journal.losses.back().reason == XidLossReason::kEvicted) {
    XidLoss& newest = journal.losses.back();
    newest.from = std::min(newest.from, from);
    newest.to = std::max(newest.to, to);
    newest.count = saturating_add(newest.count, 1);
    return;
  }
  journal.losses.push_back(XidLoss{from, to, 1, reason});
  compact_xid_losses(journal);
}

// Gives nothing when the file cannot be read or holds only whitespace. Without a boot id the
// journal still works in memory, but it is neither restored nor written.
std::optional<std::string> read_boot_id(const std::filesystem::path& path) {
  auto text = util::read_file(path, 4096);
  if (!text) return std::nullopt;
  std::string trimmed(util::trim(*text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Places the journal beside the manifest. A manifest path without a directory part, such as a bare
// file name, falls back to the fixed directory.
std::filesystem::path xid_journal_path(const std::filesystem::path& manifest_path) {
  const std::filesystem::path parent = manifest_path.parent_path();
  return (parent.empty() ? std::filesystem::path("/etc/gpu-velmora") : parent) /
         kXidJournalFileName;
}

std::expected<void, util::IoError> write_xid_journal(const std::filesystem::path& path,
                                                     std::string_view bytes) {
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) {
    return std::unexpected(util::IoError{std::make_error_code(std::errc::invalid_argument),
                                         "journal path has no parent"});
  }
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  // The error code is tested and not the return value, since create_directories also returns false
  // when the directory already exists.
  if (ec) return std::unexpected(util::IoError{ec, "create directory " + parent.string()});
  util::WriteFileOptions options;
  options.mode = 0600;
  auto written = util::write_file_atomic(path, bytes, options);
  if (!written) return std::unexpected(static_cast<util::IoError>(written.error()));
  return {};
}

// Gives nothing when the boot id is unknown, the text does not parse, or it was written under
// another boot; the caller then starts with empty journals.
std::optional<GpuJournals> parse_xid_journal_file(std::string_view text,
                                                  const std::optional<std::string>& boot_id) {
  if (!boot_id) return std::nullopt;
  auto parsed = json::from_text<PersistedJournal>(text);
  if (!parsed || parsed->boot_id != *boot_id) return std::nullopt;
  GpuJournals journals;
  for (auto& [uuid, persisted] : parsed->gpus) {
    if (journals.size() == kMaxXidJournals) break;
    GpuJournal journal;
    journal.events.assign(persisted.events.begin(), persisted.events.end());
    journal.coverage = std::move(persisted.coverage);
    journal.losses = std::move(persisted.losses);
    // The file may exceed the current limits, so they are applied again. The explicit compaction
    // is needed because trim_xid_events touches the losses only when it evicts something.
    trim_xid_events(journal);
    trim_xid_coverage(journal);
    compact_xid_losses(journal);
    journals.emplace(uuid, std::move(journal));
  }
  return journals;
}

// Enforces the GPU limit for any caller by dropping entries from the end of the map's order.
XidJournalState::XidJournalState(std::optional<std::string> boot_id, GpuJournals journals)
    : boot_id_(std::move(boot_id)), journals_(std::move(journals)) {
  while (journals_.size() > kMaxXidJournals) journals_.erase(std::prev(journals_.end()));
}

// Never reports a failure: an unreadable, malformed or foreign file gives empty journals under the
// given boot id. No GPU is live until open_coverage runs. The boot id is moved from only after the
// parse has compared it.
std::shared_ptr<XidJournalState> XidJournalState::load(const std::filesystem::path& path,
                                                       std::optional<std::string> boot_id) {
  GpuJournals journals;
  if (auto text = util::read_file(path, kMaxFileBytes)) {
    if (auto parsed = parse_xid_journal_file(*text, boot_id)) journals = std::move(*parsed);
  }
  return std::make_shared<XidJournalState>(std::move(boot_id), std::move(journals));
}

std::optional<std::string> XidJournalState::serialize() const {
  std::lock_guard lock(mu_);
  return serialize_locked();
}

// The caller must hold mu_. The changing methods call this in the same critical section as their
// change, so the text matches exactly the state they left. No boot id means no text, which persist
// takes as nothing to write.
std::optional<std::string> XidJournalState::serialize_locked() const {
  if (!boot_id_) return std::nullopt;
  nlohmann::ordered_json gpus = nlohmann::ordered_json::object();
  for (const auto& [uuid, journal] : journals_) {
    gpus[uuid] = {{"events", events_json(journal.events)},
                  {"coverage", coverage_json(journal.coverage)},
                  {"losses", losses_json(journal.losses)}};
  }
  nlohmann::ordered_json file = {{"version", 1}, {"bootId", *boot_id_}, {"gpus", std::move(gpus)}};
  return file.dump();
}

// Gives one entry per distinct UUID asked for, up to the limit; a GPU without a journal gets an
// entry with empty lists. Only events are filtered, with both ends of the window included.
// Coverage and losses are returned whole.
XidJournalReport XidJournalState::collect(std::span<const std::string> uuids, std::int64_t since,
                                          std::int64_t now) const {
  XidJournalReport report;
  report.events_since = since;
  report.sampled_at = now;
  std::lock_guard lock(mu_);
  report.boot_id = boot_id_;
  // The views point into the caller's strings, which outlive this call.
  std::set<std::string_view> answered;
  for (const std::string& uuid : uuids) {
    if (answered.size() == kMaxXidJournals) break;
    // Repeated UUIDs are answered once and do not use up the limit: A, A, B gives two entries.
    if (!answered.insert(uuid).second) continue;
    GpuXidReport gpu;
    gpu.uuid = uuid;
    gpu.live = live_.contains(uuid);
    if (auto it = journals_.find(uuid); it != journals_.end()) {
      for (const XidJournalEvent& e : it->second.events) {
        if (e.at >= since && e.at <= now) gpu.events.push_back(e);
      }
      gpu.coverage = it->second.coverage;
      gpu.losses = it->second.losses;
    }
    report.gpus.push_back(std::move(gpu));
  }
  return report;
}

// The caller must hold mu_. Returns null when the GPU is new and the limit is reached; journals
// that exist are still found then.
GpuJournal* XidJournalState::journal_for_gpu(std::string_view uuid) {
  if (auto it = journals_.find(uuid); it != journals_.end()) return &it->second;
  if (journals_.size() >= kMaxXidJournals) return nullptr;
  return &journals_.emplace(std::string(uuid), GpuJournal{}).first->second;
}

// Starts a new segment of zero length instead of extending the last one. A segment from 1000 to
// 5000 followed by an attempt at 9000 gives 1000 to 5000 and 9000 to 9000, so 5000 to 9000 remains
// an open gap. A GPU that gets no journal does not become live either.
std::optional<std::string> XidJournalState::open_coverage(std::span<const std::string> uuids,
                                                          std::int64_t now) {
  std::lock_guard lock(mu_);
  for (const std::string& uuid : uuids) {
    GpuJournal* journal = journal_for_gpu(uuid);
    if (journal == nullptr) continue;
    journal->coverage.push_back(XidCoverageSegment{now, now});
    trim_xid_coverage(*journal);
    live_.insert(uuid);
  }
  return serialize_locked();
}

std::optional<std::string> XidJournalState::record_event(std::string_view uuid, std::uint64_t code,
                                                         std::int64_t now) {
  std::lock_guard lock(mu_);
  if (GpuJournal* journal = journal_for_gpu(uuid)) {
    journal->events.push_back(XidJournalEvent{code, now});
    trim_xid_events(*journal);
    // For a GPU that is not live, the newest segment belongs to an earlier attempt; raising it
    // would claim the unwatched gap as covered.
    if (live_.contains(uuid)) raise_newest_segment(*journal, now);
  }
  return serialize_locked();
}

// The event could belong to any GPU being listened to, so each live one gets the loss. One such
// event with two live GPUs therefore counts once in both journals.
std::optional<std::string> XidJournalState::record_unattributed(std::int64_t now) {
  std::lock_guard lock(mu_);
  for (const std::string& uuid : live_) {
    auto it = journals_.find(uuid);
    if (it == journals_.end()) continue;
    record_xid_loss(it->second, now, now, XidLossReason::kUnattributed);
    raise_newest_segment(it->second, now);
  }
  return serialize_locked();
}

// The caller must hold mu_.
void XidJournalState::extend_live_locked(std::int64_t now) {
  for (const std::string& uuid : live_) {
    if (auto it = journals_.find(uuid); it != journals_.end())
      raise_newest_segment(it->second, now);
  }
}

// With persist false only memory changes, which spares building the text on waits that will not be
// written.
std::optional<std::string> XidJournalState::extend_live_coverage(std::int64_t now, bool persist) {
  std::lock_guard lock(mu_);
  extend_live_locked(now);
  if (!persist) return std::nullopt;
  return serialize_locked();
}

// The order matters: the extension walks live_, so it must come before the clear. For an attempt
// that failed before open_coverage the live set is empty and the journals stay unchanged.
std::optional<std::string> XidJournalState::end_attempt(std::int64_t now) {
  std::lock_guard lock(mu_);
  extend_live_locked(now);
  live_.clear();
  return serialize_locked();
}

std::shared_ptr<XidJournalState> xid_journal_of(core::ModuleHost& host,
                                                const std::filesystem::path& boot_id_file) {
  // The state this factory builds has the boot id but empty journals; it does not read the journal
  // file.
  return host.service_or<XidJournalState>(
      [&boot_id_file] { return std::make_shared<XidJournalState>(read_boot_id(boot_id_file)); });
}

std::optional<std::string> XidJournalState::boot_id() const {
  std::lock_guard lock(mu_);
  return boot_id_;
}

// Returns a copy, so the caller can walk it without the lock.
std::set<std::string, std::less<>> XidJournalState::live() const {
  std::lock_guard lock(mu_);
  return live_;
}

// Wall clock time, so that stamps stay comparable after a restart of the process; it can jump in
// either direction.
std::int64_t now_epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The time is taken before collect locks the state. An event recorded in between can carry a later
// stamp and is then left to the next report.
XidJournalReport collect_xid_events(const XidJournalState& state,
                                    std::span<const std::string> uuids, std::int64_t since) {
  return state.collect(uuids, since, now_epoch_ms());
}

nlohmann::ordered_json serialize_xid_journal_report(const XidJournalReport& report) {
  nlohmann::ordered_json gpus = nlohmann::ordered_json::array();
  for (const GpuXidReport& gpu : report.gpus) {
    gpus.push_back({{"uuid", gpu.uuid},
                    {"live", gpu.live},
                    {"events", events_json(gpu.events)},
                    {"coverage", coverage_json(gpu.coverage)},
                    {"losses", losses_json(gpu.losses)}});
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // The key is present even when the boot id is unknown, with null as its value.
  out["bootId"] = report.boot_id ? nlohmann::ordered_json(*report.boot_id) : nullptr;
  out["sampledAt"] = report.sampled_at;
  out["eventsSince"] = report.events_since;
  out["gpus"] = std::move(gpus);
  return out;
}

// Both ends are included. Results follow the report's GPU order and are not sorted by time across
// GPUs, and they no longer tell which GPU an event came from.
std::vector<XidJournalEvent> xid_journal_events_in_window(const XidJournalReport& report,
                                                          std::int64_t from, std::int64_t to) {
  std::vector<XidJournalEvent> out;
  for (const GpuXidReport& gpu : report.gpus) {
    for (const XidJournalEvent& e : gpu.events) {
      if (e.at >= from && e.at <= to) out.push_back(e);
    }
  }
  return out;
}

namespace {

// The listener's own handle on the library: opened, initialised and resolved for one attempt;
// shut down and closed on destruction.
class ListenerNvml {
 public:
  // Once the object owns the handle, every early return closes the library through the destructor,
  // and nvmlShutdown runs only if init succeeded. Entry points are checked before the first call,
  // so the function pointers are not null in a returned object.
  static std::expected<std::unique_ptr<ListenerNvml>, std::string> open(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      // dlerror may return null, hence the fallback text.
      const char* why = dlerror();
      return std::unexpected(why != nullptr ? std::string(why) : "cannot open " + path);
    }
    std::unique_ptr<ListenerNvml> nvml(new ListenerNvml(handle));
    if (auto missing = nvml->missing_entry()) {
      return std::unexpected(
          fmt::format("NVML entry point {} is missing from the library", *missing));
    }
    if (const nvmlReturn_t code = nvml->init_(); code != NVML_SUCCESS) {
      return std::unexpected("NVML init failed: " + nvml->error_text(code));
    }
    nvml->initialised_ = true;
    return nvml;
  }

  // Shutdown must come first: shutdown_ points into the library that dlclose may unload.
  ~ListenerNvml() {
    if (initialised_) shutdown_();
    dlclose(handle_);
  }
  ListenerNvml(const ListenerNvml&) = delete;
  ListenerNvml& operator=(const ListenerNvml&) = delete;

  // Falls back to the bare number when the library gives no text. The result is a copy, so it
  // stays valid after the library is closed.
  std::string error_text(nvmlReturn_t code) const {
    const char* text = error_string_ != nullptr ? error_string_(code) : nullptr;
    return text != nullptr ? std::string(text)
                           : fmt::format("NVML error {}", static_cast<int>(code));
  }

  // These pointers lead into the loaded library and must not be called after this object is gone.
  // Their types come from the NVML declarations, so a wrong argument fails to compile.
  decltype(&::nvmlEventSetCreate) set_create = nullptr;
  decltype(&::nvmlEventSetFree) set_free = nullptr;
  decltype(&::nvmlDeviceGetCount_v2) count = nullptr;
  decltype(&::nvmlDeviceGetHandleByIndex_v2) handle_by_index = nullptr;
  decltype(&::nvmlDeviceGetUUID) uuid = nullptr;
  decltype(&::nvmlDeviceGetSupportedEventTypes) supported = nullptr;
  decltype(&::nvmlDeviceRegisterEvents) register_events = nullptr;
  decltype(&::nvmlEventSetWait_v2) wait = nullptr;

  // Treats a failed query and an empty UUID alike. The length is bounded by the buffer, so a
  // missing terminator cannot cause a read past its end.
  std::optional<std::string> uuid_of(nvmlDevice_t device) const {
    std::array<char, NVML_DEVICE_UUID_V2_BUFFER_SIZE> buffer{};
    if (uuid(device, buffer.data(), static_cast<unsigned>(buffer.size())) != NVML_SUCCESS) {
      return std::nullopt;
    }
    std::string text(buffer.data(), strnlen(buffer.data(), buffer.size()));
    if (text.empty()) return std::nullopt;
    return text;
  }

 private:
  explicit ListenerNvml(void* handle) : handle_(handle) {
    resolve(init_, "nvmlInit_v2");
    resolve(shutdown_, "nvmlShutdown");
    resolve(error_string_, "nvmlErrorString");
    resolve(set_create, "nvmlEventSetCreate");
    resolve(set_free, "nvmlEventSetFree");
    resolve(count, "nvmlDeviceGetCount_v2");
    resolve(handle_by_index, "nvmlDeviceGetHandleByIndex_v2");
    resolve(uuid, "nvmlDeviceGetUUID");
    resolve(supported, "nvmlDeviceGetSupportedEventTypes");
    resolve(register_events, "nvmlDeviceRegisterEvents");
    resolve(wait, "nvmlEventSetWait_v2");
  }

  // Keeps the first missing name and carries on, so open can report it after the constructor is
  // done.
  template <class Fn>
  void resolve(Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(dlsym(handle_, name));
    if (fn == nullptr && !missing_) missing_ = name;
  }
  std::optional<std::string> missing_entry() const { return missing_; }

  void* handle_;
  bool initialised_ = false;
  std::optional<std::string> missing_;
  decltype(&::nvmlInit_v2) init_ = nullptr;
  decltype(&::nvmlShutdown) shutdown_ = nullptr;
  decltype(&::nvmlErrorString) error_string_ = nullptr;
};

// A failed write is logged and not returned. Each text holds the whole journal, so the next
// successful write also brings in what this one missed.
void persist(const std::filesystem::path& path, const std::optional<std::string>& bytes) {
  if (!bytes) return;
  if (auto written = write_xid_journal(path, *bytes); !written) {
    log::warn(kTarget, "could not persist the Xid journal",
              {{"error", written.error().to_string()}, {"path", path.string()}});
  }
}

// One listening attempt, from init to the end of the waits; the text says why it ended.
std::string listen_once(std::stop_token& stop, XidJournalState& state,
                        const XidListenerOptions& options) {
  auto opened = ListenerNvml::open(options.library);
  if (!opened) return opened.error();
  ListenerNvml& nvml = **opened;

  nvmlEventSet_t set = nullptr;
  if (const nvmlReturn_t code = nvml.set_create(&set); code != NVML_SUCCESS) {
    return "nvmlEventSetCreate failed: " + nvml.error_text(code);
  }
  // Frees the event set on every way out. Being declared after the library object, it is destroyed
  // before it, so set_free runs while NVML is still initialised.
  struct SetOwner {
    ListenerNvml& nvml;
    nvmlEventSet_t set;
    ~SetOwner() { nvml.set_free(set); }
  } owner{nvml, set};

  unsigned count = 0;
  if (const nvmlReturn_t code = nvml.count(&count); code != NVML_SUCCESS) {
    return "nvmlDeviceGetCount_v2 failed: " + nvml.error_text(code);
  }
  std::vector<std::string> registered;
  for (unsigned index = 0; index < count; ++index) {
    nvmlDevice_t device = nullptr;
    // A GPU that cannot be queried or does not support Xid events is passed over and the others
    // are still watched. A failed registration of a supporting GPU, by contrast, ends the attempt.
    if (nvml.handle_by_index(index, &device) != NVML_SUCCESS) continue;
    auto uuid = nvml.uuid_of(device);
    if (!uuid) continue;
    unsigned long long types = 0;
    if (nvml.supported(device, &types) != NVML_SUCCESS) continue;
    if ((types & nvmlEventTypeXidCriticalError) == 0) continue;
    if (const nvmlReturn_t code = nvml.register_events(device, nvmlEventTypeXidCriticalError, set);
        code != NVML_SUCCESS) {
      return fmt::format("nvmlDeviceRegisterEvents failed for GPU {}: {}", *uuid,
                         nvml.error_text(code));
    }
    registered.push_back(std::move(*uuid));
  }
  if (registered.empty()) return "no GPU supports Xid events";

  // The clock is read after all registrations, so coverage does not claim time before the events
  // were subscribed to.
  std::int64_t now = options.clock();
  persist(options.path, state.open_coverage(registered, now));
  std::int64_t last_persist = now;
  // The NVML wait does not see the stop token, so this time also bounds how long a stop request
  // can go unnoticed here.
  const auto wait_ms = static_cast<unsigned>(options.wait.count());
  while (!stop.stop_requested()) {
    nvmlEventData_t data{};
    const nvmlReturn_t code = nvml.wait(set, &data, wait_ms);
    now = options.clock();
    if (code == NVML_ERROR_TIMEOUT) {
      // A quiet wait counts as covered time, but the file is written only when idle_persist has
      // passed since the last write. With waits of 5000 ms and idle_persist of 60000 ms, about
      // every twelfth quiet wait writes. Events do not wait for this; they are written at once.
      const bool due = now - last_persist >= options.idle_persist.count();
      if (due) {
        persist(options.path, state.extend_live_coverage(now, true));
        last_persist = now;
      } else {
        state.extend_live_coverage(now, false);
      }
      continue;
    }
    // Any other result ends the attempt; the retry loads the library and registers the GPUs
    // afresh.
    if (code != NVML_SUCCESS) return "nvmlEventSetWait_v2 failed: " + nvml.error_text(code);
    if ((data.eventType & nvmlEventTypeXidCriticalError) != 0) {
      // For an Xid event, eventData carries the Xid code. If the device no longer gives its UUID,
      // the code is dropped and just the time is kept as a loss.
      if (auto uuid = nvml.uuid_of(data.device)) {
        persist(options.path, state.record_event(*uuid, data.eventData, now));
      } else {
        persist(options.path, state.record_unattributed(now));
      }
    } else {
      persist(options.path, state.extend_live_coverage(now, true));
    }
    // Every event rewrites the file, so the idle interval starts again from here.
    last_persist = now;
  }
  return "stopped";
}

}  // namespace

void run_xid_journal_listener(std::stop_token stop, std::shared_ptr<XidJournalState> state,
                              XidListenerOptions options) {
  // The mutex guards no data; the condition variable merely needs one to wait with. Nobody
  // notifies it and the predicate stays false, so the wait ends on the retry time or on a stop
  // request, which cuts the pause short.
  std::mutex mu;
  std::condition_variable_any wake;
  std::string last_failure;
  while (!stop.stop_requested()) {
    const std::string why = listen_once(stop, *state, options);
    // Runs after every attempt and before the stop check, so the last stretch of coverage is also
    // written on an orderly stop.
    persist(options.path, state->end_attempt(options.clock()));
    if (stop.stop_requested()) break;
    // An absent GPU library is the normal state of a host without GPUs: say so once per cause.
    if (why != last_failure) {
      log::info(kTarget, "Xid journal listener is not listening; retrying",
                {{"error", why}, {"retry_ms", options.retry.count()}});
      // Holds just the latest cause: failures A, A, B, A are logged as A, B, A.
      last_failure = why;
    }
    std::unique_lock lock(mu);
    wake.wait_for(lock, stop, options.retry, [] { return false; });
  }
}

// A thread that cannot be created is returned as text. The jthread requests a stop and joins when
// destroyed, so the caller must keep it for as long as listening should go on.
std::expected<std::jthread, std::string> start_xid_journal_listener(
    std::shared_ptr<XidJournalState> state, XidListenerOptions options) {
  try {
    return std::jthread([state = std::move(state),
                         options = std::move(options)](std::stop_token stop) mutable {
      pthread_setname_np(pthread_self(), "xid-journal");
      // An exception leaving a thread function would terminate the process. Caught here, it ends
      // just the listener, which is not started again.
      try {
        run_xid_journal_listener(stop, std::move(state), std::move(options));
      } catch (const std::exception& e) {
        log::error(kTarget, "the Xid journal listener failed", {{"error", e.what()}});
      } catch (...) {
        log::error(kTarget, "the Xid journal listener failed", {{"error", "unknown exception"}});
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace velmora::gpu

/*
 * Serves the lighting module's two commands and its status record. A command's payload is checked
 * on the coroutine that received it, then the slow work goes through mod_blocking to the blocking
 * pool, and its JSON or failure text comes back as the module result. LedShared is the state in
 * common: the discovery snapshot under the discovery mutex, the locate sessions and last effects
 * under the sessions mutex. A status request that finds no snapshot starts one background
 * discovery; once a snapshot exists, status joins it by PCI address with a newly read GPU
 * inventory. The refresh command runs a discovery on demand.
 */
#include "modules/led/module.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "gpu/backend.hpp"
#include "gpu/pci.hpp"
#include "gpu/records.hpp"
#include "gpu/write_access.hpp"
#include "module/command_table.hpp"
#include "modules/led/detect.hpp"
#include "modules/led/effect.hpp"
#include "modules/led/preset.hpp"
#include "modules/led/session.hpp"
#include "modules/led/sessions.hpp"
#include "modules/manifest.hpp"
#include "modules/staging/engine_env.hpp"
#include "util/child.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/task.hpp"
#include "util/text.hpp"

namespace velmora::led {
namespace {

// Also the key under which start_discovery asks the host for this module's gate, so the two uses
// change together.
constexpr std::string_view kModName = "led";
constexpr std::string_view kModLedCommand = "cmd:host_led";
constexpr std::string_view kModRefreshCommand = "cmd:host_led_refresh";
constexpr std::string_view kModLogTarget = "led";

constexpr std::string_view kModProcessRuntime = "i2c controls unavailable in process runtime";
constexpr std::string_view kModNative =
    "native i2c RGB locate (ENE/MSI/Gigabyte/EVGA/PNY/Galax/Colorful)";
constexpr std::string_view kModFallback =
    "manifest ledBinary fallback (native i2c locate unavailable)";
constexpr std::string_view kModUnavailable =
    "unavailable: no native i2c RGB locate and no ledBinary configured";

// The batch error in mod_batch_indices spells out this 32 in its text, so a new limit has to be
// written there too.
constexpr std::size_t kModMaxBatch = 32;
constexpr std::size_t kModMaxArgumentLength = 64;

using ModInventory = std::vector<gpu::GpuInventoryEntry>;
// Work that fails with a plain display text; mod_fail turns that text into the command's error at
// the coroutine level.
template <class T>
using ModOutcome = std::expected<T, std::string>;

core::ModuleResult mod_fail(std::string text) {
  return std::unexpected(core::ModuleError::failed(std::move(text)));
}

// A session's answer; its failure (a lighting error or a display text) is the command's error.
template <class Error>
core::ModuleResult mod_answer(std::expected<json::OJson, Error> result) {
  if (result) return std::move(*result);
  if constexpr (std::is_same_v<Error, std::string>) {
    return mod_fail(std::move(result.error()));
  } else {
    return mod_fail(result.error().display());
  }
}

// An index past 32 bits is refused instead of narrowed: 4294967296 would otherwise become 0 and
// address another GPU. A null pointer, meaning the key was not found, is absent as well, so
// callers can pass the result of find() directly.
std::optional<std::uint32_t> mod_gpu_index(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  std::optional<std::uint64_t> index = value->as_u64();
  if (!index || *index > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*index);
}

// Rust's Debug form of an optional string, as the intent error quotes what it was given.
std::string mod_debug_intent(const json::Value* intent) {
  const std::string* text = intent == nullptr ? nullptr : intent->if_string();
  if (text == nullptr) return "None";
  return fmt::format("Some({})", json::detail::debug_quote(*text));
}

// The result has two layers: the outer one is an error for a value that is present but not an
// integer from 0 to 100, the inner one is empty when the key is absent. So 0 and 100 pass, 101
// fails, and no key at all is a success without a value.
std::expected<std::optional<std::uint8_t>, std::string> mod_percent(const json::Value& payload,
                                                                    std::string_view key) {
  const json::Value* value = payload.find(key);
  if (value == nullptr) return std::nullopt;
  std::optional<std::uint64_t> number = value->as_u64();
  if (!number || *number > 100) {
    return std::unexpected(std::string(key) + " must be an integer from 0 to 100");
  }
  return static_cast<std::uint8_t>(*number);
}

// Reads the fields in a fixed order and stops at the first bad one, which is the one reported.
// Only the effect's presence as non-empty text is checked here, not whether such an effect exists.
// A `colors` that is not an array or a `direction` that is not a string counts as absent, whereas
// a wrong `speed` or `brightness` is an error.
ModOutcome<EffectRequest> mod_effect_request(const json::Value& payload) {
  EffectRequest request;
  const json::Value* effect = payload.find("effect");
  const std::string* effect_text = effect == nullptr ? nullptr : effect->if_string();
  if (effect_text == nullptr || effect_text->empty()) {
    return std::unexpected("missing or invalid effect");
  }
  request.effect = *effect_text;

  const json::Value* colors = payload.find("colors");
  if (const json::Value::Array* items = colors == nullptr ? nullptr : colors->if_array()) {
    for (const json::Value& item : *items) {
      const std::string* hex = item.if_string();
      if (hex == nullptr) return std::unexpected("effect colors must be hex strings");
      LedResult<Rgb> color = parse_color_hex(*hex);
      if (!color) return std::unexpected(color.error().display());
      request.colors.push_back(*color);
    }
  }

  const json::Value* direction = payload.find("direction");
  if (const std::string* name = direction == nullptr ? nullptr : direction->if_string()) {
    request.direction = direction_from_name(*name);
    if (!request.direction) {
      return std::unexpected("direction must be \"left\" or \"right\", got " + *name);
    }
  }

  auto speed = mod_percent(payload, "speed");
  if (!speed) return std::unexpected(std::move(speed.error()));
  // The outer layer is known to hold a value here, so this copies the inner optional and an absent
  // percentage stays absent in the request.
  request.speed = *speed;
  auto brightness = mod_percent(payload, "brightness");
  if (!brightness) return std::unexpected(std::move(brightness.error()));
  request.brightness = *brightness;
  return request;
}

// Keeps the caller's order, which effect_batch carries over to its targets. An empty list, an
// oversized one, a bad element or a repeated index refuses the whole batch.
ModOutcome<std::vector<std::uint32_t>> mod_batch_indices(const json::Value& payload) {
  const json::Value* indices = payload.find("gpuIndices");
  const json::Value::Array* items = indices == nullptr ? nullptr : indices->if_array();
  if (items == nullptr) return std::unexpected("missing or invalid gpuIndices");
  if (items->empty() || items->size() > kModMaxBatch) {
    return std::unexpected("gpuIndices must contain between 1 and 32 GPUs");
  }
  std::vector<std::uint32_t> out;
  for (const json::Value& item : *items) {
    std::optional<std::uint32_t> index = mod_gpu_index(&item);
    if (!index) return std::unexpected("invalid GPU index in gpuIndices");
    // A linear search is enough, as the size check above bounds the list at 32 entries. Letting
    // [0, 0] through would make the same card a target twice in one batch.
    if (std::ranges::find(out, *index) != out.end()) {
      return std::unexpected("gpuIndices must not contain duplicates");
    }
    out.push_back(*index);
  }
  return out;
}

// For status, discovery and refresh, where a failed inventory read counts as having no GPUs. The
// commands that act on a given GPU use mod_read_inventory instead, which keeps the error text.
ModInventory mod_inventory_or_empty(const gpu::GpuBackend& backend) {
  gpu::GpuBackend::Result<ModInventory> inventory = backend.list_gpus();
  return inventory ? std::move(*inventory) : ModInventory{};
}

// Discovery results are keyed by the sysfs spelling of the address, so inventory ids pass through
// here before they are compared with a card or a record.
std::optional<std::string> mod_sysfs_bdf(const gpu::GpuInventoryEntry& entry) {
  return gpu::to_sysfs_bdf(entry.pci_bus_id);
}

// Turns the index a client sends into the identity that the session functions take. An index not
// in the inventory and a GPU without a usable bus id give different errors, so the caller can tell
// a wrong number from a card that cannot be addressed.
ModOutcome<LedIdentity> mod_resolve(const ModInventory& inventory, std::uint32_t index) {
  auto gpu = std::ranges::find(inventory, index, &gpu::GpuInventoryEntry::index);
  if (gpu == inventory.end()) return std::unexpected("unknown GPU index " + std::to_string(index));
  std::optional<LedIdentity> identity = led_identity_from_gpu(*gpu);
  if (!identity) {
    return std::unexpected("GPU " + std::to_string(index) + " has no usable PCI bus id");
  }
  return std::move(*identity);
}

// The backend is held by value in the coroutine frame and again in the job, so it stays alive for
// as long as either of them runs.
util::Task<ModOutcome<ModInventory>> mod_read_inventory(std::shared_ptr<gpu::GpuBackend> backend) {
  auto read = [backend]() -> ModOutcome<ModInventory> { return backend->list_gpus(); };
  auto reading = util::spawn_blocking(std::move(read));
  ModOutcome<ModInventory> inventory = co_await std::move(reading);
  co_return inventory;
}

// Runs `job` on the blocking pool; a job that throws is a failed task, reported as
// "<what> task failed: " and the join error's text. An abort of the caller keeps unwinding.
template <class Job>
util::Task<ModOutcome<std::invoke_result_t<Job&>>> mod_blocking(std::string_view what, Job job) {
  using Value = std::invoke_result_t<Job&>;
  std::optional<std::string> failure;
  try {
    auto running = util::spawn_blocking(std::move(job));
    Value value = co_await std::move(running);
    co_return value;
  } catch (const boost::system::system_error& e) {
    // system_error derives from std::exception, so this handler has to stand before the general
    // one; otherwise an abort would be turned into an ordinary failure text.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return std::unexpected(fmt::format(
      "{} task failed: {}", what, util::JoinError::panicked(std::move(*failure)).to_string()));
}

json::OJson mod_active_locates(LedSessionState& sessions) {
  json::OJson out = json::OJson::array();
  // Commands start and stop sessions on other threads, so the map is walked under its mutex. The
  // function takes the lock itself: callers must not already hold it.
  std::lock_guard lock(sessions.mutex);
  for (const auto& [index, session] : sessions.locates) out.push_back(index);
  return out;
}

json::OJson mod_last_effects(LedSessionState& sessions) {
  std::map<std::uint32_t, EffectRequest> effects;
  {
    // Only the copy is made under the lock; the JSON is built afterwards, so commands that need
    // the mutex do not wait for it.
    std::lock_guard lock(sessions.mutex);
    effects = sessions.last_effects;
  }
  json::OJson out = json::OJson::array();
  // std::map iterates in ascending key order, so the entries come out sorted by GPU index.
  // Settings that the request did not give are left out of the entry rather than written as null.
  for (const auto& [index, request] : effects) {
    json::OJson entry = json::OJson::object();
    entry["gpuIndex"] = index;
    entry["effect"] = request.effect;
    if (!request.colors.empty()) {
      json::OJson colors = json::OJson::array();
      for (Rgb color : request.colors) colors.push_back(color_hex(color));
      entry["colors"] = std::move(colors);
    }
    if (request.speed) entry["speed"] = *request.speed;
    if (request.brightness) entry["brightness"] = *request.brightness;
    if (request.direction) entry["direction"] = std::string(direction_name(*request.direction));
    out.push_back(std::move(entry));
  }
  return out;
}

// Translates the controllable cards, known by PCI address, into the indices of the given
// inventory. The order is that of the snapshot, and a card that the inventory does not list is
// dropped.
json::OJson mod_controllable_gpus(const LedDiscoverySnapshot& snapshot,
                                  const ModInventory& inventory) {
  json::OJson out = json::OJson::array();
  for (const ControllableCard& card : snapshot.controllable) {
    auto gpu = std::ranges::find_if(inventory, [&](const gpu::GpuInventoryEntry& entry) {
      return mod_sysfs_bdf(entry) == card.pci_bdf;
    });
    if (gpu != inventory.end()) out.push_back(gpu->index);
  }
  return out;
}

// The index is passed in because a detection record knows its card only by address. Keys tied to a
// controller appear only when one was detected, and the remaining optional values are likewise
// left out when absent, so a reader must test for a key before using it.
json::OJson mod_record_json(const CardRgbDetection& record, std::uint32_t gpu_index) {
  json::OJson out = json::OJson::object();
  out["pciBdf"] = record.pci_bdf;
  out["code"] = std::string(discovery_code_word(record.discovery_code));
  out["detail"] = record.message;
  if (record.controller) {
    const DetectedController& controller = *record.controller;
    out["i2cBus"] = controller.i2c_bus;
    out["vendor"] = controller.id;
    out["chip"] = controller.display_name;
    out["restoreCapability"] = controller.restore_capability;
    out["effects"] = json::to_json(controller.modes);
  }
  if (record.matched_by) out["matchedBy"] = std::string(matched_by_word(*record.matched_by));
  if (record.identified_by) {
    out["identifiedBy"] = std::string(identified_by_word(*record.identified_by));
  }
  if (record.validated_hw) out["validatedHw"] = *record.validated_hw != 0;
  if (record.diagnostics) out["debug"] = detection_debug_json(record);
  out["gpuIndex"] = gpu_index;
  return out;
}

// Gives one entry per inventory GPU, in inventory order. Without a usable bus id there is nothing
// to look up, so that entry has no address; with an address but no record the GPU is reported as
// having no adapter; otherwise the record itself is written out. Records for cards outside the
// inventory do not appear.
json::OJson mod_gpu_diagnostics(const LedDiscoverySnapshot& snapshot,
                                const ModInventory& inventory) {
  json::OJson out = json::OJson::array();
  for (const gpu::GpuInventoryEntry& gpu : inventory) {
    json::OJson entry = json::OJson::object();
    std::optional<std::string> bdf = mod_sysfs_bdf(gpu);
    if (!bdf) {
      entry["gpuIndex"] = gpu.index;
      entry["code"] = std::string(discovery_code_word(DiscoveryCode::no_pci_bus_id));
      entry["detail"] = "GPU inventory has no usable PCI bus id";
      out.push_back(std::move(entry));
      continue;
    }
    auto record = std::ranges::find(snapshot.records, *bdf, &CardRgbDetection::pci_bdf);
    if (record == snapshot.records.end()) {
      entry["gpuIndex"] = gpu.index;
      entry["pciBdf"] = *bdf;
      entry["code"] = std::string(discovery_code_word(DiscoveryCode::no_i2c_adapter));
      entry["detail"] = "no GPU-owned i2c adapter was found in sysfs";
      out.push_back(std::move(entry));
      continue;
    }
    out.push_back(mod_record_json(*record, gpu.index));
  }
  return out;
}

// One discovery over `inventory`. A discovery that throws stores an empty snapshot, so the
// lighting record stops waiting for it.
LedDiscoverySnapshot mod_discover(LedShared& shared, const ModInventory& inventory,
                                  const std::filesystem::path& manifest_path) {
  try {
    return run_led_discovery(shared, manifest_path, inventory);
  } catch (const std::exception& e) {
    log::warn(kModLogTarget, "RGB controller discovery failed", {{"error", e.what()}});
  }
  // The stored snapshot is empty but present, and extra_status tests presence: it then reports no
  // controllable GPUs instead of a pending discovery, and does not start another one. A refresh
  // command can still run discovery again.
  std::lock_guard lock(shared.discovery.mutex);
  shared.discovery.snapshot = LedDiscoverySnapshot{};
  return {};
}

// Takes its arguments by value because the spawned task outlives the status call that created it.
// The returned snapshot is dropped here; status reads the one kept in LedShared.
util::Task<void> mod_background_discovery(std::shared_ptr<LedShared> shared,
                                          std::shared_ptr<gpu::GpuBackend> backend,
                                          std::filesystem::path manifest_path) {
  auto job = [shared, backend, manifest_path] {
    mod_discover(*shared, mod_inventory_or_empty(*backend), manifest_path);
  };
  auto running = util::spawn_blocking(std::move(job));
  co_await std::move(running);
}

// Accepts 1 to 64 characters from ASCII letters, digits and six punctuation marks, compared by
// range so that the locale plays no part. "--color=#ff0000" passes, while "/tmp/x" fails on its
// slash and a text with a space fails too.
bool mod_allowed_argument(std::string_view argument) {
  if (argument.empty() || argument.size() > kModMaxArgumentLength) return false;
  return std::ranges::all_of(argument, [](char c) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return alnum || c == '#' || c == ',' || c == '-' || c == '.' || c == '=' || c == '_';
  });
}

// A ledBinary of blanks alone counts as not configured, the same as an absent one. Both the status
// and the program run rely on this test, so they agree on when the fallback exists.
bool mod_configured(const std::optional<std::string>& led_binary) {
  return led_binary && !util::trim_unicode(*led_binary).empty();
}

// Loads the manifest anew on each call, so a changed ledBinary applies to the next command. The
// configuration and every argument are checked before a process is started, and one refused
// argument stops the run. Called from the job of led_program, since it blocks until the program
// ends or the limit passes.
ModOutcome<json::OJson> mod_run_led_program(const std::filesystem::path& manifest_path,
                                            std::vector<std::string> args,
                                            std::chrono::nanoseconds limit) {
  std::expected<core::Manifest, std::string> manifest = core::load_node_manifest(manifest_path);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (!mod_configured(manifest->led_binary)) {
    return std::unexpected("no ledBinary configured in the manifest");
  }
  if (!std::ranges::all_of(args, mod_allowed_argument)) {
    return std::unexpected("led argument contains characters that are not allowed");
  }
  util::ProgramRun run;
  run.program = *manifest->led_binary;
  run.args = std::move(args);
  run.empty_input = true;
  run.limit = limit;
  std::expected<util::ProgramOutput, util::ProgramFailure> ran = util::run_program(run);
  if (!ran) {
    const std::string error = ran.error().error.system_message();
    if (ran.error().kind == util::ProgramFailure::Kind::kStart) {
      return std::unexpected("failed to exec led binary: " + error);
    }
    if (ran.error().kind == util::ProgramFailure::Kind::kTimedOut) {
      // Rounded up to whole seconds, so that a limit of 1500 ms reads "2s" and one below a second
      // does not read "0s".
      return std::unexpected(fmt::format("led binary gave up after {}s",
                                         std::chrono::ceil<std::chrono::seconds>(limit).count()));
    }
    if (ran.error().kind == util::ProgramFailure::Kind::kAborted) {
      return std::unexpected(std::string("led binary was stopped: the command was cancelled"));
    }
    return std::unexpected("failed to wait for led binary: " + error);
  }
  json::OJson answer = json::OJson::object();
  // A program that ran but exited with another code is still an answer, not a command error: `ok`
  // is false and both outputs are passed on. Without an exit code the comparison is false as well,
  // and `code` becomes null.
  answer["ok"] = ran->status.code == 0;
  answer["code"] = json::or_null(ran->status.code);
  answer["stdout"] = util::utf8_lossy(std::move(ran->out));
  answer["stderr"] = util::utf8_lossy(std::move(ran->err));
  return answer;
}

class LedModule final : public core::TableModule {
 public:
  // The handlers capture `this`, so the module must outlive the commands running through its
  // table. The shared state must not be null, as later calls dereference it without a test.
  explicit LedModule(std::shared_ptr<LedShared> shared) : shared_(std::move(shared)) {
    table_
        .on<json::Value>(kModLedCommand,
                         [this](json::Value payload, std::shared_ptr<core::ModuleContext> context) {
                           return host_led(std::move(payload), std::move(context));
                         })
        .on<json::Value>(kModRefreshCommand,
                         [this](json::Value, std::shared_ptr<core::ModuleContext> context) {
                           return refresh(std::move(context));
                         });
  }

  std::string_view name() const override { return kModName; }

  // The first matching rule decides. The process runtime rules out everything, even for root; root
  // then means native access; a configured program counts only for a process that is not root. It
  // says what the process may use, not whether a controller was found.
  core::ModuleStatus status(const core::ModuleContext& context) const override {
    if (staging::configured_engine_runtime() == staging::EngineRuntime::kProcess) {
      return {kModName, false, std::string(kModProcessRuntime)};
    }
    if (gpu::effective_uid_is_root(status_file(context))) {
      return {kModName, true, std::string(kModNative)};
    }
    if (led_binary_configured(context)) return {kModName, true, std::string(kModFallback)};
    return {kModName, false, std::string(kModUnavailable)};
  }

  std::optional<json::OJson> extra_status(const core::ModuleContext& context) const override {
    // The snapshot is copied out so that the discovery mutex is released before the inventory is
    // read and before the sessions mutex is taken.
    std::optional<LedDiscoverySnapshot> snapshot;
    {
      std::lock_guard lock(shared_->discovery.mutex);
      snapshot = shared_->discovery.snapshot;
    }
    json::OJson out = json::OJson::object();
    if (!snapshot) {
      // exchange returns the previous value, so among status calls arriving together only the one
      // that sees false starts a discovery; the others just report it as pending.
      if (!shared_->discovery_started.exchange(true)) start_discovery(context);
      out["activeLocateGpus"] = mod_active_locates(shared_->sessions);
      out["lastEffects"] = mod_last_effects(shared_->sessions);
      out["discoveryPending"] = true;
      return out;
    }
    // Indices are worked out again on each status: if a card moved from index 1 to 0 since the
    // discovery, its address still matches and 0 is reported.
    const ModInventory inventory = mod_inventory_or_empty(*core::gpu_backend_of(context));
    out["controllableGpus"] = mod_controllable_gpus(*snapshot, inventory);
    out["activeLocateGpus"] = mod_active_locates(shared_->sessions);
    out["lastEffects"] = mod_last_effects(shared_->sessions);
    out["gpuDiagnostics"] = mod_gpu_diagnostics(*snapshot, inventory);
    return out;
  }

 private:
  // The host may supply another status file through its services; without a host or that service
  // the default path applies.
  static std::filesystem::path status_file(const core::ModuleContext& context) {
    std::shared_ptr<gpu::WriteAccessOptions> access =
        context.host ? context.host->service<gpu::WriteAccessOptions>() : nullptr;
    return access ? access->status_file : std::filesystem::path(gpu::kProcSelfStatus);
  }

  // Status runs on a runtime thread: the host's manifest source answers from its last read while
  // the file is unchanged (one stat), so the file is read only after it changed.
  static bool led_binary_configured(const core::ModuleContext& context) {
    std::shared_ptr<core::ManifestSource> source =
        context.host ? context.host->service<core::ManifestSource>() : nullptr;
    // Without a manifest source the file is loaded on each call, and a manifest that fails to load
    // means that no program is configured.
    if (source == nullptr) {
      std::expected<core::Manifest, std::string> manifest =
          core::load_node_manifest(context.manifest_path);
      return manifest && mod_configured(manifest->led_binary);
    }
    // An empty result means that the source cannot answer from its last read, and only then does
    // read() go to the file. A manifest that is no object, or a ledBinary that is not a string,
    // counts as not configured.
    std::optional<json::OJson> cached = source->read_if_unchanged(context.manifest_path);
    const json::OJson manifest = cached ? std::move(*cached) : source->read(context.manifest_path);
    if (!manifest.is_object()) return false;
    auto led_binary = manifest.find("ledBinary");
    return led_binary != manifest.end() && led_binary->is_string() &&
           mod_configured(led_binary->get<std::string>());
  }

  // Expects that the caller has just set discovery_started. Without a host the task is spawned
  // directly; with one it goes through the module's gate, which can decline it.
  void start_discovery(const core::ModuleContext& context) const {
    util::Task<void> discovery =
        mod_background_discovery(shared_, core::gpu_backend_of(context), context.manifest_path);
    if (!context.host) {
      util::spawn(std::move(discovery), "led discovery");
      return;
    }
    std::optional<util::TaskHandle<void>> started =
        context.host->gate(kModName).spawn(std::move(discovery), "led discovery");
    // A closed gate (the session is ending) ran nothing: the next session's status starts it.
    if (!started) shared_->discovery_started.store(false);
  }

  // Dispatches on the payload's shape: `args` without `intent` runs the configured program, the
  // intent "effect_batch" handles several GPUs, and the rest needs one gpuIndex. If `intent` and
  // `args` are both present, the intent wins and the arguments are ignored.
  util::Task<core::ModuleResult> host_led(json::Value payload,
                                          std::shared_ptr<core::ModuleContext> context) const {
    const json::Value* intent = payload.find("intent");
    if (intent == nullptr && payload.find("args") != nullptr) {
      // led_program takes the payload by reference. That holds because the payload lives in this
      // coroutine's frame, which waits for the child to finish; the same goes for effect_batch
      // below.
      auto running = led_program(payload, context);
      core::ModuleResult result = co_await std::move(running);
      co_return result;
    }
    if (intent != nullptr && intent->if_string() != nullptr &&
        *intent->if_string() == "effect_batch") {
      auto running = effect_batch(payload, context);
      core::ModuleResult result = co_await std::move(running);
      co_return result;
    }

    const std::optional<std::uint32_t> index = mod_gpu_index(payload.find("gpuIndex"));
    if (!index) co_return mod_fail("missing or invalid gpuIndex");
    const std::string* intent_text = intent == nullptr ? nullptr : intent->if_string();
    if (intent_text == nullptr ||
        (*intent_text != "locate" && *intent_text != "clear" && *intent_text != "effect")) {
      co_return mod_fail("intent must be \"locate\", \"clear\" or \"effect\", got " +
                         mod_debug_intent(intent));
    }
    // Tested for clear and effect as well as for locate. An effect takes its colors from the
    // separate key `colors`.
    if (payload.find("color") != nullptr) {
      co_return mod_fail("locate color is fixed to static 80%-white");
    }

    // Clearing goes by index alone and comes before the inventory read, so it does not depend on
    // the GPU still being listed or on that read succeeding.
    if (*intent_text == "clear") {
      auto job = [shared = shared_, gpu_index = *index] { return stop_locate(*shared, gpu_index); };
      auto running = mod_blocking("clear", std::move(job));
      auto cleared = co_await std::move(running);
      if (!cleared) co_return mod_fail(std::move(cleared.error()));
      co_return mod_answer(std::move(*cleared));
    }

    // Besides carrying the effect, this optional marks the intent: empty means locate from here
    // on. Parsing comes before the inventory read, so a malformed request is refused without
    // asking the backend.
    std::optional<EffectRequest> request;
    if (*intent_text == "effect") {
      ModOutcome<EffectRequest> parsed = mod_effect_request(payload);
      if (!parsed) co_return mod_fail(std::move(parsed.error()));
      request = std::move(*parsed);
    }
    auto reading = mod_read_inventory(core::gpu_backend_of(*context));
    ModOutcome<ModInventory> inventory = co_await std::move(reading);
    if (!inventory) co_return mod_fail(std::move(inventory.error()));
    ModOutcome<LedIdentity> identity = mod_resolve(*inventory, *index);
    if (!identity) co_return mod_fail(std::move(identity.error()));

    if (!request) {
      // The job owns copies of all it needs, including a reference to the shared state, because it
      // runs on a pool thread. Moving the identity out is fine in both branches, as this one
      // returns before the effect job is built.
      auto job = [shared = shared_, identity = std::move(*identity), gpu_index = *index] {
        return run_locate_session(*shared, identity, gpu_index);
      };
      auto running = mod_blocking("locate", std::move(job));
      auto located = co_await std::move(running);
      if (!located) co_return mod_fail(std::move(located.error()));
      co_return mod_answer(std::move(*located));
    }
    auto job = [shared = shared_, manifest_path = context->manifest_path,
                identity = std::move(*identity), gpu_index = *index,
                request = std::move(*request)] {
      return apply_single_effect(*shared, manifest_path, identity, gpu_index, request);
    };
    auto running = mod_blocking("effect", std::move(job));
    auto applied = co_await std::move(running);
    if (!applied) co_return mod_fail(std::move(applied.error()));
    co_return mod_answer(std::move(*applied));
  }

  // Checks everything before touching a card: indices, then the effect, then each GPU's identity.
  // With indices [0, 7] and no GPU 7, the command fails and GPU 0 is left unchanged.
  util::Task<core::ModuleResult> effect_batch(const json::Value& payload,
                                              std::shared_ptr<core::ModuleContext> context) const {
    ModOutcome<std::vector<std::uint32_t>> indices = mod_batch_indices(payload);
    if (!indices) co_return mod_fail(std::move(indices.error()));
    ModOutcome<EffectRequest> request = mod_effect_request(payload);
    if (!request) co_return mod_fail(std::move(request.error()));
    auto reading = mod_read_inventory(core::gpu_backend_of(*context));
    ModOutcome<ModInventory> inventory = co_await std::move(reading);
    if (!inventory) co_return mod_fail(std::move(inventory.error()));
    std::vector<EffectTarget> targets;
    for (std::uint32_t index : *indices) {
      ModOutcome<LedIdentity> identity = mod_resolve(*inventory, index);
      if (!identity) co_return mod_fail(std::move(identity.error()));
      targets.emplace_back(index, std::move(*identity));
    }
    auto job = [shared = shared_, manifest_path = context->manifest_path,
                targets = std::move(targets), request = std::move(*request)] {
      return apply_effect_batch(*shared, manifest_path, targets, request);
    };
    auto running = mod_blocking("effect batch", std::move(job));
    ModOutcome<json::OJson> applied = co_await std::move(running);
    // Only a job that threw ends as an error here; otherwise the JSON from apply_effect_batch is
    // the answer as it stands.
    if (!applied) co_return mod_fail(std::move(applied.error()));
    co_return std::move(*applied);
  }

  // Elements of `args` that are not strings are skipped, so ["--off", 5] runs with "--off" alone,
  // and an `args` that is not an array gives a run without arguments.
  util::Task<core::ModuleResult> led_program(const json::Value& payload,
                                             std::shared_ptr<core::ModuleContext> context) const {
    std::vector<std::string> args;
    const json::Value* given = payload.find("args");
    if (const json::Value::Array* items = given == nullptr ? nullptr : given->if_array()) {
      for (const json::Value& item : *items) {
        if (const std::string* text = item.if_string()) args.push_back(*text);
      }
    }
    auto job = [manifest_path = context->manifest_path, args = std::move(args),
                limit = shared_->program_limit]() mutable {
      // The lambda is mutable so that its captured arguments can be moved out instead of copied;
      // it can therefore run only once.
      return mod_run_led_program(manifest_path, std::move(args), limit);
    };
    auto running = mod_blocking("led program", std::move(job));
    ModOutcome<ModOutcome<json::OJson>> ran = co_await std::move(running);
    if (!ran) co_return mod_fail(std::move(ran.error()));
    // Two layers to unwrap: the check above catches a job that threw, this one catches an error
    // text from mod_run_led_program.
    if (!*ran) co_return mod_fail(std::move(ran->error()));
    co_return std::move(**ran);
  }

  util::Task<core::ModuleResult> refresh(std::shared_ptr<core::ModuleContext> context) const {
    auto job = [shared = shared_, backend = core::gpu_backend_of(*context),
                manifest_path = context->manifest_path] {
      // One inventory serves the discovery and both lists, so the indices in the answer agree with
      // each other. A discovery that throws still gives `ok` true, because mod_discover has turned
      // it into an empty snapshot.
      const ModInventory inventory = mod_inventory_or_empty(*backend);
      const LedDiscoverySnapshot snapshot = mod_discover(*shared, inventory, manifest_path);
      json::OJson answer = json::OJson::object();
      answer["ok"] = true;
      answer["controllableGpus"] = mod_controllable_gpus(snapshot, inventory);
      answer["activeLocateGpus"] = mod_active_locates(shared->sessions);
      answer["gpuDiagnostics"] = mod_gpu_diagnostics(snapshot, inventory);
      return answer;
    };
    auto running = mod_blocking("refresh", std::move(job));
    ModOutcome<json::OJson> answer = co_await std::move(running);
    if (!answer) co_return mod_fail(std::move(answer.error()));
    co_return std::move(*answer);
  }

  // Held jointly with the jobs and the background discovery, which each keep a reference, so the
  // state lasts until the last of them ends.
  std::shared_ptr<LedShared> shared_;
};

}  // namespace

// Takes the LedShared that the host provides, or a default one, which lets a host hand in state
// that it has prepared itself.
std::unique_ptr<core::Module> make_led_module(core::ModuleHost& host) {
  return std::make_unique<LedModule>(host.service_or_default<LedShared>());
}

}  // namespace velmora::led

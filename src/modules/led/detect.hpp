// Which RGB controller a GPU board carries: the board catalogue, the candidates it gives a card,
// the probe of each candidate on each of the card's adapters, and the detection over every card
// with its per-card record, cache, log lines and one-time diagnostics reports.
//
// Probing blocks in I2C transfers: run it on the blocking pool. Detection leaves no device open.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "modules/led/i2c.hpp"
#include "modules/led/rgb.hpp"

namespace velmora::led {

enum class MatchedBy : std::uint8_t { exact_board = 0, vendor_catalog = 1, pci_slot_fallback = 2 };
enum class IdentifiedBy : std::uint8_t { signature = 0, vendor_presence = 1 };
enum class DiscoveryCode : std::uint8_t {
  controllable = 0,
  no_pci_bus_id = 1,
  no_i2c_adapter = 2,
  device_node_unavailable = 3,
  board_not_catalogued = 4,
  controller_no_ack = 5,
};

// The serialised words: "exact_board", "signature", "controller_no_ack", ...
std::string_view matched_by_word(MatchedBy value);
std::string_view identified_by_word(IdentifiedBy value);
std::string_view discovery_code_word(DiscoveryCode code);
// The display names of diagnostic tags: "Controllable", "ControllerNoAck", ...
std::string_view discovery_code_name(DiscoveryCode code);

struct BoardCatalogRow {
  std::string_view note;
  std::uint16_t subsystem_vendor = 0;
  std::uint16_t subsystem_device = 0;  // 0: any device of the vendor
  std::uint8_t address = 0;
  ControllerKind kind = ControllerKind::EneGpu;
  bool validated = false;
};

// The built-in catalogue, in its order.
std::span<const BoardCatalogRow> board_catalog();

struct RgbCandidate {
  std::uint8_t validated_hw = 0;
  MatchedBy matched_by = MatchedBy::exact_board;
  ControllerKind kind = ControllerKind::EneGpu;
  std::uint8_t address = 0;
  friend bool operator==(const RgbCandidate&, const RgbCandidate&) = default;
};

// The catalogue rows the card's ids match, in row order, then the self-identifying fallbacks not
// already present.
std::vector<RgbCandidate> catalog_candidates(const PciIdentity& identity);

// "EneGpu@0x67".
std::string candidate_label(const RgbCandidate& candidate);

// The addresses the answering-address scan reads, ascending.
std::vector<std::uint8_t> scan_addresses();

struct IdentifiedController {
  RgbControllerPtr controller;  // owns the bus
  MatchedBy matched_by = MatchedBy::exact_board;
  IdentifiedBy identified_by = IdentifiedBy::signature;
  std::uint8_t validated_hw = 0;
};

// Tries the candidates in order on the bus; the first whose probe (and, for ENE, construction)
// passes takes the bus. When none does, the bus comes back.
std::variant<IdentifiedController, I2cBusPtr> identify_controller(
    I2cBusPtr bus, bool subsystem_device_known, std::span<const RgbCandidate> candidates);

// How the lighting code reaches the hardware: the sysfs trees and the device nodes. Tests put
// their own tree and simulated adapters here.
struct LedHardware {
  I2cPaths paths;
  // Opens adapter N; unset: the device node under paths.device_prefix.
  std::function<LedResult<I2cBusPtr>(std::uint32_t)> open;

  LedResult<I2cBusPtr> open_adapter(std::uint32_t number) const;
};

struct UnopenableBus {
  std::uint32_t i2c_bus = 0;
  std::string error;
  friend bool operator==(const UnopenableBus&, const UnopenableBus&) = default;
};

struct AnsweringAddress {
  std::uint32_t i2c_bus = 0;
  std::string address;  // "0x51"
  bool expected_here = false;
  friend bool operator==(const AnsweringAddress&, const AnsweringAddress&) = default;
};

struct DetectionDiagnostics {
  std::vector<std::uint32_t> i2c_buses;  // ascending
  std::vector<UnopenableBus> unopenable_buses;
  std::vector<AnsweringAddress> answering_addresses;
  std::vector<std::string> catalog_candidates;
};

struct DetectedController {
  std::string id;
  std::string display_name;
  std::uint32_t zone_count = 0;
  std::string restore_capability;
  std::vector<LedModeInfo> modes;
  std::uint32_t i2c_bus = 0;
};

struct CardRgbDetection {
  std::string pci_bdf;
  std::optional<DetectedController> controller;
  std::optional<DetectionDiagnostics> diagnostics;
  // "0x" and four lower-case hexadecimal digits, when known.
  std::optional<std::string> pci_vendor;
  std::optional<std::string> pci_device;
  std::optional<std::string> subsystem_vendor;
  std::optional<std::string> subsystem_device;
  std::string message;
  std::optional<IdentifiedBy> identified_by;
  std::optional<std::uint8_t> validated_hw;
  std::optional<MatchedBy> matched_by;
  DiscoveryCode discovery_code = DiscoveryCode::controllable;
};

struct ControllableCard {
  std::string pci_bdf;
  friend bool operator==(const ControllableCard&, const ControllableCard&) = default;
};

// One discovery's result, kept whole until the next replaces it.
struct LedDiscoverySnapshot {
  std::vector<ControllableCard> controllable;  // ascending pci_bdf
  std::vector<CardRgbDetection> records;       // ascending pci_bdf
};

struct DetectionCacheEntry {
  std::vector<std::uint32_t> i2c_buses;
  PciIdentity identity;
  DiscoveryCode code = DiscoveryCode::controllable;
  std::vector<AnsweringAddress> answering;
};

// Process-wide: what earlier discoveries found per card (so an unsupported board is not scanned
// again while nothing about it changed), and the diagnostic tags already reported.
struct DetectionCache {
  std::mutex mutex;
  std::map<std::string, DetectionCacheEntry> entries;  // guarded by mutex
  // Set while a detection runs; still set at the next start means the last one did not finish,
  // so its half-updated entries are dropped.
  bool running = false;  // guarded by mutex

  std::mutex reported_mutex;
  std::set<std::string> reported_tags;  // guarded by reported_mutex
};

// The debugging facts of a record, as the log lines and the per-GPU diagnostics show them:
// {"pciVendor", "pciDevice", "subsystemVendor", "subsystemDevice" (each when known), "i2cBuses",
// then "unopenableBuses", "answeringAddresses", "catalogCandidates" (each when not empty)}.
nlohmann::ordered_json detection_debug_json(const CardRgbDetection& record);

// Every card that owns at least one GPU adapter, in ascending pci_bdf order. The caller holds
// cache.mutex.
LedDiscoverySnapshot detect_rgb_controller(std::map<std::string, DetectionCacheEntry>& cache,
                                           const LedHardware& hardware);

// Takes a report for the diagnostics ring: (tag, message, context fields in order); false when the
// ring refused it.
using RgbDiagnosticReporter =
    std::function<bool(std::string_view tag, std::string_view message, nlohmann::ordered_json)>;
// Reports to the process-wide ring as a hardware RGB diagnostic.
RgbDiagnosticReporter ring_reporter();

// detect_rgb_controller under the cache's mutex, then one log line per card that is not plainly
// controllable and at most one report per tag and process.
LedDiscoverySnapshot probe_card_rgb(DetectionCache& cache, const LedHardware& hardware,
                                    const RgbDiagnosticReporter& report);

}  // namespace velmora::led

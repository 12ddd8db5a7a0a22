/*
 * Finds the RGB controller on each GPU board by probing the card's i2c adapters. probe_card_rgb
 * holds the cache lock while detect_rgb_controller groups adapters by PCI address, turns the
 * board's PCI ids into an ordered candidate list and has identify_controller try that list on one
 * opened bus after another. The first chip that passes both probe and construction wins and is
 * released again once described. A card without a find gets a read-only address scan, whose result
 * is cached per card and reused while nothing about the card changes. After the lock is released,
 * each record is logged and, where it qualifies, reported once per tag.
 */
#include "modules/led/detect.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

#include "diagnostics.hpp"
#include "modules/led/families.hpp"
#include "util/log.hpp"

namespace velmora::led {
namespace {

// These are compared with the subsystem vendor, meaning the board maker. The NVIDIA id is also
// compared with the chip's own PCI vendor when the MSI generation is chosen.
constexpr std::uint16_t kDetectVendorAsus = 0x1043;
constexpr std::uint16_t kDetectVendorMsi = 0x1462;
constexpr std::uint16_t kDetectVendorGigabyte = 0x1458;
constexpr std::uint16_t kDetectVendorEvga = 0x3842;
constexpr std::uint16_t kDetectVendorPny = 0x196e;
constexpr std::uint16_t kDetectVendorNvidia = 0x10de;
constexpr std::uint16_t kDetectVendorColorful = 0x7377;

// The MSI chip changed with the GPU generation; NVIDIA device ids from here on carry the second.
constexpr std::uint16_t kDetectMsiV2FirstDevice = 0x2600;

// Order matters, because candidates keep the table's order and the first one that passes wins. A
// subsystem device of 0 stands for every board of that vendor, so rows naming a board come before
// their vendor's general row; otherwise the find would be labelled vendor_catalog instead of
// exact_board.
constexpr BoardCatalogRow kDetectCatalog[] = {
    {"ASUS ROG STRIX RTX 4090 Gaming OC", kDetectVendorAsus, 0x889c, 0x67, ControllerKind::EneGpu,
     false},
    {"ASUS TUF RTX 4090 Gaming OC", kDetectVendorAsus, 0x889a, 0x67, ControllerKind::EneGpu, false},
    {"ASUS ROG MATRIX PLATINUM RTX 4090", kDetectVendorAsus, 0x8934, 0x67, ControllerKind::EneGpu,
     false},
    {"ASUS ROG STRIX RTX 4080 Gaming OC", kDetectVendorAsus, 0x88bf, 0x67, ControllerKind::EneGpu,
     false},
    {"ASUS TUF RTX 4080 SUPER Gaming OC", kDetectVendorAsus, 0x8962, 0x67, ControllerKind::EneGpu,
     false},
    {"ASUS ROG ASTRAL RTX 5090 OC", kDetectVendorAsus, 0x89e3, 0x67, ControllerKind::EneGpu, false},
    {"ASUS TUF RTX 5090 Gaming OC", kDetectVendorAsus, 0x89ee, 0x67, ControllerKind::EneGpu, false},
    {"ASUS ROG ASTRAL RTX 5080 OC", kDetectVendorAsus, 0x89de, 0x67, ControllerKind::EneGpu, false},
    {"ASUS ROG MATRIX PLATINUM RTX 5090", kDetectVendorAsus, 0x8a61, 0x67, ControllerKind::EneGpu,
     false},
    {"ASUS ROG STRIX RTX 3090 Gaming OC", kDetectVendorAsus, 0x87af, 0x67, ControllerKind::EneGpu,
     false},
    {"ASUS TUF RTX 3090 Ti Gaming OC", kDetectVendorAsus, 0x8874, 0x67, ControllerKind::EneGpu,
     false},
    {"ASUS ROG STRIX RTX 4070 Ti SUPER Gaming OC", kDetectVendorAsus, 0x896d, 0x67,
     ControllerKind::EneGpu, false},
    {"ASUS Aura ENE GPU (RTX 30/40/50) — read-only probe + self-describing config table",
     kDetectVendorAsus, 0, 0x67, ControllerKind::EneGpu, false},
    {"ASUS Aura GPU direct-register (Pascal, addr 0x29), magic 0x1589", kDetectVendorAsus, 0, 0x29,
     ControllerKind::AuraGpuDirect, false},
    {"ASUS Aura GPU direct-register (Turing+, addr 0x2A), magic 0x1589", kDetectVendorAsus, 0, 0x2a,
     ControllerKind::AuraGpuDirect, false},
    {"MSI GPU at 0x68 — v1 (RTX 20/30, readback) or ITE9 v2 (RTX 40/50), by generation.",
     kDetectVendorMsi, 0, 0x68, ControllerKind::MsiGpu, false},
    {"Gigabyte GeForce RTX 3090 Vision OC — exact board row, Fusion 2 at 0x63",
     kDetectVendorGigabyte, 0x4044, 0x63, ControllerKind::GigabyteFusion2Gpu, false},
    {"Gigabyte RGB Fusion 2 Blackwell (RTX 50). SINGLE_ZONE layout by default.",
     kDetectVendorGigabyte, 0, 0x75, ControllerKind::GigabyteFusion2Blackwell, false},
    {"Gigabyte RGB Fusion 2 (RTX 20/30/40, RX 6000/7000). Address varies per model.",
     kDetectVendorGigabyte, 0, 0x50, ControllerKind::GigabyteFusion2Gpu, false},
    {"EVGA Ampere (RTX 30). 6-byte firmware read confirms.", kDetectVendorEvga, 0, 0x2d,
     ControllerKind::EvgaGpuV3, false},
    {"EVGA Turing (RTX 20). Pascal uses EvgaGpuV1 at the same address.", kDetectVendorEvga, 0, 0x49,
     ControllerKind::EvgaGpuV2, false},
    {"PNY XLR8 VERTO Lovelace (RTX 40). RTX 50 ARGB Epic-X uses PnyArgbEpicX at 0x60.",
     kDetectVendorPny, 0, 0x60, ControllerKind::PnyLovelace, false},
    {"PNY / Palit Turing-Ada register controller.", kDetectVendorPny, 0, 0x49,
     ControllerKind::PnyGpu, false},
    {"Galax/KFA2 v2 Xtreme Tuner (RTX 50). Confirms via read reg 0x00 == 0x80.",
     kDetectVendorNvidia, 0, 0x51, ControllerKind::GalaxV2, false},
    {"Galax/KFA2 v1 (RTX 20/30). Confirms via read reg 0x00 in {0x27,0x30}.", kDetectVendorNvidia,
     0, 0x23, ControllerKind::GalaxV1, false},
    {"Colorful iGame. Handshake reply starts AA EF 81.", kDetectVendorColorful, 0, 0x61,
     ControllerKind::Colorful, false},
};

// These protocols write before they can tell whether the chip is theirs, so they are tried only
// on boards a row names exactly, and the address scan leaves their addresses alone.
bool detect_exact_board_only(ControllerKind kind) {
  using enum ControllerKind;
  // Adding a kind here has two effects: catalog_candidates drops its vendor-wide rows, and
  // scan_addresses no longer takes an address from its rows.
  return kind == GigabyteFusionGpu || kind == GigabyteFusion2Gpu ||
         kind == GigabyteFusion2Blackwell || kind == EvgaGpuV2 || kind == Colorful;
}

// These chips prove who they are by a signature, so they are worth trying on any GPU board.
bool detect_self_identifying(ControllerKind kind) {
  using enum ControllerKind;
  // A kind listed here is tried on cards of every vendor, so its probe has to compare register
  // contents. A probe that accepts any answer would claim foreign chips.
  return kind == EneGpu || kind == AuraGpuDirect || kind == EvgaGp102 || kind == GalaxV1 ||
         kind == GalaxV2;
}

// A subsystem vendor that could not be read matches no row. With the vendor equal, a row device of
// 0 accepts any board, even one whose device id is unknown, while a non-zero one needs that exact
// id.
bool detect_row_matches(const BoardCatalogRow& row, const PciIdentity& identity) {
  if (row.subsystem_vendor == 0 || identity.subsystem_vendor != row.subsystem_vendor) return false;
  return row.subsystem_device == 0 || identity.subsystem_device == row.subsystem_device;
}

// Decides from the GPU's PCI ids alone, since both MSI kinds share one probe that cannot tell them
// apart. Device 0x2684 is at or above 0x2600 and gives MsiGpuV2, 0x2204 gives MsiGpu. An unknown
// device id counts as the newer generation, and a known vendor other than NVIDIA gives MsiGpu
// before the device is looked at.
ControllerKind detect_msi_generation(const PciIdentity& identity) {
  using enum ControllerKind;
  if (identity.vendor && *identity.vendor != kDetectVendorNvidia) return MsiGpu;
  return !identity.device || *identity.device >= kDetectMsiV2FirstDevice ? MsiGpuV2 : MsiGpu;
}

// Always two digits, so 0x7 becomes "0x07"; the longest text takes five of the eight bytes with
// its terminator.
std::string detect_hex2(std::uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", static_cast<unsigned>(value));
  return text;
}

std::string detect_hex4(std::uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(value));
  return text;
}

// Keeps an unknown id absent rather than turning it into "0x0000", so that the JSON builders can
// leave it out and the report tag can show "?".
std::optional<std::string> detect_hex4(const std::optional<std::uint16_t>& value) {
  if (!value) return std::nullopt;
  return detect_hex4(*value);
}

bool detect_is_catalogue_match(const RgbCandidate& candidate) {
  return candidate.matched_by != MatchedBy::pci_slot_fallback;
}

// A probe's verdict: anything but a confirmed chip (no answer, a short or wrong reply) is false.
class DetectProbe {
 public:
  DetectProbe(I2cBus& bus, std::uint8_t address) : bus_(bus), address_(address) {}

  // Sends the register number and reads one byte back in a single write_read. Callers compare the
  // optional directly with a number; an absent value equals none, so a silent chip fails such a
  // test without a separate check.
  std::optional<std::uint8_t> read_register(std::uint8_t reg) {
    const std::array<std::uint8_t, 1> select{reg};
    auto reply = bus_.write_read(address_, select, 1);
    if (!reply || reply->empty()) return std::nullopt;
    return reply->front();
  }

  bool write(std::span<const std::uint8_t> data) { return bus_.write(address_, data).has_value(); }

  std::optional<Bytes> read(std::size_t length) {
    auto reply = bus_.read(address_, length);
    if (!reply) return std::nullopt;
    return std::move(*reply);
  }

  // Writes `command`, reads `length` bytes and checks that at least `prefix.size()` came back and
  // begin with `prefix`.
  bool handshake(std::span<const std::uint8_t> command, std::size_t length,
                 std::span<const std::uint8_t> prefix) {
    if (!write(command)) return false;
    auto reply = read(length);
    // The size test has to come first: std::equal walks the whole prefix and would run past the
    // end of a shorter reply.
    return reply && reply->size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), reply->begin());
  }

 private:
  I2cBus& bus_;
  std::uint8_t address_;
};

// The signature is a counting pattern: registers 0xa0 to 0xaf must read 0 to 15 in that order. The
// first register that is silent or differs ends the probe, so a foreign chip usually costs one
// read instead of sixteen.
bool detect_probe_ene(DetectProbe& probe) {
  for (std::uint8_t i = 0; i < 16; ++i) {
    if (probe.read_register(static_cast<std::uint8_t>(0xa0 + i)) != i) return false;
  }
  return true;
}

bool detect_probe_aura(DetectProbe& probe) {
  const auto high = probe.read_register(0x20);
  if (!high) return false;
  const auto low = probe.read_register(0x21);
  // The shift binds tighter than the bitwise or, so 0x15 from register 0x20 and 0x89 from register
  // 0x21 combine to 0x1589.
  return low && (*high << 8 | *low) == 0x1589;
}

bool detect_probe_fusion1(DetectProbe& probe, std::uint8_t address) {
  constexpr std::array<std::uint8_t, 1> kHello{0xab};
  constexpr std::array<std::uint8_t, 1> kPad{0x00};
  if (!probe.write(kHello)) return false;
  // Some firmware revisions leave these unacknowledged; only the reply that follows decides.
  for (int i = 0; i < 3; ++i) probe.write(kPad);
  // The chip at 0x48 does not echo; its answer to the greeting is all there is to see.
  if (address == 0x48) return true;
  // Two separate one-byte reads follow the greeting, and their order counts: the first must echo
  // 0xab, the second is the version. Only the four versions below pass, so 0x13, for example, is
  // refused.
  auto echo = probe.read(1);
  if (!echo || echo->empty() || echo->front() != 0xab) return false;
  auto version = probe.read(1);
  if (!version || version->empty()) return false;
  const std::uint8_t v = version->front();
  return v == 0x10 || v == 0x11 || v == 0x12 || v == 0x14;
}

bool detect_probe_fusion2(DetectProbe& probe) {
  constexpr std::array<std::uint8_t, 8> kHello{0xab, 0, 0, 0, 0, 0, 0, 0};
  constexpr std::array<std::uint8_t, 1> kEcho{0xab};
  // Four bytes are requested but only the first is compared; a reply of ab followed by anything
  // passes.
  return probe.handshake(kHello, 4, kEcho);
}

// The command is a full 64 bytes with zeros after the first two. Of the four bytes requested, the
// first three must all be 0x01, and the fourth is ignored.
bool detect_probe_fusion2_blackwell(DetectProbe& probe) {
  std::array<std::uint8_t, 64> hello{};
  hello[0] = 0x10;
  hello[1] = 0x01;
  constexpr std::array<std::uint8_t, 3> kAccepted{0x01, 0x01, 0x01};
  return probe.handshake(hello, 4, kAccepted);
}

bool detect_probe_evga_v3(DetectProbe& probe) {
  constexpr std::array<std::uint8_t, 1> kFirmware{0xb1};
  if (!probe.write(kFirmware)) return false;
  auto reply = probe.read(6);
  // The length is the whole test, the six bytes themselves are not examined. That is why
  // detect_identified_by files this kind under vendor_presence.
  return reply && reply->size() == 6;
}

bool detect_probe_colorful(DetectProbe& probe) {
  constexpr std::array<std::uint8_t, 6> kHello{0xaa, 0xef, 0x81, 0x02, 0x1c, 0x02};
  constexpr std::array<std::uint8_t, 3> kAccepted{0xaa, 0xef, 0x81};
  return probe.handshake(kHello, 4, kAccepted);
}

// One attempt to recognise `kind` at `address`. The strength of the test differs by kind: some
// compare contents, others accept any answer and lean on the board's vendor having matched a
// catalogue row. When a case is added or its test changes, detect_identified_by must be brought in
// line, as it tells users which sort of evidence was found.
bool detect_probe(I2cBus& bus, ControllerKind kind, std::uint8_t address) {
  using enum ControllerKind;
  DetectProbe probe(bus, address);
  switch (kind) {
    case EneGpu:
      return detect_probe_ene(probe);
    case AuraGpuDirect:
      return detect_probe_aura(probe);
    case MsiGpu:
    case MsiGpuV2:
      // Any byte read from register 0x22 will do. The caller has already settled which of the two
      // kinds applies, from the PCI device id.
      return probe.read_register(0x22).has_value();
    case GigabyteFusionGpu:
      return detect_probe_fusion1(probe, address);
    case GigabyteFusion2Gpu:
      return detect_probe_fusion2(probe);
    case GigabyteFusion2Blackwell:
      return detect_probe_fusion2_blackwell(probe);
    case EvgaGpuV1:
    case EvgaGpuV2:
    case PnyGpu:
    case PnyLovelace:
    case PnyArgbEpicX:
      // An answer with any value is enough for these kinds, so they are unfit as fallbacks on
      // boards of other vendors.
      return probe.read_register(0x00).has_value();
    case EvgaGpuV3:
      return detect_probe_evga_v3(probe);
    case EvgaGp102: {
      const auto value = probe.read_register(0x04);
      return value == 0x91 || value == 0x1f;
    }
    case GalaxV1: {
      const auto value = probe.read_register(0x00);
      return value == 0x27 || value == 0x30;
    }
    case GalaxV2:
      return probe.read_register(0x00) == 0x80;
    case Colorful:
      return detect_probe_colorful(probe);
  }
  return false;
}

// Describes the evidence behind a find and must follow the tests in detect_probe. A new kind lands
// in the default and is announced as a signature match, so one whose probe accepts any answer
// needs its own case here.
IdentifiedBy detect_identified_by(ControllerKind kind) {
  using enum ControllerKind;
  switch (kind) {
    case MsiGpu:
    case MsiGpuV2:
    case EvgaGpuV1:
    case EvgaGpuV2:
    case EvgaGpuV3:
    case PnyGpu:
    case PnyLovelace:
    case PnyArgbEpicX:
      return IdentifiedBy::vendor_presence;
    default:
      return IdentifiedBy::signature;
  }
}

// The bus as the controller factory sees it while detection keeps the real one: a construction
// that fails drops only this view, so the next candidate still has the bus.
class DetectSharedBus final : public I2cBus {
 public:
  // Shares ownership of the slot that holds the bus, not of the bus object directly. A finished
  // controller therefore keeps the bus open through its view after identify_controller has
  // returned, and identify_controller can still move the bus out of the slot when no controller
  // was made.
  explicit DetectSharedBus(std::shared_ptr<I2cBusPtr> bus) : bus_(std::move(bus)) {}

  LedResult<> write(std::uint8_t address, std::span<const std::uint8_t> data) override {
    return (*bus_)->write(address, data);
  }
  LedResult<Bytes> read(std::uint8_t address, std::size_t length) override {
    return (*bus_)->read(address, length);
  }
  LedResult<Bytes> write_read(std::uint8_t address, std::span<const std::uint8_t> data,
                              std::size_t length) override {
    return (*bus_)->write_read(address, data, length);
  }

 private:
  std::shared_ptr<I2cBusPtr> bus_;
};

// The candidate's controller when its probe and construction pass. A stand-in bus that throws is
// as good as a chip that does not answer: one odd device must not end the discovery.
RgbControllerPtr detect_try_candidate(const std::shared_ptr<I2cBusPtr>& bus,
                                      const RgbCandidate& candidate, bool subsystem_device_known) {
  try {
    // Probing comes before construction, so a controller object is only made for a chip that has
    // passed its test at this address.
    if (!detect_probe(**bus, candidate.kind, candidate.address)) return nullptr;
    auto made = make_controller(candidate.kind, std::make_unique<DetectSharedBus>(bus),
                                candidate.address, {.fourth_zone = subsystem_device_known});
    if (!made) return nullptr;
    return std::move(*made);
  } catch (const std::exception&) {
    return nullptr;
  }
}

struct DetectCard {
  std::string pci_bdf;
  std::vector<std::uint32_t> adapters;  // ascending
};

// Groups the adapters by PCI address, so a card with several i2c buses is handled as one. The map
// yields the cards in order of that address, and the sorted, duplicate-free numbers can be
// compared directly with the cached list. A card without adapters does not appear, hence
// `adapters` is never empty.
std::vector<DetectCard> detect_cards(const I2cPaths& paths) {
  std::map<std::string, std::vector<std::uint32_t>> grouped;
  for (auto& adapter : list_i2c_adapters(paths)) {
    grouped[adapter.pci_bdf].push_back(adapter.number);
  }
  std::vector<DetectCard> cards;
  for (auto& [pci_bdf, numbers] : grouped) {
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    cards.push_back({pci_bdf, std::move(numbers)});
  }
  return cards;
}

struct DetectOpenedBus {
  std::uint32_t number = 0;
  I2cBusPtr bus;
};

// Every catalogue address a chip could answer on without being written to first.
std::vector<AnsweringAddress> detect_scan(std::vector<DetectOpenedBus>& buses,
                                          std::span<const RgbCandidate> candidates) {
  std::vector<AnsweringAddress> answering;
  const auto addresses = scan_addresses();
  for (auto& [number, bus] : buses) {
    for (std::uint8_t address : addresses) {
      bool answered = false;
      try {
        // Reading register 0x00 is the only access made here. An error, an empty reply and an
        // exception all count as no answer, and the scan moves on to the next address.
        answered = DetectProbe(*bus, address).read_register(0x00).has_value();
      } catch (const std::exception&) {
      }
      if (!answered) continue;
      // Fallback candidates do not count as expected, because they are tried on every board and
      // say nothing about this one. An answer at 0x67 is expected on an ASUS board but not on a
      // board without a catalogue row.
      const bool expected = std::ranges::any_of(candidates, [&](const RgbCandidate& c) {
        return detect_is_catalogue_match(c) && c.address == address;
      });
      answering.push_back({number, detect_hex2(address), expected});
    }
  }
  return answering;
}

std::string detect_or_unknown(const std::optional<std::string>& text) { return text.value_or("?"); }

// The tag is the key that keeps reports from repeating. It holds the board ids and the outcome but
// no PCI address, so two identical cards with the same outcome share one report. An example is
// "UnsupportedRgbCard(subsys=0x1043:0x889c dev=0x10de:0x2684)|ControllerNoAck".
std::string detect_report_tag(const CardRgbDetection& record) {
  return "UnsupportedRgbCard(subsys=" + detect_or_unknown(record.subsystem_vendor) + ":" +
         detect_or_unknown(record.subsystem_device) +
         " dev=" + detect_or_unknown(record.pci_vendor) + ":" +
         detect_or_unknown(record.pci_device) + ")|" +
         std::string(discovery_code_name(record.discovery_code));
}

nlohmann::ordered_json detect_report_context(const CardRgbDetection& record) {
  const DetectionDiagnostics diagnostics = record.diagnostics.value_or(DetectionDiagnostics{});
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // ordered_json keeps its members in a vector, so this reference may dangle once another key is
  // added to `out`. The list has to be filled before the next key is created, and the same holds
  // for `unopenable` below.
  auto& answering = out["answering_addresses"] = nlohmann::ordered_json::array();
  for (const auto& a : diagnostics.answering_addresses) {
    // Address, bus and an optional star make one short text: "0x67@3*" is an answer at 0x67 on bus
    // 3 where the catalogue expects a controller.
    answering.push_back(a.address + "@" + std::to_string(a.i2c_bus) + (a.expected_here ? "*" : ""));
  }
  out["catalog_candidates"] = diagnostics.catalog_candidates;
  auto& unopenable = out["unopenable_buses"] = nlohmann::ordered_json::array();
  for (const auto& bus : diagnostics.unopenable_buses) {
    unopenable.push_back(std::to_string(bus.i2c_bus) + ": " + bus.error);
  }
  out["i2c_buses"] = diagnostics.i2c_buses;
  out["discovery_code"] = discovery_code_word(record.discovery_code);
  if (record.matched_by) out["matched_by"] = matched_by_word(*record.matched_by);
  if (record.identified_by) out["identified_by"] = identified_by_word(*record.identified_by);
  if (record.controller) {
    out["driver"] = record.controller->id + " / " + record.controller->display_name;
  }
  if (record.subsystem_vendor) out["subsystem_vendor"] = *record.subsystem_vendor;
  if (record.subsystem_device) out["subsystem_device"] = *record.subsystem_device;
  if (record.pci_vendor) out["pci_vendor"] = *record.pci_vendor;
  if (record.pci_device) out["pci_device"] = *record.pci_device;
  return out;
}

// A controller that works although no catalogue row led to it. It is logged and reported despite
// being a success, since the board's ids are what a new row needs.
bool detect_is_fallback_find(const CardRgbDetection& record) {
  return record.discovery_code == DiscoveryCode::controllable &&
         record.matched_by == MatchedBy::pci_slot_fallback;
}

// Ordinary finds stay silent. Fallback finds and cards whose adapters cannot be opened are
// warnings, as someone can act on them; the remaining outcomes are logged at debug level, because
// a card without RGB lighting ends up there too.
void detect_log(const CardRgbDetection& record) {
  if (record.discovery_code == DiscoveryCode::controllable && !detect_is_fallback_find(record)) {
    return;
  }
  log::Fields fields{{"pci_bdf", record.pci_bdf}, {"led_debug", detection_debug_json(record)}};
  if (detect_is_fallback_find(record)) {
    fields.push_back({"vendor", record.controller ? record.controller->id : ""});
    fields.push_back({"chip", record.controller ? record.controller->display_name : ""});
    log::warn("led",
              "led: RGB controller found on this card's PCI slot but no catalog row names this "
              "board — locate works; please report these ids so a row can be added",
              std::move(fields));
  } else if (record.discovery_code == DiscoveryCode::device_node_unavailable) {
    fields.push_back({"detail", record.message});
    log::warn("led", "led: this card's i2c adapters cannot be opened", std::move(fields));
  } else {
    fields.push_back({"code", discovery_code_name(record.discovery_code)});
    fields.push_back({"detail", record.message});
    log::debug("led", "led: no controllable RGB controller on this card", std::move(fields));
  }
}

// The report's message, or nothing when the card is not worth reporting.
std::optional<std::string_view> detect_report_message(const CardRgbDetection& record) {
  if (detect_is_fallback_find(record)) {
    return "RGB locate works on this card, but no catalog row names this board";
  }
  if (record.discovery_code != DiscoveryCode::board_not_catalogued &&
      record.discovery_code != DiscoveryCode::controller_no_ack) {
    return std::nullopt;
  }
  if (!record.diagnostics) return std::nullopt;
  const auto& diagnostics = *record.diagnostics;
  // The debug list holds catalogue candidates only, so an empty one means that no usable row
  // covers this board.
  const bool catalogued = !diagnostics.catalog_candidates.empty();
  // On a catalogued board only an answer at one of its own addresses counts; for an ASUS board a
  // lone answer at 0x68 is not reported. Without a row there is no expected address, so any answer
  // will do. No answer at all yields no report in either case.
  const bool answered_where_expected = std::ranges::any_of(
      diagnostics.answering_addresses,
      [&](const AnsweringAddress& a) { return !catalogued || a.expected_here; });
  if (!answered_where_expected) return std::nullopt;
  return "a device answered at a catalogued RGB address but no driver could identify it";
}

void detect_report(DetectionCache& cache, const CardRgbDetection& record,
                   const RgbDiagnosticReporter& report) {
  const auto message = detect_report_message(record);
  if (!message) return;
  const std::string tag = detect_report_tag(record);
  {
    std::lock_guard lock(cache.reported_mutex);
    // The tag is claimed before the report is sent, so a second thread with the same card type
    // stops here. The lock is released before `report` runs, which keeps a slow reporter from
    // blocking others.
    if (!cache.reported_tags.insert(tag).second) return;
  }
  if (!report(tag, *message, detect_report_context(record))) {
    std::lock_guard lock(cache.reported_mutex);
    // A report that was not accepted gives its tag back, so the next detection can try again.
    cache.reported_tags.erase(tag);
  }
}

}  // namespace

// The i2c bus list is always present, even when the record has no diagnostics; the other lists and
// ids appear only when they have content. Each list is filled before the next key is added,
// because adding a key may move the members of an ordered_json.
nlohmann::ordered_json detection_debug_json(const CardRgbDetection& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (record.pci_vendor) out["pciVendor"] = *record.pci_vendor;
  if (record.pci_device) out["pciDevice"] = *record.pci_device;
  if (record.subsystem_vendor) out["subsystemVendor"] = *record.subsystem_vendor;
  if (record.subsystem_device) out["subsystemDevice"] = *record.subsystem_device;
  const DetectionDiagnostics diagnostics = record.diagnostics.value_or(DetectionDiagnostics{});
  out["i2cBuses"] = diagnostics.i2c_buses;
  if (!diagnostics.unopenable_buses.empty()) {
    auto& list = out["unopenableBuses"] = nlohmann::ordered_json::array();
    for (const auto& bus : diagnostics.unopenable_buses) {
      list.push_back({{"i2cBus", bus.i2c_bus}, {"error", bus.error}});
    }
  }
  if (!diagnostics.answering_addresses.empty()) {
    auto& list = out["answeringAddresses"] = nlohmann::ordered_json::array();
    for (const auto& a : diagnostics.answering_addresses) {
      list.push_back(
          {{"i2cBus", a.i2c_bus}, {"address", a.address}, {"expectedHere", a.expected_here}});
    }
  }
  if (!diagnostics.catalog_candidates.empty()) {
    out["catalogCandidates"] = diagnostics.catalog_candidates;
  }
  return out;
}

std::string_view matched_by_word(MatchedBy value) {
  switch (value) {
    case MatchedBy::exact_board:
      return "exact_board";
    case MatchedBy::vendor_catalog:
      return "vendor_catalog";
    case MatchedBy::pci_slot_fallback:
      return "pci_slot_fallback";
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so compilers
  // that warn about unhandled enumerators will point here when one is added.
  return "exact_board";
}

std::string_view identified_by_word(IdentifiedBy value) {
  switch (value) {
    case IdentifiedBy::signature:
      return "signature";
    case IdentifiedBy::vendor_presence:
      return "vendor_presence";
  }
  return "signature";
}

// The snake_case spelling goes into the report context. discovery_code_name gives the CamelCase
// spelling for the report tag and the log, so a new code needs an entry in both.
std::string_view discovery_code_word(DiscoveryCode code) {
  switch (code) {
    case DiscoveryCode::controllable:
      return "controllable";
    case DiscoveryCode::no_pci_bus_id:
      return "no_pci_bus_id";
    case DiscoveryCode::no_i2c_adapter:
      return "no_i2c_adapter";
    case DiscoveryCode::device_node_unavailable:
      return "device_node_unavailable";
    case DiscoveryCode::board_not_catalogued:
      return "board_not_catalogued";
    case DiscoveryCode::controller_no_ack:
      return "controller_no_ack";
  }
  return "controllable";
}

std::string_view discovery_code_name(DiscoveryCode code) {
  switch (code) {
    case DiscoveryCode::controllable:
      return "Controllable";
    case DiscoveryCode::no_pci_bus_id:
      return "NoPciBusId";
    case DiscoveryCode::no_i2c_adapter:
      return "NoI2cAdapter";
    case DiscoveryCode::device_node_unavailable:
      return "DeviceNodeUnavailable";
    case DiscoveryCode::board_not_catalogued:
      return "BoardNotCatalogued";
    case DiscoveryCode::controller_no_ack:
      return "ControllerNoAck";
  }
  return "Controllable";
}

std::span<const BoardCatalogRow> board_catalog() { return kDetectCatalog; }

// Lists what to try on a board, best evidence first: matching rows in table order, then
// self-identifying chips not yet listed. ASUS board 0x889c gives EneGpu at 0x67 from its own row
// and again from the general row, AuraGpuDirect at 0x29 and 0x2a, then the fallbacks GalaxV2 at
// 0x51 and GalaxV1 at 0x23. A board whose vendor has no row gets fallbacks only.
std::vector<RgbCandidate> catalog_candidates(const PciIdentity& identity) {
  std::vector<RgbCandidate> candidates;
  for (const auto& row : kDetectCatalog) {
    if (!detect_row_matches(row, identity)) continue;
    const bool exact = row.subsystem_device != 0;
    // A vendor-wide row of a kind that writes before it knows the chip yields no candidate.
    // Gigabyte board 0x4044 is tried at 0x63 through its own row, but the general Gigabyte rows at
    // 0x75 and 0x50 are passed over.
    if (!exact && detect_exact_board_only(row.kind)) continue;
    RgbCandidate candidate;
    candidate.validated_hw = exact && row.validated ? 1 : 0;
    candidate.matched_by = exact ? MatchedBy::exact_board : MatchedBy::vendor_catalog;
    const bool msi = row.kind == ControllerKind::MsiGpu || row.kind == ControllerKind::MsiGpuV2;
    // The table holds one MSI row for both generations, so the kind is settled here from the GPU's
    // device id.
    candidate.kind = msi ? detect_msi_generation(identity) : row.kind;
    candidate.address = row.address;
    candidates.push_back(candidate);
  }
  std::vector<RgbCandidate> fallbacks;
  for (const auto& row : kDetectCatalog) {
    if (!detect_self_identifying(row.kind)) continue;
    auto same = [&](const RgbCandidate& c) {
      return c.kind == row.kind && c.address == row.address;
    };
    // Several rows share a kind and address, so each pair is taken once. Pairs already listed by
    // the catalogue are left out too, which avoids probing them again with the weaker fallback
    // label.
    if (std::ranges::any_of(fallbacks, same) || std::ranges::any_of(candidates, same)) continue;
    fallbacks.push_back({0, MatchedBy::pci_slot_fallback, row.kind, row.address});
  }
  candidates.insert(candidates.end(), fallbacks.begin(), fallbacks.end());
  return candidates;
}

std::string candidate_label(const RgbCandidate& candidate) {
  return std::string(controller_kind_name(candidate.kind)) + "@" + detect_hex2(candidate.address);
}

// Rows repeat addresses, and 0x67 alone appears many times. Sorting first is required, since
// std::unique removes only neighbouring duplicates.
std::vector<std::uint8_t> scan_addresses() {
  std::vector<std::uint8_t> addresses;
  for (const auto& row : kDetectCatalog) {
    if (!detect_exact_board_only(row.kind)) addresses.push_back(row.address);
  }
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  return addresses;
}

// Takes ownership of the bus and returns one of two things: the identified controller, which now
// holds the bus, or the bus itself for further use. A null bus comes straight back as a null bus.
// Candidates are tried in the order given and the first success ends the search.
std::variant<IdentifiedController, I2cBusPtr> identify_controller(
    I2cBusPtr bus, bool subsystem_device_known, std::span<const RgbCandidate> candidates) {
  if (!bus) return bus;
  auto shared = std::make_shared<I2cBusPtr>(std::move(bus));
  for (const auto& candidate : candidates) {
    RgbControllerPtr controller = detect_try_candidate(shared, candidate, subsystem_device_known);
    if (!controller) continue;
    return IdentifiedController{std::move(controller), candidate.matched_by,
                                detect_identified_by(candidate.kind), candidate.validated_hw};
  }
  // Moving the bus out empties the shared slot. This is sound only because no controller, and so
  // no view of the slot, is left from the failed candidates.
  return std::move(*shared);
}

LedResult<I2cBusPtr> LedHardware::open_adapter(std::uint32_t number) const {
  // A supplied `open` function replaces device access entirely; `paths` is used for opening only
  // when there is none.
  if (open) return open(number);
  return open_i2c_device(number, paths);
}

// Produces one record per card that has i2c adapters, and lists in `controllable` those where a
// controller was found. The caller must hold the lock that guards `cache`, since entries are read
// and replaced without locking here.
LedDiscoverySnapshot detect_rgb_controller(std::map<std::string, DetectionCacheEntry>& cache,
                                           const LedHardware& hardware) {
  LedDiscoverySnapshot result;
  for (const auto& card : detect_cards(hardware.paths)) {
    const PciIdentity identity = adapter_pci_identity(card.pci_bdf, hardware.paths);
    const auto candidates = catalog_candidates(identity);

    CardRgbDetection record;
    record.pci_bdf = card.pci_bdf;
    record.pci_vendor = detect_hex4(identity.vendor);
    record.pci_device = detect_hex4(identity.device);
    record.subsystem_vendor = detect_hex4(identity.subsystem_vendor);
    record.subsystem_device = detect_hex4(identity.subsystem_device);

    DetectionDiagnostics diagnostics;
    diagnostics.i2c_buses = card.adapters;
    for (const auto& candidate : candidates) {
      if (detect_is_catalogue_match(candidate)) {
        diagnostics.catalog_candidates.push_back(candidate_label(candidate));
      }
    }

    // Buses that opened but showed no controller stay open here, so the address scan can use them
    // without opening them again.
    std::vector<DetectOpenedBus> set_aside;
    std::optional<IdentifiedController> found;
    std::uint32_t found_on = 0;
    for (std::uint32_t number : card.adapters) {
      LedResult<I2cBusPtr> opened = hardware.open_adapter(number);
      if (!opened) {
        // One adapter that fails to open does not decide the card's outcome. It is noted, and the
        // remaining adapters are still tried.
        diagnostics.unopenable_buses.push_back({number, opened.error().display()});
        continue;
      }
      auto outcome = identify_controller(std::move(*opened), identity.subsystem_device.has_value(),
                                         candidates);
      if (auto* identified = std::get_if<IdentifiedController>(&outcome)) {
        found = std::move(*identified);
        found_on = number;
        // Adapters are tried in ascending order and the first find ends the search, so a record
        // names at most one controller.
        break;
      }
      set_aside.push_back({number, std::move(std::get<I2cBusPtr>(outcome))});
    }

    if (found) {
      const RgbController& controller = *found->controller;
      record.discovery_code = DiscoveryCode::controllable;
      record.message = "controllable RGB controller detected";
      // Everything needed from the controller is copied into the record now, as the object is
      // destroyed a few lines further down.
      record.controller = DetectedController{
          std::string(controller.id()), std::string(controller.display_name()),
          controller.zone_count(),      std::string(controller.restore_capability()),
          controller.modes(),           found_on};
      record.matched_by = found->matched_by;
      record.identified_by = found->identified_by;
      record.validated_hw = found->validated_hw;
      // Detection keeps no controller: this destroys it together with its hold on the bus, and the
      // next line closes the other buses. `controller` refers to a destroyed object from here on,
      // so the code below reads `record` instead.
      found.reset();
      set_aside.clear();
      // An ordinary find carries no diagnostics. A fallback find keeps them for its report, with
      // no answering addresses, because the scan runs only when nothing was found.
      if (record.matched_by == MatchedBy::pci_slot_fallback) {
        record.diagnostics = std::move(diagnostics);
      }
      result.controllable.push_back({card.pci_bdf});
      result.records.push_back(std::move(record));
      continue;
    }

    // With no controller found and no bus set aside, every adapter of the card failed to open.
    if (set_aside.empty()) {
      record.discovery_code = DiscoveryCode::device_node_unavailable;
      record.message = "GPU i2c adapters exist but their device nodes are unavailable";
    } else {
      const bool catalogued = std::ranges::any_of(candidates, detect_is_catalogue_match);
      record.discovery_code =
          catalogued ? DiscoveryCode::controller_no_ack : DiscoveryCode::board_not_catalogued;
      record.message = catalogued ? "no RGB controller answered on any i2c adapter of this card"
                                  : "this board has no RGB catalog row, and no self-identifying "
                                    "controller answered on its i2c adapters";
      auto cached = cache.find(card.pci_bdf);
      // The scan is skipped when ids, outcome and adapter list all equal those of the last miss.
      // Only the scan is saved: the candidates above were probed again, so a controller that
      // starts to answer is still found.
      const bool unchanged = cached != cache.end() && cached->second.identity == identity &&
                             cached->second.code == record.discovery_code &&
                             cached->second.i2c_buses == card.adapters;
      diagnostics.answering_addresses =
          unchanged ? cached->second.answering : detect_scan(set_aside, candidates);
      // The buses are closed only now because the scan reads through them.
      set_aside.clear();
      cache[card.pci_bdf] = DetectionCacheEntry{card.adapters, identity, record.discovery_code,
                                                diagnostics.answering_addresses};
    }
    record.diagnostics = std::move(diagnostics);
    result.records.push_back(std::move(record));
  }
  return result;
}

// The returned flag says whether the diagnostic was accepted, and detect_report uses it to keep or
// release the tag.
RgbDiagnosticReporter ring_reporter() {
  return [](std::string_view tag, std::string_view message, nlohmann::ordered_json context) {
    return core::record_worker_diagnostic(core::DiagnosticCategory::kHardwareRgb, tag, message, {},
                                          std::move(context));
  };
}

// The cache lock is held for the whole detection, so two callers never probe the same buses at
// once through one cache. Logging and reporting work on the finished snapshot after the lock is
// gone; the set of reported tags has its own mutex and survives the clearing of the entries.
LedDiscoverySnapshot probe_card_rgb(DetectionCache& cache, const LedHardware& hardware,
                                    const RgbDiagnosticReporter& report) {
  LedDiscoverySnapshot snapshot;
  {
    std::lock_guard lock(cache.mutex);
    // A detection that ended by an exception left `running` set and its entries half-updated.
    if (cache.running) cache.entries.clear();
    cache.running = true;
    snapshot = detect_rgb_controller(cache.entries, hardware);
    // Reached only when detection returned normally. After an exception the lock is released but
    // the flag stays set, which makes the next call start with an empty cache.
    cache.running = false;
  }
  for (const auto& record : snapshot.records) {
    detect_log(record);
    detect_report(cache, record, report);
  }
  return snapshot;
}

}  // namespace velmora::led

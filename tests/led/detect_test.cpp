/*
 * Checks how RGB controllers on graphics cards are found: which candidates a board's PCI ids
 * yield, how a candidate is confirmed over i2c, and what a discovery returns, logs, reports and
 * remembers. The lower-level tests call catalog_candidates and identify_controller directly on one
 * simulated bus. The card-level tests build a DetectRig, which pairs a temporary sysfs tree with
 * simulated adapters, attach chips to those adapters, and then call discover(). The rig keeps its
 * detection cache and recorded reports between discover() calls, so tests about repeated
 * discoveries must reuse one rig and the others start with a fresh one. The simulated buses log
 * their transfers, which lets tests assert what was sent as well as what was concluded.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "modules/led/detect.hpp"
#include "modules/led/i2c.hpp"
#include "modules/led/rgb.hpp"
#include "support/fake_sysfs.hpp"
#include "support/i2c_sim.hpp"
#include "util/log.hpp"

namespace velmora::led {
namespace {

namespace sim = velmora::testing::i2c;
using testing::FakeSysfs;
using testing::PciFiles;

// These ids mostly serve as subsystem vendors, which name the board maker, while NVIDIA and AMD
// also serve as the GPU's own PCI vendor. NVIDIA appears in both places at once in the Galax case
// of the candidate table.
constexpr std::uint16_t kDetectNvidia = 0x10de;
constexpr std::uint16_t kDetectAmd = 0x1002;
constexpr std::uint16_t kDetectAsus = 0x1043;
constexpr std::uint16_t kDetectMsi = 0x1462;
constexpr std::uint16_t kDetectGigabyte = 0x1458;
constexpr std::uint16_t kDetectEvga = 0x3842;
constexpr std::uint16_t kDetectPny = 0x196e;
constexpr std::uint16_t kDetectColorful = 0x7377;
// A board maker no catalogue row names.
constexpr std::uint16_t kDetectUnknown = 0x1b4c;

// The addresses ascend so that a test with several cards can also check the order of the records.
constexpr const char* kDetectCard1 = "0000:01:00.0";
constexpr const char* kDetectCard2 = "0000:02:00.0";
constexpr const char* kDetectCard3 = "0000:03:00.0";
constexpr const char* kDetectCard4 = "0000:04:00.0";

// Compared whole against the logged message, so any rewording in the detector, including the
// non-ASCII dash, has to be made here too.
const char* const kDetectFallbackFind =
    "led: RGB controller found on this card's PCI slot but no catalog row names this board — "
    "locate works; please report these ids so a row can be added";
const char* const kDetectNoController = "led: no controllable RGB controller on this card";
const char* const kDetectCannotOpen = "led: this card's i2c adapters cannot be opened";

// The subsystem ids come first because they are what tests vary, whereas PciFiles::ids takes the
// GPU's own vendor and device first. Swapping the pairs would still compile, since all four are
// 16-bit integers.
PciFiles detect_ids(std::uint16_t subsystem_vendor, std::uint16_t subsystem_device,
                    std::uint16_t vendor = kDetectNvidia, std::uint16_t device = 0x2684) {
  return PciFiles::ids(vendor, device, subsystem_vendor, subsystem_device);
}

// Joins label and match reason into one string, for example "EneGpu@0x67 exact_board", so that a
// whole candidate list can be compared, order included, as a vector of strings.
std::string detect_describe(const RgbCandidate& candidate) {
  return candidate_label(candidate) + " " + std::string(matched_by_word(candidate.matched_by));
}

// Only register 0 is given a value. That is the register the two Galax probes read, so 0x80 makes
// a chip GalaxV2 accepts, while other values make one that answers without being recognised.
std::shared_ptr<sim::RegisterDevice> detect_registers(std::uint8_t reg0) {
  return std::make_shared<sim::RegisterDevice>(std::map<std::uint8_t, std::uint8_t>{{0, reg0}});
}

// The Galax/KFA2 second-generation chip as detection sees it.
std::shared_ptr<sim::RegisterDevice> detect_galax_v2() { return detect_registers(0x80); }

// The zone count is a parameter so that a test can pick a value other than the default and prove
// that the controller read it from the chip.
std::shared_ptr<sim::EneDevice> detect_ene(std::uint8_t zones = 4) {
  std::array<std::uint8_t, 64> config{};
  config[3] = zones;  // where this chip name keeps its zone count
  return std::make_shared<sim::EneDevice>("AUMA0-E6K5-0107", config);
}

// Holds one call to the reporter. The tag and message arrive as string views, so they are stored
// as owned strings that stay valid after the callback returns.
struct DetectReport {
  std::string tag;
  std::string message;
  nlohmann::ordered_json context;
};

// Cards in a temporary sysfs tree, their adapters simulated. An adapter without a simulated bus
// has no device node: opening it fails as the device file would.
class DetectRig {
 public:
  // Adapters in `numbers` get a bus, those in `missing` a sysfs entry only.
  void add_card(const std::string& pci_bdf, const PciFiles& files,
                const std::vector<std::uint32_t>& numbers,
                const std::vector<std::uint32_t>& missing = {}) {
    // The adapters are placed below the card's own PCI directory, which is what ties an adapter
    // number to that card.
    const std::string dir = "pci0000:00/" + pci_bdf;
    sysfs.add_pci_function(dir, files);
    for (std::uint32_t n : numbers) {
      sysfs.add_i2c_adapter(dir + "/i2c-" + std::to_string(n));
      // Adapter numbers are shared by all cards in the rig. Reusing a number for a second card
      // would replace the first card's bus in this map.
      adapters[n] = std::make_shared<sim::SimBus>();
    }
    for (std::uint32_t n : missing) sysfs.add_i2c_adapter(dir + "/i2c-" + std::to_string(n));
  }

  // Throws std::out_of_range for an adapter listed only as missing, since that one has no bus.
  sim::SimBus& adapter(std::uint32_t n) { return *adapters.at(n); }
  std::vector<std::string> transcript(std::uint32_t n) {
    return sim::describe(adapter(n).transcript());
  }

  LedHardware hardware() {
    // The opener captures this rig by pointer, so the returned value must not be used after the
    // rig is gone.
    return LedHardware{.paths = sysfs.paths(), .open = [this](std::uint32_t n) { return open(n); }};
  }

  // Spells out the full displayed error, including the "i2c error: " prefix that display() adds.
  // The same text is expected from the simulated opener and from opening a real device path, so
  // the two must stay in step.
  std::string missing_node_error(std::uint32_t n) const {
    return "i2c error: open " + sysfs.paths().device_prefix + std::to_string(n) +
           ": No such file or directory";
  }

  // probe_card_rgb with a reporter that records and answers from `accept` (true once it runs
  // out).
  LedDiscoverySnapshot discover() {
    // The rig's cache is passed in each time, so a second call sees what the first one stored.
    // Setting up a new rig is the way to start from nothing.
    return probe_card_rgb(
        cache, hardware(),
        [this](std::string_view tag, std::string_view message, nlohmann::ordered_json context) {
          // The report is recorded before the answer is chosen, so refused reports count in the
          // tests as well.
          reports.push_back({std::string(tag), std::string(message), std::move(context)});
          // Answers are used up from the front. With accept = {false, true} the first report is
          // refused, the second taken, and later ones are taken because the list is then empty.
          const bool taken = accept.empty() || accept.front();
          if (!accept.empty()) accept.erase(accept.begin());
          return taken;
        });
  }

  FakeSysfs sysfs;
  std::map<std::uint32_t, std::shared_ptr<sim::SimBus>> adapters;
  // How an opened adapter is handed out; tests put misbehaving buses here.
  std::function<I2cBusPtr(std::shared_ptr<sim::SimBus>)> wrap = sim::make_bus;
  // Public so that tests can pass its entries to detect_rgb_controller or set its running flag by
  // hand.
  DetectionCache cache;
  std::vector<DetectReport> reports;
  std::vector<bool> accept;

 private:
  // Looks the number up in the map and fails with ENOENT when there is no simulated bus. Otherwise
  // wrap turns the shared bus into the owned pointer that detection expects, while the map keeps
  // its own reference so the test can still read the transcript afterwards.
  LedResult<I2cBusPtr> open(std::uint32_t n) {
    auto it = adapters.find(n);
    if (it == adapters.end()) {
      return std::unexpected(LedError::i2c("open " + sysfs.paths().device_prefix +
                                           std::to_string(n) + ": " + std::strerror(ENOENT)));
    }
    return wrap(it->second);
  }
};

// Returns a reference into the snapshot, so the snapshot must be a named object that outlives it.
// A missing card throws, which fails the test with the card's address instead of reading a wrong
// record.
const CardRgbDetection& detect_record(const LedDiscoverySnapshot& snapshot,
                                      std::string_view pci_bdf) {
  for (const auto& record : snapshot.records) {
    if (record.pci_bdf == pci_bdf) return record;
  }
  throw std::runtime_error("no record for " + std::string(pci_bdf));
}

// Readable forms for expectations: "7 0x49", with " expected" when a row points there.
std::vector<std::string> detect_answering(const CardRgbDetection& record) {
  std::vector<std::string> out;
  // No diagnostics and no answering address both give an empty list. A test that needs to tell
  // them apart has to check the diagnostics field itself.
  if (!record.diagnostics) return out;
  for (const auto& a : record.diagnostics->answering_addresses) {
    out.push_back(std::to_string(a.i2c_bus) + " " + a.address +
                  (a.expected_here ? " expected" : ""));
  }
  return out;
}

std::vector<std::string> detect_unopenable(const CardRgbDetection& record) {
  std::vector<std::string> out;
  if (!record.diagnostics) return out;
  for (const auto& bus : record.diagnostics->unopenable_buses) {
    out.push_back(std::to_string(bus.i2c_bus) + ": " + bus.error);
  }
  return out;
}

std::vector<std::string> detect_controllable(const LedDiscoverySnapshot& snapshot) {
  std::vector<std::string> out;
  for (const auto& card : snapshot.controllable) out.push_back(card.pci_bdf);
  return out;
}

// Comparing the word instead of the enum makes a failed expectation print readable text.
std::string_view detect_code(const CardRgbDetection& record) {
  return discovery_code_word(record.discovery_code);
}

// The events about one card.
std::vector<log::Event> detect_card_events(const log::CaptureLogs& logs, std::string_view pci_bdf) {
  std::vector<log::Event> out;
  for (auto& event : logs.events()) {
    // field() gives a null pointer when an event lacks the field, so the pointer is tested before
    // it is read. Events without a card address are thereby left out.
    const auto* field = event.field("pci_bdf");
    if (event.target == "led" && field && *field == std::string(pci_bdf))
      out.push_back(std::move(event));
  }
  return out;
}

// Pins the exact order of candidates, because the first one confirmed wins and its match reason
// ends up in the result.
TEST(DetectCandidates, EachBoardGetsItsRowsThenTheSelfIdentifyingFallbacks) {
  const std::vector<std::string> fallbacks = {
      "EneGpu@0x67 pci_slot_fallback", "AuraGpuDirect@0x29 pci_slot_fallback",
      "AuraGpuDirect@0x2a pci_slot_fallback", "GalaxV2@0x51 pci_slot_fallback",
      "GalaxV1@0x23 pci_slot_fallback"};
  // Takes the rows by value and appends the five fallbacks, so a case lists only what is
  // particular to its board.
  auto then_fallbacks = [&](std::vector<std::string> rows) {
    rows.insert(rows.end(), fallbacks.begin(), fallbacks.end());
    return rows;
  };
  struct Case {
    const char* what;
    // The order here is subsystem vendor, subsystem device, PCI vendor, PCI device, the reverse
    // pairing of PciFiles::ids. An empty optional stands for an id that could not be read.
    PciIdentity identity;
    std::vector<std::string> expected;
  };
  // A fallback is dropped when a row already covers the same kind and address: the ASUS rows cover
  // 0x67, 0x29 and 0x2a, so only the two Galax fallbacks remain. Two rows for one address are both
  // kept if their match reasons differ, as with EneGpu@0x67. For MSI the GPU decides the protocol:
  // device 0x2684 or an unreadable id on NVIDIA gives MsiGpuV2, while 0x2204 or an AMD GPU gives
  // MsiGpu.
  const Case cases[] = {
      {"ASUS board with its own row",
       {kDetectAsus, 0x889c, kDetectNvidia, 0x2684},
       {"EneGpu@0x67 exact_board", "EneGpu@0x67 vendor_catalog",
        "AuraGpuDirect@0x29 vendor_catalog", "AuraGpuDirect@0x2a vendor_catalog",
        "GalaxV2@0x51 pci_slot_fallback", "GalaxV1@0x23 pci_slot_fallback"}},
      {"Gigabyte board with its own row",
       {kDetectGigabyte, 0x4044, kDetectNvidia, 0x2204},
       then_fallbacks({"GigabyteFusion2Gpu@0x63 exact_board"})},
      {"other Gigabyte board: the vendor rows write before they know",
       {kDetectGigabyte, 0x4050, kDetectNvidia, 0x2204},
       fallbacks},
      {"MSI on a new NVIDIA GPU",
       {kDetectMsi, 0x5110, kDetectNvidia, 0x2684},
       then_fallbacks({"MsiGpuV2@0x68 vendor_catalog"})},
      {"MSI on an older NVIDIA GPU",
       {kDetectMsi, 0x3790, kDetectNvidia, 0x2204},
       then_fallbacks({"MsiGpu@0x68 vendor_catalog"})},
      {"MSI with the device id unreadable",
       {kDetectMsi, 0x5110, kDetectNvidia, std::nullopt},
       then_fallbacks({"MsiGpuV2@0x68 vendor_catalog"})},
      {"MSI on an AMD GPU",
       {kDetectMsi, 0x5110, kDetectAmd, 0x744c},
       then_fallbacks({"MsiGpu@0x68 vendor_catalog"})},
      {"EVGA: only the rows that do not write first",
       {kDetectEvga, 0x3897, kDetectNvidia, 0x2204},
       then_fallbacks({"EvgaGpuV3@0x2d vendor_catalog"})},
      {"PNY",
       {kDetectPny, 0x1234, kDetectNvidia, 0x2684},
       then_fallbacks({"PnyLovelace@0x60 vendor_catalog", "PnyGpu@0x49 vendor_catalog"})},
      {"Colorful without an exact row",
       {kDetectColorful, 0x1501, kDetectNvidia, 0x2684},
       fallbacks},
      {"Galax: its rows stand in for the same fallbacks",
       {kDetectNvidia, 0x205e, kDetectNvidia, 0x2b85},
       {"GalaxV2@0x51 vendor_catalog", "GalaxV1@0x23 vendor_catalog",
        "EneGpu@0x67 pci_slot_fallback", "AuraGpuDirect@0x29 pci_slot_fallback",
        "AuraGpuDirect@0x2a pci_slot_fallback"}},
      {"unknown board maker", {kDetectUnknown, 0x1234, kDetectNvidia, 0x2684}, fallbacks},
      {"subsystem vendor unreadable", {std::nullopt, 0x889c, kDetectNvidia, 0x2684}, fallbacks},
      {"nothing readable", {}, fallbacks},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& candidate : catalog_candidates(c.identity)) {
      got.push_back(detect_describe(candidate));
      EXPECT_EQ(candidate.validated_hw, 0) << c.what;
    }
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(DetectCandidates, TheScanSkipsTheAddressesOfProtocolsThatWriteFirst) {
  // The list is ascending and holds an address once even when several protocols share it, as they
  // do 0x49. Addresses such as 0x47, 0x48, 0x61, 0x63 and 0x75, used by the Gigabyte and Colorful
  // protocols tested below, must stay out of it.
  EXPECT_EQ(scan_addresses(),
            (std::vector<std::uint8_t>{0x23, 0x29, 0x2a, 0x2d, 0x49, 0x51, 0x60, 0x67, 0x68}));
}

TEST(DetectIdentify, AnEneChipIsConfirmedBySignatureThenBuiltOnTheSameBus) {
  auto adapter = std::make_shared<sim::SimBus>();
  // Five zones differ from the helper's default of four, so the zone count checked below can only
  // be right if it came from this chip.
  auto chip = detect_ene(5);
  adapter->attach(0x67, chip);
  // This board's first candidate is EneGpu at 0x67, so the transcript begins with that chip's
  // signature reads and not with a probe of another address.
  const auto candidates = catalog_candidates({kDetectAsus, 0x889c, kDetectNvidia, 0x2684});

  auto outcome = identify_controller(sim::make_bus(adapter), true, candidates);
  auto* found = std::get_if<IdentifiedController>(&outcome);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->matched_by, MatchedBy::exact_board);
  EXPECT_EQ(found->identified_by, IdentifiedBy::signature);
  EXPECT_EQ(found->controller->id(), "asus-ene");
  EXPECT_EQ(found->controller->zone_count(), 5u);

  const auto transcript = sim::describe(adapter->transcript());
  std::vector<std::string> probe;
  for (int i = 0; i < 16; ++i) {
    char line[16];
    // Builds the expected reads of sixteen consecutive registers, from "67 w a0 r 1" for i = 0 to
    // "67 w af r 1" for i = 15.
    std::snprintf(line, sizeof line, "67 w %02x r 1", 0xa0 + i);
    probe.push_back(line);
  }
  // Must be fatal: the lines below take the first sixteen entries and then index entry 16, which
  // would run past the end of a shorter transcript.
  ASSERT_GT(transcript.size(), probe.size());
  EXPECT_EQ(std::vector<std::string>(transcript.begin(), transcript.begin() + 16), probe);
  // Construction reads the chip's name first.
  EXPECT_EQ(transcript[16], "67 w 00 10 00");

  // The controller drives the chip through the bus detection handed it.
  adapter->clear_transcript();
  ASSERT_TRUE(found->controller->set_static_color({1, 2, 3}));
  EXPECT_FALSE(adapter->transcript().empty());
}

TEST(DetectIdentify, AFailedEneConstructionLeavesTheBusToTheNextCandidate) {
  auto adapter = std::make_shared<sim::SimBus>();
  adapter->attach(0x67, detect_ene());
  // The first read of the chip's name, right after the sixteen signature reads.
  adapter->fail_transfer(16);
  const auto candidates = catalog_candidates({kDetectAsus, 0x889c, kDetectNvidia, 0x2684});

  auto outcome = identify_controller(sim::make_bus(adapter), true, candidates);
  auto* found = std::get_if<IdentifiedController>(&outcome);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->controller->id(), "asus-ene");
  // The board has two rows for EneGpu at 0x67. The exact row passes the signature but fails in
  // construction, and since the fault hits a single transfer, the vendor row then succeeds on the
  // same bus. If the failed attempt had kept the bus, there would be nothing left to try the
  // second row with.
  EXPECT_EQ(found->matched_by, MatchedBy::vendor_catalog);
}

TEST(DetectIdentify, WhenNothingIsConfirmedTheCallerGetsAWorkingBusBack) {
  auto adapter = std::make_shared<sim::SimBus>();
  adapter->attach(0x67, detect_ene());
  adapter->fail_transfer(16);
  // With a single candidate there is no second row to recover with, so the failed construction has
  // to end in the bus being handed back.
  const RgbCandidate only_ene[] = {{0, MatchedBy::exact_board, ControllerKind::EneGpu, 0x67}};

  auto outcome = identify_controller(sim::make_bus(adapter), true, only_ene);
  auto* bus = std::get_if<I2cBusPtr>(&outcome);
  ASSERT_NE(bus, nullptr);
  // The first check shows that the outcome holds a bus and the second that the pointer was not
  // left empty by a move into the failed controller.
  ASSERT_NE(*bus, nullptr);
  // Attached only now, so the read below proves that the returned bus still reaches the adapter.
  adapter->attach(0x51, detect_galax_v2());
  EXPECT_EQ((*bus)->write_read(0x51, Bytes{0x00}, 1), Bytes{0x80});
}

// Queues the replies in the order they will be read. With an empty list the device still exists on
// the bus but has no prepared answer, which is enough for GigabyteFusionGpu at 0x48 and not enough
// for GigabyteFusion2Gpu at 0x63.
std::shared_ptr<sim::ScriptedDevice> detect_replying(std::vector<Bytes> replies) {
  auto chip = std::make_shared<sim::ScriptedDevice>();
  for (auto& reply : replies) chip->push_reply(std::move(reply));
  return chip;
}

TEST(DetectIdentify, EachProtocolAcceptsItsOwnAnswerAndNothingElse) {
  using K = ControllerKind;
  struct Case {
    K kind;
    std::uint8_t address;
    std::shared_ptr<sim::Device> chip;  // none: nothing at the address
    // Empty means that the protocol must reject the chip.
    std::optional<IdentifiedBy> identified;
  };
  const auto sig = IdentifiedBy::signature;
  const auto presence = IdentifiedBy::vendor_presence;
  // Accepting and rejecting cases sit side by side to fix the limits. GigabyteFusionGpu at 0x47
  // takes 0xab followed by 0x14 but not by 0x13, EvgaGp102 takes 0x91 or 0x1f in register 0x04 but
  // not 0x90, and GalaxV1 takes 0x27 or 0x30 but not 0x28. The rejected AuraGpuDirect chip holds
  // 0x89 and 0x15 in swapped registers, so finding both values is not sufficient.
  const Case cases[] = {
      {K::AuraGpuDirect, 0x29, sim::make_aura_device(), sig},
      {K::AuraGpuDirect, 0x29,
       std::make_shared<sim::RegisterDevice>(
           std::map<std::uint8_t, std::uint8_t>{{0x20, 0x89}, {0x21, 0x15}}),
       std::nullopt},
      {K::MsiGpu, 0x68, detect_registers(0), presence},
      {K::MsiGpuV2, 0x68, nullptr, std::nullopt},
      {K::GigabyteFusionGpu, 0x48, nullptr, std::nullopt},
      {K::GigabyteFusionGpu, 0x48, detect_replying({}), sig},
      {K::GigabyteFusionGpu, 0x47, detect_replying({{0xab}, {0x14}}), sig},
      {K::GigabyteFusionGpu, 0x47, detect_replying({{0xab}, {0x13}}), std::nullopt},
      {K::GigabyteFusionGpu, 0x47, detect_replying({{0xaa}, {0x10}}), std::nullopt},
      {K::GigabyteFusion2Gpu, 0x63, detect_replying({{0xab, 0, 0, 0}}), sig},
      {K::GigabyteFusion2Gpu, 0x63, detect_replying({}), std::nullopt},
      {K::GigabyteFusion2Blackwell, 0x75, detect_replying({{1, 1, 1, 0}}), sig},
      {K::GigabyteFusion2Blackwell, 0x75, detect_replying({{1, 1, 0, 1}}), std::nullopt},
      {K::EvgaGpuV1, 0x49, detect_registers(0), presence},
      {K::EvgaGpuV2, 0x49, nullptr, std::nullopt},
      {K::EvgaGpuV3, 0x2d, detect_replying({}), presence},
      {K::EvgaGpuV3, 0x2d, nullptr, std::nullopt},
      {K::EvgaGp102, 0x49,
       std::make_shared<sim::RegisterDevice>(std::map<std::uint8_t, std::uint8_t>{{0x04, 0x91}}),
       sig},
      {K::EvgaGp102, 0x49,
       std::make_shared<sim::RegisterDevice>(std::map<std::uint8_t, std::uint8_t>{{0x04, 0x1f}}),
       sig},
      {K::EvgaGp102, 0x49,
       std::make_shared<sim::RegisterDevice>(std::map<std::uint8_t, std::uint8_t>{{0x04, 0x90}}),
       std::nullopt},
      {K::PnyGpu, 0x49, detect_registers(0), presence},
      {K::PnyLovelace, 0x60, nullptr, std::nullopt},
      {K::GalaxV1, 0x23, detect_registers(0x27), sig},
      {K::GalaxV1, 0x23, detect_registers(0x30), sig},
      {K::GalaxV1, 0x23, detect_registers(0x28), std::nullopt},
      {K::GalaxV2, 0x51, detect_registers(0x80), sig},
      {K::GalaxV2, 0x51, detect_registers(0x81), std::nullopt},
      {K::Colorful, 0x61, detect_replying({{0xaa, 0xef, 0x81, 0x00}}), sig},
      {K::Colorful, 0x61, detect_replying({{0xaa, 0xef, 0x80, 0x00}}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(candidate_label({0, MatchedBy::exact_board, c.kind, c.address}));
    auto adapter = std::make_shared<sim::SimBus>();
    // Without a chip the address is left empty and the probe gets no acknowledgement, which even
    // the presence-only protocols must treat as a rejection.
    if (c.chip) adapter->attach(c.address, c.chip);
    // The leading 1 is the validated_hw value. It differs from the 0 used elsewhere, so the check
    // below shows that it is carried from the candidate into the result.
    const RgbCandidate only[] = {{1, MatchedBy::exact_board, c.kind, c.address}};
    auto outcome = identify_controller(sim::make_bus(adapter), true, only);
    auto* found = std::get_if<IdentifiedController>(&outcome);
    // Compares presence on both sides, so a wrong acceptance and a wrong rejection both fail. It
    // is fatal because the lines below dereference both values.
    ASSERT_EQ(found != nullptr, c.identified.has_value());
    if (!found) continue;
    EXPECT_EQ(found->identified_by, *c.identified);
    EXPECT_EQ(found->validated_hw, 1);
    EXPECT_EQ(found->controller->display_name(), family_info(c.kind).display_name);
  }
}

TEST(DetectIdentify, TheEpicXControllerHasAFourthZoneOnlyWhenTheBoardIdWasKnown) {
  const RgbCandidate epic_x[] = {{0, MatchedBy::exact_board, ControllerKind::PnyArgbEpicX, 0x60}};
  // The chip is the same in both rounds and only the second argument changes, so the difference
  // between four zones and three comes from that flag alone.
  for (const bool known : {true, false}) {
    auto adapter = std::make_shared<sim::SimBus>();
    adapter->attach(0x60, detect_registers(0));
    auto outcome = identify_controller(sim::make_bus(adapter), known, epic_x);
    auto* found = std::get_if<IdentifiedController>(&outcome);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->controller->zone_count(), known ? 4u : 3u);
  }
}

TEST(DetectCards, ABoardWithoutCatalogueRowsIsOnlyReadOneRegisterAtATime) {
  DetectRig rig;
  rig.add_card(kDetectCard1, detect_ids(kDetectUnknown, 0x1234), {7});
  // Chips that answer but are none of the self-identifying ones.
  rig.adapter(7).attach(0x67, detect_registers(0x00));
  // The values are near misses: 0x7f is one below the 0x80 that GalaxV2 accepts and 0x26 one below
  // the 0x27 that GalaxV1 accepts. The chip at 0x49 belongs to no fallback, so it is found by the
  // address scan.
  rig.adapter(7).attach(0x51, detect_registers(0x7f));
  rig.adapter(7).attach(0x23, detect_registers(0x26));
  rig.adapter(7).attach(0x49, detect_registers(0x01));

  const auto snapshot = rig.discover();
  const auto& record = detect_record(snapshot, kDetectCard1);
  EXPECT_EQ(detect_code(record), "board_not_catalogued");
  EXPECT_EQ(detect_answering(record),
            (std::vector<std::string>{"7 0x23", "7 0x49", "7 0x51", "7 0x67"}));

  const auto transcript = rig.adapter(7).transcript();
  ASSERT_FALSE(transcript.empty());
  for (const auto& transfer : transcript) {
    // A register read is two messages: one byte naming the register, then one byte back. Anything
    // longer, or a plain write, could change the state of a chip nobody has identified, so this
    // must hold for the probes and the scan alike.
    EXPECT_TRUE(transfer.messages == 2 && transfer.written.size() == 1 && transfer.read_length == 1)
        << sim::describe(transfer);
  }
}

TEST(DetectCards, EachOutcomeHasItsCodeMessageAndLogLine) {
  struct Case {
    const char* what;
    std::function<void(DetectRig&)> board;
    DiscoveryCode code;
    std::string message;
    // The log line about the card; empty: none.
    std::string line;
    log::Level level = log::Level::Debug;
    // Left empty where the log line's code field is not checked, as for the adapters without
    // device nodes.
    std::optional<std::string> code_field;
  };
  const Case cases[] = {
      {"catalogued board with its chip",
       [](DetectRig& rig) {
         rig.add_card(kDetectCard1, detect_ids(kDetectAsus, 0x889c), {7});
         rig.adapter(7).attach(0x67, detect_ene());
       },
       DiscoveryCode::controllable, "controllable RGB controller detected", ""},
      {"adapters without device nodes",
       [](DetectRig& rig) {
         // Both adapters exist in sysfs without a bus, so no adapter of the card can be opened.
         // That is a different outcome from a chip staying silent, and it is logged as a warning
         // instead of at debug level.
         rig.add_card(kDetectCard1, detect_ids(kDetectAsus, 0x889c), {}, {7, 8});
       },
       DiscoveryCode::device_node_unavailable,
       "GPU i2c adapters exist but their device nodes are unavailable", kDetectCannotOpen,
       log::Level::Warn},
      {"catalogued board whose chip stays silent",
       [](DetectRig& rig) { rig.add_card(kDetectCard1, detect_ids(kDetectAsus, 0x889c), {7}); },
       DiscoveryCode::controller_no_ack,
       "no RGB controller answered on any i2c adapter of this card", kDetectNoController,
       log::Level::Debug, "ControllerNoAck"},
      {"board without catalogue rows",
       [](DetectRig& rig) { rig.add_card(kDetectCard1, detect_ids(kDetectUnknown, 0x1234), {7}); },
       DiscoveryCode::board_not_catalogued,
       "this board has no RGB catalog row, and no self-identifying controller answered on its i2c "
       "adapters",
       kDetectNoController, log::Level::Debug, "BoardNotCatalogued"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DetectRig rig;
    c.board(rig);
    // Created after the rig is set up and before discovery, so the captured events come from the
    // discovery.
    log::CaptureLogs logs;
    const auto snapshot = rig.discover();
    ASSERT_EQ(snapshot.records.size(), 1u);
    const auto& record = snapshot.records[0];
    EXPECT_EQ(detect_code(record), discovery_code_word(c.code));
    EXPECT_EQ(record.message, c.message);
    EXPECT_EQ(snapshot.controllable.size(), c.code == DiscoveryCode::controllable ? 1u : 0u);
    // Only a card that is plainly controllable goes without its evidence.
    EXPECT_EQ(record.diagnostics.has_value(), c.code != DiscoveryCode::controllable);

    const auto events = detect_card_events(logs, kDetectCard1);
    // A plainly controllable card must log nothing at all, so there is no event to inspect
    // further.
    if (c.line.empty()) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, c.line);
    EXPECT_EQ(events[0].level, c.level);
    ASSERT_NE(events[0].field("detail"), nullptr);
    EXPECT_EQ(*events[0].field("detail"), c.message);
    if (c.code_field) {
      ASSERT_NE(events[0].field("code"), nullptr);
      EXPECT_EQ(*events[0].field("code"), *c.code_field);
    }
    // No chip answered in the cases that reach this line, and an unsupported card without an
    // answering address is not worth a report.
    EXPECT_TRUE(rig.reports.empty());
  }
}

TEST(DetectCards, TheRealDeviceNodeIsOpenedWhenNoOpenerIsGiven) {
  DetectRig rig;
  rig.add_card(kDetectCard1, detect_ids(kDetectAsus, 0x889c), {}, {7});
  // The open member is left unset, which makes open_adapter use the device path below the
  // temporary tree instead of the simulated opener.
  const LedHardware hardware{.paths = rig.sysfs.paths()};
  auto missing = hardware.open_adapter(7);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), rig.missing_node_error(7));

  const auto snapshot = detect_rgb_controller(rig.cache.entries, hardware);
  ASSERT_EQ(snapshot.records.size(), 1u);
  ASSERT_TRUE(snapshot.records[0].diagnostics);
  EXPECT_EQ(detect_unopenable(snapshot.records[0]),
            std::vector<std::string>{"7: " + rig.missing_node_error(7)});

  // The same hardware object succeeds once the node exists, so the earlier failure was not
  // remembered.
  rig.sysfs.add_device_node(7);
  EXPECT_TRUE(hardware.open_adapter(7).has_value());
}

TEST(DetectCards, AnUncataloguedBoardFoundOnItsSecondAdapterIsReportedOncePerProcess) {
  struct Case {
    const char* what;
    std::vector<bool> accept;  // the ring's answers, in turn
    // A taken report silences later discoveries, while a refused one is tried again. With {false,
    // true} the first two discoveries report and the third stays quiet, giving 2.
    std::size_t reports;       // over three discoveries
  };
  const Case cases[] = {
      {"the ring takes the first report", {true}, 1},
      {"the ring refuses once, the next discovery reports again", {false, true}, 2},
      {"the ring refuses twice", {false, false, true}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DetectRig rig;
    rig.accept = c.accept;
    // Adapter 6 has no device node and adapter 7 carries the chip, so the card is controllable
    // although one of its adapters could not be opened.
    rig.add_card(kDetectCard1, detect_ids(kDetectUnknown, 0x1234, kDetectNvidia, 0x2b85), {7}, {6});
    rig.adapter(7).attach(0x51, detect_galax_v2());
    log::CaptureLogs logs;

    const auto snapshot = rig.discover();
    ASSERT_EQ(detect_controllable(snapshot), std::vector<std::string>{kDetectCard1});
    const auto& record = detect_record(snapshot, kDetectCard1);
    EXPECT_EQ(detect_code(record), "controllable");
    EXPECT_EQ(record.matched_by, MatchedBy::pci_slot_fallback);
    EXPECT_EQ(record.identified_by, IdentifiedBy::signature);
    EXPECT_EQ(record.validated_hw, 0);
    ASSERT_TRUE(record.controller);
    EXPECT_EQ(record.controller->id, "galax");
    EXPECT_EQ(record.controller->display_name, "Galax/KFA2 v2");
    EXPECT_EQ(record.controller->i2c_bus, 7u);
    ASSERT_TRUE(record.diagnostics);
    // The adapters come back in ascending order even though the rig added 7 before 6.
    EXPECT_EQ(record.diagnostics->i2c_buses, (std::vector<std::uint32_t>{6, 7}));
    EXPECT_EQ(detect_unopenable(record),
              std::vector<std::string>{"6: " + rig.missing_node_error(6)});
    // The controller was found through a fallback, and fallbacks are not listed as catalogue
    // candidates, so the list stays empty.
    EXPECT_TRUE(record.diagnostics->catalog_candidates.empty());

    const auto events = detect_card_events(logs, kDetectCard1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, kDetectFallbackFind);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(*events[0].field("vendor"), "galax");
    EXPECT_EQ(*events[0].field("chip"), "Galax/KFA2 v2");
    // The JSON is compared as dumped text on an ordered type, so the order of the keys is part of
    // the expectation. The log uses camel-case keys, whereas the report context below uses
    // underscores.
    EXPECT_EQ(events[0].field("led_debug")->dump(),
              nlohmann::ordered_json(
                  {{"pciVendor", "0x10de"},
                   {"pciDevice", "0x2b85"},
                   {"subsystemVendor", "0x1b4c"},
                   {"subsystemDevice", "0x1234"},
                   {"i2cBuses", {6, 7}},
                   {"unopenableBuses", {{{"i2cBus", 6}, {"error", rig.missing_node_error(6)}}}}})
                  .dump());

    // Holds for the refusing cases too, because the rig records a report before it answers.
    ASSERT_EQ(rig.reports.size(), 1u);
    EXPECT_EQ(rig.reports[0].tag,
              "UnsupportedRgbCard(subsys=0x1b4c:0x1234 dev=0x10de:0x2b85)|Controllable");
    EXPECT_EQ(rig.reports[0].message,
              "RGB locate works on this card, but no catalog row names this board");
    EXPECT_EQ(rig.reports[0].context.dump(),
              nlohmann::ordered_json({{"answering_addresses", nlohmann::ordered_json::array()},
                                      {"catalog_candidates", nlohmann::ordered_json::array()},
                                      {"unopenable_buses", {"6: " + rig.missing_node_error(6)}},
                                      {"i2c_buses", {6, 7}},
                                      {"discovery_code", "controllable"},
                                      {"matched_by", "pci_slot_fallback"},
                                      {"identified_by", "signature"},
                                      {"driver", "galax / Galax/KFA2 v2"},
                                      {"subsystem_vendor", "0x1b4c"},
                                      {"subsystem_device", "0x1234"},
                                      {"pci_vendor", "0x10de"},
                                      {"pci_device", "0x2b85"}})
                  .dump());

    // Two further discoveries on the same rig and cache, bringing the total to the three that the
    // expected counts refer to.
    rig.discover();
    rig.discover();
    EXPECT_EQ(rig.reports.size(), c.reports);
    for (const auto& report : rig.reports) EXPECT_EQ(report.tag, rig.reports[0].tag);
  }
}

TEST(DetectCards, AnUnsupportedBoardIsReportedOnlyWhenSomethingAnsweredWhereExpected) {
  struct Case {
    const char* what;
    PciFiles ids;
    std::optional<std::uint8_t> device_at;  // a chip that answers plain register reads
    std::vector<std::string> answering;
    // The report's tag and its one answering address; empty: no report.
    std::string tag;
    std::string reported_address;
  };
  // For a catalogued board an answer counts only where one of its rows points: 0x67 is reported
  // for the ASUS board, 0x49 is not. A board without rows has no expected place, so any scanned
  // address that answers is enough. In a reported address such as "0x67@7*" the number after the
  // at sign is the adapter and the star marks an expected address. Unreadable ids appear as "?" in
  // the tag.
  const Case cases[] = {
      {"catalogued board, a chip at its row's address",
       detect_ids(kDetectAsus, 0x889c),
       0x67,
       {"7 0x67 expected"},
       "UnsupportedRgbCard(subsys=0x1043:0x889c dev=0x10de:0x2684)|ControllerNoAck",
       "0x67@7*"},
      {"catalogued board, a chip where no row of it points",
       detect_ids(kDetectAsus, 0x889c),
       0x49,
       {"7 0x49"}},
      {"catalogued board, nothing answers", detect_ids(kDetectAsus, 0x889c), std::nullopt},
      {"board without rows, a chip at any catalogue address",
       detect_ids(kDetectUnknown, 0x1234),
       0x49,
       {"7 0x49"},
       "UnsupportedRgbCard(subsys=0x1b4c:0x1234 dev=0x10de:0x2684)|BoardNotCatalogued",
       "0x49@7"},
      {"ids partly unreadable",
       PciFiles{"0x10de\n", std::nullopt, std::nullopt, "0x1234\n"},
       0x60,
       {"7 0x60"},
       "UnsupportedRgbCard(subsys=?:0x1234 dev=0x10de:?)|BoardNotCatalogued",
       "0x60@7"},
      {"board without rows, nothing answers", detect_ids(kDetectUnknown, 0x1234), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DetectRig rig;
    rig.add_card(kDetectCard1, c.ids, {7});
    // The chip acknowledges reads but returns 0x00 from register 0, so it shows up as answering
    // without passing the signature check at its address.
    if (c.device_at) rig.adapter(7).attach(*c.device_at, detect_registers(0x00));

    const auto snapshot = rig.discover();
    EXPECT_EQ(detect_answering(detect_record(snapshot, kDetectCard1)), c.answering);
    if (c.tag.empty()) {
      EXPECT_TRUE(rig.reports.empty());
      continue;
    }
    ASSERT_EQ(rig.reports.size(), 1u);
    EXPECT_EQ(rig.reports[0].tag, c.tag);
    EXPECT_EQ(rig.reports[0].message,
              "a device answered at a catalogued RGB address but no driver could identify it");
    EXPECT_EQ(rig.reports[0].context["answering_addresses"],
              nlohmann::ordered_json::array({c.reported_address}));
  }
}

TEST(DetectCache, AnUnchangedUnsupportedBoardIsNotScannedAgain) {
  // What the self-identifying probes send to a board without chips, before any scan.
  const std::vector<std::string> probes = {"67 w a0 r 1 nak", "29 w 20 r 1 nak", "2a w 20 r 1 nak",
                                           "51 w 00 r 1 nak", "23 w 00 r 1 nak"};
  struct Case {
    const char* what;
    std::function<void(DetectRig&)> change;
    // Whether the second discovery must scan the addresses again instead of reusing the stored
    // result.
    bool scanned;
  };
  const Case cases[] = {
      {"nothing changed", [](DetectRig&) {}, false},
      {"another subsystem device id",
       [](DetectRig& rig) { rig.sysfs.set_pci_file(kDetectCard1, "subsystem_device", "0x1235\n"); },
       true},
      {"a subsystem id became unreadable",
       [](DetectRig& rig) { rig.sysfs.set_pci_file(kDetectCard1, "subsystem_device", "junk"); },
       true},
      {"one more adapter",
       [](DetectRig& rig) {
         // Both steps are needed: the sysfs entry makes the adapter part of the card, and the bus
         // lets it be opened.
         rig.sysfs.add_i2c_adapter(std::string("pci0000:00/") + kDetectCard1 + "/i2c-8");
         rig.adapters[8] = std::make_shared<sim::SimBus>();
       },
       true},
      {"the last detection never finished", [](DetectRig& rig) { rig.cache.running = true; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DetectRig rig;
    rig.add_card(kDetectCard1, detect_ids(kDetectUnknown, 0x1234), {7});
    // No fallback probes 0x49, so this chip is seen by the scan and its presence in the first
    // result shows that a scan took place.
    rig.adapter(7).attach(0x49, detect_registers(0x01));
    const auto first = rig.discover();
    EXPECT_EQ(detect_answering(detect_record(first, kDetectCard1)),
              std::vector<std::string>{"7 0x49"});
    ASSERT_GT(rig.transcript(7).size(), probes.size());

    rig.adapter(7).clear_transcript();
    // Seen only by a scan.
    rig.adapter(7).attach(0x60, detect_registers(0x01));
    c.change(rig);
    const auto second = rig.discover();
    const auto& record = detect_record(second, kDetectCard1);
    ASSERT_TRUE(record.diagnostics);
    if (!c.scanned) {
      // An exact match: the cheap probes are repeated on each discovery, and nothing beyond them
      // is sent. The answer listed below therefore comes from the cache, which is also why the new
      // chip at 0x60 is missing from it.
      EXPECT_EQ(rig.transcript(7), probes);
      EXPECT_EQ(detect_answering(record), std::vector<std::string>{"7 0x49"});
      continue;
    }
    EXPECT_GT(rig.transcript(7).size(), probes.size());
    EXPECT_EQ(detect_answering(record), (std::vector<std::string>{"7 0x49", "7 0x60"}));
  }
}

// Forwards to the simulated adapter, then cuts every reply short.
class DetectShortBus final : public I2cBus {
 public:
  // Takes ownership of the wrapped bus. The second argument is the largest number of bytes a reply
  // may keep, and 0 turns each successful read into an empty one.
  DetectShortBus(I2cBusPtr bus, std::size_t keep) : bus_(std::move(bus)), keep_(keep) {}
  LedResult<> write(std::uint8_t address, std::span<const std::uint8_t> data) override {
    return bus_->write(address, data);
  }
  LedResult<Bytes> read(std::uint8_t address, std::size_t length) override {
    return cut(bus_->read(address, length));
  }
  LedResult<Bytes> write_read(std::uint8_t address, std::span<const std::uint8_t> data,
                              std::size_t length) override {
    return cut(bus_->write_read(address, data, length));
  }

 private:
  LedResult<Bytes> cut(LedResult<Bytes> reply) const {
    // Errors and replies that are already short enough pass through unchanged. The result still
    // counts as a success, so the caller must check the length before it looks at a byte.
    if (reply && reply->size() > keep_) reply->resize(keep_);
    return reply;
  }
  I2cBusPtr bus_;
  std::size_t keep_;
};

// A stand-in whose every transfer throws.
class DetectThrowingBus final : public I2cBus {
 public:
  LedResult<> write(std::uint8_t, std::span<const std::uint8_t>) override { fail(); }
  LedResult<Bytes> read(std::uint8_t, std::size_t) override { fail(); }
  LedResult<Bytes> write_read(std::uint8_t, std::span<const std::uint8_t>, std::size_t) override {
    fail();
  }

 private:
  // Marked noreturn so that the overrides above may end without returning a value. It throws
  // instead of returning an error result, so it tests that detection copes with exceptions as
  // well.
  [[noreturn]] static void fail() { throw std::runtime_error("adapter went away"); }
};

TEST(DetectCards, DevicesThatAnswerBadlyNeverStopTheNextCard) {
  // Replies that look like the right chip at every address the troubled cards' candidates use.
  auto lookalikes = [](sim::SimBus& adapter) {
    const std::map<std::uint8_t, std::vector<Bytes>> replies = {
        {0x23, {{0x27}}},
        {0x29, {{0x15}, {0x89}}},
        {0x2a, {{0x15}, {0x89}}},
        {0x51, {{0x80}}},
        {0x63, {{0xab, 0, 0, 0}}},
        {0x67,
         {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {9}, {10}, {11}, {12}, {13}, {14}, {15}}},
    };
    for (const auto& [address, script] : replies) {
      // A new chip is made per call because replies are queued on the device, and adapters sharing
      // one would use up each other's answers.
      auto chip = std::make_shared<sim::ScriptedDevice>();
      for (const auto& reply : script) chip->push_reply(reply);
      adapter.attach(address, chip);
    }
  };
  // Replies that are always wrong.
  auto wrong = [](sim::SimBus& adapter) {
    for (std::uint8_t address : {0x23, 0x29, 0x2a, 0x51, 0x63, 0x67}) {
      adapter.attach(address, std::make_shared<sim::ScriptedDevice>());
    }
  };
  struct Case {
    const char* what;
    std::function<void(sim::SimBus&)> chips;
    std::function<I2cBusPtr(std::shared_ptr<sim::SimBus>)> wrap;
  };
  const Case cases[] = {
      {"nothing answers", [](sim::SimBus&) {}, sim::make_bus},
      {"wrong replies", wrong, sim::make_bus},
      {"empty replies", lookalikes,
       [](std::shared_ptr<sim::SimBus> a) -> I2cBusPtr {
         return std::make_unique<DetectShortBus>(sim::make_bus(std::move(a)), 0);
       }},
      {"every transfer throws", [](sim::SimBus&) {},
       [](std::shared_ptr<sim::SimBus>) -> I2cBusPtr {
         return std::make_unique<DetectThrowingBus>();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DetectRig rig;
    rig.add_card(kDetectCard1, detect_ids(kDetectGigabyte, 0x4044), {1});
    rig.add_card(kDetectCard2, detect_ids(kDetectAsus, 0x889c), {2});
    rig.add_card(kDetectCard3, detect_ids(kDetectUnknown, 0x1234), {3});
    // The healthy card comes last, so it is reached only if the three troubled ones before it did
    // not end the discovery.
    rig.add_card(kDetectCard4, detect_ids(kDetectUnknown, 0x1234), {4});
    for (std::uint32_t n : {1u, 2u, 3u}) c.chips(rig.adapter(n));
    rig.adapter(4).attach(0x51, detect_galax_v2());
    // Copied out before rig.wrap is replaced. The new function refers to this copy and to the rig
    // by reference, and both live until the end of the loop round.
    auto troubled = c.wrap;
    rig.wrap = [&](std::shared_ptr<sim::SimBus> adapter) -> I2cBusPtr {
      // Picks out the healthy card's adapter by pointer identity, so it gets an ordinary bus while
      // the others get the misbehaving one.
      if (adapter == rig.adapters.at(4)) return sim::make_bus(std::move(adapter));
      return troubled(std::move(adapter));
    };

    // Declared outside the macro because ASSERT_NO_THROW runs its statement in a scope of its own,
    // and the result is needed afterwards.
    LedDiscoverySnapshot snapshot;
    ASSERT_NO_THROW(snapshot = rig.discover());
    std::vector<std::string> order;
    for (const auto& record : snapshot.records) {
      order.push_back(record.pci_bdf);
      // The troubled cards must still have records, as the order check below confirms, but none
      // may be called controllable.
      if (record.pci_bdf != kDetectCard4) {
        EXPECT_NE(detect_code(record), "controllable") << record.pci_bdf;
      }
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{kDetectCard1, kDetectCard2, kDetectCard3, kDetectCard4}));
    EXPECT_EQ(detect_controllable(snapshot), std::vector<std::string>{kDetectCard4});
    const auto& found = detect_record(snapshot, kDetectCard4);
    ASSERT_TRUE(found.controller);
    EXPECT_EQ(found.controller->id, "galax");
  }
}

}  // namespace
}  // namespace velmora::led

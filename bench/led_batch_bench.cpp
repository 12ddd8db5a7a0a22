// One effect on eight simulated cards as one batch, beside the same eight effects applied one
// card after the other: how far apart the cards start showing it. A card starts at the first
// transfer of its effect on its own adapter (the simulated bus stamps every transfer); the skew
// is the last card's start minus the first's. Medians and maxima of 20 runs (1 in a smoke run,
// VLMR_BENCH_LED_RUNS to choose), each on fresh cards.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_env.hpp"
#include "gpu/records.hpp"
#include "modules/led/effect.hpp"
#include "modules/led/session.hpp"
#include "modules/led/sessions.hpp"
#include "support/fake_sysfs.hpp"
#include "support/i2c_sim.hpp"

namespace velmora::bench {
namespace {

namespace sim = testing::i2c;
using Clock = std::chrono::steady_clock;

constexpr int kCards = 8;
constexpr std::uint8_t kEneAddress = 0x67;
const testing::PciFiles kAsus4090 = testing::PciFiles::ids(0x10de, 0x2684, 0x1043, 0x889c);

// The card number becomes the PCI bus number plus one, in two hex digits: card 0 gives
// "0000:01:00.0", card 7 gives "0000:08:00.0".
std::string bdf_of(int card) {
  char text[16];
  std::snprintf(text, sizeof text, "0000:%02x:00.0", card + 1);
  return text;
}

led::EffectRequest bench_request() {
  return led::EffectRequest{"static", {led::Rgb{0x00, 0x50, 0xff}}, {}, {}, {}};
}

// Eight boards with an ENE chip each, every one alone on its adapter, and the lighting state
// that drives them.
struct Cards {
  Cards() : folder(bench_temp_dir("led-batch")) {
    shared.hardware.paths = sysfs.paths();
    // The callback captures `this` and looks adapters up at call time, so it can be set before the
    // loop below fills the map. `find` keeps an unknown number from adding an empty entry, which
    // `starts` would then dereference.
    shared.hardware.open = [this](std::uint32_t number) -> led::LedResult<led::I2cBusPtr> {
      auto found = adapters.find(number);
      if (found == adapters.end()) {
        return std::unexpected(led::LedError::i2c("no adapter " + std::to_string(number)));
      }
      return sim::make_bus(found->second);
    };
    // Reports are accepted and dropped, since only the bus transfers are measured.
    shared.report = [](std::string_view, std::string_view, nlohmann::ordered_json) { return true; };
    for (int card = 0; card < kCards; ++card) {
      const std::string function =
          "pci0000:00/0000:00:01." + std::to_string(card) + "/" + bdf_of(card);
      sysfs.add_pci_function(function, kAsus4090);
      // Adapter numbers start at 1, so card 0 sits on adapter 1; `effect_transfers` relies on that
      // pairing when it opens `bdf_of(0)` and reads `adapters.at(1)`.
      const auto number = static_cast<std::uint32_t>(card + 1);
      sysfs.add_i2c_adapter(function + "/i2c-" + std::to_string(number));
      std::array<std::uint8_t, 64> config{};
      config[3] = 1;
      auto adapter = std::make_shared<sim::SimBus>();
      adapter->attach(kEneAddress, std::make_shared<sim::EneDevice>("AUMA0-E6K5-0107", config));
      adapters[number] = adapter;

      gpu::GpuInventoryEntry gpu;
      gpu.index = static_cast<std::uint32_t>(card);
      gpu.name = "NVIDIA GeForce RTX 4090";
      // The same address with an eight-digit domain: `substr(5)` cuts "0000:" from "0000:01:00.0",
      // leaving "01:00.0" and so "00000000:01:00.0". It must name the function added to `sysfs`
      // above, or the identity would not match the card's adapter.
      gpu.pci_bus_id = "00000000:" + bdf_of(card).substr(5);
      gpu.gpu_uuid = "GPU-bench-" + std::to_string(card);
      targets.emplace_back(gpu.index, *led::led_identity_from_gpu(gpu));
    }
  }
  ~Cards() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  // `shared.hardware.open` holds the address of this object, so a copy would go on looking up
  // adapters in the original.
  Cards(const Cards&) = delete;
  Cards& operator=(const Cards&) = delete;

  std::filesystem::path manifest() const { return folder / "manifest.json"; }

  // When each card started its effect: the first of the last `effect_transfers` transfers on its
  // adapter, in ns of the steady clock.
  std::vector<std::int64_t> starts(std::size_t effect_transfers) const {
    // Counting back from the end skips the transfers that opening the controller made: with 50
    // transfers recorded and 12 for the effect, the start is the stamp at index 38. The count must
    // be above zero, which `run` checks, as zero would index past the end. One card with too few
    // transfers empties the whole result, and `one_run` rejects it by its size.
    std::vector<std::int64_t> out;
    for (const auto& [number, adapter] : adapters) {
      const std::vector<sim::Transfer> transcript = adapter->transcript();
      if (transcript.size() < effect_transfers) return {};
      out.push_back(transcript[transcript.size() - effect_transfers].time_ns);
    }
    return out;
  }

  testing::FakeSysfs sysfs;
  std::filesystem::path folder;
  // Keyed by adapter number. The buses handed out by `open` are made from these same objects, so
  // their transcripts can still be read once the effect is done.
  std::map<std::uint32_t, std::shared_ptr<sim::SimBus>> adapters;
  led::LedShared shared;
  std::vector<led::EffectTarget> targets;
};

// How many transfers the effect takes on a card whose controller is already open.
std::optional<std::size_t> effect_transfers() {
  Cards cards;
  auto controller = led::open_rgb_controller(cards.shared.hardware, bdf_of(0));
  if (!controller) return std::nullopt;
  auto params = led::build_effect_params(bench_request(), (*controller)->modes());
  if (!params) return std::nullopt;
  // Opening the controller may already have used the bus; clearing here leaves only the transfers
  // of `apply_effect` to be counted.
  cards.adapters.at(1)->clear_transcript();
  if (!(*controller)->apply_effect(*params)) return std::nullopt;
  return cards.adapters.at(1)->transcript().size();
}

// The error's type decides at compile time how its text is read: a plain string is returned as it
// is, and another type must offer `display()`.
template <class Error>
std::string error_text(const Error& error) {
  if constexpr (std::is_same_v<Error, std::string>) {
    return error;
  } else {
    return error.display();
  }
}

struct Run {
  double skew_us = 0;
  double total_ms = 0;
};

// Fresh cards are built before the clock starts, so their setup is not part of the total. Nothing
// is returned when a card refuses the effect or recorded too few transfers, so a partial run never
// enters the medians.
std::optional<Run> one_run(bool batch, std::size_t transfers) {
  Cards cards;
  const led::EffectRequest request = bench_request();
  const auto start = Clock::now();
  if (batch) {
    const nlohmann::ordered_json answer =
        led::apply_effect_batch(cards.shared, cards.manifest(), cards.targets, request);
    // The batch answers for each card separately, so each result has to be looked at; one card not
    // applied discards the run.
    for (const auto& result : answer["results"]) {
      if (result["applied"] != true) {
        std::fprintf(stderr, "batch: %s\n", result.dump().c_str());
        return std::nullopt;
      }
    }
  } else {
    for (const auto& [index, identity] : cards.targets) {
      auto answer =
          led::apply_single_effect(cards.shared, cards.manifest(), identity, index, request);
      if (!answer) {
        std::fprintf(stderr, "GPU %u: %s\n", index, error_text(answer.error()).c_str());
        return std::nullopt;
      }
    }
  }
  // Taken before the transcripts are copied, so that reading them does not count.
  const double total_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const std::vector<std::int64_t> starts = cards.starts(transfers);
  if (starts.size() != static_cast<std::size_t>(kCards)) return std::nullopt;
  // The skew is the spread between the earliest and latest start, whichever cards they belong to;
  // stamps of 1,000,000 and 3,500,000 ns give 2500 us.
  const auto [first, last] = std::ranges::minmax(starts);
  return Run{static_cast<double>(last - first) / 1e3, total_ms};
}

// Takes a copy, so sorting leaves the caller's order alone. The input must not be empty. For an
// even count this is the upper of the two middle values: with 20 runs, index 10, the 11th
// smallest.
double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

// The first field of the file, the one-minute average, or "?" when it cannot be read.
std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one;
  file >> one;
  return one.empty() ? "?" : one;
}

int run() {
  const int runs = bench_runs("VLMR_BENCH_LED_RUNS", 20);
  // Measured once on a card of its own and used for both modes, which holds because every run
  // applies the same request to identical boards.
  const std::optional<std::size_t> transfers = effect_transfers();
  if (!transfers || *transfers == 0) {
    std::fprintf(stderr, "the reference card did not take the effect\n");
    return 1;
  }
  std::printf("%d cards, \"static\" 0050ff (%zu transfers a card), %d runs, load average %s\n",
              kCards, *transfers, runs, load_average().c_str());
  std::printf("%-12s %14s %14s %14s\n", "mode", "skew_p50_us", "skew_max_us", "total_p50_ms");
  int failures = 0;
  for (const bool batch : {true, false}) {
    std::vector<double> skews;
    std::vector<double> totals;
    for (int i = 0; i < runs; ++i) {
      std::optional<Run> measured = one_run(batch, *transfers);
      if (!measured) {
        // The first failed run ends its mode. Runs measured before it are still printed, but the
        // exit status becomes 1, and the other mode still gets its turn.
        ++failures;
        break;
      }
      skews.push_back(measured->skew_us);
      totals.push_back(measured->total_ms);
    }
    const char* mode = batch ? "batch" : "one-by-one";
    if (skews.empty()) {
      std::printf("%-12s failed\n", mode);
      continue;
    }
    std::printf("%-12s %14.1f %14.1f %14.2f\n", mode, median(skews), std::ranges::max(skews),
                median(totals));
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace velmora::bench

int main() { return velmora::bench::run(); }

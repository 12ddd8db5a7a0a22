// Every RGB controller family driven through the in-process simulated bus: one static colour and
// one effect each, printed side by side with the bytes they put on the wire and the time those
// bytes take on a 100 kHz bus. The reference shows where a family's time goes beyond the wire
// itself (the second MSI generation pauses 20 ms after every write). Medians of 5 runs (1 in a
// smoke run, VLMR_BENCH_RGB_RUNS to choose).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_env.hpp"
#include "modules/led/families.hpp"
#include "modules/led/rgb.hpp"
#include "support/i2c_sim.hpp"

namespace velmora::bench {
namespace {

using led::ControllerKind;
using led::EffectForm;
using led::EffectParams;
using led::Rgb;
using Clock = std::chrono::steady_clock;

constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kGreen{0, 255, 0};
constexpr Rgb kBlue{0, 0, 255};
constexpr double kBusHz = 100'000.0;

struct FamilyCase {
  ControllerKind kind;
  std::uint8_t address;
  EffectParams effect;
};

// One effect per family, taken from its mode table with the parameters the mode declares.
std::vector<FamilyCase> family_cases() {
  auto effect = [](std::string mode, std::vector<Rgb> colors, EffectForm form, std::uint8_t speed,
                   std::uint8_t brightness) {
    EffectParams p;
    p.mode = std::move(mode);
    p.colors = std::move(colors);
    p.form = form;
    p.speed = speed;
    p.brightness = brightness;
    p.direction = form == EffectForm::speed_brightness_right || form == EffectForm::speed_direction
                      ? led::Direction::right
                      : led::Direction::left;
    return p;
  };
  return {
      {ControllerKind::EneGpu, 0x67, effect("rainbow", {}, EffectForm::speed_direction, 30, 0)},
      {ControllerKind::AuraGpuDirect, 0x29, effect("breathing", {kRed}, EffectForm::none, 0, 0)},
      {ControllerKind::MsiGpu, 0x68,
       effect("wave", {kRed, kGreen}, EffectForm::speed_brightness, 80, 50)},
      {ControllerKind::MsiGpuV2, 0x68,
       effect("wave", {kRed, kGreen}, EffectForm::speed_brightness_left, 80, 50)},
      {ControllerKind::GigabyteFusionGpu, 0x62,
       effect("breathing", {kRed}, EffectForm::speed_brightness, 50, 100)},
      {ControllerKind::GigabyteFusion2Gpu, 0x63,
       effect("breathing", {kRed}, EffectForm::speed_brightness, 50, 100)},
      {ControllerKind::GigabyteFusion2Blackwell, 0x63,
       effect("breathing", {kRed}, EffectForm::speed_brightness, 0, 0)},
      {ControllerKind::EvgaGpuV1, 0x49, effect("breathing", {kRed}, EffectForm::none, 0, 0)},
      {ControllerKind::EvgaGpuV2, 0x49,
       effect("breathing", {kRed, kBlue}, EffectForm::speed_brightness, 50, 50)},
      {ControllerKind::EvgaGpuV3, 0x2d,
       effect("breathing", {kRed}, EffectForm::speed_brightness, 100, 50)},
      {ControllerKind::EvgaGp102, 0x4a, effect("direct", {kRed}, EffectForm::none, 0, 0)},
      {ControllerKind::PnyGpu, 0x49,
       effect("strobe", {kBlue}, EffectForm::speed_brightness, 40, 70)},
      {ControllerKind::PnyLovelace, 0x60, effect("breathing", {kRed}, EffectForm::speed, 0, 0)},
      {ControllerKind::PnyArgbEpicX, 0x60,
       effect("spectrum-cycle", {}, EffectForm::speed_brightness, 50, 100)},
      {ControllerKind::GalaxV1, 0x23, effect("breathing", {kRed}, EffectForm::none, 0, 0)},
      {ControllerKind::GalaxV2, 0x51,
       effect("breathing", {kRed}, EffectForm::speed_brightness, 100, 0)},
      {ControllerKind::Colorful, 0x61, effect("direct", {kRed}, EffectForm::none, 0, 0)},
  };
}

// A board whose every address answers: the families write to fixed addresses of their own beside
// the one they are given, and the bench is about their sequences, not about detection.
std::shared_ptr<testing::i2c::SimBus> board(const FamilyCase& c) {
  auto bus = std::make_shared<testing::i2c::SimBus>();
  for (std::uint16_t a = 0x08; a < 0x78; ++a) {
    if (c.kind == ControllerKind::EneGpu && a == c.address) {
      std::array<std::uint8_t, 64> config{};
      config[2] = 2;
      bus->attach(a, std::make_shared<testing::i2c::EneDevice>("AUDA0-E6K5-0101", config));
    } else {
      bus->attach(a, std::make_shared<testing::i2c::RegisterDevice>());
    }
  }
  return bus;
}

struct Wire {
  std::size_t transfers = 0;
  std::size_t bytes = 0;  // address bytes included
  double seconds = 0;     // at 100 kHz: 9 bits a byte, start and stop per message
};

Wire wire_of(const std::vector<testing::i2c::Transfer>& transcript) {
  Wire wire;
  auto message = [&](std::size_t data_bytes) {
    wire.bytes += 1 + data_bytes;
    wire.seconds += (9.0 * static_cast<double>(1 + data_bytes) + 2.0) / kBusHz;
  };
  for (const auto& t : transcript) {
    ++wire.transfers;
    if (t.messages == 2) {
      message(t.written.size());
      message(t.read_length);
    } else {
      message(t.written.empty() ? t.read_length : t.written.size());
    }
  }
  return wire;
}

struct Measured {
  double median_us = 0;
  Wire wire;
  std::string error;
};

template <typename Op>
Measured measure(const FamilyCase& c, int runs, Op op) {
  Measured out;
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto bus = board(c);
    auto controller = led::make_controller(c.kind, testing::i2c::make_bus(bus), c.address,
                                           led::ControllerOptions{.fourth_zone = true});
    if (!controller) {
      out.error = controller.error().display();
      return out;
    }
    bus->clear_transcript();
    const auto start = Clock::now();
    auto result = op(**controller);
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!result) {
      out.error = result.error().display();
      return out;
    }
    out.wire = wire_of(bus->transcript());
  }
  std::ranges::sort(times);
  out.median_us = times[times.size() / 2];
  return out;
}

void print_row(const FamilyCase& c, const char* op, const Measured& m) {
  const auto& info = led::family_info(c.kind);
  if (!m.error.empty()) {
    std::printf("%-28s %-22s failed: %s\n", std::string(info.display_name).c_str(), op,
                m.error.c_str());
    return;
  }
  std::printf("%-28s %-22s %12.1f %10zu %10zu %12.1f\n", std::string(info.display_name).c_str(), op,
              m.median_us, m.wire.transfers, m.wire.bytes, m.wire.seconds * 1e6);
}

int run() {
  const int runs = bench_runs("VLMR_BENCH_RGB_RUNS", 5);
  std::printf("%-28s %-22s %12s %10s %10s %12s\n", "family", "operation", "wall_us", "transfers",
              "wire_bytes", "100kHz_us");
  int failures = 0;
  for (const auto& c : family_cases()) {
    auto static_colour = measure(c, runs, [](led::RgbController& rgb) {
      return rgb.set_static_color(Rgb{0x12, 0x34, 0x56});
    });
    print_row(c, "static 123456", static_colour);
    auto effect =
        measure(c, runs, [&](led::RgbController& rgb) { return rgb.apply_effect(c.effect); });
    print_row(c, c.effect.mode.c_str(), effect);
    failures += !static_colour.error.empty() + !effect.error.empty();
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace velmora::bench

int main() { return velmora::bench::run(); }

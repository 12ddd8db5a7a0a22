/*
 * Checks the ENE and Aura LED controllers against simulated chips, down to the order of single I2C
 * transfers. A test attaches a simulated device to a SimBus, builds a controller on that bus,
 * drives it through RgbController and compares the bus transcript or the registers the device ends
 * up with. The helpers at the top turn ENE register accesses into expected transfers or expected
 * register contents. Building an ENE controller already reads the chip, so transcripts are cleared
 * before the step under test. An ENE controller also remembers whether it left the chip in direct
 * mode, so the order of steps counts.
 */
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "modules/led/families.hpp"
#include "modules/led/rgb.hpp"
#include "support/i2c_sim.hpp"

// Helpers live in a namespace of their own: the files of this folder compile in one unit.
namespace velmora::led::ene_test {
namespace {

namespace sim = velmora::testing::i2c;

// Transcript lines start with the device address in hex, so ENE lines begin with "67" and Aura
// lines with "29".
constexpr std::uint8_t kEneTestAddress = 0x67;
constexpr std::uint8_t kAuraTestAddress = 0x29;
// The text for a transfer that nobody acknowledges. The tests expect it both for a failure set
// with fail_transfer and for an address with no device attached.
constexpr std::string_view kNakText = "i2c error: I2C_RDWR ioctl failed: No such device or address";

using Registers = std::map<std::uint16_t, std::uint8_t>;
using RegisterWrites = std::vector<std::pair<std::uint16_t, std::uint8_t>>;
using Transcript = std::vector<sim::Transfer>;

// The simulated ENE chip lists only registers that hold a non-zero value.
Registers with_writes(Registers registers, const RegisterWrites& writes) {
  // The writes are applied in order, so a later one to the same register wins. A zero has to
  // remove the entry: with 0x8020 at 1, writing {0x8020, 0} leaves no 0x8020 in the map, and a
  // stored zero would make the comparison with the chip's registers fail.
  for (const auto& [reg, value] : writes) {
    if (value == 0) {
      registers.erase(reg);
    } else {
      registers[reg] = value;
    }
  }
  return registers;
}

void append(Transcript& to, const Transcript& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// Selects the register for the transfer that follows: a 0x00 byte, then the register with its high
// byte first. 0x8022 becomes 00 80 22.
sim::Bytes ene_pointer(std::uint16_t reg) {
  return {0x00, static_cast<std::uint8_t>(reg >> 8), static_cast<std::uint8_t>(reg & 0xff)};
}

// Reading one register takes two transfers: the pointer write, then a combined transfer that
// writes 0x81 and reads one byte. Transfer indexes in the failure tests depend on this count.
Transcript ene_read_of(std::uint16_t reg) {
  return {sim::write_of(kEneTestAddress, ene_pointer(reg)),
          sim::write_read_of(kEneTestAddress, {0x81}, 1)};
}

// Writing one register also takes two transfers, the pointer and then 0x01 with the value. A
// failure on the second one leaves the register as it was.
Transcript ene_byte_of(std::uint16_t reg, std::uint8_t value) {
  return {sim::write_of(kEneTestAddress, ene_pointer(reg)),
          sim::write_of(kEneTestAddress, {0x01, value})};
}

// Colours sit in the chip as red, blue, green.
Transcript ene_color_of(std::uint16_t reg, Rgb c) {
  // One pointer write serves all three channels, which land in reg, reg + 1 and reg + 2. Rgb{1, 2,
  // 3} is sent as 03 03 01 03 02, blue before green. A zone's colour thus costs two transfers, not
  // six.
  return {sim::write_of(kEneTestAddress, ene_pointer(reg)),
          sim::write_of(kEneTestAddress, {0x03, 0x03, c.red, c.blue, c.green})};
}

// The register view of what ene_color_of describes as transfers. Zones lie three registers apart,
// so with base 0x8160 the second zone starts at 0x8163. Rgb{0x44, 0x55, 0x66} gives 0x44, 0x66 and
// 0x55 in a zone's three registers.
RegisterWrites ene_color_writes(std::uint16_t base, std::uint32_t zones, Rgb c) {
  RegisterWrites writes;
  for (std::uint32_t zone = 0; zone < zones; ++zone) {
    const auto reg = static_cast<std::uint16_t>(base + 3 * zone);
    writes.insert(writes.end(), {{reg, c.red},
                                 {static_cast<std::uint16_t>(reg + 1), c.blue},
                                 {static_cast<std::uint16_t>(reg + 2), c.green}});
  }
  return writes;
}

// Four transfers: 1 into 0x8020 selects direct mode, then 1 into 0x80a0 applies it. The effect
// controls write the same two registers, with 0 in 0x8020.
Transcript ene_switch_to_direct() {
  Transcript t = ene_byte_of(0x8020, 1);
  append(t, ene_byte_of(0x80a0, 1));
  return t;
}

// The controls of an effect in the order the chip takes them: speed, direction, mode, the switch
// to effect mode, apply.
Transcript ene_effect_controls(std::uint8_t speed, std::uint8_t direction, std::uint8_t mode) {
  // Ten transfers, two for each of the five registers. Apply comes last, after the values it is to
  // put into force.
  Transcript t;
  for (auto [reg, value] : RegisterWrites{
           {0x8022, speed}, {0x8023, direction}, {0x8021, mode}, {0x8020, 0}, {0x80a0, 1}}) {
    append(t, ene_byte_of(reg, value));
  }
  return t;
}

// Bytes that are not listed stay zero. at() throws for an index above 63, so a typing error in a
// test row cannot write outside the array.
std::array<std::uint8_t, 64> ene_config(const std::map<std::size_t, std::uint8_t>& bytes) {
  std::array<std::uint8_t, 64> config{};
  for (const auto& [index, value] : bytes) config.at(index) = value;
  return config;
}

// Turns success and failure into one comparable text. A single EXPECT_EQ then covers both, and an
// unexpected failure prints its error message.
std::string show(const LedResult<>& result) {
  return result ? std::string("ok") : result.error().display();
}

// Builds the parameters directly, without build_effect_params. That lets tests hand a controller
// combinations such as a speed of 200 or a form that does not fit the mode. Brightness is not set
// here.
EffectParams effect(std::string mode, EffectForm form, std::vector<Rgb> colors = {},
                    std::uint8_t speed = 0, Direction direction = Direction::left) {
  EffectParams params;
  params.mode = std::move(mode);
  params.form = form;
  params.colors = std::move(colors);
  params.speed = speed;
  params.direction = direction;
  return params;
}

// Holds an ENE controller together with the simulated chip and bus behind it. A test calls build
// or build_two_zone_chip first, because controller_ is null until then. Tests of construction
// itself skip build and use bus_ and device_ directly.
class EneControllerTest : public ::testing::Test {
 protected:
  // A chip with the given name and configuration bytes; the construction reads are dropped from
  // the transcript.
  void build(std::string_view name, const std::map<std::size_t, std::uint8_t>& config) {
    device_ = std::make_shared<sim::EneDevice>(name, ene_config(config));
    bus_->attach(kEneTestAddress, device_);
    auto made = make_ene_controller(sim::make_bus(bus_), kEneTestAddress);
    // A failed ASSERT leaves just this function, not the test that called it. Callers therefore
    // wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on with a null controller_.
    ASSERT_TRUE(made.has_value()) << made.error().display();
    controller_ = std::move(*made);
    bus_->clear_transcript();
  }

  // "AUMA0-E6K5-0107" with two zones: direct colours at 0x8100, effect colours at 0x8160.
  void build_two_zone_chip() { build("AUMA0-E6K5-0107", {{2, 5}, {3, 2}}); }

  // Compares as text such as "67 w 01 03", which keeps failure output readable.
  std::vector<std::string> transcript() const { return sim::describe(bus_->transcript()); }

  std::shared_ptr<sim::SimBus> bus_ = std::make_shared<sim::SimBus>();
  // Kept next to the bus so that tests can set and inspect registers without going through the
  // controller.
  std::shared_ptr<sim::EneDevice> device_;
  RgbControllerPtr controller_;
};

TEST_F(EneControllerTest, ConstructionReadsNameThenConfigurationRegisterByRegister) {
  device_ = std::make_shared<sim::EneDevice>("AUMA0-E6K5-0107", ene_config({{3, 0}}));
  bus_->attach(kEneTestAddress, device_);
  ASSERT_TRUE(make_ene_controller(sim::make_bus(bus_), kEneTestAddress).has_value());
  Transcript expected;
  // Sixteen name registers and 64 configuration registers at two transfers each make 160
  // transfers. The name takes indexes 0 to 31 and the configuration 32 to 159, which is where the
  // failure indexes of ConstructionFailsWithTheReadError come from.
  for (std::uint16_t i = 0; i < 16; ++i) append(expected, ene_read_of(0x1000 + i));
  for (std::uint16_t i = 0; i < 64; ++i) append(expected, ene_read_of(0x1c00 + i));
  EXPECT_EQ(transcript(), sim::describe(expected));
}

// The name picks the configuration byte that holds the zone count and the two colour bases; the
// bases show in where a static colour (direct) and an effect colour (effect) land.
TEST_F(EneControllerTest, NameAndConfigurationDecideZonesAndBases) {
  struct Case {
    std::string name;
    std::map<std::size_t, std::uint8_t> config;
    std::uint32_t zones;
    std::uint16_t direct_base;
    std::uint16_t effect_base;
  };
  // Where both bytes are given they lead to different zone counts, so reading the wrong one shows.
  // "AUMA0-E6K5-0107" and "-1114" use byte 3, the others byte 2. The count is held between 1 and
  // 64: {3, 0} gives 1, {2, 70} gives 64, while 63 and 64 pass unchanged.
  const Case cases[] = {
      {"AUMA0-E6K5-0107", {{2, 5}, {3, 0}}, 1, 0x8100, 0x8160},
      {"AUMA0-E6K5-1114", {{2, 7}, {3, 2}}, 2, 0x8100, 0x8160},
      {"AUDA0-E6K5-0101", {{2, 3}, {3, 9}}, 3, 0x8100, 0x8160},
      {"ROG STRIX ARION", {{2, 1}, {3, 4}}, 1, 0x8100, 0x8160},
      {"AUMA0-E6K5-0108", {{2, 2}, {3, 5}}, 2, 0x8000, 0x8010},
      // Sixteen bytes, the last not UTF-8: no name at all, whatever it starts with.
      {"AUMA0-E6K5-0107\xff", {{2, 2}, {3, 5}}, 2, 0x8000, 0x8010},
      {"\xc3\x28", {{2, 0}}, 1, 0x8000, 0x8010},
      {"AUDA0-E6K5-0101", {{2, 70}}, 64, 0x8100, 0x8160},
      {"AUMA0-E6K5-0107", {{3, 64}}, 64, 0x8100, 0x8160},
      {"AUMA0-E6K5-0107", {{3, 63}}, 63, 0x8100, 0x8160},
  };
  const Rgb direct_color{0x11, 0x22, 0x33};
  const Rgb effect_color{0x44, 0x55, 0x66};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " zones " + std::to_string(c.zones));
    // A new bus for each row, so that build attaches its chip to an empty one and no registers
    // carry over from the row before.
    bus_ = std::make_shared<sim::SimBus>();
    ASSERT_NO_FATAL_FAILURE(build(c.name, c.config));
    EXPECT_EQ(controller_->zone_count(), c.zones);

    Registers before = device_->registers();
    ASSERT_EQ(show(controller_->set_static_color(direct_color)), "ok");
    // The controller is new and has not shown a colour yet, so the switch to direct mode belongs
    // to the expected writes.
    RegisterWrites writes{{0x8020, 1}, {0x80a0, 1}};
    const auto colors = ene_color_writes(c.direct_base, c.zones, direct_color);
    writes.insert(writes.end(), colors.begin(), colors.end());
    EXPECT_EQ(device_->registers(), with_writes(before, writes)) << "direct base";

    // Taken again because the static colour has changed the chip. With more than 32 zones the two
    // colour blocks also overlap: 64 zones of direct colour fill 0x8100 to 0x81bf, past the effect
    // base 0x8160. The expectation has to start from what is there now.
    before = device_->registers();
    ASSERT_EQ(show(controller_->apply_effect(effect("static", EffectForm::none, {effect_color}))),
              "ok");
    writes = ene_color_writes(c.effect_base, c.zones, effect_color);
    // A static effect writes zero speed and direction, mode 1, and then leaves direct mode.
    // with_writes turns the zeros into removed entries, among them the 0x8020 that the static
    // colour had set.
    writes.insert(writes.end(), {{0x8022, 0}, {0x8023, 0}, {0x8021, 1}, {0x8020, 0}, {0x80a0, 1}});
    EXPECT_EQ(device_->registers(), with_writes(before, writes)) << "effect base";
  }
}

TEST_F(EneControllerTest, ConstructionFailsWithTheReadError) {
  // The first pointer write, a name read, the last name read, the first and last configuration
  // reads.
  for (std::size_t fail_at : {0u, 1u, 31u, 32u, 159u}) {
    SCOPED_TRACE(fail_at);
    bus_ = std::make_shared<sim::SimBus>();
    bus_->attach(kEneTestAddress,
                 std::make_shared<sim::EneDevice>("AUMA0-E6K5-0107", ene_config({})));
    // Transfers count from zero. Register 15 of the name uses indexes 30 and 31, and index 32 is
    // the pointer write for the first configuration register.
    bus_->fail_transfer(fail_at);
    auto made = make_ene_controller(sim::make_bus(bus_), kEneTestAddress);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().display(), kNakText);
    // The failed transfer is recorded as well, hence the + 1. An exact size shows that
    // construction neither retries nor reads on.
    EXPECT_EQ(bus_->transcript().size(), fail_at + 1);
  }
  // Nothing is attached to this bus, so the first pointer write already goes unanswered.
  auto absent = make_ene_controller(sim::make_bus(std::make_shared<sim::SimBus>()), 0x67);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().display(), kNakText);
}

TEST_F(EneControllerTest, IdentityComesFromTheFamilyTable) {
  ASSERT_NO_FATAL_FAILURE(build_two_zone_chip());
  EXPECT_EQ(controller_->id(), "asus-ene");
  EXPECT_EQ(controller_->display_name(), "ENE-6K5xx");
  EXPECT_EQ(controller_->restore_capability(), "exact");
  // The controller has to offer the same modes as the family table, because callers may validate a
  // request against either.
  EXPECT_EQ(controller_->modes(), family_modes(ControllerKind::EneGpu));
}

// Whether a static colour first switches the chip to direct mode depends on what this object did
// last: only its own static colour or a restored direct state let it skip the switch.
TEST_F(EneControllerTest, StaticColourSwitchesToDirectModeOnlyWhenNotAlreadyThere) {
  ASSERT_NO_FATAL_FAILURE(build("AUMA0-E6K5-0107", {{3, 1}}));
  const Rgb red{0xff, 0, 0};
  const Rgb green{0, 0xff, 0};
  const Rgb blue{0, 0, 0xff};
  // Tag, switch, mode, speed, direction, one zone's effect colour, one zone's direct colour.
  const Bytes effect_state{0xe0, 0, 2, 3, 0, 1, 2, 3, 4, 5, 6};
  // Differs from effect_state in one byte, the value for register 0x8020. That byte alone decides
  // whether the controller counts itself as being in direct mode after a restore.
  const Bytes direct_state{0xe0, 1, 2, 3, 0, 1, 2, 3, 4, 5, 6};
  struct Step {
    std::string what;
    std::function<LedResult<>(RgbController&)> run;
    // Set for the steps that show a static colour: that colour and whether the switch comes
    // first.
    std::optional<Rgb> shown;
    bool switches = false;
  };
  // One controller runs through the steps in this order, and each step relies on the mode the one
  // before left behind. A new controller has to switch. Turning off is a black static colour and
  // stays in direct mode, and so does the "direct" effect. Breathing and the restored effect state
  // leave it, so the colours after them must switch again. Moving a step changes what the
  // following ones should expect.
  const Step steps[] = {
      {"first colour", [&](RgbController& c) { return c.set_static_color(red); }, red, true},
      {"second colour", [&](RgbController& c) { return c.set_static_color(green); }, green, false},
      {"off", [](RgbController& c) { return c.turn_off(); }, kBlack, false},
      {"breathing",
       [&](RgbController& c) {
         return c.apply_effect(effect("breathing", EffectForm::speed, {blue}, 50));
       }},
      {"colour after an effect", [&](RgbController& c) { return c.set_static_color(red); }, red,
       true},
      {"direct effect",
       [&](RgbController& c) { return c.apply_effect(effect("direct", EffectForm::none, {blue})); },
       blue, false},
      {"restore of an effect state", [&](RgbController& c) { return c.restore(effect_state); }},
      {"colour after that restore", [&](RgbController& c) { return c.set_static_color(green); },
       green, true},
      {"restore of a direct state", [&](RgbController& c) { return c.restore(direct_state); }},
      {"colour after that restore", [&](RgbController& c) { return c.set_static_color(red); }, red,
       false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    bus_->clear_transcript();
    ASSERT_EQ(show(step.run(*controller_)), "ok");
    // These steps just bring the controller into a state. Their success is checked above, and
    // their transfers are covered by other tests.
    if (!step.shown) continue;
    // With the switch a one-zone colour takes six transfers, without it two. Comparing the whole
    // transcript catches a missing switch as well as a needless one.
    Transcript expected = step.switches ? ene_switch_to_direct() : Transcript{};
    append(expected, ene_color_of(0x8100, *step.shown));
    EXPECT_EQ(transcript(), sim::describe(expected));
  }
}

TEST_F(EneControllerTest, RainbowAtSpeed30RightWritesItsControlsThroughPointerAndValue) {
  ASSERT_NO_FATAL_FAILURE(build("AUMA0-E6K5-0107", {{3, 0}}));
  ASSERT_EQ(show(controller_->apply_effect(
                effect("rainbow", EffectForm::speed_direction, {}, 30, Direction::right))),
            "ok");
  // Written out byte by byte instead of using the helpers, so a mistake shared by the helpers and
  // the controller would still show here. Speed 30 becomes 3, right becomes 1 and rainbow is mode
  // 5. No colour was given, so no colour is written.
  EXPECT_EQ(transcript(),
            (std::vector<std::string>{"67 w 00 80 22", "67 w 01 03", "67 w 00 80 23", "67 w 01 01",
                                      "67 w 00 80 21", "67 w 01 05", "67 w 00 80 20", "67 w 01 00",
                                      "67 w 00 80 a0", "67 w 01 01"}));
}

TEST_F(EneControllerTest, EffectsWriteTheirColourToEveryZoneThenSpeedDirectionModeAndApply) {
  ASSERT_NO_FATAL_FAILURE(build_two_zone_chip());
  const Rgb c{0x10, 0x20, 0x30};
  struct Case {
    EffectParams params;
    std::uint8_t speed;
    std::uint8_t direction;
    std::uint8_t mode;
  };
  // The expected speeds fit 4 * (100 - speed) / 100 with a half added before truncation, so a
  // higher percentage gives a lower register value: 0 gives 4, 62 gives 1.52 + 0.5 -> 2, and 100
  // gives 0. The form decides whether the scale applies. "static" also carries speed 0, but its
  // form is none, so the register gets 0 and not 4. Right is 1, and left or no direction is 0.
  const Case cases[] = {
      {effect("off", EffectForm::none), 0, 0, 0},
      {effect("static", EffectForm::none, {c}), 0, 0, 1},
      {effect("breathing", EffectForm::speed, {c}, 0), 4, 0, 2},
      {effect("flashing", EffectForm::speed, {c}, 100), 0, 0, 3},
      // Above 100 counts as 100.
      {effect("spectrum-cycle", EffectForm::speed, {}, 200), 0, 0, 4},
      {effect("random-flicker", EffectForm::speed, {}, 50), 2, 0, 13},
      // The scale rounds to nearest: 12 % gives 4.02 -> 4, 87 % gives 1.02 -> 1.
      {effect("breathing", EffectForm::speed, {c}, 12), 4, 0, 2},
      {effect("rainbow", EffectForm::speed_direction, {}, 30, Direction::right), 3, 1, 5},
      {effect("chase-fade", EffectForm::speed_direction, {c}, 87, Direction::left), 1, 0, 7},
      {effect("chase", EffectForm::speed_direction, {c}, 62, Direction::right), 2, 1, 9},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.params.mode + " speed " + std::to_string(k.params.speed));
    bus_->clear_transcript();
    ASSERT_EQ(show(controller_->apply_effect(k.params)), "ok");
    Transcript expected;
    // An effect without a colour leaves the colour registers alone. With one, the same colour goes
    // to both zones, at 0x8160 and three registers on at 0x8163.
    if (!k.params.colors.empty()) {
      append(expected, ene_color_of(0x8160, c));
      append(expected, ene_color_of(0x8163, c));
    }
    append(expected, ene_effect_controls(k.speed, k.direction, k.mode));
    EXPECT_EQ(transcript(), sim::describe(expected));
  }
}

TEST_F(EneControllerTest, SnapshotReadsControlsThenEffectThenDirectColours) {
  ASSERT_NO_FATAL_FAILURE(build_two_zone_chip());
  // Listed in the order of the reads, which is also the order of the snapshot bytes. The values
  // differ from one another, so two swapped registers would show.
  const RegisterWrites state{{0x8020, 1},  {0x8021, 9},  {0x8022, 2},  {0x8023, 1},
                             {0x8160, 10}, {0x8161, 11}, {0x8162, 12}, {0x8163, 13},
                             {0x8164, 14}, {0x8165, 15}, {0x8100, 20}, {0x8101, 21},
                             {0x8102, 22}, {0x8103, 23}, {0x8104, 24}, {0x8105, 25}};
  // Setting registers on the device makes no bus transfer, so the transcript below holds nothing
  // but the controller's reads.
  for (const auto& [reg, value] : state) device_->set(reg, value);
  auto snap = controller_->snapshot();
  ASSERT_TRUE(snap.has_value()) << snap.error().display();
  // The tag 0xe0, four control bytes, then six effect and six direct colour bytes for two zones:
  // 17 in all. Colour bytes are stored as the chip holds them, without reordering blue and green.
  EXPECT_EQ(*snap, (Bytes{0xe0, 1, 9, 2, 1, 10, 11, 12, 13, 14, 15, 20, 21, 22, 23, 24, 25}));
  Transcript expected;
  for (const auto& [reg, value] : state) append(expected, ene_read_of(reg));
  EXPECT_EQ(transcript(), sim::describe(expected));
}

TEST_F(EneControllerTest, RestoreWritesColoursThenModeSpeedDirectionSwitchAndApply) {
  ASSERT_NO_FATAL_FAILURE(build("AUMA0-E6K5-0107", {{3, 1}}));
  // Surplus bytes after the payload are ignored.
  ASSERT_EQ(show(controller_->restore(Bytes{0xe0, 0, 7, 3, 1, 10, 11, 12, 20, 21, 22, 99})), "ok");
  Transcript expected;
  // The snapshot bytes go back in chip order, so they are spelled out here. ene_color_of would
  // take them as red, green, blue and swap the last two.
  append(expected, {sim::write_of(kEneTestAddress, ene_pointer(0x8160)),
                    sim::write_of(kEneTestAddress, {0x03, 0x03, 10, 11, 12})});
  append(expected, {sim::write_of(kEneTestAddress, ene_pointer(0x8100)),
                    sim::write_of(kEneTestAddress, {0x03, 0x03, 20, 21, 22})});
  // The switch value is the first control byte in the snapshot but is written fourth, just before
  // apply. Mode goes before speed and direction here, whereas apply_effect writes it after them.
  for (auto [reg, value] :
       RegisterWrites{{0x8021, 7}, {0x8022, 3}, {0x8023, 1}, {0x8020, 0}, {0x80a0, 1}}) {
    append(expected, ene_byte_of(reg, value));
  }
  EXPECT_EQ(transcript(), sim::describe(expected));
}

TEST_F(EneControllerTest, SnapshotThenRestorePutsEveryRegisterBack) {
  ASSERT_NO_FATAL_FAILURE(build_two_zone_chip());
  for (auto [reg, value] : RegisterWrites{{0x8020, 0},
                                          {0x8021, 5},
                                          {0x8022, 2},
                                          {0x8023, 1},
                                          {0x8160, 1},
                                          {0x8162, 2},
                                          {0x8165, 3},
                                          {0x8101, 4},
                                          {0x8103, 5},
                                          {0x8104, 6}}) {
    device_->set(reg, value);
  }
  // Apply is a strobe, not state: whatever it last held says nothing about the lights.
  device_->set(0x80a0, 1);
  // 0x80a0 already holds 1 at this point because a restore ends by writing 1 there. Without that
  // the register maps could not match, although the snapshot does not record this register.
  const Registers before = device_->registers();
  auto snap = controller_->snapshot();
  ASSERT_TRUE(snap.has_value()) << snap.error().display();
  EXPECT_EQ(snap->size(), 17u);

  // The static colour overwrites the direct colours, and the effect below overwrites the effect
  // colours and the controls. The restore therefore has something to repair in each part of the
  // snapshot.
  ASSERT_EQ(show(controller_->set_static_color({1, 2, 3})), "ok");
  ASSERT_EQ(show(controller_->apply_effect(
                effect("chase", EffectForm::speed_direction, {{7, 8, 9}}, 10, Direction::right))),
            "ok");
  // Guards the test itself: if nothing had changed, the final comparison would pass without a
  // working restore.
  ASSERT_NE(device_->registers(), before);
  ASSERT_EQ(show(controller_->restore(*snap)), "ok");
  EXPECT_EQ(device_->registers(), before);
}

TEST_F(EneControllerTest, RestoreRefusesShortSnapshotsBeforeWriting) {
  ASSERT_NO_FATAL_FAILURE(build_two_zone_chip());
  struct Case {
    std::size_t payload;
    std::string error;
  };
  // Two limits apply, with different texts. Fewer than four bytes after the tag cannot hold the
  // controls and are "too short". Two zones then need 4 + 6 + 6 = 16 bytes, so 4 to 15 are
  // "incomplete" and 16 is enough.
  const Case cases[] = {
      {0, "unsupported: ENE snapshot too short"},
      {3, "unsupported: ENE snapshot too short"},
      {4, "unsupported: ENE snapshot is incomplete"},
      {15, "unsupported: ENE snapshot is incomplete"},
      {16, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    bus_->clear_transcript();
    Bytes snap(1 + c.payload, 0);
    snap[0] = 0xe0;
    EXPECT_EQ(show(controller_->restore(snap)), c.error);
    // The length has to be checked before the first transfer, otherwise a refused snapshot could
    // leave the chip half restored.
    if (c.error != "ok") EXPECT_TRUE(transcript().empty());
  }
}

// Holds an Aura controller with its simulated chip. Unlike the ENE fixture it needs no build call,
// since there is no name or configuration to vary.
class AuraControllerTest : public ::testing::Test {
 protected:
  // The transcript is not cleared at the end. SnapshotAndRestoreCoverColourAndMode relies on
  // construction making no transfers, as it compares the whole transcript with four reads.
  void SetUp() override {
    bus_->attach(kAuraTestAddress, device_);
    auto made = make_aura_controller(sim::make_bus(bus_), kAuraTestAddress);
    ASSERT_TRUE(made.has_value()) << made.error().display();
    controller_ = std::move(*made);
  }

  std::vector<std::string> transcript() const { return sim::describe(bus_->transcript()); }

  std::shared_ptr<sim::SimBus> bus_ = std::make_shared<sim::SimBus>();
  std::shared_ptr<sim::RegisterDevice> device_ = sim::make_aura_device();
  RgbControllerPtr controller_;
};

TEST_F(AuraControllerTest, ColoursAndEffectsWriteRegistersFourToSeven) {
  const Rgb c{0x12, 0x34, 0x56};
  struct Case {
    std::string what;
    std::function<LedResult<>(RgbController&)> run;
    std::vector<std::string> transcript;
  };
  // One transfer writes one register, with its number and value together. The colour goes out as
  // red, green, blue, unlike on the ENE chip, and register 7 takes the mode last. A static colour,
  // "direct" and "static" give the same bytes. Both ways of turning off write black with mode 1.
  // "spectrum-cycle" has no colour and writes just the mode.
  const Case cases[] = {
      {"static colour",
       [&](RgbController& r) { return r.set_static_color(c); },
       {"29 w 04 12", "29 w 05 34", "29 w 06 56", "29 w 07 01"}},
      {"off",
       [](RgbController& r) { return r.turn_off(); },
       {"29 w 04 00", "29 w 05 00", "29 w 06 00", "29 w 07 01"}},
      {"off effect",
       [](RgbController& r) { return r.apply_effect(effect("off", EffectForm::none)); },
       {"29 w 04 00", "29 w 05 00", "29 w 06 00", "29 w 07 01"}},
      {"direct",
       [&](RgbController& r) { return r.apply_effect(effect("direct", EffectForm::none, {c})); },
       {"29 w 04 12", "29 w 05 34", "29 w 06 56", "29 w 07 01"}},
      {"static",
       [&](RgbController& r) { return r.apply_effect(effect("static", EffectForm::none, {c})); },
       {"29 w 04 12", "29 w 05 34", "29 w 06 56", "29 w 07 01"}},
      {"breathing",
       [&](RgbController& r) { return r.apply_effect(effect("breathing", EffectForm::none, {c})); },
       {"29 w 04 12", "29 w 05 34", "29 w 06 56", "29 w 07 02"}},
      {"flashing",
       [&](RgbController& r) { return r.apply_effect(effect("flashing", EffectForm::none, {c})); },
       {"29 w 04 12", "29 w 05 34", "29 w 06 56", "29 w 07 03"}},
      {"spectrum-cycle",
       [](RgbController& r) { return r.apply_effect(effect("spectrum-cycle", EffectForm::none)); },
       {"29 w 07 04"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    bus_->clear_transcript();
    ASSERT_EQ(show(k.run(*controller_)), "ok");
    EXPECT_EQ(transcript(), k.transcript);
  }
}

TEST_F(AuraControllerTest, SnapshotAndRestoreCoverColourAndMode) {
  for (auto [reg, value] : std::vector<std::pair<std::uint8_t, std::uint8_t>>{
           {0x04, 0xaa}, {0x05, 0xbb}, {0x06, 0xcc}, {0x07, 0x03}}) {
    device_->set(reg, value);
  }
  auto snap = controller_->snapshot();
  ASSERT_TRUE(snap.has_value()) << snap.error().display();
  // The tag 0xa0 followed by registers 4 to 7 in order. Each value is fetched in one transfer that
  // writes the register number and reads a byte.
  EXPECT_EQ(*snap, (Bytes{0xa0, 0xaa, 0xbb, 0xcc, 0x03}));
  EXPECT_EQ(transcript(),
            (std::vector<std::string>{"29 w 04 r 1", "29 w 05 r 1", "29 w 06 r 1", "29 w 07 r 1"}));

  // Changes both mode and colour first, so that the restore has to bring back all four registers.
  ASSERT_EQ(show(controller_->apply_effect(effect("spectrum-cycle", EffectForm::none))), "ok");
  ASSERT_EQ(show(controller_->set_static_color({1, 2, 3})), "ok");
  bus_->clear_transcript();
  ASSERT_EQ(show(controller_->restore(*snap)), "ok");
  EXPECT_EQ(transcript(),
            (std::vector<std::string>{"29 w 04 aa", "29 w 05 bb", "29 w 06 cc", "29 w 07 03"}));
  for (auto [reg, value] : std::vector<std::pair<std::uint8_t, std::uint8_t>>{
           {0x04, 0xaa}, {0x05, 0xbb}, {0x06, 0xcc}, {0x07, 0x03}}) {
    EXPECT_EQ(device_->reg(reg), value) << int{reg};
  }

  // Four bytes must follow the tag. Both none and three are refused, and without a transfer, so
  // the lights keep their state.
  for (const Bytes& short_snap : {Bytes{0xa0}, Bytes{0xa0, 1, 2, 3}}) {
    bus_->clear_transcript();
    EXPECT_EQ(show(controller_->restore(short_snap)), "unsupported: Aura snapshot too short");
    EXPECT_TRUE(transcript().empty());
  }
}

TEST_F(AuraControllerTest, IdentityComesFromTheFamilyTable) {
  EXPECT_EQ(controller_->id(), "asus-aura");
  EXPECT_EQ(controller_->display_name(), "ENE/ITE (Aura direct)");
  EXPECT_EQ(controller_->zone_count(), 1u);
  EXPECT_EQ(controller_->restore_capability(), "exact");
  EXPECT_EQ(controller_->modes(), family_modes(ControllerKind::AuraGpuDirect));
}

// Both families on one bus, each refusing what is not its own before any transfer.
class EneAuraRefusalTest : public ::testing::Test {
 protected:
  // The ENE chip gets two zones, which makes a complete snapshot of it 17 bytes long. Construction
  // leaves reads in the transcript, so the tests clear it before each call.
  void SetUp() override {
    bus_->attach(kEneTestAddress,
                 std::make_shared<sim::EneDevice>("AUMA0-E6K5-0107", ene_config({{3, 2}})));
    bus_->attach(kAuraTestAddress, sim::make_aura_device());
    auto ene = make_ene_controller(sim::make_bus(bus_), kEneTestAddress);
    ASSERT_TRUE(ene.has_value()) << ene.error().display();
    auto aura = make_aura_controller(sim::make_bus(bus_), kAuraTestAddress);
    ASSERT_TRUE(aura.has_value()) << aura.error().display();
    ene_ = std::move(*ene);
    aura_ = std::move(*aura);
  }

  RgbController& controller(ControllerKind kind) {
    // Any kind other than EneGpu gives the Aura controller, so a row must name one of these two.
    return kind == ControllerKind::EneGpu ? *ene_ : *aura_;
  }

  std::shared_ptr<sim::SimBus> bus_ = std::make_shared<sim::SimBus>();
  RgbControllerPtr ene_;
  RgbControllerPtr aura_;
};

TEST_F(EneAuraRefusalTest, ForeignSnapshotsTouchNothing) {
  const std::string foreign =
      "unsupported: restore called with a snapshot from a different controller";
  Bytes full_ene(17, 0);
  full_ene[0] = 0xe0;
  struct Case {
    ControllerKind kind;
    Bytes snapshot;
  };
  // The tag is checked before the length: an empty snapshot is reported as foreign, not as too
  // short. Some rows have the right length and a wrong tag, such as 17 bytes of 0x33 for ENE and
  // the one starting with 0x23 for Aura, so length alone must not be enough. Others are the
  // opposite controller's own snapshots.
  const Case cases[] = {
      {ControllerKind::EneGpu, {}},
      {ControllerKind::EneGpu, {0xa0, 0, 0, 0, 0}},
      {ControllerKind::EneGpu, Bytes(17, 0x33)},
      {ControllerKind::AuraGpuDirect, {}},
      {ControllerKind::AuraGpuDirect, full_ene},
      {ControllerKind::AuraGpuDirect, {0x23, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(controller_kind_name(c.kind)) + " " +
                 std::to_string(c.snapshot.size()));
    bus_->clear_transcript();
    EXPECT_EQ(show(controller(c.kind).restore(c.snapshot)), foreign);
    EXPECT_TRUE(bus_->transcript().empty());
  }
}

TEST_F(EneAuraRefusalTest, EffectsWithoutAnEncodingTouchNothing) {
  const Rgb c{1, 2, 3};
  struct Case {
    ControllerKind kind;
    EffectParams params;
    std::string error;
  };
  // A controller checks effect and form together and names both in the error. ENE breathing needs
  // a speed, so form none is refused, while Aura takes breathing without one. Aura rainbow is
  // refused even with form none, the form its accepted effects use. The left and right variants
  // share one name, so speed_brightness_right reads "speed+brightness+direction".
  const Case cases[] = {
      {ControllerKind::EneGpu, effect("rainbow", EffectForm::speed_brightness, {}, 30),
       "unsupported: effect rainbow has unexpected validated parameter form speed+brightness"},
      {ControllerKind::EneGpu, effect("breathing", EffectForm::none, {c}),
       "unsupported: effect breathing has unexpected validated parameter form none"},
      {ControllerKind::EneGpu, effect("static", EffectForm::speed, {c}, 10),
       "unsupported: effect static has unexpected validated parameter form speed"},
      {ControllerKind::EneGpu, effect("direct", EffectForm::speed_brightness_right, {c}),
       "unsupported: effect direct has unexpected validated parameter form "
       "speed+brightness+direction"},
      {ControllerKind::EneGpu, effect("wave", EffectForm::speed, {}, 10),
       "unsupported: effect wave has unexpected validated parameter form speed"},
      {ControllerKind::AuraGpuDirect, effect("static", EffectForm::speed_brightness, {c}),
       "unsupported: effect static has unexpected validated parameter form speed+brightness"},
      {ControllerKind::AuraGpuDirect, effect("spectrum-cycle", EffectForm::speed, {}, 10),
       "unsupported: effect spectrum-cycle has unexpected validated parameter form speed"},
      {ControllerKind::AuraGpuDirect, effect("rainbow", EffectForm::none),
       "unsupported: effect rainbow has unexpected validated parameter form none"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.params.mode);
    bus_->clear_transcript();
    EXPECT_EQ(show(controller(k.kind).apply_effect(k.params)), k.error);
    EXPECT_TRUE(bus_->transcript().empty());
  }
}

// A transfer that is not acknowledged ends the sequence with its error; what was written before
// it stays written, and nothing after it is tried.
TEST(EneAuraFailedWrites, StopAtTheFailureAndKeepEarlierWrites) {
  struct Case {
    std::string what;
    ControllerKind kind;
    std::function<LedResult<>(RgbController&)> run;
    // Index of the transfer that fails, counted from zero after construction.
    std::size_t fail_at;
    // The register writes completed before the failure. Anything else on the chip has to keep its
    // earlier value.
    RegisterWrites kept;
  };
  const Rgb c{1, 2, 3};
  // Counts for the two ENE colour rows: transfers 0 to 3 are the switch, 4 and 5 the first zone, 6
  // and 7 the second. Failing 1 loses the value for 0x8020, so nothing is kept. Failing 7 keeps
  // the switch and the first zone, stored as 1, 3, 2 because blue comes before green.
  const Case cases[] = {
      {"ENE colour, switch value",
       ControllerKind::EneGpu,
       [&](RgbController& r) { return r.set_static_color(c); },
       1,
       {}},
      {"ENE colour, second zone",
       ControllerKind::EneGpu,
       [&](RgbController& r) { return r.set_static_color(c); },
       7,
       {{0x8020, 1}, {0x80a0, 1}, {0x8100, 1}, {0x8101, 3}, {0x8102, 2}}},
      {"ENE effect, direction",
       ControllerKind::EneGpu,
       [&](RgbController& r) {
         // Transfers 0 to 3 write both zones, 4 and 5 the speed, 6 points at the direction
         // register and 7 would write it. Speed 0 scales to 4, which is why 0x8022 is kept with 4.
         return r.apply_effect(
             effect("chase", EffectForm::speed_direction, {c}, 0, Direction::right));
       },
       7,
       {{0x8160, 1}, {0x8161, 3}, {0x8162, 2}, {0x8163, 1}, {0x8164, 3}, {0x8165, 2}, {0x8022, 4}}},
      {"ENE restore, mode",
       ControllerKind::EneGpu,
       [](RgbController& r) {
         // Four colour blocks, two zones of effect and two of direct colour, take transfers 0 to
         // 7. Transfer 8 points at the mode register and 9 would write it. All colours are kept
         // and no control has changed yet.
         return r.restore(Bytes{0xe0, 1, 5, 2, 1, 10, 11, 12, 13, 14, 15, 20, 21, 22, 23, 24, 25});
       },
       9,
       {{0x8160, 10},
        {0x8161, 11},
        {0x8162, 12},
        {0x8163, 13},
        {0x8164, 14},
        {0x8165, 15},
        {0x8100, 20},
        {0x8101, 21},
        {0x8102, 22},
        {0x8103, 23},
        {0x8104, 24},
        {0x8105, 25}}},
      {"Aura colour, blue",
       ControllerKind::AuraGpuDirect,
       [&](RgbController& r) { return r.set_static_color(c); },
       2,
       {{0x04, 1}, {0x05, 2}}},
      {"Aura restore, mode",
       ControllerKind::AuraGpuDirect,
       [](RgbController& r) { return r.restore(Bytes{0xa0, 9, 8, 7, 2}); },
       3,
       {{0x04, 9}, {0x05, 8}, {0x06, 7}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto bus = std::make_shared<sim::SimBus>();
    std::shared_ptr<sim::EneDevice> ene;
    std::shared_ptr<sim::RegisterDevice> aura;
    // LedResult needs a value before the branches assign the real one. Starting with an error
    // means a branch that forgot to build would be caught by the ASSERT below.
    LedResult<RgbControllerPtr> made = std::unexpected(LedError::unsupported("not built"));
    if (k.kind == ControllerKind::EneGpu) {
      ene = std::make_shared<sim::EneDevice>("AUMA0-E6K5-0107", ene_config({{3, 2}}));
      bus->attach(kEneTestAddress, ene);
      made = make_ene_controller(sim::make_bus(bus), kEneTestAddress);
    } else {
      aura = sim::make_aura_device();
      bus->attach(kAuraTestAddress, aura);
      made = make_aura_controller(sim::make_bus(bus), kAuraTestAddress);
    }
    ASSERT_TRUE(made.has_value()) << made.error().display();
    bus->clear_transcript();
    // Read after construction and before the failing call, so the comparison covers just what that
    // call wrote.
    const Registers ene_before = ene ? ene->registers() : Registers{};
    std::array<std::uint8_t, 4> aura_before{};
    // The loop does not run when there is no Aura device, since its condition tests the pointer
    // first.
    for (std::uint8_t r = 0; aura && r < 4; ++r) aura_before[r] = aura->reg(0x04 + r);

    bus->fail_transfer(k.fail_at);
    EXPECT_EQ(show(k.run(**made)), kNakText);
    const auto transcript = bus->transcript();
    // The failing transfer is the last one recorded, so nothing was sent after it and it was not
    // repeated.
    ASSERT_EQ(transcript.size(), k.fail_at + 1);
    EXPECT_FALSE(transcript.back().acknowledged);

    if (ene) {
      EXPECT_EQ(ene->registers(), with_writes(ene_before, k.kept));
    } else {
      // Starts from the values read earlier, so registers that must stay untouched are checked
      // too. When the blue write fails, 0x06 and 0x07 have to hold what they held before.
      Registers expected;
      for (std::uint8_t r = 0; r < 4; ++r) expected[0x04 + r] = aura_before[r];
      expected = with_writes(expected, k.kept);
      for (const auto& [reg, value] : expected) {
        EXPECT_EQ(aura->reg(static_cast<std::uint8_t>(reg)), value) << reg;
      }
    }
  }
}

// After a switch that was never acknowledged the chip may still be in effect mode, so the next
// colour must send the switch again.
TEST_F(EneControllerTest, FailedSwitchIsSentAgainByTheNextColour) {
  ASSERT_NO_FATAL_FAILURE(build("AUMA0-E6K5-0107", {{3, 1}}));
  // Index 1 is the value write for 0x8020, the second transfer of the switch.
  bus_->fail_transfer(1);
  EXPECT_EQ(show(controller_->set_static_color({1, 2, 3})), kNakText);
  bus_->clear_transcript();
  ASSERT_EQ(show(controller_->set_static_color({1, 2, 3})), "ok");
  // The whole switch is expected again, apply included. The controller may count itself as being
  // in direct mode only once the switch has gone through; noting it earlier would leave the colour
  // to be sent without a switch.
  Transcript expected = ene_switch_to_direct();
  append(expected, ene_color_of(0x8100, {1, 2, 3}));
  EXPECT_EQ(transcript(), sim::describe(expected));
}

}  // namespace
}  // namespace velmora::led::ene_test

// The transcript program drives a controller through the worker's real device code (open, the
// I2C_RDWR ioctl) under the preload stand-in; the same operations on the in-process bus must give
// the same answers and put the same bytes on the wire.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "modules/led/families.hpp"
#include "modules/led/rgb.hpp"
#include "support/i2c_sim.hpp"
#include "support/led_ops.hpp"
#include "support/test_support.hpp"

namespace velmora::led {
namespace {

// One adapter number shared by both sides: the key in the scenario, the lookup of the in-process
// adapter, the program's --adapter argument and the filter on the transcript file. If these
// disagreed, the two runs would not be talking to the same device list.
constexpr std::uint32_t kProgramAdapter = 3;

// One controller and the script of operations that both sides run against it. The kind is a name,
// since it goes to controller_kind_from_name in the test and to --kind on the command line.
struct ProgramCase {
  const char* kind;
  std::uint8_t address;
  // Reaches the in-process controller through ControllerOptions and the program as the bare flag
  // --fourth-zone, which is left out when false.
  bool fourth_zone;
  std::string devices;  // the adapter's device list in the scenario
  std::vector<std::string> ops;
};

// The pieces are joined as raw text with no escaping, so the path must need no JSON escapes and
// the devices must already be a JSON array. With devices [] the result ends in
// "adapters":{"3":[]}}.
std::string program_scenario(const ProgramCase& c, const std::string& transcript) {
  return std::string(R"({"transcript":")") + transcript + R"(","adapters":{")" +
         std::to_string(kProgramAdapter) + R"(":)" + c.devices + "}}";
}

// Splits on newlines and drops them, so a missing newline after the last line changes nothing and
// empty output gives no lines.
std::vector<std::string> program_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every entry is a single line of JSON, because the test ends each operation with a newline on the
// program's stdin. The three colour bytes differ, 0x12, 0x34 and 0x56, so exchanged channels would
// show in the bytes.
const std::vector<std::string> kCommonOps = {
    R"({"op":"info"})",
    R"({"op":"set_static_color","color":[18,52,86]})",
    R"({"op":"snapshot"})",
    R"({"op":"turn_off"})",
};

// The extra operations run after the common ones, so they meet a controller that has already been
// coloured, read and turned off.
std::vector<std::string> with_common(std::vector<std::string> extra) {
  auto ops = kCommonOps;
  ops.insert(ops.end(), extra.begin(), extra.end());
  return ops;
}

// A register file at the family's address: it acknowledges every write and reads back what was
// written, which is all the register families and the frame families need.
std::string registers_at(int address) {
  return R"([{"address":)" + std::to_string(address) + R"(,"device":"registers"}])";
}

// Takes the inside of a JSON object without braces or a leading comma: "mode":"rainbow" becomes
// {"op":"apply_effect","mode":"rainbow"}.
std::string effect_op(const std::string& rest) { return R"({"op":"apply_effect",)" + rest + "}"; }

// The EneGpu cases are written out because they need the "ene" device with a name and config; the
// rest come from a table, since a plain register file serves them.
std::vector<ProgramCase> program_cases() {
  struct Family {
    const char* kind;
    std::uint8_t address;
    bool fourth_zone;
    std::string effect;
    // Hex text for the first restore of the case. The second restore sends ff, which no row uses,
    // so the answers to both a listed and an unlisted value are compared.
    std::string own_tag;
  };
  const Family families[] = {
      {"AuraGpuDirect", 0x29, false, R"("mode":"spectrum-cycle")", "a0"},
      {"MsiGpu", 0x68, false, R"("mode":"static","colors":[[255,0,0]],"brightness":100)", "33"},
      {"MsiGpuV2", 0x68, false,
       R"("mode":"wave","colors":[[255,0,0],[0,255,0]],"speed":80,"brightness":50,"direction":"left")",
       "33"},
      {"GigabyteFusionGpu", 0x62, false,
       R"("mode":"breathing","colors":[[1,2,3]],"speed":50,"brightness":90)", "71"},
      {"GigabyteFusion2Gpu", 0x63, false,
       R"("mode":"tricolor","colors":[[1,0,0],[0,1,0],[0,0,1]],"speed":50,"brightness":90)", "72"},
      {"GigabyteFusion2Blackwell", 0x63, false,
       R"("mode":"breathing","colors":[[9,9,9]],"speed":0,"brightness":0)", "75"},
      {"EvgaGpuV1", 0x49, false, R"("mode":"rainbow")", "e1"},
      {"EvgaGpuV2", 0x49, false,
       R"("mode":"breathing","colors":[[1,2,3]],"speed":60,"brightness":40)", "e2"},
      {"EvgaGpuV3", 0x2d, false, R"("mode":"spectrum-cycle","speed":0,"brightness":100)", "e3"},
      {"EvgaGp102", 0x4a, false, R"("mode":"direct","colors":[[7,8,9]])", "e4"},
      {"PnyGpu", 0x49, false, R"("mode":"strobe","colors":[[0,0,255]],"speed":40,"brightness":70)",
       "9e"},
      {"PnyLovelace", 0x60, false, R"("mode":"breathing","colors":[[255,0,0]],"speed":0)", "60"},
      {"PnyArgbEpicX", 0x60, true, R"("mode":"neon","speed":50,"brightness":50)", "5e"},
      {"GalaxV1", 0x23, false, R"("mode":"cycle-breathing")", "23"},
      {"GalaxV2", 0x51, false,
       R"("mode":"breathing","colors":[[1,2,3]],"speed":100,"brightness":0)", "51"},
      {"Colorful", 0x61, false, R"("mode":"direct","colors":[[18,52,86]])", "61"},
  };
  // The device address is decimal inside the JSON and must equal the hex one beside the kind: 103
  // is 0x67.
  std::vector<ProgramCase> cases = {
      {"EneGpu", 0x67, false,
       R"([{"address":103,"device":"ene","name":"AUMA0-E6K5-0107","config":{"3":2}}])",
       with_common({effect_op(R"("mode":"rainbow","speed":30,"direction":"right")"),
                    R"({"op":"restore","hex":"e0"})",
                    effect_op(R"("mode":"static","speed":30,"brightness":20)")})},
      {"EneGpu",
       0x67,
       false,
       R"([{"address":103,"device":"ene","name":"ROG STRIX ARION","config":{"2":70}}])",
       {R"({"op":"info"})", R"({"op":"set_static_color","color":[1,2,3]})",
        R"({"op":"set_static_color","color":[4,5,6]})"}},
  };
  // Each row becomes eight operations: the four common ones, its effect, modes and two restores.
  for (const auto& f : families) {
    cases.push_back({f.kind, f.address, f.fourth_zone, registers_at(f.address),
                     with_common({effect_op(f.effect), R"({"op":"modes"})",
                                  R"({"op":"restore","hex":")" + f.own_tag + R"("})",
                                  R"({"op":"restore","hex":"ff"})"})});
  }
  return cases;
}

TEST(TranscriptProgram, GivesTheInProcessBusesAnswersAndBytes) {
  for (const auto& c : program_cases()) {
    // EneGpu occurs twice, so the device list is needed to tell which case failed.
    SCOPED_TRACE(std::string(c.kind) + " " + c.devices);
    // A fresh directory for each case keeps one case's transcript from mixing with the next.
    testing::TempDir dir;
    const auto transcript = (dir.path() / "transcript.jsonl").string();
    const auto scenario_text = program_scenario(c, transcript);
    const auto scenario_file = dir.path() / "scenario.json";
    std::ofstream(scenario_file) << scenario_text;

    auto scenario = testing::i2c::parse_scenario(scenario_text);
    ASSERT_TRUE(scenario) << scenario.error();
    // Kept to the end of the case, because the in-process transcript is read from it after the
    // operations have run.
    auto adapter = scenario->adapters.at(kProgramAdapter);
    const auto kind = controller_kind_from_name(c.kind);
    ASSERT_TRUE(kind);
    auto controller = make_controller(*kind, testing::i2c::make_bus(adapter), c.address,
                                      ControllerOptions{.fourth_zone = c.fourth_zone});
    ASSERT_TRUE(controller) << controller.error().display();
    std::vector<std::string> answers;
    std::string input;
    // Answers and stdin are built in the same pass, so answer number n belongs to input line n.
    for (const auto& op : c.ops) {
      answers.push_back(testing::run_controller_op(**controller, op));
      input += op + "\n";
    }

    // The address is sent in decimal, 41 for 0x29, because the byte is promoted to int; the error
    // test passes hex.
    std::vector<std::string> argv = {std::string(VLMR_FAKES_DIR) + "/fake_i2c_transcript",
                                     "--kind",
                                     c.kind,
                                     "--adapter",
                                     std::to_string(kProgramAdapter),
                                     "--address",
                                     std::to_string(c.address)};
    if (c.fourth_zone) argv.push_back("--fourth-zone");
    auto run = testing::run_process(argv, {.env = {{"LD_PRELOAD", VLMR_FAKE_I2C_LIBRARY},
                                                   {"FAKE_I2C_SCENARIO", scenario_file.string()}},
                                           .stdin_text = input});
    // Checked before the comparisons, as a program that stopped early would only give confusing
    // differences. A failure here also ends the loop, so later cases do not run.
    ASSERT_EQ(run.status, 0) << run.err;
    // Text equality for each line, so key order and the number of answers count as well as the
    // values.
    EXPECT_EQ(program_lines(run.out), answers);
    EXPECT_EQ(
        testing::i2c::describe(testing::i2c::read_transcript_file(transcript, kProgramAdapter)),
        testing::i2c::describe(adapter->transcript()));
  }
}

// Adapter 3 exists but has no devices and adapter 7 is not listed at all, which separates a failed
// open from a failed transfer.
TEST(TranscriptProgram, AMissingAdapterOrAFailedConstructionPrintsTheErrorAndExits1) {
  testing::TempDir dir;
  const auto scenario_file = dir.path() / "scenario.json";
  std::ofstream(scenario_file) << R"({"transcript":")" << (dir.path() / "t.jsonl").string()
                               << R"(","adapters":{"3":[]}})";
  const testing::ProcessOptions options{.env = {{"LD_PRELOAD", VLMR_FAKE_I2C_LIBRARY},
                                                {"FAKE_I2C_SCENARIO", scenario_file.string()}}};
  auto missing = testing::run_process({std::string(VLMR_FAKES_DIR) + "/fake_i2c_transcript", "--kind", "GalaxV2",
                                       "--adapter", "7", "--address", "0x51"},
                                      options);
  // The error arrives as JSON on stdout, like an ordinary answer, and only the exit status sets it
  // apart.
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out,
            "{\"ok\":false,\"error\":\"i2c error: open /dev/i2c-7: No such file or directory\"}\n");
  // Nothing answers at 0x67: the ENE chip's name cannot be read.
  auto no_chip = testing::run_process({std::string(VLMR_FAKES_DIR) + "/fake_i2c_transcript", "--kind", "EneGpu",
                                       "--adapter", "3", "--address", "0x67"},
                                      options);
  EXPECT_EQ(no_chip.status, 1);
  // Only the start of the message is pinned; the system's reason after it is left open.
  EXPECT_NE(no_chip.out.find("I2C_RDWR ioctl failed: "), std::string::npos) << no_chip.out;
}

}  // namespace
}  // namespace velmora::led

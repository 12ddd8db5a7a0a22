/*
 * Pins down how the in-process I2C adapter and the chip models attached to it behave. A typical
 * test builds a SimBus, attaches a device at a 7-bit address, wraps the adapter with make_bus and
 * talks to it through led::I2cBus; a few hand raw messages to transfer instead. Outcomes are
 * judged by the returned value or error, the chip's registers and the adapter's transcript. Chips
 * keep a pointer, and in the ENE case an armed read, between transfers, so the order of calls
 * inside a test is part of what it checks. The closing tests cover the transcript file format and
 * the JSON scenarios that set up adapters.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <stdexcept>

#include "modules/led/i2c.hpp"
#include "support/i2c_sim.hpp"
#include "support/test_support.hpp"

namespace velmora::testing::i2c {
namespace {

constexpr std::uint8_t kSimEneAddress = 0x67;
// Full display text of a transfer that was not acknowledged. The tail is the C library's wording
// for ENXIO, so these comparisons depend on the platform's message text.
const std::string kSimNak = "i2c error: I2C_RDWR ioctl failed: No such device or address";
using LedReadResult = led::LedResult<Bytes>;

// Expands a sparse map into the full 64-byte table, leaving bytes not named at zero. Keys must be
// 0 to 63, because the array index is not range-checked: {{2, 4}, {3, 2}} sets config[2] to 4 and
// config[3] to 2.
std::array<std::uint8_t, 64> sim_config(std::map<std::size_t, std::uint8_t> bytes) {
  std::array<std::uint8_t, 64> config{};
  for (const auto& [index, value] : bytes) config[index] = value;
  return config;
}

// Reads ENE register `r` the way the controller code does: set the pointer, then the read
// command with a one-byte reply.
LedReadResult sim_ene_read(led::I2cBus& bus, std::uint16_t r) {
  // The pointer goes out high byte first after the 0x00 command, so register 0x8021 is sent as 00
  // 80 21.
  const Bytes point = {0x00, static_cast<std::uint8_t>(r >> 8), static_cast<std::uint8_t>(r)};
  // Stop on a failed pointer write; reading on would return the byte at whatever register the
  // pointer held before.
  if (auto pointed = bus.write(kSimEneAddress, point); !pointed) {
    return std::unexpected(pointed.error());
  }
  // Command and read travel as one transfer, so a complete register read costs two adapter calls.
  // Tests that pick a call number to fail have to count it that way.
  return bus.write_read(kSimEneAddress, Bytes{0x81}, 1);
}

// One adapter with an ENE chip at 0x67, reached through the in-process bus.
struct SimEneFixture {
  // The fixture keeps its own reference to the chip, so tests can inspect or preset registers
  // directly while the adapter serves the same object over the bus.
  std::shared_ptr<EneDevice> chip =
      std::make_shared<EneDevice>("AUMA0-E6K5-0107", sim_config({{2, 4}, {3, 2}}));
  std::shared_ptr<SimBus> adapter = std::make_shared<SimBus>();
  std::unique_ptr<led::I2cBus> bus;

  SimEneFixture() {
    adapter->attach(kSimEneAddress, chip);
    bus = make_bus(adapter);
  }

  // Reads one register over the bus. A failed read is recorded as a test failure and yields 0xee,
  // so the error is never dereferenced and the test can go on. No caller here expects 0xee, so the
  // fallback also fails the caller's own comparison.
  std::uint8_t read_register(std::uint16_t r) {
    auto value = sim_ene_read(*bus, r);
    EXPECT_TRUE(value.has_value()) << (value ? "" : value.error().display());
    return value && value->size() == 1 ? (*value)[0] : 0xee;
  }
};

TEST(SimEneDevice, NameAndConfigurationReadThroughThePointer) {
  SimEneFixture f;
  std::string name;
  // The name has 15 characters, so the zero in register 0x100f ends the loop. The bound of 16
  // matters for a name that fills its registers and has no terminating zero.
  for (std::uint16_t i = 0; i < 16; ++i) {
    const auto byte = f.read_register(static_cast<std::uint16_t>(0x1000 + i));
    if (byte == 0) break;
    name.push_back(static_cast<char>(byte));
  }
  EXPECT_EQ(name, "AUMA0-E6K5-0107");
  // Configuration byte n is read at 0x1c00 + n. Bytes 2 and 3 come from the fixture, and byte 4
  // was not set, so it reads as zero.
  EXPECT_EQ(f.read_register(0x1c02), 4);
  EXPECT_EQ(f.read_register(0x1c03), 2);
  EXPECT_EQ(f.read_register(0x1c04), 0);
}

TEST(SimEneDevice, SingleAndThreeByteWritesLandAtThePointerWhichStaysPut) {
  SimEneFixture f;
  ASSERT_TRUE(f.bus->write(kSimEneAddress, Bytes{0x00, 0x80, 0x21}));
  ASSERT_TRUE(f.bus->write(kSimEneAddress, Bytes{0x01, 0x05}));
  // No new pointer is sent before this second value. It must replace the 5 at 0x8021; a pointer
  // that advanced would put the 7 in 0x8022, which is why that register is checked for zero.
  ASSERT_TRUE(f.bus->write(kSimEneAddress, Bytes{0x01, 0x07}));
  EXPECT_EQ(f.chip->reg(0x8021), 7);
  EXPECT_EQ(f.chip->reg(0x8022), 0);

  ASSERT_TRUE(f.bus->write(kSimEneAddress, Bytes{0x00, 0x81, 0x00}));
  // A block write is the command 0x03, the count 3 and three data bytes, which fill consecutive
  // registers starting at the pointer.
  ASSERT_TRUE(f.bus->write(kSimEneAddress, Bytes{0x03, 0x03, 0x10, 0x20, 0x30}));
  EXPECT_EQ(f.chip->reg(0x8100), 0x10);
  EXPECT_EQ(f.chip->reg(0x8101), 0x20);
  EXPECT_EQ(f.chip->reg(0x8102), 0x30);
  EXPECT_EQ(f.read_register(0x8100), 0x10);
}

TEST(SimEneDevice, WritesOutsideTheProtocolAreNotAcknowledgedAndChangeNothing) {
  const std::vector<Bytes> refused = {
      {0x02, 0x01},                    // unknown command
      {0x00, 0x80},                    // pointer without its low byte
      {0x00, 0x80, 0x20, 0x00},        // pointer with a byte too many
      {0x01},                          // value write without the value
      {0x01, 0x01, 0x01},              // value write with two values
      {0x03, 0x02, 0x01, 0x02, 0x03},  // block write with a count other than 3
      {0x03, 0x03, 0x01, 0x02},        // block write one byte short
      {0x81, 0x00},                    // read command with a trailing byte
      {0x20, 0x01},                    // an 8-bit register write as the Aura chip takes it
  };
  for (const auto& bytes : refused) {
    // Each case gets a new chip, so a refused write that did leave something behind could not
    // influence the next case.
    SimEneFixture f;
    ASSERT_TRUE(f.bus->write(kSimEneAddress, Bytes{0x00, 0x80, 0x20}));
    // Copied after the pointer is set and before the refused write. Comparing the whole map later
    // catches a stray store in any register, not just near the pointer.
    const auto before = f.chip->registers();
    auto result = f.bus->write(kSimEneAddress, bytes);
    ASSERT_FALSE(result.has_value()) << describe(write_of(kSimEneAddress, bytes));
    EXPECT_EQ(result.error().display(), kSimNak);
    EXPECT_EQ(f.chip->registers(), before) << describe(write_of(kSimEneAddress, bytes));
    // The pointer survived: the next value write still lands at 0x8020.
    ASSERT_TRUE(f.bus->write(kSimEneAddress, Bytes{0x01, 0x01}));
    EXPECT_EQ(f.chip->reg(0x8020), 1);
  }
}

TEST(SimEneDevice, ReadsAnswerOnlyOneByteRightAfterTheReadCommand) {
  SimEneFixture f;
  f.chip->set(0x8020, 0x42);
  ASSERT_TRUE(f.bus->write(kSimEneAddress, Bytes{0x00, 0x80, 0x20}));

  // The pointer is set but no read command was sent, so the chip has nothing armed and refuses the
  // read.
  auto plain = f.bus->read(kSimEneAddress, 1);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().display(), kSimNak);
  // The command itself is right here; the two-byte length is what gets the transfer refused.
  EXPECT_FALSE(f.bus->write_read(kSimEneAddress, Bytes{0x81}, 2).has_value());
  // A write between the command and the read disarms it.
  ASSERT_TRUE(f.bus->write(kSimEneAddress, Bytes{0x81}));
  ASSERT_TRUE(f.bus->write(kSimEneAddress, Bytes{0x00, 0x80, 0x20}));
  EXPECT_FALSE(f.bus->read(kSimEneAddress, 1).has_value());

  // The command and the read as separate transfers work like the combined one, once.
  ASSERT_TRUE(f.bus->write(kSimEneAddress, Bytes{0x81}));
  // Comparing the result with a Bytes value also demands success, since a result that holds an
  // error is unequal to any value.
  EXPECT_EQ(f.bus->read(kSimEneAddress, 1), Bytes{0x42});
  // The read before this one used up the command, so a second read without a new 0x81 is refused.
  EXPECT_FALSE(f.bus->read(kSimEneAddress, 1).has_value());
  // The pointer is still at 0x8020 after the earlier reads, so repeating the command returns the
  // same byte instead of the next register.
  EXPECT_EQ(f.bus->write_read(kSimEneAddress, Bytes{0x81}, 1), Bytes{0x42});
}

TEST(SimEneDevice, SignatureReadsAnswerTheirIndexOnlyAsAOneByteRead) {
  SimEneFixture f;
  // Commands 0xa0 to 0xaf answer with their low four bits: 0xa3 gives 3.
  for (std::uint8_t i = 0; i < 16; ++i) {
    EXPECT_EQ(f.bus->write_read(kSimEneAddress, Bytes{static_cast<std::uint8_t>(0xa0 + i)}, 1),
              Bytes{i});
  }
  // 0xb0 is the first command past the signature range and is refused, as is a valid signature
  // command with a two-byte read.
  EXPECT_FALSE(f.bus->write_read(kSimEneAddress, Bytes{0xb0}, 1).has_value());
  EXPECT_FALSE(f.bus->write_read(kSimEneAddress, Bytes{0xa3}, 2).has_value());
  // Selected, then disarmed by another write before the read.
  ASSERT_TRUE(f.bus->write(kSimEneAddress, Bytes{0xa3}));
  ASSERT_TRUE(f.bus->write(kSimEneAddress, Bytes{0x00, 0x80, 0x20}));
  EXPECT_FALSE(f.bus->read(kSimEneAddress, 1).has_value());
}

TEST(SimEneDevice, ASignatureReadBetweenPointerAndValueMisplacesTheValue) {
  SimEneFixture f;
  const auto before = f.chip->registers();
  ASSERT_TRUE(f.bus->write(kSimEneAddress, Bytes{0x00, 0x80, 0x21}));
  EXPECT_EQ(f.bus->write_read(kSimEneAddress, Bytes{0xa5}, 1), Bytes{5});
  // The signature command 0xa5 moved the pointer from 0x8021 to 0x00a5, so this value lands there.
  // Code that mixes signature reads with writes has to set the pointer again before it sends a
  // value.
  ASSERT_TRUE(f.bus->write(kSimEneAddress, Bytes{0x01, 0x07}));
  EXPECT_EQ(f.chip->reg(0x8021), 0);
  // Build the expected map from the earlier copy plus one entry, which proves that 0x00a5 is the
  // only register that changed.
  auto expected = before;
  expected[0x00a5] = 7;
  EXPECT_EQ(f.chip->registers(), expected);
}

TEST(SimEneDevice, RegisterMapHoldsWhatReadsBackNotHowItGotThere) {
  EneDevice untouched("AB", {});
  EneDevice rewritten("AB", {});
  // Storing 9 and then 0 must leave the same map as never touching the register. Registers that
  // hold zero do not appear in the map, so comparisons see only what a read would return.
  rewritten.set(0x8100, 9);
  rewritten.set(0x8100, 0);
  EXPECT_EQ(rewritten.registers(), untouched.registers());
  EXPECT_EQ(untouched.registers(),
            (std::map<std::uint16_t, std::uint8_t>{{0x1000, 'A'}, {0x1001, 'B'}}));

  // Bytes that are not text, and a name longer than the 16 name registers.
  EneDevice raw(std::string_view("\xff\xfe", 2), {});
  EXPECT_EQ(raw.reg(0x1000), 0xff);
  EXPECT_EQ(raw.reg(0x1001), 0xfe);
  EneDevice long_name("0123456789abcdefXYZ", {});
  // Character 15, the 'f', fills the last name register. The 'X' that follows is cut off and does
  // not spill into 0x1010.
  EXPECT_EQ(long_name.reg(0x100f), 'f');
  EXPECT_EQ(long_name.reg(0x1010), 0);
}

TEST(SimRegisterDevice, WritesStoreFromThePointerAndReadsContinueFromIt) {
  auto chip = std::make_shared<RegisterDevice>();
  auto adapter = std::make_shared<SimBus>();
  adapter->attach(0x68, chip);
  auto bus = make_bus(adapter);

  // The first byte written sets the pointer and the rest are stored from there: 0x10 gets 1, 0x11
  // gets 2 and 0x12 gets 3.
  ASSERT_TRUE(bus->write(0x68, Bytes{0x10, 1, 2, 3}));
  EXPECT_EQ(chip->reg(0x10), 1);
  EXPECT_EQ(chip->reg(0x12), 3);
  EXPECT_EQ(bus->write_read(0x68, Bytes{0x11}, 1), Bytes{2});
  // The previous read ended at 0x11, so this one carries on at 0x12 and returns 3, then the zero
  // of the unset 0x13.
  EXPECT_EQ(bus->read(0x68, 2), (Bytes{3, 0}));

  // The pointer is eight bits wide and wraps: 7 is stored at 0xff and 8 at 0x00. The read from
  // 0xfe below crosses the same boundary.
  ASSERT_TRUE(bus->write(0x68, Bytes{0xff, 7, 8}));
  EXPECT_EQ(chip->reg(0xff), 7);
  EXPECT_EQ(chip->reg(0x00), 8);
  EXPECT_EQ(bus->write_read(0x68, Bytes{0xfe}, 3), (Bytes{0, 7, 8}));
  // A read of zero bytes succeeds with an empty reply, whereas a write of zero bytes is refused by
  // the adapter.
  EXPECT_EQ(bus->read(0x68, 0), Bytes{});
}

// This device follows the same pointer-then-data protocol as RegisterDevice, with 0x20 and 0x21
// preset to its signature. The four-byte write and read back at 0x04 show that its other registers
// can be used as plain storage.
TEST(SimRegisterDevice, AuraChipAnswersItsSignature) {
  auto adapter = std::make_shared<SimBus>();
  auto chip = make_aura_device();
  adapter->attach(0x2a, chip);
  auto bus = make_bus(adapter);
  EXPECT_EQ(bus->write_read(0x2a, Bytes{0x20}, 1), Bytes{0x15});
  EXPECT_EQ(bus->write_read(0x2a, Bytes{0x21}, 1), Bytes{0x89});
  ASSERT_TRUE(bus->write(0x2a, Bytes{0x04, 0xff, 0x80, 0x00, 0x01}));
  EXPECT_EQ(bus->write_read(0x2a, Bytes{0x04}, 4), (Bytes{0xff, 0x80, 0x00, 0x01}));
}

TEST(SimScriptedDevice, RepliesAreCutOrPaddedToTheReadThenZeros) {
  auto chip = std::make_shared<ScriptedDevice>();
  // Replies form a queue that gives up one entry per read, whatever length that read asks for.
  chip->push_reply({0xaa, 0xef, 0x81, 0x02});
  chip->push_reply({0x01});
  auto adapter = std::make_shared<SimBus>();
  adapter->attach(0x61, chip);
  auto bus = make_bus(adapter);
  ASSERT_TRUE(bus->write(0x61, Bytes{0xaa, 0xef, 0x81}));
  // The four-byte reply is cut to three. The leftover 0x02 is dropped, not carried into the next
  // read, which starts with the second reply.
  EXPECT_EQ(bus->read(0x61, 3), (Bytes{0xaa, 0xef, 0x81}));
  EXPECT_EQ(bus->write_read(0x61, Bytes{0x00}, 3), (Bytes{0x01, 0x00, 0x00}));
  // With the queue empty, a read is still acknowledged and returns zeros.
  EXPECT_EQ(bus->read(0x61, 2), (Bytes{0x00, 0x00}));
}

TEST(SimBusFailures, MissingDeviceAndFailedCallsAreNaksRecordedAndTheBusCarriesOn) {
  auto chip = std::make_shared<RegisterDevice>();
  auto adapter = std::make_shared<SimBus>();
  adapter->attach(0x68, chip);
  auto bus = make_bus(adapter);

  auto absent = bus->write_read(0x29, Bytes{0x20}, 1);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error(), led::i2c_transfer_error(ENXIO));
  EXPECT_EQ(absent.error().display(), kSimNak);

  // Call numbers start at zero and count from here on, so the earlier attempt at 0x29 is not
  // included. The write of 0x11 is call 0 and succeeds; the write of 0x22 is call 1 and fails.
  adapter->fail_transfer(1);
  ASSERT_TRUE(bus->write(0x68, Bytes{0x01, 0x11}));
  auto failed = bus->write(0x68, Bytes{0x02, 0x22});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), kSimNak);
  EXPECT_EQ(chip->reg(0x02), 0) << "a refused transfer reached the chip";
  ASSERT_TRUE(bus->write(0x68, Bytes{0x03, 0x33}));
  // One read across 0x01 to 0x03 shows both accepted writes, with a zero between them where the
  // refused one would have been.
  EXPECT_EQ(bus->write_read(0x68, Bytes{0x01}, 3), (Bytes{0x11, 0x00, 0x33}));

  // Transfers without an acknowledgement stay in the transcript, marked nak. Addresses and written
  // bytes are shown in hexadecimal, and the number after r is the requested length.
  EXPECT_EQ(describe(adapter->transcript()),
            (std::vector<std::string>{"29 w 20 r 1 nak", "68 w 01 11", "68 w 02 22 nak",
                                      "68 w 03 33", "68 w 01 r 3"}));
}

TEST(SimBusFailures, FailedReadLeavesTheCallersBufferAlone) {
  auto adapter = std::make_shared<SimBus>();
  adapter->attach(0x2a, make_aura_device());
  adapter->fail_transfer(0);
  std::uint8_t reg = 0x20;
  std::uint8_t reply[1] = {0x5a};
  // The fields are address, flags, length and buffer, and flag 1 marks a read. A write followed by
  // a read at the same address forms one combined transfer.
  Message messages[2] = {{0x2a, 0, 1, &reg}, {0x2a, 1, 1, reply}};
  EXPECT_EQ(adapter->transfer(messages, 2), -ENXIO);
  EXPECT_EQ(reply[0], 0x5a);
  // The failure applies to a single call, so the same messages now go through. Success is reported
  // as 0, not as a message count, and failure as a negative errno.
  EXPECT_EQ(adapter->transfer(messages, 2), 0);
  EXPECT_EQ(reply[0], 0x15);
}

TEST(SimBusKernelChecks, CallsTheKernelOrAdapterRefusesAreNotRecorded) {
  std::uint8_t byte = 0x20;
  std::uint8_t reply[1] = {};
  // Linux takes at most 42 messages per I2C_RDWR call, so 43 is the smallest count that is too
  // many.
  std::vector<Message> many(43, Message{0x2a, 1, 1, reply});
  struct Case {
    const char* what;
    std::vector<Message> messages;
    int expected;
  };
  // The expected code depends on what is wrong: EINVAL for a bad message count or an oversized
  // message, EFAULT for a null buffer with a length, and EOPNOTSUPP for well-formed messages in a
  // combination the adapter does not carry. The oversized read names 8193 bytes over a one-byte
  // buffer, so it has to be refused before anything is copied.
  const std::vector<Case> cases = {
      {"no messages", {}, -EINVAL},
      {"43 messages", many, -EINVAL},
      {"a message over 8192 bytes", {{0x2a, 1, 8193, reply}}, -EINVAL},
      {"a null buffer with a length", {{0x2a, 1, 1, nullptr}}, -EFAULT},
      {"a zero-length write", {{0x2a, 0, 0, &byte}}, -EOPNOTSUPP},
      {"three messages",
       {{0x2a, 0, 1, &byte}, {0x2a, 0, 1, &byte}, {0x2a, 1, 1, reply}},
       -EOPNOTSUPP},
      {"a read before a write", {{0x2a, 1, 1, reply}, {0x2a, 0, 1, &byte}}, -EOPNOTSUPP},
      {"two writes", {{0x2a, 0, 1, &byte}, {0x2a, 0, 1, &byte}}, -EOPNOTSUPP},
      {"two addresses", {{0x2a, 0, 1, &byte}, {0x29, 1, 1, reply}}, -EOPNOTSUPP},
      {"a ten-bit address flag", {{0x2a, 0x0010, 1, &byte}}, -EOPNOTSUPP},
  };
  for (const auto& c : cases) {
    // A new adapter for each case makes the empty transcript a statement about that call alone.
    auto adapter = std::make_shared<SimBus>();
    adapter->attach(0x2a, make_aura_device());
    // The cases are const and transfer takes modifiable messages, so it works on a copy.
    auto messages = c.messages;
    EXPECT_EQ(adapter->transfer(messages.data(), static_cast<std::uint32_t>(messages.size())),
              c.expected)
        << c.what;
    EXPECT_TRUE(adapter->transcript().empty()) << c.what;
  }
  auto adapter = std::make_shared<SimBus>();
  // A null message array gives EINVAL, unlike a null buffer inside a message, which gives EFAULT.
  EXPECT_EQ(adapter->transfer(nullptr, 1), -EINVAL);

  // A shifted address (0x2a << 1) is a well-formed call to an address nobody answers.
  adapter->attach(0x2a, make_aura_device());
  Message shifted{0x54, 0, 1, &byte};
  EXPECT_EQ(adapter->transfer(&shifted, 1), -ENXIO);
  // Being well formed, the call reaches the simulated wire and is recorded as a nak, where the
  // refused calls above leave no entry.
  EXPECT_EQ(describe(adapter->transcript()), std::vector<std::string>{"54 w 20 nak"});
  // 0x80 is the first value beyond the 7-bit address range, and attach rejects it by throwing.
  EXPECT_THROW(adapter->attach(0x80, make_aura_device()), std::invalid_argument);
}

TEST(SimBusKernelChecks, RefusedCallsDoNotCountTowardsAFailingCall) {
  auto adapter = std::make_shared<SimBus>();
  adapter->attach(0x2a, make_aura_device());
  auto bus = make_bus(adapter);
  adapter->fail_transfer(1);
  EXPECT_TRUE(bus->write(0x2a, Bytes{0x04, 0x01}));
  // The adapter refuses an empty write before it counts as a call. The write of 0x01 was call 0,
  // so the failure set for call 1 falls on the write of 0x02 below, and 0x03 succeeds again.
  auto refused = bus->write(0x2a, Bytes{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), led::i2c_transfer_error(EOPNOTSUPP));
  EXPECT_FALSE(bus->write(0x2a, Bytes{0x04, 0x02}).has_value());
  EXPECT_TRUE(bus->write(0x2a, Bytes{0x04, 0x03}).has_value());
}

TEST(SimTranscript, EveryShapeOfTransferWithItsTime) {
  auto adapter = std::make_shared<SimBus>();
  adapter->attach(0x68, std::make_shared<RegisterDevice>());
  auto bus = make_bus(adapter);
  // Transfer times are held against this same steady clock, so each one must lie between the
  // readings taken before and after the calls.
  const auto before = std::chrono::steady_clock::now().time_since_epoch();
  ASSERT_TRUE(bus->write(0x68, Bytes{0x00, 0x80, 0x20}));
  ASSERT_EQ(bus->read(0x68, 0), Bytes{});
  ASSERT_TRUE(bus->write_read(0x68, Bytes{0x81}, 1));
  ASSERT_FALSE(bus->read(0x23, 4));
  const auto after = std::chrono::steady_clock::now().time_since_epoch();

  const auto transcript = adapter->transcript();
  // Equality of transfers leaves the time out, which lets the expected values be built without
  // one. The times are checked separately below.
  EXPECT_EQ(transcript, (std::vector<Transfer>{write_of(0x68, {0x00, 0x80, 0x20}), read_of(0x68, 0),
                                               write_read_of(0x68, {0x81}, 1), [] {
                                                 // read_of builds an acknowledged transfer, so the
                                                 // failed read at the empty address 0x23 needs its
                                                 // flag cleared by hand.
                                                 auto t = read_of(0x23, 4);
                                                 t.acknowledged = false;
                                                 return t;
                                               }()}));
  EXPECT_EQ(describe(transcript),
            (std::vector<std::string>{"68 w 00 80 20", "68 r 0", "68 w 81 r 1", "23 r 4 nak"}));
  std::int64_t previous = std::chrono::nanoseconds(before).count();
  for (const auto& t : transcript) {
    // Equal times are allowed, because two quick transfers can get the same clock reading.
    EXPECT_GE(t.time_ns, previous) << describe(t);
    previous = t.time_ns;
  }
  // The loop leaves the last and largest time in previous, so this one comparison bounds every
  // entry.
  EXPECT_LE(previous, std::chrono::nanoseconds(after).count());

  // Clearing drops the record only. The chip stays attached, and the next transfer becomes the
  // first entry.
  adapter->clear_transcript();
  ASSERT_TRUE(bus->read(0x68, 1));
  EXPECT_EQ(adapter->transcript(), std::vector<Transfer>{read_of(0x68, 1)});
}

TEST(SimTranscript, FileLinesRoundTripPerAdapter) {
  TempDir dir;
  const auto file = dir / "transcript.jsonl";
  auto nak = write_read_of(0x67, {0x81}, 1);
  nak.acknowledged = false;
  // The value does not fit in 32 bits, so the round trip also shows that the time is not narrowed
  // on the way.
  nak.time_ns = 1234567890123;
  auto write = write_of(0x67, {0x00, 0x80, 0xa0});
  write.time_ns = 5;
  // The address is written in decimal, 0x67 as 103, while the written bytes are one run of
  // hexadecimal pairs. The comparison is on text, so the order of the keys is fixed too.
  EXPECT_EQ(transcript_line(7, write),
            R"({"adapter":7,"address":103,"written":"0080a0","read":0,"messages":1,)"
            R"("ack":true,"time_ns":5})");
  {
    // The inner scope closes the stream, so the lines are flushed to disk before the file is read.
    std::ofstream out(file);
    out << transcript_line(7, write) << "\n"
        << transcript_line(8, read_of(0x29, 2)) << "\n"
        << transcript_line(7, nak) << "\n";
  }
  // Lines of other adapters are skipped and the order in the file is kept: adapter 7 gets its
  // first and third lines.
  const auto seven = read_transcript_file(file, 7);
  ASSERT_EQ(seven, (std::vector<Transfer>{write, nak}));
  EXPECT_EQ(seven[1].time_ns, nak.time_ns);
  EXPECT_EQ(read_transcript_file(file, 8), std::vector<Transfer>{read_of(0x29, 2)});
  EXPECT_TRUE(read_transcript_file(file, 9).empty());
  // A file that does not exist reads as an empty transcript, not as an error.
  EXPECT_TRUE(read_transcript_file(dir / "never-written.jsonl", 7).empty());

  // Valid JSON with most of its fields missing. The temporary stream closes at the end of the
  // statement, so the line is on disk before the next read.
  std::ofstream(file, std::ios::app) << "{\"adapter\":7,\"address\":103}\n";
  try {
    read_transcript_file(file, 7);
    ADD_FAILURE() << "an incomplete line was read";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("line 4"), std::string::npos) << e.what();
  }
}

TEST(SimScenario, DevicesFailuresAndTranscriptPath) {
  // Numbers and keys in a scenario are decimal: address 103 is 0x67, register 4097 is 0x1001 and
  // 32800 is 0x8020.
  auto scenario = parse_scenario(R"({
    "transcript": "/tmp/t.jsonl",
    "adapters": {
      "7": [{"address": 103, "device": "ene", "name": "AUMA0-E6K5-0107",
             "config": {"2": 1, "3": 0}, "registers": {"4097": 255, "32800": 1}},
            {"address": 41, "device": "aura"},
            {"address": 104, "device": "registers", "registers": {"48": 255}},
            {"address": 98, "device": "scripted", "replies": ["0a0b", ""]}],
      "8": []
    },
    "fail_transfers": {"7": [3]}
  })");
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // scenario that parsed.
  ASSERT_TRUE(scenario.has_value()) << scenario.error();
  EXPECT_EQ(scenario->transcript, "/tmp/t.jsonl");
  ASSERT_EQ(scenario->adapters.size(), 2u);
  ASSERT_TRUE(scenario->adapters.contains(8));
  auto bus = make_bus(scenario->adapters.at(7));

  // Calls 0 and 1 of the adapter: the pointer write, then the combined command and read.
  EXPECT_EQ(sim_ene_read(*bus, 0x1000), Bytes{'A'});
  // Calls 2 and 3: the fourth call of the adapter is not acknowledged.
  auto failed = sim_ene_read(*bus, 0x1001);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), kSimNak);
  EXPECT_EQ(sim_ene_read(*bus, 0x1001), Bytes{0xff}) << "registers are applied over the name";
  EXPECT_EQ(sim_ene_read(*bus, 0x1c02), Bytes{1});
  EXPECT_EQ(sim_ene_read(*bus, 0x8020), Bytes{1});

  // One two-byte read returns both signature registers, because the pointer advances from 0x20 to
  // 0x21.
  EXPECT_EQ(bus->write_read(41, Bytes{0x20}, 2), (Bytes{0x15, 0x89}));
  EXPECT_EQ(bus->write_read(104, Bytes{48}, 1), Bytes{0xff});
  EXPECT_EQ(bus->read(98, 3), (Bytes{0x0a, 0x0b, 0x00}));
  EXPECT_EQ(bus->read(98, 1), Bytes{0x00});
  // Adapters do not share devices: address 41 answers on adapter 7, but adapter 8 was given an
  // empty list.
  EXPECT_FALSE(make_bus(scenario->adapters.at(8))->read(41, 1).has_value());

  // Every top-level key is optional, and an empty object gives no adapters and no transcript path.
  auto minimal = parse_scenario("{}");
  ASSERT_TRUE(minimal.has_value()) << minimal.error();
  EXPECT_TRUE(minimal->adapters.empty());
  EXPECT_TRUE(minimal->transcript.empty());
}

TEST(SimScenario, BadTextIsRefusedNamingWhatIsWrong) {
  // Pairs of scenario text and expected error. Several values sit just past a limit: 4294967296 is
  // one more than 32 bits can hold, and keys 64 and 256 are one past the last configuration byte
  // and the last 8-bit register. Address 206 is 103 shifted left by one, the 8-bit way of writing
  // it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"adapters": )", "scenario is not valid JSON: "},
      {R"([1])", "scenario is not a JSON object"},
      {R"({"adapter": {}})", "scenario: unknown key \"adapter\""},
      {R"({"transcript": 3})", "\"transcript\" is not a file path"},
      {R"({"adapters": []})", "\"adapters\" is not an object"},
      {R"({"adapters": {"i2c-7": []}})", "adapter \"i2c-7\" is not a decimal adapter number"},
      {R"({"adapters": {"-1": []}})", "adapter \"-1\" is not a decimal adapter number"},
      {R"({"adapters": {"4294967296": []}})",
       "adapter \"4294967296\" is not a decimal adapter number"},
      {R"({"adapters": {"7": {}}})", "adapter 7: not a list of devices"},
      {R"({"adapters": {"7": [3]}})", "adapter 7, device 0: not an object"},
      {R"({"adapters": {"7": [{"device": "aura"}]}})",
       "adapter 7, device 0: \"address\" is missing or not a 7-bit address (0 to 127)"},
      {R"({"adapters": {"7": [{"address": 206, "device": "aura"}]}})",
       "adapter 7, device 0: \"address\" is missing or not a 7-bit address (0 to 127)"},
      {R"({"adapters": {"7": [{"address": 41, "device": "aura"},
                               {"address": 41, "device": "ene"}]}})",
       "adapter 7, device 1: a second device at address 41"},
      {R"({"adapters": {"7": [{"address": 41}]}})",
       "adapter 7, device 0: \"device\" is missing or not a string"},
      {R"({"adapters": {"7": [{"address": 41, "device": "msi"}]}})",
       "adapter 7, device 0: unknown device \"msi\" (ene, aura, registers or scripted)"},
      {R"({"adapters": {"7": [{"address": 41, "device": "aura", "name": "x"}]}})",
       "adapter 7, device 0: unknown key \"name\""},
      {R"({"adapters": {"7": [{"address": 103, "device": "ene", "name": 5}]}})",
       "adapter 7, device 0: \"name\" is not a string"},
      {R"({"adapters": {"7": [{"address": 103, "device": "ene",
                               "name": "AUMA0-E6K5-0107-XY"}]}})",
       "adapter 7, device 0: \"name\" is longer than 16 bytes"},
      {R"({"adapters": {"7": [{"address": 103, "device": "ene", "config": {"64": 1}}]}})",
       "adapter 7, device 0 config: key \"64\" is not a decimal number from 0 to 63"},
      {R"({"adapters": {"7": [{"address": 103, "device": "ene", "config": {"2": 256}}]}})",
       "adapter 7, device 0 config[2]: value is not a byte (0 to 255)"},
      {R"({"adapters": {"7": [{"address": 103, "device": "ene", "registers": {"0x8020": 1}}]}})",
       "adapter 7, device 0 registers: key \"0x8020\" is not a decimal number from 0 to 65535"},
      {R"({"adapters": {"7": [{"address": 104, "device": "registers", "registers": {"256": 1}}]}})",
       "adapter 7, device 0 registers: key \"256\" is not a decimal number from 0 to 255"},
      {R"({"adapters": {"7": [{"address": 104, "device": "registers", "registers": [1]}]}})",
       "adapter 7, device 0 registers is not an object"},
      {R"({"adapters": {"7": [{"address": 98, "device": "scripted", "replies": ["0a0"]}]}})",
       "adapter 7, device 0: reply \"0a0\" is not a string of hexadecimal byte pairs"},
      {R"({"adapters": {"7": [{"address": 98, "device": "scripted", "replies": ["zz"]}]}})",
       "adapter 7, device 0: reply \"zz\" is not a string of hexadecimal byte pairs"},
      {R"({"adapters": {"7": [{"address": 98, "device": "scripted", "replies": "0a"}]}})",
       "adapter 7, device 0: \"replies\" is not a list"},
      {R"({"adapters": {"7": []}, "fail_transfers": {"8": [0]}})",
       "fail_transfers: adapter 8 is not in \"adapters\""},
      {R"({"adapters": {"7": []}, "fail_transfers": {"7": [-1]}})",
       "fail_transfers: adapter 7: -1 is not a call number"},
      {R"({"adapters": {"7": []}, "fail_transfers": {"7": 3}})",
       "fail_transfers: adapter 7: not a list of call numbers"},
  };
  for (const auto& [text, expected] : cases) {
    auto scenario = parse_scenario(text);
    ASSERT_FALSE(scenario.has_value()) << text;
    // An expected text that ends in a colon and a space is matched as a prefix, since the parser's
    // own wording follows it. The others must match in full.
    if (expected.ends_with(": ")) {
      EXPECT_TRUE(scenario.error().starts_with(expected)) << scenario.error();
    } else {
      EXPECT_EQ(scenario.error(), expected) << text;
    }
  }
}

}  // namespace
}  // namespace velmora::testing::i2c

// A simulated I2C bus for the lighting code: per-address devices with register files, scripted
// replies, transfers that are not acknowledged, and a transcript of every transfer.
//
// One simulation, used two ways: in-process behind led::I2cBus (make_bus), and inside the preload
// library build/fakes/i2c/libfake_i2c.so, which answers open("/dev/i2c-N") and ioctl(I2C_RDWR)
// from the scenario file named by FAKE_I2C_SCENARIO and appends each transfer to the scenario's
// transcript file, so executables go through the worker's real file and ioctl code.
//
// This header and i2c_sim_core.cpp depend on nothing of the worker (the preload library is built
// from them alone); make_bus lives in i2c_sim_bus.cpp, which links the worker's library.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::led {
class I2cBus;
}

namespace velmora::testing::i2c {

using Bytes = std::vector<std::uint8_t>;

// One I2C_RDWR call as the bus saw it: a write message, a read message, or a write then a read
// joined by a repeated start (all messages of one call go to one address here).
struct Transfer {
  std::uint16_t address = 0;
  Bytes written;                // the write message's bytes; empty when there was none
  std::size_t read_length = 0;  // the read message's length; 0 when there was none
  std::size_t messages = 0;     // 1 or 2
  bool acknowledged = true;
  std::int64_t time_ns = 0;  // steady clock when the call began

  // Equal in everything but time.
  friend bool operator==(const Transfer& a, const Transfer& b) {
    return a.address == b.address && a.written == b.written && a.read_length == b.read_length &&
           a.messages == b.messages && a.acknowledged == b.acknowledged;
  }
};

// "67 w 00 80 20" / "67 w 81 r 1" / "67 r 0" (hexadecimal address and bytes, decimal length),
// with " nak" appended when not acknowledged: readable in a failed expectation.
std::string describe(const Transfer& transfer);
std::vector<std::string> describe(const std::vector<Transfer>& transcript);

// Shorthand for expected transcripts.
Transfer write_of(std::uint16_t address, Bytes bytes);
Transfer read_of(std::uint16_t address, std::size_t length);
Transfer write_read_of(std::uint16_t address, Bytes bytes, std::size_t length);

// A chip on the bus. Returning false from either call leaves the message unacknowledged, which
// fails the whole transfer.
class Device {
 public:
  virtual ~Device() = default;
  virtual bool on_write(std::span<const std::uint8_t> data) = 0;
  // `out` arrives zero-filled.
  virtual bool on_read(std::span<std::uint8_t> out) = 0;
};

// Plain 8-bit registers: a write's first byte sets the register pointer and the bytes after it
// are stored from there upwards; a read returns registers from the pointer upwards. Both advance
// the pointer, wrapping at 0xff.
class RegisterDevice : public Device {
 public:
  RegisterDevice() = default;
  explicit RegisterDevice(const std::map<std::uint8_t, std::uint8_t>& initial);
  bool on_write(std::span<const std::uint8_t> data) override;
  bool on_read(std::span<std::uint8_t> out) override;
  std::uint8_t reg(std::uint8_t r) const;
  void set(std::uint8_t r, std::uint8_t value);

 private:
  mutable std::mutex mutex_;
  std::array<std::uint8_t, 256> regs_{};
  std::uint8_t pointer_ = 0;
};

// The Aura direct-register chip: a register file whose 0x20 and 0x21 answer 0x15 and 0x89.
std::shared_ptr<RegisterDevice> make_aura_device();

// The ENE chip's 16-bit pointer model: write 00 hi lo sets the pointer; write 01 v stores v at
// it; write 03 03 b0 b1 b2 stores three bytes from it upwards; write 81 followed by a one-byte
// read returns the byte at it. The pointer does not move by itself. Any other write is not
// acknowledged. Name registers 0x1000.., configuration 0x1c00..
//
// The chip also answers the 8-bit signature read detection uses: the one-byte write a0+i (i from
// 0 to 15) followed by a one-byte read returns i. That register select goes through the same
// pointer: it leaves the pointer at 0x00a0+i. So a signature read that falls between another
// client's "00 hi lo" and its "01 v" makes v land at 0x00a0+i instead of hi lo, as on the chip.
class EneDevice : public Device {
 public:
  EneDevice(std::string_view name, const std::array<std::uint8_t, 64>& config);
  bool on_write(std::span<const std::uint8_t> data) override;
  bool on_read(std::span<std::uint8_t> out) override;
  std::uint8_t reg(std::uint16_t r) const;
  void set(std::uint16_t r, std::uint8_t value);
  std::map<std::uint16_t, std::uint8_t> registers() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint16_t, std::uint8_t> regs_;
  std::uint16_t pointer_ = 0;
  bool read_armed_ = false;
  bool signature_armed_ = false;
};

// Acknowledges every write; answers reads from a queue of replies (each cut or zero-padded to the
// read's length), then with zeros.
class ScriptedDevice : public Device {
 public:
  void push_reply(Bytes reply);
  bool on_write(std::span<const std::uint8_t> data) override;
  bool on_read(std::span<std::uint8_t> out) override;

 private:
  std::mutex mutex_;
  std::vector<Bytes> replies_;
};

// One message of an I2C_RDWR call, laid out as the kernel's struct i2c_msg.
struct Message {
  std::uint16_t addr;
  std::uint16_t flags;
  std::uint16_t len;
  std::uint8_t* buf;
};

// One adapter. Thread-safe.
class SimBus {
 public:
  void attach(std::uint16_t address, std::shared_ptr<Device> device);
  // The transfer `n` calls from now (0: the next one) is not acknowledged whatever the device
  // says.
  void fail_transfer(std::size_t n);
  // What the kernel's I2C_RDWR does on this adapter: 0, or -ENXIO when a message is not
  // acknowledged (no device at the address, or the device refused); -EINVAL for a call the kernel
  // refuses (no messages, more than 42, an over-long message) and -EFAULT for a null buffer with
  // a length; -EOPNOTSUPP for what this adapter cannot do (more than two messages, an empty
  // write, a read before the write, two addresses, flags other than read). Every call that
  // reaches a device is recorded, acknowledged or not; refused calls are not.
  int transfer(Message* messages, std::uint32_t count);
  std::vector<Transfer> transcript() const;
  void clear_transcript();

 private:
  mutable std::mutex mutex_;
  std::map<std::uint16_t, std::shared_ptr<Device>> devices_;
  std::set<std::size_t> failing_;
  std::size_t calls_ = 0;
  std::vector<Transfer> transcript_;
};

// The scenario file of the preload library, JSON:
//   {"transcript": "/path/transcript.jsonl",
//    "adapters": {"7": [{"address": 103, "device": "ene", "name": "AUMA0-E6K5-0107",
//                        "config": {"2": 1, "3": 0}},
//                       {"address": 41, "device": "aura"},
//                       {"address": 104, "device": "registers", "registers": {"48": 255}},
//                       {"address": 98, "device": "scripted", "replies": ["0a0b"]}],
//                 "8": []},
//    "fail_transfers": {"7": [3]}}
// An adapter listed (even empty) has a device node; any other number is missing (ENOENT).
struct Scenario {
  std::map<std::uint32_t, std::shared_ptr<SimBus>> adapters;
  std::filesystem::path transcript;
};
std::expected<Scenario, std::string> parse_scenario(std::string_view json);

// One JSON line per transfer, as the preload library appends them:
// {"adapter":7,"address":103,"written":"008020","read":0,"messages":1,"ack":true,"time_ns":...}
std::string transcript_line(std::uint32_t adapter, const Transfer& transfer);
// The transfers of one adapter in a transcript file, in order.
std::vector<Transfer> read_transcript_file(const std::filesystem::path& file,
                                           std::uint32_t adapter);

// An owned led::I2cBus on the adapter, building its messages as the real device's code does.
std::unique_ptr<velmora::led::I2cBus> make_bus(std::shared_ptr<SimBus> adapter);

}  // namespace velmora::testing::i2c

// The worker's only contact with the I2C hardware of GPU boards: which adapters belong to a GPU
// (the adapter's nearest PCI ancestor is an NVIDIA or AMD function), the PCI identity of that
// GPU, and raw transfers on an opened "/dev/i2c-N" through the kernel's combined-transfer ioctl.
//
// Everything here blocks in system calls: run it on the blocking pool (util::spawn_blocking) or
// on a thread of your own, never on a runtime thread. A bus is used by one thread at a time; it
// is moved, never shared.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::led {

// The error of the whole lighting layer; display() adds the kind's prefix to the text.
class LedError {
 public:
  enum class Kind { no_controller, i2c, invalid_color, unsupported };

  static LedError no_controller(std::string text) { return {Kind::no_controller, std::move(text)}; }
  static LedError i2c(std::string text) { return {Kind::i2c, std::move(text)}; }
  static LedError invalid_color(std::string text) { return {Kind::invalid_color, std::move(text)}; }
  static LedError unsupported(std::string text) { return {Kind::unsupported, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "no controllable RGB controller for ", "i2c error: ", "invalid color: " or "unsupported: "
  // followed by the text.
  std::string display() const;

  friend bool operator==(const LedError&, const LedError&) = default;

 private:
  LedError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

template <typename T = void>
using LedResult = std::expected<T, LedError>;

using Bytes = std::vector<std::uint8_t>;

// One GPU-owned adapter: the N of "i2c-N" and the PCI address ("0000:01:00.0", as sysfs spells
// it) of its nearest PCI ancestor.
struct I2cAdapter {
  std::uint32_t number = 0;
  std::string pci_bdf;
  friend bool operator==(const I2cAdapter&, const I2cAdapter&) = default;
};

// The PCI identity of one function; a value is absent when its sysfs file is missing, unreadable
// or not a 16-bit hexadecimal number.
struct PciIdentity {
  std::optional<std::uint16_t> subsystem_vendor;
  std::optional<std::uint16_t> subsystem_device;
  std::optional<std::uint16_t> vendor;
  std::optional<std::uint16_t> device;
  friend bool operator==(const PciIdentity&, const PciIdentity&) = default;
};

// Where the kernel's interfaces live; tests point them at a tree of their own.
struct I2cPaths {
  std::filesystem::path i2c_devices = "/sys/bus/i2c/devices";
  std::filesystem::path pci_devices = "/sys/bus/pci/devices";
  std::string device_prefix = "/dev/i2c-";
};

// The kernel's i2c_msg and i2c_rdwr_ioctl_data, laid out as <linux/i2c.h> and <linux/i2c-dev.h>
// define them (native byte order); written out here so the layout is ours to check.
inline constexpr unsigned long kI2cRdwr = 0x0707;
inline constexpr std::uint16_t kI2cMsgRead = 0x0001;
struct I2cMsg {
  std::uint16_t addr;   // 7-bit address, no shift, no read bit
  std::uint16_t flags;  // 0 write, kI2cMsgRead read
  std::uint16_t len;
  std::uint8_t* buf;
};
struct I2cRdwrIoctlData {
  I2cMsg* msgs;
  std::uint32_t nmsgs;
};

// An owned bus. The operations are in the order every implementation keeps: write, read,
// write_read (one transfer of two messages joined by a repeated start: how a register is read).
class I2cBus {
 public:
  virtual ~I2cBus() = default;
  virtual LedResult<> write(std::uint8_t address, std::span<const std::uint8_t> data) = 0;
  // Exactly `length` bytes (a zero-filled buffer the device filled).
  virtual LedResult<Bytes> read(std::uint8_t address, std::size_t length) = 0;
  virtual LedResult<Bytes> write_read(std::uint8_t address, std::span<const std::uint8_t> data,
                                      std::size_t length) = 0;
};
using I2cBusPtr = std::unique_ptr<I2cBus>;

// The GPU-owned adapters in the directory's order; never fails (fewer adapters instead).
std::vector<I2cAdapter> list_i2c_adapters(const I2cPaths& paths = {});

// "/dev/i2c-N" opened read-write, close-on-exec. Error text: "open <path>: <system text>".
LedResult<I2cBusPtr> open_i2c_device(std::uint32_t number, const I2cPaths& paths = {});

PciIdentity adapter_pci_identity(std::string_view pci_bdf, const I2cPaths& paths = {});

// The whole file trimmed, a lower-case "0x" dropped, read as base-16 into 16 bits; anything else
// (missing, unreadable, empty, too large, not hexadecimal) is absent.
std::optional<std::uint16_t> parse_sysfs_hex(const std::filesystem::path& file);
// The text form of parse_sysfs_hex, for the fuzz target and callers that already hold the text.
std::optional<std::uint16_t> parse_sysfs_hex_text(std::string_view text);
// The PCI vendor id of a function.
std::optional<std::uint16_t> read_sysfs_hex(std::string_view pci_bdf, const I2cPaths& paths = {});

// The one primitive under every transfer: I2C_RDWR on `fd`. A negative return gives
// "I2C_RDWR ioctl failed: <system text>".
LedResult<> i2c_rdwr(int fd, I2cMsg* messages, std::uint32_t count);
// The error of a transfer the kernel failed with `error_number`, as i2c_rdwr reports it; stand-in
// buses use it so their failures read like the real ones.
LedError i2c_transfer_error(int error_number);

// True for exactly twelve characters shaped "dddd:bb:dd.f" in hexadecimal digits of either case.
bool is_pci_address(std::string_view text);

}  // namespace velmora::led

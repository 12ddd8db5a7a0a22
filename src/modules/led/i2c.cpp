/*
 * Turns sysfs entries and attribute texts into checked values, and wraps an opened bus device as
 * an I2cBus. Listing goes from an entry's name to its resolved path, to the nearest PCI function
 * and to that function's vendor id; an entry that fails a step is skipped without an error.
 * Opening and transferring report their failures as a LedError carrying the system's text instead.
 * The bus operations build kernel messages over buffers of their own and pass them to i2c_rdwr,
 * and the open descriptor is the only thing that lasts between calls.
 */
#include "modules/led/i2c.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "util/fs.hpp"

namespace velmora::led {

// The kernel reads these structures straight from our memory: their layout must be its own.
static_assert(offsetof(I2cMsg, addr) == 0 && offsetof(I2cMsg, flags) == 2 &&
              offsetof(I2cMsg, len) == 4 && offsetof(I2cMsg, buf) == 8);
static_assert(offsetof(I2cRdwrIoctlData, msgs) == 0 &&
              offsetof(I2cRdwrIoctlData, nmsgs) == sizeof(void*));
// Sizes matter as well as offsets: the kernel steps from message to message by sizeof(I2cMsg), so
// a wrong size would misplace the second message of write_read.
static_assert(sizeof(I2cMsg) == 8 + sizeof(void*) && sizeof(I2cRdwrIoctlData) == 2 * sizeof(void*));
#if defined(__x86_64__)
// With 8-byte pointers, the three 16-bit fields take 6 bytes, 2 of padding align buf at 8, and its
// 8 bytes make 16; the ioctl argument is 8 + 4 plus 4 of tail padding.
static_assert(sizeof(I2cMsg) == 16 && sizeof(I2cRdwrIoctlData) == 16);
#endif

namespace {

// A sysfs attribute never exceeds one page; anything longer is not an id file.
constexpr std::size_t kI2cSysfsAttributeLimit = 4096;

// The kernel's message length field is 16 bits wide; longer requests are cut as the kernel
// would see them, and the device's error (if any) reports the rest.
std::uint16_t i2c_message_length(std::size_t length) {
  return static_cast<std::uint16_t>(length & 0xffff);
}

bool i2c_is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool i2c_is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// An opened "/dev/i2c-N"; the descriptor is the only state.
class DeviceFileI2cBus final : public I2cBus {
 public:
  explicit DeviceFileI2cBus(util::UniqueFd fd) : fd_(std::move(fd)) {}

  LedResult<> write(std::uint8_t address, std::span<const std::uint8_t> data) override {
    // I2cMsg::buf points to mutable bytes while the caller's span is const, so the data is copied
    // first; the copy lives until the ioctl has returned.
    Bytes out(data.begin(), data.end());
    I2cMsg message{address, 0, i2c_message_length(out.size()), out.data()};
    return i2c_rdwr(fd_.get(), &message, 1);
  }

  LedResult<Bytes> read(std::uint8_t address, std::size_t length) override {
    Bytes in(length, 0);
    I2cMsg message{address, kI2cMsgRead, i2c_message_length(in.size()), in.data()};
    if (auto done = i2c_rdwr(fd_.get(), &message, 1); !done) return std::unexpected(done.error());
    return in;
  }

  LedResult<Bytes> write_read(std::uint8_t address, std::span<const std::uint8_t> data,
                              std::size_t length) override {
    Bytes out(data.begin(), data.end());
    Bytes in(length, 0);
    // The write message must come first: it carries the bytes that select what the second message
    // then reads into `in`.
    I2cMsg messages[2] = {
        {address, 0, i2c_message_length(out.size()), out.data()},
        {address, kI2cMsgRead, i2c_message_length(in.size()), in.data()},
    };
    if (auto done = i2c_rdwr(fd_.get(), messages, 2); !done) return std::unexpected(done.error());
    return in;
  }

 private:
  util::UniqueFd fd_;
};

// "i2c-N" with N a decimal unsigned 32-bit number and nothing else.
std::optional<std::uint32_t> i2c_adapter_number(std::string_view name) {
  constexpr std::string_view kPrefix = "i2c-";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  const std::string_view digits = name.substr(kPrefix.size());
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // from_chars reports a value past 32 bits through ec: "i2c-4294967295" is accepted,
  // "i2c-4294967296" is not.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

bool is_gpu_vendor(std::uint16_t vendor) { return vendor == 0x10de || vendor == 0x1002; }

}  // namespace

std::string LedError::display() const {
  switch (kind_) {
    case Kind::no_controller:
      return "no controllable RGB controller for " + text_;
    case Kind::i2c:
      return "i2c error: " + text_;
    case Kind::invalid_color:
      return "invalid color: " + text_;
    case Kind::unsupported:
      return "unsupported: " + text_;
  }
  return text_;
}

LedError i2c_transfer_error(int error_number) {
  return LedError::i2c(std::string("I2C_RDWR ioctl failed: ") + std::strerror(error_number));
}

LedResult<> i2c_rdwr(int fd, I2cMsg* messages, std::uint32_t count) {
  I2cRdwrIoctlData data{messages, count};
  // errno is read at once, since a later library call may overwrite it.
  if (::ioctl(fd, kI2cRdwr, &data) < 0) return std::unexpected(i2c_transfer_error(errno));
  return {};
}

LedResult<I2cBusPtr> open_i2c_device(std::uint32_t number, const I2cPaths& paths) {
  const std::string path = paths.device_prefix + std::to_string(number);
  util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) {
    // Saved before the message is built, since the string allocations may change errno.
    const int error_number = errno;
    return std::unexpected(LedError::i2c("open " + path + ": " + std::strerror(error_number)));
  }
  return std::make_unique<DeviceFileI2cBus>(std::move(fd));
}

// Positions 4 and 7 must be ':' and position 10 '.', the other nine hex digits: "0000:01:00.0"
// passes, while "pci0000:00" fails on its length of 10.
bool is_pci_address(std::string_view text) {
  if (text.size() != 12) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (i) {
      case 4:
      case 7:
        if (c != ':') return false;
        break;
      case 10:
        if (c != '.') return false;
        break;
      default:
        if (!i2c_is_hex_digit(c)) return false;
    }
  }
  return true;
}

std::optional<std::uint16_t> parse_sysfs_hex_text(std::string_view text) {
  while (!text.empty() && i2c_is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && i2c_is_blank(text.back())) text.remove_suffix(1);
  // Trimming comes first so that the prefix is found at the very start; from_chars in base 16 does
  // not accept "0x" itself. The text "0x10de" with a newline thus gives 0x10de, and a bare "0x"
  // leaves nothing and is absent.
  if (text.starts_with("0x")) text.remove_prefix(2);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!i2c_is_hex_digit(c)) return std::nullopt;
  }
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // Five significant digits overflow 16 bits: for "0x12345" from_chars reports out of range, so
  // the value is absent rather than cut.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint16_t> parse_sysfs_hex(const std::filesystem::path& file) {
  auto text = util::read_file(file, kI2cSysfsAttributeLimit);
  if (!text) return std::nullopt;
  return parse_sysfs_hex_text(*text);
}

std::optional<std::uint16_t> read_sysfs_hex(std::string_view pci_bdf, const I2cPaths& paths) {
  return parse_sysfs_hex(paths.pci_devices / pci_bdf / "vendor");
}

PciIdentity adapter_pci_identity(std::string_view pci_bdf, const I2cPaths& paths) {
  const std::filesystem::path dir = paths.pci_devices / pci_bdf;
  PciIdentity identity;
  identity.subsystem_vendor = parse_sysfs_hex(dir / "subsystem_vendor");
  identity.subsystem_device = parse_sysfs_hex(dir / "subsystem_device");
  identity.vendor = read_sysfs_hex(pci_bdf, paths);
  identity.device = parse_sysfs_hex(dir / "device");
  return identity;
}

std::vector<I2cAdapter> list_i2c_adapters(const I2cPaths& paths) {
  std::vector<I2cAdapter> adapters;
  std::error_code ec;
  std::filesystem::directory_iterator it(paths.i2c_devices, ec);
  if (ec) return adapters;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path& entry = it->path();
    const auto number = i2c_adapter_number(entry.filename().native());
    if (!number) continue;
    std::error_code resolve_error;
    // The entries are links into the device tree; only the resolved path names the PCI functions
    // above the adapter.
    const std::filesystem::path resolved = std::filesystem::canonical(entry, resolve_error);
    if (resolve_error) continue;
    // The nearest PCI function decides alone: a chipset adapter below a bridge that sits under a
    // GPU is still the chipset's.
    std::optional<std::string> nearest;
    // The path runs from the root down to the adapter, so the last match is the nearest: in
    // /sys/devices/pci0000:00/0000:00:01.0/0000:01:00.0/i2c-3 the loop ends with 0000:01:00.0.
    for (const auto& component : resolved) {
      if (is_pci_address(component.native())) nearest = component.native();
    }
    if (!nearest) continue;
    const auto vendor = read_sysfs_hex(*nearest, paths);
    if (vendor && is_gpu_vendor(*vendor)) adapters.push_back({*number, *nearest});
  }
  return adapters;
}

}  // namespace velmora::led

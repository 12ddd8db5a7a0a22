// A temporary sysfs tree of PCI functions and I2C adapters for the lighting code's tests.
//
// Laid out as the kernel lays it out: devices are directories under "sys/devices" nested as
// their buses nest them, and "sys/bus/pci/devices/<address>" and "sys/bus/i2c/devices/i2c-N" are
// relative symbolic links into that tree. Device nodes are regular files under "dev", enough for
// an open to succeed (and any ioctl on them to fail). Not thread-safe; the tree is removed on
// destruction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "modules/led/i2c.hpp"
#include "support/test_support.hpp"

namespace velmora::testing {

// The identity files of one PCI function, each written as given (absent: no file).
struct PciFiles {
  std::optional<std::string> vendor;
  std::optional<std::string> device;
  std::optional<std::string> subsystem_vendor;
  std::optional<std::string> subsystem_device;

  // All four as the kernel writes them ("0x10de\n").
  static PciFiles ids(std::uint16_t vendor, std::uint16_t device, std::uint16_t subsystem_vendor,
                      std::uint16_t subsystem_device);
};

// The kernel's text for a 16-bit id: "0x" and four lower-case digits and a line feed.
std::string sysfs_id_text(std::uint16_t value);

class FakeSysfs {
 public:
  FakeSysfs();
  FakeSysfs(const FakeSysfs&) = delete;
  FakeSysfs& operator=(const FakeSysfs&) = delete;

  // Where the code under test looks: this tree's two bus directories and "<root>/dev/i2c-".
  const led::I2cPaths& paths() const { return paths_; }
  const std::filesystem::path& root() const { return dir_.path(); }

  // A PCI function at `device_path` below "sys/devices" (e.g.
  // "pci0000:00/0000:00:01.0/0000:01:00.0"; the directories on the way are created), linked from
  // the PCI bus directory under its last component, with the files `files` holds. Returns the
  // function's directory.
  std::filesystem::path add_pci_function(const std::filesystem::path& device_path,
                                         const PciFiles& files);

  // Writes one attribute file of the function `pci_bdf` ("vendor", "subsystem_device", …), or
  // removes it when `text` is absent.
  void set_pci_file(std::string_view pci_bdf, std::string_view name,
                    std::optional<std::string_view> text);

  // An adapter directory at `device_path` below "sys/devices" (e.g.
  // "pci0000:00/0000:00:01.0/0000:01:00.0/drm/card0/i2c-5"), linked from the I2C bus directory
  // under its last component, whatever that is ("i2c-dev" is made the same way).
  std::filesystem::path add_i2c_adapter(const std::filesystem::path& device_path);

  // An entry of the I2C bus directory named `name` whose link leads nowhere.
  void add_dangling_i2c_entry(std::string_view name);

  // A regular file in place of the device node "/dev/i2c-<number>".
  std::filesystem::path add_device_node(std::uint32_t number);

 private:
  TempDir dir_;
  std::filesystem::path devices_;
  led::I2cPaths paths_;
};

}  // namespace velmora::testing

/*
 * Builds a throwaway device tree on disk and hands out the paths at which a reader finds it. The
 * constructor creates the bus and dev directories that later calls place their entries in. Adding
 * a function or adapter makes the real directory first and then links it from its bus directory.
 * Attribute files are written through that link, so set_pci_file needs a function that was added
 * before.
 */
#include "support/fake_sysfs.hpp"

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// A link at `link` to `target`, spelt relative to the link's folder as the kernel spells its
// bus links.
void sysfs_link_relative(const fs::path& target, const fs::path& link) {
  // With the target at sys/devices/a/b and the link in sys/bus/pci/devices, the stored text is
  // ../../../devices/a/b.
  fs::create_directory_symlink(fs::relative(target, link.parent_path()), link);
}

// Fails loudly: a fixture file that silently went missing would read as "absent" in the test.
void sysfs_write_file(const fs::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

PciFiles PciFiles::ids(std::uint16_t vendor, std::uint16_t device, std::uint16_t subsystem_vendor,
                       std::uint16_t subsystem_device) {
  return {sysfs_id_text(vendor), sysfs_id_text(device), sysfs_id_text(subsystem_vendor),
          sysfs_id_text(subsystem_device)};
}

std::string sysfs_id_text(std::uint16_t value) {
  // Exactly full: the prefix takes 2 characters, the digits 4, the line feed and the terminating
  // null 1 each. The value 0x10 gives 0x0010 and a line feed.
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x\n", static_cast<unsigned>(value));
  return text;
}

FakeSysfs::FakeSysfs() : devices_(dir_ / "sys/devices") {
  paths_.i2c_devices = dir_ / "sys/bus/i2c/devices";
  paths_.pci_devices = dir_ / "sys/bus/pci/devices";
  paths_.device_prefix = (dir_ / "dev/i2c-").string();
  fs::create_directories(devices_);
  fs::create_directories(paths_.i2c_devices);
  fs::create_directories(paths_.pci_devices);
  fs::create_directories(dir_ / "dev");
}

fs::path FakeSysfs::add_pci_function(const fs::path& device_path, const PciFiles& files) {
  const fs::path dir = devices_ / device_path;
  fs::create_directories(dir);
  sysfs_link_relative(dir, paths_.pci_devices / dir.filename());
  const std::string bdf = dir.filename().string();
  set_pci_file(bdf, "vendor", files.vendor);
  set_pci_file(bdf, "device", files.device);
  set_pci_file(bdf, "subsystem_vendor", files.subsystem_vendor);
  set_pci_file(bdf, "subsystem_device", files.subsystem_device);
  return dir;
}

void FakeSysfs::set_pci_file(std::string_view pci_bdf, std::string_view name,
                             std::optional<std::string_view> text) {
  const fs::path file = paths_.pci_devices / pci_bdf / name;
  if (!text) {
    // Removing a file that does not exist is no error, so an absent field of a new function simply
    // leaves no file.
    fs::remove(file);
    return;
  }
  sysfs_write_file(file, *text);
}

fs::path FakeSysfs::add_i2c_adapter(const fs::path& device_path) {
  const fs::path dir = devices_ / device_path;
  fs::create_directories(dir);
  sysfs_link_relative(dir, paths_.i2c_devices / dir.filename());
  return dir;
}

void FakeSysfs::add_dangling_i2c_entry(std::string_view name) {
  // A link can be created without its target: listing the bus directory shows the entry, but
  // following it fails.
  fs::create_directory_symlink(devices_ / "gone" / name, paths_.i2c_devices / name);
}

fs::path FakeSysfs::add_device_node(std::uint32_t number) {
  const fs::path node = paths_.device_prefix + std::to_string(number);
  sysfs_write_file(node, "");
  return node;
}

}  // namespace velmora::testing

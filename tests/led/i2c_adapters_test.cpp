/*
 * Checks how GPU I2C buses are found in sysfs, how hexadecimal sysfs values and PCI identities are
 * read, and how an I2C device node is opened and used. The sysfs and device cases build a
 * FakeSysfs tree and pass its paths to the code under test, so results depend on the files laid
 * out there and not on the machine's hardware. Listing results are sorted before table comparison,
 * and open descriptors are looked up through /proc/self/fd to see how a bus holds its node.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/led/i2c.hpp"
#include "support/fake_sysfs.hpp"
#include "support/test_support.hpp"

namespace velmora::led {
namespace {

using testing::FakeSysfs;
using testing::PciFiles;

// With nullopt the vendor stays absent, which is how a case describes a function that has no
// readable vendor. The other fields keep their defaults.
PciFiles vendor_only(std::optional<std::string> vendor) {
  PciFiles files;
  files.vendor = std::move(vendor);
  return files;
}

// The expected lists are compared element by element, so ordering by adapter number keeps the
// directory's enumeration order from deciding the result.
std::vector<I2cAdapter> sorted_adapters(const I2cPaths& paths) {
  std::vector<I2cAdapter> adapters = list_i2c_adapters(paths);
  std::sort(adapters.begin(), adapters.end(),
            [](const I2cAdapter& a, const I2cAdapter& b) { return a.number < b.number; });
  return adapters;
}

// Used only in failure messages; adapter 12 on 0000:01:00.0 becomes "12@0000:01:00.0 ".
std::string describe_adapters(const std::vector<I2cAdapter>& adapters) {
  std::string text;
  for (const I2cAdapter& a : adapters) text += std::to_string(a.number) + "@" + a.pci_bdf + " ";
  return text;
}

// The descriptors of this process that lead to `file`.
std::vector<int> descriptors_of(const std::filesystem::path& file) {
  // The links in /proc/self/fd hold resolved paths, so a file reached through a symlinked
  // directory would not match without this. canonical throws if the file does not exist, so the
  // node must still be there when this is called, even after the bus is closed.
  const std::filesystem::path resolved = std::filesystem::canonical(file);
  std::vector<int> found;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty loop instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_error;
    const auto target = std::filesystem::read_symlink(entry.path(), link_error);
    // Each entry is named after its descriptor number, so the file name converts straight to the
    // value that fcntl takes.
    if (!link_error && target == resolved) found.push_back(std::stoi(entry.path().filename()));
  }
  return found;
}

// The GPU path is nested below this port, so a case can give both a vendor and show that the
// nearer one counts.
constexpr const char* kRootPort = "pci0000:00/0000:00:01.0";
constexpr const char* kGpu = "pci0000:00/0000:00:01.0/0000:01:00.0";

TEST(I2cAdapterListing, TheNearestPciFunctionDecidesWhetherAnAdapterIsAGpus) {
  struct Function {
    std::string path;
    std::optional<std::string> vendor;
  };
  struct Case {
    const char* what;
    std::vector<Function> functions;
    std::vector<std::string> adapters;
    std::vector<I2cAdapter> expected;
  };
  const std::string gpu = kGpu;
  // In the chipset case 0000:00:1f.4 (0x8086) sits closer to the adapter than the 0x10de function,
  // so nothing is listed. In the child device case "0000:02:00:0" and "0000:02:00.0x" are not
  // well-formed PCI addresses, so the search goes on up to 0000:01:00.0. Adapter numbers must fit
  // 32 bits: 4294967295 is accepted and 4294967296 is not.
  const Case cases[] = {
      {"adapter of an NVIDIA function",
       {{kRootPort, "0x8086\n"}, {gpu, "0x10de\n"}},
       {gpu + "/i2c-12"},
       {{12, "0000:01:00.0"}}},
      {"adapter of an AMD function",
       {{kRootPort, "0x8086\n"}, {gpu, "0x1002\n"}},
       {gpu + "/i2c-3"},
       {{3, "0000:01:00.0"}}},
      {"chipset adapter with a GPU higher up",
       {{gpu, "0x10de\n"}, {gpu + "/0000:00:1f.4", "0x8086\n"}},
       {gpu + "/0000:00:1f.4/i2c-0"},
       {}},
      {"adapter below the GPU's child devices",
       {{kRootPort, "0x8086\n"}, {gpu, "0x10de\n"}},
       {gpu + "/drm/card0/i2c-5", gpu + "/0000:02:00:0/i2c-6", gpu + "/0000:02:00.0x/i2c-7"},
       {{5, "0000:01:00.0"}, {6, "0000:01:00.0"}, {7, "0000:01:00.0"}}},
      {"upper-case address",
       {{"pci0000:00/0000:0A:00.0", "0x10de\n"}},
       {"pci0000:00/0000:0A:00.0/i2c-9"},
       {{9, "0000:0A:00.0"}}},
      {"entry names that are not i2c-N",
       {{gpu, "0x10de\n"}},
       {gpu + "/i2c-dev", gpu + "/i2c-", gpu + "/i2c-x1", gpu + "/i2c-1x", gpu + "/i2c-+4",
        gpu + "/i2c--4", gpu + "/i2c-4294967296", gpu + "/I2C-8", gpu + "/i2c-4294967295"},
       {{4294967295u, "0000:01:00.0"}}},
      {"vendor missing, unreadable as hex or no GPU maker",
       {{"pci0000:00/0000:01:00.0", std::nullopt},
        {"pci0000:00/0000:02:00.0", "0X10DE\n"},
        {"pci0000:00/0000:03:00.0", "0x10df\n"},
        {"pci0000:00/0000:04:00.0", "0x10de0\n"}},
       {"pci0000:00/0000:01:00.0/i2c-1", "pci0000:00/0000:02:00.0/i2c-2",
        "pci0000:00/0000:03:00.0/i2c-3", "pci0000:00/0000:04:00.0/i2c-4"},
       {}},
      {"adapter without any PCI ancestor", {}, {"platform/i2c_designware.0/i2c-3"}, {}},
      {"several GPUs",
       {{"pci0000:00/0000:01:00.0", "0x10de\n"}, {"pci0000:40/0000:41:00.0", "0x1002\n"}},
       {"pci0000:00/0000:01:00.0/i2c-1", "pci0000:40/0000:41:00.0/i2c-2",
        "pci0000:00/0000:01:00.0/i2c-3"},
       {{1, "0000:01:00.0"}, {2, "0000:41:00.0"}, {3, "0000:01:00.0"}}},
  };
  for (const Case& c : cases) {
    // A new tree for each case keeps functions and adapters of earlier cases out of the listing.
    FakeSysfs sysfs;
    for (const Function& f : c.functions) sysfs.add_pci_function(f.path, vendor_only(f.vendor));
    for (const std::string& adapter : c.adapters) sysfs.add_i2c_adapter(adapter);
    const auto listed = sorted_adapters(sysfs.paths());
    EXPECT_EQ(listed, c.expected) << c.what << ": " << describe_adapters(listed);
  }
}

TEST(I2cAdapterListing, EntriesThatDoNotResolveAreSkipped) {
  FakeSysfs sysfs;
  sysfs.add_pci_function(kGpu, vendor_only("0x10de\n"));
  sysfs.add_i2c_adapter(std::string(kGpu) + "/i2c-1");
  sysfs.add_dangling_i2c_entry("i2c-2");
  EXPECT_EQ(list_i2c_adapters(sysfs.paths()), (std::vector<I2cAdapter>{{1, "0000:01:00.0"}}));
}

TEST(I2cAdapterListing, NoBusDirectoryIsNoAdapters) {
  FakeSysfs sysfs;
  sysfs.add_pci_function(kGpu, vendor_only("0x10de\n"));
  I2cPaths paths = sysfs.paths();
  // Only the bus directory changes; the GPU stays in place, so an empty result comes from the
  // directory alone.
  paths.i2c_devices = sysfs.root() / "missing";
  EXPECT_TRUE(list_i2c_adapters(paths).empty());
  // A file where the directory should be.
  paths.i2c_devices = sysfs.paths().pci_devices / "0000:01:00.0" / "vendor";
  EXPECT_TRUE(list_i2c_adapters(paths).empty());
}

TEST(SysfsHex, OnlyTrimmedHexadecimalWithinSixteenBitsIsAValue) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> value;
  };
  // The limit is on the value, not the digit count: "0010de" has six digits and is 0x10de, while
  // "10000" is 65536, one past the 16-bit maximum. Whitespace is dropped at the ends only, and
  // just the lower-case prefix is accepted. The last entry passes its length explicitly because a
  // plain C string would end before the NUL.
  const Case cases[] = {
      {"0x10de\n", 0x10de},
      {"  10de \n", 0x10de},
      {"\t0xABcd\r\n\n", 0xabcd},
      {"0", 0},
      {"0xffff", 0xffff},
      {"0010de", 0x10de},
      {"0X10DE", std::nullopt},
      {"0x", std::nullopt},
      {"0x\n", std::nullopt},
      {"", std::nullopt},
      {" \n", std::nullopt},
      {"10000", std::nullopt},
      {"0x10000", std::nullopt},
      {"xyz", std::nullopt},
      {"0x0x1", std::nullopt},
      {"0x 10de", std::nullopt},
      {"10 de", std::nullopt},
      {"+10de", std::nullopt},
      {"-1", std::nullopt},
      {"10dg", std::nullopt},
      {std::string("10de\0", 5), std::nullopt},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    testing::write_text(dir / "value", c.text);
    // The file reader and the text parser must agree on every input.
    EXPECT_EQ(parse_sysfs_hex(dir / "value"), c.value) << '"' << c.text << '"';
    EXPECT_EQ(parse_sysfs_hex_text(c.text), c.value) << '"' << c.text << '"';
  }
  EXPECT_EQ(parse_sysfs_hex(dir / "missing"), std::nullopt);
  // A path that is a directory gives no value, just like a missing file.
  EXPECT_EQ(parse_sysfs_hex(dir.path()), std::nullopt);
}

TEST(PciIdentity, EachValueComesFromItsOwnFileAndMissingOnesAreAbsent) {
  FakeSysfs sysfs;
  // The arguments go vendor, device, subsystem vendor, subsystem device, whereas PciIdentity below
  // starts with the subsystem pair.
  sysfs.add_pci_function(kGpu, PciFiles::ids(0x10de, 0x2684, 0x1043, 0x889c));
  EXPECT_EQ(adapter_pci_identity("0000:01:00.0", sysfs.paths()),
            (PciIdentity{0x1043, 0x889c, 0x10de, 0x2684}));
  EXPECT_EQ(read_sysfs_hex("0000:01:00.0", sysfs.paths()), 0x10de);

  // One file is removed and the other holds text that is not hexadecimal; both must read as absent
  // without disturbing the vendor and device values.
  sysfs.set_pci_file("0000:01:00.0", "subsystem_vendor", std::nullopt);
  sysfs.set_pci_file("0000:01:00.0", "subsystem_device", "garbage\n");
  EXPECT_EQ(adapter_pci_identity("0000:01:00.0", sysfs.paths()),
            (PciIdentity{std::nullopt, std::nullopt, 0x10de, 0x2684}));

  EXPECT_EQ(adapter_pci_identity("0000:09:00.0", sysfs.paths()), PciIdentity{});
  EXPECT_EQ(read_sysfs_hex("0000:09:00.0", sysfs.paths()), std::nullopt);
}

TEST(I2cDevice, AMissingNodeIsAnOpenErrorAndNothingIsCreated) {
  FakeSysfs sysfs;
  I2cPaths paths = sysfs.paths();
  auto bus = open_i2c_device(7, paths);
  ASSERT_FALSE(bus.has_value());
  EXPECT_EQ(bus.error().kind(), LedError::Kind::i2c);
  EXPECT_EQ(bus.error().display(),
            "i2c error: open " + paths.device_prefix + "7: No such file or directory");
  // Opening with a create flag would leave a regular file here.
  EXPECT_FALSE(std::filesystem::exists(paths.device_prefix + "7"));

  paths.device_prefix = "/dev/i2c-";
  // The real path can only be missing on a machine without that bus, so the rest is skipped there;
  // the checks on the fake tree have already run.
  if (std::filesystem::exists("/dev/i2c-7")) GTEST_SKIP() << "this machine has /dev/i2c-7";
  auto real = open_i2c_device(7, paths);
  ASSERT_FALSE(real.has_value());
  EXPECT_EQ(real.error().display(), "i2c error: open /dev/i2c-7: No such file or directory");
}

// A regular file opens like a node, and every transfer on it fails in the ioctl: the failure
// text is the system's, the bus stays usable, and the descriptor is close-on-exec and closed
// with the bus.
TEST(I2cDevice, TransfersOnANodeThatIsNoAdapterFailWithTheSystemsText) {
  FakeSysfs sysfs;
  const std::filesystem::path node = sysfs.add_device_node(3);
  auto bus = open_i2c_device(3, sysfs.paths());
  ASSERT_TRUE(bus.has_value()) << bus.error().display();

  const std::vector<int> fds = descriptors_of(node);
  ASSERT_EQ(fds.size(), 1u);
  const int flags = ::fcntl(fds[0], F_GETFL);
  // F_GETFL also returns status flags, so the access mode has to be masked out before comparing.
  EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
  EXPECT_TRUE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC);

  const std::string expected =
      std::string("i2c error: I2C_RDWR ioctl failed: ") + std::strerror(ENOTTY);
  const std::uint8_t data[] = {0x81, 0x00};
  // The second round shows that a failed transfer leaves the bus able to take further calls with
  // the same outcome.
  for (int round = 0; round < 2; ++round) {
    auto written = (*bus)->write(0x67, data);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().display(), expected);
    auto read = (*bus)->read(0x67, 0);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().display(), expected);
    auto register_read = (*bus)->write_read(0x67, data, 1);
    ASSERT_FALSE(register_read.has_value());
    EXPECT_EQ(register_read.error().display(), expected);
  }

  // This resets the held pointer, not the result around it, so the device is destroyed here and
  // its descriptor must be gone by the next line.
  bus->reset();
  EXPECT_TRUE(descriptors_of(node).empty());
}

}  // namespace
}  // namespace velmora::led

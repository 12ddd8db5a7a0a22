/*
 * Checks two text conversions for PCI addresses: a reported bus id into the form used for a sysfs
 * directory, and an inventory entry into the bus id of the device it sits on.
 */
#include "gpu/pci.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::gpu {
namespace {

TEST(SysfsBdf, NamesOnlyAddressesSafeToJoinToADirectory) {
  struct Case {
    std::optional<std::string_view> bus_id;
    std::optional<std::string> bdf;
  };
  // The domain shrinks from eight hex digits to four and is padded when shorter, so 0000000A
  // becomes 000a and 0 becomes 0000. Space around the id is dropped, but trailing text such as
  // /../.. gives no result rather than a cut-off address.
  const Case cases[] = {
      {"00000000:3B:00.0", "0000:3b:00.0"},
      {"0000000A:3B:00.0", "000a:3b:00.0"},
      {"  00000000:3b:00.0\n", "0000:3b:00.0"},
      {"0:3b:00.0", "0000:3b:00.0"},
      {"0000:3b:00.0", "0000:3b:00.0"},
      {"3b:00.0", std::nullopt},
      {"0000:3b:00.0;", std::nullopt},
      {"0000:3b:00.0/../..", std::nullopt},
      {"0000:3g:00.0", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_sysfs_bdf(c.bus_id), c.bdf) << c.bus_id.value_or("(none)");
  }
}

TEST(GpuPciBusId, AMigInstanceLivesOnItsParentsDevice) {
  GpuInventoryEntry physical{.index = 0, .kind = "physical", .pci_bus_id = " 00000000:3B:00.0 "};
  physical.gpu_uuid = "GPU-parent";
  GpuInventoryEntry mig{.index = 1, .kind = "mig", .pci_bus_id = "00000000:AA:00.0"};
  mig.parent_gpu_uuid = "GPU-parent";
  // The inventory has no entry with this parent UUID, so the lookup falls back to the entry's own
  // bus id, as it does when no inventory is passed.
  GpuInventoryEntry orphan = mig;
  orphan.parent_gpu_uuid = "GPU-elsewhere";
  // A bus id of spaces counts as absent, just like one that was never set.
  GpuInventoryEntry blank{.index = 2, .kind = "physical", .pci_bus_id = "  "};
  GpuInventoryEntry none{.index = 3, .kind = "physical"};
  const std::vector<GpuInventoryEntry> inventory = {physical, mig, blank, none};

  EXPECT_EQ(gpu_pci_bus_id(physical, inventory), "00000000:3b:00.0");
  EXPECT_EQ(gpu_pci_bus_id(mig, inventory), "00000000:3b:00.0");
  EXPECT_EQ(gpu_pci_bus_id(orphan, inventory), "00000000:aa:00.0");
  EXPECT_EQ(gpu_pci_bus_id(mig), "00000000:aa:00.0");
  EXPECT_EQ(gpu_pci_bus_id(blank, inventory), std::nullopt);
  EXPECT_EQ(gpu_pci_bus_id(none, inventory), std::nullopt);
}

}  // namespace
}  // namespace velmora::gpu

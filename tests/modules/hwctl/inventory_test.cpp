/*
 * Turns a list of GPU entries into JSON and compares the dumped text, so member names, member
 * order and number formatting are pinned at once. One entry is filled in, and the other sets only
 * its index, name and kind.
 */
#include "modules/hwctl/inventory.hpp"

#include <gtest/gtest.h>

namespace velmora::gpu {
namespace {

TEST(GpuInventoryJson, ReportedMembersInOrderAndTheRestLeftOutOrNull) {
  GpuInventoryEntry full;
  full.index = 0;
  full.name = "NVIDIA H100 80GB HBM3";
  full.kind = "mig";
  full.pci_bus_id = "00000000:18:00.0";
  full.gpu_uuid = "MIG-1";
  full.parent_gpu_uuid = "GPU-0";
  full.vram_gb = 79.6;
  full.nvlink_peers = {1, 3};
  full.compute_capability = "9.0";
  full.clock_max_mhz = 1980;
  full.power_max_limit_w = 700.0;
  GpuInventoryEntry bare;
  bare.index = 1;
  bare.name = "NVIDIA GPU";
  bare.kind = "physical";

  // The two entries show the rule for unset members: pci_bus_id, gpu_uuid, clock and power vanish,
  // while parent_gpu_uuid and compute_capability stay as null.
  const json::OJson list = gpu_inventory_json({full, bare});
  EXPECT_EQ(list.dump(),
            R"([{"index":0,"name":"NVIDIA H100 80GB HBM3","pci_bus_id":"00000000:18:00.0",)"
            R"("gpu_uuid":"MIG-1","gpu_uuid_kind":"mig","parent_gpu_uuid":"GPU-0","vram_gb":79.6,)"
            R"("nvlink_peers":[1,3],"vendor":"nvidia","compute_capability":"9.0",)"
            R"("clock_max_mhz":1980,"power_max_limit_w":700.0},)"
            R"({"index":1,"name":"NVIDIA GPU","gpu_uuid_kind":"physical","parent_gpu_uuid":null,)"
            R"("vram_gb":0.0,"nvlink_peers":[],"vendor":"nvidia","compute_capability":null}])");
  EXPECT_EQ(gpu_inventory_json({}).dump(), "[]");
}

}  // namespace
}  // namespace velmora::gpu

// The CUDA test rig: the burn launch sizing, and the rig's opening, memory passes and releasing
// against the stand-in driver library.
#include "modules/gpu_reintegration/cuda/rig.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velmora::gpu {
namespace {

struct IterationCase {
  std::uint32_t iterations;
  double launch_seconds;
  std::uint32_t next;
};

TEST(CudaRigBurnSizing, AimsAtFiftyMillisecondsWithinTheFactorAndCountBounds) {
  const IterationCase cases[] = {
      {256, 0.05, 256},
      {256, 0.1, 128},
      {256, 0.025, 512},
      // The factor stays within [1/4, 4] however far the launch was off.
      {256, 1.0, 64},
      {256, 0.001, 1024},
      {256, 0.0, 1024},
      {256, -1.0, 1024},
      {256, std::numeric_limits<double>::quiet_NaN(), 1024},
      // Halves round away from zero.
      {3, 0.1, 2},
      {5, 0.1, 3},
      {2, 0.2, 1},
      // Never below one turn nor above the cap.
      {1, 10.0, 1},
      {1, 0.0, 4},
      {2000000, 0.0, 4194304},
      {4194304, 0.0, 4194304},
      {4194304, 1.0, 1048576},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} iterations in {} s", c.iterations, c.launch_seconds));
    EXPECT_EQ(next_burn_iterations(c.iterations, c.launch_seconds), c.next);
  }
}

TEST(CudaRigUuid, BytesReadAsTheDriversGroupedLowerCaseForm) {
  CUuuid uuid{};
  for (int i = 0; i < 16; ++i) uuid.bytes[i] = static_cast<char>(0xF0 - i * 0x0F);
  EXPECT_EQ(cuda_uuid_text(uuid), "GPU-f0e1d2c3-b4a5-9687-7869-5a4b3c2d1e0f");
}

}  // namespace
}  // namespace velmora::gpu

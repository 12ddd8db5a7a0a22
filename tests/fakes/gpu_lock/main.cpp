// Locks GPU 0's clocks to 1200 MHz through the hardware control module's plan, over the GPU
// library at argv[1], and prints the outcome ("ok" or the failure text). Tests run it under
// another user id to see what a worker that is not root answers.
#include <cstdio>
#include <string>

#include "gpu/backend.hpp"
#include "modules/hwctl/hwctl.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: gpu_lock LIBRARY\n", stderr);
    return 2;
  }
  auto backend = velmora::gpu::open_gpu_backend(argv[1]);
  velmora::gpu::ThrottlePlan plan;
  plan.lock = {1200, 1200};
  const auto failure = velmora::gpu::apply_throttle_plan(*backend, 0, plan);
  std::puts(failure ? failure->c_str() : "ok");
  return 0;
}

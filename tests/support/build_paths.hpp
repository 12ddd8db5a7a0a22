// Where the tests find what the build made and what the source tree holds. The paths are compiled
// into one generated file of the build directory (build_paths.cpp.in), not into every compiler
// call: a compiler call that names a clone's path cannot share its cache entry with a clone at
// another path.
#pragma once

namespace velmora::testing::build_paths {

const char* source_dir();          // the top of the source tree
const char* fakes_dir();           // the stand-in programs, build/tests
const char* worker_exe();          // the worker executable
const char* fake_nvml_dir();       // the NVML stand-in, as libnvidia-ml.so.1
const char* fake_nvml_partial_dir();
const char* nvml_scenarios_dir();  // its scenario files, in the source tree
const char* fake_cuda_dir();       // the CUDA driver stand-in, as libcuda.so.1
const char* fake_cuda_partial_dir();
const char* cuda_scenarios_dir();
const char* fake_i2c_library();    // the preload stand-in for the i2c-dev devices
const char* test_update_dir();     // builds A and B of the self-update tests (cmake/test_update.cmake)

}  // namespace velmora::testing::build_paths

#define VLMR_SOURCE_DIR (::velmora::testing::build_paths::source_dir())
#define VLMR_FAKES_DIR (::velmora::testing::build_paths::fakes_dir())
#define VLMR_WORKER_EXE (::velmora::testing::build_paths::worker_exe())
#define VLMR_FAKE_NVML_DIR (::velmora::testing::build_paths::fake_nvml_dir())
#define VLMR_FAKE_NVML_PARTIAL_DIR (::velmora::testing::build_paths::fake_nvml_partial_dir())
#define VLMR_NVML_SCENARIOS_DIR (::velmora::testing::build_paths::nvml_scenarios_dir())
#define VLMR_FAKE_CUDA_DIR (::velmora::testing::build_paths::fake_cuda_dir())
#define VLMR_FAKE_CUDA_PARTIAL_DIR (::velmora::testing::build_paths::fake_cuda_partial_dir())
#define VLMR_CUDA_SCENARIOS_DIR (::velmora::testing::build_paths::cuda_scenarios_dir())
#define VLMR_FAKE_I2C_LIBRARY (::velmora::testing::build_paths::fake_i2c_library())

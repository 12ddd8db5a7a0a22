// What a test reads back from the CUDA stand-in it loaded (tests/fakes/cuda/fake_cuda.cpp): the
// resources still held and the calls made. The library is found by the path it was loaded from;
// dlopen hands back the one handle of the process.
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace velmora::testing {

inline void* fake_cuda_symbol(const std::string& library, const char* name) {
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) throw std::runtime_error("cannot load " + library);
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) throw std::runtime_error(library + " has no " + name);
  return symbol;
}

// Live resources: "device" and "host" allocations, "contexts" (primary-context retains not yet
// released), "modules"; nullptr: all of them together.
inline unsigned long long fake_cuda_live(const std::string& library, const char* kind = nullptr) {
  using Live = unsigned long long(const char*);
  return reinterpret_cast<Live*>(fake_cuda_symbol(library, "vlmr_fake_cuda_live"))(kind);
}

// Calls of the entry point `name` since the last cuInit.
inline unsigned long long fake_cuda_calls(const std::string& library, const char* name) {
  using Calls = unsigned long long(const char*);
  return reinterpret_cast<Calls*>(fake_cuda_symbol(library, "vlmr_fake_cuda_calls"))(name);
}

}  // namespace velmora::testing

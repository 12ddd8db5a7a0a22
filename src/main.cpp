#include "cli.hpp"

namespace {

// Runs before any shared library's initialiser: gRPC's probes a wakeup
// descriptor at load time and would otherwise take a closed standard input's
// number, leaving reads of standard input to fail with EAGAIN.
void reopen_before_libraries(int, char**, char**) {
  velmora::core::reopen_closed_standard_streams();
}

[[gnu::section(".preinit_array"),
  gnu::used]] void (*const reopen_at_preinit)(int, char**, char**) = reopen_before_libraries;

}  // namespace

int main(int argc, char** argv) { return velmora::core::worker_main(argc, argv); }

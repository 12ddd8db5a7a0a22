/*
 * Flushes all stdio output first, because _Exit may drop buffered data.
 */
#include "util/exit.hpp"

#include <cstdio>
#include <cstdlib>

namespace velmora::util {

void exit_process_now(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace velmora::util

#include "gpu/write_access.hpp"

#include <sstream>

#include "util/fs.hpp"

namespace velmora::gpu {

bool effective_uid_is_root(const std::filesystem::path& status_file) {
  auto status = util::read_file(status_file, 1 << 20);
  if (!status) return false;
  std::istringstream lines(*status);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    std::string real;
    std::string effective;
    if (!(fields >> real >> effective)) return false;
    return effective == "0";
  }
  return false;
}

}  // namespace velmora::gpu

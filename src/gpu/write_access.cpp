/*
 * Decides whether NVML clock and power writes can work by checking the process's rights first and
 * the GPU backend last. The rights come from text fields of a proc status file, and a field that
 * is missing or malformed counts as a right not held. The first failed check supplies the reason.
 */
#include "gpu/write_access.hpp"

#include <charconv>
#include <cstdint>
#include <sstream>

#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::gpu {

namespace {

// CAP_SYS_ADMIN: NVML's clock and power writes need it even as root.
constexpr std::uint64_t kCapSysAdminBit = std::uint64_t{1} << 21;

// Parses the whole field as bare hexadecimal: "0000000000200000" has bit 21 set and passes,
// "00000000a80425fb" does not. A "0x" prefix or trailing text leaves characters unread and gives
// false.
bool has_cap_sys_admin(const std::optional<std::string>& cap_eff) {
  if (!cap_eff || cap_eff->empty()) return false;
  std::uint64_t bits = 0;
  const char* first = cap_eff->data();
  const char* last = first + cap_eff->size();
  const auto [end, ec] = std::from_chars(first, last, bits, 16);
  if (ec != std::errc() || end != last) return false;
  return (bits & kCapSysAdminBit) != 0;
}

}  // namespace

std::optional<std::string> read_proc_status_field(std::string_view prefix,
                                                  const std::filesystem::path& status_file) {
  auto status = util::read_file(status_file, 1 << 20);
  if (!status) return std::nullopt;
  std::istringstream lines(*status);
  std::string line;
  while (std::getline(lines, line)) {
    // The prefix should include the colon, since only the text after it is returned.
    if (line.starts_with(prefix)) {
      return std::string(util::trim(std::string_view(line).substr(prefix.size())));
    }
  }
  return std::nullopt;
}

bool effective_uid_is_root(const std::filesystem::path& status_file) {
  const std::optional<std::string> uids = read_proc_status_field("Uid:", status_file);
  if (!uids) return false;
  std::istringstream fields(*uids);
  std::string real;
  std::string effective;
  // The line lists the real uid before the effective one, so "1000 0 0 0" counts as root and "0
  // 1000 1000 1000" does not.
  if (!(fields >> real >> effective)) return false;
  return effective == "0";
}

std::optional<std::string> nvml_write_blocker(const GpuBackend& backend,
                                              const std::filesystem::path& status_file) {
  if (!effective_uid_is_root(status_file)) return std::string("the worker is not running as root");
  if (!has_cap_sys_admin(read_proc_status_field("CapEff:", status_file))) {
    return std::string(
        "the worker has no CAP_SYS_ADMIN (a containerised worker needs --cap-add=SYS_ADMIN)");
  }
  // Reached only once both rights are present, so a process lacking them gets that reason without
  // NVML being asked.
  GpuBackend::Result<std::uint32_t> count = backend.count_gpus();
  if (!count) return "NVML is unavailable: " + count.error();
  if (*count == 0) return std::string("no NVML-capable GPU on this node");
  return std::nullopt;
}

}  // namespace velmora::gpu

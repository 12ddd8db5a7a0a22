#include "modules/staging/chunked/sidecar.hpp"

namespace velmora::staging {

std::filesystem::path part_sidecar_path(const std::filesystem::path& partial) {
  return partial.parent_path() / ("." + partial.filename().string() + ".vlmr-parts");
}

std::filesystem::path part_sidecar_tmp_path(const std::filesystem::path& partial) {
  return part_sidecar_path(partial).string() + ".tmp";
}

std::string part_sidecar_text(std::uint64_t, std::span<const PartState>) { return {}; }

std::optional<std::vector<PartState>> parse_part_sidecar(std::string_view, std::uint64_t) {
  return std::nullopt;
}

util::Task<std::optional<std::vector<PartState>>> load_part_sidecar(std::filesystem::path,
                                                                    std::uint64_t) {
  co_return std::nullopt;
}

util::Task<std::expected<void, util::IoError>> save_part_sidecar(
    std::filesystem::path, std::uint64_t, std::span<const PartRange>,
    std::span<const std::atomic<std::uint64_t>>) {
  co_return std::expected<void, util::IoError>();
}

util::Task<void> remove_part_sidecar(std::filesystem::path) { co_return; }

util::Task<std::expected<void, std::string>> reset_partial_download(std::filesystem::path) {
  co_return std::expected<void, std::string>();
}

}  // namespace velmora::staging

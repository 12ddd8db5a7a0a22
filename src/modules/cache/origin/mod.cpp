#include "modules/cache/origin/mod.hpp"

namespace velmora::cache {

namespace {
constexpr const char* kUnbuilt = "shared origin: not available in this build";
}

util::Task<std::expected<void, std::string>> probe_shared_origin(core::SharedOrigin) {
  co_return std::unexpected(std::string(kUnbuilt));
}

util::Task<std::expected<std::optional<OriginSnapshot>, std::string>> list_origin_snapshots(
    core::SharedOrigin, std::string) {
  co_return std::unexpected(std::string(kUnbuilt));
}

util::Task<std::expected<std::vector<SharedOriginModel>, std::string>> list_origin_models(
    core::SharedOrigin, std::size_t) {
  co_return std::unexpected(std::string(kUnbuilt));
}

std::vector<SharedOriginModel> list_local_origin_models(const std::filesystem::path&,
                                                        std::size_t) {
  return {};
}

std::vector<std::string> list_hub_repos(const std::filesystem::path&) { return {}; }

}  // namespace velmora::cache

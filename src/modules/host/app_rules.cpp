/*
 * Small checks and conversions for launching companion app containers: name and data path rules, a
 * test for lying under a root directory, a size formatter and a kernel version parser. They are
 * independent of each other and keep no state; the two rule checks return the refusal text for the
 * operator, and only the root test touches the file system.
 */
#include "modules/host/app_rules.hpp"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "modules/cache/layout.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::host {

std::expected<void, std::string> check_app_container_name(std::string_view name) {
  // Shown in the refusal below, a NUL would cut the operator's text short as well.
  if (name.find('\0') != std::string_view::npos) {
    return std::unexpected(
        std::string("refusing to launch an app container whose name contains a NUL byte"));
  }
  std::string_view rest = name;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  // Leading slashes are ignored for the check, while the refusal shows the name as given. The bare
  // prefix without a slug is refused.
  if (rest.starts_with(kAppNamePrefix) && rest.size() > kAppNamePrefix.size()) return {};
  return std::unexpected(
      fmt::format("refusing to launch {}: a companion app container must be named {}<slug>", name,
                  kAppNamePrefix));
}

std::expected<void, std::string> check_app_data_subdir(std::string_view value) {
  // Runs first because the prefix test below looks only at the start of the text and would not
  // notice a ".." further on.
  if (auto canonical = cache::check_canonical_relative_path(value, "dataSubdir"); !canonical) {
    return canonical;
  }
  if (!value.starts_with(kAppDataPrefix) || value.size() <= kAppDataPrefix.size()) {
    return std::unexpected(
        fmt::format("invalid dataSubdir {}: expected a path under {}", value, kAppDataPrefix));
  }
  return {};
}

bool is_under_root(const std::filesystem::path& path, const std::filesystem::path& root) {
  std::error_code ec;
  // Resolves links in the root, which must exist; a root that cannot be resolved counts as not
  // containing the path.
  const std::filesystem::path canonical_root = std::filesystem::canonical(root, ec);
  if (ec) return false;
  return util::lexically_at_or_under(path, canonical_root);
}

std::string format_gib(std::uint64_t bytes) {
  // Divides by 1024 cubed: 1610612736 bytes give "1.5 GiB".
  return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / static_cast<double>(1ULL << 30));
}

// "6.8.0-45-generic" gives 6 and 8, "6" gives 6 and 0, and "v6.8" gives none because the text must
// start with a digit.
std::optional<KernelVersion> parse_kernel_version(std::string_view text) {
  const std::string_view trimmed = util::trim(text);
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // The field that starts at `from`: the digits up to the next non-digit, or none when the
  // field is empty or does not fit.
  const auto field_at = [&](std::size_t from) -> std::optional<std::uint32_t> {
    std::size_t end = from;
    while (end < trimmed.size() && is_digit(trimmed[end])) ++end;
    if (end == from) return std::nullopt;
    std::uint32_t value = 0;
    const auto [ptr, ec] = std::from_chars(trimmed.data() + from, trimmed.data() + end, value);
    // A number such as 4294967296 overflows 32 bits and counts as no field: fatal for the major,
    // zero for the minor.
    if (ec != std::errc{} || ptr != trimmed.data() + end) return std::nullopt;
    return value;
  };
  const auto major = field_at(0);
  if (!major) return std::nullopt;
  std::size_t separator = 0;
  while (separator < trimmed.size() && is_digit(trimmed[separator])) ++separator;
  std::uint32_t minor = 0;
  // Any single non-digit serves as separator, and a missing or unreadable minor becomes 0, so
  // "6-rc1" reads as 6.0.
  if (separator < trimmed.size()) minor = field_at(separator + 1).value_or(0);
  return KernelVersion{*major, minor};
}

}  // namespace velmora::host

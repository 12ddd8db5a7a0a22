/*
 * Turns the kernel's per-device PCIe error counter files into a JSON report and into capped
 * totals. Text is parsed to (name, count) pairs, pairs become one JSON object per error kind, and
 * these are hung under each listed GPU. The summing function reads no counter file itself: it
 * builds the same report and walks it, so the key names and unsigned number types written by the
 * one are what the other relies on. An unreadable file or a failed GPU list shows up as absent
 * data, not as an error, and nothing is kept between calls.
 */
#include "modules/pcie/aer.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include "gpu/pci.hpp"
#include "util/fs.hpp"

namespace velmora::pcie {
namespace {

// A device name longer than "dddd:bb:dd.f" and some is no sysfs name.
constexpr std::size_t kMaxBdfLength = 16;
// Counter files are a few hundred bytes; a larger one is not a counter file.
constexpr std::size_t kMaxAerFileBytes = 1 << 20;

// Newline is left out because lines are already split at it; a carriage return counts, so "RxErr
// 2\r" still yields the count 2.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The next white-space-separated token of `line` from `at`, empty at the end.
std::string_view next_token(std::string_view line, std::size_t& at) {
  while (at < line.size() && is_blank(line[at])) ++at;
  const std::size_t start = at;
  while (at < line.size() && !is_blank(line[at])) ++at;
  // `at` is left just past the token, so the next call on the same line continues from there.
  return line.substr(start, at - start);
}

// The test subtracts from the maximum because a + b could wrap before it was compared: with a
// three below the maximum and b = 5, 5 > 3 holds and the result is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The name becomes a path component under the devices directory, so a slash must not pass.
// "0000:3b:00.0" has 12 characters from the allowed set and passes.
bool is_sysfs_name(std::string_view bdf) {
  return bdf.size() <= kMaxBdfLength && std::ranges::all_of(bdf, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                  c == ':' || c == '.';
         });
}

}  // namespace

AerCounters parse_aer_counters(std::string_view text) {
  AerCounters counters;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without a newline must empty `text` explicitly: npos + 1 wraps to 0, which would
    // hand back the same text and loop forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::size_t at = 0;
    const std::string_view name = next_token(line, at);
    const std::string_view count = next_token(line, at);
    if (name.empty() || count.empty()) continue;
    std::uint64_t value = 0;
    const auto [rest, ec] = std::from_chars(count.data(), count.data() + count.size(), value);
    // from_chars stops at the first non-digit without an error, so the end check is what rejects
    // "12ab"; the error code covers a leading minus sign and numbers above 2^64 - 1.
    if (ec != std::errc() || rest != count.data() + count.size()) continue;
    // File order and repeated names are kept; anything after the second token has been ignored.
    counters.emplace_back(std::string(name), value);
  }
  return counters;
}

// None and an empty list differ: a readable file without a counter line gives an empty list, which
// is later reported as available with a total of 0.
std::optional<AerCounters> read_aer_counter_file(const std::filesystem::path& path) {
  std::expected<std::string, util::IoError> text = util::read_file(path, kMaxAerFileBytes);
  if (!text) return std::nullopt;
  return parse_aer_counters(*text);
}

json::OJson aer_counter_object(const std::optional<AerCounters>& counters) {
  json::OJson object = json::OJson::object();
  if (!counters) {
    object["available"] = false;
    return object;
  }
  std::uint64_t total = 0;
  json::OJson details = json::OJson::object();
  for (const auto& [name, count] : *counters) {
    // Each pair is added, the kernel's own total line included: "RxErr 2" followed by a kernel
    // total of 2 gives 4.
    total = saturating_add(total, count);
    if (count != 0) details[name] = count;
  }
  object["available"] = true;
  object["total"] = total;
  object["details"] = std::move(details);
  return object;
}

json::OJson read_pcie_aer(const gpu::GpuBackend& backend,
                          const std::filesystem::path& devices_dir) {
  gpu::GpuBackend::Result<std::vector<gpu::GpuInventoryEntry>> listed = backend.list_gpus();
  // A failed listing ends up as "gpus": [] with "available" still true, so the two cases look
  // alike in the report.
  const std::vector<gpu::GpuInventoryEntry> gpus =
      listed ? std::move(*listed) : std::vector<gpu::GpuInventoryEntry>{};
  json::OJson entries = json::OJson::array();
  for (const gpu::GpuInventoryEntry& gpu : gpus) {
    json::OJson entry = json::OJson::object();
    entry["index"] = gpu.index;
    const std::optional<std::string> bus_id = gpu::gpu_pci_bus_id(gpu, gpus);
    const std::optional<std::string> bdf =
        bus_id ? gpu::to_sysfs_bdf(*bus_id) : std::optional<std::string>();
    // Without a PCI address the entry carries no "exists" key, which is how the summing function
    // knows to pass over it.
    if (!bdf) {
      entry["available"] = false;
      entries.push_back(std::move(entry));
      continue;
    }
    entry["bdf"] = *bdf;
    entry["available"] = true;
    if (!is_sysfs_name(*bdf)) {
      entry["exists"] = false;
      entry["error"] = "invalid PCI address";
      entries.push_back(std::move(entry));
      continue;
    }
    const std::filesystem::path device = devices_dir / *bdf;
    std::error_code ec;
    // The error_code overload does not throw on a file system error; such a device is reported as
    // not existing.
    if (!std::filesystem::exists(device, ec)) {
      entry["exists"] = false;
      entries.push_back(std::move(entry));
      continue;
    }
    entry["exists"] = true;
    for (const auto& [kind, file] : kAerFiles) {
      // Each kind stands alone: one unreadable file marks only its own object unavailable and
      // leaves the other two intact.
      entry[std::string(kind)] = aer_counter_object(read_aer_counter_file(device / file));
    }
    entries.push_back(std::move(entry));
  }
  json::OJson report = json::OJson::object();
  report["available"] = true;
  report["gpus"] = std::move(entries);
  return report;
}

// The loop runs over report entries and not over `indices`, so an index given twice is still
// counted once.
std::optional<AerTotals> sum_gpu_aer_counters(const gpu::GpuBackend& backend,
                                              std::span<const std::uint64_t> indices,
                                              const std::filesystem::path& devices_dir) {
  const json::OJson report = read_pcie_aer(backend, devices_dir);
  const auto gpus = report.find("gpus");
  if (gpus == report.end() || !gpus->is_array()) return std::nullopt;
  std::array<std::optional<std::uint64_t>, kAerFiles.size()> sums;
  for (const json::OJson& entry : *gpus) {
    if (!indices.empty()) {
      const auto index = entry.find("index");
      if (index == entry.end() || !index->is_number_unsigned() ||
          std::ranges::find(indices, index->get<std::uint64_t>()) == indices.end()) {
        continue;
      }
    }
    const auto exists = entry.find("exists");
    if (exists == entry.end() || *exists != true) continue;
    for (std::size_t k = 0; k < kAerFiles.size(); ++k) {
      const auto counters = entry.find(std::string(kAerFiles[k].first));
      if (counters == entry.end() || !counters->is_object()) continue;
      const auto total = counters->find("total");
      // An unavailable counter object has no "total", so a kind that no device could deliver stays
      // absent instead of becoming 0.
      if (total == counters->end() || !total->is_number_unsigned()) continue;
      const auto value = total->get<std::uint64_t>();
      sums[k] = sums[k] ? saturating_add(*sums[k], value) : value;
    }
  }
  if (std::ranges::none_of(sums, [](const auto& sum) { return sum.has_value(); })) {
    return std::nullopt;
  }
  // Clamps before narrowing, since a plain cast of 2^32 would give 0; here it gives 4294967295.
  auto capped = [](const std::optional<std::uint64_t>& sum) -> std::optional<std::uint32_t> {
    if (!sum) return std::nullopt;
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(*sum, std::numeric_limits<std::uint32_t>::max()));
  };
  // Positions follow the order of kAerFiles (correctable, nonfatal, fatal), so reordering that
  // array would swap the totals unnoticed.
  return AerTotals{capped(sums[0]), capped(sums[1]), capped(sums[2])};
}

}  // namespace velmora::pcie

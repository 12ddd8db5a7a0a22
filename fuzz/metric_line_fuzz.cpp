// Feeds arbitrary text to the exposition line parser and to metric_value over it as a page, and
// checks what the scrape relies on: an accepted line names a metric by its own leading characters
// with a finite value, and a page's value is the largest of its accepted lines of that name.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "engine_metrics.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::metrics;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  std::optional<std::string_view> first_name;
  std::optional<double> largest;
  for (std::string_view rest = in; !rest.empty();) {
    const std::size_t newline = rest.find('\n');
    const std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    const auto parsed = parse_metric_line(line);
    if (!parsed) continue;
    const auto [name, value] = *parsed;
    check(!name.empty() && std::isfinite(value));
    check(name.data() >= line.data() && name.data() + name.size() <= line.data() + line.size());
    for (char c : name) check(is_name_char(c));
    if (!first_name) first_name = name;
    if (name == *first_name && (!largest || value > *largest)) largest = value;
  }
  if (first_name) check(metric_value(in, *first_name) == largest);

  const EngineMetricsTarget target{"w", "127.0.0.1", {}, 1, EngineRelease{0}};
  if (const auto sample = sample_from_page(in, target, 0)) {
    check(sample->kv_cache_pct || sample->num_running || sample->num_waiting);
    if (sample->kv_cache_pct) check(*sample->kv_cache_pct >= 0 && *sample->kv_cache_pct <= 100);
  }
  return 0;
}

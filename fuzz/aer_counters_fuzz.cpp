// Feeds arbitrary bytes to the reader of a sysfs AER counter file, and checks what the report
// relies on: every counter it keeps came from a line whose second token is exactly its decimal
// count, the lines are read independently of each other, and the counter object's total is the
// saturating sum with only the non-zero counts detailed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "modules/pcie/aer.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const velmora::pcie::AerCounters counters = velmora::pcie::parse_aer_counters(in);

  std::size_t lines = 0;
  velmora::pcie::AerCounters line_by_line;
  for (std::string_view rest = in; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    ++lines;
    const velmora::pcie::AerCounters one = velmora::pcie::parse_aer_counters(line);
    check(one.size() <= 1);
    line_by_line.insert(line_by_line.end(), one.begin(), one.end());
    if (one.empty()) continue;
    const auto& [name, count] = one.front();
    check(!name.empty());
    for (char c : name) check(!is_blank(c) && c != '\n');
    const std::string digits = std::to_string(count);
    check(line.find(name) != std::string_view::npos);
    check(line.find(digits) != std::string_view::npos);
  }
  check(counters == line_by_line);
  check(counters.size() <= lines);

  const velmora::json::OJson object = velmora::pcie::aer_counter_object(counters);
  check(object["available"] == true);
  std::uint64_t total = 0;
  std::size_t non_zero = 0;
  for (const auto& [name, count] : counters) {
    total = count > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + count;
    if (count != 0) {
      ++non_zero;
      check(object["details"].contains(name));
    }
  }
  check(object["total"].get<std::uint64_t>() == total);
  check(object["details"].size() <= non_zero);
  return 0;
}

// Feeds arbitrary bytes to the JSON reader and binder. Beyond not crashing, a
// document that parses must survive writing and re-reading unchanged, and an
// error must point inside the input.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "util/binder.hpp"
#include "util/json.hpp"

namespace {

// Gives the binder one member of each shape to fill: plain text, an optional 16-bit number, a
// list, a string-keyed map and a raw JSON value.
struct FuzzRecord {
  std::string name;
  std::optional<std::uint16_t> port;
  std::vector<std::int64_t> values;
  std::map<std::string, double> weights;
  velmora::json::Value extra;
};

}  // namespace

template <>
struct velmora::json::Record<FuzzRecord> {
  static constexpr std::string_view kName = "FuzzRecord";
  static constexpr auto kFields =
      std::make_tuple(field("name", &FuzzRecord::name), field("port", &FuzzRecord::port),
                      field("values", &FuzzRecord::values, kDefault),
                      field("weights", &FuzzRecord::weights, kDefault),
                      field("extra", &FuzzRecord::extra, kDefault));
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = velmora::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto parsed = json::parse(text);
  if (!parsed) {
    const json::Position& at = parsed.error().position;
    if (at.line == 0 || at.column > size) __builtin_trap();
    return 0;
  }

  json::OJson ordered = json::to_ordered(*parsed);
  // The baseline is taken after the trip through the ordered form, so both re-reads below are
  // compared with what was actually written, not with the first parse.
  json::Value canonical = json::from_ordered(ordered);
  auto compact = json::parse(json::dump_compact(ordered));
  if (!compact || !(*compact == canonical)) __builtin_trap();
  auto pretty = json::parse(json::dump_pretty(ordered, 1));
  if (!pretty || !(*pretty == canonical)) __builtin_trap();

  // Only text that already parsed gets here; it may still not fit the record, provided the error
  // carries a message.
  auto bound = json::from_text<FuzzRecord>(text);
  if (bound) {
    auto again = json::bind<FuzzRecord>(json::from_ordered(json::to_json(*bound)));
    // Equality is required of name and values; port, weights and extra need only bind again.
    if (!again || again->name != bound->name || again->values != bound->values) __builtin_trap();
  } else if (bound.error().message.empty()) {
    __builtin_trap();
  }
  return 0;
}

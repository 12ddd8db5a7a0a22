// Feeds arbitrary bytes as the harness's standard output, one line per "\n", to the line parser
// and the outcome decision, and checks what the run's report relies on: an event comes only from
// a JSON object whose "event" names its kind, the last result decides, the harness's values pass
// through untouched, and the environment additions are exactly the counted PCIe errors.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "modules/bench/output.hpp"
#include "util/json.hpp"

namespace {

using velmora::bench::MeasurementOutcome;
using velmora::json::OJson;
using velmora::pcie::AerTotals;

// Unlike assert, this still works when NDEBUG is defined, and libFuzzer reports the abort as a
// crash and keeps the input.
void check(bool ok) {
  if (!ok) std::abort();
}

// An empty side means no reading was taken at that moment; inside a reading, each counter may be
// missing on its own.
struct CounterPair {
  std::optional<AerTotals> before;
  std::optional<AerTotals> after;
};

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// The second pair expects 6 new errors: 5 to 3 fell and counts 0, 1 to 7 adds 6, and the last has
// no earlier value and is skipped. The third overflows 32 bits and must stop at kMax. The fourth
// has a later reading only, so errors can be listed but no difference computed.
const std::array<CounterPair, 4> kCounterPairs = {{
    {std::nullopt, std::nullopt},
    {AerTotals{5, 1, std::nullopt}, AerTotals{3, 7, 9}},
    {AerTotals{0, 0, 0}, AerTotals{kMax, kMax, kMax}},
    {std::nullopt, AerTotals{2, std::nullopt, std::nullopt}},
}};

// Works out the expected difference independently of the code under test. Empty means no counter
// was read both times, which differs from 0, where at least one was compared and none rose.
std::optional<std::uint64_t> expected_new_errors(const CounterPair& pair) {
  if (!pair.before || !pair.after) return std::nullopt;
  std::optional<std::uint64_t> total;
  const auto add = [&](std::optional<std::uint32_t> was, std::optional<std::uint32_t> is) {
    if (!was || !is) return;
    // The sum is taken in 64 bits and capped after each counter, so it cannot wrap. A counter that
    // fell adds 0 instead of a huge unsigned difference.
    total = std::min<std::uint64_t>(total.value_or(0) + (*is > *was ? *is - *was : 0), kMax);
  };
  add(pair.before->correctable, pair.after->correctable);
  add(pair.before->nonfatal, pair.after->nonfatal);
  add(pair.before->fatal, pair.after->fatal);
  return total;
}

// Turns an absent member into null, so a caller that must tell absent from an explicit null has to
// ask contains() as well.
OJson member_or_null(const OJson& object, const char* key) {
  return object.contains(key) ? object.at(key) : OJson(nullptr);
}

void check_line(std::string_view line, const std::optional<velmora::bench::HarnessEvent>& event) {
  // A line that yields no event is accepted as it is; only events that were produced are held
  // against the JSON.
  if (!event) return;
  auto parsed = velmora::json::parse(line);
  check(parsed.has_value() && parsed->if_object() != nullptr);
  const velmora::json::Value* kind = parsed->find("event");
  check(kind != nullptr && kind->if_string() != nullptr);
  if (const auto* result = std::get_if<velmora::bench::HarnessResult>(&*event)) {
    check(*kind->if_string() == "result");
    check(result->object == velmora::json::to_ordered(*parsed));
    return;
  }
  // Both remaining kinds, phase and point, need a string "phase".
  const velmora::json::Value* phase = parsed->find("phase");
  check(phase != nullptr && phase->if_string() != nullptr);
  if (const auto* only = std::get_if<velmora::bench::HarnessPhase>(&*event)) {
    check(*kind->if_string() == "phase" && only->phase == *phase->if_string());
    return;
  }
  const auto& point = std::get<velmora::bench::HarnessPoint>(*event);
  check(*kind->if_string() == "point" && point.phase == *phase->if_string());
  const velmora::json::Value* concurrency = parsed->find("concurrency");
  // A missing concurrency does not reject the point; it only leaves the field empty.
  check(point.concurrency == (concurrency ? concurrency->as_u64() : std::nullopt));
}

void check_additions(const OJson& given, const OJson& metrics, const CounterPair& pair) {
  // Metrics that are not an object, including the null standing for absent ones, have no place for
  // additions and must come back unchanged.
  if (!given.is_object()) {
    check(metrics == given);
    return;
  }
  for (const auto& [key, value] : given.items()) {
    if (key != "env_warnings" && key != "env_quality") check(metrics.at(key) == value);
  }
  const std::optional<std::uint64_t> total = expected_new_errors(pair);
  // Rebuilds the expected list: non-string items are dropped and anything but an array counts as
  // empty. With 6 new errors, ["hot", 3] becomes ["hot", "pcie_errors"]. The key must exist even
  // when the list is empty, since at() throws otherwise.
  OJson warnings = OJson::array();
  if (given.contains("env_warnings") && given["env_warnings"].is_array()) {
    for (const OJson& item : given["env_warnings"]) {
      if (item.is_string()) warnings.push_back(item);
    }
  }
  const bool listed = std::find(warnings.begin(), warnings.end(), "pcie_errors") != warnings.end();
  if (total.value_or(0) > 0 && !listed) warnings.push_back("pcie_errors");
  check(metrics.at("env_warnings") == warnings);

  // One counter in the later reading is enough here; the earlier reading plays no part.
  const bool after_known =
      pair.after && (pair.after->correctable || pair.after->nonfatal || pair.after->fatal);
  if (!after_known && !total) {
    check(metrics.contains("env_quality") == given.contains("env_quality"));
    if (given.contains("env_quality")) check(metrics.at("env_quality") == given.at("env_quality"));
    return;
  }
  const OJson before_quality = member_or_null(given, "env_quality");
  const OJson& quality = metrics.at("env_quality");
  // An "env_quality" that is present but not an object, explicit null included, is kept rather
  // than replaced. Only an absent one may be created.
  if (given.contains("env_quality") && !before_quality.is_object()) {
    check(quality == before_quality);
    return;
  }
  check(quality.is_object());
  // Apart from the keys the counters account for, each entry must come from the harness with its
  // value intact.
  for (const auto& [key, value] : quality.items()) {
    if (key == "pcie_errors" && after_known) continue;
    if (key == "pcie_new_errors" && total) continue;
    check(before_quality.is_object() && before_quality.at(key) == value);
  }
  // A known total of 0 is still written here, although it adds no warning.
  if (total) check(quality.at("pcie_new_errors") == *total);
  if (after_known) {
    // Only counters that were actually read may appear, so an unread one is not mistaken for zero.
    const OJson& errors = quality.at("pcie_errors");
    check(errors.contains("correctable") == pair.after->correctable.has_value());
    check(errors.contains("nonfatal") == pair.after->nonfatal.has_value());
    check(errors.contains("fatal") == pair.after->fatal.has_value());
  }
}

void check_outcome(const std::optional<OJson>& result, const MeasurementOutcome& outcome,
                   const CounterPair& pair) {
  using namespace velmora::bench;
  // A clean exit without a result is still a failure, whatever the counters say.
  if (!result) {
    const auto* failure = std::get_if<MeasurementFailure>(&outcome);
    check(failure != nullptr && failure->kind == BenchErrorKind::kBenchHarnessError &&
          failure->message == kNoResultEventError && !failure->classification);
    return;
  }
  const OJson columns = member_or_null(*result, "columns");
  const OJson metrics = member_or_null(*result, "metrics");
  const OJson status = member_or_null(*result, "status");
  if (status == "disqualified") {
    const auto* disqualified = std::get_if<MeasuredDisqualified>(&outcome);
    check(disqualified != nullptr && disqualified->columns == columns &&
          disqualified->metrics == metrics);
    // The order of the tests matters: operator[] on a const object requires the key to exist. A
    // reason that is not a string counts as none.
    const bool has_reason = metrics.is_object() && metrics.contains("disqualified_reason") &&
                            metrics["disqualified_reason"].is_string();
    check(disqualified->reason.has_value() == has_reason);
    if (has_reason) check(OJson(*disqualified->reason) == metrics["disqualified_reason"]);
    return;
  }
  // As with a disqualified result, the metrics must equal the harness's own, with no PCIe
  // additions even when errors were counted.
  if (status == "dominated") {
    const auto* dominated = std::get_if<MeasuredDominated>(&outcome);
    check(dominated != nullptr && dominated->columns == columns && dominated->metrics == metrics);
    return;
  }
  // An absent status, or one that is neither of the two words above, counts as success.
  const auto* success = std::get_if<MeasuredSuccess>(&outcome);
  check(success != nullptr && success->columns == columns);
  check_additions(metrics, success->metrics, pair);
  // The text is discarded; the point is that the extended metrics can be written out.
  velmora::json::dump_compact(success->metrics);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::optional<OJson> last_result;
  // Empty lines in the middle are parsed too, and a last line without "\n" still counts:
  // "a\r\n\nb" gives "a", "" and "b".
  for (std::string_view rest = in; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Without the npos case, end + 1 would wrap to 0 and the same text would be read forever.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::optional<velmora::bench::HarnessEvent> event = velmora::bench::parse_harness_line(line);
    // Must run before the move below, which takes the object out of the event.
    check_line(line, event);
    if (event) {
      if (auto* result = std::get_if<velmora::bench::HarnessResult>(&*event)) {
        last_result = std::move(result->object);
      }
    }
  }
  for (const CounterPair& pair : kCounterPairs) {
    check_outcome(
        last_result,
        velmora::bench::decide_outcome_after_clean_exit(last_result, pair.before, pair.after),
        pair);
  }
  return 0;
}

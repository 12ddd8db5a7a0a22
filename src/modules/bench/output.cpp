/*
 * Splits the harness's output into lines, sorts each understood line into a phase, point or result
 * event, and turns the last result into the run's outcome. Phases and points leave at once through
 * the progress callback, while a result is only kept, a later one replacing it, until the pipe
 * ends. The follower and the decision share no state: the caller hands the follower's return value
 * on, together with the AER totals read around the run.
 */
#include "modules/bench/output.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "util/pipe_reader.hpp"

namespace velmora::bench {

namespace {

// Three 32-bit increases can add up to more than 32 bits hold, so the sum is kept in 64 bits and
// capped here.
constexpr std::uint64_t kMaxNewPcieErrors = std::numeric_limits<std::uint32_t>::max();
constexpr std::string_view kPcieErrorsWarning = "pcie_errors";

// Returns a copy, so an absent key and an explicit null look the same to the caller.
json::OJson result_member_or_null(const json::OJson& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? json::OJson(nullptr) : *found;
}

// The increases of the counters known both before and after the run, summed; none when no
// counter was known on both sides. A counter that went down (a reset) adds nothing.
std::optional<std::uint64_t> harness_new_pcie_errors(const std::optional<pcie::AerTotals>& before,
                                                     const std::optional<pcie::AerTotals>& after) {
  if (!before || !after) return std::nullopt;
  std::optional<std::uint64_t> total;
  // The first counter known on both sides turns `total` from none into a number, so 0 means
  // "compared, nothing new" and none means "nothing to compare". Correctable 5 to 8 and nonfatal 2
  // to 0 give 3 + 0 = 3.
  const auto add = [&](std::optional<std::uint32_t> was, std::optional<std::uint32_t> is) {
    if (!was || !is) return;
    // The subtraction is unsigned: without the test, a reset from 5 to 2 would count as 4294967293
    // new errors.
    const std::uint64_t grown = *is > *was ? *is - *was : 0;
    total = std::min(total.value_or(0) + grown, kMaxNewPcieErrors);
  };
  add(before->correctable, after->correctable);
  add(before->nonfatal, after->nonfatal);
  add(before->fatal, after->fatal);
  return total;
}

json::OJson harness_known_totals(const pcie::AerTotals& totals) {
  json::OJson known = json::OJson::object();
  if (totals.correctable) known["correctable"] = *totals.correctable;
  if (totals.nonfatal) known["nonfatal"] = *totals.nonfatal;
  if (totals.fatal) known["fatal"] = *totals.fatal;
  return known;
}

void add_environment_to_metrics(json::OJson& metrics, const std::optional<pcie::AerTotals>& before,
                                const std::optional<pcie::AerTotals>& after) {
  const std::optional<std::uint64_t> new_errors = harness_new_pcie_errors(before, after);
  if (!metrics.is_object()) return;

  // The list is rebuilt rather than appended to: items that are not strings are dropped, and a
  // value that is not an array counts as empty. "env_warnings" therefore ends up as an array of
  // strings, possibly empty, even when neither AER report is known.
  json::OJson warnings = json::OJson::array();
  bool listed = false;
  if (const auto given = metrics.find("env_warnings");
      given != metrics.end() && given->is_array()) {
    for (const json::OJson& item : *given) {
      if (!item.is_string()) continue;
      listed = listed || item.get_ref<const std::string&>() == kPcieErrorsWarning;
      warnings.push_back(item);
    }
  }
  if (new_errors.value_or(0) > 0 && !listed) warnings.push_back(kPcieErrorsWarning);
  metrics["env_warnings"] = std::move(warnings);

  const json::OJson after_known =
      after ? harness_known_totals(*after) : json::OJson(json::OJson::object());
  // Leaving here keeps an empty "env_quality" from being created when there is nothing to put into
  // it.
  if (after_known.empty() && !new_errors) return;
  auto quality = metrics.find("env_quality");
  if (quality == metrics.end()) {
    quality = metrics.emplace("env_quality", json::OJson::object()).first;
  }
  // The harness's own value of another type is its business: it stays as it is.
  if (!quality->is_object()) return;
  // The two keys written here replace the harness's own values of the same name; its other members
  // stay.
  if (!after_known.empty()) (*quality)["pcie_errors"] = after_known;
  if (new_errors) (*quality)["pcie_new_errors"] = *new_errors;
}

}  // namespace

std::optional<HarnessEvent> parse_harness_line(std::string_view line) {
  std::expected<json::Value, json::ParseError> parsed = json::parse(line);
  if (!parsed) return std::nullopt;
  const json::Value* event = parsed->find("event");
  const std::string* kind = event ? event->if_string() : nullptr;
  if (!kind) return std::nullopt;
  if (*kind == "result") return HarnessResult{json::to_ordered(*parsed)};
  if (*kind != "phase" && *kind != "point") return std::nullopt;
  const json::Value* phase = parsed->find("phase");
  if (!phase || !phase->if_string()) return std::nullopt;
  if (*kind == "phase") return HarnessPhase{*phase->if_string()};
  // An unusable "concurrency" does not cost the line: the point is still reported, without a
  // number.
  const json::Value* concurrency = parsed->find("concurrency");
  return HarnessPoint{*phase->if_string(),
                      concurrency ? concurrency->as_u64() : std::optional<std::uint64_t>()};
}

util::Task<std::optional<json::OJson>> follow_harness_output(util::UniqueFd stdout_pipe,
                                                             HarnessProgress on_progress) {
  std::optional<json::OJson> last_result;
  const auto take_line = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::optional<HarnessEvent> event = parse_harness_line(line);
    if (!event) return;
    if (auto* phase = std::get_if<HarnessPhase>(&*event)) {
      if (on_progress) on_progress(phase->phase, std::nullopt);
    } else if (auto* point = std::get_if<HarnessPoint>(&*event)) {
      if (on_progress) on_progress(point->phase, point->concurrency);
    } else {
      last_result = std::move(std::get<HarnessResult>(*event).object);
    }
  };

  auto adopting = util::PipeReader::adopt(std::move(stdout_pipe));
  util::PipeReader reader = co_await std::move(adopting);
  std::array<char, kHarnessReadBytes> buffer;
  // Holds the unfinished line between reads; `overlong` says that the current line is being thrown
  // away up to its newline.
  std::string line;
  bool overlong = false;
  for (;;) {
    auto reading = reader.read_some(buffer);
    const std::size_t read = co_await std::move(reading);
    if (read == 0) break;
    // Works through one read, which may hold several line ends or none: "ab\ncd" completes the
    // line with "ab" and leaves "cd" in `line` for the next read.
    for (std::string_view rest(buffer.data(), read); !rest.empty();) {
      const std::size_t end = rest.find('\n');
      const std::string_view piece = rest.substr(0, end);
      // The limit applies to the joined length, so a line of exactly 1048576 bytes still passes.
      // Checking before the append keeps `line` from ever growing past it.
      if (!overlong && line.size() + piece.size() > kMaxHarnessLineBytes) {
        overlong = true;
        line.clear();
      }
      if (!overlong) line.append(piece);
      if (end == std::string_view::npos) break;
      if (!overlong) take_line(line);
      line.clear();
      overlong = false;
      rest.remove_prefix(end + 1);
    }
  }
  // At the end of data an overlong tail is dropped like any other overlong line.
  if (!overlong && !line.empty()) take_line(line);
  co_return last_result;
}

MeasurementOutcome decide_outcome_after_clean_exit(std::optional<json::OJson> last_result,
                                                   const std::optional<pcie::AerTotals>& before,
                                                   const std::optional<pcie::AerTotals>& after) {
  if (!last_result) {
    return MeasurementFailure{BenchErrorKind::kBenchHarnessError, std::string(kNoResultEventError),
                              std::nullopt};
  }
  json::OJson columns = result_member_or_null(*last_result, "columns");
  json::OJson metrics = result_member_or_null(*last_result, "metrics");
  const json::OJson status = result_member_or_null(*last_result, "status");
  // A missing status, or one that is not a string, counts as "ok". The view points into `status`,
  // which must therefore outlive `kind`.
  const std::string_view kind =
      status.is_string() ? std::string_view(status.get_ref<const std::string&>()) : "ok";
  if (kind == "disqualified") {
    std::optional<std::string> reason;
    if (metrics.is_object()) {
      if (const auto found = metrics.find("disqualified_reason");
          found != metrics.end() && found->is_string()) {
        // The reason is copied, so it also stays inside the metrics that are moved out next.
        reason = found->get<std::string>();
      }
    }
    return MeasuredDisqualified{std::move(columns), std::move(metrics), std::move(reason)};
  }
  if (kind == "dominated") return MeasuredDominated{std::move(columns), std::move(metrics)};
  add_environment_to_metrics(metrics, before, after);
  return MeasuredSuccess{std::move(columns), std::move(metrics)};
}

}  // namespace velmora::bench

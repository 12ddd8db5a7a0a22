// Why an engine or a benchmark failed, in one word, with the log line that told: the check of the
// controller's failure patterns and the classifier that applies them to a failure text.
//
// Pure functions of their inputs, callable from any thread. Controller expressions are compiled
// anew at every call (RE2 syntax, case-insensitive, at most 1 MiB of compiled program each);
// only the built-in out-of-memory rule is kept for the life of the process.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "modules/staging/launch_recipe.hpp"

namespace velmora::staging {

inline constexpr std::size_t kMaxFailurePatterns = 32;
inline constexpr std::size_t kMaxFailurePatternBytes = 512;
inline constexpr std::size_t kEvidenceLineChars = 300;

struct FailureMatch {
  FailureClass failure_class = FailureClass::kUnknown;
  // The id of the controller rule that matched; none for the built-in rule.
  std::optional<std::string> pattern_id;
  std::string evidence_line;
  friend bool operator==(const FailureMatch&, const FailureMatch&) = default;
};

// Success when the controller may use `patterns`: at most 32 of them, each id 1 to 64 of
// [a-z0-9._-] beginning with a letter or digit and unique in the list, each expression 1 to 512
// bytes that compiles. Otherwise the message for the first bad entry, e.g.
// "failurePatterns[3] duplicates id x"; the caller refuses the whole request with it.
std::expected<void, std::string> compile_failure_patterns(std::span<const FailurePattern> patterns);

// The first of the first 32 usable rules whose expression occurs anywhere in `text` (searched as
// one string: "^" and "$" are its start and end), else the built-in out-of-memory rule, else
// none. Rules that the check above would refuse are passed over, duplicate ids aside, so an
// unchecked list still classifies.
std::optional<FailureMatch> classify_failure(std::span<const FailurePattern> patterns,
                                             std::string_view text);

// The line of `text` holding byte `position` (a position past the end counts as the end), trimmed
// of Unicode white space and cut to its first 300 characters. Bytes that are not UTF-8 become
// U+FFFD, so the result is always valid UTF-8.
std::string extract_evidence_line(std::string_view text, std::size_t position);

// The built-in rule for out-of-memory failures, compiled on first use.
const re2::RE2& oom_pattern();

}  // namespace velmora::staging

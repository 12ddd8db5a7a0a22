/*
 * Checks the controller's failure expressions and uses them to name the cause of an engine failure
 * from its output text. Checking stops at the first bad entry and reports it, whereas
 * classification skips bad entries and takes the first expression that matches, falling back to a
 * built-in out-of-memory expression. Both compile expressions through the same helper, so they
 * accept the same syntax, and nothing compiled is kept between calls.
 */
#include "modules/staging/failure_classifier.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <unordered_set>
#include <utility>

#include "util/text.hpp"

namespace velmora::staging {

namespace {

constexpr std::size_t kMaxIdBytes = 64;

bool is_id_start(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// "oom-1" passes, while "-oom" and "Oom" fail on their first character.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes || !is_id_start(id.front())) return false;
  for (char c : id.substr(1)) {
    if (!is_id_start(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

bool valid_length(std::string_view pattern) {
  return !pattern.empty() && pattern.size() <= kMaxFailurePatternBytes;
}

// An expression too large for the 1 MiB memory budget comes back with ok() false, like a syntax
// error, so callers must test ok() before matching.
std::unique_ptr<re2::RE2> compile(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_case_sensitive(false);
  options.set_max_mem(1 << 20);
  // A bad controller expression is reported to the controller, not to stderr.
  options.set_log_errors(false);
  return std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
}

// The byte offset where the leftmost match of `re` in `text` starts.
std::optional<std::size_t> match_start(const re2::RE2& re, std::string_view text) {
  const re2::StringPiece subject(text.data(), text.size());
  re2::StringPiece match;
  if (!re.Match(subject, 0, subject.size(), re2::RE2::UNANCHORED, &match, 1)) return std::nullopt;
  // The match is a view into the subject, so the pointer difference is its byte offset.
  return static_cast<std::size_t>(match.data() - subject.data());
}

// The longest prefix of valid UTF-8 `text` holding at most `max_chars` characters.
std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the top bits 10 and are not counted. For "aé" and a limit of
    // 1, the cut falls at byte 1, before the two-byte character, and never inside one.
    const bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_char && chars++ == max_chars) return text.substr(0, i);
  }
  return text;
}

}  // namespace

std::expected<void, std::string> compile_failure_patterns(
    std::span<const FailurePattern> patterns) {
  if (patterns.size() > kMaxFailurePatterns) {
    return std::unexpected(fmt::format("failurePatterns exceeds {} entries", kMaxFailurePatterns));
  }
  // Holds views of the ids in `patterns`, which outlives the set.
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const FailurePattern& pattern = patterns[i];
    if (!valid_id(pattern.id)) {
      return std::unexpected(fmt::format("failurePatterns[{}] has an invalid id", i));
    }
    if (!seen.insert(pattern.id).second) {
      return std::unexpected(fmt::format("failurePatterns[{}] duplicates id {}", i, pattern.id));
    }
    if (!valid_length(pattern.pattern)) {
      return std::unexpected(fmt::format("failurePatterns[{}] has an invalid length", i));
    }
    if (auto re = compile(pattern.pattern); !re->ok()) {
      return std::unexpected(fmt::format("failurePatterns[{}] is invalid: {}", i, re->error()));
    }
  }
  return {};
}

std::optional<FailureMatch> classify_failure(std::span<const FailurePattern> patterns,
                                             std::string_view text) {
  for (const FailurePattern& pattern :
       patterns.first(std::min(patterns.size(), kMaxFailurePatterns))) {
    // There is no error to return here, so an unusable entry is passed over and the later ones
    // still get their chance.
    if (!valid_id(pattern.id) || !valid_length(pattern.pattern)) continue;
    auto re = compile(pattern.pattern);
    if (!re->ok()) continue;
    // The order of the list decides, not the position in the text: an earlier pattern wins even if
    // a later one matches nearer the start.
    if (auto start = match_start(*re, text)) {
      return FailureMatch{pattern.failure_class, pattern.id, extract_evidence_line(text, *start)};
    }
  }
  if (auto start = match_start(oom_pattern(), text)) {
    return FailureMatch{FailureClass::kOom, std::nullopt, extract_evidence_line(text, *start)};
  }
  return std::nullopt;
}

std::string extract_evidence_line(std::string_view text, std::size_t position) {
  // Clamped so that substr cannot throw for a position past the end.
  position = std::min(position, text.size());
  const std::size_t newline_before = text.substr(0, position).rfind('\n');
  const std::size_t begin = newline_before == std::string_view::npos ? 0 : newline_before + 1;
  // For "a\ngpu oom\nb" and position 6, begin is 2 and end is 9, giving "gpu oom". On the last
  // line find returns npos, which the minimum turns into the text's size.
  const std::size_t end = std::min(text.find('\n', position), text.size());
  // Made valid UTF-8 before the cut, because first_chars relies on that to count characters.
  const std::string line = util::utf8_lossy(util::trim_unicode(text.substr(begin, end - begin)));
  return std::string(first_chars(line, kEvidenceLineChars));
}

const re2::RE2& oom_pattern() {
  // Built once on first use, which the language makes thread-safe for a local static. The word
  // boundaries keep "room" from matching.
  static const re2::RE2 pattern(R"((?i)\b(?:oom|out of (?:gpu )?memory)\b)");
  return pattern;
}

}  // namespace velmora::staging

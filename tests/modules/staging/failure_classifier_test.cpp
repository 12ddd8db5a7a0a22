/*
 * Drives the failure-text classifier with tables of rules and texts. Two entry points take the
 * same kind of rule list but treat bad entries differently: compile_failure_patterns refuses the
 * list and reports the first bad entry by its index, while classify_failure skips what it cannot
 * use and tries the next rule, then a built-in out-of-memory rule. The evidence in a match is one
 * line of the text, and extract_evidence_line is tested by itself for how that line is found,
 * trimmed and cut. The tests share no state, and each case prints its name or input when it fails.
 */
#include "modules/staging/failure_classifier.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velmora::staging {
namespace {

using Patterns = std::vector<FailurePattern>;

FailurePattern rule(std::string id, std::string pattern,
                    FailureClass failure_class = FailureClass::kEngineArg) {
  // The fields go in as id, class, pattern, which is not the order of the parameters. Both strings
  // have the same type, so swapping them would still compile.
  return FailurePattern{std::move(id), failure_class, std::move(pattern)};
}

// `n` valid rules with distinct ids that match nothing ordinary.
Patterns filler(std::size_t n) {
  Patterns out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(rule(fmt::format("f{}", i), "zzqq"));
  return out;
}

// Compiles under RE2's default limits, not under 1 MiB of program; matches "fatal".
const std::string kTooLarge = R"(fatal|\pL{100})";

TEST(FailurePatterns, CheckReportsTheFirstBadEntry) {
  struct Case {
    std::string name;
    Patterns patterns;
    std::optional<std::string> error;
  };
  // Each entry is bad twice over, in its id and in its empty pattern, so the expected message
  // shows that the count is checked before any entry is looked at.
  Patterns thirty_three_bad(33, rule("-", ""));
  Patterns duplicate = filler(5);
  // The ids collide at 0 and 3, and the error must name the repeat, index 3, rather than the entry
  // that used the id first.
  duplicate[0].id = "x";
  duplicate[3].id = "x";
  const Case cases[] = {
      {"empty list", {}, std::nullopt},
      {"32 entries", filler(32), std::nullopt},
      {"33 entries, all bad", thirty_three_bad, "failurePatterns exceeds 32 entries"},
      {"valid ids",
       {rule("a", "x"), rule("0-x", "x"), rule("abc.def_1", "x"), rule(std::string(64, 'a'), "x")},
       std::nullopt},
      {"duplicate id", duplicate, "failurePatterns[3] duplicates id x"},
      {"512 bytes", {rule("a", std::string(512, 'a'))}, std::nullopt},
      {"513 bytes",
       {rule("a", "x"), rule("b", std::string(513, 'a'))},
       "failurePatterns[1] has an invalid length"},
      {"empty pattern", {rule("a", "")}, "failurePatterns[0] has an invalid length"},
      {"id checked before length", {rule("A", "")}, "failurePatterns[0] has an invalid id"},
      {"inline flags, groups and word boundaries",
       {rule("a", R"((?i)\b(?:oom|out of (?:gpu )?memory)\b)")},
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto checked = compile_failure_patterns(c.patterns);
    if (c.error) {
      ASSERT_FALSE(checked.has_value()) << c.name;
      EXPECT_EQ(checked.error(), *c.error) << c.name;
    } else {
      // error() may only be called when there is no value, hence the condition inside the message.
      EXPECT_TRUE(checked.has_value()) << c.name << ": " << (checked ? "" : checked.error());
    }
  }

  // Together with the accepted ids above, these fix the edges: a digit may come first but '-', '_'
  // and '.' may not, and 64 characters pass where 65 fail.
  const std::string bad_ids[] = {"-a", "_a", ".a", "A", "a b", "aB", "", "é", std::string(65, 'a')};
  for (const std::string& id : bad_ids) {
    // A valid rule goes first, so that the 1 in the message proves that the position is reported
    // and is not a constant.
    const Patterns patterns = {rule("ok", "x"), rule(id, "x")};
    auto checked = compile_failure_patterns(patterns);
    ASSERT_FALSE(checked.has_value()) << id;
    EXPECT_EQ(checked.error(), "failurePatterns[1] has an invalid id") << id;
  }
}

TEST(FailurePatterns, ExpressionsThatDoNotCompileCarryTheEngineText) {
  // Three different reasons to fail: an unclosed group, a lookahead, which RE2 does not support,
  // and a program that is too big.
  for (const std::string& pattern : {std::string("("), std::string("a(?=b)"), kTooLarge}) {
    const Patterns patterns = {rule("ok", "x"), rule("bad", pattern)};
    auto checked = compile_failure_patterns(patterns);
    ASSERT_FALSE(checked.has_value()) << pattern;
    const std::string prefix = "failurePatterns[1] is invalid: ";
    EXPECT_TRUE(checked.error().starts_with(prefix)) << checked.error();
    // Something must follow the prefix, but its wording belongs to RE2 and is not compared.
    EXPECT_GT(checked.error().size(), prefix.size()) << pattern;
  }
  // Shows that the expression itself is well formed, so its refusal above comes from its size and
  // not from a syntax error.
  EXPECT_TRUE(re2::RE2(kTooLarge).ok());
}

TEST(FailurePatterns, ClassifyFindsTheFirstMatchingRuleThenTheBuiltInOne) {
  struct Case {
    std::string name;
    Patterns patterns;
    std::string text;
    std::optional<FailureMatch> match;
  };
  // The only rule that could match sits at index 32, the first position past the limit.
  Patterns beyond_32 = filler(32);
  beyond_32.push_back(rule("late", "fatal"));
  // Among the unusable rules, "fatal|" and 507 more bytes make 513, one over the limit. Three of
  // the four skipped rules contain "fatal", so using one by mistake would give a class other than
  // kPreflight. In the case on ^ and $, a multi-line match would already succeed with rule a on
  // the middle line.
  const Case cases[] = {
      {"case-insensitive rule",
       {rule("cuda-oom", "Out Of Memory", FailureClass::kModelLoad)},
       "starting\nCUDA out of memory\n",
       FailureMatch{FailureClass::kModelLoad, "cuda-oom", "CUDA out of memory"}},
      {"the first rule wins over an earlier match of a later rule",
       {rule("a", "unrecognized argument"), rule("b", "fatal", FailureClass::kOom)},
       "fatal: boom\nerror: unrecognized arguments --x",
       FailureMatch{FailureClass::kEngineArg, "a", "error: unrecognized arguments --x"}},
      {"unusable rules are passed over",
       {rule("Bad", "fatal"), rule("a", "("), rule("b", "fatal|" + std::string(507, 'x')),
        rule("c", kTooLarge), rule("d", "fatal", FailureClass::kPreflight)},
       "fatal",
       FailureMatch{FailureClass::kPreflight, "d", "fatal"}},
      {"duplicate ids are not looked for",
       {rule("x", "nothing"), rule("x", "fatal")},
       "fatal",
       FailureMatch{FailureClass::kEngineArg, "x", "fatal"}},
      {"only the first 32 entries are tried", beyond_32, "fatal", std::nullopt},
      {"^ and $ are the ends of the whole text",
       {rule("a", "^fatal$"), rule("b", "^done"), rule("c", "done$", FailureClass::kNoProgress)},
       "boot\nfatal\ndone",
       FailureMatch{FailureClass::kNoProgress, "c", "done"}},
      {"built-in rule, trimmed evidence",
       {rule("a", "nothing here")},
       "loading weights\n  Error: CUDA out of memory. Tried to allocate\nexit 1",
       FailureMatch{FailureClass::kOom, std::nullopt,
                    "Error: CUDA out of memory. Tried to allocate"}},
      {"built-in rule on a GPU wording and CRLF lines",
       {},
       "a\r\n\tRan out of GPU memory\r\nb",
       FailureMatch{FailureClass::kOom, std::nullopt, "Ran out of GPU memory"}},
      {"oom-killer is a word",
       {},
       "invoked oom-killer",
       FailureMatch{FailureClass::kOom, std::nullopt, "invoked oom-killer"}},
      {"OOMKilled is not", {}, "reason: OOMKilled", std::nullopt},
      {"nothing matches", {rule("a", "fatal")}, "exited with code 1", std::nullopt},
      {"empty text", {}, "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_failure(c.patterns, c.text), c.match) << c.name;
  }
}

TEST(FailurePatterns, EvidenceIsTheTrimmedLineCutTo300Characters) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t position;
    std::string line;
  };
  // Position 10 falls among the x's, which start at byte 5 of the text. The three spaces must be
  // trimmed before the cut, or only 297 x's would be left.
  const std::string long_line = "   " + std::string(1000, 'x');
  std::string accented;
  // Each é takes two bytes in UTF-8, so the expected 300 characters are 600 bytes; a cut at 300
  // bytes would keep just 150.
  for (int i = 0; i < 400; ++i) accented += "é";
  std::string first_300_accented;
  for (int i = 0; i < 300; ++i) first_300_accented += "é";
  // In "ab\ncd" the newline at offset 2 still belongs to "ab", offset 3 begins "cd", and an offset
  // past the end falls back to the last line. Trimming also takes the no-break space.
  const Case cases[] = {
      {"long line", "a\n" + long_line + "\nb", 10, std::string(300, 'x')},
      {"characters, not bytes", accented, 0, first_300_accented},
      {"no newline", " \t whole text \u00a0", 5, "whole text"},
      {"position on a newline ends that line", "ab\ncd", 2, "ab"},
      {"position after a newline starts the next line", "ab\ncd", 3, "cd"},
      {"position past the end", "ab\ncd", 99, "cd"},
      {"ill-formed bytes are replaced", "bad \xff byte", 0, "bad \uFFFD byte"},
      {"blank line", "a\n   \nb", 3, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_evidence_line(c.text, c.position), c.line) << c.name;
  }
}

}  // namespace
}  // namespace velmora::staging

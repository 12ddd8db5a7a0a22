/*
 * Checks how the harness's standard output turns into a measurement outcome. A thread, or in one
 * test a real child process, writes into a pipe; the follower reads the other end line by line,
 * passes progress events to a callback and returns the last result event. A second step takes that
 * result with the PCIe error counters from before and after the run and decides between success,
 * disqualified, dominated and failure. The first test goes through both steps, while the others
 * look only at the follower: where reads split lines, invalid UTF-8, the length limit and the end
 * of the data.
 */
#include "modules/bench/output.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "util/child.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace velmora::bench {
namespace {

using namespace std::chrono_literals;

using Progress = std::vector<std::pair<std::string, std::optional<std::uint64_t>>>;

// Progress calls are kept in the order they came, repeats included. An empty result means that no
// usable result event was read.
struct Followed {
  Progress progress;
  std::optional<json::OJson> result;
};

Followed follow_fd(util::Runtime& runtime, util::UniqueFd fd) {
  Followed out;
  // The callback writes into `out` by reference. This holds because block_on returns only when the
  // following has ended.
  out.result = runtime.block_on(follow_harness_output(
      std::move(fd), [&out](const std::string& phase, std::optional<std::uint64_t> concurrency) {
        out.progress.emplace_back(phase, concurrency);
      }));
  return out;
}

// The harness side of the pipe: `output` written in writes of at most `piece` bytes from a
// thread of its own (a pipe holds less than a long line), then the write end closed.
Followed follow(util::Runtime& runtime, const std::string& output,
                std::size_t piece = kHarnessReadBytes) {
  velmora::testing::TestPipe pipe;
  // The thread owns the write end, and its closing is what ends the following. If this function
  // kept the descriptor, the reader would never see the end of the data.
  std::thread harness([fd = std::move(pipe.write_end), &output, piece] {
    for (std::size_t at = 0; at < output.size();) {
      // write may take fewer bytes than asked, so the loop goes on from the count it returned.
      const ssize_t n = ::write(fd.get(), output.data() + at, std::min(piece, output.size() - at));
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  });
  Followed out = follow_fd(runtime, std::move(pipe.read_end));
  // Joined only after the reading. With more output than the pipe holds, the thread would block in
  // write while nobody read, and joining it first would never return.
  harness.join();
  return out;
}

const char* kind_name(BenchErrorKind kind) {
  // There is no default branch, so a compiler can warn when a kind is added and not named here.
  switch (kind) {
    case BenchErrorKind::kBenchJobFileError:
      return "BenchJobFileError";
    case BenchErrorKind::kBenchCorpusError:
      return "BenchCorpusError";
    case BenchErrorKind::kBenchArtifactError:
      return "BenchArtifactError";
    case BenchErrorKind::kBenchHarnessError:
      return "BenchHarnessError";
    case BenchErrorKind::kBenchEngineLaunchError:
      return "BenchEngineLaunchError";
    case BenchErrorKind::kBenchInfrastructureError:
      return "BenchInfrastructureError";
  }
  return "?";
}

// The outcome as compact JSON, member order kept, so that a case states it in one line.
std::string describe(const MeasurementOutcome& outcome) {
  // OJson keeps the order of insertion, so the order of the assignments below is part of the text
  // that the cases compare.
  json::OJson out = json::OJson::object();
  if (const auto* success = std::get_if<MeasuredSuccess>(&outcome)) {
    out["success"] = {{"columns", success->columns}, {"metrics", success->metrics}};
  } else if (const auto* disqualified = std::get_if<MeasuredDisqualified>(&outcome)) {
    out["disqualified"] = {{"columns", disqualified->columns},
                           {"metrics", disqualified->metrics},
                           {"reason", disqualified->reason ? json::OJson(*disqualified->reason)
                                                           : json::OJson(nullptr)}};
  } else if (const auto* dominated = std::get_if<MeasuredDominated>(&outcome)) {
    out["dominated"] = {{"columns", dominated->columns}, {"metrics", dominated->metrics}};
  } else {
    // The last alternative is taken without a test. std::get throws if the variant ever holds a
    // type that the branches above do not handle.
    const auto& failure = std::get<MeasurementFailure>(outcome);
    out["failure"] = {{"kind", kind_name(failure.kind)},
                      {"message", failure.message},
                      {"classified", failure.classification.has_value()}};
  }
  return json::dump_compact(out);
}

// Gives totals in which single counters may be unknown. That differs from an empty optional, with
// which the cases say that the counters could not be read at all.
std::optional<pcie::AerTotals> aer(std::optional<std::uint32_t> correctable,
                                   std::optional<std::uint32_t> nonfatal,
                                   std::optional<std::uint32_t> fatal) {
  return pcie::AerTotals{correctable, nonfatal, fatal};
}

// Three counters that each rise by this much must add up to 4294967295 again; plain 32-bit
// addition would wrap round to 4294967293.
constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

TEST(HarnessOutput, FollowedLinesDecideTheOutcome) {
  struct Case {
    const char* name;
    // Lines that are not JSON objects with a known event are passed over: plain text, arrays,
    // unknown events, trailing text. A broken result line does not displace an earlier good one,
    // so "kept" survives the line that lacks its closing brace.
    std::string output;
    // New errors are counted for each counter as after minus before, never below 0, and then added
    // up: {1, 0, 0} to {4, 0, 1} gives 3 + 0 + 1 = 4. From {5, 1, unknown} to {3, 1, 2} the count
    // is 0, since the first fell, the second stayed and the third has no earlier value.
    std::optional<pcie::AerTotals> before;
    // Without the later counters only the warnings list is added. With them but without the
    // earlier ones the totals are written and `pcie_new_errors` is left out, as is each unknown
    // counter: {7, unknown, unknown} gives {"correctable":7}.
    std::optional<pcie::AerTotals> after;
    // A concurrency is taken only from a point event and only as an unsigned integer. The 4 on a
    // phase event and the values -1, 16.0 and "16" are dropped, yet the phase itself is still
    // reported. Of two members with the same name the last one counts.
    Progress progress;
    // In `env_warnings` strings stay and other values go, so ["thermal", 5, "pcie_errors"] loses
    // its 5. "pcie_errors" is appended only when there are new errors and it is not listed yet. A
    // value that is no list is replaced by one.
    std::string outcome;
  };
  // Only the statuses "disqualified" and "dominated" are special; "ok", "anything", 7 and no
  // status at all count as success. Environment additions go only into the metrics of a success,
  // and only when these are an object. An `env_quality` that is present but not an object is left
  // alone, while the warnings are still added.
  const Case cases[] = {
      {"two results: the second counts",
       "{\"event\":\"result\",\"columns\":{\"a\":1},\"metrics\":{\"tps\":1}}\n"
       "{\"event\":\"result\",\"columns\":{\"a\":2},\"metrics\":{\"tps\":5}}\n",
       std::nullopt,
       std::nullopt,
       {},
       R"({"success":{"columns":{"a":2},"metrics":{"tps":5,"env_warnings":[]}}})"},
      {"phases and points, with and without an unsigned concurrency",
       "{\"event\":\"phase\",\"phase\":\"warmup\",\"concurrency\":4}\n"
       "{\"event\":\"point\",\"phase\":\"sweep\",\"concurrency\":16}\n"
       "{\"event\":\"point\",\"phase\":\"sweep\"}\n"
       "{\"event\":\"point\",\"phase\":\"sweep\",\"concurrency\":-1}\n"
       "{\"event\":\"point\",\"phase\":\"sweep\",\"concurrency\":16.0}\n"
       "{\"event\":\"point\",\"phase\":\"sweep\",\"concurrency\":\"16\"}\n"
       "{\"event\":\"point\",\"phase\":\"sweep\",\"concurrency\":18446744073709551615}\n"
       "{\"event\":\"point\",\"phase\":\"first\",\"phase\":\"last\",\"concurrency\":2}\n",
       std::nullopt,
       std::nullopt,
       {{"warmup", std::nullopt},
        {"sweep", 16},
        {"sweep", std::nullopt},
        {"sweep", std::nullopt},
        {"sweep", std::nullopt},
        {"sweep", std::nullopt},
        {"sweep", std::numeric_limits<std::uint64_t>::max()},
        {"last", 2}},
       R"({"failure":{"kind":"BenchHarnessError","message":"bench exited 0 but emitted no result event","classified":false}})"},
      {"lines the worker does not understand",
       "{\"event\":\"result\",\"columns\":\"kept\"}\n"
       "loading model...\n"
       "\n"
       "[1,2]\n"
       "\"event\"\n"
       "{\"event\":\"finish\",\"phase\":\"x\"}\n"
       "{\"event\":7,\"phase\":\"x\"}\n"
       "{\"phase\":\"x\"}\n"
       "{\"event\":\"phase\"}\n"
       "{\"event\":\"phase\",\"phase\":null}\n"
       "{\"event\":\"point\",\"phase\":3,\"concurrency\":4}\n"
       "{\"event\":\"phase\",\"phase\":\"x\"} trailing\n"
       "{\"event\":\"result\",\"columns\":\"cut\"\n",
       std::nullopt,
       std::nullopt,
       {},
       R"({"success":{"columns":"kept","metrics":null}})"},
      {"disqualified with a reason takes no environment additions",
       "{\"event\":\"result\",\"status\":\"disqualified\",\"columns\":[1],"
       "\"metrics\":{\"disqualified_reason\":\"ttft over budget\",\"env_warnings\":[1]}}\n",
       aer(0, 0, 0),
       aer(3, 0, 0),
       {},
       R"({"disqualified":{"columns":[1],"metrics":{"disqualified_reason":"ttft over budget","env_warnings":[1]},"reason":"ttft over budget"}})"},
      {"disqualified without a string reason",
       "{\"event\":\"result\",\"status\":\"disqualified\",\"metrics\":{\"disqualified_reason\":3}}"
       "\n",
       std::nullopt,
       std::nullopt,
       {},
       R"({"disqualified":{"columns":null,"metrics":{"disqualified_reason":3},"reason":null}})"},
      {"dominated takes no environment additions",
       "{\"event\":\"result\",\"status\":\"dominated\",\"metrics\":{}}\n",
       aer(0, 0, 0),
       aer(3, 0, 0),
       {},
       R"({"dominated":{"columns":null,"metrics":{}}})"},
      {"missing metrics stay null whatever the counters",
       "{\"event\":\"result\",\"columns\":{\"x\":1}}\n",
       aer(0, 0, 0),
       aer(3, 0, 0),
       {},
       R"({"success":{"columns":{"x":1},"metrics":null}})"},
      {"metrics that are not an object stay as they are",
       "{\"event\":\"result\",\"status\":\"ok\",\"metrics\":[\"env_warnings\"]}\n",
       aer(0, 0, 0),
       aer(3, 0, 0),
       {},
       R"({"success":{"columns":null,"metrics":["env_warnings"]}})"},
      {"a counter reset counts no new errors",
       "{\"event\":\"result\",\"metrics\":{}}\n",
       aer(5, 1, std::nullopt),
       aer(3, 1, 2),
       {},
       R"({"success":{"columns":null,"metrics":{"env_warnings":[],"env_quality":{"pcie_errors":{"correctable":3,"nonfatal":1,"fatal":2},"pcie_new_errors":0}}}})"},
      {"pcie_errors already listed is not added twice; other values kept in place",
       "{\"event\":\"result\",\"status\":\"anything\",\"metrics\":{\"env_warnings\":[\"thermal\",5,"
       "\"pcie_errors\"],\"env_quality\":{\"gpu_temp\":\"ok\"},\"tps\":9}}\n",
       aer(1, 0, 0),
       aer(4, 0, 1),
       {},
       R"({"success":{"columns":null,"metrics":{"env_warnings":["thermal","pcie_errors"],"env_quality":{"gpu_temp":"ok","pcie_errors":{"correctable":4,"nonfatal":0,"fatal":1},"pcie_new_errors":4},"tps":9}}})"},
      {"new errors are warned about at the end of the list",
       "{\"event\":\"result\",\"status\":7,\"metrics\":{\"env_warnings\":[\"thermal\"]}}\n",
       aer(0, 0, 0),
       aer(0, 2, 0),
       {},
       R"({"success":{"columns":null,"metrics":{"env_warnings":["thermal","pcie_errors"],"env_quality":{"pcie_errors":{"correctable":0,"nonfatal":2,"fatal":0},"pcie_new_errors":2}}}})"},
      {"the total saturates",
       "{\"event\":\"result\",\"metrics\":{\"env_warnings\":\"not a list\"}}\n",
       aer(0, 0, 0),
       aer(kMaxCount, kMaxCount, kMaxCount),
       {},
       R"({"success":{"columns":null,"metrics":{"env_warnings":["pcie_errors"],"env_quality":{"pcie_errors":{"correctable":4294967295,"nonfatal":4294967295,"fatal":4294967295},"pcie_new_errors":4294967295}}}})"},
      {"an env_quality of another type stays, warnings still added",
       "{\"event\":\"result\",\"metrics\":{\"env_quality\":null}}\n",
       aer(0, 0, 0),
       aer(1, 0, 0),
       {},
       R"({"success":{"columns":null,"metrics":{"env_quality":null,"env_warnings":["pcie_errors"]}}})"},
      {"only the after counters known: totals without a count",
       "{\"event\":\"result\",\"metrics\":{}}\n",
       std::nullopt,
       aer(7, std::nullopt, std::nullopt),
       {},
       R"({"success":{"columns":null,"metrics":{"env_warnings":[],"env_quality":{"pcie_errors":{"correctable":7}}}}})"},
      {"no counters: only the warnings list",
       "{\"event\":\"result\",\"metrics\":{\"x\":1}}\n",
       aer(1, 1, 1),
       std::nullopt,
       {},
       R"({"success":{"columns":null,"metrics":{"x":1,"env_warnings":[]}}})"},
      {"exit 0 without a result",
       "{\"event\":\"phase\",\"phase\":\"warmup\"}\n",
       std::nullopt,
       std::nullopt,
       {{"warmup", std::nullopt}},
       R"({"failure":{"kind":"BenchHarnessError","message":"bench exited 0 but emitted no result event","classified":false}})"},
  };
  util::Runtime runtime(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Followed followed = follow(runtime, c.output);
    EXPECT_EQ(followed.progress, c.progress);
    EXPECT_EQ(
        describe(decide_outcome_after_clean_exit(std::move(followed.result), c.before, c.after)),
        c.outcome);
  }
}

// Output written in writes of 1 byte, of odd sizes and whole, so that line ends and "\r\n" pairs
// fall across reads.
TEST(HarnessOutputFollower, LinesEndAtNewlinesWhereverTheReadsEnd) {
  // A "\r" before the newline is harmless, but a lone "\r" does not end a line: events `b` and `c`
  // form one line with text after its first object, and both are lost. Empty lines are skipped.
  // The last event has no newline and still counts, because the end of the data ends a line too.
  const std::string output =
      "{\"event\":\"phase\",\"phase\":\"a\"}\r\n"
      "{\"event\":\"phase\",\"phase\":\"b\"}\r{\"event\":\"phase\",\"phase\":\"c\"}\n"
      "{\"event\":\"phase\",\"phase\":\"d\"}\n\r\n\n"
      "{\"event\":\"result\",\"columns\":1}\r\n"
      "{\"event\":\"point\",\"phase\":\"e\",\"concurrency\":3}";
  const Progress expected = {{"a", std::nullopt}, {"d", std::nullopt}, {"e", 3}};
  util::Runtime runtime(2);
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, output.size()}) {
    SCOPED_TRACE(piece);
    Followed followed = follow(runtime, output, piece);
    EXPECT_EQ(followed.progress, expected);
    ASSERT_TRUE(followed.result.has_value());
    EXPECT_EQ(json::dump_compact(*followed.result), R"({"event":"result","columns":1})");
  }
}

TEST(HarnessOutputFollower, LinesThatAreNotUtf8AreIgnoredAndTheFollowingGoesOn) {
  // The bytes ff and fe never occur in UTF-8, c3 before a quote is a sequence cut short, ed a0 80
  // encodes a surrogate, and a lone 80 is a continuation byte with no start. Only c3 a9 is well
  // formed, so of the two phases just the second is reported.
  const std::string output =
      "\xff\xfe binary noise\n"
      "{\"event\":\"phase\",\"phase\":\"bad \xc3\"}\n"
      "{\"event\":\"result\",\"columns\":\"\xed\xa0\x80\"}\n"
      "{\"event\":\"phase\",\"phase\":\"good \xc3\xa9\"}\n"
      "{\"event\":\"result\",\"columns\":\"last\"}\n"
      "\x80\n";
  util::Runtime runtime(2);
  Followed followed = follow(runtime, output);
  EXPECT_EQ(followed.progress, (Progress{{"good \xc3\xa9", std::nullopt}}));
  ASSERT_TRUE(followed.result.has_value());
  EXPECT_EQ((*followed.result)["columns"], "last");
}

// A result line of exactly `size` bytes whose "columns" is a run of 'x'.
std::string result_line(std::size_t size) {
  // The frame is 31 bytes long, so `size` must be at least 31, or the subtraction below would wrap
  // round. For 1000 bytes 969 letters are put in.
  const std::string frame = R"({"event":"result","columns":""})";
  std::string line = frame;
  // Two bytes before the end lies the point between the empty quotes, ahead of the closing quote
  // and the brace.
  line.insert(frame.size() - 2, size - frame.size(), 'x');
  return line;
}

TEST(HarnessOutputFollower, LongLinesAreJoinedUpToTheLimitAndDroppedBeyondIt) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::size_t> result_size;  // of the result kept
    Progress progress;
  };
  const std::string phase = "{\"event\":\"phase\",\"phase\":\"next\"}\n";
  // The limit itself is still allowed and does not count the newline; one byte more drops the
  // line, and the result before it stands. The rest of a dropped line must not be taken for a line
  // of its own, and reading has to start again right after its newline, which the phase that
  // follows shows.
  const Case cases[] = {
      {"a result of many reads", result_line(100000) + "\n" + phase, 100000, {{"next", {}}}},
      {"a line of the limit",
       result_line(kMaxHarnessLineBytes) + "\n" + phase,
       kMaxHarnessLineBytes,
       {{"next", {}}}},
      {"a line past the limit is dropped, the next one read",
       result_line(1000) + "\n" + result_line(kMaxHarnessLineBytes + 1) + "\n" + phase,
       1000,
       {{"next", {}}}},
      {"a line far past the limit, split between its own reads",
       result_line(3 * kMaxHarnessLineBytes + 17) + "\r\n" + phase + result_line(2000) + "\n",
       2000,
       {{"next", {}}}},
      {"a line past the limit at the end of the output",
       result_line(1000) + "\n" + result_line(kMaxHarnessLineBytes + 1),
       1000,
       {}},
  };
  util::Runtime runtime(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In writes of 5000 bytes the line of 100000 bytes takes at least 20 of them, so it has to be
    // put together from pieces.
    Followed followed = follow(runtime, c.output, 5000);
    EXPECT_EQ(followed.progress, c.progress);
    ASSERT_EQ(followed.result.has_value(), c.result_size.has_value());
    // The frame is already compact JSON, so writing the result out again gives the length of its
    // line. That tells which of the results was kept.
    if (c.result_size) EXPECT_EQ(json::dump_compact(*followed.result).size(), *c.result_size);
  }
}

// The harness closes its standard output half-way through a line and keeps running: the
// following ends at the end of data, not at the harness's exit, and the cut line does not count.
TEST(HarnessOutputFollower, EndsWhenTheHarnessClosesItsOutputWhileStillRunning) {
  util::ChildSpec spec;
  spec.program = "/bin/sh";
  // The shell prints one whole line and the start of a second, then closes its standard output
  // with `exec >&-`. The second exec replaces the shell by sleep under the same pid, so the signal
  // sent later reaches the sleeping process itself.
  spec.args = {"-c",
               "printf '%s\\n%s' '{\"event\":\"result\",\"columns\":\"whole\"}' "
               "'{\"event\":\"result\",\"columns\":\"cu'; exec >&-; exec sleep 1000"};
  spec.env = {"PATH=/usr/bin:/bin"};
  spec.capture_output = true;
  std::expected<util::StartedChild, util::IoError> started = util::start_child(spec);
  ASSERT_TRUE(started.has_value()) << started.error().system_message();

  util::Runtime runtime(2);
  // Only the read end is handed over; `started` keeps the child, which is asked about and killed
  // below.
  Followed followed = follow_fd(runtime, std::move(started->stdout_read));
  // Asked before the kill, as only now does the answer tell whether the child outlived its output.
  // It is checked further down, after the child has been killed and waited for, because a failed
  // ASSERT returns at once and would leave sleep running.
  std::expected<std::optional<util::ExitStatus>, util::IoError> running = started->child.try_wait();
  ASSERT_EQ(::kill(started->child.pid(), SIGKILL), 0);
  const std::optional<util::ExitStatus> ended =
      runtime.block_on(util::wait_child(started->child, 60s));

  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value()) << "the harness ended before its output did";
  ASSERT_TRUE(ended.has_value());
  // The signal proves that the test's kill ended the child and that it had not ended by itself.
  EXPECT_EQ(ended->signal, SIGKILL);
  ASSERT_TRUE(followed.result.has_value());
  // The second line is cut inside its string and is not valid JSON, so the first result stands.
  EXPECT_EQ((*followed.result)["columns"], "whole");
}

}  // namespace
}  // namespace velmora::bench

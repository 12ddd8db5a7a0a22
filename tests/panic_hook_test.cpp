/*
 * Checks that a panic is recorded in the diagnostics ring and still reaches the hook that was
 * there before. The first test calls a hook from make_panic_hook directly; the others install it
 * and let tasks on a Runtime throw. Ring, installed hook and standard error are shared by the
 * whole process, so each test drains old entries first, and StderrCapture redirects descriptor 2
 * for a limited time. Results are read after the tasks have been joined.
 */
#include "panic_hook.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics.hpp"
#include "support/test_support.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace velmora::core {
namespace {

using namespace std::chrono_literals;

// Empties the whole ring and discards entries with other names, so calling it for its effect alone
// gives a test a clean start.
std::vector<DiagnosticEntry> drain_panics() {
  std::vector<DiagnosticEntry> out;
  for (DiagnosticEntry& e : drain_diagnostics().entries) {
    if (e.name == "panic") out.push_back(std::move(e));
  }
  return out;
}

// Sends this process's standard error to a file while it lives.
class StderrCapture {
 public:
  // saved_ keeps a duplicate of the real standard error, since dup2 closes whatever descriptor 2
  // referred to. After dup2 the file stays open through descriptor 2, and fd itself is no longer
  // needed.
  StderrCapture() : path_(dir_ / "stderr.txt") {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }

  // Ends the capture before reading, so output written afterwards, such as test failures, goes to
  // the real standard error again.
  std::string text() {
    restore();
    return testing::read_text(path_);
  }

 private:
  // Runs from both text() and the destructor; setting saved_ to -1 turns the second call into a
  // no-op.
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  // Must be declared before path_, whose initialiser uses it, because members are initialised in
  // declaration order.
  testing::TempDir dir_;
  std::filesystem::path path_;
  int saved_ = -1;
};

TEST(PanicHook, RecordsThenCallsThePreviousHook) {
  struct Case {
    std::string what;
    std::string recorded;
  };
  // The text "unknown exception" is recorded as "panic", yet the previous hook still receives it
  // as it was. An empty message stays empty in both places.
  const std::vector<Case> cases = {
      {"index out of range", "index out of range"},
      {"unknown exception", "panic"},
      {"", ""},
  };
  for (const Case& c : cases) {
    drain_panics();
    std::vector<std::string> seen_by_previous;
    std::size_t ring_size_at_previous = 0;
    util::PanicHandler hook = make_panic_hook([&](std::string_view task, std::string_view what) {
      seen_by_previous = {std::string(task), std::string(what)};
      // The previous hook runs after the record, without the ring held.
      auto drained = drain_diagnostics();
      // A size of 1 shows that the record came before this call. The entries and the dropped count
      // go back so that drain_panics() below still finds them.
      ring_size_at_previous = drained.entries.size();
      requeue_diagnostics(std::move(drained.entries), drained.dropped);
    });
    hook("stats stream", c.what);

    EXPECT_EQ(seen_by_previous, (std::vector<std::string>{"stats stream", c.what}));
    EXPECT_EQ(ring_size_at_previous, 1u);
    std::vector<DiagnosticEntry> panics = drain_panics();
    ASSERT_EQ(panics.size(), 1u) << c.what;
    EXPECT_EQ(panics[0].category, DiagnosticCategory::kUnhandled);
    EXPECT_EQ(panics[0].message, c.recorded);
    // The hook was called without a throw, so there is no site to record; the last test shows the
    // frame that panic() adds.
    EXPECT_TRUE(panics[0].frames.empty());
    EXPECT_FALSE(panics[0].context.has_value());
  }
}

TEST(PanicHook, PanicInATaskLandsInTheRingAndStillReachesStandardError) {
  install_panic_hook();
  // The hook is installed once per process. The first result goes unchecked because an earlier
  // test may already have installed it.
  EXPECT_FALSE(install_panic_hook());
  drain_panics();

  util::Runtime rt(2);
  StderrCapture capture;
  // One panic after the other: the ring refuses a record while another holds its lock (counted
  // as dropped, by design), so two panics at the same moment may leave only one entry.
  auto failing = util::spawn(
      rt.executor(),
      []() -> util::Task<int> {
        // The co_return after it is never reached but makes the lambda a coroutine, so the
        // exception ends the task rather than escaping from the call.
        throw std::runtime_error("gpu table corrupted");
        co_return 0;
      }(),
      "exploder");
  auto joined = rt.block_on(failing.join());
  auto odd = util::spawn(
      rt.executor(),
      []() -> util::Task<void> {
        throw 42;
        co_return;
      }(),
      "odd thrower");
  auto joined_odd = rt.block_on(odd.join());
  const std::string err = capture.text();

  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is_panic());
  ASSERT_FALSE(joined_odd.has_value());
  std::vector<DiagnosticEntry> panics = drain_panics();
  std::vector<std::string> messages;
  for (const auto& p : panics) messages.push_back(p.message);
  std::sort(messages.begin(), messages.end());
  // 42 is no std::exception and has no text: the ring says "panic" where standard error says
  // "unknown exception".
  EXPECT_EQ(messages, (std::vector<std::string>{"gpu table corrupted", "panic"}));
  EXPECT_NE(err.find("panic in task \"exploder\": gpu table corrupted\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("panic in task \"odd thrower\": unknown exception\n"), std::string::npos)
      << err;
}

TEST(PanicHook, ThrowSiteOfAPanicIsRecordedAndOnlyThatTaskEnds) {
  install_panic_hook();
  drain_panics();

  util::Runtime rt(2);
  StderrCapture capture;
  // Handed to the coroutine as a pointer parameter, not a capture: the closure dies with the spawn
  // expression, while parameters live in the coroutine frame. It is read only after the join.
  std::uint_least32_t line = 0;
  auto failing = util::spawn(
      rt.executor(),
      [](std::uint_least32_t* thrown_at) -> util::Task<void> {
        co_await util::sleep_for(std::chrono::milliseconds(5));
        *thrown_at = std::source_location::current().line() + 1;
        // Must stay directly below the assignment, which stores its own line number plus one as
        // the expected throw site.
        panic("reintegration state lost");
      }(&line),
      "reintegration");
  auto neighbour = util::spawn(
      rt.executor(),
      []() -> util::Task<int> {
        // Ten times the other task's delay, so this one is normally still asleep when its
        // neighbour panics.
        co_await util::sleep_for(std::chrono::milliseconds(50));
        co_return 7;
      }(),
      "neighbour");
  auto failed = rt.block_on(failing.join());
  auto survived = rt.block_on(neighbour.join());
  const std::string err = capture.text();

  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is_panic());
  EXPECT_EQ(survived, 7);
  std::vector<DiagnosticEntry> panics = drain_panics();
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].name, "panic");
  EXPECT_EQ(panics[0].message, "reintegration state lost");
  ASSERT_EQ(panics[0].frames.size(), 1u);
  EXPECT_EQ(panics[0].frames[0],
            std::string(std::source_location::current().file_name()) + ":" + std::to_string(line));
  EXPECT_NE(err.find("panic in task \"reintegration\": reintegration state lost\n"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace velmora::core

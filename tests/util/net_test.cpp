#include "util/net.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace velmora::util {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using velmora::testing::os_threads;

Resolved resolve(Runtime& rt, std::string host, std::uint16_t port, Clock::duration within = 5s) {
  return rt.block_on(resolve_with_deadline(std::move(host), port, Clock::now() + within));
}

// Names go through the system resolver (only /etc/hosts is needed for localhost), literals are
// taken as they are.
TEST(ResolveWithDeadline, NamesAndAddressLiterals) {
  struct Case {
    const char* host;
    const char* only_address;  // nullptr: any loopback address
  };
  const Case cases[] = {
      {"localhost", nullptr},
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"[::1]", "::1"},
  };
  Runtime rt(1, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const Resolved got = resolve(rt, c.host, 8443);
    ASSERT_FALSE(got.error) << got.error.message();
    EXPECT_FALSE(got.timed_out);
    ASSERT_FALSE(got.endpoints.empty());
    for (const auto& entry : got.endpoints) {
      EXPECT_EQ(entry.endpoint().port(), 8443);
      EXPECT_TRUE(entry.endpoint().address().is_loopback()) << entry.endpoint();
      if (c.only_address) {
        EXPECT_EQ(entry.endpoint().address().to_string(), c.only_address);
      }
    }
  }
}

// The lookup queues behind a job that holds the pool's only thread, so it cannot finish before
// the deadline; the caller gets timed_out on time and the abandoned lookup clogs nothing.
TEST(ResolveWithDeadline, ReportsTimedOutAtTheDeadline) {
  Runtime rt(1, 1);
  std::promise<void> release;
  ASSERT_TRUE(rt.blocking_pool().post([held = release.get_future()] { held.wait(); }));
  const auto start = Clock::now();
  const Resolved late = resolve(rt, "localhost", 80, 50ms);
  EXPECT_TRUE(late.timed_out);
  EXPECT_FALSE(late.error);
  EXPECT_TRUE(late.endpoints.empty());
  EXPECT_LT(Clock::now() - start, 2s);
  release.set_value();
  const Resolved again = resolve(rt, "localhost", 80);
  EXPECT_FALSE(again.timed_out);
  EXPECT_FALSE(again.error) << again.error.message();
  EXPECT_FALSE(again.endpoints.empty());
}

// A lookup must not leave a resolver thread behind for the life of the runtime.
TEST(ResolveWithDeadline, LeavesNoThreadBehind) {
  Runtime rt(1, 4, 50ms);
  const std::size_t before = os_threads();
  const Resolved got = resolve(rt, "localhost", 80);
  ASSERT_FALSE(got.error) << got.error.message();
  const auto deadline = Clock::now() + 5s;
  while (os_threads() != before && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(os_threads(), before);
}

}  // namespace
}  // namespace velmora::util

#include "util/curl.hpp"

#include <chrono>
#include <expected>

#include <gtest/gtest.h>

#include "fakes/echo_http.hpp"
#include "support/test_support.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace velmora::util {
namespace {

using namespace std::chrono_literals;

// A task that ends (a session's, aborted at its end) takes its transfer with it at once, although
// the request itself would wait a minute.
TEST(HttpRequest, AnAbortedTaskStopsItsTransfer) {
  testing::EchoHttp echo;
  echo.hold = true;
  Runtime rt(2, 2);
  HttpRequest request;
  request.url = echo.url("/never");
  request.timeout = 60s;
  auto handle = spawn(rt.executor(), http_request(std::move(request)), "request");
  ASSERT_TRUE(testing::eventually([&] { return echo.requests().size() == 1; }));
  const auto aborted = std::chrono::steady_clock::now();
  handle.abort();
  auto joined = rt.block_on(handle.join());
  ASSERT_FALSE(joined);
  EXPECT_FALSE(joined.error().is_panic());
  EXPECT_TRUE(testing::eventually([&] { return echo.open_connections() == 0; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - aborted, 5s);
}

}  // namespace
}  // namespace velmora::util

#include "modules/bandwidth/bandwidth.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "modules/traffic/traffic.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace velmora::bandwidth {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Real time: a charge is late by what the machine adds, never early. How late it may be.
constexpr double kLate = 0.4;

class LimiterTest : public ::testing::Test {
 protected:
  util::Runtime rt_{4, 2};
  std::shared_ptr<traffic::TrafficState> traffic_ = std::make_shared<traffic::TrafficState>();

  std::shared_ptr<BandwidthLimiter> limiter(std::optional<std::uint64_t> max) {
    return new_bandwidth_limiter(traffic_, max);
  }

  // Charges one after the other; when each returned, in seconds from the first charge.
  std::vector<double> charge_in_turn(BandwidthLimiter& limiter, std::vector<std::uint64_t> sizes) {
    return rt_.block_on([](BandwidthLimiter& l,
                           std::vector<std::uint64_t> sizes) -> util::Task<std::vector<double>> {
      std::vector<double> returned;
      const Clock::time_point begun = Clock::now();
      for (const std::uint64_t size : sizes) {
        auto charging = limit_bandwidth(l, size);
        co_await std::move(charging);
        returned.push_back(Seconds(Clock::now() - begun).count());
      }
      co_return returned;
    }(limiter, std::move(sizes)));
  }

  util::TaskHandle<void> charge_in_background(BandwidthLimiter& limiter, std::uint64_t bytes) {
    return util::spawn(rt_.executor(), limit_bandwidth(limiter, bytes), "charge");
  }

  bool finishes(const util::TaskHandle<void>& charge, std::chrono::milliseconds limit = 5s) {
    return rt_.block_on(util::with_timeout(limit, charge.join())).has_value();
  }
};

// Three charges of a second each, all at once: each returns at the start of its slot, so at
// 0, 1 and 2 s (in whatever order they reached the lock).
TEST_F(LimiterTest, ConcurrentChargesTakeConsecutiveSlots) {
  auto paced = limiter(1000);
  const Clock::time_point begun = Clock::now();
  std::vector<std::shared_ptr<std::optional<double>>> returned_at;
  std::vector<util::TaskHandle<void>> charges;
  for (int i = 0; i < 3; ++i) {
    auto at = std::make_shared<std::optional<double>>();
    returned_at.push_back(at);
    charges.push_back(util::spawn(
        rt_.executor(),
        [](BandwidthLimiter& l, std::shared_ptr<std::optional<double>> out,
           Clock::time_point from) -> util::Task<void> {
          auto charging = limit_bandwidth(l, 1000);
          co_await std::move(charging);
          *out = Seconds(Clock::now() - from).count();
        }(*paced, at, begun),
        "timed charge"));
  }
  for (const auto& charge : charges) ASSERT_TRUE(finishes(charge));
  std::vector<double> returned;
  for (const auto& at : returned_at) returned.push_back(at->value());
  std::ranges::sort(returned);
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(returned[i], i - 0.01) << "charge " << i;
    EXPECT_LE(returned[i], i + kLate) << "charge " << i;
  }
}

TEST_F(LimiterTest, TheRateIsTheSmallerOfTheMaximumAndTheFloorCap) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> max;
    std::optional<std::uint64_t> floor;  // throttled pressure when present
    std::uint64_t chunk;
    double second_returns_at;
  };
  const std::vector<Case> cases = {
      {"own maximum", 1000, std::nullopt, 500, 0.5},
      {"floor below the maximum", 1000, 500, 500, 1.0},
      {"floor without a maximum", std::nullopt, 500, 500, 1.0},
      {"floor above the maximum", 1000, 5000000, 500, 0.5},
      {"5 MB/s floor", std::nullopt, 5000000, 2500000, 0.5},
      {"nothing limits", std::nullopt, std::nullopt, std::uint64_t{1} << 40, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.floor) {
      traffic::apply_inference_pressure(*traffic_, true, "throttled", c.floor);
    } else {
      traffic::apply_inference_pressure(*traffic_, false, "strict", std::nullopt);
    }
    auto paced = limiter(c.max);
    const std::vector<double> returned = charge_in_turn(*paced, {c.chunk, c.chunk});
    EXPECT_LE(returned[0], kLate);
    EXPECT_GE(returned[1], c.second_returns_at - 0.01);
    EXPECT_LE(returned[1], c.second_returns_at + kLate);
  }
}

TEST_F(LimiterTest, WithoutAnyLimitChargesNeverWait) {
  auto unlimited = limiter(std::nullopt);
  const std::vector<double> returned =
      charge_in_turn(*unlimited, std::vector<std::uint64_t>(1000, std::uint64_t{1} << 30));
  EXPECT_LE(returned.back(), kLate);
}

TEST_F(LimiterTest, ANewLimitDropsTheBacklogSoTheNextChargeStartsAtOnce) {
  for (const std::optional<std::uint64_t> next :
       {std::optional<std::uint64_t>(1000000), std::optional<std::uint64_t>()}) {
    SCOPED_TRACE(next ? std::to_string(*next) : "none");
    auto paced = limiter(1000);
    // Five seconds of backlog at the old rate.
    ASSERT_LE(charge_in_turn(*paced, {5000})[0], kLate);
    rt_.block_on(set_bandwidth_limit(*paced, next));
    const std::vector<double> returned = charge_in_turn(*paced, {1000, 1000});
    EXPECT_LE(returned[1], kLate);
  }
}

TEST_F(LimiterTest, AZeroByteChargeWaitsForTheSlotsBeforeIt) {
  auto paced = limiter(1000);
  const std::vector<double> returned = charge_in_turn(*paced, {500, 0, 0});
  EXPECT_LE(returned[0], kLate);
  EXPECT_GE(returned[1], 0.49);
  EXPECT_LE(returned[1], 0.5 + kLate);
  // The first zero-byte charge reserved nothing after itself.
  EXPECT_LE(returned[2] - returned[1], 0.05);
}

TEST_F(LimiterTest, StrictPressureHoldsEveryChargeUntilItEnds) {
  traffic::apply_inference_pressure(*traffic_, true, "strict", std::nullopt);
  auto paced = limiter(1000);
  auto unlimited = limiter(std::nullopt);
  const auto first = charge_in_background(*paced, 10);
  const auto second = charge_in_background(*unlimited, 10);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(first.is_finished());
  EXPECT_FALSE(second.is_finished());
  traffic::apply_inference_pressure(*traffic_, false, "strict", std::nullopt);
  EXPECT_TRUE(finishes(first));
  EXPECT_TRUE(finishes(second));
}

// The charge made without waiting takes a slot only when limit_bandwidth would have returned at
// once for it. The slots here last 1000 s, so "at once" and "wait" are far apart.
TEST_F(LimiterTest, AChargeWithoutWaitingPassesOnlyWhereLimitBandwidthWouldNotWait) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> max;
    std::optional<std::string> pressure;  // the mode of an active pressure
    std::vector<bool> passes;             // of successive 1000-byte charges
  };
  const std::vector<Case> cases = {
      {"nothing limits", std::nullopt, std::nullopt, {true, true, true}},
      {"own maximum", 1, std::nullopt, {true, false, false}},
      {"floor cap without a maximum", std::nullopt, "throttled", {true, false}},
      {"strict pressure", std::nullopt, "strict", {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    traffic::apply_inference_pressure(*traffic_, c.pressure.has_value(),
                                      c.pressure.value_or("strict"), std::uint64_t{1});
    auto paced = limiter(c.max);
    std::vector<bool> passes;
    for (std::size_t i = 0; i < c.passes.size(); ++i) {
      passes.push_back(try_limit_bandwidth(*paced, 1000));
    }
    EXPECT_EQ(passes, c.passes);
  }
  traffic::apply_inference_pressure(*traffic_, false, "strict", std::nullopt);

  // Both kinds of charge take their slots on one time line.
  auto paced = limiter(1);
  ASSERT_LE(charge_in_turn(*paced, {1000})[0], kLate);
  EXPECT_FALSE(try_limit_bandwidth(*paced, 1));
  // A new limit drops the backlog for them too.
  rt_.block_on(set_bandwidth_limit(*paced, 1));
  EXPECT_TRUE(try_limit_bandwidth(*paced, 1000));
  EXPECT_FALSE(try_limit_bandwidth(*paced, 1000));
}

}  // namespace
}  // namespace velmora::bandwidth

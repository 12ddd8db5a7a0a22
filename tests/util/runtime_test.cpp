#include "util/runtime.hpp"

#include <stdlib.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "util/channel.hpp"
#include "util/task.hpp"

namespace velmora::util {
namespace {

using namespace std::chrono_literals;

struct ParseCase {
  const char* label;
  std::optional<std::string_view> raw;
  std::optional<std::size_t> expected;  // nullopt: must be rejected
};

TEST(ParseWorkerThreads, AcceptsPositiveIntegersAndRejectsTheRest) {
  const ParseCase cases[] = {
      {"unset", std::nullopt, available_cpus()},
      {"four", "4", 4},
      {"one", "1", 1},
      {"leading zeros", "007", 7},
      {"zero", "0", std::nullopt},
      {"all zeros", "000", std::nullopt},
      {"empty", "", std::nullopt},
      {"letters", "abc", std::nullopt},
      {"trailing letters", "4x", std::nullopt},
      {"negative", "-1", std::nullopt},
      {"leading blank", " 4", std::nullopt},
      {"trailing blank", "4 ", std::nullopt},
      {"plus sign", "+4", std::nullopt},
      {"decimal point", "4.0", std::nullopt},
      {"one past size_t", "18446744073709551616", std::nullopt},
      {"huge", "99999999999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto got = parse_worker_threads(c.raw);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_NE(got.error().find("VLMR_WORKER_THREADS"), std::string::npos) << got.error();
      EXPECT_NE(got.error().find("positive integer"), std::string::npos) << got.error();
      EXPECT_NE(got.error().find("\"" + std::string(*c.raw) + "\""), std::string::npos)
          << got.error();
    }
  }
}

TEST(ParseWorkerThreads, UnsetMeansAtLeastOneCpu) { EXPECT_GE(*parse_worker_threads({}), 1u); }

class EnvVar {
 public:
  explicit EnvVar(const char* name) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(WorkerThreadsFromEnv, ReadsTheVariable) {
  EnvVar guard("VLMR_WORKER_THREADS");
  setenv("VLMR_WORKER_THREADS", "3", 1);
  EXPECT_EQ(worker_threads_from_env(), 3u);
  setenv("VLMR_WORKER_THREADS", "three", 1);
  ASSERT_FALSE(worker_threads_from_env().has_value());
  EXPECT_NE(worker_threads_from_env().error().find("\"three\""), std::string::npos);
  unsetenv("VLMR_WORKER_THREADS");
  EXPECT_EQ(worker_threads_from_env(), available_cpus());
}

Task<int> answer_on(Runtime* rt, bool* on_worker) {
  *on_worker = rt->on_worker_thread();
  co_await sleep_for(1ms);
  co_return 42;
}

Task<int> failing() {
  co_await sleep_for(1ms);
  throw std::runtime_error("main failed");
}

Task<void> nothing() { co_return; }

TEST(Runtime, BlockOnRunsOnWorkersAndReturnsOrRethrows) {
  Runtime rt(2, 1);
  bool on_worker = false;
  EXPECT_EQ(rt.block_on(answer_on(&rt, &on_worker)), 42);
  EXPECT_TRUE(on_worker);
  EXPECT_FALSE(rt.on_worker_thread());
  EXPECT_THROW(rt.block_on(failing()), std::runtime_error);
  rt.block_on(nothing());
}

// Two tasks that must meet at a blocking barrier can only finish if two workers run them.
Task<void> meet(std::barrier<>* barrier) {
  co_await sleep_for(1ms);
  barrier->arrive_and_wait();
}

Task<void> meet_twice(std::barrier<>* barrier) {
  auto a = spawn(meet(barrier), "a");
  auto b = spawn(meet(barrier), "b");
  EXPECT_TRUE((co_await a.join()).has_value());
  EXPECT_TRUE((co_await b.join()).has_value());
}

TEST(Runtime, WorkerThreadsRunTasksInParallel) {
  Runtime rt(3, 1);
  EXPECT_EQ(rt.worker_count(), 3u);
  std::barrier<> barrier(2);
  rt.block_on(meet_twice(&barrier));
}

TEST(Runtime, CurrentIsTheNewestLiveRuntime) {
  Runtime* const before = Runtime::current();
  {
    Runtime outer(1, 1);
    EXPECT_EQ(Runtime::current(), &outer);
    {
      Runtime inner(1, 1);
      EXPECT_EQ(Runtime::current(), &inner);
    }
    EXPECT_EQ(Runtime::current(), &outer);
  }
  EXPECT_EQ(Runtime::current(), before);
}

Task<void> wait_forever(Receiver<int>* rx, std::atomic<bool>* parked) {
  auto next = rx->recv();
  parked->store(true);
  co_await std::move(next);
}

TEST(Runtime, DestructionWithSuspendedTasksReturnsPromptly) {
  const auto start = std::chrono::steady_clock::now();
  {
    Runtime rt(2, 2);
    auto [tx, rx] = channel<int>(1);
    spawn(rt.executor(), sleep_for(1h), "sleeper");
    std::atomic<bool> parked{false};
    spawn(rt.executor(), wait_forever(&rx, &parked), "receiver");
    while (!parked.load()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace velmora::util

/*
 * Exercises what modules lean on while a session runs: gates that hold background tasks and end
 * them at close, a host that hands out gates and services, a sink for outbound events, questions
 * matched to answers by request id, and a table that maps command names to handlers. The test
 * thread drives coroutines with `block_on` while spawned tasks run on the runtime, so results come
 * back through shared atomics. Log captures and runtimes are declared before the gates, sinks and
 * hosts used with them, and so are destroyed after them.
 */
#include "module/host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "module/command_table.hpp"
#include "support/module_kit.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace velmora::core {
namespace {

using namespace std::chrono_literals;

// Compares the whole message and ignores the fields, so the same warning from three modules counts
// as three.
std::size_t count(const log::CaptureLogs& logs, std::string_view message) {
  std::size_t n = 0;
  for (const auto& event : logs.events()) n += event.message == message ? 1 : 0;
  return n;
}

// Sets a flag when dropped: a task's frame is gone only once it has really stopped.
struct Dropped {
  // Shared, because the test reads the flag after the frame holding this guard is gone.
  std::shared_ptr<std::atomic<bool>> flag;
  ~Dropped() { flag->store(true); }
};

// `done` is set only if the sleep runs to its end, `dropped` whenever a frame that began is
// destroyed. An aborted sleeper therefore shows `done` false and `dropped` true.
util::Task<void> sleep_then(std::chrono::milliseconds pause,
                            std::shared_ptr<std::atomic<bool>> done,
                            std::shared_ptr<std::atomic<bool>> dropped) {
  // Built in place as a local of the frame, so it dies on a normal end and on an abort alike.
  // Copying the guard would set the flag early, when the first copy died.
  Dropped guard{std::move(dropped)};
  auto sleeping = util::sleep_for(pause);
  co_await std::move(sleeping);
  done->store(true);
}

// Marks that `work` has begun (a task aborted before it first runs never runs at all).
util::Task<void> started_then(std::shared_ptr<std::atomic<bool>> started, util::Task<void> work) {
  // Stored before the await: with an hour-long `work`, a store after it would come too late for
  // the test that waits for this flag.
  started->store(true);
  co_await std::move(work);
}

// Winds down as soon as the gate starts closing.
util::Task<void> until_closing(Gate& gate, std::shared_ptr<std::atomic<bool>> done) {
  // The race ends with whichever finishes first. `done` being set long before the hour is up shows
  // that the closing signal ended it.
  auto working = util::sleep_for(1h);
  auto closing = gate.closing();
  auto racing = util::race(std::move(working), std::move(closing));
  co_await std::move(racing);
  done->store(true);
}

// Four tasks cover the ways a close can go: one finishes in time, one has to be aborted, one
// reacts to the closing signal and one was started elsewhere and adopted. The same gate is then
// tried closed and reopened.
TEST(Gate, WorkIsAwaitedUpToTheGraceThenAbortedAndLogged) {
  log::CaptureLogs logs;
  util::Runtime rt(2, 1);
  Gate gate("bench");
  auto quick_done = std::make_shared<std::atomic<bool>>(false);
  auto quick_dropped = std::make_shared<std::atomic<bool>>(false);
  auto stuck_done = std::make_shared<std::atomic<bool>>(false);
  auto stuck_dropped = std::make_shared<std::atomic<bool>>(false);
  auto polite_done = std::make_shared<std::atomic<bool>>(false);
  auto adopted_dropped = std::make_shared<std::atomic<bool>>(false);

  ASSERT_TRUE(gate.spawn(sleep_then(50ms, quick_done, quick_dropped), "quick download"));
  ASSERT_TRUE(gate.spawn(sleep_then(1h, stuck_done, stuck_dropped), "stuck download"));
  ASSERT_TRUE(gate.spawn(until_closing(gate, polite_done), "log stream"));
  auto adopted_started = std::make_shared<std::atomic<bool>>(false);
  // An adopted task is already spawned on the executor; the gate receives only its handle, but
  // must still end it at close.
  gate.adopt(util::spawn(
      rt.executor(),
      started_then(adopted_started,
                   sleep_then(1h, std::make_shared<std::atomic<bool>>(), adopted_dropped)),
      "relay loop"));
  // Three spawned tasks plus the adopted one. The 50ms task is part of the count, so this check
  // has to come before that one ends.
  EXPECT_EQ(gate.running(), 4u);
  // The adopted task must be under way for its abort to have something to drop.
  ASSERT_TRUE(velmora::testing::eventually([&] { return adopted_started->load(); }));

  const auto start = std::chrono::steady_clock::now();
  rt.block_on(gate.close(300ms));
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_TRUE(quick_done->load());     // finished within the grace
  EXPECT_TRUE(polite_done->load());    // stopped when told
  EXPECT_FALSE(stuck_done->load());    // never finished...
  EXPECT_TRUE(stuck_dropped->load());  // ...but is gone: nothing outlives the close
  EXPECT_TRUE(adopted_dropped->load());
  // The stuck task uses up the whole grace, so the close can't return before 300ms. The loose
  // upper bound allows for a slow machine yet rules out waiting for the hour.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(gate.running(), 0u);
  auto warning = logs.find("module work still running at session end — aborted");
  ASSERT_TRUE(warning);
  EXPECT_EQ(*warning->field("module"), "bench");
  EXPECT_EQ(*warning->field("task"), "stuck download");
  // Two hour-long tasks were aborted but only the spawned one is reported; the adopted loop ends
  // without this warning.
  EXPECT_EQ(count(logs, "module work still running at session end — aborted"), 1u);

  // Closed: new work is refused (and never runs), adopted tasks are aborted at once.
  auto late_done = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(
      gate.spawn(sleep_then(0ms, late_done, std::make_shared<std::atomic<bool>>()), "late"));
  auto late_adopted = util::spawn(rt.executor(), util::sleep_for(1h), "late adopted");
  gate.adopt(late_adopted);
  // Joining an aborted task gives a false result. If the closed gate had let it run, this line
  // would block for an hour.
  EXPECT_FALSE(rt.block_on(late_adopted.join()));
  EXPECT_FALSE(late_done->load());

  gate.reopen();
  // Reuses `late_done`, which was just checked to be false, so finding it true afterwards can only
  // be the work of this task.
  auto again =
      gate.spawn(sleep_then(0ms, late_done, std::make_shared<std::atomic<bool>>()), "again");
  ASSERT_TRUE(again);
  EXPECT_TRUE(rt.block_on(again->join()));
  EXPECT_TRUE(late_done->load());
}

// Work a closing gate waits for still runs, and still holds what it holds: it counts until it has
// stopped.
TEST(Gate, WorkAClosingGateWaitsForStillCountsAsRunning) {
  util::Runtime rt(2, 1);
  Gate gate("bench");
  ASSERT_TRUE(gate.spawn(util::sleep_for(1h), "download"));
  // Closing in two steps: the first marks the gate as closing without ending the work, the second
  // waits until a deadline. A deadline of now leaves no grace, so the hour-long task is stopped
  // right away.
  gate.begin_close();
  EXPECT_EQ(gate.running(), 1u);
  rt.block_on(gate.finish_close(std::chrono::steady_clock::now()));
  EXPECT_EQ(gate.running(), 0u);
}

// Each gate holds a task that outlasts the grace. Closed one after another, three gates would need
// 3 x 200ms = 600ms, which is over the 550ms bound, so the test passes only if the waits overlap.
TEST(ModuleHost, ClosingTheGatesSharesOneDeadline) {
  log::CaptureLogs logs;
  util::Runtime rt(2, 1);
  ModuleHost host(ModuleCatalog{});
  // The catalog is empty, so these names belong to no catalogued module; the host hands out a gate
  // for them all the same.
  for (const char* module : {"a", "b", "c"}) {
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(host.gate(module).spawn(
        sleep_then(1h, std::make_shared<std::atomic<bool>>(), dropped), "stuck"));
  }
  const auto start = std::chrono::steady_clock::now();
  rt.block_on(host.close_gates(200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 550ms);
  EXPECT_EQ(count(logs, "module work still running at session end — aborted"), 3u);
  EXPECT_TRUE(host.gate("a").is_closed());
  host.open_gates();
  EXPECT_FALSE(host.gate("c").is_closed());
}

struct Counter {
  std::atomic<int> value{0};
};

TEST(ModuleHost, ServicesAreOnePerTypeAndReplaceable) {
  ModuleHost host(ModuleCatalog{});
  // A plain lookup creates nothing and gives null until something has been stored for the type.
  EXPECT_EQ(host.service<Counter>(), nullptr);
  auto made = host.service_or_default<Counter>();
  // Changed through the first pointer and read back through a later lookup, which shows that both
  // reach one object.
  ++made->value;
  EXPECT_EQ(host.service_or_default<Counter>(), made);
  EXPECT_EQ(host.service<Counter>()->value, 1);
  auto fake = std::make_shared<Counter>();
  // Replaces the instance already stored for this type, so a substitute can be put in even after
  // the default was made.
  host.provide(fake);
  EXPECT_EQ(host.service<Counter>(), fake);
}

// The payload numbers tell the events apart: 1 is sent before a channel is attached, 2 fills the
// only slot, 3 finds it full and 4 comes after the detach. Only 2 is there to be read at the end.
TEST(EventSink, EventsGoToTheCurrentSessionAndAreDroppedBetweenSessions) {
  log::CaptureLogs logs;
  EventSink sink;
  EXPECT_FALSE(sink.send(worker_message("worker:activity", 1)));
  auto [tx, rx] = make_outbound_channel(1);
  sink.attach(std::move(tx));
  EXPECT_TRUE(sink.send(worker_message("worker:activity", 2)));
  EXPECT_FALSE(sink.send(worker_message("worker:activity", 3)));
  EXPECT_TRUE(logs.contains("outbound WS channel full — dropping event"));
  sink.detach();
  EXPECT_FALSE(sink.send(worker_message("worker:activity", 4)));
  EXPECT_EQ(rx.try_recv()->payload, 2);
  EXPECT_FALSE(rx.try_recv());
}

TEST(ControllerQuestions, AnAnswerCompletesItsQuestionOnceAndOnlyIfItReads) {
  testing::ModuleKit kit(ModuleCatalog{});
  ModuleHost& host = kit.host();
  auto ask = [&host] {
    // The host supplies the id and the callback writes it into the payload; the test later reads
    // it back from the sent message to build matching answers.
    return host.ask<CmdTransferGrantRefreshResponsePayload>(
        kTransferGrantRefresh,
        [](const std::string& id) {
          return json::OJson{{"requestId", id}, {"sourceNodeId", "peer-1"}};
        },
        5s, is_grant_refresh_answer);
  };
  // The question waits for its answer, so it runs as a task of its own while the test thread plays
  // the controller.
  auto asking = util::spawn(kit.rt().executor(), ask(), "ask");
  auto request = kit.next_message(5s);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->type, "worker:transfer_grant_refresh_request");
  const std::string id = request->payload["requestId"];
  EXPECT_EQ(request->payload["sourceNodeId"], "peer-1");

  auto answer = [&](const std::string& text) {
    // The parse result is used unchecked and the id is pasted in unescaped, so both the texts and
    // the id must form valid JSON.
    return host.requests().deliver(kTransferGrantRefresh, *json::parse(text));
  };
  // Refused in turn: an unknown id, a grant together with an error, a grant that is not a string,
  // and the right id under another kind of question. The good answer still succeeds afterwards, so
  // none of these used the question up; its repeat then finds nothing waiting.
  EXPECT_FALSE(answer(R"({"requestId":"someone-else","grant":"G"})"));
  EXPECT_FALSE(answer(R"({"requestId":")" + id + R"(","grant":"G","error":"E"})"));
  EXPECT_FALSE(answer(R"({"requestId":")" + id + R"(","grant":7})"));
  EXPECT_FALSE(
      host.requests().deliver(kEvictionAdvice, *json::parse(R"({"requestId":")" + id + R"("})")));
  EXPECT_TRUE(answer(R"({"requestId":")" + id + R"(","grant":"G"})"));
  EXPECT_FALSE(answer(R"({"requestId":")" + id + R"(","grant":"G"})"));

  auto got = kit.rt().block_on(asking.join());
  // Two layers: the outer result says the task ran to its end, the inner one that the question was
  // answered.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->grant, "G");
  EXPECT_EQ(host.requests().pending(), 0u);
}

TEST(ControllerQuestions, NoSessionOrNoAnswerFailsInBoundedTime) {
  util::Runtime rt(2, 1);
  ModuleHost host(ModuleCatalog{});
  auto payload = [](const std::string& id) { return json::OJson{{"requestId", id}}; };
  // With no channel attached the request can't leave, and the error says so instead of reporting a
  // timeout.
  auto unsent =
      rt.block_on(host.ask<CmdEvictionAdviceResponsePayload>(kEvictionAdvice, payload, 5s));
  ASSERT_FALSE(unsent);
  EXPECT_EQ(unsent.error(), AskError::kNotSent);

  auto [tx, rx] = make_outbound_channel();
  host.events().attach(tx);
  auto unanswered =
      rt.block_on(host.ask<CmdEvictionAdviceResponsePayload>(kEvictionAdvice, payload, 50ms));
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error(), AskError::kTimedOut);
  // A question that timed out is taken off the pending list, so unanswered ones don't pile up.
  EXPECT_EQ(host.requests().pending(), 0u);
  EXPECT_EQ(rx.try_recv()->type, "worker:eviction_advice_request");
}

struct NamePayload {
  std::string name;
};

}  // namespace
}  // namespace velmora::core

// A specialisation must be declared in a namespace enclosing its template, so `velmora::core` is
// closed before it and reopened after.
template <>
struct velmora::json::Record<velmora::core::NamePayload> {
  static constexpr std::string_view kName = "NamePayload";
  static constexpr auto kFields = std::make_tuple(field("name", &velmora::core::NamePayload::name));
};

namespace velmora::core {
namespace {

// Covers both styles of handler: one takes a bound record and answers through a coroutine, the
// other takes raw JSON and returns a result that is ready at once. The order of registration is
// the order `commands()` reports.
class GreeterModule final : public TableModule {
 public:
  GreeterModule() {
    // The handler captures `this`, so the module must stay at one address for as long as the table
    // can be called.
    table_.on<NamePayload>("cmd:greet", [this](NamePayload p, std::shared_ptr<ModuleContext>) {
      return greet(std::move(p));
    });
    table_.on<json::Value>("cmd:echo", [](json::Value p, std::shared_ptr<ModuleContext>) {
      return CommandTable::ready(json::to_ordered(p));
    });
  }
  std::string_view name() const override { return "greeter"; }
  ModuleStatus status(const ModuleContext&) const override { return {"greeter", true, ""}; }

 private:
  // Takes the payload by value so that the coroutine frame owns it; a reference would dangle once
  // the calling lambda had returned.
  util::Task<ModuleResult> greet(NamePayload payload) const {
    ++greeted_;
    co_return json::OJson("hello " + payload.name);
  }
  mutable std::atomic<int> greeted_{0};
};

TEST(CommandTable, CommandsDeriveFromTheTableAndPayloadsAreBoundBeforeTheHandler) {
  testing::ModuleKit kit(
      {testing::catalog_entry("greeter", [] { return std::make_unique<GreeterModule>(); })});
  const Module& greeter = *kit.registry()->modules()[0];
  ASSERT_EQ(greeter.commands().size(), 2u);
  EXPECT_EQ(greeter.commands()[0], "cmd:greet");
  // Both calls return the same storage, so the list is not rebuilt on each call.
  EXPECT_EQ(greeter.commands().data(), greeter.commands().data());

  EXPECT_EQ(kit.command_text("cmd:greet", R"({"name":"ada"})")["data"], "hello ada");
  EXPECT_EQ(kit.command_text("cmd:greet", R"({"name":"a","name":"b"})")["error"],
            "bad payload: duplicate field `name`");
  EXPECT_EQ(kit.command_text("cmd:greet", R"({"name":1})")["error"],
            "bad payload: invalid type: integer `1`, expected a string");
  // `b` stays ahead of `a`: the echo keeps the sender's key order instead of sorting.
  EXPECT_EQ(kit.command_text("cmd:echo", R"({"b":1,"a":2})")["data"].dump(), R"({"b":1,"a":2})");
  // Goes straight to the module, so the refusal seen here is its own and not the result of a
  // failed owner lookup.
  auto unsupported = kit.rt().block_on(greeter.handle("cmd:other", json::Value(), kit.context()));
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().to_string(), "unsupported command: cmd:other");
}

}  // namespace
}  // namespace velmora::core

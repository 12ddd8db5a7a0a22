/*
 * Tests the renewal of a peer grant kept in a shared cell. A refresh compares the caller's stale
 * grant with the stored one and asks the controller only when the two are equal. The tests play
 * the controller: they take the request from the kit's outbound messages and deliver an answer
 * under the same request id. A good answer replaces the grant in the cell, so later refreshes with
 * the old grant finish at once, while an error, silence or a full channel leaves the cell
 * unchanged.
 */
#include "modules/staging/peer/grant.hpp"

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module/host.hpp"
#include "module/outbound.hpp"
#include "module/requests.hpp"
#include "support/module_kit.hpp"
#include "util/log.hpp"

namespace velmora::staging {
namespace {

using namespace std::chrono_literals;

class GrantRefresh : public ::testing::Test {
 protected:
  // Passes its arguments straight to refresh_peer_grant and returns that task, so the default
  // context is chosen at the call and not when the task first runs.
  util::Task<std::expected<std::string, std::string>> refresh(
      std::shared_ptr<const PeerGrantRefresh> cell, std::string stale,
      std::chrono::steady_clock::duration timeout = 5s,
      std::shared_ptr<const core::ModuleContext> context = nullptr) {
    if (!context) context = kit_.context();
    return refresh_peer_grant(std::move(cell), std::move(context), std::move(stale), timeout);
  }
  std::string grant_of(const PeerGrantRefresh& cell) {
    return kit_.rt().block_on(lookup_peer_grant(cell.grant));
  }
  // Returns whether a pending request took the answer. The payload must be valid JSON, because the
  // parse result is dereferenced unchecked.
  bool answer(const std::string& payload) {
    return kit_.host().requests().deliver(core::kTransferGrantRefresh, *json::parse(payload));
  }

  testing::ModuleKit kit_;
};

TEST_F(GrantRefresh, AStaleGrantAlreadyRenewedByAnotherTransferIsReplacedWithoutAsking) {
  auto cell = new_peer_grant_refresh("peer-1", "models", "org/m", "abc", "G1");
  // The cell now holds G2 while the caller still names G1, so the stored grant is already newer
  // than the refused one.
  kit_.rt().block_on(store_peer_grant(cell->grant, "G2"));
  auto got = kit_.rt().block_on(refresh(cell, "G1"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "G2");
  EXPECT_TRUE(kit_.sent().empty());
  EXPECT_EQ(kit_.host().requests().pending(), 0u);
}

TEST_F(GrantRefresh, TheRequestNamesThePeerAndTheAnswerRenewsTheGrantForLaterTransfers) {
  struct Case {
    std::shared_ptr<const PeerGrantRefresh> cell;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {new_peer_grant_refresh("peer-1", "models", "org/m", "0123abcd", "G1"),
       {"requestId", "sourceNodeId", "kind", "hfRepo", "revision"}},
      {new_peer_grant_refresh("peer-2", "registry", std::nullopt, std::nullopt, "G1"),
       {"requestId", "sourceNodeId", "kind"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cell->kind);
    // The refresh has to run as a task of its own, since it finishes only after this thread has
    // read its request and answered it.
    auto refreshing = util::spawn(kit_.rt().executor(), refresh(c.cell, "G1"), "refresh");
    auto request = kit_.next_message(5s);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->type, "worker:transfer_grant_refresh_request");
    std::vector<std::string> keys;
    for (const auto& [key, value] : request->payload.items()) keys.push_back(key);
    // Compares the keys in sequence, which pins their order and also shows that a cell without
    // repository and revision sends neither field.
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(request->payload["sourceNodeId"], c.cell->source_node_id);
    EXPECT_EQ(request->payload["kind"], c.cell->kind);
    if (c.cell->repo_id) {
      EXPECT_EQ(request->payload["hfRepo"], *c.cell->repo_id);
    }
    if (c.cell->revision) {
      EXPECT_EQ(request->payload["revision"], *c.cell->revision);
    }
    const std::string id = request->payload["requestId"];
    EXPECT_TRUE(std::regex_match(id, std::regex("n1-grant-[0-9]+-[0-9]+"))) << id;

    // An answer with an unknown id completes nothing and must leave the real request pending, as
    // the accepted delivery after it shows.
    EXPECT_FALSE(answer(R"({"requestId":"n1-grant-0-0","grant":"WRONG"})"));
    ASSERT_TRUE(answer(R"({"requestId":")" + id + R"(","grant":"G-new"})"));
    auto got = kit_.rt().block_on(refreshing.join());
    // The outer value tells whether the task could be joined, the inner one whether the refresh
    // succeeded.
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, "G-new");
    EXPECT_EQ(grant_of(*c.cell), "G-new");
    // A transfer that failed with the old grant now takes the new one without a request.
    auto again = kit_.rt().block_on(refresh(c.cell, "G1"));
    EXPECT_EQ(again, "G-new");
    EXPECT_TRUE(kit_.sent().empty());
  }
}

TEST_F(GrantRefresh, RequestsOfOneMillisecondGetDifferentIds) {
  const std::regex form("node-7-grant-([0-9]+)-([0-9]+)");
  std::smatch first;
  std::smatch second;
  const std::string a = grant_refresh_request_id("node-7");
  const std::string b = grant_refresh_request_id("node-7");
  ASSERT_TRUE(std::regex_match(a, first, form)) << a;
  ASSERT_TRUE(std::regex_match(b, second, form)) << b;
  EXPECT_NE(a, b);
  // The last number is a counter that rises by one per id, so two ids differ even if their first
  // number, which may not go down, is the same.
  EXPECT_EQ(std::stoull(second[2]), std::stoull(first[2]) + 1);
  EXPECT_LE(std::stoull(first[1]), std::stoull(second[1]));
}

TEST_F(GrantRefresh, FailuresLeaveTheGrantAsItWas) {
  // Capturing starts before the first refresh, so that the search for the grant at the end covers
  // the logs of all three failures.
  log::CaptureLogs logs;
  auto cell = new_peer_grant_refresh("peer-1", "models", "org/m", "abc", "G1");

  // The controller's own error text.
  auto refused = util::spawn(kit_.rt().executor(), refresh(cell, "G1"), "refused");
  auto request = kit_.next_message(5s);
  ASSERT_TRUE(request);
  const std::string refused_id = request->payload["requestId"];
  ASSERT_TRUE(answer(R"({"requestId":")" + refused_id + R"(","error":"peer is draining"})"));
  auto joined = kit_.rt().block_on(refused.join());
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, std::unexpected(std::string("peer is draining")));

  // Silence: the question is forgotten, so the late answer finds nothing to complete.
  auto got = kit_.rt().block_on(refresh(cell, "G1", 200ms));
  EXPECT_EQ(got, std::unexpected(std::string(kGrantRefreshTimedOut)));
  // The timed-out refresh did send its request, which still waits in the channel. It is read here
  // to learn the id for the late answer.
  request = kit_.next_message(1s);
  ASSERT_TRUE(request);
  EXPECT_EQ(kit_.host().requests().pending(), 0u);
  const std::string late_id = request->payload["requestId"];
  EXPECT_FALSE(answer(R"({"requestId":")" + late_id + R"(","grant":"G-late"})"));

  // A full channel drops the request with a warning; the refresh waits out its limit.
  auto [tx, rx] = core::make_outbound_channel(1);
  // Takes the only slot of the channel. The receiving end stays in scope, so the next send meets a
  // full channel and not a closed one.
  ASSERT_TRUE(tx.try_send(core::worker_message("worker:activity", 1)));
  // Works on a copy, because the fixture's own context must keep its outbound channel.
  auto full = std::make_shared<core::ModuleContext>(*kit_.context());
  full->outbound = tx;
  got = kit_.rt().block_on(refresh(cell, "G1", 200ms, full));
  EXPECT_EQ(got, std::unexpected(std::string(kGrantRefreshTimedOut)));
  EXPECT_TRUE(logs.contains("outbound WS channel full — dropping event"));
  EXPECT_EQ(kit_.host().requests().pending(), 0u);

  EXPECT_EQ(grant_of(*cell), "G1");
  for (const log::Event& event : logs.events()) {
    // Formats the whole event, so a grant in a field is found as well as one in the message text.
    const std::string line = log::format_json(event);
    EXPECT_EQ(line.find("G1"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace velmora::staging

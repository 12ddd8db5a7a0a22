/*
 * Checks how model directories in a cache are scanned, sorted, judged stale and offered for
 * eviction, and how a controller is asked which of them may go. The first tests lay out a hub in a
 * temporary directory, or build entries by hand, and pass them through the scan, the sorts, the
 * staleness search and the candidate conversion. The later ones turn candidates into a request
 * payload and send it through a module kit. There the test plays the controller: it reads the
 * outbound message and delivers an answer to the host's table of waiting requests, matched by
 * request id.
 */
#include "modules/cache/eviction.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module/host.hpp"
#include "module/requests.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/lock.hpp"
#include "support/hub_repos.hpp"
#include "support/module_kit.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::cache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::OJson;

// Candidate sizes are counted in units of 2^30 bytes, so three halves of this come out as exactly
// 1.5 and can be compared with ==.
constexpr std::uint64_t kEvictionGiB = std::uint64_t{1} << 30;

// Sets access and modification time alike. Call it after the directory's contents are written,
// because creating a file in a directory moves that directory's modification time to now. A failed
// assertion here leaves this helper but not the test that called it.
void set_mtime(const fs::path& path, std::int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::vector<std::string> names_of(const std::vector<CacheEntry>& entries) {
  std::vector<std::string> out;
  for (const CacheEntry& entry : entries) out.push_back(entry.name);
  return out;
}

std::vector<std::string> keys_of(const OJson& object) {
  std::vector<std::string> out;
  for (const auto& item : object.items()) out.push_back(item.key());
  return out;
}

// The path may stay empty where a test looks at names and times alone, as the sorts do; the
// staleness and ownership checks need a real one.
CacheEntry entry_of(std::string name, std::int64_t last_used, std::uint64_t size = 0,
                    fs::path path = {}) {
  return CacheEntry{
      .name = std::move(name), .path = std::move(path), .size_bytes = size, .last_used = last_used};
}

TEST(CacheEntries, ScanKeepsEveryModelsEntryWithItsSizeAndTime) {
  testing::TempDir dir;
  const fs::path hub = dir / "hub";
  const fs::path repo =
      testing::write_hub_repo(hub, "org/a", {{"config.json", "{}"}, {"w.bin", "0123456789"}});
  // Set once the repository is complete. What follows is created beside it in the hub, which
  // leaves the repository's own time untouched.
  set_mtime(repo, 1234567);
  // A plain file with the right prefix still counts as an entry, so its bytes are not lost from
  // view.
  testing::write_text(hub / "models--x", "not a directory");
  // These three must be passed over: another prefix, a model directory one level too deep, and a
  // name that has the prefix in the middle but not at its start.
  fs::create_directories(hub / "datasets--org--d");
  fs::create_directories(hub / ".staging-tmp" / "models--org--b");
  fs::create_directories(hub / "xmodels--org--c");
  fs::create_directories(dir / "elsewhere");
  set_mtime(dir / "elsewhere", 7654321);
  // The link's target carries its own time, 7654321, so the check below can tell whether the scan
  // read the link or what it points at. The second link has no target and yields no entry.
  fs::create_directory_symlink(dir / "elsewhere", hub / "models--org--linked");
  fs::create_directory_symlink(dir / "missing", hub / "models--org--dangling");

  std::vector<CacheEntry> entries = scan_cache_entries(hub);
  // The scan gives no order to rely on, so the entries are sorted before they are compared by
  // index.
  sort_entries_by_name(entries);
  ASSERT_EQ(names_of(entries),
            (std::vector<std::string>{"models--org--a", "models--org--linked", "models--x"}));
  EXPECT_EQ(entries[0].path, repo);
  // Every file below it: refs/main and the two snapshot files.
  EXPECT_EQ(entries[0].size_bytes, testing::kHubRevision.size() + 2 + 10);
  EXPECT_EQ(entries[0].last_used, 1234567);
  // A link is judged by what it points at.
  EXPECT_EQ(entries[1].last_used, 7654321);

  // A hub that does not exist yet is an empty cache, not an error.
  EXPECT_TRUE(scan_cache_entries(dir / "no-hub").empty());
}

// The markers beside a repository and a copy's staging directory share its prefix: an old marker
// proposed as a model of its own would be deleted alone, leaving its repository unowned, and a
// staging directory would be deleted under a copy that is still writing it.
TEST(CacheEntries, MarkersAreNoEntriesAndStagingDirectoriesAreNeverStaleNorProposed) {
  testing::TempDir dir;
  const fs::path hub = dir / "hub";
  const fs::path repo = testing::write_hub_repo(hub, "org/a", {{"w.bin", "0123"}});
  testing::write_text(ownership_marker_path(repo), "marker");
  testing::write_text(hub / "models--org--a.vlmr.manifest.ok", "{}");
  testing::write_text(hub / "models--org--a.vlmr.manifest.ok.tmp", "{}");
  const fs::path staging = hub / "models--org--b.staging-tmp-0123";
  fs::create_directories(staging);
  testing::write_text(staging / "part", "12345678");
  // Done last, since writing the part file has just renewed the staging directory's time. With
  // both at 10 and a cut-off of 100 below, age alone would make either of them stale.
  for (const fs::path& path : {repo, staging}) set_mtime(path, 10);

  std::vector<CacheEntry> entries = scan_cache_entries(hub);
  sort_entries_by_name(entries);
  ASSERT_EQ(names_of(entries),
            (std::vector<std::string>{"models--org--a", "models--org--b.staging-tmp-0123"}));
  // The staging directory's bytes are in use all the same.
  EXPECT_EQ(entries[1].size_bytes, 8u);
  // The scan keeps the staging directory for its size, so the name check is what later steps use
  // to hold it back.
  EXPECT_FALSE(is_repository_entry_name(entries[1].name));
  // The span leaves out the repository, and every other condition favours deletion: unowned
  // entries are allowed, nothing is in use and 10 is below 100. The name is the one thing left to
  // spare it.
  EXPECT_EQ(next_stale_entry(std::span(entries).subspan(1), true, {}, 100), std::nullopt);
  const std::vector<EvictionCandidate> candidates = eviction_candidates(entries);
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].hf_repo, "org/a");
}

// Six entries with three ties at time 5 and one repeated name show both the order and what happens
// to equals.
TEST(CacheEntries, SortsAreStableAndSigned) {
  std::vector<CacheEntry> entries = {entry_of("models--c", 5),  entry_of("models--a", 5),
                                     entry_of("models--B", -1), entry_of("models--b", 3),
                                     entry_of("models--a", 1),  entry_of("models--d", 5)};
  // Each sort works on its own copy, so that stability is measured against the same starting
  // order.
  std::vector<CacheEntry> by_use = entries;
  sort_entries_by_last_use(by_use);
  // The time -1 comes first, which an unsigned comparison would put last. The three entries at 5
  // stay in the order c, a, d as they came in, not in the order of their names.
  EXPECT_EQ(names_of(by_use), (std::vector<std::string>{"models--B", "models--a", "models--b",
                                                        "models--c", "models--a", "models--d"}));
  EXPECT_EQ(by_use[1].last_used, 1);

  std::vector<CacheEntry> by_name = entries;
  sort_entries_by_name(by_name);
  // Names compare by byte value, so the capital B sorts ahead of the lower-case a.
  EXPECT_EQ(names_of(by_name), (std::vector<std::string>{"models--B", "models--a", "models--a",
                                                         "models--b", "models--c", "models--d"}));
  // The two equal names keep the order they came in.
  EXPECT_EQ(by_name[1].last_used, 5);
  EXPECT_EQ(by_name[2].last_used, 1);
}

// An entry is stale when it is owned, or unowned ones are allowed, when nothing in the census
// names it, and when its last use lies before the cut-off. Each case below departs from the first
// in one or two of these.
TEST(CacheEntries, StaleEntryIsOwnedOrAllowedUnusedAndStrictlyOlder) {
  testing::TempDir dir;
  const fs::path owned = dir / "models--org--owned";
  const fs::path unowned = dir / "models--org--unowned";
  fs::create_directories(owned);
  fs::create_directories(unowned);
  // The marker is the one difference on disk between the two repositories: both have a directory
  // and the same last use of 100.
  testing::write_text(ownership_marker_path(owned), "");
  const CacheEntry owned_entry = entry_of("models--org--owned", 100, 0, owned);
  const CacheEntry unowned_entry = entry_of("models--org--unowned", 100, 0, unowned);

  struct Case {
    std::string what;
    CacheEntry entry;
    bool allow_unmanaged;
    // Texts that tell what is in use. An entry is spared when one of them holds its directory name
    // or its model id.
    std::vector<std::string> census;
    std::int64_t cutoff;
    bool stale;
  };
  // Last use is 100 in each case: 100 is before 101, so the first is stale, but 100 is not before
  // 100, so the second is not. The first case also shows that a census naming another model
  // protects nothing here.
  const std::vector<Case> cases = {
      {"owned and old", owned_entry, false, {"serve models--org--other"}, 101, true},
      {"last use at the cut-off", owned_entry, false, {}, 100, false},
      {"unowned", unowned_entry, false, {}, 101, false},
      {"unowned but allowed", unowned_entry, true, {}, 101, true},
      {"named by directory", owned_entry, false, {"x /hub/models--org--owned/snap"}, 101, false},
      {"named by id", owned_entry, false, {"--model org/owned"}, 101, false},
  };
  for (const Case& c : cases) {
    const std::vector<CacheEntry> entries = {c.entry};
    EXPECT_EQ(next_stale_entry(entries, c.allow_unmanaged, c.census, c.cutoff).has_value(), c.stale)
        << c.what;
  }

  // The first stale one is found past those that are not.
  const std::vector<CacheEntry> entries = {unowned_entry, entry_of("models--org--new", 500),
                                           owned_entry};
  // The result is an index into the list. Entry 0 is old enough but unowned, entry 1 was used at
  // 500, after the cut-off of 200, and entry 2 passes both tests. With a cut-off of 50 even entry
  // 2 is too recent.
  EXPECT_EQ(next_stale_entry(entries, false, {}, 200), std::optional<std::size_t>(2));
  EXPECT_EQ(next_stale_entry(entries, false, {}, 50), std::nullopt);
}

TEST(EvictionCandidates, CarryIdRevisionSizeTimeAndOwnership) {
  testing::TempDir dir;
  const fs::path hub = dir / "hub";
  const fs::path with_ref = testing::write_hub_repo(hub, "org/a", {{"config.json", "{}"}});
  testing::write_text(ownership_marker_path(with_ref), "");
  const fs::path without_ref = hub / "models--org--b";
  // There is no refs/main here, so no revision can be read. The repository is still a candidate,
  // just without one.
  fs::create_directories(without_ref / "snapshots");

  // The middle entry has nothing after the prefix and so gives no model id. It is dropped, which
  // is why three entries make two candidates.
  const std::vector<CacheEntry> entries = {
      entry_of("models--org--a", 42, 3 * kEvictionGiB / 2, with_ref),
      entry_of("models--", 1, 0, hub / "models--"),
      entry_of("models--org--b", -7, kEvictionGiB + 1, without_ref),
  };
  const std::vector<EvictionCandidate> candidates = eviction_candidates(entries);
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0], (EvictionCandidate{.hf_repo = "org/a",
                                              .revision = testing::kHubRevision,
                                              .size_gb = 1.5,
                                              .last_used_at = 42,
                                              .owned = true}));
  EXPECT_EQ(candidates[1].hf_repo, "org/b");
  EXPECT_EQ(candidates[1].revision, std::nullopt);
  EXPECT_FALSE(candidates[1].owned);
  // Not rounded: one byte over a gigabyte still shows.
  EXPECT_GT(candidates[1].size_gb, 1.0);

  const OJson with = eviction_candidate_json(candidates[0]);
  EXPECT_EQ(keys_of(with),
            (std::vector<std::string>{"hfRepo", "revision", "sizeGb", "lastUsedAt", "owned"}));
  EXPECT_EQ(with["sizeGb"], 1.5);
  EXPECT_EQ(with["lastUsedAt"], 42);
  EXPECT_EQ(with["owned"], true);
  const OJson without = eviction_candidate_json(candidates[1]);
  // A missing revision leaves its key out altogether instead of sending null, and a negative time
  // goes through unchanged.
  EXPECT_EQ(keys_of(without),
            (std::vector<std::string>{"hfRepo", "sizeGb", "lastUsedAt", "owned"}));
  EXPECT_EQ(without["lastUsedAt"], -7);
}

// The cut goes by position: of 600 entries, numbers 0 to 511 are kept and the other 88 dropped. A
// caller that wants the oldest offered must therefore sort by last use first.
TEST(EvictionCandidates, AtMostTheFirstFiveHundredTwelve) {
  testing::TempDir dir;
  std::vector<CacheEntry> entries;
  for (int i = 0; i < 600; ++i) {
    const std::string name = "models--org--m" + std::to_string(i);
    entries.push_back(entry_of(name, i, 0, dir / name));
  }
  const std::vector<EvictionCandidate> candidates = eviction_candidates(entries);
  ASSERT_EQ(candidates.size(), kMaxEvictionCandidates);
  EXPECT_EQ(candidates.front().hf_repo, "org/m0");
  EXPECT_EQ(candidates.back().hf_repo, "org/m511");
}

// An id is the node, the time in milliseconds and a running number. The number is what keeps two
// requests made in the same millisecond apart.
TEST(EvictionAdvice, RequestIdsAndPayload) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  const std::string first = eviction_request_id("node-7", at);
  const std::string second = eviction_request_id("node-7", at);
  const std::string prefix = "node-7-1700000000123-";
  ASSERT_TRUE(first.starts_with(prefix)) << first;
  ASSERT_TRUE(second.starts_with(prefix)) << second;
  // Compared with the first number and not with a fixed value, because other requests in this
  // process may have moved the counter already.
  EXPECT_EQ(std::stoull(second.substr(prefix.size())),
            std::stoull(first.substr(prefix.size())) + 1);
  // A clock set before 1970 gives 0, not a negative number, whose minus sign would blur the dashes
  // between the parts.
  const std::string early =
      eviction_request_id("n", std::chrono::system_clock::time_point(-std::chrono::seconds(5)));
  EXPECT_TRUE(early.starts_with("n-0-")) << early;

  const std::vector<EvictionCandidate> candidates = {{.hf_repo = "org/a",
                                                      .revision = std::nullopt,
                                                      .size_gb = 2,
                                                      .last_used_at = 1,
                                                      .owned = false}};
  const OJson payload = eviction_advice_payload("id-1", "/cache", 5.25, candidates);
  EXPECT_EQ(keys_of(payload),
            (std::vector<std::string>{"requestId", "diskId", "neededGb", "candidates"}));
  EXPECT_EQ(payload["requestId"], "id-1");
  EXPECT_EQ(payload["diskId"], "/cache");
  EXPECT_EQ(payload["neededGb"], 5.25);
  EXPECT_EQ(payload["candidates"], OJson::array({eviction_candidate_json(candidates[0])}));
  // No candidates still sends an array, so the receiver finds the key with the same type.
  EXPECT_EQ(eviction_advice_payload("id-2", "/cache", 0, {})["candidates"], OJson::array());
}

// The kit's session with a controller that answers eviction advice through `answer`.
struct Asked {
  std::vector<core::EvictionAllowedModel> allowed;
  std::vector<OJson> requests;
  std::chrono::steady_clock::duration took{};
};

// Runs the request as a task and pumps its outbound messages until it finishes, by an answer or by
// running out of time. Returning nothing from `answer` plays a controller that stays silent.
Asked ask(testing::ModuleKit& kit, std::vector<EvictionCandidate> candidates,
          std::chrono::steady_clock::duration wait,
          const std::function<std::optional<OJson>(const OJson&)>& answer) {
  Asked asked;
  const auto start = std::chrono::steady_clock::now();
  util::TaskHandle<std::vector<core::EvictionAllowedModel>> running = util::spawn(
      kit.rt().executor(),
      request_eviction_advice(kit.context(), "/srv/cache", 5.5, std::move(candidates), wait),
      "advice");
  while (!running.is_finished()) {
    // The short timeout lets the loop look at the task again. Without it, a request that ended
    // with no further message would leave this thread waiting for good.
    auto received = kit.rt().block_on(util::with_timeout(20ms, kit.outbound().recv()));
    if (!received || !*received) continue;
    const core::WsMessage& message = **received;
    EXPECT_EQ(message.type, "worker:eviction_advice_request");
    asked.requests.push_back(message.payload);
    if (std::optional<OJson> answered = answer(message.payload)) {
      // Delivery succeeds when a request with this id is still waiting, so `answer` has to copy
      // the requestId from what it was given.
      EXPECT_TRUE(
          kit.host().requests().deliver(core::kEvictionAdvice, json::from_ordered(*answered)));
    }
  }
  auto joined = kit.rt().block_on(running.join());
  asked.took = std::chrono::steady_clock::now() - start;
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used in
  // a function that returns one. The check below then keeps a failed join from being read.
  EXPECT_TRUE(joined.has_value());
  if (joined) asked.allowed = std::move(*joined);
  return asked;
}

TEST(EvictionAdvice, AnswerIsKeptInTheControllersOrder) {
  testing::ModuleKit kit;
  const std::vector<EvictionCandidate> candidates = {
      {.hf_repo = "org/a", .revision = "r1", .size_gb = 1, .last_used_at = 1, .owned = true},
      {.hf_repo = "org/b",
       .revision = std::nullopt,
       .size_gb = 2,
       .last_used_at = 2,
       .owned = false}};
  // The answer swaps the order of the two candidates and adds a model that was not offered. Both
  // must come through as sent: the request neither sorts nor filters, so a caller has to match the
  // names against its own entries.
  const Asked asked = ask(kit, candidates, 10s, [](const OJson& request) {
    return OJson{{"requestId", request["requestId"]},
                 {"allowed", OJson::parse(R"([{"hfRepo":"org/b"},
                                              {"hfRepo":"org/a","revision":"r1"},
                                              {"hfRepo":"org/unknown"}])")}};
  });
  EXPECT_EQ(asked.allowed,
            (std::vector<core::EvictionAllowedModel>{
                {"org/b", std::nullopt}, {"org/a", "r1"}, {"org/unknown", std::nullopt}}));
  ASSERT_EQ(asked.requests.size(), 1u);
  const OJson& request = asked.requests[0];
  EXPECT_TRUE(request["requestId"].get<std::string>().starts_with("n1-")) << request.dump();
  EXPECT_EQ(request["diskId"], "/srv/cache");
  EXPECT_EQ(request["neededGb"], 5.5);
  EXPECT_EQ(request["candidates"], eviction_advice_payload("x", "y", 0, candidates)["candidates"]);
  // Far below the 10 s allowed, which shows that the answer ended the wait and not the deadline.
  EXPECT_LT(asked.took, 5s);
  EXPECT_EQ(kit.host().requests().pending(), 0u);
}

TEST(EvictionAdvice, SilenceIsAnEmptyAnswerAndALateOneIsRefused) {
  testing::ModuleKit kit;
  // The clock in `ask` starts before the task is spawned, so the time measured cannot fall short
  // of the 300 ms wait.
  const Asked asked = ask(kit, {}, 300ms, [](const OJson&) { return std::nullopt; });
  EXPECT_TRUE(asked.allowed.empty());
  EXPECT_GE(asked.took, 300ms);
  // Running out of time must also remove the waiting entry; otherwise the late answer below would
  // still find a taker.
  EXPECT_EQ(kit.host().requests().pending(), 0u);
  ASSERT_EQ(asked.requests.size(), 1u);
  EXPECT_EQ(asked.requests[0]["candidates"], OJson::array());

  const OJson late{{"requestId", asked.requests[0]["requestId"]},
                   {"allowed", OJson::parse(R"([{"hfRepo":"org/a"}])")}};
  EXPECT_FALSE(kit.host().requests().deliver(core::kEvictionAdvice, json::from_ordered(late)));
}

}  // namespace
}  // namespace velmora::cache

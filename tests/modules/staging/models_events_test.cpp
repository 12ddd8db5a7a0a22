/*
 * Checks the worker:models_event messages that emit_models_event sends when the model inventory
 * differs from the one stored before. The fixture lays out hub repositories under a temporary
 * cache root, runs the emitter to its end and hands back the single payload sent, or nothing. Many
 * tests call it once to set a baseline, change the disk, then call it again and read the
 * difference. The baseline lives in the host's ModelInventorySlot, which two tests fill by hand.
 * The last tests cover inventory_entry_key, the text that identifies an inventory entry.
 */
#include "modules/staging/models_events.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "module/outbound.hpp"
#include "modules/cache/inventory.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/roots.hpp"
#include "support/hub_repos.hpp"
#include "support/module_kit.hpp"
#include "support/test_support.hpp"
#include "util/log.hpp"
#include "util/task.hpp"

namespace velmora::staging {
namespace {

namespace fs = std::filesystem;
using json::OJson;
using testing::RepoFiles;

// The parentheses matter: with braces the compiler would pick the initializer list and build a
// string of two characters instead of forty.
const std::string kOldRev(40, 'a');
const std::string kNewRev(40, 'b');

// Keeps the order in which the object holds its keys, so the comparisons check the order of the
// fields as well as their presence.
std::vector<std::string> models_events_keys_of(const OJson& object) {
  std::vector<std::string> out;
  for (const auto& item : object.items()) out.push_back(item.key());
  return out;
}

class ModelsEvents : public ::testing::Test {
 protected:
  ModelsEvents() {
    // The environment has to be provided before the first emit, so that the inventory is built
    // from root_ and not from a default cache path.
    cache::CacheEnvironment env;
    env.cache_host_path = root_.string();
    kit_.host().provide(std::make_shared<cache::CacheEnvironment>(env));
  }

  fs::path hub() const { return cache::hub_subdir(root_); }
  fs::path repo_dir(const std::string& id) const { return hub() / cache::hub_repo_dir_name(id); }
  // The default revision is kOldRev, which is the value the tests expect in removed records when
  // they pass no revision.
  fs::path add_repo(const std::string& id, const RepoFiles& files = {{"config.json", "{}"}},
                    const std::string& revision = kOldRev) {
    return testing::write_hub_repo(hub(), id, files, revision);
  }

  // The payload of the one models event the call sent, or none when it sent nothing.
  std::optional<OJson> emit(const std::string& reason) {
    // Blocks until the emitter has finished, so the messages read next include whatever this call
    // sent.
    kit_.rt().block_on(emit_models_event(kit_.context(), reason));
    return only_event();
  }

  // Tests call this more than once, so it relies on kit_.sent() handing over each message only
  // once. A second event fails the test, though the loop still runs on and returns the last one.
  std::optional<OJson> only_event() {
    std::optional<OJson> event;
    for (core::WsMessage& message : kit_.sent()) {
      EXPECT_EQ(message.type, "worker:models_event");
      EXPECT_FALSE(event.has_value()) << "a second event: " << message.payload.dump();
      event = std::move(message.payload);
    }
    return event;
  }

  std::vector<OJson> inventory_entries() {
    return cache::read_model_inventory(kit_.host()).entries;
  }

  // kit_ must be declared before root_: members are initialised in declaration order, and root_ is
  // derived from kit_.dir().
  testing::ModuleKit kit_;
  fs::path root_ = kit_.dir() / "cache";
};

TEST_F(ModelsEvents, NewRepositoryGoesOutAsItsFullInventoryEntry) {
  add_repo("org/chat", {{"chat-Q4_K_M.gguf", "weights"}, {"config.json", "{}"}});

  const std::optional<OJson> event = emit("staged");
  ASSERT_TRUE(event);
  // When nothing was removed, the "removed" key is left out altogether instead of being sent as an
  // empty list.
  EXPECT_EQ(models_events_keys_of(*event),
            (std::vector<std::string>{"nodeId", "added", "reason", "truncated"}));
  EXPECT_EQ((*event)["nodeId"], "n1");
  EXPECT_EQ((*event)["reason"], "staged");
  EXPECT_EQ((*event)["truncated"], false);
  const std::vector<OJson> entries = inventory_entries();
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_EQ((*event)["added"].size(), 1u);
  // An added record is the whole inventory entry, unlike a removed one, which carries only
  // identifying fields.
  EXPECT_EQ((*event)["added"][0], entries[0]);
  EXPECT_EQ((*event)["added"][0]["quants"].size(), 1u);
  EXPECT_TRUE((*event)["added"][0].contains("quantSelections"));

  EXPECT_FALSE(emit("staged")) << "nothing changed since the previous call";
}

TEST_F(ModelsEvents, OutsideDeletionIsReportedAsRemoved) {
  add_repo("org/kept");
  add_repo("org/gone");
  // This call stores both repositories as the baseline. Without it the deletion below would have
  // nothing to be compared with.
  ASSERT_TRUE(emit("external"));

  fs::remove_all(repo_dir("org/gone"));
  const std::optional<OJson> event = emit("external");
  ASSERT_TRUE(event);
  EXPECT_EQ(models_events_keys_of(*event),
            (std::vector<std::string>{"nodeId", "removed", "reason", "truncated"}));
  // The caller said "external", but an external change that adds nothing is sent as "removed".
  EXPECT_EQ((*event)["reason"], "removed");
  // The doubled braces are fmt escapes for literal ones; only the lone pair is replaced by the
  // revision.
  EXPECT_EQ((*event)["removed"],
            OJson::parse(fmt::format(
                R"([{{"hfRepo":"org/gone","revision":"{}","disk":"primary"}}])", kOldRev)));
}

TEST_F(ModelsEvents, NewRevisionIsAddedAndTheOldOneRemoved) {
  add_repo("org/model");
  ASSERT_TRUE(emit("external"));

  // The revision is part of an entry's key, so swapping the snapshot shows up as one addition and
  // one removal, not as a changed entry.
  fs::remove_all(repo_dir("org/model") / "snapshots" / kOldRev);
  add_repo("org/model", {{"config.json", "{}"}}, kNewRev);
  const std::optional<OJson> event = emit("external");
  ASSERT_TRUE(event);
  EXPECT_EQ(models_events_keys_of(*event),
            (std::vector<std::string>{"nodeId", "added", "removed", "reason", "truncated"}));
  // Something was added, so "external" is kept even though the same event also reports a removal.
  EXPECT_EQ((*event)["reason"], "external");
  ASSERT_EQ((*event)["added"].size(), 1u);
  EXPECT_EQ((*event)["added"][0]["revision"], kNewRev);
  ASSERT_EQ((*event)["removed"].size(), 1u);
  EXPECT_EQ((*event)["removed"][0]["revision"], kOldRev);
}

TEST_F(ModelsEvents, ReasonPassesThroughExceptExternalWithNothingAdded) {
  struct Case {
    std::string given;
    bool adds;
    bool removes;
    std::string sent;
  };
  const Case cases[] = {
      {"external", false, true, "removed"}, {"external", true, false, "external"},
      {"evicted", false, true, "evicted"},  {"removed", false, true, "removed"},
      {"import", true, false, "import"},
  };
  // The rows share one fixture and its baseline, so each gets its own repository ids. What earlier
  // rows left behind is already in the baseline and causes no event.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    const std::string id = fmt::format("org/m{}", n++);
    if (c.removes) {
      add_repo(id + "-old");
      // Puts the old repository into the baseline so that its deletion can be noticed. The event
      // itself is read and thrown away here, and does not mix with the one checked below.
      emit("setup");
      fs::remove_all(repo_dir(id + "-old"));
    }
    if (c.adds) add_repo(id + "-new");
    const std::optional<OJson> event = emit(c.given);
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["reason"], c.sent);
  }
}

TEST_F(ModelsEvents, SizeChangeAloneSendsNothing) {
  add_repo("org/model", {{"weights.bin", "small"}});
  ASSERT_TRUE(emit("external"));
  const std::uint64_t size_before = inventory_entries()[0]["sizeBytes"].get<std::uint64_t>();

  // The file grows from 5 to 4096 bytes, which changes the size fields but no field that takes
  // part in the key.
  testing::write_text(repo_dir("org/model") / "snapshots" / kOldRev / "weights.bin",
                      std::string(4096, 'x'));
  EXPECT_FALSE(emit("external"));
  EXPECT_GT(inventory_entries()[0]["sizeBytes"].get<std::uint64_t>(), size_before)
      << "the inventory itself moved forward";
}

TEST_F(ModelsEvents, TruncationChangeAloneSendsOnlyTheFlag) {
  // Fills the inventory to exactly its limit, which must not yet count as truncated. The zero
  // padding makes the names sort in numeric order.
  for (std::size_t i = 0; i < cache::kMaxInventoryEntries; ++i) {
    add_repo(fmt::format("org/m{:03}", i));
  }
  const std::optional<OJson> full = emit("external");
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)["added"].size(), cache::kMaxInventoryEntries);
  EXPECT_EQ((*full)["truncated"], false);

  // Sorts after every other repository, so it is the one the inventory leaves out.
  add_repo("zz/last");
  const std::optional<OJson> truncated = emit("external");
  ASSERT_TRUE(truncated);
  // The extra repository is left out of the inventory, so there is neither an addition nor a
  // removal to list, only the changed flag.
  EXPECT_EQ(models_events_keys_of(*truncated),
            (std::vector<std::string>{"nodeId", "reason", "truncated"}));
  EXPECT_EQ((*truncated)["truncated"], true);
  // The rule for "external" looks only at whether something was added, so it gives "removed" here
  // with no removed list at all.
  EXPECT_EQ((*truncated)["reason"], "removed");
  // The flag is stored with the baseline, so an unchanged truncated inventory stays silent.
  EXPECT_FALSE(emit("external"));

  fs::remove_all(repo_dir("zz/last"));
  const std::optional<OJson> whole = emit("evicted");
  ASSERT_TRUE(whole);
  EXPECT_EQ(models_events_keys_of(*whole),
            (std::vector<std::string>{"nodeId", "reason", "truncated"}));
  EXPECT_EQ((*whole)["truncated"], false);
}

TEST_F(ModelsEvents, RemovedRecordLeavesOutRevisionAndDiskThatAreNotText) {
  // The baseline is written by hand because the test needs entries with odd fields. The cache
  // folder holds no repository, so the next build finds both entries gone.
  cache::ModelInventory previous;
  previous.entries.push_back(
      OJson::parse(R"({"hfRepo":"org/odd","revision":null,"sizeGb":0,"sizeBytes":0})"));
  previous.entries.push_back(OJson::parse(R"({"revision":"r","disk":"primary"})"));
  kit_.host().service_or_default<cache::ModelInventorySlot>()->store(previous);

  const std::optional<OJson> event = emit("evicted");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["removed"], OJson::parse(R"([{"hfRepo":"org/odd"}])"))
      << "an entry without hfRepo has no key and is never reported";
}

TEST_F(ModelsEvents, ComparesAgainstTheBuildThatHeldTheLockBefore) {
  add_repo("org/model");
  auto slot = kit_.host().service_or_default<cache::ModelInventorySlot>();
  // The test plays the part of another builder by holding the lock that the emitter needs.
  std::optional<util::AsyncMutex::Guard> held = slot->build_lock().try_lock();
  ASSERT_TRUE(held);

  // The emitter has to run as a separate task: blocking on it here, with the lock held by this
  // thread, would never return.
  auto emitting = util::spawn(kit_.rt().executor(), emit_models_event(kit_.context(), "staged"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(emitting.is_finished()) << "the build must wait for the lock";

  // Another builder finishes while holding the lock: its inventory is the one to compare with.
  cache::ModelInventory other;
  other.entries.push_back(OJson::parse(
      R"({"hfRepo":"org/elsewhere","revision":"r","sizeGb":0,"sizeBytes":0,"disk":"extra"})"));
  // The store must come before the unlock, otherwise the emitter could take the lock and still
  // compare with the earlier slot. An emitter that read its baseline before waiting would miss the
  // removal of org/elsewhere.
  slot->store(other);
  held->unlock();
  kit_.rt().block_on(emitting.join());

  const std::optional<OJson> event = only_event();
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["removed"],
            OJson::parse(R"([{"hfRepo":"org/elsewhere","revision":"r","disk":"extra"}])"));
  // org/model is on disk but not in the stored inventory, so it counts as added.
  ASSERT_EQ((*event)["added"].size(), 1u);
  EXPECT_EQ((*event)["added"][0]["hfRepo"], "org/model");
}

TEST_F(ModelsEvents, FullChannelDropsTheEventForGood) {
  // The channel has room for one message and the filler takes it, so the event below finds it
  // full.
  auto [tx, rx] = core::make_outbound_channel(1);
  core::send_worker_event(tx, core::worker_message("worker:filler", OJson::object()));
  // Works on a copy of the context, so that only the outbound channel is swapped and the kit's own
  // context stays as it was.
  auto context = std::make_shared<core::ModuleContext>(*kit_.context());
  context->outbound = tx;
  add_repo("org/model");

  {
    log::CaptureLogs logs;
    kit_.rt().block_on(emit_models_event(context, "staged"));
    const std::optional<log::Event> warning =
        logs.find("outbound WS channel full — dropping event");
    ASSERT_TRUE(warning);
  }
  // Taking the filler out makes room again. The next call could therefore send, and its silence
  // shows that the baseline moved on although the event was dropped.
  ASSERT_TRUE(rx.try_recv());
  kit_.rt().block_on(emit_models_event(context, "staged"));
  EXPECT_FALSE(rx.try_recv()) << "a dropped event is not repeated by the next call";
}

// The key is hfRepo, revision, disk, the quants joined by commas, and the private metadata, with a
// NUL between fields. A revision that is missing or not text becomes empty, and such a disk
// becomes "primary"; without a text hfRepo there is no key.
TEST(InventoryEntryKey, JoinsTheIdentifyingFieldsWithNul) {
  struct Case {
    std::string name;
    std::string entry;
    std::optional<std::string> key;
  };
  using namespace std::string_literals;
  // The s suffix keeps the whole literal, while a conversion from a plain C string would stop at
  // the first NUL. When adding rows, note that a digit from 0 to 7 straight after \0 would be read
  // as part of the escape.
  const Case cases[] = {
      {"all fields",
       R"({"hfRepo":"o/m","revision":"r1","sizeGb":1.5,"sizeBytes":9,"disk":"extra",
           "quants":["Q4_K_M","Q8_0"]})",
       "o/m\0r1\0extra\0Q4_K_M,Q8_0\0"s},
      {"missing revision and disk", R"({"hfRepo":"o/m"})", "o/m\0\0primary\0\0"s},
      {"revision and disk not text", R"({"hfRepo":"o/m","revision":null,"disk":7})",
       "o/m\0\0primary\0\0"s},
      {"empty quants", R"({"hfRepo":"o/m","revision":"r","disk":"primary","quants":[]})",
       "o/m\0r\0primary\0\0"s},
      {"private metadata as compact JSON",
       R"({"hfRepo":"vlmr/x","revision":"h","disk":"shared",
           "privateMetadata":{ "version" : 1, "handle" : "vlmr/x" }})",
       "vlmr/x\0h\0shared\0\0{\"version\":1,\"handle\":\"vlmr/x\"}"s},
      {"no hfRepo", R"({"revision":"r","disk":"primary"})", std::nullopt},
      {"hfRepo not text", R"({"hfRepo":42})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inventory_entry_key(OJson::parse(c.entry)), c.key);
  }
}

// A download that is still growing therefore keeps its key from one inventory to the next.
TEST(InventoryEntryKey, SizesDoNotTakePart) {
  const OJson small = OJson::parse(R"({"hfRepo":"o/m","sizeGb":0.01,"sizeBytes":10})");
  const OJson large = OJson::parse(R"({"hfRepo":"o/m","sizeGb":2.5,"sizeBytes":2684354560})");
  EXPECT_EQ(inventory_entry_key(small), inventory_entry_key(large));
}

}  // namespace
}  // namespace velmora::staging

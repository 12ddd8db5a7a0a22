/*
 * Drives the progress code from outside and reads back what it puts on an outbound channel as
 * worker:activity events. A test changes an origin transfer context or a tracker, then either
 * takes the record an update returns or drains the channel with records(). Much of what is checked
 * hangs on one gate: an unforced update yields a record once a second has passed since the last
 * one, a forced one at once. Tests of the gate and the rate pass their own times, counted from
 * t0_; calls without a time use the real clock. Whoever reads a status directly while others could
 * change it takes its mutex first.
 */
#include "modules/staging/peer/progress.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "module/outbound.hpp"
#include "modules/bandwidth/bandwidth.hpp"
#include "modules/staging/operation.hpp"
#include "modules/traffic/traffic.hpp"
#include "util/log.hpp"

namespace velmora::staging {
namespace {

using namespace std::chrono_literals;

// Which text is logged depends on the path the event took: updates through a context or a tracker
// log the one naming the event, a direct send_worker_activity the general one.
constexpr std::string_view kNamedDrop = "outbound WS channel full — dropping worker:activity event";
constexpr std::string_view kGenericDrop = "outbound WS channel full — dropping event";

// An outbound channel the tests read, and an origin transfer context on it whose status was made
// long enough ago that the first unforced update is due.
class Progress : public ::testing::Test {
 protected:
  // Each call makes a status of its own but sends into the same channel, so records() mixes the
  // records of all contexts a test has made. Without a fixed_detail the record's detail is worked
  // out from file counts.
  std::shared_ptr<OriginTransferContext> origin(std::uint64_t total_bytes,
                                                std::uint64_t total_files,
                                                std::optional<std::string> fixed_detail = {}) {
    auto context = std::make_shared<OriginTransferContext>();
    context->node_id = "n1";
    context->name = "org/model";
    context->fixed_detail = std::move(fixed_detail);
    context->operation_id = "op1";
    context->outbound = tx_;
    context->total_bytes = total_bytes;
    context->total_files = total_files;
    context->status = std::make_shared<LockedTransferStatus>(t0_);
    return context;
  }

  // Returns a copy, so the lock is released before the caller looks at the fields. A path that was
  // never booked makes at() throw instead of quietly adding an empty entry, which operator[] would
  // do.
  OriginFileProgress file(const OriginTransferContext& context, const std::string& path) {
    std::lock_guard lock(context.status->mu);
    return context.status->status.files.at(path);
  }

  // The activity records sent so far, in order.
  std::vector<json::OJson> records() {
    std::vector<json::OJson> out;
    // Reading empties the channel, so a second call returns what was sent since the first. Tests
    // also call records() for that effect alone, to discard earlier records. Only the activity is
    // kept; a test that needs nodeId or operationId reads rx_ itself.
    while (auto message = rx_.try_recv()) {
      EXPECT_EQ(message->type, "worker:activity");
      out.push_back(message->payload["activity"]);
    }
    return out;
  }

  // Ten seconds back, so that a first call on the real clock is already due, while calls with
  // explicit times can count from a fixed point.
  const ProgressClock::time_point t0_ = ProgressClock::now() - 10s;
  // Must stay above tx_ and rx_: they are references into this pair, and members are initialised
  // in the order they are declared.
  std::pair<core::OutboundSender, core::OutboundReceiver> channel_ = core::make_outbound_channel();
  core::OutboundSender& tx_ = channel_.first;
  core::OutboundReceiver& rx_ = channel_.second;
};

TEST_F(Progress, ActivityEventKeepsItsKeyOrderAndLeavesAbsentValuesOut) {
  ActivityRecord full{
      .kind = "model",
      .name = "org/model",
      .detail = "1/2 files transferred",
      .root_sha256 = "ab",
      .sources = std::vector<ActivitySourceSummary>{{"shared", 1, 10}},
      .total_bytes = 20,
      .transferred_bytes = 10,
      .bytes_per_second = 5,
      .files = std::vector<ActivityFileEntry>{{"a", 10, 10, "shared", "done"},
                                              {"b", 10, 0, std::nullopt, "pending"}},
      .updated_at = 1700000000000,
  };
  const core::WsMessage event = serialize_activity_event({"n1", "op1", full});
  EXPECT_EQ(event.type, "worker:activity");
  EXPECT_FALSE(event.request_id);
  EXPECT_GT(event.timestamp, 0u);
  // The whole text is compared, because parsed values would hide a change in key order. File "b"
  // has no source, so its entry has no "source" key at all, not a null one.
  EXPECT_EQ(json::dump_compact(event.payload),
            R"({"nodeId":"n1","operationId":"op1","activity":{"kind":"model","name":"org/model",)"
            R"("detail":"1/2 files transferred","rootSha256":"ab","sources":[{"source":"shared",)"
            R"("files":1,"bytes":10}],"totalBytes":20,"transferredBytes":10,"bytesPerSecond":5,)"
            R"("files":[{"path":"a","sizeBytes":10,"receivedBytes":10,"source":"shared",)"
            R"("state":"done"},{"path":"b","sizeBytes":10,"receivedBytes":0,"state":"pending"}],)"
            R"("updatedAt":1700000000000}})");

  // Only the fields set here may appear. The missing operation id is left out in the same way, one
  // level above the activity.
  ActivityRecord bare{.kind = "image", .name = "busybox", .updated_at = 7};
  EXPECT_EQ(json::dump_compact(serialize_activity_event({"n1", std::nullopt, bare}).payload),
            R"({"nodeId":"n1","activity":{"kind":"image","name":"busybox","updatedAt":7}})");
}

TEST_F(Progress, ImportActivityEndsWithANullActivity) {
  core::ModuleContext context;
  context.node_id = "n1";
  context.outbound = tx_;
  // A null activity is written out, unlike the absent values of a record: the key must be there
  // with null, since leaving it out would give the receiver a different message.
  report_import_activity(context, "imp-1");
  auto message = rx_.try_recv();
  ASSERT_TRUE(message);
  EXPECT_EQ(json::dump_compact(message->payload),
            R"({"nodeId":"n1","operationId":"imp-1","activity":null})");
}

TEST_F(Progress, RecordsAreDueOncePerSecondUnlessForced) {
  auto context = origin(100, 1);
  OriginTransferStatus& status = context->status->status;
  // Exactly one second after the status was made counts as due; the next call, 300 ms later, does
  // not.
  EXPECT_TRUE(update_origin_transfer_status(*context, status, false, t0_ + 1s));
  EXPECT_FALSE(update_origin_transfer_status(*context, status, false, t0_ + 1300ms));
  // A forced record also moves the mark the next wait is counted from. At 2200 ms only 900 ms have
  // passed since it, so nothing is due, although 1200 ms have passed since the unforced record; at
  // 2300 ms the second is full.
  EXPECT_TRUE(update_origin_transfer_status(*context, status, true, t0_ + 1300ms));
  EXPECT_FALSE(update_origin_transfer_status(*context, status, false, t0_ + 2200ms));
  EXPECT_TRUE(update_origin_transfer_status(*context, status, false, t0_ + 2300ms));
}

TEST_F(Progress, RateComesFromTheWindowAndAShortWindowKeepsRunning) {
  auto context = origin(1 << 20, 1);
  OriginTransferStatus& status = context->status->status;
  status.window_bytes = 3000;
  // 3000 bytes over the 2 s since t0_ give 1500 bytes per second. Having yielded a rate, the
  // window starts again at this moment with no bytes.
  auto first = update_origin_transfer_status(*context, status, false, t0_ + 2s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes_per_second, 1500u);
  EXPECT_EQ(status.window_start, t0_ + 2s);
  EXPECT_EQ(status.window_bytes, 0u);

  status.window_bytes = 400;
  // Forced 200 ms into the new window, too short for a rate, so the record carries none. The
  // window keeps its start and its 400 bytes, while last_emit does move: the two clocks are
  // separate.
  auto forced = update_origin_transfer_status(*context, status, true, t0_ + 2200ms);
  ASSERT_TRUE(forced);
  EXPECT_FALSE(forced->bytes_per_second);
  EXPECT_FALSE(activity_record_json(*forced).contains("bytesPerSecond"));
  EXPECT_EQ(status.window_start, t0_ + 2s);
  EXPECT_EQ(status.window_bytes, 400u);
  EXPECT_EQ(status.last_emit, t0_ + 2200ms);

  // The bytes of the short window count into the next rate.
  status.window_bytes += 100;
  // Due because exactly 1 s has passed since last_emit at 2200 ms. The rate is still taken from
  // the window start at 2000 ms, and 500 / 1.2 = 416.67 is cut down to 416.
  auto next = update_origin_transfer_status(*context, status, false, t0_ + 3200ms);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->bytes_per_second, 416u);  // 500 bytes over 1.2 s
}

TEST_F(Progress, DetailCountsDoneAndVerifyingFiles) {
  auto context = origin(1200, 12);
  // Five of the twelve files are ever mentioned; the 12 in the detail comes from total_files, not
  // from the number of entries. All five calls follow each other at once and still give five
  // records, so neither kind of call waits for the second.
  for (const char* path : {"a", "b", "c"}) record_origin_file_progress(*context, path, "shared");
  for (const char* path : {"d", "e"}) set_origin_file_state(*context, path, true);
  auto all = records();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all.back()["detail"], "3/12 files transferred · verifying 2");

  auto plain = origin(1200, 12);
  // With nothing verifying the second half of the detail disappears. Forcing at t0_ itself also
  // covers an update with no time elapsed.
  auto record = update_origin_transfer_status(*plain, plain->status->status, true, t0_);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->detail, "0/12 files transferred");
}

TEST_F(Progress, FileListShowsProgressThenRecentCompletionsThenPendingUpToForty) {
  auto many = origin(50 * 100, 60);
  {
    OriginTransferStatus& status = many->status->status;
    // Inserted from p49 down to p00, so the ascending order expected below cannot come from the
    // order of insertion.
    for (int i = 49; i >= 0; --i) status.files[fmt::format("p{:02}", i)].received = 1;
    // This completed file and the pending one come after the 50 files in progress, so the limit of
    // 40 cuts off both, along with p40 to p49.
    status.files["done"].completed_source = "shared";
    status.files["pending"].size = 5;
  }
  auto capped = update_origin_transfer_status(*many, many->status->status, true, t0_);
  ASSERT_TRUE(capped && capped->files);
  ASSERT_EQ(capped->files->size(), 40u);
  for (std::size_t i = 0; i < 40; ++i) {
    EXPECT_EQ((*capped->files)[i].path, fmt::format("p{:02}", i));
    EXPECT_EQ((*capped->files)[i].state, "transferring");
  }

  auto few = origin(1000, 6);
  // The files are touched in an order that differs from the expected one in every group. Verifying
  // and transferring files share the first group, sorted by path, so "a-checking" precedes
  // "z-busy".
  report_transfer_progress(*few, "z-busy", "LAN peer", TransferProgressKind::kReceived, 10);
  mark_origin_file_verifying(*few, "a-checking");
  // Bytes that arrive after the verifying mark do not turn the file back to transferring, but they
  // do give it the source shown in the list.
  report_transfer_progress(*few, "a-checking", "upstream", TransferProgressKind::kReceived, 5);
  record_origin_file_progress(*few, "first-done", "shared");
  record_origin_file_progress(*few, "second-done", "LAN peer");
  // Resetting a path not seen before creates an entry with no bytes, which lists as pending. The
  // source passed with a reset is not taken over, hence the "-" expected for both waiting files.
  report_transfer_progress(*few, "b-waiting", "shared", TransferProgressKind::kReset, 0);
  report_transfer_progress(*few, "a-waiting", "shared", TransferProgressKind::kReset, 0);
  auto record = update_origin_transfer_status(*few, few->status->status, true);
  ASSERT_TRUE(record && record->files);
  std::vector<std::string> order;
  for (const ActivityFileEntry& entry : *record->files) {
    order.push_back(entry.path + ":" + entry.state + ":" + entry.source.value_or("-"));
  }
  // Completions run from newest to oldest, so "second-done" stands before "first-done"; pending
  // files are sorted by path again, against the order of their resets.
  EXPECT_EQ(order, (std::vector<std::string>{"a-checking:verifying:upstream",
                                             "z-busy:transferring:LAN peer",
                                             "second-done:done:LAN peer", "first-done:done:shared",
                                             "a-waiting:pending:-", "b-waiting:pending:-"}));
}

TEST_F(Progress, SourceChangeShowsTheCurrentSourceAndKeepsBothInTheSummary) {
  auto context = origin(1000, 2);
  set_origin_file_source(*context, "w.bin", "LAN peer");
  report_transfer_progress(*context, "w.bin", "LAN peer", TransferProgressKind::kReceived, 300);
  // Naming a new source affects the bytes that follow. The 300 already booked stay with "LAN
  // peer", so the summary adds up to the 500 transferred.
  set_origin_file_source(*context, "w.bin", "upstream");
  report_transfer_progress(*context, "w.bin", "upstream", TransferProgressKind::kReceived, 200);
  // A source that has been named but has delivered nothing for this file adds nothing to the
  // summary. The file stays pending and so lists after "w.bin", which is why files[0] below is
  // "w.bin".
  set_origin_file_source(*context, "x.bin", "upstream");

  auto record = update_origin_transfer_status(*context, context->status->status, true);
  ASSERT_TRUE(record);
  EXPECT_EQ(json::dump_compact(activity_record_json(*record)["sources"]),
            R"([{"source":"LAN peer","files":0,"bytes":300},)"
            R"({"source":"upstream","files":0,"bytes":200}])");
  EXPECT_EQ((*record->files)[0].source, "upstream");
  EXPECT_EQ(record->transferred_bytes, 500u);

  // The "files" count of a source goes up on completion and for the completing source alone; "LAN
  // peer" keeps its bytes with a count of 0.
  record_origin_file_progress(*context, "w.bin", "upstream");
  record = update_origin_transfer_status(*context, context->status->status, true);
  EXPECT_EQ(json::dump_compact(activity_record_json(*record)["sources"]),
            R"([{"source":"LAN peer","files":0,"bytes":300},)"
            R"({"source":"upstream","files":1,"bytes":200}])");
}

// A record is built from totals kept up to date by each change; after every kind of change they
// must give the record a count over all files gives, whatever changes came before.
TEST_F(Progress, RunningTotalsGiveTheRecordOfARecountAfterEveryKindOfChange) {
  using Kind = TransferProgressKind;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The entries below plan 43 files of 1000 bytes, fewer than the 45 files and 50'000 bytes
  // announced, which leaves room for paths that turn up unplanned.
  auto context = origin(50'000, 45);
  {
    // Planned as staging plans them, before any change: more pending files than a list holds.
    OriginTransferStatus& status = context->status->status;
    for (int i = 0; i < 42; ++i) status.files[fmt::format("p{:02}", i)].size = 1000;
    // The bytes per source and the received count are set to agree, as they would after a real
    // resume.
    status.files["resumed.bin"] =
        OriginFileProgress{.bytes_by_source = {{"resumed", 400}}, .received = 400, .size = 1000};
  }
  struct Change {
    std::string what;
    std::function<void(const OriginTransferContext&)> apply;
  };
  // The returned function copies path, source, kind and amount. References would dangle, because
  // the parameters are gone by the time the loop runs the change.
  auto bytes = [](std::string path, std::string source, Kind kind, std::uint64_t amount) {
    return [=](const OriginTransferContext& c) {
      report_transfer_progress(c, path, source, kind, amount);
    };
  };
  // The order matters, as each change acts on what the earlier ones left: "p05" gathers 600 and
  // 300 bytes from two sources, completes, loses 650 and is then reset. "zz-extra" already holds
  // 70 bytes when the 64-bit maximum is added, where a plain sum would wrap round to 69;
  // "zz-other" then puts a second such count into the totals over all files.
  const std::vector<Change> changes = {
      {"a source named", [](auto& c) { set_origin_file_source(c, "p05", "LAN peer"); }},
      {"bytes received", bytes("p05", "LAN peer", Kind::kReceived, 600)},
      {"a resume point", bytes("p07", "upstream", Kind::kResumePoint, 300)},
      {"bytes of a file never planned", bytes("zz-extra", "upstream", Kind::kReceived, 70)},
      {"another source named", [](auto& c) { set_origin_file_source(c, "p05", "upstream"); }},
      {"bytes from it", bytes("p05", "upstream", Kind::kReceived, 300)},
      {"verifying", [](auto& c) { mark_origin_file_verifying(c, "p05"); }},
      {"verifying, forced", [](auto& c) { set_origin_file_state(c, "p07", true); }},
      {"a completion", [](auto& c) { record_origin_file_progress(c, "p05", "upstream"); }},
      {"a completion without bytes",
       [](auto& c) { record_origin_file_progress(c, "p00", "shared"); }},
      {"a completion of resumed bytes",
       [](auto& c) { record_origin_file_progress(c, "resumed.bin", "shared"); }},
      {"bytes taken back from a completed file", bytes("p05", "", Kind::kTakenBack, 650)},
      {"all bytes taken back", bytes("p07", "", Kind::kTakenBack, 10'000)},
      {"a reset", bytes("p05", "", Kind::kReset, 0)},
      {"a completion again", [](auto& c) { record_origin_file_progress(c, "p00", "LAN peer"); }},
      {"a count at the 64-bit limit", bytes("zz-extra", "shared", Kind::kReceived, kMax)},
      {"a second one", bytes("zz-other", "shared", Kind::kReceived, kMax)},
      {"taken back below the limit", bytes("zz-extra", "", Kind::kTakenBack, kMax)},
  };

  // Blanks the two fields that may differ for reasons other than the totals: the recount has a
  // rate window of its own, and updated_at depends on when the record was built.
  auto comparable = [](std::optional<ActivityRecord> record) {
    EXPECT_TRUE(record);
    // EXPECT_TRUE reports a missing record but carries on, and ASSERT_TRUE cannot be used in a
    // function that returns a value, so this return keeps the lines below from touching an empty
    // optional.
    if (!record) return std::string();
    record->bytes_per_second.reset();
    record->updated_at = 0;
    return json::dump_compact(activity_record_json(*record));
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    change.apply(*context);
    std::lock_guard lock(context->status->mu);
    OriginTransferStatus& status = context->status->status;
    // One time for both updates, so that nothing computed from it can differ between them.
    const auto now = ProgressClock::now();
    const std::string running =
        comparable(update_origin_transfer_status(*context, status, true, now));
    // A second status with the same files counts its totals from scratch.
    auto recount = origin(context->total_bytes, context->total_files);
    // Copying the entries whole also carries over completion_order, without which recent
    // completions could be listed differently.
    recount->status->status.files = status.files;
    EXPECT_EQ(running, comparable(update_origin_transfer_status(*recount, recount->status->status,
                                                                true, now)));
  }
  records();
}

TEST_F(Progress, ByteAccountingOfTheFourKinds) {
  auto context = origin(4000, 1);
  const std::string path = "model.safetensors";
  using Kind = TransferProgressKind;

  // A partial file longer than the whole transfer resumes at the total, all of it found on disk.
  report_transfer_progress(*context, path, "shared", Kind::kResumePoint, 5000);
  // The file has no planned size, so the 5000 are cut to the transfer's total of 4000. A resume
  // point is booked under "resumed", not under the source passed with it.
  EXPECT_EQ(file(*context, path).received, 4000u);
  EXPECT_EQ(file(*context, path).bytes_by_source,
            (std::map<std::string, std::uint64_t, std::less<>>{{"resumed", 4000}}));

  report_transfer_progress(*context, path, "LAN peer", Kind::kReceived, 500);
  report_transfer_progress(*context, path, "upstream", Kind::kReceived, 300);
  // Received bytes are not held to the total in this case: 4000 + 500 + 300 = 4800. Compare the
  // fixed-detail test below, where they are.
  EXPECT_EQ(file(*context, path).received, 4800u);
  {
    std::lock_guard lock(context->status->mu);
    // Only the 500 + 300 received bytes count towards the rate. The resumed 4000 were never
    // transferred and would inflate it.
    EXPECT_EQ(context->status->status.window_bytes, 800u);
  }

  // Taking back more than "resumed" holds: the rest comes off the others in the map's order.
  report_transfer_progress(*context, path, "", Kind::kTakenBack, 4200);
  // The 4200 use up the 4000 of "resumed" first, although "LAN peer" sorts before it. The
  // remaining 200 come off "LAN peer", 500 to 300, and "upstream" is not reached.
  EXPECT_EQ(file(*context, path).received, 600u);
  EXPECT_EQ(
      file(*context, path).bytes_by_source,
      (std::map<std::string, std::uint64_t, std::less<>>{{"LAN peer", 300}, {"upstream", 300}}));
  // Taking back more than the 600 left stops at zero instead of wrapping round, and sources that
  // reach zero leave the map.
  report_transfer_progress(*context, path, "", Kind::kTakenBack, 10000);
  EXPECT_EQ(file(*context, path).received, 0u);
  EXPECT_TRUE(file(*context, path).bytes_by_source.empty());

  set_origin_file_source(*context, path, "shared");
  report_transfer_progress(*context, path, "shared", Kind::kReceived, 10);
  set_origin_file_state(*context, path, false);
  // A reset clears the bytes and the verifying mark but keeps the current source, so a new attempt
  // at the file still shows where it comes from.
  report_transfer_progress(*context, path, "", Kind::kReset, 0);
  const OriginFileProgress reset = file(*context, path);
  EXPECT_EQ(reset.received, 0u);
  EXPECT_TRUE(reset.bytes_by_source.empty());
  EXPECT_FALSE(reset.verifying);
  EXPECT_EQ(reset.current_source, "shared");
}

TEST_F(Progress, FixedDetailCapsAndCompletesTheWholeRepository) {
  auto context = origin(1000, 1, "copying from shared origin");
  // The empty path stands for the whole repository here. Together the two reports make 1400, cut
  // to the total of 1000 both in the file and in the source's share.
  report_transfer_progress(*context, "", "shared", TransferProgressKind::kReceived, 700);
  report_transfer_progress(*context, "", "shared", TransferProgressKind::kReceived, 700);
  EXPECT_EQ(file(*context, "").received, 1000u);
  EXPECT_EQ(file(*context, "").bytes_by_source.at("shared"), 1000u);

  auto topped = origin(1000, 1, "copying from shared origin");
  report_transfer_progress(*topped, "", "shared", TransferProgressKind::kReceived, 400);
  // Discards the record caused by the 400 bytes. That record has just used up the current second,
  // so the one counted below can only be a forced one.
  records();
  // Completion fills the missing 600 bytes and books them under the completing source.
  record_origin_file_progress(*topped, "", "shared");
  const OriginFileProgress done = file(*topped, "");
  EXPECT_EQ(done.received, 1000u);
  EXPECT_EQ(done.bytes_by_source.at("shared"), 1000u);
  EXPECT_EQ(done.completed_source, "shared");
  // Completion numbers start at 1.
  EXPECT_EQ(done.completion_order, 1u);

  auto sent = records();
  ASSERT_EQ(sent.size(), 1u);  // forced, though a record went out just before
  EXPECT_EQ(sent[0]["detail"], "copying from shared origin");
  // A transfer with a fixed detail sends no file list, as its single entry has an empty path.
  EXPECT_FALSE(sent[0].contains("files"));
  EXPECT_EQ(sent[0]["transferredBytes"], 1000u);
}

TEST_F(Progress, UnforcedOperationsWaitForTheSecond) {
  auto context = origin(1000, 1);
  // The first report is due, since the status dates from ten seconds ago. The second report and
  // the verifying mark follow within the same second and send nothing, but their changes stay in
  // the status for a later record.
  report_transfer_progress(*context, "a", "shared", TransferProgressKind::kReceived, 1);
  report_transfer_progress(*context, "a", "shared", TransferProgressKind::kReceived, 1);
  mark_origin_file_verifying(*context, "a");
  EXPECT_EQ(records().size(), 1u);
  // Changing the state this way and naming a source both send at once, however recent the last
  // record is.
  set_origin_file_state(*context, "a", true);
  set_origin_file_source(*context, "a", "shared");
  EXPECT_EQ(records().size(), 2u);
}

TEST_F(Progress, AFullChannelDropsTheEventAndTheTransferGoesOn) {
  log::CaptureLogs logs;
  // Room for a single message, which the heartbeat takes. Nothing reads rx, so every later send
  // finds the channel full.
  auto [tx, rx] = core::make_outbound_channel(1);
  core::send_worker_event(tx, core::worker_message("worker:heartbeat", 0));
  auto context = origin(1000, 1);
  context->outbound = tx;
  set_origin_file_source(*context, "a", "shared");
  report_transfer_progress(*context, "a", "shared", TransferProgressKind::kReceived, 10);
  // The bytes are booked although the event about them was lost; progress state does not depend on
  // delivery.
  EXPECT_EQ(file(*context, "a").received, 10u);
  auto warning = logs.find(kNamedDrop);
  ASSERT_TRUE(warning);
  EXPECT_EQ(*warning->field("event"), "worker:activity");

  auto tracker = std::make_shared<ProgressTracker>("n1", "op1", "model", "org/model", tx);
  logs.clear();
  report_progress_phase(*tracker, "hashing private model files");
  // One warning for each dropped event, not several. The log is cleared before each step so that
  // an older warning cannot satisfy the check.
  EXPECT_EQ(logs.events().size(), 1u);
  EXPECT_TRUE(logs.contains(kNamedDrop));

  logs.clear();
  send_worker_activity(tx, WorkerActivity{"n1", "op1", std::nullopt});
  EXPECT_TRUE(logs.contains(kGenericDrop));
  // The queue still holds one message: a full channel refuses the new event rather than pushing
  // out the waiting one.
  EXPECT_EQ(rx.size(), 1u);

  // A closed channel drops without a word.
  logs.clear();
  rx.close();
  report_progress_phase(*tracker, "again");
  EXPECT_TRUE(logs.events().empty());
}

TEST_F(Progress, TrackerCountsBytesIntoAboutOneRecordASecond) {
  ProgressTracker tracker("n1", "op1", "model", "org/model", tx_, t0_);
  // Zero bytes send nothing even five seconds on, and last_emit stays at t0_, so the call does not
  // delay the first real record either.
  add_progress_bytes(tracker, "copying", 0, 100, t0_ + 5s);
  EXPECT_TRUE(records().empty());
  {
    std::lock_guard lock(tracker.mu);
    EXPECT_EQ(tracker.last_emit, t0_);
  }

  // 64 KiB chunks at 10 MiB/s for three seconds.
  constexpr std::uint64_t kChunk = 64 * 1024;
  constexpr std::uint64_t kTotal = 30 * 1024 * 1024;
  // One chunk takes 65536 / 10485760 s = 6.25 ms, so 160 chunks fill a second exactly and 480
  // chunks make 3 s and 30 MiB. Records fall due at chunks 160, 320 and 480, the last of them with
  // the full total.
  constexpr auto kStep = std::chrono::nanoseconds(kChunk * 1'000'000'000 / (10 * 1024 * 1024));
  for (int i = 1; i <= 480; ++i)
    add_progress_bytes(tracker, "copying", kChunk, kTotal, t0_ + i * kStep);
  auto sent = records();
  ASSERT_EQ(sent.size(), 3u);
  for (const json::OJson& record : sent) {
    EXPECT_EQ(record["detail"], "copying");
    EXPECT_EQ(record["totalBytes"], kTotal);
    EXPECT_NEAR(record["bytesPerSecond"].get<double>(), 10.0 * 1024 * 1024,
                0.01 * 10 * 1024 * 1024);
  }
  EXPECT_EQ(sent.back()["transferredBytes"], kTotal);

  // A file that grew while it was copied never shows more than the total.
  add_progress_bytes(tracker, "copying", kChunk, kTotal, t0_ + 10s);
  sent = records();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["transferredBytes"], kTotal);
}

TEST_F(Progress, PhasesCarryNoBytesAndARestartCountsFromZero) {
  ProgressTracker tracker("n1", "op1", "model", "org/model", tx_, t0_);
  // Exactly one second after t0_, so this gives the first of the four records.
  add_progress_bytes(tracker, "moving model repository", 500, 1000, t0_ + 1s);
  report_progress_phase(tracker, "hashing private model files");
  // The phase restarted the emit clock: bytes right after it wait.
  add_progress_bytes(tracker, "moving model repository", 100, 1000);
  // Sends its record at once, like a plain phase, but also drops the done bytes and the window.
  // Without that the last record would show 500 + 100 + 40 = 640 instead of 40.
  restart_progress_phase(tracker, "linking selected model files");
  {
    std::lock_guard lock(tracker.mu);
    EXPECT_EQ(tracker.done_bytes, 0u);
    EXPECT_EQ(tracker.window_bytes, 0u);
  }
  // The time is read after the restart, so a second added to it is always enough for a record to
  // be due.
  add_progress_bytes(tracker, "linking selected model files", 40, 1000, ProgressClock::now() + 1s);

  auto sent = records();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0]["transferredBytes"], 500u);
  EXPECT_EQ(sent[1]["detail"], "hashing private model files");
  EXPECT_EQ(sent[2]["detail"], "linking selected model files");
  for (const json::OJson& phase : {sent[1], sent[2]}) {
    EXPECT_FALSE(phase.contains("totalBytes"));
    EXPECT_FALSE(phase.contains("transferredBytes"));
    EXPECT_FALSE(phase.contains("bytesPerSecond"));
  }
  EXPECT_EQ(sent[3]["transferredBytes"], 40u);
  EXPECT_EQ(sent[3]["kind"], "model");
  EXPECT_EQ(sent[3]["name"], "org/model");
}

TEST_F(Progress, ModelTrackerTakesTheSessionIdentity) {
  core::ModuleContext context;
  context.node_id = "n7";
  context.outbound = tx_;
  auto tracker = start_model_progress(context, "op9", "org/model");
  report_progress_phase(*tracker, "analysing import source");
  // Read straight from the channel because the two ids sit beside the activity, where records()
  // would drop them. The kind is set by start_model_progress itself; the test never passes it.
  auto message = rx_.try_recv();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->payload["nodeId"], "n7");
  EXPECT_EQ(message->payload["operationId"], "op9");
  EXPECT_EQ(message->payload["activity"]["kind"], "model");
  EXPECT_EQ(message->payload["activity"]["name"], "org/model");
}

TEST_F(Progress, FileFetchProgressCapsTheFileAtItsPlannedSizeButCountsEveryByte) {
  auto context = origin(5000, 2);
  {
    std::lock_guard lock(context->status->mu);
    // Smaller than the transfer's 5000, so the checks below show that the file's own planned size
    // is the limit that applies.
    context->status->status.files["w.bin"].size = 1000;
  }
  FileFetchProgress progress("w.bin", "LAN peer", context, nullptr);
  using Sources = std::map<std::string, std::uint64_t, std::less<>>;

  progress.add_resumed_bytes(300);
  EXPECT_EQ(file(*context, "w.bin").bytes_by_source, (Sources{{"resumed", 300}}));
  progress.add_bytes(600);
  // 300 + 600 + 600 would be 1500. The file stops at 1000, leaving "LAN peer" with 700, while the
  // window keeps all 1200 that arrived, so the rate shows the real traffic.
  progress.add_bytes(600);
  EXPECT_EQ(file(*context, "w.bin").received, 1000u);
  EXPECT_EQ(file(*context, "w.bin").bytes_by_source,
            (Sources{{"LAN peer", 700}, {"resumed", 300}}));
  {
    std::lock_guard lock(context->status->mu);
    EXPECT_EQ(context->status->status.window_bytes, 1200u);
  }

  // A resume point replaces what was booked before instead of adding to it: the 700 from "LAN
  // peer" go, and 4000 is cut to the planned 1000. With 0 the file starts again empty.
  progress.add_resumed_bytes(4000);
  EXPECT_EQ(file(*context, "w.bin").received, 1000u);
  EXPECT_EQ(file(*context, "w.bin").bytes_by_source, (Sources{{"resumed", 1000}}));
  progress.add_resumed_bytes(0);
  EXPECT_EQ(file(*context, "w.bin").received, 0u);
  EXPECT_TRUE(file(*context, "w.bin").bytes_by_source.empty());

  records();
  progress.mark_file_state();
  auto sent = records();
  ASSERT_EQ(sent.size(), 1u);  // shown at once
  EXPECT_EQ(sent[0]["files"][0]["path"], "w.bin");
  EXPECT_TRUE(file(*context, "w.bin").verifying);

  // Copies from the shared origin book their bytes under "shared", within the same cap.
  SharedProgressReporter{context, "w.bin"}(TransferProgressKind::kReceived, 1500);
  EXPECT_EQ(file(*context, "w.bin").received, 1000u);
  EXPECT_EQ(file(*context, "w.bin").bytes_by_source, (Sources{{"shared", 1000}}));
  // Without a context the reporter does nothing: the reset must not reach the file, which keeps
  // its 1000 bytes.
  SharedProgressReporter{nullptr, "w.bin"}(TransferProgressKind::kReset, 0);
  EXPECT_EQ(file(*context, "w.bin").received, 1000u);
}

TEST_F(Progress, FileFetchProgressAsksTheOperationAboutCancellation) {
  auto traffic = std::make_shared<traffic::TrafficState>();
  auto operation =
      std::make_shared<StageOperation>(bandwidth::new_bandwidth_limiter(traffic, std::nullopt), 4);
  auto context = origin(100, 1);

  FileFetchProgress running("a", "upstream", context, operation);
  EXPECT_FALSE(running.is_cancelled());
  TransferCheck check = running.check_cancelled();
  EXPECT_EQ(check.kind, TransferCheck::Kind::kRunning);
  ASSERT_TRUE(check.handle);
  // The check hands out a handle, and the transfer counts as in flight for as long as it is held.
  // Overwriting the check drops the handle and brings the count back to 0.
  EXPECT_EQ(operation->transfers->in_flight(), 1u);
  check = {};
  EXPECT_EQ(operation->transfers->in_flight(), 0u);

  cancel_stage_operation(*operation);
  EXPECT_TRUE(running.is_cancelled());
  EXPECT_EQ(running.check_cancelled().kind, TransferCheck::Kind::kCancelled);

  // Without a reporter nothing is ever cancelled, and nothing is reported.
  for (const std::shared_ptr<TransferProgress>& silent :
       {std::shared_ptr<TransferProgress>(
            std::make_shared<FileFetchProgress>("a", "upstream", nullptr, operation)),
        no_transfer_progress()}) {
    silent->add_bytes(10);
    silent->add_resumed_bytes(10);
    silent->mark_file_state();
    silent->mark_file_verifying();
    EXPECT_FALSE(silent->is_cancelled());
    const TransferCheck none = silent->check_cancelled();
    EXPECT_EQ(none.kind, TransferCheck::Kind::kNone);
    EXPECT_FALSE(none.handle);
  }
  // Covers the whole test: asking about cancellation must neither send a record nor create an
  // entry for file "a".
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(context->status->status.files.empty());
}

}  // namespace
}  // namespace velmora::staging

/*
 * Reads files and repositories from the NFS origin. At its base a queue keeps several READs of one
 * file unanswered at once and hands its ranges back whole and in order; whole-file reads and range
 * copies are built on it. The repository functions follow the ref to a snapshot, walk it and check
 * private repositories against their metadata to list models. Copying one file finds it in the
 * snapshot, compares its size with the plan, then streams it through the queue into the partial
 * file or, for a large remainder, hands over to the striped copy. Listing models and copying a
 * file open and close a handle of their own, while functions taking an NfsOrigin& borrow the
 * caller's.
 */
#include "modules/cache/origin/nfs/read.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <stdexcept>
#include <utility>
#include <variant>

#include "modules/bandwidth/bandwidth.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/origin/nfs/rpc.hpp"
#include "modules/staging/payloads.hpp"
#include "modules/weights/weights.hpp"
#include "util/arith.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace velmora::cache {

namespace {

constexpr std::string_view kEndedEarly = "origin file ended before the planned size";
constexpr std::uint32_t kRefReadBytes = 4096;
// How often a striped copy looks at its cancel flag.
constexpr auto kCancelPoll = std::chrono::milliseconds(50);

// The result is a std::unexpected, so it converts to whichever expected type the calling function
// returns.
std::unexpected<std::string> read_fail(std::string text) {
  return std::unexpected(std::move(text));
}

// What one READ brought. A length below the count asked for is a valid answer under NFSv3 and does
// not by itself mean the end of the file; eof says that.
struct ReadReply {
  std::uint32_t length = 0;
  bool eof = false;
};

// One READ of at most `count` bytes at `offset`, appended to `into`. A reply carrying more than was
// asked for is refused: the caller sized its buffer for `count`.
util::Task<std::expected<ReadReply, std::string>> read_at(NfsOrigin& origin,
                                                          const NfsFileHandle& file,
                                                          std::uint64_t offset, std::uint32_t count,
                                                          std::string& into) {
  // The arguments and result variables live in this coroutine's frame and are captured by
  // reference, so they must last until the call has been awaited.
  READ3args args{};
  args.file = nfs_fh3_view(file);
  args.offset = offset;
  args.count = count;
  std::uint32_t status = NFS3_OK;
  std::uint32_t sent = 0;
  ReadReply reply;
  auto call = nfs_call(
      origin, "read",
      [&](rpc_context* rpc, rpc_cb cb, void* p) { return rpc_nfs3_read_async(rpc, cb, &args, p); },
      [&](void* decoded) {
        // The RPC library owns the decoded reply only for the length of this callback, so
        // everything needed later is copied out here.
        const auto* res = static_cast<const READ3res*>(decoded);
        status = res->status;
        if (status != NFS3_OK) return;
        const READ3resok& ok = res->READ3res_u.resok;
        reply.eof = ok.eof != 0;
        sent = ok.data.data_val == nullptr ? 0 : ok.data.data_len;
        // Nothing is appended, but `sent` keeps the server's figure for the check after the call.
        // With 128 bytes asked for and 200 sent, `into` stays as it was and the call fails.
        if (sent > count) return;
        into.append(ok.data.data_val, sent);
        reply.length = sent;
      });
  auto done = co_await std::move(call);
  // Checked first, because the status keeps its initial NFS3_OK when the callback never ran.
  if (!done) co_return read_fail(std::move(done.error()));
  if (status != NFS3_OK) co_return read_fail("nfs origin read: " + nfs3_status_name(status));
  if (sent > count) {
    co_return read_fail(
        fmt::format("nfs origin read: server sent {} bytes where {} were asked for", sent, count));
  }
  co_return reply;
}

}  // namespace

// Ranges are cut into READs in file order, replies land directly in their range's buffer, and
// answers are examined from the front of `reads` whatever order they arrive in. A Read points to
// its Range, and the reply callbacks point to the Read and into the buffer. Both therefore live
// behind unique_ptr at fixed addresses, and calls must be abandoned before either is freed.
struct NfsReadQueue::State {
  using Clock = std::chrono::steady_clock;

  // The half-open stretch [offset, end) of the file. It is complete when `unsent` has reached
  // `end` and `open_reads` is zero.
  struct Range {
    std::uint64_t offset = 0;
    std::uint64_t end = 0;
    // Sized to the whole range when queued. It must not be resized or moved while READs are open,
    // since replies are copied to addresses inside it.
    std::string bytes;
    // Where the next READ of the range starts.
    std::uint64_t unsent = 0;
    // READs of the range sent and not yet looked at.
    std::size_t open_reads = 0;
  };

  // One READ for the bytes [position, position + count) of the file.
  struct Read {
    Range* range = nullptr;
    std::uint64_t position = 0;
    std::uint32_t count = 0;
    // Start of the time this READ may stay unanswered; next() combines it with the moment its own
    // wait began.
    Clock::time_point sent_at;
    std::shared_ptr<RpcCall> call;
    // The reply, filled in when it is read.
    std::uint32_t status = NFS3_OK;
    // The server's figure, which may be larger than `count`; in that case no byte was copied.
    std::uint32_t sent = 0;
    bool eof = false;
  };

  // Borrowed: the handle must outlive the queue.
  NfsOrigin& origin;
  NfsFileHandle file;
  std::deque<std::unique_ptr<Range>> ranges;
  // Sent READs in the order their bytes are looked at.
  std::deque<std::unique_ptr<Read>> reads;
  // The first range that still has bytes no READ asked for.
  std::size_t sending = 0;

  State(NfsOrigin& o, NfsFileHandle f) : origin(o), file(std::move(f)) {}
  ~State() { drop_all(); }

  // Abandons the calls before freeing the reads and ranges their callbacks point into; the other
  // order would let a late reply write to freed memory. Resetting `sending` lets the queue take
  // new ranges afterwards.
  void drop_all() {
    for (const auto& read : reads) read->call->abandon();
    reads.clear();
    ranges.clear();
    sending = 0;
  }

  // READs that are answered but not yet looked at do not count, so answers arriving out of order
  // make room for new READs.
  std::size_t in_flight() const {
    return static_cast<std::size_t>(
        std::ranges::count_if(reads, [](const auto& read) { return !read->call->done(); }));
  }

  // One READ of `count` bytes at `position` into its place in `range`.
  std::expected<std::unique_ptr<Read>, std::string> send(Range& range, std::uint64_t position,
                                                         std::uint32_t count) {
    if (!origin.connection) return read_fail("nfs origin read: not connected");
    auto read = std::make_unique<Read>();
    read->range = &range;
    read->position = position;
    read->count = count;
    READ3args args{};
    args.file = nfs_fh3_view(file);
    args.offset = position;
    args.count = count;
    Read* target = read.get();
    // The place in the buffer is relative to the range: for a range at 1048576, a READ at position
    // 1310720 writes from byte 262144 of the buffer.
    char* into = range.bytes.data() + (position - range.offset);
    // `args` is a local of this function, so the first callback, which captures it by reference,
    // has to run before start() returns. The second runs when the answer comes and therefore
    // captures only the two pointers, by value.
    auto started = origin.connection->start(
        [&args](rpc_context* rpc, rpc_cb cb, void* p) {
          return rpc_nfs3_read_async(rpc, cb, &args, p);
        },
        [target, into](void* decoded) {
          const auto* res = static_cast<const READ3res*>(decoded);
          target->status = res->status;
          if (target->status != NFS3_OK) return;
          const READ3resok& ok = res->READ3res_u.resok;
          target->eof = ok.eof != 0;
          target->sent = ok.data.data_val == nullptr ? 0 : ok.data.data_len;
          // More than was asked for has no room here; the reader refuses it.
          if (target->sent > target->count) return;
          std::memcpy(into, ok.data.data_val, target->sent);
        });
    if (!started) return read_fail("nfs origin read: " + started.error().message);
    read->call = std::move(*started);
    read->sent_at = Clock::now();
    // Counted only once the call has started, so a failed start leaves the range's bookkeeping
    // unchanged.
    ++range.open_reads;
    return read;
  }

  // Sends READs in file order until kNfsReadsInFlight are unanswered.
  std::expected<void, std::string> fill() {
    // Counted once and then kept up by hand, which avoids scanning all reads again for each READ
    // sent.
    std::size_t flying = in_flight();
    while (flying < kNfsReadsInFlight && sending < ranges.size()) {
      Range& range = *ranges[sending];
      // Each byte of this range has been asked for already, so sending moves on to the next range,
      // even though answers may still be outstanding.
      if (range.unsent >= range.end) {
        ++sending;
        continue;
      }
      // At least one byte per READ, because a read size of zero would keep this loop from
      // advancing. With a read size of 262144, a range of 300000 bytes becomes READs of 262144 and
      // 37856.
      const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(
          std::max<std::uint32_t>(origin.read_size, 1), range.end - range.unsent));
      auto read = send(range, range.unsent, count);
      if (!read) return std::unexpected(std::move(read.error()));
      reads.push_back(std::move(*read));
      range.unsent += count;
      ++flying;
    }
    return {};
  }
};

NfsReadQueue::NfsReadQueue(NfsOrigin& origin, NfsFileHandle file)
    : state_(std::make_unique<State>(origin, std::move(file))) {}

// Defaulted here, where State is complete, as its unique_ptr requires. State's own destructor
// abandons the calls still open.
NfsReadQueue::~NfsReadQueue() = default;

// Counts ranges not yet handed back by next(), whether or not their bytes have arrived.
std::size_t NfsReadQueue::queued() const { return state_->ranges.size(); }

// Only records the range; its READs go out when next() runs. `buffer` is taken for its capacity,
// and its old contents are overwritten.
std::expected<void, std::string> NfsReadQueue::queue(std::uint64_t offset, std::uint64_t length,
                                                     std::string buffer) {
  // Compared by subtraction because `offset + length` could wrap. With an offset 10 below the
  // maximum, a length of 20 is refused and 10 is still accepted.
  if (length > std::numeric_limits<std::uint64_t>::max() - offset) {
    return read_fail(fmt::format("nfs origin read: {} bytes from offset {} pass the largest offset",
                                 length, offset));
  }
  auto range = std::make_unique<State::Range>();
  range->offset = offset;
  range->end = offset + length;
  range->unsent = offset;
  range->bytes = std::move(buffer);
  // A failed allocation becomes an error text like the others, and the queue is unchanged because
  // the range has not been added yet.
  try {
    // Every byte is written by a READ's reply before the range is handed back. The length is
    // the one asked for, not the one the operation is handed: the standard library of GCC 12
    // hands it the grown capacity instead.
    range->bytes.resize_and_overwrite(length, [length](char*, std::size_t) { return length; });
  } catch (const std::exception&) {
    return read_fail(fmt::format("nfs origin read: no memory for {} bytes", length));
  }
  state_->ranges.push_back(std::move(range));
  return {};
}

// Completes the oldest range: each pass tops up the READs, waits for the one at the front or
// checks its answer. A failure drops everything queued, so a further call then reports that
// nothing is queued. A range of length zero skips the loop and gives an empty string.
util::Task<std::expected<std::string, std::string>> NfsReadQueue::next() {
  State& state = *state_;
  if (state.ranges.empty()) co_return read_fail("nfs origin read: nothing queued");
  // Callers build the text before this runs, which matters because `range` and `head` dangle once
  // everything is dropped.
  auto fail = [&state](std::string text) {
    state.drop_all();
    return read_fail(std::move(text));
  };
  State::Range& range = *state.ranges.front();
  // The time limit must not charge the caller for time spent between calls, when nobody was
  // waiting for the answer.
  const auto waited_from = State::Clock::now();
  while (range.unsent < range.end || range.open_reads > 0) {
    if (auto filled = state.fill(); !filled) co_return fail(std::move(filled.error()));
    // There is a front here: either the range still had an open READ, or fill() has just sent one.
    // It belongs to the oldest range because READs are sent and consumed in file order.
    State::Read& head = *state.reads.front();
    if (!head.call->done()) {
      NfsConnection& connection = *state.origin.connection;
      // Taken before driving, so that each answer from now on, to whichever READ, changes the
      // count and ends the wait.
      const std::uint64_t seen = connection.completions();
      // Woken by any answer, so that the next READ goes out while the oldest is still awaited.
      const std::function<bool()> progressed = [&] {
        return head.call->done() || connection.completions() != seen;
      };
      const auto limit = state.origin.limits.call;
      // The limit runs from the later of sending and starting to wait. With a 20 s limit, a READ
      // sent at 0 s and first awaited at 30 s may take until 50 s.
      auto driving =
          connection.drive_until(progressed, std::max(head.sent_at, waited_from) + limit);
      auto driven = co_await std::move(driving);
      if (!driven) {
        if (driven.error().timed_out) {
          co_return fail(
              fmt::format("nfs origin read: no answer after {}s",
                          std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
        }
        co_return fail("nfs origin read: " + driven.error().message);
      }
      // Back to the top without consuming anything, so that fill() can use the place an answer may
      // have freed.
      continue;
    }
    // Moved out of the queue so that it survives the pop; the checks below still read its fields.
    const std::unique_ptr<State::Read> read = std::move(state.reads.front());
    state.reads.pop_front();
    --range.open_reads;
    // Checked before the status, which still says NFS3_OK when no reply was decoded.
    if (!read->call->succeeded()) co_return fail("nfs origin read: " + read->call->failure());
    if (read->status != NFS3_OK)
      co_return fail("nfs origin read: " + nfs3_status_name(read->status));
    // The reply callback copied nothing in this case, so the buffer has a gap and cannot be handed
    // back.
    if (read->sent > read->count) {
      co_return fail(fmt::format("nfs origin read: server sent {} bytes where {} were asked for",
                                 read->sent, read->count));
    }
    const std::uint64_t reached = read->position + read->sent;
    // An empty answer would make the remainder be asked for again without progress. An end of file
    // is accepted only at or after the range's end; before it, the file is shorter than the caller
    // planned.
    if (read->sent == 0 || (read->eof && reached < range.end)) {
      co_return fail(std::string(kEndedEarly));
    }
    // If 262144 bytes were asked for and 100000 came, the follow-up asks for the remaining 162144
    // starting right behind them. It goes to the front of the queue, which keeps the answers in
    // file order.
    if (read->sent < read->count) {
      // A short answer that is not the end: the rest is asked for before anything later is
      // looked at.
      auto rest = state.send(range, reached, read->count - read->sent);
      if (!rest) co_return fail(std::move(rest.error()));
      state.reads.push_front(std::move(*rest));
    }
  }
  std::string bytes = std::move(range.bytes);
  state.ranges.pop_front();
  // `sending` is an index into `ranges`, so removing the front shifts it by one. It is still zero
  // when fill() has not yet stepped past the finished range.
  if (state.sending > 0) --state.sending;
  co_return bytes;
}

util::Task<std::expected<std::string, std::string>> read_nfs_file(NfsOrigin& origin,
                                                                  const NfsFileHandle& file,
                                                                  std::uint64_t offset,
                                                                  std::uint64_t length) {
  // Nothing to fetch, so an empty read succeeds without a call to the server.
  if (length == 0) co_return std::string();
  NfsReadQueue reads(origin, file);
  if (auto queued = reads.queue(offset, length); !queued) {
    co_return read_fail(std::move(queued.error()));
  }
  auto reading = reads.next();
  // The queue lives in this frame and next() refers to it, so the read has to be awaited here, not
  // returned as a task.
  co_return co_await std::move(reading);
}

// A single READ from the start of the file with no follow-up: content past `count` is cut off, a
// short answer is taken as it is, and an empty file gives an empty string. It suits small files
// whose content is validated afterwards.
util::Task<std::expected<std::string, std::string>> read_nfs_once(NfsOrigin& origin,
                                                                  const NfsFileHandle& file,
                                                                  std::uint32_t count) {
  std::string data;
  auto read = read_at(origin, file, 0, count, data);
  auto reply = co_await std::move(read);
  if (!reply) co_return read_fail(std::move(reply.error()));
  co_return data;
}

// Uses the "main" entry of refs, or the first entry by name when there is none. An empty optional
// means the repository names no usable revision; an error means a call failed.
util::Task<std::expected<std::optional<std::string>, std::string>> read_nfs_main_revision(
    NfsOrigin& origin, const NfsFileHandle& repository) {
  auto lookup_refs = nfs_lookup_dir(origin, repository, "refs");
  auto refs = co_await std::move(lookup_refs);
  if (!refs) co_return read_fail(std::move(refs.error()));
  if (!*refs) co_return std::optional<std::string>{};

  auto list = nfs_read_dir(origin, **refs);
  auto listing = co_await std::move(list);
  if (!listing) co_return read_fail(std::move(listing.error()));
  if (listing->empty()) co_return std::optional<std::string>{};
  // Makes the fallback independent of the order the server lists entries in: from "v2" and "dev"
  // it takes "dev".
  std::ranges::stable_sort(*listing, {}, &NfsDirEntry::raw_name);
  const auto main = std::ranges::find(*listing, std::string_view("main"), &NfsDirEntry::raw_name);
  const std::string ref = main != listing->end() ? main->raw_name : listing->front().raw_name;

  auto lookup_ref = nfs_lookup_path(origin, **refs, ref);
  auto found = co_await std::move(lookup_ref);
  if (!found) co_return read_fail(std::move(found.error()));
  const auto* file = std::get_if<NfsFound>(&*found);
  // The entry does not lead to a file, which counts as having no revision.
  if (file == nullptr) co_return std::optional<std::string>{};

  auto read = read_nfs_once(origin, file->handle, kRefReadBytes);
  auto bytes = co_await std::move(read);
  if (!bytes) co_return read_fail(std::move(bytes.error()));
  // Keeps the text alive while `revision` is a view into it; the returned string is a copy.
  const std::string text = util::utf8_lossy(std::move(*bytes));
  const std::string_view revision = util::trim_unicode(text);
  // Whatever the file holds is used later as a directory name under snapshots, so text that is not
  // an exact revision is treated as none.
  if (!is_exact_revision(revision)) co_return std::optional<std::string>{};
  co_return std::optional<std::string>{std::string(revision)};
}

// The pointer refers into `listing` and is valid only as long as that vector is neither changed
// nor destroyed.
const NfsDirEntry* find_private_metadata_entry(const std::vector<NfsDirEntry>& listing) {
  const auto it = std::ranges::find(listing, kPrivateMetadataFile, &NfsDirEntry::raw_name);
  return it == listing.end() ? nullptr : &*it;
}

util::Task<std::expected<std::optional<std::string>, std::string>> read_nfs_private_metadata_bytes(
    NfsOrigin& origin, const std::vector<NfsDirEntry>& repository_listing) {
  // An entry that is not a regular file, has no handle or is larger than the limit is treated as
  // absent, not as an error. The size check comes before the read, so an oversized file is never
  // loaded.
  const NfsDirEntry* entry = find_private_metadata_entry(repository_listing);
  if (entry == nullptr || entry->kind != NfsFileType::kRegular || !entry->handle ||
      entry->size > kMaxPrivateMetadataBytes) {
    co_return std::optional<std::string>{};
  }
  // Reads exactly the size from the listing; a file that has shrunk since then makes the read
  // fail.
  auto read = read_nfs_file(origin, *entry->handle, 0, entry->size);
  auto bytes = co_await std::move(read);
  if (!bytes) co_return read_fail(std::move(bytes.error()));
  co_return std::optional<std::string>{std::move(*bytes)};
}

util::Task<std::expected<std::optional<PrivateModelMetadata>, std::string>>
read_nfs_private_metadata(NfsOrigin& origin, const std::vector<NfsDirEntry>& repository_listing) {
  auto read = read_nfs_private_metadata_bytes(origin, repository_listing);
  auto bytes = co_await std::move(read);
  if (!bytes) co_return read_fail(std::move(bytes.error()));
  if (!*bytes) co_return std::optional<PrivateModelMetadata>{};
  // Unreadable metadata is an error here, unlike in the model listing, which skips such a
  // repository.
  auto metadata = parse_private_metadata(**bytes);
  if (!metadata) co_return read_fail(std::move(metadata.error()));
  co_return std::optional<PrivateModelMetadata>{std::move(*metadata)};
}

// Compares in one direction: each file in the manifest must be in the snapshot with the same size,
// while further snapshot files are allowed. Only paths and sizes are compared here, not contents.
bool private_model_matches(const PrivateModelMetadata& record, std::string_view repo_id,
                           std::string_view revision, const std::vector<NfsSnapshotFile>& files) {
  if (!validate_private_metadata(record, repo_id, revision)) return false;
  // The keys are views of the paths in `files`, which must stay unchanged while the map is used.
  std::unordered_map<std::string_view, std::uint64_t> sizes;
  for (const NfsSnapshotFile& file : files) sizes.emplace(file.path, file.size);
  return std::ranges::all_of(record.manifest.files, [&](const ManifestFile& listed) {
    const auto found = sizes.find(listed.path);
    return found != sizes.end() && found->second == listed.size;
  });
}

namespace {

constexpr std::string_view kReadPrivateRepoPrefix = "vlmr/";

// Skip: the repository is left out; a value: its metadata; an error fails the listing.
struct SkipRepository {};
using PrivateOutcome = std::variant<SkipRepository, json::OJson>;

// `files`: what the walk of the revision's snapshot found.
util::Task<std::expected<PrivateOutcome, std::string>> origin_private_metadata(
    NfsOrigin& origin, const NfsFileHandle& repository, const std::string& repo_id,
    const std::string& revision, const std::vector<NfsSnapshotFile>& files) {
  auto list = nfs_read_dir(origin, repository);
  auto listing = co_await std::move(list);
  if (!listing) co_return read_fail(std::move(listing.error()));
  auto read = read_nfs_private_metadata_bytes(origin, *listing);
  auto bytes = co_await std::move(read);
  if (!bytes) co_return read_fail(std::move(bytes.error()));
  // Missing, unparsable or mismatching metadata leaves out this one repository, whereas a failed
  // call above ends the whole listing.
  if (!*bytes) co_return SkipRepository{};
  auto record = parse_private_metadata(**bytes);
  if (!record) co_return SkipRepository{};
  if (!private_model_matches(*record, repo_id, revision, files)) co_return SkipRepository{};
  co_return private_metadata_value(*record);
}

// None: the entry is not a repository that staging could fetch, and is skipped.
util::Task<std::expected<std::optional<SharedOriginModel>, std::string>> origin_model(
    NfsOrigin& origin, const NfsDirEntry& entry) {
  using Skipped = std::optional<SharedOriginModel>;
  // Judged from the listing entry alone, so unrelated entries cost no further calls.
  if (entry.kind != NfsFileType::kDirectory || !entry.raw_name.starts_with(kRepoDirPrefix)) {
    co_return Skipped{};
  }
  auto id = repo_id_from_hub_dir(entry.name);
  // A folder such as models--a--b--c reads as an id that staging refuses to fetch.
  if (!id || !staging::is_hub_repo_id(*id) || !entry.handle) co_return Skipped{};
  const NfsFileHandle& repository = *entry.handle;

  auto read_revision = read_nfs_main_revision(origin, repository);
  auto revision = co_await std::move(read_revision);
  if (!revision) co_return read_fail(std::move(revision.error()));
  if (!*revision) co_return Skipped{};

  // Only the snapshot that refs/main names is what staging copies: another revision's folder
  // beside it, or a folder without a file, makes no model.
  auto lookup_snapshots = nfs_lookup_dir(origin, repository, "snapshots");
  auto snapshots = co_await std::move(lookup_snapshots);
  if (!snapshots) co_return read_fail(std::move(snapshots.error()));
  if (!*snapshots) co_return Skipped{};
  auto lookup_snapshot = nfs_lookup_dir(origin, **snapshots, **revision);
  auto snapshot = co_await std::move(lookup_snapshot);
  if (!snapshot) co_return read_fail(std::move(snapshot.error()));
  if (!*snapshot) co_return Skipped{};
  std::vector<NfsSnapshotFile> files;
  auto walk = walk_nfs_snapshot(origin, {repository, **snapshots, **snapshot}, "", files, 0);
  auto walked = co_await std::move(walk);
  if (!walked) co_return read_fail(std::move(walked.error()));
  if (files.empty()) co_return Skipped{};

  SharedOriginModel model;
  // Ids with this prefix are listed only with metadata that matches the snapshot; other ids are
  // listed without any.
  if (id->starts_with(kReadPrivateRepoPrefix)) {
    auto read_private = origin_private_metadata(origin, repository, *id, **revision, files);
    auto outcome = co_await std::move(read_private);
    if (!outcome) co_return read_fail(std::move(outcome.error()));
    auto* metadata = std::get_if<json::OJson>(&*outcome);
    if (metadata == nullptr) co_return Skipped{};
    model.private_metadata = std::move(*metadata);
  }

  // The bytes a staging of this model fetches: a link counts with its blob's size, and the
  // blobs of other revisions count for nothing.
  std::uint64_t size = 0;
  // The sum stays at the largest value instead of wrapping round to a small one.
  for (const NfsSnapshotFile& file : files) size = util::saturating_add(size, file.size);
  model.hf_repo = std::move(*id);
  model.revision = std::move(**revision);
  model.size_bytes = size;
  co_return std::optional<SharedOriginModel>{std::move(model)};
}

util::Task<std::expected<std::vector<SharedOriginModel>, std::string>> origin_models(
    NfsOrigin& origin, std::size_t limit) {
  std::vector<SharedOriginModel> models;
  auto lookup_hub = nfs_lookup_dir(origin, origin.root, kHubDirName);
  auto hub = co_await std::move(lookup_hub);
  if (!hub) co_return read_fail(std::move(hub.error()));
  // An origin without a hub directory has no models, which is an empty list and not a failure.
  if (!*hub) co_return models;
  auto list = nfs_read_dir(origin, **hub);
  auto entries = co_await std::move(list);
  if (!entries) co_return read_fail(std::move(entries.error()));
  // The order decides which models a limit keeps, so it must not depend on the server's.
  std::ranges::stable_sort(*entries, {}, &NfsDirEntry::raw_name);

  for (const NfsDirEntry& entry : *entries) {
    // The limit counts accepted models, not directory entries: skipped entries do not use it up,
    // and a limit of zero gives an empty list.
    if (models.size() >= limit) break;
    auto read_model = origin_model(origin, entry);
    auto model = co_await std::move(read_model);
    if (!model) co_return read_fail(std::move(model.error()));
    if (*model) models.push_back(std::move(**model));
  }
  co_return models;
}

}  // namespace

util::Task<std::expected<std::vector<SharedOriginModel>, std::string>> list_nfs_origin_models(
    core::NfsOrigin settings, std::size_t limit, NfsLimits limits) {
  auto open = open_nfs_origin(std::move(settings), limits);
  auto origin = co_await std::move(open);
  if (!origin) co_return read_fail(std::move(origin.error()));
  auto list = origin_models(*origin, limit);
  auto models = co_await std::move(list);
  // Closed before the result is returned, also when the listing failed.
  auto close = close_nfs_origin(std::move(*origin));
  co_await std::move(close);
  co_return models;
}

// Copies [start, end) of the file to the same offsets of the partial file, reading ahead through
// the queue while chunks are written one at a time. An empty range writes nothing but still
// flushes.
util::Task<std::expected<void, std::string>> copy_nfs_range(
    NfsOrigin& origin, const NfsRangeCopy& copy, std::shared_ptr<const util::UniqueFd> part,
    std::string write_step, std::string flush_step) {
  // No larger than the read size, so a chunk normally takes a single READ, and at least one byte,
  // so the loop always advances.
  const std::uint64_t chunk =
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(kStripeChunkSize, origin.read_size));
  // The next chunks are read while this one is paced and written.
  NfsReadQueue reads(origin, copy.file);
  // The next offset to queue, while `offset` is the next to write. The queue returns whole ranges
  // in order, so the bytes from next() always belong at `offset`.
  std::uint64_t ahead = copy.start;
  std::string spare;
  for (std::uint64_t offset = copy.start; offset < copy.end;) {
    // Looked at once per chunk. Returning destroys the queue, which abandons the READs sent ahead.
    if (copy.cancelled && copy.cancelled()) co_return read_fail(std::string(kTransferCancelled));
    while (reads.queued() < kNfsReadsInFlight && ahead < copy.end) {
      const std::uint64_t length = std::min(chunk, copy.end - ahead);
      // The first range queued in a pass takes over the buffer of the chunk just written. Later
      // ones in the same pass, as when the queue is first filled, allocate their own.
      if (auto queued = reads.queue(ahead, length, std::move(spare)); !queued) {
        co_return read_fail(std::move(queued.error()));
      }
      // A moved-from string has an unspecified value, so it is reset before the loop might pass it
      // on again.
      spare = {};
      ahead += length;
    }
    auto reading = reads.next();
    auto bytes = co_await std::move(reading);
    if (!bytes) co_return read_fail(std::move(bytes.error()));
    const std::uint64_t length = bytes->size();
    // Charged after the read and before the write. The delay holds back the whole loop, and since
    // no new range is queued meanwhile, reading ahead stays bounded.
    if (copy.limiter) {
      auto charging = bandwidth::limit_bandwidth(*copy.limiter, length);
      co_await std::move(charging);
    }
    // At the chunk's own offset: a write that outlives an abandoned copy puts the same bytes
    // where the copy that resumes the file would.
    // The buffer comes back with the outcome, for the next chunk to be read into.
    auto writing = util::spawn_blocking(
        [part, data = std::move(*bytes), offset, hold = copy.cancelled]() mutable {
          // The lambda owns the data and a share of the descriptor, so a write still running after
          // this coroutine is gone has both to work with.
          auto wrote = util::pwrite_all(part->get(), data, offset, {});
          return std::pair(std::move(wrote), std::move(data));
        });
    auto [written, buffer] = co_await std::move(writing);
    if (!written) co_return read_fail(write_step + ": " + written.error().system_message());
    spare = std::move(buffer);
    // Reported only after the write succeeded, so a chunk that was read but not stored is not
    // counted.
    if (copy.progress) copy.progress(CopyProgress::kReceived, length);
    offset += length;
  }
  // errno belongs to the thread that made the call, so it is picked up inside the lambda and
  // returned as a value.
  auto flushing =
      util::spawn_blocking([part] { return ::fdatasync(part->get()) == 0 ? 0 : errno; });
  const int flushed = co_await std::move(flushing);
  if (flushed != 0) {
    co_return read_fail(flush_step + ": " +
                        util::IoError::from_errno({}, flushed).system_message());
  }
  co_return std::expected<void, std::string>{};
}

namespace {

// Ends only once the flag is raised, so in a race its completion means cancellation. The function
// is taken by value and lives in this frame.
util::Task<void> wait_raised(std::function<bool()> cancelled) {
  while (!cancelled()) {
    auto pause = util::sleep_for(kCancelPoll);
    co_await std::move(pause);
  }
}

using CopyOutcome = std::expected<OriginCopyStats, std::string>;

util::Task<CopyOutcome> copy_from_origin(NfsOrigin& origin, const core::NfsOrigin& settings,
                                         const OriginFileCopy& copy,
                                         std::function<bool()> cancelled) {
  auto finding_hub = nfs_lookup_dir(origin, origin.root, "hub");
  auto hub = co_await std::move(finding_hub);
  if (!hub) co_return read_fail(std::move(hub.error()));
  if (!*hub) co_return read_fail("nfs origin: hub dir vanished");
  const std::string name = hub_repo_dir_name(copy.repo_id);
  auto finding_repo = nfs_lookup_dir(origin, **hub, name);
  auto repo = co_await std::move(finding_repo);
  if (!repo) co_return read_fail(std::move(repo.error()));
  if (!*repo) co_return read_fail(fmt::format("nfs origin: repo {} vanished", name));

  // For the path "a/b.bin" the walk goes through "snapshots", the revision, "a" and "b.bin".
  std::vector<std::string> components{"snapshots", copy.revision};
  for (std::string& component : util::split_slashes(copy.rel_path)) {
    components.push_back(std::move(component));
  }
  std::vector<NfsFileHandle> stack;
  auto walking = walk_nfs_repository(origin, stack, **repo, std::move(components), 0);
  auto found = co_await std::move(walking);
  if (!found) co_return read_fail(std::move(found.error()));
  if (!*found) co_return read_fail(fmt::format("nfs origin: file {} not found", copy.rel_path));
  const std::optional<NfsAttributes>& attributes = (*found)->attributes;
  // The resume offset and the end of the range come from the plan, so they only fit a file of
  // exactly the planned size. Missing attributes are refused as well, since the size could not be
  // confirmed.
  if (!attributes || attributes->type != NfsFileType::kRegular || attributes->size != copy.size) {
    co_return read_fail("origin file size differs from the plan");
  }

  NfsRangeCopy range{
      std::move((*found)->handle), copy.resume_from, copy.size, copy.limiter, copy.progress,
      std::move(cancelled)};
  OriginCopyStats stats;
  // Guards the unsigned subtraction. A size of 1000 resumed from 400 leaves 600, while a resume
  // point at or past the size leaves 0 instead of wrapping.
  stats.bytes = copy.size > copy.resume_from ? copy.size - copy.resume_from : 0;
  // The striped copy is given the settings and the path of the partial file, not this handle or an
  // open descriptor.
  if (stats.bytes >= kStripeMinimumRemainder) {
    stats.striped = true;
    auto reading =
        striped_nfs_read_cancellable(settings, std::move(range), copy.part_path, copy.stripe);
    auto read = co_await std::move(reading);
    if (!read) co_return read_fail(std::move(read.error()));
    co_return stats;
  }
  // Truncates only when the copy starts from zero; a resumed one needs the bytes already in the
  // file.
  auto opening = util::spawn_blocking([path = copy.part_path, truncate = copy.resume_from == 0] {
    return open_origin_part_file(path, truncate);
  });
  auto opened = co_await std::move(opening);
  if (!opened) co_return read_fail(opened.error().to_string());
  // Shared, because each blocking write and the final flush hold the descriptor for themselves.
  auto part = std::make_shared<const util::UniqueFd>(std::move(*opened));
  auto copying =
      copy_nfs_range(origin, range, std::move(part), "write partial file", "flush partial file");
  auto copied = co_await std::move(copying);
  if (!copied) co_return read_fail(std::move(copied.error()));
  co_return stats;
}

}  // namespace

util::Task<std::expected<StripedReadStats, std::string>> striped_nfs_read_cancellable(
    core::NfsOrigin settings, NfsRangeCopy copy, std::filesystem::path partial,
    StripedReadTuning tuning) {
  auto reading =
      striped_nfs_read(std::move(settings), std::move(copy.file), std::move(partial), copy.start,
                       copy.end, copy.limiter, copy.progress, std::move(tuning));
  // Without a cancel function there is nothing to watch, so the read is awaited directly.
  if (!copy.cancelled) co_return co_await std::move(reading);
  auto watching = wait_raised(copy.cancelled);
  auto racing = util::race(std::move(reading), std::move(watching));
  auto raced = co_await std::move(racing);
  // Index 1 is the watcher and index 0 the read, following the order of the arguments to race().
  if (raced.index() == 1) co_return read_fail(std::string(kTransferCancelled));
  co_return std::move(std::get<0>(raced));
}

util::Task<std::expected<OriginCopyStats, OriginCopyError>> copy_nfs_origin_file(
    core::NfsOrigin settings, OriginFileCopy copy) {
  std::function<bool()> cancelled;
  if (copy.cancelled) {
    // The lambda holds its own copy of the pointer to the flag, so it can be passed on by value to
    // the copy and to blocking writes.
    cancelled = [flag = copy.cancelled] { return flag->load(std::memory_order_acquire); };
    // Checked before opening, which spares an already cancelled copy the connect and mount.
    if (cancelled()) {
      co_return std::unexpected(
          OriginCopyError{std::string(kTransferCancelled), kOriginFailureCall});
    }
  }
  // The settings are copied, not moved, because a striped copy needs them again.
  auto opening = open_nfs_origin(settings, copy.limits);
  auto opened = co_await std::move(opening);
  if (!opened)
    co_return std::unexpected(OriginCopyError{std::move(opened.error()), kOriginFailureCall});
  NfsOrigin origin = std::move(*opened);
  auto copying = copy_from_origin(origin, settings, copy, std::move(cancelled));
  auto copied = co_await std::move(copying);
  // Closed after success and failure alike; the copy's outcome is examined only afterwards.
  auto closing = close_nfs_origin(std::move(origin));
  co_await std::move(closing);
  if (!copied)
    co_return std::unexpected(OriginCopyError{std::move(copied.error()), kOriginFailureCall});
  co_return *copied;
}

}  // namespace velmora::cache

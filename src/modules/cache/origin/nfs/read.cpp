#include "modules/cache/origin/nfs/read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <stdexcept>
#include <utility>
#include <variant>

#include "modules/cache/layout.hpp"
#include "modules/cache/origin/nfs/rpc.hpp"
#include "util/text.hpp"

namespace velmora::cache {

namespace {

constexpr std::string_view kEndedEarly = "origin file ended before the planned size";
constexpr std::uint32_t kRefReadBytes = 4096;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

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
        const auto* res = static_cast<const READ3res*>(decoded);
        status = res->status;
        if (status != NFS3_OK) return;
        const READ3resok& ok = res->READ3res_u.resok;
        reply.eof = ok.eof != 0;
        sent = ok.data.data_val == nullptr ? 0 : ok.data.data_len;
        if (sent > count) return;
        into.append(ok.data.data_val, sent);
        reply.length = sent;
      });
  auto done = co_await std::move(call);
  if (!done) co_return fail(std::move(done.error()));
  if (status != NFS3_OK) co_return fail("nfs origin read: " + nfs3_status_name(status));
  if (sent > count) {
    co_return fail(
        fmt::format("nfs origin read: server sent {} bytes where {} were asked for", sent, count));
  }
  co_return reply;
}

}  // namespace

util::Task<std::expected<std::string, std::string>> read_nfs_file(NfsOrigin& origin,
                                                                  const NfsFileHandle& file,
                                                                  std::uint64_t offset,
                                                                  std::uint64_t length) {
  std::string buffer;
  if (length == 0) co_return buffer;
  if (length > std::numeric_limits<std::uint64_t>::max() - offset) {
    co_return fail(fmt::format("nfs origin read: {} bytes from offset {} pass the largest offset",
                               length, offset));
  }
  try {
    buffer.reserve(length);
  } catch (const std::exception&) {
    co_return fail(fmt::format("nfs origin read: no memory for {} bytes", length));
  }
  std::uint64_t position = offset;
  const std::uint64_t end = offset + length;
  while (position < end) {
    const auto count =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(origin.read_size, end - position));
    auto read = read_at(origin, file, position, count, buffer);
    auto reply = co_await std::move(read);
    if (!reply) co_return fail(std::move(reply.error()));
    if (reply->length == 0) co_return fail(std::string(kEndedEarly));
    position += reply->length;
    if (reply->eof && position < end) co_return fail(std::string(kEndedEarly));
  }
  co_return buffer;
}

util::Task<std::expected<std::string, std::string>> read_nfs_once(NfsOrigin& origin,
                                                                  const NfsFileHandle& file,
                                                                  std::uint32_t count) {
  std::string data;
  auto read = read_at(origin, file, 0, count, data);
  auto reply = co_await std::move(read);
  if (!reply) co_return fail(std::move(reply.error()));
  co_return data;
}

util::Task<std::expected<std::optional<std::string>, std::string>> read_nfs_main_revision(
    NfsOrigin& origin, const NfsFileHandle& repository) {
  auto lookup_refs = nfs_lookup_dir(origin, repository, "refs");
  auto refs = co_await std::move(lookup_refs);
  if (!refs) co_return fail(std::move(refs.error()));
  if (!*refs) co_return std::optional<std::string>{};

  auto list = nfs_read_dir(origin, **refs);
  auto listing = co_await std::move(list);
  if (!listing) co_return fail(std::move(listing.error()));
  if (listing->empty()) co_return std::optional<std::string>{};
  std::ranges::stable_sort(*listing, {}, &NfsDirEntry::raw_name);
  const auto main = std::ranges::find(*listing, std::string_view("main"), &NfsDirEntry::raw_name);
  const std::string ref = main != listing->end() ? main->raw_name : listing->front().raw_name;

  auto lookup_ref = nfs_lookup_path(origin, **refs, ref);
  auto found = co_await std::move(lookup_ref);
  if (!found) co_return fail(std::move(found.error()));
  const auto* file = std::get_if<NfsFound>(&*found);
  if (file == nullptr) co_return std::optional<std::string>{};

  auto read = read_nfs_once(origin, file->handle, kRefReadBytes);
  auto bytes = co_await std::move(read);
  if (!bytes) co_return fail(std::move(bytes.error()));
  const std::string text = util::utf8_lossy(std::move(*bytes));
  const std::string_view revision = util::trim_unicode(text);
  if (!is_exact_revision(revision)) co_return std::optional<std::string>{};
  co_return std::optional<std::string>{std::string(revision)};
}

const NfsDirEntry* find_private_metadata_entry(const std::vector<NfsDirEntry>& listing) {
  const auto it = std::ranges::find(listing, kPrivateMetadataFile, &NfsDirEntry::raw_name);
  return it == listing.end() ? nullptr : &*it;
}

util::Task<std::expected<std::optional<std::string>, std::string>> read_nfs_private_metadata_bytes(
    NfsOrigin& origin, const std::vector<NfsDirEntry>& repository_listing) {
  const NfsDirEntry* entry = find_private_metadata_entry(repository_listing);
  if (entry == nullptr || entry->kind != NfsFileType::kRegular || !entry->handle ||
      entry->size > kMaxPrivateMetadataBytes) {
    co_return std::optional<std::string>{};
  }
  auto read = read_nfs_file(origin, *entry->handle, 0, entry->size);
  auto bytes = co_await std::move(read);
  if (!bytes) co_return fail(std::move(bytes.error()));
  co_return std::optional<std::string>{std::move(*bytes)};
}

util::Task<std::expected<std::optional<PrivateModelMetadata>, std::string>>
read_nfs_private_metadata(NfsOrigin& origin, const std::vector<NfsDirEntry>& repository_listing) {
  auto read = read_nfs_private_metadata_bytes(origin, repository_listing);
  auto bytes = co_await std::move(read);
  if (!bytes) co_return fail(std::move(bytes.error()));
  if (!*bytes) co_return std::optional<PrivateModelMetadata>{};
  auto metadata = parse_private_metadata(**bytes);
  if (!metadata) co_return fail(std::move(metadata.error()));
  co_return std::optional<PrivateModelMetadata>{std::move(*metadata)};
}

bool private_model_matches(const PrivateModelMetadata& record, std::string_view repo_id,
                           std::string_view revision, const std::vector<NfsSnapshotFile>& files) {
  if (!validate_private_metadata(record, repo_id, revision)) return false;
  std::unordered_map<std::string_view, std::uint64_t> sizes;
  for (const NfsSnapshotFile& file : files) sizes.emplace(file.path, file.size);
  return std::ranges::all_of(record.manifest.files, [&](const ManifestFile& listed) {
    const auto found = sizes.find(listed.path);
    return found != sizes.end() && found->second == listed.size;
  });
}

namespace {

constexpr std::string_view kPrivateRepoPrefix = "vlmr/";

// Skip: the repository is left out; a value: its metadata; an error fails the listing.
struct SkipRepository {};
using PrivateOutcome = std::variant<SkipRepository, json::OJson>;

util::Task<std::expected<PrivateOutcome, std::string>> origin_private_metadata(
    NfsOrigin& origin, const NfsFileHandle& repository, const std::string& repo_id,
    const std::string& revision) {
  auto list = nfs_read_dir(origin, repository);
  auto listing = co_await std::move(list);
  if (!listing) co_return fail(std::move(listing.error()));
  auto read = read_nfs_private_metadata_bytes(origin, *listing);
  auto bytes = co_await std::move(read);
  if (!bytes) co_return fail(std::move(bytes.error()));
  if (!*bytes) co_return SkipRepository{};
  auto record = parse_private_metadata(**bytes);
  if (!record) co_return SkipRepository{};

  auto lookup_snapshots = nfs_lookup_dir(origin, repository, "snapshots");
  auto snapshots = co_await std::move(lookup_snapshots);
  if (!snapshots) co_return fail(std::move(snapshots.error()));
  if (!*snapshots) co_return SkipRepository{};
  auto lookup_revision = nfs_lookup_dir(origin, **snapshots, revision);
  auto snapshot = co_await std::move(lookup_revision);
  if (!snapshot) co_return fail(std::move(snapshot.error()));
  if (!*snapshot) co_return SkipRepository{};

  std::vector<NfsSnapshotFile> files;
  auto walk = walk_nfs_snapshot(origin, {repository, **snapshots, **snapshot}, "", files, 0);
  auto walked = co_await std::move(walk);
  if (!walked) co_return fail(std::move(walked.error()));
  if (!private_model_matches(*record, repo_id, revision, files)) co_return SkipRepository{};
  co_return private_metadata_value(*record);
}

// None: the entry is not a complete repository and is skipped.
util::Task<std::expected<std::optional<SharedOriginModel>, std::string>> origin_model(
    NfsOrigin& origin, const NfsDirEntry& entry) {
  using Skipped = std::optional<SharedOriginModel>;
  if (entry.kind != NfsFileType::kDirectory || !entry.raw_name.starts_with(kRepoDirPrefix)) {
    co_return Skipped{};
  }
  auto id = repo_id_from_hub_dir(entry.name);
  if (!id || !entry.handle) co_return Skipped{};
  const NfsFileHandle& repository = *entry.handle;

  auto read_revision = read_nfs_main_revision(origin, repository);
  auto revision = co_await std::move(read_revision);
  if (!revision) co_return fail(std::move(revision.error()));
  if (!*revision) co_return Skipped{};

  auto lookup_snapshots = nfs_lookup_dir(origin, repository, "snapshots");
  auto snapshots = co_await std::move(lookup_snapshots);
  if (!snapshots) co_return fail(std::move(snapshots.error()));
  if (!*snapshots) co_return Skipped{};
  auto list_snapshots = nfs_read_dir(origin, **snapshots);
  auto snapshot_names = co_await std::move(list_snapshots);
  if (!snapshot_names) co_return fail(std::move(snapshot_names.error()));
  if (snapshot_names->empty()) co_return Skipped{};

  SharedOriginModel model;
  if (id->starts_with(kPrivateRepoPrefix)) {
    auto read_private = origin_private_metadata(origin, repository, *id, **revision);
    auto outcome = co_await std::move(read_private);
    if (!outcome) co_return fail(std::move(outcome.error()));
    auto* metadata = std::get_if<json::OJson>(&*outcome);
    if (metadata == nullptr) co_return Skipped{};
    model.private_metadata = std::move(*metadata);
  }

  auto measure = nfs_tree_size(origin, repository, 0);
  auto size = co_await std::move(measure);
  if (!size) co_return fail(std::move(size.error()));
  model.hf_repo = std::move(*id);
  model.revision = std::move(**revision);
  model.size_bytes = *size;
  co_return std::optional<SharedOriginModel>{std::move(model)};
}

util::Task<std::expected<std::vector<SharedOriginModel>, std::string>> origin_models(
    NfsOrigin& origin, std::size_t limit) {
  std::vector<SharedOriginModel> models;
  auto lookup_hub = nfs_lookup_dir(origin, origin.root, kHubDirName);
  auto hub = co_await std::move(lookup_hub);
  if (!hub) co_return fail(std::move(hub.error()));
  if (!*hub) co_return models;
  auto list = nfs_read_dir(origin, **hub);
  auto entries = co_await std::move(list);
  if (!entries) co_return fail(std::move(entries.error()));
  std::ranges::stable_sort(*entries, {}, &NfsDirEntry::raw_name);

  for (const NfsDirEntry& entry : *entries) {
    if (models.size() >= limit) break;
    auto read_model = origin_model(origin, entry);
    auto model = co_await std::move(read_model);
    if (!model) co_return fail(std::move(model.error()));
    if (*model) models.push_back(std::move(**model));
  }
  co_return models;
}

}  // namespace

util::Task<std::expected<std::vector<SharedOriginModel>, std::string>> list_nfs_origin_models(
    core::NfsOrigin settings, std::size_t limit, NfsLimits limits) {
  auto open = open_nfs_origin(std::move(settings), limits);
  auto origin = co_await std::move(open);
  if (!origin) co_return fail(std::move(origin.error()));
  auto list = origin_models(*origin, limit);
  auto models = co_await std::move(list);
  auto close = close_nfs_origin(std::move(*origin));
  co_await std::move(close);
  co_return models;
}

util::Task<std::expected<OriginCopyStats, OriginCopyError>> copy_nfs_origin_file(core::NfsOrigin,
                                                                                 OriginFileCopy) {
  co_return std::unexpected(
      OriginCopyError{"nfs origin file copy is not built yet", kOriginFailureCall});
}

}  // namespace velmora::cache

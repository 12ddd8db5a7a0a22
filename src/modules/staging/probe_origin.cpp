/*
 * Answers a request about the configured shared origin with a JSON reply. The origin is resolved
 * and probed first; the read rate and the repository lookup are optional extras that run only if
 * the probe succeeded. The rate comes from timing a read at the start of the hub's largest blob,
 * with blocking file calls for a path origin and asynchronous NFS calls for an NFS one. A failed
 * measurement or listing becomes a null field, so only the probe's own result decides "ok".
 */
#include "modules/staging/probe_origin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "modules/cache/layout.hpp"
#include "modules/cache/module_roots.hpp"
#include "modules/cache/origin/mod.hpp"
#include "modules/cache/origin/nfs/mod.hpp"
#include "modules/cache/origin/nfs/read.hpp"
#include "modules/cache/origin/nfs/walk.hpp"
#include "util/fs.hpp"

namespace velmora::staging {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadBufferSize = 1048576;
// Enough of one large file that the figure reflects sequential reads, not round trips.
constexpr std::uint64_t kSampleBytes = 8388608;

// The revision matters only together with hf_repo; on its own it is ignored.
struct ProbeRequest {
  bool measure = false;
  std::optional<std::string> hf_repo;
  std::optional<std::string> revision;
};

// A missing key and a value of another type both give nullopt, so a malformed field is treated as
// not sent.
std::optional<std::string> text_key(const json::Value& payload, std::string_view key) {
  const json::Value* value = payload.find(key);
  if (value == nullptr) return std::nullopt;
  if (const std::string* text = value->if_string()) return *text;
  return std::nullopt;
}

ProbeRequest read_request(const json::Value& payload) {
  ProbeRequest request;
  const json::Value* measure = payload.find("measure");
  // Only a JSON true turns measuring on; a number or string counts as false.
  request.measure = measure != nullptr && measure->if_bool() != nullptr && *measure->if_bool();
  request.hf_repo = text_key(payload, "hfRepo");
  request.revision = text_key(payload, "revision");
  return request;
}

std::optional<double> measure_path_read_rate(const fs::path& origin_path) {
  const std::optional<fs::path> blob = largest_hub_blob(cache::hub_subdir(origin_path));
  if (!blob) return std::nullopt;
  const std::optional<ReadSample> sample = sample_file_read(*blob);
  // The blob may have shrunk since it was chosen. Without this check an empty read would be
  // reported as a rate of 0 instead of no rate.
  if (!sample || sample->bytes == 0) return std::nullopt;
  return read_rate_mbps(sample->bytes, sample->elapsed);
}

struct NfsBlob {
  cache::NfsFileHandle handle;
  std::uint64_t size = 0;
};

// The largest non-empty blob of the origin's hub; none when there is none, an error text when a
// call fails.
util::Task<std::expected<std::optional<NfsBlob>, std::string>> largest_nfs_blob(
    cache::NfsOrigin& origin) {
  auto finding_hub = cache::nfs_lookup_dir(origin, origin.root, cache::kHubDirName);
  auto hub = co_await std::move(finding_hub);
  if (!hub) co_return std::unexpected(std::move(hub.error()));
  // Two levels of result: the outer one says whether the call worked, the inner one whether the
  // directory exists. A missing hub is therefore not an error.
  if (!*hub) co_return std::nullopt;

  auto listing_hub = cache::nfs_read_dir(origin, **hub);
  auto repositories = co_await std::move(listing_hub);
  if (!repositories) co_return std::unexpected(std::move(repositories.error()));
  // Sorting by name fixes the order in which repositories are compared, so between equally large
  // blobs the first repository by name wins.
  std::ranges::stable_sort(*repositories, {}, &cache::NfsDirEntry::name);

  std::optional<NfsBlob> best;
  for (const cache::NfsDirEntry& repository : *repositories) {
    if (repository.kind != cache::NfsFileType::kDirectory || !repository.handle ||
        !repository.name.starts_with(cache::kRepoDirPrefix)) {
      continue;
    }
    auto finding_blobs = cache::nfs_lookup_dir(origin, *repository.handle, "blobs");
    auto blobs = co_await std::move(finding_blobs);
    // A failing call ends the whole search, while a repository without a blobs directory is merely
    // skipped.
    if (!blobs) co_return std::unexpected(std::move(blobs.error()));
    if (!*blobs) continue;
    auto listing_blobs = cache::nfs_read_dir(origin, **blobs);
    auto entries = co_await std::move(listing_blobs);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    for (const cache::NfsDirEntry& entry : *entries) {
      if (entry.kind != cache::NfsFileType::kRegular || !entry.handle || entry.size == 0) continue;
      // Only a strictly larger blob replaces the best one: of sizes 5, 9 and 9, the first 9 is
      // kept.
      if (best && entry.size <= best->size) continue;
      best = NfsBlob{*entry.handle, entry.size};
    }
  }
  co_return best;
}

// Borrows the origin across suspensions, so the caller must keep it open and alive until this task
// has finished.
util::Task<std::optional<double>> measure_open_nfs_origin(cache::NfsOrigin& origin) {
  auto finding = largest_nfs_blob(origin);
  auto blob = co_await std::move(finding);
  if (!blob || !*blob) co_return std::nullopt;

  const std::uint64_t count = std::min((*blob)->size, kSampleBytes);
  // A read size of zero must be replaced, or each chunk would be zero and the loop would never
  // advance.
  const std::uint64_t chunk_limit =
      origin.read_size > 0 ? origin.read_size : cache::kNfsDefaultTransferSize;
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t offset = 0; offset < count;) {
    // The last chunk is cut to what remains: 2,500,000 bytes with a limit of 1,048,576 are read as
    // 1,048,576, 1,048,576 and 402,848.
    const std::uint64_t chunk = std::min(chunk_limit, count - offset);
    auto reading = cache::read_nfs_file(origin, (*blob)->handle, offset, chunk);
    auto bytes = co_await std::move(reading);
    if (!bytes) co_return std::nullopt;
    offset += chunk;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  co_return read_rate_mbps(count, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
}

util::Task<std::optional<double>> measure_nfs_read_rate(core::NfsOrigin settings) {
  auto opening = cache::open_nfs_origin(std::move(settings));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::nullopt;
  cache::NfsOrigin origin = std::move(*opened);
  auto measuring = measure_open_nfs_origin(origin);
  // A failed measurement arrives as nullopt rather than an early return, so the origin is still
  // closed below. The wait must end first, because closing moves the origin away.
  const std::optional<double> rate = co_await std::move(measuring);
  auto closing = cache::close_nfs_origin(std::move(origin));
  co_await std::move(closing);
  co_return rate;
}

util::Task<std::optional<double>> measure_read_rate(core::SharedOrigin origin) {
  if (auto* nfs = std::get_if<core::NfsOrigin>(&origin)) {
    auto measuring = measure_nfs_read_rate(std::move(*nfs));
    co_return co_await std::move(measuring);
  }
  // File reads would block the coroutine's thread, so the path variant runs on the blocking pool
  // with its own copy of the path.
  auto measuring =
      util::spawn_blocking([path = fs::path(std::get<core::PathOrigin>(origin).host_path)] {
        return measure_path_read_rate(path);
      });
  co_return co_await std::move(measuring);
}

// The repository finding; null when the listing fails, whose text the reply does not carry.
util::Task<json::OJson> find_repository(core::SharedOrigin origin, std::string repo_id,
                                        std::optional<std::string> revision) {
  auto listing = cache::list_origin_snapshots(std::move(origin), std::move(repo_id));
  auto snapshot = co_await std::move(listing);
  if (!snapshot) co_return json::OJson(nullptr);
  json::OJson finding = json::OJson::object();
  if (!*snapshot) {
    finding["present"] = false;
    finding["revision"] = nullptr;
    co_return finding;
  }
  const std::string& held = (*snapshot)->revision;
  // Without a requested revision any held snapshot counts as present. If abc is asked for and def
  // is held, the reply says not present but still names def.
  finding["present"] = !revision || *revision == held;
  finding["revision"] = held;
  co_return finding;
}

}  // namespace

// Names are sorted so that ties between repositories do not depend on listing order. A blobs
// directory that cannot be opened or read further ends only that repository's scan, and the search
// moves on to the next.
std::optional<fs::path> largest_hub_blob(const fs::path& hub) {
  std::vector<std::string> names = cache::list_hub_repos(hub);
  std::ranges::sort(names);
  std::optional<fs::path> best;
  std::uint64_t best_size = 0;
  for (const std::string& name : names) {
    std::error_code ec;
    fs::directory_iterator it(hub / name / "blobs", ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      struct stat st {};
      // lstat does not follow links, so a link in blobs is skipped instead of being measured as
      // its target.
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const auto size = static_cast<std::uint64_t>(st.st_size);
      if (size == 0 || size <= best_size) continue;
      best = it->path();
      best_size = size;
    }
  }
  return best;
}

std::optional<ReadSample> sample_file_read(const fs::path& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::vector<char> buffer(kReadBufferSize);
  ReadSample sample;
  // The clock starts after the open and the buffer allocation, so the time covers the reads alone.
  const auto start = std::chrono::steady_clock::now();
  // Short reads can carry the total past kSampleBytes by less than one buffer, so the sample keeps
  // the bytes actually read. A smaller file stops at its end, and an empty one returns a sample of
  // zero bytes.
  while (sample.bytes < kSampleBytes) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // An interrupted read has transferred nothing, so it is simply repeated.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    sample.bytes += static_cast<std::uint64_t>(n);
  }
  sample.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start);
  return sample;
}

double read_rate_mbps(std::uint64_t bytes, std::chrono::nanoseconds elapsed) {
  // The floor of one microsecond prevents a division by zero when the clock shows no elapsed time.
  const double seconds = std::max(std::chrono::duration<double>(elapsed).count(), 0.000001);
  // Decimal megabytes per second, rounded to two places: 8,388,608 bytes in 0.5 s is 16.777216,
  // which becomes 16.78.
  return std::round(static_cast<double>(bytes) / 1000000.0 / seconds * 100.0) / 100.0;
}

util::Task<core::ModuleResult> probe_origin(json::Value payload,
                                            std::shared_ptr<core::ModuleContext> context) {
  const ProbeRequest request = read_request(payload);

  // Only looks: a default root someone removed stays removed.
  auto resolving = util::spawn_blocking(
      [context] { return cache::load_cache_roots(*context, false).shared_origin; });
  const std::optional<core::SharedOrigin> origin = co_await std::move(resolving);
  json::OJson reply = json::OJson::object();
  // With no origin the reply holds "configured" alone; the other keys are absent, not null.
  if (!origin) {
    reply["configured"] = false;
    co_return reply;
  }

  auto probing = cache::probe_shared_origin(*origin);
  const std::expected<void, std::string> probed = co_await std::move(probing);
  // Both start as null and stay so when not requested, when the probe failed, or when the step
  // itself gave no result.
  json::OJson rate(nullptr);
  json::OJson repo(nullptr);
  if (probed) {
    if (request.measure) {
      auto measuring = measure_read_rate(*origin);
      const std::optional<double> mbps = co_await std::move(measuring);
      if (mbps) rate = *mbps;
    }
    if (request.hf_repo) {
      auto finding = find_repository(*origin, *request.hf_repo, request.revision);
      repo = co_await std::move(finding);
    }
  }

  reply["configured"] = true;
  reply["ok"] = probed.has_value();
  reply["detail"] = probed ? json::OJson(nullptr) : json::OJson(probed.error());
  reply["origin"] = cache::nfs_origin_url(*origin);
  reply["readMbps"] = std::move(rate);
  reply["repo"] = std::move(repo);
  co_return reply;
}

}  // namespace velmora::staging

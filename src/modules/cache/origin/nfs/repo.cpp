#include "modules/cache/origin/nfs/repo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "modules/bandwidth/bandwidth.hpp"
#include "modules/cache/copy.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/origin/nfs/read.hpp"
#include "modules/cache/origin/nfs/walk.hpp"
#include "modules/weights/weights.hpp"
#include "util/channel.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmora::cache {

namespace {

std::unexpected<std::string> repo_fail(std::string text) {
  return std::unexpected(std::move(text));
}

// A name that, joined into a path, would name something other than one entry of its directory.
bool unsafe_entry_name(std::string_view raw) {
  return raw.empty() || raw == "." || raw == ".." || raw.find('/') != std::string_view::npos ||
         raw.find('\0') != std::string_view::npos;
}

// The name for an error text: control bytes spelled out, so a NUL cannot cut the message short.
std::string shown_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

util::Task<std::expected<void, std::string>> walk_nfs_repo_tree(NfsOrigin& origin,
                                                                NfsFileHandle directory,
                                                                std::string prefix,
                                                                std::uint32_t depth,
                                                                RepoTree& out) {
  if (depth > kMaxRepoTreeDepth) co_return repo_fail("nfs origin: repo tree too deep");
  auto list = nfs_read_dir(origin, directory);
  auto listing = co_await std::move(list);
  if (!listing) co_return repo_fail(std::move(listing.error()));

  // Two entries of one name would have two transfers write one part file; names that differ
  // only in bytes that do not decode are the same name once decoded.
  std::unordered_set<std::string> seen;
  for (NfsDirEntry& entry : *listing) {
    if (unsafe_entry_name(entry.raw_name) || !seen.insert(entry.name).second) {
      co_return repo_fail(fmt::format("nfs origin: unsafe entry name {}", shown_name(entry.name)));
    }
    std::string path = prefix.empty() ? entry.name : prefix + "/" + entry.name;
    switch (entry.kind) {
      case NfsFileType::kRegular:
        if (!entry.handle) co_return repo_fail("nfs origin: server returned no file handle");
        out.files.push_back({std::move(path), std::move(*entry.handle), entry.size});
        break;
      case NfsFileType::kDirectory: {
        if (!entry.handle) co_return repo_fail("nfs origin: server returned no dir handle");
        out.directories.push_back(path);
        auto walk =
            walk_nfs_repo_tree(origin, std::move(*entry.handle), std::move(path), depth + 1, out);
        auto walked = co_await std::move(walk);
        if (!walked) co_return walked;
        break;
      }
      case NfsFileType::kSymlink: {
        if (!entry.handle) co_return repo_fail("nfs origin: server returned no link handle");
        auto readlink = nfs_readlink(origin, *entry.handle);
        auto target = co_await std::move(readlink);
        if (!target) co_return repo_fail(std::move(target.error()));
        out.links.push_back({std::move(path), util::utf8_lossy(std::move(*target))});
        break;
      }
      default:
        break;
    }
  }
  co_return std::expected<void, std::string>{};
}

namespace {

constexpr std::string_view kRepoLogTarget = "gpu_velmora_worker::modules::cache::origin::nfs";
constexpr std::uint32_t kMaxLinkHops = 8;
constexpr mode_t kDirMode = 0777;
constexpr mode_t kFileMode = 0666;

using Outcome = std::expected<void, std::string>;
using SharedFd = std::shared_ptr<const util::UniqueFd>;

// (directory, last component) of a walked path; the directory is empty at the top.
std::pair<std::string, std::string> split_leaf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {{}, std::string(path)};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

// Whether a link target, resolved the way the kernel will resolve it once the tree is in place,
// stays inside the repository. Links met on the way are followed through the walked tree, so a
// chain of links that each look harmless cannot climb out either; a component that is no walked
// link counts as a directory, which errs on the side of refusing.
Outcome check_link(const RepoTreeLink& link,
                   const std::unordered_map<std::string_view, const std::string*>& links) {
  std::vector<std::string> stack = util::split_slashes(link.path);
  stack.pop_back();
  std::deque<std::string> rest;
  std::uint32_t hops = 1;
  const std::string* target = &link.target;
  for (;;) {
    if (target->find('\0') != std::string::npos) {
      return repo_fail("nfs origin: symlink target holds a NUL byte");
    }
    if (target->starts_with('/')) return repo_fail("nfs origin: absolute symlink target refused");
    std::vector<std::string> parts = util::split_slashes(*target);
    rest.insert(rest.begin(), parts.begin(), parts.end());
    target = nullptr;
    while (!rest.empty() && target == nullptr) {
      std::string component = std::move(rest.front());
      rest.pop_front();
      if (component.empty() || component == ".") continue;
      if (component == "..") {
        if (stack.empty()) return repo_fail("nfs origin: symlink escapes the repository");
        stack.pop_back();
        continue;
      }
      std::string path;
      for (const std::string& part : stack) path += part + "/";
      path += component;
      if (auto found = links.find(path); found != links.end()) {
        if (++hops > kMaxLinkHops) return repo_fail("nfs origin: symlink chain too deep");
        target = found->second;
      } else {
        stack.push_back(std::move(component));
      }
    }
    if (target == nullptr) return {};
  }
}

Outcome check_links(const RepoTree& tree) {
  std::unordered_map<std::string_view, const std::string*> links;
  for (const RepoTreeLink& link : tree.links) links.emplace(link.path, &link.target);
  for (const RepoTreeLink& link : tree.links) {
    if (auto checked = check_link(link, links); !checked) return checked;
  }
  return {};
}

// The directory `relative` below the directory `root`, opened one component at a time without
// following a link. With `create`, missing directories are made, and a link in the way (left by
// an earlier attempt over another tree) is replaced by a directory instead of being entered.
std::expected<util::UniqueFd, int> open_below(int root, std::string_view relative, bool create) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  util::UniqueFd current(::openat(root, ".", kFlags));
  if (!current) return std::unexpected(errno);
  if (relative.empty()) return current;
  for (const std::string& name : util::split_slashes(relative)) {
    util::UniqueFd next(::openat(current.get(), name.c_str(), kFlags));
    if (!next && create) {
      const int err = errno;
      if (err == ELOOP || err == ENOTDIR) {
        struct stat st {};
        if (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(st.st_mode)) {
          return std::unexpected(err);
        }
        if (::unlinkat(current.get(), name.c_str(), 0) != 0) return std::unexpected(errno);
      } else if (err != ENOENT) {
        return std::unexpected(err);
      }
      if (::mkdirat(current.get(), name.c_str(), kDirMode) != 0 && errno != EEXIST) {
        return std::unexpected(errno);
      }
      next.reset(::openat(current.get(), name.c_str(), kFlags));
    }
    if (!next) return std::unexpected(errno);
    current = std::move(next);
  }
  return current;
}

// The length of the part file at `path`, 0 when there is none (or something else is there).
std::uint64_t part_size(int staging, std::string_view path) {
  auto [directory, leaf] = split_leaf(path);
  auto parent = open_below(staging, directory, false);
  if (!parent) return 0;
  struct stat st {};
  if (::fstatat(parent->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::optional<std::string> read_identity(int staging) {
  util::UniqueFd file(::openat(staging, std::string(kStagingIdentityName).c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return std::string(util::trim(text));
    text.append(buffer, static_cast<std::size_t>(got));
    // An identity is one revision; anything this long is not one.
    if (text.size() > 65536) return std::nullopt;
  }
}

struct PreparedStaging {
  SharedFd staging;
  bool reset = false;
  std::optional<std::uint64_t> resume_point;
  // What the resume point counts of each file, by path (when it was measured).
  std::map<std::string, std::uint64_t> kept;
};

// The staging directory made ready for the transfers: a directory of another revision (or of
// none) cleared, the identity written, the resume point measured when asked for, and every
// walked directory present.
std::expected<PreparedStaging, std::string> prepare_staging(const std::filesystem::path& path,
                                                            const std::string& revision,
                                                            const RepoTree& tree,
                                                            bool measure_resume) {
  PreparedStaging out;
  {
    util::UniqueFd existing(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const bool absent = !existing && errno == ENOENT;
    if (!absent && !(existing && read_identity(existing.get()) == revision)) {
      existing.reset();
      if (auto removed = util::remove_tree(path); !removed) {
        return repo_fail("reset stale staging dir: " + removed.error().to_string());
      }
      out.reset = true;
    }
  }

  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return repo_fail("create staging dir: " + util::IoError{ec, {}}.system_message());
  util::UniqueFd staging(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!staging) return repo_fail("create staging dir: " + util::errno_message(errno));

  {
    util::UniqueFd identity(
        ::openat(staging.get(), std::string(kStagingIdentityName).c_str(),
                 O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode));
    if (!identity) return repo_fail("write staging identity: " + util::errno_message(errno));
    if (auto written = util::write_all(identity.get(), revision, {}); !written) {
      return repo_fail("write staging identity: " + written.error().system_message());
    }
  }

  if (measure_resume) {
    std::uint64_t total = 0;
    for (const RepoTreeFile& file : tree.files) {
      const std::uint64_t kept = std::min(part_size(staging.get(), file.path), file.size);
      out.kept[file.path] = kept;
      total = kept > std::numeric_limits<std::uint64_t>::max() - total
                  ? std::numeric_limits<std::uint64_t>::max()
                  : total + kept;
    }
    out.resume_point = total;
  }

  for (const std::string& directory : tree.directories) {
    if (auto made = open_below(staging.get(), directory, true); !made) {
      return repo_fail("create dir: " + util::errno_message(made.error()));
    }
  }
  out.staging = std::make_shared<const util::UniqueFd>(std::move(staging));
  return out;
}

struct OpenedPart {
  SharedFd parent;
  std::string leaf;
  SharedFd file;
  std::uint64_t size = 0;
};

// The part file of `path`, created when absent, reached without following any link; a link
// standing where it belongs is removed, never written through.
std::expected<OpenedPart, std::string> open_part(int staging, std::string_view path) {
  auto [directory, leaf] = split_leaf(path);
  auto parent = open_below(staging, directory, true);
  if (!parent) return repo_fail("open file: " + util::errno_message(parent.error()));
  struct stat st {};
  if (::fstatat(parent->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode) && ::unlinkat(parent->get(), leaf.c_str(), 0) != 0) {
    return repo_fail("open file: " + util::errno_message(errno));
  }
  util::UniqueFd file(::openat(parent->get(), leaf.c_str(),
                               O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                               kFileMode));
  if (!file) return repo_fail("open file: " + util::errno_message(errno));
  if (::fstat(file.get(), &st) != 0) return repo_fail("open file: " + util::errno_message(errno));
  if (!S_ISREG(st.st_mode)) return repo_fail("open file: " + util::errno_message(EINVAL));
  return OpenedPart{std::make_shared<const util::UniqueFd>(std::move(*parent)), std::move(leaf),
                    std::make_shared<const util::UniqueFd>(std::move(file)),
                    static_cast<std::uint64_t>(st.st_size)};
}

// Links go in last, through the same descriptors as the files, then the identity goes: from
// here on the staging directory is complete.
Outcome place_links(int staging, const std::vector<RepoTreeLink>& links) {
  for (const RepoTreeLink& link : links) {
    auto [directory, leaf] = split_leaf(link.path);
    auto parent = open_below(staging, directory, true);
    if (!parent) return repo_fail("recreate symlink: " + util::errno_message(parent.error()));
    (void)::unlinkat(parent->get(), leaf.c_str(), 0);
    if (::symlinkat(link.target.c_str(), parent->get(), leaf.c_str()) != 0) {
      return repo_fail("recreate symlink: " + util::errno_message(errno));
    }
  }
  if (::unlinkat(staging, std::string(kStagingIdentityName).c_str(), 0) != 0) {
    return repo_fail("remove staging identity: " + util::errno_message(errno));
  }
  return {};
}

// The bytes of each file (by path) that one fetch has put on the progress: its share of the
// resume point, then every byte reported received. A transfer aborted when another fails may
// have a write running on the blocking pool, which ends after it and lands bytes in the part file
// that nobody reported; the next attempt finds them beyond this account. Callable from any thread.
class PartLedger {
 public:
  std::uint64_t accounted(const std::string& path) const {
    std::lock_guard lock(mu_);
    const auto found = bytes_.find(path);
    return found == bytes_.end() ? 0 : found->second;
  }
  void set(const std::string& path, std::uint64_t bytes) {
    std::lock_guard lock(mu_);
    bytes_[path] = bytes;
  }
  void add(const std::string& path, std::uint64_t bytes) {
    std::lock_guard lock(mu_);
    bytes_[path] += bytes;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t> bytes_;
};

// What every file transfer of one attempt shares.
struct TransferContext {
  core::NfsOrigin settings;
  NfsLimits limits;
  StripedReadTuning stripe;
  std::shared_ptr<bandwidth::BandwidthLimiter> limiter;
  CopyProgressSink progress;
  SharedFd staging;
  std::shared_ptr<PartLedger> ledger;

  void report(CopyProgress kind, std::uint64_t bytes) const {
    if (progress) progress(kind, bytes);
  }
};

util::Task<Outcome> transfer_file(std::shared_ptr<const TransferContext> context, RepoTreeFile file,
                                  std::optional<TransferHandle> transfer) {
  auto opening = util::spawn_blocking(
      [staging = context->staging, path = file.path] { return open_part(staging->get(), path); });
  auto opened = co_await std::move(opening);
  if (!opened) co_return repo_fail(std::move(opened.error()));
  std::uint64_t start = opened->size;
  if (start > file.size) {
    auto truncating = util::spawn_blocking(
        [part = opened->file] { return ::ftruncate(part->get(), 0) == 0 ? 0 : errno; });
    const int truncated = co_await std::move(truncating);
    if (truncated != 0)
      co_return repo_fail("reset oversized partial: " + util::errno_message(truncated));
    context->report(CopyProgress::kTakenBack, file.size);
    context->ledger->set(file.path, 0);
    start = 0;
  }
  // Written by an earlier attempt of this fetch after its transfer was aborted: received all the
  // same, and never reported.
  if (const std::uint64_t accounted = context->ledger->accounted(file.path); start > accounted) {
    context->report(CopyProgress::kReceived, start - accounted);
    context->ledger->set(file.path, start);
  }
  if (start == file.size) co_return Outcome{};

  CopyProgressSink progress = [context, path = file.path](CopyProgress kind, std::uint64_t bytes) {
    if (kind == CopyProgress::kReceived) context->ledger->add(path, bytes);
    context->report(kind, bytes);
  };
  NfsRangeCopy range{file.handle, start, file.size, context->limiter, std::move(progress), {}};
  if (transfer) range.cancelled = [transfer = *transfer] { return transfer.cancelled(); };
  if (file.size - start >= kStripeMinimumRemainder) {
    opened->file.reset();
    // The reader opens the part by path; naming it through the directory descriptor keeps that
    // open below the directory this transfer checked, whatever the path outside it holds.
    std::filesystem::path partial =
        fmt::format("/proc/self/fd/{}/{}", opened->parent->get(), opened->leaf);
    auto reading = striped_nfs_read_cancellable(context->settings, std::move(range),
                                                std::move(partial), context->stripe);
    auto read = co_await std::move(reading);
    if (!read) co_return repo_fail(std::move(read.error()));
    co_return Outcome{};
  }

  auto connecting = open_nfs_origin(context->settings, context->limits);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return repo_fail(std::move(connected.error()));
  NfsOrigin origin = std::move(*connected);
  auto copying = copy_nfs_range(origin, range, opened->file, "write file", "flush file");
  auto copied = co_await std::move(copying);
  auto closing = close_nfs_origin(std::move(origin));
  co_await std::move(closing);
  co_return copied;
}

// Sends the transfer's outcome exactly once: a transfer unwound before it had one (aborted, or
// ended by an exception) still answers, so the attempt never waits for it in vain.
class OutcomeReport {
 public:
  explicit OutcomeReport(util::Sender<Outcome> tx) : tx_(std::move(tx)) {}
  OutcomeReport(const OutcomeReport&) = delete;
  OutcomeReport& operator=(const OutcomeReport&) = delete;
  ~OutcomeReport() {
    if (!sent_) (void)tx_.try_send(repo_fail("nfs origin: file transfer ended without an outcome"));
  }
  void send(Outcome outcome) {
    sent_ = true;
    (void)tx_.try_send(std::move(outcome));
  }

 private:
  util::Sender<Outcome> tx_;
  bool sent_ = false;
};

util::Task<void> run_transfer(std::shared_ptr<const TransferContext> context, RepoTreeFile file,
                              std::optional<TransferHandle> transfer, util::Sender<Outcome> tx) {
  OutcomeReport report(std::move(tx));
  auto transferring = transfer_file(std::move(context), std::move(file), std::move(transfer));
  auto outcome = co_await std::move(transferring);
  report.send(std::move(outcome));
}

// The attempt's transfers; whatever ends the attempt ends them too.
struct RunningTransfers {
  std::vector<util::TaskHandle<void>> handles;

  RunningTransfers() = default;
  RunningTransfers(const RunningTransfers&) = delete;
  RunningTransfers& operator=(const RunningTransfers&) = delete;
  ~RunningTransfers() {
    for (const auto& handle : handles) handle.abort();
  }

  // Aborts them and waits until each has unwound, so the next attempt measures part files that
  // no transfer of this one is still writing.
  util::Task<void> stop() {
    for (const auto& handle : handles) handle.abort();
    for (const auto& handle : handles) {
      auto joining = handle.join();
      (void)co_await std::move(joining);
    }
    handles.clear();
  }
};

struct OriginRepo {
  std::string revision;
  RepoTree tree;
};

util::Task<std::expected<OriginRepo, std::string>> walk_origin_repo(NfsOrigin& origin,
                                                                    std::string name) {
  auto finding_hub = nfs_lookup_dir(origin, origin.root, "hub");
  auto hub = co_await std::move(finding_hub);
  if (!hub) co_return repo_fail(std::move(hub.error()));
  if (!*hub) co_return repo_fail("nfs origin: hub dir not found");
  auto finding_repo = nfs_lookup_dir(origin, **hub, name);
  auto repo = co_await std::move(finding_repo);
  if (!repo) co_return repo_fail(std::move(repo.error()));
  if (!*repo) co_return repo_fail(fmt::format("nfs origin: repo {} not found", name));
  auto reading = read_nfs_main_revision(origin, **repo);
  auto revision = co_await std::move(reading);
  if (!revision) co_return repo_fail(std::move(revision.error()));
  if (!*revision)
    co_return repo_fail(fmt::format("nfs origin: repo {} has no valid revision", name));
  OriginRepo out{std::move(**revision), {}};
  auto walking = walk_nfs_repo_tree(origin, **repo, "", 0, out.tree);
  auto walked = co_await std::move(walking);
  if (!walked) co_return repo_fail(std::move(walked.error()));
  co_return out;
}

// One attempt, from opening the origin to a complete staging directory without identity.
// `resume_reported` is set once the resume point went to the progress.
util::Task<Outcome> fetch_attempt(const NfsRepoFetch& fetch, const std::filesystem::path& staging,
                                  std::shared_ptr<PartLedger> ledger, bool& resume_reported) {
  auto opening = open_nfs_origin(fetch.settings, fetch.limits);
  auto opened = co_await std::move(opening);
  if (!opened) co_return repo_fail(std::move(opened.error()));
  NfsOrigin origin = std::move(*opened);
  auto walking = walk_origin_repo(origin, hub_repo_dir_name(fetch.repo_id));
  auto walked = co_await std::move(walking);
  auto closing = close_nfs_origin(std::move(origin));
  co_await std::move(closing);
  if (!walked) co_return repo_fail(std::move(walked.error()));
  if (auto checked = check_links(walked->tree); !checked) co_return checked;
  auto tree = std::make_shared<const RepoTree>(std::move(walked->tree));

  auto preparing = util::spawn_blocking(
      [staging, revision = walked->revision, tree, measure = !resume_reported] {
        return prepare_staging(staging, revision, *tree, measure);
      });
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return repo_fail(std::move(prepared.error()));

  auto context = std::make_shared<TransferContext>(
      TransferContext{fetch.settings, fetch.limits, fetch.stripe, fetch.limiter, fetch.progress,
                      prepared->staging, ledger});
  if (prepared->reset) context->report(CopyProgress::kReset, 0);
  if (prepared->resume_point) {
    context->report(CopyProgress::kResumePoint, *prepared->resume_point);
    for (const auto& [path, kept] : prepared->kept) ledger->set(path, kept);
    resume_reported = true;
  }

  // The transfers run on this task's strand: the progress sink is never called concurrently, and
  // the striped reader's own readers still take their connections in parallel.
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = util::channel<Outcome>(tree->files.size() + 1);
  RunningTransfers running;
  std::optional<std::string> failure;
  std::size_t next = 0;
  std::size_t active = 0;
  while (!failure && (next < tree->files.size() || active > 0)) {
    while (active < kRepoFetchParallelFiles && next < tree->files.size()) {
      std::optional<TransferHandle> transfer;
      if (fetch.cancel) {
        auto admitted = check_transfer_cancelled(fetch.cancel);
        if (!admitted) {
          failure = std::move(admitted.error());
          break;
        }
        transfer = std::move(*admitted);
      }
      auto task = run_transfer(context, tree->files[next], std::move(transfer), tx);
      running.handles.push_back(util::spawn_on(executor, std::move(task), "nfs repo file"));
      ++next;
      ++active;
    }
    if (failure || active == 0) break;
    auto receiving = rx.recv();
    auto outcome = co_await std::move(receiving);
    --active;
    if (outcome && !*outcome) failure = std::move(outcome->error());
  }
  if (failure) {
    auto stopping = running.stop();
    co_await std::move(stopping);
    co_return repo_fail(std::move(*failure));
  }

  auto linking = util::spawn_blocking(
      [staging = prepared->staging, tree] { return place_links(staging->get(), tree->links); });
  co_return co_await std::move(linking);
}

}  // namespace

util::Task<std::expected<void, std::string>> fetch_nfs_repo(NfsRepoFetch fetch) {
  std::filesystem::path staging = fetch.model_dir;
  staging += kStagingSuffix;
  bool resume_reported = false;
  const auto ledger = std::make_shared<PartLedger>();
  std::string last_error;
  for (std::uint32_t attempt = 1; attempt <= kRepoFetchAttempts; ++attempt) {
    if (attempt > 1) {
      log::warn(kRepoLogTarget,
                "nfs origin: whole-repo fetch interrupted; resuming from the partial staging dir",
                {{"attempt", attempt}, {"error", last_error}});
      auto pause = util::sleep_for(fetch.retry_pause);
      co_await std::move(pause);
    }
    if (fetch.cancel && fetch.cancel->is_cancelled()) {
      co_return repo_fail(std::string(kTransferCancelled));
    }
    auto attempting = fetch_attempt(fetch, staging, ledger, resume_reported);
    auto attempted = co_await std::move(attempting);
    if (attempted) {
      auto finishing = util::spawn_blocking([staging, model_dir = fetch.model_dir]() -> Outcome {
        // The rename publishes the copy: what it names must be on stable storage first, and the
        // new name itself after it.
        if (auto synced = sync_tree(staging); !synced) {
          return repo_fail("flush staged dir failed: " + synced.error().to_string());
        }
        // Whatever stands at the destination is a stale or broken copy: the staged one wins.
        (void)util::remove_tree(model_dir);
        std::error_code ec;
        std::filesystem::rename(staging, model_dir, ec);
        if (ec)
          return repo_fail("rename staged dir failed: " + util::IoError{ec, {}}.system_message());
        if (auto synced = util::sync_directory(model_dir.parent_path()); !synced) {
          return repo_fail("flush hub directory failed: " + synced.error().to_string());
        }
        return {};
      });
      co_return co_await std::move(finishing);
    }
    // A cancelled operation leaves the staging directory for whoever stages the model next.
    if (fetch.cancel && fetch.cancel->is_cancelled()) {
      co_return repo_fail(std::string(kTransferCancelled));
    }
    last_error = std::move(attempted.error());
  }
  co_return repo_fail(fmt::format("nfs origin: whole-repo fetch failed after {} attempts: {}",
                                  kRepoFetchAttempts, last_error));
}

}  // namespace velmora::cache

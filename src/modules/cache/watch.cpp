/*
 * Tells whether changes in a model hub's directory tree come from the worker's own writes, and
 * supplies the changes themselves. Writers hold a guard that counts them in the registry, and
 * releasing the last guard for a name leaves a short quiet period. A separate thread turns inotify
 * records into full paths for a handler, extending its watches as directories appear. The
 * classifier reduces such paths to repository names and asks the registry whether all of them are
 * suppressed. The id-to-directory map is shared between the watcher thread and callers of watch(),
 * under its own mutex.
 */
#include "modules/cache/watch.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "modules/cache/layout.hpp"
#include "util/error.hpp"
#include "util/task.hpp"
#include "util/text.hpp"

namespace velmora::cache {

// Nulling the source's registry leaves one guard per registration, so the writer count drops
// exactly once.
HubWriteGuard::HubWriteGuard(HubWriteGuard&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), name_(std::move(other.name_)) {}

HubWriteGuard& HubWriteGuard::operator=(HubWriteGuard&& other) noexcept {
  if (this != &other) {
    // The registration held so far is released before the other is taken over. If both guards name
    // the same repository, its count goes from 2 to 1 and no quiet period starts.
    if (registry_ != nullptr) registry_->unregister_hub_write(name_);
    registry_ = std::exchange(other.registry_, nullptr);
    name_ = std::move(other.name_);
  }
  return *this;
}

HubWriteGuard::~HubWriteGuard() {
  if (registry_ != nullptr) registry_->unregister_hub_write(name_);
}

HubWriteRegistry::HubWriteRegistry(Clock now) : now_(std::move(now)) {}

HubWriteGuard HubWriteRegistry::register_hub_write(std::string_view repo_id) {
  std::string name = hub_repo_dir_name(repo_id);
  {
    std::lock_guard lock(mu_);
    ++active_[name];
    // A name sits in at most one of the two maps: it leaves this one while writers are active and
    // returns when the last of them unregisters.
    quiet_until_.erase(name);
  }
  return HubWriteGuard(this, std::move(name));
}

void HubWriteRegistry::unregister_hub_write(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = active_.find(name);
  if (it == active_.end()) return;
  if (--it->second == 0) {
    active_.erase(it);
    // The quiet period covers events of the finished write that the watcher has yet to read. A
    // release at t=10 s suppresses the name until just before t=12 s.
    quiet_until_[name] = now_() + kHubWriteQuiet;
  }
}

bool HubWriteRegistry::hub_write_suppressed(const std::set<std::string>& names) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  // Expired entries are purged before the lookup, so mere presence in the map below means the
  // period is still running.
  std::erase_if(quiet_until_, [&](const auto& entry) { return entry.second <= now; });
  if (names.empty()) return false;
  for (const std::string& name : names) {
    if (!active_.contains(name) && !quiet_until_.contains(name)) return false;
  }
  return true;
}

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> kMarkerEndings = {".vlmr.lock", ".vlmr.manifest.ok",
                                                            ".vlmr.manifest.ok.tmp"};

// IN_ONLYDIR makes adding a watch on a non-directory fail with ENOTDIR, which add_tree relies on
// to skip replaced directories.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB |
                                     IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;

// The path's components without the empty one a trailing separator leaves.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const fs::path& part : path) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// The first component of `path` below `hub`, or none when the path is not below it.
std::optional<std::string> first_component_below(const std::vector<fs::path>& hub,
                                                 const fs::path& path) {
  const std::vector<fs::path> parts = components(path);
  if (parts.size() <= hub.size()) return std::nullopt;
  // Comparing whole components rather than text keeps /data/hub2/x from counting as below
  // /data/hub.
  for (std::size_t i = 0; i < hub.size(); ++i) {
    if (parts[i] != hub[i]) return std::nullopt;
  }
  return parts[hub.size()].native();
}

std::string os_error(std::string_view step, const fs::path& path, int err) {
  return util::IoError::from_errno(fmt::format("{} {}", step, path.string()), err).to_string();
}

}  // namespace

// For hub /data/hub, the path /data/hub/models--a--b.vlmr.lock yields "models--a--b", as does any
// file inside that repository's directory. A batch touching one suppressed and one unsuppressed
// repository is still relevant.
bool classify_hub_event_path(const std::vector<fs::path>& paths, const fs::path& hub,
                             HubWriteRegistry& registry) {
  const std::vector<fs::path> hub_parts = components(hub);
  std::set<std::string> names;
  for (const fs::path& path : paths) {
    std::optional<std::string> name = first_component_below(hub_parts, path);
    if (!name || !util::is_utf8(*name)) continue;
    for (std::string_view ending : kMarkerEndings) {
      if (name->ends_with(ending)) {
        name->resize(name->size() - ending.size());
        break;
      }
    }
    if (name->starts_with(kRepoDirPrefix)) names.insert(std::move(*name));
  }
  if (names.empty()) return true;
  return !registry.hub_write_suppressed(names);
}

std::expected<std::unique_ptr<DirTreeWatcher>, std::string> DirTreeWatcher::create(
    Handler handler) {
  util::UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return std::unexpected(util::IoError::from_errno("inotify_init1").to_string());
  util::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return std::unexpected(util::IoError::from_errno("eventfd").to_string());
  std::unique_ptr<DirTreeWatcher> watcher(
      new DirTreeWatcher(std::move(inotify), std::move(wake), std::move(handler)));
  try {
    // The thread starts only once the object is fully built, because run() uses its members. The
    // raw pointer stays valid since the destructor joins the thread.
    watcher->thread_ = std::thread([raw = watcher.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("start watcher thread: {}", e.what()));
  }
  return watcher;
}

DirTreeWatcher::DirTreeWatcher(util::UniqueFd inotify, util::UniqueFd wake, Handler handler)
    : inotify_(std::move(inotify)), wake_(std::move(wake)), handler_(std::move(handler)) {}

// The flag is set before the wake-up write, as the thread may be sleeping in a poll without
// timeout. This must not run on the watcher thread itself, for instance from the handler, because
// a thread cannot join itself.
DirTreeWatcher::~DirTreeWatcher() {
  stop_.store(true);
  const std::uint64_t one = 1;
  // The eventfd counter cannot overflow with one write, so this write does not fail.
  [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

std::size_t DirTreeWatcher::watched() const {
  std::lock_guard lock(mu_);
  return dirs_.size();
}

std::expected<void, std::string> DirTreeWatcher::watch(const fs::path& root) {
  return add_tree(root, /*follow=*/true);
}

// Adds the watch before listing the directory: a subdirectory created in between is then either
// listed or announced by an event. Being found both ways does no harm, since inotify returns the
// same id for a directory already watched.
std::expected<void, std::string> DirTreeWatcher::add_tree(const fs::path& dir, bool follow) {
  const std::uint32_t mask = follow ? kWatchMask : (kWatchMask | IN_DONT_FOLLOW);
  const int wd = ::inotify_add_watch(inotify_.get(), dir.c_str(), mask);
  if (wd < 0) {
    const int err = errno;
    // Below the root, a directory that is gone or was replaced by a file has nothing to watch.
    if (!follow && (err == ENOENT || err == ENOTDIR)) return {};
    return std::unexpected(os_error("watch", dir, err));
  }
  {
    std::lock_guard lock(mu_);
    // A directory moved within the tree keeps its watch id; its path is updated here.
    dirs_[wd] = dir;
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Cuts a long walk short so that the destructor's join need not wait for the whole tree.
    if (stop_.load()) return {};
    std::error_code type_ec;
    // symlink_status does not follow links, so a link to a parent directory cannot make the
    // recursion endless.
    if (it->symlink_status(type_ec).type() != fs::file_type::directory) continue;
    if (auto added = add_tree(it->path(), /*follow=*/false); !added) return added;
  }
  return {};
}

void DirTreeWatcher::report(DirTreeWatchItem item) {
  if (handler_) handler_(std::move(item));
}

void DirTreeWatcher::run() {
  pthread_setname_np(pthread_self(), "hub-watch");
  // An exception leaving a thread function would terminate the process, so it is reported here
  // instead.
  try {
    read_events();
  } catch (const std::exception& e) {
    util::report_panic("hub watcher thread", e.what());
  } catch (...) {
    util::report_panic("hub watcher thread", "unknown exception");
  }
  handler_ = nullptr;
}

void DirTreeWatcher::read_events() {
  // The alignment is needed because records are read in place through an inotify_event pointer.
  // The kernel returns whole records only, so none is split across two reads.
  alignas(inotify_event) std::array<char, 64 * 1024> buffer;
  std::array<pollfd, 2> fds{pollfd{inotify_.get(), POLLIN, 0}, pollfd{wake_.get(), POLLIN, 0}};
  while (!stop_.load()) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      report(std::unexpected(util::IoError::from_errno("poll inotify").to_string()));
      return;
    }
    // The wake-up is checked first, so stopping takes precedence over events already queued.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
      report(std::unexpected(std::string("inotify descriptor failed")));
      return;
    }
    // Reads until the non-blocking descriptor reports EAGAIN, then returns to poll.
    for (;;) {
      const ssize_t got = ::read(inotify_.get(), buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        report(std::unexpected(util::IoError::from_errno("read inotify").to_string()));
        return;
      }
      if (got == 0) break;
      for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        // Advances before any of the continue statements below can skip the record. A 16-byte
        // header with len 16 moves the offset by 32.
        at += sizeof(inotify_event) + event->len;
        // Must precede the map lookup: an overflow record carries watch id -1, which has no
        // directory.
        if ((event->mask & IN_Q_OVERFLOW) != 0) {
          report(std::unexpected(std::string("inotify event queue overflowed; events were lost")));
          continue;
        }
        // The directory is copied out so that the lock is released before add_tree, which takes
        // the same non-recursive mutex, and before the handler runs.
        fs::path dir;
        {
          std::lock_guard lock(mu_);
          const auto found = dirs_.find(event->wd);
          if (found == dirs_.end()) continue;
          // The kernel has dropped this watch, for example after the directory was deleted, so its
          // id no longer stands for a path.
          if ((event->mask & IN_IGNORED) != 0) {
            dirs_.erase(found);
            continue;
          }
          dir = found->second;
        }
        // The name is NUL-padded to its record's length.
        fs::path path = event->len > 0 ? dir / std::string(event->name) : dir;
        // The new directory's tree is watched before its path is reported. Files already inside
        // get no report of their own, and a failed walk is reported without ending the thread.
        if ((event->mask & IN_ISDIR) != 0 && (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
          if (auto added = add_tree(path, /*follow=*/false); !added) {
            report(std::unexpected(std::move(added.error())));
          }
          if (stop_.load()) return;
        }
        // Each item carries one path, so a rename inside the tree arrives as two items, one for
        // the old name and one for the new.
        report(std::vector<fs::path>{std::move(path)});
      }
    }
  }
}

}  // namespace velmora::cache

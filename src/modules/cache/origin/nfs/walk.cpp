// Listings and walks. The lookups of this header live in lookup.cpp.
#include "modules/cache/origin/nfs/walk.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>
#include <variant>

#include "modules/cache/origin/nfs/rpc.hpp"
#include "util/arith.hpp"
#include "util/text.hpp"

namespace velmora::cache {

namespace {

// The top-level directory is depth 0, so directories down to depth 16 are walked and one at depth
// 17 fails the whole walk.
constexpr std::uint32_t kMaxSnapshotDepth = 16;
// Same reach as the snapshot walk, but here depth 17 adds zero to the total instead of failing it.
constexpr std::uint32_t kMaxTreeSizeDepth = 16;
// The first call runs with hops 0 and each followed link adds one, so a path may pass through 8
// links; the ninth raises hops to 9 and fails. This is what ends a link that points at itself.
constexpr std::uint32_t kWalkMaxLinkHops = 8;

// An unexpected<std::string> converts to every expected type used here, so one helper serves
// coroutines with different result types.
std::unexpected<std::string> walk_fail(std::string text) {
  return std::unexpected(std::move(text));
}

// The entry a raw READDIRPLUS entry stands for, or why it cannot be used. A name is the unit every
// later call and record path is built from, so one that could split into several components (or
// none) is refused rather than passed on.
std::expected<NfsDirEntry, std::string> dir_entry_from(const entryplus3& raw) {
  if (raw.name == nullptr || raw.name[0] == '\0') {
    return walk_fail("nfs origin readdir: server sent an entry without a name");
  }
  const std::string_view name(raw.name);
  if (name.find('/') != std::string_view::npos) {
    return walk_fail("nfs origin readdir: server sent an entry name with \"/\": " +
                     util::utf8_lossy(name));
  }
  NfsDirEntry entry;
  entry.raw_name = std::string(name);
  entry.name = util::utf8_lossy(name);
  // An entry can arrive without a handle. It stays in the listing with the handle empty, so
  // callers must test it before descending.
  if (raw.name_handle.handle_follows != 0) {
    auto handle = nfs_handle_from(raw.name_handle.post_op_fh3_u.handle);
    if (!handle) return walk_fail("nfs origin readdir: " + handle.error());
    entry.handle = std::move(*handle);
  }
  if (auto attributes = nfs_attributes_from(raw.name_attributes)) {
    entry.kind = attributes->type;
    entry.size = attributes->size;
  }
  return entry;
}

using util::saturating_add;

// Splits at every "/" and keeps empty parts, which the walk later skips: "../a//b" gives "..",
// "a", "", "b". On the last part slash is npos, and substr cuts the oversized count at the end of
// the string. An empty target gives one empty part.
std::vector<std::string> split_link_target(std::string_view target) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = target.find('/', start);
    parts.emplace_back(target.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Fetches attributes for walk_nfs_repository when a lookup came back without them. The callbacks
// write into locals of this coroutine by reference, so the call must be awaited before those
// locals are read or go away.
util::Task<std::expected<NfsAttributes, std::string>> nfs_getattr(NfsOrigin& origin,
                                                                  const NfsFileHandle& handle) {
  GETATTR3args args{};
  args.object = nfs_fh3_view(handle);
  std::uint32_t status = NFS3_OK;
  NfsAttributes attributes;
  auto call = nfs_call(
      origin, "getattr",
      [&](rpc_context* rpc, rpc_cb cb, void* p) {
        return rpc_nfs3_getattr_async(rpc, cb, &args, p);
      },
      [&](void* reply) {
        const auto* res = static_cast<const GETATTR3res*>(reply);
        status = res->status;
        if (status == NFS3_OK)
          attributes = nfs_attributes_from(res->GETATTR3res_u.resok.obj_attributes);
      });
  auto done = co_await std::move(call);
  // Two separate failures are told apart here: the call itself did not complete, or it completed
  // and the server answered with an error status. The status means something only in the second
  // case.
  if (!done) co_return walk_fail(std::move(done.error()));
  if (status != NFS3_OK) co_return walk_fail("nfs origin getattr: " + nfs3_status_name(status));
  co_return attributes;
}

}  // namespace

util::Task<std::expected<std::string, std::string>> nfs_readlink(NfsOrigin& origin,
                                                                 const NfsFileHandle& handle) {
  READLINK3args args{};
  args.symlink = nfs_fh3_view(handle);
  std::uint32_t status = NFS3_OK;
  std::string target;
  auto call = nfs_call(
      origin, "readlink",
      [&](rpc_context* rpc, rpc_cb cb, void* p) {
        return rpc_nfs3_readlink_async(rpc, cb, &args, p);
      },
      [&](void* reply) {
        const auto* res = static_cast<const READLINK3res*>(reply);
        status = res->status;
        // The target is copied into a string of our own because libnfs keeps the reply only for
        // the length of the callback. A null pointer leaves the target empty.
        if (status == NFS3_OK && res->READLINK3res_u.resok.data != nullptr) {
          target = res->READLINK3res_u.resok.data;
        }
      });
  auto done = co_await std::move(call);
  if (!done) co_return walk_fail(std::move(done.error()));
  if (status != NFS3_OK) co_return walk_fail("nfs origin readlink: " + nfs3_status_name(status));
  co_return target;
}

util::Task<std::expected<NfsDirPage, std::string>> nfs_read_dir_page(NfsOrigin& origin,
                                                                     const NfsFileHandle& directory,
                                                                     std::uint64_t cookie,
                                                                     std::string verifier) {
  READDIRPLUS3args args{};
  args.dir = nfs_fh3_view(directory);
  args.cookie = cookie;
  // The copy is bounded by the field's size, and args starts zeroed, so a verifier shorter than
  // the field is padded with zeros and a longer one is cut.
  std::memcpy(args.cookieverf, verifier.data(), std::min(verifier.size(), sizeof args.cookieverf));
  args.dircount = kNfsReaddirDircount;
  args.maxcount = kNfsReaddirMaxcount;

  std::uint32_t status = NFS3_OK;
  NfsDirPage page;
  // Starting from the requested cookie means a page without entries returns the same cookie, which
  // is how nfs_read_dir notices that nothing moved.
  page.cookie = cookie;
  // The reply callback cannot return an error to the coroutine, so a refused entry leaves its text
  // here and it is reported once the call is done.
  std::string refused;
  auto call = nfs_call(
      origin, "readdirplus",
      [&](rpc_context* rpc, rpc_cb cb, void* p) {
        return rpc_nfs3_readdirplus_async(rpc, cb, &args, p);
      },
      [&](void* reply) {
        const auto* res = static_cast<const READDIRPLUS3res*>(reply);
        status = res->status;
        // On any other status the reply union does not hold the resok member, so it must not be
        // read.
        if (status != NFS3_OK) return;
        const READDIRPLUS3resok& ok = res->READDIRPLUS3res_u.resok;
        page.verifier.assign(ok.cookieverf, sizeof ok.cookieverf);
        page.eof = ok.reply.eof != 0;
        // libnfs lays the entries out in its decode buffer at 4-byte alignment only; each is
        // copied out before its 8-byte fields are read.
        for (const void* next = ok.reply.entries; next != nullptr;) {
          entryplus3 copy;
          std::memcpy(&copy, next, sizeof copy);
          const entryplus3* raw = &copy;
          next = copy.nextentry;
          // The cookie advances before "." and ".." are skipped; otherwise a page holding only
          // those two would look like no progress and fail the listing.
          page.cookie = raw->cookie;
          if (raw->name != nullptr &&
              (std::strcmp(raw->name, ".") == 0 || std::strcmp(raw->name, "..") == 0)) {
            continue;
          }
          auto entry = dir_entry_from(*raw);
          if (!entry) {
            refused = std::move(entry.error());
            return;
          }
          page.entries.push_back(std::move(*entry));
        }
      });
  auto done = co_await std::move(call);
  if (!done) co_return walk_fail(std::move(done.error()));
  if (status != NFS3_OK) co_return walk_fail("nfs origin readdir: " + nfs3_status_name(status));
  if (!refused.empty()) co_return walk_fail(std::move(refused));
  co_return page;
}

util::Task<std::expected<std::vector<NfsDirEntry>, std::string>> nfs_read_dir(
    NfsOrigin& origin, const NfsFileHandle& directory) {
  std::uint64_t cookie = 0;
  // A listing starts from cookie 0 with a zeroed verifier, as NFSv3 asks. Later requests must send
  // back the cookie and verifier of the page before, as a pair.
  std::string verifier(sizeof(cookieverf3), '\0');
  std::vector<NfsDirEntry> result;
  while (true) {
    auto next = nfs_read_dir_page(origin, directory, cookie, verifier);
    auto page = co_await std::move(next);
    if (!page) co_return walk_fail(std::move(page.error()));
    std::ranges::move(page->entries, std::back_inserter(result));
    // The end is checked before progress, so an empty last page, whose cookie has not moved, ends
    // the listing normally.
    if (page->eof) co_return result;
    // A page that leaves the cookie where it was would be asked for again and again, whether or
    // not it carried entries (with entries, the listing would also grow without end).
    if (page->cookie == cookie) co_return walk_fail("nfs origin readdir: server made no progress");
    cookie = page->cookie;
    verifier = std::move(page->verifier);
  }
}

util::Task<std::expected<void, std::string>> walk_nfs_snapshot(
    NfsOrigin& origin, std::vector<NfsFileHandle> stack, std::string prefix,
    std::vector<NfsSnapshotFile>& records, std::uint32_t depth) {
  // Fails rather than cutting the tree short, so a caller never takes a partial list of records
  // for a full one. Records appended before any failure stay in the vector.
  if (depth > kMaxSnapshotDepth) co_return walk_fail("nfs origin: snapshot tree too deep");
  if (stack.empty()) co_return walk_fail("nfs origin: empty snapshot walk stack");
  const NfsFileHandle directory = stack.back();
  auto list = nfs_read_dir(origin, directory);
  auto listing = co_await std::move(list);
  if (!listing) co_return walk_fail(std::move(listing.error()));

  for (const NfsDirEntry& entry : *listing) {
    std::string path = prefix.empty() ? entry.name : prefix + "/" + entry.name;
    if (entry.kind == NfsFileType::kDirectory) {
      if (!entry.handle) continue;
      // Each child gets its own copy of the stack with itself on top, so siblings start from the
      // same place and a link further down can still climb by ".." through its real parents.
      std::vector<NfsFileHandle> below = stack;
      below.push_back(*entry.handle);
      auto walk = walk_nfs_snapshot(origin, std::move(below), std::move(path), records, depth + 1);
      auto walked = co_await std::move(walk);
      if (!walked) co_return walked;
    } else if (entry.kind == NfsFileType::kRegular) {
      records.push_back({std::move(path), entry.size});
    } else if (entry.kind == NfsFileType::kSymlink) {
      // The resolution moves along its own copy: where one link led must not change where the
      // next entry's ".." leads.
      std::vector<NfsFileHandle> link_stack = stack;
      // The link is looked up again by its raw name as a one-component path, which makes the
      // repository walk read and follow it. Hops start at 0 for each entry.
      auto resolve = walk_nfs_repository(origin, link_stack, directory, {entry.raw_name}, 0);
      auto found = co_await std::move(resolve);
      if (!found) co_return walk_fail(std::move(found.error()));
      // A link that leads nowhere, to a directory or to another special type is left out without
      // an error; only a failed resolution stops the walk.
      if (*found && (*found)->attributes && (*found)->attributes->type == NfsFileType::kRegular) {
        records.push_back({std::move(path), (*found)->attributes->size});
      }
    }
  }
  co_return std::expected<void, std::string>{};
}

util::Task<std::expected<std::optional<NfsFound>, std::string>> walk_nfs_repository(
    NfsOrigin& origin, std::vector<NfsFileHandle>& stack, NfsFileHandle directory,
    std::vector<std::string> components, std::uint32_t hops) {
  if (hops > kWalkMaxLinkHops) co_return walk_fail("nfs origin: symlink chain too deep");
  // The top of the stack must be the directory being searched. Pushing it when it is already there
  // would make the first ".." land in the same directory again.
  if (stack.empty() || stack.back() != directory) stack.push_back(std::move(directory));

  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::string& component = components[i];
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      // The last remaining entry is the repository root, so it is never popped. With [repository,
      // snapshots, revision], the target "../../blobs/x" pops from 3 to 1 and then enters blobs,
      // while a third ".." fails.
      if (stack.size() <= 1) co_return walk_fail("nfs origin: symlink escapes the repository");
      stack.pop_back();
      continue;
    }
    if (stack.empty()) co_return walk_fail("nfs origin: empty walk stack");
    auto lookup = nfs_lookup_path(origin, stack.back(), component);
    auto looked = co_await std::move(lookup);
    if (!looked) co_return walk_fail(std::move(looked.error()));
    auto* found = std::get_if<NfsFound>(&*looked);
    if (found == nullptr) co_return std::optional<NfsFound>{};
    // The type decides between descending, following and finishing, so missing attributes are
    // fetched before going on.
    if (!found->attributes) {
      auto getattr = nfs_getattr(origin, found->handle);
      auto attributes = co_await std::move(getattr);
      if (!attributes) co_return walk_fail(std::move(attributes.error()));
      found->attributes = *attributes;
    }

    const bool last = i + 1 == components.size();
    if (found->attributes->type == NfsFileType::kDirectory) {
      stack.push_back(std::move(found->handle));
    } else if (found->attributes->type == NfsFileType::kSymlink) {
      auto readlink = nfs_readlink(origin, found->handle);
      auto target = co_await std::move(readlink);
      if (!target) co_return walk_fail(std::move(target.error()));
      if (target->starts_with('/'))
        co_return walk_fail("nfs origin: absolute symlink target refused");
      // The target replaces the link's own component and the unread components follow it: for
      // "a/link/c" with target "../x", the rest is "..", "x", "c". It is resolved from the top of
      // the stack, the directory that holds the link.
      std::vector<std::string> rest = split_link_target(*target);
      rest.insert(rest.end(), std::make_move_iterator(components.begin() + i + 1),
                  std::make_move_iterator(components.end()));
      NfsFileHandle here = stack.back();
      auto follow = walk_nfs_repository(origin, stack, std::move(here), std::move(rest), hops + 1);
      co_return co_await std::move(follow);
    } else {
      // Something that is neither a directory nor a link cannot have components below it, so the
      // path counts as not found.
      if (!last) co_return std::optional<NfsFound>{};
      co_return std::optional<NfsFound>{std::move(*found)};
    }
  }
  // Reached when the components run out while standing in a directory, also when they were empty,
  // "." or ".." only.
  co_return std::optional<NfsFound>{};
}

// Sums one level and recurses into directories. Links are not followed, so a link loop cannot trap
// it, and a failure at any level fails the whole sum.
util::Task<std::expected<std::uint64_t, std::string>> nfs_tree_size(NfsOrigin& origin,
                                                                    NfsFileHandle directory,
                                                                    std::uint32_t depth) {
  if (depth > kMaxTreeSizeDepth) co_return std::uint64_t{0};
  auto list = nfs_read_dir(origin, directory);
  auto listing = co_await std::move(list);
  if (!listing) co_return walk_fail(std::move(listing.error()));
  std::uint64_t total = 0;
  for (const NfsDirEntry& entry : *listing) {
    if (entry.kind == NfsFileType::kDirectory) {
      if (!entry.handle) continue;
      auto below = nfs_tree_size(origin, *entry.handle, depth + 1);
      auto size = co_await std::move(below);
      if (!size) co_return size;
      // Saturating keeps huge reported sizes at the maximum instead of wrapping round to a small
      // total.
      total = saturating_add(total, *size);
    } else {
      total = saturating_add(total, entry.size);
    }
  }
  co_return total;
}

}  // namespace velmora::cache

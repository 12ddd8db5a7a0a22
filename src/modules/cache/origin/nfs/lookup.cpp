/*
 * Resolves one name in one NFS directory with a single LOOKUP call. The general lookup keeps "not
 * there" apart from real failures by returning it as a value, and the directory lookup builds on
 * it and reduces the outcome to a handle or nothing. The reply callback writes into locals of the
 * coroutine, which are examined once the awaited call has completed.
 */
#include <utility>

#include <fmt/format.h>

#include "modules/cache/origin/nfs/rpc.hpp"
#include "modules/cache/origin/nfs/walk.hpp"

namespace velmora::cache {

util::Task<std::expected<NfsLookup, std::string>> nfs_lookup_path(NfsOrigin& origin,
                                                                  const NfsFileHandle& directory,
                                                                  std::string_view name) {
  // libnfs takes the name as a C string; a name holding a NUL byte cannot exist on the server.
  std::string sent(name);
  if (sent.find('\0') != std::string::npos) co_return NfsNotFound{};
  // Status and handle are kept apart, so a server refusal and an unusable handle in a good reply
  // each get their own error text.
  std::optional<std::uint32_t> status;
  std::expected<NfsFound, std::string> found = std::unexpected(std::string());
  auto looking = nfs_call(
      origin, "lookup",
      [&](rpc_context* rpc, rpc_cb cb, void* p) {
        LOOKUP3args args{};
        args.what.dir = nfs_fh3_view(directory);
        args.what.name = sent.data();
        return rpc_nfs3_lookup_async(rpc, cb, &args, p);
      },
      [&](void* reply) {
        const auto& result = *static_cast<const LOOKUP3res*>(reply);
        // Stored before the check, because the resok part of the reply union is valid only for
        // NFS3_OK.
        status = static_cast<std::uint32_t>(result.status);
        if (result.status != NFS3_OK) return;
        const LOOKUP3resok& ok = result.LOOKUP3res_u.resok;
        auto handle = nfs_handle_from(ok.object);
        if (!handle) {
          found = std::unexpected(fmt::format("nfs origin lookup {}: {}", name, handle.error()));
          return;
        }
        found = NfsFound{std::move(*handle), nfs_attributes_from(ok.obj_attributes)};
      });
  auto looked = co_await std::move(looking);
  if (!looked) co_return std::unexpected(std::move(looked).error());
  if (*status == NFS3ERR_NOENT) co_return NfsNotFound{};
  if (*status != NFS3_OK) {
    co_return std::unexpected(
        fmt::format("nfs origin lookup {}: {}", name, nfs3_status_name(*status)));
  }
  if (!found) co_return std::unexpected(std::move(found).error());
  co_return std::move(*found);
}

util::Task<std::expected<std::optional<NfsFileHandle>, std::string>> nfs_lookup_dir(
    NfsOrigin& origin, const NfsFileHandle& directory, std::string_view name) {
  auto looking = nfs_lookup_path(origin, directory, name);
  auto looked = co_await std::move(looking);
  if (!looked) co_return std::unexpected(std::move(looked).error());
  auto* found = std::get_if<NfsFound>(&*looked);
  if (found == nullptr) co_return std::nullopt;
  // A known non-directory counts as not found. NFSv3 servers may leave attributes out of a reply;
  // the handle is then accepted without knowing its type.
  if (found->attributes && found->attributes->type != NfsFileType::kDirectory) {
    co_return std::nullopt;
  }
  co_return std::move(found->handle);
}

}  // namespace velmora::cache

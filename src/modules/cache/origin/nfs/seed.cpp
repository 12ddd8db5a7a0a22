/*
 * Changes an NFS origin through NFSv3 procedures: making, writing, committing, renaming and
 * removing objects, and uploading a local directory tree. A procedure is built as a pair of
 * callables, one that queues the request and one that copies what is needed out of the reply, and
 * nfs_call runs them while the coroutine is suspended, so they may refer to its locals. An upload
 * walks the local tree depth first, does its disk work on the blocking pool, and lets the remote
 * size of a file decide where sending starts. That makes the order and durability of writes
 * matter: a file must grow from its start without gaps. Failures travel back as text in the
 * returned expected, and the first one ends the operation.
 */
#include "modules/cache/origin/nfs/seed.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "modules/bandwidth/bandwidth.hpp"
#include "modules/cache/origin/nfs/read.hpp"
#include "modules/cache/origin/nfs/rpc.hpp"
#include "modules/cache/origin/nfs/walk.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::cache {
namespace {

namespace fs = std::filesystem;

// Levels below the top directory that an upload enters; the next one is refused.
constexpr std::uint32_t kMaxUploadDepth = 16;

// The default argument reads errno at the call, before the body allocates a string that could
// overwrite it. A caller that has to run another system call first saves the value and passes it
// explicitly, as list_local_dir does around closedir.
std::string os_error(std::string_view step, int err = errno) {
  return util::IoError::from_errno(std::string(step), err).to_string();
}

// The arguments hold the name as a C string: `name` must stay alive (and unchanged) until the
// request was queued.
diropargs3 dir_op(const NfsFileHandle& directory, std::string& name) {
  // Nothing is copied here: the result points into both `directory` and `name`. It is therefore
  // built inside the queuing callback, from a std::string that lives in the awaiting coroutine.
  return diropargs3{.dir = nfs_fh3_view(directory), .name = name.data()};
}

// One procedure whose reply matters only for its status; `Res` is the reply type.
template <class Res>
util::Task<std::expected<std::uint32_t, std::string>> call_for_status(NfsOrigin& origin,
                                                                      std::string_view label,
                                                                      RpcIssue issue) {
  // The initial value is never mistaken for an answer, because a call that got no reply returns
  // its error before `status` is looked at. An NFS-level refusal is not an error here: it comes
  // back as the value, so that a caller can accept some codes, such as NFS3ERR_NOENT on a removal.
  std::uint32_t status = NFS3_OK;
  // `Res` has to be the reply type of the very procedure that `issue` queues, since the cast from
  // void* is unchecked.
  RpcTake take = [&status](void* reply) { status = static_cast<const Res*>(reply)->status; };
  auto call = nfs_call(origin, label, issue, take);
  auto called = co_await std::move(call);
  if (!called) co_return std::unexpected(std::move(called.error()));
  co_return status;
}

// MKDIR and CREATE differ only in the procedure and its label.
enum class NewObject { kDirectory, kFile };

// Sends MKDIR or CREATE and returns the handle of the new object, either from the reply or, when
// the reply names none, from a lookup of the same name. Both procedures share one error path, so
// the branches below differ just in argument and reply types.
util::Task<std::expected<NfsFileHandle, std::string>> make_object(NfsOrigin& origin,
                                                                  const NfsFileHandle& directory,
                                                                  std::string_view name,
                                                                  NewObject kind) {
  const std::string_view label = kind == NewObject::kDirectory ? "mkdir" : "create";
  std::string name_arg(name);
  std::uint32_t status = NFS3_OK;
  // Three outcomes are kept apart: empty means the server sent no handle, an error inside means it
  // sent one that nfs_handle_from refused, and a value is usable. Only the empty case falls back
  // to the lookup.
  std::optional<std::expected<NfsFileHandle, std::string>> handle;
  auto take_handle = [&](const post_op_fh3& obj) {
    if (obj.handle_follows) handle = nfs_handle_from(obj.post_op_fh3_u.handle);
  };
  RpcIssue issue;
  RpcTake take;
  if (kind == NewObject::kDirectory) {
    issue = [&](rpc_context* rpc, rpc_cb cb, void* p) {
      // A zeroed sattr3 has its "set" flags off, so mode, owner and times are left to the server.
      // MKDIR fails when the name exists, which is why nfs_upload_tree looks the directory up
      // first.
      MKDIR3args args{.where = dir_op(directory, name_arg), .attributes = sattr3{}};
      return rpc_nfs3_mkdir_async(rpc, cb, &args, p);
    };
    take = [&](void* reply) {
      const auto* res = static_cast<const MKDIR3res*>(reply);
      status = res->status;
      if (status == NFS3_OK) take_handle(res->MKDIR3res_u.resok.obj);
    };
  } else {
    issue = [&](rpc_context* rpc, rpc_cb cb, void* p) {
      CREATE3args args{.where = dir_op(directory, name_arg), .how = createhow3{}};
      // UNCHECKED means that a file already present under this name is not an error, in contrast
      // to MKDIR above.
      args.how.mode = UNCHECKED;
      args.how.createhow3_u.obj_attributes = sattr3{};
      return rpc_nfs3_create_async(rpc, cb, &args, p);
    };
    take = [&](void* reply) {
      const auto* res = static_cast<const CREATE3res*>(reply);
      status = res->status;
      if (status == NFS3_OK) take_handle(res->CREATE3res_u.resok.obj);
    };
  }
  auto call = nfs_call(origin, label, issue, take);
  auto called = co_await std::move(call);
  if (!called) co_return std::unexpected(std::move(called.error()));
  if (status != NFS3_OK) {
    co_return std::unexpected(
        fmt::format("nfs origin {} {}: {}", label, name, nfs3_status_name(status)));
  }
  // A refused handle ends the call here, although the object may by now exist on the server.
  if (handle && !*handle) {
    co_return std::unexpected(fmt::format("nfs origin {} {}: {}", label, name, handle->error()));
  }
  if (handle) co_return std::move(**handle);
  // A server may create the object without naming its handle; the name finds it.
  auto lookup = nfs_lookup_path(origin, directory, name);
  auto found = co_await std::move(lookup);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // The lookup can succeed without finding anything, for instance when another client removed the
  // object in between; that falls through to the error below.
  if (auto* object = std::get_if<NfsFound>(&*found)) co_return std::move(object->handle);
  co_return std::unexpected(fmt::format("nfs origin {} {}: no handle returned", label, name));
}

// Writes `bytes` to `file` from `offset`, each WRITE FILE_SYNC or followed by a COMMIT, so what
// the server acknowledged is durable when this returns: the size-based resumption of an upload
// trusts the remote size.
util::Task<std::expected<void, std::string>> write_range(NfsOrigin& origin,
                                                         const NfsFileHandle& file,
                                                         std::string_view bytes,
                                                         std::uint64_t offset) {
  // `sent` counts acknowledged bytes, not requested ones, so a short write is continued where the
  // server stopped. With a write size of 1,048,576 and 2,500,000 bytes, full acceptance gives
  // requests of 1,048,576, 1,048,576 and 402,848. Had the first been accepted for just 400,000,
  // the second would start at offset + 400,000. Empty `bytes` send nothing and succeed.
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // A write_size of 0 makes `count` 0, and then one of the two checks on `accepted` ends the
    // loop with an error instead of letting it spin.
    const auto count =
        static_cast<std::uint32_t>(std::min<std::size_t>(origin.write_size, bytes.size() - sent));
    std::uint32_t status = NFS3_OK;
    std::uint32_t accepted = 0;
    stable_how committed = FILE_SYNC;
    RpcIssue issue = [&](rpc_context* rpc, rpc_cb cb, void* p) {
      WRITE3args args{};
      args.file = nfs_fh3_view(file);
      // `sent` is captured by reference but stays unchanged until the reply has been handled, so
      // position, count and data pointer describe the same range.
      args.offset = offset + sent;
      args.count = count;
      args.stable = FILE_SYNC;
      // libnfs encodes the data while queuing and never writes through the pointer.
      args.data.data_len = count;
      args.data.data_val = const_cast<char*>(bytes.data() + sent);
      return rpc_nfs3_write_async(rpc, cb, &args, p);
    };
    RpcTake take = [&](void* reply) {
      const auto* res = static_cast<const WRITE3res*>(reply);
      status = res->status;
      // The resok arm of the reply union is valid only on success; on another status the bytes
      // there mean something else.
      if (status != NFS3_OK) return;
      accepted = res->WRITE3res_u.resok.count;
      committed = res->WRITE3res_u.resok.committed;
    };
    auto call = nfs_call(origin, "write", issue, take);
    auto called = co_await std::move(call);
    if (!called) co_return std::unexpected(std::move(called.error()));
    if (status != NFS3_OK) {
      co_return std::unexpected(fmt::format("nfs origin write: {}", nfs3_status_name(status)));
    }
    // Without this check a server that keeps answering success with a count of zero would hold the
    // loop here forever, as `sent` would not advance.
    if (accepted == 0) co_return std::unexpected("nfs origin write: server accepted zero bytes");
    // Taking a larger count would skip bytes that were never sent.
    if (accepted > count) {
      co_return std::unexpected("nfs origin write: server acknowledged more bytes than were sent");
    }
    sent += accepted;
    // The reply states the level of stability actually reached. Anything weaker than FILE_SYNC may
    // still sit in the server's memory, so it is committed before the next range is sent.
    if (committed != FILE_SYNC) {
      auto commit = nfs_commit_file(origin, file);
      if (auto done = co_await std::move(commit); !done) co_return done;
    }
  }
  co_return std::expected<void, std::string>{};
}

// ---- local side of an upload (run on the blocking pool) -----------------------------------------

// The raw names of the entries of `dir`, in the order the system lists them.
std::expected<std::vector<std::string>, std::string> list_local_dir(const fs::path& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return std::unexpected(os_error("read local dir"));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared before each readdir, since the work in between, such as growing the vector, may leave
  // a value behind.
  errno = 0;
  while (const dirent* d = ::readdir(stream)) {
    const std::string_view name = d->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Saved before closedir, which may set errno itself.
  const int err = errno;
  ::closedir(stream);
  if (err != 0) return std::unexpected(os_error("read local dir", err));
  return names;
}

enum class LocalKind { kDirectory, kSymlink, kFile };

// `size` is filled in for regular files and `target` for symbolic links; otherwise they keep their
// defaults.
struct LocalEntry {
  LocalKind kind = LocalKind::kFile;
  std::uint64_t size = 0;
  std::string target;
};

// The entry's own type (a link is not followed) with what its upload needs. Devices, FIFOs and
// sockets are refused here, before anything could open one and wait on it.
std::expected<LocalEntry, std::string> inspect_local_entry(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(os_error("stat local entry"));
  if (S_ISDIR(st.st_mode)) return LocalEntry{.kind = LocalKind::kDirectory};
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(path, ec);
    if (ec) return std::unexpected(util::IoError{ec, "read local symlink"}.to_string());
    return LocalEntry{.kind = LocalKind::kSymlink, .target = util::utf8_lossy(target.native())};
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(fmt::format(
        "nfs origin: upload refused: \"{}\" is not a regular file, directory or symbolic link",
        util::utf8_lossy(path.native())));
  }
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error("stat local file"));
  return LocalEntry{.kind = LocalKind::kFile, .size = static_cast<std::uint64_t>(st.st_size)};
}

// Shared with the blocking jobs that read it, so an aborted upload cannot close it under them.
using SeedSharedFd = std::shared_ptr<util::UniqueFd>;

// O_NONBLOCK: should the entry have become a FIFO since it was inspected, opening and reading
// it return at once instead of waiting for a writer.
std::expected<SeedSharedFd, std::string> open_local_file(const fs::path& path,
                                                         std::uint64_t offset) {
  // O_NOFOLLOW makes the open fail if the last path component has become a symbolic link since it
  // was inspected, so the upload does not leave the tree through it.
  auto fd = std::make_shared<util::UniqueFd>(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!*fd) return std::unexpected(os_error("open local file"));
  // The file position set here is where read_local_piece continues; the local offset is not passed
  // along again. On a resumed upload it has to equal the remote offset of the first write.
  if (offset != 0 && ::lseek(fd->get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return std::unexpected(os_error("seek local file"));
  }
  return fd;
}

// Reads from the current position and advances it, so two reads on one descriptor must not
// overlap. The piece may be shorter than `size`, and an empty one means end of file. A read
// interrupted by a signal is repeated.
std::expected<std::string, std::string> read_local_piece(const util::UniqueFd& fd,
                                                         std::size_t size) {
  std::string piece(size, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), piece.data(), size);
    if (n >= 0) {
      piece.resize(static_cast<std::size_t>(n));
      return piece;
    }
    if (errno != EINTR) return std::unexpected(os_error("read local file"));
  }
}

// Chooses between skipping, resuming and starting over by comparing sizes; contents are not
// compared. With 10,000,000 local bytes, a remote size of 10,000,000 ends the upload at once,
// 4,000,000 sends the last 6,000,000, and 12,000,000 replaces the file. Resuming depends on
// earlier writes having been made in file order and durable, as write_range leaves them.
util::Task<std::expected<void, std::string>> upload_file(
    NfsOrigin& origin, const fs::path& path, const NfsFileHandle& remote, const std::string& name,
    std::uint64_t local_size, const std::shared_ptr<bandwidth::BandwidthLimiter>& limiter) {
  auto lookup = nfs_lookup_path(origin, remote, name);
  auto existing = co_await std::move(lookup);
  if (!existing) co_return std::unexpected(std::move(existing.error()));
  std::uint64_t offset = 0;
  NfsFileHandle file;
  bool fresh = true;
  if (auto* found = std::get_if<NfsFound>(&*existing)) {
    // When the server gave no attributes the size counts as 0, so a non-empty local file is
    // written again from its start through the handle found.
    const std::uint64_t remote_size = found->attributes ? found->attributes->size : 0;
    if (remote_size == local_size) co_return std::expected<void, std::string>{};
    if (remote_size < local_size) {
      offset = remote_size;
      file = std::move(found->handle);
      fresh = false;
    } else {
      // A longer remote file cannot be completed by appending, so it is removed and `fresh` stays
      // true, which leads to the creation below.
      auto remove = nfs_remove_file(origin, remote, name);
      if (auto removed = co_await std::move(remove); !removed) co_return removed;
    }
  }
  // Reached with `fresh` true when the name was missing or has just been removed. For an empty
  // local file this creation is the whole upload, because the first piece read is already empty.
  if (fresh) {
    auto create = nfs_create_file(origin, remote, name);
    auto created = co_await std::move(create);
    if (!created) co_return std::unexpected(std::move(created.error()));
    file = std::move(*created);
  }

  // The job captures copies of path and offset, so it does not depend on this coroutine's frame
  // while it runs on another thread.
  auto open = util::spawn_blocking([path, offset] { return open_local_file(path, offset); });
  auto fd = co_await std::move(open);
  if (!fd) co_return std::unexpected(std::move(fd.error()));
  // A write size of 0 would read nothing and end every file at once.
  const std::size_t piece_size =
      std::clamp<std::uint32_t>(origin.write_size, 1, kNfsMaxTransferSize);
  // Every job made from this lambda carries its own copy of the shared pointer, which keeps the
  // descriptor open until the last read has returned.
  auto read_piece = [fd = *fd, piece_size] { return read_local_piece(*fd, piece_size); };
  auto first = util::spawn_blocking(read_piece);
  auto piece = co_await std::move(first);
  if (!piece) co_return std::unexpected(std::move(piece.error()));
  // The end of the file stops the loop, not `local_size`, so bytes appended since the inspection
  // are sent too. For a file of two pieces A and B: A is read, A is written while B is read, then
  // B is written while the empty piece is read.
  while (!piece->empty()) {
    // A null limiter means no limit. The wait covers the whole piece and comes before it is sent.
    if (limiter) {
      auto wait = bandwidth::limit_bandwidth(*limiter, piece->size());
      co_await std::move(wait);
    }
    // The next piece is read from the disk while this one travels: still one WRITE at a time,
    // in file order, but the server no longer waits on the local read between two of them.
    auto write = write_range(origin, file, *piece, offset);
    auto read = util::spawn_blocking(read_piece);
    using boost::asio::experimental::awaitable_operators::operator&&;
    // Both results are in hand before either is checked, and `next` is kept apart from `piece`
    // because the running write still views the bytes of `piece`. If both fail, the write's error
    // is the one reported.
    auto [written, next] = co_await (std::move(write) && std::move(read));
    if (!written) co_return written;
    if (!next) co_return std::unexpected(std::move(next.error()));
    // Has to come before the move: afterwards `piece` holds the next piece, and its size would be
    // added instead.
    offset += piece->size();
    piece = std::move(next);
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace

// An existing object of this name makes the call fail; callers that accept an existing directory
// look it up beforehand.
util::Task<std::expected<NfsFileHandle, std::string>> nfs_make_dir(NfsOrigin& origin,
                                                                   const NfsFileHandle& directory,
                                                                   std::string_view name) {
  auto make = make_object(origin, directory, name, NewObject::kDirectory);
  co_return co_await std::move(make);
}

util::Task<std::expected<NfsFileHandle, std::string>> nfs_create_file(
    NfsOrigin& origin, const NfsFileHandle& directory, std::string_view name) {
  auto make = make_object(origin, directory, name, NewObject::kFile);
  co_return co_await std::move(make);
}

// Creates the file, or takes the existing one, and writes from offset 0. With empty `bytes` only
// the creation happens. If a write fails, the file stays under its name with whatever was accepted
// so far.
util::Task<std::expected<void, std::string>> nfs_write_file(NfsOrigin& origin,
                                                            const NfsFileHandle& directory,
                                                            std::string_view name,
                                                            std::string_view bytes) {
  auto create = nfs_create_file(origin, directory, name);
  auto file = co_await std::move(create);
  if (!file) co_return std::unexpected(std::move(file.error()));
  auto write = write_range(origin, *file, bytes, 0);
  co_return co_await std::move(write);
}

util::Task<std::expected<void, std::string>> nfs_commit_file(NfsOrigin& origin,
                                                             const NfsFileHandle& file) {
  auto call =
      call_for_status<COMMIT3res>(origin, "commit", [&](rpc_context* rpc, rpc_cb cb, void* p) {
        // In NFSv3 a count of 0 means from the offset to the end of the file, so 0 and 0 commit
        // the whole file regardless of which range was just written.
        COMMIT3args args{.file = nfs_fh3_view(file), .offset = 0, .count = 0};
        return rpc_nfs3_commit_async(rpc, cb, &args, p);
      });
  auto status = co_await std::move(call);
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (*status != NFS3_OK) {
    co_return std::unexpected(fmt::format("nfs origin commit: {}", nfs3_status_name(*status)));
  }
  co_return std::expected<void, std::string>{};
}

util::Task<std::expected<void, std::string>> nfs_remove_file(NfsOrigin& origin,
                                                             const NfsFileHandle& directory,
                                                             std::string_view name) {
  std::string name_arg(name);
  auto call =
      call_for_status<REMOVE3res>(origin, "remove", [&](rpc_context* rpc, rpc_cb cb, void* p) {
        REMOVE3args args{.object = dir_op(directory, name_arg)};
        return rpc_nfs3_remove_async(rpc, cb, &args, p);
      });
  auto status = co_await std::move(call);
  if (!status) co_return std::unexpected(std::move(status.error()));
  // A name that is already gone counts as removed, so a removal can be repeated after a partial
  // failure.
  if (*status != NFS3_OK && *status != NFS3ERR_NOENT) {
    co_return std::unexpected(
        fmt::format("nfs origin remove {}: {}", name, nfs3_status_name(*status)));
  }
  co_return std::expected<void, std::string>{};
}

namespace {

// Hub repositories are a few levels deep; a server whose directories never end (or loop back on
// themselves) must not make a removal recurse without bound.
constexpr std::uint32_t kMaxRemoveDepth = 64;

// Removes `name` and everything below it, children before their directory. A missing name is a
// success. The first failure stops the walk and leaves the remaining entries in place, and a later
// run can carry on from there.
util::Task<std::expected<void, std::string>> remove_tree_at(NfsOrigin& origin,
                                                            const NfsFileHandle& directory,
                                                            std::string_view name,
                                                            std::uint32_t depth) {
  // The top is at depth 0, so directories at depth 64 are still handled and one at 65 is refused,
  // before it is looked up.
  if (depth > kMaxRemoveDepth)
    co_return std::unexpected(std::string("nfs origin: remote tree too deep"));
  auto lookup = nfs_lookup_path(origin, directory, name);
  auto looked = co_await std::move(lookup);
  if (!looked) co_return std::unexpected(std::move(looked.error()));
  const auto* found = std::get_if<NfsFound>(&*looked);
  if (found == nullptr) co_return std::expected<void, std::string>{};
  // Without attributes the type is unknown, and the object is treated as a file: a plain REMOVE is
  // sent and the server's answer decides.
  if (!found->attributes || found->attributes->type != NfsFileType::kDirectory) {
    auto remove = nfs_remove_file(origin, directory, name);
    co_return co_await std::move(remove);
  }

  // Refers into `looked`, which stays in this coroutine's frame until the end, so the handle is
  // valid throughout the recursion below.
  const NfsFileHandle& self = found->handle;
  auto list = nfs_read_dir(origin, self);
  auto listing = co_await std::move(list);
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  // The entries were read into memory before the first removal. The name passed on is the raw one,
  // so the server gets back the bytes it listed.
  for (const NfsDirEntry& entry : *listing) {
    if (entry.kind == NfsFileType::kDirectory) {
      auto below = remove_tree_at(origin, self, entry.raw_name, depth + 1);
      if (auto removed = co_await std::move(below); !removed) co_return removed;
    } else {
      auto remove = nfs_remove_file(origin, self, entry.raw_name);
      if (auto removed = co_await std::move(remove); !removed) co_return removed;
    }
  }

  // RMDIR works only on an empty directory, hence its place after the loop. An entry created by
  // someone else meanwhile makes the server refuse it, and that is returned as an error.
  std::string name_arg(name);
  auto call =
      call_for_status<RMDIR3res>(origin, "rmdir", [&](rpc_context* rpc, rpc_cb cb, void* p) {
        RMDIR3args args{.object = dir_op(directory, name_arg)};
        return rpc_nfs3_rmdir_async(rpc, cb, &args, p);
      });
  auto status = co_await std::move(call);
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (*status != NFS3_OK && *status != NFS3ERR_NOENT) {
    co_return std::unexpected(
        fmt::format("nfs origin rmdir {}: {}", name, nfs3_status_name(*status)));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace

util::Task<std::expected<void, std::string>> nfs_remove_tree(NfsOrigin& origin,
                                                             const NfsFileHandle& directory,
                                                             std::string_view name) {
  auto removing = remove_tree_at(origin, directory, name, 0);
  co_return co_await std::move(removing);
}

// Keeps "no repository directory" apart from failure: the former is a successful empty optional,
// while an error means that the origin could not be asked or gave a bad answer.
util::Task<std::expected<std::optional<std::string>, std::string>> read_origin_revision(
    NfsOrigin& origin, const NfsFileHandle& directory, std::string_view repository) {
  auto lookup = nfs_lookup_dir(origin, directory, repository);
  auto repo = co_await std::move(lookup);
  if (!repo) co_return std::unexpected(std::move(repo.error()));
  if (!*repo) co_return std::optional<std::string>{};
  auto read = read_nfs_main_revision(origin, **repo);
  co_return co_await std::move(read);
}

// Mirrors the local directory into `remote`, one entry at a time. Remote entries without a local
// counterpart are left alone. After a failure the finished entries stay, and a new run passes over
// files of equal size and resumes a partial one. Path, handle and limiter are taken by value, so
// each level of the recursion owns its own.
util::Task<std::expected<void, std::string>> nfs_upload_tree(
    NfsOrigin& origin, std::filesystem::path local, NfsFileHandle remote,
    std::shared_ptr<bandwidth::BandwidthLimiter> limiter, std::uint32_t depth) {
  if (depth > kMaxUploadDepth) co_return std::unexpected("nfs origin: local tree too deep");
  auto list = util::spawn_blocking([local] { return list_local_dir(local); });
  auto names = co_await std::move(list);
  if (!names) co_return std::unexpected(std::move(names.error()));

  for (const std::string& raw : *names) {
    // The local path keeps the raw bytes so that the system finds the entry; the remote side is
    // addressed by the UTF-8 form made below.
    const fs::path path = local / raw;
    auto inspect = util::spawn_blocking([path] { return inspect_local_entry(path); });
    auto entry = co_await std::move(inspect);
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    const std::string name = util::utf8_lossy(raw);

    switch (entry->kind) {
      case LocalKind::kDirectory: {
        // Looking first lets a repeated upload enter directories made by an earlier run, where a
        // plain MKDIR would fail.
        auto lookup = nfs_lookup_dir(origin, remote, name);
        auto existing = co_await std::move(lookup);
        if (!existing) co_return std::unexpected(std::move(existing.error()));
        NfsFileHandle sub;
        if (*existing) {
          sub = std::move(**existing);
        } else {
          auto make = nfs_make_dir(origin, remote, name);
          auto made = co_await std::move(make);
          if (!made) co_return std::unexpected(std::move(made.error()));
          sub = std::move(*made);
        }
        auto below = nfs_upload_tree(origin, path, std::move(sub), limiter, depth + 1);
        if (auto uploaded = co_await std::move(below); !uploaded) co_return uploaded;
        break;
      }
      case LocalKind::kSymlink: {
        // SYMLINK fails when the name exists, so whatever is there, even a whole directory, is
        // removed first. An existing link is not compared but made anew; a missing name passes
        // through as success.
        auto clear = nfs_remove_tree(origin, remote, name);
        if (auto cleared = co_await std::move(clear); !cleared) co_return cleared;
        std::string name_arg = name;
        auto call = call_for_status<SYMLINK3res>(origin, "symlink",
                                                 [&](rpc_context* rpc, rpc_cb cb, void* p) {
                                                   SYMLINK3args args{};
                                                   args.where = dir_op(remote, name_arg);
                                                   args.symlink.symlink_attributes = sattr3{};
                                                   // Points into `entry`, which lives until the end of
                                                   // this loop step and so outlasts the queuing of the
                                                   // request.
                                                   args.symlink.symlink_data = entry->target.data();
                                                   return rpc_nfs3_symlink_async(rpc, cb, &args, p);
                                                 });
        auto status = co_await std::move(call);
        if (!status) co_return std::unexpected(std::move(status.error()));
        if (*status != NFS3_OK) {
          co_return std::unexpected(
              fmt::format("nfs origin symlink {}: {}", name, nfs3_status_name(*status)));
        }
        break;
      }
      case LocalKind::kFile: {
        // The size is the one seen at inspection and serves the comparison with the remote file.
        auto upload = upload_file(origin, path, remote, name, entry->size, limiter);
        if (auto uploaded = co_await std::move(upload); !uploaded) co_return uploaded;
        break;
      }
    }
  }
  co_return std::expected<void, std::string>{};
}

// Both names lie in the same directory. Unlike in the removals, NFS3ERR_NOENT is a failure here,
// as a missing source means that nothing was renamed.
util::Task<std::expected<void, std::string>> nfs_rename(NfsOrigin& origin,
                                                        const NfsFileHandle& directory,
                                                        std::string_view from,
                                                        std::string_view to) {
  std::string from_arg(from);
  std::string to_arg(to);
  auto call =
      call_for_status<RENAME3res>(origin, "rename", [&](rpc_context* rpc, rpc_cb cb, void* p) {
        RENAME3args args{.from = dir_op(directory, from_arg), .to = dir_op(directory, to_arg)};
        return rpc_nfs3_rename_async(rpc, cb, &args, p);
      });
  auto status = co_await std::move(call);
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (*status != NFS3_OK) {
    co_return std::unexpected(
        fmt::format("nfs origin rename {} → {}: {}", from, to, nfs3_status_name(*status)));
  }
  co_return std::expected<void, std::string>{};
}

// The result is optional information: a failed call and a refusal by the server both give an empty
// optional, and the reason is dropped.
util::Task<std::optional<NfsFsStat>> nfs_fs_stat(NfsOrigin& origin) {
  std::optional<NfsFsStat> figures;
  RpcIssue issue = [&](rpc_context* rpc, rpc_cb cb, void* p) {
    FSSTAT3args args{.fsroot = nfs_fh3_view(origin.root)};
    return rpc_nfs3_fsstat_async(rpc, cb, &args, p);
  };
  RpcTake take = [&](void* reply) {
    const auto* res = static_cast<const FSSTAT3res*>(reply);
    if (res->status != NFS3_OK) return;
    // `abytes` is the space available to the user of our credential, which can be less than the
    // free space of the file system.
    figures = NfsFsStat{.total_bytes = res->FSSTAT3res_u.resok.tbytes,
                        .available_bytes = res->FSSTAT3res_u.resok.abytes};
  };
  auto call = nfs_call(origin, "fsstat", issue, take);
  auto called = co_await std::move(call);
  if (!called) co_return std::nullopt;
  co_return figures;
}

}  // namespace velmora::cache

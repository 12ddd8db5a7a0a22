// Directory reads for the cache's size and weight-file walks: the entries of an open directory
// straight from the kernel in large batches, with the type the file system keeps in each entry,
// so a walk needs no metadata call for what the entry already tells and resolves nothing by path.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string_view>

#include "util/fs.hpp"

namespace velmora::cache {

// One entry of a directory read: its name (valid during the callback only) and its d_type
// (DT_DIR, DT_REG, DT_LNK, ... or DT_UNKNOWN where the file system does not keep it).
struct ScannedEntry {
  const char* name;
  unsigned char type;
};

inline constexpr std::size_t kDirScanBufferBytes = 64 << 10;

// Calls `fn` for every entry of the open directory `dir_fd` except "." and "..", in the order the
// kernel lists them. False when reading failed part way (the entries read so far were passed).
// Reads from the descriptor's position: hand it a freshly opened directory.
template <class Fn>
bool scan_dir(int dir_fd, Fn&& fn) {
  // On the heap: walks recurse with one scan per level.
  const std::unique_ptr<char[]> buffer(new char[kDirScanBufferBytes]);
  for (;;) {
    const ssize_t got = ::getdents64(dir_fd, buffer.get(), kDirScanBufferBytes);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer.get() + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      fn(ScannedEntry{entry->d_name, entry->d_type});
    }
  }
}

// `name` under `dir_fd` opened as a directory for reading (`follow`: a link in its place is
// followed); invalid on failure.
inline util::UniqueFd open_dir_at(int dir_fd, const char* name, bool follow) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  return util::UniqueFd(::openat(dir_fd, name, flags));
}

}  // namespace velmora::cache

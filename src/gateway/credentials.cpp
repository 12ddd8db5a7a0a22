#include "gateway/credentials.hpp"

#include <sys/stat.h>

namespace velmora::gateway {

FileFingerprint file_fingerprint(const std::filesystem::path& path) {
  FileFingerprint fingerprint;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fingerprint;
  if (st.st_mtim.tv_sec < 0) return fingerprint;
  fingerprint.modified = std::pair{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                   static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  fingerprint.length = static_cast<std::uint64_t>(st.st_size);
  return fingerprint;
}

bool fingerprints_differ(const FileFingerprint& a, const FileFingerprint& b) {
  if (a.modified.has_value() != b.modified.has_value()) return true;
  if (!a.modified) return false;
  return *a.modified != *b.modified || a.length != b.length;
}

}  // namespace velmora::gateway

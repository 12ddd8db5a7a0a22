// SHA-256 of texts and files (OpenSSL EVP), lower-case hexadecimal. The file digest is the one
// loop every caller shares: the executable's build digest and the model weights checks alike.
//
// Reentrant; the file digest blocks on disk I/O, so keep it off event-loop threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace velmora::util {

// Size of the one buffer a file is streamed through, whatever the file's size.
inline constexpr std::size_t kSha256FileBuffer = 1 << 20;

// Called with 0 before the file is opened and before every read (a chance to stop), and with
// the byte count of each chunk once it has been digested. Returning false stops the digest.
using Sha256FileHook = std::function<bool(std::uint64_t bytes)>;

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

// A running SHA-256 fed piece by piece, for data that arrives in order (a download stream, a
// file read back stretch by stretch). Movable, not copyable; one thread at a time.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&& other) noexcept;
  Sha256Stream& operator=(Sha256Stream&& other) noexcept;
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view data);
  void update(const void* data, std::size_t size);
  // 64 lower-case hexadecimal digits of everything fed so far; the stream then starts over.
  std::string finish();

 private:
  void* ctx_ = nullptr;  // EVP_MD_CTX
};

// The digest of what is left to read from the open file `fd`, read through one buffer of
// kSha256FileBuffer bytes. Errors: "read <label>"; a hook that returns false, or a stop request to
// the blocking job it runs in, gives ECANCELED with the context "hash <label>". The hook's first
// call with 0 comes before the first read: opening is the caller's.
std::expected<std::string, IoError> sha256_fd(int fd, const std::string& label,
                                              const Sha256FileHook& hook = {});

// The digest of the file's content (symbolic links followed). Errors: "open <path>",
// "read <path>"; a hook that returns false, or a stop request to the blocking job it runs in, gives
// ECANCELED with the context "hash <path>", and the caller that gave the hook knows why.
std::expected<std::string, IoError> sha256_file(const std::filesystem::path& path,
                                                const Sha256FileHook& hook = {});

}  // namespace velmora::util

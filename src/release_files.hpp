// The controller's release files: where they are served, how one is fetched into memory, and the
// minisign verification that every executable the worker runs from them must pass (the bench
// harness and the worker's own updates). Shared by the session, the bench and the self-update.
//
// The verifier is a pure function, callable from any thread. Downloads run on the blocking pool
// of Runtime::current() and are stopped by aborting the awaiting task.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/task.hpp"

namespace velmora::core {

// A release executable (the bench harness, the worker) and its signature are fetched with these
// caps, in bytes.
inline constexpr std::size_t kReleaseExecutableCap = 536870912;
inline constexpr std::size_t kReleaseSignatureCap = 8192;
inline constexpr std::chrono::seconds kReleaseDownloadTimeout{600};
// Redirects of one download, each checked before it is requested.
inline constexpr int kReleaseMaxRedirects = 10;

// ---- minisign ------------------------------------------------------------------------------

// A signature file in minisign's published form, decoded.
struct MinisignSignature {
  std::array<std::uint8_t, 2> algorithm{};  // "Ed" signs the bytes, "ED" their BLAKE2b-512
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: ", as signed
  std::array<std::uint8_t, 64> global_signature{};
};

// Errors: "invalid signature format: <what is wrong>".
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// What a verified signature binds: "<artifact>@<build id>" of its trusted comment.
struct SignedRelease {
  std::string artifact;
  std::string build_id;  // as signed, "-dirty" included
  friend bool operator==(const SignedRelease&, const SignedRelease&) = default;
};

// 14 ASCII digits, "-", 40 lower-case hex digits, then optionally "-dirty".
bool is_build_id(std::string_view id);

// Checks `signature` (minisign text) over `bytes` against `public_key` (minisign base64), then
// that it binds `expected_artifact` to a build not older than `floor_build_id` (by the time
// stamp; an empty floor checks nothing). The trusted comment is read only after the global
// signature over it verified. Errors, exactly: "embedded public key invalid: …", "invalid
// signature format: …", "signature verification failed", "signature is not bound to a release
// (trusted comment T)", "signature binds no build id (trusted comment T)", "signature is for A,
// not E", "downgrade refused: signed E build B is older than F".
std::expected<SignedRelease, std::string> verify_bench_signature(std::string_view public_key,
                                                                 std::string_view bytes,
                                                                 std::string_view signature,
                                                                 std::string_view expected_artifact,
                                                                 std::string_view floor_build_id);

// ---- where and how ---------------------------------------------------------------------------

// The base address of the controller's release files, first match: `override_url` (the
// VLMR_CONTROLLER_RELEASE_URL value) without its trailing "/"; the base the controller handed
// over at registration (`stored`); the first controller URL turned from its WebSocket form
// ("wss://h/ws/worker") into "https://h/api/releases"; else none.
std::optional<std::string> release_endpoint_url(std::optional<std::string_view> override_url,
                                                std::optional<std::string> stored,
                                                const std::vector<std::string>& controller_urls);
// The same from this process's environment, stored base and configured controller URLs.
std::optional<std::string> release_endpoint_url();

// Appends `chunk` to `buffer` when the result stays within `cap` bytes and says whether it did;
// a refused chunk leaves the buffer as it was.
bool append_within_limit(std::string& buffer, std::string_view chunk, std::size_t cap);

struct ReleaseDownloadOptions {
  // The certificate authorities trusted for https, in a PEM file; none: the system's store.
  std::optional<std::filesystem::path> ca_file;
};

// GET of `url` into memory, at most `cap` bytes, within kReleaseDownloadTimeout in all. Only http
// and https are requested, the first URL and every redirect alike. Errors, exactly: "cannot
// build http client: E", "download U: E" (transport, a scheme or redirect refused), "download U:
// HTTP S", "download U: body announces N bytes, cap is C", "read body U: E", "download U: body
// exceeds the C-byte cap".
util::Task<std::expected<std::string, std::string>> download_release_file(
    std::string url, std::size_t cap, ReleaseDownloadOptions options = {});

}  // namespace velmora::core

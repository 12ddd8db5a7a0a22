// The worker's side of bench/download_compare.sh. Modes:
//   stream URL
//       one streamed GET through the shared HTTP client into a reader that drops every block;
//       prints "stream: <bytes> bytes in <s> s, <MB/s> MB/s, CPU <s> s".
//   download URL PATH SIZE SHA256 PERMITS
//       download_file_chunked into PATH with a connection budget of PERMITS, no rate limit; the
//       time ends once the SHA-256 is known (hashing the file when the download returned none)
//       and equals SHA256. Prints "<seconds> <CPU seconds>"; exits 1 on any failure or another
//       digest.
//   kill-at PERCENT URL PATH SIZE SHA256 PERMITS
//       the same download, ended abruptly (exit status 75, nothing cleaned up, as by a kill) once
//       PERCENT of SIZE has arrived; a resume then finds what the download had saved by then.
//   resume URL PATH SIZE SHA256 PERMITS
//       the download mode, continuing what a killed one left; prints "<seconds> <CPU seconds>
//       <bytes fetched>".
//   fetch URL GRANT PATH SIZE SHA256 PERMITS
//       the download as a peer makes it from a model-transfer listener
//       (bench/peer_serve_compare.sh): "Bearer GRANT" as its authorization, and parts planned so
//       that one goes to each permit. Prints "<seconds> <CPU seconds> <parts> <digest>".
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "modules/staging/chunked/download.hpp"
#include "modules/staging/operation.hpp"
#include "modules/staging/peer/progress.hpp"
#include "util/curl.hpp"
#include "util/runtime.hpp"
#include "util/sha256.hpp"
#include "util/task.hpp"

namespace velmora::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kKilled = 75;

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int fail(const std::string& why) {
  std::fprintf(stderr, "download_bench: %s\n", why.c_str());
  return 1;
}

util::Task<std::expected<std::uint64_t, util::HttpError>> drop_body(
    std::shared_ptr<util::HttpClient> client, std::string url) {
  util::HttpRequest request;
  request.url = std::move(url);
  auto opening = util::open_http_stream(std::move(client), std::move(request));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(opened.error());
  if (opened->status() != 200) {
    co_return std::unexpected(util::HttpError{
        util::HttpError::Kind::kTransport, "HTTP " + std::to_string(opened->status()), {}});
  }
  std::uint64_t bytes = 0;
  for (;;) {
    auto reading = opened->next();
    auto block = co_await std::move(reading);
    if (!block) co_return std::unexpected(block.error());
    if (!*block) co_return bytes;
    bytes += (**block)->size();
  }
}

int stream(const std::string& url) {
  util::Runtime runtime(util::worker_threads_from_env().value_or(util::available_cpus()));
  auto client = util::HttpClient::create();
  if (!client) return fail(client.error());
  const double cpu_before = cpu_seconds();
  const auto start = Clock::now();
  auto bytes = runtime.block_on(drop_body(*client, url));
  const double seconds = since(start);
  const double cpu = cpu_seconds() - cpu_before;
  if (!bytes) return fail(bytes.error().message + " " + bytes.error().detail);
  std::printf("stream: %llu bytes in %.3f s, %.1f MB/s, CPU %.3f s\n",
              static_cast<unsigned long long>(*bytes), seconds,
              static_cast<double>(*bytes) / seconds / 1e6, cpu);
  return 0;
}

// Ends the process abruptly, as a kill would (nothing cleaned up, the resume record as last
// saved), once `threshold` bytes arrived; everything else goes nowhere.
class KillingProgress final : public staging::TransferProgress {
 public:
  explicit KillingProgress(std::uint64_t threshold) : threshold_(threshold) {}
  void add_bytes(std::uint64_t n) override {
    if (received_.fetch_add(n) + n >= threshold_) ::_exit(kKilled);
  }
  void add_resumed_bytes(std::uint64_t) override {}
  void mark_file_state() override {}
  void mark_file_verifying() override {}
  bool is_cancelled() const override { return false; }
  staging::TransferCheck check_cancelled() const override { return {}; }

 private:
  const std::uint64_t threshold_;
  std::atomic<std::uint64_t> received_{0};
};

// Counts the bytes a download fetched, not those it found already there.
class CountingProgress final : public staging::TransferProgress {
 public:
  void add_bytes(std::uint64_t n) override { fetched_.fetch_add(n); }
  void add_resumed_bytes(std::uint64_t) override {}
  void mark_file_state() override {}
  void mark_file_verifying() override {}
  bool is_cancelled() const override { return false; }
  staging::TransferCheck check_cancelled() const override { return {}; }
  std::uint64_t fetched() const { return fetched_.load(); }

 private:
  std::atomic<std::uint64_t> fetched_{0};
};

util::Task<std::expected<std::optional<std::string>, staging::ChunkedError>> run_download(
    staging::ChunkedDownload download) {
  auto downloading = staging::download_file_chunked(std::move(download));
  co_return co_await std::move(downloading);
}

// How a download mode departs from the plain one.
struct DownloadMode {
  std::optional<double> kill_at;     // kill-at: the percentage
  std::optional<std::string> grant;  // fetch: the peer's transfer grant
  bool part_per_permit = false;      // fetch
  bool count_fetched = false;        // resume
};

int download(const std::string& url, const std::filesystem::path& path, std::uint64_t size,
             const std::string& expected, std::size_t permits, const DownloadMode& mode) {
  util::Runtime runtime(util::worker_threads_from_env().value_or(util::available_cpus()));
  auto client = util::HttpClient::create();
  if (!client) return fail(client.error());
  staging::ChunkedDownload request;
  request.client = *client;
  request.url = url;
  request.part_path = path;
  request.size = size;
  request.connections = std::make_shared<staging::ConnectionBudget>(permits);
  request.progress = staging::no_transfer_progress();
  if (mode.kill_at) {
    request.progress = std::make_shared<KillingProgress>(
        static_cast<std::uint64_t>(*mode.kill_at / 100.0 * static_cast<double>(size)));
  }
  std::shared_ptr<CountingProgress> counting;
  if (mode.count_fetched) {
    counting = std::make_shared<CountingProgress>();
    request.progress = counting;
  }
  if (mode.grant) request.authorization = "Bearer " + *mode.grant;
  if (mode.part_per_permit) {
    // The default plan aims at 64 MiB parts and falls back to one stream when a file has more
    // parts than permits; one part per permit measures the permits asked for.
    request.config.target_part_size =
        std::max(request.config.min_part_size, (size + permits - 1) / permits);
  }
  const std::uint64_t parts = staging::plan_part_count(size, permits, request.config);

  const double cpu_before = cpu_seconds();
  const auto start = Clock::now();
  auto result = runtime.block_on(run_download(std::move(request)));
  if (!result) return fail("download failed: " + staging::chunked_error_text(result.error()));
  std::string digest;
  if (*result) {
    digest = **result;
  } else {
    auto hashed = util::sha256_file(path);
    if (!hashed) return fail("hash " + path.string() + " failed");
    digest = *hashed;
  }
  const double seconds = since(start);
  const double cpu = cpu_seconds() - cpu_before;
  if (digest != expected) return fail("digest " + digest + " differs from " + expected);
  if (mode.kill_at) return fail("the download ended before it was killed");
  if (mode.part_per_permit) {
    std::printf("%.6f %.6f %llu %s\n", seconds, cpu, static_cast<unsigned long long>(parts),
                digest.c_str());
  } else if (counting) {
    std::printf("%.6f %.6f %llu\n", seconds, cpu,
                static_cast<unsigned long long>(counting->fetched()));
  } else {
    std::printf("%.6f %.6f\n", seconds, cpu);
  }
  return 0;
}

std::optional<std::uint64_t> number(const char* text) {
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') return std::nullopt;
  return n;
}

int run(int argc, char** argv) {
  const std::string usage =
      "usage: download_bench stream URL | download URL PATH SIZE SHA256 PERMITS | "
      "kill-at PERCENT URL PATH SIZE SHA256 PERMITS | resume URL PATH SIZE SHA256 PERMITS | fetch "
      "URL GRANT PATH SIZE SHA256 PERMITS";
  const std::string name = argc > 1 ? argv[1] : "";
  if (argc == 3 && name == "stream") return stream(argv[2]);
  DownloadMode mode;
  int first = 2;
  if (argc == 8 && name == "kill-at") {
    const auto percent = number(argv[2]);
    if (!percent || *percent == 0 || *percent >= 100) return fail(usage);
    mode.kill_at = static_cast<double>(*percent);
    first = 3;
  } else if (argc == 8 && name == "fetch") {
    const auto size = number(argv[5]);
    const auto permits = number(argv[7]);
    if (!size || !permits || *permits == 0) return fail(usage);
    mode.grant = argv[3];
    mode.part_per_permit = true;
    return download(argv[2], argv[4], *size, argv[6], *permits, mode);
  } else if (argc == 7 && name == "resume") {
    mode.count_fetched = true;
  } else if (!(argc == 7 && name == "download")) {
    return fail(usage);
  }
  const auto size = number(argv[first + 2]);
  const auto permits = number(argv[first + 4]);
  if (!size || !permits || *permits == 0) return fail(usage);
  return download(argv[first], argv[first + 1], *size, argv[first + 3], *permits, mode);
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) { return velmora::bench::run(argc, argv); }

#include "modules/staging/peer/file.hpp"

#include <memory>
#include <utility>

#include "modules/staging/peer/progress.hpp"

namespace velmora::staging {

util::Task<std::expected<std::optional<std::string>, ChunkedFetchError>>
fetch_with_chunked_download(ChunkedDownload download) {
  std::shared_ptr<TransferProgress> progress = download.progress;
  auto running = download_file_chunked(std::move(download));
  auto outcome = co_await std::move(running);
  if (outcome) co_return std::move(*outcome);
  if (progress && progress->is_cancelled()) {
    co_return std::unexpected(
        ChunkedFetchError{StageError::cancelled(), ChunkedError::Kind::kCancelled});
  }
  co_return std::unexpected(ChunkedFetchError{
      StageError::message(StageErrorKind::kDownload, chunked_error_text(outcome.error())),
      outcome.error().kind});
}

}  // namespace velmora::staging

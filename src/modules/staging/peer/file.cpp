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

std::string_view model_source_kind_name(ModelSourceKind kind) {
  switch (kind) {
    case ModelSourceKind::kOrigin:
      return "origin";
    case ModelSourceKind::kPeer:
      return "peer";
    case ModelSourceKind::kUpstream:
      break;
  }
  return "upstream";
}

util::Task<std::expected<FetchedModelFile, StageError>> fetch_model_file(ModelFileFetch fetch) {
  co_return std::unexpected(StageError::all_sources_failed(fetch.file.rel_path, {}));
}

std::expected<HashedModelFile, StageError> hash_model_file(const HashJob&) {
  return std::unexpected(
      StageError::message(StageErrorKind::kLocalFile, "open for hashing: not built"));
}

}  // namespace velmora::staging

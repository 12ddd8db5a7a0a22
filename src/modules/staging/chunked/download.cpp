#include "modules/staging/chunked/download.hpp"

namespace velmora::staging {

std::string chunked_error_text(const ChunkedError& error) {
  switch (error.kind) {
    case ChunkedError::Kind::kGrantRejected:
      return "peer transfer grant rejected";
    case ChunkedError::Kind::kRangeIgnored:
      return "source ignored the requested byte range";
    case ChunkedError::Kind::kCancelled:
      return "Model transfer cancelled by the operator";
    case ChunkedError::Kind::kOther:
      break;
  }
  return error.text;
}

util::Task<std::expected<std::optional<std::string>, ChunkedError>> download_file_chunked(
    ChunkedDownload download) {
  (void)download;
  co_return std::unexpected(ChunkedError{ChunkedError::Kind::kOther, "not built yet"});
}

}  // namespace velmora::staging

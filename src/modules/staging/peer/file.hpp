// The peer and upstream step of a model file fetch: one source's attempt at the file through the
// chunked download, its failure turned into the fetch's own error.
#pragma once

#include <optional>
#include <string>

#include "modules/staging/chunked/download.hpp"
#include "modules/staging/stage_errors.hpp"
#include "util/task.hpp"

namespace velmora::staging {

// Why this source failed: the fetch's error (cancelled, or a download failure of this source
// carrying the download's text) and the download's own kind, so that a fetch from a peer can tell
// a rejected grant (renew it and retry) from other failures.
struct ChunkedFetchError {
  StageError error;
  ChunkedError::Kind cause = ChunkedError::Kind::kOther;
};

// Success passes the download's digest through. A failure while the operation is cancelled is the
// cancellation, whatever the download reported; otherwise the fetch moves on to its next source.
util::Task<std::expected<std::optional<std::string>, ChunkedFetchError>>
fetch_with_chunked_download(ChunkedDownload download);

}  // namespace velmora::staging

/*
 * Formats GPU indices as text and probes an engine's health URL once; repeating the probe is left
 * to the caller.
 */
#include "modules/staging/launcher.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/curl.hpp"

namespace velmora::staging {

std::string gpu_list_text(const std::vector<std::uint64_t>& gpu_ids) {
  return fmt::format("{}", fmt::join(gpu_ids, ","));
}

util::Task<bool> engine_answers_health(std::string url, std::chrono::milliseconds limit) {
  util::HttpRequest request;
  request.url = std::move(url);
  request.timeout = limit;
  request.headers_only = true;
  auto sending = util::http_request(std::move(request));
  std::expected<util::HttpResponse, util::HttpError> answer = co_await std::move(sending);
  // The answer is tested first because a failed request has no status to read.
  co_return answer && answer->status >= 200 && answer->status <= 299;
}

}  // namespace velmora::staging

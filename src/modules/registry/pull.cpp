/*
 * Pulls an image through the Engine and returns an optional text: none means the progress stream
 * ended cleanly, anything else is the failure. pull_image sends the request and hands the answer's
 * stream to drain_pull, which splits it into JSON items and gives each one without an error to the
 * sink. The stream has to be read to its end, because a pull can still fail after the Engine has
 * accepted the request.
 */
#include "modules/registry/pull.hpp"

#include <utility>

#include <fmt/format.h>

#include "modules/docker/watchers.hpp"
#include "util/text.hpp"

namespace velmora::docker {
namespace {

// The error a progress item reports ("error", else "errorDetail"."message"), if any.
std::optional<std::string> progress_error(const json::Value& item) {
  // An "error" that is not a string falls through to "errorDetail", whose mere presence counts as
  // a failure: {"errorDetail": {}} gives "pull failed".
  if (const json::Value* error = item.find("error")) {
    if (const std::string* text = error->if_string()) return *text;
  }
  if (const json::Value* detail = item.find("errorDetail")) {
    if (const json::Value* message = detail->find("message")) {
      if (const std::string* text = message->if_string()) return *text;
    }
    return std::string("pull failed");
  }
  return std::nullopt;
}

// Reads a pull's progress stream to its end; the first error it reports, or a broken stream.
util::Task<std::optional<std::string>> drain_pull(EngineStream stream, PullProgressSink on_progress,
                                                  std::chrono::steady_clock::duration stall_limit) {
  EventSplitter splitter;
  for (;;) {
    // The limit covers one wait and starts again for each piece, so a long pull may run on as long
    // as data keeps arriving.
    auto reading = util::with_timeout(stall_limit, stream.next());
    std::optional<EngineResult<std::optional<std::string>>> waited = co_await std::move(reading);
    if (!waited) {
      co_return fmt::format(
          "no progress for {}s",
          std::chrono::duration_cast<std::chrono::duration<double>>(stall_limit).count());
    }
    EngineResult<std::optional<std::string>>& piece = *waited;
    if (!piece) co_return docker_error_text(piece.error());
    if (!*piece) break;
    splitter.feed(**piece);
    // A piece may complete several items or none, so all finished ones are taken before the next
    // read.
    while (std::optional<std::string> text = splitter.next()) {
      auto item = json::parse(*text);
      if (!item) co_return "unreadable progress item: " + item.error().to_string();
      if (auto error = progress_error(*item)) co_return error;
      if (on_progress) on_progress(*item);
    }
    // Checked after the finished items, so an error the Engine reported ahead of the bad data is
    // the one returned.
    if (splitter.failed()) co_return std::string("unreadable progress stream");
  }
  // Text left over at the end means the last item never completed, so the pull is not reported as
  // done.
  if (splitter.partial()) co_return std::string("progress stream cut short");
  co_return std::nullopt;
}

}  // namespace

std::string registry_auth_header(const RegistryCredentials& credentials) {
  json::OJson auth = json::OJson::object();
  auth["username"] = credentials.username;
  auth["password"] = credentials.password;
  std::string encoded = util::base64url_encode(json::dump_compact(auth));
  // Pads to a multiple of four: length 10 gets two "=", and the outer remainder makes length 12
  // get none instead of four.
  encoded.append((4 - encoded.size() % 4) % 4, '=');
  return encoded;
}

util::Task<std::optional<std::string>> pull_image(EngineClient engine, PullArguments pull,
                                                  std::optional<RegistryCredentials> credentials,
                                                  PullProgressSink on_progress,
                                                  std::chrono::steady_clock::duration stall_limit) {
  Headers headers;
  if (credentials) headers.emplace_back("X-Registry-Auth", registry_auth_header(*credentials));
  auto starting =
      engine.stream("POST", "/images/create",
                    {{"fromImage", std::move(pull.image)}, {"tag", std::move(pull.tag)}},
                    std::nullopt, "application/json", std::move(headers));
  EngineResult<EngineStream> stream = co_await std::move(starting);
  if (!stream) co_return docker_error_text(stream.error());
  auto draining = drain_pull(std::move(*stream), std::move(on_progress), stall_limit);
  co_return co_await std::move(draining);
}

}  // namespace velmora::docker

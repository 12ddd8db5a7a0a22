// Feeds arbitrary bytes to the splitter that cuts the engine's event stream into events. The first
// byte chooses how the rest is cut into pieces. Beyond not crashing: cutting the input differently
// never changes the events or whether the stream is refused, and every event begins with "{" and
// ends with "}".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "modules/docker/watchers.hpp"

namespace {

using velmora::docker::EventSplitter;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Outcome {
  std::vector<std::string> events;
  bool failed = false;
  bool partial = false;
};

Outcome split(std::string_view bytes, std::size_t step) {
  EventSplitter splitter;
  Outcome outcome;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    splitter.feed(bytes.substr(at, step));
    while (auto event = splitter.next()) {
      check(event->starts_with('{') && event->ends_with('}'));
      outcome.events.push_back(std::move(*event));
    }
  }
  outcome.failed = splitter.failed();
  outcome.partial = splitter.partial();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 16;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = split(bytes, bytes.size() + 1);
  const Outcome pieces = split(bytes, step);
  check(whole.events == pieces.events);
  check(whole.failed == pieces.failed);
  if (!whole.failed) check(whole.partial == pieces.partial);
  return 0;
}

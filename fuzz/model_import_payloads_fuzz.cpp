// Feeds arbitrary bytes to the readers of the model-import commands' payloads and of the probe
// answer they echo, and checks what the commands rely on: a record that reads writes back to a
// form that reads as the same record, and the probe answer as the controller receives it reads
// back as the answer that was sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <string_view>

#include "modules/model_import/payloads.hpp"
#include "modules/model_import/probe.hpp"
#include "round_trip.hpp"

using velmora::fuzz::check;
using velmora::fuzz::read_back;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::model_import;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  read_back<ProbeModelFolderPayload>(in);
  read_back<ImportModelFolderPayload>(in);
  read_back<DeleteModelFolderUnitsPayload>(in);
  read_back<CancelModelImportPayload>(in);
  if (auto response = read_back<ProbeModelFolderResponse>(in)) {
    auto sent = velmora::json::from_text<ProbeModelFolderResponse>(
        velmora::json::dump_compact(probe_response_json(*response)));
    check(sent.has_value() && *sent == *response);
  }
  return 0;
}

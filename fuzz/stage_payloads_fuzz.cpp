// Feeds arbitrary bytes to the readers of the staging commands' payloads and checks what their
// callers rely on: a record that reads writes back to a form that reads as the same record, the
// checks after reading never throw and accept only what they promise, a repository id accepted
// for writing has a hub folder of its own, and the resolved pressure throttles only with a floor
// above 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modules/cache/layout.hpp"
#include "modules/staging/payloads.hpp"
#include "modules/staging/source_plan.hpp"
#include "round_trip.hpp"

using velmora::fuzz::check;
using velmora::fuzz::read_back;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::staging;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto stage = read_back<StageResourcesPayload>(in)) {
    if (stage->source_plan) {
      for (const ModelSourcePlanFile& file : stage->source_plan->files) {
        check(!file.integrity.valueless_by_exception());
      }
    }
  }
  if (auto control = read_back<StageControlCommand>(in)) {
    check(check_stage_control(*control).has_value() ==
          (!control->purge || (control->repo_id && is_hub_repo_id(*control->repo_id))));
  }
  // An id that may name a folder to write names one that reads back as that id alone.
  if (check_writable_repo_id(in, "id")) {
    check(is_hub_repo_id(in));
    check(velmora::cache::repo_id_from_hub_dir(velmora::cache::hub_repo_dir_name(in)) == in);
  }
  if (auto limits = read_back<StageOperationLimits>(in)) {
    const bool accepted = check_stage_limits(*limits).has_value();
    check(accepted == (limits->max_connections > 0 && limits->max_bytes_per_second != 0u));
  }
  read_back<ExtendStageSourcesPayload>(in);
  read_back<ModelSourcePlan>(in);
  if (auto pressure = read_back<InferencePressure>(in)) {
    const ResolvedPressure resolved = resolve_inference_pressure(*pressure);
    check(resolved.throttled == resolved.floor_bytes_per_second.has_value());
    if (resolved.throttled) {
      check(pressure->mode == "throttled" && *resolved.floor_bytes_per_second > 0);
    }
  }
  if (auto describe = read_back<DescribeModelFilesPayload>(in)) {
    if (check_describe_model_files(*describe)) {
      const std::string_view repo = describe->hf_repo;
      const std::size_t slash = repo.find('/');
      check(slash != std::string_view::npos && slash == repo.rfind('/'));
      for (std::string_view part : {repo.substr(0, slash), repo.substr(slash + 1)}) {
        check(!part.empty() && part != "." && part != "..");
      }
      check(describe->revision.size() == 40 || describe->revision.size() == 64);
    }
  }
  return 0;
}

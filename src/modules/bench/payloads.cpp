/*
 * Supplies the default GPU list and binds the model payload by hand, keeping the whole object
 * beside its one required member.
 */
#include "modules/bench/payloads.hpp"

#include <algorithm>

namespace velmora::bench {

std::vector<std::int64_t> gpu_ids_of(const RunBenchmarkPayload& request) {
  return request.gpu_ids.value_or(std::vector<std::int64_t>{0});
}

}  // namespace velmora::bench

namespace velmora::json {

std::expected<bench::ModelPayload, BindError> Record<bench::ModelPayload>::bind(
    const Value& value) {
  const Value::Object* members = value.if_object();
  if (members == nullptr) return std::unexpected(detail::invalid_type(value, "a map"));
  const auto repo = std::find_if(members->begin(), members->end(),
                                 [](const Member& member) { return member.key == "hfRepo"; });
  if (repo == members->end()) return std::unexpected(detail::missing_field("hfRepo", value));
  const std::string* hf_repo = repo->value.if_string();
  if (hf_repo == nullptr) {
    // The position given is that of the member's value, not of the object around it.
    return std::unexpected(detail::positioned(detail::invalid_type(repo->value, "a string"),
                                              repo->value));
  }
  // The name is copied out and also stays in the object, so to_json can return the object alone.
  return bench::ModelPayload{*hf_repo, to_ordered(value)};
}

OJson Record<bench::ModelPayload>::to_json(const bench::ModelPayload& model) {
  return model.object;
}

}  // namespace velmora::json

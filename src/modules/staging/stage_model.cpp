#include "modules/staging/stage_model.hpp"

namespace velmora::staging {

util::Task<std::expected<StagedModel, StageFailure>> stage_model(StageModelRequest) {
  co_return std::unexpected(StageFailure{"model staging is not available in this build", {}});
}

}  // namespace velmora::staging

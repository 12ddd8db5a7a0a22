// TEMPORARY stand-in for the abort clean-up task until handover_driver.cpp lands; delete this file
// then. It cleans nothing and reports nothing.
#include "modules/selfupdate/handover_driver.hpp"

namespace velmora::update {

util::Task<HandoverResult<void>> run_handover_task(std::filesystem::path, std::string,
                                                   AbortedReplacement, std::uint64_t, std::string,
                                                   core::OutboundSender, HandoverTimings) {
  co_return HandoverResult<void>();
}

}  // namespace velmora::update

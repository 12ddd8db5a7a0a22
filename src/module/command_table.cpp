/*
 * Finds a command's handler by a linear scan: the index matched in types_ selects from handlers_,
 * so both must keep the same order. If a type was added twice, the first entry wins.
 */
#include "module/command_table.hpp"

namespace velmora::core {

// Wraps a known result in a task, so non-coroutine callers can return it.
util::Task<ModuleResult> CommandTable::ready(ModuleResult result) { co_return result; }

bool CommandTable::owns(std::string_view type) const {
  for (std::string_view owned : types_) {
    if (owned == type) return true;
  }
  return false;
}

util::Task<ModuleResult> CommandTable::handle(std::string_view type, json::Value payload,
                                              std::shared_ptr<ModuleContext> context) const {
  for (std::size_t i = 0; i < types_.size(); ++i) {
    if (types_[i] == type) return handlers_[i](std::move(payload), std::move(context));
  }
  return ready(std::unexpected(ModuleError::other("unsupported command: " + std::string(type))));
}

}  // namespace velmora::core

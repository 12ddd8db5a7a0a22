// A module's commands as one table: message type -> handler of the payload bound to its record.
// commands() and handle() of a TableModule derive from it, so a module never compares type
// strings and never binds a payload by hand: a payload that does not bind is answered with
// "bad payload: " and the binder's text before any handler runs.
//
// The table is filled in the module's constructor and read-only afterwards; handlers may run
// concurrently (one command task per command).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "module.hpp"

namespace velmora::core {

class CommandTable {
 public:
  using Handler =
      std::function<util::Task<ModuleResult>(json::Value, std::shared_ptr<ModuleContext>)>;

  // Adds `type` (static text beginning with "cmd:"). `fn(Payload, std::shared_ptr<ModuleContext>)`
  // returns util::Task<ModuleResult>; with Payload = json::Value the payload is passed unbound.
  template <class Payload, class Fn>
  CommandTable& on(std::string_view type, Fn fn) {
    Handler handler = [fn = std::move(fn)](json::Value payload,
                                           std::shared_ptr<ModuleContext> context) {
      if constexpr (std::is_same_v<Payload, json::Value>) {
        return fn(std::move(payload), std::move(context));
      } else {
        std::expected<Payload, ModuleError> bound = bind_payload<Payload>(payload);
        if (!bound) return ready(std::unexpected(std::move(bound.error())));
        return fn(std::move(*bound), std::move(context));
      }
    };
    types_.push_back(type);
    handlers_.push_back(std::move(handler));
    return *this;
  }

  std::span<const std::string_view> types() const { return types_; }
  // Whether `type` is in the table (for a module that answers foreign types in its own words).
  bool owns(std::string_view type) const;

  // Runs the handler of `type`; a type outside the table fails with "unsupported command: ".
  util::Task<ModuleResult> handle(std::string_view type, json::Value payload,
                                  std::shared_ptr<ModuleContext> context) const;

  static util::Task<ModuleResult> ready(ModuleResult result);

 private:
  std::vector<std::string_view> types_;
  std::vector<Handler> handlers_;
};

// A module whose commands are a CommandTable. Subclasses fill table_ in their constructor and
// override name(), status() and whichever of the other operations they need.
class TableModule : public Module {
 public:
  std::span<const std::string_view> commands() const final { return table_.types(); }
  util::Task<ModuleResult> handle(std::string type, json::Value payload,
                                  std::shared_ptr<ModuleContext> context) const final {
    return table_.handle(type, std::move(payload), std::move(context));
  }

 protected:
  CommandTable table_;
};

}  // namespace velmora::core

// The process's panic hook: every exception that escapes a task (and every one that a
// thread of the worker catches at its boundary and reports) is recorded in the diagnostics ring,
// so the controller learns of it through the error report, and then goes on to the handler that
// was there before (by default one line on standard error).
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/task.hpp"

namespace velmora::core {

// The diagnostic message for a panic: the exception's text, or "panic" for an exception that
// carries none (the toolkit reports a non-standard exception as "unknown exception").
std::string panic_message(std::string_view what);

// An exception that knows where it was thrown. A task that ends with it is reported with that
// place ("file:line") as the diagnostic's one frame; any other exception carries no location.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message,
                 std::source_location where = std::source_location::current())
      : std::runtime_error(message), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

// Throws Panic with the caller's location.
[[noreturn]] void panic(const std::string& message,
                        std::source_location where = std::source_location::current());

// The frames recorded for the exception being handled on this thread: "file:line" for a Panic,
// none otherwise (also outside a handler).
std::vector<std::string> current_panic_frames();

// A hook that records the panic (category "unhandled", name "panic", the throw site as its frame
// when the exception is a Panic being handled) and then calls `previous`; an empty `previous`
// stands for the toolkit's default handler and writes its line to standard error. Callable from any
// thread, also concurrently; it takes only the ring's lock and holds nothing while `previous` runs.
util::PanicHandler make_panic_hook(util::PanicHandler previous);

// Installs make_panic_hook over the toolkit's default handler as the process-wide panic handler.
// Only the first call in the process installs; it returns true, later calls false. Thread-safe.
bool install_panic_hook();

}  // namespace velmora::core

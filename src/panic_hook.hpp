// The controller link's panic hook: every exception that escapes a task (and every one that a
// thread of the worker catches at its boundary and reports) is recorded in the diagnostics ring,
// so the controller learns of it through the error report, and then goes on to the handler that
// was there before (by default one line on standard error).
#pragma once

#include <string>
#include <string_view>

#include "util/task.hpp"

namespace velmora::link {

// The diagnostic message for a panic: the exception's text, or "panic" for an exception that
// carries none (the toolkit reports a non-standard exception as "unknown exception").
std::string panic_message(std::string_view what);

// A hook that records the panic (category "unhandled", name "panic", no frames: a C++ exception
// carries no source location) and then calls `previous`; an empty `previous` stands for the
// toolkit's default handler and writes its line to standard error. Callable from any thread,
// also concurrently; it takes only the ring's lock and holds nothing while `previous` runs.
util::PanicHandler make_panic_hook(util::PanicHandler previous);

// Installs make_panic_hook over the toolkit's default handler as the process-wide panic handler.
// Only the first call in the process installs; it returns true, later calls false. Thread-safe.
bool install_panic_hook();

}  // namespace velmora::link

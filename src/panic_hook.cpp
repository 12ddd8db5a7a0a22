#include "panic_hook.hpp"

#include <unistd.h>

#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "diagnostics.hpp"

namespace velmora::core {
namespace {

// The toolkit's default line. The toolkit does not hand out the handler it replaces, so the hook
// writes the same line itself when it was installed over the default.
void write_default_panic_line(std::string_view task_name, std::string_view what) {
  const std::string line =
      fmt::format("panic in task \"{}\": {}\n", task_name.empty() ? "<unnamed>" : task_name, what);
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

void panic(const std::string& message, std::source_location where) { throw Panic(message, where); }

std::vector<std::string> current_panic_frames() {
  const std::exception_ptr error = std::current_exception();
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const Panic& p) {
    return {fmt::format("{}:{}", p.where().file_name(), p.where().line())};
  } catch (...) {
  }
  return {};
}

std::string panic_message(std::string_view what) {
  if (what == "unknown exception") return "panic";
  return std::string(what);
}

util::PanicHandler make_panic_hook(util::PanicHandler previous) {
  return [previous = std::move(previous)](std::string_view task_name, std::string_view what) {
    try {
      record_worker_diagnostic(DiagnosticCategory::kUnhandled, "panic", panic_message(what),
                               current_panic_frames(), std::nullopt);
    } catch (...) {
      // Recording is best effort; the previous handler must still run.
    }
    if (previous) {
      previous(task_name, what);
    } else {
      write_default_panic_line(task_name, what);
    }
  };
}

bool install_panic_hook() {
  static std::once_flag once;
  bool installed = false;
  std::call_once(once, [&] {
    util::set_panic_handler(make_panic_hook({}));
    installed = true;
  });
  return installed;
}

}  // namespace velmora::core

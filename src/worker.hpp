// The daemon body that `run` awaits while it holds the node lock: configuration from the
// environment, the GPU probe, the start-up jobs, the health endpoint, enrollment when the node
// has no identity yet, and then the controller link until SIGTERM or SIGINT.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/signal_set.hpp>

#include "config.hpp"
#include "discovery.hpp"
#include "enroll.hpp"
#include "error.hpp"
#include "util/task.hpp"
#include "worker_context.hpp"

namespace velmora::core {

// Success after an orderly stop (SIGTERM or SIGINT); the WorkerError that ends the run
// otherwise. Must run on the runtime (awaited by the run path); uses the blocking pool for file
// work. SIGTERM and SIGINT are only watched while the worker waits on them (the controller link,
// the waits of enrollment that cannot proceed), from before it announces the wait; before that
// their default action ends the process, and the kernel frees the node lock.
util::Task<std::expected<void, WorkerError>> run_worker();

// The module host of this process with the production modules and services. Fails (Config) when
// two modules own the same command.
std::expected<std::shared_ptr<ModuleHost>, WorkerError> make_module_host();

// Watches SIGTERM and SIGINT from its construction until its end; the default actions are back
// once it is gone. A wait that is announced (logged, published) must be watched before the
// announcement: whoever stops the worker on seeing it would otherwise meet the default action
// and kill it mid-way.
class ShutdownSignals {
 public:
  // On the executor of the coroutine that waits.
  explicit ShutdownSignals(const boost::asio::any_io_executor& executor);

  // Completes on the first of the signals since construction, also one that came before the
  // wait began. When the handlers could not be registered it never completes. Cancellable.
  util::Task<void> wait();

 private:
  boost::asio::signal_set signals_;
  bool watching_ = false;
};

// The wait after a self-enroll pass: doubled, at most 30 s.
std::chrono::milliseconds next_self_enroll_wait(std::chrono::milliseconds current);

// The waits and seams of LAN enrollment at start-up. The defaults are the protocol's; run_worker
// uses them with default_enroll_options(), tests shrink them.
struct LanEnrollSettings {
  // Pause after a pass that did not enroll: doubled after each sleep, at most max_wait.
  std::chrono::milliseconds first_wait{2000};
  std::chrono::milliseconds max_wait{30000};
  // How long one pass listens for answers (directed: first answer; broadcast: collecting).
  std::chrono::steady_clock::duration window = std::chrono::seconds(5);
  link::DiscoveryOptions discovery;
  link::EnrollOptions enroll;
};

enum class LanEnrollOutcome {
  kEnrolled,  // the identity is persisted; the run goes on to the controller link
  kStopped,   // tokenless enrollment was refused and SIGTERM or SIGINT came: the run ends well
};

// Looks for a controller (directed at the configured URLs, else by broadcast) and enrolls with
// it, retrying without limit. Publishes the health state on the way: the controller count of an
// ambiguous pass, and the explicit-token mode when the controller refuses tokenless enrollment
// (it then waits for SIGTERM or SIGINT). The caller sets the awaiting-enrollment mode before.
// Must run on the runtime; never fails.
util::Task<LanEnrollOutcome> enroll_over_lan(std::shared_ptr<const WorkerConfig> config,
                                             std::uint32_t gpu_count, LanEnrollSettings settings);

}  // namespace velmora::core

/*
 * Replaces the proxy container by driving the docker command line, with container names and the
 * spec label held by the engine as the memory between applies. An apply turns the manifest into
 * create arguments and a fingerprint, sweeps what earlier applies moved aside, clears a leftover
 * "-next" and stops there if the running container carries the same fingerprint. Otherwise it
 * creates and starts a new generation, polls for its ready file, then renames the old one away
 * before the new one takes its name. The serving container is left untouched until the new one is
 * ready, so an earlier failure costs no service.
 */
#include "modules/proxycontainer/proxy.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "config.hpp"
#include "modules/appcontainer/host_paths.hpp"
#include "util/error.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace velmora::docker {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Far beyond any drain, and small enough that no clock arithmetic on it overflows.
constexpr std::uint64_t kLongestDrainSecs = 1'000'000'000;
// The longest a stop of a failed new generation is waited for, whatever its drain timeout: it
// never served, and once renamed aside it no longer stands in the way of the next apply, which
// removes it.
constexpr std::chrono::seconds kLongestStopWait{600};

// A missing variable and one whose text does not parse both come back as none, so callers fall to
// their default in either case.
std::optional<std::uint16_t> proxy_env_port(const core::Manifest& manifest, const char* name) {
  auto it = manifest.env.find(name);
  if (it == manifest.env.end()) return std::nullopt;
  return core::parse_port(it->second);
}

std::string proxy_join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += separator;
    joined += parts[i];
  }
  return joined;
}

// The cap is applied before the cast, so a huge unsigned value cannot turn negative. With the
// default clock 30 seconds become 30000 ms; a test clock with a 10 ms second makes them 300 ms.
milliseconds proxy_drain_timeout(const ProxySpec& spec, const ProxyTimes& times) {
  return times.drain.second *
         static_cast<std::int64_t>(std::min(spec.drain_timeout_secs, kLongestDrainSecs));
}

// Wall-clock time, because the stamp goes into a container name and is compared by later
// processes, where a steady clock's reading would mean nothing.
std::int64_t proxy_epoch_ms() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A docker call whose failure matters only through its reason.
std::expected<void, std::string> proxy_docker_do(const DockerCli& docker,
                                                 std::vector<std::string> args) {
  auto called = docker.call(std::move(args));
  // Two layers can fail: the call may give no result at all, or docker may have run and reported
  // failure. Both are reduced to one text.
  if (!called) return std::unexpected(std::move(called.error()));
  if (!called->ok) return std::unexpected(called->reason());
  return {};
}

// At most the last `count` lines, without the final line break.
std::string proxy_last_lines(std::string_view text, std::size_t count) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  // Walks back from the end and stops just after the line break that precedes the wanted lines.
  // For "a\nb\nc\n" and a count of 2 the final break is dropped, the break before "c" counts 1,
  // the one before "b" counts 2, and "b\nc" is returned.
  std::size_t start = text.size();
  for (std::size_t seen = 0; start > 0; --start) {
    if (text[start - 1] == '\n' && ++seen == count) break;
  }
  return std::string(text.substr(start));
}

// Whole seconds print without a fraction: 120000 ms gives "120", 1500 ms gives "1.5".
std::string proxy_seconds_text(milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000);
  return fmt::format("{}", static_cast<double>(limit.count()) / 1000.0);
}

void sweep_draining_generations(const DockerCli& docker, const std::string& serving,
                                milliseconds timeout) {
  const std::string prefix = serving + "-draining-";
  // "-a" is needed to see stopped generations, which are the ones to remove.
  auto listed =
      docker.call({"ps", "-a", "--filter", "name=^" + prefix, "--format", "{{.Names}}|{{.State}}"});
  // The sweep is best effort: when the listing fails, the apply goes on and the generations wait
  // for a later sweep.
  if (!listed || !listed->ok) return;
  const std::int64_t now = proxy_epoch_ms();
  std::string_view rest = listed->out;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const SweepDecision decision = sweep_decision(line, prefix, now, timeout);
    switch (decision.action) {
      case SweepAction::kRemove:
        docker.remove(decision.name);
        break;
      // Only killed in this pass. Once it is no longer running, a later sweep or its own drain job
      // removes it.
      case SweepAction::kKill:
        (void)docker.call({"kill", decision.name});
        break;
      case SweepAction::kSkip:
      case SweepAction::kKeep:
        break;
    }
  }
}

// The folder the proxy keeps its state in across generations, private to it.
std::expected<void, std::string> prepare_proxy_state_dir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("cannot create {}: {}", dir, util::IoError{ec, {}}.system_message()));
  }
  // Judged before it is restricted: a "proxy" that is a link into a system tree is refused
  // before its target's mode is touched.
  const auto resolution = resolve_allowed_host_path(dir);
  if (auto allowed = check_bind_mount_source(resolution); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  // Replaces the whole mode with owner-only access (0700), also on a folder that existed before.
  // It acts on the resolved path that was just checked, not on `dir` again.
  fs::permissions(**resolution, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("cannot restrict {}: {}", dir, util::IoError{ec, {}}.system_message()));
  }
  return {};
}

// None once the new generation reports ready, else why it did not.
std::optional<std::string> await_proxy_ready(const DockerCli& docker, const std::string& next,
                                             const ProxyTimes& times) {
  // The steady clock keeps a change of the system time from moving the deadline.
  const auto began = steady_clock::now();
  const auto deadline = began + times.readiness_limit;
  auto tick = began;
  while (true) {
    // The state is read before each probe, so a container that died ends the wait at once instead
    // of using up the limit. None also stands for a failed inspect, which ends the wait too.
    const auto seen = read_proxy_spec_label(docker, next);
    if (!seen) return std::string("the new proxy exited (status: removed)");
    if (seen->state == "exited" || seen->state == "dead") {
      return fmt::format("the new proxy exited (status: {})", seen->state);
    }
    const auto left = deadline - steady_clock::now();
    if (left <= steady_clock::duration::zero()) break;
    // Bounded by what is left, so that a hanging engine cannot stretch the limit.
    const auto bound = std::min(std::chrono::duration_cast<std::chrono::nanoseconds>(left),
                                docker.limit_for("exec"));
    // The exit status of "test -f" is the answer: success means the ready file exists inside the
    // container.
    auto probe = docker.call({"exec", next, "test", "-f", std::string(kProxyReadyFile)}, bound);
    if (probe && probe->ok) return std::nullopt;
    // Asked only after a probe that did not succeed, so a generation already reporting ready still
    // counts as ready while the worker stops.
    if (docker_work_stopped()) return std::string("the worker is stopping");
    const auto now = steady_clock::now();
    if (now >= deadline) break;
    // Keeps a fixed beat without catching up on missed ones. With a 500 ms poll, a probe ending at
    // 120 ms is followed by one at 500 ms; one ending at 700 ms is followed at once, and the beat
    // continues from 700 ms. The sleep is cut at the deadline, where the state is read one last
    // time.
    tick = std::max(tick + times.readiness_poll, now);
    std::this_thread::sleep_until(std::min(tick, deadline));
  }
  return fmt::format(
      "the new proxy did not serve within {}s (it must load and acknowledge the current "
      "snapshot first)",
      proxy_seconds_text(times.readiness_limit));
}

// Stops a new generation that failed and keeps it aside for its operator; the failure text. The
// generation was created with the drain timeout as its stop timeout: the engine waits that long
// before it kills it, and the stop call is bounded accordingly.
std::string fail_new_proxy_generation(const DockerCli& docker, const std::string& serving,
                                      const std::string& next, const std::string& failure,
                                      std::chrono::seconds stop_timeout) {
  const std::string failed = serving + "-failed";
  // Read before the stop, so that shutdown output does not push out the lines that explain the
  // failure, and while the container surely still has the name `next`.
  const std::string lines =
      proxy_last_lines(docker.logs_tail(next, kDockerLogLines), kDockerLogLines);
  (void)docker.stop(next, std::min(stop_timeout, kLongestStopWait));
  // Needs the "-failed" name to be free; apply_proxy_container removes an earlier holder before it
  // creates the new generation. If the rename fails, the container is removed so that "-next" does
  // not stay taken.
  const bool kept = proxy_docker_do(docker, {"rename", next, failed}).has_value();
  if (!kept) docker.remove(next);
  const std::string serves = read_proxy_spec_label(docker, serving)
                                 ? fmt::format("the running proxy {} keeps serving", serving)
                                 : std::string("no proxy serves inference");
  const std::string kept_text =
      kept ? fmt::format(" — kept, stopped, as {0} (docker logs {0})", failed) : std::string();
  return fmt::format("proxy handover failed: {}; {}{}\n--- last lines of the new proxy ---\n{}",
                     failure, serves, kept_text, lines);
}

json::OJson proxy_report(const std::string& name, bool handover) {
  json::OJson report = json::OJson::object();
  report["container"] = name;
  report["handover"] = handover;
  return report;
}

}  // namespace

std::uint16_t proxy_app_port(const core::Manifest& manifest) {
  const std::uint16_t port = proxy_env_port(manifest, "VLMR_PORT").value_or(kDefaultAppPort);
  // On host networking the app listens on the host's own ports, so no published mapping applies.
  if (manifest.network_mode == "host") return port;
  const std::string decimal = std::to_string(port);
  for (const auto& [key, host_port] : manifest.ports) {
    // Keys may carry a protocol: with port 9000, both "9000/tcp" and "9000" match, and an entry
    // "9000/tcp" mapped to 18080 yields 18080.
    if (std::string_view(key).substr(0, key.find('/')) == decimal) return host_port;
  }
  return proxy_env_port(manifest, "VLMR_PUBLIC_PORT").value_or(port);
}

std::optional<ProxySpec> build_proxy_spec(const core::Manifest& manifest) {
  if (!manifest.proxy) return std::nullopt;
  const core::ProxyContainer& proxy = *manifest.proxy;

  // A sorted map, so the "-e" arguments and the fingerprint made from them come out in the same
  // order each time.
  std::map<std::string, std::string> env{
      {"VLMR_ROLE", "proxy"},
      {"VLMR_LISTEN_ADDR", fmt::format("0.0.0.0:{}", proxy.listen_port)},
      {"VLMR_CONTROLLER_URLS", fmt::format("http://127.0.0.1:{}", proxy_app_port(manifest))},
      {"VLMR_STATE_DIR", std::string(kProxyStateDir)},
      {"VLMR_READY_FILE", std::string(kProxyReadyFile)},
  };
  // Applied after the defaults, so the manifest's own values win over them.
  for (const auto& [key, value] : proxy.env) env.insert_or_assign(key, value);

  // Whatever goes into this list decides whether a running proxy is replaced: an argument left out
  // of it could change without a new generation being started.
  std::vector<std::string> fingerprinted{"--network", "host"};
  if (manifest.restart_policy != "no") {
    fingerprinted.insert(fingerprinted.end(), {"--restart", manifest.restart_policy});
  }
  // The drain timeout is part of the arguments, so changing it alone also leads to a handover. The
  // engine then uses it as the time between the stop signal and the kill.
  fingerprinted.insert(fingerprinted.end(),
                       {"--stop-timeout", std::to_string(proxy.drain_timeout_secs), "-v",
                        fmt::format("{}:{}", manifest.data_root + "/proxy", kProxyStateDir)});
  for (const auto& [key, value] : env) {
    fingerprinted.insert(fingerprinted.end(), {"-e", fmt::format("{}={}", key, value)});
  }
  // The image must come last, since docker takes anything after it as the container's command. It
  // enters the fingerprint as the text written in the manifest.
  fingerprinted.push_back(manifest.image);

  ProxySpec spec;
  spec.name = proxy.container_name;
  spec.drain_timeout_secs = proxy.drain_timeout_secs;
  // The separator keeps argument borders in the hash: {"ab", "c"} and {"a", "bc"} would otherwise
  // join to the same text.
  spec.fingerprint = util::sha256_hex(proxy_join(fingerprinted, "\x1f"));
  // The label holds the fingerprint and so cannot be part of what is hashed. The list is moved
  // from just below, so the hash has to be taken first.
  spec.args = {"--label", fmt::format("{}={}", kProxySpecLabel, spec.fingerprint)};
  spec.args.insert(spec.args.end(), std::make_move_iterator(fingerprinted.begin()),
                   std::make_move_iterator(fingerprinted.end()));
  return spec;
}

std::optional<ProxySpecLabel> parse_proxy_spec_label(std::string_view output) {
  const std::size_t bar = output.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return ProxySpecLabel{std::string(util::trim(output.substr(0, bar))),
                        std::string(util::trim(output.substr(bar + 1)))};
}

std::optional<ProxySpecLabel> read_proxy_spec_label(const DockerCli& docker,
                                                    std::string_view name) {
  // fmt halves the doubled braces, leaving docker the template {{.State.Status}}|{{index
  // .Config.Labels "..."}}; `index` is needed because the label's key contains dots. "--type
  // container" keeps an image of the same name from answering.
  auto called = docker.call(
      {"inspect", "--type", "container", "-f",
       fmt::format("{{{{.State.Status}}}}|{{{{index .Config.Labels \"{}\"}}}}", kProxySpecLabel),
       std::string(name)});
  if (!called || !called->ok) return std::nullopt;
  return parse_proxy_spec_label(util::trim(called->out));
}

std::string proxy_draining_name(std::string_view serving) {
  static std::atomic<std::int64_t> last{0};
  std::int64_t previous = last.load();
  std::int64_t stamp = 0;
  do {
    // Takes the clock or one more than the last stamp, whichever is larger. If the last stamp was
    // 1000 and the clock reads 1000, or has gone back to 900, the result is 1001. When another
    // thread stores first, the exchange reloads `previous` and the stamp is worked out again.
    stamp = std::max(proxy_epoch_ms(), previous + 1);
  } while (!last.compare_exchange_weak(previous, stamp));
  return fmt::format("{}-draining-{}", serving, stamp);
}

std::string rename_proxy_draining(const DockerCli& docker, std::string_view serving,
                                  std::string_view current) {
  // The restart policy is switched off before the signal, or the engine could start the generation
  // again once it has ended. The signal goes to whichever name the container carries after the
  // rename attempt, so a failed rename does not stop the drain.
  const std::string draining = proxy_draining_name(serving);
  (void)docker.call({"update", "--restart=no", std::string(current)});
  const std::string carries = proxy_docker_do(docker, {"rename", std::string(current), draining})
                                  ? draining
                                  : std::string(current);
  (void)docker.call({"kill", "--signal=SIGTERM", carries});
  return carries;
}

SweepDecision sweep_decision(std::string_view line, std::string_view prefix,
                             std::int64_t now_epoch_ms, milliseconds timeout) {
  line = util::trim(line);
  const std::size_t bar = line.find('|');
  if (bar == std::string_view::npos) return {};
  const std::string_view name = util::trim(line.substr(0, bar));
  const std::string_view state = util::trim(line.substr(bar + 1));
  // The engine's name filter is a pattern: only names that really begin with the prefix are ours.
  if (!name.starts_with(prefix)) return {};
  // Any state but "running" leads to removal, whatever the age in the name.
  if (state != "running") return {SweepAction::kRemove, std::string(name)};
  const std::string_view digits = name.substr(prefix.size());
  std::int64_t moved_aside = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), moved_aside);
  // The whole suffix has to be a plain number. from_chars accepts a leading minus, hence the last
  // test. A running generation whose suffix is no such number has no known age and is kept.
  const bool timed = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
                     digits.front() != '-';
  // Strictly older: moved aside at 1000000 with a timeout of 30000, it is kept at 1030000 and
  // killed at 1030001.
  if (timed && now_epoch_ms - moved_aside > timeout.count()) {
    return {SweepAction::kKill, std::string(name)};
  }
  return {SweepAction::kKeep, std::string(name)};
}

std::expected<json::OJson, std::string> apply_proxy_container(const DockerCli& docker,
                                                              const core::Manifest& manifest,
                                                              const ProxyTimes& times,
                                                              const ProxyDrains& drains) {
  std::optional<ProxySpec> spec = build_proxy_spec(manifest);
  if (!spec) return json::OJson();
  // Both operands are checked before the first docker call, so a refused one leaves the engine as
  // it was.
  if (auto ok = check_docker_operand("proxy container name", spec->name); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = check_docker_operand("image", manifest.image); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  const std::string& name = spec->name;
  const std::string next = name + "-next";
  const milliseconds drain_timeout = proxy_drain_timeout(*spec, times);

  // Runs ahead of the up-to-date check, so old generations are cleared even by an apply that
  // changes nothing. Their age is measured against the timeout declared now, not the one they were
  // created with.
  sweep_draining_generations(docker, name, drain_timeout);

  // A "-next" left by an apply that did not finish: a running one may already serve clients, so
  // it drains like any old generation (the sweep of a later apply takes it).
  if (auto leftover = read_proxy_spec_label(docker, next)) {
    if (leftover->state == "running") {
      (void)rename_proxy_draining(docker, name, next);
    } else {
      // A stopped leftover would still hold the name that the create below needs.
      docker.remove(next);
    }
  }

  // A matching fingerprint is not enough: a stopped proxy with the same arguments is replaced as
  // well.
  if (auto serving = read_proxy_spec_label(docker, name);
      serving && serving->state == "running" && serving->label == spec->fingerprint) {
    json::OJson report = proxy_report(name, false);
    report["note"] = "up to date";
    return report;
  }

  // Done before the create, because docker would otherwise make a missing bind-mount folder
  // itself, with its own owner and mode.
  if (auto prepared = prepare_proxy_state_dir(manifest.data_root + "/proxy"); !prepared) {
    return std::unexpected(std::move(prepared.error()));
  }

  // Frees the name for this attempt. An apply that finds the proxy up to date returns earlier and
  // leaves the last failed generation readable.
  docker.remove(name + "-failed");
  std::vector<std::string> create{"create", "--name", next};
  create.insert(create.end(), spec->args.begin(), spec->args.end());
  // Create and start are separate steps because they fail differently: without a container there
  // is nothing to stop or keep, while a failed start leaves one that goes through
  // fail_new_proxy_generation.
  if (auto created = docker.run(std::move(create), "docker create of the proxy failed"); !created) {
    return std::unexpected(std::move(created.error()));
  }
  std::optional<std::string> failure;
  if (auto started = docker.run({"start", next}, "docker start failed"); !started) {
    failure = std::move(started.error());
  } else {
    failure = await_proxy_ready(docker, next, times);
  }
  if (failure) {
    // Passed in real seconds rather than the scaled clock, to match the "--stop-timeout" given at
    // creation. The wait is capped again inside: 30 stays 30, 3600 becomes 600.
    return std::unexpected(fail_new_proxy_generation(
        docker, name, next, *failure,
        std::chrono::seconds(std::min(spec->drain_timeout_secs, kLongestDrainSecs))));
  }

  std::optional<std::string> draining;
  // Read afresh, since the serving container may have stopped or gone during the wait for
  // readiness. Either way its name has to be free before the rename below.
  if (auto serving = read_proxy_spec_label(docker, name)) {
    if (serving->state == "running") {
      draining = rename_proxy_draining(docker, name, name);
    } else {
      docker.remove(name);
    }
  }
  auto took_name = proxy_docker_do(docker, {"rename", next, name});
  // The old generation was told to drain either way; its drain removes it once it has.
  if (draining) drains.start(docker, *draining, drain_timeout, times.drain.poll);
  // The new generation keeps running as "-next", and the next apply will treat it as a leftover
  // and drain it.
  if (!took_name) {
    return std::unexpected(
        fmt::format("the new proxy serves as {} but could not take the name {}: {}", next, name,
                    took_name.error()));
  }

  // A handover is reported only when a running generation was moved aside; a first start, or one
  // replacing a stopped proxy, gives false and a null "draining".
  json::OJson report = proxy_report(name, draining.has_value());
  report["draining"] = draining ? json::OJson(*draining) : json::OJson();
  return report;
}

}  // namespace velmora::docker

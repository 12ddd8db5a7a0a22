/*
 * Carries out the lighting commands: locate a card, clear that, and apply an effect to one card or
 * to many at once. Each command holds operation_lock from start to end and takes the session mutex
 * inside it, never the other way round. A locate keeps its controller open in the session map, and
 * effects on that card are refused until a clear puts the card back. Applied effects are
 * remembered in memory, where a later locate finds them, and saved through update_led_state.
 */
#include "modules/led/sessions.hpp"

#include <algorithm>
#include <barrier>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "modules/led/effect.hpp"
#include "modules/led/persist.hpp"
#include "modules/led/rgb.hpp"
#include "modules/led/session.hpp"
#include "util/log.hpp"
#include "util/task.hpp"

namespace velmora::led {
namespace {

constexpr const char* kSessionsLogTarget = "led";
constexpr const char* kSessionsPreparationPanicked = "LED preparation task panicked";
constexpr const char* kSessionsEffectPanicked = "LED effect task panicked";

// Reads the controller, so it has to run before the controller is moved into a session. The
// colour, the brightness of 80 and the animation are fixed values, not read back from the card.
nlohmann::ordered_json sessions_locate_status(std::uint32_t gpu_index,
                                              const RgbController& controller, bool preset_known) {
  return {{"ok", true},
          {"gpuIndex", gpu_index},
          {"intent", "locate"},
          {"vendor", controller.id()},
          {"chip", controller.display_name()},
          {"zones", controller.zone_count()},
          {"restoreCapability", controller.restore_capability()},
          {"restorePresetKnown", preset_known},
          {"color", color_hex(kLocateColor)},
          {"brightness", 80},
          {"animation", "static"}};
}

std::string sessions_located_refusal(std::uint32_t gpu_index) {
  return "GPU " + std::to_string(gpu_index) +
         " is being located; clear locate before applying an effect";
}

// The answer outlives the session mutex. It stays true for the callers here because their command
// holds the operation lock, under which locates are added and removed.
bool sessions_is_located(LedSessionState& state, std::uint32_t gpu_index) {
  std::lock_guard lock(state.mutex);
  return state.locates.contains(gpu_index);
}

// The caller holds the operation lock; the session state mutex is held across the restore so
// that nobody reads a session whose card is half put back.
LedResult<nlohmann::ordered_json> sessions_stop_locate_locked(LedSessionState& state,
                                                              std::uint32_t gpu_index) {
  std::lock_guard lock(state.mutex);
  auto found = state.locates.find(gpu_index);
  // Clearing a card that is not located counts as success, so a clear can be repeated.
  if (found == state.locates.end()) {
    return nlohmann::ordered_json{
        {"ok", true}, {"gpuIndex", gpu_index}, {"intent", "clear"}, {"note", "no active locate"}};
  }
  LocateSession& session = found->second;
  // A remembered effect goes before the snapshot: on a family whose restore capability is "off",
  // the snapshot could only leave the card dark.
  if (session.restore_preset) {
    auto params = build_effect_params(*session.restore_preset, session.controller->modes());
    if (!params) return std::unexpected(params.error());
    if (auto applied = session.controller->apply_effect(*params); !applied) {
      return std::unexpected(applied.error());
    }
  } else if (auto restored = session.controller->restore(session.snapshot); !restored) {
    return std::unexpected(restored.error());
  }
  // Erased only once the card is back. Each failure above returns earlier and keeps the session
  // with its snapshot and open controller, so the clear can be tried again. Erasing destroys the
  // controller, and session must not be used after it.
  state.locates.erase(found);
  return nlohmann::ordered_json{{"ok", true}, {"gpuIndex", gpu_index}, {"intent", "clear"}};
}

// At most one card is located at a time.
LedResult<> sessions_stop_other_locates(LedSessionState& state, std::uint32_t gpu_index) {
  // The indices are collected first and cleared after the mutex is released, because
  // sessions_stop_locate_locked locks the same non-recursive mutex and erases from the map walked
  // here.
  std::vector<std::uint32_t> others;
  {
    std::lock_guard lock(state.mutex);
    for (const auto& [index, session] : state.locates) {
      if (index != gpu_index) others.push_back(index);
    }
  }
  for (std::uint32_t index : others) {
    // The first failure ends the loop; cards cleared before it stay cleared.
    if (auto stopped = sessions_stop_locate_locked(state, index); !stopped) {
      return std::unexpected(stopped.error());
    }
  }
  return {};
}

// The card's controller, or why this target cannot take the effect.
struct SessionsPrepared {
  // Null means the target was refused, and error then holds the reason. sessions_apply_all tests
  // this pointer, not the text.
  RgbControllerPtr controller;
  std::string error;
};

// Runs on several threads at once during a batch. The locate check comes before the open, so a
// located card is refused without probing a bus that its session is still holding.
SessionsPrepared sessions_prepare(LedShared& shared, const EffectTarget& target) {
  const auto& [gpu_index, identity] = target;
  if (sessions_is_located(shared.sessions, gpu_index)) {
    return {nullptr, sessions_located_refusal(gpu_index)};
  }
  auto controller = open_rgb_controller(shared.hardware, identity.pci_bdf);
  if (!controller) return {nullptr, controller.error().display()};
  return {std::move(*controller), {}};
}

// Starts out as a failure, so an entry that nobody filled in could not pass for an applied effect.
struct SessionsOutcome {
  bool ok = false;
  std::string error;
};

// Call it only from inside a catch block, because std::current_exception is null when no exception
// is being handled.
void sessions_report_panic(const char* task) {
  util::report_panic(task, util::describe_exception(std::current_exception()));
}

constexpr const char* kSessionsPreparationTask = "LED batch preparation";
constexpr const char* kSessionsEffectTask = "LED batch effect";

// Opens the cards in parallel, one thread per target. Each thread writes only its own element, and
// the vector has its full size before the first thread starts, so the slots need no lock and do
// not move. Results keep the order of the targets.
std::vector<SessionsPrepared> sessions_prepare_all(LedShared& shared,
                                                   const std::vector<EffectTarget>& targets) {
  std::vector<SessionsPrepared> prepared(targets.size());
  std::vector<std::thread> threads;
  // Keeps the vector from reallocating in the loop. An exception from growing it would destroy
  // threads that are still joinable, and that ends the process.
  threads.reserve(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    try {
      threads.emplace_back([&shared, &target = targets[i], &slot = prepared[i]] {
        // An exception that leaves a thread's function terminates the process, so it is turned
        // into an error of this one target.
        try {
          slot = sessions_prepare(shared, target);
        } catch (...) {
          slot = {nullptr, kSessionsPreparationPanicked};
          sessions_report_panic(kSessionsPreparationTask);
        }
      });
    } catch (const std::system_error&) {
      // std::thread throws std::system_error when the system cannot start another thread. Only
      // this target fails and the loop goes on.
      prepared[i] = {nullptr, kSessionsPreparationPanicked};
      sessions_report_panic(kSessionsPreparationTask);
    }
  }
  // The threads refer to targets and to the local prepared, so all must be finished before the
  // return.
  for (std::thread& thread : threads) thread.join();
  return prepared;
}

// Every prepared card starts its effect at the same moment. The barrier counts only threads that
// run: one that cannot start, or fails before it arrives, leaves it, or the others would wait
// for ever with the operation lock held.
std::vector<SessionsOutcome> sessions_apply_all(LedShared& shared,
                                                const std::vector<EffectTarget>& targets,
                                                std::vector<SessionsPrepared>& prepared,
                                                const EffectRequest& request,
                                                const EffectBatchSeams& seams) {
  std::vector<SessionsOutcome> outcomes(targets.size());
  const auto controllers = static_cast<std::ptrdiff_t>(std::ranges::count_if(
      prepared, [](const SessionsPrepared& p) { return p.controller != nullptr; }));
  // Of four targets with one refused, the barrier waits for three. With none prepared it is built
  // for one, but no thread arrives and nobody waits.
  std::barrier<> barrier(std::max<std::ptrdiff_t>(controllers, 1));

  std::vector<std::thread> threads;
  threads.reserve(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (!prepared[i].controller) {
      outcomes[i] = {false, prepared[i].error};
      continue;
    }
    const std::uint32_t gpu_index = targets[i].first;
    std::function<void()> body = [&shared, &request, &seams, &barrier, &slot = outcomes[i],
                                  &owned = prepared[i].controller, gpu_index] {
      // The thread takes the controller over and destroys it when the body ends. If the thread
      // cannot start, the controller stays in prepared.
      RgbControllerPtr controller = std::move(owned);
      // Tells whether this thread has used up its place on the barrier. A throw before that, for
      // example from before_barrier, must drop the place so the others can go on; a throw from the
      // effect itself must not, or the thread would be counted twice.
      bool arrived = false;
      try {
        if (seams.before_barrier) seams.before_barrier(gpu_index);
        barrier.arrive_and_wait();
        arrived = true;
        auto applied = apply_effect_on_controller(shared.sessions, *controller, gpu_index, request);
        slot =
            applied ? SessionsOutcome{true, {}} : SessionsOutcome{false, applied.error().display()};
      } catch (...) {
        if (!arrived) barrier.arrive_and_drop();
        slot = {false, kSessionsEffectPanicked};
        sessions_report_panic(kSessionsEffectTask);
      }
    };
    try {
      // A start_thread seam, when set, takes the place of the std::thread constructor and receives
      // the index and the body.
      threads.push_back(seams.start_thread ? seams.start_thread(gpu_index, std::move(body))
                                           : std::thread(std::move(body)));
    } catch (const std::system_error&) {
      // No thread will arrive for this card, so its place is given up here. With three controllers
      // and one failed start, the other two would otherwise wait for a third arrival.
      barrier.arrive_and_drop();
      outcomes[i] = {false, kSessionsEffectPanicked};
      sessions_report_panic(kSessionsEffectTask);
    }
  }
  for (std::thread& thread : threads) {
    // A seam may hand back a thread that is not joinable, and join would throw on it.
    if (thread.joinable()) thread.join();
  }
  return outcomes;
}

}  // namespace

// The order matters: other locates end first, a card already located is only lit again, and a new
// one is opened, snapshotted and then lit.
LedResult<nlohmann::ordered_json> run_locate_session(LedShared& shared, const LedIdentity& identity,
                                                     std::uint32_t gpu_index) {
  std::lock_guard operation(shared.operation_lock);
  LedSessionState& state = shared.sessions;
  if (auto stopped = sessions_stop_other_locates(state, gpu_index); !stopped) {
    return std::unexpected(stopped.error());
  }
  {
    // Held across the transfer, as for a clear.
    std::lock_guard lock(state.mutex);
    // A repeated locate keeps the first snapshot. A new one would record the locate colour as the
    // state to go back to.
    if (auto found = state.locates.find(gpu_index); found != state.locates.end()) {
      LocateSession& session = found->second;
      if (auto lit = session.controller->set_static_color(kLocateColor); !lit) {
        return std::unexpected(lit.error());
      }
      return sessions_locate_status(gpu_index, *session.controller,
                                    session.restore_preset.has_value());
    }
  }

  auto controller = open_rgb_controller(shared.hardware, identity.pci_bdf);
  if (!controller) return std::unexpected(controller.error());
  if (auto stopped = sessions_stop_other_locates(state, gpu_index); !stopped) {
    return std::unexpected(stopped.error());
  }

  std::optional<EffectRequest> preset;
  {
    std::lock_guard lock(state.mutex);
    if (auto last = state.last_effects.find(gpu_index); last != state.last_effects.end()) {
      preset = last->second;
    }
  }
  // A remembered effect that this controller's modes do not accept is dropped here, so the clear
  // falls back on the snapshot instead of failing on the same validation.
  if (preset && !build_effect_params(*preset, (*controller)->modes())) preset.reset();

  // Taken before the locate colour is set, so it holds the earlier state. If it fails, the light
  // has not been changed and no session is stored.
  auto snapshot = (*controller)->snapshot();
  if (!snapshot) return std::unexpected(snapshot.error());

  // Built now because controller and preset are moved away below.
  nlohmann::ordered_json status =
      sessions_locate_status(gpu_index, **controller, preset.has_value());
  auto lit = (*controller)->set_static_color(kLocateColor);
  // Kept even when the colour did not take, so that a clear can still put the card back.
  LocateSession session{std::move(*snapshot), std::move(preset), std::move(*controller)};
  {
    std::lock_guard lock(state.mutex);
    state.locates.insert_or_assign(gpu_index, std::move(session));
  }
  // The caller gets the error although the session is stored; another locate of this card then
  // finds it and only tries the colour again.
  if (!lit) return std::unexpected(lit.error());
  return status;
}

LedResult<nlohmann::ordered_json> stop_locate(LedShared& shared, std::uint32_t gpu_index) {
  std::lock_guard operation(shared.operation_lock);
  return sessions_stop_locate_locked(shared.sessions, gpu_index);
}

// Validates, applies and then records, so a failed request leaves the previously remembered effect
// in place. The session mutex is taken only by record_last_effect, after the transfer, which lets
// the batch threads drive their cards at the same time. The caller must not hold that mutex.
LedResult<nlohmann::ordered_json> apply_effect_on_controller(LedSessionState& state,
                                                             RgbController& controller,
                                                             std::uint32_t gpu_index,
                                                             const EffectRequest& request) {
  auto params = build_effect_params(request, controller.modes());
  if (!params) return std::unexpected(params.error());
  if (auto applied = controller.apply_effect(*params); !applied) {
    return std::unexpected(applied.error());
  }
  record_last_effect(state, gpu_index, request);
  return nlohmann::ordered_json{{"ok", true},
                                {"gpuIndex", gpu_index},
                                {"intent", "effect"},
                                {"effect", request.effect},
                                {"vendor", controller.id()},
                                {"chip", controller.display_name()}};
}

// An error means the effect was not applied. A failed save is still an answer, with durable false
// and persistenceError set, because the light has already changed.
std::expected<nlohmann::ordered_json, std::string> apply_single_effect(
    LedShared& shared, const std::filesystem::path& manifest_path, const LedIdentity& identity,
    std::uint32_t gpu_index, const EffectRequest& request) {
  std::lock_guard operation(shared.operation_lock);
  if (sessions_is_located(shared.sessions, gpu_index)) {
    return std::unexpected(sessions_located_refusal(gpu_index));
  }
  nlohmann::ordered_json answer;
  {
    // The inner scope destroys the controller before the state is saved.
    auto controller = open_rgb_controller(shared.hardware, identity.pci_bdf);
    if (!controller) return std::unexpected(controller.error().display());
    auto applied = apply_effect_on_controller(shared.sessions, **controller, gpu_index, request);
    if (!applied) return std::unexpected(applied.error().display());
    answer = std::move(*applied);
  }

  const AppliedEffect effect{identity, request};
  auto saved = update_led_state(manifest_path, std::span(&effect, 1));
  answer["applied"] = true;
  answer["durable"] = saved.has_value();
  if (!saved) {
    log::warn(kSessionsLogTarget, "LED effect applied but local state could not be saved",
              {{"gpu_index", gpu_index}, {"error", saved.error()}});
    answer["persistenceError"] = saved.error();
  }
  return answer;
}

// The answer has one result per target, in the order given. The outer ok stays true even when
// targets fail, so a caller has to look at each result: with three targets and one refused, two
// effects are saved and three results come back.
nlohmann::ordered_json apply_effect_batch(LedShared& shared,
                                          const std::filesystem::path& manifest_path,
                                          const std::vector<EffectTarget>& targets,
                                          const EffectRequest& request,
                                          const EffectBatchSeams& seams) {
  std::lock_guard operation(shared.operation_lock);
  std::vector<SessionsPrepared> prepared = sessions_prepare_all(shared, targets);
  std::vector<SessionsOutcome> outcomes =
      sessions_apply_all(shared, targets, prepared, request, seams);

  std::vector<AppliedEffect> applied;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (outcomes[i].ok) applied.emplace_back(targets[i].second, request);
  }
  // A default-constructed std::expected<void, ...> holds success, so when nothing was applied the
  // save is skipped and no persistence error appears.
  std::expected<void, std::string> saved;
  if (!applied.empty()) saved = update_led_state(manifest_path, applied);
  if (!saved) {
    log::warn(kSessionsLogTarget, "LED effects applied but local state could not be saved",
              {{"count", applied.size()}, {"error", saved.error()}});
  }

  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    nlohmann::ordered_json result{{"gpuIndex", targets[i].first}, {"ok", outcomes[i].ok}};
    if (!outcomes[i].ok) result["error"] = outcomes[i].error;
    result["applied"] = outcomes[i].ok;
    // One save covers the whole batch, so the applied cards share its outcome; a card that failed
    // is never durable.
    result["durable"] = outcomes[i].ok && saved.has_value();
    results.push_back(std::move(result));
  }
  nlohmann::ordered_json answer{{"ok", true},
                                {"intent", "effect_batch"},
                                {"effect", request.effect},
                                {"results", std::move(results)},
                                {"durable", saved.has_value()}};
  if (!saved) answer["persistenceError"] = saved.error();
  return answer;
}

}  // namespace velmora::led

// Questions a module asks the controller, and the answers the link hands back.
//
// A module sends a "worker:" request carrying a fresh request id and awaits the controller's
// "cmd:..._response" with the same id, for a bounded time. The link only knows the answer types
// (kAnswerKinds): it passes each answer to deliver(), which completes the one waiting request;
// an answer that fits no waiting request, or whose payload does not read, is the link's to log
// with the kind's text. Nobody else keeps waiter maps of their own.
#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "module/outbound.hpp"
#include "util/binder.hpp"
#include "util/json.hpp"
#include "util/sync.hpp"
#include "util/task.hpp"

namespace velmora::core {

// One kind of question: the request the worker sends, the answer the controller returns, and
// what is logged (WARN) when an answer of that type cannot be delivered.
struct AnswerKind {
  std::string_view request_type;
  std::string_view answer_type;
  std::string_view ignored_text;
};

inline constexpr AnswerKind kEvictionAdvice{
    "worker:eviction_advice_request", "cmd:eviction_advice_response",
    "ignored malformed, unknown or late eviction advice response"};
inline constexpr AnswerKind kTransferGrantRefresh{
    "worker:transfer_grant_refresh_request", "cmd:transfer_grant_refresh_response",
    "ignored malformed, unknown or late transfer grant refresh response"};
inline constexpr std::array<AnswerKind, 2> kAnswerKinds = {kEvictionAdvice, kTransferGrantRefresh};

// The kind whose answer type is `type`, or none.
const AnswerKind* answer_kind_of(std::string_view type);

enum class AskError {
  kNotSent,   // no session, or the outbound channel is full or closed
  kTimedOut,  // no answer within the time limit
  kClosed,    // the question was dropped unanswered (its host is going away)
};

// Pending questions, process-wide (owned by the ModuleHost). Any thread.
class ControllerRequests {
 public:
  // Builds the request's payload for a request id (the payload carries it as "requestId").
  using PayloadBuilder = std::function<json::OJson(const std::string& request_id)>;
  // Makes the request id of one question; empty: a random UUID.
  using IdMaker = std::function<std::string()>;

  // Sends `kind`'s request through `send` and waits up to `timeout` for its answer, bound to
  // `Answer` (its record must carry the request id as "requestId"). `accept` may refuse a
  // payload that binds but breaks a rule of its own; a refused or unreadable answer is not
  // delivered and the question goes on waiting. A `send` that reports success although it dropped
  // the request makes the question wait out its time limit.
  template <class Answer>
  util::Task<std::expected<Answer, AskError>> ask(const AnswerKind& kind, PayloadBuilder payload,
                                                  std::function<bool(const WsMessage&)> send,
                                                  std::chrono::steady_clock::duration timeout,
                                                  std::function<bool(const Answer&)> accept = {},
                                                  IdMaker make_id = {});

  // Hands an answer of `kind` to the question waiting for its request id. False (the caller logs
  // kind.ignored_text) when nothing waits for it or it does not read as that question's answer.
  bool deliver(const AnswerKind& kind, const json::Value& payload);

  std::size_t pending() const;

 private:
  // Binds the answer and completes the question; false when the payload does not fit.
  using Completer = std::function<bool(const json::Value&)>;
  struct Pending {
    std::string_view answer_type;
    Completer complete;
  };

  std::string expect(const AnswerKind& kind, Completer complete, const IdMaker& make_id);
  void forget(const std::string& request_id);

  mutable std::mutex mu_;
  std::map<std::string, Pending, std::less<>> pending_;
};

template <class Answer>
util::Task<std::expected<Answer, AskError>> ControllerRequests::ask(
    const AnswerKind& kind, PayloadBuilder payload, std::function<bool(const WsMessage&)> send,
    std::chrono::steady_clock::duration timeout, std::function<bool(const Answer&)> accept,
    IdMaker make_id) {
  auto [tx, rx] = util::oneshot<Answer>();
  auto sender = std::make_shared<util::OneShotSender<Answer>>(std::move(tx));
  Completer complete = [sender, accept = std::move(accept)](const json::Value& value) {
    auto bound = json::bind<Answer>(value);
    if (!bound) return false;
    if (accept && !accept(*bound)) return false;
    return sender->send(std::move(*bound));
  };
  const std::string request_id = expect(kind, std::move(complete), make_id);
  WsMessage request = worker_message(std::string(kind.request_type), payload(request_id));
  if (!send(request)) {
    forget(request_id);
    co_return std::unexpected(AskError::kNotSent);
  }
  auto receiving = rx.recv();
  auto bounded = util::with_timeout(timeout, std::move(receiving));
  std::optional<std::optional<Answer>> answered = co_await std::move(bounded);
  forget(request_id);
  if (!answered) co_return std::unexpected(AskError::kTimedOut);
  if (!*answered) co_return std::unexpected(AskError::kClosed);
  co_return std::move(**answered);
}

// ---- the answers known today ----------------------------------------------------------------

struct EvictionAllowedModel {
  std::string hf_repo;
  std::optional<std::string> revision;

  bool operator==(const EvictionAllowedModel&) const = default;
};

struct CmdEvictionAdviceResponsePayload {
  std::string request_id;
  std::vector<EvictionAllowedModel> allowed;
};

// Exactly one of grant and error is present in an answer that counts.
struct CmdTransferGrantRefreshResponsePayload {
  std::string request_id;
  std::optional<std::string> grant;
  std::optional<std::string> error;
};

bool is_grant_refresh_answer(const CmdTransferGrantRefreshResponsePayload& answer);

}  // namespace velmora::core

template <>
struct velmora::json::Record<velmora::core::EvictionAllowedModel> {
  using T = velmora::core::EvictionAllowedModel;
  static constexpr std::string_view kName = "EvictionAllowedModel";
  static constexpr auto kFields =
      std::make_tuple(field("hfRepo", &T::hf_repo), field("revision", &T::revision));
};

template <>
struct velmora::json::Record<velmora::core::CmdEvictionAdviceResponsePayload> {
  using T = velmora::core::CmdEvictionAdviceResponsePayload;
  static constexpr std::string_view kName = "CmdEvictionAdviceResponsePayload";
  static constexpr auto kFields =
      std::make_tuple(field("requestId", &T::request_id), field("allowed", &T::allowed));
};

template <>
struct velmora::json::Record<velmora::core::CmdTransferGrantRefreshResponsePayload> {
  using T = velmora::core::CmdTransferGrantRefreshResponsePayload;
  static constexpr std::string_view kName = "CmdTransferGrantRefreshResponsePayload";
  static constexpr auto kFields = std::make_tuple(
      field("requestId", &T::request_id), field("grant", &T::grant), field("error", &T::error));
};

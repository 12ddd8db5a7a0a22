/*
 * Keeps the map of questions awaiting an answer, keyed by request id and guarded by mu_. ask()
 * registers through expect() before it sends, so even an immediate answer finds its entry;
 * deliver() completes it, and forget() may safely run twice for one id.
 */
#include "module/requests.hpp"

#include <utility>

#include "util/text.hpp"

namespace velmora::core {

const AnswerKind* answer_kind_of(std::string_view type) {
  for (const AnswerKind& kind : kAnswerKinds) {
    if (kind.answer_type == type) return &kind;
  }
  return nullptr;
}

// Comparing the two flags acts as exclusive or: grant alone gives true != false, which passes;
// both or neither compare equal and fail.
bool is_grant_refresh_answer(const CmdTransferGrantRefreshResponsePayload& answer) {
  return answer.grant.has_value() != answer.error.has_value();
}

std::string ControllerRequests::expect(const AnswerKind& kind, Completer complete,
                                       const IdMaker& make_id) {
  std::string request_id = make_id ? make_id() : util::uuid_v4();
  std::lock_guard lock(mu_);
  // A repeated id replaces the earlier question, so a custom make_id must give unique ids.
  pending_.insert_or_assign(request_id, Pending{kind.answer_type, std::move(complete)});
  return request_id;
}

void ControllerRequests::forget(const std::string& request_id) {
  std::lock_guard lock(mu_);
  pending_.erase(request_id);
}

std::size_t ControllerRequests::pending() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

bool ControllerRequests::deliver(const AnswerKind& kind, const json::Value& payload) {
  const json::Value* id = payload.find("requestId");
  const std::string* request_id = id != nullptr ? id->if_string() : nullptr;
  if (request_id == nullptr) return false;
  Completer complete;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(*request_id);
    if (it == pending_.end() || it->second.answer_type != kind.answer_type) return false;
    // Copied, not moved: after a refused payload the entry must still be able to complete.
    complete = it->second.complete;
  }
  // Completed outside the lock: the completer wakes the asking task. A payload that does not
  // read leaves the question waiting, as if the answer had not come.
  if (!complete(payload)) return false;
  forget(*request_id);
  return true;
}

}  // namespace velmora::core

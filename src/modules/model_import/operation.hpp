// One running model import as every party sees it: the command that started it, repeated
// commands that join it, cancel commands, the session's shutdown, and the import task itself.
// The task publishes exactly one outcome; everybody waiting receives it.
//
// Threads: every member may be called from any thread; the awaiting ones from tasks of the
// runtime. The registry's mutex is held only to look up, insert, snapshot or remove, never across
// a wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "modules/model_import/payloads.hpp"
#include "util/json.hpp"
#include "util/sync.hpp"
#include "util/task.hpp"

namespace velmora::model_import {

// Why a whole import failed; its message is the command's error text.
struct ImportError {
  std::string message;
  // A one-byte code for the controller, where the failure defines one.
  std::optional<std::int64_t> code;
};

// The import's answer (its result as JSON) or its failure, shared so that every waiter receives
// the same error.
using ImportOutcome = std::expected<json::OJson, std::shared_ptr<const ImportError>>;

class ImportOperation {
 public:
  explicit ImportOperation(ImportModelFolderPayload request);
  ImportOperation(const ImportOperation&) = delete;
  ImportOperation& operator=(const ImportOperation&) = delete;

  // The payload that created it; a repeated command joins only with an equal one.
  const ImportModelFolderPayload& request() const { return request_; }

  // Set once by a cancellation and never cleared. Blocking jobs read it between files and chunks.
  const std::atomic<bool>& cancelled_flag() const { return cancelled_; }
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Sets the flag, then wakes whatever awaits cancellation().
  void cancel();
  // Completes once the operation is cancelled (at once when it already is).
  util::Task<void> cancellation() const;

  // Stores the outcome (only the first one counts) and wakes every waiter.
  void finish(ImportOutcome outcome);
  // The outcome, once there is one; a copy for each waiter.
  util::Task<ImportOutcome> outcome() const;

 private:
  const ImportModelFolderPayload request_;
  std::atomic<bool> cancelled_{false};
  util::Watch<bool> cancel_signal_{false};
  mutable std::mutex outcome_mu_;
  std::optional<ImportOutcome> outcome_;  // guarded by outcome_mu_
  util::Watch<bool> outcome_signal_{false};
};

// The imports of one module instance (one controller session), by operation id.
class ImportOperationRegistry {
 public:
  struct Admission {
    std::shared_ptr<ImportOperation> operation;
    // True when the command created it and must start its task; false when it joined one.
    bool created = false;
  };

  // Under the mutex: joins the operation of this id when its request equals `request`, else
  // "model import operation {} is already running with a different plan"; refuses any other
  // running import with "model import operation {} is already active on this node" (naming the
  // running one); otherwise enters a new operation.
  std::expected<Admission, std::string> admit(const ImportModelFolderPayload& request);
  std::shared_ptr<ImportOperation> find(const std::string& operation_id) const;
  std::vector<std::shared_ptr<ImportOperation>> snapshot() const;
  // Removes the entry of the operation's id only when it is this very operation.
  void remove(const ImportOperation& operation);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ImportOperation>> operations_;  // guarded by mu_
};

}  // namespace velmora::model_import

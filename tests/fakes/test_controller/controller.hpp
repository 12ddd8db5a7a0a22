// The test controller's behaviour: which answer each request gets, following the per-test script,
// and the log of every request it received. Transport (TLS, HTTP framing) lives in main.cpp.
//
// Script (JSON, re-read before every request so a test may change it while the program runs):
//   {
//     "ca": "intermediate" | "root" | "other_root",  controller CA handed out, pinned and signing
//                                              (other_root: the CA after a replacement)
//     "server_chain": ["leaf", "intermediate"],  certificates the TLS server presents, leaf first;
//                                                 names: leaf, expired_leaf, wrong_key_leaf,
//                                                 intermediate, root
//     "routes": { "/enroll": [step...], "/enroll/discovery": [...], "claim": [...], "/renew": [...]
//     }
//   }
// A route answers its n-th request with step n; the last step repeats. A route without steps
// issues a certificate (and pends nothing). A step:
//   status (default 200), reason (status line phrase), delay_ms, close (end the connection after
//   the answer), chunked (chunked transfer coding), headers {name: value} (in order),
//   issue (sign the request's CSR: an enrollment answer, or {certificate, not_after} on /renew),
//   pending (a 202 pending-enrollment answer remembering the CSR for its claims),
//   valid_secs (lifetime of an issued certificate, default 30 days), not_after (text override),
//   override {key: value} and omit [key] (edit the issued or pending JSON answer),
//   body (text sent as is, or JSON sent compact), body_bytes (body of exactly this many bytes),
//   require_client_cert (default true on /renew: answers 401 without a client certificate that
//   chains to the CA).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/test_controller/controller_pki.hpp"

namespace velmora::testing::controller {

struct Request {
  std::string method;
  std::string target;
  std::string content_type;
  std::string body;
  // SPKI pin of the client certificate, when one was presented; whether it chains to the CA.
  std::optional<std::string> client_pin;
  bool client_verified = false;
};

struct Answer {
  int status = 200;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;
  bool close = false;
  std::chrono::milliseconds delay{0};
};

// Shared by every connection of the program (one io_context thread); the mutex keeps it safe
// should that change.
class Controller {
 public:
  Controller(std::filesystem::path dir, std::filesystem::path script_path, ControllerPki pki);

  // The current script (an empty object when the file is missing or unreadable).
  nlohmann::json script() const;
  const ControllerPki& pki() const { return pki_; }

  Answer handle(const Request& request);

 private:
  Answer answer_issue(const nlohmann::json& step, const std::string& route, const Request& request);
  Answer answer_pending(const nlohmann::json& step, const Request& request);
  void log_request(const Request& request, const std::string& route);

  std::filesystem::path dir_;
  std::filesystem::path script_path_;
  ControllerPki pki_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();

  std::mutex mu_;
  std::map<std::string, std::size_t> counters_;
  struct PendingRequest {
    std::string claim_secret;
    std::string csr;
  };
  std::map<std::string, PendingRequest> pending_;
  std::uint64_t next_worker_ = 1;
};

// "/enroll", "/enroll/discovery", "claim" (any "/enroll/requests/<id>/claim"), "/renew", or
// empty for anything else. `request_id` receives the claim's id.
std::string route_of(const std::string& target, std::string* request_id);

// The script's controller CA name: "root", "other_root" or "intermediate" (the default).
std::string current_ca(const nlohmann::json& script);

}  // namespace velmora::testing::controller

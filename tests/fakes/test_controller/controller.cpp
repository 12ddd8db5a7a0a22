/*
 * Turns each request into the answer the test's script asks for. handle() re-reads the script,
 * logs the request, picks the route's step by a per-route counter, and then signs a certificate,
 * parks the request as pending, or sends the step's literal body. Issued and pending bodies pass
 * through apply_edits, and finish() then lays the step's status, headers, size and timing on top.
 * Counters, pending requests and worker numbers are shared between connections and change only
 * under mu_. A claim succeeds only after a pending answer has stored its id, secret and CSR.
 */
#include "fakes/test_controller/controller.hpp"

#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "util/text.hpp"

namespace velmora::testing::controller {
namespace {

using nlohmann::json;

constexpr std::int64_t kDefaultValidSecs = 30 * 24 * 3600;

std::string format_not_after(std::int64_t unix_secs) {
  std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Answer json_answer(int status, const json& body) {
  Answer a;
  a.status = status;
  a.headers.emplace_back("Content-Type", "application/json");
  a.body = body.dump();
  return a;
}

Answer error_answer(int status, const std::string& code) {
  return json_answer(status, json{{"error", {{"code", code}}}});
}

// Overrides go in before omissions, so a key named in both ends up absent. An override may also
// add a new key.
void apply_edits(const json& step, json& body) {
  if (auto it = step.find("override"); it != step.end() && it->is_object()) {
    for (const auto& [key, value] : it->items()) body[key] = value;
  }
  if (auto it = step.find("omit"); it != step.end() && it->is_array()) {
    for (const auto& key : *it) {
      if (key.is_string()) body.erase(key.get<std::string>());
    }
  }
}

// The step's framing and extras on top of an answer built for it.
Answer finish(const json& step, Answer a) {
  // The step's status beats the one the answer was built with: a pending answer made with 202 goes
  // out as 200 when the step says 200.
  if (auto it = step.find("status"); it != step.end() && it->is_number_integer()) {
    a.status = it->get<int>();
  }
  a.reason = step.value("reason", std::string());
  if (auto it = step.find("headers"); it != step.end() && it->is_object()) {
    for (const auto& [name, value] : it->items()) {
      a.headers.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
    }
  }
  if (auto it = step.find("body_bytes"); it != step.end() && it->is_number_unsigned()) {
    a.body.assign(it->get<std::size_t>(), 'x');
  }
  a.chunked = step.value("chunked", false);
  a.close = step.value("close", false);
  a.delay = std::chrono::milliseconds(step.value("delay_ms", 0));
  return a;
}

std::string csr_of(const std::string& body) {
  // With exceptions off, malformed JSON parses to a discarded value that is not an object, so it
  // yields an empty CSR rather than a throw.
  json parsed = json::parse(body, nullptr, false);
  if (!parsed.is_object()) return {};
  auto it = parsed.find("csr");
  return it != parsed.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string current_ca(const json& script) {
  std::string ca = script.value("ca", std::string("intermediate"));
  return ca == "root" || ca == "other_root" ? ca : "intermediate";
}

std::string route_of(const std::string& target, std::string* request_id) {
  std::string path = target.substr(0, target.find('?'));
  if (path == "/enroll" || path == "/enroll/discovery" || path == "/renew") return path;
  // The id must be non-empty and free of slashes: "/enroll/requests/ab/claim" yields "ab", while
  // "/enroll/requests//claim" has no route.
  static const std::regex kClaim("^/enroll/requests/([^/]+)/claim$");
  std::smatch m;
  if (std::regex_match(path, m, kClaim)) {
    if (request_id) *request_id = m[1].str();
    return "claim";
  }
  return {};
}

Controller::Controller(std::filesystem::path dir, std::filesystem::path script_path,
                       ControllerPki pki)
    : dir_(std::move(dir)), script_path_(std::move(script_path)), pki_(std::move(pki)) {}

json Controller::script() const {
  std::ifstream in(script_path_, std::ios::binary);
  if (!in) return json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  json parsed = json::parse(ss.str(), nullptr, false);
  return parsed.is_object() ? parsed : json::object();
}

void Controller::log_request(const Request& request, const std::string& route) {
  json entry{
      {"method", request.method},
      {"path", request.target},
      {"route", route},
      {"content_type", request.content_type},
      {"body", request.body},
      {"client_pin", request.client_pin ? json(*request.client_pin) : json(nullptr)},
      {"client_verified", request.client_verified},
      {"at_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - started_)
                    .count()},
  };
  std::ofstream out(dir_ / "requests.jsonl", std::ios::app | std::ios::binary);
  // The replace handler substitutes invalid UTF-8, where the default would throw on a binary body.
  out << entry.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

Answer Controller::handle(const Request& request) {
  std::string request_id;
  const std::string route = route_of(request.target, &request_id);
  const json current = script();

  std::lock_guard lock(mu_);
  // Logged before the checks, so requests refused with 404 or 405 appear too, and under the lock,
  // so entries cannot interleave.
  log_request(request, route);
  if (route.empty()) return error_answer(404, "not_found");
  if (request.method != "POST") return error_answer(405, "method_not_allowed");

  json step = json::object();
  // Counted before the certificate and claim checks, so a refused claim still uses up a step; all
  // claim ids share one counter.
  const std::size_t index = counters_[route]++;
  if (auto routes = current.find("routes"); routes != current.end() && routes->is_object()) {
    if (auto steps = routes->find(route);
        steps != routes->end() && steps->is_array() && !steps->empty()) {
      // Clamped to the last step: with two steps, indexes 0, 1, 2, 3 pick steps 0, 1, 1, 1.
      step = (*steps)[std::min(index, steps->size() - 1)];
    }
  }
  const int scripted_status = step.value("status", 200);
  // Presence counts, not value: {} or {"delay_ms": 50} issues, {"status": 503} sends an empty 503,
  // and {"issue": false} an empty 200.
  if (!step.contains("body") && !step.contains("body_bytes") && !step.contains("pending") &&
      !step.contains("issue") && (scripted_status == 200 || scripted_status == 201)) {
    step["issue"] = true;
  }

  const bool require_client = step.value("require_client_cert", route == "/renew");
  if (require_client && !request.client_verified) {
    // Finished with an empty step, so the script's status and headers cannot alter this refusal.
    return finish(json::object(), error_answer(401, "client_certificate_required"));
  }

  if (route == "claim") {
    auto it = pending_.find(request_id);
    json body = json::parse(request.body, nullptr, false);
    std::string secret = body.is_object() ? body.value("claim_secret", std::string()) : "";
    // Unknown ids and wrong secrets get the same answer. Entries are not erased, so a pending
    // request can be claimed repeatedly.
    if (it == pending_.end() || secret != it->second.claim_secret) {
      return finish(json::object(), error_answer(403, "claim_secret_mismatch"));
    }
  }

  if (step.value("pending", false)) return answer_pending(step, request);
  if (step.value("issue", false)) {
    Request signing = request;
    // Signs the CSR saved by answer_pending, whatever the claim's own body holds. The check above
    // guarantees the entry exists, so operator[] inserts nothing.
    if (route == "claim") signing.body = json{{"csr", pending_[request_id].csr}}.dump();
    return answer_issue(step, route, signing);
  }
  Answer a;
  if (auto it = step.find("body"); it != step.end()) {
    a.body = it->is_string() ? it->get<std::string>() : it->dump();
    if (!it->is_string()) a.headers.emplace_back("Content-Type", "application/json");
  }
  return finish(step, std::move(a));
}

Answer Controller::answer_issue(const json& step, const std::string& route,
                                const Request& request) {
  const std::string ca = current_ca(script());
  const std::int64_t valid = step.value("valid_secs", kDefaultValidSecs);
  auto issued = pki_.sign_csr(ca, csr_of(request.body), valid);
  if (!issued) return finish(step, error_answer(400, "bad_csr: " + issued.error()));
  // Only the reported text changes; the certificate keeps the expiry that valid_secs gave it.
  const std::string not_after = step.value("not_after", format_not_after(issued->not_after));
  json body;
  if (route == "/renew") {
    body = json{{"certificate", issued->pem}, {"not_after", not_after}};
  } else {
    body = json{
        {"worker_id", fmt::format("worker-{}", next_worker_++)},
        {"org_id", "org-test"},
        {"role", "worker"},
        {"certificate", issued->pem},
        {"ca", pki_.ca_pem(ca)},
        {"spki_pin", pki_.ca_pin(ca)},
        {"not_after", not_after},
    };
  }
  apply_edits(step, body);
  return finish(step, json_answer(200, body));
}

Answer Controller::answer_pending(const json& step, const Request& request) {
  const std::string ca = current_ca(script());
  const std::string id = util::uuid_v4();
  const std::string secret = util::random_hex(16);
  pending_[id] = PendingRequest{secret, csr_of(request.body)};
  json body{
      {"request_id", id},
      {"claim_secret", secret},
      {"status", "pending"},
      {"expires_at", "2099-01-01T00:00:00Z"},
      {"spki_pin", pki_.ca_pin(ca)},
  };
  // The edits come after the entry is stored: overriding claim_secret changes what the worker is
  // told, and a claim using that value gets 403.
  apply_edits(step, body);
  return finish(step, json_answer(202, body));
}

}  // namespace velmora::testing::controller

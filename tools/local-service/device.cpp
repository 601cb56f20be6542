// The device/* endpoints that the helper talks to.

#include <algorithm>

#include "service_impl.h"

namespace lumivar {
namespace {

// How often a held take looks whether its client has gone away, so that a
// helper that quit does not swallow the next job.
constexpr auto kPeerCheck = std::chrono::milliseconds(250);

json::Value error(std::string_view text) {
  json::Value v = json::Value::object();
  v.set("error", std::string(text));
  return v;
}

// A missing field and one of another type both read as an empty string, so callers cannot tell
// them apart.
std::string stringField(const json::Value& body, std::string_view key) {
  const json::Value* v = body.find(key);
  return v != nullptr && v->isString() ? *v->asString() : std::string();
}

}  // namespace

// Every device request takes the same path: record, injection, token, body, fault, then the
// endpoint's own work. The order decides what a test sees, since each stage can answer and end the
// request before the later ones run.
void LocalService::Impl::routeDevice() {
  server.beforeRead = [this](std::string_view line) { return beforeRead(line); };
  server.Post(
      R"(/(device/[A-Za-z_]+))", [this](const httplib::Request& req, httplib::Response& res) {
        // The match leaves out the leading slash, giving "device/take", the same key that the
        // control API uses for injections and received requests.
        const std::string endpoint = req.matches[1];
        const Fault drawn = takeDrawnFault();
        // Recorded before any check, so requests that are refused below also show up in
        // /control/received.
        std::optional<json::Value> body = record(endpoint, req);
        // An injection replaces the whole answer: neither the token nor the body is checked, and
        // the endpoint does no work.
        if (std::optional<Injection> inj = nextInjection(endpoint)) {
          applyInjection(*inj, res);
          return;
        }
        // Pairing is how a client gets its token, so it cannot be asked for one.
        if (endpoint != "device/pair" && !authorized(req)) {
          answerJSON(res, 401, error("unauthorized"));
          return;
        }
        if (!body || !body->isObject()) {
          answerJSON(res, 400, error("the body must be a JSON object"));
          return;
        }
        const Fault fault = drawn == Fault::none ? drawn : admitFault(endpoint, *body, drawn);
        // True means that the fault has already supplied the answer and the endpoint must not run.
        if (answerFault(endpoint, *body, fault, res)) return;
        if (endpoint == "device/pair") {
          pair(*body, res);
        } else if (endpoint == "device/take") {
          QueuedTake taken = take();
          if (fault == Fault::dropAfterRead && !taken.id.empty()) {
            // The answer never leaves, so the job goes back to the head of the queue.
            std::lock_guard lk(mu);
            ++jobs[taken.id].requeued;
            // Copied, not moved, because taken.body is still used for the answer below. The front
            // keeps the job ahead of those submitted after it.
            takes.push_front(taken);
          }
          // The queued text is sent as it is, without parsing, so even a malformed raw answer
          // reaches the client unchanged.
          res.set_content(taken.body, "application/json");
        } else if (endpoint == "device/heartbeat") {
          answerJSON(res, 200, heartbeat(*body));
        } else if (endpoint == "device/begin") {
          answerJSON(res, 200, begin(*body));
        } else if (endpoint == "device/result") {
          if (const json::Value* id = body->find("id"); id != nullptr && id->isString()) {
            const json::Value* result = body->find("result");
            // A missing "result" is stored as null and not refused; only the id is required.
            storeResult(*id->asString(), result != nullptr ? *result : json::Value(), fault);
            answerJSON(res, 200, json::Value::object());
          } else {
            answerJSON(res, 400, error("\"id\" must be a string"));
          }
        } else if (endpoint == "device/revoke") {
          // After this, the next pairing makes a new token.
          std::lock_guard lk(mu);
          tokenValid = false;
          answerJSON(res, 200, json::Value::object());
        } else {
          answerJSON(res, 404, error("unknown endpoint"));
        }
        // Comes after the endpoint's work, so a stored result or a revoked token stands although
        // the client never sees the answer. That is the case in which a client has to repeat its
        // request.
        if (fault == Fault::dropAfterRead) {
          HttpServer::dropConnection();
        } else if (fault == Fault::slowBody) {
          slowAnswer(res);
        }
      });
}

void LocalService::Impl::pair(const json::Value& body, httplib::Response& res) {
  const std::string given = stringField(body, "code");
  json::Value answer = json::Value::object();
  {
    std::lock_guard lk(mu);
    // A browser code counts once; the fixed code (local test mode) always.
    if (given != code && browserCodes.erase(given) == 0) {
      answerJSON(res, 401, error("invalid code"));
      return;
    }
    if (!tokenValid) {
      token = randomToken(32);
      tokenValid = true;
    }
    answer.set("token", token);
    answer.set("remembered", remembered);
  }
  answerJSON(res, 200, answer);
}

// Waits up to takeHold for a queued answer. Gives "{}" with an empty id when the hold runs out,
// the service stops or the client has gone; in the last case the queue is left untouched.
LocalService::Impl::QueuedTake LocalService::Impl::take() {
  const auto deadline = Clock::now() + options.takeHold;
  const QueuedTake none{"{}", ""};
  std::unique_lock lk(mu);
  for (;;) {
    if (stopping) return none;
    if (!takes.empty()) {
      // A client that went away (the helper quit or timed out) would lose the job.
      lk.unlock();
      // The connection is checked without the lock so that other requests are not held up
      // meanwhile.
      const bool connected = HttpServer::peerConnected();
      lk.lock();
      if (!connected) return none;
      // Another take may have emptied the queue while the lock was released, so it must be tested
      // again before front() is used.
      if (takes.empty()) continue;
      QueuedTake answer = std::move(takes.front());
      takes.pop_front();
      if (!answer.id.empty()) ++jobs[answer.id].takes;
      return answer;
    }
    // Tested after the queue, so a hold of 0 still hands out a job that is already waiting.
    if (Clock::now() >= deadline) return none;
    // Wakes on a change, at the deadline or after kPeerCheck, whichever is first: with a hold of
    // 300 ms, at about 250 ms and again at 300 ms.
    changed.wait_until(lk, std::min(deadline, Clock::now() + kPeerCheck));
    // When there is something to take, the top of the loop makes its own connection check, so this
    // one covers only idle waiting.
    if (takes.empty() && !stopping) {
      lk.unlock();
      const bool connected = HttpServer::peerConnected();
      lk.lock();
      if (!connected) return none;
    }
  }
}

json::Value LocalService::Impl::heartbeat(const json::Value& body) {
  // Only the ids the helper listed: the helper reads no others, and the
  // answer stays small however many jobs are queued.
  json::Array wanted;
  const json::Value* listed = body.find("jobs");
  if (listed != nullptr && listed->isArray()) {
    std::lock_guard lk(mu);
    for (const json::Value& v : *listed->asArray()) {
      if (!v.isString()) continue;
      auto it = jobs.find(*v.asString());
      if (it == jobs.end()) continue;
      // Counted before the test below, so heartbeats for cancelled or finished jobs are counted
      // too.
      ++it->second.heartbeats;
      // A job stays wanted until it is cancelled, withdrawn or has a first result. Unknown ids are
      // left out in the same way.
      if (!it->second.cancelled && !it->second.withdrawn && it->second.results.empty())
        wanted.push_back(v);
    }
  }
  json::Value answer = json::Value::object();
  answer.set("jobs", json::Value(std::move(wanted)));
  return answer;
}

json::Value LocalService::Impl::begin(const json::Value& body) {
  json::Value answer = json::Value::object();
  const std::string id = stringField(body, "id");
  {
    // The inner block releases mu before it is locked again further down.
    std::lock_guard lk(mu);
    if (auto it = jobs.find(id); it != jobs.end()) ++it->second.begins;
  }
  // A begin that names neither an app nor an operation is counted but uses up no queued approval.
  if (body.find("app") == nullptr && body.find("operation") == nullptr) return answer;
  std::string approval = "granted";
  std::lock_guard lk(mu);
  // The job's own answers come first, then those queued under "*" for any job. One answer is used
  // per call, and with both queues empty the default above applies.
  for (const std::string& key : {id, std::string("*")}) {
    auto it = approvals.find(key);
    if (it != approvals.end() && !it->second.empty()) {
      approval = std::move(it->second.front());
      it->second.pop_front();
      break;
    }
  }
  answer.set("approval", approval);
  return answer;
}

}  // namespace lumivar

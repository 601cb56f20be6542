// The loopback control API under /control/: what the C++ API offers, for
// scripts and the command line.

#include <fmt/format.h>

#include <cmath>
#include <functional>

#include "service_impl.h"

namespace lumivar {
namespace {

using Impl = LocalService::Impl;
using Body = json::Value;
using Handler = std::function<json::Value(Impl& s, const Body& body, const httplib::Request& req)>;

// Thrown by the handlers and field readers below; guarded turns it into a 400 answer with this
// text.
struct BadRequest {
  std::string text;
};

json::Value error(std::string text) {
  json::Value v = json::Value::object();
  v.set("error", std::move(text));
  return v;
}

long long intField(const Body& body, std::string_view key, long long fallback) {
  const json::Value* v = body.find(key);
  if (v == nullptr || v->isNull()) return fallback;
  std::optional<double> d = v->toDouble();
  if (!d || !std::isfinite(*d) || std::trunc(*d) != *d || std::fabs(*d) > 1e12)
    throw BadRequest{fmt::format("\"{}\" must be a whole number", key)};
  return static_cast<long long>(*d);
}

std::string stringField(const Body& body, std::string_view key) {
  const json::Value* v = body.find(key);
  if (v == nullptr || !v->isString()) throw BadRequest{fmt::format("\"{}\" must be a string", key)};
  return *v->asString();
}

// Queues a job and, if asked, blocks this request until its result arrives or the wait runs out.
// wait_ms is read first, so a bad value is refused before anything is queued.
json::Value submitControl(Impl& s, const Body& body, const httplib::Request&) {
  const long long waitMs = intField(body, "wait_ms", 0);
  std::string id;
  // "raw" wins when both fields are present. Its text goes to submitRaw unparsed, which lets a
  // script queue answers that are not well-formed jobs.
  if (const json::Value* raw = body.find("raw")) {
    if (!raw->isString()) throw BadRequest{"\"raw\" must be a string"};
    id = s.submitRaw(*raw->asString());
  } else if (const json::Value* job = body.find("job")) {
    id = s.submit(*job);
  } else {
    throw BadRequest{"\"job\" or \"raw\" is required"};
  }
  std::optional<json::Value> result;
  // An empty id names no job to wait for, so the answer goes out at once even when wait_ms is set.
  if (waitMs > 0 && !id.empty())
    result = s.waitResult(id, Clock::now() + std::chrono::milliseconds(waitMs));
  json::Value answer = json::Value::object();
  answer.set("id", id);
  // Null stands both for "did not wait" and for "no result in time"; the id lets the caller ask
  // /control/results later.
  answer.set("result", result ? *result : json::Value());
  return answer;
}

json::Value cancelControl(Impl& s, const Body& body, const httplib::Request&) {
  s.cancel(stringField(body, "id"));
  return json::Value::object();
}

json::Value approvalsControl(Impl& s, const Body& body, const httplib::Request&) {
  const std::string id = stringField(body, "id");
  const json::Value* answers = body.find("answers");
  std::vector<std::string> list;
  if (answers != nullptr && answers->isArray()) {
    for (const json::Value& a : *answers->asArray()) {
      // Stopping at the first non-string leaves the list shorter than the array, which the size
      // check below detects: ["granted",1] gives 1 against 2.
      if (!a.isString()) break;
      list.push_back(*a.asString());
    }
  }
  if (answers == nullptr || !answers->isArray() || list.size() != answers->asArray()->size())
    throw BadRequest{"\"answers\" must be a list of strings"};
  // Reached only once the whole list has been checked, so a bad request adds none of its answers.
  s.addApprovals(id, std::move(list));
  return json::Value::object();
}

// Builds the whole injection before adding it, so a refused request leaves none behind. Numbers of
// the wrong type are refused, whereas a "drop" that is not a boolean, "headers" that are not an
// object and header values that are not strings are ignored.
json::Value injectControl(Impl& s, const Body& body, const httplib::Request&) {
  // Written without a leading slash, as in "device/take", which is the form the device route looks
  // up.
  const std::string endpoint = stringField(body, "endpoint");
  Injection inj;
  inj.status = static_cast<int>(intField(body, "status", 200));
  if (inj.status < 100 || inj.status > 999) throw BadRequest{"\"status\" must be an HTTP status"};
  inj.count = static_cast<int>(intField(body, "count", 1));
  inj.delay = std::chrono::milliseconds(intField(body, "delay_ms", 0));
  // A string is the raw body; any other value is sent as its JSON text.
  if (const json::Value* b = body.find("body"); b != nullptr && !b->isNull())
    inj.body = b->isString() ? *b->asString() : json::marshal(*b);
  if (const json::Value* d = body.find("drop"); d != nullptr && d->isBool())
    inj.dropConnection = *d->asBool();
  if (const json::Value* h = body.find("headers"); h != nullptr && h->isObject()) {
    for (const auto& [name, value] : *h->asObject())
      if (value.isString()) inj.headers[name] = *value.asString();
  }
  s.addInjection(endpoint, std::move(inj));
  return json::Value::object();
}

json::Value receivedControl(Impl& s, const Body&, const httplib::Request& req) {
  const std::string endpoint = req.get_param_value("endpoint");
  json::Array list;
  std::lock_guard lk(s.mu);
  auto it = s.requests.find(endpoint);
  // An endpoint without recorded requests gives an empty list, not an error.
  if (it == s.requests.end()) return json::Value(std::move(list));
  for (const Received& r : it->second) {
    // Times count from s.started, so they can be compared between requests but are not wall-clock
    // times.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.time - s.started);
    json::Value item = json::Value::object();
    item.set("time_ms", static_cast<long long>(ms.count()));
    item.set("authorization", r.authorization);
    item.set("body", r.body);
    // Null when the request has no parsed JSON; "body" still carries its text.
    item.set("json", r.json ? *r.json : json::Value());
    list.push_back(std::move(item));
  }
  return json::Value(std::move(list));
}

json::Value resultsControl(Impl& s, const Body&, const httplib::Request& req) {
  std::lock_guard lk(s.mu);
  auto it = s.jobs.find(req.get_param_value("id"));
  if (it == s.jobs.end()) return json::Value(json::Array{});
  return json::Value(json::Array(it->second.results.begin(), it->second.results.end()));
}

json::Value browserCodeControl(Impl& s, const Body&, const httplib::Request&) {
  json::Value answer = json::Value::object();
  answer.set("code", s.issueBrowserCode());
  return answer;
}

json::Value infoControl(Impl& s, const Body&, const httplib::Request&) {
  json::Value answer = json::Value::object();
  std::lock_guard lk(s.mu);
  answer.set("port", s.port);
  answer.set("code", s.code);
  answer.set("token", s.token);
  return answer;
}

// Only this machine may drive the service. It listens on 127.0.0.1 anyway;
// the check keeps it so should that ever change.
httplib::Server::Handler guarded(Impl& s, Handler handler, bool hasBody) {
  // Holds s by reference, which works because the handlers are registered on the server that
  // belongs to s. The handler itself is moved in, since it must outlive this call.
  return [&s, handler = std::move(handler), hasBody](const httplib::Request& req,
                                                     httplib::Response& res) {
    if (req.remote_addr != "127.0.0.1") {
      answerJSON(res, 403, error("the control API answers only 127.0.0.1"));
      return;
    }
    // Handlers of GET requests get this empty object and read their input from the query
    // parameters.
    json::Value body = json::Value::object();
    if (hasBody) {
      std::optional<json::Value> parsed = json::tryParse(req.body);
      if (!parsed || !parsed->isObject()) {
        answerJSON(res, 400, error("the body must be a JSON object"));
        return;
      }
      body = std::move(*parsed);
    }
    try {
      // The handler finishes before the answer is written, so one that throws BadRequest leaves
      // only the 400 below.
      answerJSON(res, 200, handler(s, body, req));
    } catch (const BadRequest& e) {
      answerJSON(res, 400, error(e.text));
    }
  };
}

}  // namespace

void LocalService::Impl::routeControl() {
  server.Post("/control/submit", guarded(*this, submitControl, true));
  server.Post("/control/cancel", guarded(*this, cancelControl, true));
  server.Post("/control/approvals", guarded(*this, approvalsControl, true));
  server.Post("/control/inject", guarded(*this, injectControl, true));
  server.Get("/control/received", guarded(*this, receivedControl, false));
  server.Get("/control/results", guarded(*this, resultsControl, false));
  server.Get("/control/info", guarded(*this, infoControl, false));
  server.Post("/control/browser-code", guarded(*this, browserCodeControl, true));
}

}  // namespace lumivar

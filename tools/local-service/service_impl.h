#pragma once
// The state behind LocalService, shared by the endpoint handlers in
// device.cpp and control.cpp. Internal to this folder.
//
// Thread safety: every field below mu is guarded by it; changed is notified
// on every change that a waiter may look for (queued take answer, result,
// received request, stop), so waits re-check their condition.

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "local-service/chaos.h"
#include "local-service/service.h"
#include "server.h"

namespace lumivar {

struct LocalService::Impl {
  explicit Impl(LocalServiceOptions o);

  struct JobState {
    bool cancelled = false;
    bool withdrawn = false;  // answered 409 on begin or result
    bool settled = false;    // has a result, or was withdrawn
    std::vector<json::Value> results;
    // What arrived for the job, for chaos runs.
    int takes = 0, requeued = 0, begins = 0, heartbeats = 0, resultFaults = 0;
    int redelivered = 0, resentAtOnce = 0, duplicates = 0, afterWithdrawal = 0;
    bool answerLost = false;  // the answer to the last stored result was dropped
    Clock::time_point lostAt{};
  };

  struct QueuedTake {
    std::string body;
    std::string id;  // empty when the answer carries no tracked job
  };

  // Adds the device/* and /control/* routes (device.cpp, control.cpp).
  void routeDevice();
  void routeControl();

  // Helpers for the handlers; each takes mu itself.
  // Records the request; gives its body decoded, when it is JSON.
  std::optional<json::Value> record(const std::string& endpoint, const httplib::Request& req);
  std::optional<Injection> nextInjection(const std::string& endpoint);
  // Answers the request as the injection says. Returns after the delay.
  void applyInjection(const Injection& inj, httplib::Response& res);
  // Waits until the time or the stop; false when the service stops first.
  bool sleepUntil(Clock::time_point until);
  bool authorized(const httplib::Request& req) const;
  // Queues a take answer; a job with a string id in it is tracked. Gives the id.
  std::string queueTake(std::string body, const json::Value* job);
  std::string submit(json::Value record);
  std::string submitRaw(std::string body);
  void cancel(const std::string& id);
  void addApprovals(const std::string& id, std::vector<std::string> answers);
  void addInjection(const std::string& endpoint, Injection inj);
  // Marks the job settled the first time it has a result or is withdrawn.
  void settleLocked(JobState& job);
  // Chaos mode (chaos_service.cpp). beforeRead draws the fault of a device
  // request from its request line and closes the connection for a drop
  // before reading; takeDrawnFault hands the handler what was drawn for its
  // request (same thread). admitFault lets the fault through unless the job's
  // result has had its share; answerFault answers 5xx, 409 and 413 in place
  // of the endpoint and tells whether it did.
  bool beforeRead(std::string_view requestLine);
  Fault takeDrawnFault();
  Fault admitFault(const std::string& endpoint, const json::Value& body, Fault fault);
  bool answerFault(const std::string& endpoint, const json::Value& body, Fault fault,
                   httplib::Response& res);
  void storeResult(const std::string& id, json::Value result, Fault fault);
  // Answers with the answer's body trickling in over the chaos slow time.
  void slowAnswer(httplib::Response& res);
  ChaosReport chaosReport() const;

  // Endpoint bodies (device.cpp). take holds the request until a job is
  // queued, the hold time passes, the client goes away or the service stops.
  void pair(const json::Value& body, httplib::Response& res);
  std::string issueBrowserCode();
  // The answer body and the id of the job it hands out ("" for none).
  QueuedTake take();
  json::Value heartbeat(const json::Value& body);
  json::Value begin(const json::Value& body);
  std::optional<json::Value> waitResult(const std::string& id, Clock::time_point deadline);

  const LocalServiceOptions options;
  const std::string code;
  const Clock::time_point started = Clock::now();

  HttpServer server;
  std::thread listener;
  int port = 0;  // guarded by mu

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  bool running = false;
  bool stopping = false;
  bool listenerDone = false;
  std::string token;
  bool tokenValid = true;
  std::unordered_set<std::string> browserCodes;  // issued, not yet used
  bool remembered;
  uint64_t nextJob = 1;
  std::deque<QueuedTake> takes;  // take answers, in order
  std::unordered_map<std::string, JobState> jobs;
  std::unordered_map<std::string, std::deque<std::string>> approvals;
  std::unordered_map<std::string, std::deque<Injection>> injections;
  std::unordered_map<std::string, std::vector<Received>> requests;
  std::optional<ChaosPicker> chaos;
  size_t settledJobs = 0;
};

// 32 or 24 random characters from A-Z, a-z, 0-9, "_" and "-".
std::string randomToken(size_t length);

// Sets a JSON answer body.
void answerJSON(httplib::Response& res, int status, const json::Value& body);

}  // namespace lumivar

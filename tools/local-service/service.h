#pragma once
// LocalService: the service side of the helper's protocol on 127.0.0.1, for
// local test mode, demos, end-to-end tests and benchmarks.
//
// It pairs a helper with a code, hands out queued jobs to "device/take" long
// polls (in submission order, one per request), answers heartbeats with the
// jobs it still wants, answers web approvals from a script, stores results
// and records every request. Tests can replace the answers of an endpoint
// (status, body, delay, dropped connection) for a number of requests.
//
// Lifetime: start() binds and serves on a thread of its own; stop() (also run
// by the destructor) wakes every held request, closes every connection and
// joins all threads. A stopped service cannot be started again.
//
// Thread safety: every member may be called from any thread, also while
// requests are being served. Waits (waitResult, waitReceived) give up at
// their timeout or when the service stops.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "local-service/chaos.h"

namespace lumivar {

struct LocalServiceOptions {
  int port = 0;                               // 0: a free port chosen by the system
  std::string code{};                         // pairing code; empty: 24 random characters
  bool remembered = true;                     // "remembered" in pairing answers
  std::chrono::milliseconds takeHold{25000};  // how long a take waits for a job
  // Server threads. Every open connection, also an idle kept-alive one, holds
  // a thread, so this must exceed the connections of all clients together.
  int threads = 64;
};

// A replacement answer for the next `count` requests to one endpoint.
struct Injection {
  int status = 200;
  std::optional<std::string> body{};  // raw bytes, need not be JSON; none: empty body
  int count = 1;
  std::chrono::milliseconds delay{0};            // before answering (or dropping)
  bool dropConnection = false;                   // close the connection without an answer
  std::map<std::string, std::string> headers{};  // e.g. "Location" for a 302
};

// One request as the service received it.
struct Received {
  Clock::time_point time;
  std::string authorization;        // the "Authorization" header, empty when absent
  std::string body;                 // raw body
  std::optional<json::Value> json;  // the body decoded, when it is JSON
};

class LocalService {
 public:
  explicit LocalService(LocalServiceOptions options = {});
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  // Binds 127.0.0.1 and starts serving; throws std::runtime_error when the
  // port cannot be bound.
  void start();
  void stop();

  int port() const;
  std::string origin() const;  // "http://127.0.0.1:<port>/"
  std::string code() const;
  // A fresh one-time code for the browser step of pairing (24 characters of
  // A-Z, a-z, 0-9, "_" and "-"): device/pair accepts it once, besides code().
  std::string browserCode();
  std::string token() const;  // the token that pairing hands out

  // Queues a job record for one take answer {"job": record}. An object
  // without "id" gets a fresh one. Returns the id, or "" when the record is
  // not an object or its id is not a string (queued all the same, not tracked).
  std::string submit(json::Value record);
  // Queues a take answer body sent verbatim (need not be JSON). A "job" with a
  // string id inside it is tracked like a submitted one.
  void queueRawTake(std::string body);
  // The first result received for the job, or none at the timeout.
  std::optional<json::Value> waitResult(const std::string& id, std::chrono::milliseconds timeout);
  // Every result received for the job, in order (duplicates included).
  std::vector<json::Value> results(const std::string& id) const;
  // The job is no longer wanted: heartbeat answers stop listing it.
  void cancel(const std::string& id);
  // Answers for web approvals of the job, used in order; "*" is the script
  // for any job without answers of its own. Then "granted".
  void scriptApprovals(const std::string& id, std::vector<std::string> answers);
  // Forgets a job's state and results (long benchmarks).
  void forget(const std::string& id);

  // endpoint is the path without the leading "/", e.g. "device/take".
  void inject(const std::string& endpoint, Injection injection);
  std::vector<Received> received(const std::string& endpoint) const;
  // True when at least n requests to the endpoint have arrived.
  bool waitReceived(const std::string& endpoint, size_t n, std::chrono::milliseconds timeout) const;
  void clearReceived();

  // Chaos mode: random faults for the device endpoints from now on (chaos.h),
  // and what arrived for each job, summed. Calling it again changes the
  // rates and reseeds; the fault counts go on.
  void setChaos(ChaosOptions options);
  ChaosReport chaosReport() const;
  // Tracked jobs that have a result or were withdrawn with a 409.
  size_t settled() const;
  // True when at least n tracked jobs have settled.
  bool waitSettled(size_t n, std::chrono::milliseconds timeout) const;

  void setRemembered(bool remembered);
  // The current token stops working (401); a later pairing hands out a new one.
  void revokeToken();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumivar

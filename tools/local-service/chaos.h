#pragma once
// Chaos mode of the local service: faults drawn at random for the device
// endpoints (server errors, 409, 413, connections dropped before or after the
// request is read, answers whose body trickles in), and a tally of what
// arrived for each job, so that a long run can tell a lost, repeated or
// duplicated job from the faults it was given.
//
// The draws come from one generator seeded by ChaosOptions::seed, one draw
// per device request in arrival order: the same seed gives the same sequence
// of faults, while which request meets which fault follows the order in
// which the helper's requests arrive.
//
// Lifetime and thread safety: ChaosPicker is owned by the service and used
// under its lock. Nothing here waits; slow answers are paced by the service,
// whose stop ends them at once.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace lumivar {

enum class Fault {
  none,
  serverError,     // 500, 502 or 503 instead of the answer; the request has no effect
  conflict,        // 409 on begin or result (the job is withdrawn), or on a heartbeat
  tooLarge,        // 413 on result; the request has no effect
  dropBeforeRead,  // the connection is closed before the request is read
  dropAfterRead,   // the request takes effect, then the connection closes without an answer
  slowBody,        // the answer's body arrives in pieces over ChaosOptions::slowBody
};

std::string_view faultName(Fault f);

// The chance, per device request, of each fault; a fault that does not apply
// to an endpoint (413 on take, say) is never drawn for it.
struct ChaosRates {
  double serverError = 0;
  double conflict = 0;
  double tooLarge = 0;
  double dropBeforeRead = 0;
  double dropAfterRead = 0;
  double slowBody = 0;
};

struct ChaosOptions {
  uint64_t seed = 1;
  ChaosRates rates{};
  std::chrono::milliseconds slowBody{300};
  // Faulted deliveries of one job's result at most. The helper gives a result
  // up after three failed deliveries, so a run that wants every job reported
  // lets the third through.
  int resultFaultsPerJob = 2;
  // The helper's pause before it sends a result again: a result sent again
  // sooner after a dropped answer was resent by its HTTP transport.
  std::chrono::milliseconds retryPause{1000};
};

// What a chaos run saw, summed over the tracked jobs.
struct ChaosReport {
  std::map<std::string, uint64_t> faults;            // fault name -> times injected
  std::map<std::string, uint64_t> faultsByEndpoint;  // "device/take 5xx" -> times
  uint64_t jobs = 0;                                 // tracked jobs
  uint64_t reported = 0;                             // jobs with a result
  uint64_t withdrawn = 0;  // jobs without a result that the service answered 409
  uint64_t cancelled = 0;  // jobs the service stopped wanting (cancel())
  uint64_t unsettled = 0;  // jobs with neither a result nor a withdrawal
  uint64_t takes = 0;      // times jobs were handed out
  uint64_t requeued = 0;   // handed out on an answer that was dropped, so queued again
  uint64_t begins = 0;
  uint64_t heartbeatMentions = 0;  // job ids listed in heartbeats
  uint64_t resultArrivals = 0;     // results stored, repeats included
  // A result sent again after the answer to the previous one was dropped, at
  // least the retry pause later: the helper's own retry, which cannot know whether
  // the dropped delivery was stored.
  uint64_t redelivered = 0;
  // The same, sooner than the helper's retry pause (ChaosOptions::retryPause)
  // after the dropped answer: resent below the helper, by its HTTP transport.
  uint64_t resentAtOnce = 0;
  uint64_t duplicates = 0;            // a result after an answered one for the same job
  uint64_t afterWithdrawal = 0;       // a result after the service answered the job with 409
  uint64_t repeatedBegins = 0;        // begin notices beyond the first for a job
  std::vector<std::string> problems;  // a few job ids with what went wrong
};

// Everything a chaos run should show none of: lost jobs, duplicates, resends.
bool chaosClean(const ChaosReport& r);
// The report as "name value" lines, for scripts and test failures.
std::string formatChaosReport(const ChaosReport& r);

class ChaosPicker {
 public:
  explicit ChaosPicker(ChaosOptions o);
  // New options and a fresh generator; the counts go on.
  void reconfigure(ChaosOptions o);
  const ChaosOptions& options() const { return options_; }
  // One draw for a request to the endpoint ("device/take", ...).
  Fault draw(std::string_view endpoint);
  void count(std::string_view endpoint, Fault f);
  const std::map<std::string, uint64_t>& counts() const { return counts_; }
  const std::map<std::string, uint64_t>& countsByEndpoint() const { return byEndpoint_; }

 private:
  ChaosOptions options_;
  std::mt19937_64 rng_;
  std::map<std::string, uint64_t> counts_, byEndpoint_;
};

}  // namespace lumivar

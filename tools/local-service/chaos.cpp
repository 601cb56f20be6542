/*
 * Draws the fault for a single request and turns a run's tally into text and a verdict. A draw
 * takes one random number and walks the faults that fit the endpoint in a fixed order, adding up
 * their rates until the sum passes that number. Drawing and counting are separate calls because a
 * drawn fault can still be turned down later, so a draw by itself leaves no trace in the counts.
 */
#include "local-service/chaos.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace lumivar {

// These names are also the keys of both count maps, so renaming one breaks lookups such as
// faults.at("413").
std::string_view faultName(Fault f) {
  switch (f) {
    case Fault::serverError:
      return "5xx";
    case Fault::conflict:
      return "409";
    case Fault::tooLarge:
      return "413";
    case Fault::dropBeforeRead:
      return "drop_before_read";
    case Fault::dropAfterRead:
      return "drop_after_read";
    case Fault::slowBody:
      return "slow_body";
    case Fault::none:
      break;
  }
  return "none";
}

// Withdrawn, cancelled and redelivered jobs do not spoil a run: the first two are settled outcomes
// or the service's own choice, the last is an expected retry.
bool chaosClean(const ChaosReport& r) {
  return r.unsettled == 0 && r.duplicates == 0 && r.resentAtOnce == 0 && r.afterWithdrawal == 0 &&
         r.repeatedBegins == 0;
}

std::string formatChaosReport(const ChaosReport& r) {
  std::string out;
  auto line = [&](std::string_view name, uint64_t v) { out += fmt::format("{} {}\n", name, v); };
  line("jobs", r.jobs);
  for (const auto& [name, n] : r.faults) line("fault_" + name, n);
  for (const auto& [name, n] : r.faultsByEndpoint) out += fmt::format("  {} {}\n", name, n);
  line("reported", r.reported);
  line("withdrawn_409", r.withdrawn);
  line("cancelled", r.cancelled);
  line("unsettled", r.unsettled);
  line("takes", r.takes);
  line("requeued", r.requeued);
  line("begins", r.begins);
  line("heartbeat_mentions", r.heartbeatMentions);
  line("result_arrivals", r.resultArrivals);
  line("redelivered", r.redelivered);
  line("resent_at_once", r.resentAtOnce);
  line("duplicates", r.duplicates);
  line("after_withdrawal", r.afterWithdrawal);
  line("repeated_begins", r.repeatedBegins);
  for (const std::string& p : r.problems) out += "problem " + p + "\n";
  return out;
}

namespace {

// The order decides which slice of 0 to 1 each fault gets, so reordering changes what a given seed
// yields.
constexpr std::array kOrder = {Fault::serverError,    Fault::conflict,      Fault::tooLarge,
                               Fault::dropBeforeRead, Fault::dropAfterRead, Fault::slowBody};

bool applies(std::string_view endpoint, Fault f) {
  if (endpoint == "device/take") return f != Fault::conflict && f != Fault::tooLarge;
  if (endpoint == "device/heartbeat" || endpoint == "device/begin") return f != Fault::tooLarge;
  // A drop before the body is read cannot tell which job's result it loses,
  // so it would slip past resultFaultsPerJob.
  if (endpoint == "device/result") return f != Fault::dropBeforeRead;
  return false;  // pairing and revocation stay reliable
}

double rate(const ChaosRates& r, Fault f) {
  switch (f) {
    case Fault::serverError:
      return r.serverError;
    case Fault::conflict:
      return r.conflict;
    case Fault::tooLarge:
      return r.tooLarge;
    case Fault::dropBeforeRead:
      return r.dropBeforeRead;
    case Fault::dropAfterRead:
      return r.dropAfterRead;
    case Fault::slowBody:
      return r.slowBody;
    case Fault::none:
      break;
  }
  return 0;
}

}  // namespace

// The seed is read from options_, which is declared before rng_ and so is filled first; o is
// already moved from.
ChaosPicker::ChaosPicker(ChaosOptions o) : options_(std::move(o)), rng_(options_.seed) {}

void ChaosPicker::reconfigure(ChaosOptions o) {
  options_ = std::move(o);
  rng_.seed(options_.seed);
}

// With serverError 0.03, conflict 0.01 and dropBeforeRead 0.02, a draw of 0.035 on a heartbeat
// lies below 0.04 and gives conflict. A take skips conflict, so its second edge is 0.05 and the
// same draw gives dropBeforeRead. A number is used up even where no fault applies.
Fault ChaosPicker::draw(std::string_view endpoint) {
  const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
  double edge = 0;
  for (Fault f : kOrder) {
    if (!applies(endpoint, f)) continue;
    edge += rate(options_.rates, f);
    if (u < edge) return f;
  }
  return Fault::none;
}

void ChaosPicker::count(std::string_view endpoint, Fault f) {
  ++counts_[std::string(faultName(f))];
  ++byEndpoint_[fmt::format("{} {}", endpoint, faultName(f))];
}

}  // namespace lumivar

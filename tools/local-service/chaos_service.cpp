// Chaos mode of the local service: drawing faults for device requests,
// answering them, and the tally of what arrived per job.

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "service_impl.h"

namespace lumivar {
namespace {

// The handler runs on the thread that read its request line.
thread_local Fault drawnFault = Fault::none;

// Answers whose body trickles in arrive in this many pieces.
constexpr int kSlowPieces = 6;

// An empty string stands for a missing id or one that is not a string; callers then leave the job
// table alone.
std::string jobId(const json::Value& body) {
  const json::Value* v = body.find("id");
  return v != nullptr && v->isString() ? *v->asString() : std::string();
}

// A slow body still arrives whole, so it does not count. A drop after the read does, although the
// result is stored, because the sender sees no answer.
bool failsDelivery(Fault f) { return f != Fault::none && f != Fault::slowBody; }

}  // namespace

// Returning false has the connection closed with the request unread. Otherwise the drawn fault
// waits in drawnFault for the handler on the same thread; clearing it first keeps an earlier
// request's fault from reaching this one.
bool LocalService::Impl::beforeRead(std::string_view line) {
  drawnFault = Fault::none;
  // "POST /device/take HTTP/1.1"
  const size_t start = line.find(" /device/");
  if (start == std::string_view::npos) return true;
  // Skips the space and the slash: in the example start is 4, the rest begins "device/take
  // HTTP/1.1", and the cut at the space leaves "device/take".
  std::string_view endpoint = line.substr(start + 2);
  endpoint = endpoint.substr(0, endpoint.find_first_of(" ?"));
  std::lock_guard lk(mu);
  if (!chaos) return true;
  const Fault f = chaos->draw(endpoint);
  if (f == Fault::dropBeforeRead) {
    // Counted here because an unread request never gets as far as admitFault().
    chaos->count(endpoint, f);
    return false;
  }
  drawnFault = f;
  return true;
}

Fault LocalService::Impl::takeDrawnFault() { return std::exchange(drawnFault, Fault::none); }

// Decides whether a drawn fault really happens and counts it. A result fault that is turned down
// becomes none and is not counted at all, while a request that drew none is counted under "none".
Fault LocalService::Impl::admitFault(const std::string& endpoint, const json::Value& body,
                                     Fault fault) {
  std::lock_guard lk(mu);
  if (!chaos) return Fault::none;
  if (endpoint == "device/result" && failsDelivery(fault)) {
    const std::string id = jobId(body);
    if (id.empty()) return Fault::none;
    JobState& job = jobs[id];
    // With a limit of 2, a job's first two faulted deliveries fail and later ones go through,
    // whatever is drawn. The limit is kept per job, not per run.
    if (job.resultFaults >= chaos->options().resultFaultsPerJob) return Fault::none;
    ++job.resultFaults;
  }
  chaos->count(endpoint, fault);
  return fault;
}

// True means the response is filled in and the request must have no further effect. False leaves
// the answer to the caller, as for slowBody and dropAfterRead, where the request is carried out
// normally.
bool LocalService::Impl::answerFault(const std::string& endpoint, const json::Value& body,
                                     Fault fault, httplib::Response& res) {
  switch (fault) {
    case Fault::serverError: {
      static constexpr int kStatuses[] = {500, 502, 503};
      std::lock_guard lk(mu);
      // admitFault() has to run first, since at() throws for a fault that was never counted. The
      // count includes this fault, so three in a row give 502, 503 and 500.
      const uint64_t n = chaos->counts().at(std::string(faultName(fault)));
      answerJSON(res, kStatuses[n % 3], json::Value::object());
      return true;
    }
    case Fault::conflict: {
      // A heartbeat can list several jobs, so its 409 withdraws none of them.
      if (const std::string id = jobId(body); endpoint != "device/heartbeat" && !id.empty()) {
        std::lock_guard lk(mu);
        JobState& job = jobs[id];
        job.withdrawn = true;
        settleLocked(job);
      }
      answerJSON(res, 409, json::Value::object());
      return true;
    }
    case Fault::tooLarge:
      answerJSON(res, 413, json::Value::object());
      return true;
    default:
      return false;
  }
}

// Call with mu held. A job settles once, by its first result or by withdrawal, so settledJobs
// never counts it twice; cancelling alone does not settle it.
void LocalService::Impl::settleLocked(JobState& job) {
  if (job.settled || (job.results.empty() && !job.withdrawn)) return;
  job.settled = true;
  ++settledJobs;
  changed.notify_all();
}

void LocalService::Impl::storeResult(const std::string& id, json::Value result, Fault fault) {
  // Taken before the lock, so that waiting for it does not lengthen the measured gap.
  const auto now = Clock::now();
  std::lock_guard lk(mu);
  JobState& job = jobs[id];
  if (job.results.empty()) {
    if (job.withdrawn) ++job.afterWithdrawal;
  } else if (job.answerLost) {
    const auto pause = chaos ? chaos->options().retryPause : std::chrono::milliseconds(0);
    // With a pause of 1000 ms, a repeat 400 ms after the lost answer was resent at once; one after
    // 1000 ms is a redelivery.
    ++(now - job.lostAt < pause ? job.resentAtOnce : job.redelivered);
  } else {
    ++job.duplicates;
  }
  job.results.push_back(std::move(result));
  // Describes the latest delivery alone: once a repeat has been answered, the next one counts as a
  // duplicate.
  job.answerLost = fault == Fault::dropAfterRead;
  job.lostAt = now;
  settleLocked(job);
  // settleLocked() returns early for a job already settled, so a repeated result needs this
  // wake-up of its own.
  changed.notify_all();
}

void LocalService::Impl::slowAnswer(httplib::Response& res) {
  // The provider runs after this function has returned, so it must share ownership of the text.
  auto body = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  if (body->empty()) return;
  const std::string type = res.get_header_value("Content-Type");
  // set_content_provider() adds the type itself; leaving the old header would send it twice.
  res.headers.erase("Content-Type");
  std::chrono::milliseconds pause;
  {
    std::lock_guard lk(mu);
    pause = chaos->options().slowBody / kSlowPieces;
  }
  // Rounded up so that no seventh piece is needed: 100 bytes go out as five pieces of 17 and one
  // of 15. Bodies under six bytes take fewer pieces.
  const size_t piece = std::max<size_t>(1, (body->size() + kSlowPieces - 1) / kSlowPieces);
  res.set_content_provider(
      body->size(), type,
      [this, body, piece, pause](size_t offset, size_t length, httplib::DataSink& sink) {
        const size_t n = std::min(piece, length);
        if (!sink.write(body->data() + offset, n)) return false;
        // A stopping service ends the answer at once.
        return offset + n >= body->size() || sleepUntil(Clock::now() + pause);
      });
}

ChaosReport LocalService::Impl::chaosReport() const {
  ChaosReport r;
  std::lock_guard lk(mu);
  if (chaos) {
    r.faults = chaos->counts();
    r.faultsByEndpoint = chaos->countsByEndpoint();
  }
  for (const auto& [id, job] : jobs) {
    ++r.jobs;
    const bool reported = !job.results.empty();
    r.reported += reported;
    // A job with both a 409 and a result counts as reported, so the two totals never overlap.
    r.withdrawn += !reported && job.withdrawn;
    r.cancelled += job.cancelled;
    r.unsettled += !job.settled;
    r.takes += job.takes;
    r.requeued += job.requeued;
    r.begins += job.begins;
    r.heartbeatMentions += job.heartbeats;
    r.resultArrivals += job.results.size();
    r.redelivered += job.redelivered;
    r.resentAtOnce += job.resentAtOnce;
    r.duplicates += job.duplicates;
    r.afterWithdrawal += job.afterWithdrawal;
    // Three begins add 2; the max keeps a job that never began from subtracting 1.
    r.repeatedBegins += std::max(0, job.begins - 1);
    std::string wrong;
    if (!job.settled) wrong += fmt::format(" unsettled(takes={})", job.takes);
    if (job.duplicates > 0) wrong += fmt::format(" duplicates={}", job.duplicates);
    if (job.resentAtOnce > 0) wrong += fmt::format(" resent_at_once={}", job.resentAtOnce);
    if (job.afterWithdrawal > 0) wrong += " result_after_409";
    if (job.begins > 1) wrong += fmt::format(" begins={}", job.begins);
    // The list stops at 20 jobs, but the totals above still cover them all.
    if (!wrong.empty() && r.problems.size() < 20) r.problems.push_back(id + ":" + wrong);
  }
  return r;
}

void LocalService::setChaos(ChaosOptions options) {
  std::lock_guard lk(impl_->mu);
  if (impl_->chaos) {
    // Reconfiguring instead of replacing keeps the fault counts, so rates can change in the middle
    // of a run.
    impl_->chaos->reconfigure(std::move(options));
  } else {
    impl_->chaos.emplace(std::move(options));
  }
}

ChaosReport LocalService::chaosReport() const { return impl_->chaosReport(); }

size_t LocalService::settled() const {
  std::lock_guard lk(impl_->mu);
  return impl_->settledJobs;
}

bool LocalService::waitSettled(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  impl_->changed.wait_for(lk, timeout, [&] { return impl_->stopping || impl_->settledJobs >= n; });
  // The count is tested again because the wait also ends on a time-out or when the service stops.
  return impl_->settledJobs >= n;
}

}  // namespace lumivar

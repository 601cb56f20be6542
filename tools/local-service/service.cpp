#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <stdexcept>

#include "service_impl.h"

namespace lumivar {

// One random byte gives one character, so 24 characters carry 144 bits and 32 carry 192. A byte of
// 200 masked with 63 gives 8, which picks 'I'. A failing generator throws, since the buffer would
// otherwise still hold its zero bytes.
std::string randomToken(size_t length) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
  std::string bytes(length, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(length)) != 1)
    throw std::runtime_error("no random bytes");
  std::string out;
  out.reserve(length);
  // 64 characters: the low six bits of each byte pick one uniformly.
  for (unsigned char b : bytes) out.push_back(kAlphabet[b & 63]);
  return out;
}

void answerJSON(httplib::Response& res, int status, const json::Value& body) {
  res.status = status;
  res.set_content(json::marshal(body), "application/json");
}

// options is declared first in Impl and so is initialised first; code and remembered must read it
// and not o, which has been moved from by then.
LocalService::Impl::Impl(LocalServiceOptions o)
    : options(std::move(o)),
      code(options.code.empty() ? randomToken(24) : options.code),
      token(randomToken(32)),
      remembered(options.remembered) {}

std::optional<json::Value> LocalService::Impl::record(const std::string& endpoint,
                                                      const httplib::Request& req) {
  // Parsed before mu is taken, so a large body does not hold up the other threads.
  Received r{Clock::now(), req.get_header_value("Authorization"), req.body,
             json::tryParse(req.body)};
  // Copied before r moves into the log, which gives the handler a value it can use without the
  // lock.
  std::optional<json::Value> body = r.json;
  std::lock_guard lk(mu);
  requests[endpoint].push_back(std::move(r));
  changed.notify_all();
  return body;
}

// Returns a copy and counts down the queued original. With count 2, the first call leaves 1 behind
// and the second removes the entry, so the third sees the next injection. Entries queued with a
// count of zero or less are skipped.
std::optional<Injection> LocalService::Impl::nextInjection(const std::string& endpoint) {
  std::lock_guard lk(mu);
  auto it = injections.find(endpoint);
  if (it == injections.end()) return std::nullopt;
  auto& queue = it->second;
  while (!queue.empty() && queue.front().count <= 0) queue.pop_front();
  if (queue.empty()) return std::nullopt;
  Injection inj = queue.front();
  if (--queue.front().count <= 0) queue.pop_front();
  return inj;
}

void LocalService::Impl::applyInjection(const Injection& inj, httplib::Response& res) {
  // A stop during the delay cuts it short, and a plain 503 then takes the place of the injected
  // answer or drop.
  if (inj.delay.count() > 0 && !sleepUntil(Clock::now() + inj.delay)) {
    answerJSON(res, 503, json::Value::object());
    return;
  }
  if (inj.dropConnection) {
    HttpServer::dropConnection();
    res.status = 500;  // never arrives
    return;
  }
  res.status = inj.status;
  for (const auto& [name, value] : inj.headers) res.set_header(name, value);
  // set_content with a content type only when there is a body, so that an
  // injected empty answer has no body at all.
  if (inj.body) res.set_content(*inj.body, "application/json");
}

// wait_until gives the predicate's final value, so true from it means stopping, hence the
// negation. The wait releases mu, which lets other handlers go on; callers must not hold it.
bool LocalService::Impl::sleepUntil(Clock::time_point until) {
  std::unique_lock lk(mu);
  return !changed.wait_until(lk, until, [&] { return stopping; });
}

// An exact, case-sensitive comparison of the whole header. After a revocation even the matching
// token is refused.
bool LocalService::Impl::authorized(const httplib::Request& req) const {
  const std::string header = req.get_header_value("Authorization");
  std::lock_guard lk(mu);
  return tokenValid && header == "Bearer " + token;
}

// job may be null and must not point into body, which is moved into the queue. An empty id still
// queues the answer but creates no entry in jobs.
std::string LocalService::Impl::queueTake(std::string body, const json::Value* job) {
  std::string id;
  if (job != nullptr && job->isObject()) {
    if (const json::Value* v = job->find("id"); v != nullptr && v->isString()) id = *v->asString();
  }
  std::lock_guard lk(mu);
  // operator[] creates the entry that makes the job tracked. For an id used before, it lifts the
  // cancellation and keeps earlier results.
  if (!id.empty()) jobs[id].cancelled = false;
  takes.push_back({std::move(body), id});
  changed.notify_all();
  return id;
}

std::optional<json::Value> LocalService::Impl::waitResult(const std::string& id,
                                                          Clock::time_point deadline) {
  std::unique_lock lk(mu);
  // Uses find, so that waiting for an unknown id does not add it to jobs.
  auto has = [&] {
    auto it = jobs.find(id);
    return it != jobs.end() && !it->second.results.empty();
  };
  changed.wait_until(lk, deadline, [&] { return stopping || has(); });
  // Checked again after the wait, so a result that is already stored is returned even when the
  // service is stopping.
  if (!has()) return std::nullopt;
  return jobs[id].results.front();
}

LocalService::LocalService(LocalServiceOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

LocalService::~LocalService() { stop(); }

void LocalService::start() {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    if (s.running || s.stopping) throw std::logic_error("local service already started");
  }
  HttpServer& server = s.server;
  const int threads = s.options.threads;
  // The library owns the pool and deletes it. threads is captured by value because the lambda
  // outlives this local.
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.set_keep_alive_max_count(1u << 30);
  server.set_keep_alive_timeout(30);
  // Not the library's default SO_REUSEPORT: a second service on a busy port
  // must fail instead of sharing it.
  server.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  s.routeDevice();
  s.routeControl();
  int port = s.options.port;
  // The two bind calls report failure differently; both end up as a port that is not positive.
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0)
    throw std::runtime_error(fmt::format("cannot listen on 127.0.0.1:{}", s.options.port));
  // Needs the bound socket, so it cannot move above the bind.
  server.widenBacklog();
  {
    std::lock_guard lk(s.mu);
    // Set only after a successful bind: while running is false, stop knows there is no listener to
    // join.
    s.port = port;
    s.running = true;
  }
  // listen_after_bind blocks until the server is stopped. Capturing s by reference works because
  // the destructor runs stop, which joins this thread before Impl goes away.
  s.listener = std::thread([&s] {
    s.server.listen_after_bind();
    std::lock_guard lk(s.mu);
    s.listenerDone = true;
    s.changed.notify_all();
  });
}

void LocalService::stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    // Keeps a second call from joining the listener again.
    if (s.stopping) return;
    s.stopping = true;
    s.changed.notify_all();
    if (!s.running) return;
  }
  // Repeated because the listener may not have entered its accept loop yet,
  // and then the library's stop() does nothing.
  for (;;) {
    s.server.stop();
    s.server.closeConnections();
    std::unique_lock lk(s.mu);
    if (s.changed.wait_for(lk, std::chrono::milliseconds(20), [&] { return s.listenerDone; }))
      break;
  }
  s.listener.join();
}

int LocalService::port() const {
  std::lock_guard lk(impl_->mu);
  return impl_->port;
}

std::string LocalService::origin() const { return fmt::format("http://127.0.0.1:{}/", port()); }

std::string LocalService::code() const { return impl_->code; }

std::string LocalService::Impl::issueBrowserCode() {
  std::string fresh = randomToken(24);
  std::lock_guard lk(mu);
  browserCodes.insert(fresh);
  return fresh;
}

std::string LocalService::browserCode() { return impl_->issueBrowserCode(); }

std::string LocalService::token() const {
  std::lock_guard lk(impl_->mu);
  return impl_->token;
}

std::string LocalService::Impl::submit(json::Value record) {
  if (record.isObject() && record.find("id") == nullptr) {
    // Released before queueTake, which locks the same non-recursive mutex. Records that bring
    // their own id use up no number.
    std::lock_guard lk(mu);
    record.set("id", fmt::format("job-{}", nextJob++));
  }
  json::Value answer = json::Value::object();
  answer.set("job", record);
  return queueTake(json::marshal(answer), &record);
}

std::string LocalService::Impl::submitRaw(std::string body) {
  std::optional<json::Value> parsed = json::tryParse(body);
  // Points into parsed, not into body, so body can be moved in the next statement.
  const json::Value* job = parsed && parsed->isObject() ? parsed->find("job") : nullptr;
  return queueTake(std::move(body), job);
}

std::string LocalService::submit(json::Value record) { return impl_->submit(std::move(record)); }

void LocalService::queueRawTake(std::string body) { impl_->submitRaw(std::move(body)); }

std::optional<json::Value> LocalService::waitResult(const std::string& id,
                                                    std::chrono::milliseconds timeout) {
  return impl_->waitResult(id, Clock::now() + timeout);
}

std::vector<json::Value> LocalService::results(const std::string& id) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->jobs.find(id);
  return it == impl_->jobs.end() ? std::vector<json::Value>{} : it->second.results;
}

// An id not seen before gets an entry too; submitting that id later clears the mark.
void LocalService::Impl::cancel(const std::string& id) {
  std::lock_guard lk(mu);
  jobs[id].cancelled = true;
}

void LocalService::Impl::addApprovals(const std::string& id, std::vector<std::string> answers) {
  std::lock_guard lk(mu);
  auto& queue = approvals[id];
  for (auto& a : answers) queue.push_back(std::move(a));
}

void LocalService::Impl::addInjection(const std::string& endpoint, Injection inj) {
  std::lock_guard lk(mu);
  injections[endpoint].push_back(std::move(inj));
}

void LocalService::cancel(const std::string& id) { impl_->cancel(id); }

void LocalService::scriptApprovals(const std::string& id, std::vector<std::string> answers) {
  impl_->addApprovals(id, std::move(answers));
}

void LocalService::forget(const std::string& id) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->jobs.find(id);
  // Keeps settledJobs in step with jobs, so it must run before the erase. An answer already in
  // takes is still handed out.
  if (it != impl_->jobs.end() && it->second.settled) --impl_->settledJobs;
  impl_->jobs.erase(id);
  impl_->approvals.erase(id);
}

void LocalService::inject(const std::string& endpoint, Injection injection) {
  impl_->addInjection(endpoint, std::move(injection));
}

std::vector<Received> LocalService::received(const std::string& endpoint) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->requests.find(endpoint);
  return it == impl_->requests.end() ? std::vector<Received>{} : it->second;
}

bool LocalService::waitReceived(const std::string& endpoint, size_t n,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  auto enough = [&] {
    auto it = impl_->requests.find(endpoint);
    return it != impl_->requests.end() && it->second.size() >= n;
  };
  impl_->changed.wait_for(lk, timeout, [&] { return impl_->stopping || enough(); });
  return enough();
}

void LocalService::clearReceived() {
  std::lock_guard lk(impl_->mu);
  impl_->requests.clear();
}

void LocalService::setRemembered(bool remembered) {
  std::lock_guard lk(impl_->mu);
  impl_->remembered = remembered;
}

void LocalService::revokeToken() {
  std::lock_guard lk(impl_->mu);
  // Only the flag changes; token() goes on returning the refused string until it is replaced.
  impl_->tokenValid = false;
}

}  // namespace lumivar

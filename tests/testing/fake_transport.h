#pragma once
// A scripted HttpTransport for unit tests of code that talks to the service:
// answers each path ("device/take") with its scripted replies in order, then
// with the path's standing reply, and records every request. A reply may
// hold the request until its context ends, as a service holding a take
// request open does. Thread-safe; waits take no time limit (the test runner
// has one).

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "engine/http_client.h"

namespace lumivar::testutil {

class FakeTransport : public HttpTransport {
 public:
  struct Reply {
    long status = 200;
    std::string body = "{}";
    bool hold = false;      // answer only when the request's context ends (a failure)
    std::string failure{};  // non-empty: no answer, this failure text
  };
  struct Seen {
    std::string path;  // "device/take"
    HttpRequest request;
    json::Value body() const { return json::tryParse(request.body).value_or(json::Value()); }
  };

  // Replies for path, used once each before the standing reply.
  void script(const std::string& path, std::vector<Reply> replies) {
    std::lock_guard<std::mutex> g(mu_);
    for (Reply& r : replies) scripted_[path].push_back(std::move(r));
  }
  // The reply once the script of path is used up ({} with 200 by default).
  void standing(const std::string& path, Reply reply) {
    std::lock_guard<std::mutex> g(mu_);
    standing_[path] = std::move(reply);
  }

  std::vector<Seen> seen(const std::string& path) const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Seen> out;
    for (const Seen& s : seen_) {
      if (s.path == path) out.push_back(s);
    }
    return out;
  }
  // Waits until n requests to path have arrived.
  void waitFor(const std::string& path, size_t n) const {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return countLocked(path) >= n; });
  }

  HttpOutcome send(const ContextPtr& ctx, const HttpRequest& req) override {
    const std::string path = pathOf(req.url);
    Reply reply;
    {
      std::lock_guard<std::mutex> g(mu_);
      seen_.push_back({path, req});
      auto it = scripted_.find(path);
      if (it != scripted_.end() && !it->second.empty()) {
        reply = std::move(it->second.front());
        it->second.pop_front();
      } else if (auto st = standing_.find(path); st != standing_.end()) {
        reply = st->second;
      }
      cv_.notify_all();
    }
    const std::string title = methodTitle(req.method) + " \"" + req.url + "\": ";
    if (reply.hold) {
      ctx->wait();
      return {std::nullopt, title + ctx->err()};
    }
    if (ctx->done()) return {std::nullopt, title + ctx->err()};
    if (!reply.failure.empty()) return {std::nullopt, title + reply.failure};
    HttpResponse r;
    r.status = reply.status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = reply.body;
    return {std::move(r), ""};
  }

 private:
  // The path after the origin's host, without its leading "/".
  static std::string pathOf(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return slash == std::string::npos ? "" : url.substr(slash + 1);
  }
  size_t countLocked(const std::string& path) const {
    size_t n = 0;
    for (const Seen& s : seen_) n += s.path == path;
    return n;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::deque<Reply>> scripted_;
  std::map<std::string, Reply> standing_;
  std::vector<Seen> seen_;
};

}  // namespace lumivar::testutil

#pragma once
// The client side of the service protocol: every request is a POST of one
// JSON object to a path under the service origin.
//
// Thread safety: HttpClient and Service may be used by any number of threads
// at once. Every request is bound to a context; when it ends, the transfer is
// aborted within tens of milliseconds. Nothing here retries.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"

namespace lumivar {

inline constexpr size_t kMaxAnswerBytes = 64u << 20;  // 64 MiB
inline constexpr size_t kMaxPairAnswerBytes = 64u << 10;

struct HttpAnswer {
  long status = 0;
  std::string body;  // at most the requested cap; see truncated
  bool truncated = false;
};

// An HTTP client for the service: proxies from the environment, at most 16
// idle connections kept per host, one overall time limit per request that
// includes the body, redirects never followed.
class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds overallLimit = std::chrono::seconds(60));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs body with the given headers ("Name: value"). Returns the answer, or
  // the client's failure text (network failure, time-out, cancellation), of
  // the form `Post "<url>": <reason>`; the reason is the context's err() when
  // ctx ended first. An answer longer than maxBody is cut there and marked
  // truncated.
  struct Outcome {
    std::optional<HttpAnswer> answer;
    std::string failure;
  };
  Outcome post(const ContextPtr& ctx, const std::string& url, const std::string& body,
               const std::vector<std::string>& headers, size_t maxBody);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<HttpClient> newHTTPClient();

// Why a post failed. AuthLost and JobGone are the sentinels (401, 409);
// TooLarge is the 413 "too_large" failure.
enum class PostError { none, authLost, jobGone, tooLarge, other };

struct PostResult {
  PostError error = PostError::none;
  std::string text;    // failure text ("auth lost", "job gone", "HTTP 500", ...)
  json::Value answer;  // the decoded answer object on success
  bool ok() const { return error == PostError::none; }
};

// The message of the "too_large" failure.
inline constexpr const char* kTooLargeMessage = "结果超过了 Lumivar 的传输上限。";

class Service {
 public:
  // origin ends in "/"; paths such as "device/take" resolve against it.
  Service(std::string origin, std::string token, std::shared_ptr<HttpClient> client);
  PostResult post(const ContextPtr& ctx, const std::string& path, const json::Value& body) const;
  const std::string& origin() const { return origin_; }

 private:
  std::string origin_;
  std::string token_;
  std::shared_ptr<HttpClient> client_;
};

// Resolves a relative path against an origin ending in "/".
std::string resolveURL(const std::string& origin, const std::string& path);

struct PairResult {
  std::string token;
  bool remembered = false;
  std::string failure;  // empty on success
};
// Exchanges a one-time pairing code for a token, with a fresh client.
PairResult Pair(const ContextPtr& ctx, const std::string& origin, const std::string& code);

// 20 to 128 characters from A-Z, a-z, 0-9, "_" and "-".
bool validToken(std::string_view token);

}  // namespace lumivar

#pragma once
// The client side of the service protocol: every request is a POST of one
// JSON object to a path under the service origin, sent through an
// HttpTransport (the shared HttpClient in the product).
//
// Thread safety: a Service may be used by any number of threads at once; it
// keeps no state besides its transport. Every request is bound to a context;
// when it ends, the transfer is aborted within tens of milliseconds. Nothing
// here retries, and the HTTP client never sends a request twice by itself.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "engine/http_client.h"

namespace lumivar {

// Answer caps. A take answer carries a whole job, so it may reach the job
// size limit; the answers to heartbeat, begin, result and revoke carry a few
// short members and get a small cap. Other paths get the large one. Only the
// members the helper reads are built, and at most this many values of them.
inline constexpr size_t kMaxAnswerBytes = 64u << 20;  // 64 MiB
inline constexpr size_t kMaxSmallAnswerBytes = 1u << 20;
inline constexpr size_t kMaxAnswerValues = 1u << 16;
inline constexpr size_t kMaxSmallAnswerValues = 10000;

// Why a post failed. AuthLost and JobGone are the sentinels (401, 409);
// TooLarge is the 413 "too_large" failure.
enum class PostError { none, authLost, jobGone, tooLarge, other };

struct PostResult {
  PostError error = PostError::none;
  std::string text;    // failure text ("auth lost", "job gone", "HTTP 500", ...)
  json::Value answer;  // the decoded answer object on success
  // A take answer that cannot be decoded whole (error is other): the job
  // record's "id" and "tool" when they can still be read, so that the job
  // can be reported as failed rather than lost.
  std::optional<json::Value> damagedJob = std::nullopt;
  // A take answer whose job id held a lone surrogate escape: it reads as
  // U+FFFD, so the id in the answer is not the one the service sent.
  bool jobIdInexact = false;
  bool ok() const { return error == PostError::none; }
};

// The message of the "too_large" failure.
inline constexpr const char* kTooLargeMessage = "结果超过了 Lumivar 的传输上限。";

class Service {
 public:
  // origin ends in "/"; paths such as "device/take" resolve against it.
  Service(std::string origin, std::string token, std::shared_ptr<HttpTransport> transport);
  PostResult post(const ContextPtr& ctx, const std::string& path, const json::Value& body) const;
  const std::string& origin() const { return origin_; }

 private:
  std::string origin_;
  std::string token_;
  std::shared_ptr<HttpTransport> transport_;
  // The service's own paths, resolved once: parsing the URL on every job
  // cost more than the rest of building a request.
  std::map<std::string, std::string, std::less<>> urls_;
};

}  // namespace lumivar

#pragma once
// HTTP exchanges on libcurl's multi interface: any method, request and
// response headers, a whole or streamed body, per-call caps and time limits.
//
// HttpTransport is the seam the service client talks to; HttpClient is the
// libcurl implementation, and tests put a scripted transport in its place.
//
// Thread safety: an HttpClient may be used by any number of threads at once.
// Its pool of handles keeps up to 16 idle connections alive between calls and
// is shared by every call on the client.
//
// At most once: a request other than GET or HEAD goes out once per call. When
// a kept-alive connection closes before any answer, the call fails; it is not
// sent again on a new connection, since the server may have read it.
//
// Time-outs and cancellation: every call is bound to a context; when it ends
// the transfer is aborted within tens of milliseconds and the call fails with
// the context's err(). Besides the context, each call has an overall time
// limit that counts the whole body (the client's, or the call's own).
// Callbacks run on the calling thread, never after send() has returned.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace lumivar {

using HttpHeader = std::pair<std::string, std::string>;  // name, value

struct HttpResponse {
  long status = 0;
  // Of the final response (not of a redirect followed or a 100 Continue), in
  // the order received; names as the server wrote them.
  std::vector<HttpHeader> headers;
  std::string body;  // empty when the body went to HttpRequest::onBody
  // The body reached HttpRequest::maxBody and the transfer was stopped there.
  bool truncated = false;
  // onBody returned false and the transfer was stopped there.
  bool stopped = false;

  // The first value of the header, names compared ignoring ASCII case.
  const std::string* header(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";  // any method; GET and HEAD send no body
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
  // The body is cut at this many bytes (the answer is then marked truncated).
  size_t maxBody = 64u << 20;
  // Overall limit of this call, body included; the client's limit when unset.
  std::optional<Duration> limit;
  // Streams the body instead of collecting it: called with each piece as it
  // arrives (status and headers of the final response already complete in
  // head). Returning false stops the transfer; the call still returns the
  // response, marked stopped. An exception from it also stops the transfer
  // and passes out of send().
  std::function<bool(const HttpResponse& head, std::string_view piece)> onBody;
};

// A response, or the failure text `<Method> "<url>": <reason>` (network
// failure, time-out, cancellation; the reason is the context's err() when the
// context ended first).
struct HttpOutcome {
  std::optional<HttpResponse> response;
  std::string failure;
  // The failure was a host name that did not resolve.
  bool hostNotFound = false;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual HttpOutcome send(const ContextPtr& ctx, const HttpRequest& request) = 0;
};

class HttpClient : public HttpTransport {
 public:
  struct Options {
    // Overall limit per call, body included; zero means none (the context
    // alone bounds the call).
    Duration limit = std::chrono::seconds(60);
    // Off: a 3xx answer is handed back unchanged.
    bool followRedirects = false;
  };

  // Proxies come from the environment (http_proxy, https_proxy, all_proxy,
  // no_proxy); requests to loopback (127.0.0.0/8, localhost, ::1) never use one.
  HttpClient();
  explicit HttpClient(Options options);
  ~HttpClient() override;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpOutcome send(const ContextPtr& ctx, const HttpRequest& request) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The failure prefix of a method: "Post", "Get", "Delete".
std::string methodTitle(std::string_view method);

// Resolves a relative reference against a base URL (RFC 3986), e.g. a path
// such as "device/take" against an origin ending in "/".
std::string resolveURL(const std::string& base, const std::string& path);

}  // namespace lumivar

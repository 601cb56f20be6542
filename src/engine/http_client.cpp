#include "engine/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <unordered_map>

#include "base/mutex.h"
#include "base/text.h"

namespace lumivar {
namespace {

constexpr size_t kMaxIdleSlots = 16;
constexpr size_t kMaxRememberedURLs = 64;

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A multi handle with its own connection cache and the easy handle that runs
// on it. One request at a time uses a slot; between requests the slot waits in
// the pool with its connection alive. A pool of slots rather than one shared
// connection cache: libcurl does not support a CURLSH connection cache used by
// concurrent threads.
struct Slot {
  std::unique_ptr<CURLM, MultiDeleter> multi;  // declared first, destroyed last
  std::unique_ptr<CURL, EasyDeleter> easy;
};

std::unique_ptr<Slot> newSlot() {
  auto slot = std::make_unique<Slot>();
  slot->multi.reset(curl_multi_init());
  slot->easy.reset(curl_easy_init());
  if (!slot->multi || !slot->easy) return nullptr;
  // Each idle slot keeps one connection, so the pool bounds idle connections.
  curl_multi_setopt(slot->multi.get(), CURLMOPT_MAXCONNECTS, 1L);
  return slot;
}

// The line end and the blanks around a header's name or value.
std::string_view trimHeaderSpace(std::string_view s) {
  return trimFront(trimBack(s, " \t\r\n"), " \t");
}

// The state of one call that curl's callbacks write into.
struct Transfer {
  CURL* easy = nullptr;
  const HttpRequest* request = nullptr;
  HttpResponse response;
  size_t delivered = 0;  // body bytes kept or handed to onBody
  bool reserved = false;
  // GET and HEAD change nothing, so sending them again is harmless.
  bool repeatable = false;
  int requestsMade = 0;
  bool answered = false;       // a status line came since the last request went out
  bool resendRefused = false;  // libcurl wanted to send the request again
  std::exception_ptr thrown;   // from onBody; rethrown once curl is out of the way
};

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  const std::string_view line(data, len);
  HttpResponse& r = t->response;
  if (line.starts_with("HTTP/")) {
    t->answered = true;
    // A new response begins (after a redirect or a 100 Continue): only the
    // last one's headers count.
    r.headers.clear();
    const size_t space = line.find(' ');
    long status = 0;
    for (size_t i = space == std::string_view::npos ? line.size() : space + 1;
         i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
      status = status * 10 + (line[i] - '0');
    }
    r.status = status;
    return len;
  }
  const std::string_view trimmed = trimHeaderSpace(line);
  if (trimmed.empty()) return len;
  if ((line.front() == ' ' || line.front() == '\t') && !r.headers.empty()) {
    // An obsolete folded line continues the previous value.
    r.headers.back().second += " ";
    r.headers.back().second += trimmed;
    return len;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  r.headers.emplace_back(std::string(trimHeaderSpace(line.substr(0, colon))),
                         std::string(trimHeaderSpace(line.substr(colon + 1))));
  return len;
}

// Called before each request goes out on a connection. libcurl sends a
// request again, on a new connection, when a reused one closes before any
// answer; but the service may have read it (and taken a job or stored a
// result) before closing. Only a redirect, which follows an answer, or a
// request that changes nothing may go out a second time.
int onBeforeRequest(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (t->requestsMade > 0 && !t->answered && !t->repeatable) {
    t->resendRefused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  ++t->requestsMade;
  t->answered = false;
  return CURL_PREREQFUNC_OK;
}

size_t onBodyPiece(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const HttpRequest& req = *t->request;
  HttpResponse& r = t->response;
  const size_t len = size * count;
  const size_t room = req.maxBody - t->delivered;
  const size_t piece = std::min(len, room);
  if (req.onBody) {
    if (piece > 0) {
      bool more = false;
      try {
        more = req.onBody(r, std::string_view(data, piece));
      } catch (...) {
        t->thrown = std::current_exception();
      }
      if (!more) {
        r.stopped = true;
        return 0;  // anything short of len aborts the transfer
      }
    }
  } else {
    if (!t->reserved) {
      t->reserved = true;
      curl_off_t expected = -1;
      if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected) == CURLE_OK &&
          expected > 0) {
        r.body.reserve(std::min(static_cast<size_t>(expected), req.maxBody));
      }
    }
    r.body.append(data, piece);
  }
  t->delivered += piece;
  if (len > room) {
    r.truncated = true;
    return 0;
  }
  return len;
}

struct TransferEnd {
  bool finished = false;  // false: the context ended first or the multi handle failed
  CURLcode code = CURLE_OK;
  std::string multiError;
};

// Runs the easy handle on the slot's multi handle until it finishes or ctx
// ends; the context's callback wakes curl_multi_poll so cancellation is
// immediate.
TransferEnd runTransfer(const ContextPtr& ctx, Slot& slot) {
  CURLM* multi = slot.multi.get();
  CURL* easy = slot.easy.get();
  TransferEnd end;
  if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
    end.multiError = curl_multi_strerror(mc);
    return end;
  }
  Context::Callback wake = ctx->onDone([multi] { curl_multi_wakeup(multi); });
  while (!ctx->done()) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      end.multiError = curl_multi_strerror(mc);
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        end.finished = true;
        end.code = msg->data.result;
      }
    }
    if (end.finished) break;
    // curl shortens the wait to its own timers; the long bound only matters
    // when nothing at all happens.
    mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      end.multiError = curl_multi_strerror(mc);
      break;
    }
  }
  wake.reset();
  // Removing an unfinished transfer closes its connection.
  curl_multi_remove_handle(multi, easy);
  return end;
}

void setMethodAndBody(CURL* easy, const HttpRequest& req) {
  if (req.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    return;
  }
  if (req.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.body.empty()) return;
  }
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
}

// The host of the URL is this machine's loopback: 127.0.0.0/8, localhost or
// ::1.
bool loopbackURL(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  char* raw = nullptr;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK) {
    return false;
  }
  const std::unique_ptr<char, CurlStringDeleter> owned(raw);
  std::string host = raw;
  for (char& c : host) c = asciiLower(c);
  if (host.ends_with('.')) host.pop_back();
  if (host == "localhost" || host == "[::1]") return true;
  // Dotted-quad 127.x.x.x, as curl normalizes it.
  if (!host.starts_with("127.")) return false;
  return std::all_of(host.begin(), host.end(),
                     [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

}  // namespace

std::string resolveURL(const std::string& origin, const std::string& path) {
  initCurlOnce();
  // libcurl's URL parser does the relative resolution of RFC 3986.
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  char* raw = nullptr;
  if (u && curl_url_set(u.get(), CURLUPART_URL, origin.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u.get(), CURLUPART_URL, path.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_URL, &raw, 0) == CURLUE_OK) {
    std::unique_ptr<char, CurlStringDeleter> out(raw);
    return out.get();
  }
  // Not a URL curl accepts: the request then fails with curl's own reason.
  return origin + path;
}

const std::string* HttpResponse::header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (asciiEqualFold(h.first, name)) return &h.second;
  }
  return nullptr;
}

std::string methodTitle(std::string_view method) {
  std::string out;
  for (char c : method) out += out.empty() ? c : asciiLower(c);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

struct HttpClient::Impl {
  Options options;
  Mutex mu;
  std::vector<std::unique_ptr<Slot>> idle GUARDED_BY(mu);  // most recently used last
  std::unordered_map<std::string, bool> loopbackURLs GUARDED_BY(mu);

  std::unique_ptr<Slot> acquire() {
    {
      MutexLock g(mu);
      if (!idle.empty()) {
        // The most recently used slot has the freshest connection.
        std::unique_ptr<Slot> slot = std::move(idle.back());
        idle.pop_back();
        return slot;
      }
    }
    return newSlot();
  }

  // Whether a URL's host is loopback, remembered: a client speaks to a few
  // URLs again and again, and parsing one costs as much as a loopback round
  // trip's own work in this process.
  bool loopback(const std::string& url) {
    {
      MutexLock g(mu);
      if (auto it = loopbackURLs.find(url); it != loopbackURLs.end()) return it->second;
    }
    const bool answer = loopbackURL(url);
    MutexLock g(mu);
    if (loopbackURLs.size() >= kMaxRememberedURLs) loopbackURLs.clear();
    loopbackURLs.emplace(url, answer);
    return answer;
  }

  void release(std::unique_ptr<Slot> slot) {
    MutexLock lk(mu);
    if (idle.size() < kMaxIdleSlots) {
      idle.push_back(std::move(slot));
      return;
    }
    lk.unlock();  // closing the surplus connection happens outside the lock
  }
};

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options) : impl_(std::make_unique<Impl>()) {
  initCurlOnce();
  impl_->options = options;
}

HttpClient::~HttpClient() = default;

HttpOutcome HttpClient::send(const ContextPtr& ctx, const HttpRequest& req) {
  auto failed = [&req](std::string_view why) {
    return HttpOutcome{std::nullopt,
                       fmt::format("{} \"{}\": {}", methodTitle(req.method), req.url, why)};
  };
  if (ctx->done()) return failed(ctx->err());

  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto append = [&list](const std::string& header) {
    // On failure curl returns null and leaves the list to its owner.
    curl_slist* head = curl_slist_append(list.get(), header.c_str());
    if (head && !list) list.reset(head);
    return head != nullptr;
  };
  bool listed = std::all_of(req.headers.begin(), req.headers.end(), [&](const HttpHeader& h) {
    // "Name;" is curl's way of sending a header with an empty value.
    return append(h.second.empty() ? h.first + ";" : h.first + ": " + h.second);
  });
  // An empty "Expect:" stops curl from waiting for "100 Continue" on large bodies.
  if (!listed || !append("Expect:")) return failed("out of memory");

  std::unique_ptr<Slot> slot = impl_->acquire();
  if (!slot) return failed("out of memory");
  CURL* easy = slot->easy.get();
  // Options go back to their defaults; the slot's connections stay.
  curl_easy_reset(easy);

  Transfer t;
  t.easy = easy;
  t.request = &req;
  t.repeatable = req.method == "GET" || req.method == "HEAD";
  const Duration limit = req.limit.value_or(impl_->options.limit);
  char errorText[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  setMethodAndBody(easy, req);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBodyPiece);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onBeforeRequest);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (impl_->options.followRedirects) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  } else {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(
      easy, CURLOPT_TIMEOUT_MS,
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L);
  // Otherwise no CURLOPT_PROXY or CURLOPT_NOPROXY: libcurl then honours
  // http_proxy, https_proxy, all_proxy and no_proxy from the environment. A
  // proxy cannot reach this machine's loopback, so loopback never uses one.
  if (impl_->loopback(req.url)) curl_easy_setopt(easy, CURLOPT_PROXY, "");

  const TransferEnd end = runTransfer(ctx, *slot);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // Nothing in the handle may point at this frame once the slot is pooled.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, nullptr);
  impl_->release(std::move(slot));
  if (t.thrown) std::rethrow_exception(t.thrown);

  HttpResponse& r = t.response;
  if (end.finished &&
      (end.code == CURLE_OK || (end.code == CURLE_WRITE_ERROR && (r.truncated || r.stopped)))) {
    r.status = status;
    return HttpOutcome{std::move(r), ""};
  }
  if (!end.finished && ctx->done()) return failed(ctx->err());
  if (!end.multiError.empty()) return failed(end.multiError);
  if (t.resendRefused) {
    return failed("the connection closed before an answer came; the request was not sent again");
  }
  HttpOutcome out = failed(errorText[0] != '\0' ? errorText : curl_easy_strerror(end.code));
  out.hostNotFound = end.code == CURLE_COULDNT_RESOLVE_HOST;
  return out;
}

}  // namespace lumivar

#include "engine/service.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <utility>
#include <variant>

namespace lumivar {
namespace {

constexpr size_t kMaxIdleSlots = 16;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

// Collects the answer body up to a cap; past it the transfer is stopped.
struct BodySink {
  CURL* easy = nullptr;
  size_t max = 0;
  std::string body;
  bool truncated = false;
  bool reserved = false;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t len = size * count;
  if (!sink->reserved) {
    sink->reserved = true;
    curl_off_t expected = -1;
    if (curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected) == CURLE_OK &&
        expected > 0) {
      sink->body.reserve(std::min(static_cast<size_t>(expected), sink->max));
    }
  }
  const size_t room = sink->max - sink->body.size();
  if (len > room) {
    sink->body.append(data, room);
    sink->truncated = true;
    return 0;  // anything short of len aborts the transfer
  }
  sink->body.append(data, len);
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

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const char* typeName(const json::Value& v) {
  switch (v.type()) {
    case json::Type::null:
      return "null";
    case json::Type::boolean:
      return "bool";
    case json::Type::number:
      return "number";
    case json::Type::string:
      return "string";
    case json::Type::array:
      return "array";
    default:
      return "object";
  }
}

// One JSON object; a body of nothing but white space is an empty object.
std::variant<json::Value, std::string> decodeObject(std::string_view body) {
  if (std::all_of(body.begin(), body.end(), isJsonSpace)) return json::Value::object();
  auto parsed = json::parse(body);
  if (auto* err = std::get_if<json::ParseError>(&parsed)) return err->message;
  json::Value& v = std::get<json::Value>(parsed);
  if (!v.isObject()) return fmt::format("json: cannot unmarshal {} into an object", typeName(v));
  return std::move(v);
}

}  // namespace

struct HttpClient::Impl {
  std::chrono::milliseconds limit;
  std::mutex mu;
  std::vector<std::unique_ptr<Slot>> idle;  // guarded by mu; most recently used last

  std::unique_ptr<Slot> acquire() {
    {
      std::lock_guard<std::mutex> g(mu);
      if (!idle.empty()) {
        // The most recently used slot has the freshest connection.
        std::unique_ptr<Slot> slot = std::move(idle.back());
        idle.pop_back();
        return slot;
      }
    }
    return newSlot();
  }

  void release(std::unique_ptr<Slot> slot) {
    std::unique_lock<std::mutex> lk(mu);
    if (idle.size() < kMaxIdleSlots) {
      idle.push_back(std::move(slot));
      return;
    }
    lk.unlock();  // closing the surplus connection happens outside the lock
  }
};

HttpClient::HttpClient(std::chrono::milliseconds overallLimit) : impl_(std::make_unique<Impl>()) {
  initCurlOnce();
  impl_->limit = overallLimit;
}

HttpClient::~HttpClient() = default;

HttpClient::Outcome HttpClient::post(const ContextPtr& ctx, const std::string& url,
                                     const std::string& body,
                                     const std::vector<std::string>& headers, size_t maxBody) {
  auto failed = [&url](std::string_view why) {
    return Outcome{std::nullopt, fmt::format("Post \"{}\": {}", url, why)};
  };
  if (ctx->done()) return failed(ctx->err());

  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto append = [&list](const char* header) {
    // On failure curl returns null and leaves the list to its owner.
    curl_slist* head = curl_slist_append(list.get(), header);
    if (head && !list) list.reset(head);
    return head != nullptr;
  };
  bool listed = std::all_of(headers.begin(), headers.end(),
                            [&](const std::string& h) { return append(h.c_str()); });
  // An empty "Expect:" stops curl from waiting for "100 Continue" on large bodies.
  if (!listed || !append("Expect:")) return failed("out of memory");

  std::unique_ptr<Slot> slot = impl_->acquire();
  if (!slot) return failed("out of memory");
  CURL* easy = slot->easy.get();
  // Options go back to their defaults; the slot's connections stay.
  curl_easy_reset(easy);

  BodySink sink;
  sink.easy = easy;
  sink.max = maxBody;
  char errorText[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->limit.count()));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L);
  // No CURLOPT_PROXY or CURLOPT_NOPROXY: libcurl then honours http_proxy,
  // https_proxy and no_proxy from the environment.

  const TransferEnd end = runTransfer(ctx, *slot);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // Nothing in the handle may point at this frame once the slot is pooled.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  impl_->release(std::move(slot));

  if (end.finished && (end.code == CURLE_OK || (end.code == CURLE_WRITE_ERROR && sink.truncated))) {
    return Outcome{HttpAnswer{status, std::move(sink.body), sink.truncated}, ""};
  }
  if (!end.finished && ctx->done()) return failed(ctx->err());
  if (!end.multiError.empty()) return failed(end.multiError);
  return failed(errorText[0] != '\0' ? errorText : curl_easy_strerror(end.code));
}

std::shared_ptr<HttpClient> newHTTPClient() { return std::make_shared<HttpClient>(); }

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

Service::Service(std::string origin, std::string token, std::shared_ptr<HttpClient> client)
    : origin_(std::move(origin)), token_(std::move(token)), client_(std::move(client)) {}

PostResult Service::post(const ContextPtr& ctx, const std::string& path,
                         const json::Value& body) const {
  const std::vector<std::string> headers = {"Content-Type: application/json",
                                            "Authorization: Bearer " + token_};
  HttpClient::Outcome out =
      client_->post(ctx, resolveURL(origin_, path), json::marshal(body), headers, kMaxAnswerBytes);
  if (!out.answer) return {PostError::other, std::move(out.failure), {}};
  const HttpAnswer& answer = *out.answer;
  switch (answer.status) {
    case 401:
      return {PostError::authLost, "auth lost", {}};
    case 409:
      return {PostError::jobGone, "job gone", {}};
    case 413:
      return {PostError::tooLarge, kTooLargeMessage, {}};
    default:
      break;
  }
  if (answer.status < 200 || answer.status > 299) {
    return {PostError::other, fmt::format("HTTP {}", answer.status), {}};
  }
  if (answer.truncated) {
    return {PostError::other,
            fmt::format("answer body exceeds the limit of {} bytes", kMaxAnswerBytes),
            {}};
  }
  auto decoded = decodeObject(answer.body);
  if (auto* err = std::get_if<std::string>(&decoded)) return {PostError::other, *err, {}};
  return {PostError::none, "", std::move(std::get<json::Value>(decoded))};
}

bool validToken(std::string_view token) {
  if (token.size() < 20 || token.size() > 128) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

PairResult Pair(const ContextPtr& ctx, const std::string& origin, const std::string& code) {
  auto fail = [](std::string text) {
    PairResult r;
    r.failure = std::move(text);
    return r;
  };
  const json::Value body = json::Value::record(
      {{"code", code}, {"platform", "macos"}, {"systemInfo", true}, {"remember", true}});
  std::shared_ptr<HttpClient> client = newHTTPClient();
  HttpClient::Outcome out =
      client->post(ctx, resolveURL(origin, "device/pair"), json::marshal(body),
                   {"Content-Type: application/json"}, kMaxPairAnswerBytes);
  if (!out.answer) return fail(fmt::format("Lumivar 暂时无法连接（{}）。", out.failure));
  const HttpAnswer& answer = *out.answer;
  if (answer.status == 401) return fail("连接码已失效，请回到 Lumivar 网页重新连接。");
  if (answer.status < 200 || answer.status > 299) {
    return fail(fmt::format("Lumivar 暂时无法连接（HTTP {}）。", answer.status));
  }
  const std::string invalid = "Lumivar 返回的连接信息无效。";
  if (answer.truncated) return fail(invalid);
  auto parsed = json::parse(answer.body);
  const json::Value* v = std::get_if<json::Value>(&parsed);
  if (!v || !v->isObject()) return fail(invalid);
  const json::Value* token = v->find("token");
  const json::Value* remembered = v->find("remembered");
  if (!token || !token->asString() || !validToken(*token->asString())) return fail(invalid);
  if (remembered && !remembered->isNull() && !remembered->isBool()) return fail(invalid);
  PairResult r;
  r.token = *token->asString();
  r.remembered = remembered && remembered->asBool() && *remembered->asBool();
  return r;
}

}  // namespace lumivar

/*
 * Carries JSON-RPC messages to an MCP server, one HTTP POST for each call, notification or reply,
 * and picks the wanted answer out of a JSON body or an event stream. All three go through post(),
 * where an AnswerSink chooses how to read the body once status and content type are known.
 * Requests found inside a stream are answered through the reply queue, which comes back to post().
 * The session and protocol version learned from answers are shared under mu_ and sent with later
 * requests, so "initialize" has to finish before calls that need them. Close cancels life_, which
 * ends running exchanges.
 */
#include "mcp/http_transport.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/text.h"
#include "mcp/event_stream.h"
#include "mcp/reply_queue.h"
#include "mcp/rpc.h"

namespace lumivar {
namespace {

constexpr size_t kErrorBodyBytes = 300;
constexpr std::string_view kClosedText = "MCP 连接已关闭";

// Sets a header, replacing an earlier one of the same name.
void setHeader(std::vector<HttpHeader>& headers, std::string name, std::string value) {
  // Names are compared without regard to case, as HTTP does, so a definition's "accept" is
  // replaced by the transport's "Accept" instead of being sent beside it.
  std::erase_if(headers, [&](const HttpHeader& h) { return asciiEqualFold(h.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

// A name or value that could end the header line early would let the
// definition write request lines of its own.
bool safeHeader(const std::string& name, const std::string& value) {
  const auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  // An empty value passes, an empty name does not. A colon or space inside the name would move the
  // point where the name ends.
  return !name.empty() && std::none_of(name.begin(), name.end(), bad) &&
         name.find(':') == std::string::npos && name.find(' ') == std::string::npos &&
         std::none_of(value.begin(), value.end(), bad);
}

std::string hostOf(const std::string& url) {
  const std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  char* raw = nullptr;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK) {
    return "";
  }
  // curl allocated the string, so curl_free has to release it; the returned std::string is a copy
  // made before that.
  const std::unique_ptr<char, void (*)(void*)> host(raw, curl_free);
  return host.get();
}

bool isEventStream(const std::string* contentType) {
  if (!contentType) return false;
  // Parameters are cut off first: "Text/Event-Stream; charset=utf-8" still matches. Without a ";"
  // find() gives npos and the whole value is compared.
  const std::string_view media = std::string_view(*contentType).substr(0, contentType->find(';'));
  return asciiEqualFold(trim(media, " \t"), "text/event-stream");
}

// How the body of one answer is taken, decided once its head is known.
enum class Mode { undecided, discard, errorBody, json, events };

class HttpMcpTransport final : public mcpTransport {
 public:
  HttpMcpTransport(std::shared_ptr<HttpTransport> client, std::string url,
                   std::map<std::string, std::string> headers, AnswerServer answer)
      : client_(std::move(client)), url_(std::move(url)), answer_(std::move(answer)) {
    // Of names that differ only in case the last in map order wins: "X-A" sorts before "x-a", so
    // the latter's value stays.
    for (auto& [name, value] : headers) setHeader(extra_, name, value);
  }
  ~HttpMcpTransport() override { Close(); }

  // There is no child process that could die; a lost session or server shows up as the error of
  // the next call.
  bool Alive() override { return true; }
  std::string Stderr() override { return {}; }

  void Close() override {
    // Cancelled first, because closing the queue waits for replies being sent; otherwise it could
    // wait as long as kReplyLimit.
    life_->cancel();
    replies_.close();
  }

  Expected<rpcResponse, TransportError> Call(const ContextPtr& ctx, std::string_view method,
                                             std::string_view params) override {
    long long id = 0;
    {
      MutexLock g(mu_);
      // Ids start at 1, since post() takes 0 to mean that no answer is expected.
      id = ++next_;
    }
    auto posted = post(ctx, requestText(id, method, params), id);
    if (!posted.ok()) return posted.error();
    // The server took the request with 202 or 204, which carry no answer.
    if (!*posted) return TransportError{"MCP 服务器没有返回回复"};
    rpcResponse response = std::move(**posted);
    if (method == "initialize") rememberProtocol(response.Result);
    return response;
  }

  Expected<void, TransportError> Notify(const ContextPtr& ctx, std::string_view method,
                                        std::string_view params) override {
    auto posted = post(ctx, notificationText(method, params), 0);
    if (!posted.ok()) return posted.error();
    return {};
  }

 private:
  using Posted = Expected<std::optional<rpcResponse>, TransportError>;

  // Keeps the earlier version when the result does not parse, or when the member is missing, empty
  // or not a string.
  void rememberProtocol(const std::string& result) {
    static const json::Shape shape = json::onlyMembers({{"protocolVersion"}});
    auto parsed = json::parse(result, {.keep = &shape});
    const json::Value* v = std::get_if<json::Value>(&parsed);
    const json::Value* version = v ? v->find("protocolVersion") : nullptr;
    if (version && version->asString() && !version->asString()->empty()) {
      MutexLock g(mu_);
      protocol_ = *version->asString();
    }
  }

  void rememberSession(const HttpResponse& head) {
    const std::string* session = head.header("Mcp-Session-Id");
    if (session && !session->empty()) {
      MutexLock g(mu_);
      session_ = *session;
    }
  }

  // The server's request inside an event stream: answered by a POST of its
  // own through the reply queue, which holds up the stream being read (ctx's
  // exchange) only while the queue is full. False stops the stream.
  bool replyTo(const ContextPtr& ctx, const rpcMessage& request) {
    return replies_.push(ctx, replyText(request.ID, answer_(request.Method)));
  }

  void sendReply(const std::string& body) {
    // Bounded, unlike the exchange that carried the request: nothing waits
    // for the outcome, and Close must not wait on a server that never
    // answers it.
    const ContextPtr ctx = withTimeout(life_, kReplyLimit);
    // post() throws Cancelled once its context is done, here also when the time limit runs out. It
    // must not escape into the queue's worker.
    try {
      (void)post(ctx, body, 0);
    } catch (const Cancelled&) {
    }
  }

  // Sends one message. Yields the answer to `id`, or an empty optional when the server sent none
  // or id is 0; throws Cancelled when ctx has ended without an answer.
  Posted post(const ContextPtr& ctx, std::string body, long long id);

  const std::shared_ptr<HttpTransport> client_;
  const std::string url_;
  std::vector<HttpHeader> extra_;  // the definition's headers
  const AnswerServer answer_;
  Mutex mu_;
  std::string session_ GUARDED_BY(mu_);
  std::string protocol_ GUARDED_BY(mu_);
  long long next_ GUARDED_BY(mu_) = 0;
  const ContextPtr life_ = withCancel(background());  // ended by Close
  // Declared last, so it is destroyed first: its callback uses the members above.
  ReplyQueue replies_{[this](const std::string& body) { sendReply(body); }};
};

// Takes the body of one answer as it arrives.
struct AnswerSink {
  long long id = 0;
  bool carriedSession = false;
  Mode mode = Mode::undecided;
  std::string body;  // the JSON answer, or the start of an error body
  bool tooLarge = false;
  std::optional<rpcResponse> answer;   // found in the event stream
  std::optional<std::string> failure;  // ... but could not be read
  std::optional<EventStream> events;

  // The order matters: failures are sorted out before id 0, so that a notification's HTTP 500
  // still keeps its error text. A 404 means an expired session only if one was sent; otherwise it
  // is an ordinary error.
  void decide(const HttpResponse& head) {
    const long status = head.status;
    if ((status == 404 && carriedSession) || status == 202 || status == 204) {
      mode = Mode::discard;
    } else if (status < 200 || status > 299) {
      mode = Mode::errorBody;
    } else if (id == 0) {
      mode = Mode::discard;
    } else if (isEventStream(head.header("Content-Type"))) {
      mode = Mode::events;
    } else {
      mode = Mode::json;
    }
  }

  // False stops the transfer.
  bool take(std::string_view piece) {
    switch (mode) {
      case Mode::undecided:
      case Mode::discard:
        return false;
      case Mode::errorBody:
        // The size never exceeds the cap, so the subtraction cannot wrap. With 250 bytes held, a
        // piece of 1000 adds 50 and ends the transfer.
        body.append(piece.substr(0, kErrorBodyBytes - body.size()));
        return body.size() < kErrorBodyBytes;
      case Mode::json:
        if (body.size() + piece.size() > kMaxJSONAnswer) {
          tooLarge = true;
          return false;
        }
        growWithin(body, piece.size(), kMaxJSONAnswer);
        body.append(piece);
        return true;
      case Mode::events:
        // Also false once the answer is found, so a server that keeps the stream open does not
        // hold up the call.
        return events->feed(piece) == EventStream::State::reading;
    }
    return false;
  }
};

HttpMcpTransport::Posted HttpMcpTransport::post(const ContextPtr& ctx, std::string body,
                                                long long id) {
  HttpRequest req;
  req.method = "POST";
  req.url = url_;
  req.body = std::move(body);
  req.maxBody = SIZE_MAX;        // the sink keeps its own caps
  req.limit = Duration::zero();  // the caller's context is the only bound
  // The definition's headers go in first, so those set below replace them.
  req.headers = extra_;
  setHeader(req.headers, "Content-Type", "application/json");
  setHeader(req.headers, "Accept", "application/json, text/event-stream");
  AnswerSink sink;
  sink.id = id;
  {
    MutexLock g(mu_);
    if (!session_.empty()) setHeader(req.headers, "Mcp-Session-Id", session_);
    if (!protocol_.empty()) setHeader(req.headers, "MCP-Protocol-Version", protocol_);
    // Taken under the same lock as the header, so it matches what this request really carried even
    // if another exchange stores a session meanwhile.
    sink.carriedSession = !session_.empty();
  }
  for (const HttpHeader& h : req.headers) {
    if (!safeHeader(h.first, h.second)) {
      return TransportError{"MCP 服务器的请求头无效：" + echoText(h.first)};
    }
  }

  // Close ends the exchange too.
  const ContextPtr call = withCancel(ctx);
  Context::Callback onClose = life_->onDone([call] { call->cancel(); });
  // Checked after registering: an earlier Close is seen here, a later one arrives through the
  // callback.
  if (life_->done()) return TransportError{std::string(kClosedText)};

  const std::string wanted = std::to_string(id);
  sink.events.emplace([this, &sink, &call, &wanted](std::string_view data) {
    std::optional<rpcMessage> m = decodeMessage(data);
    if (!m) {
      std::optional<UnreadableAnswer> u = unreadableAnswer(data);
      // An unreadable event ends the call only if it bears this call's id; others are passed over.
      if (!u || u->id != wanted) return true;
      sink.failure = std::move(u->reason);
      return false;
    }
    // The method is looked at before the id, because the server numbers its own requests: its
    // request 1 must not pass for the answer to call 1. Notifications are ignored.
    if (!m->Method.empty()) return !hasID(m->ID) || replyTo(call, *m);
    if (m->ID != wanted) return true;
    sink.answer = rpcResponse{std::move(m->Result), std::move(m->Error)};
    return false;
  });
  req.onBody = [this, &sink](const HttpResponse& head, std::string_view piece) {
    if (sink.mode == Mode::undecided) {
      // Stored before the body is read, so replies to requests in this very stream already carry
      // the new session.
      rememberSession(head);
      sink.decide(head);
    }
    return sink.take(piece);
  };

  HttpOutcome out = client_->send(call, req);
  onClose.reset();

  const auto ended = [&]() -> std::optional<TransportError> {
    // The caller's own cancellation throws and takes precedence over Close, which is reported as
    // an error.
    if (ctx->done()) throw Cancelled();
    if (life_->done()) return TransportError{std::string(kClosedText)};
    return std::nullopt;
  };

  if (sink.mode == Mode::events) {
    // A stream that breaks off still hands over what it completed.
    if (!sink.answer && sink.events->state() == EventStream::State::reading) {
      sink.events->finish();
    }
    // Looked at before ended(), so an answer that arrived in time counts even if the context has
    // ended since.
    if (sink.answer) return std::optional<rpcResponse>(std::move(*sink.answer));
    if (sink.failure) return TransportError{std::move(*sink.failure)};
    if (sink.events->state() == EventStream::State::tooLarge) {
      return TransportError{"MCP 服务器的事件超过 64 MiB"};
    }
    if (auto e = ended()) return *e;
    return TransportError{"MCP 服务器的事件流结束了，但没有回复"};
  }
  if (!out.response) {
    if (auto e = ended()) return *e;
    if (out.hostNotFound) return TransportError{"找不到 MCP 服务器 " + hostOf(url_)};
    return TransportError{out.failure};
  }
  const HttpResponse& response = *out.response;
  if (sink.mode == Mode::undecided) {
    rememberSession(response);
    sink.decide(response);
    // The body came whole, without pieces: an empty one.
  }
  const long status = response.status;
  if (status == 404 && sink.carriedSession) {
    // The only error built here with the second field set; the manager handshakes again on an
    // expired session. session_ keeps its value until another head brings a new one.
    return TransportError{std::string(kSessionExpiredText), true};
  }
  if (status == 202 || status == 204) return std::optional<rpcResponse>();
  if (status < 200 || status > 299) {
    return TransportError{fmt::format("HTTP {} {}", status, OneLine(sink.body, 200))};
  }
  if (id == 0) return std::optional<rpcResponse>();
  // Reached only when decide() ran just above: an event stream with no body at all.
  if (sink.mode == Mode::events) {
    return TransportError{"MCP 服务器的事件流结束了，但没有回复"};
  }
  if (sink.tooLarge) return TransportError{"MCP 服务器的回复不是 JSON：超过 64 MiB"};

  // JSON's own white space.
  const std::string_view text = trim(sink.body, " \t\r\n");
  std::optional<rpcResponse> found;
  const auto match = [&](rpcMessage&& m) {
    // The first match wins; a repeated id later in a batch is ignored.
    if (!found && m.ID == wanted) found = rpcResponse{std::move(m.Result), std::move(m.Error)};
  };
  if (text.starts_with('[')) {
    // One member that is not a message makes the whole batch undecodable.
    if (!decodeBatch(text, match)) return TransportError{"MCP 服务器的回复不是 JSON"};
  } else {
    std::optional<rpcMessage> m = decodeMessage(text);
    if (!m) return TransportError{"MCP 服务器的回复不是 JSON"};
    match(std::move(*m));
  }
  if (found) return std::optional<rpcResponse>(std::move(*found));
  return TransportError{"MCP 服务器的回复里没有这个请求"};
}

}  // namespace

std::unique_ptr<mcpTransport> openHttpTransport(std::shared_ptr<HttpTransport> client,
                                                std::string url,
                                                std::map<std::string, std::string> headers,
                                                AnswerServer answer) {
  // Nothing is sent yet: a wrong URL or header shows only at the first call.
  return std::make_unique<HttpMcpTransport>(std::move(client), std::move(url), std::move(headers),
                                            std::move(answer));
}

}  // namespace lumivar

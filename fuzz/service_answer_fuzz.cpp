// Service answers come from the network. Whatever the bytes, a take,
// heartbeat, begin or result answer decodes without a crash, and what comes
// out keeps to the protocol: an accepted answer holds exactly the members
// the helper reads, as a full decoding of the same text has them, and a
// damaged take answer names its job only by a non-empty id.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "engine/service.h"

using namespace lumivar;

namespace {

class BodyTransport : public HttpTransport {
 public:
  HttpOutcome send(const ContextPtr&, const HttpRequest& request) override {
    HttpResponse r;
    r.status = 200;
    r.truncated = body.size() > request.maxBody;
    r.body = body.substr(0, request.maxBody);
    return {std::move(r), ""};
  }
  std::string body;
};

const std::set<std::string> kJobKeys = {"id",        "tool", "scope",       "thread",  "turn",
                                        "arguments", "mode", "preapproved", "approval"};

// The members of a full decoding that the helper reads at path.
json::Value wanted(const std::string& path, const json::Value& full) {
  json::Value out = json::Value::object();
  auto copy = [&](const std::string& key, const json::Value& from, json::Value& to) {
    if (const json::Value* v = from.find(key)) to.set(key, *v);
  };
  if (path == "device/take") {
    if (const json::Value* job = full.find("job")) {
      if (job->isObject()) {
        json::Value picked = json::Value::object();
        for (const std::string& key : kJobKeys) copy(key, *job, picked);
        out.set("job", picked);
      } else if (job->isArray()) {
        out.set("job", json::Value::array());
      } else {
        out.set("job", *job);
      }
    }
  } else if (path == "device/heartbeat") {
    copy("jobs", full, out);
    copy("job", full, out);
  } else if (path == "device/begin") {
    copy("approval", full, out);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kPaths[] = {"device/take", "device/heartbeat", "device/begin",
                                       "device/result"};
  const std::string path = kPaths[data[0] % 4];
  auto transport = std::make_shared<BodyTransport>();
  transport->body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  Service service("http://127.0.0.1:1/", std::string(24, 'a'), transport);
  const PostResult r = service.post(background(), path, json::Value::object());

  std::string_view text = transport->body;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const bool blank = text.find_first_not_of(" \t\r\n") == std::string_view::npos;
  const std::optional<json::Value> full =
      blank ? std::optional<json::Value>(json::Value::object()) : json::tryParse(text);
  const bool fits =
      transport->body.size() <= (path == "device/take" ? kMaxAnswerBytes : kMaxSmallAnswerBytes);
  if (r.ok()) {
    if (!fits || !full || !full->isObject()) std::abort();
    if (!(r.answer == wanted(path, *full))) std::abort();
  } else {
    // Only the value cap may refuse what decodes whole within the size cap.
    if (fits && full && full->isObject() && !r.text.starts_with("json: more than ")) std::abort();
  }
  if (r.damagedJob) {
    if (r.ok() || path != "device/take") std::abort();
    const json::Value* id = r.damagedJob->find("id");
    if (!id || !id->asString() || id->asString()->empty()) std::abort();
    if (const json::Object* o = r.damagedJob->asObject()) {
      for (const auto& [key, value] : *o) {
        if (key != "id" && key != "tool") std::abort();
      }
    }
  }
  return 0;
}

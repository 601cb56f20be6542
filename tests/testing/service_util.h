#pragma once
// Test helpers: an HTTP client for the local service.

#include <httplib.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/json.h"

namespace lumivar::testing {

struct Answer {
  int status = 0;  // 0: no answer (connection failed or dropped)
  std::string body;
  httplib::Headers headers;
  std::optional<json::Value> json() const { return json::tryParse(body); }
};

// POSTs body to path on 127.0.0.1:port; token "" sends no Authorization.
inline Answer post(int port, const std::string& path, const std::string& body,
                   const std::string& token = "",
                   std::chrono::milliseconds readTimeout = std::chrono::seconds(30)) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(readTimeout);
  client.set_tcp_nodelay(true);
  httplib::Headers headers;
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  httplib::Result r = client.Post(path.c_str(), headers, body, "application/json");
  if (!r) return {};
  return {r->status, r->body, r->headers};
}

inline Answer get(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  httplib::Result r = client.Get(path.c_str());
  if (!r) return {};
  return {r->status, r->body, r->headers};
}

// The answer's "key" member as JSON text, "" when absent.
inline std::string member(const Answer& a, const std::string& key) {
  std::optional<json::Value> v = a.json();
  const json::Value* m = v ? v->find(key) : nullptr;
  return m != nullptr ? json::marshal(*m) : "";
}

}  // namespace lumivar::testing

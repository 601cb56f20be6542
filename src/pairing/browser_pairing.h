#pragma once
// The browser's half of pairing: the helper opens the service's page with a
// loopback port and a random state in the URL's fragment, and the page sends
// the browser back to 127.0.0.1 with a one-time code.
//
// Thread safety: no shared state; receivePairing runs on the caller's thread
// and handles one connection at a time. Every wait ends when ctx ends.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/expected.h"

namespace lumivar {

inline constexpr Duration kPairingWait = std::chrono::seconds(300);
// What one browser connection may take, request and answer together.
inline constexpr Duration kPairingConnectionLimit = std::chrono::milliseconds(1500);
// A request is read until its headers end or this many bytes are in.
inline constexpr size_t kPairingRequestLimit = 4096;

// Opens a URL in the user's browser; the error is the text to show.
using URLOpener = std::function<Expected<void, std::string>(const std::string& url)>;

// The request that carries the code: "GET /link?state=<state>&code=<24 token
// characters> HTTP/1.0" or "HTTP/1.1", ending its line, at the very start.
class PairingRequest {
 public:
  explicit PairingRequest(std::string state) : state_(std::move(state)) {}
  // The code, when request starts with the expected line.
  std::optional<std::string> match(std::string_view request) const;

 private:
  std::string state_;
};

// The whole loopback answer: 303 to origin on a match, else 404; no body.
std::string pairingAnswer(bool matched, const std::string& origin);

// The page to open: origin + "#assistant=<port>.<state>".
std::string pairingPageURL(const std::string& origin, int port, const std::string& state);

// Reads one request from the connection (a connected stream socket, which it
// closes) within kPairingConnectionLimit, answers it and returns the code, or
// "" when the request did not match.
std::string answerPairing(const ContextPtr& ctx, int connection, const PairingRequest& expected,
                          const std::string& origin);

// Why the pairing page could not be offered: the text to show.
struct PairingFailure {
  std::string text;
};

// Listens on 127.0.0.1 (a port the system chooses), opens the pairing page
// with opener and answers browser connections until one carries the code or
// wait passes. The value is the code, "" when none came in time (or ctx
// ended); the error is that of listening or of opening the page.
Expected<std::string, PairingFailure> receivePairing(const ContextPtr& ctx,
                                                     const std::string& origin,
                                                     const URLOpener& opener,
                                                     Duration wait = kPairingWait);

}  // namespace lumivar

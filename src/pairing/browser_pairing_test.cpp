#include "pairing/browser_pairing.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/joining_thread.h"
#include "testing/scripted_peer.h"

namespace lumivar {
namespace {

using namespace std::chrono_literals;

const std::string kOrigin = "https://lumivar.example/";
const std::string kCode = "abcdefghijklmnopqrstuv_-";  // 24 characters

const std::string k404 =
    "HTTP/1.1 404 Not Found\r\nCache-Control: no-store\r\nReferrer-Policy: "
    "no-referrer\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string k303 =
    "HTTP/1.1 303 See Other\r\nLocation: https://lumivar.example/\r\nCache-Control: "
    "no-store\r\nReferrer-Policy: no-referrer\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// A browser connection: sends the pieces (waiting gap between them), then
// reads the answer until the helper closes.
std::string exchange(int port, const std::vector<std::string>& pieces, Duration gap = {}) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return "connect failed";
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(gap);
    (void)!::send(fd.get(), pieces[i].data(), pieces[i].size(), testutil::kNoSigPipe);
  }
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return got + "<no end>";
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// receivePairing on a thread of its own; the opener hands the page's URL over.
class Session {
 public:
  explicit Session(Duration wait = 60s) {
    thread_ = JoiningThread([this, wait] {
      result_.set_value(receivePairing(
          ctx_, kOrigin,
          [this](const std::string& url) {
            url_.set_value(url);
            return Expected<void, std::string>();
          },
          wait));
    });
    url = url_.get_future().get();
    const std::string prefix = kOrigin + "#assistant=";
    EXPECT_THAT(url, ::testing::StartsWith(prefix));
    const std::string fragment = url.substr(prefix.size());
    port = std::stoi(fragment.substr(0, fragment.find('.')));
    state = fragment.substr(fragment.find('.') + 1);
  }
  ~Session() { ctx_->cancel(); }

  std::string request(const std::string& state, const std::string& code,
                      const std::string& protocol = "HTTP/1.1") const {
    return "GET /link?state=" + state + "&code=" + code + " " + protocol + "\r\n";
  }
  Expected<std::string, PairingFailure> result() { return future_.get(); }
  bool finished() { return future_.wait_for(0s) == std::future_status::ready; }

  std::string url;
  int port = 0;
  std::string state;

 private:
  ContextPtr ctx_ = withCancel(background());
  std::promise<std::string> url_;
  std::promise<Expected<std::string, PairingFailure>> result_;
  std::future<Expected<std::string, PairingFailure>> future_ = result_.get_future();
  JoiningThread thread_;
};

TEST(ReceivePairing, TheFragmentNamesTheListeningPortAndAFreshState) {
  Session a, b;
  EXPECT_GT(a.port, 0);
  EXPECT_THAT(a.state, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(a.state, b.state);
  EXPECT_NE(a.port, b.port);
}

TEST(ReceivePairing, OnlyTheExactRequestLineAnswers303) {
  Session s;
  const std::string other(32, 'a');
  const std::string headers = "Host: 127.0.0.1\r\n\r\n";
  const struct {
    const char* what;
    std::string text;
  } refused[] = {
      {"wrong state", s.request(other, kCode) + headers},
      {"23-character code", s.request(s.state, kCode.substr(1)) + headers},
      {"25-character code", s.request(s.state, kCode + "x") + headers},
      {"code with a dot", s.request(s.state, kCode.substr(1) + ".") + headers},
      {"favicon", "GET /favicon.ico HTTP/1.1\r\n" + headers},
      {"HTTP/2.0", s.request(s.state, kCode, "HTTP/2.0") + headers},
      {"extra parameter", s.request(s.state, kCode + "&x=1") + headers},
      {"parameters swapped",
       "GET /link?code=" + kCode + "&state=" + s.state + " HTTP/1.1\r\n" + headers},
      {"POST", "POST" + s.request(s.state, kCode).substr(3) + headers},
      {"line not first", "\r\n" + s.request(s.state, kCode) + headers},
      {"bare line feed", "GET /link?state=" + s.state + "&code=" + kCode + " HTTP/1.1\n" + headers},
      {"5 KB of headers, another path",
       "GET /other HTTP/1.1\r\nX-Big: " + std::string(5000, 'x') + "\r\n\r\n"},
      {"nothing sent", ""},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(exchange(s.port, {c.text}), k404) << c.what;
    EXPECT_FALSE(s.finished()) << c.what;
  }
  EXPECT_EQ(exchange(s.port, {s.request(s.state, kCode) + headers}), k303);
  auto got = s.result();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, kCode);
}

TEST(ReceivePairing, AnHttp10RequestPairs) {
  Session s;
  EXPECT_EQ(exchange(s.port, {s.request(s.state, kCode, "HTTP/1.0") + "\r\n"}), k303);
  auto got = s.result();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, kCode);
}

// A connection has 1.5 s, and 4096 bytes settle it as well: what matters is
// whether the request line had already come.
TEST(ReceivePairing, ARequestCutShortIsJudgedByWhatCame) {
  Session s;
  const std::string line = s.request(s.state, kCode);
  EXPECT_EQ(exchange(s.port, {line.substr(0, 20), line.substr(20) + "\r\n"}, 2s), k404);
  EXPECT_FALSE(s.finished());
  // 5 KB of headers that never end: answered once 4096 bytes are in.
  EXPECT_EQ(exchange(s.port, {line + "X-Big: " + std::string(5000, 'x')}), k303);
  auto got = s.result();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, kCode);
}

TEST(ReceivePairing, AMatchingLineWithoutTheHeadersEndPairsAfterTheConnectionsTime) {
  Session s;
  const auto start = Clock::now();
  EXPECT_EQ(exchange(s.port, {s.request(s.state, kCode) + "Host: x\r\n"}), k303);
  EXPECT_GE(Clock::now() - start, 1400ms);
  EXPECT_EQ(*s.result(), kCode);
}

TEST(ReceivePairing, NoBrowserBeforeTheDeadlineIsNoCodeAndNoFailure) {
  Session s(300ms);
  auto got = s.result();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "");
  EXPECT_EQ(exchange(s.port, {"GET / HTTP/1.1\r\n\r\n"}), "connect failed");
}

TEST(ReceivePairing, AnEndedContextStopsTheWait) {
  const ContextPtr ctx = withCancel(background());
  std::promise<void> opened;
  std::optional<Expected<std::string, PairingFailure>> got;
  JoiningThread t([&] {
    got.emplace(receivePairing(ctx, kOrigin, [&](const std::string&) {
      opened.set_value();
      return Expected<void, std::string>();
    }));
  });
  opened.get_future().wait();
  ctx->cancel();
  t.join();
  ASSERT_TRUE(got->ok());
  EXPECT_EQ(**got, "");
}

TEST(ReceivePairing, AnOpenerFailureIsReturnedAndNothingListens) {
  int port = 0;
  auto got = receivePairing(background(), kOrigin, [&](const std::string& url) {
    port = std::stoi(url.substr(url.find('=') + 1));
    return Expected<void, std::string>("exec: open: not found");
  });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text, "exec: open: not found");
  EXPECT_EQ(exchange(port, {"GET / HTTP/1.1\r\n\r\n"}), "connect failed");
}

}  // namespace
}  // namespace lumivar

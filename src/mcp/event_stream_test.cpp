/*
 * Drives the event reader with bodies cut into pieces of a chosen size, then checks the events
 * delivered and the final state. Pieces of one and three bytes split the "data:" prefix and the
 * line ends, which exercises the state kept between calls of feed. A cap of 1024 bytes brings the
 * size limit within reach of short inputs.
 */
#include "mcp/event_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumivar {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

struct Read {
  std::vector<std::string> events;
  EventStream::State state;
};

// Feeds the stream in pieces of `step` bytes (0: whole), then ends it.
Read readAll(std::string_view body, size_t step, size_t cap = kMaxEventBytes) {
  Read r;
  EventStream s(
      [&r](std::string_view data) {
        r.events.emplace_back(data);
        // The event "stop" is recorded before it ends the reading, so it appears in the list.
        return data != "stop";
      },
      cap);
  // A step longer than the body gives one piece; a step of 0 would never advance the loop.
  if (step == 0) step = body.size() + 1;
  for (size_t at = 0; at < body.size() && s.state() == EventStream::State::reading; at += step) {
    s.feed(body.substr(at, step));
  }
  // finish() leaves stopped and tooLarge as they are, so the state reported is the one feed
  // reached.
  r.state = s.finish();
  return r;
}

TEST(EventStream, SplitsEventsWhateverThePieces) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"one event", "data: {\"id\":1}\n\n", {"{\"id\":1}"}},
      {"data over two lines", "data: a\ndata: b\n\n", {"a\nb"}},
      {"no blank line at the end", "data: a\n\ndata: last", {"a", "last"}},
      {"CRLF", "data: a\r\n\r\ndata: b\r\n\r\n", {"a", "b"}},
      {"only one space removed", "data:x\n\ndata:  y\n\n", {"x", " y"}},
      {"other lines ignored",
       ": comment\nevent: message\nid: 4\nretry: 10\ndata: a\ndatum: no\ndata\n\n",
       {"a"}},
      {"empty events dispatch nothing", "\n\ndata:\n\n: keep-alive\n\ndata: a\n\n", {"a"}},
      {"empty data line then text", "data:\ndata: a\n\n", {"a"}},
      {"line of carriage returns is blank", "data: a\n\r\r\ndata: b\n\n", {"a", "b"}},
      {"a carriage return first is not data", "\rdata: a\n\ndata: b\n\n", {"b"}},
      {"carriage return inside data kept", "data: a\rb\n\n", {"a\rb"}},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t{0}, size_t{1}, size_t{3}}) {
      const Read r = readAll(c.body, step);
      EXPECT_THAT(r.events, ElementsAreArray(c.events)) << c.name << ", pieces of " << step;
      EXPECT_EQ(r.state, EventStream::State::reading) << c.name;
    }
  }
}

TEST(EventStream, StopsWhenTheCallbackSaysSo) {
  const Read r = readAll("data: a\n\ndata: stop\n\ndata: c\n\n", 2);
  EXPECT_THAT(r.events, ElementsAre("a", "stop"));
  EXPECT_EQ(r.state, EventStream::State::stopped);
}

TEST(EventStream, OneEventIsBoundedButOtherLinesStreamBy) {
  const std::string big(4096, 'x');
  // A long comment costs nothing and the next event still arrives.
  Read r = readAll(": " + big + "\ndata: after\n\n", 7, 1024);
  // The comment is dropped from its first piece on, as ":" cannot begin "data:", so its 4098 bytes
  // never count towards the cap.
  EXPECT_THAT(r.events, ElementsAre("after"));
  EXPECT_EQ(r.state, EventStream::State::reading);
  // One data line or many short ones over the cap end the reading.
  r = readAll("data: " + big + "\n\ndata: never\n\n", 7, 1024);
  // After 146 pieces the line holds 1022 bytes, and 7 more would pass 1024. The unfinished event
  // is not delivered.
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(r.state, EventStream::State::tooLarge);
  std::string many;
  for (int i = 0; i < 200; ++i) many += "data: 0123456789\n";
  r = readAll(many + "\n", 0, 1024);
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(r.state, EventStream::State::tooLarge);
  // Right at the cap is still fine.
  r = readAll("data:" + std::string(1019, 'y') + "\n\n", 5, 1024);
  // The prefix counts too: 5 + 1019 is exactly 1024, and only more than the cap is refused.
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].size(), 1019u);
}

}  // namespace
}  // namespace lumivar

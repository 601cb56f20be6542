#pragma once
// Splits a text/event-stream body into events as its bytes arrive, in pieces
// of any size: lines end at "\n" (trailing "\r" and "\n" removed), "data:"
// lines join with "\n", a blank line (or the end of the stream) ends an event,
// every other line is ignored.
//
// Memory stays bounded: the data of one event and the line being read may
// hold at most maxEvent bytes together; past that the reader stops with
// tooLarge. Lines that are not data are skipped as they stream by.
//
// Plain data, not synchronized; the event callback runs on the feeding thread.
// It never waits, so there is no time-out of its own: the caller's transfer
// bounds the time.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace lumivar {

inline constexpr size_t kMaxEventBytes = size_t{64} << 20;

// Makes room in s for more bytes, growing geometrically but never beyond cap
// (or what is needed, when that is more).
void growWithin(std::string& s, size_t more, size_t cap);

class EventStream {
 public:
  // Called with the data of each event that has any; false stops reading.
  using OnEvent = std::function<bool(std::string_view data)>;
  enum class State { reading, stopped, tooLarge };

  explicit EventStream(OnEvent onEvent, size_t maxEvent = kMaxEventBytes);

  State feed(std::string_view bytes);
  // The stream ended: a last line without "\n" and the pending event are
  // dispatched once more.
  State finish();
  State state() const { return state_; }

 private:
  void endLine();
  void dispatch();

  OnEvent onEvent_;
  size_t maxEvent_;
  State state_ = State::reading;
  std::string line_;        // the line read so far, while it may still be data
  bool skipping_ = false;   // the current line is not data: its bytes are dropped
  bool blankSoFar_ = true;  // nothing but "\r" on the current line so far
  bool sawCR_ = false;      // ... and at least one of them
  std::string data_;        // the pending event's data
};

}  // namespace lumivar

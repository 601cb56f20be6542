/*
 * Stands in for the system's event functions with captureless lambdas that build, change, post and
 * free small heap records. A test hands functions() to the code under test, which creates an
 * event, sets its fields, posts it and releases it. Posting turns the record's state at that
 * moment into a line, and the test reads the lines back with events(). Creation and release move a
 * separate counter, so a posted event still counts as unreleased until it is released. One mutex
 * guards the lines and the counter, but not the fields of an event still being built.
 */
#pragma once
// Test fixture: a table of CoreGraphics event functions that records every
// posted event as one line of text ("key 59 down flags=0x40000", "ldown
// 10,20 click=1 flags=0x0", "text é units=1 down", "scroll v=3 h=0
// flags=0x0", "move 5,5", "drag 5,5") and counts events never released.
//
// One RecordingGraphics at a time per process (the functions are plain C
// pointers and reach it through a global); events may be posted from any
// thread while it lives.

#include <fmt/format.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "computer/graphics.h"

namespace lumivar::testutil {

class RecordingGraphics {
 public:
  RecordingGraphics() { current() = this; }
  ~RecordingGraphics() { current() = nullptr; }
  RecordingGraphics(const RecordingGraphics&) = delete;
  RecordingGraphics& operator=(const RecordingGraphics&) = delete;

  // The table is a member, so the pointer is valid only while this object lives; its create, post
  // and release entries also dereference current(), which is null after destruction.
  const GraphicsFunctions* functions() const { return &table_; }

  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }
  // Leaves live_ alone, so events created before a clear still show up in unreleased().
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    events_.clear();
  }
  // Created and never released.
  int unreleased() const {
    std::lock_guard<std::mutex> g(mu_);
    return live_;
  }

 private:
  struct Event {
    uint32_t type = 0;  // CGEventType: 10/11 keys, 22 scroll, mouse types as given
    uint16_t key = 0;
    uint64_t flags = 0;
    double x = 0, y = 0;
    int64_t clickState = 0;
    std::u16string text{};
    int32_t wheel1 = 0, wheel2 = 0;
  };

  static RecordingGraphics*& current() {
    static RecordingGraphics* r = nullptr;
    return r;
  }
  // Returns an owning pointer as an opaque handle; the release entry of the table is what deletes
  // it.
  static void* make(Event e) {
    std::lock_guard<std::mutex> g(current()->mu_);
    ++current()->live_;
    return new Event(e);
  }
  static std::string utf8(const std::u16string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      char32_t c = s[i];
      // Joins a surrogate pair and skips its second half: D83D DE00 gives 0x10000 + 0xF400 + 0x200
      // = 0x1F600, written as the bytes F0 9F 98 80. A high surrogate in last place has no partner
      // and takes the three-byte branch.
      if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size())
        c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }
  static std::string describe(const Event& e) {
    const char* mouse[] = {"", "ldown", "lup", "rdown", "rup"};
    switch (e.type) {
      case 10:
      case 11:
        // Text wins over the key code, so such a line shows neither key nor flags. The count is in
        // UTF-16 units, so one character outside the BMP reads units=2.
        if (!e.text.empty()) {
          return fmt::format("text {} units={} {}", utf8(e.text), e.text.size(),
                             e.type == 10 ? "down" : "up");
        }
        return fmt::format("key {} {} flags={:#x}", e.key, e.type == 10 ? "down" : "up", e.flags);
      case 5:
        return fmt::format("move {},{}", e.x, e.y);
      case 6:
        return fmt::format("drag {},{}", e.x, e.y);
      case 22:
        return fmt::format("scroll v={} h={} flags={:#x}", e.wheel1, e.wheel2, e.flags);
      case 25:
      case 26:
        return fmt::format("{} {},{} click={} flags={:#x}", e.type == 25 ? "mdown" : "mup", e.x,
                           e.y, e.clickState, e.flags);
      default:
        // The bound check keeps the index inside the five names: type 4 gives "rup", while type 7
        // gives "?".
        return fmt::format("{} {},{} click={} flags={:#x}", e.type <= 4 ? mouse[e.type] : "?", e.x,
                           e.y, e.clickState, e.flags);
    }
  }

  GraphicsFunctions table_ = [] {
    GraphicsFunctions f;
    f.CGEventCreateKeyboardEvent = [](void*, uint16_t key, bool down) -> void* {
      return make(Event{.type = down ? 10u : 11u, .key = key});
    };
    f.CGEventCreateMouseEvent = [](void*, uint32_t type, cgPoint at, uint32_t) -> void* {
      return make(Event{.type = type, .x = at.x, .y = at.y});
    };
    f.CGEventCreateScrollWheelEvent2 = [](void*, uint32_t, uint32_t, int32_t w1, int32_t w2,
                                          int32_t) -> void* {
      return make(Event{.type = 22, .wheel1 = w1, .wheel2 = w2});
    };
    f.CGEventSetFlags = [](void* e, uint64_t flags) { static_cast<Event*>(e)->flags = flags; };
    f.CGEventSetIntegerValueField = [](void* e, uint32_t field, int64_t v) {
      // Other fields are dropped without a trace in the recorded line.
      if (field == 1) static_cast<Event*>(e)->clickState = v;
    };
    f.CGEventKeyboardSetUnicodeString = [](void* e, uint64_t n, const uint16_t* text) {
      // Copies n UTF-16 units, so the caller's buffer may go afterwards; with n = 0 the event is
      // still described as a key.
      static_cast<Event*>(e)->text.assign(reinterpret_cast<const char16_t*>(text), n);
    };
    f.CGEventPost = [](uint32_t, void* e) {
      std::lock_guard<std::mutex> g(current()->mu_);
      // The line is a snapshot: changing the event after posting does not alter it, and posting it
      // twice records two lines.
      current()->events_.push_back(describe(*static_cast<Event*>(e)));
    };
    f.CFRelease = [](const void* e) {
      {
        std::lock_guard<std::mutex> g(current()->mu_);
        --current()->live_;
      }
      // There is no reference count: the first release frees the event, so each created event
      // takes exactly one.
      delete static_cast<const Event*>(e);
    };
    return f;
  }();

  mutable std::mutex mu_;
  std::vector<std::string> events_;
  int live_ = 0;
};

}  // namespace lumivar::testutil

// The CoreGraphics fake: displays and cursor from config.json, event objects
// that record themselves to events.jsonl when posted, and the screen-recording
// privacy answers. Geometry structs are passed by value with the platform's
// own layout, as the real functions take and return them.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim_core.h"

namespace {

// Answers display, cursor and permission queries from the configuration and turns synthetic input
// into records that a test can read. An event is created as a heap object, altered by the setters
// and written out when posted; posting does not free it. Event pointers are checked for liveness
// first, so setters ignore a null or released one and a post records an error. The only state kept
// between calls is the position of the last posted pointer event, which new null events then
// report as the cursor.
struct CGPoint {
  double x;
  double y;
};
struct CGSize {
  double width;
  double height;
};
struct CGRect {
  CGPoint origin;
  CGSize size;
};

// Chosen at creation; it decides which fields a post writes out.
enum class Shape { null, keyboard, mouse, scroll };

struct Event : simmac::Object {
  Shape shape = Shape::null;
  uint32_t type = 0;
  uint64_t flags = 0;
  uint16_t keycode = 0;
  CGPoint at{};
  uint32_t button = 0;
  uint32_t units = 0;
  int32_t wheel[3] = {0, 0, 0};
  std::map<uint32_t, int64_t> fields;
  // Unset means that no text was ever given, which differs from an empty text: only the latter is
  // recorded.
  std::optional<std::u16string> text;
};

// Where posted pointer events left the cursor; until one is posted the
// configured cursor is the answer.
std::mutex cursorMu;
// Guarded by cursorMu, since events may be created and posted on different threads.
std::optional<CGPoint> movedCursor;

Event* newEvent(Shape shape, uint32_t type) {
  auto* e = new Event;
  e->kind = simmac::Kind::event;
  // The deleter casts back to Event so that the map and the text are freed with it. It is set
  // before adopt hands the object over.
  e->destroy = [](simmac::Object* o) { delete static_cast<Event*>(o); };
  e->shape = shape;
  e->type = type;
  simmac::adopt(e);
  return e;
}

// Liveness is tested before the cast, so a released pointer is not read.
Event* liveEvent(void* p) { return p && simmac::isLive(p) ? static_cast<Event*>(p) : nullptr; }

std::string utf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written as F0
      // 9F 98 80. The extra increment then skips the second half.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // Half a pair has no UTF-8 form, so the replacement character keeps the output valid.
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// Both ranges include their ends. The keyboard types 10 and 11 and the scroll type 22 fall outside
// them.
bool movesPointer(uint32_t type) { return (type >= 1 && type <= 7) || (type >= 25 && type <= 27); }

struct Loaded {
  Loaded() { simmac::reportLeaksAtExit(); }
} loaded;

}  // namespace

extern "C" {

// With null ids the limit is ignored and all displays are counted, so a caller can ask for the
// size first. With three displays and a maxCount of 2, an array gets two ids and the count is 2.
// On a configured error neither output is written.
int32_t CGGetActiveDisplayList(uint32_t maxCount, uint32_t* ids, uint32_t* count) {
  const simmac::Config c = simmac::config();
  if (c.displayListError != 0) return c.displayListError;
  uint32_t n = 0;
  for (const auto& d : c.displays) {
    if (ids) {
      if (n >= maxCount) break;
      ids[n] = d.id;
    }
    ++n;
  }
  if (count) *count = n;
  return 0;
}

uint32_t CGMainDisplayID() { return simmac::mainDisplay(simmac::config()).id; }

CGRect CGDisplayBounds(uint32_t display) {
  for (const auto& d : simmac::config().displays) {
    if (d.id == display) return CGRect{{d.x, d.y}, {d.width, d.height}};
  }
  // An unknown display gets an empty rectangle, not an error.
  return CGRect{{0, 0}, {0, 0}};
}

void* CGEventCreate(void* /*source*/) {
  Event* e = newEvent(Shape::null, 0);
  // The position is read under the lock, so a post on another thread cannot change it halfway.
  std::lock_guard<std::mutex> g(cursorMu);
  if (movedCursor) {
    e->at = *movedCursor;
  } else {
    const simmac::Config c = simmac::config();
    e->at = CGPoint{c.cursorX, c.cursorY};
  }
  return e;
}

CGPoint CGEventGetLocation(void* event) {
  const Event* e = liveEvent(event);
  return e ? e->at : CGPoint{0, 0};
}

void* CGEventCreateMouseEvent(void* /*source*/, uint32_t type, CGPoint at, uint32_t button) {
  Event* e = newEvent(Shape::mouse, type);
  e->at = at;
  e->button = button;
  return e;
}

void* CGEventCreateKeyboardEvent(void* /*source*/, uint16_t key, bool down) {
  Event* e = newEvent(Shape::keyboard, down ? 10 : 11);
  e->keycode = key;
  return e;
}

void* CGEventCreateScrollWheelEvent2(void* /*source*/, uint32_t units, uint32_t /*wheelCount*/,
                                     int32_t wheel1, int32_t wheel2, int32_t wheel3) {
  Event* e = newEvent(Shape::scroll, 22);
  e->units = units;
  e->wheel[0] = wheel1;
  e->wheel[1] = wheel2;
  e->wheel[2] = wheel3;
  return e;
}

void CGEventSetFlags(void* event, uint64_t flags) {
  if (Event* e = liveEvent(event)) e->flags = flags;
}

void CGEventSetIntegerValueField(void* event, uint32_t field, int64_t value) {
  if (Event* e = liveEvent(event)) e->fields[field] = value;
}

void CGEventKeyboardSetUnicodeString(void* event, uint64_t length, const uint16_t* text) {
  Event* e = liveEvent(event);
  if (!e) return;
  // Replaces any earlier text. The length is in UTF-16 units, and a null pointer leaves an empty
  // text whatever the length.
  e->text = std::u16string();
  for (uint64_t i = 0; text && i < length; ++i) e->text->push_back(static_cast<char16_t>(text[i]));
}

void CGEventPost(uint32_t tap, void* event) {
  const Event* e = liveEvent(event);
  if (!e) {
    simmac::recordCall(simmac::Record("CGEventPost").add("error", "not a live event"));
    return;
  }
  simmac::Record r;
  r.add("tap", tap).add("type", e->type);
  switch (e->shape) {
    case Shape::keyboard:
      r.add("keycode", static_cast<int64_t>(e->keycode))
          .add("flags", static_cast<int64_t>(e->flags));
      // Both measures are kept because they differ: one emoji is a single character but two UTF-16
      // units.
      if (e->text)
        r.add("text", utf8(*e->text)).add("utf16_units", static_cast<int64_t>(e->text->size()));
      break;
    case Shape::mouse: {
      // A click state that was never set is recorded as 0, so the entry is present in every mouse
      // record.
      const auto cs = e->fields.find(1);
      r.add("x", e->at.x).add("y", e->at.y).add("button", e->button);
      r.add("click_state", cs == e->fields.end() ? int64_t{0} : cs->second);
      r.add("flags", static_cast<int64_t>(e->flags));
      break;
    }
    case Shape::scroll:
      r.add("wheel", {e->wheel[0], e->wheel[1], e->wheel[2]}).add("units", e->units);
      r.add("flags", static_cast<int64_t>(e->flags));
      break;
    case Shape::null:
      r.add("x", e->at.x).add("y", e->at.y);
      break;
  }
  simmac::recordEvent(r);
  // Scroll and key events leave the cursor where it was, and so does a mouse event that is created
  // but not posted.
  if (e->shape == Shape::mouse && movesPointer(e->type)) {
    std::lock_guard<std::mutex> g(cursorMu);
    movedCursor = e->at;
  }
}

bool CGPreflightScreenCaptureAccess() { return simmac::config().screenAccess; }

// Unlike the preflight query, a request leaves a record, so a test can tell whether the user would
// have been asked.
bool CGRequestScreenCaptureAccess() {
  simmac::recordCall(simmac::Record("CGRequestScreenCaptureAccess"));
  return simmac::config().screenAccess;
}

}  // extern "C"

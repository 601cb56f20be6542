// Event streams from a server, fed in pieces of every size: the reader never
// crashes, never holds more than its cap, and hands over the same events and
// ends in the same state whatever the pieces.
//
// Input: one byte choosing the piece size (1 to 64), then the stream.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/event_stream.h"

using namespace lumivar;

namespace {

constexpr size_t kCap = 512;

struct Read {
  std::vector<std::string> events;
  EventStream::State state;
};

Read readInPieces(std::string_view body, size_t step) {
  Read r;
  EventStream s(
      [&r](std::string_view data) {
        if (data.empty() || data.size() > kCap) std::abort();
        r.events.emplace_back(data);
        return true;
      },
      kCap);
  for (size_t at = 0; at < body.size() && s.state() == EventStream::State::reading; at += step) {
    s.feed(body.substr(at, step));
  }
  r.state = s.finish();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = data[0] % 64 + 1;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const Read whole = readInPieces(body, body.size() + 1);
  const Read pieces = readInPieces(body, step);
  if (whole.events != pieces.events || whole.state != pieces.state) std::abort();
  return 0;
}

#include "mcp/event_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace lumivar {
namespace {

constexpr std::string_view kData = "data:";

}  // namespace

void growWithin(std::string& s, size_t more, size_t cap) {
  const size_t need = s.size() + more;
  if (need <= s.capacity()) return;
  // Doubling as append would, but never past the cap, so that a string that
  // reaches the cap holds at most the cap. reserve() may double on its own,
  // a fresh string takes the size asked for.
  std::string grown;
  grown.reserve(std::min(std::max(need, 2 * s.capacity()), std::max(need, cap)));
  grown.append(s);
  s.swap(grown);
}

EventStream::EventStream(OnEvent onEvent, size_t maxEvent)
    : onEvent_(std::move(onEvent)), maxEvent_(maxEvent) {}

EventStream::State EventStream::feed(std::string_view bytes) {
  while (state_ == State::reading && !bytes.empty()) {
    const char* nl = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
    const size_t segmentEnd = nl ? static_cast<size_t>(nl - bytes.data()) : bytes.size();
    std::string_view segment = bytes.substr(0, segmentEnd);
    bytes.remove_prefix(nl ? segmentEnd + 1 : segmentEnd);

    if (!skipping_ && blankSoFar_) {
      // A line of nothing but "\r" is blank once they are removed; one that
      // starts with "\r" and goes on is not data.
      size_t crs = 0;
      while (crs < segment.size() && segment[crs] == '\r') ++crs;
      if (crs < segment.size()) {
        blankSoFar_ = false;
        if (crs > 0 || sawCR_) skipping_ = true;
      } else if (crs > 0) {
        sawCR_ = true;
      }
    }
    if (!skipping_ && !blankSoFar_ && line_.size() < kData.size()) {
      // The first bytes tell whether the line may be data.
      const std::string head = line_ + std::string(segment.substr(0, kData.size() - line_.size()));
      const bool mayBeData =
          head.size() < kData.size() ? kData.starts_with(head) : head.starts_with(kData);
      if (!mayBeData) {
        skipping_ = true;
        line_.clear();
      }
    }
    if (!skipping_ && !blankSoFar_) {
      if (line_.size() + segment.size() + data_.size() > maxEvent_) {
        state_ = State::tooLarge;
        break;
      }
      growWithin(line_, segment.size(), maxEvent_);
      line_.append(segment);
    }
    if (nl) endLine();
  }
  return state_;
}

void EventStream::endLine() {
  const bool blank = blankSoFar_ && !skipping_;
  std::string line = std::move(line_);
  line_.clear();
  skipping_ = false;
  blankSoFar_ = true;
  sawCR_ = false;
  if (blank) {
    dispatch();
    return;
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (!line.starts_with(kData)) return;
  std::string_view value = std::string_view(line).substr(kData.size());
  if (value.starts_with(' ')) value.remove_prefix(1);
  if (!data_.empty()) data_ += '\n';
  data_.append(value);
}

void EventStream::dispatch() {
  std::string data = std::move(data_);
  data_.clear();
  if (data.empty()) return;
  if (!onEvent_(data)) state_ = State::stopped;
}

EventStream::State EventStream::finish() {
  if (state_ != State::reading) return state_;
  if (!blankSoFar_ || skipping_) endLine();
  if (state_ == State::reading) dispatch();
  return state_;
}

}  // namespace lumivar

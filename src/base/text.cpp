#include "base/text.h"

#include <utf8proc.h>

#include <array>
#include <bitset>
#include <cstring>

#include "base/utf8.h"

namespace lumivar {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kEllipsis = "…";

// ASCII bytes by class: 0 ordinary, 1 white space.
constexpr std::array<uint8_t, 128> kAsciiClass = [] {
  std::array<uint8_t, 128> t{};
  for (int c : {'\t', '\n', '\v', '\f', '\r', ' '}) t[c] = 1;
  return t;
}();

// Unicode White_Space outside ASCII. utf8proc has no such property, so the
// list (it has been stable since Unicode 6.3) is written out here.
bool isWideWhiteSpace(int32_t cp) {
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Category Cf. The Basic Multilingual Plane is looked up once from utf8proc
// into a bit table, since OneLine asks for every character of large inputs.
bool isFormat(int32_t cp) {
  static const std::bitset<0x10000> kBmp = [] {
    std::bitset<0x10000> t;
    for (int32_t c = 0; c < 0x10000; ++c) t[c] = utf8proc_category(c) == UTF8PROC_CATEGORY_CF;
    return t;
  }();
  if (cp < 0x10000) return kBmp[cp];
  return utf8proc_category(cp) == UTF8PROC_CATEGORY_CF;
}

// Length of the valid UTF-8 sequence at s[i] (not ASCII), 0 when invalid.
size_t validLength(std::string_view s, size_t i, int32_t* cp) {
  const CodePoint point = codePointAt(s, i);
  *cp = static_cast<int32_t>(point.cp);
  return point.invalid() ? 0 : point.length;
}

// Every 8 bytes at p are ASCII.
bool ascii8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return (w & 0x8080808080808080ull) == 0;
}

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Characters in valid UTF-8.
size_t countChars(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += !isContinuation(c);
  return n;
}

// Byte offset of character k of valid UTF-8 (s.size() when there are fewer).
size_t offsetOfChar(std::string_view s, size_t k) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (!isContinuation(s[i]) && k-- == 0) return i;
  }
  return s.size();
}

// Where a UTF-8 sequence that s leaves unfinished begins, or s.size().
size_t unfinishedTail(std::string_view s) {
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    unsigned char c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    if (c < 0xC2 || c > 0xF4) return s.size();  // not the start of a longer sequence
    size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    return need > back ? s.size() - back : s.size();
  }
  return s.size();
}

}  // namespace

bool isUnicodeWhiteSpace(int32_t cp) {
  return cp == ' ' || (cp >= '\t' && cp <= '\r') || isWideWhiteSpace(cp);
}

std::string_view trimUnicodeWhiteSpace(std::string_view s) {
  auto charAt = [&](size_t i, size_t* len) {
    const CodePoint point = codePointAt(s, i);
    *len = point.length;
    return point.invalid() ? -1 : static_cast<int32_t>(point.cp);
  };
  auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  while (!s.empty()) {
    size_t len;
    if (!isUnicodeWhiteSpace(charAt(0, &len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && continuation(s[start])) --start;
    size_t len;
    const int32_t cp = charAt(start, &len);
    if (start + len != s.size() || !isUnicodeWhiteSpace(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string_view trimAsciiSpace(std::string_view s) {
  while (!s.empty() && isAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trimFront(std::string_view s, std::string_view chars) {
  const size_t first = s.find_first_not_of(chars);
  return first == std::string_view::npos ? std::string_view() : s.substr(first);
}

std::string_view trimBack(std::string_view s, std::string_view chars) {
  const size_t last = s.find_last_not_of(chars);
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

std::string_view trim(std::string_view s, std::string_view chars) {
  return trimBack(trimFront(s, chars), chars);
}

bool isToken(std::string_view text, size_t min, size_t max, std::string_view punctuation) {
  if (text.size() < min || text.size() > max) return false;
  for (const char c : text) {
    if (!isAsciiAlnum(c) && punctuation.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    if (i + 8 <= n && ascii8(s.data() + i)) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    int32_t cp;
    if (size_t len = validLength(s, i, &cp)) {
      i += len;
      continue;
    }
    out.append(s.substr(start, i - start));
    out.append(kReplacement);
    ++i;
    while (i < n && static_cast<unsigned char>(s[i]) >= 0x80 && !validLength(s, i, &cp)) ++i;
    start = i;
  }
  out.append(s.substr(start));
  return out;
}

namespace {

// Collects output in a block and appends it to the string a block at a time,
// which is much cheaper than growing the string byte by byte.
class Sink {
 public:
  static constexpr size_t kBlock = 16384;
  explicit Sink(std::string& out) : out_(out) {}
  // Room for k <= kBlock bytes; commit what was written.
  char* reserve(size_t k) {
    if (n_ + k > kBlock) flush();
    return buf_ + n_;
  }
  void commit(size_t k) { n_ += k; }
  void put(std::string_view s) {
    std::memcpy(reserve(s.size()), s.data(), s.size());
    commit(s.size());
  }
  void flush() {
    out_.append(buf_, n_);
    n_ = 0;
  }

 private:
  std::string& out_;
  char buf_[kBlock];
  size_t n_ = 0;
};

}  // namespace

std::string OneLine(std::string_view text, size_t max) {
  if (max < 1) max = 1;
  std::string out;
  out.reserve(std::min(text.size(), max) + kEllipsis.size());
  Sink sink(out);
  size_t c = 0;            // characters written
  bool written = false;    // anything written yet
  bool prevWhite = false;  // the last input character that was not a format character was white
  const char* p = text.data();
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    if (static_cast<unsigned char>(p[i]) < 0x80) {
      // A stretch of ASCII of at most max - c bytes: each byte gives at most
      // one character, so max can only be reached by its last byte.
      const size_t room = std::min(max - c, Sink::kBlock);
      const size_t limit = std::min(n, i + std::max<size_t>(room, 1));
      size_t end = i;
      while (end + 8 <= limit && ascii8(p + end)) end += 8;
      while (end < limit && static_cast<unsigned char>(p[end]) < 0x80) ++end;
      char* const o0 = sink.reserve(end - i);
      char* o = o0;
      for (; i < end; ++i) {
        const unsigned char b = static_cast<unsigned char>(p[i]);
        if (kAsciiClass[b]) {
          if (!prevWhite && written) *o++ = ' ';
          prevWhite = true;
        } else {
          *o++ = static_cast<char>(b);
          prevWhite = false;
          written = true;
        }
      }
      sink.commit(o - o0);
      c += o - o0;
      if (c >= max && !prevWhite) break;
      continue;
    }
    int32_t cp;
    size_t len = validLength(text, i, &cp);
    std::string_view bytes = text.substr(i, len);
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
      bytes = kReplacement;
    }
    i += len;
    if (isWideWhiteSpace(cp)) {
      if (!prevWhite && written) {
        sink.put(" ");
        ++c;
      }
      prevWhite = true;
    } else if (!isFormat(cp)) {
      sink.put(bytes);
      prevWhite = false;
      written = true;
      if (++c >= max) break;
    }
  }
  sink.flush();
  if (!out.empty() && out.back() == ' ') {
    out.pop_back();
    --c;
  }
  if (c >= max) {
    out.resize(offsetOfChar(out, max - 1));
    out.append(kEllipsis);
  }
  if (out.empty()) return "（空）";
  return out;
}

HeadTailBuffer::HeadTailBuffer(size_t headLimit, size_t tailLimit)
    : headLimit_(headLimit), tailLimit_(tailLimit) {}

size_t HeadTailBuffer::Write(std::string_view bytes) {
  const size_t total = bytes.size();
  MutexLock lk(mu_);
  if (head_.size() < headLimit_) {
    size_t take = std::min(headLimit_ - head_.size(), bytes.size());
    head_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
  if (bytes.empty()) return total;
  if (bytes.size() >= tailLimit_) {
    // Only the last tailLimit_ bytes can survive; skip copying the rest.
    dropped_ += static_cast<int64_t>(tail_.size() - tailStart_ + bytes.size() - tailLimit_);
    tail_.assign(bytes.substr(bytes.size() - tailLimit_));
    tailStart_ = 0;
    return total;
  }
  tail_.append(bytes);
  size_t size = tail_.size() - tailStart_;
  if (size > tailLimit_) {
    dropped_ += static_cast<int64_t>(size - tailLimit_);
    tailStart_ += size - tailLimit_;
  }
  // Dropped bytes are erased in batches so that small writes stay cheap.
  if (tailStart_ >= tailLimit_ && tailStart_ > 0) {
    tail_.erase(0, tailStart_);
    tailStart_ = 0;
  }
  return total;
}

HeadTailBuffer::Kept HeadTailBuffer::Result() const {
  MutexLock lk(mu_);
  std::string_view headBytes = head_;
  std::string tailBytes(std::string_view(tail_).substr(tailStart_));
  if (dropped_ == 0 && !tailBytes.empty()) {
    // Head and tail are contiguous: a character split between them belongs
    // to the tail rather than becoming two replacement characters.
    size_t cut = unfinishedTail(headBytes);
    tailBytes.insert(0, headBytes.substr(cut));
    headBytes = headBytes.substr(0, cut);
  }
  return {toValidUtf8(headBytes), toValidUtf8(tailBytes), dropped_};
}

std::string HeadTailBuffer::Text() const {
  Kept kept = Result();
  return kept.head + kept.tail;
}

BoundedText::BoundedText(size_t half) : half_(half), buffer_(4 * half, 8 * half) {}

BoundedText::Text BoundedText::Result() const {
  HeadTailBuffer::Kept kept = buffer_.Result();
  std::string& head = kept.head;
  std::string& tail = kept.tail;
  const int64_t dropped = kept.dropped;
  if (countChars(head) > half_) {
    size_t off = offsetOfChar(head, half_);
    tail.insert(0, head, off);
    head.resize(off);
  }
  size_t tailChars = countChars(tail);
  size_t c = 0;
  bool truncated = dropped > 0;
  if (tailChars > half_) {
    c = tailChars - half_;
    tail.erase(0, offsetOfChar(tail, c));
    truncated = true;
  }
  if (!truncated) return {head + tail, false};
  std::string count = dropped == 0 ? std::to_string(c) : "约 " + std::to_string(c + dropped / 2);
  return {head + "\n…[中间省略 " + count + " 个字符]…\n" + tail, true};
}

}  // namespace lumivar

/*
 * Recognises the encoding of a text, converts it to UTF-8 and back, and walks or counts its lines.
 * sniffCodec goes by the byte order mark and NUL bytes, detectCodec adds a check of the whole
 * text, and DecodeText converts by the codec found. TextCodec::Encode later uses that codec to
 * write text in the same encoding with the same mark. Utf8Validator checks text that arrives in
 * pieces, which must be fed in order. The line functions split at line feeds and hand out views,
 * so the text must outlive them.
 */
#include "search/text_codec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/text.h"
#include "base/utf8.h"

namespace lumivar {

namespace {

constexpr std::string_view kBomUtf8 = "\xEF\xBB\xBF";
constexpr std::string_view kBomLE = "\xFF\xFE";
constexpr std::string_view kBomBE = "\xFE\xFF";
constexpr int32_t kReplacement = 0xFFFD;

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

uint8_t byteAt(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// A byte outside ASCII has its high bit set, so one mask over the combined words tests all 16
// bytes; memcpy allows any alignment.
bool ascii16(const char* p) {
  uint64_t a;
  uint64_t b;
  std::memcpy(&a, p, 8);
  std::memcpy(&b, p + 8, 8);
  return ((a | b) & 0x8080808080808080ull) == 0;
}

bool ascii64(const char* p) {
  uint64_t w[8];
  std::memcpy(w, p, sizeof w);
  uint64_t any = 0;
  for (uint64_t x : w) any |= x;
  return (any & 0x8080808080808080ull) == 0;
}

bool ascii8(const char* p) {
  uint64_t a;
  std::memcpy(&a, p, 8);
  return (a & 0x8080808080808080ull) == 0;
}

bool inRange(uint8_t c, uint8_t lo, uint8_t hi) { return c >= lo && c <= hi; }

void appendUnit(std::string& out, uint16_t u, ByteOrder order) {
  const char hi = static_cast<char>(u >> 8);
  const char lo = static_cast<char>(u & 0xFF);
  if (order == ByteOrder::little) {
    out += lo;
    out += hi;
  } else {
    out += hi;
    out += lo;
  }
}

// Ill-formed text is repaired before the loop, and text that is already valid is used without a
// copy.
std::string encodeUTF16(std::string_view text, ByteOrder order, bool bom) {
  const std::string valid = isValidUtf8(text) ? std::string() : toValidUtf8(text);
  const std::string_view s = valid.empty() ? text : std::string_view(valid);
  std::string out;
  // Enough for any text: no UTF-8 byte turns into more than two bytes of UTF-16, and the mark
  // takes two more.
  out.reserve(2 * s.size() + 2);
  if (bom) appendUnit(out, 0xFEFF, order);
  for (size_t i = 0; i < s.size();) {
    const CodePoint point = codePointAt(s, i);
    const auto cp = static_cast<int32_t>(point.cp);
    i += point.length;
    if (cp >= 0x10000) {
      // Above U+FFFF a character becomes two surrogates of ten bits each: U+1F600 gives v =
      // 0xF600, hence 0xD83D and 0xDE00.
      const int32_t v = cp - 0x10000;
      appendUnit(out, static_cast<uint16_t>(0xD800 + (v >> 10)), order);
      appendUnit(out, static_cast<uint16_t>(0xDC00 + (v & 0x3FF)), order);
    } else {
      appendUnit(out, static_cast<uint16_t>(cp), order);
    }
  }
  return out;
}

}  // namespace

// Hand-written rather than utf8proc_iterate per character: this runs over
// every byte of every file that is read, and the ASCII fast path and the
// table of well-formed sequences make it several times faster.
bool isValidUtf8(std::string_view s) {
  const size_t n = s.size();
  size_t i = 0;
  while (i + 64 <= n && ascii64(s.data() + i)) i += 64;
  while (i < n) {
    // The wide steps are tried again after each character, so a single accent does not slow down
    // the ASCII that follows it.
    if (i + 64 <= n && ascii64(s.data() + i)) {
      i += 64;
      continue;
    }
    if (i + 16 <= n && ascii16(s.data() + i)) {
      i += 16;
      continue;
    }
    if (i + 8 <= n && ascii8(s.data() + i)) {
      i += 8;
      continue;
    }
    const uint8_t c = byteAt(s, i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint8_t lo = 0x80;  // bounds of the second byte
    uint8_t hi = 0xBF;
    if (inRange(c, 0xC2, 0xDF)) {
      len = 2;
    } else if (inRange(c, 0xE0, 0xEF)) {
      len = 3;
      // A smaller second byte would spell a code point below U+0800, which has a two-byte form;
      // 0xF0 below does the same for U+10000. Leads 0xC0 and 0xC1 are overlong too and end in the
      // last branch.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (inRange(c, 0xF0, 0xF4)) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    // The length is tested first, so the bytes read after it lie inside s.
    if (n - i < len || !inRange(byteAt(s, i + 1), lo, hi)) return false;
    for (size_t k = 2; k < len; ++k) {
      if (!inRange(byteAt(s, i + k), 0x80, 0xBF)) return false;
    }
    i += len;
  }
  return true;
}

namespace {

// Meaningful only for lead bytes from 0xC2 to 0xF4, which unfinishedTail makes sure of; it would
// answer 2 for ASCII.
size_t sequenceLength(uint8_t lead) { return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2; }

// Where a character that s leaves unfinished begins, or s.size(). Only the
// lead byte is judged here; the whole character is checked once complete.
size_t unfinishedTail(std::string_view s) {
  // An unfinished character has at most three bytes, so looking back further is pointless. For "a"
  // followed by E4 B8, B8 is passed over, E4 needs 3 bytes but has 2, and the result is 1.
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const uint8_t c = byteAt(s, s.size() - back);
    if ((c & 0xC0) == 0x80) continue;
    if (c < 0xC2 || c > 0xF4) return s.size();
    return sequenceLength(c) > back ? s.size() - back : s.size();
  }
  return s.size();
}

}  // namespace

// Between calls pending_ holds the start of at most one character, up to three bytes. Fed E4, B8
// and AD one at a time, the first two calls only store and the third checks the full character. A
// text that ends too soon leaves ok_ true and shows only as pendingSize_ above 0.
void Utf8Validator::feed(std::string_view piece) {
  if (!ok_) return;
  if (pendingSize_ > 0) {
    const size_t need = sequenceLength(static_cast<uint8_t>(pending_[0]));
    const size_t take = std::min(need - pendingSize_, piece.size());
    std::memcpy(pending_ + pendingSize_, piece.data(), take);
    pendingSize_ += take;
    piece.remove_prefix(take);
    // The piece is used up and the character still lacks bytes; the next call goes on.
    if (pendingSize_ < need) return;
    ok_ = isValidUtf8(std::string_view(pending_, need));
    pendingSize_ = 0;
    if (!ok_) return;
  }
  const size_t tail = unfinishedTail(piece);
  ok_ = isValidUtf8(piece.substr(0, tail));
  pendingSize_ = piece.size() - tail;
  std::memcpy(pending_, piece.data() + tail, pendingSize_);
}

std::optional<TextCodec> sniffCodec(std::string_view head) {
  TextCodec codec;
  if (startsWith(head, kBomUtf8)) {
    codec.BOM = true;
    return codec;
  }
  // The marks must be tested before the search for NUL bytes, because UTF-16 text is full of them:
  // "A" is 41 00 in little-endian order.
  if (startsWith(head, kBomLE) || startsWith(head, kBomBE)) {
    codec.Kind = startsWith(head, kBomLE) ? "utf-16le" : "utf-16be";
    codec.BOM = true;
    return codec;
  }
  const size_t window = std::min(head.size(), kBinaryWindow);
  // Only the first kBinaryWindow bytes count, so a NUL further on does not turn a text into
  // nullopt.
  if (window > 0 && std::memchr(head.data(), 0, window) != nullptr) return std::nullopt;
  return codec;
}

// Needs the whole text, unlike sniffCodec: a view cut in the middle of a character would be marked
// Lossy.
std::optional<TextCodec> detectCodec(std::string_view bytes) {
  std::optional<TextCodec> codec = sniffCodec(bytes);
  if (codec && codec->Kind == "utf-8") {
    codec->Lossy = !isValidUtf8(codec->BOM ? bytes.substr(kBomUtf8.size()) : bytes);
  }
  return codec;
}

std::optional<DecodedText> DecodeText(std::string_view bytes) {
  std::optional<TextCodec> codec = detectCodec(bytes);
  if (!codec) return std::nullopt;
  DecodedText out{std::string(), *codec};
  if (codec->Kind == "utf-16le" || codec->Kind == "utf-16be") {
    // These kinds are set only when a two-byte mark was seen, so there are always two bytes to
    // drop.
    out.text = decodeUTF16(bytes.substr(2),
                           codec->Kind == "utf-16le" ? ByteOrder::little : ByteOrder::big);
    return out;
  }
  const std::string_view rest = codec->BOM ? bytes.substr(kBomUtf8.size()) : bytes;
  out.text = codec->Lossy ? toValidUtf8(rest) : std::string(rest);
  return out;
}

// Hand-written: the libraries at hand do not convert UTF-16, and iconv would
// stop at an unpaired surrogate instead of replacing it.
std::string decodeUTF16(std::string_view bytes, ByteOrder order) {
  // An odd last byte is not half of anything decodable and is dropped.
  const size_t units = bytes.size() / 2;
  auto unit = [&](size_t k) -> uint16_t {
    const uint8_t a = byteAt(bytes, 2 * k);
    const uint8_t b = byteAt(bytes, 2 * k + 1);
    return order == ByteOrder::little ? static_cast<uint16_t>(a | (b << 8))
                                      : static_cast<uint16_t>((a << 8) | b);
  };
  std::string out;
  out.reserve(units * 3 / 2);
  for (size_t k = 0; k < units; ++k) {
    const uint16_t u = unit(k);
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units && unit(k + 1) >= 0xDC00 &&
               unit(k + 1) <= 0xDFFF) {
      // The reverse of encodeUTF16: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = U+1F600. The
      // extra step of k then passes the second half.
      appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(k + 1) - 0xDC00));
      ++k;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // A surrogate without its partner is replaced alone; the unit after it is still decoded on
      // its own.
      appendUtf8(out, kReplacement);
    } else {
      appendUtf8(out, u);
    }
  }
  return out;
}

// UTF-8 text is written as it stands, without a check, while encodeUTF16 repairs ill-formed text
// first.
std::string TextCodec::Encode(std::string_view text) const {
  if (Kind == "utf-16le") return encodeUTF16(text, ByteOrder::little, BOM);
  if (Kind == "utf-16be") return encodeUTF16(text, ByteOrder::big, BOM);
  std::string out;
  out.reserve(text.size() + (BOM ? kBomUtf8.size() : 0));
  if (BOM) out += kBomUtf8;
  out += text;
  return out;
}

// Lossy is tested first, so it hides whether there was a mark.
std::string TextCodec::Name() const {
  if (Lossy) return "unknown (not UTF-8)";
  if (Kind == "utf-8" && BOM) return "utf-8-bom";
  return Kind;
}

// "a\n\nb\r\n" yields "a", "" and "b", then nullopt: a final line feed starts no further line.
// Without one, pos_ ends up one past the size, which is why the test is ">=".
std::optional<std::string_view> LineCursor::next() {
  if (pos_ >= text_.size()) return std::nullopt;
  const char* start = text_.data() + pos_;
  const void* nl = std::memchr(start, '\n', text_.size() - pos_);
  size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text_.data()) : text_.size();
  std::string_view line = text_.substr(pos_, end - pos_);
  pos_ = end + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Counts lines just as next does but builds no views; a result below n means the text ended first.
size_t LineCursor::skip(size_t n) {
  size_t done = 0;
  while (done < n && pos_ < text_.size()) {
    const void* nl = std::memchr(text_.data() + pos_, '\n', text_.size() - pos_);
    pos_ = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text_.data()) + 1 : text_.size();
    ++done;
  }
  return done;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  LineCursor cursor(text);
  while (auto line = cursor.next()) lines.push_back(*line);
  return lines;
}

// Hand-written: std::count widens every byte to a 64-bit counter and runs at
// a third of this speed, which shows on every large file that is read. Eight
// bytes per step: a byte of x is zero exactly where the text has a line feed,
// and t gets the high bit of exactly those bytes.
size_t countNewlines(std::string_view text) {
  constexpr uint64_t kNewlines = 0x0A0A0A0A0A0A0A0Aull;
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  const char* p = text.data();
  const size_t n = text.size();
  size_t count = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    const uint64_t x = w ^ kNewlines;
    // Adding 0x7F to seven bits gives at most 0xFE, so nothing carries into the next byte. A line
    // feed has x = 0 and yields 0x80; an "a" has x = 0x6B, the sum 0xEA sets the high bit, and the
    // result is 0.
    const uint64_t t = ~(((x & kLow7) + kLow7) | x | kLow7);
    // Each byte is now 0 or 1, and the multiplication gathers their sum, at most 8, in the top
    // byte.
    count += static_cast<size_t>(((t >> 7) * kOnes) >> 56);
  }
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}

size_t countLines(std::string_view text) {
  // back() needs a non-empty text. Below, a last line without a line feed counts too: "a\nb" and
  // "a\nb\n" both give 2.
  if (text.empty()) return 0;
  const size_t breaks = countNewlines(text);
  return breaks + (text.back() == '\n' ? 0 : 1);
}

}  // namespace lumivar

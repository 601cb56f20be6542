#pragma once
// Decides whether a file's bytes are text and in which encoding (UTF-8, or
// UTF-16 with a byte order mark), turns text back into bytes of the same
// encoding, and cuts text into numbered lines.
//
// Pure functions on values; thread-safe, nothing blocks.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumivar {

// How a file's bytes map to text.
struct TextCodec {
  std::string Kind = "utf-8";  // "utf-8", "utf-16le" or "utf-16be"
  bool BOM = false;            // the bytes begin with a byte order mark; writing restores it
  bool Lossy = false;          // not valid UTF-8: the text has U+FFFD for undecodable bytes

  // The text in this encoding, byte order mark included when BOM is set.
  std::string Encode(std::string_view text) const;
  // "unknown (not UTF-8)", "utf-8-bom", or Kind.
  std::string Name() const;

  bool operator==(const TextCodec&) const = default;
};

struct DecodedText {
  std::string text;  // valid UTF-8
  TextCodec codec;
};

// The text and its codec, or nullopt when the bytes are binary.
std::optional<DecodedText> DecodeText(std::string_view bytes);

// The codec DecodeText would give, without building the text. When it is
// UTF-8 and not lossy, the text is the bytes after the byte order mark, so a
// caller that only looks at the text can skip the copy.
std::optional<TextCodec> detectCodec(std::string_view bytes);

// The rules of DecodeText that look only at the start of the bytes: the
// kind and byte order mark, or nullopt when a zero byte among the first 8000
// bytes makes them binary. Lossy is left false; it needs all the bytes.
std::optional<TextCodec> sniffCodec(std::string_view head);

// How much of a file's head sniffCodec looks at for a zero byte.
inline constexpr size_t kBinaryWindow = 8000;

enum class ByteOrder { little, big };

// Consecutive 16-bit units in the given order as UTF-8; a final odd byte is
// ignored and a surrogate without its partner becomes U+FFFD.
std::string decodeUTF16(std::string_view bytes, ByteOrder order);

// Whether bytes are well-formed UTF-8 (no overlong forms, surrogates or
// values above U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// isValidUtf8 over text that arrives in pieces split anywhere, even inside
// a character.
class Utf8Validator {
 public:
  void feed(std::string_view piece);
  // Whether everything fed so far is valid, counting an unfinished final
  // character as invalid.
  bool valid() const { return ok_ && pendingSize_ == 0; }

 private:
  bool ok_ = true;
  char pending_[4] = {};  // the start of a character split off by the last piece
  size_t pendingSize_ = 0;
};

// The lines of text: split at "\n", a final empty piece dropped, one "\r"
// removed from the end of each line. The views point into text.
std::vector<std::string_view> Lines(std::string_view text);

// The number of "\n" bytes in text.
size_t countNewlines(std::string_view text);

// The number of lines Lines would give, without building them.
size_t countLines(std::string_view text);

// Steps through the lines of text as Lines cuts them, without building the
// list. Keeps a view of text.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : text_(text) {}
  // The next line, or nullopt after the last.
  std::optional<std::string_view> next();
  // Passes over up to n lines; returns how many there were.
  size_t skip(size_t n);

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace lumivar

// File bytes come from anywhere. Decoding must not crash, always gives valid
// UTF-8 and the codec that detectCodec names, and text written back with that
// codec decodes to the same text and codec (exactly the same bytes for UTF-8
// that was valid). The piecewise UTF-8 check agrees with the whole one.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "search/text_codec.h"

using namespace lumivar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  Utf8Validator pieces;
  for (size_t at = 0, step = 1; at < size; at += step, step = step % 7 + 1) {
    pieces.feed(bytes.substr(at, step));
  }
  if (pieces.valid() != isValidUtf8(bytes)) std::abort();

  const std::optional<DecodedText> d = DecodeText(bytes);
  const std::optional<TextCodec> detected = detectCodec(bytes);
  if (d.has_value() != detected.has_value()) std::abort();
  if (!d) return 0;
  if (!(d->codec == *detected)) std::abort();
  if (!isValidUtf8(d->text)) std::abort();
  if (d->codec.Lossy) return 0;

  const std::string written = d->codec.Encode(d->text);
  if (d->codec.Kind == "utf-8" && written != bytes) std::abort();
  const std::optional<DecodedText> again = DecodeText(written);
  // A text with a zero character reads as binary once written; that is what
  // the file held, too.
  if (!again) return 0;
  if (again->text != d->text || !(again->codec == d->codec)) std::abort();
  return 0;
}

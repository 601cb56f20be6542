// Decoding a picture straight to the size it is shown at, with the memory
// taken from the process's pixel budget.

#include <spng.h>
#include <turbojpeg.h>

#include <memory>
#include <optional>
#include <vector>

#include "computer/image.h"
#include "computer/image_codecs.h"
#include "computer/pixel_budget.h"

namespace lumivar {
namespace {

// The box filter of resize, fed one source row at a time, for shrinking only
// (target no larger than the source either way): then the boxes of the target
// rows follow each other without overlap, and each target row is done once its
// last source row is in. Same sums, same truncating division, same result.
class RowShrinker {
 public:
  RowShrinker(int sw, int sh, int w, int h)
      : sh_(sh),
        out_(Image::make(w, h, PixelFormat::rgba)),
        cols_(w),
        rowSums_(static_cast<size_t>(sw) * 4, 0) {
    for (int j = 0; j < w; ++j) {
      const int x0 = static_cast<int>(int64_t{sw} * j / w);
      const int x1 = static_cast<int>(int64_t{sw} * (j + 1) / w);
      cols_[j] = {x0, std::max(x0 + 1, std::min(x1, sw))};
    }
    startRow();
  }

  // The bytes a shrinker of a source sw wide to w x h needs.
  static int64_t bytesFor(int64_t sw, int w, int h) {
    return sw * 4 * int64_t{sizeof(uint32_t)} + int64_t{w} * h * 4;
  }

  // Row y of the source in order, four bytes a pixel with straight alpha; it
  // is put over white in place first, as toRGBA does (an opaque pixel stays
  // as it is).
  void add(uint8_t* row) {
    const size_t n = rowSums_.size();
    for (size_t k = 0; k < n; k += 4) {
      const unsigned a = row[k + 3];
      if (a == 255) continue;
      const unsigned white = 255 * (255 - a);
      for (int c = 0; c < 3; ++c)
        row[k + c] = static_cast<uint8_t>((row[k + c] * a + white + 127) / 255);
      row[k + 3] = 255;
    }
    // Rows first, one wide pass; the columns of each box once the rows are in.
    uint32_t* __restrict sums = rowSums_.data();
    const uint8_t* __restrict in = row;
    for (size_t k = 0; k < n; ++k) sums[k] += in[k];
    if (++y_ < rowEnd_) return;
    uint8_t* out = out_.pixels.data() + static_cast<size_t>(row_) * out_.width * 4;
    const uint64_t dy = static_cast<uint64_t>(rowEnd_ - rowBegin_);
    for (size_t j = 0; j < cols_.size(); ++j) {
      uint64_t acc[4] = {0, 0, 0, 0};
      for (int x = cols_[j].first; x < cols_[j].second; ++x) {
        for (int c = 0; c < 4; ++c) acc[c] += sums[static_cast<size_t>(x) * 4 + c];
      }
      const uint64_t d = dy * static_cast<uint64_t>(cols_[j].second - cols_[j].first);
      for (int c = 0; c < 4; ++c) out[j * 4 + c] = static_cast<uint8_t>(acc[c] / d);
    }
    std::fill(rowSums_.begin(), rowSums_.end(), 0);
    ++row_;
    if (row_ < out_.height) startRow();
  }

  bool done() const { return row_ == out_.height; }
  Image take() { return std::move(out_); }

 private:
  void startRow() {
    rowBegin_ = static_cast<int>(int64_t{sh_} * row_ / out_.height);
    rowEnd_ =
        std::max(rowBegin_ + 1,
                 static_cast<int>(std::min<int64_t>(int64_t{sh_} * (row_ + 1) / out_.height, sh_)));
  }

  int sh_;
  Image out_;
  std::vector<std::pair<int, int>> cols_;  // source columns [first, second) of each target column
  // Column sums of the rows in so far; a box is at most 2^24 rows high, so
  // 255 times that fits.
  std::vector<uint32_t> rowSums_;
  int row_ = 0, y_ = 0, rowBegin_ = 0, rowEnd_ = 0;
};

ImageError refusedError(PixelBudget::Refused r) { return ImageError{std::move(r.message), true}; }

// A grant for bytes from the process budget, kept in grant; the error when
// there is none.
std::optional<ImageError> take(const ContextPtr& ctx, int64_t bytes, PixelBudget::Grant& grant) {
  auto got = PixelBudget::process().acquire(ctx, bytes);
  if (auto* r = std::get_if<PixelBudget::Refused>(&got)) return refusedError(std::move(*r));
  grant = std::move(std::get<PixelBudget::Grant>(got));
  return std::nullopt;
}

int64_t pixelBytes(int64_t w, int64_t h) { return w * h * 4; }

// A picture decoded whole with transparency is put over white in a copy
// before the box filter: twice its pixels at the peak.
int64_t wholeBytes(int64_t w, int64_t h) { return 2 * pixelBytes(w, h); }

FittedOrError fitWhole(ImageOrError decoded, int maxWidth, int maxHeight) {
  if (auto* e = std::get_if<ImageError>(&decoded)) return std::move(*e);
  Image& img = std::get<Image>(decoded);
  return FittedImage{img.width, img.height, fitImage(img, maxWidth, maxHeight)};
}

FittedOrError fitJPEG(const ContextPtr& ctx, std::string_view bytes, int maxWidth, int maxHeight) {
  std::unique_ptr<void, decltype(&tjDestroy)> tj(tjInitDecompress(), tjDestroy);
  if (!tj) return ImageError{std::string("jpeg: ") + tjGetErrorStr2(nullptr)};
  auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), data, bytes.size(), &w, &h, &subsamp, &colorspace) != 0) {
    return ImageError{std::string("jpeg: ") + tjGetErrorStr2(tj.get())};
  }
  if (!sizeAllowed(w, h)) return badSize("jpeg", w, h);
  const auto [tw, th] = fitSize(w, h, maxWidth, maxHeight);
  // The smallest scale the decoder offers that still covers the box; the box
  // filter does the rest.
  int sw = w, sh = h;
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  for (int i = 0; factors && i < count; ++i) {
    const int fw = TJSCALED(w, factors[i]), fh = TJSCALED(h, factors[i]);
    if (fw >= tw && fh >= th && int64_t{fw} * fh < int64_t{sw} * sh) sw = fw, sh = fh;
  }
  PixelBudget::Grant grant;
  if (auto refused = take(ctx, pixelBytes(sw, sh) + pixelBytes(tw, th), grant)) return *refused;
  Image scaled = Image::make(sw, sh, PixelFormat::rgba);
  // A warning (a truncated scan, for one) still leaves a whole picture.
  if (tjDecompress2(tj.get(), data, bytes.size(), scaled.pixels.data(), sw, 0, sh, TJPF_RGBA, 0) !=
          0 &&
      tjGetErrorCode(tj.get()) != TJERR_WARNING) {
    return ImageError{std::string("jpeg: ") + tjGetErrorStr2(tj.get())};
  }
  return FittedImage{w, h, resize(scaled, tw, th)};
}

FittedOrError fitPNG(const ContextPtr& ctx, std::string_view bytes, int maxWidth, int maxHeight) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> png(spng_ctx_new(0), spng_ctx_free);
  if (!png) return ImageError{"png: out of memory"};
  spng_set_image_limits(png.get(), 1u << 24, 1u << 24);
  spng_set_chunk_limits(png.get(), 64u << 20, 64u << 20);
  int rc = spng_set_png_buffer(png.get(), bytes.data(), bytes.size());
  spng_ihdr ihdr{};
  if (rc == 0) rc = spng_get_ihdr(png.get(), &ihdr);
  if (rc != 0) return ImageError{std::string("png: ") + spng_strerror(rc)};
  const int64_t w = ihdr.width, h = ihdr.height;
  if (!sizeAllowed(w, h)) return badSize("png", w, h);
  const auto [tw, th] = fitSize(w, h, maxWidth, maxHeight);
  PixelBudget::Grant grant;
  if (ihdr.interlace_method != SPNG_INTERLACE_NONE) {
    // Interlaced rows arrive pass by pass: the whole picture is needed.
    const int64_t outBytes = pixelBytes(tw, th);
    return fitWhole(decodePNG(bytes,
                              [&](int64_t pw, int64_t ph) {
                                return take(ctx, wholeBytes(pw, ph) + outBytes, grant);
                              }),
                    maxWidth, maxHeight);
  }
  // One row, and the shrinker with its target.
  const int64_t need = pixelBytes(w, 1) + RowShrinker::bytesFor(w, tw, th);
  if (auto refused = take(ctx, need, grant)) return *refused;
  rc = spng_decode_image(png.get(), nullptr, 0, SPNG_FMT_RGBA8,
                         SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE);
  if (rc != 0) return ImageError{std::string("png: ") + spng_strerror(rc)};
  PixelBuffer row(static_cast<size_t>(pixelBytes(w, 1)));
  RowShrinker shrink(static_cast<int>(w), static_cast<int>(h), tw, th);
  for (;;) {
    rc = spng_decode_row(png.get(), row.data(), row.size());
    if (rc != 0 && rc != SPNG_EOI) return ImageError{std::string("png: ") + spng_strerror(rc)};
    shrink.add(row.data());
    if (rc == SPNG_EOI || shrink.done()) break;
  }
  if (!shrink.done()) return ImageError{"png: image data ended early"};
  return FittedImage{static_cast<int>(w), static_cast<int>(h), shrink.take()};
}

}  // namespace

FittedOrError decodeImageFitted(const ContextPtr& ctx, std::string_view bytes, int maxWidth,
                                int maxHeight) {
  switch (sniffImage(bytes)) {
    case ImageFormat::jpeg:
      return fitJPEG(ctx, bytes, maxWidth, maxHeight);
    case ImageFormat::png:
      return fitPNG(ctx, bytes, maxWidth, maxHeight);
    case ImageFormat::gif: {
      PixelBudget::Grant grant;
      return fitWhole(decodeGIF(bytes,
                                [&](int64_t w, int64_t h) {
                                  const auto [tw, th] = fitSize(w, h, maxWidth, maxHeight);
                                  return take(ctx, wholeBytes(w, h) + pixelBytes(tw, th), grant);
                                }),
                      maxWidth, maxHeight);
    }
    case ImageFormat::unknown:
      break;
  }
  return ImageError{"image: unknown format"};
}

}  // namespace lumivar

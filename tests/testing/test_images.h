/*
 * Builds small pictures wholly in memory and returns each encoded file as a string, so a test can
 * hand the bytes straight to a decoder. Noise pixels come from a seed and can go straight into the
 * PNG encoder, whereas the GIF builder takes palette indices per frame and the BMP builder calls a
 * function for each pixel. A failed PNG or GIF encoding throws std::runtime_error. The functions
 * share no state and can be called in any order.
 */
#pragma once
// Test fixtures: small image files built in memory with the libraries' own
// encoders (PNG, GIF) or by hand (BMP, which only the system tool reads).

#include <gif_lib.h>
#include <spng.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "computer/image.h"

namespace lumivar::testutil {

// Fills four bytes per step, alpha included, from a xorshift32 sequence. The same size, format and
// seed give the same picture again on one machine, and such noise hardly compresses, so encoded
// files stay large.
inline Image noiseImage(int w, int h, PixelFormat format, uint32_t seed) {
  Image img = Image::make(w, h, format);
  uint32_t x = seed * 2654435761u + 1;  // xorshift32: fast enough for big pictures in debug builds
  for (size_t i = 0; i < img.pixels.size(); i += 4) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    std::memcpy(&img.pixels[i], &x, 4);
  }
  return img;
}

// Straight-alpha RGBA pixels as an 8-bit RGBA PNG.
inline std::string makePNG(const Image& img) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER),
                                                          spng_ctx_free);
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(img.width);
  ihdr.height = static_cast<uint32_t>(img.height);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx.get(), &ihdr);
  // SPNG_FMT_PNG says the pixels already have the layout set in the header, so the buffer must
  // hold exactly width * height * 4 bytes. SPNG_ENCODE_FINALIZE also writes the closing chunk.
  if (spng_encode_image(ctx.get(), img.pixels.data(), img.pixels.size(), SPNG_FMT_PNG,
                        SPNG_ENCODE_FINALIZE) != 0) {
    throw std::runtime_error("spng encode failed");
  }
  size_t len = 0;
  int err = 0;
  // The library hands this buffer over to the caller, who must release it with free; the context's
  // own cleanup does not cover it.
  std::unique_ptr<void, decltype(&free)> buf(spng_get_png_buffer(ctx.get(), &len, &err), free);
  if (!buf) throw std::runtime_error("spng buffer failed");
  return std::string(static_cast<const char*>(buf.get()), len);
}

// One picture of a GIF, placed at left, top on the screen. makeGIF reads width * height indices
// without checking the vector's size.
struct GifFrame {
  int left = 0, top = 0, width = 0, height = 0;
  bool interlace = false;
  int transparent = NO_TRANSPARENT_COLOR;
  std::vector<uint8_t> indices;  // row-major, width * height
};

// A GIF89a with one global colour table and the given frames.
inline std::string makeGIF(int screenW, int screenH, const std::vector<GifColorType>& palette,
                           const std::vector<GifFrame>& frames) {
  std::string out;
  // giflib calls this for each run of output. UserData is the &out given to EGifOpen, and
  // returning n reports that all bytes were taken.
  auto write = [](GifFileType* g, const GifByteType* data, int n) {
    static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(data), n);
    return n;
  };
  int err = 0;
  GifFileType* gif = EGifOpen(&out, write, &err);
  if (!gif) throw std::runtime_error("EGifOpen failed");
  EGifSetGifVersion(gif, true);
  // giflib accepts only palette sizes that are a power of two, such as 2, 4 or 256.
  ColorMapObject* cmap = GifMakeMapObject(static_cast<int>(palette.size()), palette.data());
  bool ok = EGifPutScreenDesc(gif, screenW, screenH, 8, 0, cmap) == GIF_OK;
  for (const GifFrame& f : frames) {
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = f.transparent;
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    // Once ok is false the remaining writes are skipped, but control still reaches the close and
    // the free below before the throw.
    ok = ok && EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext) == GIF_OK;
    ok = ok &&
         EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlace, nullptr) == GIF_OK;
    // The encoder takes the rows in the order they are stored.
    std::vector<int> order;
    if (f.interlace) {
      // Each pair is a first row and a step. With a height of 10 the passes give rows 0 8, then 4,
      // then 2 6, then 1 3 5 7 9.
      const int passes[4][2] = {{0, 8}, {4, 8}, {2, 4}, {1, 2}};
      for (const auto& [start, step] : passes) {
        for (int r = start; r < f.height; r += step) order.push_back(r);
      }
    } else {
      for (int r = 0; r < f.height; ++r) order.push_back(r);
    }
    for (int r : order) {
      std::vector<GifPixelType> line(f.indices.begin() + r * f.width,
                                     f.indices.begin() + (r + 1) * f.width);
      ok = ok && EGifPutLine(gif, line.data(), f.width) == GIF_OK;
    }
  }
  // The close stands left of && so that it runs even after an earlier failure; it also releases
  // gif.
  ok = EGifCloseFile(gif, &err) == GIF_OK && ok;
  GifFreeMapObject(cmap);
  if (!ok) throw std::runtime_error("GIF encoding failed");
  return out;
}

// An uncompressed 24-bit BMP; pixel(x, y) gives {r, g, b}.
template <class F>
std::string makeBMP(int w, int h, F pixel) {
  // BMP rows are padded to a multiple of four bytes: w = 1 needs 3 and takes 4, w = 3 needs 9 and
  // takes 12.
  const int rowBytes = (w * 3 + 3) & ~3;
  const uint32_t dataSize = static_cast<uint32_t>(rowBytes * h);
  std::string out;
  auto u16 = [&](uint32_t v) { out.push_back(char(v & 0xFF)), out.push_back(char(v >> 8)); };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  out += "BM";
  // Pixel data starts at 54, after a 14-byte file header and a 40-byte info header.
  u32(54 + dataSize), u32(0), u32(54);
  u32(40), u32(static_cast<uint32_t>(w)), u32(static_cast<uint32_t>(h)), u16(1), u16(24);
  u32(0), u32(dataSize), u32(2835), u32(2835), u32(0), u32(0);
  for (int y = h - 1; y >= 0; --y) {  // bottom-up
    for (int x = 0; x < w; ++x) {
      const auto [r, g, b] = pixel(x, y);
      out.push_back(char(b)), out.push_back(char(g)), out.push_back(char(r));
    }
    out.append(static_cast<size_t>(rowBytes - w * 3), '\0');
  }
  return out;
}

}  // namespace lumivar::testutil

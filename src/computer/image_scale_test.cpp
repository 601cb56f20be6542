/*
 * Checks resize, toRGBA and fitImage against results obtained without the code under test. Noise
 * pictures go through resize and must equal, byte for byte, a slow box average worked out by
 * referenceResize, while the toRGBA and fitImage tests compare with literal numbers. Pictures with
 * straight alpha are passed through toRGBA before they reach the reference, which averages the
 * four channels independently and knows nothing about alpha.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "computer/image.h"
#include "testing/test_images.h"

namespace lumivar {
namespace {

using testutil::noiseImage;

// The area average written out pixel by pixel, independently of the filter.
Image referenceResize(const Image& src, int w, int h) {
  const int64_t sw = src.width, sh = src.height;
  Image out = Image::make(w, h, PixelFormat::rgba);
  for (int64_t i = 0; i < h; ++i) {
    const int64_t y0 = sh * i / h;
    // A box holds at least one row, so the division below never has a zero count. Enlarging 3 rows
    // to 7, i = 1 gives y0 = 3 / 7 = 0 and a computed end of 6 / 7 = 0; y0 + 1 then makes the box
    // row 0 alone, which is how source rows repeat.
    const int64_t y1 = std::max(y0 + 1, std::min(sh * (i + 1) / h, sh));
    for (int64_t j = 0; j < w; ++j) {
      const int64_t x0 = std::min(sw * j / w, sw);
      const int64_t x1 = std::min(std::max(x0 + 1, std::min(sw * (j + 1) / w, sw)), sw);
      for (int c = 0; c < 4; ++c) {
        uint64_t sum = 0;
        for (int64_t y = y0; y < y1; ++y) {
          for (int64_t x = x0; x < x1; ++x) sum += src.pixels[(y * sw + x) * 4 + c];
        }
        // The integer division drops the fraction, so an average of 127.9 is stored as 127. Since
        // the tests demand exact equality, resize has to round down as well.
        out.pixels[(i * w + j) * 4 + c] =
            static_cast<uint8_t>(sum / uint64_t((y1 - y0) * (x1 - x0)));
      }
    }
  }
  return out;
}

TEST(Resize, MatchesTheAreaAverageOnOddSizes) {
  const struct {
    int sw, sh, w, h;
  } cases[] = {
      {7, 5, 3, 2},             // shrink, uneven boxes
      {5, 3, 11, 7},            // enlarge: pixels repeat
      {13, 9, 13, 4},           // one axis only
      {10, 10, 3, 7},           //
      {1, 1, 4, 3},             // a single pixel grows
      {9, 1, 4, 1},             // one row
      {1, 17, 1, 5},            // one column
      {6, 40, 9, 3},            // wider and much lower
      {101, 67, 38, 29},        //
      {600, 600, 2, 3},         // boxes of 60000 pixels: the wide-sum path
      {300, 2, 1, 1},           // everything into one pixel
      {3024, 1964, 1232, 800},  // a Retina capture to its screenshot size
  };
  uint32_t seed = 1;
  for (const auto& c : cases) {
    const Image src = noiseImage(c.sw, c.sh, PixelFormat::rgba, seed++);
    const Image got = resize(src, c.w, c.h);
    // The fatal form ends the test at a wrong size, before the pictures are compared.
    ASSERT_EQ(got.width, c.w);
    ASSERT_EQ(got.height, c.h);
    EXPECT_EQ(got.format, PixelFormat::rgba);
    EXPECT_TRUE(got == referenceResize(src, c.w, c.h))
        << c.sw << "x" << c.sh << " -> " << c.w << "x" << c.h;
  }
}

TEST(Resize, ExtremeValuesDoNotOverflow) {
  // All 255 in boxes of 257 (the largest fast box) and of 258 pixels.
  for (int sw : {257, 258}) {
    // Each output pixel averages one row of sw pixels. 257 * 255 = 65535 is the largest sum that
    // fits 16 bits; 258 * 255 = 65790 would wrap to 254 there and average to 0.
    Image src = Image::make(sw, 3, PixelFormat::rgba);
    std::fill(src.pixels.begin(), src.pixels.end(), 255);
    const Image got = resize(src, 1, 3);
    for (uint8_t b : got.pixels) ASSERT_EQ(b, 255) << sw;
  }
}

TEST(Resize, SameSizeReturnsThePictureAndCompositesOthers) {
  const Image rgba = noiseImage(4, 3, PixelFormat::rgba, 9);
  EXPECT_TRUE(resize(rgba, 4, 3) == rgba);  // premultiplied alpha kept as it is
  const Image nrgba = noiseImage(5, 4, PixelFormat::nrgba, 10);
  EXPECT_TRUE(resize(nrgba, 5, 4) == toRGBA(nrgba));
  // The order matters: compositing comes first and averaging second. Averaging straight-alpha
  // colours directly would let the colour of transparent pixels leak into the result.
  EXPECT_TRUE(resize(nrgba, 2, 3) == referenceResize(toRGBA(nrgba), 2, 3));
}

TEST(Resize, RejectsEmptySizes) {
  const Image src = noiseImage(4, 4, PixelFormat::rgba, 3);
  EXPECT_THROW(resize(src, 0, 4), std::invalid_argument);
  EXPECT_THROW(resize(src, 4, -1), std::invalid_argument);
  EXPECT_THROW(resize(Image{}, 4, 4), std::invalid_argument);
}

TEST(ToRGBA, CompositesStraightAlphaOverWhite) {
  const struct {
    uint8_t in[4];
    uint8_t out[4];
  } cases[] = {
      {{10, 20, 30, 0}, {255, 255, 255, 255}},
      {{10, 20, 30, 255}, {10, 20, 30, 255}},
      {{0, 0, 0, 128}, {127, 127, 127, 255}},
      {{255, 0, 100, 51}, {255, 204, 224, 255}},
  };
  // Each channel becomes in * a / 255 + 255 * (255 - a) / 255, and alpha ends at 255. For the last
  // case a = 51 is one fifth: 100 gives 20 + 204 = 224, and 0 gives 204.
  for (const auto& c : cases) {
    Image img = Image::make(1, 1, PixelFormat::nrgba);
    std::copy(std::begin(c.in), std::end(c.in), img.pixels.begin());
    const Image got = toRGBA(img);
    EXPECT_EQ(got.format, PixelFormat::rgba);
    EXPECT_EQ(std::vector<uint8_t>(got.pixels.begin(), got.pixels.end()),
              std::vector<uint8_t>(std::begin(c.out), std::end(c.out)))
        << int(c.in[0]) << "," << int(c.in[1]) << "," << int(c.in[2]) << "," << int(c.in[3]);
  }
}

TEST(FitImage, ShrinksKeepingProportionsAndNeverEnlarges) {
  const struct {
    int w, h, mw, mh, ew, eh;
  } cases[] = {
      {3000, 1, 1568, 1568, 1568, 1},  // height stays at least 1
      {1, 3000, 1568, 1568, 1, 1568},
      {1000, 500, 1568, 1568, 1000, 500},  // small pictures keep their size
      {2000, 1500, 784, 784, 784, 588},
      {1512, 982, 640, 400, 616, 400},
      {10, 5, 3, 100, 3, 2},  // 1.5 rounds away from zero
  };
  // One factor, the smaller of mw / w and mh / h, scales both sides. 1512x982 into 640x400 is
  // bound by height: 400 / 982 = 0.4073, and 1512 times that is 615.9, rounded to 616.
  for (const auto& c : cases) {
    Image src = Image::make(c.w, c.h, PixelFormat::nrgba);
    std::fill(src.pixels.begin(), src.pixels.end(), 128);
    const Image got = fitImage(src, c.mw, c.mh);
    EXPECT_EQ(got.width, c.ew) << c.w << "x" << c.h;
    EXPECT_EQ(got.height, c.eh) << c.w << "x" << c.h;
    // Holds for the 1000x500 case too: a picture that keeps its size is still converted from
    // nrgba.
    EXPECT_EQ(got.format, PixelFormat::rgba);
  }
}

}  // namespace
}  // namespace lumivar

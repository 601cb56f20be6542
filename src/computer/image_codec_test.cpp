/*
 * Encodes small pictures in memory, decodes them with decodeImage and compares the pixels with the
 * source. Pixels read straight from PNG and GIF must match exactly, while those that went through
 * JPEG get a tolerance because it is lossy. Tests that expect a picture go through decoded, which
 * records a failure itself; refusals go through errorOf, which returns the message. Broken and
 * oversized inputs are made by patching or cutting valid files, so that they fail at a chosen
 * point.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "computer/image.h"
#include "testing/test_images.h"

namespace lumivar {
namespace {

using testutil::makeGIF;
using testutil::makePNG;
using testutil::noiseImage;

// After a failure this returns an empty 0 x 0 image and the test goes on, so callers assert the
// size before they read pixels with at.
Image decoded(const std::string& bytes) {
  ImageOrError r = decodeImage(bytes);
  if (auto* e = std::get_if<ImageError>(&r)) {
    ADD_FAILURE() << e->message;
    return {};
  }
  return std::get<Image>(std::move(r));
}

// The text for success contains none of the expected messages, so an input that decodes by mistake
// fails the search too.
std::string errorOf(const std::string& bytes) {
  ImageOrError r = decodeImage(bytes);
  if (auto* e = std::get_if<ImageError>(&r)) return e->message;
  return "(decoded)";
}

// No bounds check: x and y must lie inside the picture. In a 32 wide picture, (27, 8) starts at
// byte (8 * 32 + 27) * 4 = 1132.
const uint8_t* at(const Image& img, int x, int y) {
  return img.pixels.data() + (static_cast<size_t>(y) * img.width + x) * 4;
}

// Compares the three colours only; alpha is checked separately where it matters.
void expectNear(const uint8_t* px, int r, int g, int b, int tol, const char* what) {
  EXPECT_NEAR(px[0], r, tol) << what;
  EXPECT_NEAR(px[1], g, tol) << what;
  EXPECT_NEAR(px[2], b, tol) << what;
}

// EVP_DecodeBlock writes three bytes for every four characters and counts padding as zero bytes,
// so the padding has to be taken off afterwards. "QQ==" gives n = 3 and pad = 2, which leaves the
// one byte "A".
std::string base64Decode(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Left half transparent red, right half opaque blue, in 16 x 16 blocks so
// that JPEG's chroma subsampling keeps the colours clean.
Image halfTransparent() {
  Image img = Image::make(32, 16, PixelFormat::nrgba);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 32; ++x) {
      uint8_t* p = img.pixels.data() + (y * 32 + x) * 4;
      if (x < 16) {
        // The hidden colour is red, so dropping the alpha without compositing would show as red
        // instead of white.
        p[0] = 255, p[1] = 0, p[2] = 0, p[3] = 0;
      } else {
        p[0] = 0, p[1] = 0, p[2] = 255, p[3] = 255;
      }
    }
  }
  return img;
}

TEST(ImageCodec, TransparentPNGBecomesAJPEGOnWhite) {
  const Image png = decoded(makePNG(halfTransparent()));
  ASSERT_EQ(png.width, 32);
  EXPECT_EQ(png.format, PixelFormat::nrgba);
  Result result = Result::object();
  // The box is larger than the picture, so fitImage keeps 32 x 16, and the byte limit is far above
  // what so small a picture needs, so quality 80 is kept.
  const std::string b64 = jpegBase64(fitImage(png, 1568, 1568), 80, 55, 1200000, result);
  const Image jpeg = decoded(base64Decode(b64));
  ASSERT_EQ(jpeg.width, 32);
  ASSERT_EQ(jpeg.height, 16);
  // Both sample points lie well inside their halves, away from the edge at x = 16 where JPEG may
  // blur the colours.
  expectNear(at(jpeg, 4, 8), 255, 255, 255, 3, "transparent part");
  expectNear(at(jpeg, 27, 8), 0, 0, 255, 6, "opaque part");
  EXPECT_EQ(at(jpeg, 4, 8)[3], 255);
}

TEST(ImageCodec, OpaquePNGDecodesAsAnRGBAPicture) {
  Image src = noiseImage(9, 7, PixelFormat::nrgba, 4);
  // With every alpha at 255, straight and premultiplied colours are the same bytes, so the decoder
  // may change the format while the pixels stay equal.
  for (size_t i = 3; i < src.pixels.size(); i += 4) src.pixels[i] = 255;
  const Image got = decoded(makePNG(src));
  EXPECT_EQ(got.format, PixelFormat::rgba);
  EXPECT_EQ(got.pixels, src.pixels);
}

TEST(ImageCodec, JpegBase64FallsBackAboveTheLimit) {
  const Image noisy = noiseImage(64, 64, PixelFormat::rgba, 7);
  const std::string q80 = encodeJPEG(noisy, 80);
  const std::string q55 = encodeJPEG(noisy, 55);
  // The cases can tell the two qualities apart only if the fallback is really smaller.
  ASSERT_LT(q55.size(), q80.size());
  const struct {
    size_t limit;
    const std::string* expected;
  } cases[] = {
      {q80.size(), &q80},      // exactly at the limit: kept
      {q80.size() - 1, &q55},  // one byte over: the fallback
      {10, &q55},              // the fallback is used even when still too long
  };
  // The limit applies to the JPEG bytes, not to the base64 text, which is about a third longer: a
  // limit of exactly q80.size() still keeps quality 80.
  for (const auto& c : cases) {
    Result result = Result::object();
    const std::string b64 = jpegBase64(noisy, 80, 55, c.limit, result);
    EXPECT_EQ(base64Decode(b64), *c.expected) << c.limit;
    EXPECT_EQ(b64.size() % 4, 0u);
    EXPECT_EQ(json::marshal(result),
              R"({"image_height":64,"image_type":"image/jpeg","image_width":64})");
  }
}

TEST(ImageCodec, JpegRoundTripKeepsSizeAndColour) {
  Image flat = Image::make(40, 24, PixelFormat::rgba);
  for (size_t i = 0; i < flat.pixels.size(); i += 4) {
    flat.pixels[i] = 200, flat.pixels[i + 1] = 100, flat.pixels[i + 2] = 50,
    flat.pixels[i + 3] = 255;
  }
  const Image back = decoded(encodeJPEG(flat, 90));
  ASSERT_EQ(back.width, 40);
  ASSERT_EQ(back.height, 24);
  expectNear(at(back, 20, 12), 200, 100, 50, 3, "flat colour");
}

TEST(ImageCodec, GifGivesTheFirstFrameOnItsScreen) {
  // Eight entries, because the size of a GIF colour table is a power of two. Entries 1 to 3 are
  // the row colours.
  const std::vector<GifColorType> palette = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255},
                                             {9, 9, 9}, {1, 2, 3},   {4, 5, 6},   {7, 8, 9}};
  // First frame: 3 x 9 at (1, 0) on a 5 x 10 screen, interlaced, one colour
  // per row so that a wrong row order shows; index 0 is transparent.
  testutil::GifFrame first{1, 0, 3, 9, true, 0, {}};
  // Rows cycle through indices 1, 2, 3. Interlacing stores row 8 directly after row 0; shown in
  // stored order, it would put index 3 where row 1 needs index 2.
  for (int r = 0; r < 9; ++r) {
    for (int x = 0; x < 3; ++x)
      first.indices.push_back(static_cast<uint8_t>(x == 1 && r == 4 ? 0 : 1 + r % 3));
  }
  // Covers the whole screen with index 4, so drawing it as well would fill the places that must
  // stay transparent.
  testutil::GifFrame second{0, 0, 5, 10, false, NO_TRANSPARENT_COLOR, std::vector<uint8_t>(50, 4)};
  const Image img = decoded(makeGIF(5, 10, palette, {first, second}));
  ASSERT_EQ(img.width, 5);
  ASSERT_EQ(img.height, 10);
  EXPECT_EQ(img.format, PixelFormat::nrgba);
  for (int r = 0; r < 9; ++r) {
    const GifColorType& c = palette[1 + r % 3];
    // Screen column 2 is frame column 1, because the frame starts at x = 1; that column holds the
    // transparent pixel of row 4.
    const uint8_t* p = at(img, 2, r);
    if (r == 4) {
      EXPECT_EQ(p[3], 0) << "transparent index";
      continue;
    }
    EXPECT_EQ(p[0], c.Red) << "row " << r;
    EXPECT_EQ(p[1], c.Green) << "row " << r;
    EXPECT_EQ(p[2], c.Blue) << "row " << r;
    EXPECT_EQ(p[3], 255);
  }
  EXPECT_EQ(at(img, 0, 0)[3], 0) << "outside the frame";
  EXPECT_EQ(at(img, 2, 9)[3], 0) << "below the frame";
}

TEST(ImageCodec, RefusesUnknownBrokenAndHugeImages) {
  std::string bigJPEG = encodeJPEG(noiseImage(8, 8, PixelFormat::rgba, 1), 80);
  const size_t sof = bigJPEG.find("\xFF\xC0", 0, 2);
  ASSERT_NE(sof, std::string::npos);
  // The marker, segment length and precision take 2 + 2 + 1 bytes, so height and width start at
  // offset 5. 0x7530 is 30000; each side is allowed, but 900,000,000 pixels exceed the limit of
  // 268,435,456.
  bigJPEG.replace(sof + 5, 4, "\x75\x30\x75\x30");  // 30000 x 30000
  std::string bigGIF = makeGIF(2, 2, {{0, 0, 0}, {255, 255, 255}},
                               {{0, 0, 2, 2, false, NO_TRANSPARENT_COLOR, {0, 1, 1, 0}}});
  // The screen size follows the six-byte signature, two bytes for each side.
  bigGIF.replace(6, 4, "\xFF\xFF\xFF\xFF");  // logical screen 65535 x 65535
  const std::string png = makePNG(noiseImage(4, 4, PixelFormat::nrgba, 2));
  const struct {
    std::string bytes;
    const char* error;
  } cases[] = {
      {"BM not a format we decode", "image: unknown format"},
      {"", "image: unknown format"},
      {bigJPEG, "jpeg: image size 30000x30000 is not supported"},
      {bigGIF, "gif: image size 65535x65535 is not supported"},
      {png.substr(0, 40), "png: "},
      {std::string("\xFF\xD8\xFF\xE0 garbage", 12), "jpeg: "},
  };
  // Searches for a part of the message, because the text after "png: " and "jpeg: " comes from the
  // libraries. The PNG is cut at 40 bytes, past its 33 bytes of signature and header, so the size
  // is readable and the data is not.
  for (const auto& c : cases) {
    EXPECT_NE(errorOf(c.bytes).find(c.error), std::string::npos)
        << errorOf(c.bytes) << " / expected " << c.error;
  }
}

}  // namespace
}  // namespace lumivar

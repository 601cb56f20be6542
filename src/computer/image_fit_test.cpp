// Decoding to the size shown: the same picture as decoding whole and fitting,
// memory bounded by the output, and the process-wide budget for the rest.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "computer/image.h"
#include "computer/pixel_budget.h"
#include "computer/read_image.h"
#include "testing/counted_heap.h"
#include "testing/lock_util.h"
#include "testing/temp_dir.h"
#include "testing/test_images.h"

namespace lumivar {
namespace {

using testutil::makePNG;
using testutil::noiseImage;

// ADD_FAILURE records the error without ending the test, so a failed decode returns an empty
// FittedImage and the caller's comparisons still run.
FittedImage fitted(std::string_view bytes, int box = 1568) {
  FittedOrError r = decodeImageFitted(background(), bytes, box, box);
  if (auto* e = std::get_if<ImageError>(&r)) {
    ADD_FAILURE() << e->message;
    return {};
  }
  return std::get<FittedImage>(std::move(r));
}

// The reference result: the whole picture in memory, then the box filter. If decodeImage reports
// an error, std::get throws and the test ends there.
Image wholeThenFit(std::string_view bytes, int box = 1568) {
  return fitImage(std::get<Image>(decodeImage(bytes)), box, box);
}

// A PNG of w x h black RGB pixels, encoded a row at a time: a small file
// whose whole picture would be large.
std::string blackPNG(int w, int h) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER),
                                                          spng_ctx_free);
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(w);
  ihdr.height = static_cast<uint32_t>(h);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  spng_set_ihdr(ctx.get(), &ihdr);
  // With progressive encoding and a null image this call only starts the encoder; the rows follow
  // one at a time, and the finalize flag closes the file after the last one.
  EXPECT_EQ(spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG,
                              SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE),
            0);
  const std::vector<uint8_t> row(static_cast<size_t>(w) * 3, 0);
  int rc = 0;
  // spng answers 0 for each row but the last, which gives SPNG_EOI. An error stops the loop early
  // and fails the check below.
  for (int y = 0; y < h && rc == 0; ++y) rc = spng_encode_row(ctx.get(), row.data(), row.size());
  EXPECT_EQ(rc, SPNG_EOI);
  size_t len = 0;
  int err = 0;
  // The encoder hands its malloc'ed buffer over to the caller, hence free as the deleter.
  std::unique_ptr<void, decltype(&free)> buf(spng_get_png_buffer(ctx.get(), &len, &err), free);
  return buf ? std::string(static_cast<const char*>(buf.get()), len) : std::string();
}

TEST(DecodeFitted, PngRowByRowIsTheWholeDecodeFitted) {
  struct Case {
    int w, h;
    bool opaque;
    int box;
  };
  // The targets reach the edges of fitSize and the boxes. 500x7 in 64 gives 64x1, as 7 * 0.128
  // rounds to 1; 3x400 gives 1x64, as 0.48 rounds to 0 and is raised to 1. 1000x999 in 999 gives
  // 999x998, where only the last column and last row take two source pixels. 64x64 in 1 is a
  // single box of 4096 pixels.
  const Case cases[] = {
      {300, 200, false, 64}, {300, 200, true, 64}, {97, 61, false, 1568},  // no shrinking
      {500, 7, false, 64},   {3, 400, true, 64},   {1000, 999, false, 999}, {64, 64, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " in " + std::to_string(c.box));
    Image src = noiseImage(c.w, c.h, PixelFormat::nrgba, static_cast<uint32_t>(c.w * c.h));
    if (c.opaque) {
      // Alpha is every fourth byte. At 255 a pixel skips the blend over white in RowShrinker::add.
      for (size_t i = 3; i < src.pixels.size(); i += 4) src.pixels[i] = 255;
    }
    const std::string png = makePNG(src);
    const FittedImage got = fitted(png, c.box);
    EXPECT_EQ(got.width, c.w);
    EXPECT_EQ(got.height, c.h);
    EXPECT_EQ(got.picture, wholeThenFit(png, c.box));
  }
}

TEST(DecodeFitted, GifAndJpeg) {
  // The frame is 20 x 10, hence 200 indices. The fitted path also decodes a GIF whole before the
  // box filter, so the pixels must match exactly.
  const std::string gif = testutil::makeGIF(
      40, 30, {{255, 0, 0}, {0, 0, 255}},
      {{.left = 5, .top = 5, .width = 20, .height = 10, .indices = std::vector<uint8_t>(200, 1)}});
  EXPECT_EQ(fitted(gif, 16).picture, wholeThenFit(gif, 16));

  // A JPEG is decoded at a reduced scale first: the same size, nearly the
  // same pixels.
  Image src = Image::make(2400, 1600, PixelFormat::rgba);
  for (int y = 0; y < 1600; ++y) {
    for (int x = 0; x < 2400; ++x) {
      uint8_t* p = src.pixels.data() + (static_cast<size_t>(y) * 2400 + x) * 4;
      // The largest values are 2399 / 10 = 239 and 1599 / 7 = 228, so neither gradient wraps
      // within a byte.
      p[0] = static_cast<uint8_t>(x / 10), p[1] = static_cast<uint8_t>(y / 7), p[2] = 90;
      p[3] = 255;
    }
  }
  const std::string jpeg = encodeJPEG(src, 90);
  // The target is 300 x 200, exactly one eighth of the source. libjpeg-turbo offers that scale, so
  // resize has nothing left to shrink.
  const FittedImage got = fitted(jpeg, 300);
  const Image want = wholeThenFit(jpeg, 300);
  EXPECT_EQ(got.width, 2400);
  EXPECT_EQ(got.height, 1600);
  // These two must stop the test on a mismatch, because the loop below indexes both pixel arrays
  // by the size of one.
  ASSERT_EQ(got.picture.width, want.width);
  ASSERT_EQ(got.picture.height, want.height);
  int64_t diff = 0;
  for (size_t i = 0; i < want.pixels.size(); ++i) {
    diff += std::abs(int{got.picture.pixels[i]} - int{want.pixels[i]});
  }
  // The mean difference per byte, alpha included: over 240000 bytes the sum must stay below
  // 720000.
  EXPECT_LT(diff / static_cast<int64_t>(want.pixels.size()), 3);
}

// A 900 KB PNG of 8192 x 8192 pixels (256 MB when decoded whole).
TEST(DecodeFitted, AHugePictureIsReadWithoutHoldingIt) {
  testutil::TempDir dir;
  const std::string path = (dir.path() / "bomb.png").string();
  testutil::writeAll(path, blackPNG(8192, 8192));
  Result r;
  const size_t peak = testutil::peakDuring([&] { r = readImageFile(background(), path); });
  EXPECT_EQ(json::marshal(*r.find("width")), "8192");
  EXPECT_EQ(json::marshal(*r.find("image_width")), "1568");
  // The decoder's own share is about 10 MiB: a 1568 x 1568 target of 9.4 MiB, one source row of 32
  // KiB and its column sums of 128 KiB. Holding the whole picture would go far past the limit.
  EXPECT_LT(peak, size_t{48} << 20) << "peak " << (peak >> 20) << " MiB";
  EXPECT_EQ(PixelBudget::process().inUse(), 0);
}

TEST(DecodeFitted, APictureAboveTheWholeBudgetIsRefused) {
  // A GIF's screen is decoded whole: 16384 x 16384 needs a gigabyte.
  testutil::TempDir dir;
  const std::string path = (dir.path() / "screen.gif").string();
  testutil::writeAll(
      path, testutil::makeGIF(16384, 16384, {{0, 0, 0}, {9, 9, 9}},
                              {{.width = 2, .height = 2, .indices = std::vector<uint8_t>(4, 1)}}));
  // The GIF path asks for twice the screen's pixels plus the target, here over 2 GiB, before the
  // picture is decoded. No amount of waiting could free that much, so the read has to throw.
  try {
    readImageFile(background(), path);
    ADD_FAILURE() << "read";
  } catch (const ToolError& e) {
    EXPECT_EQ(e.Code, "invalid_image");
    EXPECT_NE(e.Message.find("above the 256 MB limit"), std::string::npos) << e.Message;
  }
  EXPECT_EQ(PixelBudget::process().inUse(), 0);
}

TEST(PixelBudget, WaitsForMemoryInUseAndGivesUpWithItsContext) {
  PixelBudget budget(100);
  // 101 of 100 can never fit, so the answer must come at once; a wait under this context would
  // never end.
  EXPECT_TRUE(std::holds_alternative<PixelBudget::Refused>(budget.acquire(background(), 101)));

  auto first = budget.acquire(background(), 60);
  ASSERT_TRUE(std::holds_alternative<PixelBudget::Grant>(first));
  // A second that does not fit waits until the first is given back.
  std::atomic<bool> granted{false};
  std::thread t([&] {
    auto second = budget.acquire(background(), 60);
    granted = std::holds_alternative<PixelBudget::Grant>(second);
  });
  // Only when the second request is counted as waiting does the check that it has no grant mean
  // anything: 60 + 60 is above 100.
  testutil::eventually([&] { return budget.waiting() == 1; });
  EXPECT_FALSE(granted.load());
  // Assigning an empty grant gives the 60 back and wakes the waiter. It has to come before the
  // join, which would otherwise block for good.
  first = PixelBudget::Grant();
  t.join();
  EXPECT_TRUE(granted.load());
  // The second grant was local to the thread's lambda, so it is given back by the time the join
  // returns.
  EXPECT_EQ(budget.inUse(), 0);

  // A wait ends with its context.
  auto held = budget.acquire(background(), 100);
  const ContextPtr ctx = withCancel(background());
  // The cancel comes only after the main thread is waiting, so it is the wait that ends, not a
  // request made with a context already over.
  std::thread canceller([&] {
    testutil::eventually([&] { return budget.waiting() == 1; });
    ctx->cancel();
  });
  auto refused = budget.acquire(ctx, 1);
  canceller.join();
  ASSERT_TRUE(std::holds_alternative<PixelBudget::Refused>(refused));
  EXPECT_EQ(std::get<PixelBudget::Refused>(refused).message, "context canceled");
  // The refused request took nothing; the 100 still belong to held.
  EXPECT_EQ(budget.inUse(), 100);
}

}  // namespace
}  // namespace lumivar

/*
 * Runs readImageFile on real files in a temporary folder: one oversized JPEG that must be scaled,
 * and one file that is no picture.
 */
#include "computer/read_image.h"

#include <gtest/gtest.h>

#include <fstream>

#include "computer/image.h"
#include "testing/temp_dir.h"

namespace lumivar {
namespace {

TEST(ReadImageFile, WideJpegFitsAndBrokenFileIsInvalidImage) {
  testutil::TempDir dir;
  Image wide = Image::make(3000, 1, PixelFormat::rgba);
  // Filling every byte with 200 also sets alpha.
  std::fill(wide.pixels.begin(), wide.pixels.end(), 200);
  std::string path = (dir.path() / "wide.jpg").string();
  std::ofstream(path, std::ios::binary) << encodeJPEG(wide, 90);
  Result r = readImageFile(background(), path);
  EXPECT_EQ(json::marshal(*r.find("width")), "3000");
  EXPECT_EQ(json::marshal(*r.find("height")), "1");
  // The long side shrinks from 3000 to 1568. The same factor would turn the height of 1 into about
  // 0.52, yet one row must remain.
  EXPECT_EQ(json::marshal(*r.find("image_width")), "1568");
  EXPECT_EQ(json::marshal(*r.find("image_height")), "1");
  EXPECT_EQ(*r.find("image_type")->asString(), "image/jpeg");
  EXPECT_FALSE(r.find("image")->asString()->empty());

  std::string broken = (dir.path() / "broken.png").string();
  std::ofstream(broken) << "not a picture";
  try {
    readImageFile(background(), broken);
    FAIL() << "expected invalid_image";
  } catch (const ToolError& e) {
    EXPECT_EQ(e.Code, "invalid_image");
    // rfind with position 0 matches only at the start, so the decoder's own text may follow
    // freely.
    EXPECT_EQ(e.Message.rfind("无法读取这张图片：", 0), 0u) << e.Message;
  }
}

}  // namespace
}  // namespace lumivar

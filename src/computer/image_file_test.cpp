/*
 * Runs decodeImageFile on files in a scratch folder and checks both of its routes: content the
 * built-in decoders know, and conversion by the system tool for the rest. The fixture supplies the
 * folder and a fake platform root whose sips can be removed to show which route ran. Around each
 * test it also compares the conversion folders in the system temp directory, so successes,
 * failures and timeouts alike have to clean up.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "computer/image.h"
#include "fakes/fake_platform_root.h"
#include "testing/temp_dir.h"
#include "testing/test_images.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A set, because directory order is unspecified and TearDown compares two listings for equality.
std::set<std::string> conversionFolders() {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("lumivar-image-")) names.insert(name);
  }
  return names;
}

class DecodeImageFile : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(conversionFolders(), foldersBefore_) << "a conversion folder was left behind";
  }

  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    testutil::writeAll(path, bytes);
    return path;
  }

  // Success yields a fixed text, so a test that expects an error fails with a readable mismatch.
  static std::string errorOf(ImageOrError r) {
    if (auto* e = std::get_if<ImageError>(&r)) return e->message;
    return "(decoded)";
  }

  // Filled while the fixture is built, before the test body runs, so it is the listing TearDown
  // expects to find again.
  const std::set<std::string> foldersBefore_ = conversionFolders();
  testutil::TempDir dir_;
  testutil::FakePlatformRoot root_;
};

TEST_F(DecodeImageFile, OtherFormatsGoThroughTheSystemTool) {
  auto color = [](int x, int y) {
    // The values all fit a byte: x reaches 5 and y 3, giving at most 200 and 180, and blue falls
    // no lower than 200 - 15 = 185.
    return std::array<uint8_t, 3>{uint8_t(x * 40), uint8_t(y * 60), uint8_t(200 - x * y)};
  };
  const std::string path = write("photo.bmp", testutil::makeBMP(6, 4, color));
  ImageOrError r = decodeImageFile(background(), path);
  ASSERT_TRUE(std::holds_alternative<Image>(r)) << errorOf(r);
  const Image& img = std::get<Image>(r);
  ASSERT_EQ(img.width, 6);
  ASSERT_EQ(img.height, 4);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 6; ++x) {
      const uint8_t* p = img.pixels.data() + (y * 6 + x) * 4;
      const auto c = color(x, y);
      EXPECT_EQ((std::array<uint8_t, 4>{p[0], p[1], p[2], p[3]}),
                (std::array<uint8_t, 4>{c[0], c[1], c[2], 255}))
          << x << "," << y;
    }
  }
}

TEST_F(DecodeImageFile, BuiltInFormatsNeedNoTool) {
  // With the tool gone, a fallback could only return an ImageError, so a decoded picture proves
  // the built-in route.
  root_.removeTool("sips");
  Image src = testutil::noiseImage(5, 3, PixelFormat::nrgba, 11);
  // An extension that lies does not matter: the content decides.
  const std::string path = write("really-a-png.heic", testutil::makePNG(src));
  ImageOrError r = decodeImageFile(background(), path);
  ASSERT_TRUE(std::holds_alternative<Image>(r)) << errorOf(r);
  EXPECT_EQ(std::get<Image>(r).pixels, src.pixels);
}

TEST_F(DecodeImageFile, Failures) {
  const std::string junk = write("notes.heic", "this is no picture at all");
  const std::string missing = (dir_ / "missing.png").string();

  const std::string notUnderstood = errorOf(decodeImageFile(background(), junk));
  EXPECT_TRUE(notUnderstood.starts_with("sips 转换失败：")) << notUnderstood;
  EXPECT_NE(notUnderstood.find("no decode delegate"), std::string::npos) << notUnderstood;
  EXPECT_NE(notUnderstood.find("Unable to convert " + junk), std::string::npos) << notUnderstood;

  // A file that cannot be read ends the call before decoding or conversion, hence no sips prefix.
  const std::string noFile = errorOf(decodeImageFile(background(), missing));
  EXPECT_EQ(noFile, "open " + missing + ": No such file or directory");

  const std::string fifo = (dir_ / "pipe.png").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(errorOf(decodeImageFile(background(), fifo)), "read " + fifo + ": not a regular file");
  EXPECT_EQ(errorOf(decodeImageFile(background(), dir_.path().string())),
            "read " + dir_.path().string() + ": not a regular file");

  root_.removeTool("sips");
  const std::string noTool = errorOf(decodeImageFile(background(), junk));
  EXPECT_TRUE(noTool.starts_with("sips 转换失败：")) << noTool;
  EXPECT_GT(noTool.size(), std::string("sips 转换失败：").size()) << "says why";
}

TEST_F(DecodeImageFile, AHangingToolIsStoppedByTheLimitOrTheContext) {
  const std::string path = write("stuck.hang", "not an image");
  // The bytes fit no built-in decoder, so each call reaches the tool; the text after the prefix
  // tells the tool limit, the context's deadline and a cancelled context apart.
  EXPECT_EQ(errorOf(decodeImageFile(background(), path, 200ms)), "sips 转换失败：timed out");

  const ContextPtr ctx = withTimeout(background(), 200ms);
  EXPECT_EQ(errorOf(decodeImageFile(ctx, path)), "sips 转换失败：context deadline exceeded");

  const ContextPtr cancelled = withCancel(background());
  cancelled->cancel();
  EXPECT_EQ(errorOf(decodeImageFile(cancelled, path)), "sips 转换失败：context canceled");
}

TEST_F(DecodeImageFile, ConversionsRunSideBySide) {
  constexpr int kThreads = 4;
  std::vector<std::string> paths;
  for (int i = 0; i < kThreads; ++i) {
    auto shade = [i](int, int) { return std::array<uint8_t, 3>{uint8_t(i * 50), 7, 9}; };
    paths.push_back(write("p" + std::to_string(i) + ".bmp", testutil::makeBMP(3, 2, shade)));
  }
  // Sized before the threads start: each writes its own element and the vector never reallocates
  // under them.
  std::vector<ImageOrError> results(kThreads);
  {
    // The jthreads join when this block closes, so the results are complete when read below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] { results[i] = decodeImageFile(background(), paths[i]); });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(std::holds_alternative<Image>(results[i])) << errorOf(results[i]);
    EXPECT_EQ(std::get<Image>(results[i]).pixels[0], i * 50) << "each got its own picture";
  }
}

}  // namespace
}  // namespace lumivar

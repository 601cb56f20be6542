/*
 * Checks extraction from small archives built in memory into temporary folders: what is written
 * and with which modes, what is skipped, and the code and message of each refusal. The limit tests
 * sit right at the boundary, with one case that just fits and one that is just over. Most tests
 * pass "p" as the folder and put the entries under "r/p/", so a path in the destination is the
 * entry's name without that prefix.
 */
#include "plugins/extract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "plugins/zip_fixture.h"
#include "testing/temp_dir.h"
#include "testing/tool_error.h"

namespace lumivar {
namespace {

using testutil::makeZip;
using testutil::readAll;
using testutil::TempDir;
using testutil::ZipEntry;

// Uses lstat so that a link would be reported as itself, and masks off the file type to leave only
// the permission bits.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Bytes that do not compress.
std::string noise(size_t n) {
  std::string s(n, '\0');
  // A fixed, non-zero start value: every run gets the same bytes, and with zero the shifts and
  // xors below would yield nothing but zeros.
  uint32_t x = 2463534242u;
  for (char& ch : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x);
  }
  return s;
}

TEST(Extract, WritesOnlyThePluginFolderWithNormalisedModes) {
  // "lintx" shares its first letters with the wanted folder and must still be left out. The modes
  // 0700 and 0666 show that only the execute bit matters, not the stored permissions.
  const std::string zip = makeZip({
      {"repo-main/"},
      {"repo-main/README.md", "top"},
      {"repo-main/plugins/lint/run.sh", "#!/bin/sh\n", S_IFREG | 0700},
      {"repo-main/plugins/lint/notes.txt", "notes", S_IFREG | 0666},
      {"repo-main/plugins/lint/deep/a/b.txt", "b"},
      {"repo-main/plugins/lintx/other.txt", "not this one"},
      // A link elsewhere in the repository is never looked at.
      {"repo-main/docs/link", "/etc/passwd", S_IFLNK | 0777},
  });
  TempDir dest;
  // The three files are run.sh, notes.txt and deep/a/b.txt; folders aren't part of the result.
  EXPECT_EQ(extractFolder(zip, "plugins/lint", dest.path().string()), 3);
  EXPECT_EQ(readAll(dest / "run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(modeOf(dest / "run.sh"), 0755u);
  EXPECT_EQ(modeOf(dest / "notes.txt"), 0644u);
  EXPECT_EQ(readAll(dest.path() / "deep/a/b.txt"), "b");
  // No entry lists this folder. It exists only because b.txt's name implies it.
  EXPECT_EQ(modeOf(dest.path() / "deep/a"), 0755u);
  EXPECT_FALSE(std::filesystem::exists(dest / "other.txt"));
  EXPECT_FALSE(std::filesystem::exists(dest / "README.md"));

  TempDir whole;
  // An empty folder name selects the whole repository, so now the link is reached and refuses the
  // archive.
  EXPECT_THAT(testutil::raised([&] { extractFolder(zip, "", whole.path().string()); }).Message,
              ::testing::StartsWith("插件压缩包里有符号链接：repo-main/docs/link"));
}

TEST(Extract, EntriesOutsideATopFolderAndTheFolderItselfAreSkipped) {
  const std::string zip = makeZip({{"loose.txt", "x"}, {"top/p/"}, {"top/p/a.txt", "a"}});
  TempDir dest;
  // "loose.txt" has no top folder and "top/p/" is the wanted folder itself, which leaves one file.
  EXPECT_EQ(extractFolder(zip, "p", dest.path().string()), 1);
  // A folder that the archive doesn't contain is no error, just a result of 0.
  EXPECT_EQ(extractFolder(zip, "missing", dest.path().string()), 0);
}

TEST(Extract, RefusesUnsafeEntries) {
  struct Case {
    const char* what;
    std::string zip;
    const char* code;
    const char* message;
  };
  // The NUL is patched into the finished archive in place of one letter, so lengths and offsets
  // stay valid. The last archive holds 5000 bytes that don't compress, so keeping 2000 cuts into
  // the content and loses the directory at the end.
  const std::vector<Case> cases = {
      {"dot-dot", makeZip({{"r/p/../../x", "x"}}), "unsafe_archive",
       "插件压缩包里有不安全的路径：r/p/../../x"},
      {"dot-dot at the end", makeZip({{"r/p/a/..", "x"}}), "unsafe_archive",
       "插件压缩包里有不安全的路径：r/p/a/.."},
      {"absolute", makeZip({{"/r/p/x", "x"}}), "unsafe_archive",
       "插件压缩包里有不安全的路径：/r/p/x"},
      {"backslash", makeZip({{"r/p/a\\b", "x"}}), "unsafe_archive",
       "插件压缩包里有不安全的路径：r/p/a\\b"},
      {"NUL", testutil::patchAll(makeZip({{"r/p/aQb", "x"}}), "aQb", std::string("a\0b", 3)),
       "unsafe_archive", "插件压缩包里有不安全的路径：r/p/a\\0b"},
      {"symlink", makeZip({{"r/p/l", "../../x", S_IFLNK | 0777}}), "unsafe_archive",
       "插件压缩包里有符号链接：r/p/l"},
      {"fifo", makeZip({{"r/p/f", "", S_IFIFO | 0644}}), "unsafe_archive",
       "插件压缩包里有特殊文件：r/p/f"},
      {"device", makeZip({{"r/p/d", "", S_IFCHR | 0644}}), "unsafe_archive",
       "插件压缩包里有特殊文件：r/p/d"},
      {"not a zip", "this is not a zip archive", "download_failed", "下载的文件不是有效的 zip。"},
      {"cut short", makeZip({{"r/p/a", noise(5000)}}).substr(0, 2000), "download_failed",
       "下载的文件不是有效的 zip。"},
  };
  for (const Case& c : cases) {
    // A fresh destination for each case, as a refused archive may leave files behind.
    TempDir dest;
    ToolError e = testutil::raised([&] { extractFolder(c.zip, "p", dest.path().string()); });
    EXPECT_EQ(e.Code, c.code) << c.what;
    EXPECT_EQ(e.Message, c.message) << c.what;
  }
}

TEST(Extract, CountsFilesAndInflatedBytes) {
  std::vector<ZipEntry> many;
  // The files lie directly in the plugin folder, which isn't counted itself, so 10000 of them
  // reach the cap exactly.
  for (int i = 0; i < 10000; ++i) many.push_back({"r/p/f" + std::to_string(i), ""});
  TempDir ok;
  EXPECT_EQ(extractFolder(makeZip(many), "p", ok.path().string()), 10000);
  many.push_back({"r/p/one-more", ""});
  TempDir refused;
  ToolError e =
      testutil::raised([&] { extractFolder(makeZip(many), "p", refused.path().string()); });
  EXPECT_EQ(e.Code, "too_large");
  EXPECT_EQ(e.Message, "插件文件太多。");

  // Limits counted over all files, as the content inflates.
  const std::string two =
      makeZip({{"r/p/a", std::string(600, 'a')}, {"r/p/b", std::string(401, 'b')}});
  TempDir small;
  // The first file uses 600 of 1000 bytes and leaves 400, so the second, with 401, is one byte too
  // many, though each alone would fit.
  e = testutil::raised(
      [&] { extractFolder(two, "p", small.path().string(), {.files = 10, .bytes = 1000}); });
  EXPECT_EQ(e.Message, "插件解压后超过 200 MB。");
  TempDir exact;
  // Exactly 1000 bytes still pass, since only a total above the limit is refused.
  EXPECT_EQ(extractFolder(makeZip({{"r/p/a", std::string(1000, 'a')}}), "p", exact.path().string(),
                          {.files = 10, .bytes = 1000}),
            1);
}

TEST(Extract, EveryFolderCountsAgainstTheEntryCap) {
  // What each archive writes into the plugin folder, against a cap of 4.
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    bool refused;
  };
  // "a/b/c/d/x" makes four folders and a file, 5 in all, while "a/b/c/x" makes 4. With "a/x",
  // "a/y" and then "a/", the two files, the implied folder and its late entry also come to 4, so
  // one more file is refused.
  const std::vector<Case> cases = {
      {"four folder entries", {{"r/p/a/"}, {"r/p/b/"}, {"r/p/c/"}, {"r/p/d/"}}, false},
      {"five folder entries", {{"r/p/a/"}, {"r/p/b/"}, {"r/p/c/"}, {"r/p/d/"}, {"r/p/e/"}}, true},
      {"a file four folders deep", {{"r/p/a/b/c/d/x", "x"}}, true},
      {"a file three folders deep", {{"r/p/a/b/c/x", "x"}}, false},
      {"a folder listed after its files", {{"r/p/a/x", "x"}, {"r/p/a/y", "y"}, {"r/p/a/"}}, false},
      {"and one more file", {{"r/p/a/x", "x"}, {"r/p/a/y", "y"}, {"r/p/a/"}, {"r/p/z", ""}}, true},
      {"entries outside the plugin are free",
       {{"r/other/a/"}, {"r/other/b/"}, {"r/other/c/"}, {"r/other/d/"}, {"r/other/e/"}, {"r/p/x"}},
       false},
  };
  for (const Case& c : cases) {
    TempDir dest;
    const std::string zip = makeZip(c.entries);
    if (c.refused) {
      ToolError e =
          testutil::raised([&] { extractFolder(zip, "p", dest.path().string(), {.files = 4}); });
      EXPECT_EQ(e.Code, "too_large") << c.what;
      EXPECT_EQ(e.Message, "插件文件太多。") << c.what;
    } else {
      EXPECT_NO_THROW(extractFolder(zip, "p", dest.path().string(), {.files = 4})) << c.what;
    }
  }
}

TEST(Extract, LongNamesInFailuresAreCut) {
  // Names past the file system's limit fail to be written; the failure
  // shows a shortened path, not the whole name.
  const std::string longName(60000, 'n');
  // The three names fail in different places: opening the file, making a listed folder, and making
  // a folder that a file's name implies.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"file", makeZip({{"r/p/" + longName, "x"}})},
      {"folder", makeZip({{"r/p/" + longName + "/"}})},
      {"implied folder", makeZip({{"r/p/" + longName + "/x", "x"}})},
  };
  for (const auto& c : cases) {
    const char* what = c.first;
    TempDir dest;
    ToolError e = testutil::raised([&] { extractFolder(c.second, "p", dest.path().string()); });
    EXPECT_EQ(e.Code, "io_error") << what;
    // The bound is far below the name's 60000 bytes, so it fails if the path is put into the
    // message whole.
    EXPECT_LT(e.Message.size(), 400u) << what;
    EXPECT_THAT(e.Message, ::testing::HasSubstr(": File name too long")) << what;
  }
}

TEST(Extract, DeclaredSizesAreNotTrusted) {
  // 200 MiB + 1 of zeros deflates to a few hundred KiB.
  const std::string bomb = makeZip({{"r/p/zeros", std::string(kExtractByteLimit + 1, '\0')}});
  // Makes sure that the archive really is tiny next to its content; a stored copy would be over
  // 200 MiB.
  ASSERT_LT(bomb.size(), 1u << 20);
  TempDir dest;
  ToolError e = testutil::raised([&] { extractFolder(bomb, "p", dest.path().string()); });
  EXPECT_EQ(e.Code, "too_large");
  // The same archive claiming 10 bytes is stopped all the same, by the
  // limit or by the check of the data against its record.
  TempDir lied;
  e = testutil::raised(
      [&] { extractFolder(testutil::lieAboutSizes(bomb, 10), "p", lied.path().string()); });
  EXPECT_THAT(e.Code, ::testing::AnyOf("too_large", "download_failed"));
  // The partial file is still there, because extraction doesn't clean up after a refusal. Its size
  // shows that at most one byte beyond the limit was written.
  EXPECT_LE(std::filesystem::file_size(lied / "zeros"), uint64_t{kExtractByteLimit} + 1);
}

}  // namespace
}  // namespace lumivar

// Hostile repository archives through the whole installation: each is
// refused, and neither the installed plugin nor the registry changes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "plugins/extract.h"
#include "plugins/plugin_fixture.h"
#include "plugins/zip_fixture.h"
#include "testing/tool_error.h"

namespace lumivar {
namespace {

using testutil::makeZip;
using testutil::ZipEntry;
using HostileArchives = testutil::PluginFixture;

// The request path that download builds for octo/market at main. A body arranged here is what
// install receives as the repository archive.
constexpr const char* kArchive = "/codeload/octo/market/zip/main";
// The archive's top folder followed by the plugin's folder in the repository. The trailing slash
// lets the same string serve as a directory entry and as a name prefix.
const std::string kTop = "market-main/plugins/alpha/";

// Puts the extra entries after an ordinary alpha plugin, so a refusal is due to the extra entry
// and not to a missing plugin folder.
std::vector<ZipEntry> withAlpha(std::vector<ZipEntry> extra) {
  std::vector<ZipEntry> all = {{"market-main/"}, {kTop}, {kTop + "README.md", "alpha"}};
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

TEST_F(HostileArchives, EachIsRefusedWithoutATrace) {
  addMarket();
  install("alpha");
  install("beta");
  const std::string registryBefore = registry();
  const auto treeBefore = tree();

  std::vector<ZipEntry> many = withAlpha({});
  for (int i = 0; i < 10001; ++i) many.push_back({kTop + "f/" + std::to_string(i), ""});
  std::vector<ZipEntry> folders = withAlpha({});
  for (int i = 0; i < 20000; ++i) folders.push_back({kTop + "d" + std::to_string(i) + "/"});
  const std::string bomb =
      makeZip(withAlpha({{kTop + "zeros", std::string(kExtractByteLimit + 1, '\0')}}));
  const std::string overLimit =
      makeZip(withAlpha({{kTop + "a", std::string(kExtractByteLimit / 2, '\0')},
                         {kTop + "b", std::string(kExtractByteLimit / 2 + 1, '\0')}}));
  struct Case {
    const char* what;
    std::string body;
    const char* code;
    const char* message;  // a prefix
  };
  const std::vector<Case> cases = {
      {"../ inside the plugin", makeZip(withAlpha({{kTop + "x/../../../../escape", "x"}})),
       "unsafe_archive", "插件压缩包里有不安全的路径："},
      {"absolute name", makeZip(withAlpha({{"/etc/evil", "x"}})), "unsafe_archive",
       "插件压缩包里有不安全的路径：/etc/evil"},
      {"backslash", makeZip(withAlpha({{kTop + "a\\..\\..\\x", "x"}})), "unsafe_archive",
       "插件压缩包里有不安全的路径："},
      {"NUL",
       testutil::patchAll(makeZip(withAlpha({{kTop + "aQb", "x"}})), "aQb", std::string("a\0b", 3)),
       "unsafe_archive", "插件压缩包里有不安全的路径："},
      {"symlink in the plugin", makeZip(withAlpha({{kTop + "l", "/etc/passwd", S_IFLNK | 0777}})),
       "unsafe_archive", "插件压缩包里有符号链接："},
      {"FIFO", makeZip(withAlpha({{kTop + "fifo", "", S_IFIFO | 0644}})), "unsafe_archive",
       "插件压缩包里有特殊文件："},
      {"block device", makeZip(withAlpha({{kTop + "disk", "", S_IFBLK | 0644}})), "unsafe_archive",
       "插件压缩包里有特殊文件："},
      {"10001 files", makeZip(many), "too_large", "插件文件太多。"},
      {"20000 folders", makeZip(folders), "too_large", "插件文件太多。"},
      {"200 MiB + 1 over two files", overLimit, "too_large", "插件解压后超过 200 MB。"},
      {"small archive inflating past 200 MiB", bomb, "too_large", "插件解压后超过 200 MB。"},
      {"central directory lying about sizes", testutil::lieAboutSizes(bomb, 16), "", ""},
      {"not a zip", "<html>rate limited</html>", "download_failed", "下载的文件不是有效的 zip。"},
      {"truncated zip", makeZip(withAlpha({})).substr(0, 60), "download_failed",
       "下载的文件不是有效的 zip。"},
  };
  for (const Case& c : cases) {
    github_.arrange(kArchive, {.body = c.body});
    ToolError e = testutil::raised([&] { install("alpha"); });
    if (*c.code) {
      EXPECT_EQ(e.Code, c.code) << c.what;
      EXPECT_THAT(e.Message, ::testing::StartsWith(c.message)) << c.what;
    } else {
      EXPECT_THAT(e.Code, ::testing::AnyOf("too_large", "download_failed")) << c.what;
    }
    EXPECT_EQ(registry(), registryBefore) << c.what;
    EXPECT_TRUE(tree() == treeBefore) << c.what;
  }

  // A link elsewhere in the repository is never looked at.
  github_.arrange(kArchive, {.body = makeZip(withAlpha({{"market-main/docs/l", "/", S_IFLNK | 0777},
                                                        {kTop + "ok.txt", "ok"}}))});
  EXPECT_TRUE(install("alpha").find("ok"));
  EXPECT_TRUE(std::filesystem::exists(plugins() / "octo-market/alpha/ok.txt"));
}

TEST_F(HostileArchives, TenThousandEntriesInstall) {
  addMarket();
  // README.md, the folder f that the names imply and 9998 files in it.
  std::vector<ZipEntry> many = withAlpha({});
  for (int i = 0; i < 9998; ++i) many.push_back({kTop + "f/" + std::to_string(i), ""});
  github_.arrange(kArchive, {.body = makeZip(many)});
  EXPECT_TRUE(install("alpha").find("ok"));
  many.push_back({kTop + "f/one-more", ""});
  github_.arrange(kArchive, {.body = makeZip(many)});
  EXPECT_EQ(testutil::raised([&] { install("alpha"); }).Message, "插件文件太多。");
}

}  // namespace
}  // namespace lumivar

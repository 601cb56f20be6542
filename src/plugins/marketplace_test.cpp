#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "plugins/plugin_fixture.h"
#include "plugins/plugin_manager.h"
#include "plugins/zip_fixture.h"
#include "testing/lock_util.h"
#include "testing/tool_error.h"

namespace lumivar {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using Marketplaces = testutil::PluginFixture;

// Flattens the list into one string, so that a comparison covers the order as well as each name,
// repository and ref.
std::string names(const std::vector<marketplaceRef>& list) {
  std::string out;
  for (const marketplaceRef& m : list) out += m.name + "=" + m.repo + "@" + m.ref + " ";
  return out;
}

TEST_F(Marketplaces, AddListAndRemove) {
  EXPECT_EQ(names(manager_->marketplaces()),
            "korvel-plugins-official=veldmarch/korvel-plugins-official@main ");
  Result added = manager_->addMarketplace(background(), "octo/market", "main");
  EXPECT_EQ(
      json::marshal(added),
      R"({"ok":true,"marketplace":{"name":"octo-market","repo":"octo/market","ref":"main"}})");
  // The registry text after the first add, to show below that a repeated add leaves the file
  // alone.
  const std::string saved = registry();
  // The same repository again (letters in another case, another ref) is the stored entry.
  Result again = manager_->addMarketplace(background(), "Octo/Market", "main");
  // The stored spelling "octo/market" comes back, not the "Octo/Market" that was asked for.
  EXPECT_EQ(json::marshal(*again.find("marketplace")),
            R"({"name":"octo-market","repo":"octo/market","ref":"main"})");
  EXPECT_EQ(registry(), saved);

  // No usable name: the repository with "-" for "/".
  commitFiles(root(), "octo/tools",
              {{".korvel-plugin/marketplace.json", R"({"name": "-bad", "plugins": []})"}});
  // "-bad" does not pass as a name, so the add falls back to the repository text instead of
  // failing.
  EXPECT_EQ(*manager_->addMarketplace(background(), "octo/tools", "main")
                 .find("marketplace")
                 ->find("name")
                 ->asString(),
            "octo-tools");
  // Another repository under a taken name.
  commitFiles(root(), "evil/market",
              {{".korvel-plugin/marketplace.json", R"({"name": "octo-market"})"}});
  // evil/market's catalog calls itself octo-market. Taking it would redirect an existing name to
  // other contents, so the add is refused and the message names the repository that holds the
  // name.
  ToolError e =
      testutil::raised([&] { manager_->addMarketplace(background(), "evil/market", "main"); });
  EXPECT_EQ(e.Code, "exists");
  EXPECT_EQ(e.Message, "已经有一个名为 octo-market 的插件市场（octo/market）。");

  EXPECT_EQ(names(manager_->marketplaces()),
            "korvel-plugins-official=veldmarch/korvel-plugins-official@main "
            "octo-market=octo/market@main octo-tools=octo/tools@main ");
  EXPECT_EQ(manager_->findMarketplace("octo-tools").repo, "octo/tools");
  e = testutil::raised([&] { manager_->findMarketplace("nope"); });
  EXPECT_EQ(e.Message, "没有名为 nope 的插件市场。");

  e = testutil::raised([&] { manager_->removeMarketplace("korvel-plugins-official"); });
  EXPECT_EQ(e.Code, "builtin");
  EXPECT_EQ(e.Message, "官方插件市场不能移除。");
  EXPECT_EQ(json::marshal(manager_->removeMarketplace("octo-tools")),
            R"({"ok":true,"removed":true})");
  // Removing a name that is not there is no error; only "removed" tells the two calls apart.
  EXPECT_EQ(json::marshal(manager_->removeMarketplace("octo-tools")),
            R"({"ok":true,"removed":false})");
}

// The registry file is written by hand here. The entry for x/y must neither replace the built-in
// repository nor appear as a second one, while the ordinary entry beside it is still listed.
TEST_F(Marketplaces, AStoredEntryNamedLikeTheBuiltInIsIgnored) {
  testutil::writeAll(
      data_ / "plugins.json",
      R"({"marketplaces": [{"name": "korvel-plugins-official", "repo": "x/y", "ref": "main"},
                         {"name": "m", "repo": "o/m", "ref": "dev"}]})");
  EXPECT_EQ(names(manager_->marketplaces()),
            "korvel-plugins-official=veldmarch/korvel-plugins-official@main m=o/m@dev ");
}

TEST_F(Marketplaces, CatalogFromTheArchiveWhenTheRawFileFails) {
  manager_->addMarketplace(background(), "octo/market", "main");
  // The add above read the catalog while the raw file still worked. From here that path answers
  // 500, so the listing has to come from the zip archive, which the request check below confirms.
  github_.arrange("/raw/octo/market/main/.korvel-plugin/marketplace.json", {.status = 500});
  Result listed = manager_->catalogResult(background(), "octo-market");
  EXPECT_EQ(*listed.find("marketplace")->asString(), "octo-market");
  ASSERT_EQ(listed.find("plugins")->asArray()->size(), 3u);
  // Fields without a value are listed as null rather than left out.
  EXPECT_EQ(
      json::marshal((*listed.find("plugins")->asArray())[1]),
      R"({"name":"beta","description":null,"version":"2.0.0","category":null,"source":"beta"})");
  EXPECT_THAT(github_.requests(), Contains("/codeload/octo/market/zip/main"));

  // A repository that downloads well but has no catalog is told apart from a catalog that does not
  // parse, and from a repository that cannot be downloaded at all.
  commitFiles(root(), "octo/plain", {{"README.md", "nothing here"}});
  ToolError e =
      testutil::raised([&] { manager_->addMarketplace(background(), "octo/plain", "main"); });
  EXPECT_EQ(e.Code, "not_found");
  EXPECT_EQ(e.Message,
            "octo/plain 不是 Korvel Code 插件市场（没有 .korvel-plugin/marketplace.json）。");
  commitFiles(root(), "octo/broken", {{".korvel-plugin/marketplace.json", "{"}});
  e = testutil::raised([&] { manager_->addMarketplace(background(), "octo/broken", "main"); });
  EXPECT_EQ(e.Code, "invalid_marketplace");
  e = testutil::raised([&] { manager_->addMarketplace(background(), "octo/none", "main"); });
  EXPECT_EQ(e.Code, "download_failed");
  EXPECT_EQ(e.Message, "无法下载 octo/none（main）：HTTP 404");
}

TEST_F(Marketplaces, ACatalogOver16MiBIsReadOnlyThatFar) {
  // Valid JSON, were it read whole.
  const std::string big = R"({"name": "big", "pad": ")" + std::string(16 << 20, ' ') + R"("})";
  // The 16 MiB of padding plus the text around it exceed the limit, so the closing quote and brace
  // are cut off and the parse fails. The raw file and the archive both hold the same text, so the
  // fallback cannot succeed either.
  github_.arrange("/raw/octo/big/main/.korvel-plugin/marketplace.json", {.body = big});
  github_.arrange("/codeload/octo/big/zip/main",
                  {.body = testutil::makeZip({{"big-main/.korvel-plugin/marketplace.json", big}})});
  ToolError e =
      testutil::raised([&] { manager_->addMarketplace(background(), "octo/big", "main"); });
  EXPECT_EQ(e.Code, "invalid_marketplace");
  EXPECT_EQ(e.Message, "插件市场的 marketplace.json 无法解析。");
  EXPECT_THAT(github_.requests(), Contains("/codeload/octo/big/zip/main"));
}

TEST_F(Marketplaces, DownloadsAreCappedCutOffAndCancellable) {
  const std::string url = github_.base() + "/raw/big";
  // One byte over the limit of 1024 is enough to fail. The message gives the limit in whole
  // megabytes, so 1024 bytes read as 0 MB.
  github_.arrange("/raw/big", {.body = std::string(1025, 'x')});
  EXPECT_EQ(manager_->fetcher().get(background(), url, 1024).error().text, "文件超过 0 MB");
  github_.arrange("/raw/big", {.body = std::string(2 << 20, 'x')});
  EXPECT_EQ(manager_->fetcher().get(background(), url, 1 << 20).error().text, "文件超过 1 MB");
  // A body of exactly the limit, 2 MiB, is accepted whole.
  EXPECT_EQ(manager_->fetcher().get(background(), url, 2 << 20)->size(), size_t{2} << 20);

  // The connection ends after 70000 of 300000 bytes. The short body must be reported as a failed
  // download, not handed on as an archive.
  github_.arrange("/codeload/octo/market/zip/main",
                  {.body = std::string(300000, 'z'), .cutAfter = 70000});
  ToolError e =
      testutil::raised([&] { manager_->fetcher().archive(background(), "octo/market", "main"); });
  EXPECT_EQ(e.Code, "download_failed");
  EXPECT_THAT(e.Message, HasSubstr("无法下载 octo/market（main）："));

  // A body that would take hours, cancelled once the stand-in has the
  // request: only the cancellation can end the download before the guard.
  github_.arrange("/codeload/octo/market/zip/main",
                  {.body = std::string(300000, 'z'), .slowPiece = std::chrono::hours(1)});
  const auto asked = [&] {
    return std::ranges::count(github_.requests(), "/codeload/octo/market/zip/main");
  };
  // The cut-off download above already asked for this path, so the canceller waits for the count
  // to grow past this value instead of for the first request.
  const auto before = asked();
  ContextPtr ctx = withCancel(background());
  // Cancelling from a second thread, and only after the request arrived, makes sure that a running
  // download is interrupted rather than one that never began.
  std::thread canceller([&] {
    testutil::eventually([&] { return asked() > before; });
    ctx->cancel();
  });
  {
    testutil::HangGuard guard("cancelled download still running");
    EXPECT_THROW(manager_->fetcher().archive(ctx, "octo/market", "main"), Cancelled);
  }
  // The thread uses ctx, asked and before by reference, so it must end before they go out of
  // scope.
  canceller.join();
}

TEST_F(Marketplaces, SendsItsUserAgentAndEscapesRefs) {
  commitFiles(root(), "octo/market", {{"x", "y"}});
  // The branch is created at the commit just made, without switching to it. Its slash makes the
  // ref span two path segments, and the recorded request shows it between the repository and the
  // file path.
  runGit(root() + "/octo/market", {"branch", "release/1.0"});
  manager_->addMarketplace(background(), "octo/market", "release/1.0");
  EXPECT_THAT(github_.requests(),
              Contains("/raw/octo/market/release/1.0/.korvel-plugin/marketplace.json"));
  EXPECT_THAT(github_.userAgents(), ::testing::Each(std::string("Lumivar-Helper/13.0.0")));
}

}  // namespace
}  // namespace lumivar

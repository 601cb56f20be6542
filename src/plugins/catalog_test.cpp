/*
 * Tests the name, repository and ref patterns, the plugins file's encoding and decoding, and the
 * path from catalog text to a plugin's origin. The catalog tests feed literal JSON through the
 * real parser, so the parser and originOf are exercised together. Accepted and refused sources sit
 * in two tables whose rows print their input when they fail; the refusals compare both the error
 * code and the exact message.
 */
#include "plugins/catalog.h"

#include <gtest/gtest.h>

#include "plugins/registry.h"
#include "testing/tool_error.h"

namespace lumivar {
namespace {

TEST(Names, PatternsOfNamesReposAndRefs) {
  EXPECT_TRUE(validPluginName("a"));
  EXPECT_TRUE(validPluginName("Lint_2.x-y"));
  // 100 characters pass, while the list below shows 101 refused.
  EXPECT_TRUE(validPluginName(std::string(100, 'a')));
  for (const std::string& bad :
       std::vector<std::string>{"", ".hidden", "-x", "_x", "a/b", "a b", std::string(101, 'a')})
    EXPECT_FALSE(validPluginName(bad)) << bad;

  EXPECT_TRUE(validRepo("octo/tools"));
  EXPECT_TRUE(validRepo("o.-_/n.-_"));
  // The two checks differ on "..": validRepoPattern accepts "a..b/c", which validRepo refuses just
  // below.
  EXPECT_TRUE(validRepoPattern("a..b/c"));
  for (const char* bad : {"a..b/c", "octo", "octo/", "/tools", "a/b/c", "a b/c"})
    EXPECT_FALSE(validRepo(bad)) << bad;

  EXPECT_TRUE(validRef("main"));
  EXPECT_TRUE(validRef("release/1.2"));
  EXPECT_TRUE(validRef("_x"));
  // "a~1" is refused as a ref although escapeRef would keep the "~", so passing one check says
  // nothing about the other.
  for (const std::string& bad :
       std::vector<std::string>{"", "-x", "/x", "a..b", "a b", "a~1", std::string(201, 'a')})
    EXPECT_FALSE(validRef(bad)) << bad;

  EXPECT_EQ(splitPluginId("m/p/q"), std::nullopt);  // "p/q" is no name
  EXPECT_EQ(splitPluginId("m/p"), std::make_pair(std::string("m"), std::string("p")));
  for (const char* bad : {"mp", "m/.p", "-m/p", "m/", "/p"})
    EXPECT_EQ(splitPluginId(bad), std::nullopt);
}

TEST(Registry, FileRoundTripAndDamagedFiles) {
  pluginsFile f;
  // Pins the exact text, including the one-space indent, the empty arrays and the lack of a final
  // newline.
  EXPECT_EQ(encodePluginsFile(f),
            "{\n \"version\": 1,\n \"marketplaces\": [],\n \"plugins\": []\n}");
  f.marketplaces.push_back({"m", "o/r", "main"});
  f.plugins.push_back({"m/p", "p", "1.0", false, "2025-03-01T08:30:00Z"});
  auto back = parsePluginsFile(*json::tryParse(encodePluginsFile(f)));
  // Fatal on failure, because the lines below dereference back.
  ASSERT_TRUE(back);
  EXPECT_EQ(back->marketplaces[0].repo, "o/r");
  EXPECT_EQ(back->plugins[0].id, "m/p");
  EXPECT_FALSE(back->plugins[0].enabled);

  EXPECT_FALSE(parsePluginsFile(*json::tryParse(R"({"plugins": {}})")));
  // A number and an entry whose id is not text are dropped without failing the file. The third
  // entry survives with empty "version" and "installed", and "marketplaces" may be missing
  // altogether.
  auto skipped = parsePluginsFile(*json::tryParse(
      R"({"plugins": [1, {"id": 2}, {"id": "a/b", "name": "b", "version": "", "enabled": true,
          "installed": ""}]})"));
  ASSERT_TRUE(skipped);
  ASSERT_EQ(skipped->plugins.size(), 1u);
  EXPECT_TRUE(skipped->plugins[0].enabled);

  EXPECT_EQ(utcStamp(std::chrono::system_clock::from_time_t(1740817800)), "2025-03-01T08:30:00Z");
}

// Records a failure and returns an empty catalog when the text does not parse, so a test goes on
// without dereferencing an empty optional. A fatal assertion could not be used in a function that
// returns a value.
marketplaceCatalog catalogOf(const char* text) {
  auto c = parseCatalog(text);
  EXPECT_TRUE(c) << text;
  return c.value_or(marketplaceCatalog{});
}

TEST(Catalog, ParsingRefusesMembersOfTheWrongKind) {
  // Unknown members such as "x" are ignored, and both plugin entries are kept although one is a
  // number.
  auto c =
      catalogOf(R"({"name": "m", "metadata": {"pluginRoot": "./p"}, "plugins": [1, {}], "x": 1})");
  EXPECT_EQ(c.name, "m");
  EXPECT_EQ(c.pluginRoot, "./p");
  EXPECT_EQ(c.plugins.size(), 2u);
  for (const char* bad : {"[]", "{", R"({"name": 1})", R"({"plugins": {}})", R"({"metadata": []})",
                          R"({"metadata": {"pluginRoot": 1}})"})
    EXPECT_FALSE(parseCatalog(bad)) << bad;

  // The number and the entry with an invalid name vanish; the third keeps its object source
  // unchanged and gets null for the two keys it lacks.
  auto listed = catalogListing(catalogOf(
      R"({"plugins": [7, {"name": ".bad"}, {"name": "ok", "version": "1", "source": {"a": 1}}]})"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(json::marshal(listed[0]),
            R"({"name":"ok","description":null,"version":"1","category":null,"source":{"a":1}})");
}

TEST(Catalog, OriginOfEachKindOfSource) {
  struct Case {
    const char* catalog;
    const char* entry;
    const char* repo;
    const char* ref;
    const char* folder;
  };
  // The first rows have string sources and so keep the caller's "m/r" and "main". Object sources
  // replace both, with "HEAD" when no ref is given; the row with both "sha" and "ref" shows that
  // "sha" wins.
  const Case cases[] = {
      {"{}", R"({"source": "./plugins/lint"})", "m/r", "main", "plugins/lint"},
      {R"({"metadata": {"pluginRoot": "./plugins"}})", R"({"source": "lint"})", "m/r", "main",
       "plugins/lint"},
      {R"({"metadata": {"pluginRoot": "./plugins"}})", R"({"source": "./lint"})", "m/r", "main",
       "lint"},
      {"{}", R"({"source": "a\\b/./c/"})", "m/r", "main", "a/b/c"},
      {"{}", R"({"source": "./"})", "m/r", "main", ""},
      {"{}",
       R"({"source": {"source": "github", "repo": "o/x", "ref": "main",
           "sha": "0123456789abcdef0123456789abcdef01234567"}})",
       "o/x", "0123456789abcdef0123456789abcdef01234567", ""},
      {"{}", R"({"source": {"source": "github", "repo": "o/x", "path": "sub/p"}})", "o/x", "HEAD",
       "sub/p"},
      {"{}", R"({"source": {"source": "url", "url": "https://github.com/o/x.git/", "ref": "v1"}})",
       "o/x", "v1", ""},
      {"{}",
       R"({"source": {"source": "git-subdir", "url": "https://github.com/o/x", "path": "p"}})",
       "o/x", "HEAD", "p"},
  };
  for (const Case& c : cases) {
    pluginOrigin o = originOf("m/r", "main", catalogOf(c.catalog), *json::tryParse(c.entry));
    EXPECT_EQ(o.repo, c.repo) << c.entry;
    EXPECT_EQ(o.ref, c.ref) << c.entry;
    EXPECT_EQ(o.folder, c.folder) << c.entry;
  }
}

TEST(Catalog, OriginRefusals) {
  struct Case {
    const char* entry;
    const char* code;
    const char* message;
  };
  // These run against an empty catalog, so no pluginRoot is involved. "a/../../x" is refused for
  // its "..", before any cleaning could fold it away, and plain http is refused as firmly as
  // another host.
  const Case cases[] = {
      {R"({"source": "../x"})", "invalid_marketplace", "插件路径无效：../x"},
      {R"({"source": "a/../../x"})", "invalid_marketplace", "插件路径无效：a/../../x"},
      {R"({"source": {"source": "github", "repo": "o/x", "path": "../y"}})", "invalid_marketplace",
       "插件路径无效：../y"},
      {R"({"source": {"source": "github", "repo": "o"}})", "invalid_marketplace",
       "插件来源无效：o"},
      {R"({"source": {"source": "github", "repo": "o/x", "ref": "a..b"}})", "invalid_marketplace",
       "插件来源的版本号无效：a..b"},
      {R"({"source": {"source": "url", "url": "https://gitlab.com/o/x.git"}})", "unsupported",
       "目前只能安装来自 GitHub 的插件（https://gitlab.com/o/x.git）。"},
      {R"({"source": {"source": "url", "url": "http://github.com/o/x"}})", "unsupported",
       "目前只能安装来自 GitHub 的插件（http://github.com/o/x）。"},
      {R"({"source": {"source": "npm"}})", "unsupported", "不支持这种插件来源：npm"},
      {R"({"name": "x"})", "invalid_marketplace", "插件没有来源。"},
      {R"({"source": 7})", "invalid_marketplace", "插件没有来源。"},
  };
  for (const Case& c : cases) {
    // The call must throw; the caught error is returned so that its parts can be compared.
    ToolError e = testutil::raised(
        [&] { originOf("m/r", "main", marketplaceCatalog{}, *json::tryParse(c.entry)); });
    EXPECT_EQ(e.Code, c.code) << c.entry;
    EXPECT_EQ(e.Message, c.message) << c.entry;
  }
}

TEST(Catalog, RefEscapingAndGitHubURLs) {
  EXPECT_EQ(escapeRef("release/1.2"), "release/1.2");
  // "#" and "?" would otherwise end the path part of a URL, while "/" must stay as it is.
  EXPECT_EQ(escapeRef("a b/c#d?"), "a%20b/c%23d%3F");
  EXPECT_EQ(githubRepoOfURL("https://github.com/o/x.git/"), "o/x");
  EXPECT_EQ(githubRepoOfURL("https://github.com/o/x/"), "o/x");
  // In order: no name, a deeper path, a query, a name that is empty once ".git" is removed, and a
  // longer host that merely begins the same way.
  for (const char* bad :
       {"https://github.com/o", "https://github.com/o/x/y", "https://github.com/o/x?y",
        "https://github.com/o/.git", "https://github.com.evil/o/x"})
    EXPECT_EQ(githubRepoOfURL(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace lumivar

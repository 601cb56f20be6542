/*
 * Checks the text, front matter, path and JSON helpers at their edges. Tests that need real files
 * build them in a TempDir and pass paths to the readers, while the others work on strings and JSON
 * values in memory. Larger sets of inputs stand in tables, where SCOPED_TRACE names the row that
 * failed and EXPECT lets the remaining rows run.
 */
#include "config/config_text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;
using testutil::writeAll;

// The rows sit on both sides of the limit. With "ab" plus a two-byte character and limit 3, the
// read ends on a lone lead byte, which is dropped to leave "ab"; with limit 4 the character is
// complete and stays.
TEST(ReadTextTest, LimitsAndCharacters) {
  struct Case {
    const char* what;
    std::string bytes;
    int64_t limit;
    std::string text;
    bool truncated;
  };
  const std::string e = "\xC3\xA9";  // é, two bytes
  const Case cases[] = {
      {"exactly the limit", "abcd", 4, "abcd", false},
      {"one byte over", "abcde", 4, "abcd", true},
      {"character cut in half disappears", "ab" + e, 3, "ab", true},
      {"whole character at the limit", "ab" + e + "x", 4, "ab" + e, true},
      {"invalid bytes inside become U+FFFD",
       "a\xFF\xFE"
       "b",
       10,
       "a\xEF\xBF\xBD"
       "b",
       false},
      {"a cut file that is not UTF-8 keeps its valid prefix",
       "ab\xFF"
       "cdef",
       5, "ab", true},
      {"limit 0 reads nothing", "abc", 0, "", true},
      {"negative limit reads nothing", "abc", -5, "", true},
      {"empty file", "", 10, "", false},
  };
  TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row writes the same file again, so its content must be replaced, not appended to.
    writeAll(tmp / "f", c.bytes);
    const ConfigText t = readText((tmp / "f").string(), c.limit);
    // True even for limits of 0 and below, because the file is opened and checked before the limit
    // is looked at.
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(t.text, c.text);
    EXPECT_EQ(t.truncated, c.truncated);
  }
}

TEST(ReadTextTest, OnlyRegularFilesFollowingLinks) {
  TempDir tmp;
  writeAll(tmp / "real", "hello");
  fs::create_symlink(tmp / "real", tmp / "link");
  // A link that names itself: opening it fails, as for the missing file.
  fs::create_symlink(tmp / "loop", tmp / "loop");
  fs::create_directory(tmp / "dir");
  // No process writes to this pipe, so a blocking open would hang the test. The non-blocking open
  // returns, and the pipe is then refused for its kind, as is the folder.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);

  EXPECT_EQ(readText((tmp / "link").string(), 100).text, "hello");
  for (const char* name : {"missing", "loop", "dir", "fifo"}) {
    SCOPED_TRACE(name);
    const ConfigText t = readText((tmp / name).string(), 100);
    EXPECT_FALSE(t.ok);
    EXPECT_FALSE(t.truncated);
    EXPECT_EQ(t.text, "");
  }
}

TEST(FrontmatterTest, Values) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Two rows depend on the order of trimming: white space goes first, then quotes of both kinds
  // from both ends, so "'x'" in double quotes comes out as x. The row with a byte order mark and
  // \r\n shows that neither hides the opening line or stays in the value.
  const Case cases[] = {
      {"---\nname: docs\n---\n", "docs"},
      {"---\nname: 'Docs Helper'\n---\n", "Docs Helper"},
      {"---\nname: \"'x'\"\n---\n", "x"},
      {"\xEF\xBB\xBF---\r\nname:  spaced  \r\n---\r\n", "spaced"},
      {"---\ntitle: a\nname: b: c\n---\n", "b: c"},
      {"---\n  name  : padded\n", "padded"},           // no closing line: read to the end
      {"---\ndescription: x\n---\nname: body\n", ""},  // after the closing line
      {"---\nName: upper\n---\n", ""},                 // keys are case-sensitive
      {"name: no front matter\n", ""},
      {" ---\nname: indented start\n", ""},
      {"---", ""},
      {"---\nname: ''\n---\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(frontmatterValue(c.text, "name"), c.want);
  }
}

TEST(FrontmatterTest, FileReadsOnlyTheFirst4096Bytes) {
  TempDir tmp;
  // The key's line ends at byte 4016 (4 + 4000 + 12), inside the 4096 that are read. In the far
  // file it starts only after 5005 bytes, so the cut text holds a run of x without a colon and the
  // search ends empty.
  writeAll(tmp / "near.md", "---\n" + std::string(4000, 'x') + "\nname: near\n");
  writeAll(tmp / "far.md", "---\n" + std::string(5000, 'x') + "\nname: far\n");
  EXPECT_EQ(frontmatterValueOfFile((tmp / "near.md").string(), "name"), "near");
  EXPECT_EQ(frontmatterValueOfFile((tmp / "far.md").string(), "name"), "");
}

TEST(InsideRootTest, PathsStayInsideThePlugin) {
  struct Case {
    const char* rel;
    std::optional<std::string> want;
  };
  // "..foo" is accepted because only a whole ".." component climbs. "a/../b" stays inside, while
  // "a/../../x" climbs once more than it descends and ends in "/p/x".
  const Case cases[] = {
      {"skills", "/p/plug/skills"}, {"./extra//skills/", "/p/plug/extra/skills"},
      {"a/../b", "/p/plug/b"},      {".", "/p/plug"},
      {"..foo", "/p/plug/..foo"},   {"", std::nullopt},
      {"/etc", std::nullopt},       {"a\\b", std::nullopt},
      {"..", std::nullopt},         {"../plug2/x", std::nullopt},
      {"a/../../x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(insideRoot("/p/plug/", c.rel), c.want);
  }
}

TEST(ManifestPathsTest, TextOrListOfTexts) {
  EXPECT_EQ(manifestPaths("/p", nullptr), std::vector<std::string>{});
  const json::Value text("s");
  EXPECT_EQ(manifestPaths("/p", &text), std::vector<std::string>{"/p/s"});
  // The number and the null are no texts and are skipped; "../out" and "/abs" are texts that
  // insideRoot refuses. The two left keep their order.
  const json::Value list = *json::tryParse(R"(["a", 3, "../out", null, "/abs", "b/c"])");
  EXPECT_EQ(manifestPaths("/p", &list), (std::vector<std::string>{"/p/a", "/p/b/c"}));
  // An object is not a list, so it is treated as one item, and that item is no text.
  const json::Value object = *json::tryParse(R"({"a": "b"})");
  EXPECT_EQ(manifestPaths("/p", &object), std::vector<std::string>{});
}

TEST(ReplaceRootTest, OnlyWithARoot) {
  EXPECT_EQ(replaceRoot("${KORVEL_PLUGIN_ROOT}/bin/s ${KORVEL_PLUGIN_ROOT}", "/pl"),
            "/pl/bin/s /pl");
  EXPECT_EQ(replaceRoot("${KORVEL_PLUGIN_ROOT}/bin/s", ""), "${KORVEL_PLUGIN_ROOT}/bin/s");
  // Without the closing brace there is no placeholder, and the text comes back as it was.
  EXPECT_EQ(replaceRoot("${KORVEL_PLUGIN_ROOT", "/pl"), "${KORVEL_PLUGIN_ROOT");
}

TEST(ReadConfigJSONTest, ObjectsWithinTheLimit) {
  TempDir tmp;
  writeAll(tmp / "ok.json", R"({"a": 1})");
  writeAll(tmp / "array.json", "[1]");
  writeAll(tmp / "bad.json", "{\"a\": \"\xFF\"}");
  // The file is exactly 8 bytes long, so 8 is the smallest limit that accepts it.
  EXPECT_TRUE(readConfigJSON((tmp / "ok.json").string(), 8).has_value());
  EXPECT_FALSE(readConfigJSON((tmp / "ok.json").string(), 7).has_value());
  EXPECT_FALSE(readConfigJSON((tmp / "array.json").string(), 100).has_value());
  // An invalid byte refuses the whole JSON file, where readText would replace it and go on.
  EXPECT_FALSE(readConfigJSON((tmp / "bad.json").string(), 100).has_value());
  EXPECT_FALSE(readConfigJSON((tmp / "none.json").string(), 100).has_value());
}

TEST(ObjectMembersTest, DecodedAndBuiltObjectsInNameOrder) {
  // Writes the members as "name=value " in the order given, so one string comparison covers names,
  // values and order.
  auto keys = [](const json::Value& v) {
    std::string out;
    for (const auto& [k, m] : objectMembers(v))
      out += std::string(k) + "=" + json::marshal(*m) + " ";
    return out;
  };
  EXPECT_EQ(keys(*json::tryParse(R"({"b": 1, "a": 2, "b": 3})")), "a=2 b=3 ");
  // Plugin manifests may be built in field order; the last of equal names wins.
  EXPECT_EQ(keys(json::Value::record({{"b", 1}, {"a", 2}, {"b", 3}, {"B", 4}})), "B=4 a=2 b=3 ");
  EXPECT_EQ(keys(json::Value("x")), "");
  EXPECT_EQ(keys(json::Value::array()), "");
}

}  // namespace
}  // namespace lumivar

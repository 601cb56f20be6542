/*
 * Checks the path functions against literal inputs and expected results, with no fixture and no
 * files touched. The larger tests loop over a table and print the input of a failing row, so a new
 * case is one more row. EXPECT_EQ lets the remaining rows run after a failure.
 */
#include "base/path_text.h"

#include <gtest/gtest.h>

namespace lumivar {
namespace {

// In "../../x/.." both leading ".." stay and the last one cancels only x; in "/a/../../b" the
// second ".." meets the root and vanishes.
TEST(PathTextTest, CleanPath) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a///b//", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/../..", "/"},
      {"/a/../../b", "/b"},
      {"a/../../b", "../b"},
      {"../../x/..", "../.."},
      {"./", "."},
      {"/Users/ann/proj/a/../../b", "/Users/ann/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(PathTextTest, ParentDir) {
  EXPECT_EQ(parentDir("/tmp/Notes/a.txt"), "/tmp/Notes");
  EXPECT_EQ(parentDir("/a.txt"), "/");
  EXPECT_EQ(parentDir("/"), "/");
  EXPECT_EQ(parentDir("a"), ".");
}

TEST(PathTextTest, JoinPath) {
  EXPECT_EQ(joinPath("/a", "b.md"), "/a/b.md");
  EXPECT_EQ(joinPath("/a/", "b/c"), "/a/b/c");
  EXPECT_EQ(joinPath("/", "x"), "/x");
  EXPECT_EQ(joinPath("", "x"), "/x");
}

// "/a/." gives "." because baseName does not clean the path first; "//" is trimmed to "/", which
// has nothing after its slash.
TEST(PathTextTest, BaseName) {
  struct Case {
    std::string_view path, want;
  } cases[] = {
      {"/a/b.txt", "b.txt"}, {"/a/b/", "b"}, {"/a/b//", "b"}, {"b", "b"}, {"b/", "b"},
      {"/b", "b"},           {"/", ""},      {"//", ""},      {"", ""},   {"/a/.", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(baseName(c.path), c.want) << c.path;
}

TEST(PathTextTest, LowerCaseAndFolding) {
  EXPECT_EQ(lowerCase("/Users/ÄNN/ΣΟΦΙΑ"), "/users/änn/σοφια");
  EXPECT_EQ(lowerCase("A\xFFZ"), "a\xFFz");  // invalid bytes stay
  // U+017F and U+03C2 are already lower case yet fold to another letter, so lowerCase cannot stand
  // in for simpleFold.
  struct Case {
    int32_t cp, fold;
  } cases[] = {
      {'A', 'a'},       {0x212A, 'k'},  // Kelvin sign
      {0x17F, 's'},                     // long s
      {0x3C2, 0x3C3},                   // final sigma
      {0xDF, 0xDF},                     // ß folds to "ss" only in full folding
      {0x1E9E, 0xDF},                   // capital sharp s
      {0x130, 0x130},                   // dotted capital I has no simple folding
      {0x4E2D, 0x4E2D},
  };
  for (const auto& c : cases) EXPECT_EQ(simpleFold(c.cp), c.fold) << std::hex << c.cp;
}

// Each pair runs in both modes. The Kelvin sign takes three bytes against one for k, so the two
// texts must advance separately. The bytes 0xFF and 0xFE decode to -256 and -255 and so do not
// match.
TEST(PathTextTest, HasPathPrefix) {
  struct Case {
    std::string path, prefix;
    bool folded;  // ignoring case
    bool exact;   // byte for byte
  } cases[] = {
      {"/Users/ann/Proj", "/Users/ann/Proj", true, true},
      {"/users/ann/proj/x.md", "/Users/ann/Proj", true, false},
      {"/Users/ann/Proj2/x.md", "/Users/ann/Proj", false, false},
      {"/Users/ann", "/Users/ann/Proj", false, false},
      {"/Users/ÄNN/x", "/users/änn", true, false},
      {"/tmp/\xE2\x84\xAA/x", "/tmp/k", true, false},  // Kelvin sign against k
      {"/tmp/s/x.txt", "/tmp/\xC5\xBF", true, false},  // long s, one byte longer than s
      {"/tmp/\xC5\xBF", "/tmp/s/x", false, false},
      {"/tmp/stra\xC3\x9F"
       "e",
       "/tmp/strasse", false, false},
      {"/a\xFF/b", "/a\xFF", true, true},
      {"/a\xFF/b", "/a\xFE", false, false},
      {"/ab", "/a", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasPathPrefix(c.path, c.prefix, true), c.folded) << c.path << " vs " << c.prefix;
    EXPECT_EQ(hasPathPrefix(c.path, c.prefix, false), c.exact) << c.path << " vs " << c.prefix;
  }
}

}  // namespace
}  // namespace lumivar

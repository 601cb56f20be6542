#include "config/korvel_md.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;
using testutil::writeAll;

std::vector<std::string> described(const std::vector<korvelMDCandidate>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.kind + " " + c.path);
  return out;
}

TEST(KorvelMD, CandidatesInOrderParentsStopBeforeTheRoot) {
  EXPECT_EQ(
      described(korvelMDCandidates("/Users/ann/code/site/", "/Users/ann", "/data")),
      (std::vector<std::string>{"project /Users/ann/code/site/KORVEL.md",
                                "project_local /Users/ann/code/site/KORVEL.local.md",
                                "project_dir /Users/ann/code/site/.korvel/KORVEL.md",
                                "parent /Users/ann/code/KORVEL.md", "parent /Users/ann/KORVEL.md",
                                "parent /Users/KORVEL.md", "user /Users/ann/.korvel/KORVEL.md",
                                "lumivar /data/korvel/KORVEL.md"}));
  EXPECT_EQ(described(korvelMDCandidates("", "/", "")),
            (std::vector<std::string>{"user /.korvel/KORVEL.md"}));
  EXPECT_EQ(
      described(korvelMDCandidates("/p", "/h", "")),
      (std::vector<std::string>{"project /p/KORVEL.md", "project_local /p/KORVEL.local.md",
                                "project_dir /p/.korvel/KORVEL.md", "user /h/.korvel/KORVEL.md"}));
}

TEST(KorvelMD, BudgetIsSharedAndSpentFilesAreStillListed) {
  TempDir tmp;
  const fs::path home = tmp / "home", project = home / "code" / "site", data = tmp / "data";
  const std::string k40(40 << 10, 'k');
  writeAll(project / "KORVEL.md", k40);
  writeAll(project / "KORVEL.local.md", k40);
  fs::create_directories(project / ".korvel" / "KORVEL.md");  // a folder: left out
  writeAll(home / "code" / "KORVEL.md", k40);
  ASSERT_EQ(::mkfifo((home / "KORVEL.md").c_str(), 0600), 0);  // no regular file: left out
  writeAll(home / ".korvel" / "KORVEL.md", "user");
  writeAll(data / "korvel" / "KORVEL.md", "");

  const auto files = korvelMDFiles(project.string(), home.string(), data.string());
  ASSERT_EQ(files.size(), 5u);
  struct Want {
    std::string kind;
    size_t size;
    bool truncated;
  };
  const std::vector<Want> want = {{"project", 40 << 10, false},
                                  {"project_local", 24 << 10, true},
                                  {"parent", 0, true},
                                  {"user", 0, true},
                                  {"lumivar", 0, true}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(files[i].kind, want[i].kind) << i;
    EXPECT_EQ(files[i].content.size(), want[i].size) << i;
    EXPECT_EQ(files[i].truncated, want[i].truncated) << i;
  }
  EXPECT_EQ(files[2].path, (home / "code" / "KORVEL.md").string());
}

TEST(KorvelMD, HomeAsProjectListsTheUserFileOnceAsProjectDir) {
  TempDir tmp;
  const fs::path home = tmp / "Home";
  writeAll(home / ".korvel" / "KORVEL.md", "shared");
  writeAll(home / "KORVEL.md", "top");
  // Spelled in another case, the same file is still the same candidate.
  const std::string other = (tmp / "home").string();
  const auto files = korvelMDFiles(home.string() + "/", other, "");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].kind, "project");
  EXPECT_EQ(files[1].kind, "project_dir");
  EXPECT_EQ(files[1].content, "shared");
  EXPECT_EQ(json::marshal(korvelMDJSON({files[1]})),
            R"([{"path":")" + (home / ".korvel" / "KORVEL.md").string() +
                R"(","kind":"project_dir","content":"shared","truncated":false}])");
}

}  // namespace
}  // namespace lumivar

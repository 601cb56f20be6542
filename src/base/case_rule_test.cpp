#include "base/case_rule.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;

// The test machine's temporary folder is on ext4 or tmpfs, which compare
// names exactly; the Mac's answer comes from pathconf and is not testable
// here.
TEST(CaseRuleTest, ExactVolumeAndPathsThatDoNotExistYet) {
  testutil::TempDir tmp;
  const std::string dir = fs::canonical(tmp.path()).string() + "/Proj";
  fs::create_directories(dir);
  EXPECT_FALSE(volumeIgnoresCase(dir));
  EXPECT_FALSE(volumeIgnoresCase(dir + "/not/yet/made.txt"));
  EXPECT_FALSE(volumeIgnoresCase("/"));
  EXPECT_FALSE(volumeIgnoresCase(""));
}

TEST(CaseRuleTest, PlatformProbeOfAnExistingPath) {
  testutil::TempDir tmp;
  const std::string root = fs::canonical(tmp.path()).string();
  fs::create_directories(root + "/Mixed/123");
  // A name without letters is looked past to the nearest one with a letter.
  EXPECT_FALSE(case_rule_internal::askVolume(root + "/Mixed/123"));
  // Two entries that differ only in case: a case-sensitive volume.
  fs::create_directories(root + "/mixed");
  EXPECT_FALSE(case_rule_internal::askVolume(root + "/Mixed"));
}

}  // namespace
}  // namespace lumivar

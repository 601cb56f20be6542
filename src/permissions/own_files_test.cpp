// The settings and rule files are the helper's own: anything but a regular
// file in their place gives the defaults and is never read from.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "base/fd.h"
#include "permissions/rules.h"
#include "permissions/settings.h"
#include "testing/temp_dir.h"

namespace lumivar {
namespace {

// A FIFO that holds content and has no writer left: a reader that opened it
// would read the content and then the end of file, as from a regular file.
// The returned descriptor keeps the content alive.
UniqueFd fifoHolding(const std::string& path, std::string_view content) {
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
  UniqueFd keep(::open(path.c_str(), O_RDONLY | O_NONBLOCK));
  UniqueFd writer(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
  EXPECT_TRUE(keep.valid() && writer.valid());
  EXPECT_EQ(::write(writer.get(), content.data(), content.size()),
            static_cast<ssize_t>(content.size()));
  return keep;
}

TEST(OwnFiles, AFifoGivesTheDefaults) {
  testutil::TempDir dir;
  const std::string settingsPath = (dir / "settings.json").string();
  UniqueFd settingsFifo = fifoHolding(settingsPath, R"({"local_cap":3})");
  EXPECT_EQ(LoadSettings(settingsPath)->Cap(), CapFollowWeb);

  const std::string rulesPath = (dir / "rules.json").string();
  UniqueFd rulesFifo = fifoHolding(
      rulesPath, R"({"rules":[{"key":"bash:ls","label":"ls","created":"2026-01-01T00:00:00Z"}]})");
  EXPECT_TRUE(LoadRuleStore(rulesPath)->List().empty());
}

}  // namespace
}  // namespace lumivar

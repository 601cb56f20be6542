#include "app/run_choices.h"

#include <gtest/gtest.h>

#include <memory>

#include "headless/headless.h"

namespace lumivar {
namespace {

TEST(LocalTestChoices, HeadlessOnlyForExactlyOne) {
  EXPECT_TRUE(localTestChoices("1", nullptr).headless);
  for (const char* other : {"", "0", "true", "1 ", " 1", "yes"}) {
    EXPECT_FALSE(localTestChoices(other, nullptr).headless) << other;
  }
  EXPECT_FALSE(localTestChoices(nullptr, nullptr).headless);
}

TEST(LocalTestChoices, GitHubHostsComeOnlyFromALoopbackHttpOrigin) {
  const GitHubHosts real;
  const struct {
    const char* value;
    std::string archive;
    std::string raw;
  } cases[] = {
      {"http://127.0.0.1:9000/", "http://127.0.0.1:9000/codeload", "http://127.0.0.1:9000/raw"},
      {"http://127.0.0.1:9000//", "http://127.0.0.1:9000/codeload", "http://127.0.0.1:9000/raw"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000/codeload", "http://127.0.0.1:9000/raw"},
      {"https://127.0.0.1:9000/", real.archive, real.raw},
      {"http://localhost:9000/", real.archive, real.raw},
      {"http://127.0.0.1/", real.archive, real.raw},  // 16 bytes without the "/"
      {"", real.archive, real.raw},
  };
  for (const auto& c : cases) {
    const RunChoices choices = localTestChoices(nullptr, c.value);
    EXPECT_EQ(choices.github.archive, c.archive) << c.value;
    EXPECT_EQ(choices.github.raw, c.raw) << c.value;
  }
  const RunChoices unset = localTestChoices(nullptr, nullptr);
  EXPECT_EQ(unset.github.archive, "https://codeload.github.com");
  EXPECT_EQ(unset.github.raw, "https://raw.githubusercontent.com");
}

TEST(MakeAppUI, TheModeChoosesTheUI) {
  const std::shared_ptr<AppUI> headless =
      makeAppUI({.headless = true}, LoadSettings(""), "https://example.invalid/");
  EXPECT_NE(std::dynamic_pointer_cast<HeadlessUI>(headless), nullptr);
  // Where AppKit cannot be reached the menu bar cannot start: Run says why
  // instead of waiting for a Quit as the headless UI would.
  const std::shared_ptr<AppUI> menu =
      makeAppUI({.headless = false}, LoadSettings(""), "https://example.invalid/");
  EXPECT_NE(menu->Run(), "");
}

}  // namespace
}  // namespace lumivar

#include "app/run_choices.h"

#include <string>

#include "headless/headless.h"

namespace lumivar {

namespace {

// Stands in for the menu bar where AppKit cannot be reached: its Run fails,
// and the connected run then ends as for any UI that cannot start.
class NoMenuBarUI : public HeadlessUI {
 public:
  std::string Run() override { return "the menu bar needs AppKit, which this system lacks"; }
};

}  // namespace

RunChoices localTestChoices(const char* headless, const char* github) {
  RunChoices c;
  c.headless = headless && std::string(headless) == "1";
  if (github) {
    std::string base = github;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.size() > 16 && base.starts_with("http://127.0.0.1:")) {
      c.github.archive = base + "/codeload";
      c.github.raw = base + "/raw";
    }
  }
  return c;
}

std::shared_ptr<AppUI> makeAppUI(const RunChoices& choices) {
  if (choices.headless) return std::make_shared<HeadlessUI>();
  return std::make_shared<NoMenuBarUI>();
}

}  // namespace lumivar

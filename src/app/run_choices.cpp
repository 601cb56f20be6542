#include "app/run_choices.h"

#include <string>

#include "headless/headless.h"
#include "menubar/menu_bar.h"

namespace lumivar {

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

std::shared_ptr<AppUI> makeAppUI(const RunChoices& choices, std::shared_ptr<Settings> settings,
                                 const std::string& site) {
  if (choices.headless) return std::make_shared<HeadlessUI>();
  auto bar = std::make_shared<MenuBar>(std::move(settings), site);
  setActiveMenuBar(bar.get());
  return bar;
}

}  // namespace lumivar

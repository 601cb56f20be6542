#pragma once
// Where marketplaces and plugins are downloaded from: GitHub's archive and
// raw-content hosts, or a stand-in on loopback in local test mode. Chosen at
// start-up and handed to the plugin manager; no trailing "/".

#include <string>

namespace lumivar {

struct GitHubHosts {
  std::string archive = "https://codeload.github.com";
  std::string raw = "https://raw.githubusercontent.com";
};

}  // namespace lumivar

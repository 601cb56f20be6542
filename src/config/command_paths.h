#pragma once
// The files whose content decides which programs the helper starts, as the
// configuration sources name them (commandPaths in config_sources.h): the
// write tools judge changes against them (files/command_files.h).

#include <string>
#include <vector>

namespace lumivar {

struct CommandPaths {
  std::vector<std::string> files;    // each file itself
  std::vector<std::string> folders;  // everything below each folder
};

}  // namespace lumivar

#pragma once
// Registers the file family with the agent: "mac_read", "device_read_bytes",
// "mac_write", "mac_edit", "mac_glob" and "mac_grep". The planners share
// files, which lives as long as the agent's registry holds them.

#include <memory>

#include "engine/agent.h"
#include "files/command_files.h"
#include "files/file_tools.h"
#include "files/own_files.h"
#include "files/read_tools.h"

namespace lumivar {

// images decodes image files for mac_read (the computer family's pipeline);
// own names the helper's files that mac_write and mac_edit never change;
// commands the files whose change they plan as an action.
void registerFileTools(Agent& agent, std::shared_ptr<FileTools> files, ImageReader images,
                       OwnFiles own = {}, CommandFiles commands = {});

}  // namespace lumivar

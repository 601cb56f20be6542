/*
 * Connects six tool names to planner methods on three objects, for reading, writing and searching,
 * which all work on one FileTools. Each handler holds its planner by shared pointer, so the
 * planner lives on after this function returns.
 */
#include "files/registration.h"

#include "files/grep.h"
#include "files/write_tools.h"

namespace lumivar {

void registerFileTools(Agent& agent, std::shared_ptr<FileTools> files, ImageReader images,
                       OwnFiles own, CommandFiles commands) {
  auto reads = std::make_shared<ReadTools>(files, std::move(images));
  agent.registerTool("mac_read", [reads](const JobPtr& j) { return reads->PlanRead(j); });
  agent.registerTool("device_read_bytes",
                     [reads](const JobPtr& j) { return reads->PlanReadBytes(j); });
  auto writes = std::make_shared<WriteTools>(files, std::move(own), std::move(commands));
  agent.registerTool("mac_write", [writes](const JobPtr& j) { return writes->PlanWrite(j); });
  agent.registerTool("mac_edit", [writes](const JobPtr& j) { return writes->PlanEdit(j); });
  // The last use of files, so it is moved; moving it earlier would hand the later planners a null
  // pointer.
  auto search = std::make_shared<SearchTools>(std::move(files));
  agent.registerTool("mac_glob", [search](const JobPtr& j) { return search->PlanGlob(j); });
  agent.registerTool("mac_grep", [search](const JobPtr& j) { return search->PlanGrep(j); });
}

}  // namespace lumivar

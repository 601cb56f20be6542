#pragma once
// The change tools: "mac_write" creates a file or replaces its whole content;
// "mac_edit" replaces an exact piece of text in an existing file. Both keep
// the file's encoding, byte order mark and permission bits (the edit also its
// CR LF line ends), refuse to overwrite a file that changed since the
// assistant read it, checkpoint the old content, write atomically and report
// a unified diff. A path whose last component is a symbolic link is planned,
// approved and changed as the link's target, so the link stays a link.
//
// Neither tool changes the helper's own files (OwnFiles): the planners refuse
// them, and the Run functions ask again before the change, since the path may
// lead elsewhere by then. A change of a file that decides what the helper
// runs (CommandFiles) is planned as an action with a key for that one file.
//
// The change is made in the folder the decision was about: the plan keeps
// that folder with the links on its way resolved at planning, and the run
// reaches it again component by component without following any link, so a
// folder swapped for a link while the approval was pending is reported
// (file_changed) rather than followed.
//
// The planners check the arguments; the plans' Run functions take the file's
// path lock for the whole change, so two changes of one file never interleave
// and a rewind of it waits for them. Waiting for the lock ends with Cancelled
// when the job's context ends. Thread-safe: a WriteTools keeps no state of its
// own; plans hold the FileTools they need.

#include <memory>
#include <string>

#include "base/context.h"
#include "engine/job.h"
#include "engine/plan.h"
#include "files/command_files.h"
#include "files/file_tools.h"
#include "files/own_files.h"

namespace lumivar {

// Where a change was decided to happen.
struct ChangeSite {
  std::string path;    // the file as planned: label, result, lock and checkpoint
  std::string folder;  // its folder with every link on the way resolved at the decision
  std::string name;    // its last component
  std::string named;   // the link the assistant named, when path is that link's target

  // The site of a change of path, as the file system stands now.
  static ChangeSite decide(const std::string& path, const std::string& named = {});
};

class WriteTools {
 public:
  // own: the files no change may touch; commands: the files whose change is
  // an action (none of either by default).
  explicit WriteTools(std::shared_ptr<FileTools> files, OwnFiles own = {},
                      CommandFiles commands = {});

  // "mac_write": file_path, content.
  ActionPlan PlanWrite(const JobPtr& job) const;
  // "mac_edit": file_path, old_string, new_string, replace_all.
  ActionPlan PlanEdit(const JobPtr& job) const;

  // The run functions of the two plans. A read of site.named counts as a
  // read of site.path. A symbolic link at the path is neither followed nor
  // replaced (io_error); a folder on the way that is a link now raises
  // file_changed "上级文件夹在决定修改之后被换成了符号链接，没有写入：" + folder.
  static Result Write(FileTools& files, const ContextPtr& ctx, const std::string& scope,
                      const std::string& thread, const std::string& turn, const ChangeSite& site,
                      const std::string& content);
  static Result Edit(FileTools& files, const ContextPtr& ctx, const std::string& scope,
                     const std::string& thread, const std::string& turn, const ChangeSite& site,
                     const std::string& oldString, const std::string& newString, bool replaceAll);

 private:
  ActionPlan changePlan(const char* kind, const std::string& path) const;

  std::shared_ptr<FileTools> files_;
  OwnFiles own_;
  CommandFiles commands_;
};

}  // namespace lumivar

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
// lead elsewhere by then.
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
#include "files/file_tools.h"
#include "files/own_files.h"

namespace lumivar {

class WriteTools {
 public:
  // own: the files no change may touch (none by default).
  explicit WriteTools(std::shared_ptr<FileTools> files, OwnFiles own = {});

  // "mac_write": file_path, content.
  ActionPlan PlanWrite(const JobPtr& job) const;
  // "mac_edit": file_path, old_string, new_string, replace_all.
  ActionPlan PlanEdit(const JobPtr& job) const;

  // The run functions of the two plans. path is where the change was decided
  // on (a link's target when the assistant named a link, which is `named`:
  // a read of the link counts as a read of its target). A symbolic link at
  // path is neither followed nor replaced: io_error.
  static Result Write(FileTools& files, const ContextPtr& ctx, const std::string& scope,
                      const std::string& thread, const std::string& turn, const std::string& path,
                      const std::string& content, const std::string& named = {});
  static Result Edit(FileTools& files, const ContextPtr& ctx, const std::string& scope,
                     const std::string& thread, const std::string& turn, const std::string& path,
                     const std::string& oldString, const std::string& newString, bool replaceAll,
                     const std::string& named = {});

 private:
  ActionPlan changePlan(const char* kind, const std::string& path) const;

  std::shared_ptr<FileTools> files_;
  OwnFiles own_;
};

}  // namespace lumivar

#pragma once
// The helper's own files: the data directory (rules, settings, checkpoints
// and their key, logs) and the settings file wherever it lies. The file tools
// never change them, whatever the permission mode: a change there could grant
// permissions, rewrite the checkpoints that a rewind trusts, or change the
// local ceiling.
//
// A plain value, cheap to copy; Covers only reads the file system (stat and
// realpath), so it is thread-safe and never waits. It judges the path as it is
// at the call: the write tools ask once while planning and again just before
// the change.

#include <string>

namespace lumivar {

inline constexpr const char* kOwnFilesMessage = "这是 Lumivar 助手自己的数据，文件工具不能修改：";

class OwnFiles {
 public:
  // Protects nothing.
  OwnFiles() = default;
  // Either may be empty.
  OwnFiles(std::string dataDir, std::string settingsFile);

  // Whether a change of the resolved path would change one of the helper's own
  // files: the path lies in the data directory or is the settings file, by
  // name (letter case ignored) or by what it leads to once symbolic links are
  // followed (a link that leads nowhere yet by what a write would create).
  bool Covers(const std::string& path) const;
  // Raises ToolError permission_denied when Covers(path).
  void Refuse(const std::string& path) const;

 private:
  bool coversOne(const std::string& path) const;

  std::string dataDir_;
  std::string settingsFile_;
};

}  // namespace lumivar

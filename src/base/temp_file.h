#pragma once
// Temporary files and folders that are removed on every path out: the owner's
// destructor removes them unless the file was kept (after a rename into place,
// say).
//
// Move-only; one thread uses an object at a time. Creation and removal block
// only on the file system; nothing here waits otherwise.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/expected.h"
#include "base/fd.h"

namespace lumivar {

class TempFile {
 public:
  TempFile() = default;
  // Takes charge of a path that someone else creates (or has created): it is
  // removed on destruction; a missing file is fine.
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  TempFile(TempFile&& other) noexcept = default;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // Creates dir/<prefix><16 random hex digits><suffix> exclusively (O_EXCL),
  // mode 0600, open for writing. Fails with SysError "open".
  static Expected<TempFile> create(const std::string& dir, std::string_view prefix,
                                   std::string_view suffix);

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // Writes all of bytes; SysError "write" on failure.
  Expected<void> write(std::string_view bytes);
  // Closes the descriptor; SysError "close" on failure. The file stays until
  // destruction.
  Expected<void> close();
  // Keeps the file (closing the descriptor) and hands over its path; call it
  // once the file has been renamed away or is someone else's to remove.
  std::string keep();

 private:
  void remove();
  std::string path_;
  UniqueFd fd_;
};

// A folder made with mkdtemp, removed with its contents on destruction.
class TempDir {
 public:
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  // Creates dir/<prefix>XXXXXX; fails with SysError "mkdtemp <template>".
  static Expected<TempDir> create(const std::string& dir, std::string_view prefix);

  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Whether name (a file name, no folder) is that of a TempFile this process
// made that still exists under it (not removed, not handed over by keep).
bool isLiveTempName(const std::string& name);

// $TMPDIR without trailing slashes, or "/tmp" when it is unset or empty.
std::string tempFolder();

}  // namespace lumivar

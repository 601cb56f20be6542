#pragma once
// The text side of a shell command: its permission rule key, the wrapper
// script that runs it in a working directory and reports where it ended, the
// temporary script file, and the quoting that keeps paths intact.
//
// Pure functions apart from writeScript and TempFile, which touch only their
// own file. Safe from any thread; nothing here waits.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lumivar {

inline constexpr size_t kMaxCommandBytes = 100000;

// The value between single quotes, each inner ' written as '\''.
std::string shellQuote(std::string_view value);

// "bash:<program>" for a plain command, "bash:exact:<command>" for one that
// chains, pipes, redirects or substitutes.
std::string RuleFor(std::string_view command);

// The wrapper: with cwdFile, a trap that writes the physical directory into it
// when the shell exits; then the change into dir (home when it is gone); then
// the command.
std::string script(std::string_view command, std::string_view dir,
                   const std::optional<std::string>& cwdFile);

// Writes text into a new "lumivar-*.sh" file in the temporary folder and
// returns its path. Raises ToolError io_error.
std::string writeScript(std::string_view text);

// ASCII white space trimmed from both ends.
std::string_view trimSpace(std::string_view s);

// Deletes the file when it goes out of scope (a missing file is fine).
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile();
  const std::string& path() const { return path_; }
  // Keeps the file and hands over its path.
  std::string release() { return std::exchange(path_, std::string()); }

 private:
  std::string path_;
};

}  // namespace lumivar

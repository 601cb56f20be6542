// Whether a path lies inside the project decides whether a change runs
// without asking, so it must never say yes for a path whose real place (as
// the file system resolves it) is outside the real project folder. Each input
// builds a small tree of folders, files and symbolic links with names that
// fold into each other ("s", "S", long s; "K", Kelvin sign; "ß", "ss"),
// picks a project folder and a path text, and checks Resolve, InsideProject
// and changeTarget against realpath: with the volume's own case rule, and
// with a rule that folds case on this case-sensitive volume (the identity
// check of the project folder must hold even then).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/path_text.h"
#include "base/temp_file.h"
#include "engine/tool.h"
#include "files/file_tools.h"

using namespace lumivar;

namespace {

const char* const kNames[] = {"a",         "A",        "s",  "S",  "\xC5\xBF", "K", "\xE2\x84\xAA",
                              "k",         "\xC3\x9F", "ss", "..", ".",        "p", "P",
                              "e\xCC\x81", "\xC3\xA9"};
constexpr size_t kNameCount = sizeof(kNames) / sizeof(kNames[0]);

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool more() const { return pos_ < size_; }
  unsigned byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // One to three names; ".." and "." only when dots.
  std::string components(bool dots) {
    std::string out;
    const unsigned n = 1 + byte() % 3;
    for (unsigned i = 0; i < n; ++i) {
      size_t k = byte() % kNameCount;
      if (!dots && (std::string(kNames[k]) == ".." || std::string(kNames[k]) == ".")) k = 0;
      out += (i ? "/" : "") + std::string(kNames[k]);
    }
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Where the system puts path: the real path of its longest resolvable
// beginning, followed by the rest as written.
std::string realPlace(const std::string& path) {
  std::string existing = path;
  std::string rest;
  char buf[PATH_MAX];
  while (::realpath(existing.c_str(), buf) == nullptr) {
    if (existing == "/") return path;
    rest = existing.substr(existing.find_last_of('/')) + rest;
    existing = parentDir(existing);
  }
  const std::string real = buf;
  return real == "/" ? (rest.empty() ? "/" : rest) : real + rest;
}

bool lexicallyPlainInside(const std::string& path, const std::string& project) {
  if (!hasPathPrefix(path, project, false)) return false;
  for (std::string c = path;; c = parentDir(c)) {
    struct stat st {};
    if (::lstat(c.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
    if (c.size() <= project.size()) return true;
  }
}

void check(const FileTools& files, bool foldingRule, const std::string& path,
           const std::string& project) {
  const bool inside = files.InsideProject(path);
  struct stat st {};
  const bool projectExists = ::lstat(project.c_str(), &st) == 0;
  // A folding rule on a case-sensitive volume can only be checked against
  // a project folder that exists (a missing one leaves only the text).
  if (inside && (!foldingRule || projectExists)) {
    if (!hasPathPrefix(realPlace(path), realPlace(project), false)) std::abort();
  }
  if (!foldingRule && lexicallyPlainInside(path, project) && !inside) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256) return 0;
  Input in(data, size);
  Expected<TempDir> tmp = TempDir::create(tempFolder(), "lumivar-fuzz-");
  if (!tmp.ok()) std::abort();
  char buf[PATH_MAX];
  if (::realpath(tmp->path().c_str(), buf) == nullptr) std::abort();
  const std::string base = buf;
  const std::string root = base + "/root";
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(base + "/outside/s");

  const unsigned ops = in.byte() % 12;
  for (unsigned i = 0; i < ops && in.more(); ++i) {
    const unsigned op = in.byte() % 3;
    const std::string path = root + "/" + in.components(false);
    std::error_code ec;
    if (op == 0) {
      std::filesystem::create_directories(path, ec);
    } else if (op == 1) {
      std::filesystem::create_directories(parentDir(path), ec);
      ::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    } else {
      std::filesystem::create_directories(parentDir(path), ec);
      const unsigned kind = in.byte() % 3;
      const std::string target = kind == 0   ? in.components(true)
                                 : kind == 1 ? base + "/outside/" + in.components(false)
                                             : root + "/" + in.components(true);
      std::filesystem::create_symlink(target, path, ec);
    }
  }

  const std::string project = root + "/" + in.components(false);
  std::string text = (in.byte() % 2 ? root + "/" : std::string()) + in.components(true);
  if (in.byte() % 4 == 0) text = " '" + text + "' ";

  auto settings = std::make_shared<Settings>();
  settings->SetProjectFolder(project);
  const FileTools exact(settings, std::make_shared<PathLocks>());
  const FileTools folding(settings,
                          std::make_shared<PathLocks>([](const std::string&) { return true; }));
  std::string path;
  try {
    path = exact.Resolve("s", text);
  } catch (const ToolError&) {
    return 0;
  }
  if (path.empty() || path.front() != '/' || cleanPath(path) != path) std::abort();
  for (const bool fold : {false, true}) {
    const FileTools& files = fold ? folding : exact;
    check(files, fold, path, project);
    const Expected<std::string> target = changeTarget(path);
    if (target.ok()) {
      if (cleanPath(*target) != *target) std::abort();
      struct stat st {};
      if (::lstat(target->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) std::abort();
      check(files, fold, *target, project);
    }
  }
  return 0;
}

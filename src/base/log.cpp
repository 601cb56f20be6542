#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "base/fd.h"
#include "base/fs_util.h"
#include "base/mutex.h"

namespace lumivar {

namespace {

constexpr off_t kRotateAbove = 1048576;
// A line beyond this is cut, so that one line cannot outgrow the rotation by
// far; a fault report with its stack trace stays well below it.
constexpr size_t kMaxMessageBytes = 64 << 10;

struct LogState {
  Mutex mu;
  std::string path GUARDED_BY(mu);  // empty while off
  std::atomic<bool> on{false};
};

// Never destroyed: threads may still log while exit() runs the static
// destructors (the menu bar ends the process that way).
LogState& state() {
  static LogState* const s = new LogState;
  return *s;
}

// mkdir -p with mode 0700 for every folder it creates. Hand-written because
// std::filesystem::create_directories cannot set the mode of the folders it
// makes, and they must never be readable by others even for a moment.
bool makeDirs(const std::filesystem::path& dir) {
  std::filesystem::path sofar;
  for (const auto& part : dir) {
    sofar /= part;
    if (::mkdir(sofar.c_str(), 0700) != 0 && errno != EEXIST) {
      // Some systems refuse with EACCES or EROFS where the folder exists.
      if (!isFolder(sofar)) return false;
    }
  }
  return isFolder(dir);
}

std::string timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

bool isFlag(char c) { return std::string_view("-+ #0").find(c) != std::string_view::npos; }
bool isWidth(char c) { return (c >= '0' && c <= '9') || c == '*'; }
bool isLength(char c) { return std::string_view("hlLqjzt").find(c) != std::string_view::npos; }

}  // namespace

void startLog(const std::filesystem::path& dataDir) {
  std::filesystem::path logs = dataDir / "logs";
  bool ok = makeDirs(logs);
  LogState& s = state();
  MutexLock lk(s.mu);
  if (!ok) return;
  s.path = (logs / "helper.log").string();
  s.on = true;
}

std::filesystem::path logPath() {
  LogState& s = state();
  MutexLock lk(s.mu);
  return s.path;
}

void stopLog() {
  LogState& s = state();
  MutexLock lk(s.mu);
  s.path.clear();
  s.on = false;
}

namespace logdetail {

bool enabled() noexcept { return state().on.load(std::memory_order_relaxed); }

// Splits the format into printf conversions, each formatted by fmt::sprintf
// for its own argument (see Arg). fmt's whole-line sprintf would throw on the
// first mismatch and lose the line; here a mismatch costs only the style of
// one value. Missing and extra arguments are marked as such in the line.
std::string formatMessage(std::string_view f, const Arg* args, size_t n) {
  std::string out;
  out.reserve(f.size() + 16 * n);
  size_t next = 0;
  size_t i = 0;
  while (i < f.size()) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    size_t j = pct + 1;
    if (j < f.size() && f[j] == '%') {
      out.push_back('%');
      i = j + 1;
      continue;
    }
    while (j < f.size() && isFlag(f[j])) ++j;
    while (j < f.size() && isWidth(f[j])) ++j;
    if (j < f.size() && f[j] == '.') {
      ++j;
      while (j < f.size() && isWidth(f[j])) ++j;
    }
    while (j < f.size() && isLength(f[j])) ++j;
    if (j >= f.size()) {
      out.append(f.substr(pct));  // a dangling "%…" is kept as written
      break;
    }
    char conv = f[j];
    std::string conversion(f.substr(pct, j - pct));
    conversion.push_back(conv == 'v' ? 's' : conv);
    i = j + 1;
    if (next < n) {
      out.append(args[next++](conversion));
    } else {
      out.append("%!").push_back(conv);
      out.append("(MISSING)");
    }
  }
  if (next < n) {
    out.append(" %!(EXTRA ");
    for (size_t k = next; k < n; ++k) {
      if (k > next) out.append(", ");
      out.append(args[k]("%s"));
    }
    out.push_back(')');
  }
  return out;
}

void writeLine(std::string_view message) noexcept {
  try {
    std::string line = timestamp();
    line.push_back(' ');
    if (message.size() > kMaxMessageBytes) {
      size_t cut = kMaxMessageBytes;
      // Back to the start of a UTF-8 character.
      while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
      line.append(message.substr(0, cut)).append("…");
    } else {
      line.append(message);
    }
    line.push_back('\n');

    LogState& s = state();
    MutexLock lk(s.mu);
    if (s.path.empty()) return;
    struct stat st {};
    if (::stat(s.path.c_str(), &st) == 0 && st.st_size > kRotateAbove) {
      // Replaces any older generation; if this fails the file just grows.
      ::rename(s.path.c_str(), (s.path + ".1").c_str());
    }
    // A link planted in place of the log is not followed, and a FIFO there
    // cannot hold the line (O_NONBLOCK: no reader fails the open).
    const UniqueFd fd(::open(
        s.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd.valid()) return;
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t w = ::write(fd.get(), rest.data(), rest.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      rest.remove_prefix(static_cast<size_t>(w));
    }
  } catch (...) {
  }
}

}  // namespace logdetail

}  // namespace lumivar

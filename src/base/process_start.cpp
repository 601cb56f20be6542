/*
 * Starts a child with posix_spawn and hands back a Process that owns it. Process::start settles
 * the environment first, then the program's path, since the search uses the PATH the child will
 * get. Pipes and file actions come next, then the spawn itself. Only after it succeeds do the
 * callbacks and our pipe ends move into the State, which two threads then work on: one waits for
 * the exit, the other drains the pipes.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/digest.h"
#include "base/process.h"
#include "base/process_internal.h"
#include "base/sys_error.h"

#ifdef __APPLE__
#include <crt_externs.h>
#define environ (*_NSGetEnviron())
#endif

namespace lumivar {

using process_detail::makePipe;
using process_detail::setNonBlocking;

namespace {

// Tries the elements of pathVar in order and returns the first regular file with an execute bit
// set for anyone. With "/a::/b" it tries /a, skips the empty element, then tries /b.
std::optional<std::string> lookPath(const std::string& name, std::string_view pathVar) {
  while (true) {
    size_t colon = pathVar.find(':');
    std::string_view dir = pathVar.substr(0, colon);
    // An empty element would mean the current directory: never searched.
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + name;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    pathVar.remove_prefix(colon + 1);
  }
}

// posix_spawn gives one error number whichever step failed, so ENOENT may mean the directory or
// the program. Checking dir again tells them apart, and a bad directory is reported first.
std::string startFailure(const std::string& program, const std::string& dir, int err) {
  if (!dir.empty()) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
      const int e = errno;
      return SysError("chdir", dir, e).text();
    }
    if (!S_ISDIR(st.st_mode)) return SysError("chdir", dir, ENOTDIR).text();
  }
  return SysError("", program, err).text();
}

// Pairs init with destroy, so that each early return in Process::start frees the actions;
// SpawnAttr does the same for the attributes.
struct FileActions {
  FileActions() { posix_spawn_file_actions_init(&v); }
  ~FileActions() { posix_spawn_file_actions_destroy(&v); }
  posix_spawn_file_actions_t v;
};

struct SpawnAttr {
  SpawnAttr() { posix_spawnattr_init(&v); }
  ~SpawnAttr() { posix_spawnattr_destroy(&v); }
  posix_spawnattr_t v;
};

// Descriptors other code opened without close-on-exec stay out of the
// child too, by whatever the C library offers: a close-on-exec default for
// the spawn on macOS, closing from 3 up in glibc 2.34 and later. Both are
// chosen by what the headers declare, so every build on a system takes them.
void keepStrayDescriptorsOut([[maybe_unused]] FileActions& fa, [[maybe_unused]] short& flags) {
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&fa.v, 3);
#endif
}

}  // namespace

Expected<Process, StartError> Process::start(ProcessOptions o) {
  if (o.path.empty()) return StartError{"no program to run"};
  // The last entry of each name wins, as the child's getenv would otherwise
  // see the first.
  std::optional<std::vector<std::string>> env;
  std::string marker;
  if (o.ownSession) {
    // Without an environment of its own the child would inherit ours; adding the marker needs a
    // full copy, or the child would see nothing but the marker.
    if (!o.env) {
      std::vector<std::string> own;
      for (char** e = environ; e && *e; ++e) own.emplace_back(*e);
      o.env = Environment(std::move(own));
    }
    // A fresh value for each start keeps a search for this child's leftovers from matching those
    // of another.
    const std::string value = randomHex(8);
    o.env->set(kSessionMarker, value);
    marker = std::string(kSessionMarker) + "=" + value;
  }
  if (o.env) env = o.env->deduplicated();

  std::string program = o.path;
  // A name with a slash is used as it stands. Otherwise the PATH of the given environment decides,
  // ours if none was given; a given environment without PATH falls back to the two standard
  // folders.
  if (o.path.find('/') == std::string::npos) {
    std::string pathVar = "/usr/bin:/bin";
    if (o.env) {
      if (std::optional<std::string> p = o.env->get("PATH")) pathVar = std::move(*p);
    } else if (const char* p = std::getenv("PATH")) {
      pathVar = p;
    }
    std::optional<std::string> found = lookPath(o.path, pathVar);
    if (!found) {
      return StartError{"exec: \"" + o.path + "\": executable file not found in $PATH"};
    }
    program = *found;
  }

  auto s = std::make_unique<State>();
  s->grace = o.outputGrace;
  // Our copies of the child's ends are closed when start returns. If outChild stayed open here,
  // reading s->out would never reach the end of the output.
  UniqueFd inChild, outChild, errChild;
  const bool wantIn = o.stdinPipe || o.stdinData.has_value();
  const bool wantOut = static_cast<bool>(o.onStdout);
  const bool wantErr = !o.mergeOutput && static_cast<bool>(o.onStderr);
  UniqueFd inParent;
  auto pipeFailure = [](int e) { return StartError{SysError("pipe", "", e).text()}; };
  // makePipe takes the read end first, so the child's end comes first for input and second for
  // output. A pipe that is not wanted yields 0, the same as success.
  if (int e = wantIn ? makePipe(inChild, inParent) : 0) return pipeFailure(e);
  if (int e = wantOut ? makePipe(s->out, outChild) : 0) return pipeFailure(e);
  if (int e = wantErr ? makePipe(s->err, errChild) : 0) return pipeFailure(e);
  if (int e = makePipe(s->wakeRead, s->wakeWrite)) return pipeFailure(e);

  FileActions fa;
  if (wantIn) {
    posix_spawn_file_actions_adddup2(&fa.v, inChild.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&fa.v, 0, "/dev/null", O_RDONLY, 0);
  }
  if (wantOut) {
    posix_spawn_file_actions_adddup2(&fa.v, outChild.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&fa.v, 1, "/dev/null", O_WRONLY, 0);
  }
  if (o.mergeOutput) {
    // Actions run in the order they were added, so descriptor 1 already has its final target here,
    // be it the pipe or /dev/null.
    posix_spawn_file_actions_adddup2(&fa.v, 1, 2);
  } else if (wantErr) {
    posix_spawn_file_actions_adddup2(&fa.v, errChild.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&fa.v, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!o.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa.v, o.dir.c_str());

  SpawnAttr attr;
  // A session leader leads its group too; it cannot also be moved into one.
  short flags = (o.ownSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP) |
                POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // Must follow the dup2 actions: closing from 3 up any earlier would shut the pipe ends before
  // they are copied onto 0 to 2.
  keepStrayDescriptorsOut(fa, flags);
  posix_spawnattr_setflags(&attr.v, flags);
  // Group 0 means the child's own pid: it leads a new group, which can be signalled without
  // reaching us.
  if (!o.ownSession) posix_spawnattr_setpgroup(&attr.v, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A blocked or ignored signal stays so across exec, hence the empty mask and the reset of all
  // signals to their defaults.
  posix_spawnattr_setsigmask(&attr.v, &none);
  posix_spawnattr_setsigdefault(&attr.v, &all);

  std::vector<char*> argv;
  // The child sees the name as the caller wrote it, not the path found. These pointers lead into o
  // and env, so neither may change before the spawn.
  argv.push_back(o.path.data());
  for (auto& a : o.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (auto& e : *env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  int rc;
  {
    // Held for the spawn alone: in the portable build it keeps out pipes that are open but not yet
    // close-on-exec.
    const process_detail::SpawnGuard guard;
    rc = ::posix_spawn(&pid, program.c_str(), &fa.v, &attr.v, argv.data(),
                       env ? envp.data() : environ);
  }
  // The error is the return value, not errno. No child exists at this point, so there is nothing
  // to reap.
  if (rc != 0) return StartError{startFailure(program, o.dir, rc)};

  s->pid = pid;
  s->ownSession = o.ownSession;
  s->marker = std::move(marker);
  s->onStdout = std::move(o.onStdout);
  s->onStderr = std::move(o.onStderr);
  setNonBlocking(s->wakeWrite);
  // Only our ends stop blocking; the two ends of a pipe have separate flags, so the child still
  // reads and writes as usual.
  if (s->out.valid()) setNonBlocking(s->out);
  if (s->err.valid()) setNonBlocking(s->err);
  if (inParent.valid()) setNonBlocking(inParent);
  // If both are set, stdinPipe wins and stdinData is not sent.
  if (o.stdinPipe) {
    MutexLock g(s->stdinMu);
    s->stdinPipe = std::move(inParent);
  } else if (o.stdinData) {
    s->in = std::move(inParent);
    s->stdinData = std::move(*o.stdinData);
  }
  // From here on the Process owns the child: if a thread cannot be started,
  // its destructor still kills and reaps it.
  Process p(std::move(s));
  // The threads hold the State, not p: returning moves the Process, while the State keeps its
  // address on the heap.
  State* st = p.s_.get();
  st->waiter = std::thread([st] { st->waitForExit(); });
  st->drainer = std::thread([st] { st->drain(); });
  return p;
}

}  // namespace lumivar

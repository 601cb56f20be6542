/*
 * Tests the git functions against real repositories in temporary folders and against shell scripts
 * that stand in for git. The GitRepo fixture builds its repository with the machine's git and
 * compares the text that comes back, while the plain tests cover the line cap, the folder search
 * and the choice of executable. The scripts write their arguments, variables or process ids to
 * files, from which the tests tell what ran, in what order, and whether it has ended. HangGuard
 * bounds the tests whose script sleeps.
 */
#include "infotools/git_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "shell/environment.h"
#include "testing/lock_util.h"
#include "testing/temp_dir.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testutil::eventually;
using testutil::HangGuard;
using testutil::readAll;
using testutil::TempDir;
using testutil::writeAll;

// Runs git in dir with a fixed identity; fails the test when git fails.
void git(const fs::path& dir, std::vector<std::string> args) {
  // The -c settings stand before the subcommand and hold for this run alone: commits work without
  // a configured user, the first branch is "main" whatever the machine's default, and no signing
  // key is needed.
  args.insert(args.begin(), {"-C", dir.string(), "-c", "user.name=T", "-c", "user.email=t@e", "-c",
                             "init.defaultBranch=main", "-c", "commit.gpgsign=false"});
  RunOutput r = runWithTimeout(background(), {.path = "git", .args = args}, 60s);
  // ASSERT needs a void function and leaves only this one, so the calling test goes on after a
  // failed command.
  ASSERT_FALSE(r.failure()) << *r.failure() << ": " << r.output;
}

// The execute permission lets the file be started directly as git; the "#!" line picks the shell.
void script(const fs::path& p, const std::string& body) {
  writeAll(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all);
}

// Signal 0 sends nothing and only asks whether the id can be signalled. A process that has ended
// but is not reaped yet still counts as there, so callers poll this with eventually.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0; }

// gtest builds a new fixture object for each test, so every test starts from a fresh repository
// without commits.
class GitRepo : public ::testing::Test {
 protected:
  GitRepo() {
    fs::create_directories(repo_);
    git(repo_, {"init", "-q"});
  }
  // Stages only the named file, so other changes in the tree stay uncommitted and show up in
  // status.
  void commit(const std::string& file, const std::string& text, const std::string& subject) {
    writeAll(repo_ / file, text);
    git(repo_, {"add", file});
    git(repo_, {"commit", "-q", "-m", subject});
  }
  std::optional<gitSummary> summary(const fs::path& folder) {
    return gitContext(background(), folder.string(), git_, env_);
  }

  // The order of these members matters: repo_ is built from tmp_ and git_ from env_, and all four
  // are ready before the constructor's body runs git.
  TempDir tmp_;
  const fs::path repo_ = tmp_ / "repo";
  const std::vector<std::string> env_ = ownEnvironment();
  // The machine's git, as the developer tools would provide it.
  const std::string git_ = gitExecutableFor("/usr/bin/git", env_, [] { return true; });
};

// Without a commit the branch and log commands fail, yet their messages fill the fields; the root
// check succeeds, and that alone decides whether there is a summary.
TEST_F(GitRepo, RepositoryWithoutCommitsGivesGitsOwnMessages) {
  writeAll(repo_ / "a.txt", "a\n");
  const auto s = summary(repo_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->root, repo_.string());
  EXPECT_THAT(s->branch, HasSubstr("HEAD"));  // git's complaint about the unborn HEAD
  EXPECT_EQ(s->status, "?? a.txt");
  EXPECT_THAT(s->recent, HasSubstr("does not have any commits"));
  EXPECT_FALSE(s->recent.ends_with("\n"));
}

TEST_F(GitRepo, DirtyTreeBelowTheRootAndDetachedHead) {
  commit("a.txt", "one\n", "first");
  commit("b.txt", "two\n", "second");
  writeAll(repo_ / "a.txt", "changed\n");
  writeAll(repo_ / "sub" / "deep" / "new.txt", "new\n");
  // The project lies below the repository's root.
  auto s = summary(repo_ / "sub" / "deep");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->root, repo_.string());
  EXPECT_EQ(s->branch, "main");
  // git folds an untracked folder into one entry: seen from sub/deep, "../" is sub itself. The
  // leading blank of " M" must survive the trimming.
  EXPECT_EQ(s->status, " M ../../a.txt\n?? ../");  // git names paths from the folder
  EXPECT_THAT(s->recent, ::testing::MatchesRegex("[0-9a-f]+ second\n[0-9a-f]+ first"));

  git(repo_, {"checkout", "-q", "--", "a.txt"});
  // HEAD~1 is the commit "first", so the log shrinks to one line, and without a branch
  // --abbrev-ref prints just "HEAD".
  git(repo_, {"checkout", "-q", "--detach", "HEAD~1"});
  s = summary(repo_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->branch, "HEAD");
  EXPECT_THAT(s->recent, ::testing::MatchesRegex("[0-9a-f]+ first"));
}

TEST_F(GitRepo, LinkedWorkTreeWhoseGitIsAFile) {
  commit("a.txt", "one\n", "first");
  const fs::path wt = tmp_ / "wt";
  git(repo_, {"worktree", "add", "-q", "-b", "feature", wt.string()});
  ASSERT_TRUE(fs::is_regular_file(wt / ".git"));
  // Neither x nor y exists: the search only asks for ".git" at each level, so missing folders do
  // not stop it on the way up.
  EXPECT_TRUE(insideWorkTree((wt / "x" / "y").string()));
  const auto s = summary(wt);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->root, wt.string());
  EXPECT_EQ(s->branch, "feature");
  EXPECT_EQ(s->status, "");
}

TEST_F(GitRepo, LongStatusIsCutAfterFiftyLines) {
  // The names f100 to f150 have equal length, so git's sorted listing follows the numbers and f150
  // is the one line left out.
  for (int i = 0; i < 51; ++i) writeAll(repo_ / ("f" + std::to_string(100 + i)), "");
  const auto s = summary(repo_);
  ASSERT_TRUE(s);
  std::string want;
  for (int i = 0; i < 50; ++i) want += "?? f" + std::to_string(100 + i) + "\n";
  EXPECT_EQ(s->status, want + "…（还有 1 行）");
}

TEST(GitStatus, CapCountsTheLinesLeftOut) {
  // Joins n lines with n - 1 breaks and none at the end: lines(3) is "l0\nl1\nl2".
  auto lines = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? "\n" : "") + std::string("l") + std::to_string(i);
    return s;
  };
  EXPECT_EQ(capStatus(""), "");
  EXPECT_EQ(capStatus(lines(50)), lines(50));
  EXPECT_EQ(capStatus(lines(51)), lines(50) + "\n…（还有 1 行）");
  EXPECT_EQ(capStatus(lines(120)), lines(50) + "\n…（还有 70 行）");
  // Split at "\n": a final line end leaves an empty last line.
  EXPECT_EQ(capStatus(lines(50) + "\n"), lines(50) + "\n…（还有 1 行）");
}

TEST(GitFolder, InsideWorkTreeSeesAnyEntryNamedGit) {
  TempDir tmp;
  fs::create_directories(tmp / "plain" / "sub");
  fs::create_directories(tmp / "dir" / ".git");
  fs::create_directories(tmp / "dir" / "a" / "b");
  writeAll(tmp / "file" / ".git", "gitdir: /nowhere\n");
  fs::create_directories(tmp / "link");
  // The link's target does not exist; a check that followed links would miss this entry.
  fs::create_symlink(tmp / "missing", tmp / "link" / ".git");
  // This also needs every folder above the temporary one to be free of ".git", since the search
  // runs up to "/".
  EXPECT_FALSE(insideWorkTree((tmp / "plain" / "sub").string()));
  EXPECT_TRUE(insideWorkTree((tmp / "dir" / "a" / "b").string()));
  EXPECT_TRUE(insideWorkTree((tmp / "file").string()));
  EXPECT_TRUE(insideWorkTree((tmp / "link").string()));
  EXPECT_FALSE(insideWorkTree(""));
}

TEST(GitFolder, NoSummaryOutsideARepositoryOrWithoutGit) {
  TempDir tmp;
  fs::create_directories(tmp / "p");
  const auto env = ownEnvironment();
  const std::string git = gitExecutableFor("/usr/bin/git", env, [] { return true; });
  EXPECT_FALSE(gitContext(background(), (tmp / "p").string(), git, env));
  EXPECT_FALSE(gitContext(background(), "", git, env));
  // A ".git" that git does not accept: rev-parse fails.
  writeAll(tmp / "p" / ".git", "broken\n");
  EXPECT_FALSE(gitContext(background(), (tmp / "p").string(), git, env));
  // The ".git" entry is in place by now, so the empty git path alone brings the null.
  EXPECT_FALSE(gitContext(background(), (tmp / "p").string(), "", env));
}

TEST(GitEnvironment, GitRunsWithTheVariablesAndArgumentsInTheFolder) {
  TempDir tmp;
  fs::create_directories(tmp / "p" / ".git");
  // Appends with ">>" because status and the root check may run this script at the same time. The
  // byte \377 is never valid in UTF-8, and it goes to stderr to show that both streams are kept.
  script(tmp / "bin" / "git", "echo \"$GIT_OPTIONAL_LOCKS $GIT_TERMINAL_PROMPT $KEEP $*\" >> \"" +
                                  (tmp / "calls").string() +
                                  "\"\nprintf 'out\\r\\n\\n'; printf '\\377err\\n' >&2\n");
  // GIT_TERMINAL_PROMPT starts as 1 to show that a value already present is replaced, and KEEP
  // shows that other variables pass through.
  const std::vector<std::string> env{"PATH=" + (tmp / "bin").string(), "GIT_TERMINAL_PROMPT=1",
                                     "KEEP=k"};
  const std::string git = gitExecutableFor("/usr/bin/git", env, [] { return false; });
  ASSERT_EQ(git, (tmp / "bin" / "git").string());
  const auto s = gitContext(background(), (tmp / "p").string(), git, env);
  ASSERT_TRUE(s);
  // Both streams, invalid bytes replaced, trailing line ends removed.
  EXPECT_EQ(s->root,
            "out\r\n\n\xEF\xBF\xBD"
            "err");
  const std::string p = (tmp / "p").string();
  // status runs beside the other three, which run in order.
  std::vector<std::string> calls;
  std::istringstream in(readAll(tmp / "calls"));
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  ASSERT_EQ(calls.size(), 4u);
  const std::string status = "0 0 k -C " + p + " status --short";
  const auto at = std::find(calls.begin(), calls.end(), status);
  // Erasing end() is undefined, so a missing status line has to end the test here.
  ASSERT_NE(at, calls.end());
  calls.erase(at);
  EXPECT_EQ(calls, (std::vector<std::string>{"0 0 k -C " + p + " rev-parse --show-toplevel",
                                             "0 0 k -C " + p + " rev-parse --abbrev-ref HEAD",
                                             "0 0 k -C " + p + " log --oneline -5"}));
}

TEST(GitExecutable, PathGitFirstSystemGitOnlyWithDeveloperTools) {
  TempDir tmp;
  script(tmp / "brew" / "git", "");
  const std::string brew = "PATH=" + (tmp / "brew").string();
  // Counts the questions over all the cases below, to prove that developerTools is asked only when
  // the PATH gives no usable git.
  int asked = 0;
  auto tools = [&](bool answer) {
    return [&asked, answer] {
      ++asked;
      return answer;
    };
  };
  EXPECT_EQ(gitExecutableFor("/root/usr/bin/git", {brew}, tools(false)),
            (tmp / "brew" / "git").string());
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(gitExecutableFor("/root/usr/bin/git", {"PATH=/nowhere"}, tools(true)),
            "/root/usr/bin/git");
  EXPECT_EQ(gitExecutableFor("/root/usr/bin/git", {"PATH=/nowhere"}, tools(false)), "");
  // Without that file the PATH search would find nothing, and these cases would only repeat the
  // two above.
  if (fs::exists("/usr/bin/git")) {
    // Exactly /usr/bin/git on PATH is the shim of a Mac without the tools.
    EXPECT_EQ(gitExecutableFor("/root/usr/bin/git", {"PATH=/usr/bin"}, tools(false)), "");
    EXPECT_EQ(gitExecutableFor("/root/usr/bin/git", {"PATH=/usr/bin"}, tools(true)),
              "/root/usr/bin/git");
  }
  // The two "/nowhere" cases ask once each, and the two "/usr/bin" cases add two more where they
  // run: 4 or 2.
  EXPECT_EQ(asked, fs::exists("/usr/bin/git") ? 4 : 2);
}

// A git that never answers: each command is stopped at its limit, with its
// whole process group, and the summary is null.
TEST(GitHang, TheFiveSecondLimitHoldsAndNothingIsLeft) {
  TempDir tmp;
  fs::create_directories(tmp / "p" / ".git");
  const fs::path pids = tmp / "pids";
  // The shell leaves a child behind and waits for it, so killing the shell alone would not be
  // enough. Status and the root check write the same file, which ends up naming the pair that
  // wrote last.
  script(tmp / "bin" / "git", "sleep 300 &\necho \"$$ $!\" > \"" + pids.string() + "\"\nwait\n");
  const std::vector<std::string> env{"PATH=" + (tmp / "bin").string() + ":/usr/bin:/bin"};
  const std::string git = gitExecutableFor("", env, [] { return false; });
  {
    // 60 s lies well above the 5 s limit and well below the 300 s sleep, so a limit that does not
    // work is caught here.
    HangGuard guard("git past its 5 s limit", 60s);
    EXPECT_FALSE(gitContext(background(), (tmp / "p").string(), git, env));
  }
  std::istringstream in(readAll(pids));
  pid_t shell = 0, sleeper = 0;
  in >> shell >> sleeper;
  // A failed read leaves 0, and kill(0, 0) would ask about the test's own process group, which is
  // never gone.
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(eventually([&] { return gone(shell) && gone(sleeper); }));
}

TEST(GitHang, CancellingTheJobStopsTheCommandsInProgress) {
  TempDir tmp;
  fs::create_directories(tmp / "p" / ".git");
  const fs::path started = tmp / "started";
  // exec turns the shell into sleep under the same id, so the id written to the file is the
  // process to look for.
  script(tmp / "bin" / "git", "echo \"$$ $*\" >> \"" + started.string() + "\"\nexec sleep 300\n");
  const std::vector<std::string> env{"PATH=" + (tmp / "bin").string() + ":/usr/bin:/bin"};
  auto ctx = withCancel(background());
  // The root check and status start together; cancel once both run.
  auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(readAll(started));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  std::jthread canceller([&] {
    // Two lines mean that both commands are really running; a cancel before that would test less.
    if (eventually([&] { return fs::exists(started) && lines().size() >= 2; })) ctx->cancel();
  });
  HangGuard guard("a cancelled git", 60s);
  // A limit far beyond the guard: only the cancellation can end the wait.
  EXPECT_FALSE(gitContext(ctx, (tmp / "p").string(), (tmp / "bin" / "git").string(), env,
                          std::chrono::hours(1)));
  canceller.join();
  const std::vector<std::string> ran = lines();
  ASSERT_EQ(ran.size(), 2u);  // nothing started after the cancel
  for (const std::string& line : ran) {
    EXPECT_THAT(line, ::testing::AnyOf(::testing::HasSubstr(" rev-parse --show-toplevel"),
                                       ::testing::HasSubstr(" status --short")));
    // stoi stops at the blank after the number: "123 -C ..." gives 123.
    const pid_t pid = std::stoi(line);
    EXPECT_TRUE(eventually([&] { return gone(pid); })) << line;
  }
}

// status starts beside the root check; when the check fails, status is
// stopped rather than waited for.
TEST(GitHang, AFailedRootCheckStopsStatus) {
  TempDir tmp;
  fs::create_directories(tmp / "p" / ".git");
  const fs::path status = tmp / "status";
  // The root check exits with 128 at once while status would sleep 300 s. With a limit of an hour,
  // only gitContext's own cancel can end status before the guard.
  script(tmp / "bin" / "git",
         // The pid file appears whole or not at all: the run may be stopped
         // between the shell creating it and writing to it.
         "case \"$*\" in\n*show-toplevel*) exit 128 ;;\n*status*) echo $$ > \"" + status.string() +
             ".new\" && mv \"" + status.string() + ".new\" \"" + status.string() +
             "\"; exec sleep 300 ;;\nesac\n");
  const std::vector<std::string> env{"PATH=" + (tmp / "bin").string() + ":/usr/bin:/bin"};
  {
    HangGuard guard("status after a failed root check", 60s);
    EXPECT_FALSE(gitContext(background(), (tmp / "p").string(), (tmp / "bin" / "git").string(), env,
                            std::chrono::hours(1)));
  }
  if (fs::exists(status)) {  // it may not have started before it was stopped
    const pid_t pid = std::stoi(readAll(status));
    EXPECT_TRUE(eventually([&] { return gone(pid); }));
  }
}

}  // namespace
}  // namespace lumivar

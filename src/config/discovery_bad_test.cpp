// Broken configuration: every bad entry drops out alone, and the good
// records beside it still come through.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "config/discovery.h"
#include "testing/temp_dir.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;
using testutil::writeAll;

// Flattens a run to one line per record, by kind in a fixed order, so a single comparison shows
// records lost, added or taken from the wrong source.
std::vector<std::string> summary(const discovery& d) {
  std::vector<std::string> out;
  for (const skillEntry& s : d.skills) out.push_back("skill " + s.name + " @" + s.source);
  for (const docEntry& a : d.agents) out.push_back("agent " + a.name + " @" + a.source);
  for (const docEntry& c : d.commands) out.push_back("command " + c.name + " @" + c.source);
  for (const auto& [event, groups] : d.hooks) {
    for (const hookGroup& g : groups) out.push_back("hook " + event + " @" + g.Source);
  }
  for (const MCPServer& s : d.servers) out.push_back("mcp " + s.Name + " @" + s.Source);
  return out;
}

std::vector<std::string> discover(const std::string& project, const std::string& home) {
  // 1 MiB is far more than the texts written here, so no result depends on the budget.
  discovery d = newDiscovery(background(), 1 << 20);
  for (const configSource& s : configSourcesFor(project, home, "", nullptr)) {
    d.scanSource(true, true, true, s);
  }
  return summary(d);
}

// In the order summary writes. All five come from the user's source, so a record that slips in
// from the project fails the comparison just as a lost one does.
const std::vector<std::string> kGood = {
    "skill good @user", "agent good @user", "command good @user",
    "hook Stop @user",  "mcp good @user",
};

// Each test starts with a complete set of good records in the home folder and an empty project
// folder. Tests put their broken files into the project, whose sources are scanned before the
// user's.
class BrokenConfigTest : public ::testing::Test {
 protected:
  // The canonical path removes links in the temporary folder's own path, so the links a test makes
  // are the only ones in play.
  BrokenConfigTest()
      : root_(fs::canonical(tmp_.path()).string()),
        project_(root_ + "/proj"),
        home_(root_ + "/home"),
        pk_(project_ + "/.korvel"),
        uk_(home_ + "/.korvel") {
    writeAll(uk_ + "/skills/good/SKILL.md", "good");
    writeAll(uk_ + "/agents/good.md", "good");
    writeAll(uk_ + "/commands/good.md", "good");
    writeAll(uk_ + "/settings.json",
             R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "true"}]}]}})");
    writeAll(home_ + "/.korvel.json", R"({"mcpServers": {"good": {"command": "srv"}}})");
    fs::create_directories(pk_);
  }

  // Must stay the first member: the paths below are built from it in order of declaration, and it
  // is destroyed last.
  TempDir tmp_;
  const std::string root_, project_, home_, pk_, uk_;
};

TEST_F(BrokenConfigTest, EachBadEntryDropsOutAlone) {
  // Exactly 4 MiB of spaces. White space after a JSON value is legal, so a file padded with it is
  // refused for its size alone.
  const std::string big(4 << 20, ' ');
  // make plants one kind of damage in the project. The functions capture local variables by
  // reference and must run inside this test.
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"skill folder without SKILL.md", [&] { writeAll(pk_ + "/skills/a/README.md", "x"); }},
      {"SKILL.md is a folder", [&] { fs::create_directories(pk_ + "/skills/a/SKILL.md"); }},
      {"SKILL.md is a dangling link",
       [&] {
         fs::create_directories(pk_ + "/skills/a");
         fs::create_symlink(root_ + "/nowhere", pk_ + "/skills/a/SKILL.md");
       }},
      {"SKILL.md is a link loop",
       [&] {
         fs::create_directories(pk_ + "/skills/a");
         // A relative target is resolved in the link's own folder, so this link points to itself.
         fs::create_symlink("SKILL.md", pk_ + "/skills/a/SKILL.md");
       }},
      {"SKILL.md is a named pipe",
       [&] {
         fs::create_directories(pk_ + "/skills/a");
         // The pipe has no writer. A blocking open would wait for one and hang the run, so this
         // case also guards the non-blocking open in readText.
         ASSERT_EQ(::mkfifo((pk_ + "/skills/a/SKILL.md").c_str(), 0600), 0);
       }},
      {"skill folder reached through a link",
       [&] {
         // The SKILL.md behind the link is a good one. The skill stays out only if the folder
         // listing does not report the link as a folder.
         writeAll(root_ + "/elsewhere/SKILL.md", "x");
         fs::create_directories(pk_ + "/skills");
         fs::create_symlink(root_ + "/elsewhere", pk_ + "/skills/linked");
       }},
      {"skills folder is a link loop",
       [&] { fs::create_symlink(pk_ + "/skills", pk_ + "/skills"); }},
      {"agents folder is a link loop",
       [&] { fs::create_symlink(pk_ + "/agents", pk_ + "/agents"); }},
      {"agent file is a folder", [&] { fs::create_directories(pk_ + "/agents/x.md"); }},
      {"agent file is a link loop",
       [&] {
         fs::create_directories(pk_ + "/agents");
         fs::create_symlink("x.md", pk_ + "/agents/x.md");
       }},
      {"command folder links back to its parent",
       [&] {
         // A walk that followed this link would meet the same folder again at every level.
         fs::create_directories(pk_ + "/commands");
         fs::create_symlink(pk_ + "/commands", pk_ + "/commands/again");
       }},
      {"settings not JSON", [&] { writeAll(pk_ + "/settings.json", "{\"hooks\": "); }},
      {"settings with invalid UTF-8",
       [&] {
         // The JSON is well formed except for the byte 0xFF inside a string. Were that byte
         // replaced, as in Markdown text, the hook would come through and the comparison would
         // fail.
         writeAll(pk_ + "/settings.json",
                  "{\"hooks\": {\"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": "
                  "\"echo \xFF\"}]}]}}");
       }},
      {"settings over 4 MiB",
       [&] {
         writeAll(
             pk_ + "/settings.json",
             R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "x"}]}]}})" + big);
       }},
      {"settings is a folder", [&] { fs::create_directories(pk_ + "/settings.json"); }},
      {"settings top level is a list", [&] { writeAll(pk_ + "/settings.json", "[]"); }},
      {"hooks of the wrong kind", [&] { writeAll(pk_ + "/settings.json", R"({"hooks": [1]})"); }},
      {"hook event not a list",
       [&] { writeAll(pk_ + "/settings.json", R"({"hooks": {"Stop": {"hooks": []}}})"); }},
      {"server file over 16 MiB",
       [&] {
         // Four times 4 MiB is already the whole limit of 16 MiB, so the map in front puts the
         // file over it.
         writeAll(project_ + "/.mcp.json",
                  R"({"mcpServers": {"p": {"command": "srv"}}})" + big + big + big + big);
       }},
      {"server file not JSON", [&] { writeAll(project_ + "/.mcp.json", "{mcpServers}"); }},
      {"server file is a folder", [&] { fs::create_directories(project_ + "/.mcp.json"); }},
      {"server map of the wrong kind",
       [&] { writeAll(project_ + "/.mcp.json", R"({"mcpServers": ["p"]})"); }},
      {"server definition breaks the rules",
       [&] {
         // Both are valid JSON and get as far as the check of each definition: p has type stdio
         // but no command, and q has type ws.
         writeAll(project_ + "/.mcp.json",
                  R"({"mcpServers": {"p": {"type": "stdio"}, "q": {"type": "ws", "url": "x"}}})");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears both places the cases write to. remove_all deletes links themselves without following
    // them, so the loops do no harm here. remove accepts a missing file and also an empty folder,
    // which one case leaves under the name .mcp.json.
    fs::remove_all(pk_);
    fs::remove(project_ + "/.mcp.json");
    fs::create_directories(pk_);
    c.make();
    EXPECT_EQ(discover(project_, home_), kGood);
  }
}

TEST_F(BrokenConfigTest, DamagedTextIsKeptWithReplacementCharacters) {
  // 0xE9 starts a three-byte sequence in UTF-8, but the file ends there. As the file is not cut by
  // a limit, the byte is replaced, not dropped.
  writeAll(pk_ + "/skills/latin/SKILL.md", "caf\xE9");
  writeAll(pk_ + "/skills/bare/SKILL.md", "no front matter at all");
  discovery d = newDiscovery(background(), 1 << 20);
  for (const configSource& s : configSourcesFor(project_, home_, "", nullptr)) {
    d.scanSource(true, false, false, s);
  }
  // Two skills from the project and the good one from the user.
  ASSERT_EQ(d.skills.size(), 3u);
  // latin was written first, so this also checks that a folder's entries come in the order of
  // their names. Without front matter, both skills are named after their folders.
  EXPECT_EQ(d.skills[0].name, "bare");
  EXPECT_EQ(d.skills[1].name, "latin");
  EXPECT_EQ(d.skills[1].skillMd, "caf\xEF\xBF\xBD");
}

// Unreadable files drop out, and their names stay free for the next source.
// Root reads every file, so as root the run happens in a child that has
// given up its privileges.
TEST_F(BrokenConfigTest, UnreadableFilesDropOut) {
  // The copies carry the same names as the user's records. If a name were taken before its file
  // had been opened, the good record of the user would be lost as a duplicate.
  writeAll(pk_ + "/skills/good/SKILL.md", "project copy, unreadable");
  writeAll(pk_ + "/agents/good.md", "project copy, unreadable");
  writeAll(pk_ + "/commands/good.md", "project copy, unreadable");
  writeAll(pk_ + "/settings.json",
           R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "x"}]}]}})");
  writeAll(project_ + "/.mcp.json", R"({"mcpServers": {"good": {"command": "project"}}})");
  for (const char* f : {"/.korvel/skills/good/SKILL.md", "/.korvel/agents/good.md",
                        "/.korvel/commands/good.md", "/.korvel/settings.json", "/.mcp.json"}) {
    fs::permissions(project_ + f, fs::perms::none);
  }
  // Without root privileges the file modes already apply, so the run can happen in this process.
  if (::geteuid() != 0) {
    EXPECT_EQ(discover(project_, home_), kGood);
    return;
  }
  fs::permissions(root_, fs::perms::all);
  // Opens up folders only, so that the child, under another user id, can reach everything. The
  // five files keep their empty modes, which is what the test is about.
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    if (e.is_directory()) fs::permissions(e.path(), fs::perms::all);
  }
  // The child is a separate process, so its result comes back as text through this pipe and the
  // checks are made in the parent.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // The group has to go first: once the user id is given up, the process may no longer change
    // its group. Exit code 2 stands for a failure here and 3 for a failed write. _exit runs no
    // destructors, so the child does not delete the temporary folder the parent still uses.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    std::string out;
    for (const std::string& line : discover(project_, home_)) out += line + "\n";
    const bool written =
        ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  // Ends when the last write end is closed, which is why the parent closes its own copy first.
  // Reading comes before waitpid, because a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A failed child sends little or nothing, so its status is checked before the text and shows the
  // real cause.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string want;
  for (const std::string& line : kGood) want += line + "\n";
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace lumivar

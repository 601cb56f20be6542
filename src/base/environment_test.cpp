/*
 * Checks how duplicates, names sharing a prefix and entries without '=' are treated, mostly
 * comparing whole lists so that order counts too.
 */
#include "base/environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumivar {
namespace {

using Entries = std::vector<std::string>;

TEST(EnvironmentTest, SetLeavesOneEntryOfTheNameWhereTheFirstWas) {
  Environment env(Entries{"A=1", "GIT_OPTIONAL_LOCKSX=7", "GIT_OPTIONAL_LOCKS=1", "B=2",
                          "GIT_OPTIONAL_LOCKS=2"});
  // Names must match in full: the third entry takes the value, the fifth goes, and
  // GIT_OPTIONAL_LOCKSX stays.
  env.set("GIT_OPTIONAL_LOCKS", "0");
  env.set("GIT_TERMINAL_PROMPT", "0");
  EXPECT_EQ(env.entries(), (Entries{"A=1", "GIT_OPTIONAL_LOCKSX=7", "GIT_OPTIONAL_LOCKS=0", "B=2",
                                    "GIT_TERMINAL_PROMPT=0"}));
  // What a child would see is what was set.
  EXPECT_EQ(env.get("GIT_OPTIONAL_LOCKS"), "0");
  EXPECT_EQ(env.get("GIT_OPTIONAL_LOCKSX"), "7");
}

TEST(EnvironmentTest, DefaultsGetAndTheChildsView) {
  Environment env(Entries{"TERM=xterm", "EMPTY=", "PATH=/a", "NOEQUALS", "PATH=/b"});
  env.setDefault("TERM", "dumb");
  env.setDefault("LANG", "C");
  EXPECT_EQ(env.get("TERM"), "xterm");
  EXPECT_EQ(env.get("LANG"), "C");
  EXPECT_EQ(env.get("EMPTY"), "");
  EXPECT_EQ(env.get("PATH"), "/b");  // the last of a name
  // Without '=' there is no value to return, yet deduplicated() below keeps the entry.
  EXPECT_EQ(env.get("NOEQUALS"), std::nullopt);
  EXPECT_EQ(env.get("PAT"), std::nullopt);
  // PATH=/b stays at its own place after NOEQUALS rather than moving up to where PATH=/a was.
  EXPECT_EQ(env.deduplicated(), (Entries{"TERM=xterm", "EMPTY=", "NOEQUALS", "PATH=/b", "LANG=C"}));

  env = Environment(Entries{"LUMIVAR_DATA_DIR=/d", "X=1", "LUMIVAR_=2"});
  // LUMIVAR_=2 goes too, since a name equal to the prefix starts with it.
  env.removeNamesStartingWith("LUMIVAR_");
  EXPECT_EQ(std::move(env).release(), Entries{"X=1"});
}

}  // namespace
}  // namespace lumivar

#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "permissions/permissions.h"

namespace lumivar {

void PrintTo(Decision d, std::ostream* os) {
  static const char* const names[] = {"Allow", "Ask", "AskLocal", "Deny"};
  *os << names[static_cast<int>(d)];
}

namespace {

// The shapes of plan that Decide tells apart.
enum Shape {
  Internal,            // Internal housekeeping of class ClassAction, nothing else set
  InternalPausedOK,    // Internal and PausedOK ("device_rules")
  InternalDenyRO,      // Internal and DenyReadOnly (a rewind)
  Read,                // ClassRead (a file read)
  ReadDenyRO,          // ClassRead and DenyReadOnly (a read-only MCP tool)
  ReadPausedOK,        // ClassRead and PausedOK but not Internal
  EditInside,          // ClassEdit inside the project
  EditOutside,         // ClassEdit outside the project
  Action,              // ClassAction (a shell command)
  ActionInsideProject  // ClassAction whose target lies inside the project
};
// How the plan's rule key was approved before.
enum Memory { ThisScope, OtherScope, Forever, NotRemembered };

const std::vector<std::string> kModes = {"plan",    "bypassPermissions", "acceptEdits", "auto",
                                         "dontAsk", "default",           "whatever"};
const std::vector<LocalCap> kCaps = {CapFollowWeb, CapConfirmEach, CapReadOnly, CapPaused};
const std::vector<Shape> kShapes = {Internal,   InternalPausedOK,   InternalDenyRO, Read,
                                    ReadDenyRO, ReadPausedOK,       EditInside,     EditOutside,
                                    Action,     ActionInsideProject};
const std::vector<Memory> kMemories = {ThisScope, OtherScope, Forever, NotRemembered};

// Plans that are neither Internal nor ClassRead.
const std::set<Shape> kChanging = {EditInside, EditOutside, Action, ActionInsideProject};
const std::set<Shape> kLooking = {Internal, InternalPausedOK, InternalDenyRO,
                                  Read,     ReadDenyRO,       ReadPausedOK};
const std::set<std::string> kAllModes(kModes.begin(), kModes.end());
const std::set<std::string> kAllButPlan = {"bypassPermissions", "acceptEdits", "auto",
                                           "dontAsk",           "default",     "whatever"};
const std::set<Memory> kAnyMemory(kMemories.begin(), kMemories.end());
const std::set<Memory> kApproved = {ThisScope, Forever};
const std::set<Memory> kNotApproved = {OtherScope, NotRemembered};

ActionPlan planFor(Shape s) {
  ActionPlan p;
  p.Kind = "read";
  p.Label = "x";
  switch (s) {
    case Internal:
      p.Class = ClassAction;
      p.Internal = true;
      p.RuleKey = "Internal:Key";
      break;
    case InternalPausedOK:
      p.Internal = p.PausedOK = true;
      p.RuleKey = "Internal:Key";
      break;
    case InternalDenyRO:
      p.Class = ClassAction;
      p.Internal = p.DenyReadOnly = true;
      p.RuleKey = "Internal:Key";
      break;
    case Read:
      p.RuleKey = "read";
      break;
    case ReadPausedOK:
      p.PausedOK = true;
      p.RuleKey = "read";
      break;
    case ReadDenyRO:
      p.Kind = "mcp";
      p.DenyReadOnly = true;
      p.RuleKey = "mcp:srv:Look";
      break;
    case EditInside:
      p.Class = ClassEdit;
      p.Kind = "edit";
      p.InsideProject = true;
      p.RuleKey = "edit:project:/Users/a/Proj";
      break;
    case EditOutside:
      p.Class = ClassEdit;
      p.Kind = "write";
      p.RuleKey = "edit:/tmp/Other";
      break;
    case Action:
      p.Class = ClassAction;
      p.Kind = "bash";
      p.RuleKey = "bash:git";
      break;
    case ActionInsideProject:
      p.Class = ClassAction;
      p.Kind = "bash";
      p.InsideProject = true;
      p.RuleKey = "bash:exact:make all";
      break;
  }
  return p;
}

// The key with A-Z upper-cased wherever letter case does not tell rules
// apart: not in the path of an edit key nor in an exact command.
std::string upper(std::string s) {
  size_t end = s.size();
  for (std::string prefix : {"bash:exact:", "edit:project:", "edit:"}) {
    if (s.rfind(prefix, 0) == 0) {
      end = prefix.size();
      break;
    }
  }
  for (size_t i = 0; i < end; ++i) {
    s[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
  }
  return s;
}

struct Row {
  std::set<LocalCap> caps;
  std::set<std::string> modes;
  std::set<Shape> shapes;
  std::set<Memory> memories;
  Decision want;
  std::string message;  // for Deny
};

// Written from the step list and the summary table; every combination must
// match exactly one row.
std::vector<Row> table() {
  const std::set<Shape> allShapes(kShapes.begin(), kShapes.end());
  std::set<Shape> notPausedOK = allShapes;
  notPausedOK.erase(InternalPausedOK);
  const std::string paused = kPausedMessage, readOnly = kReadOnlyMessage;
  return {
      // Paused: only housekeeping marked for it.
      {{CapPaused}, kAllModes, notPausedOK, kAnyMemory, Decision::Deny, paused},
      {{CapPaused}, kAllModes, {InternalPausedOK}, kAnyMemory, Decision::Allow, ""},
      // Read only: looking is allowed unless the plan is marked DenyReadOnly.
      {{CapReadOnly},
       kAllModes,
       {InternalDenyRO, ReadDenyRO},
       kAnyMemory,
       Decision::Deny,
       readOnly},
      {{CapReadOnly},
       kAllModes,
       {Internal, InternalPausedOK, Read, ReadPausedOK},
       kAnyMemory,
       Decision::Allow,
       ""},
      {{CapReadOnly}, kAllModes, kChanging, kAnyMemory, Decision::Deny, readOnly},
      // Looking never needs approval, whatever the mode.
      {{CapFollowWeb, CapConfirmEach}, kAllModes, kLooking, kAnyMemory, Decision::Allow, ""},
      // Plan mode refuses every change, also under confirm-each and when remembered.
      {{CapFollowWeb, CapConfirmEach},
       {"plan"},
       kChanging,
       kAnyMemory,
       Decision::Deny,
       kPlanModeMessage},
      // Confirm each: the web mode plays no part.
      {{CapConfirmEach}, kAllButPlan, kChanging, kApproved, Decision::Allow, ""},
      {{CapConfirmEach}, kAllButPlan, kChanging, kNotApproved, Decision::AskLocal, ""},
      // Follow the web page.
      {{CapFollowWeb}, {"bypassPermissions"}, kChanging, kAnyMemory, Decision::Allow, ""},
      {{CapFollowWeb},
       {"acceptEdits", "auto", "dontAsk", "default", "whatever"},
       kChanging,
       kApproved,
       Decision::Allow,
       ""},
      {{CapFollowWeb}, {"acceptEdits", "auto"}, {EditInside}, kNotApproved, Decision::Allow, ""},
      {{CapFollowWeb},
       {"acceptEdits", "auto"},
       {EditOutside, Action, ActionInsideProject},
       kNotApproved,
       Decision::Ask,
       ""},
      {{CapFollowWeb}, {"dontAsk"}, kChanging, kNotApproved, Decision::Deny, kDontAskMessage},
      {{CapFollowWeb}, {"default", "whatever"}, kChanging, kNotApproved, Decision::Ask, ""},
  };
}

TEST(Decide, EveryCapModeShapeAndMemory) {
  const std::vector<Row> rows = table();
  int checked = 0;
  for (LocalCap cap : kCaps) {
    for (Shape shape : kShapes) {
      for (Memory memory : kMemories) {
        auto settings = std::make_shared<Settings>();
        settings->SetCap(cap);
        auto store = std::make_shared<RuleStore>();
        Permissions perms(settings, store);
        const ActionPlan plan = planFor(shape);
        // Approvals are given in another letter case than the plan's key.
        switch (memory) {
          case ThisScope:
            perms.Remember("conv-a", upper(plan.RuleKey));
            break;
          case OtherScope:
            perms.Remember("conv-b", upper(plan.RuleKey));
            break;
          case Forever:
            perms.RememberForever(upper(plan.RuleKey), "label");
            break;
          case NotRemembered:
            break;
        }
        for (const std::string& mode : kModes) {
          std::vector<const Row*> matches;
          for (const Row& r : rows) {
            if (r.caps.count(cap) && r.modes.count(mode) && r.shapes.count(shape) &&
                r.memories.count(memory)) {
              matches.push_back(&r);
            }
          }
          const std::string where = "cap " + std::to_string(cap) + " mode " + mode + " shape " +
                                    std::to_string(shape) + " memory " + std::to_string(memory);
          ASSERT_EQ(matches.size(), 1u) << "the table is incomplete or ambiguous at " << where;
          auto [decision, message] = perms.Decide(mode, "conv-a", plan);
          EXPECT_EQ(decision, matches[0]->want) << where;
          EXPECT_EQ(message, matches[0]->message) << where;
          ++checked;
        }
      }
    }
  }
  EXPECT_EQ(checked, 4 * 10 * 4 * 7);
}

TEST(Decide, RememberedKeys) {
  auto store = std::make_shared<RuleStore>();
  Permissions perms(std::make_shared<Settings>(), store);
  perms.Remember("a", "");
  EXPECT_FALSE(perms.remembered("a", ""));
  perms.Remember("a", "EDIT:/Users/Zoë/É");
  EXPECT_TRUE(perms.remembered("a", "edit:/Users/Zoë/É"));
  EXPECT_FALSE(perms.remembered("a", "edit:/users/zoë/é"));  // paths keep their case
  EXPECT_FALSE(perms.remembered("a", "edit:/Users/Zoë"));    // no prefixes
  EXPECT_FALSE(perms.remembered("", "edit:/Users/Zoë/É"));
  store->Add("bash:ls", "运行命令：ls");
  EXPECT_TRUE(perms.remembered("", "BASH:LS"));

  // Each approval covers its own key only: no Unicode folding (Kelvin sign,
  // long s), no trimming, no folding of paths or exact commands.
  const struct {
    std::string given, other;
  } distinct[] = {
      {"bash:\u212Aill", "bash:kill"},
      {"bash:\u017Fh", "bash:sh"},
      {"edit:/Users/ann/proj ", "edit:/Users/ann/proj"},
      {" bash:git", "bash:git"},
      {"edit:project:/Users/Ann/Proj", "edit:project:/users/ann/proj"},
      {"bash:exact:echo A > B", "bash:exact:echo a > b"},
  };
  for (const auto& c : distinct) {
    Permissions p(std::make_shared<Settings>(), std::make_shared<RuleStore>());
    p.Remember("s", c.given);
    p.RememberForever(c.given, "label");
    EXPECT_TRUE(p.remembered("s", c.given)) << c.given;
    EXPECT_TRUE(p.remembered("t", c.given)) << c.given;
    EXPECT_FALSE(p.remembered("s", c.other)) << c.given << " covers " << c.other;
  }
  Permissions noStore(std::make_shared<Settings>(), nullptr);
  noStore.RememberForever("bash:ls", "x");
  EXPECT_FALSE(noStore.remembered("a", "bash:ls"));
}

}  // namespace
}  // namespace lumivar

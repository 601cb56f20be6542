// The Objective-C helpers against the simulated Mac's runtime. The runtime
// is bound once per process, so the helpers run in a child process on a
// platform root that the parent made; the parent reads what the fakes
// recorded, including what was left when the child ended.

#include "platform/objc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "fakes/sim_mac.h"
#include "platform/locations.h"
#include "testing/child_test.h"

namespace lumivar {
namespace {

using testutil::SimMac;

// A method implementation is a plain function with no closure to write through, so poke reports
// what it was given through this global.
struct Poked {
  int count = 0;
  objc::id self = nullptr;
  objc::id sender = nullptr;
};
Poked poked;

// The runtime calls a method with the receiver, the selector and then the message's own arguments,
// so the sender comes third.
void poke(objc::id self, objc::SEL, objc::id sender) {
  ++poked.count;
  poked.self = self;
  poked.sender = sender;
}
objc::BOOL answerYes(objc::id, objc::SEL) { return objc::YES; }

TEST(ObjCChild, Helpers) {
  LUMIVAR_CHILD_TEST_ONLY();
  // The root comes from the variable that the parent test passes, and it must be set before
  // loadObjC binds the runtime.
  setPlatformRootForTesting(std::getenv("LUMIVAR_TEST_ROOT"));
  auto rt = objc::loadObjC();
  ASSERT_TRUE(rt.ok()) << rt.error();
  const objc::Runtime& r = **rt;

  {
    // The block ends the pool before the class checks begin. The parent later expects no
    // autorelease outside a pool and none left open.
    objc::AutoreleasePool pool(r);
    objc::id s = objc::nsString(r, "héllo 你好");
    EXPECT_STREQ(objc::send<const char*>(r, s, "UTF8String"), "héllo 你好");
    // Five letters, a space and two Chinese characters make 8 units, while the same text takes 13
    // bytes in UTF-8.
    EXPECT_EQ(objc::send<uint64_t>(r, s, "length"), 8u) << "UTF-16 units";
    // The explicit length keeps the NUL and "cd" in the view, which a plain literal would lose.
    objc::id cut = objc::nsString(r, std::string_view("ab\0cd", 5));
    EXPECT_STREQ(objc::send<const char*>(r, cut, "UTF8String"), "ab");
    objc::id yes =
        objc::sendClass<objc::id, objc::BOOL>(r, "NSNumber", "numberWithBool:", objc::YES);
    EXPECT_EQ(objc::send<objc::BOOL>(r, yes, "boolValue"), objc::YES);
  }

  // In the type strings, "v@:@" is a void method taking self, the selector and one object; "c@:"
  // returns a char-sized BOOL and takes no argument.
  auto cls = objc::defineClass(
      r, "LumivarObjCTestTarget", "NSObject",
      {{"poke:", objc::methodImp(poke), "v@:@"}, {"answerYes", objc::methodImp(answerYes), "c@:"}});
  ASSERT_TRUE(cls.ok()) << cls.error();
  EXPECT_EQ(r.getClass("LumivarObjCTestTarget"), *cls);
  auto again = objc::defineClass(r, "LumivarObjCTestTarget", "NSObject", {});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, *cls) << "an existing class is looked up, not made again";

  // "new" hands over an owned reference, so the object needs the release below and no pool.
  objc::id target = objc::sendClass(r, "LumivarObjCTestTarget", "new");
  ASSERT_NE(target, nullptr);
  objc::send<void, objc::id>(r, target, "poke:", target);
  EXPECT_EQ(poked.count, 1);
  EXPECT_EQ(poked.self, target);
  EXPECT_EQ(poked.sender, target);
  EXPECT_EQ(objc::send<objc::BOOL>(r, target, "answerYes"), objc::YES);
  objc::send<void>(r, target, "release");

  auto orphan = objc::defineClass(r, "LumivarObjCOrphan", "NoSuchSuperclass", {});
  ASSERT_FALSE(orphan.ok());
  EXPECT_EQ(orphan.error(), "no class NoSuchSuperclass");
  // A failed definition must leave no half-made class under the new name.
  EXPECT_EQ(r.getClass("LumivarObjCOrphan"), nullptr);
}

TEST(ObjC, PoolsDrainStringsAndClassesWorkOnTheRuntime) {
  SimMac sim;
  const auto run = testutil::runChildTest("ObjCChild.Helpers",
                                          {"LUMIVAR_TEST_ROOT=" + sim.root().path().string()});
  // A child that failed early would leave incomplete records, so its result is asserted before
  // they are read.
  ASSERT_TRUE(run.passed) << run.output;
  EXPECT_TRUE(sim.calls("autorelease_without_pool").empty())
      << "every autoreleased object went into the guard's pool";
  const auto leaks = sim.calls("leaks");
  ASSERT_EQ(leaks.size(), 1u);
  const json::Value* pools = leaks[0].find("pools");
  ASSERT_NE(pools, nullptr);
  EXPECT_EQ(pools->toDouble(), 0.0) << "the guard drained its pool";
}

}  // namespace
}  // namespace lumivar

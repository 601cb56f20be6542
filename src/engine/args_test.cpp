/*
 * Checks which JSON values the argument accessors accept and the exact messages they raise
 * otherwise. The main table pairs an argument text with a call that turns the accessor's answer
 * into a string, so that one loop can compare results of different types. Smaller tests cover
 * arguments that are not objects, the limits of number, the failure record and the lenient Read*
 * methods with both key rules.
 */
#include <gtest/gtest.h>

#include <functional>

#include "engine/tool.h"

namespace lumivar {
namespace {

// Writes an absent list as "none" and an empty one as "[]", so the table can tell them apart.
std::string show(const std::optional<std::vector<int64_t>>& v) {
  if (!v) return "none";
  std::string s = "[";
  for (size_t i = 0; i < v->size(); ++i) s += (i ? "," : "") + std::to_string((*v)[i]);
  return s + "]";
}
// Elements are joined without quotes, so ["a","b"] reads [a,b]; a comma inside an element would be
// ambiguous.
std::string show(const std::optional<std::vector<std::string>>& v) {
  if (!v) return "none";
  std::string s = "[";
  for (size_t i = 0; i < v->size(); ++i) s += (i ? "," : "") + (*v)[i];
  return s + "]";
}

TEST(Args, AccessorsAcceptOrFailWithTheirMessages) {
  using Call = std::function<std::string(const Args&)>;
  // Each call fixes its key, default and range, so a row has to use the key of its call: "path"
  // here, "limit" for the limit rows.
  const Call required = [](const Args& a) { return a.Required("path"); };
  const Call str = [](const Args& a) { return a.Str("mode", "def"); };
  const Call boolean = [](const Args& a) { return std::string(a.Bool("flag", true) ? "T" : "F"); };
  const Call object = [](const Args& a) {
    auto o = a.Object("env");
    return o ? json::marshal(*o) : "none";
  };
  const Call limit = [](const Args& a) { return std::to_string(a.Int("limit", 2000, 1, 50000)); };
  // The default -7 lies outside -5 to 5, so an absent key shows whether defaults are checked too.
  const Call offset = [](const Args& a) { return std::to_string(a.Int("n", -7, -5, 5)); };
  // Spans the whole 64-bit range, so a number such as 1e300 can fail only because it has no
  // integer form.
  const Call wide = [](const Args& a) {
    return std::to_string(a.Int("n", 0, INT64_MIN, INT64_MAX));
  };
  const Call duration = [](const Args& a) {
    return json::formatDouble(a.Seconds("duration", 1, 100));
  };
  // The limits of this call and the next show how a bound is written in the message: 0.5 keeps its
  // fraction and 1e21 is spelled out in digits, without an exponent.
  const Call halfSec = [](const Args& a) { return json::formatDouble(a.Seconds("t", 0.25, 0.5)); };
  const Call bigSec = [](const Args& a) { return json::formatDouble(a.Seconds("t", 0, 1e21)); };
  const Call coord = [](const Args& a) { return show(a.Ints("coordinate", 2)); };
  const Call names = [](const Args& a) { return show(a.Strings("names")); };
  const Call has = [](const Args& a) { return std::string(a.Has("x") ? "T" : "F"); };

  // `want` holds either the returned text or the error message, and `fails` says which; rows that
  // succeed leave it at false.
  struct Case {
    std::string args;
    Call call;
    std::string want;  // the value as shown, or the message when fails
    bool fails = false;
  };
  // The rounding rows follow from halves going away from zero: -4.5 becomes -5 and is accepted,
  // -5.5 becomes -6 and is refused, and -0.5 becomes -1, below the minimum of 1.
  const Case cases[] = {
      // Has and absent/null
      {R"({"x":0})", has, "T"},
      {R"({"x":null})", has, "F"},
      {R"({})", has, "F"},
      // Required
      {R"({"path":""})", required, ""},
      {R"({"path":"/a"})", required, "/a"},
      {R"({})", required, "缺少参数 path。", true},
      {R"({"path":null})", required, "缺少参数 path。", true},
      {R"({"path":3})", required, "参数 path 应该是文字。", true},
      // Str
      {R"({})", str, "def"},
      {R"({"mode":null})", str, "def"},
      {R"({"mode":"x"})", str, "x"},
      {R"({"mode":["x"]})", str, "参数 mode 应该是文字。", true},
      // Bool
      {R"({})", boolean, "T"},
      {R"({"flag":false})", boolean, "F"},
      {R"({"flag":"false"})", boolean, "参数 flag 应该是 true 或 false。", true},
      {R"({"flag":0})", boolean, "参数 flag 应该是 true 或 false。", true},
      // Object
      {R"({})", object, "none"},
      {R"({"env":{"b":1,"a":2}})", object, R"({"a":2,"b":1})"},
      {R"({"env":[]})", object, "参数 env 应该是对象。", true},
      // Int: rounding halves away from zero, then the range
      {R"({"limit":0.5})", limit, "1"},
      {R"({"limit":2.5})", limit, "3"},
      {R"({"limit":2.4999})", limit, "2"},
      {R"({"limit":5e4})", limit, "50000"},
      {R"({"limit":-0.5})", limit, "参数 limit 应在 1 到 50000 之间。", true},
      {R"({"limit":50000.5})", limit, "参数 limit 应在 1 到 50000 之间。", true},
      {R"({"limit":"10"})", limit, "参数 limit 应该是数字。", true},
      {R"({"limit":true})", limit, "参数 limit 应该是数字。", true},
      {R"({"limit":1e400})", limit, "参数 limit 应该是数字。", true},
      {R"({})", limit, "2000"},
      {R"({"limit":null})", limit, "2000"},
      {R"({})", offset, "-7"},  // the default is not range-checked
      {R"({"n":-5.5})", offset, "参数 n 应在 -5 到 5 之间。", true},
      {R"({"n":-4.5})", offset, "-5"},
      {R"({"n":1e300})", wide, "参数 n 应在 -9223372036854775808 到 9223372036854775807 之间。",
       true},
      {R"({"n":-9007199254740992})", wide, "-9007199254740992"},
      // Seconds: not rounded; non-numbers share the range message
      {R"({"duration":0})", duration, "0"},
      {R"({"duration":2.75})", duration, "2.75"},
      {R"({"duration":100})", duration, "100"},
      {R"({})", duration, "1"},
      {R"({"duration":-1})", duration, "参数 duration 应在 0 到 100 秒之间。", true},
      {R"({"duration":100.001})", duration, "参数 duration 应在 0 到 100 秒之间。", true},
      {R"({"duration":"abc"})", duration, "参数 duration 应在 0 到 100 秒之间。", true},
      {R"({"duration":1e400})", duration, "参数 duration 应在 0 到 100 秒之间。", true},
      {R"({"t":0.6})", halfSec, "参数 t 应在 0 到 0.5 秒之间。", true},
      {R"({"t":-1})", bigSec, "参数 t 应在 0 到 1000000000000000000000 秒之间。", true},
      // Ints
      {R"({})", coord, "none"},
      {R"({"coordinate":[1.5,-2.5]})", coord, "[2,-3]"},
      {R"({"coordinate":[0,-1e300]})", coord, "[0,-9223372036854775808]"},
      {R"({"coordinate":[1,2,3]})", coord, "参数 coordinate 应该是 2 个数字组成的数组。", true},
      {R"({"coordinate":[1,"2",3]})", coord, "参数 coordinate 应该是 2 个数字组成的数组。", true},
      {R"({"coordinate":{"x":1}})", coord, "参数 coordinate 应该是 2 个数字组成的数组。", true},
      {R"({"coordinate":[1,"2"]})", coord, "参数 coordinate 只能包含数字。", true},
      {R"({"coordinate":[1,null]})", coord, "参数 coordinate 只能包含数字。", true},
      // Strings
      {R"({})", names, "none"},
      {R"({"names":[]})", names, "[]"},
      {R"({"names":["a","b"]})", names, "[a,b]"},
      {R"({"names":"a"})", names, "参数 names 应该是文字数组。", true},
      {R"({"names":["a",1]})", names, "参数 names 只能包含文字。", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args + " want " + c.want);
    auto v = json::tryParse(c.args);
    // Stops on a malformed row before the empty optional could be dereferenced.
    ASSERT_TRUE(v);
    Args args(*v);
    // Only ToolError is caught; another exception type reaches the test framework and fails the
    // test.
    try {
      std::string got = c.call(args);
      // Catches a call that should have raised and prints what it returned instead.
      EXPECT_FALSE(c.fails) << "returned " << got;
      EXPECT_EQ(got, c.want);
    } catch (const ToolError& e) {
      EXPECT_TRUE(c.fails) << "raised " << e.Message;
      EXPECT_EQ(e.Code, "invalid_arguments");
      EXPECT_EQ(e.Message, c.want);
    }
  }
}

TEST(Args, NonObjectGivesEmptyArguments) {
  // Null, a string and an array stand for input that is not an object; each must act like {}, so
  // Str gives its default.
  for (const json::Value& v : {json::Value(), json::Value("x"), json::Value(json::Array{1})}) {
    Args a(v);
    EXPECT_TRUE(a.value().isObject());
    EXPECT_EQ(a.Str("k", "d"), "d");
  }
  // Arguments built in code with record have to be found by key just like parsed ones.
  Args built(json::Value::record({{"k", "v"}}));
  EXPECT_EQ(built.Required("k"), "v");
}

TEST(Args, NumberReadsOnlyFiniteNumbers) {
  EXPECT_EQ(number(json::Value(json::Number{"-2.5e3"})), -2500.0);
  // Too small and too large are treated differently: 1e-400 becomes 0 and still counts as a
  // number, while 1e400 has no finite value and gives nullopt.
  EXPECT_EQ(number(json::Value(json::Number{"1e-400"})), 0.0);
  EXPECT_FALSE(number(json::Value(json::Number{"1e400"})));
  EXPECT_FALSE(number(json::Value(json::Number{"-1e400"})));
  EXPECT_EQ(number(json::Value(int64_t{-42})), -42.0);
  EXPECT_EQ(number(json::Value(0.1)), 0.1);
  EXPECT_EQ(number(json::Value(1e300)), 1e300);
  // Nothing is coerced: neither the string "1", nor true, nor an array holding a 1 counts as a
  // number.
  for (const json::Value& v : {json::Value("1"), json::Value(true), json::Value(),
                               json::Value(json::Array{1}), json::Value::object()}) {
    EXPECT_FALSE(number(v)) << json::marshal(v);
  }
}

TEST(Args, FailureResultHasExactlyThreeKeys) {
  Result r = failureResult("not_found", "找不到文件。");
  // The keys come out sorted, not in the order failureResult adds them, so the text can be
  // compared exactly.
  EXPECT_EQ(json::marshal(r), R"({"code":"not_found","error":"找不到文件。","ok":false})");
}

TEST(ArgsLenientReads, TypesAndKeyCase) {
  // Holds one name in three case forms, a null, and several numbers that are not plain 64-bit
  // integers.
  const json::Value v = *json::tryParse(
      R"({"Name":"upper","name":"exact","NAME":"all","flag":true,"n":-12,"big":1e400,)"
      R"("half":2.5,"two":2.0,"wide":18446744073709551616,"gone":null})");
  // Two views of the same value, so a difference between their answers comes from the key rule
  // alone.
  const Args exact(v), folded(v, KeyCase::ignoreAscii);
  std::string s = "unset";
  EXPECT_TRUE(folded.ReadStr("NaMe", s));
  EXPECT_EQ(s, "exact");  // the lower-case key sorts last among its case forms
  s = "unset";
  EXPECT_TRUE(exact.ReadStr("NaMe", s));
  EXPECT_EQ(s, "unset");  // absent: out untouched
  EXPECT_TRUE(folded.ReadStr("gone", s));
  EXPECT_EQ(s, "unset");  // null counts as absent
  // A present value of the wrong type returns false, unlike an absent one.
  EXPECT_FALSE(folded.ReadStr("flag", s));
  bool b = false;
  EXPECT_TRUE(folded.ReadBool("FLAG", b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(folded.ReadBool("n", b));
  int64_t i = 0;
  EXPECT_TRUE(folded.ReadInt64("N", i));
  EXPECT_EQ(i, -12);
  // Four are numbers that ReadInt64 refuses: too large, fractional, or, for 2.0, whole but written
  // with a dot. The accessor Int would round 2.0 to 2. The last, "name", is a string.
  for (const char* bad : {"big", "half", "two", "wide", "name"}) {
    // Reset before each read, so the check for 7 shows that a refused value leaves the output
    // untouched, even when its leading digits could be parsed.
    i = 7;
    EXPECT_FALSE(folded.ReadInt64(bad, i)) << bad;
    EXPECT_EQ(i, 7) << bad;
  }
}

}  // namespace
}  // namespace lumivar

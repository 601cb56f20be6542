#include "base/json.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <filesystem>

#include "testing/temp_dir.h"

namespace lumivar::json {
namespace {

TEST(Json, SuiteAcceptsYRejectsNAndSurvivesI) {
  // The suite lives beside the repository, not in it: a bare clone lacks it.
  const std::filesystem::path dir =
      std::filesystem::path(LUMIVAR_SOURCE_DIR) / "../shared/testdata/JSONTestSuite/test_parsing";
  if (!std::filesystem::is_directory(dir)) {
    GTEST_SKIP() << "JSONTestSuite not found at " << dir.lexically_normal().string()
                 << " (it is kept outside the repository)";
  }
  int seen = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    std::string text = testutil::readAll(e.path());
    auto r = parse(text);
    bool ok = std::holds_alternative<Value>(r);
    if (name.starts_with("y_")) {
      EXPECT_TRUE(ok) << name << ": " << (ok ? "" : std::get<ParseError>(r).message);
      if (ok) {
        // What we write must read back as the same value.
        auto again = parse(marshal(std::get<Value>(r)));
        ASSERT_TRUE(std::holds_alternative<Value>(again)) << name;
        EXPECT_EQ(std::get<Value>(again), std::get<Value>(r)) << name;
      }
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(ok) << name;
    }
    ++seen;
  }
  EXPECT_GT(seen, 300);
}

TEST(Json, NumbersKeepTheirText) {
  auto v = tryParse(R"({"a":1e400,"b":-0.10,"c":12345678901234567890123})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("a")->asNumber()->text, "1e400");
  EXPECT_EQ(marshal(*v), R"({"a":1e400,"b":-0.10,"c":12345678901234567890123})");
  EXPECT_FALSE(v->find("a")->toDouble());
  EXPECT_DOUBLE_EQ(*v->find("b")->toDouble(), -0.1);

  auto big = tryParse(R"([1e400, "1e400 \" 9", -2E+999, {"k": 1e-999}, 7])");
  ASSERT_TRUE(big);
  EXPECT_EQ(marshal(*big), R"([1e400,"1e400 \" 9",-2E+999,{"k":1e-999},7])");
  for (const char* bad : {"[1e400x]", "[01e400]", "[1e400,]", "[1e400 2]", "[-1e400.5]"}) {
    EXPECT_FALSE(tryParse(bad)) << bad;
  }
}

TEST(Json, MarshalRules) {
  Value rec = Value::record({{"z", 1}, {"a", "<&>"}, {"m", Value::object()}});
  EXPECT_EQ(marshal(rec), R"({"z":1,"a":"<&>","m":{}})");
  Value obj;
  obj.set("b", true);
  obj.set("a", nullptr);
  obj.set("c", Array{1.5, "x\n\"\\\x01", Raw{R"({"k": [1, 2]})"}});
  EXPECT_EQ(marshal(obj), R"({"a":null,"b":true,"c":[1.5,"x\n\"\\\u0001",{"k": [1, 2]}]})");
  EXPECT_EQ(marshal(Value(std::string("ok\xff\xe2\x80\xa8"))), "\"ok\\ufffd\\u2028\"");
  EXPECT_EQ(marshal(Value(std::string("\xe4\xb8\xad"))), "\"\xe4\xb8\xad\"");
  EXPECT_EQ(marshalIndent(obj, " "),
            "{\n \"a\": null,\n \"b\": true,\n \"c\": [\n  1.5,\n  \"x\\n\\\"\\\\\\u0001\",\n  "
            "{\"k\": [1, 2]}\n ]\n}");
  EXPECT_EQ(marshalIndent(Value::object(), "  "), "{}");
}

TEST(Json, FormatDouble) {
  struct Case {
    double d;
    const char* want;
  } cases[] = {{0.1, "0.1"},          {1e21, "1e+21"},        {123456789.0, "123456789"},
               {1e-7, "1e-7"},        {-2.5e-10, "-2.5e-10"}, {1e20, "100000000000000000000"},
               {0.000001, "0.000001"}};
  for (const auto& c : cases) EXPECT_EQ(formatDouble(c.d), c.want) << c.d;
  EXPECT_TRUE(Value(std::nan("")).isNull());
}

TEST(Json, MalformedAndDeepInputIsAnError) {
  for (std::string bad :
       {std::string(""), std::string("[1]x"), std::string("[1]\0x", 5), std::string("{\"a\":1,}"),
        std::string(200000, '['), std::string("\"\xc0\xaf\"")}) {
    EXPECT_FALSE(tryParse(bad)) << bad.substr(0, 20);
  }
  std::string deep = std::string(9000, '[') + std::string(9000, ']');
  EXPECT_TRUE(tryParse(deep));
}

// JavaScript writes a string cut inside a surrogate pair with a lone
// surrogate escape; it reads as U+FFFD and survives a round trip.
TEST(Json, LoneSurrogateEscapesBecomeReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    std::string want;  // the string inside the array
  };
  const Case cases[] = {
      {R"(["\ud83d"])", fffd},
      {R"(["a\uDd1e"])", "a" + fffd},
      {R"(["\ud83d\u0041\ud83d\ude00"])", fffd + "A\xF0\x9F\x98\x80"},
      {R"(["\ud83d\ud83d\ude00x"])", fffd + "\xF0\x9F\x98\x80x"},
      {R"(["\\ud83d"])", "\\ud83d"},  // an escaped backslash, not an escape
      {R"([1e400, "\udbff", 2])", fffd},
  };
  for (const Case& c : cases) {
    auto v = tryParse(c.text);
    ASSERT_TRUE(v) << c.text;
    const Array& a = *v->asArray();
    const Value& str = a.size() == 1 ? a[0] : a[1];
    ASSERT_TRUE(str.isString()) << c.text;
    EXPECT_EQ(*str.asString(), c.want) << c.text;
    auto again = tryParse(marshal(*v));
    ASSERT_TRUE(again) << c.text;
    EXPECT_EQ(*again, *v) << c.text;
  }
  auto keyed = tryParse(R"({"\udc00k":1})");
  ASSERT_TRUE(keyed);
  EXPECT_TRUE(keyed->find(fffd + "k"));
  EXPECT_EQ(marshal(*tryParse(R"([1e400,"\ud800"])")), "[1e400,\"" + fffd + "\"]");
  EXPECT_FALSE(tryParse(R"(["\ud800)"));
  EXPECT_FALSE(tryParse("[\"\xED\xA0\x80\"]"));  // raw surrogate bytes stay invalid
}

// Strictly read, a lone surrogate is an error where the text is built, and
// nowhere else; a real U+FFFD and a surrogate pair are text like any other.
TEST(Json, RefusedLoneSurrogatesOnlyWhereBuilt) {
  const Shape idOnly = onlyMembers({{"id"}});
  const struct {
    std::string text;
    const Shape* keep;
    bool refused;
  } cases[] = {
      {R"({"id":"s\ud800"})", nullptr, true},
      {R"({"id":"s\udc00"})", nullptr, true},
      {R"({"s\udbff":1})", nullptr, true},
      {R"({"id":"s\ud800", "n":1e400})", nullptr, true},
      {R"({"id":"s\ud83d\ude00\ufffd)"
       "\uFFFD"
       R"("})",
       nullptr, false},
      {R"({"id":"s", "other":"\ud800", "\udc00":"\udc00"})", &idOnly, false},
      {R"({"id":"\ud800", "other":"\ud800"})", &idOnly, true},
  };
  for (const auto& c : cases) {
    auto strict = parse(c.text, {.keep = c.keep, .refuseLoneSurrogates = true});
    const auto* err = std::get_if<ParseError>(&strict);
    EXPECT_EQ(err != nullptr, c.refused) << c.text;
    if (err) {
      EXPECT_TRUE(err->loneSurrogate) << c.text;
    }
    // Read as usual, every one of them is a value.
    EXPECT_TRUE(std::holds_alternative<Value>(parse(c.text, {.keep = c.keep}))) << c.text;
  }
  const auto broken = parse(R"({"id":"\ud800)", {.refuseLoneSurrogates = true});
  ASSERT_TRUE(std::holds_alternative<ParseError>(broken));
  EXPECT_FALSE(std::get<ParseError>(broken).loneSurrogate);
}

// Deep documents are parsed, written, copied and freed without recursion, so
// even a thread with a small stack copes with the deepest allowed input.
TEST(Json, DeepValuesNeedNoDeepStack) {
  struct Work {
    std::string text;
    std::string written;
    bool parsed = false;
  } work;
  for (int i = 0; i < kMaxDepth; ++i) work.text += i % 2 ? "[" : "{\"k\":";
  for (int i = kMaxDepth - 1; i >= 0; --i) work.text += i % 2 ? "]" : "}";
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t t;
  auto run = [](void* p) -> void* {
    auto* w = static_cast<Work*>(p);
    std::optional<Value> v = tryParse(w->text);
    w->parsed = v.has_value();
    if (!v) return nullptr;
    Value copy = *v;
    v.reset();
    w->written = marshal(copy);
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, &work), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(work.parsed);
  EXPECT_EQ(work.written, work.text);
}

TEST(Json, ShapeBuildsOnlyTheNamedMembers) {
  const Shape job = onlyMembers({{"job", onlyMembers({{"id"}, {"arguments"}})}});
  const Shape none = onlyMembers({});
  struct Case {
    const char* name;
    std::string text;
    const Shape* keep;
    std::string want;  // marshalled
  } cases[] = {
      {"nested pick",
       R"({"junk":{"deep":[[[{}]]]},"job":{"x":[1,2],"id":"a","arguments":{"k":[1,{"z":null}]}}})",
       &job, R"({"job":{"arguments":{"k":[1,{"z":null}]},"id":"a"}})"},
      {"array where members are picked", R"({"job":[1,{"id":"a"}]})", &job, R"({"job":[]})"},
      {"scalar where members are picked", R"({"job":"text"})", &job, R"({"job":"text"})"},
      {"root array", R"([1,{"job":2}])", &job, "[]"},
      {"nothing kept", R"({"a":[{},{}],"b":"c"})", &none, "{}"},
      // Number texts beyond the double range line up when parts are skipped.
      {"big numbers", R"({"a":1e400,"job":{"b":[3e400],"id":2e400},"c":4e400})", &job,
       R"({"job":{"id":2e400}})"},
      {"last duplicate wins", R"({"job":{"id":"a"},"job":{"id":"b"}})", &job,
       R"({"job":{"id":"b"}})"},
  };
  for (const Case& c : cases) {
    auto r = parse(c.text, {.keep = c.keep});
    ASSERT_TRUE(std::holds_alternative<Value>(r))
        << c.name << ": " << std::get<ParseError>(r).message;
    EXPECT_EQ(marshal(std::get<Value>(r)), c.want) << c.name;
  }
  // What is skipped is still checked.
  for (std::string bad :
       {std::string(R"({"junk":"\xff","job":{}})"), std::string(R"({"junk":[1,],"job":{}})"),
        std::string(R"({"job":{}} x)"),
        R"({"junk":)" + std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']') + "}"}) {
    EXPECT_FALSE(std::holds_alternative<Value>(parse(bad, {.keep = &job}))) << bad.substr(0, 30);
  }
}

TEST(Json, ValueCapCountsWhatIsBuilt) {
  const std::string three = "[1,[2]]";  // the two arrays and two numbers: four values
  EXPECT_TRUE(std::holds_alternative<Value>(parse(three, {.maxValues = 4})));
  auto over = parse(three, {.maxValues = 3});
  ASSERT_TRUE(std::holds_alternative<ParseError>(over));
  EXPECT_EQ(std::get<ParseError>(over).message, "json: more than 3 values");
  const Shape b = onlyMembers({{"b"}});
  EXPECT_TRUE(std::holds_alternative<Value>(parse(R"({"a":[1,2,3,4,5],"b":1})", {&b, 2})));
}

TEST(Json, SalvageReadsWhatItCan) {
  const std::string fffd = "\xEF\xBF\xBD";
  const Shape id = onlyMembers({{"job", onlyMembers({{"id"}})}});
  struct Case {
    const char* name;
    std::string text;
    const Shape* keep;
    std::string want;  // marshalled
  } cases[] = {
      {"invalid UTF-8", "{\"job\":{\"id\":\"a\",\"p\":\"x\xff\xfey\"}}", nullptr,
       R"({"job":{"id":"a","p":"x)" + fffd + R"(y"}})"},
      {"trailing data", R"({"a":1} {"b":2})", nullptr, R"({"a":1})"},
      {"cut off", R"({"job":{"id":"a","arguments":{"p":[1,)", nullptr,
       R"({"job":{"arguments":{"p":[1]},"id":"a"}})"},
      {"cut off inside a key", R"({"job":{"id":"a","argu)", nullptr, R"({"job":{"id":"a"}})"},
      {"shaped", "{\"job\":{\"arguments\":{\"p\":\"\xff\"},\"id\":\"a\"}}", &id,
       R"({"job":{"id":"a"}})"},
      {"nothing readable", "x{}", nullptr, "null"},
      {"empty", "", nullptr, "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(marshal(salvage(c.text, {.keep = c.keep})), c.want) << c.name;
  }
}

TEST(Json, CopiesAreIndependent) {
  Value a = Value(Object{{"x", 1}});
  Value b = a;
  b.set("x", 2);
  EXPECT_EQ(marshal(a), R"({"x":1})");
  EXPECT_EQ(marshal(b), R"({"x":2})");
}

}  // namespace
}  // namespace lumivar::json

/*
 * Checks JSON reading, writing, member picking and salvage in two ways. Some tests compare results
 * with values, written texts and error messages spelled out by hand. The others give one text to
 * parse() and to the decoder in json::reference and ask only that both answer alike:
 * expectSameDecoding compares one option set, expectSameDecodingEverywhere runs it for the five in
 * kOptionSets, and the texts come from a fixed list, the test suite on disk and RandomDocuments.
 * Results are mostly compared through marshal(), which sorts the members of plain objects, so
 * expected texts list members by key and not in input order.
 */
#include "base/json.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <thread>

#include "base/json_arena.h"
#include "base/json_reference_test_util.h"
#include "testing/temp_dir.h"

namespace lumivar::json {
namespace {

// The file name carries the verdict: y_ must parse, n_ must fail. Files with another prefix are
// parsed too, but only have to return without crashing.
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
        // Must be an ASSERT: std::get on the next line would throw if the written text did not
        // parse.
        ASSERT_TRUE(std::holds_alternative<Value>(again)) << name;
        EXPECT_EQ(std::get<Value>(again), std::get<Value>(r)) << name;
      }
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(ok) << name;
    }
    ++seen;
  }
  // A directory that exists but is empty or incomplete would otherwise pass without having tested
  // much.
  EXPECT_GT(seen, 300);
}

TEST(Json, NumbersKeepTheirText) {
  auto v = tryParse(R"({"a":1e400,"b":-0.10,"c":12345678901234567890123})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("a")->asNumber()->text, "1e400");
  EXPECT_EQ(marshal(*v), R"({"a":1e400,"b":-0.10,"c":12345678901234567890123})");
  EXPECT_FALSE(v->find("a")->toDouble());
  EXPECT_DOUBLE_EQ(*v->find("b")->toDouble(), -0.1);

  // The string holds number-like text and an escaped quote. A scan that took that quote for the
  // end of the string would count the 9 as a number and shift the texts of the numbers after it.
  auto big = tryParse(R"([1e400, "1e400 \" 9", -2E+999, {"k": 1e-999}, 7])");
  ASSERT_TRUE(big);
  EXPECT_EQ(marshal(*big), R"([1e400,"1e400 \" 9",-2E+999,{"k":1e-999},7])");
  // A number beyond the double range must not loosen the grammar: a leading zero, a fraction after
  // the exponent, a trailing comma or a missing one still make the text invalid.
  for (const char* bad : {"[1e400x]", "[01e400]", "[1e400,]", "[1e400 2]", "[-1e400.5]"}) {
    EXPECT_FALSE(tryParse(bad)) << bad;
  }
}

TEST(Json, MarshalRules) {
  // A record keeps the order it was given (z, a, m), whereas the object below is filled b, a, c
  // and written a, b, c. The characters <, & and > are not escaped.
  Value rec = Value::record({{"z", 1}, {"a", "<&>"}, {"m", Value::object()}});
  EXPECT_EQ(marshal(rec), R"({"z":1,"a":"<&>","m":{}})");
  Value obj;
  obj.set("b", true);
  obj.set("a", nullptr);
  // Raw text is written as it stands: its inner spaces survive in marshal(), and marshalIndent()
  // does not break it into lines either.
  obj.set("c", Array{1.5, "x\n\"\\\x01", Raw{R"({"k": [1, 2]})"}});
  EXPECT_EQ(marshal(obj), R"({"a":null,"b":true,"c":[1.5,"x\n\"\\\u0001",{"k": [1, 2]}]})");
  EXPECT_EQ(marshal(Value(std::string("ok\xff\xe2\x80\xa8"))), "\"ok\\ufffd\\u2028\"");
  EXPECT_EQ(marshal(Value(std::string("\xe4\xb8\xad"))), "\"\xe4\xb8\xad\"");
  EXPECT_EQ(marshalIndent(obj, " "),
            "{\n \"a\": null,\n \"b\": true,\n \"c\": [\n  1.5,\n  \"x\\n\\\"\\\\\\u0001\",\n  "
            "{\"k\": [1, 2]}\n ]\n}");
  EXPECT_EQ(marshalIndent(Value::object(), "  "), "{}");
}

// The cases sit on both sides of the points where the notation changes, which are those of
// JavaScript: 1e20 is written out in full but 1e21 becomes 1e+21, and 0.000001 stays decimal but
// 1e-7 does not.
TEST(Json, FormatDouble) {
  struct Case {
    double d;
    const char* want;
  } cases[] = {{0.1, "0.1"},          {1e21, "1e+21"},        {123456789.0, "123456789"},
               {1e-7, "1e-7"},        {-2.5e-10, "-2.5e-10"}, {1e20, "100000000000000000000"},
               {0.000001, "0.000001"}};
  for (const auto& c : cases) EXPECT_EQ(formatDouble(c.d), c.want) << c.d;
  // JSON has no NaN, so a Value made from one is null from the start and the writer never meets
  // it.
  EXPECT_TRUE(Value(std::nan("")).isNull());
}

TEST(Json, MalformedAndDeepInputIsAnError) {
  // The text with a NUL is built with its length, 5; from a plain literal it would end at the NUL
  // and be the valid "[1]". The bytes c0 af are an overlong form of "/", which UTF-8 forbids.
  for (std::string bad :
       {std::string(""), std::string("[1]x"), std::string("[1]\0x", 5), std::string("{\"a\":1,}"),
        std::string(200000, '['), std::string("\"\xc0\xaf\"")}) {
    EXPECT_FALSE(tryParse(bad)) << bad.substr(0, 20);
  }
  // Fixes a lower bound for the nesting limit: 9000 levels have to be accepted.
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
    // The case that starts with 1e400 has three elements with the string second; in the others the
    // string is the only element.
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
  // The string is never closed. Accepting lone surrogates must not make a text pass that is broken
  // for another reason.
  EXPECT_FALSE(tryParse(R"(["\ud800)"));
  EXPECT_FALSE(tryParse("[\"\xED\xA0\x80\"]"));  // raw surrogate bytes stay invalid
}

// Strictly read, a lone surrogate is an error where the text is built, and
// nowhere else; a real U+FFFD and a surrogate pair are text like any other.
TEST(Json, RefusedLoneSurrogatesOnlyWhereBuilt) {
  // ParseOptions holds only a pointer to the shape, so the shape has to live until parse()
  // returns.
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
    // The flag is what tells callers this refusal from a syntax error, so the error alone is not
    // enough.
    if (err) {
      EXPECT_TRUE(err->loneSurrogate) << c.text;
    }
    // Read as usual, every one of them is a value.
    EXPECT_TRUE(std::holds_alternative<Value>(parse(c.text, {.keep = c.keep}))) << c.text;
  }
  // The input ends inside the string, so no complete text with a lone surrogate was ever read.
  // This counts as a plain syntax error and the flag stays false.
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
  // Even levels are objects and odd ones arrays, so both kinds are nested. kMaxDepth has to be
  // even here: the innermost level is then an array, which may be empty, while an innermost object
  // would be left as {"k":} without a value.
  for (int i = 0; i < kMaxDepth; ++i) work.text += i % 2 ? "[" : "{\"k\":";
  for (int i = kMaxDepth - 1; i >= 0; --i) work.text += i % 2 ? "]" : "}";
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // std::thread cannot set a stack size, hence pthreads. With 256 KiB, one stack frame per nesting
  // level would soon run out.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t t;
  auto run = [](void* p) -> void* {
    auto* w = static_cast<Work*>(p);
    std::optional<Value> v = tryParse(w->text);
    w->parsed = v.has_value();
    if (!v) return nullptr;
    // The order covers each operation on the small stack: the copy is made, the first value is
    // freed while the copy lives, the copy is written, and it is freed itself when the thread
    // function returns.
    Value copy = *v;
    v.reset();
    w->written = marshal(copy);
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, &work), 0);
  // The thread writes into work, which lives in this function, so nothing may read it or return
  // before the join.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(work.parsed);
  EXPECT_EQ(work.written, work.text);
}

TEST(Json, ShapeBuildsOnlyTheNamedMembers) {
  const Shape job = onlyMembers({{"job", onlyMembers({{"id"}, {"arguments"}})}});
  // A shape without names keeps no members at all. That differs from a null keep, which builds
  // everything.
  const Shape none = onlyMembers({});
  // A shape picks members by name, so an array in its place keeps no elements and comes out as [],
  // while a scalar is kept whole. In "big numbers" the texts arrive as 1e400, 3e400, 2e400, 4e400
  // and only the third is built. If skipped numbers were not counted, id would get 1e400.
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
    // The text after << is evaluated only when the assertion fails, so std::get<ParseError> does
    // not throw for a parsed value.
    ASSERT_TRUE(std::holds_alternative<Value>(r))
        << c.name << ": " << std::get<ParseError>(r).message;
    EXPECT_EQ(marshal(std::get<Value>(r)), c.want) << c.name;
  }
  // What is skipped is still checked.
  for (std::string bad :
       {std::string(R"({"junk":"\xff","job":{}})"), std::string(R"({"junk":[1,],"job":{}})"),
        std::string(R"({"job":{}} x)"),
        R"({"junk":)" + std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']') + "}"}) {
    // In the raw literal \xff is a backslash escape JSON does not know, not the byte ff. The last
    // text has kMaxDepth arrays inside an object, one level too many, and all of them in a skipped
    // member: depth counts there too.
    EXPECT_FALSE(std::holds_alternative<Value>(parse(bad, {.keep = &job}))) << bad.substr(0, 30);
  }
}

TEST(Json, ValueCapCountsWhatIsBuilt) {
  const std::string three = "[1,[2]]";  // the two arrays and two numbers: four values
  EXPECT_TRUE(std::holds_alternative<Value>(parse(three, {.maxValues = 4})));
  // The fourth value goes over the limit. The message names the limit, not how many values the
  // text holds.
  auto over = parse(three, {.maxValues = 3});
  ASSERT_TRUE(std::holds_alternative<ParseError>(over));
  EXPECT_EQ(std::get<ParseError>(over).message, "json: more than 3 values");
  const Shape b = onlyMembers({{"b"}});
  // Two values are built, the object and the 1 under "b". The array under "a" and its five numbers
  // are skipped and do not count, so a limit of 2 is enough.
  EXPECT_TRUE(std::holds_alternative<Value>(parse(R"({"a":[1,2,3,4,5],"b":1})", {&b, 2})));
}

TEST(Json, SalvageReadsWhatItCan) {
  const std::string fffd = "\xEF\xBF\xBD";
  const Shape id = onlyMembers({{"job", onlyMembers({{"id"}})}});
  // The two bad bytes ff fe in a row become a single U+FFFD. At a cut, open containers are closed
  // with what they hold, but a key without its value is dropped. In "shaped" the bad byte lies in
  // a skipped member ahead of id, which must still be reached.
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

// parse() builds its containers in an arena; the decoder it had before,
// with every container on the heap, must agree with it on everything:
// which inputs it takes, the values, the error texts, what salvage() reads.
void expectSameDecoding(const std::string& text, const ParseOptions& options, const char* what) {
  const auto got = parse(text, options);
  const auto reference = json::reference::parse(text, options);
  const Value* want = std::get_if<Value>(&reference);
  const Value* value = std::get_if<Value>(&got);
  // A failing ASSERT leaves only this function, not the test that called it. A caller that should
  // stop has to ask HasFatalFailure().
  ASSERT_EQ(value != nullptr, want != nullptr)
      << what << ": " << testing::PrintToString(text.substr(0, 200))
      << " reference: " << (want ? "accepted" : std::get<ParseError>(reference).message);
  if (want) {
    // operator== recurses; the writer does not, so deep values compare written.
    if (text.size() < 1000) {
      // Each level takes an opening and a closing byte, so an accepted text under 1000 bytes nests
      // at most 499 deep and the recursion stays shallow.
      EXPECT_EQ(*value, *want) << what << ": " << testing::PrintToString(text);
    }
    EXPECT_EQ(marshal(*value), marshal(*want)) << what;
  } else {
    const auto& error = std::get<ParseError>(got);
    const auto& wantError = std::get<ParseError>(reference);
    EXPECT_EQ(error.message, wantError.message) << what << ": " << testing::PrintToString(text);
    EXPECT_EQ(error.loneSurrogate, wantError.loneSurrogate) << what;
  }
  // Salvage is compared for accepted texts too, not just for refused ones, and with the same
  // options.
  EXPECT_EQ(marshal(salvage(text, options)), marshal(json::reference::salvage(text, options)))
      << what << ": " << testing::PrintToString(text.substr(0, 200));
}

const Shape kPicked = onlyMembers({{"a", onlyMembers({{"b"}})}, {"k"}, {"\xEF\xBF\xBD"}});
// The limit of 6 is low enough for small documents to reach it. When a syntax error lies further
// on, both decoders must then agree on which fault is reported.
const struct {
  const char* name;
  ParseOptions options;
} kOptionSets[] = {
    {"defaults", {}},
    {"refusing lone surrogates", {.refuseLoneSurrogates = true}},
    {"shaped", {.keep = &kPicked}},
    {"shaped, refusing", {.keep = &kPicked, .refuseLoneSurrogates = true}},
    {"at most 6 values", {.maxValues = 6}},
};

void expectSameDecodingEverywhere(const std::string& text) {
  for (const auto& set : kOptionSets) expectSameDecoding(text, set.options, set.name);
}

TEST(Json, DecodersAgreeOnTrickyInput) {
  // The pair brackets the limit: the first text nests exactly kMaxDepth levels, the second one
  // more. Further down, the first is also wrapped in an array, and as many arrays are put in an
  // object, to go over by one level in other ways.
  const std::string deepest = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  const std::string tooDeep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  // No result is given here, so a new case needs only its text; one with a NUL inside needs its
  // length as well. The UTF-8 cases lie on both sides of the limits: ed 9f bf is the last
  // character before the surrogates and ed a0 80 the first surrogate, f4 8f bf bf is U+10FFFF and
  // f4 90 80 80 just above it.
  const std::string cases[] = {
      "",
      " ",
      "null",
      " true ",
      "false",
      "nul",
      "truex",
      "[]",
      "{}",
      "[ ]",
      "{ }",
      "[,]",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{\"a\":}",
      "{1:2}",
      "{\"a\":1 \"b\":2}",
      "[1 2]",
      "[1]]",
      "[[1]",
      "\t\n\r [1]\r\n",
      "[1]\f",
      std::string("[1]\0", 4),
      std::string("[\"a\0b\"]", 7),
      // numbers
      "0",
      "-0",
      "01",
      "-",
      "1.",
      ".5",
      "1e",
      "1e+",
      "1E-5",
      "-0.0e0",
      "1.5e308",
      "1e309",
      "[1e400, -2E+999, 1e-999]",
      "123456789012345678901234567890",
      "[0x1]",
      "[+1]",
      "[1.0.0]",
      "[Infinity]",
      "[NaN]",
      "[1e400x]",
      "[01e400]",
      "[-1e400.5]",
      "{\"n\":1e400,\"s\":\"\\ud800\"}",
      // strings and escapes
      R"(["\"\\\/\b\f\n\r\t"])",
      R"(["\u0000\u001f\u00e9\u20ac\uFFFF"])",
      R"(["\x"])",
      R"(["\u12"])",
      R"(["\u12G4"])",
      R"(["\'"])",
      "[\"tab\there\"]",
      "[\"\x7f\"]",
      "[\"a\nb\"]",
      R"(["\ud83d\ude00"])",
      R"(["\ud83d"])",
      R"(["\ud83d\u0041"])",
      R"(["\ud83d\ud83d\ude00"])",
      R"(["\ud83d\uZZZZ"])",
      R"(["\ud83d\u12"])",
      R"(["\ud83d\n"])",
      R"(["\ud83d\)",
      R"(["\udc00"])",
      R"(["\uDFFF\uD800"])",
      R"(["\\ud83d"])",
      R"({"\udc00k":1,"k":"\ud800"})",
      R"({"\ufffd":1})",
      R"({"\udfff":1})",
      "{\"\xEF\xBF\xBD\":\"\xEF\xBF\xBD\"}",
      // UTF-8
      "[\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\"]",
      "[\"\xc0\xaf\"]",
      "[\"\xc1\xbf\"]",
      "[\"\xe0\x80\xaf\"]",
      "[\"\xe0\xa0\x80\"]",
      "[\"\xed\x9f\xbf\"]",
      "[\"\xed\xa0\x80\"]",
      "[\"\xef\xbf\xbf\"]",
      "[\"\xf0\x8f\xbf\xbf\"]",
      "[\"\xf0\x90\x80\x80\"]",
      "[\"\xf4\x8f\xbf\xbf\"]",
      "[\"\xf4\x90\x80\x80\"]",
      "[\"\xf5\x80\x80\x80\"]",
      "[\"\xff\"]",
      "[\"\xc3\"]",
      "[\"\xe4\xb8\"]",
      "\"\xe4\xb8",
      "[\"\x80\"]",
      "\xef\xbb\xbf[1]",
      "[\xc3\xa9]",
      // objects: order, duplicates, shapes
      R"({"b":1,"a":2,"c":{"z":[],"y":{}}})",
      R"({"a":1,"a":2,"a":{"b":3}})",
      R"({"k":1,"a":{"b":[1,{"x":2}],"c":3},"k":2})",
      R"({"a":[1,2],"k":{"deep":[[[]]]}})",
      R"({"a":{"b":"\ud800","c":"\udc00"},"z":"\ud800"})",
      R"([{"a":1},{"a":2}])",
      R"({"":0,"\u0000":1,"a\u0000":2,"a":3})",
      // texts too long to be kept inline, replaced by duplicates
      R"({"long":"0123456789abcdefXYZ","long":"0123456789abcdefXYZ2","long":7})",
      R"({"0123456789abcdefXYZ":["0123456789abcdefXYZ",12345678901234567890123],"0123456789abcdefXYZ":1})",
      R"({"aaaaaaaaaaaaaaaaaaaab":1,"aaaaaaaaaaaaaaaaaaaaa":2})",
      deepest,
      tooDeep,
      "[" + deepest + "]",
      "{\"k\":" + std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']') + "}",
  };
  for (const std::string& c : cases) expectSameDecodingEverywhere(c);
}

// File names do not matter here. The files for which the suite leaves the verdict open must get
// the same answer from both decoders as well.
TEST(Json, DecodersAgreeOnTheTestSuite) {
  const std::filesystem::path dir =
      std::filesystem::path(LUMIVAR_SOURCE_DIR) / "../shared/testdata/JSONTestSuite/test_parsing";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "JSONTestSuite not found";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(e.path().filename().string());
    expectSameDecodingEverywhere(testutil::readAll(e.path()));
  }
}

// Random documents of the pieces that are easy to get wrong, whole and
// damaged.
class RandomDocuments {
 public:
  // The same seed repeats the same documents with one standard library. uniform_int_distribution
  // is not specified exactly, so another library may produce different ones.
  explicit RandomDocuments(unsigned seed) : rng_(seed) {}

  std::string document() {
    std::string out;
    space(out);
    value(out, 0);
    space(out);
    return out;
  }

  // Cuts the text short, or overwrites, inserts or removes one byte. The result may still be valid
  // JSON, which does no harm because only agreement is tested.
  std::string damaged(std::string text) {
    // A char array and not a string, because NUL is one of the bytes. It has no terminator, so
    // sizeof is exactly the number of choices.
    static const char kBytes[] = {'"',  '\\',   ',',    ':',    '[',    ']',   '{',
                                  '}',  '0',    'e',    '-',    '.',    'u',   ' ',
                                  '\0', '\x7f', '\x80', '\xc3', '\xed', '\xff'};
    if (text.empty()) return text;
    const size_t at = pick(text.size());
    switch (pick(4)) {
      case 0:
        return text.substr(0, at);
      case 1:
        text[at] = kBytes[pick(sizeof kBytes)];
        return text;
      case 2:
        return text.insert(at, 1, kBytes[pick(sizeof kBytes)]);
      default:
        return text.erase(at, 1);
    }
  }

 private:
  // Gives 0 to n - 1. n must not be 0: n - 1 would wrap round to the largest size_t and the result
  // would be no valid index.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  void space(std::string& out) {
    static const char* const kSpace[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
    out += kSpace[pick(std::size(kSpace))];
  }

  void string(std::string& out) {
    static const char* const kPieces[] = {"a",
                                          "bb",
                                          "key",
                                          "\\n",
                                          "\\\"",
                                          "\\\\",
                                          "\\/",
                                          "\\t",
                                          "\\u00e9",
                                          "\\u0000",
                                          "\\u20AC",
                                          "\\ud83d\\ude00",
                                          "\\ud800",
                                          "\\udc00",
                                          "\\uDBFF",
                                          "\\ud83dx",
                                          "中文",
                                          "é",
                                          "😀",
                                          "\xe2\x80\xa8",
                                          "\\b\\f",
                                          " ",
                                          "0123456789abcdef"};
    out += '"';
    for (size_t n = pick(5); n > 0; --n) out += kPieces[pick(std::size(kPieces))];
    out += '"';
  }

  void value(std::string& out, int depth) {
    static const char* const kScalars[] = {"null",
                                           "true",
                                           "false",
                                           "0",
                                           "-0",
                                           "12",
                                           "-3.25",
                                           "1e400",
                                           "2E-999",
                                           "1.5e+3",
                                           "123456789012345678901234567890"};
    // Below depth 6 only scalars and strings are drawn, which ends the recursion. Without that it
    // might not end: arrays come up 1 time in 6 with 2 elements on average, objects 2 in 6 with
    // 2.5 members, so a value holds about 1.17 further values.
    const size_t kind = depth > 6 ? pick(3) : pick(6);
    if (kind == 0) {
      out += kScalars[pick(std::size(kScalars))];
    } else if (kind == 1 || kind == 2) {
      string(out);
    } else if (kind == 3) {
      out += '[';
      for (size_t n = pick(5), i = 0; i < n; ++i) {
        if (i) out += ',';
        space(out);
        value(out, depth + 1);
        space(out);
      }
      out += ']';
    } else {
      static const char* const kKeys[] = {"\"a\"",       "\"b\"",       "\"k\"",
                                          "\"\"",        "\"z\"",       "\"ab\"",
                                          "\"\\u0061\"", "\"\\ud800\"", "\"\xEF\xBF\xBD\""};
      out += '{';
      for (size_t n = pick(6), i = 0; i < n; ++i) {
        if (i) out += ',';
        space(out);
        out += kKeys[pick(std::size(kKeys))];
        space(out);
        out += ':';
        space(out);
        value(out, depth + 1);
      }
      out += '}';
    }
  }

  std::mt19937 rng_;
};

TEST(Json, DecodersAgreeOnRandomDocuments) {
  RandomDocuments docs(20270104);
  for (int i = 0; i < 3000; ++i) {
    const std::string text = docs.document();
    expectSameDecodingEverywhere(text);
    for (int k = 0; k < 3; ++k) expectSameDecodingEverywhere(docs.damaged(text));
    // Stops at the first document on which the decoders disagree about acceptance, instead of
    // repeating the failure for thousands more.
    if (HasFatalFailure()) return;
  }
}

// Inputs above the in-place limit are read from the input itself: the same
// values and faults, the cut-off UTF-8 sequence at the very end included.
TEST(Json, DecodersAgreeOnLargeDocuments) {
  RandomDocuments docs(7);
  std::string text = "[";
  while (text.size() <= detail::kInPlaceLimit) {
    // Generated documents are never empty, so a size above 1 means that an element already stands
    // before this one.
    if (text.size() > 1) text += ',';
    text += docs.document();
  }
  // Makes certain that the large text has a number beyond the double range and a lone surrogate,
  // whatever the random part contains.
  text += ",{\"k\":[1e400,\"\\ud83d\"]}]";
  const std::string damaged[] = {
      text,
      text.substr(0, text.size() - 1) + "\"\xe4\xb8",
      "{\"a\":" + text + ",\"a\":\"\\udc00\"}",
  };
  for (const std::string& t : damaged) {
    // Guards the point of the test: at or below the limit the text would be read in the other way.
    ASSERT_GT(t.size(), detail::kInPlaceLimit);
    expectSameDecoding(t, {}, "defaults");
  }
  expectSameDecoding(damaged[2], {.keep = &kPicked, .refuseLoneSurrogates = true},
                     "shaped, refusing");
}

// Refused input is named as callers have always seen it, offset included.
TEST(Json, ErrorsNameTheFaultAsBefore) {
  // Some offsets are not where one would look. For [1e400x] the reference reports the fault in its
  // rewritten text [0x], hence 2 and not 6. For the bad hex digits, 2 is the start of the first
  // escape of the attempted pair, not of the second.
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"[1,]", "json: Invalid value. at offset 3"},
      {"{\"a\":\"x\xff\"}", "json: Invalid encoding in string. at offset 7"},
      {"[1e400x]", "json: Missing a comma or ']' after an array element. at offset 2"},
      {"[\"\\ud83d\\uZZZZ\"]", "json: Incorrect hex digit after \\u escape in string. at offset 2"},
      {"[1] 2", "json: invalid character after top-level value at offset 4"},
      {"", "json: The document is empty. at offset 0"},
      {std::string(kMaxDepth + 1, '['), "json: nesting too deep"},
  };
  for (const auto& c : cases) {
    const auto got = parse(c.text);
    ASSERT_TRUE(std::holds_alternative<ParseError>(got)) << c.text;
    EXPECT_EQ(std::get<ParseError>(got).message, c.message) << c.text;
  }
  // The array counts as a value too, so the 3 is the fourth and goes over the limit.
  const auto many = parse("[1,2,3]", {.maxValues = 3});
  ASSERT_TRUE(std::holds_alternative<ParseError>(many));
  EXPECT_EQ(std::get<ParseError>(many).message, "json: more than 3 values");
  const auto lone = parse(R"({"id":"\ud800"})", {.refuseLoneSurrogates = true});
  ASSERT_TRUE(std::holds_alternative<ParseError>(lone));
  EXPECT_TRUE(std::get<ParseError>(lone).loneSurrogate);
}

// The containers of a decoded document live in its arena: what is copied
// out stays valid after the document is gone, and changes never reach the
// document or other copies.
TEST(Json, DecodedValuesOutliveTheirDocument) {
  std::optional<Value> doc = tryParse(R"({"list":[{"k":"v"},[1,2]],"obj":{"x":{"y":[true]}}})");
  ASSERT_TRUE(doc);
  const Value list = *doc->find("list");
  Value obj = *doc->find("obj");
  Array elements = *list.asArray();
  // Kept as a witness: the changes to obj and elements below must not show up in it, though it was
  // copied from the same document.
  const Value whole = *doc;
  // Dropped before anything is read, so the copies alone have to keep the arena alive.
  doc.reset();
  EXPECT_EQ(marshal(list), R"([{"k":"v"},[1,2]])");
  EXPECT_EQ(marshal(elements[0]), R"({"k":"v"})");
  obj.set("x", 1);
  elements[1].asArray()->push_back(3);
  EXPECT_EQ(marshal(obj), R"({"x":1})");
  EXPECT_EQ(marshal(elements[1]), "[1,2,3]");
  EXPECT_EQ(marshal(whole), R"({"list":[{"k":"v"},[1,2]],"obj":{"x":{"y":[true]}}})");

  // A container taken out of a decoded value for keeps.
  Value again = *tryParse(R"({"m":{"a":[1]},"n":2})");
  // Moves the container itself out and then clears its former holder. taken must go on working
  // without it, and the change to m, a copy of one of its members, must not reach it.
  Object taken = std::move(*again.asObject());
  again = Value();
  Value m = taken["m"];
  m.set("b", "c");
  EXPECT_EQ(marshal(Value(std::move(taken))), R"({"m":{"a":[1]},"n":2})");
  EXPECT_EQ(marshal(m), R"({"a":[1],"b":"c"})");
}

TEST(Json, DecodedPartsAreSharedAcrossThreads) {
  std::optional<Value> doc = tryParse(R"({"a":[1,{"b":[2,3]}],"c":{"d":"e"}})");
  ASSERT_TRUE(doc);
  std::vector<std::string> written(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < written.size(); ++i) {
    // The part is copied into the closure here in the main thread, while doc still exists. Each
    // thread writes to its own string, and written already has its final size, so the references
    // stay valid.
    threads.emplace_back([part = *doc->find(i % 2 ? "a" : "c"), &out = written[i]] {
      for (int k = 0; k < 200; ++k) {
        Value copy = part;
        out = marshal(copy);
      }
    });
  }
  // Runs while the threads may still be copying, so the last hold on the arena can be given up in
  // a different thread from the one that parsed.
  doc.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(written[0], R"({"d":"e"})");
  EXPECT_EQ(written[1], R"([1,{"b":[2,3]}])");
}

}  // namespace
}  // namespace lumivar::json

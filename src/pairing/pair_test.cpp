#include "pairing/pair.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/http_peer.h"

namespace lumivar {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using testutil::answer;
using testutil::closedPort;
using testutil::FakeService;
using testutil::Seen;

TEST(ValidToken, LengthAndAlphabet) {
  EXPECT_TRUE(validToken(std::string(20, 'a')));
  EXPECT_TRUE(validToken(std::string(128, 'Z')));
  EXPECT_TRUE(validToken("abcXYZ019_-abcXYZ019_-"));
  EXPECT_FALSE(validToken(std::string(19, 'a')));
  EXPECT_FALSE(validToken(std::string(129, 'a')));
  EXPECT_FALSE(validToken(""));
  for (const char* bad : {"abcdefghijklmnopqrs ", "abcdefghijklmnopqrs.", "abcdefghijklmnopqrs\n",
                          "abcdefghijklmnopqrsé"}) {
    EXPECT_FALSE(validToken(bad)) << bad;
  }
}

TEST(PairTest, SendsTheCodeWithoutAuthorization) {
  FakeService fake(answer(200, R"({"token":"abcdefghijklmnopqrstu","remembered":true})"));
  auto r = Pair(background(), fake.origin(), "code_ABCDEFGHIJKLMNOPQRS");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->token, "abcdefghijklmnopqrstu");
  EXPECT_TRUE(r->remembered);
  std::vector<Seen> seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/device/pair");
  EXPECT_EQ(seen[0].body,
            R"({"code":"code_ABCDEFGHIJKLMNOPQRS","platform":"macos","systemInfo":true,)"
            R"("remember":true})");
  EXPECT_EQ(seen[0].contentType, "application/json");
  EXPECT_FALSE(seen[0].hasAuthorization);
}

TEST(PairTest, Answers) {
  const std::string token20 = "abcdefghij_-KLMNOPQR";
  const std::string invalid = "Lumivar 返回的连接信息无效。";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string failure;
    bool remembered;
  } cases[] = {
      {"no remembered", 200, R"({"token":")" + token20 + R"("})", "", false},
      {"remembered null", 200, R"({"token":")" + token20 + R"(","remembered":null})", "", false},
      {"remembered false", 201, R"({"token":")" + token20 + R"(","remembered":false})", "", false},
      {"19-char token", 200, R"({"token":"abcdefghij_-KLMNOPQ","remembered":true})", invalid,
       false},
      {"token with a dot", 200, R"({"token":"abcdefghij.-KLMNOPQR"})", invalid, false},
      {"token a number", 200, R"({"token":12345678901234567890123})", invalid, false},
      {"remembered a string", 200, R"({"token":")" + token20 + R"(","remembered":"yes"})", invalid,
       false},
      {"empty body", 200, "", invalid, false},
      {"not json", 200, "<html>", invalid, false},
      {"over 64 KiB", 200,
       R"({"token":")" + token20 + R"(","pad":")" + std::string(70000, 'x') + R"("})", invalid,
       false},
      {"401", 401, "{}", "连接码已失效，请回到 Lumivar 网页重新连接。", false},
      {"503", 503, "", "Lumivar 暂时无法连接（HTTP 503）。", false},
      {"302", 302, "", "Lumivar 暂时无法连接（HTTP 302）。", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake(answer(c.status, c.body));
    auto r = Pair(background(), fake.origin(), "code_ABCDEFGHIJKLMNOPQRS");
    EXPECT_EQ(r.ok() ? "" : r.error(), c.failure);
    if (r.ok()) {
      EXPECT_EQ(r->token, token20);
      EXPECT_EQ(r->remembered, c.remembered);
    }
  }
}

TEST(PairTest, UnreachableService) {
  auto r = Pair(background(), "http://127.0.0.1:" + std::to_string(closedPort()) + "/",
                "code_ABCDEFGHIJKLMNOPQRS");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("Lumivar 暂时无法连接（Post \"http://127.0.0.1:"));
  EXPECT_THAT(r.error(), HasSubstr("/device/pair\": "));
  EXPECT_THAT(r.error(), ::testing::EndsWith("）。"));
}

}  // namespace
}  // namespace lumivar

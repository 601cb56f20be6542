/*
 * Checks the digest, HMAC and base64 functions against fixed expected texts, and randomHex by the
 * form and variety of its output. The SHA-256 inputs go through both the one-shot function and the
 * streaming class, so the two paths must agree with the same expected value.
 */
#include "base/digest.h"

#include <gtest/gtest.h>

#include <set>

namespace lumivar {
namespace {

TEST(Digest, KnownVectorsWholeAndStreamed) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sha256Hex(c.input), c.want);
    Sha256 s;
    // 4093 is not a multiple of SHA-256's 64-byte block, so pieces of the long input end inside
    // blocks: 244 full pieces and a last one of 1308 bytes. The empty input makes no update at
    // all, which checks hexDigest straight after construction.
    for (size_t i = 0; i < c.input.size(); i += 4093)
      s.update(std::string_view(c.input).substr(i, 4093));
    EXPECT_EQ(s.hexDigest(), c.want);
  }
}

TEST(Digest, HmacKnownVectors) {
  // RFC 4231, test cases 1 and 2.
  EXPECT_EQ(hmacSha256Hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Base64, KnownVectors) {
  std::string allBytes;
  for (int i = 0; i < 256; ++i) allBytes += static_cast<char>(i);
  std::string aaa57, yWFh19;
  // 19 groups of three bytes make 19 * 4 = 76 characters; the last case adds one more group to go
  // past that length.
  for (int i = 0; i < 19; ++i) aaa57 += "aaa", yWFh19 += "YWFh";
  // RFC 4648's vectors, bytes above 0x7F, and no line break after 76 characters.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xFF\xFE", 3), "AP/+"},
      {aaa57 + "aaa", yWFh19 + "YWFh"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base64Encode(in), want) << in;
  const std::string all = base64Encode(allBytes);
  // 256 bytes are 85 whole groups and one byte over, so 86 * 4 = 344 characters, the last two of
  // them padding.
  EXPECT_EQ(all.size(), 344u);
  EXPECT_TRUE(all.starts_with("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIj")) << all;
  EXPECT_TRUE(all.ends_with("8PHy8/T19vf4+fr7/P3+/w==")) << all;
}

TEST(Digest, RandomHexIsLowerHexOfTheRightLengthAndVaries) {
  EXPECT_EQ(randomHex(0), "");
  // The set drops duplicates, so its final size equals the number of draws only if no value came
  // twice.
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string h = randomHex(16);
    ASSERT_EQ(h.size(), 32u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    seen.insert(h);
  }
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace lumivar

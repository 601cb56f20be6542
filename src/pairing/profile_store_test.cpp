#include "pairing/profile_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "testing/temp_dir.h"

namespace lumivar {
namespace {

using testutil::readAll;
using testutil::TempDir;
using testutil::writeAll;

const std::string kOrigin = "https://lumivar.example/";
const std::string kToken = "tok_abcdefghijklmnopqrstuvwxyz-0123";

TEST(ProfileStore, SaveWritesOneCompactPrivateObjectThatLoadReads) {
  TempDir dir;
  const ProfileStore store((dir / "pairing-v12.json").string(), kOrigin);
  EXPECT_EQ(store.Load(), "");
  ASSERT_TRUE(store.Save(kToken).ok());
  EXPECT_EQ(
      readAll(dir / "pairing-v12.json"),
      R"({"origin":"https://lumivar.example/","token":"tok_abcdefghijklmnopqrstuvwxyz-0123"})");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "pairing-v12.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(store.Load(), kToken);

  store.Delete();
  EXPECT_EQ(store.Load(), "");
  store.Delete();  // already gone: nothing to report
}

TEST(ProfileStore, SaveIntoAMissingFolderFails) {
  TempDir dir;
  const ProfileStore store((dir / "missing" / "pairing-v12.json").string(), kOrigin);
  EXPECT_FALSE(store.Save(kToken).ok());
}

TEST(ProfileStore, LoadAcceptsOnlyItsOriginAndAValidToken) {
  TempDir dir;
  const std::string path = (dir / "pairing-v12.json").string();
  const ProfileStore store(path, kOrigin);
  const struct {
    std::string file;
    std::string token;
  } cases[] = {
      {R"({"origin":"https://lumivar.example/","token":"abcdefghijklmnopqrst"})",
       "abcdefghijklmnopqrst"},
      {R"({"ORIGIN":"https://lumivar.example/","Token":"abcdefghijklmnopqrst"})",
       "abcdefghijklmnopqrst"},
      // The Kelvin sign folds to "k".
      {"{\"origin\":\"https://lumivar.example/\",\"to\u212Aen\":\"abcdefghijklmnopqrst\"}",
       "abcdefghijklmnopqrst"},
      {R"({"origin":"https://lumivar.example","token":"abcdefghijklmnopqrst"})", ""},
      {R"({"origin":"https://lumivar.example//","token":"abcdefghijklmnopqrst"})", ""},
      {R"({"origin":"https://LUMIVAR.example/","token":"abcdefghijklmnopqrst"})", ""},
      {R"({"origin":"https://other.example/","token":"abcdefghijklmnopqrst"})", ""},
      {R"({"token":"abcdefghijklmnopqrst"})", ""},
      {R"({"origin":"https://lumivar.example/","token":"abcdefghijklmnopqrs"})", ""},
      {R"({"origin":"https://lumivar.example/","token":"abcdefghijklmnopqrst "})", ""},
      {R"({"origin":"https://lumivar.example/","token":"abcdefghij.lmnopqrst"})", ""},
      {R"({"origin":"https://lumivar.example/","token":")" + std::string(129, 'a') + "\"}", ""},
      {R"({"origin":"https://lumivar.example/","token":12345678901234567890123})", ""},
      {R"({"origin":"https://lumivar.example/","token":"abcdefghijklmnopqrst")", ""},
      {R"(["https://lumivar.example/","abcdefghijklmnopqrst"])", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    writeAll(path, c.file);
    EXPECT_EQ(store.Load(), c.token) << c.file;
  }
}

TEST(ProfileStore, AFolderInThePlaceOfTheFileIsNoProfile) {
  TempDir dir;
  std::filesystem::create_directory(dir / "pairing-v12.json");
  EXPECT_EQ(ProfileStore((dir / "pairing-v12.json").string(), kOrigin).Load(), "");
}

}  // namespace
}  // namespace lumivar

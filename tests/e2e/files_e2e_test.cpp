// The read tools through the real binary.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "tests/e2e/harness.h"

namespace lumivar::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Sends one helper a series of read jobs and checks each result before submitting the next. The
// sample files and the settings are written before the helper starts, and the jobs name their
// files relative to the project folder. A missing file and an argument of the wrong type also come
// back as results, with a code or an error text to check.
TEST(Files, ReadToolsEndToEnd) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "project");
  std::ofstream(tmp.path() / "project" / "a.txt") << "one\ntwo\nthree\n";
  std::ofstream(tmp.path() / "project" / "doc.PDF") << "%PDF-1.4 tiny";
  std::string settings = (tmp.path() / "settings.json").string();
  std::ofstream(settings) << R"({"local_cap":0,"project_folder":")" +
                                 (tmp.path() / "project").string() + "\"}";
  Helper helper(&service, tmp, {.env = {{"LUMIVAR_TEST_SETTINGS", settings}}});

  // A relative path resolves against the project folder.
  std::string id = service.submit(job("mac_read", {{"file_path", "a.txt"}}));
  auto read = service.waitResult(id, kWait);
  ASSERT_TRUE(read);
  EXPECT_EQ(str(*read, "content"), "     1\tone\n     2\ttwo\n     3\tthree\n");
  EXPECT_EQ(str(*read, "file_path"), (tmp.path() / "project" / "a.txt").string());
  EXPECT_EQ(str(*read, "encoding"), "utf-8");

  // The upper-case extension and a body that is little more than a header must not keep the file
  // from being reported as a PDF.
  id = service.submit(job("mac_read", {{"file_path", "doc.PDF"}}));
  auto pdf = service.waitResult(id, kWait);
  ASSERT_TRUE(pdf);
  EXPECT_EQ(str(*pdf, "kind"), "pdf");

  // The text "%PDF-1.4 " takes bytes 0 to 8, so offset 9 leaves the four bytes of "tiny" and the
  // read ends at the end of the file.
  id = service.submit(job("device_read_bytes", {{"path", "doc.PDF"}, {"offset", 9}}));
  auto bytes = service.waitResult(id, kWait);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(str(*bytes, "data"), "dGlueQ==");  // "tiny"
  EXPECT_EQ(json::marshal(*bytes->find("eof")), "true");

  id = service.submit(job("mac_read", {{"file_path", "missing.txt"}}));
  auto missing = service.waitResult(id, kWait);
  ASSERT_TRUE(missing);
  EXPECT_EQ(str(*missing, "code"), "not_found");

  // The offset is the string "2", not the number 2, so the call is refused although the file
  // exists.
  id = service.submit(job("mac_read", {{"file_path", "a.txt"}, {"offset", "2"}}));
  auto badArg = service.waitResult(id, kWait);
  ASSERT_TRUE(badArg);
  EXPECT_EQ(str(*badArg, "error"), "参数 offset 应该是数字。");
}

}  // namespace
}  // namespace lumivar::e2e

/*
 * Runs readFile and readJSONFile on real paths: plain files, FIFOs, folders, a missing name and
 * /dev/zero. Two tests walk a table and compare each row's content or failure with what the row
 * expects; the other two cover a file without read permission and a FIFO that already holds a
 * valid object. Every test makes its own temporary folder, so no state passes between them.
 */
#include "base/read_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/json_file.h"
#include "testing/temp_dir.h"

namespace lumivar {
namespace {

void put(const std::filesystem::path& p, const std::string& bytes) {
  // The stream is a temporary, destroyed at the end of the statement. That flushes and closes the
  // file, so a read that follows sees all the bytes.
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(ReadFile, Table) {
  testutil::TempDir dir;
  put(dir / "ten", "0123456789");
  put(dir / "empty", "");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::string ten = (dir / "ten").string();
  const std::string fifo = (dir / "fifo").string();
  const std::string folder = dir.path().string();
  const std::string missing = (dir / "missing").string();
  struct Case {
    std::string path;
    // The limit is inclusive: the ten-byte file passes with 10 and fails with 9, and the empty
    // file passes even with 0.
    int64_t max;
    // The kind decides which failure a folder gives: with any the system's own "Is a directory",
    // with regularOnly the finding "not a regular file".
    FileKind kind;
    std::string want;  // the bytes, or the failure text
    bool ok;
  } cases[] = {
      {ten, 10, FileKind::any, "0123456789", true},
      {ten, 10, FileKind::regularOnly, "0123456789", true},
      {ten, 9, FileKind::any, "read " + ten + ": File too large", false},
      {ten, 0, FileKind::any, "read " + ten + ": File too large", false},
      {(dir / "empty").string(), 0, FileKind::any, "", true},
      // A FIFO without a writer reads as empty at once instead of waiting.
      {fifo, 100, FileKind::any, "", true},
      {fifo, 100, FileKind::regularOnly, "read " + fifo + ": not a regular file", false},
      // A device without end stops at the limit.
      {"/dev/zero", 1 << 20, FileKind::any, "read /dev/zero: File too large", false},
      {folder, 100, FileKind::any, "read " + folder + ": Is a directory", false},
      {folder, 100, FileKind::regularOnly, "read " + folder + ": not a regular file", false},
      {missing, 100, FileKind::any, "open " + missing + ": No such file or directory", false},
  };
  for (const Case& c : cases) {
    Expected<std::string> r = readFile(c.path, c.max, c.kind);
    ASSERT_EQ(r.ok(), c.ok) << c.path << " " << c.max;
    // One comparison serves both outcomes, since want holds the bytes or the whole failure text,
    // with operation and path.
    EXPECT_EQ(r.ok() ? *r : r.error().text(), c.want) << c.path << " " << c.max;
    if (!r.ok()) {
      // Ties isTooLarge to the text: true for the ten-byte file with limit 9, false for the folder
      // or the missing file.
      EXPECT_EQ(isTooLarge(r.error()), c.want.ends_with("File too large")) << c.path;
    }
  }
}

TEST(ReadFile, UnreadableFileGivesTheErrno) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  testutil::TempDir dir;
  put(dir / "secret", "x");
  ::chmod((dir / "secret").c_str(), 0);
  Expected<std::string> r = readFile((dir / "secret").string(), 100);
  ASSERT_FALSE(r.ok());
  // Mode 0 denies even the owner, so the failure comes from open and not from a later read.
  EXPECT_EQ(r.error().code, EACCES);
  EXPECT_EQ(r.error().op, "open");
}

TEST(ReadJSONFile, OnlyAnObjectInALimitedFileIsRead) {
  testutil::TempDir dir;
  struct Case {
    std::string text;
    // The object in the first two rows is 8 bytes long. A limit of 7 must give unreadable, not
    // malformed, so a file over the limit is not parsed as cut-off text.
    int64_t max;
    bool ok;
    // Compared for failing rows only; the {} in the first row is a filler.
    JSONFileError::Kind kind;
  } cases[] = {
      {R"({"a": 1})", 100, true, {}},
      {R"({"a": 1})", 7, false, JSONFileError::unreadable},
      {"", 100, false, JSONFileError::malformed},
      {"{", 100, false, JSONFileError::malformed},
      {"[]", 100, false, JSONFileError::malformed},
      {"null", 100, false, JSONFileError::malformed},
      {R"("x")", 100, false, JSONFileError::malformed},
      {R"({"a": 1} x)", 100, false, JSONFileError::malformed},
      {"{\"a\": \"\xFF\"}", 100, false, JSONFileError::malformed},
  };
  for (const Case& c : cases) {
    // Each row reuses the same file. Opening an ofstream truncates it, so a shorter text leaves no
    // tail of the row before.
    put(dir / "f.json", c.text);
    auto r = readJSONFile((dir / "f.json").string(), c.max);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (r.ok()) {
      // The space after the colon is gone in the result, which shows that the value was parsed and
      // written anew.
      EXPECT_EQ(json::marshal(*r), R"({"a":1})");
    } else {
      EXPECT_EQ(r.error().kind, c.kind) << c.text;
    }
  }
  auto missing = readJSONFile((dir / "missing.json").string(), 100);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, JSONFileError::unreadable);
  // The errno of the failed open stays reachable through the nested file error.
  EXPECT_EQ(missing.error().file.code, ENOENT);
  auto folder = readJSONFile(dir.path().string(), 100);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().kind, JSONFileError::unreadable);
}

TEST(ReadJSONFile, AFifoIsUnreadableAndNeverReadFrom) {
  testutil::TempDir dir;
  const std::string fifo = (dir / "settings.json").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A writer holds it open with a valid object in it: a reader that opened
  // and read it would take that object.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  // Eight bytes fit in the pipe's buffer, so the write completes although nobody reads.
  ASSERT_EQ(::write(writer, "{\"a\": 1}", 8), 8);
  auto r = readJSONFile(fifo, 100);
  ::close(writer);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, JSONFileError::unreadable);
  // The detail shows that the file's type caused the refusal, not its content or an errno.
  EXPECT_EQ(r.error().file.detail, "not a regular file");
}

}  // namespace
}  // namespace lumivar
